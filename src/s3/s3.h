// The S3 engine's public face: the records an upload crosses the boundary with, the SigV4
// signer, the credentials file and keyring profile store, the single signed request, the upload
// journal's location, and the resumable multipart upload and its abort.
//
// Every entry point blocks the calling thread, prints nothing and returns a status; every
// callback runs on the calling thread. Secrets never leave a qm_s3_creds record, the file or
// keyring item they came from and short-lived buffers that are wiped before release.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// ---- Statuses -------------------------------------------------------------------------------

// Status of every upload-side call (qm_s3_status_name gives the names).
enum : int {
  QM_S3_OK = 0,                // uploaded (or aborted) and the journal removed
  QM_S3_INVALID = 1,           // the job breaks a rule, or the journal is not private or not ours
  QM_S3_IO = 2,                // source unreadable or not a regular file; journal not writable
  QM_S3_NOMEM = 3,
  QM_S3_HTTP = 4,              // a permanent HTTP failure
  QM_S3_RETRY_EXHAUSTED = 5,   // a retryable failure persisted through all attempts
  QM_S3_BUDGET = 6,            // the byte budget would be exceeded
  QM_S3_CANCELLED = 7,         // the cancel flag was set; the upload was aborted on the server
  QM_S3_SOURCE_CHANGED = 8,
  QM_S3_RESTART_REQUIRED = 9,  // journal unusable, or its upload gone and the object unconfirmed
  QM_S3_PROTOCOL = 10,         // an answer that does not read as expected
  QM_S3_BUSY = 11,             // another process holds the journal
  QM_S3_PAUSED = 12,           // the pause flag was set; the journal stays for resuming
};
typedef int qm_s3_status;

// "ok", "invalid", "io", ... for 0 to 12; "?" for any other value.
const char* qm_s3_status_name(int status);

// Status of the keyring profile store (qm_s3_store_status_name gives the names).
enum : int {
  QM_S3_STORE_OK = 0,
  QM_S3_STORE_NOT_FOUND = 1,    // no item for this service and profile
  QM_S3_STORE_UNAVAILABLE = 2,  // no session bus or no Secret Service on it
  QM_S3_STORE_INVALID = 3,      // bad profile name or record, or item data that does not decode
  QM_S3_STORE_DENIED = 4,       // locked collection, or an unlock prompt dismissed or impossible
  QM_S3_STORE_ERROR = 5,        // any other keyring or memory failure
};
typedef int qm_s3_store_status;

// "ok", "not_found", "unavailable", "invalid", "denied", "error"; "?" for any other value.
const char* qm_s3_store_status_name(int status);

// Part sizes an upload accepts, and the keyring service used when a caller names none.
enum : uint64_t { QM_S3_PART_SIZE_MIN = 5242880, QM_S3_PART_SIZE_MAX = 67108864 };
#define QM_S3_DEFAULT_SERVICE "com.quaymarten.s3"

// ---- Records --------------------------------------------------------------------------------

// Credentials of one upload. Loaded only when both keys are non-empty; an empty session token
// means none. Every holder wipes it with qm_s3_creds_wipe after use.
struct qm_s3_creds {
  char access_key[128];      // 1 to 127 bytes
  char secret_key[128];      // 1 to 127 bytes
  char session_token[2048];  // up to 2,047 bytes
};
static_assert(sizeof(qm_s3_creds) == 2304);

// Bytes of the source known to be uploaded (at most total) and the source size.
typedef void (*qm_s3_progress_fn)(void* ctx, uint64_t done, uint64_t total);
// The 1-based number of the part just acknowledged.
typedef void (*qm_s3_part_fn)(void* ctx, uint32_t part_number);
// S3 has granted an upload id; called before it is journalled.
typedef void (*qm_s3_upload_id_fn)(void* ctx);
// Seconds since the epoch, the time requests are signed with.
typedef int64_t (*qm_s3_clock_fn)(void);

// One upload or abort. Every pointer is borrowed for the duration of the call.
struct qm_s3_job {
  const char* endpoint;      // "https://" or "http://" (loopback only) and an authority
  const char* region;        // signing region
  const char* bucket;        // 3 to 63 of a-z 0-9 - . ; not starting or ending in - or .
  const char* key;           // 1 to 1,024 bytes, none below 0x20, no 0x7F
  const qm_s3_creds* creds;
  const char* source_path;   // the local file to upload
  const char* journal_path;  // normally from qm_s3_journal_path
  uint64_t part_size;        // 5 MiB to 64 MiB
  uint64_t budget_bytes;     // body bytes of part uploads over the journal's life; 0: no limit
  uint32_t max_attempts;     // per request; 0 means 3
  uint32_t retry_base_ms;    // first back-off delay; 0 means 200
  uint32_t timeout_s;        // 0 means 120: whole-request limit, and for part uploads the time
                             // the transfer may stay under 1,024 bytes/s
  const char* ca_file;       // CA bundle for TLS verification, or null
  // Flags another thread may set at any time; read before each part and request attempt and in
  // every transfer progress tick.
  const std::atomic<uint8_t>* cancel;  // non-zero: stop and abort the upload on the server
  const std::atomic<uint8_t>* pause;   // non-zero: stop and keep the journal for resuming
  const char* interface;     // network interface to send through, or null
  qm_s3_progress_fn progress;
  void* progress_ctx;
  qm_s3_part_fn on_part;
  void* hook_ctx;            // first argument of on_part and on_upload_id
  qm_s3_upload_id_fn on_upload_id;
  qm_s3_clock_fn clock;      // null: the system clock
};

// The outcome of an upload or abort, zeroed when the job opens.
struct qm_s3_result {
  uint64_t bytes_sent;       // part-attempt body bytes over the journal's life
  uint64_t retries;          // repeated attempts made by this call
  uint32_t part_count;
  uint32_t parts_uploaded;   // by this call
  uint32_t parts_reused;     // uploaded earlier and confirmed by the server
  uint32_t orphans_aborted;
  int64_t last_http;         // status of the last request, 0 when none arrived
  uint8_t abort_attempted;
  uint8_t aborted;           // the upload is known to be aborted on the server
  uint8_t resumed;           // an existing journal was taken up
  // The finished object's ETag. Also set when a run ends with another status after it found
  // the object at the key to be the file's while its own upload was left on the server and
  // could not be aborted (the journal stays so that a later run or an abort removes it).
  char etag[160];
  // With such an etag: whether the upload is still on the server is not known (the listing
  // that would tell failed as well as the abort); the completion may have taken it with it.
  uint8_t leftover_unknown;
  // With status "io" after the journal could not be written: the system's error (errno) of the
  // first write, flush or name that failed; 0 otherwise.
  int journal_error;
};

// ---- Signing and wiping ---------------------------------------------------------------------

struct qm_sigv4_header {
  const char* name;   // 1 to 63 bytes of 0x21-0x7E, no ':'
  const char* value;  // spaces and tabs allowed, never CR or LF
};

struct qm_sigv4_request {
  const char* region;
  const char* service;         // "s3"
  const char* amz_date;        // "YYYYMMDDTHHMMSSZ"
  const char* method;          // upper-case letters
  const char* path;            // unencoded, starting with '/'
  const char* raw_query;       // without '?'; null or empty: none
  const qm_sigv4_header* headers;
  uint64_t header_count;       // 1 to 32; must hold host and x-amz-date
  const char* payload_sha256;  // 64 lower-case hex digits or "UNSIGNED-PAYLOAD"
};

// Optional copies of the canonical request and the string to sign, for inspection.
struct qm_sigv4_trace {
  char* canonical;
  size_t canonical_size;
  char* string_to_sign;
  size_t string_to_sign_size;
};

// Computes the Authorization header value into out (out_size at least 64). 0 or -1; after a
// failure out holds an empty text, or zeroes when the value did not fit.
int qm_sigv4_authorization(const qm_s3_creds* creds, const qm_sigv4_request* request, char* out,
                           size_t out_size, qm_sigv4_trace* trace);
// 64 lower-case hex digits and a NUL into out (65 bytes).
void qm_sha256_hex(const void* data, size_t length, char out[65]);
// Zeroes memory in a way the compiler keeps; null or 0 does nothing.
void qm_wipe(void* buffer, size_t length);
void qm_s3_creds_wipe(qm_s3_creds* creds);

// ---- Credentials file, credentials text and keyring profiles --------------------------------

// Loads a private credentials file (regular, owner only, at most 4,096 bytes, no symbolic
// link). 0 loaded; 1 bad arguments, a broken rule, a malformed file or a missing key; 2 the
// file cannot be opened. The record is zeroed first and wiped on failure.
int qm_s3_creds_load_file(const char* path, qm_s3_creds* creds);
// Writes "access_key=..\nsecret_key=..\n[session_token=..\n]"; returns its length, or 0 (out
// wiped when it did not fit) for a missing key or a field holding CR or LF.
size_t qm_s3_creds_encode(const qm_s3_creds* creds, char* out, size_t out_size);
// Reads keyring item data; true when both keys were read. A name given twice fails.
bool qm_s3_creds_decode(const void* bytes, size_t length, qm_s3_creds* creds);
// 1 to 64 of A-Z a-z 0-9 . _ - , not starting with '.' or '-'.
bool qm_s3_profile_valid(const char* name);

// The keyring profile store (Secret Service). service null means "com.quaymarten.s3".
bool qm_s3_store_available(void);
qm_s3_store_status qm_s3_store_get(const char* service, const char* profile, qm_s3_creds* creds);
qm_s3_store_status qm_s3_store_set(const char* service, const char* profile,
                                   const qm_s3_creds* creds);
qm_s3_store_status qm_s3_store_delete(const char* service, const char* profile);

// ---- Requests, journal and uploads ----------------------------------------------------------

// One signed request without retries. key null: the job's key; "" a bucket-level request.
// 0 when any HTTP status arrived (*status_out holds it), 4 when none did, 1 for a bad job,
// 7 cancelled, 3 no memory. The response body (NUL-terminated, at most capacity - 1 bytes) goes
// to response, or is discarded when it is null.
qm_s3_status qm_s3_request(const qm_s3_job* job, const char* method, const char* key,
                           const char* query, const void* body, size_t body_length,
                           long* status_out, char* response, size_t response_capacity,
                           size_t* response_length_out);

// The per-user state folder (qm_platform_state_dir): QUAYMARTEN_STATE_DIR when absolute, else
// $XDG_STATE_HOME/quaymarten, else ~/.local/state/quaymarten.
bool qm_s3_state_dir(char* out, size_t out_size);
// The journal path "<base>/uploads/<24 hex>.journal" for this endpoint, bucket, key and source;
// base null means qm_s3_state_dir. Creates the uploads folder (mode 0700).
bool qm_s3_journal_path(const char* base, const char* endpoint, const char* bucket,
                        const char* key, const char* source_path, char* out, size_t out_size);

// Uploads job->source_path as a multipart upload, resuming from the journal when there is one.
// result may be null.
qm_s3_status qm_s3_upload(const qm_s3_job* job, qm_s3_result* result);
// Aborts the journal's upload (and the orphans of its intent) and removes the journal; 0 also
// when there is no journal. result may be null.
qm_s3_status qm_s3_abort(const qm_s3_job* job, qm_s3_result* result);
