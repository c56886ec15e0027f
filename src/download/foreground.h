// Foreground download sessions: the guarded life cycle around one download (version 1, one
// link), around one download over one to four checked links (version 2, plain or automatic),
// and the batch of up to 64 downloads with one worker per link. One session of each kind per
// process. Every call answers a qm_result_code, which the command-line tool uses as its exit
// status.
#pragma once

#include <stdint.h>

#include <atomic>

#include "download/download.h"

// Result of every foreground call.
enum : int32_t {
  QM_RESULT_OK = 0,
  QM_RESULT_INVALID = 2,
  QM_RESULT_UNAVAILABLE = 3,
  QM_RESULT_DENIED = 4,
  QM_RESULT_CONFLICT = 5,
  QM_RESULT_IO = 6,
  QM_RESULT_INTEGRITY = 7,
  QM_RESULT_BUDGET = 8,
  QM_RESULT_TIMEOUT = 9,
  // The value follows the shell convention of 128 plus the signal number, here 2 for SIGINT, so a
  // script sees an interrupted download as it sees a command stopped by Ctrl-C.
  QM_RESULT_INTERRUPTED = 130,
};
// A plain int32_t, not an enum type: the enumerators convert to it without a cast, and it takes
// exactly four bytes in the structs below.
typedef int32_t qm_result_code;

// State of a foreground job.
enum : int32_t {
  QM_FG_ACCEPTED = 0,
  QM_FG_RUNNING = 1,
  QM_FG_SUCCEEDED = 2,
  QM_FG_FAILED = 3,
  QM_FG_CANCELLED = 4,
  QM_FG_COMMIT_UNCERTAIN = 5,
};
typedef int32_t qm_foreground_state;

// Why a run stopped (also the session's stop kind).
enum : uint32_t { QM_CANCEL_NONE = 0, QM_CANCEL_INTERRUPTED = 1, QM_CANCEL_DEADLINE = 2,
                  QM_CANCEL_CLOCK = 3 };
typedef uint32_t qm_cancellation_reason;

// ---- version 1 -------------------------------------------------------------------------------

struct qm_foreground_config {
  uint32_t schema_version;  // 1
  // The no-deadline value has to be tested before any conversion: read as a number, 0xFFFFFFFF ms
  // would be a deadline about 49.7 days away.
  uint32_t timeout_ms;      // 1..3,600,000 or 0xFFFFFFFF (no deadline)
  uint32_t max_range_count;
  char interface[32];
  uint64_t selected_generation;
  uint64_t max_object_bytes;
  uint64_t body_budget_bytes;
  uint64_t path_body_budget_bytes;
  uint32_t ip_family;
};
// Three 4-byte fields and the 32-byte name end at 44, padding moves selected_generation to 48,
// four 8-byte fields reach 80, ip_family ends at 84 and the tail is padded to 88. The check
// catches a changed size, not each changed layout: a new 4-byte field after ip_family would fill
// the tail and still pass.
static_assert(sizeof(qm_foreground_config) == 88);

// The strings lie inside the struct, so copying a request copies them too and leaves no pointer to
// keep alive. With one byte kept for the terminator, the URL has room for 8,192 characters and
// each path for 4,096.
struct qm_foreground_request {
  char url[8193];
  char destination[4097];
  char ca_file[4097];
  uint32_t integrity;  // 0 computed, 1 reference-sha256
  // Needed because the 32 raw bytes of a hash have no pattern that could mean "none given".
  uint8_t has_expected_sha256;
  uint8_t expected_sha256[32];
};
static_assert(sizeof(qm_foreground_request) == 16428);

struct qm_foreground_job {
  uint64_t sequence;
  char job_id[33];
};
static_assert(sizeof(qm_foreground_job) == 48);

// Sixteen bytes and then eight leave no padding, so the bytes of a ticket are exactly its two
// fields.
struct qm_foreground_ticket {
  uint8_t session_id[16];
  uint64_t job_sequence;
};
static_assert(sizeof(qm_foreground_ticket) == 24);

struct qm_foreground_status {
  uint64_t schema_version;
  uint8_t session_id[16];  // with job_sequence: the job's ticket
  uint64_t job_sequence;
  uint64_t controller_revision;
  uint64_t configuration_revision;
  qm_foreground_state state;
  qm_result_code exit_code;
  int32_t engine_status;  // -1 not run, 12 invalid engine result
  qm_cancellation_reason cancellation_reason;
  uint64_t interval_start_ns;
  uint64_t interval_end_ns;
  uint8_t interval_known;
  uint8_t accounting_known;
  uint8_t total_known;
  uint8_t digest_valid;
  uint8_t published;
  uint8_t publication_durable;
  uint64_t total_bytes;
  uint64_t received_body_bytes;
  uint64_t verified_bytes;
  uint64_t committed_bytes;
  uint64_t computed_bytes;
  uint64_t reused_bytes;
  uint64_t checkpointed_bytes;
  uint64_t metadata_bytes;
  uint64_t journal_bytes_written;
  uint64_t buffer_bytes;
  uint64_t selected_generation;
  uint64_t path_body_bytes;
  uint32_t requests;
  uint8_t single_path_fallback;
  uint32_t integrity;
  uint8_t digest[32];
};
// The fields up to interval_end_ns fill 80 bytes; six flags and two bytes of padding put
// total_bytes at 88. Twelve 8-byte counters end at 184, the digest ends at 228, and four bytes of
// tail padding give 232.
static_assert(sizeof(qm_foreground_status) == 232);

// The ticket a status carries, for run, snapshot and cancel.
qm_foreground_ticket qm_foreground_status_ticket(const qm_foreground_status* status);

// Callers hold only a pointer. A job goes through open, submit, run and close in that order: run
// needs a ticket, and qm_foreground_status_ticket takes it from the status that submit fills.
struct qm_foreground_session;

qm_result_code qm_foreground_config_validate(const qm_foreground_config* config);
qm_result_code qm_foreground_open(const qm_foreground_config* config, qm_foreground_session** out);
qm_result_code qm_foreground_check_time(qm_foreground_session* session, uint64_t* left_ns);
uint64_t qm_foreground_deadline_ns(const qm_foreground_session* session);
qm_result_code qm_foreground_submit(qm_foreground_session* session,
                                    const qm_foreground_request* request,
                                    const qm_foreground_job* job, qm_foreground_status* out);
// `stop_flag` may be set by a signal handler or another thread at any time.
qm_result_code qm_foreground_run(qm_foreground_session* session, const qm_foreground_ticket* ticket,
                                 const volatile int* stop_flag, qm_foreground_status* out);
qm_result_code qm_foreground_snapshot(qm_foreground_session* session,
                                      const qm_foreground_ticket* ticket, qm_foreground_status* out);
qm_result_code qm_foreground_cancel(qm_foreground_session* session,
                                    const qm_foreground_ticket* ticket,
                                    const qm_foreground_job* job, qm_foreground_status* out);
qm_result_code qm_foreground_close(qm_foreground_session** session);
// This is the default now_ns entry of the table in foreground_seams.cpp. It must not read the time
// through that table, or the default entry would call itself; code that should follow a replaced
// clock asks the table instead.
uint64_t qm_foreground_now_ns(void);

// Back end shared by both session versions.
bool qm_fg_backend_identity(uint8_t out[16]);
qm_result_code qm_fg_backend_init(void);
void qm_fg_backend_cleanup(void);
qm_result_code qm_fg_backend_validate_url(const char* url);
// Answers with the engine's own status, a different set of numbers from qm_result_code, so it has
// to be translated before it reaches a caller as a result.
qm_download_status qm_fg_backend_run(qm_foreground_session* session,
                                     const qm_foreground_request* request,
                                     qm_download_cancel_fn cancel, void* cancel_arg,
                                     qm_download_result* out);

// ---- version 2 -------------------------------------------------------------------------------

struct qm_foreground_v2_path {
  char interface[32];
  uint64_t body_budget_bytes;
  uint8_t cellular;
  uint8_t cellular_allowed;
};
static_assert(sizeof(qm_foreground_v2_path) == 48);

struct qm_foreground_v2_config {
  uint32_t schema_version;  // 2
  uint32_t timeout_ms;
  uint32_t max_range_count;
  uint32_t max_active_ranges;
  // How many entries of `paths` are in use, one to four. Loops over the paths have to stop here,
  // and a larger count would run past the fixed array.
  uint64_t path_count;
  qm_foreground_v2_path paths[4];
  uint64_t max_object_bytes;
  uint64_t body_budget_bytes;
  uint32_t ip_family;
};
// Four 4-byte fields and path_count take 24 bytes, four paths of 48 reach 216, two 8-byte limits
// reach 232, and ip_family with its padding ends at 240.
static_assert(sizeof(qm_foreground_v2_config) == 240);

struct qm_foreground_v2_snapshot {
  uint32_t schema_version;  // 2
  uint64_t revision;
  uint64_t start_ns;
  uint64_t end_ns;
  qm_foreground_state state;
  qm_result_code result;
  int32_t engine_status;
  int32_t phase;
  uint8_t stale_path;
  uint8_t accounting_known;
  uint8_t total_known;
  uint8_t digest_valid;
  uint8_t durable;
  uint8_t single_path_fallback;
  uint64_t path_count;
  uint64_t total_bytes;
  uint64_t body_bytes;
  uint64_t assembled_bytes;
  uint64_t hashed_bytes;
  uint64_t computed_bytes;
  uint64_t verified_bytes;
  uint64_t committed_bytes;
  // The arrays from here to interface_index are parallel: index i means the same path in each.
  // With a path_count of 2, only entries 0 and 1 describe a path.
  uint64_t body[4];
  uint64_t assembled[4];
  uint64_t generation[4];
  uint64_t completed_ranges[4];
  uint32_t interface_index[4];
  uint8_t digest[32];
};
// This struct is embedded in qm_auto_snapshot, so a change of its size has to be carried into that
// struct's check and struct_size as well.
static_assert(sizeof(qm_foreground_v2_snapshot) == 296);

struct qm_foreground_auto_options {
  uint64_t struct_size;     // 232
  uint32_t schema_version;  // 1
  uint32_t max_streams;
  uint32_t use_priors;
  uint64_t memory_policy;
  uint32_t transport_explicit;
  uint32_t http2;
  qm_auto_prior priors[4];
};
// The fields before `priors` take 40 bytes, which leaves 192 for four priors of 48. A change to
// qm_auto_prior in the engine's header therefore stops the build here.
static_assert(sizeof(qm_foreground_auto_options) == 232);

// The first failing request of an automatic run, as the auto snapshot reports it.
struct qm_auto_failure {
  uint32_t reason;
  uint32_t origin_rate_limited;
  // Zero could not stand for "none", since it is libcurl's code for success.
  int32_t curl_code;  // -1 when none
  int64_t http_status;
  uint64_t lane;
  uint64_t first_cell;
  uint64_t cells;
  uint64_t start;
  uint64_t length;
  uint64_t received;
};
static_assert(sizeof(qm_auto_failure) == 72);

struct qm_auto_snapshot {
  // Kept at offset 0, so the size can be checked before anything relies on the rest of the layout.
  uint64_t struct_size;     // 664
  uint32_t schema_version;  // 1
  qm_foreground_v2_snapshot snapshot;
  uint32_t automatic_known;
  uint32_t source_limit_known;
  uint32_t effective_source_cap;
  uint32_t requested_global;
  uint32_t admitted_highwater;
  uint32_t transitions;
  uint32_t rollbacks;
  uint32_t requested_depth[4];
  uint32_t path_peak_streams[4];
  uint64_t response_body_lease_highwater_bytes;
  uint32_t accepted_highwater_known;
  uint32_t accepted_highwater;
  uint32_t runtime_http2_supported;
  qm_transport_observation transport[4];
  qm_auto_failure failure;
};
static_assert(sizeof(qm_auto_snapshot) == 664);

// Returns nothing, so a receiver cannot end the run through it; that takes the stop flag or stop
// byte given to the run. `context` is the publish_context of the same call.
typedef void (*qm_foreground_publish_fn)(void* context, const qm_foreground_v2_snapshot* snapshot);

struct qm_foreground_v2_session;

qm_result_code qm_foreground_v2_open(const qm_foreground_v2_config* config,
                                     qm_foreground_v2_session** out);
// Opens the same session type as the plain call, with the automatic options added; the session's
// auto_mode field tells the two apart.
qm_result_code qm_foreground_v2_open_auto(const qm_foreground_v2_config* config,
                                          const qm_foreground_auto_options* options,
                                          qm_foreground_v2_session** out);
qm_result_code qm_foreground_v2_run(qm_foreground_v2_session* session,
                                    const qm_foreground_request* request,
                                    const volatile int* stop_flag, qm_foreground_publish_fn publish,
                                    void* publish_context, qm_foreground_v2_snapshot* out);
// Differs from qm_foreground_v2_run in how a stop is asked for: here only a byte of exactly 1
// counts, while the flag there stops on anything but zero. A stored 2 would stop that run but not
// this one.
qm_result_code qm_foreground_v2_run_atomic(qm_foreground_v2_session* session,
                                           const qm_foreground_request* request,
                                           const std::atomic<uint8_t>* stop_byte,
                                           qm_foreground_publish_fn publish, void* publish_context,
                                           qm_foreground_v2_snapshot* out);
qm_result_code qm_foreground_v2_auto_snapshot(qm_foreground_v2_session* session,
                                              qm_auto_snapshot* inout);
// Takes no publish callback, and one stop flag covers all items, so raising it asks the whole
// batch to stop. A full batch of 64 requests is about 1 MB, too much for a small thread stack.
qm_result_code qm_foreground_v2_run_auto_batch(qm_foreground_v2_session* session,
                                               const qm_foreground_request* items, uint64_t count,
                                               const volatile int* stop_flag,
                                               qm_auto_snapshot* out);
qm_result_code qm_foreground_v2_check_time(qm_foreground_v2_session* session, uint64_t* left_ns);
qm_result_code qm_foreground_v2_close(qm_foreground_v2_session** session);

// The three callbacks share `arg`; the session's own callbacks expect it to be the session.
// `generations` is really a pointer, so the compiler does not check that four entries are there.
// qm_fg_v2_map turns the returned status into a result code, using the session's stop code too.
qm_download_status qm_fg_v2_backend_run(const qm_foreground_v2_config* config,
                                        const qm_foreground_request* request,
                                        const uint64_t generations[4],
                                        qm_download_cancel_fn cancel,
                                        qm_download_path_allowed_fn path_allowed,
                                        qm_download_progress_fn progress, void* arg,
                                        qm_download_result_v2* out);
qm_download_status qm_fg_v2_backend_auto_run(const qm_foreground_v2_config* config,
                                             const qm_foreground_auto_options* options,
                                             const qm_foreground_request* request,
                                             const uint64_t generations[4],
                                             qm_download_cancel_fn cancel,
                                             qm_download_path_allowed_fn path_allowed,
                                             qm_download_progress_fn progress, void* arg,
                                             qm_download_auto_result* out);
// Runs a batch's items with one worker per path; `statuses` receives each item's engine status.
qm_download_status qm_fg_v2_backend_auto_batch(const qm_foreground_v2_config* config,
                                               const qm_foreground_auto_options* auto_options,
                                               const qm_foreground_request* items, uint64_t count,
                                               const uint64_t generations[4],
                                               qm_download_cancel_fn cancel,
                                               qm_download_path_allowed_fn path_allowed,
                                               qm_foreground_v2_session* session,
                                               qm_download_auto_result* results, int32_t* statuses);
