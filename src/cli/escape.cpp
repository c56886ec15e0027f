#include "cli/escape.h"

#include <cstdint>
#include <cstring>

namespace {

bool looks_like_path_or_address(const unsigned char* s, size_t n) {
  if (s[0] == '/' || s[0] == '~') return true;
  if (n >= 3 && s[1] == ':' && (s[2] == '/' || s[2] == '\\')) return true;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '?' || s[i] == '@') return true;
    if (i + 3 <= n && s[i] == ':' && s[i + 1] == '/' && s[i + 2] == '/') return true;
  }
  return false;
}

// Characters that would break a line, a JSON string or the reading direction of a terminal.
bool must_escape(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e ||
         cp == 0x200f || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Decodes one UTF-8 character at s[0..n); returns its length, or 0 when it is not valid.
size_t decode(const unsigned char* s, size_t n, uint32_t* cp) {
  const unsigned char b = s[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t len;
  uint32_t v, min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, v = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, v = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, v = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[i] & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// Control characters of a plain JSON string.
bool json_control(uint32_t cp) { return cp < 0x20 || cp == 0x7f; }

// Walks the text as UTF-8: a byte that starts no valid sequence prints \ufffd, a character
// `must` names prints as \u%04x; with `quotes` the double quote and the backslash get a
// backslash before them.
void write_escaped(FILE* stream, const unsigned char* s, size_t n, bool (*must)(uint32_t),
                   bool quotes) {
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t len = decode(s + i, n - i, &cp);
    if (len == 0) {
      fputs("\\ufffd", stream);
      ++i;
      continue;
    }
    if (must(cp)) fprintf(stream, "\\u%04x", unsigned(cp));
    else if (quotes && (cp == '"' || cp == '\\')) fprintf(stream, "\\%c", char(cp));
    else fwrite(s + i, 1, len, stream);
    i += len;
  }
}

const unsigned char* bytes(const char* text) {
  return reinterpret_cast<const unsigned char*>(text ? text : "");
}

}  // namespace

void qm_cli_string(FILE* stream, const char* text, size_t max_len, bool quoted) {
  const unsigned char* s = bytes(text);
  const size_t n = strnlen(reinterpret_cast<const char*>(s), max_len);
  if (quoted) fputc('"', stream);
  if (n > 0 && looks_like_path_or_address(s, n)) fputs("[redacted]", stream);
  else write_escaped(stream, s, n, must_escape, true);
  if (quoted) fputc('"', stream);
}

void qm_cli_string_plain(FILE* stream, const char* text, size_t max_len) {
  const unsigned char* s = bytes(text);
  write_escaped(stream, s, strnlen(reinterpret_cast<const char*>(s), max_len), must_escape, false);
}

void qm_cli_json_string(FILE* stream, const char* text) {
  const unsigned char* s = bytes(text);
  fputc('"', stream);
  write_escaped(stream, s, strlen(reinterpret_cast<const char*>(s)), json_control, true);
  fputc('"', stream);
}
