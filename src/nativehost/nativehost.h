// The browser native-messaging host: length-prefixed JSON requests on one descriptor, one
// length-prefixed JSON reply each on another. Requests ping the host, hand a web link, a magnet
// link or a .torrent link to the running job controller, list its jobs, or pause or resume one.
//
// Frames in both directions are a 4-byte length in native byte order (little-endian here) and
// that many bytes of UTF-8 JSON. Requests are at most 16,384 bytes, replies 1 to 8,192. The host
// is single-threaded, keeps no state between requests and never starts the controller.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t QM_NM_MAX_REQUEST = 16384;
inline constexpr size_t QM_NM_MAX_REPLY = 8192;
inline constexpr size_t QM_NM_MAX_ID = 64;
inline constexpr size_t QM_NM_MAX_URI = 8192;
// Each controller exchange may take this long.
inline constexpr uint32_t QM_NM_IPC_TIMEOUT_MS = 5000;

enum qm_nm_type : uint32_t {
  QM_NM_NONE = 0,
  QM_NM_PING = 1,
  QM_NM_MAGNET = 2,
  QM_NM_TORRENT_URL = 3,
  QM_NM_DOWNLOAD = 4,
  QM_NM_JOBS = 5,
  QM_NM_PAUSE = 6,
  QM_NM_RESUME = 7,
};

// Parse results; 1 to 4 name the error words "bad_json", "bad_request",
// "unsupported_version" and "unknown_type".
enum qm_nm_parse_result : int {
  QM_NM_PARSE_OK = 0,
  QM_NM_BAD_JSON = 1,
  QM_NM_BAD_REQUEST = 2,
  QM_NM_UNSUPPORTED_VERSION = 3,
  QM_NM_UNKNOWN_TYPE = 4,
};

// qm_nm_read_frame results.
enum qm_nm_read_result : int {
  QM_NM_READ_OK = 0,
  QM_NM_READ_END = 1,        // the input ended before the first length byte
  QM_NM_READ_TOO_LARGE = 2,  // announced length above the capacity or 16,384
  QM_NM_READ_TRUNCATED = 3,  // the input ended inside the length or the message
  QM_NM_READ_FAILED = 4,     // a read failed
};

// One parsed request; cleared before every parse.
struct qm_nm_message {
  uint32_t type;                 // qm_nm_type
  char id[QM_NM_MAX_ID + 1];     // 1 to 64 of [A-Za-z0-9_-]; kept once the object parsed whole
  char uri[QM_NM_MAX_URI + 1];   // decoded "uri"
  uint32_t job;                  // 1 to 999,999,999
};

// The request/reply loop over two descriptors: 0 when the input ended at a frame boundary,
// 1 after a framing or output failure (the framing failure gets a last failure reply and one
// line on standard error).
int qm_nm_serve(int in_fd, int out_fd);
// Reads one frame into `buffer` (EINTR retried); a qm_nm_read_result.
int qm_nm_read_frame(int fd, uint8_t* buffer, size_t capacity, size_t* length_out);
// Writes one frame of 1 to 8,192 bytes with its length (EINTR retried).
bool qm_nm_write_frame(int fd, const void* data, size_t length);
// Parses one request; a qm_nm_parse_result.
int qm_nm_parse(const uint8_t* bytes, size_t length, qm_nm_message* message);
// Answers one request (contacting the controller where the request needs it): the reply
// length, or 0 when no reply could be built.
size_t qm_nm_handle(const uint8_t* bytes, size_t length, char* reply, size_t capacity);
// The controller's request id for a browser request id: 64-bit FNV-1a of its bytes with the
// offset basis 0x14650fb0739d0383; never 0.
uint64_t qm_nm_request_id(const char* id);
