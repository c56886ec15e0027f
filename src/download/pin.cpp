#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "download/resume.h"
#include "platform/path_rules.h"
#include "platform/raii.h"

namespace qm::dl {

uint32_t pin_destination(const char* path, qm_pinned_path* out) {
  out->dir_fd = -1;
  size_t n = path ? strlen(path) : 0;
  if (n == 0 || n > 4096 || path[n - 1] == '/') return QM_DL_ARGUMENT;
  memcpy(out->path, path, n + 1);
  const char* slash = strrchr(path, '/');
  const char* leaf = slash ? slash + 1 : path;
  if (!strcmp(leaf, ".") || !strcmp(leaf, "..")) return QM_DL_ARGUMENT;
  memcpy(out->leaf, leaf, strlen(leaf) + 1);

  const char* end = slash ? slash : path;
  for (const char* p = path; p < end;) {
    const char* next = static_cast<const char*>(memchr(p, '/', size_t(end - p)));
    if (!next) next = end;
    if (next - p == 2 && p[0] == '.' && p[1] == '.') return QM_DL_ARGUMENT;
    p = next + 1;
  }
  // The folder part, walked by the one walker of the path rules without following any link:
  // every folder on the way is judged as it is entered, and the last one is held.
  const std::string folder = !slash ? std::string(".") : slash == path ? std::string("/")
                                                                       : std::string(path, slash);
  qm::unique_fd fd = qm_path_open_dir(folder.c_str(), nullptr, nullptr, O_RDONLY,
                                      qm_path_links::refuse);
  if (!fd) return QM_DL_IO;
  out->dir_fd = fd.release();
  return 0;
}

void unpin(qm_pinned_path* p) {
  if (p->dir_fd >= 0) close(p->dir_fd);
  p->dir_fd = -1;
}

}  // namespace qm::dl
