// Opening and closing the piece store: every file is reached relative to the destination
// folder, one component at a time, never through a symbolic link. What a failed open created
// is removed again, after checking that each name still names what was created; so is what it
// created in a folder lost to a failed flush.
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
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/path_rules.h"
#include "platform/raii.h"
#include "platform/writeback.h"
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

// Length of a path's folder part: up to its last '/' (0 for a name in the destination).
size_t folder_length(const char* path, size_t len) {
  const void* slash = memrchr(path, '/', len);
  return slash ? size_t(static_cast<const char*>(slash) - path) : 0;
}

// A path's last component; the path is NUL-terminated (the metainfo's paths are).
const char* last_name(const char* path, size_t len) {
  const size_t at = folder_length(path, len);
  return path + at + (at > 0 ? 1 : 0);
}

// A folder reached from the destination, kept open while the files of one call walk to it:
// files come in the metainfo's order, a folder's files together. Never kept from one call to
// the next, so that a folder moved away meanwhile is not used through an old descriptor.
struct walk {
  int fd = -1;
  const char* folder = nullptr;  // its path: a prefix of the path it was walked for
  size_t length = 0;
  walk() = default;
  walk(const walk&) = delete;
  walk& operator=(const walk&) = delete;
  ~walk() { drop(); }
  void drop() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// The folder holding `path`'s last component, reached from `dir_fd` one component at a time
// without following a symbolic link (or `dir_fd` itself), reusing the folder `w` holds when it
// is the same one. With `created`, missing folders are made (mode 0755) and recorded. -1 with
// errno set on failure: ELOOP or ENOTDIR when a component is a link or not a folder. The
// descriptor belongs to `w` (or is `dir_fd`).
int walk_to_folder(walk& w, int dir_fd, const char* path, size_t len, std::vector<made>* created) {
  const size_t n = folder_length(path, len);
  if (n == 0) return dir_fd;
  if (w.fd >= 0 && w.length == n && memcmp(w.folder, path, n) == 0) return w.fd;
  w.drop();
  int cur = dir_fd;  // owned once it is not dir_fd
  char name[kMaxComponent + 1];
  for (size_t at = 0; at < n;) {
    const void* slash = memchr(path + at, '/', n - at);
    const size_t end = slash ? size_t(static_cast<const char*>(slash) - path) : n;
    int next = -1;
    if (end > at && end - at <= kMaxComponent) {
      memcpy(name, path + at, end - at);
      name[end - at] = 0;
      const bool made_here = created && mkdirat(cur, name, 0755) == 0;
      if (!created || made_here || errno == EEXIST)
        next = openat(cur, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (made_here && next >= 0 && fstat(next, &st) == 0)
        created->push_back({std::string(path, end), st.st_dev, st.st_ino, true});
    } else {
      errno = EINVAL;
    }
    const int saved = errno;
    if (cur != dir_fd) close(cur);
    errno = saved;
    if (next < 0) return -1;
    cur = next;
    at = end + 1;
  }
  w.fd = cur;
  w.folder = path;
  w.length = n;
  return cur;
}

// Removes what a failed open made, newest first; a name that no longer names the same file
// or folder is left alone, and folders are removed only when empty.
void undo(int dir_fd, std::vector<made>& list) {
  walk w;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const char* path = it->path.c_str();
    int parent = walk_to_folder(w, dir_fd, path, it->path.size(), nullptr);
    if (parent < 0) continue;
    const char* name = last_name(path, it->path.size());
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_dev != it->dev || st.st_ino != it->ino) continue;
    if (S_ISDIR(st.st_mode) != it->dir) continue;
    unlinkat(parent, name, it->dir ? AT_REMOVEDIR : 0);
  }
  list.clear();
}

// Why a name could not be opened as a file of the torrent, from the errno of the open.
const char* refused_name(int err) {
  switch (err) {
    case EEXIST: return "already there (a run adopts existing files only when asked to)";
    case ELOOP: return "a symbolic link, which is never followed";
    case EISDIR: return "a folder";
    default: return "not a regular file";
  }
}

// Creates or opens one file of the torrent (file creation and file check), in the folder `w`
// leads to. A refusal or failure leaves the reason in `why`.
int open_file(walk& w, int dir_fd, const char* path, size_t path_len, uint64_t length,
              bool use_existing, std::vector<made>& created, qm_tstore_file& f,
              std::string* why) {
  for (size_t at = 0; at <= path_len;) {
    const void* slash = memchr(path + at, '/', path_len - at);
    const size_t end = slash ? size_t(static_cast<const char*>(slash) - path) : path_len;
    if (end == at || end - at > kMaxComponent) return QM_TSTORE_BAD_ARGUMENT;
    at = end + 1;
  }
  const int folder = walk_to_folder(w, dir_fd, path, path_len, &created);
  if (folder < 0) {
    const int e = errno;
    if (e != ELOOP && e != ENOTDIR) {
      *why = std::string("its folder could not be made (") + strerror(e) + ")";
      return QM_TSTORE_IO;
    }
    *why = "a symbolic link or a file stands where a folder of its path should be";
    return QM_TSTORE_CONFLICT;
  }
  const char* name = last_name(path, path_len);
  constexpr int base = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  qm::unique_fd fd;
  bool made_here = false;
  if (use_existing) {
    // An existing name may be a FIFO or a device: open it without blocking and without
    // creating, and accept it only once fstat shows a regular file.
    fd.reset(openat(folder, name, base | O_NONBLOCK));
    if (!fd && errno == ENOENT) {
      fd.reset(openat(folder, name, base | O_CREAT | O_EXCL, 0644));
      made_here = bool(fd);
    }
  } else {
    fd.reset(openat(folder, name, base | O_CREAT | O_EXCL, 0644));
    made_here = bool(fd);
  }
  if (!fd) {
    const int e = errno;
    if (e == EEXIST || e == ELOOP || e == EISDIR || e == ENXIO || e == ETXTBSY ||
        e == EWOULDBLOCK) {
      *why = refused_name(e);
      return QM_TSTORE_CONFLICT;
    }
    *why = std::string("could not be made (") + strerror(e) + ")";
    return QM_TSTORE_IO;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return QM_TSTORE_IO;
  if (made_here) created.push_back({std::string(path, path_len), st.st_dev, st.st_ino, false});
  f.made = made_here;
  // A file that was there is adopted only under the one rule for adopted files (the runner's
  // own regular file with one name): root's run in a shared folder never writes into a file of
  // another user, nor leaves one of theirs under the name. One it made is held to the same.
  // A second name is refused even for the runner's own file: a run writes into what it adopts,
  // and a hard link kept elsewhere (a library, a snapshot of a backup) would change with it.
  std::string rule;
  if (!qm_path_file_adoptable(fd.get(), "", &rule)) {
    *why = rule.substr(rule.find(": ") + 2);  // the reason alone: the caller names the file
    return QM_TSTORE_CONFLICT;
  }
  if (uint64_t(st.st_size) > length) {
    *why = "longer than the torrent's file (" + std::to_string(length) + " bytes)";
    return QM_TSTORE_CONFLICT;
  }
  if (!made_here) {
    int fl = fcntl(fd.get(), F_GETFL);
    if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return QM_TSTORE_IO;
    // What the recheck reads of it must be what the disk holds: after a failed flush (of an
    // earlier run, perhaps) the system keeps the pages it could not write as if it had.
    if (st.st_size > 0) qm::platform::drop_cached(fd.get());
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

// Opens a file the pool closed, relative to the destination folder the store holds and in one
// call (a run of thousands of files reopens them thousands of times): never through a link nor
// out of the folder, without creating anything, and only when the name still leads to the file
// the store made or adopted (a second name made for it since changes nothing). Opened without
// blocking, in case the name now leads to a device or a FIFO; a regular file takes back its
// blocking mode.
int reopen(const qm_tstore* s, const qm_tstore_file& f) {
  qm::unique_fd fd(
      qm_path_open_beneath(s->dir_fd, f.path, O_RDWR | O_NONBLOCK | O_NOCTTY));
  if (!fd) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_dev) != f.dev ||
      uint64_t(st.st_ino) != f.ino || fcntl(fd.get(), F_SETFL, 0) != 0) {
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
  free(s->folders);
  free(s->writing_list);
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

// Every folder that holds a real file of the torrent, every folder above those, and the
// destination itself, each once: whose entries the final flush writes to the disk.
int find_folders(qm_tstore* s) {
  std::vector<qm_tstore_folder> found;
  try {
    std::unordered_set<std::string_view> seen;
    found.push_back({0, 0, 0, 0, 0, 0});
    for (uint32_t i = 0; i < s->file_count; ++i) {
      const qm_tstore_file& f = s->files[i];
      if (f.pad || !f.path) continue;
      const size_t n = folder_length(f.path, size_t(f.path_length));
      // Deepest first: once a folder was seen, so were those above it.
      for (size_t k = n; k > 0; k = folder_length(f.path, k)) {
        if (!seen.emplace(f.path, k).second) break;
        found.push_back({i, uint32_t(k), 0, 0, 0, 0});
      }
    }
  } catch (const std::bad_alloc&) {
    return QM_TSTORE_NO_MEMORY;
  }
  s->folders = static_cast<qm_tstore_folder*>(malloc(found.size() * sizeof(qm_tstore_folder)));
  if (!s->folders) return QM_TSTORE_NO_MEMORY;
  memcpy(s->folders, found.data(), found.size() * sizeof(qm_tstore_folder));
  s->folder_count = uint32_t(found.size());
  return QM_TSTORE_OK;
}

// Two torrent paths that the file system resolves to one file (case or normalisation
// folding, a bind mount) would overwrite each other's data: the later of the first such pair,
// with the earlier one in `*first`, or 0xFFFFFFFF.
uint32_t duplicate(const qm_tstore* s, uint32_t* first) {
  struct seen_file {
    uint64_t dev, ino;
    uint32_t index;
    bool operator<(const seen_file& o) const {
      return dev != o.dev ? dev < o.dev : ino != o.ino ? ino < o.ino : index < o.index;
    }
  };
  std::vector<seen_file> seen;
  for (uint32_t i = 0; i < s->file_count; ++i)
    if (!s->files[i].pad) seen.push_back({s->files[i].dev, s->files[i].ino, i});
  std::sort(seen.begin(), seen.end());
  for (size_t k = 1; k < seen.size(); ++k) {
    if (seen[k].dev != seen[k - 1].dev || seen[k].ino != seen[k - 1].ino) continue;
    *first = seen[k - 1].index;
    return seen[k].index;
  }
  return 0xFFFFFFFFu;
}

int open_store(qm_tstore* s, const char* dest_dir, const qm_metainfo* meta, bool use_existing,
               uint32_t max_open, std::vector<made>& created, qm_tstore_refusal* refusal) {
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
  if (int rc = find_folders(s); rc != QM_TSTORE_OK) return rc;
  s->writing_list = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * meta->file_count));
  if (!s->writing_list) return QM_TSTORE_NO_MEMORY;
  s->io_lock = new (std::nothrow) std::mutex;
  if (!s->io_lock) return QM_TSTORE_NO_MEMORY;
  if (max_open > 0 && max_open < meta->real_file_count) {
    // Room for every file: while each open file is in use on some thread, one more opens.
    s->open_list = static_cast<uint32_t*>(calloc(meta->file_count, sizeof(uint32_t)));
    if (!s->open_list) return QM_TSTORE_NO_MEMORY;
    s->open_cap = max_open;
  }

  // The destination is walked to once under the path rules (platform/path_rules.h): a link
  // that another user planted, or one of a user's that leads into another owner's folder, is
  // not followed. Every file is then reached from the folder held here.
  std::string why;
  qm::unique_fd dest = qm_path_open_dir(dest_dir, &why, nullptr, O_RDONLY);
  if (!dest) {
    refusal->why = why;  // names the destination itself
    return errno == ENOENT ? QM_TSTORE_IO : QM_TSTORE_CONFLICT;
  }
  s->dir_fd = dest.release();
  walk w;
  for (uint32_t i = 0; i < s->file_count; ++i) {
    if (s->files[i].pad) continue;
    const qm_meta_file& m = meta->files[i];
    if (!m.path) return QM_TSTORE_BAD_ARGUMENT;
    make_room(s, i);
    int rc = open_file(w, s->dir_fd, reinterpret_cast<const char*>(m.path), size_t(m.path_length),
                       m.length, use_existing, created, s->files[i], &refusal->why);
    if (rc != QM_TSTORE_OK) {
      refusal->file = i;
      return rc;
    }
    pooled(s, i);
  }
  uint32_t first = 0;
  const uint32_t again = duplicate(s, &first);
  if (again == 0xFFFFFFFFu) return QM_TSTORE_OK;
  refusal->file = again;
  refusal->why = "the same file as " +
                 std::string(s->files[first].path, size_t(s->files[first].path_length)) +
                 " (the file system takes both names for one)";
  return QM_TSTORE_CONFLICT;
}

}  // namespace

namespace {

// A folder record's path inside the destination ("" for the destination itself).
std::string_view folder_path(const qm_tstore* s, const qm_tstore_folder& d) {
  return d.length == 0 ? std::string_view() : std::string_view(s->files[d.file].path, d.length);
}

// Marks the folders this open made, with the identity each had when made.
void note_made_folders(qm_tstore* s, const std::vector<made>& created) {
  for (const made& m : created) {
    if (!m.dir) continue;
    for (uint32_t k = 0; k < s->folder_count; ++k) {
      qm_tstore_folder& d = s->folders[k];
      if (folder_path(s, d) != m.path) continue;
      d.made = 1;
      d.dev = uint64_t(m.dev);
      d.ino = uint64_t(m.ino);
      break;
    }
  }
}

}  // namespace

int qm_tstore_open(qm_tstore* s, const char* dest_dir, const qm_metainfo* meta, bool use_existing) {
  return qm_tstore_open_bounded(s, dest_dir, meta, use_existing, 0);
}

int qm_tstore_open_bounded(qm_tstore* s, const char* dest_dir, const qm_metainfo* meta,
                           bool use_existing, uint32_t max_open, qm_tstore_refusal* refusal) {
  if (!s) return QM_TSTORE_BAD_ARGUMENT;
  memset(s, 0, sizeof *s);
  s->dir_fd = -1;
  s->failed_file = 0xFFFFFFFFu;
  std::vector<made> created;
  qm_tstore_refusal unused;
  if (!refusal) refusal = &unused;
  *refusal = qm_tstore_refusal{};
  int rc = open_store(s, dest_dir, meta, use_existing, max_open, created, refusal);
  if (rc == QM_TSTORE_OK) note_made_folders(s, created);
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
// created or adopted; the folder is walked to with `w`, which a pass over many files in their
// folders' order reuses, so that a look costs one fstatat.
bool status_by_name(walk& w, const qm_tstore* s, const qm_tstore_file& f, struct stat* st) {
  const int folder = walk_to_folder(w, s->dir_fd, f.path, size_t(f.path_length), nullptr);
  return folder >= 0 &&
         fstatat(folder, last_name(f.path, size_t(f.path_length)), st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st->st_mode) && uint64_t(st->st_dev) == f.dev && uint64_t(st->st_ino) == f.ino;
}

}  // namespace

uint32_t qm_tstore_lost_file(const qm_tstore* s) {
  if (!s || !s->files || s->dir_fd < 0) return 0xFFFFFFFFu;
  walk w;
  for (uint32_t i = 0; i < s->file_count; ++i) {
    const qm_tstore_file& f = s->files[i];
    struct stat st;
    if (!f.pad && f.path && !status_by_name(w, s, f, &st)) return i;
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

bool qm_tstore_burst_status(qm_tstore* s, uint32_t i, const struct stat& st) {
  if (!real_file(s, i)) return false;
  qm_tstore_file& f = s->files[i];
  const int64_t mtime = qm_tstore_ns(st.st_mtim);
  if (uint64_t(st.st_size) == f.burst_size && mtime >= f.burst_from_ns && mtime <= f.burst_to_ns)
    return true;
  if (!f.changed) {
    f.changed = 1;
    s->changed_count += 1;
  }
  return false;
}

void qm_tstore_note_writes(qm_tstore* s) {
  if (!s || !s->files) return;
  for (uint32_t k = 0; k < s->writing_count; ++k) {
    const uint32_t i = s->writing_list[k];
    s->files[i].writing = 0;
    struct stat st;
    const int fd = qm_tstore_file_acquire(s, i);
    if (fd < 0) continue;  // a name that no longer leads to the file: for the checks of loss
    if (fstat(fd, &st) == 0 && qm_tstore_burst_status(s, i, st))
      qm_tstore_note_status(s, i, st, true);
    qm_tstore_file_release(s, i);
  }
  s->writing_count = 0;
}

uint32_t qm_tstore_detect_changes(qm_tstore* s) {
  return s ? qm_tstore_detect_changes_in(s, 0, s->file_count) : 0;
}

uint32_t qm_tstore_detect_changes_in(qm_tstore* s, uint32_t first, uint32_t count) {
  if (!s || !s->files || s->dir_fd < 0 || s->file_count == 0) return s ? s->changed_count : 0;
  qm_tstore_note_writes(s);
  walk w;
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
    if (got || status_by_name(w, s, f, &st)) qm_tstore_note_status(s, i, st, false);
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

int qm_tstore_flush(qm_tstore* s, uint32_t target) {
  if (target >= qm_tstore_flush_targets(s)) return QM_TSTORE_BAD_ARGUMENT;
  if (target < s->file_count) {
    qm_tstore_file& f = s->files[target];
    if (f.pad) return QM_TSTORE_OK;
    int fd = -1;
    {
      io_guard g(s);
      if (f.fd >= 0) {
        fd = f.fd;
        f.busy += 1;
      }
    }
    // A failed flush loses the file: what reached the disk of it is unknown (and the pages
    // it kept are dropped with the failure, so that nothing read of it later comes from them).
    auto flushed = [&f](bool ok) {
      if (ok) return QM_TSTORE_OK;
      f.sync_error = errno;
      f.sync_failed = 1;
      return QM_TSTORE_IO;
    };
    if (fd < 0) {
      // A file the pool closed is opened for its flush alone, outside the pool's lock and
      // without closing another file that is still to be flushed.
      qm::unique_fd own(s->dir_fd >= 0 && f.path ? reopen(s, f) : -1);
      if (own) return flushed(qm::platform::flush_to_disk(own.get()));
      // Out of descriptors: through the pool, which gives one of its own back for it.
      if (errno != EMFILE && errno != ENFILE) return flushed(false);
      fd = qm_tstore_file_acquire(s, target);
      if (fd < 0) return flushed(false);
    }
    const bool ok = qm::platform::flush_to_disk(fd);
    const int e = errno;
    qm_tstore_file_release(s, target);
    errno = e;
    return flushed(ok);
  }
  qm_tstore_folder& d = s->folders[target - s->file_count];
  if (d.length == 0) {
    if (qm::platform::flush_to_disk(s->dir_fd)) return QM_TSTORE_OK;
    d.sync_failed = 1;
    return QM_TSTORE_IO;
  }
  // The folder's path ends at a '/' of the file's path: walking to what would follow that
  // '/' opens the folder itself.
  walk w;
  const int folder =
      walk_to_folder(w, s->dir_fd, s->files[d.file].path, size_t(d.length) + 1, nullptr);
  if (folder >= 0 && qm::platform::flush_to_disk(folder)) return QM_TSTORE_OK;
  d.sync_failed = 1;
  return QM_TSTORE_IO;
}

void qm_tstore_target_name(const qm_tstore* s, uint32_t target, const char** name,
                           size_t* length) {
  *name = "";
  *length = 0;
  if (target >= qm_tstore_flush_targets(s)) return;
  if (target < s->file_count) {
    *name = s->files[target].path ? s->files[target].path : "";
    *length = s->files[target].path ? size_t(s->files[target].path_length) : 0;
    return;
  }
  const qm_tstore_folder& d = s->folders[target - s->file_count];
  if (d.length == 0) return;
  *name = s->files[d.file].path;
  *length = d.length;
}

namespace {

constexpr uint32_t kNoTarget = 0xFFFFFFFFu;

uint32_t lose_folders(qm_tstore* s) {
  constexpr uint32_t kNone = kNoTarget;
  std::vector<uint8_t> lost(s->folder_count, 0);
  std::unordered_map<std::string_view, uint32_t> index;
  for (uint32_t k = 0; k < s->folder_count; ++k) index.emplace(folder_path(s, s->folders[k]), k);
  const auto folder_of = [&](std::string_view path) -> uint32_t {
    const auto it = index.find(path);
    return it == index.end() ? kNone : it->second;
  };
  // The flush of a new entry also writes the folders above it that are new (each holds the
  // entry of the one below), up to the first that is not, and a failure of any of them may
  // show as the failure of that flush: the new ones are lost too. The first folder above them
  // that is not new gets its block written again when the entry of the new one is removed.
  const auto lose_up = [&](const char* path, size_t n) {
    for (uint32_t k = folder_of({path, n}); k != kNone;) {
      lost[k] = 1;
      if (n == 0 || !s->folders[k].made) break;
      n = folder_length(path, n);
      k = folder_of({path, n});
      if (k != kNone && !s->folders[k].made) break;
    }
  };
  for (uint32_t k = 0; k < s->folder_count; ++k) {
    const qm_tstore_folder& d = s->folders[k];
    if (d.sync_failed) lose_up(d.length ? s->files[d.file].path : "", d.length);
  }
  // A file that was gone by its flush (deleted or replaced: not reopened) tells nothing of the
  // disk.
  for (uint32_t i = 0; i < s->file_count; ++i) {
    const qm_tstore_file& f = s->files[i];
    if (!f.pad && f.path && f.sync_failed && f.sync_error != ESTALE && f.sync_error != ENOENT)
      lose_up(f.path, folder_length(f.path, size_t(f.path_length)));
  }
  // A folder below a lost one is lost with it; so is every file below one.
  const auto below_lost = [&](const char* path, size_t n) {
    for (;;) {
      const uint32_t k = folder_of({path, n});
      if (k == kNone || lost[k]) return k != kNone;
      if (n == 0) return false;
      n = folder_length(path, n);
    }
  };
  uint32_t outer = kNone;
  for (uint32_t k = 0; k < s->folder_count; ++k) {
    const qm_tstore_folder& d = s->folders[k];
    if (d.length > 0 && !lost[k] && below_lost(s->files[d.file].path, d.length)) lost[k] = 1;
    if (lost[k] && (outer == kNone || d.length < s->folders[outer].length)) outer = k;
  }
  if (outer == kNone) return kNone;
  walk w;
  std::vector<uint32_t> removed_in;  // the folders whose entries a removal changed
  for (uint32_t i = 0; i < s->file_count; ++i) {
    qm_tstore_file& f = s->files[i];
    if (f.pad || !f.path) continue;
    const size_t n = folder_length(f.path, size_t(f.path_length));
    if (!below_lost(f.path, n)) continue;
    if (!f.sync_failed) {
      f.sync_failed = 1;
      f.folder_lost = 1;
    }
    if (!f.made) continue;
    const int folder = walk_to_folder(w, s->dir_fd, f.path, size_t(f.path_length), nullptr);
    struct stat st;
    const char* name = last_name(f.path, size_t(f.path_length));
    if (folder >= 0 && fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        uint64_t(st.st_dev) == f.dev && uint64_t(st.st_ino) == f.ino &&
        unlinkat(folder, name, 0) == 0)
      removed_in.push_back(folder_of({f.path, n}));
  }
  w.drop();
  // Folders this store made, deepest first; one that holds anything else stays.
  std::vector<uint32_t> made_folders;
  for (uint32_t k = 0; k < s->folder_count; ++k)
    if (lost[k] && s->folders[k].made && s->folders[k].length > 0) made_folders.push_back(k);
  std::sort(made_folders.begin(), made_folders.end(), [s](uint32_t a, uint32_t b) {
    return s->folders[a].length > s->folders[b].length;
  });
  for (uint32_t k : made_folders) {
    const qm_tstore_folder& d = s->folders[k];
    const char* path = s->files[d.file].path;
    const int parent = walk_to_folder(w, s->dir_fd, path, d.length, nullptr);
    const char* name = last_name(path, d.length);
    char own[kMaxComponent + 1];
    const size_t len = d.length - size_t(name - path);
    if (parent < 0 || len > kMaxComponent) continue;
    memcpy(own, name, len);  // the folder's name is no NUL-terminated string of its own
    own[len] = 0;
    struct stat st;
    if (fstatat(parent, own, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        uint64_t(st.st_dev) == d.dev && uint64_t(st.st_ino) == d.ino &&
        unlinkat(parent, own, AT_REMOVEDIR) == 0)
      removed_in.push_back(folder_of({path, folder_length(path, d.length)}));
    w.drop();
  }
  // The removals are written where the disk takes them now, so that a folder made again later
  // does not meet the old entries (best effort: the disk may still be failing).
  std::sort(removed_in.begin(), removed_in.end());
  removed_in.erase(std::unique(removed_in.begin(), removed_in.end()), removed_in.end());
  for (uint32_t k : removed_in)
    if (k != kNone && !(s->folders[k].made && lost[k])) (void)qm_tstore_flush(s, s->file_count + k);
  return s->file_count + outer;
}

}  // namespace

uint32_t qm_tstore_lose_folders(qm_tstore* s) {
  if (!s || !s->files || !s->folders || s->folder_count == 0) return kNoTarget;
  try {
    return lose_folders(s);
  } catch (const std::bad_alloc&) {
    // Without room to tell which: every file is lost with the destination (none of its
    // pieces counts), and what was not removed yet stays.
    for (uint32_t i = 0; i < s->file_count; ++i) {
      qm_tstore_file& f = s->files[i];
      if (f.pad || f.sync_failed) continue;
      f.sync_failed = 1;
      f.folder_lost = 1;
    }
    return s->file_count;  // the destination is the first folder
  }
}
