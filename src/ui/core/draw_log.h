// Draw log: a record of what a frame's drawing put where, for the fit and overlap checks of the
// tests. Texts (with the box their dots and accent marks cover), fills and the boxes of the
// elements that hold texts (fields, buttons, rows, panels, dialogs) are appended while a log is
// active on the drawing thread. With no log active, which is always so outside tests, every
// call here is one thread-local load and a return.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum class qm_draw_kind : uint8_t {
  text = 1,     // a text drawn by text_raw
  fill = 2,     // a filled rectangle
  element = 3,  // the box of an element that holds texts
};

struct qm_draw_rect {
  int32_t x, y, w, h;  // w or h of 0: empty
};

struct qm_draw_entry {
  qm_draw_kind kind;
  qm_draw_rect box;      // as asked, not clipped; for a text the box of its dots and marks
  qm_draw_rect clipped;  // the part inside the frame
  int32_t x, y;          // texts: the pen position asked for
  uint32_t rgb;
  int32_t scale;         // texts
  int32_t owner;         // texts and elements: entry of the innermost open element, or -1
  char text[256];        // texts, cut to fit
};

struct qm_draw_log {
  qm_draw_entry* entries;  // owned by the caller
  size_t capacity;
  size_t count;
  bool overflow;  // entries were dropped
};

// Makes `log` the active log of this thread (null ends logging). Returns the previous one.
qm_draw_log* qm_draw_log_activate(qm_draw_log* log);

// Called by the drawing code.
void qm_draw_log_text(int32_t x, int32_t y, const char* s, int32_t scale, uint32_t rgb);
void qm_draw_log_fill(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t rgb);

// An element box that holds texts (a field, button, row, panel, dialog): texts drawn while it
// is open belong to it and must stay inside it. Open it as a local where the element is drawn.
struct qm_draw_element {
  qm_draw_element(int32_t x, int32_t y, int32_t w, int32_t h);
  ~qm_draw_element();
  qm_draw_element(const qm_draw_element&) = delete;
  qm_draw_element& operator=(const qm_draw_element&) = delete;
  bool pushed;
};

// Suspends the logging of fills on this thread while it lives: text_raw draws its dots as
// fills, which are part of the text, not fills of their own.
struct qm_draw_log_quiet {
  qm_draw_log_quiet();
  ~qm_draw_log_quiet();
  qm_draw_log_quiet(const qm_draw_log_quiet&) = delete;
  qm_draw_log_quiet& operator=(const qm_draw_log_quiet&) = delete;
};

// The box a text's pixels cover when drawn at (x, y): 6 x scale pixels a cell less the last
// column of spacing, 7 x scale rows, plus 2 x scale rows above or below where an accent mark
// is drawn there. Empty for a text of spaces only.
qm_draw_rect qm_text_box(int32_t x, int32_t y, const char* s, int32_t scale);
