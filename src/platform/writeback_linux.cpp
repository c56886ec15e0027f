#include <fcntl.h>

#include "platform/writeback.h"

namespace qm::platform {

bool start_writeback(int fd, uint64_t offset, uint64_t length) {
  return sync_file_range(fd, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE) == 0;
}

}  // namespace qm::platform
