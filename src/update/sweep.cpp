// What an interrupted update left behind. The swap script holds a shared lock on its stage and
// its attempt folder for as long as it runs (and the installing process holds them before it),
// and the stage's public record names the processes that hold the installation: a stage whose
// holders are gone and that takes an exclusive lock has nobody left to finish it.
//
// An update that had not been accepted (its record has no final word) is rolled back: when the
// installation at the prefix is the unchecked one, it changes places with the previous one
// again, and the unchecked one goes with the stage. Through the package manager, the attempt
// keeps the previous package until the update is accepted; root installs it again.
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
#include "platform/small_file.h"
#include "update/internal.h"

namespace {

constexpr const char* kAttempt = "install-";
// The attempt's note of its stage (its path).
constexpr const char* kStageNote = "stage";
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

// The attempt folder a record names, when it is this user's own real folder of an attempt
// ("…/updates/install-…").
std::string attempt_of(const qm::update::update_state& s) {
  const size_t slash = s.work.rfind('/');
  constexpr const char* kUpdates = "/updates";
  if (s.work.empty() || s.work[0] != '/' || slash == std::string::npos || slash < 8 ||
      s.work.compare(slash + 1, strlen(kAttempt), kAttempt) != 0 ||
      s.work.compare(slash - 8, 8, kUpdates) != 0)
    return {};
  struct stat st {};
  if (lstat(s.work.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
  return s.work;
}

// Root, through the package manager: the previous package the attempt kept until the update
// was accepted goes in again. Said in `notes` either way.
bool reinstall_previous(const std::string& prefix, const std::string& attempt,
                        std::string* notes) {
  const qm::update::runner run{qm::update::run_programs, nullptr};
  const std::string previous = attempt.empty() ? std::string() : attempt + "/previous.deb";
  std::string status;
  const bool complete = qm::update::package_complete(run, &status);
  const std::string what = complete ? "An interrupted update of " + prefix +
                                          " had not been checked"
                                    : "dpkg's record of quaymarten was " + status +
                                          " after an interrupted update";
  if (geteuid() == 0 && !previous.empty() && access(previous.c_str(), R_OK) == 0 &&
      run({"/usr/bin/env", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive",
           "/usr/bin/dpkg", "-i", previous},
          kMendLimitMs) == 0 &&
      qm::update::package_complete(run, nullptr)) {
    *notes += what + ": the previous version is installed again.\n";
    return true;
  }
  *notes += (complete ? what + ", and the previous version could not be installed again"
                      : "dpkg's record of quaymarten is " + status +
                            " after an interrupted update") +
            ": run `sudo dpkg --configure -a`, then `sudo quaymarten update install` again" +
            (previous.empty() ? std::string() : " (the packages stay in " + attempt + ")") +
            ".\n";
  return false;
}

void sweep_stages(const std::string& prefix, std::string* notes) {
  const std::string name = prefix.substr(prefix.rfind('/') + 1);
  const std::string parent = prefix.substr(0, prefix.rfind('/'));
  for (const std::string& stage : qm::update::stages_beside(prefix)) {
    qm::update::update_state s;
    const bool recorded = qm::update::state_read(stage, &s) && s.prefix == prefix;
    if (recorded && !qm::update::word_final(s.word) && qm::update::holders_alive(s)) continue;
    qm::unique_fd held = abandoned(stage);
    if (!held) {
      // Another user's update that was interrupted: only that user (or root) puts it right.
      if (recorded && !qm::update::word_final(s.word) &&
          !qm::update::word_before_change(s.word) && !qm::update::holders_alive(s) &&
          s.uid != geteuid())
        *notes += "An update of " + prefix + " by " + qm::update::user_name(s.uid) +
                  " was interrupted before it was checked; it is put right when " +
                  qm::update::user_name(s.uid) +
                  " starts Quaymarten or runs `quaymarten update install` again.\n";
      continue;
    }
    const bool accepted = !recorded || qm::update::word_final(s.word);
    qm::unique_fd parent_fd(open(parent.empty() ? "/" : parent.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string attempt;
    if (!accepted && s.mode == "swap" && parent_fd) {
      // The installation in place is the one that was never checked: the previous one comes
      // back in the same single step the script uses.
      const qm::update::tree_id here = qm::update::tree_at(parent_fd.get(), name.c_str());
      const qm::update::tree_id there = qm::update::tree_at(held.get(), "quaymarten");
      if (s.new_tree && s.old_tree && here == s.new_tree && there == s.old_tree) {
        if (renameat2(parent_fd.get(), name.c_str(), held.get(), "quaymarten",
                      RENAME_EXCHANGE) != 0) {
          *notes += "An interrupted update of " + prefix +
                    " had not been checked, and the previous installation could not be put back (" +
                    strerror(errno) + "); it stays in " + stage + ".\n";
          continue;
        }
        *notes += "An interrupted update of " + prefix +
                  " had not been checked: the previous installation is back.\n";
      }
    } else if (!accepted && s.mode == "package") {
      // Through the package manager: once the script had begun to install, the previous
      // package the attempt kept goes in again, whatever dpkg had got to (half-way, or the
      // whole unchecked version).
      attempt = attempt_of(s);
      if (!qm::update::word_before_change(s.word) && !reinstall_previous(prefix, attempt, notes))
        continue;
    }
    // Stages of earlier versions: the installation moved aside and never put back.
    struct stat st {};
    if (lstat(prefix.c_str(), &st) != 0 && errno == ENOENT && is_dir(stage + "/previous.app"))
      rename((stage + "/previous.app").c_str(), prefix.c_str());
    remove_tree(stage);
    if (!attempt.empty()) {
      qm::unique_fd attempt_held = abandoned(attempt);
      if (attempt_held) remove_tree(attempt);
    }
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
    // Its stage is still there: the sweep of that installation decides (it needs the packages).
    std::string stage;
    if (qm::platform::read_small_file(attempt + "/" + kStageNote, 4096, &stage) && is_dir(stage))
      continue;
    // The package manager was stopped half-way (and the stage is gone): the previous package
    // puts it right.
    std::string status;
    if (access((attempt + "/previous.deb").c_str(), R_OK) == 0 &&
        !qm::update::package_complete(run, &status) && !reinstall_previous("", attempt, notes))
      continue;
    remove_tree(attempt);
  }
}

}  // namespace

void qm_update_sweep_report(const char* prefix, const char* base, char* notes, size_t size) {
  std::string said;
  if (prefix && prefix[0] == '/' && strchr(prefix + 1, '/')) sweep_stages(prefix, &said);
  std::string work;
  if (base && base[0] == '/' && qm::update::work_base(base, &work, nullptr, nullptr))
    sweep_attempts(work, &said);
  if (notes && size) snprintf(notes, size, "%s", said.c_str());
}

void qm_update_sweep(const char* prefix, const char* base) {
  qm_update_sweep_report(prefix, base, nullptr, 0);
}
