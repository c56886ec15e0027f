// Opening and closing the piece store: every file is reached relative to the destination
// folder, one component at a time, never through a symbolic link. What a failed open created
// is removed again, after checking that each name still names what was created.
#include "torrent/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/raii.h"
#include "torrent/formats/merkle.h"

namespace {

constexpr uint64_t kMaxPieceLength = 67108864;
constexpr uint64_t kMaxPieces = 2147483647;
constexpr size_t kMaxComponent = 4096;

// Something this open made on disk: a path relative to the destination and its identity.
struct made {
  std::string path;
  dev_t dev;
  ino_t ino;
  bool dir;
};

std::vector<std::string> split(const char* path, size_t len) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= len; ++i) {
    if (i == len || path[i] == '/') {
      parts.emplace_back(path + start, i - start);
      start = i + 1;
    }
  }
  return parts;
}

// Opens the folder holding the last component of `parts`, never following a link.
qm::unique_fd open_parent(int dir_fd, const std::vector<std::string>& parts) {
  qm::unique_fd cur(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; cur && i + 1 < parts.size(); ++i)
    cur.reset(openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return cur;
}

// Removes what a failed open made, newest first; a name that no longer names the same file
// or folder is left alone, and folders are removed only when empty.
void undo(int dir_fd, std::vector<made>& list) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    auto parts = split(it->path.data(), it->path.size());
    qm::unique_fd parent = open_parent(dir_fd, parts);
    if (!parent) continue;
    struct stat st;
    if (fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_dev != it->dev || st.st_ino != it->ino) continue;
    if (S_ISDIR(st.st_mode) != it->dir) continue;
    unlinkat(parent.get(), parts.back().c_str(), it->dir ? AT_REMOVEDIR : 0);
  }
  list.clear();
}

// Creates or opens one file of the torrent (file creation and file check).
int open_file(int dir_fd, const char* path, size_t path_len, uint64_t length, bool use_existing,
              std::vector<made>& created, qm_tstore_file& f) {
  auto parts = split(path, path_len);
  for (auto& p : parts)
    if (p.empty() || p.size() > kMaxComponent) return QM_TSTORE_BAD_ARGUMENT;

  qm::unique_fd cur(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return QM_TSTORE_IO;
  std::string rel;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    rel += (i ? "/" : "") + parts[i];
    bool made_here = mkdirat(cur.get(), name, 0755) == 0;
    if (!made_here && errno != EEXIST) return QM_TSTORE_IO;
    qm::unique_fd next(openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return errno == ELOOP || errno == ENOTDIR ? QM_TSTORE_CONFLICT : QM_TSTORE_IO;
    if (made_here) {
      struct stat st;
      if (fstat(next.get(), &st) == 0) created.push_back({rel, st.st_dev, st.st_ino, true});
    }
    cur = std::move(next);
  }
  rel += (parts.size() > 1 ? "/" : "") + parts.back();

  const char* name = parts.back().c_str();
  constexpr int base = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  qm::unique_fd fd;
  bool made_here = false;
  if (use_existing) {
    // An existing name may be a FIFO or a device: open it without blocking and without
    // creating, and accept it only once fstat shows a regular file.
    fd.reset(openat(cur.get(), name, base | O_NONBLOCK));
    if (!fd && errno == ENOENT) {
      fd.reset(openat(cur.get(), name, base | O_CREAT | O_EXCL, 0644));
      made_here = bool(fd);
    }
  } else {
    fd.reset(openat(cur.get(), name, base | O_CREAT | O_EXCL, 0644));
    made_here = bool(fd);
  }
  if (!fd)
    return errno == EEXIST || errno == ELOOP || errno == EISDIR || errno == ENXIO ||
                   errno == ETXTBSY || errno == EWOULDBLOCK
               ? QM_TSTORE_CONFLICT
               : QM_TSTORE_IO;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return QM_TSTORE_IO;
  if (made_here) created.push_back({rel, st.st_dev, st.st_ino, false});
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || uint64_t(st.st_size) > length)
    return QM_TSTORE_CONFLICT;
  if (!made_here) {
    int fl = fcntl(fd.get(), F_GETFL);
    if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return QM_TSTORE_IO;
  }
  f.had_data = st.st_size > 0;
  f.seen_size = uint64_t(st.st_size);
  f.seen_mtime_ns = qm_tstore_ns(st.st_mtim);
  f.dev = uint64_t(st.st_dev);
  f.ino = uint64_t(st.st_ino);
  f.fd = fd.release();
  return QM_TSTORE_OK;
}

// Closes the least recently used open file other than `keep` and those in use; false when
// there is none.
bool evict(qm_tstore* s, uint32_t keep) {
  uint32_t best = s->open_count;
  for (uint32_t k = 0; k < s->open_count; ++k) {
    uint32_t i = s->open_list[k];
    if (i == keep || s->files[i].busy > 0) continue;
    if (best == s->open_count || s->files[i].used_at < s->files[s->open_list[best]].used_at)
      best = k;
  }
  if (best == s->open_count) return false;
  qm_tstore_file& f = s->files[s->open_list[best]];
  close(f.fd);
  f.fd = -1;
  s->open_list[best] = s->open_list[--s->open_count];
  return true;
}

// Makes room for one more open file.
void make_room(qm_tstore* s, uint32_t keep) {
  while (s->open_cap && s->open_count >= s->open_cap && evict(s, keep)) {
  }
}

void pooled(qm_tstore* s, uint32_t i) {
  if (s->open_list) s->open_list[s->open_count++] = i;
  s->files[i].used_at = ++s->use_clock;
}

// Opens a file the pool closed: the same walk as its creation, without creating anything,
// and only when the name still leads to the file the store made or adopted (a second name
// made for it since changes nothing).
int reopen(const qm_tstore* s, const qm_tstore_file& f) {
  auto parts = split(f.path, size_t(f.path_length));
  qm::unique_fd parent = open_parent(s->dir_fd, parts);
  if (!parent) return -1;
  qm::unique_fd fd(openat(parent.get(), parts.back().c_str(),
                          O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return -1;
  struct stat st;
  int fl = fcntl(fd.get(), F_GETFL);
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_dev) != f.dev ||
      uint64_t(st.st_ino) != f.ino || fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    errno = ESTALE;
    return -1;
  }
  return fd.release();
}

void free_tables(qm_tstore* s) {
  // A record that was never opened is all zeros: descriptor 0 is not ours to close.
  bool opened = s->files || s->have;
  if (s->files) {
    for (uint32_t i = 0; i < s->file_count; ++i) {
      if (s->files[i].fd >= 0) close(s->files[i].fd);
      free(s->files[i].layer);
      free(s->files[i].known);
    }
  }
  free(s->files);
  free(s->have);
  free(s->open_list);
  delete s->io_lock;
  if (opened && s->dir_fd >= 0) close(s->dir_fd);
  memset(s, 0, sizeof *s);
  s->dir_fd = -1;
}

int setup_tables(qm_tstore* s, const qm_metainfo* meta) {
  s->have = static_cast<unsigned char*>(calloc(s->piece_count / 8 + 1, 1));
  s->files = static_cast<qm_tstore_file*>(calloc(meta->file_count, sizeof(qm_tstore_file)));
  if (!s->have || !s->files) return QM_TSTORE_NO_MEMORY;
  s->file_count = meta->file_count;
  for (uint32_t i = 0; i < meta->file_count; ++i) s->files[i].fd = -1;
  bool v2 = (meta->meta_version & 2) != 0;
  for (uint32_t i = 0; i < meta->file_count; ++i) {
    const qm_meta_file& m = meta->files[i];
    qm_tstore_file& f = s->files[i];
    f.offset = m.offset;
    f.length = m.length;
    f.pad = m.pad;
    f.path = m.path;
    f.path_length = m.path_length;
    f.first_piece = m.first_piece;
    f.piece_count = m.piece_count;
    if (!v2 || !m.pieces_root) continue;
    f.has_root = 1;
    memcpy(f.pieces_root, m.pieces_root, 32);
    if (!m.layer || m.piece_count <= 1) continue;
    if (!qm_merkle_layer_valid(m.layer, m.piece_count, s->piece_length, f.pieces_root))
      return QM_TSTORE_INTEGRITY;
    f.layer = static_cast<unsigned char*>(malloc(size_t(m.piece_count) * 32));
    f.known = static_cast<unsigned char*>(malloc(m.piece_count / 8 + 1));
    if (!f.layer || !f.known) return QM_TSTORE_NO_MEMORY;
    memcpy(f.layer, m.layer, size_t(m.piece_count) * 32);
    memset(f.known, 0xff, m.piece_count / 8 + 1);
    f.known_count = m.piece_count;
  }
  return QM_TSTORE_OK;
}

// Two torrent paths that the file system resolves to one file (case or normalisation
// folding, a bind mount) would overwrite each other's data.
bool duplicates(const qm_tstore* s) {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  for (uint32_t i = 0; i < s->file_count; ++i)
    if (!s->files[i].pad) seen.emplace_back(s->files[i].dev, s->files[i].ino);
  std::sort(seen.begin(), seen.end());
  return std::adjacent_find(seen.begin(), seen.end()) != seen.end();
}

int open_store(qm_tstore* s, const char* dest_dir, const qm_metainfo* meta, bool use_existing,
               uint32_t max_open, std::vector<made>& created) {
  if (!dest_dir || !*dest_dir || !meta || !meta->parser || meta->file_count == 0 || !meta->files)
    return QM_TSTORE_BAD_ARGUMENT;
  bool v2 = (meta->meta_version & 2) != 0;
  if (meta->piece_length == 0 || meta->piece_length > kMaxPieceLength ||
      meta->piece_count > kMaxPieces)
    return QM_TSTORE_LIMIT;
  if (v2) {
    s->layer_base = qm_merkle_piece_layer_base(meta->piece_length);
    if (s->layer_base == 0xFFFFFFFFu) return QM_TSTORE_LIMIT;
  }
  s->piece_length = meta->piece_length;
  s->piece_count = uint32_t(meta->piece_count);
  s->span = meta->span;
  s->meta_version = meta->meta_version;
  if (meta->meta_version != 2) {
    if (!meta->parser->input) return QM_TSTORE_BAD_ARGUMENT;
    s->v1_hashes = meta->parser->input + meta->pieces_offset;
  }
  if (int rc = setup_tables(s, meta); rc != QM_TSTORE_OK) return rc;
  s->io_lock = new (std::nothrow) std::mutex;
  if (!s->io_lock) return QM_TSTORE_NO_MEMORY;
  if (max_open > 0 && max_open < meta->real_file_count) {
    // Room for every file: while each open file is in use on some thread, one more opens.
    s->open_list = static_cast<uint32_t*>(calloc(meta->file_count, sizeof(uint32_t)));
    if (!s->open_list) return QM_TSTORE_NO_MEMORY;
    s->open_cap = max_open;
  }

  s->dir_fd = open(dest_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->dir_fd < 0) return QM_TSTORE_IO;
  for (uint32_t i = 0; i < s->file_count; ++i) {
    if (s->files[i].pad) continue;
    const qm_meta_file& m = meta->files[i];
    if (!m.path) return QM_TSTORE_BAD_ARGUMENT;
    make_room(s, i);
    int rc = open_file(s->dir_fd, reinterpret_cast<const char*>(m.path), size_t(m.path_length),
                       m.length, use_existing, created, s->files[i]);
    if (rc != QM_TSTORE_OK) return rc;
    pooled(s, i);
  }
  return duplicates(s) ? QM_TSTORE_CONFLICT : QM_TSTORE_OK;
}

}  // namespace

int qm_tstore_open(qm_tstore* s, const char* dest_dir, const qm_metainfo* meta, bool use_existing) {
  return qm_tstore_open_bounded(s, dest_dir, meta, use_existing, 0);
}

int qm_tstore_open_bounded(qm_tstore* s, const char* dest_dir, const qm_metainfo* meta,
                           bool use_existing, uint32_t max_open) {
  if (!s) return QM_TSTORE_BAD_ARGUMENT;
  memset(s, 0, sizeof *s);
  s->dir_fd = -1;
  std::vector<made> created;
  int rc = open_store(s, dest_dir, meta, use_existing, max_open, created);
  if (rc != QM_TSTORE_OK) {
    int dir = s->dir_fd >= 0 ? fcntl(s->dir_fd, F_DUPFD_CLOEXEC, 0) : -1;
    free_tables(s);  // closes every file before its name is removed
    if (dir >= 0) {
      undo(dir, created);
      close(dir);
    }
  }
  return rc;
}

void qm_tstore_close(qm_tstore* s) {
  if (!s) return;
  free_tables(s);
}

namespace {

// The status of what the file's name leads to now, when that is still the file the store
// created or adopted.
bool status_by_name(const qm_tstore* s, const qm_tstore_file& f, struct stat* st) {
  auto parts = split(f.path, size_t(f.path_length));
  qm::unique_fd parent = open_parent(s->dir_fd, parts);
  return parent && fstatat(parent.get(), parts.back().c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st->st_mode) && uint64_t(st->st_dev) == f.dev && uint64_t(st->st_ino) == f.ino;
}

}  // namespace

uint32_t qm_tstore_lost_file(const qm_tstore* s) {
  if (!s || !s->files || s->dir_fd < 0) return 0xFFFFFFFFu;
  for (uint32_t i = 0; i < s->file_count; ++i) {
    const qm_tstore_file& f = s->files[i];
    struct stat st;
    if (!f.pad && f.path && !status_by_name(s, f, &st)) return i;
  }
  return 0xFFFFFFFFu;
}

namespace {

// The pool's lock, when the store has one (a store filled in by hand has none).
struct io_guard {
  std::mutex* m;
  explicit io_guard(const qm_tstore* s) : m(s->io_lock) {
    if (m) m->lock();
  }
  ~io_guard() {
    if (m) m->unlock();
  }
  io_guard(const io_guard&) = delete;
  io_guard& operator=(const io_guard&) = delete;
};

int file_fd_locked(qm_tstore* s, uint32_t i) {
  qm_tstore_file& f = s->files[i];
  f.used_at = ++s->use_clock;
  if (f.fd >= 0) return f.fd;
  if (s->dir_fd < 0 || !f.path) return -1;
  make_room(s, i);
  int fd = reopen(s, f);
  // Descriptors the process needs elsewhere may run out: give one of ours back and retry.
  while (fd < 0 && (errno == EMFILE || errno == ENFILE) && evict(s, i)) fd = reopen(s, f);
  if (fd < 0) return -1;
  f.fd = fd;
  pooled(s, i);
  return fd;
}

bool real_file(const qm_tstore* s, uint32_t i) {
  return s && s->files && i < s->file_count && !s->files[i].pad;
}

}  // namespace

int qm_tstore_file_fd(qm_tstore* s, uint32_t i) {
  if (!real_file(s, i)) return -1;
  io_guard g(s);
  return file_fd_locked(s, i);
}

int qm_tstore_file_acquire(qm_tstore* s, uint32_t i) {
  if (!real_file(s, i)) return -1;
  io_guard g(s);
  int fd = file_fd_locked(s, i);
  if (fd >= 0) s->files[i].busy += 1;
  return fd;
}

void qm_tstore_file_release(qm_tstore* s, uint32_t i) {
  if (!real_file(s, i)) return;
  io_guard g(s);
  if (s->files[i].busy > 0) s->files[i].busy -= 1;
}

void qm_tstore_note_status(qm_tstore* s, uint32_t i, const struct stat& st, bool own) {
  if (!real_file(s, i)) return;
  qm_tstore_file& f = s->files[i];
  const uint64_t size = uint64_t(st.st_size);
  const int64_t mtime = qm_tstore_ns(st.st_mtim);
  if (own) {
    f.seen_size = size;
    f.seen_mtime_ns = mtime;
  } else if ((size != f.seen_size || mtime != f.seen_mtime_ns) && !f.changed) {
    f.changed = 1;
    s->changed_count += 1;
  }
}

uint32_t qm_tstore_detect_changes(qm_tstore* s) {
  return s ? qm_tstore_detect_changes_in(s, 0, s->file_count) : 0;
}

uint32_t qm_tstore_detect_changes_in(qm_tstore* s, uint32_t first, uint32_t count) {
  if (!s || !s->files || s->dir_fd < 0 || s->file_count == 0) return s ? s->changed_count : 0;
  count = std::min(count, s->file_count);
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = uint32_t((uint64_t(first) + k) % s->file_count);
    const qm_tstore_file& f = s->files[i];
    if (f.pad || !f.path || f.changed) continue;
    struct stat st;
    bool got;
    {
      // An open file through its descriptor (the pool does not close it meanwhile); a closed
      // one by its name, without opening it.
      io_guard g(s);
      got = f.fd >= 0 && fstat(f.fd, &st) == 0;
    }
    if (got || status_by_name(s, f, &st)) qm_tstore_note_status(s, i, st, false);
  }
  return s->changed_count;
}

bool qm_tstore_settle(qm_tstore* s, uint32_t i, uint64_t* size) {
  if (!real_file(s, i)) return false;
  qm_tstore_file& f = s->files[i];
  if (f.changed) {
    f.changed = 0;
    s->changed_count -= 1;
  }
  struct stat st;
  int fd = qm_tstore_file_acquire(s, i);
  bool got = fd >= 0 && fstat(fd, &st) == 0;
  if (fd >= 0) qm_tstore_file_release(s, i);
  if (!got) return false;
  qm_tstore_note_status(s, i, st, true);
  *size = uint64_t(st.st_size);
  return true;
}
