// Worker threads of the desktop application: one thread per download (web or torrent) and one
// per S3 upload. A worker copies what it is given, runs one engine call to its end, publishes
// its progress into a fixed message under its own mutex and tells the main thread that there is
// news through a one-argument notify function, called on the worker thread outside the mutex.
// Progress never queues: a take always sees the latest message.
#pragma once

#include <stdint.h>

#include "download/foreground.h"
#include "torrent/torrent_run.h"
#include "ui/download/torrent_status.h"
#include "ui/upload/upload_request.h"

// Notify function of every worker (also the diagnose worker's).
typedef void (*qm_worker_notify_fn)(void* context);

// What the download worker publishes.
struct qm_gui_worker_message {
  uint64_t sequence;  // raised at every publication; 0 until the first
  bool has_status;
  bool finished;  // the run has ended; this message is its last
  bool is_torrent;
  int32_t result;  // qm_result_code of the run so far; the final one when finished
  qm_foreground_v2_snapshot status;
  qm_gui_torrent_status torrent;  // valid only when is_torrent
};

struct qm_gui_download_worker;

// 0 started; 2 a null config, request or out, or options not of size 232 and version 1;
// 6 no memory, mutex or thread.
int32_t qm_gui_worker_start_auto(const qm_foreground_v2_config* config,
                                 const qm_foreground_request* request,
                                 const qm_foreground_auto_options* options,
                                 qm_worker_notify_fn notify, void* notify_context,
                                 qm_gui_download_worker** out);
int32_t qm_gui_worker_start(const qm_foreground_v2_config* config,
                            const qm_foreground_request* request, qm_worker_notify_fn notify,
                            void* notify_context, qm_gui_download_worker** out);
void qm_gui_worker_cancel(qm_gui_download_worker* worker);
// Copies the message and clears the notification mark; true when something was published.
bool qm_gui_worker_take(qm_gui_download_worker* worker, qm_gui_worker_message* out);
// 0 joined (now or before); 2 null; 5 not finished; 6 the join failed.
int32_t qm_gui_worker_join(qm_gui_download_worker* worker);
// Joins when needed, frees the record and clears *worker: 0; 2 null; 5 not finished (nothing
// changes); 6 the join failed.
int32_t qm_gui_worker_destroy(qm_gui_download_worker** worker);
// A process-wide hook every later torrent run calls with its configuration just before it runs.
typedef void (*qm_gui_torrent_tuner_fn)(qm_torrent_config* config);
void qm_gui_worker_set_torrent_tuner(qm_gui_torrent_tuner_fn tuner);

// The result code of a torrent status (6 above 12).
int32_t qm_gui_torrent_result(uint32_t torrent_status);
// Builds both published records from one torrent snapshot.
void qm_gui_torrent_convert(const qm_torrent_snapshot* snapshot, qm_gui_torrent_status* torrent,
                            qm_foreground_v2_snapshot* status, int32_t* result);

// What the upload worker publishes.
struct qm_gui_upload_worker_message {
  uint64_t sequence;
  bool finished;
  bool has_progress;  // done and total are a progress report
  uint64_t done;      // bytes acknowledged
  uint64_t total;     // bytes of the file
  int32_t outcome;    // qm_gui_upload_outcome; 0 in progress messages
  int64_t http;       // last HTTP status, 0 when none
  bool journal_kept;  // a journal still exists at the job's journal path
  bool resumed;       // the upload continued from an existing journal
};

struct qm_gui_upload_worker;

bool qm_gui_upload_worker_start(const qm_upload_request* request, qm_worker_notify_fn notify,
                                void* notify_context, qm_gui_upload_worker** out);
// Pause: the upload stops after the current step and keeps its journal.
void qm_gui_upload_worker_stop(qm_gui_upload_worker* worker);
// The upload is aborted on the server.
void qm_gui_upload_worker_cancel(qm_gui_upload_worker* worker);
bool qm_gui_upload_worker_finished(qm_gui_upload_worker* worker);
bool qm_gui_upload_worker_take(qm_gui_upload_worker* worker, qm_gui_upload_worker_message* out);
// Stops an unfinished upload (keeping its journal), waits for the thread and frees the record.
void qm_gui_upload_worker_destroy(qm_gui_upload_worker** worker);

// The upload outcome for an S3 status (h: the last HTTP status); *http_out is what to report.
int32_t qm_gui_upload_outcome_for(int s3_status, int64_t h, bool is_delete, int64_t* http_out);
