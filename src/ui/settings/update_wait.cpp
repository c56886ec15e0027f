// The notice of a window that waits for an update of its installation to end.
#include "ui/settings/update_wait.h"

#include <stdio.h>
#include <string.h>

#include "ui/core/catalog.h"
#include "ui/core/draw_log.h"
#include "ui/core/text.h"
#include "ui/core/widgets.h"

namespace {

// Paints a fixed-size panel from plain data: an accent strip, a title, a wrapped body and a
// closing hint, with the texts looked up in the catalog. The renderer picks wording and colour
// from the reason, then has the wrapper split the body at one scale after another until the line
// count is acceptable. The wrapper keeps no state, so each try simply overwrites the same line
// buffer.
constexpr int32_t kMargin = 24;
constexpr size_t kLineBytes = 160;

}  // namespace

size_t qm_text_wrap(const char* text, size_t max_cells, char (*lines)[kLineBytes],
                    size_t max_lines) {
  if (!text || !lines || max_lines == 0 || max_cells == 0) return 0;
  size_t n = 0;
  const char* p = text;
  while (*p && n < max_lines) {
    while (*p == ' ') ++p;
    if (!*p) break;
    // The longest run of whole words that fits; else as many characters as fit.
    const char* end = p;
    const char* fits = nullptr;
    // With 10 cells and one cell per letter, "AN UPDATE IS OVER" first fits "AN UPDATE" (9), then
    // fails at 12, so "IS OVER" goes to the next line.
    for (;;) {
      const char* next = end;
      while (*next && *next != ' ') ++next;
      char probe[kLineBytes];
      const size_t len = static_cast<size_t>(next - p);
      // Cells are not bytes: this bound keeps the copy and its NUL inside the probe, and so inside
      // a line too.
      if (len >= sizeof probe) break;
      memcpy(probe, p, len);
      probe[len] = '\0';
      if (qm_text_cells(probe) > max_cells) break;
      fits = next;
      if (!*next) break;
      end = next + 1;
    }
    if (fits && n + 1 < max_lines) {
      const size_t len = static_cast<size_t>(fits - p);
      memcpy(lines[n], p, len);
      lines[n][len] = '\0';
      p = fits;
    } else {
      // One word wider than a line, or the last line: as much as fits.
      qm_text_truncate(lines[n], kLineBytes, p, static_cast<int32_t>(max_cells));
      p += strlen(lines[n]);
      // Nothing fitted and p did not move, so further rounds would only add empty lines.
      if (!fits && !*lines[n]) break;
    }
    ++n;
  }
  return n;
}

void qm_render_update_wait(qm_frame* frame, const qm_update_wait_view* v) {
  if (!frame || !v) return;
  const bool gave_up = v->reason == qm_update_wait_reason::gave_up;
  qm_frame_fill(frame, 0, 0, QM_UPDATE_WAIT_WIDTH, QM_UPDATE_WAIT_HEIGHT, QM_COLOR_PANEL);
  frame_box(frame, 0, 0, QM_UPDATE_WAIT_WIDTH, QM_UPDATE_WAIT_HEIGHT, QM_COLOR_RULE);
  const uint32_t accent = gave_up ? QM_COLOR_WARNING : QM_COLOR_ACCENT;
  qm_frame_fill(frame, 0, 0, QM_UPDATE_WAIT_WIDTH, 4, accent);
  const qm_draw_element panel(0, 0, QM_UPDATE_WAIT_WIDTH, QM_UPDATE_WAIT_HEIGHT);
  constexpr int32_t kTitleScale = 2;
  char line[kLineBytes];
  qm_text_truncate(line, sizeof line,
                   qm_tr(gave_up ? QM_TEXT_WAIT_GAVE_UP_TITLE : QM_TEXT_WAIT_TITLE),
                   (QM_UPDATE_WAIT_WIDTH - 2 * kMargin) / (QM_CELL_DOTS * kTitleScale));
  text_raw(frame, kMargin, 28, line, kTitleScale, accent);

  char body[512];
  // The translated text is itself the format here, so it must keep its single %u; the other texts
  // pass through "%s".
  if (gave_up)
    snprintf(body, sizeof body, qm_tr(QM_TEXT_WAIT_GAVE_UP), v->bound_minutes);
  else
    snprintf(body, sizeof body, "%s",
             qm_tr(v->reason == qm_update_wait_reason::interrupted ? QM_TEXT_WAIT_INTERRUPTED
                                                                   : QM_TEXT_WAIT_UNDER_WAY));
  // Scale 2 while the text takes at most five lines; the longest translations go to scale 1.
  char lines[8][kLineBytes];
  int32_t scale = 2;
  size_t n = 0;
  for (; scale >= 1; --scale) {
    const size_t cells = static_cast<size_t>((QM_UPDATE_WAIT_WIDTH - 2 * kMargin) /
                                             (QM_CELL_DOTS * scale));
    n = qm_text_wrap(body, cells, lines, 8);
    // Six lines at scale 2 fail the limit of five and are wrapped again at scale 1, which always
    // passes because the wrapper returns at most eight.
    if (n <= (scale == 2 ? 5u : 8u)) break;
  }
  if (scale < 1) scale = 1;
  const int32_t pitch = (QM_GLYPH_ROWS + 5) * scale;
  for (size_t i = 0; i < n; ++i)
    text_raw(frame, kMargin, 72 + static_cast<int32_t>(i) * pitch, lines[i], scale,
             QM_COLOR_TEXT);

  qm_text_truncate(line, sizeof line, qm_tr(gave_up ? QM_TEXT_WAIT_CLOSE_ONLY : QM_TEXT_WAIT_CLOSE),
                   (QM_UPDATE_WAIT_WIDTH - 2 * kMargin) / QM_CELL_DOTS);
  text_raw(frame, kMargin, QM_UPDATE_WAIT_HEIGHT - 32, line, 1, QM_COLOR_TEXT_SECONDARY);
}
