#include "platform/login_item.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/raii.h"
#include "platform/small_file.h"
#include "platform/xdg_paths.h"

namespace {

std::string config_home() {
  const char* x = getenv("XDG_CONFIG_HOME");
  if (x && x[0] == '/') return x;  // relative values are invalid and ignored
  const std::string home = qm_home_dir();
  return home.empty() ? std::string() : home + "/.config";
}

// Value of key in the [Desktop Entry] group; false when absent.
bool entry_value(const std::string& text, const char* key, std::string* value) {
  bool in_group = false;
  size_t start = 0;
  const size_t klen = strlen(key);
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line[0] == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group || line.compare(0, klen, key) != 0) continue;
    size_t i = klen;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    *value = line.substr(i);
    return true;
  }
  return false;
}

}  // namespace

namespace {
bool writable(const std::string& path);
}

std::string qm_login_item_path() {
  const std::string c = config_home();
  return c.empty() ? std::string() : c + "/autostart/quaymarten.desktop";
}

std::string qm_login_item_exec(const char* exe_path) {
  // Quoting rules of the Exec key: inside double quotes, `"`, `` ` ``, `$` and `\` take a
  // backslash; a literal `%` is written `%%`.
  std::string quoted = "\"";
  for (const char* p = exe_path; *p; ++p) {
    if (*p == '"' || *p == '`' || *p == '$' || *p == '\\') quoted += '\\';
    if (*p == '%') quoted += '%';
    quoted += *p;
  }
  quoted += '"';
  // The key's value is a string, where a backslash itself is escaped once more.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else value += c;
  }
  return value;
}

std::string qm_login_item_parse_exec(const std::string& value) {
  std::string s;  // string-value unescaping
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      s += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      s += value[i];
    }
  }
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return {};
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (i + 2 >= s.size()) return {};
      c = s[++i];
    } else if (c == '%') {
      if (i + 2 >= s.size() || s[i + 1] != '%') return {};
      ++i;
    } else if (c == '"') {
      return {};
    }
    out += c;
  }
  return out;
}

std::string qm_desktop_entry(const char* exe_path, bool autostart) {
  if (!exe_path || exe_path[0] != '/') return {};
  for (const char* p = exe_path; *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return {};
  // <prefix>/bin/program: the icon sits under <prefix>/share.
  std::string prefix = exe_path;
  for (int up = 0; up < 2; ++up) prefix = prefix.substr(0, prefix.rfind('/'));
  std::string icon;  // a string value: a backslash is written twice
  for (const char c : prefix + "/share/icons/hicolor/72x72/apps/quaymarten.png") {
    if (c == '\\') icon += '\\';
    icon += c;
  }
  std::string text =
      "[Desktop Entry]\nType=Application\nName=Quaymarten\n"
      "Comment=Downloads and uploads over every network link at once\n"
      "Exec=" + qm_login_item_exec(exe_path) + "\nIcon=" + icon +
      "\nTerminal=false\nCategories=Network;FileTransfer;\n";
  if (autostart) text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

namespace {

// The entry could be written: the nearest existing folder on its way is a writable folder.
bool writable(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  while (!dir.empty()) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK) == 0;
    if (errno != ENOENT) return false;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return false;
}

}  // namespace

int qm_login_item_state() {
  const std::string path = qm_login_item_path();
  if (path.empty()) return 3;
  std::string text, hidden;
  if (qm::platform::read_small_file(path, 65536, &text) &&
      !(entry_value(text, "Hidden", &hidden) && hidden == "true"))
    return 1;
  return writable(path) ? 0 : 3;
}

int qm_login_item_set(bool on, const char* exe_path) {
  const std::string path = qm_login_item_path();
  if (path.empty()) return 3;
  if (!on) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return 3;
    return 0;
  }
  const std::string text = qm_desktop_entry(exe_path, true);
  if (text.empty() || !qm_platform_make_dirs(path.substr(0, path.rfind('/')), 0700)) return 3;
  // Written beside and renamed, so a half-written entry never starts anything.
  const std::string tmp = path + ".tmp";
  qm::unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return 3;
  const bool ok = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  fsync(fd.get()) == 0;
  fd.reset();
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return 3;
  }
  return 0;
}
