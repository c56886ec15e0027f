/*
 * Both operations go through one table of function pointers, `current`, which starts with the
 * Linux calls and can be swapped at run time; a failed flush drops the cached pages whichever
 * function ran it.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/writeback.h"

namespace qm::platform {
namespace {

bool system_start(int fd, uint64_t offset, uint64_t length) {
  return sync_file_range(fd, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE) == 0;
}

bool system_flush(int fd) {
  int r;
  do r = fsync(fd);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

writeback_ops current{system_start, system_flush};

}  // namespace

bool start_writeback(int fd, uint64_t offset, uint64_t length) {
  return current.start(fd, offset, length);
}

bool flush_to_disk(int fd) {
  if (current.flush(fd)) return true;
  // Held across drop_cached, so that the caller reads the flush's own error.
  const int e = errno;
  drop_cached(fd);
  errno = e;
  return false;
}

void drop_cached(int fd) { (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

}  // namespace qm::platform

void qm_platform_set_writeback(const qm::platform::writeback_ops* ops) {
  using namespace qm::platform;
  // Starting from the system's calls means a null member never keeps an earlier replacement.
  current = writeback_ops{system_start, system_flush};
  if (ops && ops->start) current.start = ops->start;
  if (ops && ops->flush) current.flush = ops->flush;
}
