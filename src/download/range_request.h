// One HTTP request of the download engine from set-up to teardown: a libcurl easy handle bound
// to one path, an optional byte range with If-Range, a strict response-header parser, a body
// sink (memory, file or streaming) that enforces the byte budgets, the cancel and permission
// checks, the record of the first failure and the per-path transport counters.
//
// A scheduler owns an array of these and drives them through their wait objects
// (multi_wait.h). Everything runs on the download's thread.
#pragma once

#include <curl/curl.h>
#include <stdint.h>

#include "download/download.h"

struct qm_download_run;
struct qm_multi_waiter;

struct qm_range_request {
  qm_download_run* download_run;  // null for version-1 downloads
  const qm_download_options* options;
  qm_download_result* result;
  uint64_t path;
  CURL* easy;
  CURLM* multi;
  qm_multi_waiter* waiter;
  curl_slist* header_list;
  uint8_t* buffer;  // memory sink
  uint64_t limit;   // most body bytes this request may deliver
  uint64_t written;
  uint64_t range_first, range_last, range_total;
  uint64_t content_length;
  uint32_t content_range_count, content_length_count, etag_count, content_encoding_count;
  uint32_t bad;
  uint32_t transfer_encoding_count;
  uint32_t complete;
  uint32_t to_file;
  int32_t fd;
  uint32_t streaming;
  uint32_t validated;
  uint32_t cut;
  uint64_t offset;
  uint64_t expected;
  uint64_t object_total;
  const char* validator;
  uint32_t primary;
  uint32_t unsplittable;
  uint32_t observed;
  uint32_t shared_waiter;
  int32_t curl_code;
  uint64_t received;
  uint64_t started_ns;
  uint64_t first_cell, cells;
  uint64_t start, length;
  int64_t status;
  char etag[256];
  char interface_option[20];
  uint32_t error;
  // HTTP major version of the current answer's status line (1 or 2; 0 before one came). An
  // HTTP/1.x answer without Content-Length or chunked framing ends at connection close, where
  // an early close cannot be told from the end.
  uint32_t http_major;
  uint32_t finished;  // libcurl reported the transfer done; curl_code holds its result
  // The caller's address check refused a connection: libcurl reports a failed connect, but
  // the failure is the engine's own decision (recorded as QM_FAIL_OWN_STATUS).
  uint32_t address_refused;
  // Kept only while a timeline is recorded (download/timeline.h): when the last body piece
  // came, and the longest pause between two pieces and when it ended.
  uint64_t piece_ns, gap_ns, gap_at_ns;
};

namespace qm::dl {

// Zeroes a slot for a new request, keeping its connection (multi handle, wait object) and its
// shared_waiter flag.
void reset_keep_connection(qm_range_request* r);

// Builds the easy handle for `range` ("first-last", or null for the whole object) with an
// optional If-Range `validator`, and adds it to the request's wait object. Status.
uint32_t initialize(qm_range_request* r, const char* range, const char* validator);
// Drives a lone request (a probe) to its end. Status. `between`, when given, is called with
// `arg` on this thread between waits (a whole-object probe hands its bytes to the digest).
uint32_t run(qm_range_request* r, void (*between)(void*) = nullptr, void* arg = nullptr);
// Reads every finished-transfer message of the request's multi handle and hands each to the
// request that owns its easy handle (a shared multi handle holds several requests). Answers 1
// when `r` has finished (curl_code set), 0 when not yet, -1 when a message matched no request.
int take_finished(qm_range_request* r);
// 1 when the finished answer is a whole, consistent reply.
int acceptable(const qm_range_request* r);
// Records the run's first failure (only while its reason is 0).
void reject(qm_range_request* r, int curl_code, uint32_t reason);
// Takes the transport counters and addresses and releases the easy handle; the wait object
// (and its connections) stays for the next request.
void resume_finish(qm_range_request* r);
// As resume_finish, then destroys the wait object unless it is shared.
void destroy(qm_range_request* r);
// 1 when the request must stop (cancel, or its path refused); `error` is then 5.
int stopped(qm_range_request* r);
// 1 when an HTTP/1.x answer carries its own length (Content-Length or chunked); HTTP/2 always.
int length_framed(const qm_range_request* r);

// libcurl callbacks, exposed so tests can feed them without a network.
size_t headers(char* line, size_t size, size_t count, void* request);
size_t body(char* data, size_t size, size_t count, void* request);
int number(const char** cursor, uint64_t* out);
void transport_observe(qm_range_request* r);

// Sets the protocols redirects may use: only "https" and "http,https" are accepted.
CURLcode qm_curl_redir_protocols(CURL* easy, const char* protocols);

}  // namespace qm::dl
