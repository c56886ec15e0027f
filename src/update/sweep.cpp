// What an interrupted update left behind. The swap script holds a shared lock on its stage and
// its attempt folder for as long as it runs (and the installing process holds them before it),
// and the stage's public record names the processes that hold the installation: a stage whose
// holders are gone and that takes an exclusive lock has nobody left to finish it.
//
// An update that had not been accepted (its record has no final word) is rolled back: when the
// installation at the prefix is the unchecked one, it changes places with the previous one
// again, and the unchecked one goes with the stage. Through the package manager, the attempt
// keeps the previous package until the update is accepted; root installs it again.
//
// Only a stage that proves to be this user's own attempt at this installation is touched, and
// only while nobody but root and this user may change the folder that holds the installation:
// anything else under a stage's name there (a folder renamed to one, a record that is a link,
// a FIFO or of another installation) is named and left.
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

#include "platform/path_rules.h"
#include "platform/raii.h"
#include "platform/small_file.h"
#include "update/internal.h"

namespace {

constexpr const char* kAttempt = "install-";
// The attempt's note of its stage (its path).
constexpr const char* kStageNote = "stage";
// dpkg mending a package of the installation's size.
constexpr uint32_t kMendLimitMs = 600000;

// An exclusive lock on the folder at path, which must be this user's own real folder and, when
// `was` is given, the folder that was looked at; an invalid descriptor when it is held (or
// not ours).
qm::unique_fd abandoned(const std::string& path, const struct stat* was = nullptr) {
  qm::unique_fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() ||
      (was && (st.st_dev != was->st_dev || st.st_ino != was->st_ino)) ||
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

// What stands under a stage's name beside the installation, and whether it is accounted for:
// a folder whose record, of the folder's owner, tells of an update of this installation by
// that owner, written in this very folder. Anyone who may write the folder beside the
// installation may rename anything of anyone's to a stage's name there, or plant a link or a
// FIFO as its record.
struct stage_entry {
  std::string path;
  struct stat st {};
  qm::update::update_state s;
  std::string why;  // why it is not accounted for ("" when it is)
  bool gone = false;
};

std::string kind_of(const struct stat& st) {
  return S_ISLNK(st.st_mode)    ? "a symbolic link"
         : S_ISREG(st.st_mode)  ? "a file"
         : S_ISFIFO(st.st_mode) ? "a FIFO"
                                : "no folder";
}

// A record of an earlier version, which did not note its folder: the folder must hold one of
// the installations the record names.
bool holds_its_tree(int dir, const qm::update::update_state& s) {
  const qm::update::tree_id there = qm::update::tree_at(dir, "quaymarten");
  return there && (there == s.new_tree || there == s.old_tree);
}

stage_entry look_at(int parent_fd, const std::string& path, const std::string& prefix) {
  stage_entry e;
  e.path = path;
  const char* name = path.c_str() + path.rfind('/') + 1;
  if (fstatat(parent_fd, name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
    e.gone = true;
    return e;
  }
  if (!S_ISDIR(e.st.st_mode)) {
    e.why = "it is " + kind_of(e.st) + ", not the folder of an update";
    return e;
  }
  qm::unique_fd dir(openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat now {};
  if (!dir || fstat(dir.get(), &now) != 0 || now.st_ino != e.st.st_ino ||
      now.st_dev != e.st.st_dev) {
    e.why = "it changed while it was looked at";
    return e;
  }
  if (!qm::update::record_read(dir.get(), e.st.st_uid, &e.s, &e.why)) return e;
  const qm::update::tree_id here{static_cast<uint64_t>(e.st.st_dev),
                                 static_cast<uint64_t>(e.st.st_ino)};
  if (e.s.prefix != prefix) {
    e.why = "its record is of another installation (" + qm::update::printable(e.s.prefix) + ")";
  } else if (e.s.uid != e.st.st_uid) {
    e.why = "its record names " + qm_path_owner_name(e.s.uid) + " as the one who updates";
  } else if (!(e.s.stage ? e.s.stage == here : holds_its_tree(dir.get(), e.s))) {
    e.why = "its record was written in another folder";
  }
  return e;
}

void leave(const stage_entry& e, const std::string& why, std::string* notes) {
  *notes += e.path + " (" + qm_path_owner_name(e.st.st_uid) + "'s) is left as it is: " + why +
            ".\n";
}

void sweep_stages(const std::string& prefix, std::string* notes, bool* rolled_back) {
  const std::vector<std::string> stages = qm::update::stages_beside(prefix);
  if (stages.empty()) return;
  const std::string name = prefix.substr(prefix.rfind('/') + 1);
  const std::string parent = prefix.substr(0, prefix.rfind('/'));
  const std::string parent_path = parent.empty() ? "/" : parent;
  qm::unique_fd parent_fd(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return;
  // Nothing beside the installation is removed or put back unless nobody but root and this
  // user may change the folder that holds it: judged before anything is touched.
  std::string distrust;
  const bool trusted = qm_path_dir_trusted(parent_path.c_str(), &distrust);
  struct stat installed {};
  const bool installation = lstat(prefix.c_str(), &installed) == 0;
  for (const std::string& stage : stages) {
    const stage_entry e = look_at(parent_fd.get(), stage, prefix);
    if (e.gone) continue;
    if (!e.why.empty()) {
      leave(e, e.why, notes);
      continue;
    }
    const qm::update::update_state& s = e.s;
    const bool final = qm::update::word_final(s.word);
    const bool alive = !final && qm::update::holders_alive(s);
    if (s.uid != geteuid()) {
      // Only root and the installation's owner update it: anyone else's record holds nobody up.
      if (s.uid != 0 && !(installation && s.uid == installed.st_uid)) {
        leave(e, qm_path_owner_name(s.uid) + " does not update " + prefix, notes);
      } else if (!final && !alive && qm::update::installation_changed(s)) {
        // Another user's update that was interrupted: only that user (or root) puts it right.
        const std::string who = qm::update::user_name(s.uid);
        *notes += "An update of " + prefix + " by " + who +
                  " was interrupted before it was checked; it is put right when " + who +
                  " starts Quaymarten or runs `" + (s.uid == 0 ? "sudo " : "") +
                  "quaymarten update install` again.\n";
      }
      continue;
    }
    if (alive) continue;
    if (!trusted) {
      leave(e, "nothing beside " + prefix + " is removed or put back while " + distrust, notes);
      continue;
    }
    qm::unique_fd held = abandoned(stage, &e.st);
    if (!held) continue;
    std::string attempt = s.mode == "package" ? attempt_of(s) : std::string();
    if (!final && qm::update::installation_changed(s)) {
      if (s.mode == "swap") {
        // The installation in place is the one that was never checked: the previous one comes
        // back in the same single step the script uses.
        const qm::update::tree_id here = qm::update::tree_at(parent_fd.get(), name.c_str());
        const qm::update::tree_id there = qm::update::tree_at(held.get(), "quaymarten");
        if (!(s.new_tree && here == s.new_tree && there == s.old_tree)) {
          *notes += "An interrupted update of " + prefix +
                    " had not been checked, and the previous installation cannot be put back: "
                    "the folders at " + prefix + " and in " + stage +
                    " are not the ones it exchanged. " + stage +
                    " is left as it is: remove it once " + prefix + " is as it should be.\n";
          continue;
        }
        if (renameat2(parent_fd.get(), name.c_str(), held.get(), "quaymarten",
                      RENAME_EXCHANGE) != 0) {
          *notes += "An interrupted update of " + prefix +
                    " had not been checked, and the previous installation could not be put back (" +
                    strerror(errno) + "); it stays in " + stage + ", and `" +
                    (geteuid() == 0 ? "sudo " : "") + "quaymarten update install` tries again.\n";
          continue;
        }
        *notes += "An interrupted update of " + prefix +
                  " had not been checked: the previous installation is back.\n";
        *rolled_back = true;
      } else if (s.mode == "package") {
        // Through the package manager: once the script had begun to install, the previous
        // package the attempt kept goes in again, whatever dpkg had got to (half-way, or the
        // whole unchecked version).
        if (!reinstall_previous(prefix, attempt, notes)) continue;
        *rolled_back = true;
      } else {
        leave(e, "its record tells of an update of an unknown kind", notes);
        continue;
      }
      // Its last word, as the script would have said it: should the stage not go, the next
      // sweep only removes it, and windows waiting on it start at once.
      qm::update::state_change(held.get(), [](qm::update::update_state& r) {
        r.word = qm::update::kWordRolledBack;
      });
    }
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
    if (qm::platform::read_small_file_at(held.get(), kStageNote, 4096, &stage) && is_dir(stage))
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

bool qm_update_sweep_rolled_back(const char* prefix, const char* base, char* notes,
                                 size_t size) {
  std::string said;
  bool rolled_back = false;
  if (prefix && prefix[0] == '/' && strchr(prefix + 1, '/'))
    sweep_stages(prefix, &said, &rolled_back);
  std::string work;
  if (base && base[0] == '/' && qm::update::work_base(base, &work, nullptr, nullptr))
    sweep_attempts(work, &said);
  if (notes && size) snprintf(notes, size, "%s", said.c_str());
  return rolled_back;
}

void qm_update_sweep_report(const char* prefix, const char* base, char* notes, size_t size) {
  qm_update_sweep_rolled_back(prefix, base, notes, size);
}

void qm_update_sweep(const char* prefix, const char* base) {
  qm_update_sweep_report(prefix, base, nullptr, 0);
}
