// The programs of an installation that run now, found in /proc by the file each process runs,
// whoever runs it: an update replaces the installation only once none of them is left.
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/small_file.h"
#include "update/internal.h"

namespace {

constexpr const char* kDeleted = " (deleted)";
constexpr const char* kStageName = ".quaymarten-update.";
constexpr size_t kStageLetters = 6;
constexpr size_t kMaxEnviron = 1 << 20;
constexpr size_t kMaxRecord = 1 << 16;

// The numbers after "Name:" in /proc/PID/status.
std::vector<unsigned long> numbers_of(const std::string& status, const char* name, int base = 10) {
  std::vector<unsigned long> out;
  const std::string head = std::string("\n") + name + ":";
  const size_t at = ("\n" + status).find(head);
  if (at == std::string::npos) return out;
  const char* p = status.c_str() + at + head.size() - 1;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!isdigit(static_cast<unsigned char>(*p))) break;
    char* end = nullptr;
    out.push_back(strtoul(p, &end, base));
    p = end;
  }
  return out;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool starts_with(const std::string& s, const std::string& head) {
  return s.compare(0, head.size(), head) == 0;
}

}  // namespace

namespace qm::update {

std::string stage_head(const std::string& prefix) {
  return prefix.substr(0, prefix.rfind('/')) + "/" + kStageName;
}

bool is_stage_name(const std::string& name) {
  const size_t head = strlen(kStageName);
  if (name.size() != head + kStageLetters || !starts_with(name, kStageName)) return false;
  for (size_t i = head; i < name.size(); ++i)
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

const char* running_program::getenv(const char* name) const {
  const size_t n = strlen(name);
  for (const std::string& e : env)
    if (e.size() > n && e[n] == '=' && e.compare(0, n, name) == 0) return e.c_str() + n + 1;
  return nullptr;
}

bool read_program(pid_t pid, running_program* out) {
  const std::string dir = "/proc/" + std::to_string(pid);
  char target[4096];
  const ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string exe(target, static_cast<size_t>(n));
  const size_t tail = strlen(kDeleted);
  if (exe.size() > tail && exe.compare(exe.size() - tail, tail, kDeleted) == 0)
    exe.resize(exe.size() - tail);
  std::string status, cmdline;
  if (!qm::platform::read_small_file(dir + "/status", kMaxRecord, &status) ||
      !qm::platform::read_small_file(dir + "/cmdline", kMaxRecord, &cmdline))
    return false;
  const auto ppid = numbers_of(status, "PPid");
  const auto uid = numbers_of(status, "Uid");
  const auto gid = numbers_of(status, "Gid");
  if (ppid.size() != 1 || uid.size() < 2 || gid.size() < 2) return false;
  running_program p;
  p.pid = pid;
  p.ppid = static_cast<pid_t>(ppid[0]);
  p.uid = static_cast<uid_t>(uid[1]);
  p.gid = static_cast<gid_t>(gid[1]);
  for (unsigned long g : numbers_of(status, "Groups")) p.groups.push_back(static_cast<gid_t>(g));
  const auto mask = numbers_of(status, "Umask", 8);
  if (mask.size() == 1) p.umask = static_cast<unsigned>(mask[0]) & 0777;
  p.exe = exe;
  // A window is started with no arguments; --snapshot, --render and --smoke runs are not.
  const size_t args = static_cast<size_t>(std::count(cmdline.begin(), cmdline.end(), '\0'));
  p.window = base_name(exe) == "quaymarten-gui" && args == 1;
  std::string environ;
  if (qm::platform::read_small_file(dir + "/environ", kMaxEnviron, &environ)) {
    p.env_read = true;
    for (size_t at = 0; at < environ.size();) {
      size_t end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      if (end > at) p.env.push_back(environ.substr(at, end - at));
      at = end + 1;
    }
  }
  *out = std::move(p);
  return true;
}

std::vector<running_program> programs_of(const std::string& prefix) {
  std::vector<running_program> found;
  const std::string inside = prefix + "/";
  const std::string stages = stage_head(prefix);
  const pid_t self = getpid();
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end || pid == self) continue;
    running_program p;
    // The updater's own children (a window's controller, when the window updates itself) end
    // with it.
    if (!read_program(static_cast<pid_t>(pid), &p) || (p.ppid == self && !p.window)) continue;
    if (starts_with(p.exe, inside) ||
        (starts_with(p.exe, stages) &&
         p.exe.size() > stages.size() + kStageLetters && p.exe[stages.size() + kStageLetters] == '/'))
      found.push_back(std::move(p));
  }
  closedir(d);
  return found;
}

std::string user_name(uid_t uid) {
  passwd pw{};
  passwd* got = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &got) == 0 && got && got->pw_name[0])
    return got->pw_name;
  return std::to_string(uid);
}

}  // namespace qm::update
