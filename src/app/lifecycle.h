// The outer life of quaymarten-gui: its command line, the window-less --snapshot and --render
// modes, the windowed run, and the controller child.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "link/accounting.h"
#include "link/observation.h"

enum class qm_gui_mode { window, smoke, snapshot, render, usage, bad_smoke };

struct qm_gui_args {
  qm_gui_mode mode = qm_gui_mode::usage;
  double smoke_seconds = 0;
  std::string png_path;
  std::string render_state;  // as given; empty when absent
};

// Parses argv (program name first). usage: print the usage text, exit 2; bad_smoke: the
// duration message, exit 2.
qm_gui_args qm_gui_parse_args(int argc, const char* const* argv);
extern const char* const qm_gui_usage_text;
extern const char* const qm_gui_smoke_text;

// Writes a name or label for the report: bytes 0x21 to 0x7E and valid UTF-8 sequences stay,
// while control bytes, space, '=', backslash, DEL and invalid UTF-8 become \xNN, so one path is
// always one line of space-separated key=value words.
void qm_gui_report_text(FILE* out, const char* text, size_t max_len);
// The observation report of --snapshot and --render.
void qm_gui_print_report(FILE* out, const qm_observation* second, const qm_snapshot* snapshot);
// --snapshot and --render: the exit status.
int qm_gui_snapshot_main(FILE* out, FILE* err);
int qm_gui_render_main(const char* path, const char* state, FILE* out, FILE* err);
// The windowed run (SDL); the exit status. seconds > 0 is a smoke run.
int qm_native_run(double smoke_seconds);

// The Downloads folder (qm_download_dir) made with mode 0755 when missing; true when it is a
// folder now.
bool qm_download_dir_ready(const std::string& dir);

// The controller child: `quaymarten controller serve --destination DIR`, standard streams on
// /dev/null, ending by SIGTERM when the calling thread (the window's main thread) ends, however
// that ends; -1 when there is none to start. The window passes the command-line program it
// opened at its start (`program_fd`, run through execveat), so that its controller is of its
// own version whatever has happened to the installation since; `program` names it in argv[0]
// (and is run by path when no descriptor is given).
pid_t qm_browser_controller_start(const std::string& program, const std::string& downloads,
                                  int program_fd = -1);
// Reaps the child when it has ended (one line on `log`, nothing shown) and sets *pid to -1;
// true then. False while it runs, and for *pid <= 0.
bool qm_browser_controller_reap(pid_t* pid, FILE* log);
// SIGTERM, up to `grace_ms` for it to end, then SIGKILL; always reaps. Nothing for pid <= 0.
void qm_browser_controller_stop(pid_t pid, int grace_ms = 10000);

// Keeps a controller serving the browser while the window runs. A child that ended, for any
// reason, is reaped and started again once no other controller holds the endpoint (a window of
// another installation, or one started by hand, may serve meanwhile; the window then looks
// again every 2 s). A child that ends within 10 s of its start counts as a quick end: the next
// start waits 1, 2, 4 and 8 s after the first four, and after 5 in a row the window stops trying
// (logged). All times in milliseconds of the monotonic clock.
struct qm_controller_watch {
  pid_t pid = -1;           // the running child, -1 when none
  uint64_t started_ms = 0;  // when it was started
  uint64_t next_ms = 0;     // no start before this time
  uint32_t quick_ends = 0;  // quick ends in a row
  bool given_up = false;    // nothing to start, or too many quick ends
};
struct qm_controller_ops {
  std::function<pid_t()> start;       // qm_browser_controller_start of the window's own
  std::function<bool()> served;       // another controller holds the endpoint
  std::function<bool(pid_t*)> reap;   // qm_browser_controller_reap
};
// One look, on the main thread (the child's death signal follows the thread that forked it).
// With may_start false (the window is closing) an ended child is only reaped.
void qm_controller_watch_tick(qm_controller_watch* watch, uint64_t now_ms, bool may_start,
                              const qm_controller_ops& ops, FILE* log);

// The start report of a window started by the update's swap script: QM_UPDATE_READY_ENV names
// a descriptor that receives one word. Taken (and removed from the environment, so that no
// child inherits it) once, before any thread starts; qm_gui_start_report writes the first word
// only and closes it.
void qm_gui_start_report_take();
void qm_gui_start_report(const char* word);
// A start report was asked for and not given yet.
bool qm_gui_start_report_wanted();
