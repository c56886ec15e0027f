#include "platform/path_rules.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <string.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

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

// A failure of the system rather than a refusal: the system's words, and its errno kept.
bool failed(std::string* why, const std::string& path) {
  const int err = errno;
  return fail(why, path, strerror(err), err);
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path == "." ? std::string("..") : std::string(".");
  return slash == 0 ? std::string("/") : path.substr(0, slash);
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

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool qm_path_link_followable(const struct stat& link, const struct stat& dir) {
  return link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

bool qm_path_step_allowed(uid_t from, uid_t to) {
  return from == 0 || from == geteuid() || from == to;
}

bool qm_path_step_into_allowed(uid_t from, uid_t to) {
  const uid_t me = geteuid();
  return qm_path_step_allowed(from, to) || (me != 0 && to == me);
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

std::string kind_of(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? "a folder" : S_ISLNK(st.st_mode) ? "a symbolic link" : "a file";
}

std::atomic<void (*)(int, const char*)> make_hook{nullptr};

// Makes the folder `name` in the held folder `dir` (at `dir_path`) and opens it without
// following anything. A name that stood there already, or that someone else took between a look
// and the mkdirat, is used only as a folder of the caller's own: another user's folder there is
// refused with its owner named (errno EACCES), anything but a folder too (ENOTDIR).
qm::unique_fd make_own(int dir, const std::string& dir_path, const std::string& name, mode_t mode,
                       struct stat* st, std::string* why, bool* created = nullptr) {
  const std::string here = join(dir_path, name);
  if (auto hook = make_hook.load()) hook(dir, name.c_str());
  const bool made = mkdirat(dir, name.c_str(), mode) == 0;
  if (created) *created = made;
  if (!made && errno != EEXIST) {
    failed(why, here);
    return {};
  }
  qm::unique_fd fd(openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || fstat(fd.get(), st) != 0) {
    failed(why, here);
    return {};
  }
  if (S_ISLNK(st->st_mode)) {
    fail(why, here, "a symbolic link of " + qm_path_owner_name(st->st_uid) +
                        " where a folder was to be made: not followed");
    return {};
  }
  if (!S_ISDIR(st->st_mode)) {
    fail(why, here, "not a folder", ENOTDIR);
    return {};
  }
  if (st->st_uid != geteuid()) {
    fail(why, here, "a folder of " + qm_path_owner_name(st->st_uid) + ", not of " +
                        qm_path_owner_name(geteuid()) + ", stands where a folder was to be made");
    return {};
  }
  return fd;
}

// What one walk is asked for.
struct request {
  qm_path_end end = qm_path_end::existing;
  bool enter_last = false;  // the last component is a folder to enter (and judge)
  bool make = false;        // missing folders are made on the way (mode below)
  mode_t mode = 0700;
  bool stop_at_missing = false;  // stop at the deepest existing folder (a trust check)
  qm_path_links links = qm_path_links::by_rule;
};

// Where a walk ended: the folder it holds (O_PATH) and the name in it that the path ends with
// ("" when the walk ended in the folder itself). With stop_at_missing, `rest` holds the
// components below `dir` that are still missing.
struct result {
  qm::unique_fd dir;
  struct stat dir_st {};
  std::string dir_path;
  std::string name;
  std::string rest;
};

// One walk, component by component, from a held folder. Every object met is opened with
// O_PATH|O_NOFOLLOW and judged by what fstat says of that very descriptor, so that nothing
// swapped in between a look and a use is ever followed: a link's text is read from the link
// that was judged.
class walker {
 public:
  walker(const request& r, std::string* why) : r_(r), why_(why), me_(geteuid()) {}

  bool start(qm::unique_fd dir, std::string path) {
    dir_ = std::move(dir);
    cur_ = std::move(path);
    if (!dir_ || fstat(dir_.get(), &st_) != 0) return failed(why_, cur_);
    return true;
  }

  bool run(const std::string& path, result* out);

 private:
  // A link met on the way whose target is being walked: where it ends is judged against its
  // owner once the walk has taken every component of the target.
  struct pending {
    uid_t owner;
    size_t ends_at;  // the number of components left when its target is used up
    std::string path;
    std::string target;
  };

  bool open_at(const std::string& name, qm::unique_fd* fd, struct stat* st);
  bool follow(qm::unique_fd link, const struct stat& st, const std::string& here);
  bool enter(qm::unique_fd next, const struct stat& st, const std::string& here, bool made);
  bool up();
  bool settle(const struct stat& at, const std::string& at_path);
  bool foreign_pending() const;
  std::string leads_to(const pending& p) const {
    return p.target[0] == '/' ? p.target : join(parent_of(p.path), p.target);
  }

  const request& r_;
  std::string* why_;
  const uid_t me_;
  qm::unique_fd dir_;
  struct stat st_ {};
  std::string cur_;
  std::deque<std::string> todo_;
  std::vector<pending> links_;
  int followed_ = 0;
};

bool walker::open_at(const std::string& name, qm::unique_fd* fd, struct stat* st) {
  fd->reset(openat(dir_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!*fd) return false;
  if (fstat(fd->get(), st) != 0) {
    fd->reset();
    return false;
  }
  return true;
}

// Judges where every link whose target is used up ends: at `at` (a folder entered, or the
// file or folder the path ends with).
bool walker::settle(const struct stat& at, const std::string& at_path) {
  while (!links_.empty() && links_.back().ends_at >= todo_.size()) {
    const pending& p = links_.back();
    if (!qm_path_step_allowed(p.owner, at.st_uid))
      return fail(why_, p.path,
                  "a symbolic link of " + qm_path_owner_name(p.owner) + " that leads to " +
                      kind_of(at) + " of " + qm_path_owner_name(at.st_uid) +
                      ": not followed; it leads to " + at_path);
    links_.pop_back();
  }
  return true;
}

bool walker::foreign_pending() const {
  for (const pending& p : links_)
    if (p.owner != me_) return true;
  return false;
}

bool walker::follow(qm::unique_fd link, const struct stat& st, const std::string& here) {
  char target[PATH_MAX];
  const ssize_t n = readlinkat(link.get(), "", target, sizeof target - 1);
  if (n <= 0) return fail(why_, here, n == 0 ? "an empty symbolic link" : strerror(errno));
  target[n] = '\0';
  const pending p{st.st_uid, todo_.size(), here, target};
  const std::string refused = "; it leads to " + leads_to(p);
  if (r_.links == qm_path_links::refuse)
    return fail(why_, here, "a symbolic link, which is not followed here" + refused);
  if (!qm_path_link_followable(st, st_))
    return fail(why_, here,
                "a symbolic link of " + qm_path_owner_name(st.st_uid) + " in a folder of " +
                    qm_path_owner_name(st_.st_uid) + ": not followed" + refused);
  if (!qm_path_step_into_allowed(st_.st_uid, st.st_uid))
    return fail(why_, here,
                "a symbolic link of " + qm_path_owner_name(st.st_uid) + " in a folder of " +
                    qm_path_owner_name(st_.st_uid) + ": not followed" + refused);
  if (++followed_ > kMaxLinks) return fail(why_, here, "too many symbolic links");
  links_.push_back(p);
  if (target[0] == '/') {
    // Starting over at "/" is no step of its own: where the target ends is what is judged.
    qm::unique_fd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat rst;
    if (!root || fstat(root.get(), &rst) != 0) return failed(why_, "/");
    dir_ = std::move(root);
    st_ = rst;
    cur_.assign(1, '/');
  }
  split_into(target, &todo_, true);
  return settle(st_, cur_);  // a target of "/" or "." ends where it starts
}

bool walker::enter(qm::unique_fd next, const struct stat& st, const std::string& here, bool made) {
  if (!S_ISDIR(st.st_mode)) return fail(why_, here, "not a folder", ENOTDIR);
  // A folder this walk has just made is the caller's own, whoever holds it.
  if (!(made && st.st_uid == me_) && !qm_path_step_into_allowed(st_.st_uid, st.st_uid))
    return fail(why_, here,
                "a folder of " + qm_path_owner_name(st.st_uid) + " in a folder of " +
                    qm_path_owner_name(st_.st_uid) + ": not entered");
  dir_ = std::move(next);
  st_ = st;
  cur_ = here;
  return settle(st_, cur_);
}

bool walker::up() {
  qm::unique_fd parent(openat(dir_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!parent || fstat(parent.get(), &st) != 0) return failed(why_, cur_);
  // ".." is judged by the folder it leads up to: whoever could move this folder chose it.
  if (!qm_path_step_allowed(st_.st_uid, st.st_uid))
    return fail(why_, join(cur_, ".."),
                "leads from a folder of " + qm_path_owner_name(st_.st_uid) + " up to a folder of " +
                    qm_path_owner_name(st.st_uid) + ": not followed");
  dir_ = std::move(parent);
  st_ = st;
  cur_ = parent_of(cur_);
  return settle(st_, cur_);
}

bool walker::run(const std::string& path, result* out) {
  split_into(path, &todo_, false);
  while (!todo_.empty()) {
    const std::string name = todo_.front();
    todo_.pop_front();
    const bool last = todo_.empty() && !r_.enter_last;
    if (name == ".") {
      if (!settle(st_, cur_)) return false;
      continue;
    }
    if (name == "..") {
      if (!up()) return false;
      continue;
    }
    const std::string here = join(cur_, name);
    qm::unique_fd fd;
    struct stat st;
    bool made = false;
    if (!open_at(name, &fd, &st)) {
      if (errno != ENOENT) return failed(why_, here);
      if (last && r_.end == qm_path_end::may_be_made) {
        if (foreign_pending())
          return fail(why_, here, "named by a symbolic link of another user that leads nowhere; "
                                  "nothing is made through it");
        if (!settle(st_, cur_)) return false;  // what is made goes into this folder
        out->name = name;
        break;
      }
      if (r_.stop_at_missing && !last) {
        if (foreign_pending())
          return fail(why_, here, "named by a symbolic link of another user that leads nowhere; "
                                  "nothing is made through it");
        std::string rest = name;
        for (const std::string& more : todo_) {
          if (more == "..") return fail(why_, here, "no such folder", ENOENT);
          if (more != ".") rest += "/" + more;
        }
        out->rest = rest;
        todo_.clear();
        break;
      }
      if (!r_.make || last) return fail(why_, here, last ? "no such file" : "no such folder", ENOENT);
      if (foreign_pending())
        return fail(why_, here, "where a symbolic link of another user leads: nothing is made "
                                "through it");
      // One that appeared since the look is judged as any folder met (below), and only when
      // it is the caller's own.
      fd = make_own(dir_.get(), cur_, name, r_.mode, &st, why_, &made);
      if (!fd) return false;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!follow(std::move(fd), st, here)) return false;
      continue;
    }
    if (last) {
      // The path's own name: handed back unjudged, but for a link's target that ends here.
      if (!settle(st, here)) return false;
      out->name = name;
      break;
    }
    if (!S_ISDIR(st.st_mode) && r_.stop_at_missing) {
      // No folder can be made through a file: whoever makes them reports it.
      std::string rest = name;
      for (const std::string& more : todo_) rest += "/" + more;
      out->rest = rest;
      todo_.clear();
      break;
    }
    if (!enter(std::move(fd), st, here, made)) return false;
  }
  if (!r_.enter_last && out->name.empty() && out->rest.empty() && cur_ != "/") {
    // The path ends in a folder ("/", ".", ".." or a trailing "/."): it is named by its parent.
    qm::unique_fd parent(openat(dir_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent || fstat(parent.get(), &st_) != 0) return failed(why_, cur_);
    out->name = cur_.substr(cur_.rfind('/') + 1);
    dir_ = std::move(parent);
    cur_ = parent_of(cur_);
  }
  out->dir = std::move(dir_);
  out->dir_st = st_;
  out->dir_path = cur_;
  return true;
}

// A walk of `path` from "/" or from the working folder.
bool walk(const char* path, const request& r, result* out, std::string* why) {
  if (!path || !*path) return fail(why, "", "no path given");
  std::string cur;
  qm::unique_fd dir;
  if (path[0] == '/') {
    cur.assign(1, '/');  // (not = "/": g++ 12 warns of an overlap that cannot happen)
    dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else {
    char wd[PATH_MAX];
    cur = getcwd(wd, sizeof wd) && wd[0] == '/' ? wd : ".";
    dir.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  walker w(r, why);
  return w.start(std::move(dir), std::move(cur)) && w.run(path, out);
}

void clear(qm_path_pinned* out) {
  out->dir.reset();
  out->name.clear();
  out->path.clear();
}

bool pinned_from(result& r, qm_path_pinned* out) {
  out->dir = std::move(r.dir);
  out->name = r.name;
  out->path = r.name.empty() ? r.dir_path : join(r.dir_path, r.name);
  return true;
}

// The folder a walk ended in, reopened with `flags` unless O_PATH will do.
qm::unique_fd reopened(result& r, int flags, std::string* why) {
  if ((flags & O_PATH) != 0) return std::move(r.dir);
  qm::unique_fd fd(openat(r.dir.get(), ".", flags | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !same_file(st, r.dir_st)) {
    fail(why, r.dir_path, strerror(errno ? errno : ESTALE));
    return {};
  }
  return fd;
}

}  // namespace

bool qm_path_pin(const char* path, qm_path_end end, qm_path_pinned* out, std::string* why) {
  clear(out);
  request r;
  r.end = end;
  result res;
  return walk(path, r, &res, why) && pinned_from(res, out);
}

bool qm_path_pin_at(int dir_fd, const char* dir_path, const char* name, qm_path_end end,
                    qm_path_pinned* out, std::string* why) {
  clear(out);
  if (!dir_path || dir_path[0] != '/') return fail(why, "", "no folder given");
  if (!name || !*name || strchr(name, '/')) return fail(why, dir_path, "no file name given");
  request r;
  r.end = end;
  result res;
  walker w(r, why);
  return w.start(qm::unique_fd(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)), dir_path) &&
         w.run(name, &res) && pinned_from(res, out);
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

qm::unique_fd qm_path_open_dir(const char* path, std::string* why, std::string* resolved,
                               int flags, qm_path_links links) {
  if (resolved) resolved->clear();
  request r;
  r.enter_last = true;
  r.links = links;
  result res;
  if (!walk(path, r, &res, why)) return {};
  qm::unique_fd fd = reopened(res, flags, why);
  if (fd && resolved) *resolved = res.dir_path;
  return fd;
}

qm::unique_fd qm_path_open_own_dir(const char* path, std::string* why, std::string* resolved,
                                   int flags) {
  std::string at;
  qm::unique_fd dir = qm_path_open_dir(path, why, &at, flags);
  if (!dir || !qm_path_dir_is_own(dir.get(), at.c_str(), why)) return {};
  if (resolved) *resolved = at;
  return dir;
}

bool qm_path_dir_is_own(int fd, const char* path, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(why, path ? path : "", strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(why, path ? path : "", "not a folder", ENOTDIR);
  if (st.st_uid == geteuid()) return true;
  return fail(why, path ? path : "",
              "a folder of " + qm_path_owner_name(st.st_uid) + ", not of " +
                  qm_path_owner_name(geteuid()));
}

bool qm_path_private_mode(const struct stat& st, mode_t perms) {
  const mode_t ignored = S_ISDIR(st.st_mode) ? mode_t(S_ISGID) : mode_t(0);
  return (st.st_mode & 07777 & ~ignored) == perms;
}

bool qm_path_file_adoptable(int fd, const char* path, std::string* why) {
  struct stat st;
  const std::string shown = path ? path : "";
  if (fstat(fd, &st) != 0) return fail(why, shown, strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(why, shown, "not a regular file");
  if (st.st_uid != geteuid())
    return fail(why, shown,
                "a file of " + qm_path_owner_name(st.st_uid) + ", not of " +
                    qm_path_owner_name(geteuid()));
  if (st.st_nlink != 1)
    return fail(why, shown,
                "a file with " + std::to_string(st.st_nlink) +
                    " names (a hard link), which another name could stand for");
  return true;
}

namespace {

// Every folder from `at` (at `path`) up to "/" belongs to root or the caller and nobody else
// may write it, but for a sticky folder above one that is root's or the caller's (`below`: the
// folder below `at` is such a one, or is still to be made by the caller). Judged from the held
// folder up, folder by folder as they stand on the disk, so that what is judged is where the
// links led and not the text that named it.
bool trusted_up(qm::unique_fd at, struct stat st, std::string path, bool below, std::string* why) {
  const uid_t me = geteuid();
  for (;;) {
    if (!S_ISDIR(st.st_mode)) return fail(why, path, "not a folder", ENOTDIR);
    if (st.st_uid != 0 && st.st_uid != me)
      return fail(why, path, "a folder of " + qm_path_owner_name(st.st_uid));
    // Others may add names here; with the sticky bit they cannot take away or rename the
    // folder below, which is root's or the caller's (or still to be made by the caller).
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !((st.st_mode & S_ISVTX) && below))
      return fail(why, path, "other users may write to it");
    qm::unique_fd up(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat ust;
    if (!up || fstat(up.get(), &ust) != 0) return failed(why, path);
    if (same_file(ust, st)) return true;  // "/"
    at = std::move(up);
    st = ust;
    path = parent_of(path);
    below = true;
  }
}

}  // namespace

void qm_path_set_make_hook(void (*hook)(int dir_fd, const char* name)) { make_hook = hook; }

bool qm_path_dir_trusted(const char* dir, std::string* why) {
  request r;
  r.enter_last = true;
  r.stop_at_missing = true;
  result res;
  if (!walk(dir, r, &res, why)) return false;
  return trusted_up(std::move(res.dir), res.dir_st, res.dir_path, !res.rest.empty(), why);
}

namespace {

// The walk of qm_path_make_trusted_dir. With `own_last`, the folder at `path` is one the caller
// keeps its own files in: it must be the caller's own, and others may write to it (a shared
// sticky folder of its own, say); every folder above it is judged as trusted.
qm::unique_fd make_trusted(const char* path, mode_t mode, std::string* why, std::string* resolved,
                           bool own_last) {
  if (resolved) resolved->clear();
  request r;
  r.enter_last = true;
  r.stop_at_missing = true;
  result res;
  if (!walk(path, r, &res, why)) return {};
  if (own_last && res.rest.empty()) {
    // It stands already: the caller's own, below trusted folders.
    if (!qm_path_dir_is_own(res.dir.get(), res.dir_path.c_str(), why)) return {};
    qm::unique_fd up(openat(res.dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat ust;
    if (!up || fstat(up.get(), &ust) != 0) {
      failed(why, res.dir_path);
      return {};
    }
    if (!same_file(ust, res.dir_st) &&
        !trusted_up(std::move(up), ust, parent_of(res.dir_path), true, why))
      return {};
    if (resolved) *resolved = res.dir_path;
    return std::move(res.dir);
  }
  {
    qm::unique_fd up(fcntl(res.dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!up) {
      failed(why, res.dir_path);
      return {};
    }
    if (!trusted_up(std::move(up), res.dir_st, res.dir_path, !res.rest.empty(), why)) return {};
  }
  // What was missing is made below the held folder, one folder at a time, each the caller's own:
  // nothing another user made under one of those names in the meantime is entered.
  qm::unique_fd dir = std::move(res.dir);
  std::string at = res.dir_path;
  std::deque<std::string> rest;
  split_into(res.rest, &rest, false);
  for (const std::string& name : rest) {
    struct stat st;
    qm::unique_fd next = make_own(dir.get(), at, name, mode, &st, why);
    if (!next) return {};
    dir = std::move(next);
    at = join(at, name);
  }
  if (resolved) *resolved = at;
  return dir;
}

}  // namespace

qm::unique_fd qm_path_make_trusted_dir(const char* path, mode_t mode, std::string* why,
                                       std::string* resolved) {
  return make_trusted(path, mode, why, resolved, false);
}

namespace {

request making(mode_t mode) {
  request r;
  r.enter_last = true;
  r.make = true;
  r.mode = mode;
  return r;
}

qm::unique_fd made(result& res, bool own, std::string* resolved, std::string* why) {
  if (own && !qm_path_dir_is_own(res.dir.get(), res.dir_path.c_str(), why)) return {};
  if (resolved) *resolved = res.dir_path;
  return std::move(res.dir);
}

}  // namespace

qm::unique_fd qm_path_make_dir(const char* path, mode_t mode, std::string* why,
                               std::string* resolved, bool own) {
  if (resolved) resolved->clear();
  if (!path || !*path) {
    fail(why, "", "no folder named");
    return {};
  }
  // Root keeps its own files only below trusted folders (see qm_path_dir_trusted): what is
  // missing of them is made as its own, never entered when another user made it first.
  if (own && geteuid() == 0) return make_trusted(path, mode, why, resolved, true);
  const request r = making(mode);
  result res;
  if (!walk(path, r, &res, why)) return {};
  return made(res, own, resolved, why);
}

qm::unique_fd qm_path_make_dir_at(int dir_fd, const char* dir_path, const char* rel, mode_t mode,
                                  std::string* why, std::string* resolved, bool own) {
  if (resolved) resolved->clear();
  if (!dir_path || dir_path[0] != '/' || !rel || !*rel || rel[0] == '/') {
    fail(why, dir_path ? dir_path : "", "no folder named");
    return {};
  }
  const request r = making(mode);
  result res;
  walker w(r, why);
  if (!w.start(qm::unique_fd(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)), dir_path) || !w.run(rel, &res))
    return {};
  return made(res, own, resolved, why);
}

bool qm_path_make_dirs(const char* path, mode_t mode, std::string* why) {
  return bool(qm_path_make_dir(path, mode, why));
}

namespace {

// openat2 with `resolve`; -1 with ENOSYS where the kernel (or a filter in front of it) has none.
int open2(int dir_fd, const char* path, int flags, uint64_t resolve) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = uint64_t(flags);
  how.resolve = resolve;
  // EAGAIN: a rename elsewhere raced the lookup; it is tried again a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const long fd = syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return int(fd);
  }
  return -1;
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

int qm_path_open_beneath(int dir_fd, const char* rel, int flags) {
  if (!rel || !*rel || rel[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  flags |= O_NOFOLLOW | O_CLOEXEC;
  const int fd = open2(dir_fd, rel, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != EAGAIN)) return fd;
  // No openat2: the same one component at a time.
  std::deque<std::string> parts;
  split_into(rel, &parts, false);
  qm::unique_fd dir(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  while (dir && parts.size() > 1) {
    const std::string name = parts.front();
    parts.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      errno = EXDEV;
      return -1;
    }
    dir.reset(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (dir && fstat(dir.get(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return -1;
    }
  }
  if (!dir) return -1;
  if (parts.empty() || parts.front() == "..") {
    errno = parts.empty() ? EISDIR : EXDEV;
    return -1;
  }
  return openat(dir.get(), parts.front().c_str(), flags);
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
