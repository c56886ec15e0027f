/*
 * Decodes one character at a time, rejecting malformed bytes, and checks whole texts by repeating
 * that step until the end or the first failure.
 */
#include "platform/utf8.h"

size_t qm_utf8_decode(const unsigned char* s, size_t n, uint32_t* cp) {
  if (n == 0) return 0;
  const unsigned char b = s[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t len;
  uint32_t v, min;
  // C0 and C1 are left out because they could only start overlong forms.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, v = b & 0x1Fu, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, v = b & 0x0Fu, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, v = b & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[i] & 0x3Fu);
  }
  // The smallest value for each length catches overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

bool qm_utf8_valid(const char* text, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < length;) {
    uint32_t cp = 0;
    const size_t len = qm_utf8_decode(p + i, length - i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool qm_utf8_unsafe(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e ||
         cp == 0x200f || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}
