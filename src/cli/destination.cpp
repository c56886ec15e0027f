#include "cli/destination.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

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

bool is_link(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

bool qm_cli_destination_resolve(char* path, size_t cap, bool whole_folder) {
  const size_t n = strnlen(path, cap);
  if (n == 0 || n == cap || n > kMaxPath || dotdot_component(path)) return true;
  const char* slash = whole_folder ? path + n : strrchr(path, '/');
  if (!slash) return true;  // the working folder is reached as it is, never by its name
  char folder[kMaxPath + 1];
  const size_t folder_len = slash == path ? 1 : size_t(slash - path);
  memcpy(folder, path, folder_len);
  folder[folder_len] = '\0';
  char real[PATH_MAX];
  bool fits = true;
  if (realpath(folder, real)) {
    const size_t real_len = strlen(real);
    const char* leaf = whole_folder ? "" : slash + 1;
    const size_t leaf_len = strlen(leaf);
    const size_t sep = whole_folder || real[real_len - 1] == '/' ? 0 : 1;
    const size_t total = real_len + sep + leaf_len;
    fits = total <= kMaxPath && total < cap;
    if (fits) {
      memmove(path + real_len + sep, leaf, leaf_len + 1);
      if (sep) path[real_len] = '/';
      memcpy(path, real, real_len);
    }
  }
  explicit_bzero(folder, sizeof folder);
  explicit_bzero(real, sizeof real);
  return fits;
}

const char* qm_cli_destination_link(const char* path) {
  if (is_link(path))
    return "the destination is a symbolic link; a download never writes through one or replaces "
           "it";
  char part[kMaxPath + 1];
  const size_t n = strnlen(path, sizeof part);
  if (n == sizeof part) return nullptr;
  memcpy(part, path, n + 1);
  const char* why = nullptr;
  for (size_t i = 1; i < n && !why; ++i) {
    if (part[i] != '/') continue;
    part[i] = '\0';
    if (is_link(part))
      why = "a folder on the destination's path is a symbolic link that does not lead to a "
            "folder";
    part[i] = '/';
  }
  explicit_bzero(part, sizeof part);
  return why;
}
