// What an interrupted update left behind. The swap script holds a shared lock on its stage and
// its attempt folder for as long as it runs (and the installing process holds them before it),
// and the stage's public record names the processes that hold the installation: a stage whose
// holders are gone and that takes an exclusive lock has nobody left to finish it.
//
// An update that had not been accepted (its record has no "done") is rolled back: when the
// installation at the prefix is the unchecked one, it changes places with the previous one
// again, and the unchecked one goes with the stage. Through the package manager, the packages
// of an attempt stay until dpkg's record of the package is complete again; root mends it with
// the previous package.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/raii.h"
#include "update/internal.h"

namespace {

constexpr const char* kAttempt = "install-";
// dpkg mending a package of the installation's size.
constexpr uint32_t kMendLimitMs = 600000;

// An exclusive lock on the folder at path, which must be this user's own real folder; an
// invalid descriptor when it is held (or not ours).
qm::unique_fd abandoned(const std::string& path) {
  qm::unique_fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() ||
      flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return qm::unique_fd();
  return fd;
}

void remove_tree(const std::string& path) {
  const char* argv[] = {"/bin/rm", "-rf", path.c_str(), nullptr};
  qm_update_run(argv, 0, nullptr, 0);
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void sweep_stages(const std::string& prefix, qm_update_window_fn ask, std::string* notes) {
  const std::string name = prefix.substr(prefix.rfind('/') + 1);
  const std::string parent = prefix.substr(0, prefix.rfind('/'));
  for (const std::string& stage : qm::update::stages_beside(prefix)) {
    qm::update::update_state s;
    const bool recorded = qm::update::state_read(stage, &s) && s.prefix == prefix;
    if (recorded && !qm::update::word_final(s.word) && qm::update::holders_alive(s)) continue;
    qm::unique_fd held = abandoned(stage);
    if (!held) {
      // Another user's update that was interrupted: only that user (or root) puts it right.
      if (recorded && !qm::update::word_final(s.word) && !qm::update::holders_alive(s) &&
          s.uid != geteuid())
        *notes += "An update of " + prefix + " by " + qm::update::user_name(s.uid) +
                  " was interrupted before it was checked; it is put right when " +
                  qm::update::user_name(s.uid) +
                  " starts Quaymarten or runs `quaymarten update install` again.\n";
      continue;
    }
    qm::unique_fd parent_fd(open(parent.empty() ? "/" : parent.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (recorded && s.mode == "swap" && s.word != qm::update::kWordDone && parent_fd) {
      // The installation in place is the one that was never checked: the previous one comes
      // back in the same single step the script uses.
      const qm::update::tree_id here = qm::update::tree_at(parent_fd.get(), name.c_str());
      const qm::update::tree_id there = qm::update::tree_at(held.get(), "quaymarten");
      if (s.new_tree && s.old_tree && here == s.new_tree && there == s.old_tree) {
        if (renameat2(parent_fd.get(), name.c_str(), held.get(), "quaymarten",
                      RENAME_EXCHANGE) == 0) {
          *notes += "An interrupted update of " + prefix +
                    " had not been checked: the previous installation is back.\n";
          // Windows that started from the unchecked version come back from the previous one.
          qm::update::clearing c;
          c.ask = ask;
          c.prefix = prefix;
          c.only_stale = true;
          std::string ignored;
          if (ask) qm::update::clear_programs(c, &ignored);
        } else {
          *notes += "An interrupted update of " + prefix +
                    " had not been checked, and the previous installation could not be put back (" +
                    strerror(errno) + "); it stays in " + stage + ".\n";
          continue;
        }
      }
    }
    // Stages of earlier versions: the installation moved aside and never put back.
    struct stat st {};
    if (lstat(prefix.c_str(), &st) != 0 && errno == ENOENT && is_dir(stage + "/previous.app"))
      rename((stage + "/previous.app").c_str(), prefix.c_str());
    remove_tree(stage);
  }
}

void sweep_attempts(const std::string& base, std::string* notes) {
  const std::string updates = base + "/updates";
  DIR* d = opendir(updates.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (strncmp(e->d_name, kAttempt, strlen(kAttempt)) == 0) names.push_back(e->d_name);
  closedir(d);
  const qm::update::runner run{qm::update::run_programs, nullptr};
  for (const std::string& name : names) {
    char* end = nullptr;
    const long pid = strtol(name.c_str() + strlen(kAttempt), &end, 10);
    if (pid <= 0 || *end != '-') continue;
    // Its process still runs (or a process of that number, which is left alone all the same).
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
    const std::string attempt = updates + "/" + name;
    qm::unique_fd held = abandoned(attempt);
    if (!held) continue;
    const std::string previous = attempt + "/previous.deb";
    std::string status;
    if (is_dir(attempt) && access(previous.c_str(), R_OK) == 0 &&
        !qm::update::package_complete(run, &status)) {
      // The package manager was stopped half-way: the previous package puts it right.
      if (geteuid() == 0 &&
          run({"/usr/bin/env", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive",
               "/usr/bin/dpkg", "-i", previous},
              kMendLimitMs) == 0 &&
          qm::update::package_complete(run, nullptr)) {
        *notes += "dpkg's record of quaymarten was " + status +
                  " after an interrupted update: the previous version is installed again.\n";
      } else {
        *notes += "dpkg's record of quaymarten is " + status +
                  " after an interrupted update: run `sudo dpkg --configure -a`, then `sudo "
                  "quaymarten update install` again (the packages stay in " +
                  attempt + ").\n";
        continue;
      }
    }
    // Windows it had asked to quit come back through their own waiters: said, not done here.
    for (const qm::update::window_record& w : qm::update::window_records(attempt + "/windows"))
      *notes += "An interrupted update (" + name + ") had asked the window of " + w.description +
                " to quit; its waiter starts it again.\n";
    remove_tree(attempt);
  }
}

}  // namespace

void qm_update_sweep_report(const char* prefix, const char* base, qm_update_window_fn ask,
                            char* notes, size_t size) {
  std::string said;
  if (prefix && prefix[0] == '/' && strchr(prefix + 1, '/')) sweep_stages(prefix, ask, &said);
  std::string work;
  if (base && base[0] == '/' && qm::update::work_base(base, &work, nullptr, nullptr))
    sweep_attempts(work, &said);
  if (notes && size) snprintf(notes, size, "%s", said.c_str());
}

void qm_update_sweep(const char* prefix, const char* base) {
  qm_update_sweep_report(prefix, base, nullptr, nullptr, 0);
}
