// The chooser's overlay: panel, title, UP / HOME / NEW, path line, new-folder row, the list with
// its scroll bar, status, counts and the USE and CANCEL buttons.
#include <stdio.h>
#include <string.h>

#include "ui/chooser/chooser.h"
#include "ui/core/draw_log.h"
#include "ui/core/text.h"
#include "ui/core/widgets.h"

namespace {

// Paints the open chooser from a read-only record, so a frame can be drawn again without changing
// navigation state. The render function covers the content area, draws the panel, and then calls
// one helper per band from top to bottom, handing the list helpers the row origin and row count
// that depend on whether a folder name is being typed. Positions are fixed pixels. Text is
// measured in cells, 6 pixels wide at scale 1 and 12 at scale 2, so translated labels can be
// centred or cut to fit. Highlights come from the record's focus and are switched off while
// naming.
constexpr uint32_t kButtonLit = 0x20545A;
constexpr uint32_t kRowLit = 0x244959;
constexpr uint32_t kUseFace = 0x1E4D55;
constexpr uint32_t kUseFaceLit = 0x27706D;
constexpr size_t kPathShown = 160;  // bytes of the path drawn before it is shortened
// Together with the three dots this makes 160 bytes again, at most 960 pixels at scale 1, which
// fits the 984 pixel field.
constexpr size_t kPathTail = 157;
// 77 cells of 12 pixels from x 76 end at 1000, just left of the scroll bar at 1006.
constexpr int32_t kNameCells = 77;

int32_t cells(const char* s) { return static_cast<int32_t>(qm_text_cells(s)); }

// The end of `s` that takes at most max_cells cells, starting on a character (a combining mark
// stays with its letter).
const char* tail_cells(const char* s, int32_t max_cells) {
  // Characters are dropped from the front until the rest fits: with "abcdef" and 4 cells the total
  // falls from 6 to 4 and the result points at "cdef". The result points into `s`, so it lives
  // only as long as that buffer.
  int32_t total = cells(s);
  while (*s && total > max_cells) {
    uint32_t cp;
    s += qm_utf8_decode(s, &cp);
    total -= static_cast<int32_t>(qm_char_cells(cp));
    // Combining marks after a dropped letter go with it; otherwise the visible text would begin
    // with a mark that has no letter.
    while (*s) {
      size_t n = qm_utf8_decode(s, &cp);
      if (!qm_is_combining(cp)) break;
      s += n;
    }
  }
  return s;
}

void top_buttons(qm_frame* f, const qm_folder_browser& b) {
  static const qm_icon* const kIcons[3] = {&qm_icon_folder_up, &qm_icon_home, &qm_icon_folder_new};
  static const char* const kLabels[3] = {"UP", "HOME", "NEW"};
  for (int32_t i = 0; i < 3; ++i) {
    const int32_t x = 28 + 184 * i;
    // Button i matches focus value i + 1, so the order here must follow UP, HOME, NEW in
    // qm_fb_focus.
    const bool lit = b.focus == i + 1 && !b.naming;
    qm_frame_fill(f, x, 196, 176, 40, lit ? kButtonLit : QM_COLOR_FIELD);
    frame_box(f, x, 196, 176, 40, lit ? QM_COLOR_ACCENT : QM_COLOR_FIELD_BORDER);
    if (lit) frame_box(f, 26 + 184 * i, 194, 180, 44, QM_COLOR_TEXT);
    const qm_draw_element element(x, 196, 176, 40);
    // Centres the icon in the 40 pixel button by its own height: one 24 pixels high starts at y
    // 204.
    draw_icon(f, kIcons[i], 34 + 184 * i, 196 + (40 - static_cast<int32_t>(kIcons[i]->height)) / 2);
    text(f, 72 + 184 * i, 209, kLabels[i], 2, lit ? QM_COLOR_TEXT : QM_COLOR_VALUE);
  }
}

void path_line(qm_frame* f, const qm_folder_browser& b) {
  qm_frame_fill(f, 28, 248, 984, 32, QM_COLOR_FIELD);
  frame_box(f, 28, 248, 984, 32, QM_COLOR_FIELD_BORDER);
  const qm_draw_element element(28, 248, 984, 32);
  const size_t len = strnlen(b.path, sizeof b.path - 1);
  char shown[QM_FB_PATH_CAP];
  if (len > kPathShown) {
    // A 200 byte path starts at byte 43. That may fall inside a UTF-8 character, so the loop below
    // skips continuation bytes up to the next character start.
    const char* t = b.path + (len - kPathTail);
    while (*t && (static_cast<unsigned char>(*t) & 0xC0) == 0x80) ++t;
    snprintf(shown, sizeof shown, "...%s", t);
  } else {
    memcpy(shown, b.path, len);
    shown[len] = 0;
  }
  text_raw(f, 38, 260, shown, 1, QM_COLOR_TEXT);
}

// The name being typed: as much of its end as fits before the hint, with the caret after it.
void naming_row(qm_frame* f, const qm_folder_browser& b) {
  qm_frame_fill(f, 28, 292, 984, 32, QM_COLOR_FIELD_EDIT);
  frame_box(f, 27, 291, 986, 34, QM_COLOR_ACCENT);
  const qm_draw_element element(27, 291, 986, 34);
  draw_icon(f, &qm_icon_folder_new, 34, 292);
  const char* hint = qm_tr("NEW FOLDER NAME / ENTER CREATE / ESC CANCEL");
  // The hint is right-aligned to x 1002, so a longer translation leaves less room for the name.
  // The English hint has 43 cells, which puts it at 744 and leaves 654 / 12 = 54 cells.
  const int32_t hint_x = 1002 - 6 * cells(hint);
  // Name from x 76 at 12 pixels a cell, the caret 2 pixels after it, and a gap of 10 before
  // the hint.
  const int32_t room = (hint_x - 10 - 2 - 2 - 76) / 12;
  char name[QM_FB_NAME_CAP];
  memcpy(name, b.new_name, sizeof name);
  name[sizeof name - 1] = 0;
  // The end is kept rather than the start, so the characters just typed stay visible beside the
  // caret.
  const char* shown = tail_cells(name, room > 0 ? room : 0);
  text_raw(f, 76, 301, shown, 2, QM_COLOR_TEXT);
  qm_frame_fill(f, 78 + 12 * cells(shown), 299, 2, 18, QM_COLOR_ACCENT);
  text_raw(f, hint_x, 304, hint, 1, QM_COLOR_ACCENT);
}

void entries(qm_frame* f, const qm_folder_browser& b, int32_t top, int32_t rows) {
  // The clamp keeps every index below inside `names`, whatever count the record holds.
  const uint64_t count = b.count < QM_FB_MAX_ENTRIES ? b.count : QM_FB_MAX_ENTRIES;
  for (int32_t r = 0; r < rows && b.scroll + static_cast<uint64_t>(r) < count; ++r) {
    const uint64_t e = b.scroll + static_cast<uint64_t>(r);
    // Rows are 32 pixels high with a gap of 4. Ten rows from 292 and nine from 328 both end at
    // 648, where the messages start.
    const int32_t y = top + 36 * r;
    const bool sel = e == b.selected;
    const bool lit = sel && b.focus == QM_FB_FOCUS_LIST && !b.naming;
    // Three faces: the selected row with focus, the selected row while focus is elsewhere, and all
    // other rows.
    const uint32_t face = lit ? kRowLit : sel ? QM_COLOR_FIELD : QM_COLOR_HEADER;
    qm_frame_fill(f, 28, y, 984, 32, face);
    if (lit) frame_box(f, 28, y, 984, 32, QM_COLOR_ACCENT);
    const qm_draw_element element(28, y, 984, 32);
    if (qm_fb_is_file(&b, e)) {
      const uint32_t c = sel ? QM_COLOR_VALUE : QM_COLOR_TEXT_SECONDARY;
      qm_frame_fill(f, 42, y + 5, 16, 22, c);
      // Filling the inside with the row's own face leaves a 2 pixel outline of a page; the two
      // bars after it are its text lines.
      qm_frame_fill(f, 44, y + 7, 12, 18, face);
      qm_frame_fill(f, 46, y + 12, 8, 2, c);
      qm_frame_fill(f, 46, y + 17, 8, 2, c);
    } else {
      draw_icon(f, &qm_icon_folder_closed, 34, y);
    }
    char name[QM_FB_NAME_CAP];
    memcpy(name, b.names[e], sizeof name);
    name[sizeof name - 1] = 0;
    char shown[QM_FB_NAME_CAP];
    qm_text_truncate(shown, sizeof shown, name, kNameCells);
    // A name that cannot be chosen is drawn dim; its control bytes show as missing-glyph boxes.
    const uint32_t ink = !qm_fb_name_usable(name) ? QM_COLOR_DIM : sel ? QM_COLOR_TEXT : QM_COLOR_VALUE;
    text_raw(f, 76, y + 9, shown, 2, ink);
  }
  // The bar appears only when entries overflow the view, which also keeps the divisor count - rows
  // above zero.
  if (count > static_cast<uint64_t>(rows)) {
    const int32_t h = 36 * rows - 4;
    // The thumb's share of the track equals the visible share: 10 rows of 40 give 356 * 10 / 40 =
    // 89 pixels. Long lists stop at 12 so that it stays visible.
    int64_t thumb = static_cast<int64_t>(h) * rows / static_cast<int64_t>(count);
    if (thumb < 12) thumb = 12;
    // Limits the scroll to the last full page, so the thumb cannot leave the track. With 40
    // entries, scroll 15 of 30 gives half of 356 - 89, an offset of 133.
    uint64_t sc = b.scroll > count - rows ? count - rows : b.scroll;
    const int32_t offset = static_cast<int32_t>(
        (h - thumb) * (static_cast<double>(sc) / static_cast<double>(count - rows)));
    qm_frame_fill(f, 1006, top, 4, h, QM_COLOR_HEADER);
    qm_frame_fill(f, 1006, top + offset, 4, thumb, QM_COLOR_FIELD_BORDER);
  }
}

void status(qm_frame* f, const qm_folder_browser& b, int32_t top) {
  // A pending listing hides the messages below, since they would describe the listing before it.
  if (b.scanning) {
    text(f, 38, top + 12, "READING FOLDER...", 2, QM_COLOR_ACCENT);
    return;
  }
  // An empty list is reported only when no error is set; otherwise a failed listing would look
  // like an empty folder.
  if (b.error == 0 && b.count == 0 && !b.naming)
    text(f, 38, top + 12, b.mode ? "NO FILES OR FOLDERS HERE" : "NO SUBFOLDERS HERE", 2,
         QM_COLOR_DIM);
  if (b.error) text(f, 28, 648, qm_fb_error_message(b.error), 1, QM_COLOR_WARNING);
  // Below the error, when there is one, so that both can be read.
  if (b.truncated)
    text(f, 28, b.error ? 662 : 648, "MORE FOLDERS THAN SHOWN; OPEN A SUBFOLDER TO NARROW DOWN", 1,
         QM_COLOR_DIM);
}

void bottom(qm_frame* f, const qm_folder_browser& b) {
  char counts[96];
  // The translation is itself the format string, so it must keep the same %zu conversions in the
  // same order. The file count is a difference of unsigned values and relies on folder_count not
  // exceeding count.
  if (b.mode)
    snprintf(counts, sizeof counts, qm_tr("FOLDERS: %zu  FILES: %zu"),
             static_cast<size_t>(b.folder_count), static_cast<size_t>(b.count - b.folder_count));
  else
    snprintf(counts, sizeof counts, qm_tr("FOLDERS: %zu"), static_cast<size_t>(b.count));
  text_raw(f, 28, 686, counts, 1, QM_COLOR_TEXT_SECONDARY);

  const bool use_lit = b.focus == QM_FB_FOCUS_USE && !b.naming;
  qm_frame_fill(f, 540, 670, 230, 44, use_lit ? kUseFaceLit : kUseFace);
  frame_box(f, 540, 670, 230, 44, QM_COLOR_ACCENT);
  if (use_lit) frame_box(f, 537, 667, 236, 50, QM_COLOR_TEXT);
  {
    // The block ends this element's lifetime before the one for CANCEL begins.
    const qm_draw_element element(540, 670, 230, 44);
    const char* label = qm_tr(b.mode ? "USE THIS FILE" : "USE THIS FOLDER");
    // "USE THIS FILE" has 13 cells, 156 pixels, so it starts 37 pixels into the button. Up to 19
    // cells fit the width.
    text_raw(f, 540 + ((230 - 12 * cells(label)) >> 1), 685, label, 2, QM_COLOR_ACCENT);
  }
  const bool cancel_lit = b.focus == QM_FB_FOCUS_CANCEL && !b.naming;
  qm_frame_fill(f, 782, 670, 230, 44, QM_COLOR_FIELD);
  frame_box(f, 782, 670, 230, 44, cancel_lit ? QM_COLOR_TEXT : QM_COLOR_FIELD_BORDER);
  if (cancel_lit) frame_box(f, 779, 667, 236, 50, QM_COLOR_TEXT);
  const qm_draw_element element(782, 670, 230, 44);
  const char* label = qm_tr("CANCEL");
  text_raw(f, 782 + ((230 - 12 * cells(label)) >> 1), 685, label, 2, QM_COLOR_VALUE);
}

}  // namespace

void qm_render_folder_browser(qm_frame* f, const qm_folder_browser* b) {
  if (!f || !b || !b->open) return;
  // Painted first, because everything after it draws over this fill.
  qm_frame_fill(f, 0, QM_CONTENT_TOP, QM_FRAME_WIDTH, 760 - QM_CONTENT_TOP, QM_COLOR_BACKGROUND);
  qm_frame_fill(f, 16, 150, 1008, 592, QM_COLOR_PANEL);
  frame_box(f, 16, 150, 1008, 592, QM_COLOR_RULE);
  {
    const qm_draw_element panel(16, 150, 1008, 592);
    draw_icon(f, &qm_icon_folder, 28, 156);
    text(f, 70, 166, b->mode ? "CHOOSE A FILE" : "CHOOSE A FOLDER", 2, QM_COLOR_TEXT);
    top_buttons(f, *b);
    path_line(f, *b);
    // The name row takes the place of one list row, so the list starts 36 pixels lower and shows
    // one entry fewer.
    const int32_t top = b->naming ? 328 : 292, rows = b->naming ? 9 : 10;
    if (b->naming) naming_row(f, *b);
    // While a listing is pending the old entries are left out, and status writes its reading
    // message in their place.
    if (!b->scanning) entries(f, *b, top, rows);
    status(f, *b, top);
    bottom(f, *b);
  }
  draw_footer(f, 9);
}
