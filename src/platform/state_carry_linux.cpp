#include "platform/state_carry.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/raii.h"
#include "platform/xdg_paths.h"

namespace {

// What the programs write for themselves; the rest of the earlier folder is the user's.
bool is_record(const std::string& name) {
  return name == "uploads" || name == "updates" || name == "download-stage.txt";
}

// The folder and every missing one above it, private to the user; its descriptor when it is
// the user's own (reached under the path rules), or empty.
qm::unique_fd open_made(const std::string& dir, std::string* why) {
  return qm_path_make_dir(dir.c_str(), 0700, why, nullptr, true);
}

// Removes the folder at `path` when it is empty and the user's own; false otherwise.
bool remove_own_empty(const std::string& path) {
  qm_path_pinned pin;
  struct stat st;
  if (!qm_path_pin(path.c_str(), qm_path_end::existing, &pin, nullptr) || pin.name.empty() ||
      fstatat(pin.dir.get(), pin.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    return false;
  return unlinkat(pin.dir.get(), pin.name.c_str(), AT_REMOVEDIR) == 0;
}

// Renames without replacing; 0 or the error. A file system without RENAME_NOREPLACE gets a
// look first: the lock keeps our own programs out of the gap.
int move_entry(int from, const char* name, int to) {
  if (renameat2(from, name, to, name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  struct stat st;
  if (fstatat(to, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(from, name, to, name) == 0 ? 0 : errno;
}

std::vector<std::string> entries(int dir) {
  std::vector<std::string> names;
  const int fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return names;
  }
  while (const dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// Moves the entry `name` of the folder `from` (at `from_path`) into `target`, made when first
// needed (its descriptor kept in `to`); says in `left` why it stayed when it did.
void carry(int from, const std::string& from_path, const std::string& name,
           const std::string& target, qm::unique_fd& to, std::vector<std::string>& left) {
  const std::string path = from_path + "/" + name;
  struct stat st;
  if (fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (st.st_uid != geteuid()) {
    left.push_back(path + ": not the user's own; left in place");
    return;
  }
  std::string why;
  if (!to) to = open_made(target, &why);
  if (!to) {
    left.push_back(path + ": " + why + "; left in place");
    return;
  }
  const int e = move_entry(from, name.c_str(), to.get());
  if (e == 0) return;
  if (e == EEXIST || e == ENOTEMPTY)
    left.push_back(path + ": " + target + "/" + name + " exists already; left in place");
  else if (e == EXDEV)
    left.push_back(path + ": " + target + " is on another file system; left in place");
  else
    left.push_back(path + ": " + strerror(e) + "; left in place");
}

// The upload journals go one by one, each under the lock an upload holds on its journal while
// it runs: a journal in use stays where its upload goes on writing and removing it, for a later
// start to carry. False when "uploads" is no folder of the user's, to be carried as any entry.
bool carry_journals(int dir, const std::string& old, const std::string& state,
                    std::vector<std::string>& left) {
  qm::unique_fd from(openat(dir, "uploads", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!from || fstat(from.get(), &st) != 0 || st.st_uid != geteuid()) return false;
  const std::string from_path = old + "/uploads", target = state + "/uploads";
  const size_t stayed = left.size();
  qm::unique_fd to;
  for (const std::string& name : entries(from.get())) {
    qm::unique_fd held(openat(from.get(), name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (held && flock(held.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      left.push_back(from_path + "/" + name +
                     ": in use by a running upload; left in place for a later start");
      continue;
    }
    carry(from.get(), from_path, name, target, to, left);  // still locked while it moves
  }
  if (left.size() == stayed && unlinkat(dir, "uploads", AT_REMOVEDIR) != 0)
    left.push_back(from_path + ": " + strerror(errno) + "; left in place");
  return true;
}

}  // namespace

std::vector<std::string> qm_platform_carry_over_state() {
  // The home as the programs use it: for root never one that leads into another user's folders.
  const std::string home = qm_home_dir();
  if (qm_platform_state_override() || home.empty()) return {};
  const std::string parent = home + "/Library/Application Support";
  const std::string old = parent + "/Quaymarten";
  // The folders above it are reached under the path rules (a link that another user planted on
  // the way is not followed); the folder itself must be a real folder, never a link.
  qm_path_pinned up;
  std::string why;
  if (!qm_path_pin(parent.c_str(), qm_path_end::existing, &up, &why))
    return errno == ENOENT ? std::vector<std::string>{}
                           : std::vector<std::string>{why + "; left in place"};
  qm::unique_fd above(
      openat(up.dir.get(), up.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!above) return {};
  constexpr char kName[] = "Quaymarten";
  qm::unique_fd dir(openat(above.get(), kName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    const bool shape = errno == ELOOP || errno == ENOTDIR;
    return {old + (shape ? ": not a folder" : std::string(": ") + strerror(errno)) +
            "; left in place"};
  }
  struct stat mine;
  if (fstat(dir.get(), &mine) != 0 || mine.st_uid != geteuid())
    return {old + ": not the user's own folder; left in place"};
  while (flock(dir.get(), LOCK_EX) != 0)
    if (errno != EINTR) return {old + ": cannot be locked; left in place"};
  // A program that started at the same moment may have carried it over while this one waited.
  struct stat now;
  if (fstatat(above.get(), kName, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != mine.st_dev || now.st_ino != mine.st_ino)
    return {};

  char config[4096], state[4096];
  if (!qm_platform_config_dir(config, sizeof config) || !qm_platform_state_dir(state, sizeof state))
    return {old + ": no folder to carry it to; left in place"};
  qm::unique_fd to_config, to_state;
  std::vector<std::string> left;
  for (const std::string& name : entries(dir.get())) {
    if (name == "uploads" && carry_journals(dir.get(), old, state, left)) continue;
    const bool record = is_record(name);
    carry(dir.get(), old, name, record ? state : config, record ? to_state : to_config, left);
  }
  // Emptied: the folder goes, and the ones above it when nothing else is in them.
  if (left.empty() && unlinkat(above.get(), kName, AT_REMOVEDIR) == 0 &&
      remove_own_empty(parent))
    remove_own_empty(home + "/Library");
  return left;
}
