// A resume directory's "checkpoint" holds whatever the disk gives back after a crash or a
// tamperer: fed to the checkpoint reader (all three formats). The first byte picks the mode.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "download/resume_dir.h"

namespace {
int dir_fd = -1;
char dir_path[] = "/tmp/qmfuzz.XXXXXX";
void remove_dir() {
  unlinkat(dir_fd, "checkpoint", 0);
  rmdir(dir_path);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (dir_fd < 0) {
    if (!mkdtemp(dir_path)) return 0;
    dir_fd = open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    atexit(remove_dir);
  }
  if (size == 0) return 0;
  uint32_t integrity = data[0] & 1 ? QM_INTEGRITY_ORIGIN : QM_INTEGRITY_REFERENCE;
  unlinkat(dir_fd, "checkpoint", 0);
  int fd = openat(dir_fd, "checkpoint", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  if (write(fd, data + 1, size - 1) != ssize_t(size - 1)) {
    close(fd);
    return 0;
  }
  close(fd);

  qm_download_options o{};
  o.integrity = integrity;
  o.max_range_count = 64;
  qm_download_result res{};
  static qm_resume_dir d;
  memset(&d, 0, sizeof d);
  qm::dl::resume_init(&d);
  d.dir_fd = dir_fd;
  d.options = &o;
  d.result = &res;
  d.max_cells = 64;
  d.resume_generation = 1;
  int resumable = 0;
  uint32_t s = qm::dl::resume_load(&d, &resumable);
  if (s == 0 && resumable) {
    if (d.cells > d.max_cells || d.etag[255] != '\0') __builtin_trap();
    if (d.journal_offsets)
      for (uint64_t i = 0; i < d.cells; i++)
        if (d.journal_offsets[i] && (d.journal_offsets[i] - (integrity ? 456 : 432)) % 80) __builtin_trap();
  }
  free(d.journal_offsets);
  if (d.journal_fd >= 0) close(d.journal_fd);
  return 0;
}
