// The destructive and publishing file calls of the download engine, behind one table that tests
// replace to inject a failed flush, rename, link or short write, or a nearly full file system.
#pragma once

#include <sys/statvfs.h>
#include <sys/types.h>

namespace qm::dl {

struct file_calls {
  int (*mkdirat)(int dirfd, const char* name, mode_t mode);
  int (*unlinkat)(int dirfd, const char* name, int flags);
  int (*renameat)(int olddirfd, const char* oldname, int newdirfd, const char* newname);
  int (*linkat)(int olddirfd, const char* oldname, int newdirfd, const char* newname, int flags);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t size);
  ssize_t (*pwrite)(int fd, const void* data, size_t size, off_t offset);
  int (*fstatvfs)(int fd, struct statvfs* out);
};

// The table in use.
const file_calls& files();
// The real calls.
const file_calls& system_file_calls();
// Replaces the table (null restores the real calls). Not thread-safe: tests only.
void set_file_calls(const file_calls* calls);

// The calls through files() that write (a write, flush, truncation, a folder or name made)
// note the system's error of the first that fails on this thread; a space check that finds too
// little room notes ENOSPC. take_disk_error() returns that error (0: none) and forgets it.
void note_disk_error(int error);
int take_disk_error();

}  // namespace qm::dl
