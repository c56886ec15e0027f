// The host's JSON string decoder and reply writer.
#include "nativehost/json.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace qm_nm {

namespace {

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Appends the UTF-8 form of a code point (below U+110000, not a surrogate).
bool put_utf8(char* buffer, size_t capacity, size_t* at, uint32_t cp) {
  uint8_t tmp[4];
  size_t n;
  if (cp < 0x80) {
    tmp[0] = static_cast<uint8_t>(cp);
    n = 1;
  } else if (cp < 0x800) {
    tmp[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    tmp[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
    tmp[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    tmp[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    tmp[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    tmp[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    tmp[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    tmp[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    tmp[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    n = 4;
  }
  // Room for the bytes and the terminating NUL.
  if (*at + n + 1 > capacity) return false;
  memcpy(buffer + *at, tmp, n);
  *at += n;
  return true;
}

// "\uXXXX" at p[0..5] (the backslash included); -1 when it is not one.
int32_t u_escape(const parser* p, size_t at) {
  // The length is checked before any byte is read, so an escape cut off by the end of input gives
  // -1.
  if (at + 6 > p->length || p->bytes[at] != '\\' || p->bytes[at + 1] != 'u') return -1;
  return hex4(p->bytes + at + 2);
}

}  // namespace

// Returns the length of the valid multi-byte sequence at p, or 0 if it is broken or cut short.
// ASCII bytes also give 0, so callers must handle them first.
size_t utf8_sequence(const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  uint8_t b = p[0];
  size_t len;
  uint32_t cp;
  if (b >= 0xC0 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF7) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if (!continuation(p[i])) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Smallest code point for each length, which rejects overlong forms: C0 80 decodes to 0, below
  // 0x80. The same test drops surrogates and values above U+10FFFF.
  static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Reads up to four bytes without a bounds check; the caller must have them. Results stay within
// 0..0xFFFF, so -1 is unambiguous.
int32_t hex4(const uint8_t* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t c = p[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

// Expects p->pos on the opening quote. On success it returns the byte length and moves pos past
// the closing quote; on failure it returns -1 with pos unmoved and the buffer possibly half
// filled. Raw control bytes and an escaped code 0 are refused, so the text holds no inner NUL and
// strlen() agrees with the result.
int64_t jstring(parser* p, char* buffer, size_t capacity) {
  if (capacity == 0 || p->pos >= p->length || p->bytes[p->pos] != '"') return -1;
  size_t i = p->pos + 1;
  size_t at = 0;
  while (true) {
    if (i >= p->length) return -1;  // ended before the closing quote
    uint8_t c = p->bytes[i];
    if (c == '"') break;
    if (c < 0x20) return -1;
    if (c == '\\') {
      if (i + 1 >= p->length) return -1;
      uint8_t e = p->bytes[i + 1];
      uint32_t cp;
      size_t used = 2;
      switch (e) {
        case '"': cp = '"'; break;
        case '/': cp = '/'; break;
        case '\\': cp = '\\'; break;
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'u': {
          int32_t v = u_escape(p, i);
          if (v <= 0) return -1;  // malformed, or the escape of code 0
          used = 6;
          if (v >= 0xDC00 && v <= 0xDFFF) return -1;  // lone low surrogate
          if (v >= 0xD800 && v <= 0xDBFF) {
            // A high surrogate must be followed at once by an escaped low one; the -1 for "no
            // escape" fails the same range test.
            int32_t lo = u_escape(p, i + 6);
            if (lo < 0xDC00 || lo > 0xDFFF) return -1;
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            used = 12;
          }
          cp = static_cast<uint32_t>(v);
          break;
        }
        default: return -1;
      }
      if (!put_utf8(buffer, capacity, &at, cp)) return -1;
      i += used;
    } else if (c >= 0x80) {
      size_t n = utf8_sequence(p->bytes + i, p->length - i);
      if (n == 0 || at + n + 1 > capacity) return -1;
      memcpy(buffer + at, p->bytes + i, n);
      at += n;
      i += n;
    } else {
      if (at + 2 > capacity) return -1;
      buffer[at++] = static_cast<char>(c);
      ++i;
    }
  }
  // There is always room: each append left a byte for the NUL, and zero capacity was refused at
  // the start.
  buffer[at] = 0;
  p->pos = i + 1;
  return static_cast<int64_t>(at);
}

// Writes everything or nothing. Length never exceeds capacity, so the subtraction cannot wrap.
// Once ok is false, later writes do nothing, which lets callers check once at the end. No NUL is
// added; the length delimits the reply.
void raw_bytes(writer* w, const char* bytes, size_t n) {
  if (!w->ok) return;
  if (n > w->capacity - w->length) {
    w->ok = false;
    return;
  }
  memcpy(w->buffer + w->length, bytes, n);
  w->length += n;
}

void raw(writer* w, const char* text) { raw_bytes(w, text, strlen(text)); }

// Writes a quoted JSON string from bytes that need not be valid UTF-8.
void str(writer* w, const char* bytes, size_t n) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  raw(w, "\"");
  for (size_t i = 0; i < n && w->ok;) {
    uint8_t c = p[i];
    if (c == '"' || c == '\\') {
      char esc[2] = {'\\', static_cast<char>(c)};
      raw_bytes(w, esc, 2);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char esc[7];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      raw_bytes(w, esc, 6);
      ++i;
    } else if (c < 0x80) {
      raw_bytes(w, bytes + i, 1);
      ++i;
    } else if (size_t len = utf8_sequence(p + i, n - i)) {
      raw_bytes(w, bytes + i, len);
      i += len;
    } else {
      // Replaces one bad byte and resumes at the next, so the reply stays valid UTF-8.
      raw(w, "\\ufffd");
      ++i;
    }
  }
  raw(w, "\"");
}

void str(writer* w, const char* text) { str(w, text, strlen(text)); }

// Output over 255 bytes fails the writer instead of being cut. Nothing is escaped here, so outside
// text belongs in str().
void fmt(writer* w, const char* format, ...) {
  if (!w->ok) return;
  char tmp[256];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(tmp, sizeof tmp, format, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
    w->ok = false;
    return;
  }
  raw_bytes(w, tmp, static_cast<size_t>(n));
}

// Leaves the object open; the caller adds further members and the closing brace.
void head(writer* w, const char* id) {
  raw(w, "{\"v\":1,\"id\":");
  str(w, id);
}

size_t error_reply(const char* id, const char* word, char* reply, size_t capacity) {
  // The shortest failure reply is longer than 12 bytes.
  if (!reply || capacity <= 12) return 0;
  // Starts again at offset 0, overwriting any partial reply in the buffer, as finish() requires.
  writer w{reply, capacity, 0, true};
  head(&w, id ? id : "");
  raw(&w, ",\"ok\":false,\"error\":");
  str(&w, word);
  raw(&w, "}");
  return w.ok ? w.length : 0;
}

}  // namespace qm_nm
