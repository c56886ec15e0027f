#include <stdio.h>
#include <string.h>

#include "cli/frontend.h"
#include "platform/fd_limit.h"
#include "platform/state_carry.h"
#include "platform/xdg_paths.h"

namespace {

// The commands that keep files in the per-user state folder (upload journals, the update's
// working area): when root passes over a HOME, XDG_* or QUAYMARTEN_STATE_DIR that leads into
// another user's folders, they say so once, before they start.
bool uses_user_folders(int argc, char** argv) {
  return argc >= 2 && (strcmp(argv[1], "upload") == 0 || strcmp(argv[1], "update") == 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Torrents with many files, and the controller's several jobs, need descriptors.
  qm::platform::raise_fd_limit();
  if (uses_user_folders(argc, argv))
    fputs(qm_platform_user_dirs_note_of("quaymarten").c_str(), stderr);
  // Upload journals and the update's working area of an earlier version, before any command
  // looks for them.
  for (const std::string& left : qm_platform_carry_over_state())
    fprintf(stderr, "quaymarten: %s\n", left.c_str());
  return qm_cli_main(argc, argv);
}
