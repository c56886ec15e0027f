// Where an update works and what it takes from others: its folders only where nobody but root
// and the caller may change them, texts of other processes only made safe to print, trees
// from an archive only with the caller's owner and without group or other write on their
// folders.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/raii.h"
#include "platform/utf8.h"
#include "update/internal.h"

namespace {

// Root's own state folder from the password database, whatever the environment says.
std::string own_state_folder() {
  if (const char* own = qm::update::settings().own_base) return own;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return {};
  const std::string home = found->pw_dir;
  return (home == "/" ? std::string() : home) + "/.local/state/quaymarten";
}

bool own_below(int dir_fd, const std::string& path, bool root, int depth, std::string* why) {
  if (depth > 64) {
    *why = path + ": too deep";
    return false;
  }
  const int copy = dup(dir_fd);
  DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
  if (!d) {
    if (copy >= 0) close(copy);
    *why = path + ": " + strerror(errno);
    return false;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owner(d, closedir);
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    const std::string child = path + "/" + e->d_name;
    struct stat st {};
    if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *why = child + ": " + strerror(errno);
      return false;
    }
    if (root && fchownat(dir_fd, e->d_name, geteuid(), getegid(), AT_SYMLINK_NOFOLLOW) != 0) {
      *why = child + ": " + strerror(errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    qm::unique_fd sub(openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub || fchmod(sub.get(), st.st_mode & 07755 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0 ||
        !own_below(sub.get(), child, root, depth + 1, why)) {
      if (why->empty()) *why = child + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

namespace qm::update {

limits time_limits() {
  limits l;
  const qm_update_settings& s = settings();
  if (s.installer_wait_s) l.installer_wait_s = s.installer_wait_s;
  if (s.window_up_s) l.window_up_s = s.window_up_s;
  if (s.check_limit_ms) l.check_limit_ms = s.check_limit_ms;
  if (s.stay_up_s) l.stay_up_s = s.stay_up_s;
  return l;
}

bool work_base(const std::string& base, std::string* out, std::string* note, std::string* why) {
  std::string reason;
  if (!base.empty() && base[0] == '/' && qm_path_dir_trusted(base.c_str(), &reason)) {
    *out = base;
    return true;
  }
  if (reason.empty()) reason = base + ": not an absolute path";
  // Root never keeps what it runs or installs below a folder another user could change: it
  // works in its own folder instead. Anyone else is told which folder is in the way.
  const std::string own = geteuid() == 0 ? own_state_folder() : std::string();
  std::string ignored;
  if (own.empty() || own == base || !qm_path_dir_trusted(own.c_str(), &ignored)) {
    if (why) *why = reason;
    return false;
  }
  *out = own;
  if (note)
    *note = "the update does not work in " + base + " (" + reason + "); it uses " + own +
            " instead";
  return true;
}

std::string user_name(uid_t uid) {
  const std::string name = qm_user_name(uid);
  return name.empty() ? std::to_string(uid) : name;
}

std::vector<std::string> split(const std::string& text, char end_of_part) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(end_of_part, at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string printable(const std::string& text) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = qm_utf8_decode(s + i, text.size() - i, &cp);
    if (len == 0 || qm_utf8_unsafe(cp)) {
      out += '?';
      i += len ? len : 1;
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  return out;
}

bool own_tree(const std::string& root, std::string* why) {
  std::string reason;
  qm::unique_fd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  const bool as_root = geteuid() == 0;
  if (!fd || fstat(fd.get(), &st) != 0 ||
      (as_root && fchown(fd.get(), geteuid(), getegid()) != 0) ||
      fchmod(fd.get(), st.st_mode & 07755 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
    if (why) *why = root + ": " + strerror(errno);
    return false;
  }
  if (own_below(fd.get(), root, as_root, 0, &reason)) return true;
  if (why) *why = reason;
  return false;
}

std::string helper_program() {
  if (const char* h = settings().helper) return h;
  char prefix[4096];
  if (!qm_platform_exe_prefix(prefix, sizeof prefix)) return {};
  return std::string(strcmp(prefix, "/") == 0 ? "" : prefix) + "/bin/quaymarten";
}

}  // namespace qm::update

void qm_update_print_notice(const char* text, void* program) {
  if (!text) return;
  for (const std::string& line : qm::update::split(text, '\n'))
    if (!line.empty())
      fprintf(stderr, "%s: %s\n", static_cast<const char*>(program),
              qm::update::printable(line).c_str());
}

void qm_update_printable(char* text) {
  if (!text) return;
  const std::string safe = qm::update::printable(text);
  // Never longer: each character is kept or becomes one '?'.
  memcpy(text, safe.c_str(), safe.size() + 1);
}
