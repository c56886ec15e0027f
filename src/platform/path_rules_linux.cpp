#include "platform/path_rules.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one lookup

// Every refusal leaves errno EACCES, but for a missing file or folder (ENOENT), so that a caller
// can tell "not there" from "not allowed" without reading the text.
bool fail(std::string* why, const std::string& path, const std::string& reason,
          int err = EACCES) {
  if (why) *why = (path.empty() ? std::string("/") : path) + ": " + reason;
  errno = err;
  return false;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

void split_into(const std::string& text, std::deque<std::string>* out, bool front) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (front) out->insert(out->begin(), parts.begin(), parts.end());
  else out->insert(out->end(), parts.begin(), parts.end());
}

int open_dir_at(int at, const char* name) {
  return openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool qm_path_link_followable(const struct stat& link, const struct stat& dir) {
  return link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

std::string qm_user_name(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return {};
}

std::string qm_path_owner_name(uid_t uid) {
  const std::string name = qm_user_name(uid);
  return name.empty() ? "uid " + std::to_string(uid) : "user " + name;
}

namespace {

// The walk of qm_path_pin from the folder `dir` (named `cur`) along `path`.
bool pin_from(qm::unique_fd dir, std::string cur, const char* path, qm_path_end end,
              qm_path_pinned* out, std::string* why) {
  std::deque<std::string> todo;
  split_into(path, &todo, false);
  int links = 0;
  // A link in the last place that belongs to someone else: what it leads to is not made.
  bool foreign_last_link = false;
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    const bool last = todo.empty();
    if (name == ".") {
      if (last) break;
      continue;
    }
    if (name == "..") {
      qm::unique_fd up(openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return fail(why, cur, strerror(errno));
      dir = std::move(up);
      cur = parent_of(cur);
      if (last) break;
      continue;
    }
    const std::string here = join(cur, name);
    struct stat st;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail(why, here, strerror(errno));
      if (!last || end != qm_path_end::may_be_made)
        return fail(why, here, last ? "no such file" : "no such folder", ENOENT);
      if (foreign_last_link)
        return fail(why, here, "named by a symbolic link of another user that leads nowhere; "
                               "nothing is made through it");
      out->dir = std::move(dir);
      out->name = name;
      out->path = here;
      return true;
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat holder;
      if (fstat(dir.get(), &holder) != 0) return fail(why, cur, strerror(errno));
      if (!qm_path_link_followable(st, holder))
        return fail(why, here,
                    "a symbolic link of " + qm_path_owner_name(st.st_uid) + " in a folder of " +
                        qm_path_owner_name(holder.st_uid) + ": not followed");
      if (++links > kMaxLinks) return fail(why, here, "too many symbolic links");
      char target[PATH_MAX];
      const ssize_t n = readlinkat(dir.get(), name.c_str(), target, sizeof target - 1);
      if (n <= 0) return fail(why, here, n == 0 ? "an empty symbolic link" : strerror(errno));
      target[n] = '\0';
      if (last && st.st_uid != geteuid()) foreign_last_link = true;
      if (target[0] == '/') {
        dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return fail(why, "/", strerror(errno));
        cur.assign(1, '/');
      }
      split_into(target, &todo, true);
      continue;
    }
    if (last) {
      out->dir = std::move(dir);
      out->name = name;
      out->path = here;
      return true;
    }
    if (!S_ISDIR(st.st_mode)) return fail(why, here, "not a folder");
    qm::unique_fd next(open_dir_at(dir.get(), name.c_str()));
    if (!next) return fail(why, here, errno == ELOOP ? "changed while it was looked at" : strerror(errno));
    dir = std::move(next);
    cur = here;
  }
  // The path ends in a folder ("/", ".", ".." or a trailing "/."): it is named by its parent.
  if (cur == "/") {
    out->dir = std::move(dir);
    out->path = cur;
    return true;
  }
  qm::unique_fd up(openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!up) return fail(why, cur, strerror(errno));
  out->dir = std::move(up);
  out->name = cur.substr(cur.rfind('/') + 1);
  out->path = cur;
  return true;
}

void clear(qm_path_pinned* out) {
  out->dir.reset();
  out->name.clear();
  out->path.clear();
}

}  // namespace

bool qm_path_pin(const char* path, qm_path_end end, qm_path_pinned* out, std::string* why) {
  clear(out);
  if (!path || !*path) return fail(why, "", "no path given");
  std::string cur;
  qm::unique_fd dir;
  if (path[0] == '/') {
    cur.assign(1, '/');  // (not = "/": g++ 12 warns of an overlap that cannot happen)
    dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else {
    char wd[PATH_MAX];
    if (!getcwd(wd, sizeof wd)) return fail(why, ".", strerror(errno));
    cur = wd;
    dir.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir) return fail(why, cur, strerror(errno));
  return pin_from(std::move(dir), std::move(cur), path, end, out, why);
}

bool qm_path_pin_at(int dir_fd, const char* dir_path, const char* name, qm_path_end end,
                    qm_path_pinned* out, std::string* why) {
  clear(out);
  if (!dir_path || dir_path[0] != '/') return fail(why, "", "no folder given");
  if (!name || !*name || strchr(name, '/')) return fail(why, dir_path, "no file name given");
  qm::unique_fd dir(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return fail(why, dir_path, strerror(errno));
  return pin_from(std::move(dir), dir_path, name, end, out, why);
}

bool qm_path_resolve(const char* path, qm_path_end end, std::string* out, std::string* why) {
  qm_path_pinned pinned;
  if (!qm_path_pin(path, end, &pinned, why)) {
    out->clear();
    return false;
  }
  *out = pinned.path;
  return true;
}

bool qm_path_dir_is_own(int fd, const char* path, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(why, path ? path : "", strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(why, path ? path : "", "not a folder");
  if (st.st_uid == geteuid()) return true;
  return fail(why, path ? path : "",
              "a folder of " + qm_path_owner_name(st.st_uid) + ", not of " +
                  qm_path_owner_name(geteuid()));
}

bool qm_path_file_is_own(int fd, const char* path, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(why, path ? path : "", strerror(errno));
  if (st.st_uid == geteuid()) return true;
  return fail(why, path ? path : "",
              "a file of " + qm_path_owner_name(st.st_uid) + ", not of " +
                  qm_path_owner_name(geteuid()));
}

bool qm_path_dir_trusted(const char* dir, std::string* why) {
  std::string resolved;
  if (!qm_path_resolve(dir, qm_path_end::may_be_made, &resolved, why)) {
    // A folder further down that is still missing is made by the caller: find the deepest
    // one that exists and judge the path up to it. A file in the way is judged the same: no
    // folder can be made through it, which whoever makes them reports.
    std::string probe = dir ? dir : "";
    std::string first_why = why ? *why : std::string();
    bool found = false;
    while (probe.size() > 1 && probe.find('/') != std::string::npos) {
      probe = parent_of(probe);
      std::string ignored;
      if (qm_path_resolve(probe.c_str(), qm_path_end::existing, &resolved, &ignored)) {
        // What follows is still to be made: it stays in the path, as the caller's own.
        resolved = join(resolved, std::string(dir).substr(probe.size() + (probe == "/" ? 0 : 1)));
        found = true;
        break;
      }
    }
    // Refused for a reason other than a missing folder: that reason stands.
    const bool missing = first_why.find(": no such") != std::string::npos ||
                         first_why.find(": not a folder") != std::string::npos;
    if (!found || !missing) {
      if (why) *why = first_why;
      return false;
    }
  }
  const uid_t me = geteuid();
  qm::unique_fd at(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return fail(why, "/", strerror(errno));
  std::deque<std::string> parts;
  split_into(resolved, &parts, false);
  std::string cur(1, '/');
  struct stat st;
  if (fstat(at.get(), &st) != 0) return fail(why, cur, strerror(errno));
  for (;;) {
    if (!S_ISDIR(st.st_mode)) return fail(why, cur, "not a folder");
    if (st.st_uid != 0 && st.st_uid != me)
      return fail(why, cur, "a folder of " + qm_path_owner_name(st.st_uid));
    struct stat next {};
    bool next_exists = false;
    qm::unique_fd next_fd;
    if (!parts.empty()) {
      next_fd.reset(open_dir_at(at.get(), parts.front().c_str()));
      if (next_fd) next_exists = fstat(next_fd.get(), &next) == 0;
      else if (errno != ENOENT && errno != ENOTDIR)
        return fail(why, join(cur, parts.front()), strerror(errno));
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      // Others may add names here; with the sticky bit they cannot take ours away, so the
      // folder below counts when it is the caller's own (or still to be made by the caller).
      const bool sticky_ok = (st.st_mode & S_ISVTX) && !parts.empty() &&
                             (!next_exists || next.st_uid == me);
      if (!sticky_ok) return fail(why, cur, "other users may write to it");
    }
    if (parts.empty() || !next_exists) return true;
    cur = join(cur, parts.front());
    parts.pop_front();
    at = std::move(next_fd);
    st = next;
  }
}

bool qm_path_make_dirs(const char* path, mode_t mode, std::string* why) {
  if (!path || !*path) return fail(why, "", "no folder named");
  const std::string all(path);
  // Each folder on the way in turn, from the top: a missing one is made in the folder that the
  // rules resolved for it, and the walk to the next one starts over under the same rules.
  for (size_t i = 1; i <= all.size(); ++i) {
    if (i != all.size() && all[i] != '/') continue;
    if (all[i - 1] == '/') continue;  // "//" or a trailing slash
    const std::string dir = all.substr(0, i);
    qm_path_pinned pin;
    if (!qm_path_pin(dir.c_str(), qm_path_end::may_be_made, &pin, why)) return false;
    if (pin.name.empty()) continue;  // "/"
    struct stat st;
    if (fstatat(pin.dir.get(), pin.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(why, pin.path, "not a folder");
      continue;
    }
    if (errno != ENOENT) return fail(why, pin.path, strerror(errno));
    if (mkdirat(pin.dir.get(), pin.name.c_str(), mode) != 0 && errno != EEXIST)
      return fail(why, pin.path, strerror(errno));
  }
  qm_path_pinned end;
  if (!qm_path_pin(path, qm_path_end::existing, &end, why)) return false;
  struct stat st;
  if (!end.name.empty() &&
      (fstatat(end.dir.get(), end.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
       !S_ISDIR(st.st_mode)))
    return fail(why, end.path, "not a folder");
  return true;
}

qm::unique_fd qm_path_open_own_dir(const char* path, std::string* why, std::string* resolved) {
  if (resolved) resolved->clear();
  qm_path_pinned pin;
  if (!qm_path_pin(path, qm_path_end::existing, &pin, why)) return {};
  qm::unique_fd dir(pin.name.empty() ? fcntl(pin.dir.get(), F_DUPFD_CLOEXEC, 0)
                                     : open_dir_at(pin.dir.get(), pin.name.c_str()));
  if (!dir) {
    const int e = errno;
    fail(why, pin.path, e == ENOTDIR || e == ELOOP ? "not a folder" : strerror(e),
         e == ENOENT ? ENOENT : EACCES);
    return {};
  }
  if (!qm_path_dir_is_own(dir.get(), pin.path.c_str(), why)) return {};
  if (resolved) *resolved = pin.path;
  return dir;
}

qm::unique_fd qm_path_create_temp(int dir_fd, const char* dir_path, const std::string& base,
                                  mode_t mode, std::string* name, std::string* why) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[8];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      fail(why, dir_path ? dir_path : "", strerror(errno));
      return {};
    }
    std::string n = base;
    for (unsigned char c : r) n += kChars[c % (sizeof kChars - 1)];
    qm::unique_fd fd(
        openat(dir_fd, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) {
      *name = n;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  fail(why, dir_path ? dir_path : "", std::string("cannot make a file here: ") + strerror(errno));
  name->clear();
  return {};
}
