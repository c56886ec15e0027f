// quaymarten-gui: the desktop window, or the window-less --snapshot and --render modes.
#include <signal.h>
#include <stdio.h>

#include "app/lifecycle.h"
#include "platform/fd_limit.h"
#include "platform/state_carry.h"
#include "platform/xdg_paths.h"
#include "ui/core/widgets.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The download worker runs torrents, which may have thousands of files.
  qm::platform::raise_fd_limit();
  // Hints on this platform name Ctrl (the Command key of the texts).
  qm_ui_set_tab_hint_ctrl(1);
  qm_gui_args a = qm_gui_parse_args(argc, argv);
  switch (a.mode) {
    case qm_gui_mode::usage: fputs(qm_gui_usage_text, stderr); return 2;
    case qm_gui_mode::bad_smoke: fputs(qm_gui_smoke_text, stderr); return 2;
    case qm_gui_mode::snapshot: return qm_gui_snapshot_main(stdout, stderr);
    case qm_gui_mode::render:
      return qm_gui_render_main(a.png_path.c_str(), a.render_state.empty() ? nullptr : a.render_state.c_str(),
                                stdout, stderr);
    case qm_gui_mode::smoke:
    case qm_gui_mode::window: {
      // Root run with a user's HOME or XDG_* (sudo -E) keeps its own folders, and says so.
      fputs(qm_platform_user_dirs_note_of("quaymarten-gui").c_str(), stderr);
      // The settings and records of an earlier version, before the window reads them.
      for (const std::string& left : qm_platform_carry_over_state())
        fprintf(stderr, "quaymarten-gui: %s\n", left.c_str());
      return qm_native_run(a.mode == qm_gui_mode::smoke ? a.smoke_seconds : 0);
    }
  }
  return 2;
}
