/*
 * Decodes bencode with a state machine that can stop after any byte and go on at the next feed.
 * qm_benc_feed copies the bytes in and runs scan, which picks a handler by state. open appends a
 * token where a value begins and finish closes it after its last byte, both guided by the stack of
 * open containers. An error found on the way is kept in status and ends decoding. Tokens can be
 * read once a final feed has returned QM_BENC_COMPLETE.
 */
#include "torrent/formats/bencode.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr uint64_t k_max_input = 64ull << 20;
constexpr uint32_t k_max_tokens = 1048576;
constexpr uint32_t k_first_tape = 256;

int fail(qm_benc* d, int code) {
  d->status = static_cast<uint32_t>(code);
  d->error_offset = d->cursor;
  return code;
}

// Makes room for one more token; the tape grows geometrically so memory follows the text.
bool reserve(qm_benc* d) {
  if (d->token_count < d->token_capacity) return true;
  uint64_t want = static_cast<uint64_t>(d->token_capacity) * 2;
  if (want > d->limits.max_tokens) want = d->limits.max_tokens;
  // The tape may move here, so token references taken earlier go stale; open holds only a pointer
  // into the stack across this call. If realloc fails, d still owns the old tape.
  auto* grown = static_cast<qm_benc_token*>(realloc(d->tokens, want * sizeof(qm_benc_token)));
  if (!grown) return false;
  memset(grown + d->token_capacity, 0, (want - d->token_capacity) * sizeof(qm_benc_token));
  d->tokens = grown;
  d->token_capacity = static_cast<uint32_t>(want);
  return true;
}

// Returns 0 or an error code.
int finish(qm_benc* d, uint32_t index) {
  // The cursor must already stand past the value's last byte, since it becomes the token's end.
  qm_benc_token& t = d->tokens[index];
  t.end = d->cursor;
  if (d->depth == 0) {
    d->root_done = 1;
    return 0;
  }
  qm_benc_frame& f = d->stack[d->depth - 1];
  if (d->tokens[f.container].type != QM_BENC_DICT) return 0;
  // expect_key still tells whether a key or a value just ended. A key is compared with the one
  // before it as raw bytes over the shorter length: after "spa", "spam" passes because 3 >= 4 is
  // false, while a second "spa" fails. Keys are therefore strictly ascending and unique.
  if (f.expect_key) {
    if (f.last_key != QM_BENC_NONE) {
      const qm_benc_token& p = d->tokens[f.last_key];
      uint64_t n = p.str_length < t.str_length ? p.str_length : t.str_length;
      int c = memcmp(d->input + p.str_offset, d->input + t.str_offset, n);
      if (c > 0 || (c == 0 && p.str_length >= t.str_length)) return fail(d, QM_BENC_SYNTAX);
    }
    f.last_key = index;
  }
  f.expect_key ^= 1;
  return 0;
}

int open(qm_benc* d, uint32_t type) {
  if (d->token_count == d->limits.max_tokens) return fail(d, QM_BENC_LIMIT);
  qm_benc_frame* parent = d->depth ? &d->stack[d->depth - 1] : nullptr;
  // Frames of lists carry expect_key = 1 as well, so the container's type has to be tested too.
  if (parent && parent->expect_key && type != QM_BENC_STRING &&
      d->tokens[parent->container].type == QM_BENC_DICT)
    return fail(d, QM_BENC_SYNTAX);
  bool container = type == QM_BENC_LIST || type == QM_BENC_DICT;
  if (container && d->depth == d->limits.max_depth) return fail(d, QM_BENC_LIMIT);
  if (!reserve(d)) return fail(d, QM_BENC_NOMEM);
  uint32_t index = d->token_count++;
  qm_benc_token& t = d->tokens[index];
  t = qm_benc_token{};
  t.type = type;
  t.start = d->cursor;
  t.first_child = QM_BENC_NONE;
  t.next_sibling = QM_BENC_NONE;
  d->current = index;
  if (parent) {
    if (parent->last_child == QM_BENC_NONE)
      d->tokens[parent->container].first_child = index;
    else
      d->tokens[parent->last_child].next_sibling = index;
    parent->last_child = index;
  }
  if (container) {
    d->stack[d->depth++] = qm_benc_frame{index, QM_BENC_NONE, QM_BENC_NONE, 1};
  }
  d->digits = 0;
  d->number = 0;
  d->negative = 0;
  d->leading_zero = 0;
  return 0;
}

// Adds one decimal digit to the number being read; false on a leading zero.
bool digit(qm_benc* d, uint8_t c) {
  // A lone 0 is accepted, but "05" fails at the 5. Only the counters change here; the callers
  // build the value in number.
  if (d->digits > 0 && d->leading_zero) return false;
  if (d->digits == 0 && c == '0') d->leading_zero = 1;
  ++d->digits;
  return true;
}

int scan_value(qm_benc* d, uint8_t c) {
  int r;
  switch (c) {
    case 'd':
    case 'l':
      if ((r = open(d, c == 'd' ? QM_BENC_DICT : QM_BENC_LIST))) return r;
      ++d->cursor;
      return 0;
    // A dictionary may close only where a key could start: "d1:ae" has a key without a value and
    // fails. The frame is popped first, so that finish handles the container as an element of its
    // own parent.
    case 'e': {
      if (d->depth == 0) return fail(d, QM_BENC_SYNTAX);
      const qm_benc_frame& f = d->stack[d->depth - 1];
      if (d->tokens[f.container].type == QM_BENC_DICT && !f.expect_key)
        return fail(d, QM_BENC_SYNTAX);
      uint32_t index = f.container;
      --d->depth;
      ++d->cursor;
      return finish(d, index);
    }
    case 'i':
      if ((r = open(d, QM_BENC_INTEGER))) return r;
      d->state = qm_benc_scan::integer;
      ++d->cursor;
      return 0;
    default:
      if (c >= '0' && c <= '9') {
        if ((r = open(d, QM_BENC_STRING))) return r;
        d->state = qm_benc_scan::string_length;  // the digit is read again as part of the length
        return 0;
      }
      return fail(d, QM_BENC_SYNTAX);
  }
}

int scan_integer(qm_benc* d, uint8_t c) {
  if (c == '-') {
    if (d->negative || d->digits) return fail(d, QM_BENC_SYNTAX);
    d->negative = 1;
    ++d->cursor;
    return 0;
  }
  if (c >= '0' && c <= '9') {
    if (!digit(d, c)) return fail(d, QM_BENC_SYNTAX);
    // The magnitude may reach 2^63 only for negative numbers. Testing before multiplying avoids
    // wrap-around: for a positive 922337203685477580, a further 7 gives (limit - 7) / 10 =
    // 922337203685477580 and passes, while a further 8 gives 922337203685477579 and fails.
    uint64_t limit = d->negative ? (1ull << 63) : (1ull << 63) - 1;
    uint64_t v = static_cast<uint64_t>(c - '0');
    if (d->number > (limit - v) / 10) return fail(d, QM_BENC_SYNTAX);
    d->number = d->number * 10 + v;
    ++d->cursor;
    return 0;
  }
  if (c == 'e') {
    // Refuses "ie", "i-e" and "i-0e".
    if (d->digits == 0 || (d->negative && d->number == 0)) return fail(d, QM_BENC_SYNTAX);
    uint64_t v = d->negative ? 0 - d->number : d->number;
    d->tokens[d->current].integer = static_cast<int64_t>(v);
    ++d->cursor;
    d->state = qm_benc_scan::value;
    return finish(d, d->current);
  }
  return fail(d, QM_BENC_SYNTAX);
}

int scan_length(qm_benc* d, uint8_t c) {
  if (c >= '0' && c <= '9') {
    if (!digit(d, c)) return fail(d, QM_BENC_SYNTAX);
    d->number = d->number * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the next multiplication by 10 cannot overflow.
    if (d->number > d->limits.max_string) return fail(d, QM_BENC_LIMIT);
    ++d->cursor;
    return 0;
  }
  if (c != ':' || d->digits == 0) return fail(d, QM_BENC_SYNTAX);
  ++d->cursor;
  // Refuses a string that cannot fit in the input buffer before its content arrives. The cursor
  // never passes max_input, so the subtraction cannot wrap.
  if (d->number > d->limits.max_input - d->cursor) return fail(d, QM_BENC_LIMIT);
  qm_benc_token& t = d->tokens[d->current];
  t.str_offset = d->cursor;
  t.str_length = d->remaining = d->number;
  // An empty string has to end here: scan runs only while unread bytes remain, so "0:" at the end
  // of the input would otherwise stay open.
  if (d->remaining == 0) {
    d->state = qm_benc_scan::value;
    return finish(d, d->current);
  }
  d->state = qm_benc_scan::string_content;
  return 0;
}

int scan(qm_benc* d) {
  while (d->cursor < d->fed) {
    if (d->root_done) return fail(d, QM_BENC_SYNTAX);  // trailing data
    int r = 0;
    if (d->state == qm_benc_scan::string_content) {
      // Content is skipped in one step as far as it has arrived: with 10 bytes due and 4 fed,
      // remaining drops to 6 and the next feed goes on from there.
      uint64_t n = d->fed - d->cursor;
      if (n > d->remaining) n = d->remaining;
      d->cursor += n;
      d->remaining -= n;
      if (d->remaining == 0) {
        d->state = qm_benc_scan::value;
        r = finish(d, d->current);
      }
    } else {
      uint8_t c = d->input[d->cursor];
      if (d->state == qm_benc_scan::value)
        r = scan_value(d, c);
      else if (d->state == qm_benc_scan::integer)
        r = scan_integer(d, c);
      else
        r = scan_length(d, c);
    }
    if (r) return r;
  }
  return 0;
}

}  // namespace

qm_benc_limits* qm_benc_defaults(qm_benc_limits* limits) {
  if (!limits) return limits;
  limits->max_input = 4ull << 20;
  limits->max_string = 4ull << 20;
  // A token takes at least two bytes ("0:", "le", "de"): half the input limit is a tape no
  // text of that size can overflow, within the accepted range.
  limits->max_tokens = static_cast<uint32_t>(std::min<uint64_t>(limits->max_input / 2, k_max_tokens));
  limits->max_depth = QM_BENC_MAX_DEPTH;
  return limits;
}

int qm_benc_init(qm_benc* d, qm_benc_limits limits) {
  if (!d) return QM_BENC_BADARG;
  memset(d, 0, sizeof(*d));
  d->status = QM_BENC_BADARG;
  if (limits.max_input < 1 || limits.max_input > k_max_input || limits.max_string < 1 ||
      limits.max_string > limits.max_input || limits.max_tokens < 1 ||
      limits.max_tokens > k_max_tokens || limits.max_depth < 1 ||
      limits.max_depth > QM_BENC_MAX_DEPTH)
    return QM_BENC_BADARG;
  d->limits = limits;
  uint32_t first = limits.max_tokens < k_first_tape ? limits.max_tokens : k_first_tape;
  // The whole input limit is allocated at once, so this buffer never moves, unlike the tape.
  d->input = static_cast<uint8_t*>(malloc(limits.max_input));
  d->tokens = static_cast<qm_benc_token*>(calloc(first, sizeof(qm_benc_token)));
  if (!d->input || !d->tokens) {
    free(d->input);
    free(d->tokens);
    memset(d, 0, sizeof(*d));
    d->status = QM_BENC_NOMEM;
    return QM_BENC_NOMEM;
  }
  d->token_capacity = first;
  d->status = QM_BENC_MORE;
  return QM_BENC_MORE;
}

void qm_benc_destroy(qm_benc* d) {
  if (!d) return;
  free(d->input);
  free(d->tokens);
  memset(d, 0, sizeof(*d));
}

int qm_benc_feed(qm_benc* d, const void* data, uint64_t length, bool final) {
  if (!d || !d->input || (!data && length)) return QM_BENC_BADARG;
  if (d->status != QM_BENC_MORE) {
    // A finished decoder answers an empty feed with its result again, but refuses more bytes
    // without losing its status.
    if (d->status == QM_BENC_COMPLETE && length) return QM_BENC_BADARG;
    return static_cast<int>(d->status);
  }
  if (length > d->limits.max_input - d->fed) return fail(d, QM_BENC_LIMIT);
  if (length) memcpy(d->input + d->fed, data, length);
  d->fed += length;
  if (int r = scan(d)) return r;
  if (!final) return QM_BENC_MORE;
  if (!d->root_done) return fail(d, QM_BENC_SYNTAX);  // truncated
  d->status = QM_BENC_COMPLETE;
  return QM_BENC_COMPLETE;
}

const qm_benc_token* qm_benc_get(const qm_benc* d, uint32_t index) {
  // QM_BENC_NONE lies above the largest possible token_count, so the result of a failed lookup may
  // be passed in and gives null.
  if (!d || d->status != QM_BENC_COMPLETE || index >= d->token_count) return nullptr;
  return &d->tokens[index];
}

uint32_t qm_benc_dict_find(const qm_benc* d, uint32_t dict, const char* key) {
  const qm_benc_token* t = qm_benc_get(d, dict);
  if (!t || t->type != QM_BENC_DICT || !key) return QM_BENC_NONE;
  size_t n = strlen(key);
  // Children run key, value, key, value, so each turn moves two siblings on. strlen measures key,
  // so a stored key that holds a NUL byte never matches.
  for (uint32_t k = t->first_child; k != QM_BENC_NONE;) {
    const qm_benc_token& kt = d->tokens[k];
    uint32_t v = kt.next_sibling;
    if (kt.str_length == n && memcmp(d->input + kt.str_offset, key, n) == 0) return v;
    if (v == QM_BENC_NONE) break;
    k = d->tokens[v].next_sibling;
  }
  return QM_BENC_NONE;
}
