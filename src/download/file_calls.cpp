#include "download/file_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/writeback.h"

namespace qm::dl {
namespace {

// A failed flush also drops the file's cached pages: the system marks the pages it could not
// write clean, and a later run (a resume that reads the journal and the cells back) would
// otherwise take their bytes for what the disk holds.
int flush(int fd) { return platform::flush_to_disk(fd) ? 0 : -1; }

const file_calls real = {
    ::mkdirat, ::unlinkat, ::renameat, ::linkat, flush, ::ftruncate, ::pwrite, ::fstatvfs,
};
const file_calls* current = &real;

// The first error of a write to the disk on this thread since the run began: what a run that
// ends for it names.
thread_local int first_error = 0;

// A name that is taken or missing is the answer the caller asked for, not the disk failing.
bool disk_error(int error) { return error != EEXIST && error != ENOENT && error != ENOTEMPTY; }

template <class T>
T noted(T result, bool failed, bool any_error = true) {
  if (failed) {
    const int e = errno;
    if (first_error == 0 && (any_error || disk_error(e))) first_error = e;
    errno = e;
  }
  return result;
}

// Every call goes to the table in use; the failures of those that write are noted.
const file_calls noting = {
    [](int d, const char* n, mode_t m) {
      const int r = current->mkdirat(d, n, m);
      return noted(r, r != 0, false);
    },
    [](int d, const char* n, int f) { return current->unlinkat(d, n, f); },
    [](int a, const char* b, int c, const char* d) {
      const int r = current->renameat(a, b, c, d);
      return noted(r, r != 0, false);
    },
    [](int a, const char* b, int c, const char* d, int f) {
      const int r = current->linkat(a, b, c, d, f);
      return noted(r, r != 0, false);
    },
    [](int fd) {
      const int r = current->fsync(fd);
      return noted(r, r != 0);
    },
    [](int fd, off_t size) {
      const int r = current->ftruncate(fd, size);
      return noted(r, r != 0);
    },
    [](int fd, const void* p, size_t n, off_t off) {
      const ssize_t r = current->pwrite(fd, p, n, off);
      return noted(r, r < 0 && errno != EINTR);
    },
    [](int fd, struct statvfs* out) { return current->fstatvfs(fd, out); },
};

}  // namespace

const file_calls& files() { return noting; }
const file_calls& system_file_calls() { return real; }
void set_file_calls(const file_calls* calls) { current = calls ? calls : &real; }

void note_disk_error(int error) {
  if (first_error == 0) first_error = error;
}
int take_disk_error() {
  const int e = first_error;
  first_error = 0;
  return e;
}

}  // namespace qm::dl
