// The hidden `quaymarten update-step` command: what the swap script cannot do safely in sh.
// The script runs it from its attempt folder as ./helper (a copy of the `quaymarten` of the
// version that started the update), so it never depends on the installation it changes:
//   run-script ARGS   start the script: the attempt folder becomes the working folder and is
//                     held, apply.log is opened without following a link, the stage and the
//                     installation's folder are held, and the script is recorded as a holder
//   state WORD        the word of the stage's public record
//   exchange          the installation and the stage's copy change places in one step
//   settle PREFIX [strict]  windows of the installation quit (after they all answered), and
//                     with "strict" anything else stops the script; without it only programs
//                     that run from a replaced file or from the stage are looked at
//   windows-back S    for the log: whether the windows that quit came back within S seconds
//   package-complete  dpkg's record of quaymarten is of a complete installation
//   version           the steps this helper knows
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/raii.h"
#include "update/internal.h"

namespace {

constexpr int kParentFd = 7;  // the folder that holds the installation
constexpr int kWorkFd = 8;    // the attempt folder, the script's working folder
constexpr int kStageFd = 9;   // the stage
constexpr const char* kRecords = "windows";

std::string attempt_name() {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return "?";
  const char* slash = strrchr(cwd, '/');
  return slash ? slash + 1 : cwd;
}

void log_line(const std::string& text) {
  printf("quaymarten-update: %s: %s\n", attempt_name().c_str(), text.c_str());
  fflush(stdout);
}

// Moves `fd` to exactly `target`, open across exec.
bool place(qm::unique_fd fd, int target) {
  if (!fd) return false;
  if (fd.get() == target) {
    const int flags = fcntl(target, F_GETFD);
    return flags >= 0 && fcntl(target, F_SETFD, flags & ~FD_CLOEXEC) == 0 && fd.release() >= 0;
  }
  return dup2(fd.get(), target) == target;
}

qm::unique_fd high(int fd) {
  if (fd < 0) return qm::unique_fd();
  qm::unique_fd moved(fcntl(fd, F_DUPFD_CLOEXEC, 16));
  close(fd);
  return moved;
}

int run_script(int argc, char** argv) {
  // INSTALLER STAGE PREFIX WORK MODE OWN and five limits.
  if (argc != 12) return 2;
  const std::string stage = argv[2], prefix = argv[3], work = argv[4], mode = argv[5];
  if (stage.empty() || stage[0] != '/' || prefix.size() < 12 || prefix[0] != '/' ||
      prefix.compare(prefix.size() - 11, 11, "/quaymarten") != 0 || work.empty() ||
      work[0] != '/' || (mode != "swap" && mode != "package"))
    return 2;
  qm::unique_fd work_fd = high(open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!work_fd || flock(work_fd.get(), LOCK_SH) != 0 || fchdir(work_fd.get()) != 0) return 1;
  qm::unique_fd updates(openat(work_fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  qm::unique_fd log = high(updates ? openat(updates.get(), "apply.log",
                                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600)
                                   : -1);
  struct stat st {};
  if (!log || fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
    return 1;
  qm::unique_fd stage_fd = high(open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  const std::string parent = prefix.substr(0, prefix.size() - 11);
  qm::unique_fd parent_fd =
      high(open(parent.empty() ? "/" : parent.c_str(), O_PATH | O_DIRECTORY));
  if (!stage_fd || flock(stage_fd.get(), LOCK_SH) != 0 || !parent_fd) return 1;
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || dup2(null_fd, 0) != 0 || dup2(log.get(), 1) != 1 || dup2(log.get(), 2) != 2)
    return 1;
  if (null_fd > 2) close(null_fd);
  if (!place(std::move(parent_fd), kParentFd) || !place(std::move(work_fd), kWorkFd) ||
      !place(std::move(stage_fd), kStageFd))
    return 1;
  // The script holds the installation from here on; its process keeps this id through exec.
  if (!qm::update::state_change(kStageFd, [](qm::update::update_state& s) {
        s.holders.push_back(qm::update::holder_of(getpid()));
      })) {
    log_line("the record in " + stage + " could not be written: nothing was changed");
    return 1;
  }
  std::vector<char*> args = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                             const_cast<char*>(qm::update::swap_script),
                             const_cast<char*>("quaymarten-update")};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv("/bin/sh", args.data());
  log_line(std::string("/bin/sh could not be started: ") + strerror(errno));
  return 1;
}

int set_word(const char* word) {
  return qm::update::state_change(kStageFd, [word](qm::update::update_state& s) { s.word = word; })
             ? 0
             : 1;
}

// The installation and the stage's copy change places in one step: at every instant one whole
// installation stands at the prefix. Only the two folders the record names take part.
int exchange() {
  qm::update::update_state s;
  qm::unique_fd record(openat(kStageFd, qm::update::kStateName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!record || !qm::update::state_read_fd(record.get(), &s) || s.prefix.size() < 12) return 1;
  const std::string name = s.prefix.substr(s.prefix.rfind('/') + 1);
  const qm::update::tree_id here = qm::update::tree_at(kParentFd, name.c_str());
  const qm::update::tree_id there = qm::update::tree_at(kStageFd, "quaymarten");
  const bool pair = (here == s.old_tree && there == s.new_tree) ||
                    (here == s.new_tree && there == s.old_tree);
  if (!s.old_tree || !s.new_tree || !pair) {
    log_line("the folders at " + s.prefix + " and in the stage are not the update's");
    return 1;
  }
  if (renameat2(kParentFd, name.c_str(), kStageFd, "quaymarten", RENAME_EXCHANGE) != 0) {
    log_line("exchanging " + s.prefix + " failed: " + strerror(errno));
    return 1;
  }
  return 0;
}

int settle(int argc, char** argv, qm_update_window_fn ask) {
  if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "strict") != 0)) return 2;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return 1;
  qm::update::clearing c;
  c.ask = ask;
  c.prefix = argv[1];
  c.records = std::string(cwd) + "/" + kRecords;
  c.only_stale = argc == 2;
  c.wait_for_others = argc == 3;
  c.log = log_line;
  std::string refused;
  if (qm::update::clear_programs(c, &refused)) return 0;
  log_line(refused);
  return 1;
}

int windows_back(int argc, char** argv, qm_update_window_fn ask) {
  if (argc != 2) return 2;
  const uint64_t limit_s = strtoul(argv[1], nullptr, 10);
  const uint64_t end = qm::update::now_ms() + limit_s * 1000;
  const std::string prefix = [] {
    qm::update::update_state s;
    qm::unique_fd record(
        openat(kStageFd, qm::update::kStateName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return record && qm::update::state_read_fd(record.get(), &s) ? s.prefix : std::string();
  }();
  std::vector<qm::update::window_record> waiting = qm::update::window_records(kRecords);
  while (!waiting.empty() && ask && !prefix.empty()) {
    std::vector<qm::update::window_record> still;
    for (const qm::update::window_record& w : waiting) {
      char reply[96];
      if (ask(w.uid, w.qm_runtime.empty() ? nullptr : w.qm_runtime.c_str(),
              w.xdg_runtime.empty() ? nullptr : w.xdg_runtime.c_str(), prefix.c_str(),
              QM_UPDATE_WINDOW_PROBE, 2000, reply, sizeof reply) &&
          strcmp(reply, "err controller_error") != 0)
        log_line("the window of " + w.description + " is back");
      else
        still.push_back(w);
    }
    waiting.swap(still);
    if (waiting.empty() || qm::update::now_ms() >= end) break;
    usleep(250000);
  }
  for (const qm::update::window_record& w : waiting)
    log_line("the window of " + w.description + " did not come back within " +
             std::to_string(limit_s) + " s (its user is told; nothing is rolled back for it)");
  return 0;
}

}  // namespace

int qm_update_script_step(int argc, char** argv, qm_update_window_fn ask_window) {
  if (argc < 1) return 2;
  const std::string step = argv[0];
  if (step == "version" && argc == 1) {
    fputs("quaymarten-update-step 1\n", stdout);
    return fflush(stdout) == 0 ? 0 : 1;
  }
  if (step == "run-script") return run_script(argc, argv);
  if (step == "state" && argc == 2) return set_word(argv[1]);
  if (step == "exchange" && argc == 1) return exchange();
  if (step == "settle") return settle(argc, argv, ask_window);
  if (step == "windows-back") return windows_back(argc, argv, ask_window);
  if (step == "package-complete" && argc == 1)
    return qm::update::package_complete({qm::update::run_programs, nullptr}, nullptr) ? 0 : 1;
  return 2;
}
