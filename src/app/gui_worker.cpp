// The download worker: one thread running one web download (automatic or plain version 2) or
// one torrent run, publishing snapshots under its mutex.

#include "app/gui_worker.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "app/stage_record.h"
#include "app/worker_common.h"

// run_torrent hands the address of the cancel flag to the torrent engine as a pointer to a byte.
// That cast only works while the atomic is exactly one byte with no lock beside it.
static_assert(sizeof(std::atomic<uint8_t>) == 1 && std::atomic<uint8_t>::is_always_lock_free,
              "the engines read the cancel byte as a plain atomic byte");

// Everything but the message, its notification mark and the cancel flag is filled in before the
// thread starts, so the worker reads it without the mutex. The record must outlive the thread,
// which is why it is freed only after a join or when no thread could be created.
struct qm_gui_download_worker {
  std::thread thread;
  std::mutex mu;  // guards message (and its finished mark) and notify_pending
  std::atomic<uint8_t> cancel{0};
  // Read and written without the mutex, so join and destroy must not run at the same time on two
  // threads.
  bool joined = false;
  // Set by a publication and cleared by a take, so at most one notification is outstanding.
  bool notify_pending = false;
  bool automatic = false;
  qm_foreground_v2_config config{};
  qm_foreground_request request{};
  qm_gui_worker_message message{};
  qm_foreground_auto_options options{};
  qm_worker_notify_fn notify = nullptr;
  void* notify_context = nullptr;
};

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};
std::atomic<qm_gui_torrent_tuner_fn> g_tuner{nullptr};

// The worker's configuration writes "no limit" as all ones, the torrent configuration as 0. Other
// values pass unchanged.
uint64_t unlimited_as_zero(uint64_t v) { return v == kAllOnes ? 0 : v; }

// Called with the mutex held (by `lock`): counts the publication and notifies unless a
// notification is still outstanding. Releases the mutex before the notify function runs.
void publish_locked(qm_gui_download_worker* w, std::unique_lock<std::mutex>& lock) {
  w->message.sequence += 1;
  // The old mark decides: three publications before a take make one notify call, and the take then
  // sees sequence 3.
  bool call = !w->notify_pending;
  w->notify_pending = true;
  // A notify function that takes the message locks this same mutex, so calling it with the mutex
  // held would deadlock.
  lock.unlock();
  if (call && w->notify) w->notify(w->notify_context);
}

// Ends a run that has no final snapshot to show; the last progress status stays in the message. A
// run that never set the finished mark could not be joined or destroyed.
void publish_final(qm_gui_download_worker* w, int32_t result) {
  std::unique_lock lock(w->mu);
  w->message.finished = true;
  w->message.result = result;
  publish_locked(w, lock);
}

void gui_worker_snapshot(void* context, const qm_foreground_v2_snapshot* snapshot) {
  auto* w = static_cast<qm_gui_download_worker*>(context);
  if (!snapshot) return;
  std::unique_lock lock(w->mu);
  w->message.status = *snapshot;
  w->message.has_status = true;
  // Even a snapshot of an ended run does not finish the message, because closing the session may
  // still change the result. run_web sets the mark after that.
  w->message.finished = false;
  w->message.result = snapshot->result;
  publish_locked(w, lock);
}

void publish_torrent(qm_gui_download_worker* w, const qm_torrent_snapshot* snapshot) {
  qm_gui_torrent_status torrent;
  qm_foreground_v2_snapshot status;
  int32_t result = 0;
  // Converted into locals first, so that the mutex is held only for the copying.
  qm_gui_torrent_convert(snapshot, &torrent, &status, &result);
  std::unique_lock lock(w->mu);
  w->message.status = status;
  w->message.has_status = true;
  w->message.torrent = torrent;
  w->message.is_torrent = true;
  // torrent_observe drops finished snapshots, so this becomes true only for the one run_torrent
  // publishes at the end.
  w->message.finished = snapshot->finished != 0;
  w->message.result = result;
  publish_locked(w, lock);
}

void torrent_observe(void* user, const qm_torrent_snapshot* snapshot) {
  // The final snapshot is published once the run has returned.
  if (!snapshot || snapshot->finished) return;
  publish_torrent(static_cast<qm_gui_download_worker*>(user), snapshot);
}

// Copies up to the first zero byte, at most src_size bytes, and always terminates: a 32-byte
// target takes 31 characters. The source needs no terminator, but dst_size must be at least 1, or
// the subtraction wraps.
void copy_text(char* dst, size_t dst_size, const char* src, size_t src_size) {
  size_t n = strnlen(src, std::min(dst_size - 1, src_size));
  memcpy(dst, src, n);
  dst[n] = '\0';
}

void run_torrent(qm_gui_download_worker* w) {
  auto* config = new (std::nothrow) qm_torrent_config{};
  if (!config) {
    qm_app_wipe(&w->request, sizeof w->request);
    publish_final(w, QM_RESULT_IO);
    return;
  }
  config->version = 2;
  config->timeout_ms = w->config.timeout_ms == 0xFFFFFFFFu ? 0 : w->config.timeout_ms;
  config->max_total_bytes = unlimited_as_zero(w->config.max_object_bytes);
  config->body_budget_bytes = unlimited_as_zero(w->config.body_budget_bytes);
  copy_text(config->source, sizeof config->source, w->request.url, sizeof w->request.url);
  copy_text(config->destination, sizeof config->destination, w->request.destination,
            sizeof w->request.destination);
  // Only the first four links are used: a path count of 6 gives 4.
  config->interface_count = std::min<uint64_t>(w->config.path_count, 4);
  for (uint64_t i = 0; i < config->interface_count; ++i) {
    memcpy(config->interfaces[i], w->config.paths[i].interface, 32);
    // A name that fills all 32 bytes loses its last one to the terminator.
    config->interfaces[i][31] = '\0';
    config->interface_budgets[i] = unlimited_as_zero(w->config.paths[i].body_budget_bytes);
  }
  // Called after all fields are set, so the hook can override any of them. The pointer is loaded
  // once, so a change meanwhile cannot swap it between the test and the call.
  if (qm_gui_torrent_tuner_fn tuner = g_tuner.load()) tuner(config);
  // The configuration holds its own copies of source and destination by now, so the request need
  // not stay in memory for the whole run.
  qm_app_wipe(&w->request, sizeof w->request);
  qm_torrent_snapshot final{};
  // The engine reads the byte with atomic loads; the layout is that of a plain byte.
  uint32_t status = qm_torrent_run(config, reinterpret_cast<const volatile uint8_t*>(&w->cancel),
                                   torrent_observe, w, &final);
  qm_app_wipe(config, sizeof *config);
  delete config;
  // The version stays 0 when the engine wrote no final snapshot; the result then comes from the
  // returned status alone.
  if (final.version != 0) {
    // A final snapshot that is not marked finished still ends the run.
    final.finished = 1;
    publish_torrent(w, &final);
    return;
  }
  publish_final(w, qm_gui_torrent_result(status));
}

void run_web(qm_gui_download_worker* w) {
  // The staging folder of this run is noted in the state folder while it may exist.
  qm_stage_record_begin();
  qm_foreground_v2_session* session = nullptr;
  qm_result_code result = w->automatic ? qm_foreground_v2_open_auto(&w->config, &w->options, &session)
                                       : qm_foreground_v2_open(&w->config, &session);
  qm_foreground_v2_snapshot snapshot{};
  // After a failed open the run is skipped and the open's result is the one published.
  if (result == QM_RESULT_OK)
    result = qm_foreground_v2_run_atomic(session, &w->request, &w->cancel, gui_worker_snapshot, w,
                                         &snapshot);
  if (session) {
    qm_result_code closed = qm_foreground_v2_close(&session);
    // A failed close replaces even a successful run's result.
    if (closed != QM_RESULT_OK) result = closed;
  }
  // Ended only after the close, as the staging folder may exist until then.
  qm_stage_record_end();
  qm_app_wipe(&w->request, sizeof w->request);
  std::unique_lock lock(w->mu);
  // Without a final snapshot the last progress status is kept. Status, mark and result change
  // under one lock, so a take never sees a finished message with an older status.
  if (snapshot.schema_version != 0) {
    w->message.status = snapshot;
    w->message.has_status = true;
  }
  w->message.finished = true;
  w->message.result = result;
  publish_locked(w, lock);
}

// The URL alone picks the engine, so a torrent source ignores the automatic setting. Both branches
// end with a finished message.
void worker_main(qm_gui_download_worker* w) {
  if (qm_torrent_source_is_torrent(w->request.url))
    run_torrent(w);
  else
    run_web(w);
}

// The thread must be joined or never started: destroying a joinable std::thread ends the process.
// The request is wiped here too, for a worker whose thread never ran.
void free_worker(qm_gui_download_worker* w) {
  qm_app_wipe(&w->request, sizeof w->request);
  qm_app_wipe(&w->message, sizeof w->message);
  qm_app_wipe(&w->config, sizeof w->config);
  delete w;
}

int32_t start(const qm_foreground_v2_config* config, const qm_foreground_request* request,
              bool automatic, const qm_foreground_auto_options* options,
              qm_worker_notify_fn notify, void* notify_context, qm_gui_download_worker** out) {
  if (!config || !request || !out) return QM_RESULT_INVALID;
  // Options are checked only for an automatic run; null is allowed there and means zeroed options
  // with a valid size and version.
  if (automatic && options && (options->struct_size != 232 || options->schema_version != 1))
    return QM_RESULT_INVALID;
  auto* w = new (std::nothrow) qm_gui_download_worker();
  if (!w) return QM_RESULT_IO;
  w->config = *config;
  w->request = *request;
  w->notify = notify;
  w->notify_context = notify_context;
  w->automatic = automatic;
  if (automatic) {
    if (options) {
      w->options = *options;
    } else {
      w->options.struct_size = 232;
      w->options.schema_version = 1;
    }
  }
  w->cancel.store(0);
  try {
    // All fields must be set before this line, as the thread reads them at once. It may even
    // notify before the caller has received its worker pointer.
    w->thread = std::thread(worker_main, w);
  } catch (const std::system_error&) {
    free_worker(w);
    return QM_RESULT_IO;
  }
  *out = w;
  return QM_RESULT_OK;
}

}  // namespace

int32_t qm_gui_torrent_result(uint32_t torrent_status) {
  // Indexed by torrent status: 1 gives 2, 7 gives 130, and 12 (still running) gives 0 like
  // success. A new status needs its entry here.
  static constexpr int32_t table[13] = {0, 2, 6, 5, 6, 7, 3, 130, 9, 6, 7, 8, 0};
  return torrent_status <= QM_TORRENT_RUNNING ? table[torrent_status] : QM_RESULT_IO;
}

void qm_gui_torrent_convert(const qm_torrent_snapshot* s, qm_gui_torrent_status* t,
                            qm_foreground_v2_snapshot* f, int32_t* result) {
  *result = qm_gui_torrent_result(s->status);
  // Both records are filled for at most four links, whatever the snapshot counts.
  uint64_t links = std::min<uint64_t>(s->path_count, 4);

  *t = qm_gui_torrent_status{};
  t->valid = true;
  t->metadata_known = s->metadata_known != 0;
  t->finished = s->finished != 0;
  t->is_private = s->private_ != 0;
  t->phase = static_cast<int32_t>(s->phase);
  t->status = static_cast<int32_t>(s->status);
  copy_text(t->name, sizeof t->name, s->name, sizeof s->name);
  memcpy(t->infohash, s->infohash, 20);
  t->start_ns = s->start_ns;
  t->now_ns = s->now_ns;
  t->total_bytes = s->total_bytes;
  t->verified_bytes = s->verified_bytes;
  t->adopted_bytes = s->adopted_bytes;
  t->useful_bytes = s->useful_received_bytes;
  t->unverified_bytes = s->unverified_bytes;
  t->duplicate_bytes = s->duplicate_bytes;
  t->hashfail_bytes = s->hashfail_bytes;
  t->uploaded_bytes = s->uploaded_bytes;
  t->pieces = s->piece_count;
  t->pieces_verified = s->pieces_verified;
  t->peers = s->peers_connected;
  t->peers_known = s->peers_known;
  t->trackers_ok = s->trackers_ok;
  t->trackers_failed = s->trackers_failed;
  t->path_count = links;
  for (uint64_t i = 0; i < links; ++i) {
    copy_text(t->path_name[i], sizeof t->path_name[i], s->paths[i].interface,
              sizeof s->paths[i].interface);
    t->path_received[i] = s->paths[i].received_bytes;
    t->path_exhausted[i] = s->paths[i].exhausted != 0;
  }

  *f = qm_foreground_v2_snapshot{};
  f->schema_version = 2;
  f->revision = s->sequence;
  f->start_ns = s->start_ns;
  f->end_ns = s->now_ns;
  // The finished mark is tested first, because a running torrent also has result 0 and must not
  // look successful.
  if (!s->finished)
    f->state = QM_FG_RUNNING;
  else if (s->status == QM_TORRENT_OK)
    f->state = QM_FG_SUCCEEDED;
  else if (s->status == QM_TORRENT_CANCELLED)
    f->state = QM_FG_CANCELLED;
  else
    f->state = QM_FG_FAILED;
  f->result = *result;
  f->engine_status = static_cast<int32_t>(s->status);
  f->phase = static_cast<int32_t>(s->phase);
  f->accounting_known = 1;
  f->total_known = s->metadata_known ? 1 : 0;
  f->durable = s->finished && s->status == QM_TORRENT_OK ? 1 : 0;
  // A run without named links is shown as one path, whose slot 0 receives the whole payload below.
  f->path_count = links ? links : 1;
  f->total_bytes = s->total_bytes;
  f->body_bytes = s->payload_received_bytes;
  f->assembled_bytes = s->useful_received_bytes;
  f->hashed_bytes = s->verified_bytes;
  f->verified_bytes = s->verified_bytes;
  // Stays 0 until the run has finished well, even when every byte is already verified.
  f->committed_bytes = f->durable ? s->verified_bytes : 0;
  if (links == 0) {
    f->body[0] = s->payload_received_bytes;
    f->assembled[0] = s->payload_received_bytes;
  }
  f->generation[0] = 1;
  for (uint64_t i = 0; i < links; ++i) {
    f->body[i] = s->paths[i].received_bytes;
    f->assembled[i] = s->paths[i].received_bytes;
    f->generation[i] = 1;
    f->interface_index[i] = s->paths[i].index;
  }
}

int32_t qm_gui_worker_start_auto(const qm_foreground_v2_config* config,
                                 const qm_foreground_request* request,
                                 const qm_foreground_auto_options* options,
                                 qm_worker_notify_fn notify, void* notify_context,
                                 qm_gui_download_worker** out) {
  return start(config, request, true, options, notify, notify_context, out);
}

int32_t qm_gui_worker_start(const qm_foreground_v2_config* config,
                            const qm_foreground_request* request, qm_worker_notify_fn notify,
                            void* notify_context, qm_gui_download_worker** out) {
  return start(config, request, false, nullptr, notify, notify_context, out);
}

// Only asks: the run ends later by itself and still publishes its finished message.
void qm_gui_worker_cancel(qm_gui_download_worker* worker) {
  if (worker) worker->cancel.store(1, std::memory_order_release);
}

bool qm_gui_worker_take(qm_gui_download_worker* worker, qm_gui_worker_message* out) {
  if (!worker || !out) return false;
  std::lock_guard lock(worker->mu);
  *out = worker->message;
  // Cleared under the same lock as the copy, so any later publication notifies again and no news
  // is lost.
  worker->notify_pending = false;
  return out->sequence != 0;
}

int32_t qm_gui_worker_join(qm_gui_download_worker* worker) {
  if (!worker) return QM_RESULT_INVALID;
  if (worker->joined) return QM_RESULT_OK;
  {
    // Released before the join: the worker may still be inside its notify function, and a take
    // from there needs this mutex.
    std::lock_guard lock(worker->mu);
    if (!worker->message.finished) return QM_RESULT_CONFLICT;
  }
  try {
    worker->thread.join();
  } catch (const std::system_error&) {
    return QM_RESULT_IO;
  }
  worker->joined = true;
  return QM_RESULT_OK;
}

int32_t qm_gui_worker_destroy(qm_gui_download_worker** worker) {
  if (!worker || !*worker) return QM_RESULT_INVALID;
  // An unfinished worker is left untouched with the conflict code; the caller can cancel, wait for
  // the finished message and call again.
  int32_t joined = qm_gui_worker_join(*worker);
  if (joined != QM_RESULT_OK) return joined;
  free_worker(*worker);
  *worker = nullptr;
  return QM_RESULT_OK;
}

// Null removes the hook. A run that has already loaded the pointer is not affected.
void qm_gui_worker_set_torrent_tuner(qm_gui_torrent_tuner_fn tuner) { g_tuner.exchange(tuner); }
