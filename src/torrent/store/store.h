// The piece store: maps a torrent's piece space onto its files under the destination folder,
// creates or adopts those files without following symbolic links, reads and writes blocks
// across file boundaries, verifies pieces (SHA-1 for v1 and hybrid, the Merkle tree for
// v2-only) and keeps the bitfield of verified pieces. No clock and no thread of its own; the
// checks of pieces and the final flushes may run on other threads (qm_tstore_check_run,
// qm_tstore_flush), which share only the pool of open files with the engine's thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "torrent/formats/metainfo.h"

struct stat;

struct qm_tstore_file {
  int32_t fd;                  // -1 for padding files (never created) and files the pool closed
  uint64_t offset;             // first byte in the piece space
  uint64_t length;
  uint8_t had_data;            // existed with a size above 0 when the store was opened
  uint8_t pad;
  uint8_t has_root;            // v2 data and a pieces root
  uint32_t first_piece;
  uint32_t piece_count;
  uint32_t known_count;        // entries of `layer` known
  unsigned char pieces_root[32];
  unsigned char* layer;        // owned, piece_count x 32 bytes, or null
  unsigned char* known;        // owned bitfield over `layer`, piece_count / 8 + 1 bytes
  // What a closed file is reopened by: its path in the metainfo (which outlives the store)
  // and the identity it had when the store created or adopted it.
  const char* path;
  uint64_t path_length;
  uint64_t dev;
  uint64_t ino;
  uint64_t used_at;            // the pool's clock at the file's last use
  uint32_t busy;               // transfers using `fd` now: the pool does not close it
  // The size and modification time the run's own writes left (its fstat after them), and
  // whether someone else changed the file since: a status that differs from them, seen before
  // a write of the run's or by qm_tstore_detect_changes. `writing`: written since its status
  // was last taken (qm_tstore_note_writes). Only the engine's thread reads or writes these
  // and the burst's fields below; checks on other threads only read the file.
  uint64_t seen_size;
  int64_t seen_mtime_ns;
  uint8_t changed;
  uint8_t writing;
  // While `writing`: the size the burst's writes leave and the wall-clock window they ran in.
  // Their modification times lie inside it, so a status outside it (or of another size) when
  // the burst's status is taken is someone else's change, not the run's own.
  uint64_t burst_size;
  int64_t burst_from_ns, burst_to_ns;
  // Its extension or its flush to the disk failed (errno in `sync_error`; a flush on whatever
  // thread ran it): what the disk holds of it is unknown, and the pages the system kept of it
  // were dropped with a failed flush, so that nothing read of it later is taken from them.
  uint8_t sync_failed;
  int32_t sync_error;
  uint8_t made;                // this store's open created it
  // Lost with its folder (qm_tstore_lose_folders): a folder that holds it may not hold its
  // entry on the disk. `sync_failed` is set with it.
  uint8_t folder_lost;
};

// A folder of the torrent's tree: the first `length` bytes of file `file`'s path (length 0:
// the destination folder itself).
struct qm_tstore_folder {
  uint32_t file;
  uint32_t length;
  uint8_t made;         // this store's open created it (with this identity)
  uint8_t sync_failed;  // its flush failed (a flush on whatever thread ran it)
  uint64_t dev;
  uint64_t ino;
};

struct qm_tstore {
  int32_t dir_fd;              // destination folder, -1 when closed
  uint32_t file_count;
  qm_tstore_file* files;       // owned, in the metainfo's order
  uint64_t piece_length;
  uint32_t piece_count;
  uint32_t verified_count;
  const unsigned char* v1_hashes;  // "pieces" in the decoder's input; null for v2-only
  unsigned char* have;         // owned bitfield; piece n is bit 0x80 >> (n % 8) of byte n / 8
  uint64_t span;
  uint8_t meta_version;        // 1 v1, 2 v2, 3 hybrid
  uint32_t layer_base;         // log2(piece_length / 16 KiB) for torrents with v2 data
  // The pool of open files: at most `open_cap` descriptors (0: every file stays open), the
  // least recently used one not in use closed first; more only while every open file is in use
  // (at most one more per thread using the store). `open_list` holds the open files' indexes.
  uint32_t open_cap;
  uint32_t open_count;
  uint32_t* open_list;
  uint64_t use_clock;
  uint32_t changed_count;      // files with `changed` set
  // Guards the pool of open files (every file's `fd`, `used_at` and `busy`, and the four
  // fields above): checks on other threads open and close files too. Owned; null when closed.
  std::mutex* io_lock;
  uint32_t* writing_list;      // owned: the files with `writing` set, `writing_count` of them
  uint32_t writing_count;
  // Every folder that holds a file or folder of the torrent, the destination's included: their
  // entries are flushed with the files. Owned, `folder_count` entries.
  qm_tstore_folder* folders;
  uint32_t folder_count;
  // The file the last failed qm_tstore_write or qm_tstore_read was on (0xFFFFFFFF: none) and
  // its errno (0 when the call gave none, such as a write that wrote nothing).
  uint32_t failed_file;
  int32_t failed_error;
};

enum qm_tstore_result : int {
  QM_TSTORE_OK = 0,
  QM_TSTORE_BAD_ARGUMENT = 1,
  QM_TSTORE_IO = 2,
  QM_TSTORE_CONFLICT = 3,      // unsafe or colliding file
  QM_TSTORE_LIMIT = 4,         // limit or unsupported geometry
  QM_TSTORE_NO_MEMORY = 5,
  QM_TSTORE_INTEGRITY = 6,     // a piece layer of the .torrent does not match its root
};

// What a check of a piece found: its bytes match their hash, they do not, or they could not
// be read (or hashed) at all, which says nothing about who sent them.
enum qm_tstore_outcome : uint8_t {
  QM_TSTORE_MATCH = 0,
  QM_TSTORE_MISMATCH = 1,
  QM_TSTORE_READ_ERROR = 2,
};

// Creates (or, with use_existing, adopts) every file. Only a file of the running user is
// adopted, and the destination is reached only through the symbolic links platform/path_rules.h
// allows; either refusal is a conflict. What an adopted file holds is read from the disk: the
// pages the system kept of it are dropped first (after a failed flush they may hold bytes the
// disk never got). On failure the store holds nothing, and what this call created on disk is
// removed again.
int qm_tstore_open(qm_tstore* s, const char* dest_dir, const qm_metainfo* meta, bool use_existing);

// Why an open refused the destination (3) or could not make or open a file (2), for the caller
// to name: the file (its index in the metainfo's files; 0xFFFFFFFF for the destination itself)
// and the reason in a few words.
struct qm_tstore_refusal {
  uint32_t file = 0xFFFFFFFFu;
  std::string why;
};

// The same with at most `max_open` files open at once (0: no bound). A file the pool closed is
// reopened relative to the destination folder, never through a symbolic link, and only while
// it is still the file the store created or adopted (same device and inode, one link).
// `refusal` (may be null) says why an open failed with 2 or 3, when it can.
int qm_tstore_open_bounded(qm_tstore* s, const char* dest_dir, const qm_metainfo* meta,
                           bool use_existing, uint32_t max_open,
                           qm_tstore_refusal* refusal = nullptr);
void qm_tstore_close(qm_tstore* s);

uint32_t qm_tstore_piece_file(const qm_tstore* s, uint32_t piece);
uint64_t qm_tstore_piece_size(const qm_tstore* s, uint32_t piece);
bool qm_tstore_has(const qm_tstore* s, uint32_t piece);

// 0 success, 1 range not inside the piece, 2 I/O error.
int qm_tstore_write(qm_tstore* s, uint32_t piece, uint32_t offset, const void* data, uint32_t length);
int qm_tstore_read(qm_tstore* s, uint32_t piece, uint32_t offset, void* buf, uint32_t length);

bool qm_tstore_piece_hash_known(const qm_tstore* s, uint32_t piece);
bool qm_tstore_verify(qm_tstore* s, uint32_t piece);

// Checking a piece in two steps, so that the hashing may run on another thread: what the check
// compares with is copied out of the store first, and the check itself reads nothing of the
// store but its files (while the engine's thread writes and reads other pieces).
struct qm_tstore_check {
  uint32_t piece;
  uint8_t merkle;               // 0: SHA-1 over the piece; 1: v2 tree over its 16 KiB blocks
  uint32_t height;              // merkle: the height its tree is finished at
  uint64_t size;                // bytes of the piece
  unsigned char expected[32];   // SHA-1 (20 bytes) or the piece's v2 hash
};
// False for a piece out of range or whose hash is not known.
bool qm_tstore_check_prepare(const qm_tstore* s, uint32_t piece, qm_tstore_check* out);
// Reads the piece (padding and bytes not written yet as zeros, never read from disk) and
// compares its hash. A set `stop` (may be null) ends it as a read error. A match starts
// writing the piece's bytes to the disk (qm_tstore_start_writeback), so that the final flush
// has little left to wait for; a piece that does not match is left alone.
qm_tstore_outcome qm_tstore_check_piece(qm_tstore* s, const qm_tstore_check* check,
                                        const std::atomic<bool>* stop);
// The same; true only on a match.
bool qm_tstore_check_run(qm_tstore* s, const qm_tstore_check* check, const std::atomic<bool>* stop);
// Prepares and checks the piece on this thread; a piece that cannot be prepared is a read error.
qm_tstore_outcome qm_tstore_check_now(qm_tstore* s, uint32_t piece);
// Records a matched piece in `have` (the engine's thread; counted once).
void qm_tstore_mark_verified(qm_tstore* s, uint32_t piece);
// Clears a piece's verified bit (its data is gone).
void qm_tstore_unverify(qm_tstore* s, uint32_t piece);

bool qm_tstore_set_piece_layer(qm_tstore* s, uint32_t file, const unsigned char* hashes, uint32_t count);
bool qm_tstore_add_piece_hashes(qm_tstore* s, uint32_t file, uint32_t index, uint32_t length,
                                uint32_t proof_layers, const unsigned char* hashes, uint64_t count);
bool qm_tstore_get_piece_layer(const qm_tstore* s, uint32_t file, const unsigned char** layer,
                               int32_t* count);

// The descriptor of real file `file`, reopened when the pool closed it; -1 when it cannot be
// (for a padding file, or a name that no longer names the file). Valid until the pool next
// opens a file: only while no check runs on another thread.
int qm_tstore_file_fd(qm_tstore* s, uint32_t file);
// The same, kept open until the matching release whatever other threads open meanwhile.
int qm_tstore_file_acquire(qm_tstore* s, uint32_t file);
void qm_tstore_file_release(qm_tstore* s, uint32_t file);

// Index of the first real file whose name no longer leads to the file the store created or
// adopted (same device and inode): deleted, replaced or moved since, so what was written
// through its descriptor is not where the torrent says. A second name made for the file meanwhile
// (a backup's hard link) loses nothing. 0xFFFFFFFF when all are there.
uint32_t qm_tstore_lost_file(const qm_tstore* s);

// Changes made to the files by someone else while the run has them (truncated, grown,
// overwritten in place): a file whose size or modification time is not what the run's own
// writes left. A write compares before it writes: with the status last taken, or, within a
// burst of writes (a pass of the run's loop), with what the burst's own writes can have left;
// the burst's status is taken once after it (qm_tstore_note_writes). This compares every file
// now.
// Returns how many files are flagged `changed`. The engine's thread.
uint32_t qm_tstore_detect_changes(qm_tstore* s);
// The same for `count` files from index `first` on, wrapping past the last (a bounded share of
// a large torrent's files per call).
uint32_t qm_tstore_detect_changes_in(qm_tstore* s, uint32_t first, uint32_t count);
// Takes the status of every file written since the last call as what the run's own writes
// left (one fstat each). The run calls it after each pass of its loop; the calls that compare
// statuses call it first. The engine's thread.
void qm_tstore_note_writes(qm_tstore* s);
// Notes a status of real file `file`: with `own` it is what the run's own write left, else a
// status that differs from that flags the file changed.
void qm_tstore_note_status(qm_tstore* s, uint32_t file, const struct stat& st, bool own);
// True when a status of real file `file`, taken while a burst of the run's writes is under way,
// is one those writes can have left (their size, a modification time inside their window);
// otherwise someone else changed the file meanwhile, and it is flagged changed.
bool qm_tstore_burst_status(qm_tstore* s, uint32_t file, const struct stat& st);
// Takes file `file` as it stands now for the run's own again (clears `changed`) and gives its
// size. False when its status cannot be read.
bool qm_tstore_settle(qm_tstore* s, uint32_t file, uint64_t* size);
inline int64_t qm_tstore_ns(const timespec& t) {
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Verifies the pieces of adopted files; returns how many newly matched.
uint32_t qm_tstore_recheck(qm_tstore* s, const volatile uint8_t* cancel);
// The pieces that recheck verifies, in order, each once: those of adopted files whose bit is
// clear. A set cancel byte ends the walk before the next piece, and so does `visit` returning
// false.
void qm_tstore_recheck_each(const qm_tstore* s, const volatile uint8_t* cancel,
                            bool (*visit)(void* arg, uint32_t piece), void* arg);
// Starts writing the piece's bytes in real files to the disk without waiting for it (any
// thread). Only I/O: what the files hold is not changed.
void qm_tstore_start_writeback(qm_tstore* s, uint32_t piece);

// Flushing to stable storage, in steps so that several flushes may wait at once. The targets
// are the files (0 .. file_count - 1; padding files need nothing) and then the folders
// (file_count + n for folder n).
inline uint32_t qm_tstore_flush_targets(const qm_tstore* s) {
  return s && s->files ? s->file_count + s->folder_count : 0;
}
// Extends every real file that is shorter than its length to it (the engine's thread, before
// the flushes): 0, or 2 with the first file that failed in `*failed` (may be null), each one
// that failed marked `sync_failed`; the others are still extended.
int qm_tstore_extend(qm_tstore* s, uint32_t* failed);
// Flushes one target to stable storage (any thread): 0, or 2. A file that fails is marked
// `sync_failed`.
int qm_tstore_flush(qm_tstore* s, uint32_t target);
// A target's path inside the destination, in the metainfo ("" for the destination itself).
void qm_tstore_target_name(const qm_tstore* s, uint32_t target, const char** name,
                           size_t* length);
// After a failed flush: a folder whose flush failed, or that holds a file whose flush failed
// (not merely one that was gone by then), may lack entries on the disk that the system shows
// as written (it takes the blocks it could not write for clean, so a later flush of the folder
// succeeds without writing them); and so
// may each folder above it that this store made (the flush of a new entry writes them too,
// and reports their failure). Such a folder is lost with all it holds: every real file below it is marked `sync_failed` and
// `folder_lost` (unless its own flush failed), and what this store made below it (files, then
// folders, deepest first, each only while its name still leads to what was made) is removed,
// so that a later run finds nothing there to adopt and makes the entries afresh (a removal
// also writes the block of the folder above again, which then holds the entry no more, and is
// flushed where the disk takes it). Returns the
// outermost lost folder as a flush target (0xFFFFFFFF: none was lost).
uint32_t qm_tstore_lose_folders(qm_tstore* s);
// Extends every file to its length and flushes every target in turn: 0, or 2 when any failed,
// with the first that failed in `*failed` (may be null).
int qm_tstore_sync(qm_tstore* s, uint32_t* failed = nullptr);
