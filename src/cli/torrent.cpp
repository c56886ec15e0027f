/*
 * Turns a torrent command line into an engine configuration, runs the engine once and reports the
 * result. torrent_parse() fills the configuration and the output view; qm_cli_torrent() then tests
 * the destination, installs the signal handlers, runs the engine with torrent_observe() as its
 * progress callback and gives the final snapshot to torrent_report(). The handlers reach the
 * engine only through stop_flag. Progress events and the JSON report share one counter writer, so
 * both carry the same keys. Reports and NDJSON events go to standard output; text progress lines,
 * usage errors and refusals go to standard error.
 */
#include "cli/torrent.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/destination.h"
#include "cli/escape.h"
#include "cli/frontend.h"
#include "platform/path_rules.h"

namespace qm::cli {
namespace {

constexpr size_t kMaxArg = 8192;
constexpr uint64_t kU64Max = UINT64_MAX;

// Set by the SIGINT/SIGTERM handler while the engine runs; the engine polls it.
volatile uint8_t stop_flag = 0;

// Does no more than set the flag, because a handler may interrupt stdio or the allocator midway
// and so must not call them.
void on_signal(int) { __atomic_exchange_n(&stop_flag, uint8_t{1}, __ATOMIC_SEQ_CST); }

bool eq(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Zero is refused, so a 0 left in the zeroed configuration still tells that the option was not
// given. On failure *out is untouched.
bool positive(const char* t, uint64_t maximum, uint64_t* out) {
  uint64_t v = 0;
  if (!qm::cli::digits(t, maximum, &v) || v == 0) return false;
  *out = v;
  return true;
}

// Takes a length because the text need not end there: add_interface() passes just the part before
// the colon. With 31 bytes at most, a name and its NUL take 32.
bool interface_name(const char* t, size_t n) {
  if (n < 1 || n > 31) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = t[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Copies a text of 1..cap-1 bytes with its NUL.
bool put(char* dst, size_t cap, const char* t) {
  // strnlen looks at no more than cap bytes, so n == cap means the text is too long. With a cap of
  // 32, 31 bytes pass and 32 are refused; the copy of n + 1 bytes includes the NUL.
  const size_t n = strnlen(t, cap);
  if (n == 0 || n >= cap) return false;
  memcpy(dst, t, n + 1);
  return true;
}

// Each byte gives its high half first: 0x3f becomes "3f". The 40 digits and the NUL fill out
// exactly.
void hex(char out[41], const uint8_t in[20]) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 20; ++i) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 15];
  }
  out[40] = 0;
}

// "ID" or "ID:BUDGET" into the next interface slot.
bool add_interface(qm_torrent_config* c, const char* v) {
  // "en0:5000" stores the name en0 with a budget of 5000, plain "en0" stores a budget of 0, and
  // "en0:0" is refused. The slot is written only once the whole text has passed, and the count
  // goes up last.
  if (c->interface_count >= 4) return false;
  const char* colon = strchr(v, ':');
  const size_t n = colon ? size_t(colon - v) : strlen(v);
  if (!interface_name(v, n)) return false;
  uint64_t budget = 0;
  if (colon && !positive(colon + 1, kU64Max, &budget)) return false;
  memcpy(c->interfaces[c->interface_count], v, n);
  c->interfaces[c->interface_count][n] = 0;
  c->interface_budgets[c->interface_count] = budget;
  ++c->interface_count;
  return true;
}

// One line of standard input: carriage returns dropped, control characters refused.
bool read_source(FILE* in, char* dst) {
  // Stops at the first line feed and leaves the rest of the stream unread. The length is tested
  // before each store, so dst needs room for kMaxArg bytes and the NUL. An empty line is a
  // failure.
  size_t n = 0;
  for (int ch; (ch = getc(in)) != EOF && ch != '\n';) {
    if (ch == '\r') continue;
    if (ch < 0x20 || ch == 0x7f) return false;
    if (n == kMaxArg) return false;
    dst[n++] = char(ch);
  }
  dst[n] = 0;
  return n > 0;
}

// uint64_t is unsigned long on some platforms, which does not match the %llu used throughout the
// reports.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Gives 0 when the clock reading is not past the start, where the unsigned subtraction would wrap.
uint64_t elapsed_ns(const qm_torrent_snapshot* s) {
  return s->now_ns > s->start_ns ? s->now_ns - s->start_ns : 0;
}

const char* tf(uint8_t v) { return v ? "true" : "false"; }

// Holds the report loops to 4 entries whatever the snapshot's count says, the same number as the
// interface slots.
uint64_t used_paths(const qm_torrent_snapshot* s) { return s->path_count < 4 ? s->path_count : 4; }

}  // namespace

// Returns 0 or 2. The configuration must come in zeroed, because counts and options not given keep
// what the caller left there. The view is filled as options are read, so after a failure the
// caller can still answer in the format and language seen up to that point.
int torrent_parse(int argc, char** argv, FILE* in, qm_torrent_config* c, torrent_view* view) {
  c->version = 2;
  int words = 0;
  bool have_destination = false, have_source = false, source_stdin = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strnlen(a, kMaxArg + 1) > kMaxArg) return 2;
    // Each row ties a switch without a value to the byte it sets to 1, so another such switch
    // needs only a row here. The --source-stdin switch stands apart because it sets a local, not a
    // field.
    struct Flag {
      const char* name;
      uint8_t* field;
    } const flags[] = {
        {"--seed", &c->seed},       {"--use-existing", &c->use_existing},
        {"--no-upload", &c->no_upload}, {"--no-trackers", &c->no_trackers},
        {"--no-dht", &c->no_dht},   {"--no-pex", &c->no_pex},
        {"--no-utp", &c->no_utp},   {"--lsd", &c->lsd},
        {"--progress", &view->progress},
    };
    bool flag = false;
    for (const Flag& f : flags)
      if (eq(a, f.name)) *f.field = 1, flag = true;
    if (eq(a, "--source-stdin")) source_stdin = flag = true;
    if (flag) continue;
    // Anything else with a leading dash is an option that takes the next argument as its value,
    // whatever that looks like. A source that begins with a dash therefore cannot be given as a
    // plain word.
    if (a[0] == '-') {
      if (i + 1 >= argc) return 2;
      const char* v = argv[++i];
      if (strnlen(v, kMaxArg + 1) > kMaxArg) return 2;
      uint64_t n = 0;
      if (eq(a, "--destination")) {
        if (!put(c->destination, sizeof c->destination, v)) return 2;
        have_destination = true;
      } else if (eq(a, "--peer")) {
        // The count goes up only after the copy succeeded, so a refused peer never occupies a
        // slot.
        if (c->peer_count >= 16 || !put(c->peers[c->peer_count], sizeof c->peers[0], v)) return 2;
        ++c->peer_count;
      } else if (eq(a, "--interface")) {
        if (!add_interface(c, v)) return 2;
      } else if (eq(a, "--max-total-bytes")) {
        if (!positive(v, kU64Max, &c->max_total_bytes)) return 2;
      } else if (eq(a, "--body-budget-bytes")) {
        if (!positive(v, kU64Max, &c->body_budget_bytes)) return 2;
      } else if (eq(a, "--encryption")) {
        if (eq(v, "prefer")) c->encryption = QM_TORRENT_ENC_PREFER;
        else if (eq(v, "off")) c->encryption = QM_TORRENT_ENC_OFF;
        else if (eq(v, "require")) c->encryption = QM_TORRENT_ENC_REQUIRE;
        else return 2;
      } else if (eq(a, "--dht-bootstrap")) {
        if (c->dht_bootstrap_count >= 8 ||
            !put(c->dht_bootstrap[c->dht_bootstrap_count], sizeof c->dht_bootstrap[0], v))
          return 2;
        ++c->dht_bootstrap_count;
      } else if (eq(a, "--listen")) {
        if (!put(c->listen, sizeof c->listen, v)) return 2;
      } else if (eq(a, "--max-peers")) {
        if (!positive(v, 200, &n)) return 2;
        // The narrowing loses nothing, as the value was held to 200 above; the time-out below is
        // held to UINT32_MAX in the same way.
        c->max_peers = uint32_t(n);
      } else if (eq(a, "--timeout")) {
        // Unlike the other numeric options, this one accepts 0.
        if (!qm::cli::digits(v, UINT32_MAX, &n)) return 2;
        c->timeout_ms = uint32_t(n);
      } else if (eq(a, "--format")) {
        // "text" after "json" keeps JSON: a machine reader never gets text by accident.
        if (eq(v, "json")) view->json = 1, view->ndjson = 0;
        else if (eq(v, "ndjson")) view->json = 1, view->ndjson = 1;
        else if (!eq(v, "text")) return 2;
      } else if (eq(a, "--locale")) {
        const qm_cli_catalog* cat = qm_catalog_find(v);
        // An unknown locale switches the view to English before failing, so the usage error
        // appears in English even if an earlier --locale was valid.
        view->catalog = cat ? cat : qm_catalog_english();
        if (!cat) return 2;
      } else {
        return 2;
      }
      continue;
    }
    // words counts the arguments that are not options: the first must be "torrent", the second
    // "run", the third is the source and a fourth is refused. Options may stand between them, as
    // in "torrent --seed run X".
    if (words == 0 && !eq(a, "torrent")) return 2;
    if (words == 1 && !eq(a, "run")) return 2;
    if (words == 2) {
      if (!put(c->source, sizeof c->source, a)) return 2;
      have_source = true;
    }
    if (words == 3) return 2;
    ++words;
  }
  // The last comparison is true when the source was given both ways or not at all; exactly one of
  // the two is required.
  if (words < 2 || !have_destination || have_source == source_stdin) return 2;
  if (c->lsd && !c->listen[0]) return 2;
  // Standard input is read only once the rest of the command line is accepted, so a usage error
  // never waits for input.
  if (source_stdin && !read_source(in, c->source)) return 2;
  return 0;
}

// Two statuses share 7, a protocol failure and an integrity failure. A status without a case falls
// to 6, so an unknown one cannot pass for success.
int torrent_exit_code(uint32_t status) {
  switch (status) {
    case QM_TORRENT_OK: return 0;
    case QM_TORRENT_ARGUMENT: return 2;
    case QM_TORRENT_CONFLICT: return 5;
    case QM_TORRENT_PROTOCOL: return 7;
    case QM_TORRENT_UNSUPPORTED: return 3;
    case QM_TORRENT_CANCELLED: return 130;
    case QM_TORRENT_TIMEOUT: return 9;
    case QM_TORRENT_INTEGRITY: return 7;
    case QM_TORRENT_BUDGET: return 8;
    default: return 6;  // io, network, nomem and anything unknown
  }
}

// Writes members without the enclosing braces, so that the caller can put its own keys in front
// and close the object. Byte totals and other 64-bit figures are quoted to survive readers that
// hold numbers as doubles; the %u figures are plain numbers.
void torrent_counters_json(FILE* f, const qm_torrent_snapshot* s) {
  char ih[41];
  hex(ih, s->infohash);
  fprintf(f, "\"phase\":\"%s\",\"status\":\"%s\",\"infohash\":\"%s\",\"name\":",
          qm_torrent_phase_name(s->phase), qm_torrent_status_name(s->status), ih);
  qm_cli_string(f, s->name, sizeof s->name, true);
  fprintf(f, ",\"metadata_known\":%s,\"private\":%s,\"elapsed_ns\":\"%llu\",\"total_bytes\":",
          tf(s->metadata_known), tf(s->private_), ull(elapsed_ns(s)));
  // Before the metadata arrives the size is unknown, and null keeps that apart from a torrent of 0
  // bytes.
  if (s->metadata_known)
    fprintf(f, "\"%llu\"", ull(s->total_bytes));
  else
    fputs("null", f);
  fprintf(f,
          ",\"piece_count\":%u,\"pieces_verified\":%u,\"file_count\":%u,\"verified_bytes\":\"%llu\","
          "\"adopted_bytes\":\"%llu\",\"payload_received_bytes\":\"%llu\","
          "\"useful_received_bytes\":\"%llu\",\"unverified_bytes\":\"%llu\","
          "\"duplicate_bytes\":\"%llu\",\"hashfail_bytes\":\"%llu\",\"metadata_bytes\":\"%llu\","
          "\"uploaded_bytes\":\"%llu\",\"meta_version\":%u,\"dht_nodes\":%u,\"peers_utp\":%u,"
          "\"peers_encrypted\":%u,\"peers_from_tracker\":\"%llu\",\"peers_from_dht\":\"%llu\","
          "\"peers_from_pex\":\"%llu\",\"peers_from_lsd\":\"%llu\",\"metadata_blamed\":\"%llu\","
          "\"peers_connected\":%u,\"peers_known\":%u,\"trackers_ok\":%u,\"trackers_failed\":%u,"
          "\"remotely_confirmed_bytes\":null,\"wire_bytes\":null,\"paths\":[",
          s->piece_count, s->pieces_verified, s->file_count, ull(s->verified_bytes),
          ull(s->adopted_bytes), ull(s->payload_received_bytes), ull(s->useful_received_bytes),
          ull(s->unverified_bytes), ull(s->duplicate_bytes), ull(s->hashfail_bytes),
          ull(s->metadata_bytes), ull(s->uploaded_bytes), s->meta_version, s->dht_nodes,
          s->peers_utp, s->peers_encrypted, ull(s->peers_from_tracker), ull(s->peers_from_dht),
          ull(s->peers_from_pex), ull(s->peers_from_lsd), ull(s->metadata_blamed),
          s->peers_connected, s->peers_known, s->trackers_ok, s->trackers_failed);
  for (uint64_t i = 0; i < used_paths(s); ++i) {
    const qm_torrent_path& p = s->paths[i];
    fputs(i ? ",{\"interface\":" : "{\"interface\":", f);
    qm_cli_string(f, p.interface, sizeof p.interface, true);
    fprintf(f,
            ",\"index\":%u,\"peers\":%u,\"exhausted\":%s,\"bind_failures\":%u,"
            "\"received_bytes\":\"%llu\",\"uploaded_bytes\":\"%llu\"}",
            p.index, p.peers, tf(p.exhausted), p.bind_failures, ull(p.received_bytes),
            ull(p.uploaded_bytes));
  }
  fputc(']', f);
}

// Called by the engine during the run with the view as its user pointer. With NDJSON every call
// writes one event and flushes it, so a reader on a pipe sees it at once; the pacing further down
// applies to text lines alone.
void torrent_observe(void* user, const qm_torrent_snapshot* s) {
  auto* v = static_cast<torrent_view*>(user);
  if (!v || !s) return;
  if (v->ndjson) {
    fputs("{\"schema_version\":1,\"event\":\"torrent.progress\",", v->out);
    torrent_counters_json(v->out, s);
    fputs("}\n", v->out);
    fflush(v->out);
    return;
  }
  if (!v->progress) return;
  // At most one line a second, except that a finished snapshot is always shown. After a line at
  // 5.0 s, a call at 5.4 s is dropped and one at 6.0 s prints. A clock reading behind the last
  // line prints too, as the difference would wrap.
  if (!s->finished && s->now_ns >= v->last_line_ns && s->now_ns - v->last_line_ns < 1000000000ull)
    return;
  v->last_line_ns = s->now_ns;
  // With a total of 0, as before the metadata is known, this shows 0.0 instead of dividing by
  // zero.
  const double pct = s->total_bytes ? 100.0 * double(s->verified_bytes) / double(s->total_bytes) : 0.0;
  fprintf(v->err, "%s %.1f%% verified=%llu useful=%llu up=%llu peers=%u/%u\n",
          qm_torrent_phase_name(s->phase), pct, ull(s->verified_bytes),
          ull(s->useful_received_bytes), ull(s->uploaded_bytes), s->peers_connected,
          s->peers_known);
  fflush(v->err);
}

namespace {

// The key that names the file: what became of it.
const char* file_key(uint32_t kind) {
  switch (kind) {
    case QM_TORRENT_FILE_LOST: return "lost_file";
    case QM_TORRENT_FILE_REFUSED: return "refused_file";
    default: return "failed_file";
  }
}

}  // namespace

// Leaves the separating comma to the caller and writes nothing at all for QM_TORRENT_FILE_NONE, so
// a caller has to test the kind before it adds that comma.
void torrent_file_json(FILE* f, const qm_torrent_file_report& file) {
  if (file.kind == QM_TORRENT_FILE_NONE) return;
  fprintf(f, "\"%s\":", file_key(file.kind));
  qm_cli_string(f, file.path, sizeof file.path, true);
  // The count appears only above 1; for a single file the key and its path already say it.
  if (file.count > 1) fprintf(f, ",\"lost_files\":%u", file.count);
  fputs(",\"cause\":", f);
  qm_cli_string(f, file.why, sizeof file.why, true);
}

// What the run passed over and why: "tracker" or "source" (the .torrent link).
void passed_json(FILE* f, const qm_torrent_passed_over* passed, uint32_t n) {
  // Ends with a comma, unlike torrent_file_json(), so another member must follow; in the report
  // that is the counters.
  fputs("\"passed_over\":[", f);
  for (uint32_t i = 0; i < n; ++i) {
    fprintf(f, "%s{\"kind\":\"%s\",\"reason\":\"%s\",\"where\":", i ? "," : "",
            passed[i].is_source ? "source" : "tracker",
            qm_torrent_pass_reason_name(passed[i].reason));
    qm_cli_string(f, passed[i].where, sizeof passed[i].where, true);
    fputc('}', f);
  }
  fputs("],", f);
}

// The refusal, the file report and the passed-over list may each be null, but the snapshot may
// not. The exit code is printed as given and not worked out again from the snapshot's status.
void torrent_report(const torrent_view* v, const qm_torrent_snapshot* s, int code,
                    const qm_torrent_refusal* why, const qm_torrent_file_report* file,
                    const qm_torrent_passed_over* passed, uint32_t passed_count) {
  FILE* f = v->out;
  // A missing list forces the count to 0, and the next two lines turn empty reports into null, so
  // that the rest of the function tests for presence in one way.
  if (!passed) passed_count = 0;
  if (why && why->limit == QM_TORRENT_LIMIT_NONE) why = nullptr;
  if (file && file->kind == QM_TORRENT_FILE_NONE) file = nullptr;
  // Too few descriptors: each peer the run may have needs one, so fewer peers may fit.
  const bool peers_lower =
      why && why->limit == QM_TORRENT_LIMIT_OPEN_FILES && why->peers_that_fit > 0;
  if (v->json) {
    fprintf(f, "{\"schema_version\":1,\"command\":\"torrent.run\",\"exit_code\":%d,", code);
    // Each optional member brings its own trailing comma. That works because the counters always
    // come after them.
    if (why) {
      fprintf(f, "\"limit\":{\"name\":\"%s\",\"count\":\"%llu\",\"maximum\":\"%llu\"",
              qm_torrent_limit_name(why->limit), ull(why->count), ull(why->maximum));
      fputs(peers_lower ? ",\"lowered_by\":\"--max-peers\"}," : "},", f);
    }
    if (file) {
      torrent_file_json(f, *file);
      fputc(',', f);
    }
    if (passed_count) passed_json(f, passed, passed_count);
    torrent_counters_json(f, s);
    fputs("}\n", f);
    return;
  }
  char ih[41];
  hex(ih, s->infohash);
  const qm_cli_catalog* cat = v->catalog ? v->catalog : qm_catalog_english();
  fprintf(f, "%s command=torrent.run phase=%s status=%s exit_code=%d infohash=%s\nname=",
          cat->download_heading, qm_torrent_phase_name(s->phase),
          qm_torrent_status_name(s->status), code, ih);
  qm_cli_string(f, s->name, sizeof s->name, false);
  // The name is left without a line feed, so each optional part starts with one instead of ending
  // with it. The metadata line further down closes whichever came last.
  if (why)
    fprintf(f, "\nlimit=%s count=%llu maximum=%llu%s", qm_torrent_limit_name(why->limit),
            ull(why->count), ull(why->maximum), peers_lower ? " lowered_by=--max-peers" : "");
  if (file) {
    // The path alone on its line; the cause, which has spaces, ends the next one.
    fprintf(f, "\n%s=", file_key(file->kind));
    qm_cli_string(f, file->path, sizeof file->path, false);
    fputc('\n', f);
    if (file->count > 1) fprintf(f, "lost_files=%u ", file->count);
    fputs("cause=", f);
    qm_cli_string(f, file->why, sizeof file->why, false);
  }
  for (uint32_t i = 0; i < passed_count; ++i) {
    fprintf(f, "\npassed_over=%s reason=%s where=", passed[i].is_source ? "source" : "tracker",
            qm_torrent_pass_reason_name(passed[i].reason));
    qm_cli_string(f, passed[i].where, sizeof passed[i].where, false);
  }
  fprintf(f, "\nmetadata_known=%s private=%s files=%u pieces=%u/%u\n", tf(s->metadata_known),
          tf(s->private_), s->file_count, s->pieces_verified, s->piece_count);
  if (s->metadata_known)
    fprintf(f, "total_bytes=%llu ", ull(s->total_bytes));
  else
    fputs("total_bytes=unknown ", f);
  fprintf(f,
          "verified_bytes=%llu adopted_bytes=%llu useful_received_bytes=%llu "
          "payload_received_bytes=%llu\n",
          ull(s->verified_bytes), ull(s->adopted_bytes), ull(s->useful_received_bytes),
          ull(s->payload_received_bytes));
  fprintf(f,
          "unverified_bytes=%llu duplicate_bytes=%llu hashfail_bytes=%llu metadata_bytes=%llu "
          "uploaded_bytes=%llu remotely_confirmed=unknown wire=unknown\n",
          ull(s->unverified_bytes), ull(s->duplicate_bytes), ull(s->hashfail_bytes),
          ull(s->metadata_bytes), ull(s->uploaded_bytes));
  fprintf(f,
          "dht_nodes=%u peers_utp=%u peers_encrypted=%u peers_from tracker=%llu dht=%llu pex=%llu "
          "lsd=%llu\n",
          s->dht_nodes, s->peers_utp, s->peers_encrypted, ull(s->peers_from_tracker),
          ull(s->peers_from_dht), ull(s->peers_from_pex), ull(s->peers_from_lsd));
  // Megabytes and megabits here are decimal: 50,000,000 useful bytes in 4 s print as 12.500 MB/s
  // and 100.000 Mbit/s. A run with no elapsed time prints 0.000 for both.
  const double secs = double(elapsed_ns(s)) / 1e9;
  const double useful = double(s->useful_received_bytes);
  fprintf(f,
          "elapsed_s=%.3f useful_MBps=%.3f useful_Mbitps=%.3f peers_known=%u trackers_ok=%u "
          "trackers_failed=%u\n",
          secs, secs > 0 ? useful / secs / 1e6 : 0.0, secs > 0 ? 8 * useful / secs / 1e6 : 0.0,
          s->peers_known, s->trackers_ok, s->trackers_failed);
  for (uint64_t i = 0; i < used_paths(s); ++i) {
    const qm_torrent_path& p = s->paths[i];
    fputs("path=", f);
    qm_cli_string(f, p.interface, sizeof p.interface, false);
    fprintf(f, " index=%u received_bytes=%llu uploaded_bytes=%llu bind_failures=%u\n", p.index,
            ull(p.received_bytes), ull(p.uploaded_bytes), p.bind_failures);
  }
}

}  // namespace qm::cli

int qm_cli_torrent(int argc, char** argv) {
  using namespace qm::cli;
  // calloc supplies the zeroed configuration that torrent_parse() relies on. Every way out from
  // here on has to free it.
  auto* config = static_cast<qm_torrent_config*>(calloc(1, sizeof(qm_torrent_config)));
  if (!config) return 6;
  torrent_view view{};
  view.catalog = qm_catalog_english();
  view.out = stdout;
  view.err = stderr;
  if (torrent_parse(argc, argv, stdin, config, &view) != 0) {
    free(config);
    if (view.json)
      fputs("{\"schema_version\":1,\"error\":\"usage\",\"exit_code\":2}\n", stderr);
    else
      fprintf(stderr, "%s\n", view.catalog->invalid_command);
    return 2;
  }

  // A destination the path rules refuse (a link or folder of another user on the way that
  // leads into another owner's folder) is a refusal, said before anything runs.
  std::string refusal;
  // Cleared first so that an EACCES left by an earlier call is not taken for a refusal. A failure
  // for another reason does not end the command here; the engine is still started.
  errno = 0;
  if (!qm_path_open_dir(config->destination, &refusal) && errno == EACCES) {
    free(config);
    if (view.json)
      fputs("{\"schema_version\":1,\"error\":\"permission_denied\",\"exit_code\":4}\n", stderr);
    else
      fprintf(stderr, "quaymarten: torrent.run: %s\n",
              qm_cli_destination_refusal("--destination", refusal).c_str());
    return 4;
  }

  // Writing to a closed pipe or socket then fails with an error instead of killing the process.
  // For standard output that failure is picked up by the flush at the end.
  signal(SIGPIPE, SIG_IGN);
  // Cleared before the handlers go in, so a stop that arrives once they are installed cannot be
  // wiped out.
  __atomic_store_n(&stop_flag, uint8_t{0}, __ATOMIC_SEQ_CST);
  struct sigaction act {}, old_int{}, old_term{};
  act.sa_handler = on_signal;
  sigemptyset(&act.sa_mask);
  // Interrupted system calls that can be restarted carry on, so a stop takes effect when the
  // engine next polls the flag.
  act.sa_flags = SA_RESTART;
  sigaction(SIGINT, &act, &old_int);
  sigaction(SIGTERM, &act, &old_term);
  static qm_torrent_snapshot final;
  const uint32_t status = qm_torrent_run(config, &stop_flag, torrent_observe, &view, &final);
  // The earlier actions return before the report is written, so an interrupt during a slow report
  // has its former effect rather than setting a flag nobody polls.
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  free(config);

  qm_torrent_refusal why{};
  const bool refused = qm_torrent_refusal_take(&why);
  static qm_torrent_file_report file;
  qm_torrent_file_report_take(&file);
  static qm_torrent_passed_over passed[65];
  // Capping the count at the array's length keeps torrent_report() inside it whatever number comes
  // back.
  const uint32_t passed_count = std::min<uint32_t>(qm_torrent_passed_over_take(passed, 65), 65);
  const int code = torrent_exit_code(status);
  // A version of 0 means the snapshot was not filled in, so there is nothing to report and the
  // exit code has to speak for itself.
  if (final.version != 0)
    torrent_report(&view, &final, code, refused ? &why : nullptr, &file, passed, passed_count);
  // Buffered output may fail only when it is flushed, and ferror() remembers a failure from an
  // earlier write. Either one gives 6, even after a successful run, because the caller did not get
  // the whole report.
  if (fflush(stdout) != 0 || ferror(stdout)) return 6;
  // In JSON mode a failed run also puts a short error object on standard error, so a caller learns
  // the reason even when no report was printed.
  if (status != QM_TORRENT_OK && view.json)
    fprintf(stderr, "{\"schema_version\":1,\"error\":\"%s\",\"exit_code\":%d}\n",
            qm_torrent_status_name(status), code);
  return code;
}
