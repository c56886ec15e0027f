// Checkpoint formats, the journal, storing cells, hashing and publication.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "download/file_calls.h"
#include "download/resume_dir.h"
#include "download/run.h"
#include "platform/raii.h"

namespace qm::dl {
namespace {

// Magic, four 8-byte numbers and three 32-byte digests take 136 bytes, and the 256-byte ETag field
// brings it to 392.
constexpr uint64_t common_size = 392;
// Sequence number (8), cell index (8), cell digest (32), then a SHA-256 over those 48 bytes (32).
constexpr uint64_t record_size = 80;
// The common fields, 64 entries of a flag byte and a digest (64 x 33 = 2112), and a 32-byte
// checksum at offset 2504.
constexpr uint64_t format2_size = 2536;
constexpr uint64_t max_total = 68719476736ull;

// After the common fields come one 8-byte number in format 3 or four in format 4, then a 32-byte
// checksum: 392 + 8 + 32 = 432 and 392 + 32 + 32 = 456.
uint64_t header_size(int format) { return format == 4 ? 456 : 432; }

// Numbers are stored with the highest byte first, so the file reads the same on any machine: 258
// ends in the bytes 1, 2.
void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

// Rounds up without adding to `total` first, which could overflow: two and a half cells' worth of
// bytes gives 3.
uint64_t cells_for(uint64_t total) { return total / cell_bytes + (total % cell_bytes != 0); }

// The ETag field is zeroed before the copy because etag_field_ok accepts nothing but NUL bytes
// after the text.
void put_common(const qm_resume_dir* d, uint8_t* h, const char* magic) {
  memcpy(h, magic, 8);
  put64(h + 8, d->resume_generation);
  put64(h + 16, d->total);
  put64(h + 24, d->cells);
  put64(h + 32, strnlen(d->etag, 255));
  memcpy(h + 40, d->url_sha256, 32);
  memcpy(h + 72, d->destination_sha256, 32);
  memcpy(h + 104, d->expected_sha256, 32);
  memset(h + 136, 0, 256);
  memcpy(h + 136, d->etag, strnlen(d->etag, 255));
}

// The ETag field: quote, visible bytes (0x80..0xff allowed), quote, then NUL to the end.
bool etag_field_ok(const uint8_t* f, uint64_t len) {
  if (len < 2 || len > 255 || f[0] != '"' || f[len - 1] != '"') return false;
  for (uint64_t i = 1; i + 1 < len; i++)
    if (f[i] < 0x21 || f[i] == 0x22 || f[i] == 0x7f) return false;
  for (uint64_t i = len; i < 256; i++)
    if (f[i]) return false;
  return true;
}

// Checks of the common fields against this run. True when they hold.
bool common_ok(const qm_resume_dir* d, const uint8_t* h, uint64_t max_total_here) {
  uint64_t total = get64(h + 16), cells = get64(h + 24), elen = get64(h + 32);
  // The cell count must follow from the total and stay within max_cells, so the tables sized or
  // indexed by it later are bounded.
  if (total < 1 || total > max_total_here || cells != cells_for(total) || cells > d->max_cells)
    return false;
  if (elen < 2 || elen > 255) return false;
  // These fields tie the checkpoint to one generation, URL, destination and expected digest; a
  // difference in one of them means it belongs to another download.
  if (get64(h + 8) != d->resume_generation || memcmp(h + 40, d->url_sha256, 32) ||
      memcmp(h + 72, d->destination_sha256, 32) || memcmp(h + 104, d->expected_sha256, 32))
    return false;
  return etag_field_ok(h + 136, elen);
}

// Call this after common_ok has passed, since it takes the fields over unchecked.
void take_common(qm_resume_dir* d, const uint8_t* h) {
  d->total = get64(h + 16);
  d->cells = get64(h + 24);
  memcpy(d->etag, h + 136, 256);
  d->etag[255] = '\0';
}

// Writes `image` as "checkpoint.new", flushes it and renames it over "checkpoint".
uint32_t replace_checkpoint(qm_resume_dir* d, const uint8_t* image, uint64_t size) {
  // O_EXCL makes a leftover "checkpoint.new" an error instead of writing into it. The flush comes
  // before the rename, so that after a crash "checkpoint" is either the old image or the whole new
  // one.
  int fd = openat(d->dir_fd, "checkpoint.new",
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return QM_DL_IO;
  bool ok = resume_private(fd, false) && resume_write(fd, image, size, d->result) &&
            files().fsync(fd) == 0 && resume_named(d->dir_fd, "checkpoint.new", fd);
  close(fd);
  if (!ok) {
    files().unlinkat(d->dir_fd, "checkpoint.new", 0);
    return QM_DL_IO;
  }
  if (files().renameat(d->dir_fd, "checkpoint.new", d->dir_fd, "checkpoint") != 0)
    return QM_DL_IO;  // left for the next resumed run to remove
  // The rename itself lasts through a crash once the directory has been flushed.
  if (files().fsync(d->dir_fd) != 0) return QM_DL_IO;
  return 0;
}

// Checks the header, then replays the records in file order to rebuild the table of record
// offsets. A failure part way may leave fields of `d` already changed, but `resumable` is set only
// after the last record has passed.
uint32_t load_journal(qm_resume_dir* d, const char* magic, int* resumable) {
  const int format = magic[7] == '3' ? 3 : 4;
  const uint32_t integrity = d->options->integrity;
  if ((format == 3 && integrity != QM_INTEGRITY_REFERENCE) ||
      (format == 4 && integrity != QM_INTEGRITY_ORIGIN))
    return QM_DL_RESTART_REQUIRED;
  const uint64_t h = header_size(format);
  struct stat st;
  if (fstat(d->journal_fd, &st) != 0) return QM_DL_RESTART_REQUIRED;
  uint64_t size = uint64_t(st.st_size);
  // The file must be a header plus a whole number of records, so a torn last record is refused. In
  // format 3, two records make 432 + 160 = 592 bytes. Testing for a short file first keeps the
  // subtraction from wrapping.
  if (size < h || size > h + record_size * d->max_cells || (size - h) % record_size)
    return QM_DL_RESTART_REQUIRED;
  uint8_t hdr[456];
  uint8_t sum[32];
  // The checksum fills the last 32 bytes of the header and covers what precedes it. The magic is
  // compared again because this is a separate read of the file.
  if (!resume_read(d->journal_fd, hdr, h, 0) || !resume_hash(hdr, h - 32, sum) ||
      memcmp(sum, hdr + h - 32, 32) || memcmp(hdr, magic, 8))
    return QM_DL_RESTART_REQUIRED;
  if (get64(hdr + 392) != cell_bytes || !common_ok(d, hdr, max_total)) return QM_DL_RESTART_REQUIRED;
  if (format == 4 && (get64(hdr + 400) != 2 || get64(hdr + 408) != 0 || get64(hdr + 416) != 1))
    return QM_DL_RESTART_REQUIRED;
  take_common(d, hdr);
  d->cell_size = cell_bytes;
  d->format = format;
  free(d->journal_offsets);
  // A zero offset means the cell has no record. That is unambiguous, because real records start
  // after a header of at least 432 bytes.
  d->journal_offsets = static_cast<uint32_t*>(calloc(d->cells, sizeof(uint32_t)));
  if (!d->journal_offsets) return QM_DL_IO;
  d->result->metadata_bytes = d->cells * 4;
  uint64_t records = (size - h) / record_size;
  d->record_count = 0;
  for (uint64_t n = 0; n < records; n++) {
    if (d->options->cancel && d->options->cancel(d->options->cancel_arg)) return QM_DL_CANCELLED;
    uint8_t rec[record_size];
    // Sequence numbers start at 1 and must match the record's position, so a missing or reordered
    // record is noticed even when its own checksum holds.
    if (!resume_read(d->journal_fd, rec, record_size, h + record_size * n) ||
        !resume_hash(rec, 48, sum) || memcmp(sum, rec + 48, 32) || get64(rec) != n + 1)
      return QM_DL_RESTART_REQUIRED;
    uint64_t cell = get64(rec + 8);
    // A second record for the same cell is refused, which also keeps the record count from passing
    // the cell count.
    if (cell >= d->cells || d->journal_offsets[cell]) return QM_DL_RESTART_REQUIRED;
    d->journal_offsets[cell] = uint32_t(h + record_size * n);
    d->record_count++;
  }
  *resumable = 1;
  return 0;
}

// Format 2 is one fixed-size image instead of a journal: 64 slots of a done flag and a digest,
// read and checked as a whole before any slot is taken over.
uint32_t load_format2(qm_resume_dir* d, int fd, int* resumable) {
  if (d->options->integrity != QM_INTEGRITY_REFERENCE) return QM_DL_RESTART_REQUIRED;
  d->format = 2;
  struct stat st;
  uint8_t img[format2_size];
  if (fstat(fd, &st) != 0 || uint64_t(st.st_size) != format2_size ||
      !resume_read(fd, img, format2_size, 0))
    return QM_DL_RESTART_REQUIRED;
  uint8_t sum[32];
  if (memcmp(img, "QMRESM02", 8) || !resume_hash(img, 2504, sum) || memcmp(sum, img + 2504, 32))
    return QM_DL_RESTART_REQUIRED;
  // This format has room for 64 cells and accepts at most 64 MiB.
  if (!common_ok(d, img, 67108864u) || get64(img + 24) > 64) return QM_DL_RESTART_REQUIRED;
  uint64_t cells = get64(img + 24);
  static const uint8_t zero[32] = {};
  for (uint64_t i = 0; i < 64; i++) {
    const uint8_t* e = img + common_size + 33 * i;
    // A flag is 0 or 1, slots past the last cell are clear, and a cell not done has a zero digest.
    // resume_store keeps the last rule by clearing the digest when a checkpoint fails.
    if (e[0] > 1 || (i >= cells && e[0]) || (!e[0] && memcmp(e + 1, zero, 32)))
      return QM_DL_RESTART_REQUIRED;
  }
  take_common(d, img);
  for (uint64_t i = 0; i < 64; i++) {
    d->done[i] = img[common_size + 33 * i];
    memcpy(d->cell_sha256[i], img + common_size + 33 * i + 1, 32);
  }
  *resumable = 1;
  return 0;
}

}  // namespace

// Success with `resumable` still 0 means a fresh start: no checkpoint and no trace of one. Other
// contents that cannot be accounted for ask for a restart instead of being overwritten.
uint32_t resume_load(qm_resume_dir* d, int* resumable) {
  *resumable = 0;
  int fd = openat(d->dir_fd, "checkpoint", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return QM_DL_IO;
    // A payload or a half-written first checkpoint without a checkpoint: state unknown.
    struct stat st;
    for (const char* name : {"payload", "checkpoint.new"}) {
      // An error other than "not found" counts as found, because absence has to be certain before
      // starting fresh.
      if (fstatat(d->dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return QM_DL_RESTART_REQUIRED;
    }
    return 0;
  }
  unique_fd owner(fd);
  if (!resume_private(fd, false)) return QM_DL_IO;
  char magic[9] = {};
  if (!resume_read(fd, magic, 8, 0)) return QM_DL_RESTART_REQUIRED;
  if (!strcmp(magic, "QMRESM03") || !strcmp(magic, "QMRESM04")) {
    owner.reset();
    // The journal is opened again for writing because records are appended to it in place. The
    // name could lead to another file by now, so the privacy check and the magic are repeated on
    // the new descriptor.
    d->journal_fd = openat(d->dir_fd, "checkpoint", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (d->journal_fd < 0 || !resume_private(d->journal_fd, false)) return QM_DL_IO;
    if (!resume_read(d->journal_fd, magic, 8, 0)) return QM_DL_RESTART_REQUIRED;
    if (strcmp(magic, "QMRESM03") && strcmp(magic, "QMRESM04")) return QM_DL_RESTART_REQUIRED;
    return load_journal(d, magic, resumable);
  }
  // Any magic that is not format 2 is refused in there.
  return load_format2(d, fd, resumable);
}

// Makes the recorded state durable. Format 2 rewrites its whole image each time. The journal
// formats write a header once and afterwards only flush, since journal_append has already written
// the records.
uint32_t resume_checkpoint(qm_resume_dir* d) {
  if (d->staging) return 0;
  if (d->format != 2 && d->journal_fd >= 0) {
    if (files().fsync(d->journal_fd) != 0 || files().fsync(d->dir_fd) != 0) return QM_DL_IO;
    return 0;
  }
  if (d->format != 2) {
    uint8_t h[456];
    uint64_t size = header_size(d->format);
    put_common(d, h, d->format == 3 ? "QMRESM03" : "QMRESM04");
    put64(h + 392, cell_bytes);
    if (d->format == 4) {
      // load_journal demands exactly these three values, so both places have to change together.
      put64(h + 400, 2);
      put64(h + 408, 0);
      put64(h + 416, 1);
    }
    if (!resume_hash(h, size - 32, h + size - 32)) return QM_DL_IO;
    if (uint32_t s = replace_checkpoint(d, h, size)) return s;
    // The descriptor is opened after the rename, on the file now named "checkpoint", and
    // journal_append writes through it from here on.
    d->journal_fd = openat(d->dir_fd, "checkpoint", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (d->journal_fd < 0 || !resume_private(d->journal_fd, false)) return QM_DL_IO;
    return 0;
  }
  uint8_t img[format2_size];
  put_common(d, img, "QMRESM02");
  memset(img + common_size, 0, 64 * 33);
  for (uint64_t i = 0; i < 64 && i < d->cells; i++) {
    img[common_size + 33 * i] = d->done[i];
    memcpy(img + common_size + 33 * i + 1, d->cell_sha256[i], 32);
  }
  if (!resume_hash(img, 2504, img + 2504)) return QM_DL_IO;
  if (!resume_named(d->parent.dir_fd, d->parent.leaf, d->dir_fd) ||
      !resume_named(d->dir_fd, "owner.lock", d->lock_fd))
    return QM_DL_IO;
  return replace_checkpoint(d, img, format2_size);
}

// The record is written and flushed before the offset table and the count change, so memory does
// not claim a cell that the disk may lack. If a failed append leaves bytes behind, the next call
// finds the wrong file size and refuses.
uint32_t journal_append(qm_resume_dir* d, uint64_t cell, const uint8_t digest[32]) {
  if (cell >= d->cells || !d->journal_offsets || d->journal_offsets[cell] ||
      d->record_count >= d->cells)
    return QM_DL_IO;
  struct stat st;
  // The position follows from the records counted, not from the file's size: the third record of a
  // format 4 journal starts at 456 + 160 = 616.
  uint64_t end = header_size(d->format) + record_size * d->record_count;
  if (!resume_named(d->dir_fd, "checkpoint", d->journal_fd) || fstat(d->journal_fd, &st) != 0 ||
      uint64_t(st.st_size) != end)
    return QM_DL_IO;  // a second writer or a torn append
  uint8_t rec[record_size];
  put64(rec, d->record_count + 1);
  put64(rec + 8, cell);
  memcpy(rec + 16, digest, 32);
  if (!resume_hash(rec, 48, rec + 48)) return QM_DL_IO;
  uint64_t done = 0;
  while (done < record_size) {
    // A short write goes on from where it stopped, and an interrupted one is tried again.
    ssize_t n = files().pwrite(d->journal_fd, rec + done, record_size - done, off_t(end + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return QM_DL_IO;
    done += uint64_t(n);
    d->result->journal_bytes_written += uint64_t(n);
  }
  if (files().fsync(d->journal_fd) != 0) return QM_DL_IO;
  d->journal_offsets[cell] = uint32_t(end);
  d->record_count++;
  return 0;
}

// Answers 0 for a cell without a record. The caller must keep `cell` within the offset table,
// whose length is not known here.
int journal_digest(int journal_fd, const uint32_t* offsets, uint64_t cell, uint8_t out[32]) {
  uint8_t rec[record_size];
  if (!offsets || !offsets[cell] || !resume_read(journal_fd, rec, record_size, offsets[cell]))
    return 0;
  memcpy(out, rec + 16, 32);
  return 1;
}

// Writes one cell at its place in the payload, then records it. `bytes` must hold the full cell,
// or the shorter rest for the last one: with a total of two and a half cells, cell 2 is half a
// cell long.
uint32_t resume_store(const qm_download_options* o, qm_resume_dir* d, uint64_t cell,
                      const uint8_t* bytes) {
  // The division rules out an overflow in the multiplication below.
  if (d->cell_size == 0 || cell >= d->cells || cell > ~uint64_t{0} / d->cell_size)
    return QM_DL_ARGUMENT;
  uint64_t off = cell * d->cell_size;
  if (off >= d->total) return QM_DL_ARGUMENT;
  uint64_t len = d->total - off < d->cell_size ? d->total - off : d->cell_size;
  uint8_t sum[32];
  // A staging run keeps no checkpoint, so it needs neither the cell digest nor the flush and the
  // record further down.
  if (!d->staging && !resume_hash(bytes, len, sum)) return QM_DL_IO;
  for (uint64_t w = 0; w < len;) {
    // Stopping between pieces can leave the cell half written. That does no harm to a later
    // resume, because the cell has not been recorded.
    if (o->cancel && o->cancel(o->cancel_arg)) return QM_DL_CANCELLED;
    uint64_t piece = len - w < io_piece ? len - w : io_piece;
    ssize_t n = files().pwrite(d->payload_fd, bytes + w, piece, off_t(off + w));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return QM_DL_IO;
    w += uint64_t(n);
  }
  if (d->staging) return 0;
  // The cell's bytes are on disk before anything records them.
  if (files().fsync(d->payload_fd) != 0) return QM_DL_IO;
  if (d->format != 2) return journal_append(d, cell, sum);
  memcpy(d->cell_sha256[cell], sum, 32);
  // The image is built from `done`, so the flag is set before the checkpoint is written and taken
  // back if that fails.
  d->done[cell] = 1;
  if (uint32_t s = resume_checkpoint(d)) {
    d->done[cell] = 0;
    memset(d->cell_sha256[cell], 0, 32);
    return s;
  }
  return 0;
}

// Continues the digest from whatever `ctx` has already taken in and finishes it, so the context
// needs a new start before further use. `counted` only shifts the reported progress, while
// `offset` says where reading begins. `work` must hold io_piece bytes, or `length` if that is
// less.
uint32_t resume_file_hash_from(const qm_download_options* o, int fd, EVP_MD_CTX* ctx,
                               uint64_t offset, uint64_t length, uint64_t counted,
                               uint8_t out[32], uint8_t* work, qm_download_run* run,
                               bool report) {
  uint64_t done = 0;
  if (report && run && counted) {
    run->result->hashed_bytes = counted;
    report_progress(run, false);
  }
  while (done < length) {
    if (o->cancel && o->cancel(o->cancel_arg)) return QM_DL_CANCELLED;
    uint64_t piece = length - done < io_piece ? length - done : io_piece;
    if (!resume_read(fd, work, piece, offset + done)) return QM_DL_IO;
    if (EVP_DigestUpdate(ctx, work, piece) != 1) return QM_DL_IO;
    done += piece;
    if (report && run) {
      run->result->hashed_bytes = counted + done;
      report_progress(run, false);
    }
  }
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, out, &n) != 1 || n != 32) return QM_DL_IO;
  return 0;
}

uint32_t resume_file_hash(const qm_download_options* o, int fd, uint64_t offset, uint64_t length,
                          uint8_t out[32], uint8_t* work, qm_download_run* run, bool report) {
  evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return QM_DL_IO;
  return resume_file_hash_from(o, fd, ctx.get(), offset, length, 0, out, work, run, report);
}

// The last checks, on the payload, the cancel and the path permissions, come before the link,
// because the link makes the file visible under its final name.
uint32_t resume_publish(const qm_download_options* o, qm_download_result* result,
                        qm_resume_dir* d, const qm_pinned_path* destination) {
  struct stat st;
  if (!resume_private(d->payload_fd, false) || !resume_named(d->dir_fd, "payload", d->payload_fd) ||
      !resume_named(d->parent.dir_fd, d->parent.leaf, d->dir_fd) ||
      fstat(d->payload_fd, &st) != 0 || uint64_t(st.st_size) != d->total)
    return QM_DL_IO;
  qm_download_run* run = d->download_run;
  if (run) report_phase(run, QM_PHASE_PUBLISHING);
  if (o->cancel && o->cancel(o->cancel_arg)) return QM_DL_CANCELLED;
  if (run && run->options->path_allowed) {
    // Each path of the download is asked again, without the reuse of earlier answers that
    // stopped() allows.
    for (uint64_t i = 0; i < o->path_count; i++)
      if (run->options->path_allowed(run->options->path_allowed_arg, i,
                                     o->paths[i].generation) != 1)
        return QM_DL_CANCELLED;
  }
  // A hard link never replaces an existing name.
  if (files().linkat(d->dir_fd, "payload", destination->dir_fd, destination->leaf, 0) != 0)
    return errno == EEXIST ? QM_DL_EXISTS : QM_DL_IO;
  // The file has its final name from here on, so a failed directory flush is reported as an
  // uncertain commit and not as a plain write error.
  result->committed_bytes = d->total;
  if (files().fsync(destination->dir_fd) != 0) return QM_DL_COMMIT_UNCERTAIN;
  result->durable = 1;
  return 0;
}

}  // namespace qm::dl

bool qm_download_resume_progress_at(int parent, const char* name, uint64_t* bytes,
                                    uint64_t* total) {
  using namespace qm::dl;
  // The name must be a single component, so the lookup cannot leave `parent`.
  if (parent < 0 || !name || !name[0] || strchr(name, '/') || !strcmp(name, ".") ||
      !strcmp(name, "..") || !bytes || !total)
    return false;
  // Only looked at, never taken up: nothing is locked, written or removed, and a file that is
  // not the private one a download keeps is not read.
  qm::unique_fd dir(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir || !resume_private(dir.get(), true)) return false;
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a pipe.
  qm::unique_fd fd(openat(dir.get(), "checkpoint", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || !resume_private(fd.get(), false)) return false;
  char magic[9] = {};
  if (!resume_read(fd.get(), magic, 8, 0) || (strcmp(magic, "QMRESM03") && strcmp(magic, "QMRESM04")))
    return false;
  const uint64_t h = header_size(magic[7] == '3' ? 3 : 4);
  uint8_t hdr[456];
  uint8_t sum[32];
  struct stat st;
  // The size test comes first because the header length is subtracted from the file size below.
  if (fstat(fd.get(), &st) != 0 || uint64_t(st.st_size) < h || !resume_read(fd.get(), hdr, h, 0) ||
      !resume_hash(hdr, h - 32, sum) || memcmp(sum, hdr + h - 32, 32) ||
      get64(hdr + 392) != cell_bytes)
    return false;
  const uint64_t size = get64(hdr + 16), cells = get64(hdr + 24);
  // The division drops a partly written last record, so progress can be read while an append is
  // under way.
  const uint64_t records = (uint64_t(st.st_size) - h) / record_size;
  if (size < 1 || size > max_total || cells != cells_for(size) || records > cells) return false;
  // Each recorded cell counts its length (the last one may be short); a record that does not
  // read as one ends the count, as it would end a resumed run's.
  uint64_t have = 0;
  uint8_t rec[record_size];
  for (uint64_t n = 0; n < records; ++n) {
    if (!resume_read(fd.get(), rec, record_size, h + record_size * n) ||
        !resume_hash(rec, 48, sum) || memcmp(sum, rec + 48, 32) || get64(rec) != n + 1 ||
        get64(rec + 8) >= cells)
      break;
    // The cell index was checked against the count, so `start` lies below the total and the
    // subtraction cannot wrap. With a total of two and a half cells, records for cells 0 and 2 add
    // up to one and a half cells.
    const uint64_t start = get64(rec + 8) * cell_bytes;
    have += size - start < cell_bytes ? size - start : cell_bytes;
  }
  *bytes = have;
  *total = size;
  return true;
}
