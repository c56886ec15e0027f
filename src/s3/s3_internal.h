// Internal pieces of the S3 engine shared between its files, its tests and its fuzz targets.
#pragma once

#include <string.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "s3/s3.h"

namespace qm::s3 {

// An append buffer with an overflow flag: an append that does not fit (with its NUL) sets the
// flag and changes nothing.
struct abuf {
  char* p;
  size_t cap;
  size_t len = 0;
  bool over = false;
  void puts_(const char* s, size_t n);
  void puts_(const char* s) { puts_(s, strlen(s)); }
  void putc_(char c) { puts_(&c, 1); }
};

bool unreserved(unsigned char c);
// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (and '/' when keep_slash).
void enc(abuf& b, const char* s, size_t n, bool keep_slash);
int hexval(unsigned char c);

// Signer canonicalisation, exposed for the fuzz targets.
bool canon_value(const char* v, char* out, size_t cap);
bool canonical_query(const char* raw, abuf& out, size_t* count_out);
bool canonical_headers(const qm_sigv4_header* headers, size_t count, const char* amz_date,
                       abuf& lines, abuf& signed_list);

// The lines of a credentials file into the record: 0, or 1 for a malformed text or a missing
// key (the caller wipes the record then).
int creds_parse_file_text(const char* buf, size_t len, qm_s3_creds* creds);

// ---- Request layer --------------------------------------------------------------------------

// Outcome of one request or of the retry loop.
enum class outcome : int {
  ok = 0,
  retryable = 1,
  permanent = 2,
  cancelled = 3,
  nomem = 4,
  budget = 5,
  paused = 6,
  io = 7,  // the journal could not be written: keep everything for a later run
  changed = 8,  // a part read back for a retry differs from what was hashed: the source changed
};
qm_s3_status outcome_status(outcome o);

struct part {
  uint64_t size;
  char sha256[65];
  char etag[128];
  uint8_t done;
};

struct response {
  char* body = nullptr;  // null: discard
  uint64_t length = 0;
  uint64_t capacity = 0;
  uint8_t truncated = 0;
  char etag[128] = {};
  int64_t content_length = -1;
  int64_t date = 0;
  void reset();
};

// The context of one open upload or abort job.
struct ctx {
  const qm_s3_job* job = nullptr;
  qm_s3_result* result = nullptr;
  char scheme[8] = {};
  char host[300] = {};
  int source_fd = -1;
  struct stat source_stat = {};
  uint64_t total = 0;
  uint64_t part_count = 0;
  part* parts = nullptr;
  char upload_id[512] = {};
  int journal_fd = -1;
  // The journal's folder, walked to once for the job under the path rules, and the journal's
  // name in it: publication, removal and flushes work relative to the folder, never by path.
  int journal_dir = -1;
  std::string journal_name;
  uint8_t intent_journal = 0;
  int64_t intent_time = 0;
  std::vector<std::string> excluded;
  // Server times at which this journal's intent tried to initiate an upload ("I" lines).
  std::vector<int64_t> initiations;
  uint8_t in_part = 0;
  uint64_t progress_base = 0;
  int64_t last_report_ms = 0;
  // The server's clock as last seen in a Date header, and the monotonic time it was seen at.
  int64_t server_date = 0;
  int64_t server_date_ms = 0;
  // Read-ahead: once the part in flight has been handed to the socket in full, the next part to
  // send is read and hashed into the part buffer while the server still works on the current
  // one. The buffer is then "clobbered": a retry of the part in flight reads it back first.
  static constexpr uint64_t kNoPart = UINT64_MAX;
  char* part_buffer = nullptr;
  uint64_t inflight = 0;        // index of the part being sent
  uint64_t next_part = kNoPart;  // index of the part to read ahead, kNoPart for none
  uint64_t ahead = kNoPart;      // index of the part the buffer holds read ahead, or kNoPart
  char ahead_sha256[65] = {};
  uint8_t clobbered = 0;
};

bool parse_endpoint(const char* endpoint, char* scheme_out, char* host_out);
bool xml_next(const char* text, size_t length, size_t* cursor, const char* element, char* out,
              size_t out_size);
// One header line for a response record (the callback's parser).
void parse_header_line(const char* line, size_t n, response* r);
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
// Seconds since the epoch of an HTTP Date value, 0 when unreadable.
int64_t parse_http_date(const char* value);

bool valid_bucket(const char* b);
bool valid_key(const char* k);
uint32_t timeout_s(const qm_s3_job* j);
uint32_t attempts(const qm_s3_job* j);
bool flag_set(const std::atomic<uint8_t>* f);
// The pause before retry number index + 1: retry_base_ms (200 when 0, at least min_base_ms)
// doubled index times, at most six times.
int64_t backoff_ms(const qm_s3_job* j, uint32_t index, int64_t min_base_ms = 0);

outcome http(ctx* c, const char* method, const char* key, const char* query, const void* body,
             size_t body_length, long* status_out, response* resp, bool part_upload = false,
             const char* body_sha256 = nullptr);
// body_sha256, when given, is the body's SHA-256 in hexadecimal, already taken by the caller;
// min_base_ms raises the back-off series of this request (see backoff_ms).
outcome http_retry_n(ctx* c, const char* method, const char* key, const char* query,
                     const void* body, size_t body_length, long* status_out, response* resp,
                     bool counted, uint32_t attempts, const char* body_sha256 = nullptr,
                     int64_t min_base_ms = 0);
// The server's time now, from the last Date seen plus the monotonic time since; 0 when unknown.
int64_t server_now(const ctx* c);

// Monotonic milliseconds and sleeping, replaceable by tests (null restores the real ones).
int64_t now_ms();
void sleep_ms(int64_t ms);
using now_ms_fn = int64_t (*)();
using sleep_ms_fn = void (*)(int64_t ms);
void set_time_hooks(now_ms_fn now, sleep_ms_fn sleep);

// ---- Journal --------------------------------------------------------------------------------

bool pct(const char* bytes, size_t length, char* out, size_t out_size);
bool unpct(const char* text, char* out, size_t out_size);
// The journal at `path` (its folder walked to under the path rules, its own name never
// followed): a descriptor, -1 when there is none, -2 when it is not a private file of ours.
int open_journal_existing(const char* path);
// The same for the job's journal, in the folder the context holds (walked to once).
int open_journal(ctx* c);
qm_s3_status load_journal(ctx* c, bool abort_mode);
// Loads journal text already in memory (what load_journal does after reading the file).
qm_s3_status parse_journal(ctx* c, const char* text, size_t len, bool abort_mode);
qm_s3_status publish_intent(ctx* c);
bool jwrite(ctx* c, const char* line);
// Keeps the system's error of a journal write that failed (the first of the call) in the
// result, for the caller to name.
void note_journal_error(ctx* c, int error);
void remove_journal(ctx* c);
bool id_line(char kind, const char* id, char* out, size_t out_size);
qm_s3_status add_excl(ctx* c, const char* id);

// ---- Upload ---------------------------------------------------------------------------------

// Reads the next part ahead into the part buffer (called once the body in flight is sent).
void read_ahead(ctx* c);
// Puts the part in flight back into a clobbered part buffer: ok, io (unreadable) or changed.
outcome restore_inflight(ctx* c, const char* sha256);

// ---- Listing and reconciliation -------------------------------------------------------------

qm_s3_status uploads_walk(ctx* c, bool abort_orphans);
qm_s3_status reconcile(ctx* c, char* buffer, size_t capacity);
bool confirm_completed(ctx* c);
// Whether the server still holds the journal's own upload, by a listing of its parts: gone
// when it answers NoSuchUpload, there when it lists them, unknown when the listing failed
// (server errors, no answer) or answered anything else.
enum class upload_state { gone, there, unknown };
upload_state upload_on_server(ctx* c, char* buffer, size_t capacity);
qm_s3_status abort_id(ctx* c, const char* id);
// Seconds since the epoch of an S3 "Initiated" time, 0 when unreadable.
int64_t parse_initiated(const char* text);
// True when an upload initiated at `initiated` may come from one of this journal's initiations.
bool ours_by_time(const ctx* c, int64_t initiated);
// Reads one page of a multipart-uploads listing: the ids of `key` (with their initiation times)
// and the next markers. 0, or 10 for a page that does not read.
struct uploads_page {
  std::vector<std::pair<std::string, std::string>> uploads;  // id, Initiated text
  bool truncated = false;
  std::string next_key;
  std::string next_id;
};
qm_s3_status read_uploads_page(const char* body, size_t len, const char* key, uploads_page* out);
// Reads one page of our upload's parts listing: marks in `seen` (one byte per part) each done
// part whose number, ETag and size the page lists as the journal has them; `*next` receives the
// marker of the page after it, 0 when this page is the last. 0, or 10 for a page that says it
// is cut short without a marker beyond `marker`.
qm_s3_status read_parts_page(const char* body, size_t len, const part* parts, uint64_t count,
                             unsigned long long marker, uint8_t* seen, unsigned long long* next);

}  // namespace qm::s3
