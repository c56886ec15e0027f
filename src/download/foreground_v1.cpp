// Version-1 foreground session: one download over one link, in a strictly guarded life cycle.

#include <openssl/rand.h>
#include <string.h>
#include <time.h>

#include <cstdlib>

#include "download/foreground.h"
#include "download/foreground_internal.h"
#include "download/foreground_seams.h"
#include "platform/raii.h"

// Runs one download at a time through a session that lives on the heap and is registered in a
// single process-wide pointer. Opening validates the configuration and fixes the deadline,
// submitting checks and stores the request, and running hands it to the engine behind the seams,
// with a cancel callback that watches the stop flag, the clock and the deadline. The engine's
// result is checked for consistency before it reaches the status that callers receive. The status
// revision orders the steps: it is 1 after open, 2 after submit, 3 while running and 4 at the end.
// The back end at the bottom prepares libcurl, checks the URL and translates the request into
// engine options.
struct qm_foreground_session {
  qm_foreground_config config;
  qm_foreground_request request;
  qm_foreground_job job;
  qm_foreground_job cancel_job;
  qm_foreground_status status;
  uint8_t session_id[16];
  uint64_t opened_ns;
  uint64_t deadline_ns;
  uint64_t last_ns;
  const volatile int* stop_flag;
  uint32_t stop_kind;
  uint8_t backend_ready;
  uint8_t submitted;
  uint8_t cancel_requested;
  uint8_t running;
};

namespace {

// Null when no session is open. Entry points compare the caller's handle with this pointer, so a
// stale handle is refused before its memory is read.
qm_foreground_session* open_session = nullptr;

// This equals the largest range count times 1 MiB: 65536 * 1048576 = 68719476736.
constexpr uint64_t max_object = 68719476736ull;  // 64 GiB
// Open stores this as the deadline when the caller asks for no timeout, so an ordinary clock
// reading stays below it.
constexpr uint64_t no_deadline = UINT64_MAX;

bool bad(const qm_foreground_session* s) { return !s || s != open_session; }

// The sequence must be non-zero and the id must have 1 to 32 characters from letters, digits, '_'
// and '-'. The scan is bounded, because the id comes straight from the caller and is compared with
// strcmp later.
bool job_ok(const qm_foreground_job& j) {
  if (j.sequence == 0) return false;
  size_t n = strnlen(j.job_id, sizeof j.job_id);
  if (n < 1 || n > 32) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = j.job_id[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  }
  return true;
}

// Decides whether a repeated submit is a replay of the stored one. The flags are compared first,
// so past that point both requests either carry a digest or do not.
bool same_download(const qm_foreground_request& a, const qm_foreground_request& b) {
  if (a.integrity != b.integrity || a.has_expected_sha256 != b.has_expected_sha256) return false;
  if (strcmp(a.url, b.url) != 0 || strcmp(a.destination, b.destination) != 0 ||
      strcmp(a.ca_file, b.ca_file) != 0)
    return false;
  // Digest bytes are ignored when the flag is 0, so leftover bytes in that field do not turn a
  // replay into a conflict.
  return !a.has_expected_sha256 ||
         CRYPTO_memcmp(a.expected_sha256, b.expected_sha256, sizeof a.expected_sha256) == 0;
}

// Clock guard: refuses a zero or backwards reading (6), then the deadline (9).
qm_result_code time_check(qm_foreground_session* s, uint64_t* now_out) {
  uint64_t now = qm_fg_seams_get().now_ns();
  if (now == 0 || now < s->last_ns) return QM_RESULT_IO;
  // The reading is stored even when the deadline has passed, so later readings are measured
  // against it as well.
  s->last_ns = now;
  if (now_out) *now_out = now;
  // Reaching the deadline exactly counts as expired, so a caller that gets OK has at least 1 ns
  // left.
  return now >= s->deadline_ns ? QM_RESULT_TIMEOUT : QM_RESULT_OK;
}

// A reading that may be taken: not 0 and not below the last accepted one.
bool read_clock(qm_foreground_session* s, uint64_t* now) {
  // Unlike time_check this does not look at the deadline, which lets a run take its end time after
  // a timeout. Equal consecutive readings are accepted.
  uint64_t t = qm_fg_seams_get().now_ns();
  if (t == 0 || t < s->last_ns) return false;
  s->last_ns = t;
  *now = t;
  return true;
}

// The engine's cancel callback.
int stopped(void* arg) {
  auto* s = static_cast<qm_foreground_session*>(arg);
  // The first stop reason stays, so further calls from the engine cannot replace it before map_v1
  // reads it.
  if (s->stop_kind) return 1;
  // The stop flag is asked before the clock, so a user's stop is reported as such even if the
  // deadline has passed too.
  if (qm_fg_stop_requested(s->stop_flag, nullptr)) {
    s->stop_kind = QM_CANCEL_INTERRUPTED;
    return 1;
  }
  uint64_t now;
  if (!read_clock(s, &now)) {
    s->stop_kind = QM_CANCEL_CLOCK;
    return 1;
  }
  if (now < s->deadline_ns) return 0;
  s->stop_kind = QM_CANCEL_DEADLINE;
  return 1;
}

// Turns an engine code into a session result. The engine's cancelled code does not say why it
// stopped, so stop_kind picks between timeout, clock failure and interruption.
int32_t map_v1(uint32_t engine, uint32_t stop_kind) {
  switch (engine) {
    case QM_DL_OK: return QM_RESULT_OK;
    case QM_DL_ARGUMENT: return QM_RESULT_INVALID;
    // An uncertain commit gives an I/O result here. The run tells it apart from plain failures
    // through the session state.
    case QM_DL_NETWORK: case QM_DL_IO: case QM_DL_COMMIT_UNCERTAIN: return QM_RESULT_IO;
    case QM_DL_BUDGET: return QM_RESULT_BUDGET;
    case QM_DL_CANCELLED:
      return stop_kind == QM_CANCEL_DEADLINE ? QM_RESULT_TIMEOUT
             : stop_kind == QM_CANCEL_CLOCK  ? QM_RESULT_IO
                                             : QM_RESULT_INTERRUPTED;
    case QM_DL_EXISTS: case QM_DL_RESUME_BUSY: return QM_RESULT_CONFLICT;
    // Codes not listed above, unknown ones included, count as an integrity failure and so can
    // never pass as success.
    default: return QM_RESULT_INTEGRITY;
  }
}

// Whether an engine result may be believed; see the session's run.
bool result_valid(const qm_foreground_session* s, uint32_t engine, const qm_download_result& r) {
  const uint64_t limit = s->config.max_object_bytes;
  bool reference = s->request.integrity == 1;
  // Engine codes above QM_DL_COMMIT_UNCERTAIN and integrity outcomes above 2 are unknown, so
  // nothing else in such a result is used.
  if (engine > QM_DL_COMMIT_UNCERTAIN || r.integrity > 2) return false;
  // These flags are narrowed to uint8_t when copied. Without this check a value of 256 would turn
  // into 0.
  if (r.digest_valid > 1 || r.total_known > 1 || r.durable > 1) return false;
  if (r.total_bytes > limit || r.computed_bytes > limit || r.committed_bytes > limit) return false;
  if ((r.digest_valid != 0) != (r.integrity != QM_OUTCOME_NONE)) return false;
  // A digest counts only if it covers the whole object: with a known total of 1000 bytes, a
  // computed count of 900 is refused.
  if (r.digest_valid && (!r.total_known || r.computed_bytes != r.total_bytes)) return false;
  // A reference match is believed only if the request asked for one, and then all computed bytes
  // must also count as verified.
  if (r.integrity == QM_OUTCOME_REFERENCE && (!reference || r.verified_bytes != r.computed_bytes))
    return false;
  if (r.integrity != QM_OUTCOME_REFERENCE && r.verified_bytes != 0) return false;
  if (engine == QM_DL_OK || engine == QM_DL_COMMIT_UNCERTAIN) {
    // Both endings that publish the file must have a digest, a known total and exactly that many
    // committed bytes.
    if (!r.digest_valid || !r.total_known || r.committed_bytes != r.total_bytes) return false;
    // Durability separates the two publishing endings: it must be 1 for OK and 0 for an uncertain
    // commit.
    if (r.durable != (engine == QM_DL_OK ? 1u : 0u)) return false;
    if (reference && r.integrity != QM_OUTCOME_REFERENCE) return false;
    return true;
  }
  // Any other ending must claim no committed bytes and no durability, or the result contradicts
  // its own code.
  return r.committed_bytes == 0 && r.durable == 0;
}

// Call this after result_valid has accepted the result, since the digest, total and durability
// flags are narrowed here without another check.
void copy_accounting(qm_foreground_status& st, const qm_download_result& r) {
  st.total_known = uint8_t(r.total_known);
  st.digest_valid = uint8_t(r.digest_valid);
  st.publication_durable = uint8_t(r.durable);
  st.total_bytes = r.total_bytes;
  st.received_body_bytes = r.received_body_bytes;
  st.verified_bytes = r.verified_bytes;
  st.committed_bytes = r.committed_bytes;
  st.computed_bytes = r.computed_bytes;
  st.reused_bytes = r.reused_bytes;
  st.checkpointed_bytes = r.checkpointed_bytes;
  st.metadata_bytes = r.metadata_bytes;
  st.journal_bytes_written = r.journal_bytes_written;
  st.buffer_bytes = r.buffer_bytes;
  // The back end passes a single path to the engine, so index 0 holds that path's bytes.
  st.path_body_bytes = r.path_body_bytes[0];
  st.requests = r.requests;
  st.single_path_fallback = uint8_t(r.single_path_fallback);
  st.integrity = r.integrity;
  memcpy(st.digest, r.digest, sizeof st.digest);
}

}  // namespace

// Either source may be null. The int flag stops on any non-zero value, while the atomic byte stops
// on exactly 1, so its other values do not end a run.
bool qm_fg_stop_requested(const volatile int* flag, const std::atomic<uint8_t>* byte) {
  if (flag && __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0) return true;
  return byte && byte->load(std::memory_order_acquire) == 1;
}

// Tells whether an output would land inside a session record and overwrite it. The ranges are half
// open: 8 bytes at 100 do not overlap a record at 108, because 108 < 100 + 8 is false. A null
// pointer overlaps nothing.
bool qm_fg_overlaps(const void* p, size_t n, const void* record, size_t record_size) {
  if (!p || !record) return false;
  auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(record);
  return a < b + record_size && b < a + n;
}

bool qm_fg_url_bytes_ok(const char* url, size_t len) {
  const auto* u = reinterpret_cast<const unsigned char*>(url);
  for (size_t i = 0; i < len; ++i) {
    // The bytes are read as unsigned. As signed char, UTF-8 bytes from 0x80 up could be negative
    // and would be refused as controls.
    unsigned char c = u[i];
    if (c <= 0x20 || c == 0x7f) return false;
    // C1 controls, line/paragraph separators, bidi embeddings and isolates.
    if (c == 0xc2 && i + 1 < len && u[i + 1] >= 0x80 && u[i + 1] <= 0x9f) return false;
    // In UTF-8, E2 80 A8 to E2 80 AE is U+2028 to U+202E. The length test before each look ahead
    // keeps the read inside len.
    if (c == 0xe2 && i + 2 < len && u[i + 1] == 0x80 && u[i + 2] >= 0xa8 && u[i + 2] <= 0xae)
      return false;
    // E2 81 A6 to E2 81 A9 is U+2066 to U+2069.
    if (c == 0xe2 && i + 2 < len && u[i + 1] == 0x81 && u[i + 2] >= 0xa6 && u[i + 2] <= 0xa9)
      return false;
  }
  return true;
}

// Walks the path one component at a time and matches only a component that is exactly two dots:
// "a/../b" is found, "a..b" and "a/.../b" are not.
bool qm_fg_has_dotdot(const char* path) {
  for (const char* p = path; *p;) {
    const char* slash = strchr(p, '/');
    size_t n = slash ? size_t(slash - p) : strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!slash) break;
    p = slash + 1;
  }
  return false;
}


// A null status gives an all-zero ticket. Its job sequence of 0 never passes ticket_ok, which
// requires 1.
qm_foreground_ticket qm_foreground_status_ticket(const qm_foreground_status* status) {
  qm_foreground_ticket t{};
  if (status) {
    memcpy(t.session_id, status->session_id, sizeof t.session_id);
    t.job_sequence = status->job_sequence;
  }
  return t;
}

// Returns 0 on failure, which the session code treats as an unusable reading. The monotonic clock
// does not jump when the wall clock is set.
uint64_t qm_foreground_now_ns(void) {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  // 18446744073 s is the last whole second that fits in 64 bits of nanoseconds. Adding the
  // nanoseconds can still overflow in that second, hence the checked arithmetic below.
  if (ts.tv_sec < 0 || ts.tv_sec > 18446744073LL || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000L)
    return 0;
  uint64_t ns;
  if (__builtin_mul_overflow(uint64_t(ts.tv_sec), 1000000000ull, &ns) ||
      __builtin_add_overflow(ns, uint64_t(ts.tv_nsec), &ns))
    return 0;
  return ns;
}

qm_result_code qm_foreground_config_validate(const qm_foreground_config* c) {
  if (!c || c->schema_version != 1) return QM_RESULT_INVALID;
  // The timeout is 1 ms to one hour, or 0xFFFFFFFF for no session deadline.
  if (c->timeout_ms == 0 || (c->timeout_ms > 3600000 && c->timeout_ms != 0xFFFFFFFFu))
    return QM_RESULT_INVALID;
  if (c->max_range_count < 1 || c->max_range_count > 65536) return QM_RESULT_INVALID;
  size_t n = strnlen(c->interface, sizeof c->interface);
  if (n < 1 || n > 15) return QM_RESULT_INVALID;
  for (size_t i = 0; i < n; ++i) {
    char ch = c->interface[i];
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
          ch == '-' || ch == '.' || ch == ':' || ch == '_'))
      return QM_RESULT_INVALID;
  }
  if (c->selected_generation == 0) return QM_RESULT_INVALID;
  // The object must also fit into the allowed ranges at 1 MiB each: with a range count of 10 the
  // limit is 10485760 bytes.
  if (c->max_object_bytes < 1 || c->max_object_bytes > max_object ||
      c->max_object_bytes > uint64_t(c->max_range_count) * 1048576ull)
    return QM_RESULT_INVALID;
  if (c->body_budget_bytes == 0 || c->path_body_budget_bytes == 0) return QM_RESULT_INVALID;
  if (c->ip_family != 0 && c->ip_family != 4 && c->ip_family != 6) return QM_RESULT_INVALID;
  return QM_RESULT_OK;
}

qm_result_code qm_foreground_open(const qm_foreground_config* config, qm_foreground_session** out) {
  if (!config || !out) return QM_RESULT_INVALID;
  if (open_session && qm_fg_overlaps(out, sizeof *out, open_session, sizeof *open_session))
    return QM_RESULT_INVALID;
  qm_foreground_config copy;
  // Validation and use both work on this copy, so a change to the caller's struct in between has
  // no effect.
  memcpy(&copy, config, sizeof copy);
  if (qm_foreground_config_validate(&copy) != QM_RESULT_OK) return QM_RESULT_INVALID;
  // This comes after validation, so a bad configuration is reported as invalid even while another
  // session is open.
  if (open_session) return QM_RESULT_CONFLICT;
  uint64_t now = qm_fg_seams_get().now_ns();
  if (now == 0) return QM_RESULT_IO;
  // Without a timeout the rest of the range is added to now, which lands exactly on UINT64_MAX. A
  // timeout of 5000 ms becomes 5000000000 ns.
  uint64_t timeout =
      copy.timeout_ms == 0xFFFFFFFFu ? no_deadline - now : uint64_t(copy.timeout_ms) * 1000000ull;
  uint64_t deadline;
  if (__builtin_add_overflow(now, timeout, &deadline)) return QM_RESULT_IO;
  // Zeroed memory is the starting state: not submitted, not running, no stop reason and no back
  // end prepared.
  auto* s = static_cast<qm_foreground_session*>(calloc(1, sizeof(qm_foreground_session)));
  if (!s) return QM_RESULT_IO;
  if (!qm_fg_backend_identity(s->session_id)) {
    free(s);
    return QM_RESULT_IO;
  }
  s->config = copy;
  s->opened_ns = s->last_ns = now;
  s->deadline_ns = deadline;
  s->status.schema_version = 1;
  // The first submit must carry this revision, 1, as its job sequence.
  s->status.controller_revision = 1;
  s->status.configuration_revision = 1;
  // Minus one means that no engine has run yet, since 0 and above are left to engine codes.
  s->status.engine_status = -1;
  s->status.state = QM_FG_ACCEPTED;
  // Registered last, so the failures above leave no session behind.
  open_session = s;
  *out = s;
  return QM_RESULT_OK;
}

// On any failure, the timeout included, *left_ns is left unchanged. A successful call also moves
// the session's last accepted reading forward.
qm_result_code qm_foreground_check_time(qm_foreground_session* s, uint64_t* left_ns) {
  if (bad(s) || !left_ns || qm_fg_overlaps(left_ns, sizeof *left_ns, s, sizeof *s))
    return QM_RESULT_INVALID;
  if (s->running) return QM_RESULT_CONFLICT;
  uint64_t now = 0;
  qm_result_code rc = time_check(s, &now);
  if (rc != QM_RESULT_OK) return rc;
  *left_ns = s->deadline_ns - now;
  return QM_RESULT_OK;
}

uint64_t qm_foreground_deadline_ns(const qm_foreground_session* s) {
  return bad(s) ? 0 : s->deadline_ns;
}

// Validates a private copy of the request, then stores it in one step at the end. A refusal leaves
// the session unsubmitted, so the caller can try again with the same sequence.
qm_result_code qm_foreground_submit(qm_foreground_session* s, const qm_foreground_request* request,
                                    const qm_foreground_job* job, qm_foreground_status* out) {
  if (bad(s) || !request || !job || !out || qm_fg_overlaps(out, sizeof *out, s, sizeof *s))
    return QM_RESULT_INVALID;
  qm_foreground_request req;
  memcpy(&req, request, sizeof req);
  qm_foreground_job j;
  memcpy(&j, job, sizeof j);
  // The destructor erases the stack copy on each return path, as the URL and file names should not
  // linger in memory.
  struct Wipe {
    qm_foreground_request& r;
    ~Wipe() { OPENSSL_cleanse(&r, sizeof r); }
  } wipe{req};

  size_t url_len = strnlen(req.url, sizeof req.url);
  size_t dest_len = strnlen(req.destination, sizeof req.destination);
  if (url_len < 1 || url_len > 8192 || dest_len < 1 || dest_len > 4096 ||
      strnlen(req.ca_file, sizeof req.ca_file) == sizeof req.ca_file)
    return QM_RESULT_INVALID;
  // An expected digest must be present exactly when integrity is 1; either one without the other
  // is refused.
  if (req.integrity > 1 || req.has_expected_sha256 != (req.integrity == 1 ? 1 : 0))
    return QM_RESULT_INVALID;
  if (!qm_fg_url_bytes_ok(req.url, url_len)) return QM_RESULT_INVALID;
  if (qm_fg_has_dotdot(req.destination)) return QM_RESULT_INVALID;
  if (!job_ok(j)) return QM_RESULT_INVALID;
  if (s->running) return QM_RESULT_CONFLICT;
  // A repeat with the same job and the same download gets the current status again and changes
  // nothing. Any other second submit is a conflict.
  if (s->submitted) {
    if (j.sequence == s->job.sequence && strcmp(j.job_id, s->job.job_id) == 0 &&
        same_download(req, s->request)) {
      *out = s->status;
      return QM_RESULT_OK;
    }
    return QM_RESULT_CONFLICT;
  }
  if (j.sequence != s->status.controller_revision) return QM_RESULT_CONFLICT;
  qm_result_code rc = time_check(s, nullptr);
  if (rc != QM_RESULT_OK) return rc;
  rc = qm_fg_backend_prepare(&s->backend_ready, req.url);
  if (rc != QM_RESULT_OK) return rc;
  // The time is checked again because preparing the back end can take a while, and a job should
  // not be accepted after the deadline.
  rc = time_check(s, nullptr);
  if (rc != QM_RESULT_OK) return rc;

  memcpy(&s->request, &req, sizeof req);
  s->job = j;
  s->submitted = 1;
  s->status.job_sequence = 1;
  memcpy(s->status.session_id, s->session_id, sizeof s->session_id);
  s->status.controller_revision = 2;
  s->status.state = QM_FG_ACCEPTED;
  s->status.selected_generation = s->config.selected_generation;
  *out = s->status;
  return QM_RESULT_OK;
}

namespace {

bool ticket_ok(const qm_foreground_session* s, const qm_foreground_ticket* t) {
  return t->job_sequence == 1 && memcmp(t->session_id, s->session_id, sizeof s->session_id) == 0;
}

}  // namespace

// Carries an accepted job to its final state. Calling it again after an end or a cancel starts no
// engine and returns the stored result.
qm_result_code qm_foreground_run(qm_foreground_session* s, const qm_foreground_ticket* ticket,
                                 const volatile int* stop_flag, qm_foreground_status* out) {
  if (bad(s) || !ticket || !out || qm_fg_overlaps(out, sizeof *out, s, sizeof *s))
    return QM_RESULT_INVALID;
  if (!s->submitted || !ticket_ok(s, ticket) || s->running) return QM_RESULT_CONFLICT;
  qm_foreground_status& st = s->status;
  if (st.state != QM_FG_ACCEPTED) {
    *out = st;
    return st.exit_code;
  }
  // While this is set, the other calls that take this session refuse it, including calls made from
  // inside the engine's callbacks.
  s->running = 1;
  s->stop_flag = stop_flag;
  st.state = QM_FG_RUNNING;
  st.controller_revision++;

  bool engine_ran = false;
  bool start_good = false;
  uint64_t now = 0;
  // Without a usable start time the engine is not started and the run ends as an I/O failure.
  if (!read_clock(s, &now)) {
    st.interval_start_ns = 0;
    s->stop_kind = QM_CANCEL_CLOCK;
    st.cancellation_reason = QM_CANCEL_CLOCK;
    st.exit_code = QM_RESULT_IO;
  } else {
    start_good = true;
    st.interval_start_ns = now;
    uint64_t t = 0;
    // These checks repeat what the cancel callback does, so a stop or deadline that is already due
    // ends the run before the engine opens a connection.
    if (qm_fg_stop_requested(stop_flag, nullptr)) s->stop_kind = QM_CANCEL_INTERRUPTED;
    else if (!read_clock(s, &t)) s->stop_kind = QM_CANCEL_CLOCK;
    else if (t >= s->deadline_ns) s->stop_kind = QM_CANCEL_DEADLINE;
    if (s->stop_kind) {
      st.cancellation_reason = s->stop_kind;
      st.exit_code = s->stop_kind == QM_CANCEL_DEADLINE ? QM_RESULT_TIMEOUT
                     : s->stop_kind == QM_CANCEL_CLOCK  ? QM_RESULT_IO
                                                        : QM_RESULT_INTERRUPTED;
    } else {
      qm_download_result r;
      memset(&r, 0, sizeof r);
      uint32_t engine = qm_fg_backend_run(s, &s->request, stopped, s, &r);
      engine_ran = true;
      st.cancellation_reason = s->stop_kind;
      st.engine_status = int32_t(engine);
      st.exit_code = map_v1(engine, s->stop_kind);
      if (result_valid(s, engine, r)) {
        st.accounting_known = 1;
        copy_accounting(st, r);
        st.published = engine == QM_DL_OK || engine == QM_DL_COMMIT_UNCERTAIN;
      } else {
        // A result that contradicts itself turns the run into an integrity failure, even if the
        // engine reported OK, and none of its counters are copied.
        st.exit_code = QM_RESULT_INTEGRITY;
        st.engine_status = 12;
      }
    }
  }
  // This is tested before the exit code, because an uncertain commit maps to an I/O result and
  // would otherwise end as plain failed.
  if (engine_ran && st.engine_status == QM_DL_COMMIT_UNCERTAIN && st.accounting_known)
    st.state = QM_FG_COMMIT_UNCERTAIN;
  else if (st.exit_code == QM_RESULT_OK)
    st.state = QM_FG_SUCCEEDED;
  else if (st.exit_code == QM_RESULT_TIMEOUT || st.exit_code == QM_RESULT_INTERRUPTED)
    st.state = QM_FG_CANCELLED;
  else
    st.state = QM_FG_FAILED;

  // A failed end reading leaves the run's result as it is and only marks the interval as unknown.
  uint64_t end = 0;
  bool end_good = read_clock(s, &end);
  st.interval_end_ns = end_good ? end : 0;
  st.interval_known = start_good && end_good && end >= st.interval_start_ns;
  st.controller_revision++;
  // The flag belongs to the caller and is needed only for the length of this call, so the pointer
  // is dropped.
  s->stop_flag = nullptr;
  s->running = 0;
  *out = st;
  return st.exit_code;
}

qm_result_code qm_foreground_snapshot(qm_foreground_session* s, const qm_foreground_ticket* ticket,
                                      qm_foreground_status* out) {
  if (bad(s) || !ticket || !out || qm_fg_overlaps(out, sizeof *out, s, sizeof *s))
    return QM_RESULT_INVALID;
  if (!s->submitted || !ticket_ok(s, ticket) || s->running) return QM_RESULT_CONFLICT;
  *out = s->status;
  return QM_RESULT_OK;
}

// Stops a job that has not started. On a finished job it records the cancel request but leaves
// state and result alone, and during a run it is refused, since a run is stopped through its flag.
qm_result_code qm_foreground_cancel(qm_foreground_session* s, const qm_foreground_ticket* ticket,
                                    const qm_foreground_job* job, qm_foreground_status* out) {
  if (bad(s) || !ticket || !job || !out || qm_fg_overlaps(out, sizeof *out, s, sizeof *s))
    return QM_RESULT_INVALID;
  qm_foreground_job j;
  memcpy(&j, job, sizeof j);
  if (!job_ok(j)) return QM_RESULT_INVALID;
  if (!s->submitted || !ticket_ok(s, ticket) || s->running) return QM_RESULT_CONFLICT;
  // The same cancel job sent again gets the status back. Reusing the download's id or the cancel's
  // id with another sequence is a conflict.
  if (s->cancel_requested) {
    if (j.sequence == s->cancel_job.sequence && strcmp(j.job_id, s->cancel_job.job_id) == 0) {
      *out = s->status;
      return QM_RESULT_OK;
    }
    if (strcmp(j.job_id, s->job.job_id) == 0 || strcmp(j.job_id, s->cancel_job.job_id) == 0)
      return QM_RESULT_CONFLICT;
  } else if (strcmp(j.job_id, s->job.job_id) == 0) {
    return QM_RESULT_CONFLICT;
  }
  // The caller must have seen the latest status: straight after submit the revision is 2, so the
  // cancel must carry 2.
  if (j.sequence != s->status.controller_revision) return QM_RESULT_CONFLICT;
  if (s->status.state == QM_FG_ACCEPTED) {
    s->status.state = QM_FG_CANCELLED;
    s->status.exit_code = QM_RESULT_INTERRUPTED;
    s->status.cancellation_reason = QM_CANCEL_INTERRUPTED;
    s->status.controller_revision++;
  }
  if (!s->cancel_requested) {
    s->cancel_job = j;
    s->cancel_requested = 1;
  }
  *out = s->status;
  return QM_RESULT_OK;
}

qm_result_code qm_foreground_close(qm_foreground_session** ps) {
  if (!ps) return QM_RESULT_INVALID;
  // The handle is set to null after the free, so it must not itself lie inside the session's
  // memory.
  if (open_session && qm_fg_overlaps(ps, sizeof *ps, open_session, sizeof *open_session))
    return QM_RESULT_INVALID;
  qm_foreground_session* s = *ps;
  if (bad(s)) return QM_RESULT_INVALID;
  if (s->running) return QM_RESULT_CONFLICT;
  if (s->backend_ready) qm_fg_backend_cleanup();
  // Erases the stored URL, paths and session id before the memory goes back to the heap. Unlike
  // plain memset, this call is not optimized away.
  explicit_bzero(s, sizeof *s);
  free(s);
  open_session = nullptr;
  *ps = nullptr;
  return QM_RESULT_OK;
}

// ---- back end ----------------------------------------------------------------------------------

bool qm_fg_backend_identity(uint8_t out[16]) { return RAND_bytes(out, 16) == 1; }

qm_result_code qm_fg_backend_init(void) {
  return qm::curl_global_once() ? QM_RESULT_OK : QM_RESULT_IO;
}

// The ready flag is set only after a successful start, so a failed one is tried again on the next
// submit. The URL is checked on each call.
qm_result_code qm_fg_backend_prepare(uint8_t* ready, const char* url) {
  if (!*ready) {
    qm_result_code rc = qm_fg_backend_init();
    if (rc != QM_RESULT_OK) return rc;
    *ready = 1;
  }
  return qm_fg_backend_validate_url(url);
}

// libcurl's global state lives as long as the process: another thread may still use it.
void qm_fg_backend_cleanup(void) {}

// Accepts only an https URL with a host and without user, password or fragment. libcurl's own
// parser does the splitting, so this check and the transfer read the URL alike.
qm_result_code qm_fg_backend_validate_url(const char* url) {
  qm::curl_url_ptr u(curl_url());
  if (!u) return QM_RESULT_IO;
  if (!url || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return QM_RESULT_INVALID;
  // The part is a string allocated by libcurl. The owner frees it on return, so only its presence
  // is reported.
  auto has = [&](CURLUPart part) {
    char* v = nullptr;
    bool present = curl_url_get(u.get(), part, &v, 0) == CURLUE_OK && v;
    qm::curl_string_ptr own(v);
    return present;
  };
  if (has(CURLUPART_USER) || has(CURLUPART_PASSWORD) || has(CURLUPART_FRAGMENT))
    return QM_RESULT_INVALID;
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  qm::curl_string_ptr own_scheme(scheme);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  qm::curl_string_ptr own_host(host);
  if (!scheme || strcmp(scheme, "https") != 0 || !host || !*host) return QM_RESULT_INVALID;
  return QM_RESULT_OK;
}

// Builds engine options that point into the request and the session, so both must stay alive and
// unchanged until the engine returns.
qm_download_status qm_fg_backend_run(qm_foreground_session* s, const qm_foreground_request* request,
                                     qm_download_cancel_fn cancel, void* cancel_arg,
                                     qm_download_result* out) {
  if (!s || !request || !out) return QM_DL_ARGUMENT;
  qm_download_options o;
  memset(&o, 0, sizeof o);
  o.url = request->url;
  o.destination = request->destination;
  // An empty CA file name is passed as null, so the engine is not asked to open a file with an
  // empty name.
  o.ca_file = request->ca_file[0] ? request->ca_file : nullptr;
  if (request->has_expected_sha256) o.expected_sha256 = request->expected_sha256;
  o.integrity = request->integrity == 1 ? QM_INTEGRITY_REFERENCE : QM_INTEGRITY_COMPUTED;
  o.paths[0].interface = s->config.interface;
  o.paths[0].generation = s->config.selected_generation;
  o.paths[0].body_budget_bytes = s->config.path_body_budget_bytes;
  o.path_count = 1;
  o.max_range_count = s->config.max_range_count;
  o.max_object_bytes = s->config.max_object_bytes;
  o.body_budget_bytes = s->config.body_budget_bytes;
  // This is the engine's own limit in seconds. A shorter session deadline takes effect through the
  // cancel callback.
  o.timeout_s = 3600;
  o.ip_family = s->config.ip_family;
  o.cancel = cancel;
  o.cancel_arg = cancel_arg;
  return qm_fg_seams_get().download(&o, out);
}
