// A resume directory's "checkpoint" holds whatever the disk gives back after a crash or a
// tamperer: fed to the checkpoint reader (all three formats). Anyone who can write the folder
// can also write digests that match, so the target writes them (header, journal records) unless
// the first byte asks for the file as given: what lies behind the digests is then read too.
// The first byte: bit 0 picks the integrity mode, bit 1 keeps the digests as given.
#include <fcntl.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "download/resume_dir.h"

namespace {
int dir_fd = -1;
char dir_path[] = "/tmp/qmfuzz.XXXXXX";
void remove_dir() {
  unlinkat(dir_fd, "checkpoint", 0);
  rmdir(dir_path);
}

// SHA-256 of bytes [0, n) of `p` into `p + n` (the layout of every digest in the checkpoint).
void seal(uint8_t* p, size_t n) { SHA256(p, n, p + n); }

// Writes the digests a checkpoint of this magic carries, where the bytes reach them.
void seal_all(std::vector<uint8_t>& f) {
  if (f.size() < 8) return;
  if (memcmp(f.data(), "QMRESM02", 8) == 0) {
    if (f.size() >= 2536) seal(f.data(), 2504);
    return;
  }
  const bool v3 = memcmp(f.data(), "QMRESM03", 8) == 0;
  if (!v3 && memcmp(f.data(), "QMRESM04", 8) != 0) return;
  const size_t header = v3 ? 432 : 456;
  if (f.size() < header) return;
  seal(f.data(), header - 32);
  for (size_t at = header; at + 80 <= f.size(); at += 80) seal(f.data() + at, 48);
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
  std::vector<uint8_t> file(data + 1, data + size);
  if (!(data[0] & 2)) seal_all(file);
  unlinkat(dir_fd, "checkpoint", 0);
  int fd = openat(dir_fd, "checkpoint", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  if (write(fd, file.data(), file.size()) != ssize_t(file.size())) {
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
    // What a resumed run relies on: a size and cell count that agree and fit, a terminated
    // ETag, journal records at record boundaries, and cells marked done only within the object.
    if (d.cells > d.max_cells || d.etag[255] != '\0') __builtin_trap();
    if (d.total == 0 || d.cells != (d.total + qm::dl::cell_bytes - 1) / qm::dl::cell_bytes)
      __builtin_trap();
    if (d.journal_offsets)
      for (uint64_t i = 0; i < d.cells; i++)
        if (d.journal_offsets[i] && (d.journal_offsets[i] - (integrity ? 456 : 432)) % 80) __builtin_trap();
    if (d.format == 2)
      for (uint64_t i = d.cells; i < 64; i++)
        if (d.done[i]) __builtin_trap();
  }
  free(d.journal_offsets);
  if (d.journal_fd >= 0) close(d.journal_fd);
  return 0;
}
