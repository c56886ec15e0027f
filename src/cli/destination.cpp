#include "cli/destination.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path_rules.h"

namespace {

constexpr size_t kMaxPath = 4096;

bool dotdot_component(const char* path) {
  for (const char* p = path; *p;) {
    const size_t n = strcspn(p, "/");
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    p += n;
    while (*p == '/') ++p;
  }
  return false;
}

// Whether the user may make files in the folder `name` of `dir` ("." for `dir` itself); a
// refusal names the folder for the user.
bool writable(int dir, const std::string& name, const std::string& shown, std::string* why) {
  if (faccessat(dir, name.empty() ? "." : name.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ||
      (errno != EACCES && errno != EPERM))
    return true;  // anything else is the engine's to meet and report
  *why = "the folder " + shown + " is not writable by " + qm_path_owner_name(geteuid()) +
         " (permission denied)";
  return false;
}

}  // namespace

qm_cli_destination qm_cli_destination_prepare(char* path, size_t cap, bool whole_folder,
                                              const char* option) {
  qm_cli_destination d;
  const size_t n = strnlen(path, cap);
  if (n == 0 || n == cap || n > kMaxPath) return d;  // the parser's limits stand
  if (dotdot_component(path)) {
    // Refused whether or not a link comes before it: ".." would lead out of the folder the
    // link names to wherever the link's own folder is, and the engine never follows one.
    d.refused = 2;
    d.why = std::string(option) + ": a \"..\" component is refused; name the folder without it";
    return d;
  }
  const char* slash = whole_folder ? path + n : strrchr(path, '/');
  if (!slash) {
    if (!writable(AT_FDCWD, "", "you are in", &d.why)) d.refused = 4;
    if (!d.refused)
      if (const char* why = qm_cli_destination_link(path)) d.why = why;
    return d;
  }
  const std::string folder(path, slash == path ? 1 : size_t(slash - path));
  const std::string leaf = whole_folder ? "" : slash + 1;
  std::string why, at;
  // The folder itself is entered and judged like every folder on the way to it.
  const qm::unique_fd dir = qm_path_open_dir(folder.c_str(), &why, &at);
  if (!dir) {
    if (errno == EACCES) {
      // Refused by the rules (another user's link or folder on the way): a refusal, not a
      // failure, with what the user may name instead.
      d.refused = 4;
      d.why = qm_cli_destination_refusal(option, why);
      return d;
    }
    d.why = why;  // left as given: the engine, following no link, refuses it too
    return d;
  }
  std::string resolved = at;
  if (!whole_folder) resolved.append(resolved == "/" ? "" : "/").append(leaf);
  if (resolved.size() > kMaxPath || resolved.size() >= cap) {
    d.refused = 2;
    d.why = std::string(option) + " is longer than 4096 bytes once its links are resolved";
    return d;
  }
  if (!writable(dir.get(), "", at, &d.why)) {
    d.refused = 4;
    return d;
  }
  memcpy(path, resolved.c_str(), resolved.size() + 1);
  if (!whole_folder)
    if (const char* link = qm_cli_destination_link(path)) d.why = link;
  return d;
}

std::string qm_cli_destination_refusal(const char* option, const std::string& why) {
  return std::string(option) + " refused: " + why +
         (why.find("; it leads to ") != std::string::npos
              ? "; name that folder itself if it is the one meant"
              : "; name a folder that no other user's link or folder leads to");
}

const char* qm_cli_destination_link(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
    return "the destination is a symbolic link; a download never writes through one or replaces "
           "it";
  return nullptr;
}
