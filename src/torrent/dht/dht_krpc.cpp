// KRPC bencode for the DHT: a validator and key readers that work on the received datagram in
// place, and writers into fixed stack buffers. Kept apart from the general decoder on purpose:
// a datagram is read without copying or allocating, within the DHT's own nesting limit.
#include <cstring>

#include "torrent/dht/dht_impl.h"

namespace qmdht {
namespace {

constexpr int kMaxDepth = 16;

bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

// Returns the position just past the value at `pos`, or 0 if it is malformed or cut short. Open
// containers sit in two fixed arrays instead of recursive calls, so stack use is bounded whatever
// arrives. For "d1:ai5ee" at 0, 'd' opens a dictionary wanting a key, "1:a" flips that to wanting
// a value, "i5e" flips it back, and the last 'e' closes it, giving 8.
size_t bskip(const uint8_t* m, size_t n, size_t pos) {
  if (!m) return 0;
  bool is_dict[kMaxDepth];
  bool want_key[kMaxDepth];
  int depth = 0;
  size_t p = pos;
  for (;;) {
    if (p >= n) return 0;
    uint8_t c = m[p];
    if (c == 'e') {
      if (depth == 0) return 0;
      if (is_dict[depth - 1] && !want_key[depth - 1]) return 0;  // a key without its value
      --depth;
      ++p;
    } else if (depth > 0 && is_dict[depth - 1] && want_key[depth - 1] && !digit(c)) {
      return 0;  // dictionary keys are strings
    } else if (c == 'l' || c == 'd') {
      if (depth == kMaxDepth) return 0;
      is_dict[depth] = c == 'd';
      want_key[depth] = true;
      ++depth;
      ++p;
      continue;
    } else if (c == 'i') {
      ++p;
      if (p < n && m[p] == '-') ++p;
      size_t s = p;
      while (p < n && digit(m[p])) ++p;
      size_t nd = p - s;
      if (nd < 1 || nd > 19 || p >= n || m[p] != 'e') return 0;
      if (m[s] == '0' && (nd > 1 || m[s - 1] == '-')) return 0;  // leading zero or "-0"
      ++p;
    } else if (digit(c)) {
      size_t s = p, len = 0;
      while (p < n && digit(m[p])) {
        // At most five length digits are accepted, so `len` stays at or below 99999 and the
        // arithmetic cannot overflow.
        if (p - s == 5) return 0;
        len = len * 10 + size_t(m[p] - '0');
        ++p;
      }
      if (p >= n || m[p] != ':') return 0;
      ++p;
      if (n - p < len) return 0;
      p += len;
    } else {
      return 0;
    }
    // One value (or key) is complete.
    if (depth == 0) return p;
    // A container that has just closed counts as one value of its parent, since `depth` was
    // already lowered.
    if (is_dict[depth - 1]) want_key[depth - 1] = !want_key[depth - 1];
  }
}

bool bgets(const uint8_t* m, size_t n, size_t pos, const uint8_t** s, size_t* len) {
  // Position 0 means absent, so the result of bget can be passed straight in without a check.
  if (!m || pos == 0 || pos >= n || !digit(m[pos])) return false;
  size_t p = pos, l = 0;
  while (p < n && digit(m[p])) {
    if (p - pos == 5) return false;
    l = l * 10 + size_t(m[p] - '0');
    ++p;
  }
  if (p >= n || m[p] != ':') return false;
  ++p;
  if (n - p < l) return false;
  *s = m + p;
  *len = l;
  return true;
}

bool bgetid(const uint8_t* m, size_t n, size_t pos, const uint8_t** id) {
  size_t len = 0;
  return bgets(m, n, pos, id, &len) && len == 20;
}

// The first matching key wins, and its value has been checked by bskip before its position is
// returned. Entries after the match are not examined. A value can never start at 0, because the
// dictionary's 'd' comes before it, so 0 is free to mean failure.
size_t bget(const uint8_t* m, size_t n, size_t dict, const char* key) {
  if (!m || dict >= n || m[dict] != 'd') return 0;
  size_t klen = strlen(key);
  size_t p = dict + 1;
  while (p < n && m[p] != 'e') {
    const uint8_t* k;
    size_t kl;
    if (!bgets(m, n, p, &k, &kl)) return 0;
    size_t vpos = size_t(k - m) + kl;
    size_t vend = bskip(m, n, vpos);
    if (!vend) return 0;
    if (kl == klen && memcmp(k, key, klen) == 0) return vpos;
    p = vend;
  }
  return 0;
}

// Leaves `*out` untouched when the integer is absent or malformed, so callers preset it to their
// default.
void bint(const uint8_t* m, size_t n, size_t pos, int64_t* out) {
  if (!m || pos == 0 || pos >= n || m[pos] != 'i') return;
  size_t p = pos + 1;
  bool neg = p < n && m[p] == '-';
  if (neg) ++p;
  size_t s = p;
  int64_t v = 0;
  while (p < n && digit(m[p])) {
    // Eighteen digits always fit an int64_t; bskip accepts nineteen because it only checks the
    // syntax.
    if (p - s == 18) return;
    v = v * 10 + (m[p] - '0');
    ++p;
  }
  if (p == s || p >= n || m[p] != 'e') return;
  *out = neg ? -v : v;
}

void wraw(qm_dht_writer* w, const void* p, size_t len) {
  if (w->overflow) return;
  if (w->capacity - w->length < len) {
    w->overflow = 1;
    return;
  }
  if (len) memcpy(w->data + w->length, p, len);
  w->length += len;
}

namespace {
void wdec(qm_dht_writer* w, uint64_t v) {
  char buf[24];
  size_t i = sizeof buf;
  // The loop body runs at least once so that zero is written as "0".
  do {
    buf[--i] = char('0' + v % 10);
    v /= 10;
  } while (v);
  wraw(w, buf + i, sizeof buf - i);
}
}  // namespace

void wstr(qm_dht_writer* w, const void* p, size_t len) {
  wdec(w, len);
  wraw(w, ":", 1);
  wraw(w, p, len);
}

void wkey(qm_dht_writer* w, const char* key) { wstr(w, key, strlen(key)); }

void wint(qm_dht_writer* w, int64_t v) {
  wraw(w, "i", 1);
  if (v < 0) {
    wraw(w, "-", 1);
    // Negating as unsigned also gives the right magnitude for the smallest int64_t, which has no
    // positive counterpart.
    wdec(w, uint64_t(0) - uint64_t(v));
  } else {
    wdec(w, uint64_t(v));
  }
  wraw(w, "e", 1);
}

}  // namespace qmdht
