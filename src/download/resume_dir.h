// The private directory a download is assembled in: a staging directory (".qm-stage-" and 32
// hex digits, removed at the end of the run) or a caller's resume directory that keeps a
// checkpoint ("QMRESM02", "QMRESM03" or "QMRESM04") so an interrupted download continues.
// Files are reached relative to pinned descriptors without following symbolic links; every
// destructive or publishing step re-checks that a descriptor is still the file its name names.
#pragma once

#include <openssl/evp.h>
#include <stdint.h>

#include "download/download.h"
#include "download/resume.h"

struct qm_download_run;
namespace qm::dl {
struct prefix_digest;
}

struct qm_resume_dir {
  qm_download_run* download_run;  // null for version-1 runs
  int32_t dir_fd;
  int32_t lock_fd;
  int32_t payload_fd;
  int32_t journal_fd;
  int32_t format;   // 2, 3 or 4
  int32_t staging;  // nothing checkpointed, hashed per cell or flushed per cell
  int32_t created;  // this run made the directory
  qm_pinned_path parent;
  uint64_t cell_size;
  uint64_t record_count;
  uint64_t max_cells;
  uint32_t* journal_offsets;  // one per cell; 0 = not recorded
  qm_download_result* result;
  const qm_download_options* options;
  uint64_t resume_generation;
  uint64_t total;
  uint64_t cells;
  char etag[256];
  uint8_t url_sha256[32];
  uint8_t destination_sha256[32];
  uint8_t expected_sha256[32];
  uint8_t done[64];
  uint8_t cell_sha256[64][32];
  qm::dl::prefix_digest* prefix;  // streaming runs: the digest kept while bytes arrive, or null
};

namespace qm::dl {

inline constexpr uint64_t cell_bytes = 1048576;
inline constexpr uint64_t io_piece = 262144;

// Sets every descriptor to -1 (resume_close is then always safe).
void resume_init(qm_resume_dir* d);
int resume_private(int fd, bool directory);
int resume_named(int dir_fd, const char* name, int fd);
int resume_hash(const void* bytes, uint64_t length, uint8_t out[32]);
int resume_read(int fd, void* buffer, uint64_t length, uint64_t offset);
int resume_write(int fd, const void* bytes, uint64_t length, qm_download_result* result);
// 1 when the file system of fd can hold bytes more than it holds now.
int space_free(int fd, uint64_t bytes);
// 1 when the file system of fd can hold bytes for the file, counting what the file already has.
int space_ok(int fd, uint64_t bytes);
// 1 when no access control list is set on the open file (or directory).
int no_acl(int fd, bool directory);

uint32_t resume_open(const qm_download_options* options, const qm_pinned_path* destination,
                     qm_resume_dir* d);
uint32_t resume_load(qm_resume_dir* d, int* resumable);
uint32_t resume_payload(qm_resume_dir* d, int resuming);
uint32_t resume_checkpoint(qm_resume_dir* d);
uint32_t resume_store(const qm_download_options* options, qm_resume_dir* d, uint64_t cell,
                      const uint8_t* bytes);
uint32_t journal_append(qm_resume_dir* d, uint64_t cell, const uint8_t digest[32]);
int journal_digest(int journal_fd, const uint32_t* offsets, uint64_t cell, uint8_t out[32]);
// Hashes [offset, offset + length) of the file into a digest already holding `counted` bytes
// and finishes it; progress reports count from `counted`.
uint32_t resume_file_hash_from(const qm_download_options* options, int fd, EVP_MD_CTX* ctx,
                               uint64_t offset, uint64_t length, uint64_t counted,
                               uint8_t out[32], uint8_t* work, qm_download_run* run, bool report);
uint32_t resume_file_hash(const qm_download_options* options, int fd, uint64_t offset,
                          uint64_t length, uint8_t out[32], uint8_t* work, qm_download_run* run,
                          bool report);
uint32_t resume_publish(const qm_download_options* options, qm_download_result* result,
                        qm_resume_dir* d, const qm_pinned_path* destination);
void resume_close(qm_resume_dir* d);

// A fresh staging name ".qm-stage-" + 32 hex digits beside the destination. Status 0, 1 (path
// too long) or 7 (no random bytes).
uint32_t staging_path(const char* destination, char out[4097]);
// Removes the staging directories in the folder `parent` that runs ended abnormally (SIGKILL,
// the OOM killer) left behind: only those of the staging name and shape (".qm-stage-" and 32
// hex digits, a private directory of the user holding "owner.lock" and "payload" alone) whose
// lock nobody holds. A running download holds its lock from before its payload exists until
// after it is gone, so its directory is never taken; nothing is followed and nothing else is
// touched. Returns how many were removed.
size_t sweep_stages(int parent);
// Removes a staging directory this run made, when it is still a private directory and (for
// the directory itself) still the file its name names. Failures are ignored unless `strict`
// (then 7 when the directory is no longer its name or cannot be removed).
uint32_t remove_staging(qm_resume_dir* d, bool strict);

}  // namespace qm::dl
