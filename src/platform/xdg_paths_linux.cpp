#include "platform/xdg_paths.h"

#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

std::string qm_home_dir() {
  const char* h = getenv("HOME");
  if (h && *h) return h;
  struct passwd pw;
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &out) == 0 && out && out->pw_dir)
    return out->pw_dir;
  return {};
}

namespace {

// One value of user-dirs.dirs: a double-quoted text, "$HOME" expanded at its start.
std::string user_dirs_value(const std::string& line, const std::string& home) {
  size_t q1 = line.find('"');
  size_t q2 = line.rfind('"');
  if (q1 == std::string::npos || q2 <= q1) return {};
  std::string v = line.substr(q1 + 1, q2 - q1 - 1);
  if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
  if (v.empty() || v[0] != '/') return {};
  return v;
}

}  // namespace

std::string qm_download_dir() {
  const char* env = getenv("XDG_DOWNLOAD_DIR");
  if (env && env[0] == '/') return env;
  std::string home = qm_home_dir();
  if (home.empty()) return {};
  const char* cfg = getenv("XDG_CONFIG_HOME");
  std::string file = (cfg && cfg[0] == '/' ? std::string(cfg) : home + "/.config") + "/user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.rfind("XDG_DOWNLOAD_DIR=", 0) == 0) {
      std::string v = user_dirs_value(line, home);
      if (!v.empty()) return v;
    }
  }
  return home + "/Downloads";
}
