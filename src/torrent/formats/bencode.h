// Strict, incremental bencode decoder. It accepts only canonical bencoding, keeps its own copy
// of every input byte and produces a flat token tape in document order whose strings are
// offsets into that copy, so callers can hash exact encoded spans (the info dictionary).
#pragma once

#include <stddef.h>
#include <stdint.h>

enum qm_benc_type : uint32_t {
  QM_BENC_STRING = 0,
  QM_BENC_INTEGER = 1,
  QM_BENC_LIST = 2,
  QM_BENC_DICT = 3,
};

// Results of qm_benc_init and qm_benc_feed (also kept in qm_benc::status).
enum : int {
  QM_BENC_MORE = 0,      // more input needed
  QM_BENC_COMPLETE = 1,  // the root value is complete
  QM_BENC_SYNTAX = 2,    // not canonical bencoding (sticky)
  QM_BENC_LIMIT = 3,     // a limit was exceeded (sticky)
  QM_BENC_NOMEM = 4,     // out of memory
  QM_BENC_BADARG = 5,    // bad argument or limits
};

inline constexpr uint32_t QM_BENC_NONE = 0xFFFFFFFFu;
inline constexpr uint32_t QM_BENC_MAX_DEPTH = 64;

struct qm_benc_limits {
  uint64_t max_input;   // bytes that may be fed in total: 1 .. 64 MiB (default 4 MiB)
  uint64_t max_string;  // largest string length: 1 .. max_input (default 4 MiB)
  // Tokens on the tape: 1 .. 1,048,576. Every token takes at least two input bytes, so the
  // default (the smaller of max_input / 2 and 1,048,576) refuses no text of the default input
  // limit; the tape grows with the text up to this bound.
  uint32_t max_tokens;
  uint32_t max_depth;   // deepest nesting: 1 .. 64 (default 64)
};
static_assert(sizeof(qm_benc_limits) == 24);

struct qm_benc_token {
  uint32_t type;          // a qm_benc_type
  uint64_t start;         // offset of the token's first byte in the input copy
  uint64_t end;           // offset one past its last byte (exact encoded span = start .. end)
  uint64_t str_offset;    // strings: offset of the content; 0 otherwise
  uint64_t str_length;    // strings: content length; 0 otherwise
  int64_t integer;        // integers: the value; 0 otherwise
  uint32_t first_child;   // containers: first element, else QM_BENC_NONE
  uint32_t next_sibling;  // next element of the same container, else QM_BENC_NONE
};
static_assert(sizeof(qm_benc_token) == 56);

struct qm_benc_frame {
  uint32_t container;   // token index of the open container
  uint32_t last_child;  // its latest element, QM_BENC_NONE if none
  uint32_t last_key;    // dictionaries: latest key, QM_BENC_NONE if none
  uint8_t expect_key;   // dictionaries: 1 while the next element must be a key
};
static_assert(sizeof(qm_benc_frame) == 16);

// What the scanner is in the middle of.
enum class qm_benc_scan : uint32_t { value, integer, string_length, string_content };

struct qm_benc {
  uint8_t* input;          // owned copy of all input (max_input bytes)
  qm_benc_token* tokens;   // owned token tape
  qm_benc_limits limits;
  uint64_t fed;            // bytes fed so far
  uint64_t cursor;         // next byte to scan
  uint64_t error_offset;   // where a syntax or limit error was found
  uint32_t token_count;
  uint32_t depth;          // open containers
  uint32_t current;        // token being scanned (integer or string)
  qm_benc_scan state;
  uint32_t digits;
  uint64_t number;
  uint64_t remaining;      // string content still to come
  uint8_t negative;
  uint8_t leading_zero;
  uint8_t root_done;
  uint32_t status;         // sticky result
  qm_benc_frame stack[QM_BENC_MAX_DEPTH];
  uint32_t token_capacity; // tokens allocated on the tape (grows up to max_tokens)
};

// Fills `limits` with the defaults and returns it.
qm_benc_limits* qm_benc_defaults(qm_benc_limits* limits);
// 0 ready, 4 out of memory, 5 null decoder or limits out of range. Call qm_benc_destroy after
// any result.
int qm_benc_init(qm_benc* d, qm_benc_limits limits);
// Frees both buffers and zeroes the record; null is ignored.
void qm_benc_destroy(qm_benc* d);
// Appends `length` bytes and scans them; `final` says no more bytes will come. Returns the
// status: 0 more needed, 1 complete (only on a final feed), 2 syntax, 3 limit, 4 memory,
// 5 bad argument.
int qm_benc_feed(qm_benc* d, const void* data, uint64_t length, bool final);
// The token at `index`, or null unless the decoder is complete and the index is on the tape.
const qm_benc_token* qm_benc_get(const qm_benc* d, uint32_t index);
// Index of the value stored under `key` in dictionary `dict`, or QM_BENC_NONE.
uint32_t qm_benc_dict_find(const qm_benc* d, uint32_t dict, const char* key);

// Content bytes of a string token (not NUL-terminated).
inline const uint8_t* qm_benc_str(const qm_benc* d, const qm_benc_token* t) {
  return d->input + t->str_offset;
}
