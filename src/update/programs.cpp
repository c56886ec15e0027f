// The programs of an installation that run now, found in /proc by the file each process runs,
// whoever runs it: an update replaces the installation only once none of them is left.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/path_rules.h"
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

namespace {

// The programs of an installation, by the name the kernel keeps for a process (at most 15
// characters): what another user's process that hides its program may be running.
bool program_name(const std::string& comm) {
  return comm == "quaymarten" || comm == "quaymarten-gui" || comm == "quaymarten-nati";
}

// The words of a command line.
std::vector<std::string> words_of(const std::string& cmdline) { return split(cmdline, '\0'); }

}  // namespace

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

bool read_program(pid_t pid, running_program* out) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string status, cmdline, comm;
  if (!qm::platform::read_small_file(dir + "/status", kMaxRecord, &status) ||
      !qm::platform::read_small_file(dir + "/cmdline", kMaxRecord, &cmdline))
    return false;
  const std::vector<std::string> argv = words_of(cmdline);
  running_program p;
  char target[4096];
  const ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    p.exe.assign(target, static_cast<size_t>(n));
    const size_t tail = strlen(kDeleted);
    if (p.exe.size() > tail && p.exe.compare(p.exe.size() - tail, tail, kDeleted) == 0) {
      p.exe.resize(p.exe.size() - tail);
      p.deleted = true;
    }
  } else if (errno == EACCES || errno == EPERM) {
    // Another user's process: its program is what its command line names (links resolved as
    // this user sees them), else, by its name, possibly one of the installation's.
    if (!qm::platform::read_small_file(dir + "/comm", 64, &comm)) return false;
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    char resolved[4096];
    if (!argv.empty() && !argv[0].empty() && argv[0][0] == '/' &&
        realpath(argv[0].c_str(), resolved))
      p.exe = resolved;
    else if (!argv.empty() && argv[0].find('/') == std::string::npos && program_name(comm))
      p.exe = "";  // a bare name: where it runs from is unknown
    else
      return false;
    if (!program_name(comm)) return false;
    p.exe_hidden = true;
  } else {
    return false;
  }
  const auto ppid = numbers_of(status, "PPid");
  const auto uid = numbers_of(status, "Uid");
  const auto gid = numbers_of(status, "Gid");
  if (ppid.size() != 1 || uid.size() < 2 || gid.size() < 2) return false;
  p.pid = pid;
  p.ppid = static_cast<pid_t>(ppid[0]);
  p.uid = static_cast<uid_t>(uid[1]);
  p.gid = static_cast<gid_t>(gid[1]);
  for (unsigned long g : numbers_of(status, "Groups")) p.groups.push_back(static_cast<gid_t>(g));
  const auto mask = numbers_of(status, "Umask", 8);
  if (mask.size() == 1) p.umask = static_cast<unsigned>(mask[0]) & 0777;
  // A window is started with no arguments; --snapshot, --render and --smoke runs are not, and a
  // waiter has its two.
  const std::string name = base_name(p.exe.empty() && !argv.empty() ? argv[0] : p.exe);
  p.window = name == "quaymarten-gui" && argv.size() == 1;
  p.waiter = name == "quaymarten-gui" && argv.size() == 3 && argv[1] == QM_UPDATE_WAITER_ARG;
  std::string environ;
  if (qm::platform::read_small_file(dir + "/environ", kMaxEnviron, &environ)) {
    p.env_read = true;
    for (const std::string& e : words_of(environ))
      if (!e.empty()) p.env.push_back(e);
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
    // with it; a waiter only waits, and starts the installed window once the update is over.
    if (!read_program(static_cast<pid_t>(pid), &p) || (p.ppid == self && !p.window) || p.waiter)
      continue;
    if ((p.exe_hidden && p.exe.empty()) || starts_with(p.exe, inside) ||
        (starts_with(p.exe, stages) &&
         p.exe.size() > stages.size() + kStageLetters && p.exe[stages.size() + kStageLetters] == '/'))
      found.push_back(std::move(p));
  }
  closedir(d);
  return found;
}

std::string user_name(uid_t uid) {
  const std::string name = qm_user_name(uid);
  return name.empty() ? std::to_string(uid) : name;
}

}  // namespace qm::update
