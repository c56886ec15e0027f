// What an interrupted update left behind. The swap script holds a shared lock on its stage and
// its attempt folder for as long as it runs (and the installing process holds them before it),
// so a folder that takes an exclusive lock has nobody left to finish it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

void sweep_stages(const std::string& prefix) {
  const std::string head = qm::update::stage_head(prefix);
  const std::string parent = head.substr(0, head.rfind('/'));
  DIR* d = opendir(parent.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (!qm::update::is_stage_name(e->d_name)) continue;
    const std::string stage = parent + "/" + e->d_name;
    qm::unique_fd held = abandoned(stage);
    if (!held) continue;
    // The script had moved the installation aside and was stopped before it put either
    // version in its place: the one it had is the one that worked.
    struct stat st {};
    if (lstat(prefix.c_str(), &st) != 0 && errno == ENOENT && is_dir(stage + "/previous.app"))
      rename((stage + "/previous.app").c_str(), prefix.c_str());
    remove_tree(stage);
  }
  closedir(d);
}

void sweep_attempts(const std::string& base) {
  const std::string updates = base + "/updates";
  DIR* d = opendir(updates.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, kAttempt, strlen(kAttempt)) != 0) continue;
    char* end = nullptr;
    const long pid = strtol(e->d_name + strlen(kAttempt), &end, 10);
    if (pid <= 0 || *end != '-') continue;
    // Its process still runs (or a process of that number, which is left alone all the same).
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
    const std::string attempt = updates + "/" + e->d_name;
    qm::unique_fd held = abandoned(attempt);
    if (held) remove_tree(attempt);
  }
  closedir(d);
}

}  // namespace

void qm_update_sweep(const char* prefix, const char* base) {
  if (prefix && prefix[0] == '/' && strchr(prefix + 1, '/')) sweep_stages(prefix);
  if (base && base[0] == '/') sweep_attempts(base);
}
