// The upload journal: where it lives, how it is published complete and exclusively, read back
// (repairing a torn last line), appended to with a flush per line, and removed.
//
// Lines: the intent ("QMS3MI1 ..."; legacy "QMS3MP1 ..." is read only), "X id" (uploads of the
// key that existed before the intent), "I seconds" (server time of each initiation attempt),
// "U id" (the granted upload), "B bytes" (body bytes sent), "P n size sha256 etag" (acknowledged
// parts).
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <memory>
#include <string>
#include <vector>

#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/raii.h"
#include "s3/s3.h"
#include "s3/s3_internal.h"

namespace qm::s3 {

namespace {

constexpr uint64_t kJournalMax = 64ull << 20;
constexpr size_t kFirstLineMax = 6000;
constexpr size_t kIdCoded = 1599;
constexpr size_t kMaxExcluded = 10000;

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The folder that holds `path`, walked to under the path rules and held (read-only, so that it
// can be flushed), and the name in it; false (errno set) when it cannot be reached.
bool journal_folder(const char* path, qm::unique_fd* dir, std::string* name) {
  const char* slash = path ? strrchr(path, '/') : nullptr;
  const char* leaf = slash ? slash + 1 : path;
  if (!leaf || !*leaf) {
    errno = EINVAL;
    return false;
  }
  const std::string folder = !slash ? std::string(".") : slash == path ? std::string("/")
                                                                       : std::string(path, slash);
  *dir = qm_path_open_dir(folder.c_str(), nullptr, nullptr, O_RDONLY);
  if (!*dir) return false;
  *name = leaf;
  return true;
}

// The job's journal folder, walked to once and then held by the context.
bool journal_place(ctx* c) {
  if (c->journal_dir >= 0) return true;
  qm::unique_fd dir;
  if (!journal_folder(c->job ? c->job->journal_path : nullptr, &dir, &c->journal_name))
    return false;
  c->journal_dir = dir.release();
  return true;
}

int open_journal_at(int dir, const char* name) {
  int fd = openat(dir, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? -1 : -2;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    close(fd);
    return -2;
  }
  return fd;
}

bool parse_u64(const std::string& t, uint64_t* out) {
  if (t.empty() || t.size() > 20) return false;
  uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return false;
    uint64_t d = uint64_t(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool parse_i64(const std::string& t, int64_t* out) {
  bool neg = !t.empty() && t[0] == '-';
  uint64_t v = 0;
  if (!parse_u64(neg ? t.substr(1) : t, &v)) return false;
  if (v > uint64_t(INT64_MAX)) return false;
  *out = neg ? -int64_t(v) : int64_t(v);
  return true;
}

std::vector<std::string> split(const char* p, size_t n) {
  std::vector<std::string> out;
  size_t s = 0;
  for (size_t i = 0; i <= n; i++) {
    if (i == n || p[i] == ' ') {
      out.emplace_back(p + s, i - s);
      s = i + 1;
    }
  }
  return out;
}

// realpath, extended to a path that is gone: a symbolic link whose target is gone is followed by
// its text, a missing name is joined to its resolved folder. Each folder level recurses once, so
// the buffers live on the heap, not in the frames.
bool resolve_missing(const std::string& path, int* links, std::string* out) {
  if (path.empty() || path.size() >= PATH_MAX) return false;
  if (std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), free); real) {
    *out = real.get();
    return true;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (++*links > 40) return false;  // a loop, as realpath would say
    std::string target(PATH_MAX, '\0');
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || size_t(n) >= target.size()) return false;
    target.resize(size_t(n));
    size_t slash = path.rfind('/');
    if (target[0] != '/' && slash != std::string::npos) target.insert(0, path, 0, slash + 1);
    return resolve_missing(target, links, out);
  }
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) p = "./" + p, slash = 1;
  const std::string name = p.substr(slash + 1);
  std::string dir;
  if (name.empty() || !resolve_missing(slash == 0 ? "/" : p.substr(0, slash), links, &dir))
    return false;
  if (name == ".") {
    *out = dir;
  } else if (name == "..") {
    size_t up = dir.rfind('/');
    *out = up == 0 || up == std::string::npos ? "/" : dir.substr(0, up);
  } else {
    *out = dir == "/" ? "/" + name : dir + "/" + name;
  }
  return out->size() < PATH_MAX;
}

// The source path as the journal's name takes it: resolved by realpath. A source that is gone
// (an abort after the file or a link's target was deleted) resolves to the path realpath gave
// while it was there. Only when that fails is the path taken as given (at most 1,023 bytes).
bool resolve_source(const char* path, std::string* out) {
  int links = 0;
  if (resolve_missing(path, &links, out)) return true;
  if (strlen(path) > 1023) return false;
  *out = path;
  return true;
}

// Decodes an upload id token: at most 1,599 coded characters, 1 to 511 bytes decoded.
bool decode_id(const std::string& t, char* out, size_t cap) {
  return t.size() <= kIdCoded && unpct(t.c_str(), out, cap) && out[0] != 0;
}

}  // namespace

bool pct(const char* bytes, size_t length, char* out, size_t out_size) {
  if (!out || out_size == 0) return false;
  abuf b{out, out_size};
  out[0] = 0;
  enc(b, bytes, length, false);
  return !b.over;
}

bool unpct(const char* text, char* out, size_t out_size) {
  if (!text || !out || out_size == 0) return false;
  size_t o = 0;
  for (const char* p = text; *p; p++) {
    char ch = *p;
    if (ch == '%') {
      int h = hexval(static_cast<unsigned char>(p[1]));
      int l = h < 0 ? -1 : hexval(static_cast<unsigned char>(p[2]));
      if (h < 0 || l < 0 || (h == 0 && l == 0)) return false;
      ch = char(h * 16 + l);
      p += 2;
    }
    if (o + 1 >= out_size) return false;
    out[o++] = ch;
  }
  out[o] = 0;
  return true;
}

bool id_line(char kind, const char* id, char* out, size_t out_size) {
  char coded[kIdCoded + 1];
  if (!pct(id, strlen(id), coded, sizeof coded)) return false;
  int n = snprintf(out, out_size, "%c %s\n", kind, coded);
  return n > 0 && size_t(n) < out_size;
}

qm_s3_status add_excl(ctx* c, const char* id) {
  for (auto& e : c->excluded)
    if (e == id) return QM_S3_OK;
  if (c->excluded.size() >= kMaxExcluded) return QM_S3_PROTOCOL;
  try {
    c->excluded.emplace_back(id);
  } catch (...) {
    return QM_S3_NOMEM;
  }
  return QM_S3_OK;
}

int open_journal_existing(const char* path) {
  qm::unique_fd dir;
  std::string name;
  if (!journal_folder(path, &dir, &name)) return errno == ENOENT ? -1 : -2;
  return open_journal_at(dir.get(), name.c_str());
}

int open_journal(ctx* c) {
  if (!journal_place(c)) return errno == ENOENT ? -1 : -2;
  return open_journal_at(c->journal_dir, c->journal_name.c_str());
}

void note_journal_error(ctx* c, int error) {
  if (c->result && c->result->journal_error == 0) c->result->journal_error = error;
}

bool jwrite(ctx* c, const char* line) {
  if (c->journal_fd < 0) return false;
  if (write_all(c->journal_fd, line, strlen(line)) && fsync(c->journal_fd) == 0) return true;
  note_journal_error(c, errno);
  return false;
}

qm_s3_status parse_journal(ctx* c, const char* text, size_t len, bool abort_mode) {
  const qm_s3_job* j = c->job;
  const char* nl = static_cast<const char*>(memchr(text, '\n', len));
  size_t first_len = nl ? size_t(nl - text) : len;
  if (first_len == 0 || first_len > kFirstLineMax) return QM_S3_RESTART_REQUIRED;
  std::vector<std::string> f = split(text, first_len);
  bool current = f[0] == "QMS3MI1";
  if (f.size() != 11 || (!current && f[0] != "QMS3MP1")) return QM_S3_RESTART_REQUIRED;
  // Legacy form: the upload id stands in position 5, before the numbers.
  size_t num = current ? 4 : 5;
  if (f[1].size() > 999 || f[2].size() > 199 || f[3].size() > 3199) return QM_S3_RESTART_REQUIRED;
  std::unique_ptr<char[]> endpoint(new (std::nothrow) char[1000]);
  std::unique_ptr<char[]> key(new (std::nothrow) char[3200]);
  if (!endpoint || !key) return QM_S3_NOMEM;
  char bucket[200];
  uint64_t part_size, size, dev, ino;
  int64_t msec, mnsec, intent = 0;
  if (!unpct(f[1].c_str(), endpoint.get(), 1000) || !unpct(f[2].c_str(), bucket, sizeof bucket) ||
      !unpct(f[3].c_str(), key.get(), 3200) || !parse_u64(f[num], &part_size) ||
      !parse_u64(f[num + 1], &size) || !parse_u64(f[num + 2], &dev) ||
      !parse_u64(f[num + 3], &ino) || !parse_i64(f[num + 4], &msec) ||
      !parse_i64(f[num + 5], &mnsec))
    return QM_S3_RESTART_REQUIRED;
  if (current) {
    if (!parse_i64(f[10], &intent) || intent < 1) return QM_S3_RESTART_REQUIRED;
    c->intent_journal = 1;
    c->intent_time = intent;
  } else {
    if (!decode_id(f[4], c->upload_id, sizeof c->upload_id)) return QM_S3_RESTART_REQUIRED;
    c->intent_journal = 0;
  }
  if (strcmp(endpoint.get(), j->endpoint) != 0 || strcmp(bucket, j->bucket) != 0 ||
      strcmp(key.get(), j->key) != 0)
    return QM_S3_INVALID;
  if (!abort_mode) {
    if (part_size != j->part_size) return QM_S3_INVALID;
    const struct stat& s = c->source_stat;
    if (size != uint64_t(s.st_size) || dev != uint64_t(s.st_dev) || ino != uint64_t(s.st_ino) ||
        msec != int64_t(s.st_mtim.tv_sec) || mnsec != int64_t(s.st_mtim.tv_nsec))
      return QM_S3_SOURCE_CHANGED;
  }

  bool have_u = false;
  size_t pos = nl ? first_len + 1 : len;
  while (pos < len) {
    const char* e = static_cast<const char*>(memchr(text + pos, '\n', len - pos));
    size_t n = e ? size_t(e - (text + pos)) : len - pos;
    const char* l = text + pos;
    pos += n + 1;
    if (n == 0) continue;
    if (n < 2 || l[1] != ' ') return QM_S3_RESTART_REQUIRED;
    std::vector<std::string> t = split(l + 2, n - 2);
    char kind = l[0];
    if (kind == 'X' || kind == 'U') {
      if (!current || have_u || n > 1700 || t.size() != 1) return QM_S3_RESTART_REQUIRED;
      char id[512];
      if (!decode_id(t[0], id, sizeof id)) return QM_S3_RESTART_REQUIRED;
      if (kind == 'U') {
        have_u = true;
        strcpy(c->upload_id, id);
      } else if (add_excl(c, id) != QM_S3_OK) {
        return QM_S3_RESTART_REQUIRED;
      }
    } else if (kind == 'I') {
      int64_t at = 0;
      if (!current || have_u || t.size() != 1 || !parse_i64(t[0], &at) || at < 1)
        return QM_S3_RESTART_REQUIRED;
      try {
        c->initiations.push_back(at);
      } catch (...) {
        return QM_S3_NOMEM;
      }
    } else if (abort_mode) {
      continue;  // an abort needs only the ids
    } else if (kind == 'B') {
      uint64_t b = 0;
      if (t.size() != 1 || !parse_u64(t[0], &b)) return QM_S3_RESTART_REQUIRED;
      if (b > c->result->bytes_sent) c->result->bytes_sent = b;
    } else if (kind == 'P') {
      uint64_t number = 0, psize = 0;
      if (!c->upload_id[0] || t.size() != 4 || !parse_u64(t[0], &number) ||
          !parse_u64(t[1], &psize) || number < 1 || number > c->part_count ||
          t[2].size() != 64 || t[3].size() >= 400)
        return QM_S3_RESTART_REQUIRED;
      for (char ch : t[2])
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return QM_S3_RESTART_REQUIRED;
      part& p = c->parts[number - 1];
      char etag[128];
      if (!unpct(t[3].c_str(), etag, sizeof etag) || !etag[0] || psize != p.size)
        return QM_S3_RESTART_REQUIRED;
      memcpy(p.sha256, t[2].c_str(), 65);
      strcpy(p.etag, etag);
      p.done = 1;
    } else {
      return QM_S3_RESTART_REQUIRED;
    }
  }
  return QM_S3_OK;
}

qm_s3_status load_journal(ctx* c, bool abort_mode) {
  struct stat st;
  if (fstat(c->journal_fd, &st) != 0 || uint64_t(st.st_size) > kJournalMax)
    return QM_S3_RESTART_REQUIRED;
  size_t len = size_t(st.st_size);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[len + 1]);
  if (!buf) return QM_S3_NOMEM;
  size_t got = 0;
  while (got < len) {
    ssize_t r = pread(c->journal_fd, buf.get() + got, len - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return QM_S3_IO;
    got += size_t(r);
  }
  buf[len] = 0;
  // A torn append (no final "\n") is dropped; an upload also cuts it from the file, but only
  // once the rest has read as this job's journal: a file named as the journal by mistake (or
  // a damaged one) is refused and left exactly as it was.
  size_t whole = len;
  while (whole > 0 && buf[whole - 1] != '\n') whole--;
  qm_s3_status loaded = parse_journal(c, buf.get(), whole, abort_mode);
  if (loaded != QM_S3_OK || whole == len || abort_mode) return loaded;
  if (ftruncate(c->journal_fd, off_t(whole)) != 0 || fsync(c->journal_fd) != 0) {
    note_journal_error(c, errno);
    return QM_S3_IO;
  }
  return QM_S3_OK;
}

qm_s3_status publish_intent(ctx* c) {
  const qm_s3_job* j = c->job;
  char tmp[4200];
  int n = snprintf(tmp, sizeof tmp, "%s.tmp.%ld", j->journal_path, long(getpid()));
  if (n < 0 || size_t(n) >= sizeof tmp) return QM_S3_INVALID;
  if (!journal_place(c)) return QM_S3_IO;
  // Both names in the folder held since it was walked to.
  const int dir = c->journal_dir;
  const char* name = c->journal_name.c_str();
  snprintf(tmp, sizeof tmp, "%s.tmp.%ld", name, long(getpid()));
  unlinkat(dir, tmp, 0);
  int fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    note_journal_error(c, errno);
    return QM_S3_IO;
  }
  auto fail = [&](qm_s3_status st) {
    if (st == QM_S3_IO) note_journal_error(c, errno);
    close(fd);
    unlinkat(dir, tmp, 0);
    return st;
  };
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(QM_S3_IO);
  std::unique_ptr<char[]> ep(new (std::nothrow) char[1000]);
  std::unique_ptr<char[]> key(new (std::nothrow) char[3200]);
  std::unique_ptr<char[]> line(new (std::nothrow) char[7000]);
  if (!ep || !key || !line) return fail(QM_S3_NOMEM);
  char bucket[200];
  if (!pct(j->endpoint, strlen(j->endpoint), ep.get(), 1000) ||
      !pct(j->bucket, strlen(j->bucket), bucket, sizeof bucket) ||
      !pct(j->key, strlen(j->key), key.get(), 3200))
    return fail(QM_S3_INVALID);
  const struct stat& s = c->source_stat;
  n = snprintf(line.get(), 7000, "QMS3MI1 %s %s %s %" PRIu64 " %" PRIu64 " %ju %ju %jd %ld %" PRId64 "\n",
               ep.get(), bucket, key.get(), j->part_size, uint64_t(s.st_size),
               uintmax_t(s.st_dev), uintmax_t(s.st_ino), intmax_t(s.st_mtim.tv_sec),
               long(s.st_mtim.tv_nsec), c->intent_time);
  if (n < 0 || n >= 7000) return fail(QM_S3_INVALID);
  if (!write_all(fd, line.get(), size_t(n)) || fsync(fd) != 0) return fail(QM_S3_IO);
  for (auto& id : c->excluded) {
    if (!id_line('X', id.c_str(), line.get(), 7000)) return fail(QM_S3_INVALID);
    if (!write_all(fd, line.get(), strlen(line.get())) || fsync(fd) != 0) return fail(QM_S3_IO);
  }
  if (linkat(dir, tmp, dir, name, 0) != 0) return fail(errno == EEXIST ? QM_S3_BUSY : QM_S3_IO);
  unlinkat(dir, tmp, 0);
  if (fsync(dir) != 0) {
    note_journal_error(c, errno);
    unlinkat(dir, name, 0);
    close(fd);
    return QM_S3_IO;
  }
  // The descriptor was opened write-only; appends need nothing more.
  c->journal_fd = fd;
  return QM_S3_OK;
}

void remove_journal(ctx* c) {
  if (c->journal_fd < 0) return;
  struct stat a, b;
  bool same = journal_place(c) && fstat(c->journal_fd, &a) == 0 &&
              fstatat(c->journal_dir, c->journal_name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
              a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  // Unlink while still holding the lock, so no other process can take up the same file.
  if (same && unlinkat(c->journal_dir, c->journal_name.c_str(), 0) == 0) fsync(c->journal_dir);
  close(c->journal_fd);
  c->journal_fd = -1;
}

}  // namespace qm::s3

bool qm_s3_state_dir(char* out, size_t out_size) { return qm_platform_state_dir(out, out_size); }

bool qm_s3_journal_path(const char* base, const char* endpoint, const char* bucket,
                        const char* key, const char* source_path, char* out, size_t out_size) {
  if (!endpoint || !bucket || !key || !source_path || !out || out_size == 0) return false;
  char b[2991 + 1];
  if (base) {
    if (!*base || strlen(base) > 2990) return false;
    strcpy(b, base);
  } else if (!qm_s3_state_dir(b, sizeof b) || strlen(b) > 2990) {
    return false;
  }
  std::string dir = std::string(b) + "/uploads";
  if (!qm_platform_make_dirs(dir, 0700)) return false;
  std::string src;
  if (!qm::s3::resolve_source(source_path, &src)) return false;
  std::string in;
  for (const char* t : {endpoint, bucket, key, src.c_str()}) in.append(t, strlen(t) + 1);
  char hex[65];
  qm_sha256_hex(in.data(), in.size(), hex);
  int n = snprintf(out, out_size, "%s/%.24s.journal", dir.c_str(), hex);
  return n > 0 && size_t(n) < out_size;
}
