#include "ui/core/edit.h"

#include <string.h>

bool qm_field_backspace(char* s) {
  if (!s || !*s) return false;
  const size_t len = strlen(s);
  size_t n = len;
  // Walk back over continuation bytes to the lead byte, stopping at the field's first byte.
  while (n > 1 && (static_cast<unsigned char>(s[n - 1]) & 0xC0) == 0x80) --n;
  // Continuation bytes after a plain ASCII byte belong to no character: only they go.
  const size_t cut = n < len && static_cast<unsigned char>(s[n - 1]) < 0x80 ? n : n - 1;
  // Wiped, not just cut off: a field may hold a password or a secret key.
  explicit_bzero(s + cut, len - cut);
  return true;
}

bool qm_field_bytes_ok(const char* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}
