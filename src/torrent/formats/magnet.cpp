/*
 * Parses a magnet link into a record owned by the caller. qm_magnet_parse checks the prefix and
 * the length, cuts the rest at each '&' and hands the key=value pieces to param, which decodes
 * names, trackers and peers through unescape and gives info hashes to topic. Unknown keys are
 * ignored, and the first non-zero result ends the parse. The record is filled as the pieces are
 * read, so it is complete only when QM_MAGNET_OK comes back.
 */
#include "torrent/formats/magnet.h"

#include <string.h>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Only p is folded, so word has to be given in lower case.
bool ieq(const char* p, size_t n, const char* word) {
  if (strlen(word) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(p[i]) != word[i]) return false;
  return true;
}

bool iprefix(const char* p, size_t n, const char* word) {
  size_t k = strlen(word);
  return n >= k && ieq(p, k, word);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

enum class decode { ok, bad, too_long };

// Percent-decodes p[0..n) into out (capacity cap - 1 bytes plus NUL). '+' is a space only in
// display names: in URLs it is a literal character.
decode unescape(const char* p, size_t n, char* out, size_t cap, bool plus_space) {
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '%') {
      if (n - i < 3) return decode::bad;
      int hi = hexval(p[i + 1]), lo = hexval(p[i + 2]);
      if (hi < 0 || lo < 0) return decode::bad;
      c = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_space) {
      c = ' ';
    }
    // Tested after decoding, so an escaped control byte such as %00 is refused like a raw one and
    // cannot cut the string short.
    if (c < 0x20 || c == 0x7F) return decode::bad;
    if (o + 1 >= cap) return decode::too_long;
    out[o++] = static_cast<char>(c);
  }
  out[o] = 0;
  return decode::ok;
}

bool url_ok(const char* u) {
  size_t n = strlen(u);
  if (n < 6) return false;
  if (!(iprefix(u, n, "http://") || (iprefix(u, n, "https://") && n > 7) ||
        iprefix(u, n, "udp://")))
    return false;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so that bytes from 0x80 up pass even where char is signed and they would compare
    // as negative.
    unsigned char c = static_cast<unsigned char>(u[i]);
    if (c < 0x21 || c == 0x7F) return false;
  }
  return true;
}

bool hex_bytes(const char* p, size_t digits, uint8_t* out) {
  for (size_t i = 0; i < digits; i += 2) {
    int hi = hexval(p[i]), lo = hexval(p[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool base32_bytes(const char* p, uint8_t out[20]) {
  uint64_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < 32; ++i) {
    char c = lower(p[i]);
    int v;
    if (c >= 'a' && c <= 'z')
      v = c - 'a';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return false;
    // Older bits may stay in acc, because the cast below keeps only 8. For "ba" acc is 1, then 32
    // with 10 bits; 2 bits are held back and 32 >> 2 writes 8. All 32 characters give 160 bits,
    // exactly 20 bytes.
    acc = (acc << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  return o == 20;
}

struct state {
  qm_magnet* m;
  bool unsupported = false;
};

int topic(state& s, const char* v, size_t n) {
  qm_magnet* m = s.m;
  if (iprefix(v, n, "urn:btih:")) {
    uint8_t h[20];
    if (n == 49) {
      if (!hex_bytes(v + 9, 40, h)) return QM_MAGNET_INVALID;
    } else if (n == 41) {
      if (!base32_bytes(v + 9, h)) return QM_MAGNET_INVALID;
    } else {
      return QM_MAGNET_INVALID;
    }
    // A repeated hash is accepted when it agrees with the first; two different ones make the link
    // invalid.
    if (m->has_v1 && memcmp(m->info_hash_v1, h, 20) != 0) return QM_MAGNET_INVALID;
    memcpy(m->info_hash_v1, h, 20);
    m->has_v1 = 1;
  } else if (iprefix(v, n, "urn:btmh:")) {
    const char* d = v + 9;
    size_t digits = n - 9;
    uint8_t mh[128];
    if (digits < 4 || digits > 256 || digits % 2 || !hex_bytes(d, digits, mh))
      return QM_MAGNET_INVALID;
    // A multihash starts with its function code and digest length, so 2 + 32 bytes make the 68
    // digits. Other kinds are only noted, so that a usable topic elsewhere in the link still
    // counts.
    if (mh[0] == 0x12 && mh[1] == 0x20) {
      if (digits != 68) return QM_MAGNET_INVALID;
      if (m->has_v2 && memcmp(m->info_hash_v2, mh + 2, 32) != 0) return QM_MAGNET_INVALID;
      memcpy(m->info_hash_v2, mh + 2, 32);
      m->has_v2 = 1;
    } else {
      s.unsupported = true;
    }
  }
  return QM_MAGNET_OK;
}

int param(state& s, const char* k, size_t kn, const char* v, size_t vn) {
  qm_magnet* m = s.m;
  if (ieq(k, kn, "dn")) {
    return unescape(v, vn, m->name, sizeof(m->name), true) == decode::ok ? QM_MAGNET_OK
                                                                        : QM_MAGNET_INVALID;
  }
  if (ieq(k, kn, "tr")) {
    // Links often list more trackers than we keep; the first ones are used, the rest and any
    // unusable URL ignored.
    if (m->tracker_count == QM_MAGNET_MAX_TRACKERS) return QM_MAGNET_OK;
    // Decoding goes straight into the next free slot, and the count moves only when the URL is
    // usable. Otherwise the slot is cleared, so slots past tracker_count stay zero.
    char* slot = m->trackers[m->tracker_count];
    decode r = unescape(v, vn, slot, sizeof(m->trackers[0]), false);
    if (r == decode::bad) {
      memset(slot, 0, sizeof(m->trackers[0]));
      return QM_MAGNET_LIMIT;
    }
    if (r == decode::ok && url_ok(slot))
      ++m->tracker_count;
    else
      memset(slot, 0, sizeof(m->trackers[0]));
    return QM_MAGNET_OK;
  }
  if (ieq(k, kn, "x.pe")) {
    if (m->peer_count == QM_MAGNET_MAX_PEERS) return QM_MAGNET_OK;
    char* slot = m->peers[m->peer_count];
    if (unescape(v, vn, slot, sizeof(m->peers[0]), false) != decode::ok) {
      memset(slot, 0, sizeof(m->peers[0]));
      return QM_MAGNET_INVALID;
    }
    // An empty value does not claim its slot.
    if (slot[0]) ++m->peer_count;
    return QM_MAGNET_OK;
  }
  if (ieq(k, kn, "xt") && vn >= 9) return topic(s, v, vn);
  return QM_MAGNET_OK;
}

}  // namespace

bool qm_magnet_is(const char* text) {
  // strnlen keeps the compare from reading past the end of a shorter text.
  return text && strnlen(text, 8) == 8 && ieq(text, 8, "magnet:?");
}

int qm_magnet_parse(const char* text, qm_magnet* out) {
  if (!out) return QM_MAGNET_INVALID;
  memset(out, 0, sizeof(*out));
  if (!qm_magnet_is(text)) return QM_MAGNET_INVALID;
  size_t len = strnlen(text, QM_MAGNET_MAX_TEXT + 1);
  if (len > QM_MAGNET_MAX_TEXT) return QM_MAGNET_LIMIT;
  state s{out};
  // i may equal len, which gives one empty piece without '=' that is skipped. "magnet:?dn=a&tr=b"
  // has len 17: pieces start at 8 and 13, then i is 18 and the loop ends.
  for (size_t i = 8; i <= len;) {
    const char* p = text + i;
    const char* amp = static_cast<const char*>(memchr(p, '&', len - i));
    size_t n = amp ? static_cast<size_t>(amp - p) : len - i;
    const char* eq = static_cast<const char*>(memchr(p, '=', n));
    if (eq) {
      size_t kn = static_cast<size_t>(eq - p);
      if (int r = param(s, p, kn, eq + 1, n - kn - 1)) return r;
    }
    i += n + 1;
  }
  if (out->has_v1) return QM_MAGNET_OK;
  if (out->has_v2) {
    // has_v1 stays 0, so a caller can tell this shortened v2 hash from a real v1 hash.
    memcpy(out->info_hash_v1, out->info_hash_v2, 20);
    return QM_MAGNET_OK;
  }
  return s.unsupported ? QM_MAGNET_UNSUPPORTED : QM_MAGNET_INVALID;
}
