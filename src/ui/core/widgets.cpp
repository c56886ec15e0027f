// Drawing primitives: outlines, text fields, buttons, check boxes, icons, lane colours and the
// footer hints.
#include "ui/core/widgets.h"

#include <string.h>

#include <atomic>

#include "ui/core/draw_log.h"
#include "ui/core/text.h"

namespace {

constexpr int32_t kFieldHeight = 36;
constexpr int32_t kFieldMaxShown = 199;  // bytes of a field's text shown at most
constexpr int32_t kEmptyCaretDx = 7;     // caret of an empty edited field: 1 pixel before the text
constexpr int32_t kButtonWidth = 200;
constexpr int32_t kButtonHeight = 40;
constexpr int32_t kCheckboxSide = 14;

// One colour per lane. If QM_SPEED_LANES grows without new entries here, the extra lanes are
// zero-filled and chart in black.
constexpr uint32_t kLaneColors[QM_SPEED_LANES] = {0x42D6B4, 0x69A7FF, 0xEAB969, 0xC69CFF,
                                                  0xEB829F, 0x8FCF79, 0xF2D573, 0xA8BDD0};

// The position in this table is the index that screens pass to draw_footer; the diagnose tab
// passes 7, for example. Inserting or reordering entries changes the hint under every screen that
// uses a later index.
const char* const kFooterHints[QM_FOOTER_HINT_COUNT] = {
    "ARROWS OR D-PAD MOVE / CMD+1-7 OR L1 R1 TABS",
    "ARROWS OR D-PAD MOVE / ENTER OR A EDIT, PRESS / ESC OR B BACK / Y KEYBOARD / CMD+1-7 OR L1 "
    "R1 TABS",
    "ARROWS OR D-PAD MOVE / ENTER OR A EDIT OR PRESS / LEFT RIGHT CHOOSE THE LINK / CMD+1-7 OR L1 "
    "R1 TABS",
    "ARROWS OR D-PAD MOVE / ENTER OR A SCAN, JOIN, PRESS / ESC OR B BACK / Y KEYBOARD / CMD+1-7 "
    "OR L1 R1 TABS",
    "ARROWS OR D-PAD MOVE / ENTER OR A EDIT OR CONFIRM / ESC OR B CANCEL",
    "ARROWS OR D-PAD MOVE / ENTER OR A BLOCK, UNBLOCK / UP TO THE BUTTONS / CMD+1-7 OR L1 R1 TABS",
    "ARROWS OR D-PAD MOVE / ENTER OR A CONFIRM / ESC OR B CANCEL",
    "ARROWS OR D-PAD MOVE / ENTER OR A START, TEST ONE LINK / ESC OR B STOP / CMD+1-7 OR L1 R1 "
    "TABS",
    "ARROWS OR D-PAD MOVE / LEFT RIGHT OR ENTER CHANGE / CMD+1-7 OR L1 R1 TABS",
    "ARROWS OR D-PAD MOVE / ENTER OR A OPEN / BACKSPACE UP / ESC OR B CANCEL",
    "ARROWS OR D-PAD MOVE / A TYPE / X DELETE / B DONE / Y HIDE",
};

// Relaxed order is enough for this setting: each reader needs just the one integer, and no other
// data is published through it.
std::atomic<int> g_tab_hint_ctrl{0};

int32_t cells(const char* s) { return static_cast<int32_t>(qm_text_cells(s)); }

}  // namespace

void frame_box(qm_frame* frame, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rgb) {
  if (w <= 0 || h <= 0) return;
  qm_frame_fill(frame, x, y, w, 1, rgb);
  // The sum is formed in 64 bits because y + h can pass the int32_t range for a rectangle far
  // outside the frame.
  qm_frame_fill(frame, x, static_cast<int64_t>(y) + h - 1, w, 1, rgb);
  qm_frame_fill(frame, x, y, 1, h, rgb);
  qm_frame_fill(frame, static_cast<int64_t>(x) + w - 1, y, 1, h, rgb);
}

// The frame is built from nested fills, each covering the middle of the one before, so what stays
// visible is a ring one pixel wide per layer. An edited and focused field therefore shows a
// two-pixel accent ring, a merely focused one a single pixel.
void field_box(qm_frame* frame, int32_t x, int32_t y, int32_t w, const char* text_s,
               const char* placeholder, bool focused, bool editing) {
  if (editing) qm_frame_fill(frame, x - 2, y - 2, static_cast<int64_t>(w) + 4, 40, QM_COLOR_ACCENT);
  qm_frame_fill(frame, x - 1, y - 1, static_cast<int64_t>(w) + 2, 38,
                focused ? QM_COLOR_ACCENT : QM_COLOR_FIELD_BORDER);
  qm_frame_fill(frame, x, y, w, kFieldHeight, editing ? QM_COLOR_FIELD_EDIT : QM_COLOR_FIELD);
  const qm_draw_element element(x, y, w, kFieldHeight);

  const char* status = editing ? "ENTER TO FINISH" : focused ? "ENTER TO EDIT" : nullptr;
  int32_t status_px = 0;
  if (status) {
    const char* shown = qm_tr(status);
    int32_t c = cells(shown);
    text_raw(frame, x + w - 6 * c - 10, y + 14, shown, 1,
             editing ? QM_COLOR_ACCENT : QM_COLOR_TEXT_SECONDARY);
    // The status word ends 10 pixels before the right edge, and 6 more are kept free on its left.
    // "ENTER TO EDIT" has 13 cells and reserves 94 pixels, so a field 400 wide has room for (400 -
    // 24 - 94) / 6 = 47 cells.
    status_px = 6 * c + 16;
  }

  if (text_s && *text_s) {
    // Room in cells (every byte takes at most one cell). A narrow field or a long status word
    // leaves none: then nothing is shown rather than reading before the text.
    int64_t n = (static_cast<int64_t>(w) - 24 - status_px) / 6;
    if (n < 0) n = 0;
    if (n > kFieldMaxShown) n = kFieldMaxShown;
    size_t len = strlen(text_s);
    const char* tail = text_s;
    if (len > static_cast<size_t>(n)) {
      tail = text_s + (len - static_cast<size_t>(n));
      // Start on a character, not inside one.
      while (*tail && (static_cast<unsigned char>(*tail) & 0xC0) == 0x80) ++tail;
    }
    text_raw(frame, x + 10, y + 14, tail, 1, QM_COLOR_TEXT);
    // The text starts at x + 10, so the caret stands 2 pixels past the last cell's advance. It is
    // left out when it would come within 4 pixels of the right edge.
    int64_t caret = static_cast<int64_t>(x) + 6 * cells(tail) + 12;
    if (editing && caret < static_cast<int64_t>(x) + w - 4)
      qm_frame_fill(frame, caret, y + 11, 2, 13, QM_COLOR_ACCENT);
  } else {
    text(frame, x + 10, y + 14, placeholder ? placeholder : "", 1, QM_COLOR_DIM);
    // The caret stands just left of the placeholder, where typing begins, not over its first
    // letter.
    if (editing) qm_frame_fill(frame, x + kEmptyCaretDx, y + 11, 2, 13, QM_COLOR_ACCENT);
  }
}

// An active button's face is the accent laid over the panel colour at 60/255. The weights 60 and
// 195 add up to 255, so a channel cannot overflow into its neighbour. Accent 0x42D6B4 gives red
// (66 x 60 + 20 x 195) / 255 = 30 and the face 0x1E4D55.
void button(qm_frame* frame, int32_t x, int32_t y, const char* label, bool active, uint32_t rgb) {
  uint32_t face = QM_COLOR_HEADER;
  if (active) {
    face = 0;
    for (int shift = 16; shift >= 0; shift -= 8) {
      uint32_t c = (rgb >> shift) & 0xFF, base = (QM_COLOR_PANEL >> shift) & 0xFF;
      face |= ((c * 60 + base * 195) / 255) << shift;
    }
  }
  qm_frame_fill(frame, x, y, kButtonWidth, kButtonHeight, face);
  frame_box(frame, x, y, kButtonWidth, kButtonHeight, active ? rgb : QM_COLOR_RULE);
  const qm_draw_element element(x, y, kButtonWidth, kButtonHeight);
  const char* shown = qm_tr(label ? label : "");
  // At scale 2 a cell is 12 pixels wide, and 13 rows above and below centre the 14-pixel text.
  // From 17 cells on, the label is wider than the button and sticks out on both sides.
  text_raw(frame, x + ((kButtonWidth - 12 * cells(shown)) >> 1), y + 13, shown, 2,
           active ? rgb : QM_COLOR_DIM);
}

void checkbox(qm_frame* frame, int32_t x, int32_t y, bool checked, uint32_t rgb) {
  frame_box(frame, x, y, kCheckboxSide, kCheckboxSide, checked ? rgb : QM_COLOR_TEXT_SECONDARY);
  // The 8-pixel mark sits 3 pixels in from each side of the 14-pixel box, which leaves two
  // unpainted pixels between it and the outline.
  if (checked) qm_frame_fill(frame, x + 3, y + 3, 8, 8, rgb);
}

void qm_frame_blend(qm_frame* frame, int32_t x, int32_t y, const uint8_t rgba[4]) {
  // The bounds test must precede the pointer arithmetic below, which has no clipping of its own.
  // It also lets draw_icon pass pixels that hang over an edge.
  if (!frame || x < 0 || y < 0 || x >= QM_FRAME_WIDTH || y >= QM_FRAME_HEIGHT) return;
  const unsigned a = rgba[3];
  if (a == 0) return;
  uint8_t* p = frame->px + static_cast<size_t>(y) * QM_FRAME_STRIDE + static_cast<size_t>(x) * 4;
  // The 127 rounds the division to nearest. White at alpha 128 over black gives (255 x 128 + 127)
  // / 255 = 128, and alpha 255 stores the source value exactly.
  for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((rgba[c] * a + p[c] * (255 - a) + 127) / 255);
  p[3] = 255;
}

void draw_icon(qm_frame* frame, const qm_icon* icon, int32_t x, int32_t y) {
  if (!frame || !icon || !icon->pixels) return;
  for (uint32_t v = 0; v < icon->height; ++v)
    for (uint32_t u = 0; u < icon->width; ++u)
      qm_frame_blend(frame, static_cast<int32_t>(x + static_cast<int64_t>(u)),
                     static_cast<int32_t>(y + static_cast<int64_t>(v)),
                     icon->pixels + (static_cast<size_t>(v) * icon->width + u) * 4);
}

uint32_t qm_lane_color(uint64_t lane) {
  return lane < QM_SPEED_LANES ? kLaneColors[lane] : QM_COLOR_TEXT_SECONDARY;
}

size_t qm_footer_hint_count(void) { return QM_FOOTER_HINT_COUNT; }

const char* qm_footer_hint_key(size_t index) {
  return index < QM_FOOTER_HINT_COUNT ? kFooterHints[index] : "";
}

const char* qm_footer_hint_text(size_t index) {
  const char* t = qm_footer_hint_key(index);
  // With the bit clear the table's own string is returned, otherwise a copy with the shortcut
  // swapped. draw_footer hands either one to text as a catalog key, so the exact wording matters
  // for the translation.
  if (!(g_tab_hint_ctrl.load(std::memory_order_relaxed) & 1)) return t;
  static constexpr char kCmd[] = "CMD+1-7";
  static constexpr char kCtrl[] = "CTRL+1-7";
  const char* at = strstr(t, kCmd);
  // Hints of overlays that name no tab shortcut, such as the confirm and cancel ones, are returned
  // unchanged.
  if (!at) return t;
  const size_t before = static_cast<size_t>(at - t);
  const char* after = at + sizeof kCmd - 1;
  const size_t after_len = strlen(after);
  thread_local char buf[256];
  if (before + after_len > sizeof buf - sizeof kCtrl) return t;  // 247 bytes at most
  memcpy(buf, t, before);
  memcpy(buf + before, kCtrl, sizeof kCtrl - 1);
  // The extra byte copies the terminating NUL along with the tail. The limit above counts it too,
  // since sizeof kCtrl includes its own NUL: 247 + 9 = 256.
  memcpy(buf + before + sizeof kCtrl - 1, after, after_len + 1);
  return buf;
}

void draw_footer(qm_frame* frame, size_t index) {
  qm_frame_fill(frame, 0, QM_FOOTER_TOP, QM_FRAME_WIDTH, QM_FRAME_HEIGHT - QM_FOOTER_TOP,
                QM_COLOR_BACKGROUND);
  // The hint's accent marks reach two rows above the band; they belong to the footer.
  const qm_draw_element band(0, QM_FOOTER_TOP - 2, QM_FRAME_WIDTH,
                             QM_FRAME_HEIGHT - QM_FOOTER_TOP + 2);
  text(frame, 28, QM_FOOTER_TOP, qm_footer_hint_text(index), 1, QM_COLOR_DIM);
}

void qm_ui_set_tab_hint_ctrl(int value) { g_tab_hint_ctrl.store(value, std::memory_order_relaxed); }

int qm_ui_tab_hint_ctrl(void) { return g_tab_hint_ctrl.load(std::memory_order_relaxed); }
