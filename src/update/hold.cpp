// Whether a window may start from its installation now. A window that started from a tree the
// update has not accepted yet, or from one dpkg is half-way through, would run a version that
// may be rolled back under it (or is neither version): it waits until the update is over.
// Only what the installation's owner or root made counts, so that nobody else can hold up
// another user's window with a record of their own.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "update/internal.h"

namespace {

void say(char* out, size_t size, const std::string& text) {
  if (out && size) snprintf(out, size, "%s", text.c_str());
}

}  // namespace

qm_update_hold_state qm_update_hold(const char* prefix, char* why, size_t why_size) {
  say(why, why_size, "");
  if (!prefix || prefix[0] != '/') return QM_UPDATE_FREE;
  qm::update::update_state s;
  if (qm::update::trusted_record(prefix, &s, nullptr)) {
    const std::string who = qm::update::user_name(s.uid);
    if (qm::update::holders_alive(s)) {
      say(why, why_size, "an update of " + std::string(prefix) + " by " + who + " is under way");
      return QM_UPDATE_HELD;
    }
    say(why, why_size,
        "an update of " + std::string(prefix) + " by " + who +
            " was interrupted before it was checked; it is put right when " + who +
            (s.uid == 0 ? std::string() : std::string(" (or root)")) +
            " starts Quaymarten or runs `quaymarten update install` again");
    return QM_UPDATE_INTERRUPTED;
  }
  // The package manager's own record: while it is not of a complete installation, dpkg is
  // replacing the files (or was stopped while it did); which of the two only root could tell.
  const qm::update::runner run{qm::update::run_programs, nullptr};
  std::string status;
  if (!qm::update::package_lists(prefix) || qm::update::package_complete(run, &status))
    return QM_UPDATE_FREE;
  say(why, why_size,
      "dpkg's record of quaymarten is " + status + ": dpkg is installing it, or was stopped " +
          "while it did (then `sudo dpkg --configure -a` or `sudo quaymarten update install` " +
          "puts it right)");
  return QM_UPDATE_HELD;
}
