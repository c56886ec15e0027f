// On-screen keyboard: layout, focus movement, presses, hit test and drawing.
#include "ui/osk/osk.h"

#include <string.h>

#include "ui/core/draw_log.h"
#include "ui/core/text.h"
#include "ui/core/widgets.h"

namespace {

// Rows 0 to 4 hold characters and index kKeys. Row 5 is the command row and has no entry there, so
// kKeys must not be read with it.
constexpr uint32_t kRows = 6;
constexpr uint32_t kCommandRow = 5;
const char* const kKeys[5] = {"1234567890", "qwertyuiop", "asdfghjkl", "zxcvbnm", ":/.-_?=&%#+~@!"};
const char* const kCommands[4] = {"SHIFT", "SPACE", "DEL", "DONE"};
// Widths in key units. They add up to 14, the number of keys in the longest character row, so both
// rows end at the same right edge.
constexpr uint32_t kCommandUnits[4] = {3, 5, 3, 3};
constexpr uint32_t kDoneColumn = 3;
// The DONE key's catalog key: a command to finish typing, not the status word "DONE" (done,
// finished) that some languages word differently. The font draws it in capitals like the rest.
constexpr const char* kDoneKey = "Done";
constexpr int32_t kLeft = 60;
constexpr int32_t kTop = 468;
constexpr int32_t kUnit = 66;
constexpr int32_t kPitchY = 44;
constexpr uint32_t kKeyLit = 0x244959;

uint32_t key_count(uint32_t row) {
  return row < kCommandRow ? static_cast<uint32_t>(strlen(kKeys[row])) : 4;
}

// Packs the kind into the low half and the byte above it: 'a' (0x61) gives 0x6100000001.
qm_osk_output character(unsigned char c) { return (uint64_t{c} << 32) | QM_OSK_CHAR; }

// Common end of qm_osk_press and qm_osk_pointer. SHIFT only flips the state and DONE closes the
// keyboard itself; the other keys change nothing here and act through the output alone.
qm_osk_output press_key(qm_osk* k, uint32_t row, uint32_t col) {
  if (row < kCommandRow) {
    if (col >= key_count(row)) return QM_OSK_NOTHING;
    unsigned char c = static_cast<unsigned char>(kKeys[row][col]);
    // 32 is the ASCII distance between the cases: 'q' (113) becomes 'Q' (81). Shift stays on until
    // it is pressed again or the keyboard is reopened.
    if (k->upper && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    return character(c);
  }
  if (row > kCommandRow) return QM_OSK_NOTHING;
  switch (col) {
    case 0:
      k->upper = !k->upper;
      return QM_OSK_NOTHING;
    case 1:
      return character(' ');
    case 2:
      return QM_OSK_DELETE;
    case 3:
      k->open = false;
      return QM_OSK_DONE;
    default:
      return QM_OSK_NOTHING;
  }
}

}  // namespace

// Starts on 'q' without shift, whatever the last use left behind.
void qm_osk_open(qm_osk* k) {
  if (!k) return;
  k->open = true;
  k->upper = false;
  k->row = 1;
  k->col = 0;
}

void qm_osk_close(qm_osk* k) {
  if (k) k->open = false;
}

// An empty label means there is no key at that position; qm_render_osk finds the end of a row by
// it.
const char* qm_osk_label(const qm_osk* k, uint32_t row, uint32_t col, uint32_t* units) {
  static char one[2];
  if (units) *units = 1;
  if (row == kCommandRow) {
    if (col >= 4) return "";
    if (units) *units = kCommandUnits[col];
    return kCommands[col];
  }
  if (row > kCommandRow || col >= key_count(row)) return "";
  char c = kKeys[row][col];
  if (k && k->upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  one[0] = c;
  one[1] = 0;
  return one;
}

// Rows and columns wrap around. The result says whether the keyboard is open, not whether the
// focus moved.
bool qm_osk_move_focus(qm_osk* k, int32_t move) {
  if (!k) return false;
  if (!k->open) return false;
  uint32_t n = key_count(k->row);
  switch (move) {
    case QM_OSK_UP:
      k->row = k->row == 0 ? kCommandRow : k->row > kCommandRow ? kCommandRow : k->row - 1;
      break;
    case QM_OSK_DOWN:
      k->row = k->row >= kCommandRow ? 0 : k->row + 1;
      break;
    case QM_OSK_LEFT:
      k->col = k->col == 0 || k->col >= n ? n - 1 : k->col - 1;
      break;
    case QM_OSK_RIGHT:
      k->col = k->col + 1 >= n ? 0 : k->col + 1;
      break;
    default:
      break;
  }
  n = key_count(k->row);
  // Rows differ in length and the column is kept by index: going up from '!' (row 4, column 13) to
  // row 3 with its 7 keys lands on column 6, 'm'.
  if (k->col >= n) k->col = n - 1;
  return k->open;
}

qm_osk_output qm_osk_press(qm_osk* k) {
  if (!k || !k->open || k->row >= kRows) return QM_OSK_NOTHING;
  return press_key(k, k->row, k->col);
}

qm_osk_output qm_osk_pointer(qm_osk* k, int32_t x, int32_t y) {
  // Six rows of 44 dots end at 731. The test against kTop must precede the division, as -1 / 44
  // rounds to 0 and would hit row 0.
  if (!k || !k->open || y < kTop || y > 731) return QM_OSK_NOTHING;
  const uint32_t row = static_cast<uint32_t>((y - kTop) / kPitchY);
  int32_t key_x = kLeft;
  for (uint32_t col = 0; col < key_count(row); ++col) {
    const int32_t units = row == kCommandRow ? static_cast<int32_t>(kCommandUnits[col]) : 1;
    const int32_t w = units * kUnit - 4;
    // The 4 dots beside a key hit nothing, while the 4 below it still count for it. (130, 600) is
    // row 3, where column 1 covers x 126 to 187: 'x'.
    if (x >= key_x && x < key_x + w) {
      k->row = row;
      k->col = col;
      return press_key(k, row, col);
    }
    key_x += units * kUnit;
  }
  return QM_OSK_NOTHING;
}

bool qm_osk_equal(const qm_osk* a, const qm_osk* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  // Closed keyboards draw nothing, so their leftover focus and shift do not count.
  if (!a->open && !b->open) return true;
  return a->open == b->open && a->upper == b->upper && a->row == b->row && a->col == b->col;
}

void qm_render_osk(qm_frame* f, const qm_osk* k) {
  if (!f || !k || !k->open) return;
  // The band the panel stands in is cleared from edge to edge first: the tab's texts and boxes
  // beside the panel would otherwise show as cut-off fragments.
  qm_frame_fill(f, 0, 438, QM_FRAME_WIDTH, QM_FOOTER_TOP - 438, QM_COLOR_BACKGROUND);
  qm_frame_fill(f, 48, 438, 944, 302, QM_COLOR_PANEL);
  frame_box(f, 48, 438, 944, 302, QM_COLOR_ACCENT);
  {
    const qm_draw_element panel(48, 438, 944, 302);
    text(f, 60, 448, k->upper ? "KEYBOARD  ABC (UPPER CASE)" : "KEYBOARD  abc (lower case)", 1,
         QM_COLOR_TEXT_SECONDARY);
    for (uint32_t r = 0; r < kRows; ++r) {
      int32_t x = kLeft;
      const int32_t y = kTop + kPitchY * static_cast<int32_t>(r);
      for (uint32_t c = 0;; ++c) {
        uint32_t units = 1;
        const char* label = qm_osk_label(k, r, c, &units);
        if (!*label) break;
        // The font shows letters as capitals, so lower case is marked by the smaller scale and a
        // dash under the letter.
        const bool lowercase = label[0] >= 'a' && label[0] <= 'z' && !label[1];
        const bool small = label[1] != 0 || lowercase;
        const bool focused = r == k->row && c == k->col;
        const int32_t w = static_cast<int32_t>(units) * kUnit - 4;
        qm_frame_fill(f, x, y, w, 40, focused ? kKeyLit : QM_COLOR_FIELD);
        frame_box(f, x, y, w, 40, focused ? QM_COLOR_ACCENT : QM_COLOR_FIELD_BORDER);
        // The outer frame takes 2 of the 4 dots between keys, so keys drawn later do not cover it.
        if (focused)
          frame_box(f, x - 2, y - 2, static_cast<int32_t>(units) * kUnit, 44, QM_COLOR_TEXT);
        const qm_draw_element key(x, y, w, 40);
        const char* shown = qm_tr(r == kCommandRow && c == kDoneColumn ? kDoneKey : label);
        const int32_t scale = small ? 1 : 2;
        // Centred by the translated text: "SHIFT" as it stands is 5 cells of 6 dots, 30 in a key
        // of 194, and starts 82 dots in.
        const int32_t cells = static_cast<int32_t>(qm_text_cells(shown));
        text_raw(f, x + ((w - cells * 6 * scale) >> 1), y + (small ? 16 : 13), shown, scale,
                 focused ? QM_COLOR_TEXT : QM_COLOR_VALUE);
        if (lowercase) qm_frame_fill(f, x + w / 2 - 3, y + 32, 6, 1, QM_COLOR_DIM);
        x += static_cast<int32_t>(units) * kUnit;
      }
    }
  }
  // The hint of the tab underneath may have accent marks just above the footer band.
  qm_frame_fill(f, 0, QM_FOOTER_TOP - 2, QM_FRAME_WIDTH, QM_FRAME_HEIGHT - QM_FOOTER_TOP + 2,
                QM_COLOR_BACKGROUND);
  draw_footer(f, 10);
}
