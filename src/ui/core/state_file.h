// Small state files of the desktop interface ("settings.txt", "upload.txt", "blocklist.txt",
// "mobile-data-off.txt"): reading a regular file line by line with a fixed buffer, and replacing
// one atomically so that a crash or a full disk never leaves a half-written file behind.
//
// Every path is reached under the rules of platform/path_rules.h: the folder that holds the file
// must belong to the running user (a link on the way to it is followed only where the kernel
// would follow it in a sticky folder), and nothing is read or replaced through a link that
// another user could have planted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <limits.h>

enum class qm_state_open : int32_t { ok = 0, absent = 1, refused = 2 };

// What a symbolic link at a state file's own name means: refused, or followed when it leads to a
// regular file of this user (dotfile managers keep such files as links into their own folder).
// A link is followed only under the link rule, and one that leads to anything else, or nowhere,
// is refused either way.
enum class qm_state_link : int32_t { refuse = 0, follow_own = 1 };

// Opens path read-only without blocking on a FIFO and, unless `link` allows it, without
// following a symbolic link at its name; refused unless its folder belongs to this user and it is
// a regular file of at most max_bytes (through a link, also one of this user). Absent when the
// folder or the file is missing. On ok *fd holds the descriptor.
qm_state_open qm_state_file_open(const char* path, uint64_t max_bytes, int* fd,
                                 qm_state_link link = qm_state_link::refuse);

// Why the last open or save of this thread was refused or failed, for the user ("" when it was
// not): the path and the reason in a few words.
const char* qm_state_file_why();

// Reads fd to its end and calls line(ctx, text, length) for each line (without its line feed;
// the last line may lack one). A line longer than max_line bytes is never passed in pieces:
// too_long(ctx, head, max_line) gets its first max_line bytes instead, enough to tell what kind
// of line it is. False on a read error. max_line is at most 255.
//
// With `cap`, only the first `cap` bytes are read, so that a file that grew large does not
// hold its reader up; what lies past them is kept, not read (a save copies it after its own
// lines, qm_state_writer::put_rest). The line the cap cuts is not passed: `*rest` (may be null)
// gets the offset of the first byte no passed line holds, the file's end when it was read whole.
bool qm_state_file_lines(int fd, size_t max_line, void* ctx,
                         void (*line)(void* ctx, const char* text, size_t length),
                         void (*too_long)(void* ctx, const char* head, size_t length),
                         uint64_t cap = UINT64_MAX, uint64_t* rest = nullptr);

// Writes the file that saving to `path` replaces: the name in its folder (which must belong to
// this user), or with follow_own and a link of this user's at the name, the regular file of this
// user that it leads to, in a folder of this user's, so that the link stays a link. The text goes
// to "<name>.tmp.XXXXXX" beside it (mode 0600, made with O_EXCL): bytes are buffered and written,
// then fsync, close, rename over the name and fsync of its folder, all relative to that folder as
// it was checked. Any failure removes the temporary file and leaves the old one. Use: begin,
// put..., commit.
class qm_state_writer {
 public:
  qm_state_writer() = default;
  ~qm_state_writer();
  qm_state_writer(const qm_state_writer&) = delete;
  qm_state_writer& operator=(const qm_state_writer&) = delete;

  bool begin(const char* path, qm_state_link link = qm_state_link::refuse);
  void put(const char* data, size_t length);
  void put(const char* text);
  // Puts bytes [from, to) of the open file fd, the part of the file being replaced that its
  // reader kept without reading. With `keep`, line by line: a line it refuses is left out (it
  // sees at most the line's first 255 bytes, and whether the line is longer). False when they
  // cannot be read (the file is shorter than it was a moment ago): nothing should be replaced.
  using line_filter = bool (*)(void* ctx, const char* head, size_t length, bool longer);
  bool put_rest(int fd, uint64_t from, uint64_t to, line_filter keep = nullptr,
                void* ctx = nullptr);
  // The same for the file at `path` as it is now: what a reader of lines of at most `max_line`
  // bytes with `cap` (qm_state_file_lines) keeps without reading. Nothing when no file is there
  // or it is refused (a save replaces what could not be read); false when its part cannot be
  // read after all.
  //
  // A save that puts `own_lines` lines of its own (each one `keep` refuses) before this leaves
  // a file that begins with them and goes on with what it kept. A file that begins so is taken
  // as one such a save left: everything after those lines is kept, not only what lies past the
  // cap, so that a kept part never moves up into the part that is read and is lost by the next
  // save. This holds over any number of saves and restarts, and for a file that another
  // program appended to or changed past those lines; one that starts otherwise is new to us.
  bool put_unread(const char* path, qm_state_link link, size_t max_line, uint64_t cap,
                  line_filter keep = nullptr, void* ctx = nullptr, size_t own_lines = 0);
  bool commit();

 private:
  bool flush();
  void abandon();

  int dir_ = -1;  // the folder that holds the file (O_PATH)
  int fd_ = -1;
  bool failed_ = false;
  bool linked_ = false;  // the file was reached through a link at its name
  size_t used_ = 0;
  char name_[NAME_MAX + 1] = {};
  char tmp_[NAME_MAX + 1] = {};
  char shown_[PATH_MAX] = {};  // the file's path, for messages
  char buf_[16384] = {};
};

// Test hook: called before each step of a save; a non-zero result is taken as that step's
// errno and the step fails. Null (the default) injects nothing.
enum class qm_state_step : int32_t { create = 0, write = 1, fsync = 2, close = 3, rename = 4 };
using qm_state_fault_fn = int (*)(qm_state_step step);
void qm_state_file_set_fault(qm_state_fault_fn fn);
