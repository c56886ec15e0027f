#include "platform/paths.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path_rules.h"
#include "platform/xdg_paths.h"

namespace {

bool put(char* out, size_t out_size, int n) {
  if (n > 0 && size_t(n) < out_size) return true;
  out[0] = 0;
  return false;
}

// For root, QUAYMARTEN_STATE_DIR counts only when the whole path to it is trusted (see
// qm_path_dir_trusted): root never keeps its journals, update area or settings below a folder
// another user could change.
const char* override_and_note(std::string* note) {
  const char* s = getenv("QUAYMARTEN_STATE_DIR");
  if (!s || s[0] != '/') return nullptr;
  std::string why;
  if (geteuid() != 0 || qm_path_dir_trusted(s, &why)) return s;
  if (note)
    *note = std::string("QUAYMARTEN_STATE_DIR=") + s + " is not used by root (" + why +
            "); using root's own folders instead";
  return nullptr;
}

// QUAYMARTEN_STATE_DIR, else $<xdg>/quaymarten, else $HOME/<base>/quaymarten. A relative folder
// would depend on where a program was started: such a variable does not count.
bool user_dir(const char* xdg, const char* base, char* out, size_t out_size) {
  if (!out || out_size == 0) return false;
  if (const char* s = qm_platform_state_override())
    return put(out, out_size, snprintf(out, out_size, "%s", s));
  const std::string dir = qm_xdg_dir(xdg, base);
  if (dir.empty()) return put(out, out_size, 0);
  return put(out, out_size, snprintf(out, out_size, "%s/quaymarten", dir.c_str()));
}

}  // namespace

bool qm_platform_config_dir(char* out, size_t out_size) {
  return user_dir("XDG_CONFIG_HOME", ".config", out, out_size);
}

bool qm_platform_state_dir(char* out, size_t out_size) {
  return user_dir("XDG_STATE_HOME", ".local/state", out, out_size);
}

const char* qm_platform_state_override() { return override_and_note(nullptr); }

std::string qm_platform_state_override_note() {
  std::string note;
  override_and_note(&note);
  return note;
}

bool qm_platform_make_dirs(const std::string& path, mode_t mode, std::string* why) {
  // Root's state and settings folders were judged trusted before they were made: a folder that
  // another user made under one of their names since (below /tmp, say) is not entered.
  if (geteuid() == 0) return bool(qm_path_make_trusted_dir(path.c_str(), mode, why));
  return qm_path_make_dirs(path.c_str(), mode, why);
}

bool qm_platform_state_dir_made(char* out, size_t out_size, std::string* why) {
  if (!qm_platform_state_dir(out, out_size)) {
    if (why)
      *why = "no state folder: neither QUAYMARTEN_STATE_DIR, XDG_STATE_HOME nor HOME names one";
    return false;
  }
  if (!qm_platform_make_dirs(out, 0700, why)) return false;
  if (access(out, W_OK | X_OK) == 0) return true;
  if (why) *why = std::string(out) + ": " + strerror(errno);
  return false;
}

bool qm_platform_exe_prefix(char* out, size_t out_size) {
  if (!out || out_size == 0) return false;
  // The kernel's link is already the resolved path, and still names the folder after an
  // update replaced the file (it then ends in " (deleted)", in the part cut off below).
  char exe[PATH_MAX];
  const ssize_t got = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (got <= 0 || exe[0] != '/') return false;
  exe[got] = '\0';
  char* slash = strrchr(exe, '/');
  if (!slash) return false;
  *slash = '\0';
  const size_t n = strlen(exe);
  if (n < 4 || strcmp(exe + n - 4, "/bin") != 0) return false;
  exe[n - 4] = '\0';
  const char* prefix = exe[0] ? exe : "/";
  const size_t len = strlen(prefix);
  if (len >= out_size) return false;
  memcpy(out, prefix, len + 1);
  return true;
}
