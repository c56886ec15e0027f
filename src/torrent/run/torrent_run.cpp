// qm_torrent_run: configuration check, set-up, the loop and the ordered shutdown.
#include "torrent/torrent_run.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "platform/raii.h"
#include "torrent/run/torrent_engine.h"
#include "torrent/store/fd_budget.h"

#include "torrent/utp/utp.h"

namespace qmt {

uint64_t now_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return uint64_t(ts.tv_sec) * kSecond + uint64_t(ts.tv_nsec);
}

void torrent_emit(engine* e, bool forced) {
  uint64_t now = now_ns();
  if (!forced && now - e->last_emit_at < 250000000ull) return;
  qm_torrent_snapshot& s = e->snapshot;
  e->last_emit_at = now;
  s.now_ns = now;
  s.sequence += 1;
  s.peers_connected = s.peers_unchoking = s.peers_interested = s.peers_utp = s.peers_encrypted = 0;
  for (auto& path : s.paths) path.peers = 0;
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    const peer* p = e->peers[i];
    if (p->state != peer_state::active) continue;
    s.peers_connected += 1;
    if (!p->peer_choking) s.peers_unchoking += 1;
    if (p->peer_interested) s.peers_interested += 1;
    if (p->utp) s.peers_utp += 1;
    if (p->encrypted) s.peers_encrypted += 1;
    if (p->path >= 0 && p->path < 4) s.paths[p->path].peers += 1;
  }
  s.dht_nodes = dht_good_nodes(e);
  s.peers_known = e->known_count;
  {
    std::lock_guard<std::mutex> g(e->lock);
    s.trackers_ok = e->trackers_ok;
    s.trackers_failed = e->trackers_failed;
  }
  if (e->store_open) {
    s.pieces_verified = e->store.verified_count;
    s.verified_bytes = e->verified_bytes;
    uint64_t unverified = 0;
    for (const auto& slot : e->partials) {
      if (!slot.active) continue;
      uint64_t size = qm_tstore_piece_size(&e->store, slot.piece);
      for (uint32_t b = 0; b < slot.block_count; ++b) {
        if (slot.received[b] != kBlockWritten) continue;
        unverified += e->has_padding ? wanted_span(e, slot.piece, b).length
                      : (b + 1 == slot.block_count) ? size - uint64_t(kBlock) * b
                                                    : kBlock;
      }
    }
    s.unverified_bytes = unverified;
  }
  publish_tracker_counters(e);
  if (e->observer) e->observer(e->user, &s);
}

void publish_tracker_counters(engine* e) {
  const qm_torrent_snapshot& s = e->snapshot;
  e->tracker_uploaded.exchange(s.uploaded_bytes);
  e->tracker_downloaded.exchange(s.useful_received_bytes);
  e->tracker_left.exchange(e->have_metainfo ? s.total_bytes - e->verified_bytes : 1);
}

namespace {
thread_local run_hooks current_hooks;
}  // namespace

void set_run_hooks(const run_hooks* h) { current_hooks = h ? *h : run_hooks{}; }
const run_hooks& hooks() { return current_hooks; }

void set_phase(engine* e, uint32_t phase) {
  if (e->snapshot.phase == phase) return;
  e->snapshot.phase = phase;
  torrent_emit(e, true);
}

}  // namespace qmt

using namespace qmt;

namespace {

// The limit that refused the last run on this thread (see qm_torrent_refusal_take).
thread_local qm_torrent_refusal last_refusal{};
// The file at which the last run on this thread ended (see qm_torrent_file_report_take).
thread_local qm_torrent_file_report last_file{};
// The .torrent download that ended the last run (see qm_torrent_fetch_error_take).
thread_local int last_fetch_error = -1;
// What the last run on this thread passed over (see qm_torrent_passed_over_take).
thread_local qm_torrent_passed_over passed_over[65];
thread_local uint32_t passed_over_count = 0;
// The CA bundle of this thread's runs (qm_torrent_set_ca_file).
thread_local std::string ca_file_setting;
// The caller's queue for runs short of descriptors (qm_torrent_set_descriptor_wait).
thread_local qm_torrent_wait_fn wait_hook = nullptr;
thread_local void* wait_hook_arg = nullptr;

bool has_nul(const char* s, size_t n) { return memchr(s, 0, n) != nullptr; }

// "host:port" of a URL, so that a report names where it led without its path, query or user
// name (a private tracker's key may be in any of them).
void where_of(const char* url, char (&out)[160]) {
  snprintf(out, sizeof out, "%s", "unreadable URL");
  qm::curl_url_ptr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return;
  char *host = nullptr, *port = nullptr;
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  qm::curl_string_ptr a(host), b(port);
  if (host && port) snprintf(out, sizeof out, "%.140s:%s", host, port);
}

void note_passed_over(const engine* e) {
  passed_over_count = 0;
  auto add = [](uint32_t reason, bool source, const char* url) {
    qm_torrent_passed_over& p = passed_over[passed_over_count++];
    p = qm_torrent_passed_over{};
    p.reason = reason;
    p.is_source = source ? 1 : 0;
    where_of(url, p.where);
  };
  if (e->fetch_redirect_refused) add(QM_TORRENT_PASS_REDIRECT_TO_LOCAL, true, e->config.source);
  // The tracker thread has ended: its marks are read without the lock.
  for (uint64_t i = 0; i < e->tracker_count && i < 64; ++i)
    if (e->tracker_passed_over[i]) add(e->tracker_passed_over[i], false, e->tracker_urls[i]);
}

bool config_ok(const qm_torrent_config* c) {
  if (!c || c->version != 2) return false;
  if (!has_nul(c->source, sizeof c->source) || !has_nul(c->destination, sizeof c->destination))
    return false;
  if (!c->source[0] || !c->destination[0]) return false;
  if (c->interface_count > 4 || c->peer_count > 16) return false;
  if (!has_nul(c->listen, sizeof c->listen)) return false;
  for (uint64_t i = 0; i < c->interface_count; ++i)
    if (!has_nul(c->interfaces[i], 32) || !c->interfaces[i][0]) return false;
  for (uint64_t i = 0; i < c->peer_count; ++i)
    if (!has_nul(c->peers[i], 64)) return false;
  if (c->dht_bootstrap_count > 8) return false;
  for (uint64_t i = 0; i < c->dht_bootstrap_count; ++i)
    if (!has_nul(c->dht_bootstrap[i], 64)) return false;
  return true;
}

// Host names the caller gave are looked up without holding a stop: a lookup that does not
// answer is left behind, and the run ends cancelled.
uint32_t resolve_given(engine* e, const char* text, qm_peer_address* a) {
  if (qm_peer_address_resolve(text, a, e->cancel, 0)) return QM_TORRENT_RUNNING;
  return cancel_set(e->cancel) ? QM_TORRENT_CANCELLED : QM_TORRENT_ARGUMENT;
}

uint32_t open_listener(engine* e) {
  qm_peer_address a;
  if (uint32_t st = resolve_given(e, e->config.listen, &a); st != QM_TORRENT_RUNNING) return st;
  int family = reinterpret_cast<const sockaddr*>(a.addr)->sa_family;
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return QM_TORRENT_IO;
  int one = 1;
  bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
  if (ok && family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (ok && e->config.interface_count > 0)
    ok = qm_bind_interface(fd, family, e->config.interfaces[0]) == 0;
  ok = ok && bind(fd, reinterpret_cast<const sockaddr*>(a.addr), a.addr_len) == 0 &&
       listen(fd, 32) == 0;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  ok = ok && getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0;
  if (!ok) {
    close(fd);
    return QM_TORRENT_IO;
  }
  e->listen_fd = fd;
  e->listen_port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return QM_TORRENT_RUNNING;
}

uint32_t setup(engine* e) {
  if (e->config.listen[0]) {
    uint32_t st = open_listener(e);
    if (st != QM_TORRENT_RUNNING) return st;
  }
  for (uint64_t i = 0; i < e->config.peer_count; ++i) {
    qm_peer_address a;
    if (uint32_t st = resolve_given(e, e->config.peers[i], &a); st != QM_TORRENT_RUNNING) return st;
    add_known(e, &a, nullptr, false);
  }
  return QM_TORRENT_RUNNING;
}

void main_loop(engine* e) {
  qm_torrent_snapshot& s = e->snapshot;
  while (s.status == QM_TORRENT_RUNNING) {
    if (cancel_set(e->cancel)) {
      s.status = s.phase == QM_TORRENT_PHASE_SEEDING ? QM_TORRENT_OK : QM_TORRENT_CANCELLED;
      break;
    }
    uint64_t now = now_ns();
    if (e->deadline && now >= e->deadline) {
      s.status = s.phase == QM_TORRENT_PHASE_SEEDING ? QM_TORRENT_OK : QM_TORRENT_TIMEOUT;
      break;
    }
    {
      qm_peer_address taken[256];
      uint64_t n;
      {
        std::lock_guard<std::mutex> g(e->lock);
        n = e->tracker_queue_count;
        memcpy(taken, e->tracker_queue, n * sizeof(qm_peer_address));
        e->tracker_queue_count = 0;
      }
      for (uint64_t i = 0; i < n; ++i) add_known(e, &taken[i], &s.peers_from_tracker, true);
    }
    take_resolved(e, now);
    dial_peers(e, now);
    uint32_t nfds = 0;
    uint32_t polled_from = poll_all(e, &nfds);
    if (s.status != QM_TORRENT_RUNNING) break;
    take_hash_results(e);
    if (s.status != QM_TORRENT_RUNNING) break;
    // A file someone else changed is seen before this pass serves or counts any of it.
    if (!watch_files(e)) break;
    now = now_ns();
    accept_tcp(e, now);
    read_routes(e);
    lsd_read(e);
    utp_tick_accept(e, now_ns());
    service_peers(e, polled_from);
    if (s.status != QM_TORRENT_RUNNING) break;
    now = now_ns();
    dht_step(e, now);
    lsd_step(e, now);
    hash_request_step(e, now);
    peer_timers(e, now);
    turn_over_peers(e, now);
    for (uint32_t i = 0; i < e->peer_count; ++i) {
      peer* p = e->peers[i];
      ext_timers(e, p, now);
      if (p->state == peer_state::active) strategy_timers(e, p, now);
    }
    pick_metadata_source(e, now);
    if (s.status != QM_TORRENT_RUNNING) break;
    choker(e, now);
    // Each peer in turn goes first, so that blocks given back are not always taken by the same
    // places of the table.
    const uint32_t first = e->peer_count ? e->fill_from++ % e->peer_count : 0;
    for (uint32_t k = 0; k < e->peer_count && s.status == QM_TORRENT_RUNNING; ++k) {
      peer* p = e->peers[(first + k) % e->peer_count];
      if (p->state == peer_state::closing) continue;
      if (p->state == peer_state::active && e->have_metainfo) {
        fill_requests(e, p, now);
        serve_uploads(e, p);
      } else if (p->state == peer_state::active) {
        request_metadata(e, p, now);
      }
      if (p->state != peer_state::connecting && p->state != peer_state::closing &&
          p->out.unread() > 0)
        write_peer(e, p);
      // Serving goes on while the socket takes everything queued: a peer that sends its
      // requests in batches sends nothing that would wake the loop in between.
      for (int round = 0; round < 16 && can_serve(e, p); ++round) {
        serve_uploads(e, p);
        if (p->state == peer_state::closing) break;
        write_peer(e, p);
        if (p->out.unread() > 0) break;  // the socket is full: its POLLOUT brings us back
      }
      // Input held back while the send queue was full.
      if (p->state >= peer_state::encrypting && p->state <= peer_state::active &&
          p->in.unread() > 0 && p->out.unread() < kReadPause)
        read_peer(e, p);
    }
    if (e->utp) e->utp_wait = qm_utp_tick(e->utp, now_ns());
    reap_peers(e, now_ns());
    if (e->store_open) qm_tstore_note_writes(&e->store);  // this pass's writes are the run's own
    settle_changed_files(e);  // a file someone else changed, seen by this pass's writes
    flush_checks(e);  // the pieces this pass completed, checked while the loop polls
    torrent_emit(e, false);
  }
}

void shutdown_run(engine* e, qm_torrent_snapshot* final) {
  qm_torrent_snapshot& s = e->snapshot;
  stop_hashing(e);  // before anything they read goes away
  free(e->pfds);
  e->pfds = nullptr;
  for (uint32_t i = 0; i < e->peer_count; ++i)
    if (e->peers[i]->state == peer_state::active) write_peer(e, e->peers[i]);
  // A seed's files may go while it seeds; a failed write may be a file that went.
  if (s.status == QM_TORRENT_OK || s.status == QM_TORRENT_IO) files_in_place(e);
  if (s.status == QM_TORRENT_IO) name_failed_transfer(e);
  // Nor may a file someone changed since the run verified it end the run "ok".
  if (s.status == QM_TORRENT_OK && e->store_open && qm_tstore_detect_changes(&e->store) > 0)
    settle_changed_files(e);
  if (s.status == QM_TORRENT_OK && e->store_open && e->store.verified_count != e->store.piece_count)
    s.status = QM_TORRENT_INTEGRITY;
  // The result goes out before the trackers are told: nothing on the network holds it.
  signal_trackers_stop(e);
  s.finished = 1;
  s.phase = QM_TORRENT_PHASE_DONE;
  torrent_emit(e, true);
  if (final) *final = s;
  stop_trackers(e);
  stop_resolver(e);
  for (uint32_t i = 0; i < e->peer_count; ++i) free_peer(e, e->peers[i]);
  e->peer_count = 0;
  if (e->utp) qm_utp_destroy(e->utp);
  e->utp = nullptr;
  close_discovery(e);
  close_routes(e);
  for (uint32_t i = 0; i < kPartialMax; ++i)
    if (e->partials[i].active) free_partial(e, i);
  if (e->listen_fd >= 0) close(e->listen_fd);
  if (e->wake_fd >= 0) close(e->wake_fd);
  if (e->store_open) qm_tstore_close(&e->store);
  fd_release(&e->fd_held);
  if (e->meta_valid) qm_metainfo_destroy(&e->meta);
  if (e->parsed) qm_benc_destroy(&e->meta_parser);
  free(e->availability);
  free(e->partial_of);
  free_metadata(e);
  if (e->source_buf) {
    OPENSSL_cleanse(e->source_buf, e->source_len);
    free(e->source_buf);
  }
}

// What the run can hold open at once, from its configuration (the sockets set-up opens).
fd_run_shape run_shape(const qm_torrent_config& c) {
  const bool listen = c.listen[0] != 0;
  uint32_t routes = 0;
  if (!(c.no_utp && c.no_dht))
    routes = (listen ? 1 : 0) + (c.interface_count ? 2 * uint32_t(c.interface_count) : listen ? 0 : 2);
  return fd_run_shape{c.max_peers, routes, listen, c.lsd && listen, !c.no_trackers, !c.no_dht};
}

// Reserves the run's descriptors before anything is created. Without room the run is refused
// with the figures, unless its caller queues runs (the wait hook) and runs that hold
// descriptors may yet give them back: then it waits for them, as long as it is not cancelled,
// and its time limit counts from the end of the wait.
uint32_t reserve_descriptors(engine* e) {
  const uint64_t need = fd_run_need(run_shape(e->config));
  bool waiting = false;
  uint32_t status = QM_TORRENT_RUNNING;
  fd_refusal short_of{};
  while (!fd_reserve_run(need, &e->fd_held, &short_of)) {
    if (!wait_hook || !fd_room_later(need)) {
      refuse_limit(e, QM_TORRENT_LIMIT_OPEN_FILES, short_of.need, short_of.limit);
      e->refusal.peers_that_fit = fd_peers_that_fit(run_shape(e->config));
      status = QM_TORRENT_IO;
      break;
    }
    if (cancel_set(e->cancel)) {
      status = QM_TORRENT_CANCELLED;
      break;
    }
    if (!waiting) wait_hook(wait_hook_arg, 1);
    waiting = true;
    const timespec pause{0, 100000000};
    nanosleep(&pause, nullptr);
  }
  if (waiting && status == QM_TORRENT_RUNNING) {
    wait_hook(wait_hook_arg, 0);
    if (e->config.timeout_ms) e->deadline = now_ns() + uint64_t(e->config.timeout_ms) * 1000000ull;
  }
  return status;
}

}  // namespace

uint32_t qm_torrent_run(const qm_torrent_config* config, const volatile uint8_t* cancel,
                        qm_torrent_observer observer, void* user, qm_torrent_snapshot* final) {
  if (final) memset(final, 0, sizeof *final);
  last_refusal = qm_torrent_refusal{};
  last_file = qm_torrent_file_report{};
  last_fetch_error = -1;
  passed_over_count = 0;
  if (!config_ok(config)) return QM_TORRENT_ARGUMENT;
  engine* e = new (std::nothrow) engine();
  if (!e) return QM_TORRENT_NOMEM;
  e->config = *config;
  e->ca_file = ca_file_setting;
  e->cancel = cancel;
  e->observer = observer;
  e->user = user;
  if (e->config.max_peers < 1 || e->config.max_peers > kMaxPeers) e->config.max_peers = 40;
  memcpy(e->peer_id, "-QM0010-", 8);
  qm_torrent_snapshot& s = e->snapshot;
  s.version = 2;
  s.status = QM_TORRENT_RUNNING;
  s.phase = QM_TORRENT_PHASE_SOURCE;
  s.start_ns = now_ns();
  if (RAND_bytes(e->peer_id + 8, 12) != 1) s.status = QM_TORRENT_NOMEM;
  s.path_count = e->config.interface_count;
  for (uint64_t i = 0; i < e->config.interface_count; ++i) {
    memcpy(s.paths[i].interface, e->config.interfaces[i], 32);
    s.paths[i].index = if_nametoindex(e->config.interfaces[i]);
  }
  if (e->config.timeout_ms) e->deadline = s.start_ns + uint64_t(e->config.timeout_ms) * 1000000ull;
  e->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (e->wake_fd < 0) s.status = QM_TORRENT_IO;
  torrent_emit(e, true);
  // libcurl is set up once per process and never torn down: other threads may be in it.
  qm::curl_global_once();

  if (s.status == QM_TORRENT_RUNNING) s.status = reserve_descriptors(e);
  if (s.status == QM_TORRENT_RUNNING) s.status = setup(e);
  if (s.status == QM_TORRENT_RUNNING) s.status = source_stage(e);
  if (s.status == QM_TORRENT_RUNNING) {
    e->pfds = static_cast<pollfd*>(calloc(1 + kMaxRoutes + 3 + kMaxPeers, sizeof(pollfd)));
    if (!e->pfds) s.status = QM_TORRENT_NOMEM;
  }
  if (s.status == QM_TORRENT_RUNNING) main_loop(e);
  shutdown_run(e, final);
  uint32_t status = s.status;
  if (status != QM_TORRENT_OK) last_refusal = e->refusal;
  if (status == QM_TORRENT_NETWORK) last_fetch_error = e->fetch_error;
  note_passed_over(e);
  if (e->file_kind != QM_TORRENT_FILE_NONE) {
    last_file.kind = e->file_kind;
    last_file.count = e->file_count;
    snprintf(last_file.path, sizeof last_file.path, "%s", e->file_path.c_str());
    snprintf(last_file.why, sizeof last_file.why, "%s", e->file_why.c_str());
  }
  delete e;
  return status;
}

void qm_torrent_set_ca_file(const char* path) { ca_file_setting = path ? path : ""; }

void qm_torrent_set_descriptor_wait(qm_torrent_wait_fn hook, void* arg) {
  wait_hook = hook;
  wait_hook_arg = hook ? arg : nullptr;
}

bool qm_torrent_file_report_take(qm_torrent_file_report* out) {
  const bool any = last_file.kind != QM_TORRENT_FILE_NONE;
  if (out) *out = last_file;
  last_file = qm_torrent_file_report{};
  return any;
}

uint32_t qm_torrent_passed_over_take(qm_torrent_passed_over* out, uint32_t capacity) {
  const uint32_t n = passed_over_count;
  for (uint32_t i = 0; out && i < n && i < capacity; ++i) out[i] = passed_over[i];
  passed_over_count = 0;
  return n;
}

const char* qm_torrent_pass_reason_name(uint32_t reason) {
  static const char* const names[] = {"none", "local_not_announce", "redirect_to_local"};
  return reason <= QM_TORRENT_PASS_REDIRECT_TO_LOCAL ? names[reason] : "unknown";
}

int qm_torrent_fetch_error_take(void) {
  const int code = last_fetch_error;
  last_fetch_error = -1;
  return code;
}

bool qm_torrent_refusal_take(qm_torrent_refusal* out) {
  bool any = last_refusal.limit != QM_TORRENT_LIMIT_NONE;
  if (out) *out = last_refusal;
  last_refusal = qm_torrent_refusal{};
  return any;
}

const char* qm_torrent_limit_name(uint32_t limit) {
  static const char* const names[] = {"none",       "files",      "padding_files", "path_depth",
                                      "path_bytes", "pieces",     "open_files"};
  return limit <= QM_TORRENT_LIMIT_OPEN_FILES ? names[limit] : "unknown";
}

const char* qm_torrent_status_name(uint32_t status) {
  static const char* const names[] = {"ok",          "argument", "io",        "conflict", "network",
                                      "protocol",    "unsupported", "cancelled", "timeout", "nomem",
                                      "integrity",   "budget",   "running"};
  return status <= QM_TORRENT_RUNNING ? names[status] : "unknown";
}

const char* qm_torrent_phase_name(uint32_t phase) {
  static const char* const names[] = {"source", "metadata", "checking", "downloading", "seeding", "done"};
  return phase <= QM_TORRENT_PHASE_DONE ? names[phase] : "unknown";
}

bool qm_torrent_source_is_torrent(const char* text) {
  if (!text || !*text) return false;
  if (qm_magnet_is(text)) return true;
  size_t n = strcspn(text, "?#");
  if (n > 8192 || n < 8) return false;
  return strncasecmp(text + n - 8, ".torrent", 8) == 0;
}
