// Replaceable outside calls of the foreground sessions, so that tests can drive a backwards
// clock, a changed link, a stale path configuration, a fake engine result or a worker thread
// that cannot start, without real interfaces or servers.
#pragma once

#include "download/download.h"
#include "download/path_config.h"
#include "link/observation.h"

struct qm_fg_seams {
  uint64_t (*now_ns)();
  bool (*observe)(qm_observation_registry* registry, qm_observation* out);
  bool (*pc_capture)(const char* name, uint32_t index, qm_path_config* out);
  bool (*pc_current)(const qm_path_config* pc);
  qm_download_status (*download)(const qm_download_options*, qm_download_result*);
  qm_download_status (*download_v2)(const qm_download_options_v2*, qm_download_result_v2*);
  qm_download_status (*download_auto)(const qm_download_auto_options*, qm_download_auto_result*);
  qm_download_auto_session* (*auto_session_create)(int prefer_http2);
  void (*auto_session_destroy)(qm_download_auto_session*);
  qm_download_status (*auto_session_run)(qm_download_auto_session*, const qm_download_auto_options*,
                                         qm_download_auto_result*);
  // Asked before a batch worker thread is started; false makes the start fail.
  bool (*thread_can_start)(uint32_t path);
};

// The seams in force (the real calls unless a test installed others).
const qm_fg_seams& qm_fg_seams_get();
// Installs `seams` (copied); null restores the real calls. Tests only.
void qm_fg_seams_set(const qm_fg_seams* seams);
// The real calls, for tests that replace only some of them.
qm_fg_seams qm_fg_seams_default();
