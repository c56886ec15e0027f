// Writing files to stable storage: starting the writeback of a byte range without waiting for
// it, so that a later flush has little left to do, and the flush itself.
#pragma once

#include <stdint.h>

namespace qm::platform {

// True when the system took the request; false when it cannot (the later flush then does all
// the work, as it would have anyway). A length of 0 runs to the file's end.
bool start_writeback(int fd, uint64_t offset, uint64_t length);

// Returns once a file's data and what finds it (its size and blocks), or a folder's entries,
// are on stable storage (fsync, retried when interrupted). False on failure, errno set; the
// data is then not known to be on the disk, and flushing again proves nothing. A failure also
// drops the file's cached pages (drop_cached): the system marks the pages it could not write
// clean and would go on serving their bytes as if the disk held them.
bool flush_to_disk(int fd);

// Drops a file's cached pages that hold nothing still to be written, so that what is read of it
// next comes from the disk. The file itself is not changed.
void drop_cached(int fd);

struct writeback_ops {
  bool (*start)(int fd, uint64_t offset, uint64_t length);
  bool (*flush)(int fd);
};

}  // namespace qm::platform

// Installs `ops` (copied; a null member keeps the system's call); null restores the system's
// calls. Tests only, while no writeback or flush runs.
void qm_platform_set_writeback(const qm::platform::writeback_ops* ops);
