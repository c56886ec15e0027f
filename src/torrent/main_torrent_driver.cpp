// qm-torrent-driver: runs qm_torrent_run from command-line options and prints the final
// snapshot as "key=value" lines. SIGINT or SIGTERM sets the cancel byte.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "torrent/torrent_run.h"

namespace {

// Set by the signal handler and read through the pointer main passes to qm_torrent_run. volatile
// makes the handler's store a real memory write, and a single byte cannot be seen half written.
volatile uint8_t g_cancel = 0;

// Only stores a byte, because little else is allowed inside a signal handler. Nothing clears the
// byte again, so one signal cancels for good.
void on_signal(int) { g_cancel = 1; }

// `out` needs 2 * n + 1 bytes: each snprintf writes two digits and a NUL, and the next round
// overwrites that NUL. The 20-byte info hash therefore needs the 41 characters print reserves.
void hex(const uint8_t* p, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) snprintf(out + 2 * i, 3, "%02x", p[i]);
}

void print(FILE* f, const qm_torrent_snapshot& s) {
  char ih[41];
  hex(s.infohash, 20, ih);
  fprintf(f,
          "status=%s\nphase=%s\nfinished=%u\nsequence=%llu\nelapsed_ns=%llu\ninfohash=%s\nname=%s\n"
          "meta_version=%u\ntotal_bytes=%llu\npiece_length=%llu\npiece_count=%u\npieces_verified=%u\n"
          "file_count=%u\nverified_bytes=%llu\nadopted_bytes=%llu\npayload_received_bytes=%llu\n"
          "useful_received_bytes=%llu\nunverified_bytes=%llu\nduplicate_bytes=%llu\n"
          "hashfail_bytes=%llu\nuploaded_bytes=%llu\npeers_connected=%u\npeers_known=%u\n"
          "peers_utp=%u\npeers_encrypted=%u\ntrackers_ok=%u\ntrackers_failed=%u\n"
          "peers_from_tracker=%llu\npeers_local_dropped=%llu\n",
          qm_torrent_status_name(s.status), qm_torrent_phase_name(s.phase), s.finished,
          (unsigned long long)s.sequence, (unsigned long long)(s.now_ns - s.start_ns), ih, s.name,
          s.meta_version, (unsigned long long)s.total_bytes, (unsigned long long)s.piece_length,
          s.piece_count, s.pieces_verified, s.file_count, (unsigned long long)s.verified_bytes,
          (unsigned long long)s.adopted_bytes, (unsigned long long)s.payload_received_bytes,
          (unsigned long long)s.useful_received_bytes, (unsigned long long)s.unverified_bytes,
          (unsigned long long)s.duplicate_bytes, (unsigned long long)s.hashfail_bytes,
          (unsigned long long)s.uploaded_bytes, s.peers_connected, s.peers_known, s.peers_utp,
          s.peers_encrypted, s.trackers_ok, s.trackers_failed,
          (unsigned long long)s.peers_from_tracker, (unsigned long long)s.peers_local_dropped);
  // At most four rows are printed whatever path_count says, the same number as the --interface
  // options main accepts.
  for (uint64_t i = 0; i < s.path_count && i < 4; ++i)
    fprintf(f, "path%llu=%s received=%llu uploaded=%llu bind_failures=%u exhausted=%u\n",
            (unsigned long long)i, s.paths[i].interface, (unsigned long long)s.paths[i].received_bytes,
            (unsigned long long)s.paths[i].uploaded_bytes, s.paths[i].bind_failures, s.paths[i].exhausted);
}

// `user` is only an on/off flag and is not dereferenced: main passes null unless --progress was
// given. Progress goes to stderr so that stdout holds just the final key=value lines.
void on_progress(void* user, const qm_torrent_snapshot* s) {
  if (!user) return;
  fprintf(stderr, "progress phase=%s verified=%u/%u peers=%u received=%llu uploaded=%llu\n",
          qm_torrent_phase_name(s->phase), s->pieces_verified, s->piece_count, s->peers_connected,
          (unsigned long long)s->payload_received_bytes, (unsigned long long)s->uploaded_bytes);
}

// Refuses a string that does not fit instead of cutting it short. The >= keeps room for the NUL,
// so a 64-byte slot takes at most 63 characters.
bool copy(char* dst, size_t cap, const char* src) {
  if (strlen(src) >= cap) return false;
  strcpy(dst, src);
  return true;
}

// Returns the exit code so that main can leave with `return usage()` before a run has started.
int usage() {
  fprintf(stderr,
          "usage: qm-torrent-driver --source S --dest DIR [--peer HOST:PORT]... [--listen ADDR:PORT]\n"
          "  [--interface NAME [--budget BYTES]]... [--seed] [--use-existing] [--no-upload]\n"
          "  [--no-trackers] [--no-utp] [--public-only] [--encryption prefer|off|require]\n"
          "  [--timeout-ms N] [--max-peers N] [--max-total BYTES] [--body-budget BYTES] [--progress]\n"
          "  [--dht-bootstrap HOST:PORT]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  static qm_torrent_config c;
  // Options not given on the command line reach qm_torrent_run as zero or as an empty string.
  memset(&c, 0, sizeof c);
  c.version = 2;
  bool progress = false;
  // Options with a value peek at the next argument through `v` and skip it with the extra ++i.
  // When the value is missing or the option's table is full, the condition fails and the argument
  // falls through to the last branch, so a 17th --peer ends in usage.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&]() { return v != nullptr; };
    if (a == "--source" && need()) {
      if (!copy(c.source, sizeof c.source, v)) return usage();
      ++i;
    } else if (a == "--dest" && need()) {
      if (!copy(c.destination, sizeof c.destination, v)) return usage();
      ++i;
    } else if (a == "--peer" && need() && c.peer_count < 16) {
      if (!copy(c.peers[c.peer_count++], 64, v)) return usage();
      ++i;
    } else if (a == "--listen" && need()) {
      if (!copy(c.listen, sizeof c.listen, v)) return usage();
      ++i;
    } else if (a == "--interface" && need() && c.interface_count < 4) {
      if (!copy(c.interfaces[c.interface_count++], 32, v)) return usage();
      ++i;
    } else if (a == "--budget" && need() && c.interface_count > 0) {
      // Applies to the latest --interface, which is why the branch requires one already: a
      // --budget placed before the first --interface is a usage error.
      c.interface_budgets[c.interface_count - 1] = strtoull(v, nullptr, 10);
      ++i;
    } else if (a == "--encryption" && need()) {
      std::string e = v;
      // 99 marks an unknown word and is caught on the next line, so it does not reach the run.
      c.encryption = e == "off" ? 1 : e == "require" ? 2 : e == "prefer" ? 0 : 99;
      if (c.encryption == 99) return usage();
      ++i;
    } else if (a == "--timeout-ms" && need()) {
      c.timeout_ms = uint32_t(strtoul(v, nullptr, 10));
      ++i;
    } else if (a == "--max-peers" && need()) {
      c.max_peers = uint32_t(strtoul(v, nullptr, 10));
      ++i;
    } else if (a == "--max-total" && need()) {
      c.max_total_bytes = strtoull(v, nullptr, 10);
      ++i;
    } else if (a == "--body-budget" && need()) {
      c.body_budget_bytes = strtoull(v, nullptr, 10);
      ++i;
    } else if (a == "--seed") {
      c.seed = 1;
    } else if (a == "--use-existing") {
      c.use_existing = 1;
    } else if (a == "--no-upload") {
      c.no_upload = 1;
    } else if (a == "--no-trackers") {
      c.no_trackers = 1;
    } else if (a == "--no-utp") {
      c.no_utp = 1;
    } else if (a == "--public-only") {
      c.public_only = 1;
    } else if (a == "--progress") {
      progress = true;
    } else if (a == "--dht-bootstrap" && need() && c.dht_bootstrap_count < 8) {
      // Names the DHT's bootstrap nodes and turns the DHT on.
      if (!copy(c.dht_bootstrap[c.dht_bootstrap_count++], 64, v)) return usage();
      ++i;
    } else {
      return usage();
    }
  }
  // The DHT stays off unless at least one --dht-bootstrap was given.
  c.no_dht = c.dht_bootstrap_count == 0;
  c.no_pex = 1;
  // The handlers go in before the run starts. The zeroed flags leave SA_RESTART off, so a blocking
  // system call may return EINTR when a signal arrives.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  qm_torrent_snapshot s;
  // The snapshot is printed whatever status comes back, and that status becomes the exit code.
  uint32_t st = qm_torrent_run(&c, &g_cancel, on_progress, progress ? &c : nullptr, &s);
  print(stdout, s);
  fflush(stdout);
  return int(st);
}
