// Small state files of the desktop interface ("blocklist.txt", "settings.txt"): reading a
// private regular file line by line with a fixed buffer, and replacing one atomically so that a
// crash or a full disk never leaves a half-written file behind.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <limits.h>

enum class qm_state_open : int32_t { ok = 0, absent = 1, refused = 2 };

// What a symbolic link at a state file's path means: refused, or followed when it leads to a
// regular file of this user (dotfile managers keep such files as links into their own folder).
// A link that leads anywhere else, or nowhere, is refused either way.
enum class qm_state_link : int32_t { refuse = 0, follow_own = 1 };

// Opens path read-only without blocking on a FIFO and, unless `link` allows it, without
// following a symbolic link; refused unless it is a regular file of at most max_bytes. On ok
// *fd holds the descriptor.
qm_state_open qm_state_file_open(const char* path, uint64_t max_bytes, int* fd,
                                 qm_state_link link = qm_state_link::refuse);

// The file that saving to path replaces: path itself, or with follow_own and a symbolic link at
// path, the regular file of this user that it leads to, so that the link stays a link. False
// (out empty) when the link leads elsewhere or nowhere, or the name does not fit.
bool qm_state_file_target(const char* path, qm_state_link link, char (&out)[PATH_MAX]);

// Reads fd to its end and calls line(ctx, text, length) for each line (without its line feed;
// the last line may lack one). A line longer than max_line bytes is never passed in pieces:
// too_long(ctx, head, max_line) gets its first max_line bytes instead, enough to tell what kind
// of line it is. False on a read error. max_line is at most 255.
bool qm_state_file_lines(int fd, size_t max_line, void* ctx,
                         void (*line)(void* ctx, const char* text, size_t length),
                         void (*too_long)(void* ctx, const char* head, size_t length));

// Writes the file through "<target>.tmp.XXXXXX" (mode 0600), where the target is the file
// qm_state_file_target names: bytes are buffered and written, then fsync, close, rename over
// the target and fsync of its folder. Any failure removes the temporary file and leaves the old
// one. Use: begin, put..., commit.
class qm_state_writer {
 public:
  qm_state_writer() = default;
  ~qm_state_writer();
  qm_state_writer(const qm_state_writer&) = delete;
  qm_state_writer& operator=(const qm_state_writer&) = delete;

  bool begin(const char* path, qm_state_link link = qm_state_link::refuse);
  void put(const char* data, size_t length);
  void put(const char* text);
  bool commit();

 private:
  bool flush();
  void abandon();

  int fd_ = -1;
  bool failed_ = false;
  size_t used_ = 0;
  char path_[PATH_MAX] = {};
  char tmp_[PATH_MAX] = {};
  char buf_[16384] = {};
};

// Test hook: called before each step of a save; a non-zero result is taken as that step's
// errno and the step fails. Null (the default) injects nothing.
enum class qm_state_step : int32_t { create = 0, write = 1, fsync = 2, close = 3, rename = 4 };
using qm_state_fault_fn = int (*)(qm_state_step step);
void qm_state_file_set_fault(qm_state_fault_fn fn);
