// The process's open-file limit. A program that runs torrents raises its soft limit to the
// hard one at start: a torrent of a few thousand files, its peers and the controller's other
// jobs do not fit the 1,024 descriptors many desktops start programs with.
#pragma once

#include <stdint.h>

namespace qm::platform {

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the soft limit in force afterwards
// (0 when it cannot be read).
uint64_t raise_fd_limit();

}  // namespace qm::platform
