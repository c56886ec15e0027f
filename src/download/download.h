// The download engine's public face: versioned option and result records and the entry points
// that fetch one HTTP(S) object over one to four network paths into a file published under its
// destination name only when it is complete (and verified where asked).
//
// Every entry point runs the whole download on the calling thread; every callback is called on
// that thread and never after the entry point returned.
#pragma once

#include <curl/curl.h>
#include <stdint.h>

// Statuses answered by every entry point (qm_download_status_name gives their names).
enum : uint32_t {
  QM_DL_OK = 0,
  QM_DL_ARGUMENT = 1,
  QM_DL_NETWORK = 2,
  QM_DL_PROTOCOL = 3,
  QM_DL_BUDGET = 4,
  QM_DL_CANCELLED = 5,
  QM_DL_INTEGRITY = 6,
  QM_DL_IO = 7,
  QM_DL_EXISTS = 8,
  QM_DL_RESTART_REQUIRED = 9,
  QM_DL_RESUME_BUSY = 10,
  QM_DL_COMMIT_UNCERTAIN = 11,
};
typedef uint32_t qm_download_status;

// Integrity modes (options) and outcomes (result).
enum : uint32_t { QM_INTEGRITY_REFERENCE = 0, QM_INTEGRITY_COMPUTED = 1, QM_INTEGRITY_ORIGIN = 2 };
typedef uint32_t qm_integrity_mode;
enum : uint32_t { QM_OUTCOME_NONE = 0, QM_OUTCOME_COMPUTED = 1, QM_OUTCOME_REFERENCE = 2 };
typedef uint32_t qm_integrity_outcome;

// Phases reported through the version-2 result.
enum : uint32_t {
  QM_PHASE_NONE = 0,
  QM_PHASE_START = 1,
  QM_PHASE_TRANSFER = 2,
  QM_PHASE_HASHING = 3,
  QM_PHASE_PUBLISHING = 4,
  QM_PHASE_FINISHED = 5,
};
typedef uint32_t qm_download_phase;

struct qm_download_result_v2;

typedef int (*qm_download_cancel_fn)(void* arg);
typedef void (*qm_download_progress_fn)(void* arg, const qm_download_result_v2* copy);
typedef int (*qm_download_path_allowed_fn)(void* arg, uint64_t path_index, uint64_t generation);
typedef int (*qm_download_prereq_fn)(void* clientp, char* conn_primary_ip, char* conn_local_ip,
                                     int conn_primary_port, int conn_local_port);

struct qm_download_path {
  const char* interface;       // interface name, or "*" for no binding
  uint64_t generation;         // observed interface generation, non-zero
  uint64_t body_budget_bytes;  // most body bytes this path may receive, non-zero
};
static_assert(sizeof(qm_download_path) == 24);

struct qm_download_options {
  const char* url;
  const char* destination;
  const char* ca_file;
  const char* resume_dir;
  uint64_t resume_generation;
  const uint8_t* expected_sha256;  // 32 bytes
  qm_integrity_mode integrity;
  qm_download_path paths[4];
  uint64_t path_count;
  uint32_t max_range_count;
  uint64_t max_object_bytes;
  uint64_t body_budget_bytes;
  uint32_t timeout_s;
  uint32_t ip_family;
  uint32_t allow_loopback_http;
  qm_download_cancel_fn cancel;
  void* cancel_arg;
  qm_download_prereq_fn prereq;
  uint32_t max_redirects;
};
static_assert(sizeof(qm_download_options) == 232);

struct qm_download_result {
  uint64_t received_body_bytes;
  uint64_t verified_bytes;
  uint64_t committed_bytes;
  qm_integrity_outcome integrity;
  uint8_t digest[32];
  uint32_t digest_valid;
  uint64_t computed_bytes;
  uint64_t total_bytes;
  uint32_t total_known;
  uint64_t reused_bytes;
  uint64_t checkpointed_bytes;
  uint64_t metadata_bytes;
  uint64_t journal_bytes_written;
  uint64_t buffer_bytes;
  uint32_t durable;
  uint64_t path_body_bytes[4];
  uint64_t path_generation[4];
  char local_address[4][64];
  char remote_address[4][64];
  uint32_t requests;
  uint32_t single_path_fallback;
};
static_assert(sizeof(qm_download_result) == 720);

struct qm_download_options_v2 {
  uint64_t struct_size;  // 288
  uint32_t version;      // 2
  qm_download_options base;
  uint32_t max_active_ranges;
  qm_download_progress_fn progress;
  void* progress_arg;
  qm_download_path_allowed_fn path_allowed;
  void* path_allowed_arg;
};
static_assert(sizeof(qm_download_options_v2) == 288);

struct qm_download_result_v2 {
  uint64_t struct_size;  // 888
  uint32_t version;      // 2
  qm_download_result base;
  uint64_t assembled_bytes;
  uint64_t hashed_bytes;
  uint64_t path_assembled_bytes[4];
  uint64_t completed_ranges[4];
  uint64_t busy_ns[4];
  double rate_bps[4];
  qm_download_phase phase;
  uint32_t last_path;  // all ones before the first request
};
static_assert(sizeof(qm_download_result_v2) == 888);

struct qm_download_options_v3 {
  uint64_t struct_size;  // 320
  uint32_t version;      // 3
  qm_download_options_v2 base;
  uint32_t max_active_ranges;
  uint32_t depth;
  uint64_t memory_budget;
};
static_assert(sizeof(qm_download_options_v3) == 320);

// The first failing request of a run.
enum : uint32_t {
  QM_FAIL_NONE = 0,
  QM_FAIL_OWN_STATUS = 1,  // the engine's own decision (an address the caller refused, say)
  QM_FAIL_HEADER = 2,
  QM_FAIL_TRANSFER = 3,
  QM_FAIL_HTTP_STATUS = 4,
  QM_FAIL_VALIDATOR = 5,
  QM_FAIL_RANGE = 6,
};
struct qm_download_failure {
  uint32_t reason;
  int64_t http_status;
  int32_t curl_code;  // -1 when not known
  uint32_t origin_rate_limited;
  uint64_t lane;
  uint64_t first_cell;
  uint64_t cells;
  uint64_t start;
  uint64_t length;
  uint64_t received;
};
static_assert(sizeof(qm_download_failure) == 72);

struct qm_download_result_v3 {
  uint64_t struct_size;  // 976
  uint32_t version;      // 3
  qm_download_result_v2 base;
  qm_download_failure failure;
};
static_assert(sizeof(qm_download_result_v3) == 976);

struct qm_transport_observation {
  uint64_t http1_requests;
  uint64_t http2_requests;
  uint64_t other_requests;
  uint64_t new_connections;
  uint64_t observed_requests;
  uint32_t known;
};
static_assert(sizeof(qm_transport_observation) == 48);

struct qm_download_transport_options {
  uint64_t struct_size;  // 344
  uint32_t version;      // 4
  qm_download_options_v3 base;
  uint32_t transport;  // 0 HTTP/1.1, 1 HTTP/2
};
static_assert(sizeof(qm_download_transport_options) == 344);

struct qm_download_transport_result {
  uint64_t struct_size;  // 1192
  uint32_t version;      // 4
  qm_download_result_v3 base;
  uint32_t http2_supported;
  qm_transport_observation transport[4];
};
static_assert(sizeof(qm_download_transport_result) == 1192);

// One earlier measurement of a path (automatic mode).
struct qm_auto_prior {
  uint64_t generation;  // 0: no prior
  uint64_t bytes;
  uint64_t duration_ns;
  uint64_t age_ns;
  uint32_t streams;
  double rate;
};
static_assert(sizeof(qm_auto_prior) == 48);

struct qm_download_auto_options {
  uint64_t struct_size;  // 520
  uint32_t version;      // 5
  qm_download_options_v2 base;
  uint32_t max_streams;
  uint32_t use_priors;
  uint64_t memory_policy;
  uint32_t transport_explicit;
  uint32_t http2;
  qm_auto_prior priors[4];
};
static_assert(sizeof(qm_download_auto_options) == 520);

struct qm_download_auto_result {
  uint64_t struct_size;  // 1264
  uint32_t version;      // 5
  qm_download_result_v3 base;
  uint32_t effective_source_cap;
  uint32_t source_limit_known;
  uint32_t requested_global;
  uint32_t admitted_highwater;
  uint32_t requested_depth[4];
  uint32_t path_peak_streams[4];
  uint32_t transitions;
  uint32_t rollbacks;
  uint64_t response_body_lease_highwater_bytes;
  uint32_t accepted_highwater_known;
  uint32_t accepted_highwater;
  qm_transport_observation transport[4];
  uint32_t runtime_http2_supported;
};
static_assert(sizeof(qm_download_auto_result) == 1264);

// Opaque: keeps per-path connections and warm-start figures between automatic runs.
struct qm_download_auto_session;

qm_download_status qm_download(const qm_download_options* options, qm_download_result* result);
qm_download_status qm_download_v2(const qm_download_options_v2* options,
                                  qm_download_result_v2* result);
qm_download_status qm_download_v3(const qm_download_options_v3* options,
                                  qm_download_result_v3* result);
qm_download_status qm_download_transport(const qm_download_transport_options* options,
                                         qm_download_transport_result* result);
qm_download_status qm_download_auto(const qm_download_auto_options* options,
                                    qm_download_auto_result* result);
qm_download_auto_session* qm_download_auto_session_create(int prefer_http2);
void qm_download_auto_session_destroy(qm_download_auto_session* session);
qm_download_status qm_download_auto_session_run(qm_download_auto_session* session,
                                                const qm_download_auto_options* options,
                                                qm_download_auto_result* result);
// The first failed request of the last qm_download_v2 call on this thread, as a version-3
// result reports it (reason QM_FAIL_NONE and curl_code -1 when none failed), so that its caller
// can tell a server that was never reached from one that answered wrongly. Taking it clears it.
void qm_download_failure_take(qm_download_failure* out);
// The file a run could not write and the system's error for it.
struct qm_download_disk_failure {
  char file[256];  // the destination's last component (cut to 255 bytes)
  int error;       // an errno value; 0: none
};
// When the last run on this thread ended "io" or "commit_uncertain" because a write to the
// disk failed (a write, a flush, a file or name made, or a space check that found too little
// room: ENOSPC), fills `out` (may be null) and returns true; else false. Taking it clears it.
bool qm_download_disk_failure_take(qm_download_disk_failure* out);
// Words a file that could not be written as every writer names one: "could not write FILE:
// CAUSE", CAUSE being the system's text for `error`; characters of FILE that could steer a
// terminal are escaped. Cut to `size`; empty when `error` is 0.
void qm_download_disk_failure_words(const char* file, int error, char* out, size_t size);
// What the resume directory `name` in the open folder `parent` holds, without taking it up:
// the bytes its checkpoint records as stored and the object's size. False (outputs unchanged)
// when there is no private checkpoint of a journal format there.
bool qm_download_resume_progress_at(int parent, const char* name, uint64_t* bytes,
                                    uint64_t* total);
// Removes a resume directory and its known files. 0 (removed, or nothing there), 1 (malformed
// path), 7 (not a private directory, unexpected content, a failed removal), 10 (in use).
qm_download_status qm_download_resume_discard(const char* path);
// The same for the directory `name` (one component) in the open directory `parent`: a caller
// that keeps its folder pinned removes what is in that folder, wherever its path now leads.
qm_download_status qm_download_resume_discard_at(int parent, const char* name);
// Name of a status ("ok" ... "commit_uncertain"); "unknown" above 11. Never null.
const char* qm_download_status_name(uint32_t status);
// Called with the path of every staging directory a download on this thread is about to make,
// before the directory exists, so that its caller can note it as its own (and remove it after
// a crash). Non-zero refuses the name: the run ends with status 7. Per thread; null removes it.
typedef int (*qm_download_staging_fn)(void* arg, const char* path);
void qm_download_set_staging_hook(qm_download_staging_fn hook, void* arg);
// The 32 lower-case hexadecimal digits (and a NUL) of a staging directory's path
// ".../.qm-stage-<32 hex>", as downloads name them; false for any other path.
bool qm_download_stage_name(const char* path, char out[33]);
// 1 when the HTTP library offers HTTP/2.
int qm_download_http2_supported(void);
