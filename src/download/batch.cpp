// Batch of up to 64 downloads in one automatic session: one worker thread per link sharing one
// queue in list order. Each item normally runs over its worker's own link alone; the last item
// goes to the fastest link, which waits for the other links to fall idle and then downloads it
// over all of them. The first failure stops the batch.

#include <openssl/crypto.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "download/foreground.h"
#include "download/foreground_internal.h"
#include "download/foreground_seams.h"

namespace {

// Shared by all workers of one batch and kept on the stack of the function that joins them.
// queue_lock guards next, rates, busy, alive and the session's disk failure; callback_lock lets
// one worker at a time into the caller's callbacks. The result slots need no lock while items run,
// since each item is taken by one worker.
struct qm_batch_context {
  const qm_foreground_v2_config* config;
  const qm_foreground_auto_options* auto_options;
  const qm_foreground_request* items;
  uint64_t count;
  const uint64_t* generations;
  qm_download_cancel_fn cancel;
  qm_download_path_allowed_fn path_allowed;
  qm_foreground_v2_session* session;
  qm_download_auto_result* results;
  int32_t* statuses;
  std::mutex queue_lock;
  std::mutex callback_lock;
  std::condition_variable queue_changed;
  uint64_t next = 0;
  std::atomic<uint32_t> stop{0};
  double rates[4] = {};
  uint32_t busy[4] = {};
  // Workers that are running their loop. Only they can take the last item, so a path whose
  // thread never started (or has already left) is never waited for as "the fastest".
  bool alive[4] = {};
};

struct worker_arg {
  qm_batch_context* ctx;
  int path;  // -1: the item runs over all paths and the engine's path numbers are the session's
};

// Returns 0 when the clock can't be read; run_item then skips the speed measurement.
uint64_t mono_ns() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// First live path with the highest measured rate (path order breaks ties).
int fastest(const qm_batch_context& c) {
  // Starting below zero lets a live path with no measurement yet (rate 0) win, so before any item
  // has finished the first live path counts as the fastest. Returns -1 when no path is alive. The
  // caller holds queue_lock.
  int best = -1;
  double rate = -1.0;
  for (uint64_t p = 0; p < c.config->path_count; ++p) {
    if (c.alive[p] && c.rates[p] > rate) {
      rate = c.rates[p];
      best = int(p);
    }
  }
  return best;
}

bool others_busy(const qm_batch_context& c, int self) {
  for (uint64_t p = 0; p < c.config->path_count; ++p)
    if (int(p) != self && c.busy[p]) return true;
  return false;
}

int batch_stop(void* arg) {
  auto* w = static_cast<worker_arg*>(arg);
  // The batch's own stop flag is read first, without the lock, so after a failure the other
  // workers' running items end without asking the caller's callback.
  if (w->ctx->stop.load()) return 1;
  std::lock_guard<std::mutex> g(w->ctx->callback_lock);
  return w->ctx->cancel(w->ctx->session);
}

int batch_fresh(void* arg, uint64_t path, uint64_t generation) {
  auto* w = static_cast<worker_arg*>(arg);
  std::lock_guard<std::mutex> g(w->ctx->callback_lock);
  // Over one link the engine calls it path 0; the session knows it by the worker's number.
  uint64_t session_path = w->path < 0 ? path : uint64_t(w->path);
  return w->ctx->path_allowed(w->ctx->session, session_path, generation);
}

// Over one link the engine numbered the path 0: move its figures to the worker's slot.
void move_slot(qm_download_auto_result& r, int a) {
  // A result nests three older versions of itself, and each level has per-path arrays to move.
  // Slot 0 is cleared afterwards so the figures don't show up under two links. The caller skips
  // this for a = 0, where the move would erase the data.
  qm_download_result_v3& r3 = r.base;
  qm_download_result_v2& r2 = r3.base;
  qm_download_result& b = r2.base;
  auto mv = [a](auto& arr) {
    arr[a] = arr[0];
    arr[0] = {};
  };
  mv(b.path_body_bytes);
  mv(b.path_generation);
  memcpy(b.local_address[a], b.local_address[0], sizeof b.local_address[0]);
  memset(b.local_address[0], 0, sizeof b.local_address[0]);
  memcpy(b.remote_address[a], b.remote_address[0], sizeof b.remote_address[0]);
  memset(b.remote_address[0], 0, sizeof b.remote_address[0]);
  mv(r2.path_assembled_bytes);
  mv(r2.completed_ranges);
  mv(r2.busy_ns);
  mv(r2.rate_bps);
  mv(r.requested_depth);
  mv(r.path_peak_streams);
  mv(r.transport);
  // The engine's path 0 is the worker's link, so the last path and the failure lane are renumbered
  // too; the lane only when a failure was recorded.
  if (r2.last_path == 0) r2.last_path = uint32_t(a);
  if (r3.failure.reason) r3.failure.lane = uint64_t(a);
}

void run_item(qm_batch_context& c, worker_arg& own, worker_arg& all, uint64_t item, bool over_all,
              qm_download_auto_session* session) {
  // Runs one item and records its outcome. It is called without queue_lock, which it takes only
  // after the download ends, so the other workers can pick up items meanwhile.
  const qm_fg_seams& seams = qm_fg_seams_get();
  const qm_foreground_request& req = c.items[item];
  const qm_foreground_v2_config& cfg = *c.config;
  int a = own.path;
  qm_download_auto_options o;
  memset(&o, 0, sizeof o);
  o.struct_size = sizeof o;
  o.version = 5;
  qm_fg_v2_fill_options(c.config, &req, &o.base);
  // Cancellation is always tied to the worker's own argument, as it needs only the context; the
  // path check further down depends on how the paths are numbered.
  o.base.base.cancel = batch_stop;
  o.base.base.cancel_arg = &own;
  o.max_streams = c.auto_options->max_streams;
  o.use_priors = c.auto_options->use_priors;
  o.memory_policy = c.auto_options->memory_policy;
  if (over_all) {
    for (uint64_t i = 0; i < cfg.path_count; ++i) {
      o.base.base.paths[i].interface = cfg.paths[i].interface;
      o.base.base.paths[i].generation = c.generations[i];
      o.base.base.paths[i].body_budget_bytes = cfg.paths[i].body_budget_bytes;
    }
    o.base.base.path_count = cfg.path_count;
    o.base.max_active_ranges = cfg.max_active_ranges;
    o.base.path_allowed = batch_fresh;
    o.base.path_allowed_arg = &all;
  } else {
    // The engine sees a single path in slot 0, whatever the worker's number. The freshness check
    // gets the worker's argument, which maps that 0 back to the session's path.
    o.base.base.paths[0].interface = cfg.paths[a].interface;
    o.base.base.paths[0].generation = c.generations[a];
    o.base.base.paths[0].body_budget_bytes = cfg.paths[a].body_budget_bytes;
    o.base.base.path_count = 1;
    o.base.max_active_ranges = 1;
    o.base.path_allowed = batch_fresh;
    o.base.path_allowed_arg = &own;
  }
  qm_download_auto_result& r = c.results[item];
  // Setting struct_size marks the slot as used. Items never started keep the 0 from calloc, and
  // the batch's caller tells them apart by it.
  memset(&r, 0, sizeof r);
  r.struct_size = sizeof r;
  r.version = 5;
  uint64_t t0 = mono_ns();
  uint32_t status;
  // An item over all links runs outside the worker's engine session, and so does any item when
  // that session could not be created.
  if (over_all) status = seams.download_auto(&o, &r);
  else if (session) status = seams.auto_session_run(session, &o, &r);
  else status = seams.download_auto(&o, &r);
  uint64_t t1 = mono_ns();
  qm_download_disk_failure disk;
  // Fetched right after the run, before anything else in this worker could replace the recorded
  // disk failure.
  const bool disk_failed = qm_download_disk_failure_take(&disk);
  if (!over_all) {
    if (a != 0) move_slot(r, a);
    // With this global request, each configured link that still shows depth 0 is reported as 1,
    // including links this item did not use.
    if (r.requested_global == 80)
      for (uint64_t i = 0; i < cfg.path_count; ++i)
        if (r.requested_depth[i] == 0) r.requested_depth[i] = 1;
  }
  std::unique_lock<std::mutex> lk(c.queue_lock);
  // The first item that ended for the disk is named (the run stops after the first failure).
  if (disk_failed && c.session->disk.error == 0) c.session->disk = disk;
  c.statuses[item] = int32_t(status);
  c.busy[a] = 0;
  // Only a successful run over one link measures that link's speed. Both clock readings must be
  // usable and differ, which also rules out a division by zero: 50,000,000 bytes in 2 s give
  // 25,000,000 bytes per second.
  if (status == QM_DL_OK && !over_all && t0 && t1 > t0) {
    // Computed in double: bytes times 10^9 overflows 64 bits above about 18 GB.
    double rate = double(r.base.base.base.received_body_bytes) * 1e9 / double(t1 - t0);
    // The first measurement is taken as it is; later ones are averaged half and half with the old
    // rate. An old rate of 100 and a new one of 200 give 150.
    c.rates[a] = c.rates[a] > 0 ? 0.5 * c.rates[a] + 0.5 * rate : rate;
  }
  // Set while queue_lock is held, so a worker about to wait can't miss the change; the notify
  // after run_item wakes those already waiting.
  if (status != QM_DL_OK) c.stop.exchange(1);
}

void batch_worker(qm_batch_context& c, int a) {
  const qm_fg_seams& seams = qm_fg_seams_get();
  // Each worker keeps its own engine session for connection reuse across its items.
  qm_download_auto_session* session = seams.auto_session_create(0);
  worker_arg own{&c, a}, all{&c, -1};
  std::unique_lock<std::mutex> lk(c.queue_lock);
  // Set under the lock, before the first look at the queue, so fastest() can choose this path from
  // then on.
  c.alive[a] = true;
  while (!c.stop.load()) {
    if (c.next == c.count) break;
    if (c.count - c.next == 1) {
      int f = fastest(c);
      // Leaves the last item to the fastest link if that one is idle. If the fastest is still
      // busy, this worker takes the item over its own link instead of waiting. Every wake-up
      // starts the loop again, since the stop flag, the queue or the rates may have changed.
      if (f != a && f >= 0 && !c.busy[f]) {
        c.queue_changed.wait(lk);
        continue;
      }
    }
    uint64_t item = c.next++;
    // Marked busy in the same locked step that takes the item, so no other worker sees this link
    // as idle in between.
    c.busy[a] = 1;
    bool over_all = false;
    if (item == c.count - 1 && c.config->path_count >= 2 && fastest(c) == a) {
      // The wait releases the lock so the other links can finish and clear their busy marks. The
      // queue is already empty, so they take no new work and the wait ends.
      c.queue_changed.wait(lk, [&] { return !others_busy(c, a) || c.stop.load(); });
      // The item was taken but never run; its status stays at the cancelled value filled in before
      // the threads started.
      if (c.stop.load()) {
        c.busy[a] = 0;
        break;
      }
      over_all = true;
    }
    lk.unlock();
    run_item(c, own, all, item, over_all, session);  // takes queue_lock for its bookkeeping
    c.queue_changed.notify_all();
    lk.lock();
  }
  // A worker that leaves can no longer take the last item: let the others look again.
  c.alive[a] = false;
  lk.unlock();
  c.queue_changed.notify_all();
  // Destroyed only after the worker's last item, by the same thread that created it.
  seams.auto_session_destroy(session);
}

}  // namespace

qm_download_status qm_fg_v2_backend_auto_batch(const qm_foreground_v2_config* config,
                                               const qm_foreground_auto_options* auto_options,
                                               const qm_foreground_request* items, uint64_t count,
                                               const uint64_t generations[4],
                                               qm_download_cancel_fn cancel,
                                               qm_download_path_allowed_fn path_allowed,
                                               qm_foreground_v2_session* session,
                                               qm_download_auto_result* results, int32_t* statuses) {
  if (!config || !auto_options || !items || !generations || !cancel || !path_allowed || !session ||
      !results || !statuses || count == 0 || config->path_count < 1 || config->path_count > 4)
    return QM_DL_ARGUMENT;
  // Filled in before any worker runs, so items that are never reached after a failure or a stop
  // report as cancelled rather than as successful.
  for (uint64_t i = 0; i < count; ++i) statuses[i] = QM_DL_CANCELLED;
  qm_batch_context c;
  c.config = config;
  c.auto_options = auto_options;
  c.items = items;
  c.count = count;
  c.generations = generations;
  c.cancel = cancel;
  c.path_allowed = path_allowed;
  c.session = session;
  c.results = results;
  c.statuses = statuses;
  std::thread threads[4];
  int started = 0;
  for (uint64_t p = 0; p < config->path_count; ++p) {
    // A link whose thread can't start is skipped, here or by the exception below. The threads that
    // did start share the whole queue, so no item depends on a given link.
    if (!qm_fg_seams_get().thread_can_start(uint32_t(p))) continue;
    try {
      threads[p] = std::thread(batch_worker, std::ref(c), int(p));
      ++started;
    } catch (const std::system_error&) {
    }
  }
  // With no thread at all, the calling thread does the work itself as path 0 and returns when the
  // queue is done.
  if (started == 0) batch_worker(c, 0);
  // All threads must end before this function returns, because they hold references to the context
  // on this stack.
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // Returns the first nonzero status in list order, which need not be the failure that happened
  // first in time.
  for (uint64_t i = 0; i < count; ++i)
    if (statuses[i] != 0) return uint32_t(statuses[i]);
  return QM_DL_OK;
}

qm_result_code qm_foreground_v2_run_auto_batch(qm_foreground_v2_session* s,
                                               const qm_foreground_request* items, uint64_t count,
                                               const volatile int* stop_flag,
                                               qm_auto_snapshot* out) {
  // out must have room for count snapshots, and the session must be the one currently open.
  if (!out || count < 1 || count > 64 || !items || !s || s != qm_fg_v2_open_session())
    return QM_RESULT_INVALID;
  // The results are written while the session is still being read, so the two memory areas must
  // not overlap.
  if (qm_fg_overlaps(out, count * sizeof(qm_auto_snapshot), s, sizeof *s)) return QM_RESULT_INVALID;
  if (!s->auto_mode) return QM_RESULT_UNAVAILABLE;
  // A session runs once. The ran flag is set only after all the checks below, so a batch refused
  // by them does not set it.
  if (s->running || s->ran) return QM_RESULT_CONFLICT;

  auto* copies = static_cast<qm_foreground_request*>(calloc(count, sizeof(qm_foreground_request)));
  auto* results =
      static_cast<qm_download_auto_result*>(calloc(count, sizeof(qm_download_auto_result)));
  auto* statuses = static_cast<int32_t*>(calloc(count, sizeof(int32_t)));
  auto release = [&] {
    // The requests are wiped before they are freed, with a call the compiler won't drop as a dead
    // store. The lambda is also used when only some of the allocations succeeded.
    if (copies) OPENSSL_cleanse(copies, count * sizeof(qm_foreground_request));
    free(copies);
    free(results);
    free(statuses);
  };
  if (!copies || !results || !statuses) {
    release();
    return QM_RESULT_IO;
  }
  for (uint64_t i = 0; i < count; ++i) {
    qm_foreground_request& r = copies[i];
    // Checks and downloads both use this copy, so a later change to the caller's array can't get
    // past the checks.
    memcpy(&r, &items[i], sizeof r);
    size_t url_len = strnlen(r.url, sizeof r.url);
    // strnlen returns the full buffer size when the URL has no terminator, and that is refused
    // like an empty URL. Items that carry an expected SHA-256 or an integrity mode are refused
    // too.
    bool ok = url_len > 0 && url_len < sizeof r.url && r.destination[0] &&
              memchr(r.destination, 0, sizeof r.destination) &&
              memchr(r.ca_file, 0, sizeof r.ca_file) && !r.has_expected_sha256 && r.integrity == 0;
    for (size_t k = 0; ok && k < url_len; ++k) {
      // The unsigned type matters: as a signed char, bytes of 0x80 and above would be negative and
      // be refused as control characters.
      unsigned char ch = static_cast<unsigned char>(r.url[k]);
      if (ch <= 0x20 || ch == 0x7f) ok = false;
    }
    // Two items must not name the same destination, as they could be written at the same time.
    // Earlier copies have passed the terminator check, so strcmp stays inside their buffers.
    for (uint64_t k = 0; ok && k < i; ++k)
      if (strcmp(copies[k].destination, r.destination) == 0) ok = false;
    if (!ok) {
      release();
      return QM_RESULT_INVALID;
    }
  }
  uint64_t left;
  qm_result_code rc = qm_foreground_check_time(s->base, &left);
  // Stops at the first URL that can't be prepared, before any download has begun.
  for (uint64_t i = 0; rc == QM_RESULT_OK && i < count; ++i)
    rc = qm_fg_backend_prepare(&s->backend_ready, copies[i].url);
  if (rc == QM_RESULT_OK) rc = qm_fg_v2_observe_check(s);
  if (rc != QM_RESULT_OK) {
    release();
    return rc;
  }

  s->running = 1;
  s->ran = 1;
  s->stale_at = 0;
  s->disk = qm_download_disk_failure{};
  s->stop_flag = stop_flag;
  s->stop_byte = nullptr;
  s->publish = nullptr;
  s->snapshot.state = QM_FG_RUNNING;
  const qm_fg_seams& seams = qm_fg_seams_get();
  uint64_t start = seams.now_ns();
  // A reading of 0 or one older than the last is not trusted: the stop code becomes an I/O error
  // and the start is stored as 0, which the reports show as unknown.
  if (start == 0 || start < s->last_ns) {
    s->stop_code = QM_RESULT_IO;
    start = 0;
  } else {
    s->last_ns = start;
  }
  s->snapshot.start_ns = start;
  // Needed here as well, because the backend call below is skipped when the session has already
  // been stopped.
  for (uint64_t i = 0; i < count; ++i) statuses[i] = QM_DL_CANCELLED;
  if (!qm_fg_v2_stopped(s))
    qm_fg_v2_backend_auto_batch(&s->config, &s->auto_options, copies, count, s->snapshot.generation,
                                qm_fg_v2_stopped, qm_fg_v2_fresh, s, results, statuses);
  qm_fg_v2_stale_detail(s);
  uint64_t end = seams.now_ns();
  bool end_known = end != 0 && end >= s->last_ns;
  if (end_known) s->last_ns = end;
  else s->stop_code = QM_RESULT_IO;

  // Read once before the loop, because each item clears the session's snapshot; all items of a
  // batch share the same revision.
  const uint64_t revision = s->snapshot.revision + 1;
  qm_result_code batch_result = QM_RESULT_OK;
  for (uint64_t i = 0; i < count; ++i) {
    qm_foreground_v2_snapshot& snap = s->snapshot;
    // Generations and interface indexes belong to the session, not to the item, so they are saved
    // across the memset that resets everything else.
    uint64_t gens[4], idx[4];
    for (int k = 0; k < 4; ++k) {
      gens[k] = snap.generation[k];
      idx[k] = snap.interface_index[k];
    }
    memset(&snap, 0, sizeof snap);
    snap.schema_version = 2;
    snap.revision = revision;
    snap.start_ns = start;
    snap.path_count = s->config.path_count;
    for (int k = 0; k < 4; ++k) {
      snap.generation[k] = gens[k];
      snap.interface_index[k] = uint32_t(idx[k]);
    }
    // Cleared for each item, so an accounting failure in one does not spoil the results of those
    // after it.
    s->invalid = 0;
    const qm_download_auto_result& r = results[i];
    // False for an item that never ran. Its figures are then all zero and the automatic snapshot
    // is reset, so nothing from the previous item remains.
    bool filled = r.struct_size == sizeof r;
    qm_download_result_v2 r2;
    bool auto_ok;
    if (filled) {
      auto_ok = qm_fg_v2_auto_account(s, r);
      r2 = r.base.base;
    } else {
      memset(&r2, 0, sizeof r2);
      qm_fg_v2_reset_auto_snapshot(&s->auto_snapshot);
      auto_ok = false;
    }
    uint32_t engine = uint32_t(statuses[i]);
    snap.result = qm_fg_v2_map(engine, s->stop_code);
    snap.engine_status = int32_t(engine);
    if (r2.phase != QM_PHASE_NONE && !qm_fg_v2_account(s, r2)) s->invalid = 1;
    bool discard = false;
    // A failed item turns into an integrity error only when its accounting is invalid; if just the
    // automatic figures don't add up, it keeps its own result and loses the figures. A successful
    // item must pass all three checks or it becomes an integrity error.
    if (engine != QM_DL_OK) {
      if (s->invalid) {
        snap.result = QM_RESULT_INTEGRITY;
        discard = true;
      } else if (filled && !auto_ok) {
        discard = true;
      }
    } else if (!qm_fg_v2_success_complete(r2) || (filled && !auto_ok) || s->invalid) {
      snap.result = QM_RESULT_INTEGRITY;
      discard = true;
    }
    if (discard) {
      snap.accounting_known = 0;
      qm_fg_v2_reset_auto_snapshot(&s->auto_snapshot);
    }
    // Without a usable end time, an item that failed in the engine reports an I/O error; one the
    // engine completed keeps its result and has an end time of 0.
    if (end_known) snap.end_ns = end;
    else if (engine != QM_DL_OK) snap.result = QM_RESULT_IO;
    // An uncertain commit is tested first, so it keeps its own state whatever the result was
    // mapped to. Interruptions and timeouts count as cancelled, other errors as failed.
    snap.state = engine == QM_DL_COMMIT_UNCERTAIN ? QM_FG_COMMIT_UNCERTAIN
                 : snap.result == QM_RESULT_OK    ? QM_FG_SUCCEEDED
                 : (snap.result == QM_RESULT_INTERRUPTED || snap.result == QM_RESULT_TIMEOUT)
                     ? QM_FG_CANCELLED
                     : QM_FG_FAILED;
    // The automatic figures are copied first, then the item's own snapshot replaces the one inside
    // that copy.
    out[i] = s->auto_snapshot;
    out[i].snapshot = snap;
    // Keeps the first result that isn't OK, in list order; later items are still reported in full.
    if (batch_result == QM_RESULT_OK && snap.result != QM_RESULT_OK) batch_result = snap.result;
  }
  s->running = 0;
  // The flag belongs to the caller, so the session must not keep the pointer after the call
  // returns.
  s->stop_flag = nullptr;
  release();
  return batch_result;
}
