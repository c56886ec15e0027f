// Reading back what a renderer drew: pixels as 0xRRGGBB and the texts of a draw log.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "common/ui_fit.h"
#include "ui/core/frame.h"

namespace qmui {

inline uint32_t pixel(const qm_frame& f, int32_t x, int32_t y) {
  const uint8_t* p = f.px + (static_cast<size_t>(y) * QM_FRAME_WIDTH + x) * 4;
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

inline uint8_t alpha(const qm_frame& f, int32_t x, int32_t y) {
  return f.px[(static_cast<size_t>(y) * QM_FRAME_WIDTH + x) * 4 + 3];
}

inline void clear(qm_frame* f, uint32_t rgb) {
  qm_frame_fill(f, 0, 0, QM_FRAME_WIDTH, QM_FRAME_HEIGHT, rgb);
}

// One text as drawn: where, how large, what colour.
struct DrawnText {
  std::string text;
  int32_t x, y, scale;
  uint32_t rgb;
};

// The texts a draw function drew, in order. The pen position is recovered from the box.
inline std::vector<DrawnText> texts_of(const std::vector<qm_draw_entry>& log) {
  std::vector<DrawnText> out;
  for (const qm_draw_entry& e : log)
    if (e.kind == qm_draw_kind::text) out.push_back({e.text, e.x, e.y, e.scale, e.rgb});
  return out;
}

inline std::vector<DrawnText> texts_drawn(qm_frame* f, const qmtest::ui_draw_fn& draw) {
  return texts_of(qmtest::ui_draw_logged(f, draw));
}

// The first drawn text equal to `s`, or null.
inline const DrawnText* find_text(const std::vector<DrawnText>& texts, const std::string& s) {
  for (const DrawnText& t : texts)
    if (t.text == s) return &t;
  return nullptr;
}

}  // namespace qmui
