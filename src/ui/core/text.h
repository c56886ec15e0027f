// Text in the desktop interface: UTF-8 decoding, the 5 x 7 dot font with accent marks, cell
// counting, truncation and drawing into a qm_frame. Pure functions of constant tables: no
// allocation, no platform call, safe on any thread (one frame is drawn by one thread at a time).
//
// A cell is 6 dots wide (5 of glyph, 1 of spacing) and 7 high; at scale s a text advances 6s
// pixels a cell, is 7s pixels high, and its accents reach 2s pixels above and below. Renderers
// measure a text as 6 x s x qm_text_cells pixels.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ui/core/catalog.h"
#include "ui/core/frame.h"

inline constexpr int32_t QM_CELL_DOTS = 6;   // dots a cell advances
inline constexpr int32_t QM_GLYPH_DOTS = 5;  // dots of one glyph row
inline constexpr int32_t QM_GLYPH_ROWS = 7;

// Glyph codes of the two inverted marks (every other code is the character's own byte).
inline constexpr unsigned char QM_GLYPH_INVERTED_QUESTION = 1;
inline constexpr unsigned char QM_GLYPH_INVERTED_EXCLAMATION = 2;

// One glyph: 7 rows top to bottom, each 5 bits with 0x10 the leftmost dot.
struct qm_glyph {
  unsigned char code;
  unsigned char rows[QM_GLYPH_ROWS];
};
inline constexpr size_t QM_GLYPH_COUNT = 62;
extern const qm_glyph glyphs[QM_GLYPH_COUNT];

// Accent marks drawn with draw_mark; 0 is none.
enum qm_mark : int32_t {
  QM_MARK_NONE = 0,
  QM_MARK_ACUTE = 1,
  QM_MARK_GRAVE = 2,
  QM_MARK_CIRCUMFLEX = 3,
  QM_MARK_TILDE = 4,
  QM_MARK_DIAERESIS = 5,
  QM_MARK_RING = 6,
  QM_MARK_CEDILLA = 7,
  QM_MARK_OGONEK = 8,
  QM_MARK_DOT_ABOVE = 9,
  QM_MARK_STROKE = 10,
};

// An accented capital: code point, base letter, mark.
struct qm_accent {
  uint16_t cp;
  unsigned char base;
  unsigned char mark;
};
inline constexpr size_t QM_ACCENT_COUNT = 33;
extern const qm_accent accents[QM_ACCENT_COUNT];

// Decodes the character starting at s, which must not be the terminating NUL. Never rejects:
// a lead byte whose continuation bytes are missing is one character of its own byte value.
// Never reads past a NUL. Stores the code point and returns the length, 1 to 4 bytes.
size_t qm_utf8_decode(const char* s, uint32_t* cp);

// How many of the `len` bytes of s to keep so that at most max_bytes remain and the cut falls
// between characters: len when it fits, else max_bytes backed up to the start of a character.
size_t qm_utf8_fit(const char* s, size_t len, size_t max_bytes);

// U+0300 to U+036F: drawn on the previous letter, 0 cells.
inline bool qm_is_combining(uint32_t cp) { return cp >= 0x300 && cp <= 0x36F; }

inline constexpr uint32_t QM_SHARP_S = 0xDF;  // ß, drawn as SS

// Cells one character takes: a combining mark 0, ß 2 (drawn as SS), every other character 1.
inline unsigned qm_char_cells(uint32_t cp) {
  if (qm_is_combining(cp)) return 0;
  return cp == QM_SHARP_S ? 2 : 1;
}

// True when the font has a picture for glyph code `code` (the space has none: it draws nothing).
bool qm_glyph_exists(unsigned char code);

// Glyph code of a code point (letters upper-cased, accented letters as their base letter) or 0
// when the font has none; stores the accent mark (0 for none) when `mark` is not null.
unsigned char glyph_for(uint32_t cp, int32_t* mark);

// Draws one glyph with its top-left dot at (x, y); a space draws nothing, a code without a
// glyph draws the missing-glyph box. Opaque, clipped to the frame.
void draw_glyph(qm_frame* frame, int32_t x, int32_t y, unsigned char code, int32_t scale,
                uint32_t rgb);
// Draws accent mark 1 to 10 for the glyph whose top-left dot is at (left, y).
void draw_mark(qm_frame* frame, int32_t left, int32_t y, int32_t mark, int32_t scale,
               uint32_t rgb);

// Draws a UTF-8 text as it is (names, numbers) with its top-left corner at (x, y). Each dot is
// a scale x scale square (scale 1 or more; less draws nothing); colour 0xRRGGBB.
void text_raw(qm_frame* frame, int32_t x, int32_t y, const char* s, int32_t scale, uint32_t rgb);
// Draws the current locale's translation of a catalog key.
void text(qm_frame* frame, int32_t x, int32_t y, const char* key, int32_t scale, uint32_t rgb);

// Cells a text takes: combining marks 0, ß 2, every other character 1. Null or empty: 0.
unsigned qm_text_cells(const char* s);

// Copies into buf (size bytes, at least 1) the longest leading run of whole characters of src
// that takes at most max_cells cells and leaves room for the NUL; combining marks stay with
// their letter. No ellipsis. Returns buf.
char* qm_text_truncate(char* buf, size_t size, const char* src, int32_t max_cells);

// True when every character of s has a real glyph (null is drawable).
bool qm_text_drawable(const char* s);
