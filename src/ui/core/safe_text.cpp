// Clean-up and cutting of outside texts for drawing.
#include "ui/core/safe_text.h"

#include <stdint.h>
#include <string.h>

#include "ui/core/text.h"

// Reduces outside text to printable ASCII in one loop, which the terminated form shares by passing
// an unlimited source size, and separately shortens text in place to a cell limit.
char* qm_safe_text(char* out, size_t size, const char* src, size_t max_chars) {
  return qm_safe_text_n(out, size, src, SIZE_MAX, max_chars);
}

char* qm_safe_text_n(char* out, size_t size, const char* src, size_t src_size, size_t max_chars) {
  if (!out || size == 0) return out;
  size_t n = 0;
  if (src) {
    // The bound is tested before the byte is read, so an unterminated source is never overrun.
    for (size_t i = 0; i < src_size && src[i] && n + 1 < size && n < max_chars; ++i) {
      const unsigned char c = static_cast<unsigned char>(src[i]);
      // Skipped bytes use up no max_chars: C3 A9 gives one '?', from its lead byte.
      if (c >= 0x80 && c <= 0xBF) continue;
      out[n++] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?';
    }
  }
  out[n] = '\0';
  return out;
}

char* qm_text_cut(char* s, size_t size, size_t max_cells) {
  if (!s || size == 0) return s;
  if (qm_text_cells(s) <= max_cells) return s;
  if (max_cells == 0) {
    s[0] = '\0';
    return s;
  }
  char head[1024];
  // One cell is left for the mark: "abcdef" cut to 4 becomes "abc~".
  qm_text_truncate(head, sizeof head, s, static_cast<int32_t>(max_cells - 1));
  size_t n = strlen(head);
  if (n + 2 > size) n = size - 2;  // cannot happen: the head is shorter than s
  memcpy(s, head, n);
  s[n] = '~';
  s[n + 1] = '\0';
  return s;
}
