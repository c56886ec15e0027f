#include "platform/xdg_paths.h"

#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

std::string qm_exe_dir() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string qm_install_prefix() {
  std::string dir = qm_exe_dir();
  size_t slash = dir.rfind('/');
  if (dir.empty() || slash == std::string::npos) return {};
  return slash == 0 ? "/" : dir.substr(0, slash);
}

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
