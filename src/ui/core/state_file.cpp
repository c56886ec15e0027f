// Reading and atomically replacing the small state files of the desktop interface.
#include "ui/core/state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/path_rules.h"
#include "platform/raii.h"

namespace {

std::atomic<qm_state_fault_fn> g_fault{nullptr};

// The injected errno of a step, 0 for none.
int fault(qm_state_step step) {
  qm_state_fault_fn fn = g_fault.load(std::memory_order_relaxed);
  return fn ? fn(step) : 0;
}

}  // namespace

void qm_state_file_set_fault(qm_state_fault_fn fn) { g_fault.store(fn); }

namespace {

thread_local std::string t_why;

// Notes why for the user and answers `result`.
qm_state_open refuse(const std::string& why, qm_state_open result = qm_state_open::refused) {
  t_why = why;
  return result;
}

// "PATH: the system's words for err".
std::string failed(const std::string& path, int err) { return path + ": " + strerror(err); }

// The file a state file's path names, reached under the path rules: the folder that holds it,
// the caller's own and open (O_PATH), and its name there.
struct target {
  qm::unique_fd dir;
  std::string name;
  std::string path;     // for messages
  bool linked = false;  // reached through a link at the path's own name
};

// Resolves path. Absent when its folder is missing; refused (with the reason noted) when the
// folder is not the caller's own or is reached through a refused link, or, with follow_own,
// when a link at the name is refused or leads nowhere. The name itself is not looked at
// otherwise: a link there is left to the caller's O_NOFOLLOW.
qm_state_open resolve(const char* path, qm_state_link link, target* t) {
  t_why.clear();
  if (!path || !*path) return refuse("no path for the file");
  const char* slash = strrchr(path, '/');
  const std::string dir = !slash ? std::string(".") : slash == path ? std::string("/")
                                                                    : std::string(path, slash);
  const char* name = slash ? slash + 1 : path;
  if (!*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return refuse(std::string(path) + ": not a file");
  std::string why, dir_path;
  t->dir = qm_path_open_own_dir(dir.c_str(), &why, &dir_path);
  if (!t->dir) {
    // A missing folder holds no file: that is no refusal (a save says so itself).
    if (errno == ENOENT) return refuse({}, qm_state_open::absent);
    return refuse(why);
  }
  t->name = name;
  t->path = dir_path == "/" ? "/" + t->name : dir_path + "/" + t->name;
  if (link == qm_state_link::refuse) return qm_state_open::ok;
  qm_path_pinned pin;
  if (!qm_path_pin_at(t->dir.get(), dir_path.c_str(), name, qm_path_end::may_be_made, &pin, &why))
    return refuse(why);
  struct stat held, at;
  if (fstat(t->dir.get(), &held) != 0 || fstat(pin.dir.get(), &at) != 0)
    return refuse(failed(t->path, errno));
  t->linked = pin.name != t->name || held.st_dev != at.st_dev || held.st_ino != at.st_ino;
  if (!t->linked) return qm_state_open::ok;
  // Through a link: it must lead to a regular file of this user's.
  if (fstatat(pin.dir.get(), pin.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
    const int e = errno;
    return refuse(t->path + ": a symbolic link to " + pin.path + ", which " +
                  (e == ENOENT ? std::string("does not exist") : strerror(e)));
  }
  if (!S_ISREG(at.st_mode))
    return refuse(t->path + ": a symbolic link to " + pin.path + ", which is no regular file");
  if (at.st_uid != geteuid())
    return refuse(t->path + ": a symbolic link to " + pin.path + ", a file of " +
                  qm_path_owner_name(at.st_uid) + "; left as it is");
  t->dir = std::move(pin.dir);
  t->name = pin.name;
  t->path = pin.path;
  return qm_state_open::ok;
}

}  // namespace

const char* qm_state_file_why() { return t_why.c_str(); }

qm_state_open qm_state_file_open(const char* path, uint64_t max_bytes, int* fd,
                                 qm_state_link link) {
  *fd = -1;
  target t;
  const qm_state_open r = resolve(path, link, &t);
  if (r != qm_state_open::ok) return r;
  // The name itself is never followed here: a link at it was resolved above, or is refused.
  qm::unique_fd f(
      openat(t.dir.get(), t.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!f) {
    const int e = errno;
    if (e == ENOENT) return refuse({}, qm_state_open::absent);
    return refuse(e == ELOOP ? t.path + ": a symbolic link, not followed" : failed(t.path, e));
  }
  struct stat st;
  if (fstat(f.get(), &st) != 0) return refuse(failed(t.path, errno));
  if (!S_ISREG(st.st_mode)) return refuse(t.path + ": no regular file");
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return refuse(t.path + ": too large");
  // Someone else's file reached through a link was refused above; one that was swapped in at
  // the link's end since is refused here.
  if (t.linked && st.st_uid != geteuid())
    return refuse(t.path + ": a file of " + qm_path_owner_name(st.st_uid));
  *fd = f.release();
  return qm_state_open::ok;
}

bool qm_state_file_lines(int fd, size_t max_line, void* ctx,
                         void (*line)(void* ctx, const char* text, size_t length),
                         void (*too_long)(void* ctx, const char* head, size_t length),
                         uint64_t cap, uint64_t* rest) {
  char chunk[4096];
  char cur[256];
  if (max_line > sizeof cur - 1) max_line = sizeof cur - 1;
  size_t len = 0;
  bool skipping = false;  // inside a line that is already known to be too long
  bool any = false;       // bytes of an unfinished line are pending
  bool cut = false;       // the file goes on past the cap
  uint64_t done = 0;      // bytes taken
  uint64_t start = 0;     // where the pending line began
  for (;;) {
    size_t want = sizeof chunk;
    // One byte past the cap tells whether the file goes on.
    if (cap != UINT64_MAX) want = size_t(std::min<uint64_t>(want, cap + 1 - done));
    ssize_t n = read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    if (done + uint64_t(n) > cap) {
      n = ssize_t(cap - done);
      cut = true;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        if (skipping) too_long(ctx, cur, len);
        else line(ctx, cur, len);
        len = 0;
        skipping = false;
        any = false;
        start = done + uint64_t(i) + 1;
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
    done += uint64_t(n);
    if (cut) break;
  }
  // The line the cap cut may go on past it: it is kept for a save, not taken.
  if (any && !cut) {
    if (skipping) too_long(ctx, cur, len);
    else line(ctx, cur, len);
  }
  if (rest) *rest = cut ? start : done;
  return true;
}

qm_state_writer::~qm_state_writer() { abandon(); }

void qm_state_writer::abandon() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (tmp_[0] && dir_ >= 0) unlinkat(dir_, tmp_, 0);
  tmp_[0] = '\0';
  if (dir_ >= 0) {
    close(dir_);
    dir_ = -1;
  }
}

bool qm_state_writer::begin(const char* path, qm_state_link link) {
  abandon();
  failed_ = false;
  used_ = 0;
  target t;
  if (resolve(path, link, &t) != qm_state_open::ok) {
    if (t_why.empty() && path) t_why = std::string(path) + ": the folder does not exist";
    return false;
  }
  // The temporary file goes beside the file it replaces, so that the rename stays inside one
  // folder (and one file system) also when path is a link into another folder; there it is
  // written in a folder of this user's only.
  if (t.linked) {
    std::string why;
    if (!qm_path_dir_is_own(t.dir.get(), t.path.c_str(), &why)) {
      t_why = why;
      return false;
    }
  }
  // Name and suffix must fit the system's limit for one name.
  constexpr size_t kSuffix = sizeof ".tmp.XXXXXX" - 1;
  if (t.name.size() + kSuffix >= sizeof tmp_ || t.path.size() >= sizeof shown_) {
    t_why = t.path + ": the name is too long";
    return false;
  }
  if (int e = fault(qm_state_step::create)) {
    t_why = failed(t.path, e);
    errno = e;
    return false;
  }
  std::string tmp, why;
  // A new file of mode 0600 under a name nobody could plant beforehand.
  qm::unique_fd fd = qm_path_create_temp(t.dir.get(), t.path.c_str(), t.name + ".tmp.", 0600,
                                         &tmp, &why);
  if (!fd) {
    t_why = why;
    return false;
  }
  memcpy(name_, t.name.c_str(), t.name.size() + 1);
  memcpy(tmp_, tmp.c_str(), tmp.size() + 1);
  memcpy(shown_, t.path.c_str(), t.path.size() + 1);
  linked_ = t.linked;
  dir_ = t.dir.release();
  fd_ = fd.release();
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

bool qm_state_writer::put_rest(int fd, uint64_t from, uint64_t to, line_filter keep, void* ctx) {
  char chunk[16384];
  char head[256];       // the start of the line being judged
  size_t held = 0;      // bytes in `head`
  bool judging = true;  // at a line's start, or within its first bytes
  bool kept = true;     // the current line, once judged
  for (uint64_t at = from; at < to;) {
    const size_t want = size_t(std::min<uint64_t>(sizeof chunk, to - at));
    const ssize_t r = pread(fd, chunk, want, off_t(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // shorter than it was a moment ago
    at += uint64_t(r);
    if (!keep) {
      put(chunk, size_t(r));
      continue;
    }
    for (ssize_t i = 0; i < r;) {
      if (judging) {
        // Gather the line's head; it is judged at its end or once the head is full.
        const char* nl = static_cast<const char*>(memchr(chunk + i, '\n', size_t(r - i)));
        const size_t line_part = nl ? size_t(nl - (chunk + i)) : size_t(r - i);
        const size_t take = std::min(line_part, sizeof head - held);
        memcpy(head + held, chunk + i, take);
        held += take;
        i += ssize_t(take);
        const bool ended = nl && i == nl - chunk;
        if (!ended && held < sizeof head) continue;  // more of the head in the next chunk
        kept = keep(ctx, head, held, !ended);
        if (kept) put(head, held);
        held = 0;
        judging = false;
      }
      // The rest of the line, its line feed included, goes as the head went.
      const char* nl = static_cast<const char*>(memchr(chunk + i, '\n', size_t(r - i)));
      const size_t n = nl ? size_t(nl - (chunk + i)) + 1 : size_t(r - i);
      if (kept) put(chunk + i, n);
      i += ssize_t(n);
      if (nl) judging = true;
    }
  }
  // A last line without a line feed.
  if (keep && judging && held > 0 && keep(ctx, head, held, false)) put(head, held);
  return true;
}

namespace {

// The offset just past the first `own` lines of fd when each of them is one `keep` refuses (a
// line a save writes itself), else 0.
uint64_t own_head(int fd, size_t own, size_t max_line, qm_state_writer::line_filter keep,
                  void* ctx) {
  char buf[4096];
  max_line = std::min<size_t>(max_line, 255);
  if (own == 0 || !keep || own > sizeof buf / (max_line + 1)) return 0;
  const size_t want = own * (max_line + 1);
  size_t got = 0;
  while (got < want) {
    const ssize_t r = pread(fd, buf + got, want - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  size_t at = 0;
  for (size_t i = 0; i < own; ++i) {
    const char* nl = static_cast<const char*>(memchr(buf + at, '\n', got - at));
    // A line of its own is ended and short; anything else makes the file new to us.
    if (!nl || size_t(nl - (buf + at)) > max_line) return 0;
    if (keep(ctx, buf + at, size_t(nl - (buf + at)), false)) return 0;
    at = size_t(nl - buf) + 1;
  }
  return at;
}

}  // namespace

bool qm_state_writer::put_unread(const char* path, qm_state_link link, size_t max_line,
                                 uint64_t cap, line_filter keep, void* ctx, size_t own_lines) {
  int fd = -1;
  if (qm_state_file_open(path, UINT64_MAX, &fd, link) != qm_state_open::ok) return true;
  qm::unique_fd held(fd);
  auto none = [](void*, const char*, size_t) {};
  uint64_t rest = own_head(fd, own_lines, max_line, keep, ctx);
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (rest == 0 && !qm_state_file_lines(fd, max_line, nullptr, none, none, cap, &rest))
    return false;
  return rest >= uint64_t(st.st_size) || put_rest(fd, rest, uint64_t(st.st_size), keep, ctx);
}

bool qm_state_writer::commit() {
  if (fd_ < 0) return false;
  bool ok = !failed_ && flush();
  if (ok) {
    int e = fault(qm_state_step::fsync);
    ok = e == 0 && fsync(fd_) == 0;
    if (e) errno = e;
  }
  int e = fault(qm_state_step::close);
  int closed = close(fd_);
  fd_ = -1;
  if (ok && (e != 0 || closed != 0)) {
    if (e) errno = e;
    ok = false;
  }
  if (ok && linked_) {
    // The file the link leads to may have been swapped since it was checked: only this user's
    // own regular file is replaced.
    struct stat st;
    if (fstatat(dir_, name_, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid()) {
      t_why = std::string(shown_) + ": no longer a file of this user's; left as it is";
      abandon();
      return false;
    }
  }
  if (ok) {
    e = fault(qm_state_step::rename);
    ok = e == 0 && renameat(dir_, tmp_, dir_, name_) == 0;
    if (e) errno = e;
  }
  if (!ok) {
    const int e = errno;
    t_why = failed(shown_, e);
    abandon();
    return false;
  }
  tmp_[0] = '\0';
  // Make the rename itself durable; the new file is in place either way.
  qm::unique_fd d(openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) (void)fsync(d.get());
  abandon();
  return true;
}
