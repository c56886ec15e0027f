// Block I/O, verification, hash layers, recheck and sync of the piece store.
#include <errno.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/raii.h"
#include "platform/writeback.h"
#include "torrent/formats/merkle.h"
#include "torrent/store/store.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr size_t kBlock = 16384;
constexpr size_t kChunk = 65536;

bool bit(const unsigned char* bits, uint32_t n) { return bits[n / 8] & (0x80 >> (n % 8)); }
void set_bit(unsigned char* bits, uint32_t n) { bits[n / 8] |= static_cast<unsigned char>(0x80 >> (n % 8)); }

bool is_v2_only(const qm_tstore* s) { return s->meta_version == 2; }
bool has_v2(const qm_tstore* s) { return (s->meta_version & 2) != 0; }

// First file whose end lies beyond `pos`, starting from the last file not starting after it;
// may start after `pos` (a gap). kNone when every file ends at or before `pos`.
uint32_t next_file(const qm_tstore* s, uint64_t pos) {
  uint32_t lo = 0, hi = s->file_count;  // last file with offset <= pos
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (s->files[mid].offset <= pos) lo = mid; else hi = mid;
  }
  for (uint32_t i = lo; i < s->file_count; ++i)
    if (s->files[i].offset + s->files[i].length > pos) return i;
  return kNone;
}

uint32_t file_at(const qm_tstore* s, uint64_t pos) {
  if (!s || !s->files || s->file_count == 0) return kNone;
  uint32_t i = next_file(s, pos);
  return i != kNone && s->files[i].offset <= pos ? i : kNone;
}

uint64_t piece_start(const qm_tstore* s, uint32_t piece) { return uint64_t(piece) * s->piece_length; }

uint64_t size_of(const qm_tstore* s, uint32_t piece) {
  if (!s || !s->files || piece >= s->piece_count) return 0;
  uint64_t start = piece_start(s, piece);
  if (is_v2_only(s)) {
    uint32_t f = file_at(s, start);
    if (f == kNone) return 0;
    return std::min(s->files[f].offset + s->files[f].length - start, s->piece_length);
  }
  return start >= s->span ? 0 : std::min(s->span - start, s->piece_length);
}

// Positioned reads of up to `n` bytes at `at`, retried on interruption; fewer only at the
// file's end. -1 on an error.
int64_t read_at(int fd, unsigned char* buf, uint64_t n, uint64_t at) {
  uint64_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, buf + done, size_t(n - done), off_t(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += uint64_t(r);
  }
  return int64_t(done);
}

// Wall-clock time as file timestamps take it (the coarse clock never runs ahead of them).
int64_t wall_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return qm_tstore_ns(t);
}

// A read or write that failed on file `i`: noted for the caller to name (2).
int failed_on(qm_tstore* s, uint32_t i, int error) {
  s->failed_file = i;
  s->failed_error = error;
  return 2;
}

int transfer(qm_tstore* s, uint32_t piece, uint32_t offset, unsigned char* buf, uint32_t length,
             bool write) {
  uint64_t size = size_of(s, piece);
  if (size == 0 || uint64_t(offset) + length > size || (!buf && length > 0)) return 1;
  uint64_t pos = piece_start(s, piece) + offset;
  uint64_t left = length;
  while (left > 0) {
    uint32_t i = next_file(s, pos);
    if (i == kNone) return 1;
    const qm_tstore_file& f = s->files[i];
    if (f.offset > pos) {  // a gap before the next file holds nothing
      uint64_t n = std::min(f.offset - pos, left);
      if (!write) memset(buf, 0, size_t(n));
      buf += n, pos += n, left -= n;
      continue;
    }
    uint64_t n = std::min(f.offset + f.length - pos, left);
    if (f.pad) {
      if (!write) memset(buf, 0, size_t(n));
      buf += n, pos += n, left -= n;
      continue;
    }
    int fd = qm_tstore_file_acquire(s, i);
    if (fd < 0) return failed_on(s, i, errno);
    uint64_t at = pos - f.offset;
    bool ok = true;
    if (write) {
      // Whoever changed the file since its status was last taken as ours shows in it now,
      // before this write (and those after it until the status is taken) makes it ours again.
      struct stat st;
      qm_tstore_file& wf = s->files[i];
      if (!wf.writing) {
        const bool got = fstat(fd, &st) == 0;
        if (got) qm_tstore_note_status(s, i, st, false);
        wf.burst_size = got ? uint64_t(st.st_size) : wf.seen_size;
        wf.burst_from_ns = wall_ns(CLOCK_REALTIME_COARSE);
      } else if (fstat(fd, &st) == 0) {
        // A change since the burst's last write would be stamped over by this one: seen now.
        qm_tstore_burst_status(s, i, st);
      }
      for (uint64_t done = 0; done < n && ok;) {
        ssize_t r = pwrite(fd, buf + done, size_t(n - done), off_t(at + done));
        if (r < 0 && errno == EINTR) continue;
        ok = r > 0;
        if (ok) done += uint64_t(r);
        if (r == 0) errno = 0;  // nothing written, and no reason given
      }
      if (ok) {
        wf.burst_size = std::max(wf.burst_size, at + n);
        wf.burst_to_ns = wall_ns(CLOCK_REALTIME);
      }
      if (ok && !s->files[i].writing && s->writing_list) {
        s->files[i].writing = 1;
        s->writing_list[s->writing_count++] = i;
      } else if (ok && !s->writing_list && fstat(fd, &st) == 0) {
        qm_tstore_note_status(s, i, st, true);  // a store filled in by hand has no list
      }
    } else {
      int64_t got = read_at(fd, buf, n, at);
      ok = got >= 0;
      if (ok) memset(buf + got, 0, size_t(n - uint64_t(got)));  // past the file's end: not written yet
    }
    const int e = errno;
    qm_tstore_file_release(s, i);
    if (!ok) return failed_on(s, i, e);
    buf += n, pos += n, left -= n;
  }
  return 0;
}

// Padding, gaps and bytes not written yet are hashed from here: never read, never allocated.
const unsigned char kZeros[kChunk] = {};

template <class Take>
void feed_zeros(uint64_t n, Take& take) {
  while (n > 0) {
    uint64_t k = std::min<uint64_t>(n, kChunk);
    take(kZeros, k);
    n -= k;
  }
}

// Hands the piece's bytes in order to `take`: those of real files read through `buf` (kChunk
// bytes), the rest as zeros. False on a read error, a position no file holds, or `stop`.
template <class Take>
bool stream_piece(qm_tstore* s, uint32_t piece, uint64_t size, unsigned char* buf,
                  const std::atomic<bool>* stop, Take& take) {
  auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
  uint64_t pos = piece_start(s, piece), end = pos + size;
  while (pos < end) {
    uint32_t i = next_file(s, pos);
    if (i == kNone || stopped()) return false;
    const qm_tstore_file& f = s->files[i];
    if (f.offset > pos || f.pad) {
      uint64_t n = std::min(end, f.offset > pos ? f.offset : f.offset + f.length) - pos;
      feed_zeros(n, take);
      pos += n;
      continue;
    }
    uint64_t n = std::min(end, f.offset + f.length) - pos;
    int fd = qm_tstore_file_acquire(s, i);
    if (fd < 0) return false;
    uint64_t at = pos - f.offset, done = 0;
    bool ok = true;
    while (done < n && ok && !stopped()) {
      uint64_t want = std::min<uint64_t>(kChunk, n - done);
      int64_t got = read_at(fd, buf, want, at + done);
      ok = got >= 0;
      if (got <= 0) break;
      take(buf, uint64_t(got));
      done += uint64_t(got);
      if (uint64_t(got) < want) break;  // the file ends early: the rest is not written yet
    }
    qm_tstore_file_release(s, i);
    if (!ok || stopped()) return false;
    feed_zeros(n - done, take);
    pos += n;
  }
  return true;
}

qm_tstore_outcome compared(const unsigned char* got, const unsigned char* expected, size_t n) {
  return memcmp(got, expected, n) == 0 ? QM_TSTORE_MATCH : QM_TSTORE_MISMATCH;
}

qm_tstore_outcome check_v1(qm_tstore* s, const qm_tstore_check& c, const std::atomic<bool>* stop) {
  qm::evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return QM_TSTORE_READ_ERROR;
  bool digest_ok = true;
  auto take = [&ctx, &digest_ok](const unsigned char* p, uint64_t n) {
    digest_ok = digest_ok && EVP_DigestUpdate(ctx.get(), p, n) == 1;
  };
  unsigned char buf[kChunk];
  if (!stream_piece(s, c.piece, c.size, buf, stop, take) || !digest_ok) return QM_TSTORE_READ_ERROR;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 20) return QM_TSTORE_READ_ERROR;
  return compared(md, c.expected, 20);
}

// The leaves of a v2 piece: bytes come in any slicing, each 16 KiB block is hashed once whole
// (the last one as it is), straight from the caller's bytes when a block lies in one slice.
struct leaf_feed {
  qm_merkle_acc acc;
  unsigned char part[kBlock];
  size_t held = 0;
  bool ok = true;
  leaf_feed() { qm_merkle_acc_init(&acc, 0); }
  void leaf(const unsigned char* p, size_t n) {
    unsigned char h[32];
    ok = ok && qm_merkle_leaf(p, n, h) && qm_merkle_acc_add(&acc, h);
  }
  void operator()(const unsigned char* p, uint64_t n) {
    while (n > 0) {
      if (held == 0 && n >= kBlock) {
        leaf(p, kBlock);
        p += kBlock, n -= kBlock;
        continue;
      }
      size_t k = size_t(std::min<uint64_t>(n, kBlock - held));
      memcpy(part + held, p, k);
      held += k, p += k, n -= k;
      if (held == kBlock) {
        leaf(part, kBlock);
        held = 0;
      }
    }
  }
};

qm_tstore_outcome check_v2(qm_tstore* s, const qm_tstore_check& c, const std::atomic<bool>* stop) {
  leaf_feed feed;
  unsigned char buf[kChunk];
  if (!stream_piece(s, c.piece, c.size, buf, stop, feed)) return QM_TSTORE_READ_ERROR;
  if (feed.held > 0) feed.leaf(feed.part, feed.held);
  unsigned char root[32];
  if (!feed.ok || !qm_merkle_acc_root(&feed.acc, c.height, root)) return QM_TSTORE_READ_ERROR;
  return compared(root, c.expected, 32);
}

uint32_t log2_ceil(uint64_t n) {
  uint32_t k = 0;
  while (k < 64 && (uint64_t(1) << k) < n) ++k;
  return k;
}

// A file that takes piece hashes: it has a root and more than one piece, in a store with v2.
qm_tstore_file* layered_file(qm_tstore* s, uint32_t file) {
  if (!s || !s->files || !has_v2(s) || file >= s->file_count) return nullptr;
  qm_tstore_file& f = s->files[file];
  return f.has_root && f.piece_count > 1 ? &f : nullptr;
}

bool ensure_layer(qm_tstore_file& f) {
  if (f.layer) return true;
  f.layer = static_cast<unsigned char*>(calloc(f.piece_count, 32));
  f.known = static_cast<unsigned char*>(calloc(f.piece_count / 8 + 1, 1));
  if (f.layer && f.known) return true;
  free(f.layer);
  free(f.known);
  f.layer = f.known = nullptr;
  return false;
}

}  // namespace

uint32_t qm_tstore_piece_file(const qm_tstore* s, uint32_t piece) {
  if (!s || piece >= s->piece_count) return kNone;
  return file_at(s, piece_start(s, piece));
}

uint64_t qm_tstore_piece_size(const qm_tstore* s, uint32_t piece) { return size_of(s, piece); }

bool qm_tstore_has(const qm_tstore* s, uint32_t piece) {
  return s && s->have && piece < s->piece_count && bit(s->have, piece);
}

int qm_tstore_write(qm_tstore* s, uint32_t piece, uint32_t offset, const void* data, uint32_t length) {
  return transfer(s, piece, offset, static_cast<unsigned char*>(const_cast<void*>(data)), length, true);
}

int qm_tstore_read(qm_tstore* s, uint32_t piece, uint32_t offset, void* buf, uint32_t length) {
  return transfer(s, piece, offset, static_cast<unsigned char*>(buf), length, false);
}

bool qm_tstore_piece_hash_known(const qm_tstore* s, uint32_t piece) {
  if (!s || !s->files || piece >= s->piece_count) return false;
  if (!is_v2_only(s)) return true;
  uint32_t i = file_at(s, piece_start(s, piece));
  if (i == kNone || !s->files[i].has_root) return false;
  const qm_tstore_file& f = s->files[i];
  if (f.piece_count == 1) return true;
  return f.known && piece >= f.first_piece && bit(f.known, piece - f.first_piece);
}

bool qm_tstore_check_prepare(const qm_tstore* s, uint32_t piece, qm_tstore_check* c) {
  uint64_t size = size_of(s, piece);
  if (size == 0 || !c) return false;
  *c = qm_tstore_check{};
  c->piece = piece;
  c->size = size;
  if (!is_v2_only(s)) {
    if (!s->v1_hashes) return false;
    memcpy(c->expected, s->v1_hashes + uint64_t(piece) * 20, 20);
    return true;
  }
  if (!qm_tstore_piece_hash_known(s, piece)) return false;
  const qm_tstore_file& f = s->files[file_at(s, piece_start(s, piece))];
  c->merkle = 1;
  if (f.piece_count == 1) {  // the file's root is the piece's hash
    c->height = log2_ceil((size + kBlock - 1) / kBlock);
    memcpy(c->expected, f.pieces_root, 32);
  } else {
    c->height = s->layer_base;
    memcpy(c->expected, f.layer + uint64_t(piece - f.first_piece) * 32, 32);
  }
  return true;
}

qm_tstore_outcome qm_tstore_check_piece(qm_tstore* s, const qm_tstore_check* c,
                                        const std::atomic<bool>* stop) {
  if (!s || !s->files || !c || c->size == 0) return QM_TSTORE_READ_ERROR;
  const qm_tstore_outcome got = c->merkle ? check_v2(s, *c, stop) : check_v1(s, *c, stop);
  if (got == QM_TSTORE_MATCH) qm_tstore_start_writeback(s, c->piece);
  return got;
}

void qm_tstore_start_writeback(qm_tstore* s, uint32_t piece) {
  const uint64_t size = size_of(s, piece);
  uint64_t pos = piece_start(s, piece);
  const uint64_t end = pos + size;
  while (pos < end) {
    const uint32_t i = next_file(s, pos);
    if (i == kNone) return;
    const qm_tstore_file& f = s->files[i];
    if (f.offset > pos) {  // a gap before the next file
      pos = f.offset;
      continue;
    }
    const uint64_t stop = std::min(end, f.offset + f.length);
    if (!f.pad) {
      const int fd = qm_tstore_file_acquire(s, i);
      if (fd >= 0) {
        qm::platform::start_writeback(fd, pos - f.offset, stop - pos);
        qm_tstore_file_release(s, i);
      }
    }
    pos = stop;
  }
}

bool qm_tstore_check_run(qm_tstore* s, const qm_tstore_check* c, const std::atomic<bool>* stop) {
  return qm_tstore_check_piece(s, c, stop) == QM_TSTORE_MATCH;
}

void qm_tstore_mark_verified(qm_tstore* s, uint32_t piece) {
  if (!s || !s->have || piece >= s->piece_count || bit(s->have, piece)) return;
  set_bit(s->have, piece);
  ++s->verified_count;
}

void qm_tstore_unverify(qm_tstore* s, uint32_t piece) {
  if (!s || !s->have || piece >= s->piece_count || !bit(s->have, piece)) return;
  s->have[piece / 8] &= static_cast<unsigned char>(~(0x80 >> (piece % 8)));
  --s->verified_count;
}

qm_tstore_outcome qm_tstore_check_now(qm_tstore* s, uint32_t piece) {
  qm_tstore_check c;
  if (!qm_tstore_check_prepare(s, piece, &c)) return QM_TSTORE_READ_ERROR;
  return qm_tstore_check_piece(s, &c, nullptr);
}

bool qm_tstore_verify(qm_tstore* s, uint32_t piece) {
  if (qm_tstore_check_now(s, piece) != QM_TSTORE_MATCH) return false;
  qm_tstore_mark_verified(s, piece);
  return true;
}

bool qm_tstore_set_piece_layer(qm_tstore* s, uint32_t file, const unsigned char* hashes, uint32_t count) {
  qm_tstore_file* f = layered_file(s, file);
  if (!f || !hashes || count != f->piece_count) return false;
  if (!qm_merkle_layer_valid(hashes, count, s->piece_length, f->pieces_root)) return false;
  if (!ensure_layer(*f)) return false;
  memcpy(f->layer, hashes, size_t(count) * 32);
  memset(f->known, 0xff, count / 8 + 1);
  f->known_count = count;
  return true;
}

bool qm_tstore_add_piece_hashes(qm_tstore* s, uint32_t file, uint32_t index, uint32_t length,
                                uint32_t proof_layers, const unsigned char* hashes, uint64_t count) {
  qm_tstore_file* f = layered_file(s, file);
  if (!f || !hashes) return false;
  if (!qm_merkle_hashes_validate(f->pieces_root, f->piece_count, s->piece_length, index, length,
                                 proof_layers, hashes, count))
    return false;
  if (!ensure_layer(*f)) return false;
  for (uint32_t n = 0; n < length; ++n) {
    uint64_t pos = uint64_t(index) + n;
    if (pos >= f->piece_count) break;  // pads beyond the layer's end
    memcpy(f->layer + pos * 32, hashes + uint64_t(n) * 32, 32);
    if (!bit(f->known, uint32_t(pos))) {
      set_bit(f->known, uint32_t(pos));
      ++f->known_count;
    }
  }
  return true;
}

bool qm_tstore_get_piece_layer(const qm_tstore* s, uint32_t file, const unsigned char** layer,
                               int32_t* count) {
  if (!s || !s->files || file >= s->file_count || !layer || !count) return false;
  const qm_tstore_file& f = s->files[file];
  if (!f.layer || f.known_count != f.piece_count) return false;
  *layer = f.layer;
  *count = int32_t(f.piece_count);
  return true;
}

void qm_tstore_recheck_each(const qm_tstore* s, const volatile uint8_t* cancel,
                            bool (*visit)(void* arg, uint32_t piece), void* arg) {
  if (!s || !s->files || !visit) return;
  // A piece shared by two adopted files comes up under both: it is visited once (the bytes
  // it would be checked against are the same).
  uint64_t next = 0;
  for (uint32_t i = 0; i < s->file_count; ++i) {
    const qm_tstore_file& f = s->files[i];
    if (f.pad || !f.had_data || f.length == 0) continue;
    uint64_t first = f.offset / s->piece_length, last = (f.offset + f.length - 1) / s->piece_length;
    for (uint64_t p = std::max(first, next); p <= last && p < s->piece_count; ++p) {
      if (cancel && __atomic_load_n(cancel, __ATOMIC_ACQUIRE)) return;
      next = p + 1;
      if (bit(s->have, uint32_t(p))) continue;
      if (!visit(arg, uint32_t(p))) return;
    }
  }
}

uint32_t qm_tstore_recheck(qm_tstore* s, const volatile uint8_t* cancel) {
  struct walk {
    qm_tstore* s;
    uint32_t matched;
  } w{s, 0};
  qm_tstore_recheck_each(s, cancel, [](void* arg, uint32_t p) {
    auto* w = static_cast<walk*>(arg);
    w->matched += qm_tstore_verify(w->s, p);
    return true;
  }, &w);
  return w.matched;
}

int qm_tstore_extend(qm_tstore* s, uint32_t* failed) {
  if (!s || !s->files) return 0;
  qm_tstore_note_writes(s);
  int rc = 0;
  for (uint32_t i = 0; i < s->file_count; ++i) {
    const qm_tstore_file& f = s->files[i];
    // The status the run's own last write left shows the file at its length: nothing to do.
    // (Someone else shortening it since is for the checks for changes to find.)
    if (f.pad || f.seen_size >= f.length) continue;
    const int fd = qm_tstore_file_acquire(s, i);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0;
    if (ok) {
      // The extension is a write of ours: a change by someone else before it must still show.
      qm_tstore_note_status(s, i, st, false);
      if (uint64_t(st.st_size) < f.length)
        ok = ftruncate(fd, off_t(f.length)) == 0 && fstat(fd, &st) == 0;
      if (ok) qm_tstore_note_status(s, i, st, true);
    }
    const int e = errno;
    if (fd >= 0) qm_tstore_file_release(s, i);
    if (ok) continue;
    s->files[i].sync_failed = 1;
    s->files[i].sync_error = e;
    if (rc == 0 && failed) *failed = i;
    rc = 2;
  }
  return rc;
}

int qm_tstore_sync(qm_tstore* s, uint32_t* failed) {
  uint32_t first = kNone;
  int rc = qm_tstore_extend(s, &first);
  for (uint32_t t = 0; t < qm_tstore_flush_targets(s); ++t) {
    if (qm_tstore_flush(s, t) == 0) continue;
    rc = 2;
    first = std::min(first, t);
  }
  if (failed) *failed = first;
  return rc;
}
