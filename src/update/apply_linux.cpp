// Applies a verified ".deb": unpack it beside the artifact (the tree gets the caller's owner,
// whatever the archive says), check the unpacked installation against its signed manifest and
// the package's declared name and version, copy it into a fresh stage next to the installed one
// (whose record tells every user that an update holds the installation), check the copy again
// and run its programs once from there (each within a time limit). Everything root runs lies
// where only the caller may change it: the stage and every folder of the staged tree are the
// caller's alone, and the installation's own owner, group and mode go to the new top folder
// only once the swap script has accepted it. Last, the swap script starts, which exchanges the
// installation with the staged one (or has the package manager install it), checks the
// installed programs and rolls back when they fail. No other program is looked at or asked
// anything: every window of the installation watches it and restarts itself.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/path_rules.h"
#include "platform/raii.h"
#include "update/internal.h"

namespace {

constexpr size_t kMaxPath = 4096;
constexpr const char* kPrefixName = "/quaymarten";
constexpr const char* kFailed =
    "The update could not be mounted, verified or staged. Check signing and folder permissions.";
// apt-get's dry run of the package (it reads the package lists).
constexpr uint32_t kSimulateLimitMs = 120000;
constexpr uint32_t kHelperLimitMs = 30000;
constexpr const char* kHelperAnswer = "quaymarten-update-step 2\n";
// How long the script may take to take over the installation's hold from the caller.
constexpr uint64_t kScriptHoldMs = 10000;

// The programs of an installation, each run once from the stage with arguments that make it
// start, do nothing of consequence and end with 0: a package whose programs cannot load (a
// missing library, a wrong architecture) is refused before anything moves. The native host
// reads its standard input, which is the null device here, and ends at its end.
constexpr const char* kProgramChecks[][2] = {
    {"/bin/quaymarten", "version"},
    {"/bin/quaymarten-gui", "--snapshot"},
    {"/bin/quaymarten-native-host", nullptr},
};

// An update refused for what its package holds: the file or folder and the cause.
std::string refused(const std::string& why) {
  return "The update was refused: in the new version, " + why + ".";
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The installed prefix must be a real directory now: a missing or linked one would only be
// found by the script after the caller had already been told to quit.
bool prefix_ok(const std::string& p) {
  if (p.size() < 5 || p[0] != '/' || !ends_with(p, kPrefixName) || p.size() == strlen(kPrefixName))
    return false;
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The value of "Field: value" in dpkg-deb's field output.
std::string field(const char* text, const char* name) {
  const std::string t = text;
  const std::string head = std::string(name) + ": ";
  size_t pos = 0;
  while (pos < t.size()) {
    size_t end = t.find('\n', pos);
    if (end == std::string::npos) end = t.size();
    if (t.compare(pos, head.size(), head) == 0)
      return t.substr(pos + head.size(), end - pos - head.size());
    pos = end + 1;
  }
  return {};
}

// mktemp's answer: the template with its six placeholders filled by letters or digits.
bool stage_ok(const std::string& stage, const std::string& templ) {
  if (stage.size() != templ.size() ||
      stage.compare(0, templ.size() - 6, templ, 0, templ.size() - 6))
    return false;
  for (size_t i = templ.size() - 6; i < stage.size(); ++i)
    if (!isalnum(static_cast<unsigned char>(stage[i]))) return false;
  return true;
}

bool in_groups(gid_t gid) {
  if (gid == getegid()) return true;
  gid_t groups[256];
  const int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return false;
}

std::string group_name(gid_t gid) {
  group gr{};
  group* found = nullptr;
  char buf[4096];
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found && found->gr_name[0])
    return found->gr_name;
  return std::to_string(gid);
}

// The system's words for err, as they go inside a sentence ("permission denied").
std::string lower_error(int err) {
  std::string text = strerror(err);
  if (!text.empty()) text[0] = char(tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Copies the program at `from` into the folder open at dir_fd as `name` (mode 0700). A program
// this user cannot read leaves why in `*why` ("cannot read PROGRAM as USER: REASON"), since a
// program that is there for one user may not be for another (a folder on its way only its
// owner may enter).
bool copy_program(const std::string& from, int dir_fd, const char* name, std::string* why) {
  qm::unique_fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    const int err = errno;  // before the name lookup
    *why = "cannot read " + from + " as " + qm_path_owner_name(geteuid()) + ": " + lower_error(err);
    return false;
  }
  struct stat st {};
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  qm::unique_fd out(openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out) return false;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
  return fchmod(out.get(), 0700) == 0 && close(out.release()) == 0;
}

// A folder below the one open at dir_fd (itself included, `rel` its path in the package) that
// others than its owner may write, with what is wrong with it in `why`.
bool folder_open_to_others(int dir_fd, const std::string& rel, int depth, std::string* why) {
  struct stat st {};
  if (depth > 64 || fstat(dir_fd, &st) != 0) {
    *why = rel + " cannot be read";
    return true;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *why = "its folder " + rel + " may be written by others than its owner (mode " + mode +
           "), and the package manager would install it so";
    return true;
  }
  const int copy = dup(dir_fd);
  DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
  if (!d) {
    if (copy >= 0) close(copy);
    *why = rel + " cannot be read";
    return true;
  }
  bool open_to_others = false;
  while (const dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    qm::unique_fd sub(openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub && folder_open_to_others(sub.get(), rel + e->d_name + "/", depth + 1, why)) {
      open_to_others = true;
      break;
    }
  }
  closedir(d);
  return open_to_others;
}

// "" when no folder of the unpacked package at root is open to others; else why.
std::string writable_by_others(const std::string& root) {
  qm::unique_fd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string why;
  if (!fd) return "its unpacked files cannot be read";
  return folder_open_to_others(fd.get(), "/", 0, &why) ? why : std::string();
}

class Apply {
 public:
  Apply(qm_update_runner_fn fn, void* ctx, const qm_update_install_options* options,
        std::string artifact, std::string version, std::string installed, char* message,
        size_t message_size)
      : run_{fn, ctx},
        options_(options ? *options : qm_update_install_options{}),
        artifact_(std::move(artifact)),
        version_(std::move(version)),
        installed_(std::move(installed)),
        message_(message),
        message_size_(message ? message_size : 0) {
    work_ = artifact_.substr(0, artifact_.rfind('/'));
    mount_ = work_ + "/mount";
    mounted_ = mount_ + "/opt/quaymarten";
    parent_ = installed_.substr(0, installed_.size() - strlen(kPrefixName));
    templ_ = parent_ + "/.quaymarten-update.XXXXXX";
    if (parent_.empty()) parent_.assign(1, '/');  // (not = "/": g++ 12 warns falsely)
  }

  bool paths_fit() const {
    for (const std::string* p : {&work_, &mount_, &mounted_, &installed_, &templ_})
      if (p->size() + 64 >= kMaxPath || p->find('\n') != std::string::npos) return false;
    return true;
  }

  int go();

 private:
  int fail(const std::string& why = kFailed);
  void say(const std::string& text) {
    if (message_size_) snprintf(message_, message_size_, "%s", text.c_str());
  }
  bool stopped() const { return qm::update::stop_asked(); }
  // A shared lock on a folder of this attempt, held until the process ends (or the attempt
  // fails): a sweep meanwhile leaves it alone.
  void hold(const std::string& dir) {
    qm::unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd && flock(fd.get(), LOCK_SH) == 0) held().push_back(std::move(fd));
  }
  static std::vector<qm::unique_fd>& held() {
    static std::vector<qm::unique_fd> fds;
    return fds;
  }
  bool package_ok() {
    char out[kMaxPath];
    return run_({"/usr/bin/dpkg-deb", "-f", artifact_, "Package", "Version"}, 0, out, sizeof out) ==
               0 &&
           field(out, "Package") == "quaymarten" && field(out, "Version") == version_;
  }
  // Why writing into `folder` failed, once a step that writes there failed: no space, not
  // allowed, or the verification's own message.
  std::string write_failure(const std::string& folder) const {
    if (access(folder.c_str(), W_OK | X_OK) != 0)
      return "The update could not be staged: " + qm::update::write_cause(errno, folder) + ".";
    struct statvfs fs {};
    struct stat st {};
    const uint64_t need = stat(artifact_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (statvfs(folder.c_str(), &fs) == 0 &&
        static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < std::max<uint64_t>(need, 1 << 20))
      return "The update could not be staged: " + qm::update::write_cause(ENOSPC, folder) + ".";
    return kFailed;
  }
  bool stage_record(const std::function<void(qm::update::update_state&)>& change) {
    return stage_fd_ && qm::update::state_change(stage_fd_.get(), change);
  }
  bool may_give_top_folder(const struct stat& was);
  bool installable();
  bool start_script(const char* mode);

  qm::update::runner run_;
  qm_update_install_options options_;
  std::string artifact_, version_, installed_, work_, mount_, mounted_, parent_, templ_, stage_;
  qm::unique_fd stage_fd_;
  std::string why_;  // why the package manager cannot install it
  char* message_;
  size_t message_size_;
  bool packaged_ = false;
  bool unpacked_ = false;
};

int Apply::fail(const std::string& why) {
  // Windows waiting for the update see its final word at once.
  stage_record([](qm::update::update_state& s) { s.word = qm::update::kWordUnchanged; });
  if (!stage_.empty()) run_({"/bin/rm", "-rf", stage_});
  if (unpacked_) run_({"/bin/rm", "-rf", mount_});
  if (packaged_) run_({"/bin/rm", "-rf", work_ + "/previous.deb", work_ + "/apt"});
  unlink((work_ + "/helper").c_str());
  unlink((work_ + "/stage").c_str());
  say(why);
  stage_fd_.reset();
  held().clear();
  return QM_UPDATE_APPLY_FAILED;
}

int Apply::go() {
  if (message_size_) message_[0] = '\0';
  packaged_ = qm::update::package_owned(installed_, run_);
  if (packaged_ && geteuid() != 0) {
    say(QM_UPDATE_PACKAGED_MESSAGE);
    return QM_UPDATE_APPLY_FAILED;
  }
  // An administrator who holds the package keeps its version on purpose: the update does not
  // override that choice (apt-get would refuse it half-way in any case).
  qm::update::package_status pkg;
  if (packaged_ && qm::update::package_query(run_, &pkg) && pkg.held()) {
    say("The update cannot be installed: quaymarten is held at its installed version in the "
        "package manager (`apt-mark hold`). Run `sudo apt-mark unhold quaymarten` to let it be "
        "updated.");
    return QM_UPDATE_APPLY_FAILED;
  }
  // The stage beside the installation is a work folder of the update like its attempt folder:
  // nobody but root and the caller may change the folders that lead to it.
  std::string why;
  if (!qm_path_dir_trusted(parent_.c_str(), &why)) {
    say("The update cannot be staged beside " + installed_ + " (" + why + ").");
    return QM_UPDATE_APPLY_FAILED;
  }
  struct stat was {};
  if (lstat(installed_.c_str(), &was) != 0) return QM_UPDATE_APPLY_FAILED;
  if (!packaged_ && !may_give_top_folder(was)) return QM_UPDATE_APPLY_FAILED;
  hold(work_);
  if (stopped()) return fail();
  if (run_({"/bin/mkdir", "-m", "700", mount_}) != 0) return fail(write_failure(work_));
  unpacked_ = true;
  if (stopped()) return fail();
  if (run_({"/usr/bin/dpkg-deb", "-x", artifact_, mount_}) != 0) return fail(write_failure(mount_));
  if (stopped()) return fail();
  if (!qm::update::verify_tree(mounted_.c_str(), &why)) return fail(refused(why));
  if (!package_ok()) return fail();
  // The package manager installs folders as the archive has them: one that others may write
  // would let them change what root installs and runs.
  if (packaged_ && !(why = writable_by_others(mount_)).empty()) return fail(refused(why));
  // What the archive says about owners and folder modes is not kept: a folder another user
  // could write to would let that user change what root runs and installs.
  if (stopped() || !qm::update::own_tree(mount_, &why)) return fail();
  char out[kMaxPath];
  if (stopped()) return fail();
  if (run_({"/usr/bin/mktemp", "-d", templ_}, 0, out, sizeof out) != 0)
    return fail(write_failure(parent_));
  const std::string first(out, strcspn(out, "\r\n"));
  if (!stage_ok(first, templ_)) return fail();  // never delete a path we did not expect
  stage_ = first;
  hold(stage_);
  // The attempt notes its stage: a sweep of attempts leaves the packages a stage may need.
  {
    qm::unique_fd note(open((work_ + "/stage").c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    const std::string text = stage_;
    if (!note || write(note.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return fail(write_failure(work_));
  }
  stage_fd_.reset(open(stage_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Others may read the record in it (and nothing else): windows wait on it.
  qm::unique_fd parent_fd(open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  qm::update::update_state state;
  state.mode = packaged_ ? "package" : "swap";
  state.prefix = installed_;
  state.uid = geteuid();
  state.old_tree = parent_fd ? qm::update::tree_at(parent_fd.get(), kPrefixName + 1)
                             : qm::update::tree_id{};
  state.top = {was.st_uid, was.st_gid, static_cast<uint32_t>(was.st_mode & 07777)};
  state.work = work_;
  state.holders.push_back(qm::update::holder_of(getpid()));
  state.word = qm::update::kWordStaging;
  if (!stage_fd_ || fchmod(stage_fd_.get(), 0711) != 0 ||
      !qm::update::state_write(stage_fd_.get(), &state))
    return fail(write_failure(parent_));
  const std::string staged = stage_ + kPrefixName;
  if (stopped()) return fail();
  if (run_({"/bin/cp", "-a", mounted_, staged}) != 0) return fail(write_failure(parent_));
  if (stopped()) return fail();
  if (!qm::update::verify_tree(staged.c_str(), &why)) return fail(refused(why));
  if (!package_ok()) return fail();
  if (!stage_record([&](qm::update::update_state& s) {
        s.new_tree = qm::update::tree_at(stage_fd_.get(), kPrefixName + 1);
      }))
    return fail(write_failure(stage_));
  const uint32_t limit = qm::update::time_limits().check_limit_ms;
  for (const auto& check : kProgramChecks) {
    std::vector<std::string> argv = {staged + check[0]};
    if (check[1]) argv.push_back(check[1]);
    if (stopped()) return fail();
    const uint64_t began = qm::update::now_ms();
    if (run_(argv, limit, out, sizeof out) != 0) {
      if (stopped()) return fail();
      if (qm::update::now_ms() - began >= limit) {
        std::string program = std::string(check[0] + 5) + (check[1] ? std::string(" ") + check[1] : "");
        return fail("The update was refused: the new version's " + program +
                    " did not end within " + std::to_string(limit / 1000) + " s.");
      }
      return fail();
    }
  }
  if (packaged_ && (stopped() || !installable())) return fail(why_.empty() ? kFailed : why_);
  // The script's helper: this version's `quaymarten`, kept in the attempt folder so that what
  // happens to the installation does not change it.
  qm::unique_fd work_fd(open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const std::string helper = qm::update::helper_program();
  std::string unreadable;
  if (stopped() || helper.empty() || !work_fd ||
      !copy_program(helper, work_fd.get(), "helper", &unreadable) ||
      run_({work_ + "/helper", "update-step", "version"}, kHelperLimitMs, out, sizeof out) != 0 ||
      strcmp(out, kHelperAnswer) != 0)
    return fail("The update could not be started: " +
                (!unreadable.empty() ? unreadable
                                     : (helper.empty() ? std::string("no") : helper) +
                                           " is no program this update can run") +
                ".");
  if (!stage_record([](qm::update::update_state& s) { s.word = qm::update::kWordStarting; }))
    return fail(write_failure(stage_));
  if (stopped() || !start_script(packaged_ ? "package" : "swap")) return fail();
  return QM_UPDATE_INSTALLER_STARTED;
}

// The new installation takes the place of the old one whole: once accepted, its top folder
// gets the owner, group and mode the old one had (a folder a group shares stays the group's).
// The update is refused before anything happens when the caller may not give them.
bool Apply::may_give_top_folder(const struct stat& was) {
  if (geteuid() == 0) return true;
  if (was.st_uid != geteuid()) {
    say("The update cannot give the new installation the owner of " + installed_ + " (" +
        qm_path_owner_name(was.st_uid) + "): only that user or root may update it.");
    return false;
  }
  if (!in_groups(was.st_gid)) {
    say("The update cannot give the new installation the group of " + installed_ + " (" +
        group_name(was.st_gid) + "), which " + qm::update::user_name(geteuid()) +
        " is not a member of.");
    return false;
  }
  return true;
}

// As root over an installation of the package manager: the previous version is rebuilt from
// dpkg's records for a roll-back, and apt-get's dry run must accept the new package (every
// dependency there), before the script starts.
bool Apply::installable() {
  const std::string parts = work_ + "/apt";
  std::string status;
  if (!qm::update::package_complete(run_, &status)) {
    why_ = "The update cannot be installed: dpkg's record of quaymarten is " + status +
           ". Run `sudo dpkg --configure -a`, then `sudo quaymarten update install` again.";
    return false;
  }
  if (mkdir(parts.c_str(), 0700) != 0 ||
      !qm::update::rebuild_installed(work_, work_ + "/previous.deb", run_))
    return false;
  std::vector<std::string> argv = {"/usr/bin/apt-get", "-s", "-q", "--no-remove"};
  for (const std::string& o : qm::update::apt_without_sources(parts)) argv.push_back(o);
  argv.insert(argv.end(), {"install", artifact_});
  return run_(argv, kSimulateLimitMs) == 0;
}

bool Apply::start_script(const char* mode) {
  const qm::update::limits l = qm::update::time_limits();
  const std::string pid = std::to_string(getpid());
  if (run_({work_ + "/helper", "update-step", "run-script", pid, stage_, installed_, work_, mode,
            options_.caller_is_window ? "1" : "0", std::to_string(l.installer_wait_s),
            std::to_string(l.window_up_s), std::to_string((l.check_limit_ms + 999) / 1000),
            std::to_string(l.stay_up_s)},
           0, nullptr, 0, 1) != 0)
    return false;
  // The script holds the installation before this process may end: a window that starts (or
  // a sweep) in between must never find the record without a live holder.
  const uint64_t end = qm::update::now_ms() + kScriptHoldMs;
  while (!stopped() && qm::update::now_ms() < end) {
    qm::update::update_state s;
    if (qm::update::record_read(stage_fd_.get(), geteuid(), &s, nullptr))
      for (const qm::update::holder& h : s.holders)
        if (h.pid != getpid() && h.start && qm::update::process_start(h.pid) == h.start)
          return true;
    usleep(20000);
  }
  return false;
}

}  // namespace

int qm_update_apply_linux(const char* artifact, const char* release_version,
                          const char* application_path, qm_update_runner_fn runner,
                          void* runner_ctx, const qm_update_install_options* options,
                          char* message_out, size_t message_size) {
  if (message_out && message_size) message_out[0] = '\0';
  uint32_t version[3];
  if (!artifact || !runner || strlen(artifact) >= kMaxPath || !strchr(artifact, '/') ||
      !qm::update::parse_version(release_version, version))
    return QM_UPDATE_APPLY_FAILED;
  const std::string installed = application_path ? application_path : QM_UPDATE_DEFAULT_PREFIX;
  if (!prefix_ok(installed)) return QM_UPDATE_APPLY_FAILED;
  Apply a(runner, runner_ctx, options, artifact, release_version, installed, message_out,
          message_size);
  if (!a.paths_fit()) return QM_UPDATE_APPLY_FAILED;
  return a.go();
}
