#include "cli/frontend.h"
#include "platform/fd_limit.h"

int main(int argc, char** argv) {
  // Torrents with many files, and the controller's several jobs, need descriptors.
  qm::platform::raise_fd_limit();
  return qm_cli_main(argc, argv);
}
