/*
 * Appends what is drawn on the current thread to whichever log is active there. The recording
 * calls claim a zeroed slot through next_entry, which stamps it with the innermost open element,
 * and then fill in the box and its part inside the frame. The log pointer, the quiet counter and
 * the stack of open elements are thread-local, so no locking is needed. Elements must close in
 * reverse order of opening, as scoped locals do, because closing one just pops the top of the
 * stack.
 */
#include "ui/core/draw_log.h"

#include <stdio.h>
#include <string.h>

#include "ui/core/frame.h"
#include "ui/core/text.h"

namespace {

thread_local qm_draw_log* t_log = nullptr;
// A counter, not a flag, so nested quiet scopes keep fills suspended until the outermost one ends.
thread_local int t_quiet = 0;
// Open elements, innermost last (entry indices).
constexpr int kMaxDepth = 16;
thread_local int32_t t_open[kMaxDepth];
thread_local int t_depth = 0;

int32_t innermost() { return t_depth > 0 ? t_open[t_depth - 1] : -1; }

qm_draw_rect clip(qm_draw_rect r) {
  // Sums are taken in 64 bits, since x + w can pass the 32-bit range. With x = 1030 and w = 20, x1
  // is cut from 1050 to 1040 and the clipped width is 10.
  int64_t x0 = r.x < 0 ? 0 : r.x, y0 = r.y < 0 ? 0 : r.y;
  int64_t x1 = static_cast<int64_t>(r.x) + r.w, y1 = static_cast<int64_t>(r.y) + r.h;
  if (x1 > QM_FRAME_WIDTH) x1 = QM_FRAME_WIDTH;
  if (y1 > QM_FRAME_HEIGHT) y1 = QM_FRAME_HEIGHT;
  if (r.w <= 0 || r.h <= 0 || x0 >= x1 || y0 >= y1) return {0, 0, 0, 0};
  return {static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
          static_cast<int32_t>(y1 - y0)};
}

qm_draw_entry* next_entry() {
  qm_draw_log* log = t_log;
  if (!log || !log->entries) return nullptr;
  if (log->count >= log->capacity) {
    log->overflow = true;
    return nullptr;
  }
  qm_draw_entry* e = &log->entries[log->count++];
  memset(e, 0, sizeof *e);
  // Read before an element pushes itself, so an element's owner is its parent, not itself.
  e->owner = innermost();
  return e;
}

int32_t sat32(int64_t v) {
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

}  // namespace

qm_draw_log_quiet::qm_draw_log_quiet() { ++t_quiet; }
qm_draw_log_quiet::~qm_draw_log_quiet() { --t_quiet; }

qm_draw_log* qm_draw_log_activate(qm_draw_log* log) {
  qm_draw_log* old = t_log;
  t_log = log;
  // The stacked indices point into the previous log's entries and mean nothing in the new one.
  t_depth = 0;
  return old;
}

qm_draw_rect qm_text_box(int32_t x, int32_t y, const char* s, int32_t scale) {
  if (!s || scale < 1) return {0, 0, 0, 0};
  // Follows the pen of text_raw: first and last columns that carry dots, and whether any mark
  // lies above or below the glyph rows.
  int64_t pen = x, left = INT64_MAX, right = INT64_MIN;
  bool above = false, below = false;
  while (*s) {
    uint32_t cp = 0;
    s += qm_utf8_decode(s, &cp);
    int64_t cells = 1;
    int32_t mark = 0;
    if (qm_is_combining(cp)) {
      cells = 0;
      switch (cp) {
        case 0x300: case 0x301: case 0x302: case 0x303: case 0x307: case 0x308: case 0x30A:
          above = true;
          break;
        case 0x327: case 0x328:
          below = true;
          break;
        default:
          break;
      }
    } else if (cp == 0xDF) {
      cells = 2;
    } else if (cp != ' ') {
      glyph_for(cp, &mark);
      if (mark >= QM_MARK_ACUTE && mark <= QM_MARK_RING) above = true;
      if (mark == QM_MARK_DOT_ABOVE) above = true;
      if (mark == QM_MARK_CEDILLA || mark == QM_MARK_OGONEK) below = true;
    }
    // Spaces move the pen but not the edges, so leading and trailing spaces add nothing to the
    // box. "AB" at x = 10, scale 2, ends at 22 + 12 - 2 = 32, a width of 22.
    if (cells > 0 && cp != ' ') {
      if (pen < left) left = pen;
      int64_t end = pen + cells * QM_CELL_DOTS * scale - scale;
      if (end > right) right = end;
    }
    pen += cells * QM_CELL_DOTS * scale;
  }
  if (left > right) return {0, 0, 0, 0};
  int64_t top = y - (above ? 2 * scale : 0);
  int64_t bottom = static_cast<int64_t>(y) + QM_GLYPH_ROWS * scale + (below ? 2 * scale : 0);
  return {sat32(left), sat32(top), sat32(right - left), sat32(bottom - top)};
}

void qm_draw_log_text(int32_t x, int32_t y, const char* s, int32_t scale, uint32_t rgb) {
  if (!t_log || !s || !*s || scale < 1) return;
  qm_draw_entry* e = next_entry();
  if (!e) return;
  e->kind = qm_draw_kind::text;
  e->box = qm_text_box(x, y, s, scale);
  e->x = x;
  e->y = y;
  e->clipped = clip(e->box);
  e->rgb = rgb;
  e->scale = scale;
  snprintf(e->text, sizeof e->text, "%s", s);
}

void qm_draw_log_fill(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t rgb) {
  // Quiet fills return before a slot is claimed, so a text's dots use no capacity.
  if (!t_log || t_quiet || w <= 0 || h <= 0) return;
  qm_draw_entry* e = next_entry();
  if (!e) return;
  e->kind = qm_draw_kind::fill;
  e->box = {sat32(x), sat32(y), sat32(w), sat32(h)};
  e->clipped = clip(e->box);
  e->rgb = rgb;
}

qm_draw_element::qm_draw_element(int32_t x, int32_t y, int32_t w, int32_t h) : pushed(false) {
  if (!t_log || t_depth >= kMaxDepth) return;
  qm_draw_entry* e = next_entry();
  if (!e) return;
  e->kind = qm_draw_kind::element;
  e->box = {x, y, w, h};
  e->clipped = clip(e->box);
  t_open[t_depth++] = static_cast<int32_t>(t_log->count - 1);
  pushed = true;
}

qm_draw_element::~qm_draw_element() {
  if (pushed && t_depth > 0) --t_depth;
}
