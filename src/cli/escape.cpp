#include "cli/escape.h"

#include <cstdint>
#include <cstring>

#include "platform/utf8.h"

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
bool must_escape(uint32_t cp) { return qm_utf8_unsafe(cp); }

// Control characters of a plain JSON string.
bool json_control(uint32_t cp) { return cp < 0x20 || cp == 0x7f; }

// Walks the text as UTF-8: a byte that starts no valid sequence prints \ufffd, a character
// `must` names prints as \u%04x; with `quotes` the double quote and the backslash get a
// backslash before them.
void write_escaped(FILE* stream, const unsigned char* s, size_t n, bool (*must)(uint32_t),
                   bool quotes) {
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t len = qm_utf8_decode(s + i, n - i, &cp);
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
