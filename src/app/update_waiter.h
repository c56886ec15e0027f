// The window's side of an update that another process runs. Nobody starts a program for
// another user: a window that quits for an update leaves a waiter of its own behind (the same
// user, session, environment, keyring, groups and control group), which waits until no update
// holds the installation any more and then starts the installed window, or says on its display
// why the window could not come back. A window started while an update holds the installation
// becomes such a waiter instead of starting from a stage or a half-installed tree.
#pragma once

#include <string>

// The text the waiter shows when the window could not come back, and its reasons.
inline constexpr char QM_TEXT_NOT_BACK_AFTER_UPDATE[] =
    "QUAYMARTEN COULD NOT BE STARTED AGAIN AFTER THE UPDATE";
inline constexpr char QM_TEXT_NOT_BACK_STATUS[] = "IT ENDED WITH STATUS %d BEFORE ITS WINDOW WAS UP";
inline constexpr char QM_TEXT_NOT_BACK_MISSING[] = "ITS PROGRAM COULD NOT BE RUN";

// At the start of a window: when an update holds the installation at `prefix`, this process
// becomes a waiter (it runs again as "quaymarten-gui --wait-for-update PREFIX", which the update
// does not count as a program of the installation) and does not return. Returns at once when none
// holds it, and for a window that the update's script or a waiter started (it is the one that
// must come up now).
void qm_gui_wait_if_updating(const std::string& prefix);

// For a window of the installation at `prefix` (where it started, wherever its program is now)
// that quits for an update: starts its waiter and returns once the waiter runs.
void qm_gui_leave_update_waiter(const std::string& prefix);

// The waiter: waits while an update holds the installation at `prefix`, then starts its window
// and waits for its start report; what keeps it from coming back is shown on the display (and
// written to `log`). The exit status.
int qm_gui_update_waiter_main(const std::string& prefix, FILE* log);
