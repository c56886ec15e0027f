// Opening, checking, locking and removing staging and resume directories.
#include "download/resume_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "download/file_calls.h"
#include "download/run.h"
#include "platform/path_rules.h"
#include "platform/raii.h"

namespace qm::dl {
namespace {

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the
// descriptor is the named directory itself and not a link's target.
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A zero-length query succeeds when the attribute exists. Errors other than "not set" and "not
// supported here" count as an ACL being present, so callers refuse what they cannot rule out.
bool acl_absent(int fd, const char* name) {
  if (fgetxattr(fd, name, nullptr, 0) >= 0) return false;
  return errno == ENODATA || errno == ENOTSUP;
}

bool known_entry(const char* n) {
  return !strcmp(n, ".") || !strcmp(n, "..") || !strcmp(n, "owner.lock") ||
         !strcmp(n, "payload") || !strcmp(n, "checkpoint") || !strcmp(n, "checkpoint.new");
}

// Hands `fn` every name in the directory ("." and ".." aside, from its first entry on) through
// a duplicate descriptor, until `fn` answers false; false when it could not be listed whole.
template <class Fn>
bool each_entry(int dir_fd, Fn fn) {
  // closedir closes the descriptor given to fdopendir, so the caller's own must not be handed
  // over. The duplicate shares its read position, which is why the listing is rewound first.
  int dup_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return false;
  DIR* dir = fdopendir(dup_fd);
  if (!dir) {
    close(dup_fd);
    return false;
  }
  rewinddir(dir);
  bool whole = true;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells the
  // two apart.
  errno = 0;
  while (dirent* e = readdir(dir)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (!fn(e->d_name)) {
      whole = false;
      break;
    }
  }
  if (whole && errno != 0) whole = false;
  closedir(dir);
  return whole;
}

// Lists the directory: 0, 9 for a foreign entry, 7 on error.
uint32_t list_entries(int dir_fd) {
  // Kept apart from the listing's result because a callback that stops early also makes each_entry
  // answer false; a foreign name must give "restart required", not an I/O error.
  bool foreign = false;
  const bool whole = each_entry(dir_fd, [&](const char* name) {
    foreign = !known_entry(name);
    return !foreign;
  });
  if (foreign) return QM_DL_RESTART_REQUIRED;
  return whole ? uint32_t(QM_DL_OK) : uint32_t(QM_DL_IO);
}

// Resetting to -1 makes a second call harmless; otherwise it could close an unrelated file that
// has since been given the same number.
void close_fd(int32_t& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A private directory or file: its permission bits (a set-group-ID bit that a directory
// inherits aside).
bool private_mode(const struct stat& st, bool directory) {
  if (directory) return S_ISDIR(st.st_mode) && qm_path_private_mode(st, 0700);
  return S_ISREG(st.st_mode) && qm_path_private_mode(st, 0600);
}

bool private_dir_shape(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_uid == geteuid() && private_mode(st, true) &&
         no_acl(fd, true);
}

// A name that is already gone counts as removed, so a discard that was cut short can be repeated.
uint32_t remove_name(int dir_fd, const char* name) {
  if (files().unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return 0;
  return QM_DL_IO;
}

}  // namespace

// Zero is a valid descriptor, so a zeroed struct is not enough for resume_close. The other fields
// are left alone: the caller sets `staging` beforehand, and `journal_offsets` must be null or heap
// memory because resume_close frees it.
void resume_init(qm_resume_dir* d) {
  d->dir_fd = d->lock_fd = d->payload_fd = d->journal_fd = -1;
  d->parent.dir_fd = -1;
  d->prefix = nullptr;
}

int no_acl(int fd, bool directory) {
  // A directory can also carry a default ACL, which files created inside it would inherit.
  return acl_absent(fd, "system.posix_acl_access") &&
         (!directory || acl_absent(fd, "system.posix_acl_default"));
}

// A regular file must have exactly one link, since a second name would reach the same contents
// from outside the directory. A negative descriptor answers 0, so the result of a failed open may
// be passed in.
int resume_private(int fd, bool directory) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid()) return 0;
  if (!private_mode(st, directory) || (!directory && st.st_nlink != 1)) return 0;
  return no_acl(fd, directory);
}

// Device and inode together identify a file, so this detects a name that was removed or replaced
// after the open. A symbolic link is compared as itself and does not match its target.
int resume_named(int dir_fd, const char* name, int fd) {
  struct stat a, b;
  if (fstat(fd, &a) != 0 || fstatat(dir_fd, name, &b, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int resume_hash(const void* bytes, uint64_t length, uint8_t out[32]) {
  unsigned int n = 0;
  return EVP_Digest(bytes, length, out, &n, EVP_sha256(), nullptr) == 1 && n == 32;
}

// Short reads are continued; reaching the end of the file before `length` bytes is a failure.
// pread leaves the descriptor's file position unchanged.
int resume_read(int fd, void* buffer, uint64_t length, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length) {
    ssize_t n = pread(fd, p, length, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    p += n;
    length -= uint64_t(n);
    offset += uint64_t(n);
  }
  return 1;
}

// Writes at the current file position but moves that position only once everything is written.
// After a failure the next call therefore starts at the same place, over any partial bytes,
// although those were already counted in `result`.
int resume_write(int fd, const void* bytes, uint64_t length, qm_download_result* result) {
  auto* p = static_cast<const uint8_t*>(bytes);
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return 0;
  while (length) {
    ssize_t n = files().pwrite(fd, p, length, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    if (result) result->journal_bytes_written += uint64_t(n);
    p += n;
    length -= uint64_t(n);
    pos += n;
  }
  return lseek(fd, pos, SEEK_SET) == pos;
}

int space_free(int fd, uint64_t bytes) {
  struct statvfs vs;
  // Free space that cannot be determined counts as enough.
  if (files().fstatvfs(fd, &vs) != 0) return 1;
  uint64_t block = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
  if (block == 0) return 1;
  // Dividing avoids the overflow that multiplying blocks by their size could cause. The quotient
  // rounds down: with 4096-byte blocks, 10000 bytes pass when at least 2 blocks are available.
  if (bytes / block <= uint64_t(vs.f_bavail)) return 1;
  note_disk_error(ENOSPC);
  return 0;
}

int space_ok(int fd, uint64_t bytes) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 1;
  // st_blocks counts 512-byte units whatever the file system's block size, and holes are not
  // included. A 10 MiB file with 8192 units has 4 MiB allocated, so 6 MiB more must be free.
  uint64_t have = uint64_t(st.st_blocks) * 512;
  return space_free(fd, bytes > have ? bytes - have : 0);
}

// On an error the descriptors opened so far stay in `d`, for resume_close to release.
uint32_t resume_open(const qm_download_options* o, const qm_pinned_path* destination,
                     qm_resume_dir* d) {
  resume_init(d);
  d->cell_size = cell_bytes;
  d->max_cells = o->max_range_count ? o->max_range_count : 65536;
  // Origin integrity selects 4 at any size. Otherwise the limit is 64 cells of 1 MiB, the capacity
  // of the `done` and `cell_sha256` arrays: exactly 67108864 bytes still gives 2, one byte more
  // gives 3.
  d->format = o->integrity == QM_INTEGRITY_ORIGIN ? 4 : o->max_object_bytes > 67108864u ? 3 : 2;
  if (uint32_t s = pin_destination(o->resume_dir, &d->parent)) return s;

  // The directory must be a sibling of the destination under a different name. Comparing device
  // and inode lets two spellings of the same folder match.
  struct stat a, b;
  if (fstat(destination->dir_fd, &a) != 0 || fstat(d->parent.dir_fd, &b) != 0 ||
      a.st_dev != b.st_dev || a.st_ino != b.st_ino || !strcmp(d->parent.leaf, destination->leaf))
    return QM_DL_ARGUMENT;

  // Only a resume directory may exist already; a staging directory must be new. `created` later
  // tells remove_staging that this run may delete it.
  if (files().mkdirat(d->parent.dir_fd, d->parent.leaf, 0700) == 0)
    d->created = 1;
  else if (d->staging || errno != EEXIST)
    return QM_DL_IO;

  d->dir_fd = openat(d->parent.dir_fd, d->parent.leaf, dir_flags);
  if (d->dir_fd < 0 || !resume_private(d->dir_fd, true)) return QM_DL_IO;
  // Flushing the parent makes the new directory's entry durable.
  if (d->created && files().fsync(d->parent.dir_fd) != 0) return QM_DL_IO;

  d->lock_fd = openat(d->dir_fd, "owner.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat ls;
  if (d->lock_fd < 0 || !resume_private(d->lock_fd, false) || fstat(d->lock_fd, &ls) != 0 ||
      ls.st_size != 0)
    return QM_DL_IO;
  // The lock lasts as long as lock_fd stays open. A second run is told "busy" at once and does not
  // wait.
  if (flock(d->lock_fd, LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? QM_DL_RESUME_BUSY : QM_DL_IO;
  // Between the open and the lock, a discard may have removed the lock file or the directory. A
  // lock on an unlinked file would keep nobody out, so both names are checked again while it is
  // held.
  if (!resume_named(d->dir_fd, "owner.lock", d->lock_fd) ||
      !resume_named(d->parent.dir_fd, d->parent.leaf, d->dir_fd))
    return QM_DL_IO;
  if (uint32_t s = list_entries(d->dir_fd)) return s;

  if (!resume_hash(o->url, strlen(o->url), d->url_sha256) ||
      !resume_hash(destination->path, strlen(destination->path), d->destination_sha256))
    return QM_DL_IO;
  if (o->expected_sha256) memcpy(d->expected_sha256, o->expected_sha256, 32);
  d->resume_generation = o->resume_generation;
  return 0;
}

// `total` must be set before this call. A fresh run creates the payload and writes the first
// checkpoint; a resumed run checks the existing payload and clears a leftover "checkpoint.new".
uint32_t resume_payload(qm_resume_dir* d, int resuming) {
  if (!resuming) {
    // The directory's own blocks are no part of the payload: nothing counts as allocated.
    if (!space_free(d->dir_fd, d->total)) return QM_DL_IO;
    d->payload_fd = openat(d->dir_fd, "payload",
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (d->payload_fd < 0) return QM_DL_IO;
  } else {
    d->payload_fd = openat(d->dir_fd, "payload", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (d->payload_fd < 0) return errno == ENOENT ? QM_DL_RESTART_REQUIRED : QM_DL_IO;
  }
  if (!resume_private(d->payload_fd, false)) return QM_DL_IO;
  if (resuming) {
    struct stat st;
    if (fstat(d->payload_fd, &st) != 0) return QM_DL_IO;
    if (uint64_t(st.st_size) != d->total) return QM_DL_RESTART_REQUIRED;
    if (!space_ok(d->payload_fd, d->total)) return QM_DL_IO;
    // Absence of this file is the normal case and ends a successful resume.
    int fd = openat(d->dir_fd, "checkpoint.new", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? QM_DL_OK : QM_DL_IO;
    // The largest leftover accepted for this format. A shorter, partly written one may go too, but
    // a larger one is not removed and fails the resume.
    uint64_t image = d->format == 2 ? 2536 : d->format == 3 ? 432 : 456;
    struct stat ns;
    bool removable = resume_private(fd, false) && fstat(fd, &ns) == 0 &&
                     uint64_t(ns.st_size) <= image && resume_named(d->dir_fd, "checkpoint.new", fd);
    close(fd);
    if (!removable || files().unlinkat(d->dir_fd, "checkpoint.new", 0) != 0 ||
        files().fsync(d->dir_fd) != 0)
      return QM_DL_IO;
    return 0;
  }
  // The full length is set at once, which is what lets a later resume compare the file's size with
  // `total`. It is flushed before the checkpoint so that no checkpoint outlives a crash that lost
  // the length.
  if (files().ftruncate(d->payload_fd, off_t(d->total)) != 0) return QM_DL_IO;
  if (!d->staging && files().fsync(d->payload_fd) != 0) return QM_DL_IO;
  return resume_checkpoint(d);
}

// The payload and journal are closed before the lock, so it is held until this run has finished
// with them. Calling it twice is harmless; `prefix` is not freed here.
void resume_close(qm_resume_dir* d) {
  free(d->journal_offsets);
  d->journal_offsets = nullptr;
  close_fd(d->journal_fd);
  close_fd(d->payload_fd);
  close_fd(d->lock_fd);
  close_fd(d->dir_fd);
  close_fd(d->parent.dir_fd);
}

namespace {
// Per thread: a hook affects only staging_path calls made on the thread that set it.
thread_local qm_download_staging_fn staging_hook = nullptr;
thread_local void* staging_hook_arg = nullptr;
constexpr char kStagePrefix[] = ".qm-stage-";
constexpr size_t kStageHex = 32;
}  // namespace


uint32_t staging_path(const char* destination, char out[4097]) {
  unsigned char r[16];
  if (RAND_bytes(r, sizeof r) != 1) return QM_DL_IO;
  // sizeof counts the prefix's terminating null, so 11 + 32 = 43 bytes hold the 42-character name
  // exactly.
  char name[sizeof kStagePrefix + kStageHex];
  int n = snprintf(name, sizeof name, "%s", kStagePrefix);
  for (unsigned char c : r) n += snprintf(name + n, sizeof name - size_t(n), "%02x", c);
  // "/data/a.bin" gives a name in "/data", "/a.bin" one in "/", and a bare "a.bin" one in ".".
  const char* slash = strrchr(destination, '/');
  char dir[4097];
  if (!slash) {
    strcpy(dir, ".");
  } else if (slash == destination) {
    strcpy(dir, "/");
  } else {
    size_t len = size_t(slash - destination);
    if (len > 4096) return QM_DL_ARGUMENT;
    memcpy(dir, destination, len);
    dir[len] = '\0';
  }
  // "/" joined with a name would start with "//": still the same place, and within the limit.
  int m = snprintf(out, 4097, "%s/%s", dir, name);
  // snprintf returns the length it needed, so a value above 4096 means the path was cut.
  if (m < 0 || m > 4096) return QM_DL_ARGUMENT;
  if (staging_hook && staging_hook(staging_hook_arg, out) != 0) return QM_DL_IO;
  return 0;
}

namespace {

// One leftover staging directory: removed as a resume directory is discarded (a private
// directory of the user whose lock nobody holds, taken apart under that lock), and only when
// it holds exactly what a run past its set-up leaves there.
bool sweep_stage(int parent, const char* name) {
  // These first checks run without the lock and only filter candidates; the discard at the end
  // takes the lock and checks the directory again.
  const unique_fd dir(openat(parent, name, dir_flags));
  if (!dir || !private_dir_shape(dir.get())) return false;
  // Without its payload it may be a run's that is still between making the directory and
  // taking its lock; with anything else in it, it is not only a run's.
  bool lock_seen = false, payload_seen = false;
  const bool only_those = each_entry(dir.get(), [&](const char* e) {
    if (!strcmp(e, "owner.lock")) lock_seen = true;
    else if (!strcmp(e, "payload")) payload_seen = true;
    else return false;
    return true;
  });
  // The payload may have a second name (a run killed right after its publication): only this
  // name goes. The lock is empty, as every run leaves it.
  struct stat ps, ls;
  if (!only_those || !lock_seen || !payload_seen ||
      fstatat(dir.get(), "payload", &ps, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(ps.st_mode) ||
      ps.st_uid != geteuid() || fstatat(dir.get(), "owner.lock", &ls, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(ls.st_mode) || ls.st_size != 0)
    return false;
  // A directory whose lock is held comes back as busy, and so is not counted as removed.
  return qm_download_resume_discard_at(parent, name) == QM_DL_OK;
}

}  // namespace

size_t sweep_stages(int parent) {
  // The names first, from a listing of its own; each is then looked at by name, without
  // following anything.
  std::vector<std::string> names;
  char hex[kStageHex + 1];
  // The listing's result is ignored: if it breaks off, the names found so far are still swept.
  each_entry(parent, [&](const char* e) {
    if (qm_download_stage_name(e, hex)) names.emplace_back(e);
    return true;
  });
  size_t removed = 0;
  for (const std::string& name : names) removed += sweep_stage(parent, name.c_str());
  return removed;
}

uint32_t remove_staging(qm_resume_dir* d, bool strict) {
  // Resume directories and directories this run did not create are left alone.
  if (!d->staging || !d->created || d->dir_fd < 0) return 0;
  // This run made it: it goes whatever its mode or ACL (a stage refused for them, say), as long
  // as it is still the user's own directory under its name.
  struct stat st;
  if (fstat(d->dir_fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    return strict ? QM_DL_IO : QM_DL_OK;
  // Failures here are not examined: a file that remains makes the directory removal below fail,
  // which `strict` reports.
  files().unlinkat(d->dir_fd, "payload", 0);
  files().unlinkat(d->dir_fd, "owner.lock", 0);
  // The files were reached through the open descriptor, but the directory can only be removed by
  // name, so that name must still lead to it.
  if (!resume_named(d->parent.dir_fd, d->parent.leaf, d->dir_fd))
    return strict ? QM_DL_IO : QM_DL_OK;
  if (files().unlinkat(d->parent.dir_fd, d->parent.leaf, AT_REMOVEDIR) != 0 && strict)
    return QM_DL_IO;
  return 0;
}

}  // namespace qm::dl

using namespace qm::dl;

// Accepts a bare name or a path and looks only at the last component. `out` is written only on
// success; uppercase digits, a different length or a trailing slash are refused.
bool qm_download_stage_name(const char* path, char out[33]) {
  if (!path) return false;
  const char* slash = strrchr(path, '/');
  const char* leaf = slash ? slash + 1 : path;
  const size_t prefix = strlen(kStagePrefix);
  if (strncmp(leaf, kStagePrefix, prefix) != 0) return false;
  const char* hex = leaf + prefix;
  if (strlen(hex) != kStageHex) return false;
  for (size_t i = 0; i < kStageHex; ++i)
    if (!((hex[i] >= '0' && hex[i] <= '9') || (hex[i] >= 'a' && hex[i] <= 'f'))) return false;
  memcpy(out, hex, kStageHex + 1);
  return true;
}

void qm_download_set_staging_hook(qm_download_staging_fn hook, void* arg) {
  staging_hook = hook;
  staging_hook_arg = hook ? arg : nullptr;
}

uint32_t qm_download_resume_discard_at(int parent, const char* name) {
  // The name must be a single component, so the removal cannot reach outside `parent`.
  if (parent < 0 || !name || !name[0] || strchr(name, '/') || !strcmp(name, ".") ||
      !strcmp(name, ".."))
    return QM_DL_ARGUMENT;
  uint32_t status = QM_DL_OK;
  int lock = -1;
  const int dir = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A directory that does not exist counts as discarded.
  if (dir < 0) return errno == ENOENT ? QM_DL_OK : QM_DL_IO;
  if (!private_dir_shape(dir) || !resume_named(parent, name, dir)) {
    status = QM_DL_IO;
    goto done;
  }
  lock = openat(dir, "owner.lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0 && errno != ENOENT) {
    status = QM_DL_IO;
    goto done;
  }
  // Without a lock file nothing inside is deleted; only the directory removal is tried, and it
  // succeeds only if the directory is empty.
  if (lock >= 0) {
    if (!resume_private(lock, false)) {
      status = QM_DL_IO;
      goto done;
    }
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      status = errno == EWOULDBLOCK ? QM_DL_RESUME_BUSY : QM_DL_IO;
      goto done;
    }
    if (!resume_named(dir, "owner.lock", lock) || !resume_named(parent, name, dir)) {
      status = QM_DL_IO;
      goto done;
    }
    // The lock file goes last, so a failure on the way leaves it in place and a later discard can
    // lock the directory again.
    for (const char* file : {"payload", "checkpoint", "checkpoint.new"})
      if ((status = remove_name(dir, file)) != 0) goto done;
    if (files().unlinkat(dir, "owner.lock", 0) != 0) {
      status = QM_DL_IO;
      goto done;
    }
  }
  // Removal fails on a non-empty directory, so unknown files survive, though the known ones are
  // gone by then.
  if (files().unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) status = QM_DL_IO;
done:
  if (lock >= 0) close(lock);
  close(dir);
  return status;
}

uint32_t qm_download_resume_discard(const char* path) {
  if (!path || !path[0]) return QM_DL_ARGUMENT;
  qm_pinned_path* p = static_cast<qm_pinned_path*>(malloc(sizeof(qm_pinned_path)));
  if (!p) return QM_DL_IO;
  uint32_t status = pin_destination(path, p);
  if (status == 0) status = qm_download_resume_discard_at(p->dir_fd, p->leaf);
  // Runs even when pinning failed, so pin_destination must leave the uninitialised allocation in a
  // state that unpin accepts.
  unpin(p);
  free(p);
  return status;
}
