// Reading and atomically replacing the small state files of the desktop interface.
#include "ui/core/state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<qm_state_fault_fn> g_fault{nullptr};

// The injected errno of a step, 0 for none.
int fault(qm_state_step step) {
  qm_state_fault_fn fn = g_fault.load(std::memory_order_relaxed);
  return fn ? fn(step) : 0;
}

}  // namespace

void qm_state_file_set_fault(qm_state_fault_fn fn) { g_fault.store(fn); }

qm_state_open qm_state_file_open(const char* path, uint64_t max_bytes, int* fd,
                                 qm_state_link link) {
  *fd = -1;
  if (!path || !*path) return qm_state_open::refused;
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  int f = open(path, kFlags | O_NOFOLLOW);
  bool linked = false;
  if (f < 0 && errno == ELOOP && link == qm_state_link::follow_own) {
    // A link: what it leads to is checked on the descriptor itself, so nothing can be swapped
    // in between. A link that leads nowhere is no missing file: it is refused.
    f = open(path, kFlags);
    if (f < 0) return qm_state_open::refused;
    linked = true;
  }
  if (f < 0) return errno == ENOENT ? qm_state_open::absent : qm_state_open::refused;
  struct stat st;
  if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_bytes ||
      (linked && st.st_uid != geteuid())) {
    close(f);
    return qm_state_open::refused;
  }
  *fd = f;
  return qm_state_open::ok;
}

bool qm_state_file_target(const char* path, qm_state_link link, char (&out)[PATH_MAX]) {
  out[0] = '\0';
  if (!path || !*path) return false;
  struct stat st;
  if (link == qm_state_link::follow_own && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    char real[PATH_MAX];
    struct stat target;
    if (!realpath(path, real) || lstat(real, &target) != 0 || !S_ISREG(target.st_mode) ||
        target.st_uid != geteuid())
      return false;
    memcpy(out, real, strlen(real) + 1);
    return true;
  }
  const size_t n = strlen(path);
  if (n >= PATH_MAX) return false;
  memcpy(out, path, n + 1);
  return true;
}

bool qm_state_file_lines(int fd, size_t max_line, void* ctx,
                         void (*line)(void* ctx, const char* text, size_t length),
                         void (*too_long)(void* ctx, const char* head, size_t length)) {
  char chunk[4096];
  char cur[256];
  if (max_line > sizeof cur - 1) max_line = sizeof cur - 1;
  size_t len = 0;
  bool skipping = false;  // inside a line that is already known to be too long
  bool any = false;       // bytes of an unfinished line are pending
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        if (skipping) too_long(ctx, cur, len);
        else line(ctx, cur, len);
        len = 0;
        skipping = false;
        any = false;
        continue;
      }
      any = true;
      if (skipping) continue;
      if (len == max_line) {
        skipping = true;
        continue;
      }
      cur[len++] = c;
    }
  }
  if (any) {
    if (skipping) too_long(ctx, cur, len);
    else line(ctx, cur, len);
  }
  return true;
}

qm_state_writer::~qm_state_writer() { abandon(); }

void qm_state_writer::abandon() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (tmp_[0]) {
    unlink(tmp_);
    tmp_[0] = '\0';
  }
}

bool qm_state_writer::begin(const char* path, qm_state_link link) {
  abandon();
  failed_ = false;
  used_ = 0;
  // The temporary file goes beside the file it replaces, so that the rename stays inside one
  // folder (and one file system) also when path is a link into another folder.
  if (!qm_state_file_target(path, link, path_)) return false;
  // Path and suffix must fit the system's limit; a cut name would write somewhere else.
  int n = snprintf(tmp_, sizeof tmp_, "%s.tmp.XXXXXX", path_);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp_) {
    tmp_[0] = '\0';
    return false;
  }
  if (int e = fault(qm_state_step::create)) {
    tmp_[0] = '\0';
    errno = e;
    return false;
  }
  // mkstemp makes a new file of mode 0600 under a name nobody could plant beforehand.
  fd_ = mkostemp(tmp_, O_CLOEXEC);
  if (fd_ < 0) {
    tmp_[0] = '\0';
    return false;
  }
  return true;
}

bool qm_state_writer::flush() {
  size_t off = 0;
  while (off < used_) {
    if (int e = fault(qm_state_step::write)) {
      errno = e;
      return false;
    }
    ssize_t w = write(fd_, buf_ + off, used_ - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(w);
  }
  used_ = 0;
  return true;
}

void qm_state_writer::put(const char* data, size_t length) {
  if (fd_ < 0 || failed_) return;
  while (length > 0) {
    if (used_ == sizeof buf_ && !flush()) {
      failed_ = true;
      return;
    }
    size_t take = sizeof buf_ - used_;
    if (take > length) take = length;
    memcpy(buf_ + used_, data, take);
    used_ += take;
    data += take;
    length -= take;
  }
}

void qm_state_writer::put(const char* text) { put(text, strlen(text)); }

bool qm_state_writer::commit() {
  if (fd_ < 0) return false;
  bool ok = !failed_ && flush();
  if (ok) {
    int e = fault(qm_state_step::fsync);
    ok = e == 0 && fsync(fd_) == 0;
  }
  int e = fault(qm_state_step::close);
  int closed = close(fd_);
  fd_ = -1;
  ok = ok && e == 0 && closed == 0;
  if (ok) {
    e = fault(qm_state_step::rename);
    ok = e == 0 && rename(tmp_, path_) == 0;
  }
  if (!ok) {
    abandon();
    return false;
  }
  tmp_[0] = '\0';
  // Make the rename itself durable; the new file is in place either way.
  char dir[PATH_MAX];
  snprintf(dir, sizeof dir, "%s", path_);
  int d = open(dirname(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    (void)fsync(d);
    close(d);
  }
  return true;
}
