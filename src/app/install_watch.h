// The window and its installation. Nobody but the window itself stops or starts it: an update
// (ours, apt's or one by hand) changes the installation under a running window, which keeps
// working on its own version until it restarts itself, as its user in its session. Meanwhile
// it starts its controller from the program file it opened at its start, so that the window
// and its controller are always one version.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/raii.h"

// What the window shows when it could not come back after a restart into a new version.
inline constexpr char QM_TEXT_NOT_BACK_AFTER_UPDATE[] =
    "QUAYMARTEN COULD NOT BE STARTED AGAIN AFTER THE UPDATE";
inline constexpr char QM_TEXT_NOT_BACK_STATUS[] =
    "IT ENDED WITH STATUS %d BEFORE ITS WINDOW WAS UP";
inline constexpr char QM_TEXT_NOT_BACK_MISSING[] = "ITS PROGRAM COULD NOT BE RUN";

enum class qm_install_change {
  none,     // the programs at the installation are the ones this window started from
  updated,  // another version's (a program file there holds other bytes)
  removed,  // a program of the installation is gone
};

// The window's own program and the command-line program beside it, held open from the
// window's start, and what stood at their paths then.
class InstallWatch {
 public:
  // `prefix` is the installation; `own` the running program (normally /proc/self/exe).
  bool open(const std::string& prefix, const char* own = "/proc/self/exe");
  // The command-line program as it was at the start (-1 when there was none).
  int cli_fd() const { return cli_.fd.get(); }
  const std::string& cli_path() const { return cli_.path; }
  // A look at the installation (two stats; the bytes are compared only when a file there was
  // replaced: one that holds the same bytes again, as after a roll-back, is no change).
  qm_install_change look();

 private:
  struct Program {
    std::string path;
    qm::unique_fd fd;    // the file as it was at the start
    struct stat at {};   // what stood at `path` when last found unchanged
    // What stood there when last found to differ: not read again while it stays.
    struct stat differs {};
  };
  static qm_install_change look_at(Program& p);
  Program gui_, cli_;
};

// When the window restarts after its installation changed: the notice it shows and the
// moment it goes. A plain decision of the window's state, for the 0.25 s tick.
enum class qm_restart_notice : int32_t { none = 0, updated = 1, removed = 2 };
struct qm_restart_watch {
  qm_restart_notice notice = qm_restart_notice::none;
  uint64_t idle_since_ms = 0;  // no transfer runs since then (0: one runs, or not looked yet)
};
struct qm_restart_input {
  uint64_t now_ms;
  qm_install_change change;
  // An update or the package manager holds the installation now (asked only when the notice
  // would change or the window would restart: it may cost a run of dpkg-query).
  std::function<bool()> held;
  bool busy;   // a transfer or test runs, or the window installs an update itself
  bool asked;  // the user asked to restart now
};
// How long an idle window shows the notice before it restarts.
inline constexpr uint64_t QM_RESTART_IDLE_MS = 3000;
// True when the window should restart now (after the transfers that run were ended, when the
// user asked while they ran). The notice follows the installation: it goes again when a
// roll-back brought the window's own version back.
bool qm_restart_tick(qm_restart_watch* w, const qm_restart_input& in);

// At the start of a window: while an update or the package manager holds the installation at
// `prefix`, waits (putting right first what an interrupted update of this user left, and
// again each time it looks), saying on `log` what it waits for, and then runs the window
// installed now in this process's place; so it does, without waiting, when putting right
// rolled an unchecked version back (this process may be that version). Returns at once for a
// window that was started by the update's script or by a window restarting (it is the one
// that must come up now).
void qm_gui_wait_while_held(const std::string& prefix, const std::string& state_dir, FILE* log);

// After the window has ended itself for a new version: starts the installed window at `prefix`
// (the same user, session and environment) and waits for its start report; what keeps it from
// coming up is shown on the display (and written to `log`). The exit status for this process.
int qm_gui_restart(const std::string& prefix, FILE* log);
