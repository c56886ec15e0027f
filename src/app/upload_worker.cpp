// The upload worker: one thread running one S3 multipart upload, or the deletion of an
// unfinished one, with keys from a credentials file or the keyring profile store.

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "app/gui_worker.h"
#include "app/worker_common.h"
#include "s3/s3.h"

// Shared by the caller and the worker thread, which holds a plain pointer to it, so it may be
// deleted only once the thread is joined. The three buffers back the optional texts that `request`
// points to.
struct qm_gui_upload_worker {
  qm_upload_request request{};
  char keychain_service[128]{};
  char credentials_file[4096]{};
  char journal_dir[4096]{};
  std::thread thread;
  std::atomic<uint8_t> stop{0};
  std::atomic<uint8_t> cancel{0};
  std::atomic<uint8_t> finished{0};
  std::mutex mu;  // guards message and news
  qm_gui_upload_worker_message message{};
  // True while `message` holds something that qm_gui_upload_worker_take has not handed out.
  bool news = false;
  qm_worker_notify_fn notify = nullptr;
  void* notify_context = nullptr;
};

namespace {

bool file_exists(const char* path) {
  struct stat st;
  return path[0] != '\0' && stat(path, &st) == 0;
}

// There is one slot, not a queue: a new message replaces an untaken one. The sequence still rises
// by one each time, so a reader that takes 3 and then 5 knows one was overwritten. The callback
// runs on the worker thread after the lock is released, so it may call qm_gui_upload_worker_take
// itself.
void publish(qm_gui_upload_worker* w, const qm_gui_upload_worker_message& m) {
  {
    std::lock_guard lock(w->mu);
    uint64_t sequence = w->message.sequence + 1;
    w->message = m;
    w->message.sequence = sequence;
    w->news = true;
  }
  if (w->notify) w->notify(w->notify_context);
}

void gui_upload_on_progress(void* ctx, uint64_t done, uint64_t total) {
  qm_gui_upload_worker_message m{};
  m.has_progress = true;
  m.done = done;
  m.total = total;
  publish(static_cast<qm_gui_upload_worker*>(ctx), m);
}

// Outcome of the credentials lookup, 0 when the keys were loaded.
int32_t load_creds(const qm_upload_request& r, qm_s3_creds* creds) {
  // A credentials file, when given, is the sole source: if it fails to load, the keyring is not
  // tried.
  if (r.credentials_file)
    return qm_s3_creds_load_file(r.credentials_file, creds) == 0 ? 0 : QM_UPLOAD_NO_KEYS;
  switch (qm_s3_store_get(r.keychain_service, r.profile, creds)) {
    case QM_S3_STORE_OK: return 0;
    case QM_S3_STORE_NOT_FOUND:
    case QM_S3_STORE_UNAVAILABLE: return QM_UPLOAD_NO_KEYS;
    case QM_S3_STORE_INVALID: return QM_UPLOAD_INVALID;
    default: return QM_UPLOAD_KEYRING_DENIED;
  }
}

// The worker thread's whole life. Each failure ends up in `outcome` instead of returning early, so
// the keys are wiped and a final message is published on every path.
void upload_main(qm_gui_upload_worker* w) {
  const qm_upload_request& r = w->request;
  char journal[4200] = "";
  int32_t outcome = 0;
  int64_t http = 0;
  bool resumed = false;
  qm_s3_creds creds{};
  if (!qm_s3_journal_path(r.journal_dir, r.endpoint, r.bucket, r.key, r.source, journal,
                          sizeof journal)) {
    // With an empty path, file_exists below reports that no journal was kept.
    journal[0] = '\0';
    outcome = QM_UPLOAD_LOCAL_IO;
  } else if (r.delete_upload && !file_exists(journal)) {
    // Checked before the keys are loaded, so a deletion with nothing to delete does not touch the
    // keyring.
    outcome = QM_UPLOAD_NO_JOURNAL;
  } else {
    outcome = load_creds(r, &creds);
  }
  if (outcome == 0) {
    qm_s3_job job{};
    job.endpoint = r.endpoint;
    job.region = r.region;
    job.bucket = r.bucket;
    job.key = r.key;
    // The job only borrows `creds` and `journal`; both live in this function until the engine call
    // has returned.
    job.creds = &creds;
    job.source_path = r.source;
    job.journal_path = journal;
    job.part_size = r.part_size;
    job.budget_bytes = r.mobile_limit_bytes;
    job.max_attempts = r.max_attempts;
    job.retry_base_ms = r.retry_base_ms;
    job.timeout_s = r.timeout_s;
    job.cancel = &w->cancel;
    job.pause = &w->stop;
    job.interface = r.link_name[0] ? r.link_name : nullptr;
    job.progress = gui_upload_on_progress;
    job.progress_ctx = w;
    qm_s3_result result{};
    int status = r.delete_upload ? qm_s3_abort(&job, &result) : qm_s3_upload(&job, &result);
    outcome = qm_gui_upload_outcome_for(status, result.last_http, r.delete_upload, &http);
    resumed = !r.delete_upload && result.resumed;
  }
  qm_s3_creds_wipe(&creds);

  qm_gui_upload_worker_message m{};
  m.finished = true;
  m.outcome = outcome;
  m.http = http;
  m.journal_kept = file_exists(journal);
  m.resumed = resumed;
  // Set before publishing, so a callback that takes the final message already sees the worker as
  // finished. The reverse does not hold: the flag can be up a moment before that message is there
  // to take.
  w->finished.exchange(1);
  publish(w, m);
}

// Copies an optional text into the worker's own buffer; false when it does not fit.
bool own_text(const char*& text, char* buffer, size_t size) {
  // An absent text stays null, which load_creds relies on to choose between file and keyring.
  if (!text) return true;
  size_t n = strnlen(text, size);
  // The terminator needs room too: a 128-byte buffer takes at most 127 characters, and longer text
  // is refused rather than cut.
  if (n >= size) return false;
  memcpy(buffer, text, n + 1);
  text = buffer;
  return true;
}

}  // namespace

// Turns the engine's status and last HTTP code into one outcome. When retries run out, the code
// decides: 403 gives QM_UPLOAD_REFUSED, 503 gives QM_UPLOAD_SERVER_ERROR, and 0 gives
// QM_UPLOAD_UNREACHABLE.
int32_t qm_gui_upload_outcome_for(int status, int64_t h, bool is_delete, int64_t* http_out) {
  *http_out = h;
  bool refused = h == 401 || h == 403;
  switch (status) {
    case QM_S3_OK: return is_delete ? QM_UPLOAD_DELETED : QM_UPLOAD_COMPLETE;
    case QM_S3_INVALID: return QM_UPLOAD_INVALID;
    case QM_S3_IO:
    case QM_S3_NOMEM:
      // A deletion that failed locally reports no HTTP code.
      if (is_delete) *http_out = 0;
      return QM_UPLOAD_LOCAL_IO;
    case QM_S3_HTTP: return refused ? QM_UPLOAD_REFUSED : QM_UPLOAD_SERVER_ERROR;
    case QM_S3_RETRY_EXHAUSTED:
      return refused ? QM_UPLOAD_REFUSED : h != 0 ? QM_UPLOAD_SERVER_ERROR : QM_UPLOAD_UNREACHABLE;
    case QM_S3_BUDGET: return QM_UPLOAD_BUDGET;
    case QM_S3_CANCELLED: return QM_UPLOAD_DELETED;
    case QM_S3_SOURCE_CHANGED: return QM_UPLOAD_SOURCE_CHANGED;
    case QM_S3_BUSY: return QM_UPLOAD_BUSY;
    case QM_S3_PAUSED: return QM_UPLOAD_PAUSED;
    default: return QM_UPLOAD_SERVER_ERROR;
  }
}

bool qm_gui_upload_worker_start(const qm_upload_request* request, qm_worker_notify_fn notify,
                                void* notify_context, qm_gui_upload_worker** out) {
  if (!request || !out) return false;
  *out = nullptr;
  auto* w = new (std::nothrow) qm_gui_upload_worker();
  if (!w) return false;
  // Copies the struct only; its optional texts still belong to the caller until own_text below
  // redirects them.
  w->request = *request;
  w->notify = notify;
  w->notify_context = notify_context;
  if (!own_text(w->request.keychain_service, w->keychain_service, sizeof w->keychain_service) ||
      !own_text(w->request.credentials_file, w->credentials_file, sizeof w->credentials_file) ||
      !own_text(w->request.journal_dir, w->journal_dir, sizeof w->journal_dir)) {
    delete w;
    return false;
  }
  try {
    // Started last, because the thread reads the request and callback fields without a lock. The
    // callback may run before `*out` is set.
    w->thread = std::thread(upload_main, w);
  } catch (const std::system_error&) {
    delete w;
    return false;
  }
  *out = w;
  return true;
}

void qm_gui_upload_worker_stop(qm_gui_upload_worker* worker) {
  // Only raises the flag the engine sees as `pause`; it does not wait for the run to end.
  if (worker) worker->stop.exchange(1);
}

void qm_gui_upload_worker_cancel(qm_gui_upload_worker* worker) {
  if (worker) worker->cancel.exchange(1);
}

bool qm_gui_upload_worker_finished(qm_gui_upload_worker* worker) {
  return worker && worker->finished.load() != 0;
}

bool qm_gui_upload_worker_take(qm_gui_upload_worker* worker, qm_gui_upload_worker_message* out) {
  if (!worker || !out) return false;
  std::lock_guard lock(worker->mu);
  if (!worker->news) return false;
  *out = worker->message;
  worker->news = false;
  return true;
}

void qm_gui_upload_worker_destroy(qm_gui_upload_worker** worker) {
  if (!worker || !*worker) return;
  qm_gui_upload_worker* w = *worker;
  // An unfinished run is asked to pause, not cancel. The join then waits for the engine and the
  // last callback, so the callback's context must outlive this call, and the callback must not
  // destroy the worker.
  if (!w->finished.load()) w->stop.exchange(1);
  if (w->thread.joinable()) w->thread.join();
  delete w;
  *worker = nullptr;
}
