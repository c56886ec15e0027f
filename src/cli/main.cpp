#include <stdio.h>

#include "cli/frontend.h"
#include "platform/fd_limit.h"
#include "platform/state_carry.h"

int main(int argc, char** argv) {
  // Torrents with many files, and the controller's several jobs, need descriptors.
  qm::platform::raise_fd_limit();
  // Upload journals and the update's working area of an earlier version, before any command
  // looks for them.
  for (const std::string& left : qm_platform_carry_over_state())
    fprintf(stderr, "quaymarten: %s\n", left.c_str());
  return qm_cli_main(argc, argv);
}
