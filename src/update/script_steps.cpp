// The hidden `quaymarten update-step` command: what the swap script cannot do safely in sh.
// The script runs it from its attempt folder as ./helper (a copy of the `quaymarten` of the
// version that started the update), so it never depends on the installation it changes:
//   run-script ARGS   start the script: the attempt folder becomes the working folder and is
//                     held, apply.log is opened without following a link, the stage and the
//                     installation's folder are held, and the script is recorded as a holder
//   state WORD        the word of the stage's public record
//   exchange          the installation and the stage's copy change places in one step
//   accept            the installed new version's top folder gets the owner, group and mode
//                     the installation had (its tree was the caller's alone until then)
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
  // INSTALLER STAGE PREFIX WORK MODE OWN and four limits.
  if (argc != 11) return 2;
  const std::string stage = argv[2], prefix = argv[3], work = argv[4], mode = argv[5];
  if (stage.empty() || stage[0] != '/' || prefix.size() < 12 || prefix[0] != '/' ||
      prefix.compare(prefix.size() - 11, 11, "/quaymarten") != 0 || work.empty() ||
      work[0] != '/' || (mode != "swap" && mode != "package"))
    return 2;
  qm::unique_fd work_fd = high(open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!work_fd || flock(work_fd.get(), LOCK_SH) != 0 || fchdir(work_fd.get()) != 0) return 1;
  qm::unique_fd updates(openat(work_fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  qm::unique_fd log = high(
      updates ? openat(updates.get(), "apply.log",
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600)
              : -1);
  struct stat st {};
  // Not blocking only while it is opened: a FIFO in its place is not waited on.
  if (!log || fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      fcntl(log.get(), F_SETFL, O_APPEND) != 0)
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

bool read_record(qm::update::update_state* s) {
  return qm::update::record_read(kStageFd, geteuid(), s, nullptr) && s->prefix.size() >= 12;
}

// The installation and the stage's copy change places in one step: at every instant one whole
// installation stands at the prefix. Only the two folders the record names take part.
int exchange() {
  qm::update::update_state s;
  if (!read_record(&s)) return 1;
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

// The installation at the prefix is the new version the record names, and it gets what the
// installation had: a group that shares it keeps sharing it.
int accept() {
  qm::update::update_state s;
  if (!read_record(&s)) return 1;
  if (s.mode != "swap") return 0;  // the package manager made the folders
  const std::string name = s.prefix.substr(s.prefix.rfind('/') + 1);
  if (!s.new_tree || !(qm::update::tree_at(kParentFd, name.c_str()) == s.new_tree)) {
    log_line(s.prefix + " is not the update's new version");
    return 1;
  }
  // The owner first: a change of owner clears the set-group-id bit.
  qm::unique_fd top(
      openat(kParentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!top || fstat(top.get(), &st) != 0 ||
      !(qm::update::tree_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} ==
        s.new_tree) ||
      fchown(top.get(), s.top.uid, s.top.gid) != 0 || fchmod(top.get(), s.top.mode & 07777) != 0) {
    log_line("giving " + s.prefix + " its owner, group and mode failed: " + strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int qm_update_script_step(int argc, char** argv) {
  if (argc < 1) return 2;
  const std::string step = argv[0];
  if (step == "version" && argc == 1) {
    fputs("quaymarten-update-step 2\n", stdout);
    return fflush(stdout) == 0 ? 0 : 1;
  }
  if (step == "run-script") return run_script(argc, argv);
  if (step == "state" && argc == 2) return set_word(argv[1]);
  if (step == "exchange" && argc == 1) return exchange();
  if (step == "accept" && argc == 1) return accept();
  if (step == "package-complete" && argc == 1)
    return qm::update::package_complete({qm::update::run_programs, nullptr}, nullptr) ? 0 : 1;
  return 2;
}
