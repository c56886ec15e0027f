#include "platform/xdg_paths.h"

#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <utility>

#include "platform/path_rules.h"
#include "platform/paths.h"

namespace {

std::string passwd_home() {
  struct passwd pw;
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &out) == 0 && out && out->pw_dir)
    return out->pw_dir;
  return {};
}

// Root keeps nothing of its own below a folder another user could change: a folder the
// environment names counts for root only when the whole path to it is trusted. Anyone else's
// environment is their own.
bool counts(const std::string& dir, std::string* why) {
  return geteuid() != 0 || qm_path_dir_trusted(dir.c_str(), why);
}

// The home and why $HOME was passed over ("" when it was not). Without HOME, the password
// database's home when `or_passwd`, else none.
std::string home_and_note(std::string* note, bool or_passwd = true) {
  const char* h = getenv("HOME");
  std::string why;
  if (h && *h) {
    if (counts(h, &why)) return h;
    const std::string own = passwd_home();
    if (note)
      *note = "HOME=" + std::string(h) + " is not used by root (" + why + "); using " +
              (own.empty() ? std::string("no home") : own) + " instead";
    return own;
  }
  return or_passwd ? passwd_home() : std::string();
}

}  // namespace

std::string qm_home_dir() { return home_and_note(nullptr); }

namespace {

std::string xdg_and_note(const char* var, const char* under_home, std::string* note) {
  const std::string home = home_and_note(nullptr, false);
  const std::string own = home.empty() ? std::string() : home + "/" + under_home;
  const char* x = getenv(var);
  if (!x || x[0] != '/') return own;  // relative values are invalid and ignored
  std::string why;
  if (counts(x, &why)) return x;
  if (note)
    *note = std::string(var) + "=" + x + " is not used by root (" + why + "); using " +
            (own.empty() ? std::string("no folder") : own) + " instead";
  return own;
}

}  // namespace

std::string qm_xdg_dir(const char* var, const char* under_home) {
  return xdg_and_note(var, under_home, nullptr);
}

std::string qm_platform_user_dirs_note() {
  std::string all;
  auto add = [&all](const std::string& line) {
    if (!line.empty() && all.find(line) == std::string::npos) all += line + "\n";
  };
  std::string note;
  home_and_note(&note);
  add(note);
  for (const auto& [var, base] : {std::pair{"XDG_CONFIG_HOME", ".config"},
                                   std::pair{"XDG_STATE_HOME", ".local/state"}}) {
    note.clear();
    xdg_and_note(var, base, &note);
    add(note);
  }
  add(qm_platform_state_override_note());
  return all;
}

std::string qm_platform_user_dirs_note_of(const char* program) {
  const std::string note = qm_platform_user_dirs_note();
  std::string out;
  for (size_t start = 0; start < note.size();) {
    size_t end = note.find('\n', start);
    if (end == std::string::npos) end = note.size();
    if (end > start) out += std::string(program) + ": " + note.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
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
  if (env && env[0] == '/' && counts(env, nullptr)) return env;
  std::string home = qm_home_dir();
  if (home.empty()) return {};
  std::string file = qm_xdg_dir("XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs";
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
