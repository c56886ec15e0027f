// Starts writing a byte range of a file to stable storage without waiting for it, so that a
// later flush of the whole file has little left to do.
#pragma once

#include <stdint.h>

namespace qm::platform {

// True when the system took the request; false when it cannot (the later flush then does all
// the work, as it would have anyway).
bool start_writeback(int fd, uint64_t offset, uint64_t length);

}  // namespace qm::platform
