// UTF-8 decoding, cell counting, truncation and text drawing. Every routine walks the text with
// the same lenient decoder so that measuring, cutting and drawing always agree.
#include <string.h>

#include "ui/core/draw_log.h"
#include "ui/core/text.h"

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The mark a combining character draws on the letter before it (0: draws nothing).
int32_t combining_mark(uint32_t cp) {
  switch (cp) {
    case 0x300: return QM_MARK_GRAVE;
    case 0x301: return QM_MARK_ACUTE;
    case 0x302: return QM_MARK_CIRCUMFLEX;
    case 0x303: return QM_MARK_TILDE;
    case 0x307: return QM_MARK_DOT_ABOVE;
    case 0x308: return QM_MARK_DIAERESIS;
    case 0x30A: return QM_MARK_RING;
    case 0x327: return QM_MARK_CEDILLA;
    case 0x328: return QM_MARK_OGONEK;
    default: return QM_MARK_NONE;
  }
}

}  // namespace

size_t qm_utf8_fit(const char* s, size_t len, size_t max_bytes) {
  if (len <= max_bytes) return len;
  size_t n = max_bytes;
  while (n > 0 && continuation(s[n])) --n;
  return n;
}

size_t qm_utf8_decode(const char* s, uint32_t* cp) {
  const auto b = static_cast<unsigned char>(s[0]);
  // Each test stops at the first byte that is no continuation byte, and a NUL never is one,
  // so nothing past the terminator is read.
  if (b >= 0xF0 && continuation(s[1]) && continuation(s[2]) && continuation(s[3])) {
    *cp = (uint32_t{b} & 0x07) << 18 | (static_cast<unsigned char>(s[1]) & 0x3Fu) << 12 |
          (static_cast<unsigned char>(s[2]) & 0x3Fu) << 6 | (static_cast<unsigned char>(s[3]) & 0x3Fu);
    return 4;
  }
  if (b >= 0xE0 && continuation(s[1]) && continuation(s[2])) {
    *cp = (uint32_t{b} & 0x0F) << 12 | (static_cast<unsigned char>(s[1]) & 0x3Fu) << 6 |
          (static_cast<unsigned char>(s[2]) & 0x3Fu);
    return 3;
  }
  if (b >= 0xC0 && continuation(s[1])) {
    *cp = (uint32_t{b} & 0x1F) << 6 | (static_cast<unsigned char>(s[1]) & 0x3Fu);
    return 2;
  }
  *cp = b;
  return 1;
}

unsigned qm_text_cells(const char* s) {
  unsigned cells = 0;
  if (!s) return 0;
  while (*s) {
    uint32_t cp;
    s += qm_utf8_decode(s, &cp);
    cells += qm_char_cells(cp);
  }
  return cells;
}

char* qm_text_truncate(char* buf, size_t size, const char* src, int32_t max_cells) {
  if (!buf || size == 0) return buf;
  size_t used = 0;
  int64_t cells = 0;
  if (src) {
    while (src[used]) {
      uint32_t cp;
      const size_t n = qm_utf8_decode(src + used, &cp);
      // A mark goes with its letter even at the limit; it takes no cell.
      if (!qm_is_combining(cp) && cells + qm_char_cells(cp) > max_cells) break;
      if (used + n >= size) break;  // one byte stays for the NUL
      cells += qm_char_cells(cp);
      used += n;
    }
    // src and buf may be the same buffer; the kept bytes are a prefix, so this is safe.
    memmove(buf, src, used);
  }
  buf[used] = '\0';
  return buf;
}

bool qm_text_drawable(const char* s) {
  if (!s) return true;
  while (*s) {
    uint32_t cp;
    s += qm_utf8_decode(s, &cp);
    if (cp == QM_SHARP_S || qm_is_combining(cp)) continue;
    const unsigned char g = glyph_for(cp, nullptr);
    if (g == ' ') continue;
    if (g == 0 || !qm_glyph_exists(g)) return false;
  }
  return true;
}

void text_raw(qm_frame* frame, int32_t x, int32_t y, const char* s, int32_t scale, uint32_t rgb) {
  if (!frame || !s || scale < 1) return;
  qm_draw_log_text(x, y, s, scale, rgb);  // for the tests' fit check; nothing otherwise
  const qm_draw_log_quiet quiet;
  const int64_t advance = int64_t{QM_CELL_DOTS} * scale;
  int64_t pen = x;
  int32_t last = x;  // left edge of the last base glyph, where combining marks land
  while (*s) {
    uint32_t cp;
    s += qm_utf8_decode(s, &cp);
    if (qm_is_combining(cp)) {
      // Lands on the last letter drawn, which may still show though the pen is past the edge.
      draw_mark(frame, last, y, combining_mark(cp), scale, rgb);
      continue;
    }
    // The pen only moves right: once it is past the frame no further letter can show. This
    // also keeps every drawn position within 32 bits whatever the scale.
    if (pen >= QM_FRAME_WIDTH) return;
    if (cp == QM_SHARP_S) {
      draw_glyph(frame, static_cast<int32_t>(pen), y, 'S', scale, rgb);
      last = static_cast<int32_t>(pen);
      if (pen + advance < QM_FRAME_WIDTH) {
        last = static_cast<int32_t>(pen + advance);
        draw_glyph(frame, last, y, 'S', scale, rgb);
      }
      pen += 2 * advance;
      continue;
    }
    int32_t mark = QM_MARK_NONE;
    const unsigned char g = glyph_for(cp, &mark);
    draw_glyph(frame, static_cast<int32_t>(pen), y, g ? g : '?', scale, rgb);
    draw_mark(frame, static_cast<int32_t>(pen), y, mark, scale, rgb);
    last = static_cast<int32_t>(pen);
    pen += advance;
  }
}

void text(qm_frame* frame, int32_t x, int32_t y, const char* key, int32_t scale, uint32_t rgb) {
  text_raw(frame, x, y, qm_tr(key), scale, rgb);
}
