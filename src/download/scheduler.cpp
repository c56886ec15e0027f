// The cell scheduler: one probe learns the object, the object is cut into cells, cells a
// resume directory already holds are verified and kept, the missing ones are fetched as byte
// ranges over up to four paths and stored, and the whole file is hashed and published.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>

#include "download/file_calls.h"
#include "download/multi_wait.h"
#include "download/prefix_digest.h"
#include "download/range_request.h"
#include "download/resume.h"
#include "download/resume_dir.h"
#include "download/run.h"
#include "download/stream.h"
#include "download/timeline.h"
#include "platform/writeback.h"

namespace qm::dl {
namespace {

// A run of neighbouring cells fetched by one request. The length is the sum of the real cell
// lengths, so a short last cell counts as it is: with cells of 1000 bytes and a 2500-byte object,
// first_cell 1 and cells 2 give start 1000 and length 1500.
struct qm_cell_span {
  uint64_t first_cell;
  uint64_t cells;
  uint64_t start;
  uint64_t length;
};

struct slot_state {
  bool active;
  qm_cell_span span;
  uint64_t path;
  uint64_t conn_path;  // path the slot's kept connection belongs to; all ones: none
};

// No path index can equal this value, so a slot whose conn_path holds it has no connection to
// match against a newly chosen path.
constexpr uint64_t none = ~uint64_t{0};
constexpr uint64_t writeback_step = 8 * 1048576;

bool weak(const char* etag) { return etag[0] == 'W' && etag[1] == '/'; }
uint64_t min64(uint64_t a, uint64_t b) { return a < b ? a : b; }
// Clamps at zero instead of wrapping: a budget of 100 with 130 used leaves 0, not a huge unsigned
// number that would pass the room checks.
uint64_t left(uint64_t budget, uint64_t used) { return budget > used ? budget - used : 0; }

// Holds the working state of one download. go() fills it step by step and may stop at a failing
// step; cleanup() then has to cope with whatever was set up so far, which is why the pointers and
// flags start out empty.
struct cell_run {
  qm_download_options local{};
  qm_download_result* result = nullptr;
  qm_download_run* run = nullptr;
  const qm_pinned_path* dest = nullptr;
  qm_resume_dir dir{};
  qm_range_request probe{};
  uint8_t probe_byte = 0;
  qm_range_request* slots = nullptr;
  // Sized for the larger of the two slot_array values chosen in setup(), so an index below
  // slot_array is in range here and in slots.
  slot_state state[80]{};
  uint64_t slot_array = 0;
  uint64_t slot_count = 0;
  // One wait object per path, used in version 3 runs. Slots that point at one carry shared_waiter,
  // because the object belongs to this array and is destroyed from here in cleanup().
  qm_multi_waiter* shared[4]{};
  uint8_t* buffer = nullptr;
  uint64_t buffer_size = 0;
  uint64_t slot_share = 0;
  // The largest number of cells one request may carry. plan() sets it, and the buffer share of a
  // slot is sized from it, so a span must not exceed it.
  uint64_t largest = 1;
  uint64_t next_cell = 0;
  uint64_t active = 0;
  uint64_t total = 0;
  // Set when one 200 answer delivered the whole object into the payload. That needs a probe
  // writing to a file, so it happens with a staging directory alone; loop() then assigns no
  // ranges.
  bool fallback = false;
  bool resumable = false;
  char staging[4097]{};
  qm_multi_waiter* stream_waiters[4]{};
  qm_range_request stream_probes[4]{};
  uint8_t probe_buffers[4]{};
  char validator[256]{};
  prefix_digest digest;
  uint64_t written_back = 0;  // a whole-object probe's bytes handed to storage so far

  bool staging_dir() const { return dir.staging != 0; }
  const qm_download_options_v3* v3() const { return run ? run->options_v3 : nullptr; }
  // A staging directory has nothing to reuse, so its cells count as missing. Otherwise format 2
  // keeps a flag for each of up to 64 cells, and the other layout uses a journal offset, where 0
  // means the cell is not recorded.
  bool recorded(uint64_t cell) const {
    if (staging_dir()) return false;
    if (dir.format == 2) return cell < 64 && dir.done[cell];
    return dir.journal_offsets && dir.journal_offsets[cell] != 0;
  }
  // The last cell may be short: 2500 bytes in cells of 1000 give 1000, 1000 and 500. The index
  // must be below dir.cells, or the subtraction wraps and a full cell size comes back.
  uint64_t cell_len(uint64_t cell) const {
    uint64_t off = cell * dir.cell_size;
    return min64(dir.cell_size, dir.total - off);
  }

  uint32_t go();
  uint32_t setup();
  uint32_t probe_object();
  uint32_t judge_probe(bool* need_fallback);
  uint32_t fresh_fallback();
  uint32_t define();
  uint32_t plan();
  uint32_t verify();
  uint32_t loop();
  uint32_t assign_round();
  uint32_t check_range(qm_range_request* r, const slot_state& s);
  uint32_t store_range(uint64_t k);
  uint32_t finish();
  void cleanup();
  uint64_t span_cells(uint64_t path, const uint64_t reserved[4]);
  qm_cell_span span_make(uint64_t first, uint64_t wanted);
  uint32_t assign(uint64_t k, uint64_t path, const qm_cell_span& span);
  uint32_t open_payload();
  void start_digest();
};

// A staging run hashes its payload's in-order prefix on the digest's own thread while the
// bytes arrive (a resume directory hashes per cell instead).
void cell_run::start_digest() {
  // If the digest does not start, dir.prefix stays null and the run goes on; finish() then hashes
  // the payload by reading it from the beginning.
  if (prefix_start(&digest, dir.payload_fd)) dir.prefix = &digest;
}

// A whole-object probe writes in order from the first byte: what it wrote so far is the
// digest's prefix, and is handed to storage every few MiB so the flush at the end is short.
void probe_written(void* self) {
  auto* c = static_cast<cell_run*>(self);
  uint64_t written = c->probe.written;
  if (c->dir.prefix) prefix_reach(c->dir.prefix, written);
  // The mark moves to the byte count reached, not by a fixed step: with nothing handed over and 9
  // MiB written, bytes 0 to 9 MiB go out, and the next call comes at 17 MiB or later.
  if (c->staging_dir() && written - c->written_back >= writeback_step) {
    platform::start_writeback(c->dir.payload_fd, c->written_back, written - c->written_back);
    c->written_back = written;
  }
}

uint32_t cell_run::open_payload() {
  // O_CREAT with O_EXCL fails if something already has this name, even a symbolic link, so the run
  // writes into a file it has just created itself.
  dir.payload_fd = openat(dir.dir_fd, "payload", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
  if (dir.payload_fd < 0 || !resume_private(dir.payload_fd, false)) return QM_DL_IO;
  return 0;
}

uint32_t cell_run::setup() {
  resume_init(&dir);
  // Every run tidies what killed runs left beside its destination: a staging directory's
  // payload has the object's full size from its start, and no later run would reuse it.
  sweep_stages(dest->dir_fd);
  // Without a resume directory the run makes a staging directory of its own. The change is made in
  // the local copy of the options, and resume_dir then points into this object's staging buffer,
  // so it must not be used after the object is deleted.
  if (!local.resume_dir) {
    if (uint32_t s = staging_path(local.destination, staging)) return s;
    local.resume_dir = staging;
    local.resume_generation = 1;
    dir.staging = 1;
  }
  // An automatic run may have up to 80 requests, the others 4. plan() caps slot_count at this
  // number, and cleanup() walks the full array whatever slot_count became.
  slot_array = run && run->auto_options ? 80 : 4;
  slots = static_cast<qm_range_request*>(calloc(slot_array, sizeof(qm_range_request)));
  if (!slots) return QM_DL_IO;
  for (uint64_t k = 0; k < slot_array; k++) {
    reset_keep_connection(&slots[k]);
    state[k].conn_path = none;
  }
  dir.download_run = run;
  dir.options = &local;
  dir.result = result;
  if (uint32_t s = resume_open(&local, dest, &dir)) return s;
  reset_keep_connection(&probe);
  probe.download_run = run;
  probe.options = &local;
  probe.result = result;
  // With a resume directory the probe answer goes into a single byte of memory. With a staging
  // directory it goes to the payload, limited by the maximum object size, so that a whole object
  // sent in reply to the probe can be kept.
  probe.buffer = &probe_byte;
  probe.limit = 1;
  if (staging_dir()) {
    if (uint32_t s = open_payload()) return s;
    probe.to_file = 1;
    probe.fd = dir.payload_fd;
    probe.limit = local.max_object_bytes;
  }
  return 0;
}

// B.3: the first matching rule decides.
uint32_t cell_run::judge_probe(bool* need_fallback) {
  const qm_range_request& p = probe;
  const int64_t s = p.status;
  const bool staging_here = staging_dir();
  // For origin integrity, a partial answer must be exactly the one requested byte: range 0-0,
  // length 1 and 1 byte written. Its range total is where the object's size is learned.
  if (local.integrity == QM_INTEGRITY_ORIGIN && s == 206) {
    if (!p.complete || p.bad || p.content_range_count != 1 || p.content_length_count != 1 ||
        p.range_first != 0 || p.range_last != 0 || p.content_length != 1 || p.written != 1)
      return QM_DL_PROTOCOL;
    // Later ranges are tied together by the entity tag, so one strong tag is required. With a
    // missing, repeated or weak tag a staging run falls back to a single whole request, while a
    // resume directory has to be restarted.
    if (p.etag_count == 1 && !weak(p.etag)) {
      total = p.range_total;
      memcpy(validator, p.etag, sizeof validator);
      return 0;
    }
    if (!staging_here) return QM_DL_RESTART_REQUIRED;
    *need_fallback = true;
    return 0;
  }
  if (!p.complete || p.bad) return QM_DL_PROTOCOL;
  if (p.to_file && s == 200) {
    // The whole object came in this answer. A length-less HTTP/1.x body ends at connection
    // close, where an early close looks like the end: not accepted as whole.
    if (p.content_range_count || p.content_length_count > 1 ||
        (p.content_length_count == 1 && p.content_length != p.written) || !length_framed(&p))
      return QM_DL_PROTOCOL;
    fallback = true;
    result->single_path_fallback = 1;
    // The declared length is used when there is one; it was checked against the bytes written just
    // above. Without it, the length framing of the answer makes the written count reliable as the
    // size.
    total = p.content_length_count ? p.content_length : p.written;
    return 0;
  }
  if (p.content_length_count != 1 || p.etag_count != 1 || p.written != p.content_length)
    return QM_DL_PROTOCOL;
  // A computed-integrity run asks for the whole object without a range, so the 200 branch above is
  // its one way to succeed.
  if (local.integrity == QM_INTEGRITY_COMPUTED) return QM_DL_PROTOCOL;
  if (s != 206 || p.content_range_count != 1 || p.range_first != 0 || p.range_last != 0 ||
      p.content_length != 1)
    return staging_here ? QM_DL_PROTOCOL : QM_DL_RESTART_REQUIRED;
  total = p.range_total;
  memcpy(validator, p.etag, sizeof validator);
  return 0;
}

// Moves the wait object and its curl handle together and clears them in the source, so that
// destroying the probe later does not release what the slot now holds. The slot is marked as
// connected over path 0: assign_round() keeps the connection for a path 0 range and, outside
// version 3, drops it for another path.
void hand_connection(qm_range_request* from, qm_range_request* to, slot_state* st) {
  to->waiter = from->waiter;
  to->multi = from->multi;
  from->waiter = nullptr;
  from->multi = nullptr;
  st->conn_path = 0;
}

// Replaces the staging directory and loads the object with one request that has no range. It is
// used when the probe got a partial answer but no strong tag to bind further ranges to. The digest
// must stop first, because its thread reads the payload that is about to be removed.
uint32_t cell_run::fresh_fallback() {
  prefix_stop(&digest);  // that payload goes; the new one gets a digest of its own
  dir.prefix = nullptr;
  written_back = 0;
  if (uint32_t s = remove_staging(&dir, true)) return s;
  resume_close(&dir);
  // Closing comes before the wipe, since the descriptors live in this struct. The fields that
  // setup() had filled, the staging flag included, must then be set again before resume_open().
  memset(&dir, 0, sizeof dir);
  resume_init(&dir);
  dir.staging = 1;
  dir.download_run = run;
  dir.options = &local;
  dir.result = result;
  if (uint32_t s = staging_path(local.destination, staging)) return s;
  if (uint32_t s = resume_open(&local, dest, &dir)) return s;
  if (uint32_t s = open_payload()) return s;
  reset_keep_connection(&probe);
  probe.download_run = run;
  probe.options = &local;
  probe.result = result;
  probe.to_file = 1;
  probe.fd = dir.payload_fd;
  probe.limit = local.max_object_bytes;
  // The digest takes the payload descriptor, so it can start only after open_payload() has made
  // the new file.
  start_digest();
  if (uint32_t s = initialize(&probe, nullptr, nullptr)) return s;
  if (uint32_t s = qm::dl::run(&probe, probe_written, this)) return s;
  if (!acceptable(&probe) || probe.status != 200) return QM_DL_PROTOCOL;
  fallback = true;
  result->single_path_fallback = 1;
  total = probe.written;
  return 0;
}

uint32_t cell_run::probe_object() {
  // Computed integrity has no use for a separate size probe, so its probe is the download itself.
  // The other modes ask for byte 0 and learn the size and tag from the answer.
  bool whole = local.integrity == QM_INTEGRITY_COMPUTED;
  uint32_t outcome = initialize(&probe, whole ? nullptr : "0-0", nullptr);
  if (outcome == 0) outcome = qm::dl::run(&probe, whole ? probe_written : nullptr, this);
  bool need_fallback = false;
  if (outcome == 0) outcome = judge_probe(&need_fallback);
  // A 200 to a one-byte request means the range was not honoured. Cells kept in a resume directory
  // cannot be continued from that, so the caller is told to restart instead of getting a protocol
  // error.
  if (!staging_dir() && probe.status == 200 && outcome == QM_DL_PROTOCOL)
    outcome = QM_DL_RESTART_REQUIRED;
  if (outcome != 0) {
    uint32_t reason = probe.status == 206 ? (probe.bad ? QM_FAIL_HEADER : QM_FAIL_RANGE)
                                          : QM_FAIL_HTTP_STATUS;
    reject(&probe, probe.curl_code, reason);
  }
  // The first transfer has to be finished before fresh_fallback() resets and reuses the same
  // probe. The call that follows then finishes whichever transfer ran last.
  if (outcome == 0 && need_fallback) {
    resume_finish(&probe);
    outcome = fresh_fallback();
  }
  resume_finish(&probe);
  // This runs after a failure too: the connection then belongs to slot 0, and cleanup() releases
  // it with the slots.
  hand_connection(&probe, &slots[0], &state[0]);
  return outcome;
}

uint32_t cell_run::define() {
  if (!staging_dir()) {
    int flag = 0;
    if (uint32_t s = resume_load(&dir, &flag)) return s;
    resumable = flag != 0;
    // Stored cells belong to the size and tag recorded with them. If either differs from what the
    // probe saw, mixing old cells with new ranges would join two versions of the object. The whole
    // tag buffer is compared, including the bytes after the terminator.
    if (resumable && (dir.total != total || memcmp(dir.etag, validator, sizeof validator) != 0))
      return QM_DL_RESTART_REQUIRED;
  }
  // An empty object is accepted when it arrived as a whole body; a ranged run needs at least one
  // byte.
  if ((total == 0 && !fallback) || total > local.max_object_bytes) return QM_DL_BUDGET;
  // Small objects in a staging directory: one cell per path. The directory keeps the size
  // actually used, so every cell is stored at its own offset.
  if (staging_dir() && !fallback && total <= 1048575) {
    // The division rounds up so the parts cover the object: 1000 bytes over 3 paths give cells of
    // 334, 334 and 332. For 2 bytes over 4 paths the cell size is 1 and two cells result.
    uint64_t parts = min64(local.path_count, dir.max_cells);
    dir.cell_size = (total + parts - 1) / parts;
  }
  if (!resumable) {
    dir.total = total;
    dir.cells = (total + dir.cell_size - 1) / dir.cell_size;
    memcpy(dir.etag, validator, sizeof dir.etag);
  }
  if (dir.cells > dir.max_cells) return QM_DL_BUDGET;
  result->total_bytes = total;
  result->total_known = 1;
  if (staging_dir()) {
    // The payload gets its full size before ranges arrive, so cells can be stored at their offsets
    // in whatever order they finish. After a whole-object answer the file is set to the size just
    // received.
    if (!space_ok(dir.payload_fd, total) || files().ftruncate(dir.payload_fd, off_t(total)) != 0)
      return QM_DL_IO;
    return 0;
  }
  if (dir.format != 2 && !dir.journal_offsets) {
    // Zeroed entries mean "not recorded", which is what recorded() tests. At least one entry is
    // requested so that a null result means failure even for zero cells.
    dir.journal_offsets = static_cast<uint32_t*>(calloc(dir.cells ? dir.cells : 1, 4));
    if (!dir.journal_offsets) return QM_DL_IO;
    result->metadata_bytes = dir.cells * 4;
  }
  return resume_payload(&dir, resumable);
}

uint32_t set_limits(qm_multi_waiter* w) {
  CURLM* m = qm_multi_wait_handle(w);
  if (!m || curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 2L) != CURLM_OK ||
      curl_multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, 2L) != CURLM_OK ||
      curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 2L) != CURLM_OK)
    return QM_DL_NETWORK;
  return 0;
}

uint32_t cell_run::plan() {
  // Version 3 sets its own number of parallel ranges, version 2 is also held to one per path, and
  // a run without a record uses one slot per path. There are no more slots than cells.
  uint64_t limit = run ? (v3() ? v3()->max_active_ranges
                               : min64(local.path_count, run->options->max_active_ranges))
                       : local.path_count;
  slot_count = min64(min64(limit, dir.cells), slot_array);
  largest = 1;
  if (staging_dir() && slot_count) {
    // Version 3 shares its memory budget among the slots, with at most 4 cells each. Otherwise 4
    // cells are split among the slots: 2 slots get 2 each, 3 or 4 slots get 1. The slot_count test
    // above keeps a zero count out of the divisions.
    largest = v3() ? min64(4, (v3()->memory_budget / cell_bytes) / slot_count) : 4 / slot_count;
    if (largest < 1) largest = 1;
    // Large spans are used only if each slot could get two of them. With 2 cells of 1 MiB and 2
    // slots that takes 8 MiB, so a 6 MiB object goes cell by cell. The 128-bit type keeps the
    // product from overflowing.
    unsigned __int128 span_total = (unsigned __int128)largest * dir.cell_size * slot_count * 2;
    if ((unsigned __int128)total < span_total) largest = 1;
  }
  slot_share = dir.cell_size * largest;
  // One block serves the slots, each at k * slot_share. The same block is the read buffer for
  // hashing in verify() and finish(), hence the minimum of io_piece and the need to run plan()
  // before verify().
  buffer_size = fallback ? io_piece : slot_count * slot_share;
  if (buffer_size < io_piece) buffer_size = io_piece;
  buffer = static_cast<uint8_t*>(malloc(buffer_size));
  if (!buffer) return QM_DL_IO;
  result->buffer_bytes = buffer_size;
  // The connection the probe opened becomes the shared one of path 0. Marking the slot keeps
  // assign_round() from destroying it as a private wait object when the slot moves to another
  // path.
  if (v3() && slots[0].waiter) {
    shared[0] = slots[0].waiter;
    slots[0].shared_waiter = 1;
    if (uint32_t s = set_limits(shared[0])) return s;
  }
  return 0;
}

uint32_t cell_run::verify() {
  uint64_t reused = 0;
  if (!staging_dir() && dir.cells >= 1) {
    for (uint64_t c = 0; c < dir.cells; c++) {
      if (!recorded(c)) continue;
      uint8_t got[32], want[32];
      uint64_t len = cell_len(c);
      // Recorded cells are hashed again from the payload before they count as reused. One mismatch
      // ends the run with a restart request; the cell is not fetched again.
      if (uint32_t s = resume_file_hash(&local, dir.payload_fd, c * dir.cell_size, len, got,
                                        buffer, nullptr, false))
        return s;
      if (dir.format == 2) {
        memcpy(want, dir.cell_sha256[c], 32);
      } else if (!journal_digest(dir.journal_fd, dir.journal_offsets, c, want)) {
        return QM_DL_IO;
      }
      if (memcmp(got, want, 32) != 0) return QM_DL_RESTART_REQUIRED;
      reused += len;
    }
    if (resumable && reused) {
      // The payload is flushed before the checkpoint is written, so the checkpoint does not get
      // ahead of the data it describes.
      if (files().fsync(dir.payload_fd) != 0) return QM_DL_IO;
      if (uint32_t s = resume_checkpoint(&dir)) return s;
    }
  }
  result->reused_bytes = result->checkpointed_bytes = reused;
  if (run) {
    run->result->assembled_bytes = reused + (fallback ? total : 0);
    if (fallback) run->result->path_assembled_bytes[0] = total;
    report_phase(run, QM_PHASE_TRANSFER);
  }
  return 0;
}

// Chooses how many cells the next request on this path takes. While enough cells remain to fill
// the slots it gives the full span; near the end it divides the rest by path speed, so that the
// paths finish at about the same time.
uint64_t cell_run::span_cells(uint64_t path, const uint64_t reserved[4]) {
  uint64_t remaining = dir.cells - next_cell;
  if (remaining >= largest * slot_count) return largest;
  double weights[4] = {};
  bool counts[4] = {};
  uint64_t n = 0;
  double d = 0;
  uint64_t need = cell_len(next_cell);
  if (run) {
    const qm_range_policy& p = run->policy;
    double sum = 0;
    uint64_t with = 0;
    for (uint64_t i = 0; i < p.count; i++)
      if (p.paths[i].samples) sum += p.paths[i].rate, with++;
    // A path without samples is given the mean of the measured rates, or 1.0 when nothing has been
    // measured, so a new path still gets a share.
    double mean = with ? sum / double(with) : 0;
    for (uint64_t i = 0; i < p.count; i++) {
      const auto& e = p.paths[i];
      bool idle = v3() ? e.depth < v3()->depth : !e.busy;
      uint64_t room = left(left(local.paths[i].body_budget_bytes, result->path_body_bytes[i]),
                           reserved[i]);
      if (!idle || room < need) continue;
      counts[i] = true;
      weights[i] = e.samples ? e.rate : with ? mean : 1.0;
      n++;
      d += weights[i];
    }
  } else {
    for (uint64_t k = 0; k < slot_count && k < 4; k++) {
      if (state[k].active) continue;
      counts[k] = true;
      weights[k] = 1.0;
      n++;
      d += 1.0;
    }
  }
  double w = (path < 4 && counts[path]) ? weights[path] : 1.0;
  // Rounded to the nearest cell. With 5 cells left, 2 slots, largest 4 and idle paths rated 30 and
  // 10, the faster gets 30 * 5 / 40 = 3.75, which becomes 4.
  uint64_t f = d > 0 ? uint64_t(w * double(remaining) / d + 0.5) : 1;
  if (f < 1) f = 1;
  f = min64(min64(f, largest), remaining);
  // Leaves at least one cell for each other idle path: with 5 cells left and 2 idle paths, the
  // limit is 4.
  if (n >= 2 && remaining >= n) f = min64(f, remaining - n + 1);
  return f;
}

qm_cell_span cell_run::span_make(uint64_t first, uint64_t wanted) {
  qm_cell_span s{first, 0, first * dir.cell_size, 0};
  // The span ends at the wanted count, at the end of the object or before a recorded cell, so one
  // request does not fetch bytes already held. The caller has skipped recorded cells, so at least
  // one cell is taken.
  for (uint64_t c = first; c < dir.cells && s.cells < wanted && !recorded(c); c++) {
    s.cells++;
    s.length += cell_len(c);
  }
  return s;
}

uint32_t cell_run::assign(uint64_t k, uint64_t path, const qm_cell_span& span) {
  qm_range_request* r = &slots[k];
  reset_keep_connection(r);
  r->started_ns = monotonic_ns();
  r->first_cell = span.first_cell;
  r->cells = span.cells;
  r->start = span.start;
  r->length = span.length;
  r->download_run = run;
  r->options = &local;
  r->result = result;
  r->path = path;
  r->buffer = buffer + k * slot_share;
  r->limit = span.length;
  char range[48];
  // HTTP ranges name their last byte, hence the minus one: start 1000 and length 1500 give
  // "1000-2499". A zero length would wrap, so the span must not be empty.
  snprintf(range, sizeof range, "%llu-%llu", (unsigned long long)span.start,
           (unsigned long long)(span.start + span.length - 1));
  return initialize(r, range, dir.etag);
}

// Tries to give each idle slot a path and a span. Returning 0 does not mean work was found: a slot
// without a suitable path or enough budget stays idle, and loop() decides later whether that is
// the end.
uint32_t cell_run::assign_round() {
  for (uint64_t k = 0; k < slot_count; k++) {
    if (state[k].active) continue;
    while (next_cell < dir.cells && recorded(next_cell)) next_cell++;
    if (next_cell >= dir.cells) return 0;
    uint64_t need = cell_len(next_cell);
    uint64_t reserved[4] = {};
    uint64_t total_room = 0;
    if (staging_dir()) {
      uint64_t all = 0;
      for (uint64_t j = 0; j < slot_count; j++)
        if (state[j].active && state[j].path < 4) {
          // Bytes still due on running requests are set aside, because the result counts only what
          // has arrived. With a budget of 100, 40 received and 30 outstanding, 30 remain for new
          // spans.
          uint64_t rest = left(state[j].span.length, slots[j].written);
          reserved[state[j].path] += rest;
          all += rest;
        }
      total_room = left(left(local.body_budget_bytes, result->received_body_bytes), all);
    }
    uint64_t path = k;
    if (run) {
      // Permission is asked for each path before each assignment, and one refusal cancels the
      // download even if a different path would have been chosen.
      if (run->options->path_allowed)
        for (uint64_t i = 0; i < local.path_count; i++)
          if (run->options->path_allowed(run->options->path_allowed_arg, i,
                                         local.paths[i].generation) != 1)
            return QM_DL_CANCELLED;
      for (uint64_t i = 0; i < run->policy.count; i++)
        run->policy.paths[i].room =
            left(left(local.paths[i].body_budget_bytes, result->path_body_bytes[i]), reserved[i]);
      // A resume directory run stops as soon as the next cell does not fit the budget. A staging
      // run leaves the slot idle, lets active requests finish, and gets the budget error from
      // loop() if cells are still missing.
      if (!staging_dir() && left(local.body_budget_bytes, result->received_body_bytes) < need)
        return QM_DL_BUDGET;
      path = v3() ? qm_range_policy_pick_depth(&run->policy, need, v3()->depth, reserved)
                  : qm_range_policy_pick(&run->policy, need);
      if (path == qm_range_policy_none) continue;
    }
    if (staging_dir() && total_room < need) continue;
    qm_cell_span span;
    if (staging_dir()) {
      uint64_t wanted = span_cells(path, reserved);
      uint64_t path_room =
          left(left(local.paths[path].body_budget_bytes, result->path_body_bytes[path]),
               reserved[path]);
      if (path_room < need) continue;
      span = span_make(next_cell, wanted);
      // Drops cells from the end until the span fits both budgets. Cells of 1000, 1000 and 500
      // with room for 1800 shrink to 2000 and then 1000 bytes. The count goes down first, so the
      // sum names the cell being dropped. The first cell is known to fit.
      while (span.cells > 1 && (span.length > total_room || span.length > path_room)) {
        span.cells--;
        span.length -= cell_len(span.first_cell + span.cells);
      }
    } else {
      span = span_make(next_cell, 1);
    }
    state[k].span = span;
    state[k].path = path;
    // The cells are claimed before the request starts. They are not handed back, because a failed
    // request ends the run.
    next_cell = span.first_cell + span.cells;
    qm_range_request* r = &slots[k];
    if (v3()) {
      if (!shared[path]) {
        shared[path] = qm_multi_wait_create();
        if (!shared[path] || set_limits(shared[path])) return QM_DL_NETWORK;
      }
      if (r->waiter && !r->shared_waiter) qm_multi_wait_destroy(r->waiter);
      r->waiter = shared[path];
      r->multi = qm_multi_wait_handle(shared[path]);
      r->shared_waiter = 1;
    } else if (state[k].conn_path != none && state[k].conn_path != path) {
      // The kept connection runs over another path and cannot carry this range, so it is released
      // and assign() sets up a new one.
      destroy(r);
    }
    state[k].conn_path = path;
    if (uint32_t s = assign(k, path, span)) return s;
    // Marked active only after the request has started, so the active count does not include one
    // that failed to start.
    state[k].active = true;
    active++;
    if (run) {
      uint64_t now = monotonic_ns();
      if (v3())
        qm_range_policy_start_depth(&run->policy, path, now);
      else
        qm_range_policy_start(&run->policy, path, now);
      run->result->last_path = uint32_t(path);
      report_progress(run, true);
    }
  }
  return 0;
}

// Tests run from the most specific cause to the most general, since the first match picks the
// reported reason: the request's own error, bad headers, a failed transfer, a changed object, then
// a wrong range.
uint32_t cell_run::check_range(qm_range_request* r, const slot_state& s) {
  const bool p206 = r->status == 206;
  if (r->error) {
    reject(r, r->curl_code, QM_FAIL_OWN_STATUS);
    return r->error;
  }
  if (r->bad) {
    reject(r, r->curl_code, QM_FAIL_HEADER);
    return QM_DL_PROTOCOL;
  }
  if (r->curl_code != 0) {
    reject(r, r->curl_code, QM_FAIL_TRANSFER);
    return QM_DL_NETWORK;
  }
  // A different tag or total means the object changed during the download. Stored cells in a
  // resume directory are then outdated, so that case asks for a restart.
  if ((r->etag_count == 1 && strcmp(r->etag, dir.etag) != 0) ||
      (r->content_range_count == 1 && r->range_total != total)) {
    reject(r, r->curl_code, p206 ? QM_FAIL_VALIDATOR : QM_FAIL_HTTP_STATUS);
    return staging_dir() ? QM_DL_PROTOCOL : QM_DL_RESTART_REQUIRED;
  }
  // The answer must match the request exactly. For start 1000 and length 1500 of a 2500-byte
  // object that is a 206 with range 1000-2499, total 2500 and content length 1500.
  if (!acceptable(r) || weak(r->etag) || !p206 || r->content_range_count != 1 ||
      r->range_first != s.span.start || r->range_last != s.span.start + s.span.length - 1 ||
      r->range_total != total || r->content_length != s.span.length) {
    reject(r, r->curl_code, p206 ? QM_FAIL_RANGE : QM_FAIL_HTTP_STATUS);
    return QM_DL_PROTOCOL;
  }
  return 0;
}

uint32_t cell_run::store_range(uint64_t k) {
  qm_range_request* r = &slots[k];
  slot_state& s = state[k];
  if (run) {
    uint64_t now = monotonic_ns();
    // In version 3 several ranges can overlap on one path, so each is timed from its own start,
    // and the busy time adds overlapping periods twice. Version 2 has one range per path and uses
    // the policy's start time.
    uint64_t began = v3() ? r->started_ns : run->policy.paths[s.path].start_ns;
    if (s.path < 4 && now > began) run->result->busy_ns[s.path] += now - began;
    if (v3())
      qm_range_policy_complete_depth(&run->policy, s.path, s.span.length, now);
    else
      qm_range_policy_complete(&run->policy, s.path, s.span.length, now);
    if (s.path < 4) {
      run->result->rate_bps[s.path] = run->policy.paths[s.path].rate;
      run->result->completed_ranges[s.path]++;
    }
  }
  resume_finish(r);
  for (uint64_t c = 0; c < s.span.cells; c++) {
    if (stopped(r)) return r->error ? r->error : QM_DL_CANCELLED;
    uint64_t cell = s.span.first_cell + c;
    // Cells lie back to back in the slot's buffer. Only the last cell of the object can be short,
    // so multiples of the cell size find each one.
    if (uint32_t st = resume_store(&local, &dir, cell, r->buffer + c * dir.cell_size)) return st;
    if (run) {
      run->result->assembled_bytes += cell_len(cell);
      if (s.path < 4) run->result->path_assembled_bytes[s.path] += cell_len(cell);
    }
  }
  if (run) report_progress(run, true);
  if (dir.prefix) {
    // The interval is half-open, ending one past the last byte. It is reported after the cells are
    // stored, because the digest reads them back from the payload.
    prefix_finished(dir.prefix, {s.span.start, s.span.start + s.span.length});
    prefix_advance(dir.prefix, nullptr, 0);
  }
  if (staging_dir()) platform::start_writeback(dir.payload_fd, s.span.start, s.span.length);
  if (!staging_dir()) result->checkpointed_bytes += s.span.length;
  // The slot is freed last: from here assign_round() may reuse its buffer for a new range.
  s.active = false;
  active--;
  return 0;
}

uint32_t cell_run::loop() {
  for (;;) {
    // Slots on the same path share one wait object, so servicing one slot can bring out an error
    // in another. Active requests are therefore checked before new ranges are started.
    if (v3()) {
      for (uint64_t k = 0; k < slot_count; k++) {
        if (!state[k].active) continue;
        qm_range_request* r = &slots[k];
        if (r->error) {
          reject(r, r->curl_code, QM_FAIL_OWN_STATUS);
          return r->error;
        }
        if (r->bad) {
          reject(r, r->curl_code, QM_FAIL_HEADER);
          return QM_DL_PROTOCOL;
        }
      }
    }
    if (!fallback)
      if (uint32_t s = assign_round()) return s;
    // Nothing is running and assign_round() started nothing, so cells that are still missing could
    // not be paid for from the budgets. Recorded cells at the end are skipped first, so they do
    // not count as missing.
    if (active == 0) {
      while (next_cell < dir.cells && recorded(next_cell)) next_cell++;
      if (!fallback && next_cell < dir.cells) return QM_DL_BUDGET;
      return 0;
    }
    bool finished = false;
    for (uint64_t k = 0; k < slot_count; k++) {
      if (!state[k].active) continue;
      qm_range_request* r = &slots[k];
      if (stopped(r)) return QM_DL_CANCELLED;
      if (!qm_multi_wait_service(r->waiter)) return QM_DL_NETWORK;
      int done = take_finished(r);
      if (done < 0) return QM_DL_PROTOCOL;
      if (!done) continue;
      finished = true;
      if (uint32_t s = check_range(r, state[k])) return s;
      if (uint32_t s = store_range(k)) return s;
    }
    // A finished range leaves a free slot, so new work is assigned before waiting again.
    if (finished) continue;
    qm_multi_waiter* ws[16];
    uint64_t n = 0;
    for (uint64_t k = 0; k < slot_count; k++) {
      if (!state[k].active) continue;
      if (stopped(&slots[k])) return QM_DL_CANCELLED;
      bool seen = false;
      // Shared wait objects appear in several slots; each is put in the list once.
      for (uint64_t j = 0; j < n; j++) seen = seen || ws[j] == slots[k].waiter;
      if (!seen && n < 16) ws[n++] = slots[k].waiter;
    }
    if (!qm_multi_wait(ws, n, 20)) return QM_DL_NETWORK;
  }
}

uint32_t cell_run::finish() {
  timeline_note(timeline_mark::transfer_end);
  // Every byte is in: the digest's worker hashes the rest while the payload is flushed.
  prefix_digest* p = dir.prefix;
  if (p) prefix_reach(p, total);
  if (staging_dir() && files().fsync(dir.payload_fd) != 0) return QM_DL_IO;
  timeline_note(timeline_mark::flush_end);
  if (run) report_phase(run, QM_PHASE_HASHING);
  while (p && !p->failed) {
    uint64_t hashed = prefix_wait(p, total, 100);
    if (run) {
      run->result->hashed_bytes = hashed;
      report_progress(run, false);
    }
    if (hashed >= total) break;
    if (local.cancel && local.cancel(local.cancel_arg)) return QM_DL_CANCELLED;
  }
  // The worker must have stopped before its hash state and byte count are read below, or they
  // could change during the read.
  if (p) prefix_stop(p);
  uint8_t sum[32];
  // The payload's prefix was hashed while it arrived: only the rest is read.
  bool kept = p && !p->failed && p->done <= total;
  uint64_t left = kept ? total - p->done : total;
  uint32_t hashed =
      kept ? resume_file_hash_from(&local, dir.payload_fd, p->ctx.get(), p->done, left, p->done,
                                   sum, buffer, run, true)
           : resume_file_hash(&local, dir.payload_fd, 0, total, sum, buffer, run, true);
  dir.prefix = nullptr;
  if (hashed) return hashed;
  timeline_note(timeline_mark::hash_end, left);
  memcpy(result->digest, sum, 32);
  result->digest_valid = 1;
  result->computed_bytes = total;
  result->integrity = QM_OUTCOME_COMPUTED;
  // The comparison comes before publishing, so a mismatch returns without putting the file at its
  // destination. The computed digest has been stored in the result by then and remains readable.
  if (local.integrity == QM_INTEGRITY_REFERENCE) {
    if (memcmp(sum, local.expected_sha256, 32) != 0) return QM_DL_INTEGRITY;
    result->verified_bytes = total;
    result->integrity = QM_OUTCOME_REFERENCE;
  }
  uint32_t published = resume_publish(&local, result, &dir, dest);
  timeline_note(timeline_mark::publish_end);
  return published;
}

// Runs after success and failure alike, including a setup() that stopped early, so slots may still
// be null. Requests are destroyed before the shared wait objects they run on, and staging files
// are removed before the directory is closed.
void cell_run::cleanup() {
  prefix_stop(&digest);  // before the payload it reads is closed
  dir.prefix = nullptr;
  if (run && run->auto_options) qm_auto_stop(&run->controller, monotonic_ns());
  destroy(&probe);
  for (auto& p : stream_probes) destroy(&p);
  if (slots)
    for (uint64_t k = 0; k < slot_array; k++) destroy(&slots[k]);
  for (auto*& w : shared) {
    qm_multi_wait_destroy(w);
    w = nullptr;
  }
  // The streaming run's wait objects, except those its session keeps for the next run.
  for (auto*& w : stream_waiters) {
    bool kept = false;
    if (run && run->session)
      for (auto* s : run->session->waiters) kept = kept || (w && s == w);
    if (!kept) qm_multi_wait_destroy(w);
    w = nullptr;
  }
  free(slots);
  slots = nullptr;
  free(buffer);
  buffer = nullptr;
  remove_staging(&dir, false);
  resume_close(&dir);
}

uint32_t cell_run::go() {
  if (uint32_t s = setup()) return s;
  // This path skips the probe and cell planning. It needs the small buffer for the hashing in
  // finish(), and takes the size from the directory, where the streaming call has left it.
  if (run && run->auto_options && staging_dir() && local.integrity != QM_INTEGRITY_COMPUTED) {
    // Automatic downloads stream: one long request per path instead of cells.
    buffer = static_cast<uint8_t*>(malloc(io_piece));
    if (!buffer) return QM_DL_IO;
    result->buffer_bytes = io_piece;
    start_digest();
    for (auto& p : stream_probes) reset_keep_connection(&p);
    if (uint32_t s = resume_stream_open(&local, result, &dir, run, stream_waiters, slots,
                                        stream_probes, probe_buffers))
      return s;
    total = dir.total;
    return finish();
  }
  if (run) report_phase(run, QM_PHASE_START);
  if (staging_dir()) start_digest();
  // The order matters: the probe supplies the size and tag, define() turns them into cells, plan()
  // allocates the buffer, verify() reads old cells through it, and loop() fetches the rest.
  if (uint32_t s = probe_object()) return s;
  if (uint32_t s = define()) return s;
  if (uint32_t s = plan()) return s;
  if (uint32_t s = verify()) return s;
  if (uint32_t s = loop()) return s;
  return finish();
}

}  // namespace

uint32_t resume_download(const qm_download_options* options, qm_download_result* result,
                         const qm_pinned_path* destination, qm_download_run* run) {
  // The state goes on the heap, as its fixed arrays make it large for a stack, and a failed
  // allocation is reported as an I/O error. The result, destination and run are borrowed for the
  // duration of the call; run may be null.
  auto* c = new (std::nothrow) cell_run;
  if (!c) return QM_DL_IO;
  c->local = *options;
  c->result = result;
  c->run = run;
  c->dest = destination;
  uint32_t status = c->go();
  c->cleanup();
  delete c;
  return status;
}

}  // namespace qm::dl
