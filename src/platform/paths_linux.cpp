#include "platform/paths.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool put(char* out, size_t out_size, int n) {
  if (n > 0 && size_t(n) < out_size) return true;
  out[0] = 0;
  return false;
}

// QUAYMARTEN_STATE_DIR, else $<xdg>/quaymarten when that is absolute, else $HOME/<fallback>.
bool user_dir(const char* xdg, const char* fallback, char* out, size_t out_size) {
  if (!out || out_size == 0) return false;
  const char* s = getenv("QUAYMARTEN_STATE_DIR");
  if (s && *s) return put(out, out_size, snprintf(out, out_size, "%s", s));
  const char* x = getenv(xdg);
  if (x && x[0] == '/') return put(out, out_size, snprintf(out, out_size, "%s/quaymarten", x));
  const char* home = getenv("HOME");
  if (!home || !*home) return put(out, out_size, 0);
  return put(out, out_size, snprintf(out, out_size, "%s/%s", home, fallback));
}

}  // namespace

bool qm_platform_config_dir(char* out, size_t out_size) {
  return user_dir("XDG_CONFIG_HOME", ".config/quaymarten", out, out_size);
}

bool qm_platform_state_dir(char* out, size_t out_size) {
  return user_dir("XDG_STATE_HOME", ".local/state/quaymarten", out, out_size);
}

bool qm_platform_make_dirs(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (mkdir(path.substr(0, i).c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
