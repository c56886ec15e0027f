// Pieces the two foreground session versions and the batch scheduler share. Internal to the
// download module.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "download/foreground.h"
#include "download/path_config.h"
#include "link/observation.h"

// True when the caller asked to stop: a non-zero flag, or a stop byte of exactly 1. The flag may
// be written by a signal handler or another thread, so it is read atomically.
bool qm_fg_stop_requested(const volatile int* flag, const std::atomic<uint8_t>* byte);
// True when [p, p+n) overlaps [record, record+record_size).
bool qm_fg_overlaps(const void* p, size_t n, const void* record, size_t record_size);
// URL bytes: no controls, blanks, DEL, C1 controls, line separators or bidi controls.
bool qm_fg_url_bytes_ok(const char* url, size_t len);
// True when a component of the '/'-separated path is exactly "..".
bool qm_fg_has_dotdot(const char* path);
// Sets up the HTTP library on first use (*ready records it), then checks the URL.
qm_result_code qm_fg_backend_prepare(uint8_t* ready, const char* url);

struct qm_foreground_v2_session {
  qm_foreground_session* base;
  qm_foreground_v2_config config;
  qm_observation_registry registry;
  qm_path_config path_configs[4];
  qm_foreground_v2_snapshot snapshot;
  uint64_t observation_ns;
  uint64_t last_ns;
  int32_t stop_code;
  uint8_t backend_ready;
  uint8_t running;
  uint8_t ran;
  const volatile int* stop_flag;
  const std::atomic<uint8_t>* stop_byte;
  qm_foreground_publish_fn publish;
  void* publish_context;
  uint8_t auto_mode;
  uint8_t invalid;
  qm_foreground_auto_options auto_options;
  qm_auto_snapshot auto_snapshot;
  // 1 + the path whose link changed during the run and stopped it, 0 for none. Noted wherever
  // the change is seen (a batch sees it on its worker threads); the sentence is set on the
  // caller's thread once the run has ended (qm_fg_v2_stale_detail).
  uint32_t stale_at;
  // The file a run could not write and why (error 0: none); the first item's of a batch that
  // ended for the disk. Said on the caller's thread with the sentence above.
  qm_download_disk_failure disk;
};

qm_foreground_v2_session* qm_fg_v2_open_session();
// The session's engine callbacks.
int qm_fg_v2_stopped(void* session);
int qm_fg_v2_fresh(void* session, uint64_t path, uint64_t generation);
void qm_fg_v2_progress(void* session, const qm_download_result_v2* report);
// Observation in checking mode; sets the result detail on the refusals that have a sentence.
qm_result_code qm_fg_v2_observe_check(qm_foreground_v2_session* s);
// Once a run has ended, on the caller's thread: the sentence of a link that changed during it,
// else that of a file that could not be written.
void qm_fg_v2_stale_detail(const qm_foreground_v2_session* s);
// Accounts an engine report into the snapshot; false refuses it and changes nothing.
bool qm_fg_v2_account(qm_foreground_v2_session* s, const qm_download_result_v2& r);
// Validates an automatic result and writes the auto snapshot; false leaves it as it was.
bool qm_fg_v2_auto_account(qm_foreground_v2_session* s, const qm_download_auto_result& r);
void qm_fg_v2_reset_auto_snapshot(qm_auto_snapshot* a);
int32_t qm_fg_v2_map(uint32_t engine_status, int32_t stop_code);
// A successful engine result shows a whole, durable, hashed publication.
bool qm_fg_v2_success_complete(const qm_download_result_v2& r);
// Fills the common version-2 engine options of one request.
void qm_fg_v2_fill_options(const qm_foreground_v2_config* config,
                           const qm_foreground_request* request, qm_download_options_v2* o);
