#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "download/resume.h"

namespace qm::dl {
namespace {
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
}

uint32_t pin_destination(const char* path, qm_pinned_path* out) {
  out->dir_fd = -1;
  size_t n = path ? strlen(path) : 0;
  if (n == 0 || n > 4096 || path[n - 1] == '/') return QM_DL_ARGUMENT;
  memcpy(out->path, path, n + 1);
  const char* slash = strrchr(path, '/');
  const char* leaf = slash ? slash + 1 : path;
  if (!strcmp(leaf, ".") || !strcmp(leaf, "..")) return QM_DL_ARGUMENT;
  memcpy(out->leaf, leaf, strlen(leaf) + 1);

  int fd = open(path[0] == '/' ? "/" : ".", dir_flags);
  if (fd < 0) return QM_DL_IO;
  const char* p = path;
  const char* end = slash ? slash : path;
  char comp[4097];
  while (p < end) {
    const char* next = static_cast<const char*>(memchr(p, '/', size_t(end - p)));
    if (!next) next = end;
    size_t len = size_t(next - p);
    if (len && !(len == 1 && p[0] == '.')) {
      if (len == 2 && p[0] == '.' && p[1] == '.') {
        close(fd);
        return QM_DL_ARGUMENT;
      }
      memcpy(comp, p, len);
      comp[len] = '\0';
      int child = openat(fd, comp, dir_flags);
      close(fd);
      if (child < 0) return QM_DL_IO;
      fd = child;
    }
    p = next + 1;
  }
  out->dir_fd = fd;
  return 0;
}

void unpin(qm_pinned_path* p) {
  if (p->dir_fd >= 0) close(p->dir_fd);
  p->dir_fd = -1;
}

}  // namespace qm::dl
