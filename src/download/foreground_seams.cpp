/*
 * Keeps one process-wide table of the clock, link and engine calls, filled with the real functions
 * until another is set.
 */
#include "download/foreground_seams.h"

#include "download/foreground.h"

namespace {

bool always(uint32_t) { return true; }

qm_fg_seams defaults() {
  qm_fg_seams s{};
  s.now_ns = qm_foreground_now_ns;
  s.observe = qm_observe;
  s.pc_capture = qm_pc_capture;
  s.pc_current = qm_pc_current;
  s.download = qm_download;
  s.download_v2 = qm_download_v2;
  s.download_auto = qm_download_auto;
  s.auto_session_create = qm_download_auto_session_create;
  s.auto_session_destroy = qm_download_auto_session_destroy;
  s.auto_session_run = qm_download_auto_session_run;
  s.thread_can_start = always;
  return s;
}

qm_fg_seams current = defaults();

}  // namespace

const qm_fg_seams& qm_fg_seams_get() { return current; }
// Copies the caller's table, which need not outlive the call. References from qm_fg_seams_get()
// see the change at once.
void qm_fg_seams_set(const qm_fg_seams* seams) { current = seams ? *seams : defaults(); }
qm_fg_seams qm_fg_seams_default() { return defaults(); }
