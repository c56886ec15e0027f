/*
 * Reads a whole file into a string under a size limit, by path or by name in an open folder; both
 * ways share one read loop.
 */
#include "platform/small_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/raii.h"

namespace {

bool read_whole(int fd, size_t limit, std::string* out) {
  char buf[4096];
  out->clear();
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    // Exactly limit bytes still pass. On failure *out keeps what was read.
    if (out->size() > limit) return false;
  }
}

}  // namespace

bool qm::platform::read_small_file(const std::string& path, size_t limit, std::string* out) {
  qm::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd && read_whole(fd.get(), limit, out);
}

bool qm::platform::read_small_file_at(int dir, const char* name, size_t limit, std::string* out) {
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO without a writer.
  qm::unique_fd fd(openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  return fd && read_whole(fd.get(), limit, out);
}
