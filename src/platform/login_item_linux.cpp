#include "platform/login_item.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path_rules.h"
#include "platform/raii.h"
#include "platform/small_file.h"
#include "platform/xdg_paths.h"

namespace {

// XDG_CONFIG_HOME or ~/.config; for root only when it leads into no other user's folders.
std::string config_home() { return qm_xdg_dir("XDG_CONFIG_HOME", ".config"); }

constexpr char kEntry[] = "quaymarten.desktop";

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
  return c.empty() ? std::string() : c + "/autostart/" + kEntry;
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

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The autostart folder, resolved under the path rules and the caller's own: the entry is never
// written into, or removed from, a folder that a link of another user leads to, or one of
// another user's (a system-wide autostart folder of root's included).
qm::unique_fd own_folder(const std::string& path, std::string* why) {
  return qm_path_open_own_dir(folder_of(path).c_str(), why);
}

}  // namespace

int qm_login_item_state() {
  const std::string path = qm_login_item_path();
  if (path.empty()) return 3;
  std::string why;
  const qm::unique_fd dir = own_folder(path, &why);
  if (!dir) return errno == ENOENT && writable(path) ? 0 : 3;
  std::string text, hidden;
  qm_path_pinned entry;
  // Our entry, or a link of the user's own in its place, followed under the rules.
  if (qm_path_pin_at(dir.get(), folder_of(path).c_str(), kEntry, qm_path_end::existing, &entry,
                     &why) &&
      qm::platform::read_small_file_at(entry.dir.get(), entry.name.c_str(), 65536, &text) &&
      !(entry_value(text, "Hidden", &hidden) && hidden == "true"))
    return 1;
  return faccessat(dir.get(), ".", W_OK, 0) == 0 ? 0 : 3;
}

int qm_login_item_set(bool on, const char* exe_path, std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  const std::string path = qm_login_item_path();
  if (path.empty()) {
    *why = "no home folder for the autostart entry";
    return 3;
  }
  if (!on) {
    qm::unique_fd dir = own_folder(path, why);
    if (!dir) return errno == ENOENT ? 0 : 3;
    // The name in the user's own folder goes, whatever it is; nothing it may lead to is touched.
    if (unlinkat(dir.get(), kEntry, 0) != 0 && errno != ENOENT) {
      *why = path + ": " + strerror(errno);
      return 3;
    }
    return 0;
  }
  const std::string text = qm_desktop_entry(exe_path, true);
  if (text.empty()) {
    *why = "the program's path cannot be written into an autostart entry";
    return 3;
  }
  // Made and checked in one walk: the folder written into is the one that was judged.
  qm::unique_fd dir = qm_path_make_dir(folder_of(path).c_str(), 0700, why, nullptr, true);
  if (!dir) return 3;
  // Written beside and renamed, so a half-written entry never starts anything; the temporary
  // name ends in no ".desktop" and is made with O_EXCL.
  std::string tmp;
  qm::unique_fd fd =
      qm_path_create_temp(dir.get(), folder_of(path).c_str(), std::string(".") + kEntry + ".tmp.",
                          0644, &tmp, why);
  if (!fd) return 3;
  const bool ok = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  fsync(fd.get()) == 0;
  fd.reset();
  if (!ok || renameat(dir.get(), tmp.c_str(), dir.get(), kEntry) != 0) {
    *why = path + ": " + strerror(errno);
    unlinkat(dir.get(), tmp.c_str(), 0);
    return 3;
  }
  qm::unique_fd sync(openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sync) fsync(sync.get());
  return 0;
}
