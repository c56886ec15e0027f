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
  qm_path_pinned pinned;
  std::string why;
  struct stat st;
  if (!qm_path_pin(folder.c_str(), qm_path_end::existing, &pinned, &why)) {
    d.why = why;  // left as given: the engine, following no link, refuses it too
    return d;
  }
  if (fstatat(pinned.dir.get(), pinned.name.empty() ? "." : pinned.name.c_str(), &st,
              AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode)) {
    d.why = pinned.path + ": not a folder";
    return d;
  }
  std::string resolved = pinned.path;
  if (!whole_folder) resolved.append(resolved == "/" ? "" : "/").append(leaf);
  if (resolved.size() > kMaxPath || resolved.size() >= cap) {
    d.refused = 2;
    d.why = std::string(option) + " is longer than 4096 bytes once its links are resolved";
    return d;
  }
  if (!writable(pinned.dir.get(), pinned.name, pinned.path, &d.why)) {
    d.refused = 4;
    return d;
  }
  memcpy(path, resolved.c_str(), resolved.size() + 1);
  if (!whole_folder)
    if (const char* link = qm_cli_destination_link(path)) d.why = link;
  return d;
}

const char* qm_cli_destination_link(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
    return "the destination is a symbolic link; a download never writes through one or replaces "
           "it";
  return nullptr;
}
