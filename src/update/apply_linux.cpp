// Applies a verified ".deb": unpack it beside the artifact, check the unpacked installation
// against its signed manifest and the package's declared name and version, copy it into a
// fresh stage next to the installed one, check the copy again and run its programs once (each
// within a time limit). Then every program that runs from the installation must go: windows,
// whoever runs them, are asked to quit through their own endpoint and recorded with their
// session, anything else makes the install refuse. Last, the swap script starts, which puts the
// new version in place (or has the package manager install it), starts each window that quit
// again as its own user, and rolls back when one does not come up.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/raii.h"
#include "platform/small_file.h"
#include "update/internal.h"

namespace {

using qm::update::running_program;

constexpr size_t kMaxPath = 4096;
constexpr const char* kPrefixName = "/quaymarten";
constexpr const char* kFailed =
    "The update could not be mounted, verified or staged. Check signing and folder permissions.";
// A staged program that has not ended by then hangs; the package is refused.
constexpr uint32_t kCheckLimitMs = 60000;
// apt-get's dry run of the package (it reads the package lists).
constexpr uint32_t kSimulateLimitMs = 120000;
// A window asked to quit: how long its answer and its end may take (its transfers pause or are
// cancelled first).
constexpr uint32_t kAnswerMs = 10000;
constexpr uint64_t kGoneMs = 60000;
constexpr useconds_t kLookUs = 100000;

// The programs of an installation, each run once from the stage with arguments that make it
// start, do nothing of consequence and end with 0: a package whose programs cannot load (a
// missing library, a wrong architecture) is refused before anything moves. The native host
// reads its standard input, which is the null device here, and ends at its end.
constexpr const char* kProgramChecks[][2] = {
    {"/bin/quaymarten", "version"},
    {"/bin/quaymarten-gui", "--snapshot"},
    {"/bin/quaymarten-native-host", nullptr},
};

// What a window that quit is started again with: its session (display, session bus, runtime
// folder), the folders and locale it uses, and nothing else of the environment it had.
constexpr const char* kSessionVars[] = {
    "DISPLAY",         "WAYLAND_DISPLAY",   "XAUTHORITY",       "XDG_RUNTIME_DIR",
    "QM_RUNTIME_DIR",  "DBUS_SESSION_BUS_ADDRESS",              "XDG_SESSION_TYPE",
    "XDG_CURRENT_DESKTOP",                  "HOME",             "USER",
    "LOGNAME",         "PATH",              "SHELL",            "LANG",
    "LANGUAGE",        "XDG_CONFIG_HOME",   "XDG_STATE_HOME",   "XDG_DATA_HOME",
    "XDG_CACHE_HOME",  "XDG_DATA_DIRS",     "XDG_CONFIG_DIRS",  "XDG_DOWNLOAD_DIR",
    "QUAYMARTEN_STATE_DIR",                 "QUAYMARTEN_KEYCHAIN_SERVICE",
    "QUAYMARTEN_NO_ACTIVATE",               "SDL_VIDEODRIVER",
};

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

bool session_var(const std::string& entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string::npos || entry.find('\n') != std::string::npos) return false;
  const std::string name = entry.substr(0, eq);
  if (name.rfind("LC_", 0) == 0) return true;
  for (const char* v : kSessionVars)
    if (name == v) return true;
  return false;
}

// Printable text for the log: no control bytes, no backslash.
std::string plain(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += c >= 0x20 && c < 0x7F && c != '\\' ? static_cast<char>(c) : '?';
  return out;
}

// The process is gone (or only a zombie waiting for its parent).
bool gone(pid_t pid) {
  std::string stat;
  if (!qm::platform::read_small_file("/proc/" + std::to_string(pid) + "/stat", 4096, &stat))
    return true;
  const size_t close_paren = stat.rfind(')');
  return close_paren != std::string::npos && stat.compare(close_paren, 3, ") Z") == 0;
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
    const size_t parent_len = installed_.size() - strlen(kPrefixName);
    templ_ = installed_.substr(0, parent_len) + "/.quaymarten-update.XXXXXX";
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
  bool installable();
  bool clear_the_installation();
  bool ask_to_quit(const running_program& w);
  bool record(const running_program& w);
  bool start_script(const char* mode);
  std::string refusal(const running_program& p, const std::string& why = {}) const {
    std::string text = "Quaymarten is running for " + qm::update::user_name(p.uid) + " (pid " +
                       std::to_string(p.pid) + ")";
    if (!why.empty()) text += " and did not quit (" + why + ")";
    return text + ": it must quit first.";
  }

  qm::update::runner run_;
  qm_update_install_options options_;
  std::string artifact_, version_, installed_, work_, mount_, mounted_, templ_, stage_;
  char* message_;
  size_t message_size_;
  bool packaged_ = false;
  bool unpacked_ = false;
  int windows_ = 0;  // windows recorded to be started again
};

int Apply::fail(const std::string& why) {
  if (!stage_.empty()) run_({"/bin/rm", "-rf", stage_});
  if (unpacked_) run_({"/bin/rm", "-rf", mount_});
  if (packaged_) run_({"/bin/rm", "-rf", work_ + "/previous.deb", work_ + "/apt"});
  say(why);
  held().clear();
  // Windows that quit come back, of the version they were.
  if (windows_ > 0) {
    stage_.clear();
    start_script("restart");
  }
  return QM_UPDATE_APPLY_FAILED;
}

int Apply::go() {
  if (message_size_) message_[0] = '\0';
  packaged_ = qm::update::package_owned(installed_, run_);
  if (packaged_ && geteuid() != 0) {
    say(QM_UPDATE_PACKAGED_MESSAGE);
    return QM_UPDATE_APPLY_FAILED;
  }
  hold(work_);
  if (stopped() || run_({"/bin/mkdir", "-m", "700", mount_}) != 0) return fail();
  unpacked_ = true;
  if (stopped() || run_({"/usr/bin/dpkg-deb", "-x", artifact_, mount_}) != 0) return fail();
  if (stopped() || !qm::update::verify_tree(mounted_.c_str()) || !package_ok()) return fail();
  char out[kMaxPath];
  if (stopped() || run_({"/usr/bin/mktemp", "-d", templ_}, 0, out, sizeof out) != 0)
    return fail();
  const std::string first(out, strcspn(out, "\r\n"));
  if (!stage_ok(first, templ_)) return fail();  // never delete a path we did not expect
  stage_ = first;
  hold(stage_);
  const std::string staged = stage_ + kPrefixName;
  if (stopped() || run_({"/bin/cp", "-a", mounted_, staged}) != 0) return fail();
  if (stopped() || !qm::update::verify_tree(staged.c_str()) || !package_ok()) return fail();
  for (const auto& check : kProgramChecks) {
    std::vector<std::string> argv = {staged + check[0]};
    if (check[1]) argv.push_back(check[1]);
    if (stopped() || run_(argv, kCheckLimitMs, out, sizeof out) != 0) return fail();
  }
  if (packaged_ && (stopped() || !installable())) return fail();
  if (stopped()) return fail();
  if (!clear_the_installation()) return QM_UPDATE_APPLY_FAILED;
  if (options_.caller_is_window) {
    running_program self;
    if (!qm::update::read_program(getpid(), &self) || !record(self)) return fail();
  }
  if (stopped()) return fail();
  if (!start_script(packaged_ ? "package" : "swap")) return fail();
  return QM_UPDATE_INSTALLER_STARTED;
}

// As root over an installation of the package manager: the previous version is rebuilt from
// dpkg's records for a roll-back, and apt-get's dry run must accept the new package (every
// dependency there), before any window is asked to quit.
bool Apply::installable() {
  const std::string parts = work_ + "/apt";
  if (mkdir(parts.c_str(), 0700) != 0 ||
      !qm::update::rebuild_installed(work_, work_ + "/previous.deb", run_))
    return false;
  std::vector<std::string> argv = {"/usr/bin/apt-get", "-s", "-q", "--no-remove"};
  for (const std::string& o : qm::update::apt_without_sources(parts)) argv.push_back(o);
  argv.insert(argv.end(), {"install", artifact_});
  return run_(argv, kSimulateLimitMs) == 0;
}

// Every program of the installation goes before anything moves: windows are asked to quit (and
// recorded, to be started again), anything else is refused. Refusals that need nobody to be
// asked come first, so that a refused install has made no window quit.
bool Apply::clear_the_installation() {
  const std::vector<running_program> found = qm::update::programs_of(installed_);
  auto window_pid = [&](pid_t pid) {
    for (const running_program& p : found)
      if (p.window && p.pid == pid) return true;
    return false;
  };
  for (const running_program& p : found) {
    // A window's own controller ends with it.
    if (!p.window && window_pid(p.ppid)) continue;
    if (!p.window || !options_.quit_window || (geteuid() != 0 && p.uid != geteuid()) ||
        !p.env_read) {
      fail(refusal(p));
      return false;
    }
  }
  for (const running_program& p : found)
    if (p.window && !ask_to_quit(p)) return false;
  for (const running_program& p : qm::update::programs_of(installed_)) {
    fail(refusal(p));
    return false;
  }
  return true;
}

bool Apply::ask_to_quit(const running_program& w) {
  char reply[96] = "";
  const bool reached = options_.quit_window(w.uid, w.getenv("QM_RUNTIME_DIR"),
                                            w.getenv("XDG_RUNTIME_DIR"), installed_.c_str(),
                                            kAnswerMs, reply, sizeof reply);
  const std::string answer = reply;
  if (!reached || (answer != "ok quitting" && answer != "err closing")) {
    if (gone(w.pid)) return true;  // it ended by itself meanwhile
    std::string why = !reached                           ? "not reachable"
                      : answer == "err controller_error" ? "not_answering"
                      : answer.rfind("err ", 0) == 0     ? answer.substr(4)
                                                         : answer;
    fail(refusal(w, why));
    return false;
  }
  // From here on it is started again whatever happens next.
  if (!record(w)) {
    fail();
    return false;
  }
  const uint64_t end = qm::update::now_ms() + kGoneMs;
  while (!gone(w.pid)) {
    if (stopped() || qm::update::now_ms() >= end) {
      fail(refusal(w, "within " + std::to_string(kGoneMs / 1000) + " seconds"));
      return false;
    }
    usleep(kLookUs);
  }
  return true;
}

// The start of a window that quit, as the script reads it: a description, the umask, then one
// argument a line.
bool Apply::record(const running_program& w) {
  const std::string dir = work_ + "/windows";
  if (windows_ == 0 && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const char* display = w.getenv("DISPLAY");
  if (!display) display = w.getenv("WAYLAND_DISPLAY");
  std::string text = plain(qm::update::user_name(w.uid) + " (uid " + std::to_string(w.uid) + ")" +
                           (display ? std::string(" on ") + display : std::string()));
  char mask[8];
  snprintf(mask, sizeof mask, "%04o", w.umask);
  text.append("\n").append(mask).append("\n");
  std::vector<std::string> argv;
  if (w.uid != geteuid()) {
    // Root starts another user's window as that user, with the groups it had; never as root.
    std::string reuid = "--reuid=", regid = "--regid=", groups = "--groups=";
    reuid.append(std::to_string(w.uid));
    regid.append(std::to_string(w.gid));
    for (size_t i = 0; i < w.groups.size(); ++i)
      groups.append(i ? "," : "").append(std::to_string(w.groups[i]));
    argv = {"/usr/bin/setpriv", reuid, regid,
            w.groups.empty() ? std::string("--clear-groups") : groups, "--"};
  }
  argv.insert(argv.end(), {"/usr/bin/env", "-i"});
  for (const std::string& e : w.env)
    if (session_var(e)) argv.push_back(e);
  argv.push_back(std::string(QM_UPDATE_READY_ENV) + "=3");
  argv.push_back(installed_ + "/bin/quaymarten-gui");
  for (const std::string& a : argv) text += a + "\n";
  char name[16];
  snprintf(name, sizeof name, "/%03d", windows_ + 1);
  qm::unique_fd fd(open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
  if (!fd || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      close(fd.release()) != 0)
    return false;
  ++windows_;
  return true;
}

bool Apply::start_script(const char* mode) {
  const std::string pid = std::to_string(getpid());
  return run_({"/bin/sh", "-c", qm::update::swap_script, "quaymarten-update", pid, stage_,
               installed_, unpacked_ ? mount_ : std::string(), work_, mode},
              0, nullptr, 0, 1) == 0;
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
