// Decoding, glyph mapping, cells, truncation and drawing of texts, checked pixel by pixel
// against a model of the font built from the glyph rows and the accent dot table.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ui/core/text.h"
#include "ui/locale_guard.h"

namespace {

// The three bytes differ, so swapped colour channels match neither ink nor blank and frame_matches
// reports the pixel as "other".
constexpr uint32_t kInk = 0x12A4F0;

// What a text should put on the frame: a glyph code (0 for none) and a mark, at a cell.
struct Op {
  // Counted in character cells from the start of the text; model() turns it into pixels. Several
  // ops may name different cells with a gap between them, which is how a space is expected.
  int cell;
  // A code that is neither 0, a space nor in the glyph table makes model() expect the
  // missing-glyph box. Raw bytes 1 and 2 are expected as 0x7F, because 1 and 2 are themselves the
  // codes of the inverted question and exclamation marks.
  unsigned char code;
  // Used as an index into kMarkDots, so the order of that table has to follow the QM_MARK_ values;
  // 0 is the empty entry.
  int32_t mark;
};

using Dots = std::set<std::pair<int64_t, int64_t>>;  // lit pixels, before clipping

// The accent dots as the font defines them: (column, row) from the glyph's top-left dot.
const std::vector<std::vector<std::pair<int, int>>> kMarkDots = {
    {},
    {{3, -2}, {2, -1}},
    {{1, -2}, {2, -1}},
    {{2, -2}, {1, -1}, {3, -1}},
    {{0, -1}, {1, -2}, {2, -1}, {3, -2}},
    {{1, -1}, {3, -1}},
    {{2, -2}, {1, -1}, {3, -1}},
    {{2, 7}, {1, 8}},
    {{3, 7}, {4, 8}},
    {{2, -1}},
    {{0, 4}, {1, 3}, {2, 2}},
};

// Coordinates may be negative or beyond the frame: clipping is left to frame_matches. Since Dots
// is a set, dots that overlap count once.
void square(Dots& d, int64_t x, int64_t y, int64_t w, int64_t h) {
  for (int64_t j = 0; j < h; ++j)
    for (int64_t i = 0; i < w; ++i) d.insert({x + i, y + j});
}

// Builds the expected pixels from the font data alone, without calling the drawing code, so that
// an error there cannot cancel itself out here. x and y are the top-left dot of the first cell and
// s is the pixel size of one dot.
Dots model(const std::vector<Op>& ops, int64_t x, int64_t y, int64_t s) {
  Dots d;
  for (const Op& op : ops) {
    // Five glyph columns plus one empty column make a cell 6 dots wide: at x 20 and scale 2, cell
    // 1 starts at 20 + 1 * 6 * 2 = 32.
    const int64_t left = x + op.cell * 6 * s;
    if (op.code) {
      const qm_glyph* g = nullptr;
      for (const qm_glyph& e : glyphs)
        if (e.code == op.code) g = &e;
      if (g) {
        // Bit 0x10 of a row is the leftmost of the five columns and bit 0x01 the rightmost, so a
        // row of 0x11 lights columns 0 and 4.
        for (int r = 0; r < 7; ++r)
          for (int c = 0; c < 5; ++c)
            if (g->rows[r] & (0x10 >> c)) square(d, left + c * s, y + r * s, s, s);
      } else if (op.code != ' ') {
        square(d, left, y, 5 * s, 7 * s);  // missing-glyph box: the whole cell
      }
    }
    // Marks are placed from the same corner as the glyph, and negative rows lie above it: the
    // acute's dot (3, -2) at y 40 and scale 2 starts at pixel row 36.
    for (auto [c, r] : kMarkDots.at(static_cast<size_t>(op.mark)))
      square(d, left + c * s, y + r * s, s, s);
  }
  return d;
}

// Every pixel of the frame is either ink (and in the model) or untouched (and not in it).
::testing::AssertionResult frame_matches(const qm_frame& f, const Dots& dots) {
  std::vector<bool> want(size_t{QM_FRAME_WIDTH} * QM_FRAME_HEIGHT);
  // Both coordinates are checked before the index is formed; without that, x = -1 would mark the
  // last pixel of the row above instead of being clipped.
  for (auto [x, y] : dots)
    if (x >= 0 && x < QM_FRAME_WIDTH && y >= 0 && y < QM_FRAME_HEIGHT)
      want[static_cast<size_t>(y * QM_FRAME_WIDTH + x)] = true;
  size_t lit = 0;
  for (int64_t y = 0; y < QM_FRAME_HEIGHT; ++y) {
    for (int64_t x = 0; x < QM_FRAME_WIDTH; ++x) {
      const uint8_t* p = f.px + (y * QM_FRAME_WIDTH + x) * 4;
      const bool ink = p[0] == 0x12 && p[1] == 0xA4 && p[2] == 0xF0 && p[3] == 255;
      const bool blank = !p[0] && !p[1] && !p[2] && !p[3];
      const bool expected = want[static_cast<size_t>(y * QM_FRAME_WIDTH + x)];
      // An ink pixel passes only where the model has a dot, a blank one only where it has none,
      // and any other colour fails everywhere. Stray pixels are therefore caught as well as
      // missing ones.
      if (!(ink ? expected : blank && !expected))
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is "
                                             << (ink ? "ink" : blank ? "blank" : "other")
                                             << ", want " << (expected ? "ink" : "blank");
      // Counts only towards the success message; it decides nothing.
      lit += ink;
    }
  }
  return ::testing::AssertionSuccess() << lit << " pixels lit";
}

TEST(Text, EdgeCasesDrawAsTheFontSays) {
  struct Case {
    const char* name;
    const char* text;
    int32_t x, y, scale;
    unsigned locale;
    unsigned cells;
    bool drawable;
    std::vector<Op> ops;
  };
  // Some literals are split, as in "\xC3\x9F" "e", because a hex escape swallows every hex digit
  // that follows it. Cells count what is laid out, not bytes or characters: sharp s takes two, a
  // combining mark none. A text can be undrawable and still have ops, since its missing characters
  // show as "?" or the box.
  const std::vector<Case> cases = {
      {"sharp s is SS", "Stra\xC3\x9F" "e", 20, 40, 1, 1, 7, true,
       {{0, 'S', 0}, {1, 'T', 0}, {2, 'R', 0}, {3, 'A', 0}, {4, 'S', 0}, {5, 'S', 0}, {6, 'E', 0}}},
      {"combining acute on small e", "e\xCC\x81", 20, 40, 2, 0, 1, true,
       {{0, 'E', QM_MARK_ACUTE}}},
      {"mark after sharp s lands on the second S", "\xC3\x9F\xCC\x88", 20, 40, 1, 0, 2, true,
       {{0, 'S', 0}, {1, 'S', QM_MARK_DIAERESIS}}},
      {"unknown combining mark draws nothing", "A\xCD\xAF", 20, 40, 1, 0, 1, true,
       {{0, 'A', 0}}},
      {"polish, ring and inverted question", "\xC5\x82\xC5\xBC\xC3\xA5\xC2\xBF", 20, 40, 3, 7, 4,
       true,
       {{0, 'L', QM_MARK_STROKE}, {1, 'Z', QM_MARK_DOT_ABOVE}, {2, 'A', QM_MARK_RING},
        {3, QM_GLYPH_INVERTED_QUESTION, 0}}},
      {"letters without a glyph draw ?", "\xC3\xA6\xC3\xB8\xC3\xBF\xE2\x82\xAC", 20, 40, 1, 0, 4,
       false, {{0, '?', 0}, {1, '?', 0}, {2, '?', 0}, {3, '?', 0}}},
      {"dollar and tab draw the box, space nothing", "$ \t!", 20, 40, 2, 0, 4, false,
       {{0, '$', 0}, {2, '\t', 0}, {3, '!', 0}}},
      {"control byte 1 is no inverted question mark", "\x01\x02", 20, 40, 1, 0, 2, false,
       {{0, 0x7F, 0}, {1, 0x7F, 0}}},
      {"lone C3 at the end is A tilde", "A\xC3", 20, 40, 1, 0, 2, true,
       {{0, 'A', 0}, {1, 'A', QM_MARK_TILDE}}},
      {"E2 82 without third byte is one 2-byte character", "\xE2\x82" "A", 20, 40, 1, 0, 2, false,
       {{0, '?', 0}, {1, 'A', 0}}},
      {"stray bytes are Latin-1 code points", "\x80\xBF", 20, 40, 1, 0, 2, false,
       {{0, '?', 0}, {1, QM_GLYPH_INVERTED_QUESTION, 0}}},
      {"inverted exclamation, cedilla, ogonek", "\xC2\xA1\xC3\xA7\xC4\x99", 20, 40, 2, 0, 3, true,
       {{0, QM_GLYPH_INVERTED_EXCLAMATION, 0}, {1, 'C', QM_MARK_CEDILLA}, {2, 'E', QM_MARK_OGONEK}}},
      {"key not in catalog is drawn as given", "QUAYMARTEN", 20, 40, 1, 1, 10, true,
       {{0, 'Q', 0}, {1, 'U', 0}, {2, 'A', 0}, {3, 'Y', 0}, {4, 'M', 0}, {5, 'A', 0},
        {6, 'R', 0}, {7, 'T', 0}, {8, 'E', 0}, {9, 'N', 0}}},
      {"empty text", "", 20, 40, 1, 0, 0, true, {}},
      {"mark on a letter cut by the right edge", "E\xCC\x81", QM_FRAME_WIDTH - 4, 40, 1, 0, 1,
       true, {{0, 'E', QM_MARK_ACUTE}}},
      {"mark on the second S cut by the right edge", "\xC3\x9F\xCC\x88", QM_FRAME_WIDTH - 10, 40,
       1, 0, 2, true, {{0, 'S', 0}, {1, 'S', QM_MARK_DIAERESIS}}},
  };
  // Clipping at each edge, with marks above and below the glyphs.
  const char* clip_text = "\xC3\x89\xC3\x87W";  // ÉÇW
  const std::vector<Op> clip_ops = {{0, 'E', QM_MARK_ACUTE}, {1, 'C', QM_MARK_CEDILLA}, {2, 'W', 0}};
  struct Edge {
    const char* name;
    int32_t x, y;
  };
  std::vector<Case> all = cases;
  // The offsets scale with s so that the same dots are cut at both sizes. At "left" the E ends at
  // column -4 and the C starts at -2, so it loses two columns; at "right" the E fits, three
  // columns of the C remain and the W is outside.
  for (int32_t s : {1, 3}) {
    for (const Edge& e : {Edge{"left", -8 * s, 100}, Edge{"right", QM_FRAME_WIDTH - 9 * s, 100},
                          Edge{"top", 100, -4 * s}, Edge{"bottom", 100, QM_FRAME_HEIGHT - 5 * s},
                          Edge{"corner", -3 * s, QM_FRAME_HEIGHT - 2 * s},
                          Edge{"far outside", -100000, 100}}) {
      all.push_back({e.name, clip_text, e.x, e.y, s, 0, 3, true, clip_ops});
    }
  }

  auto frame = std::make_unique<qm_frame>();
  for (const Case& c : all) {
    SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(c.scale));
    // Lives until the end of the loop body, so the measuring, the drawing and the comparison of
    // one case all run under its locale.
    LocaleGuard locale(c.locale);
    // The frame is reused by all cases, and frame_matches takes a pixel as blank only if all four
    // bytes, alpha included, are zero.
    memset(frame->px, 0, sizeof frame->px);
    EXPECT_EQ(qm_text_cells(c.text), c.cells);
    EXPECT_EQ(qm_text_drawable(c.text), c.drawable);
    text(frame.get(), c.x, c.y, c.text, c.scale, kInk);
    EXPECT_TRUE(frame_matches(*frame, model(c.ops, c.x, c.y, c.scale)));
  }
}

TEST(Text, GlyphForMapsCaseAndAccents) {
  struct Case {
    uint32_t cp;
    unsigned char code;
    int32_t mark;
  };
  // Code 0 means no glyph, and the mark is then 0 too. Marks written as numbers are positions in
  // kMarkDots, such as 4 for the tilde. Sharp s (0xDF) has no glyph here although it draws as SS,
  // so that expansion is not the work of glyph_for.
  const Case cases[] = {
      {'a', 'A', 0},     {'z', 'Z', 0},       {'5', '5', 0},     {' ', ' ', 0},
      {'$', '$', 0},     {0xBF, 1, 0},        {0xA1, 2, 0},      {0xC0, 'A', QM_MARK_GRAVE},
      {0xE0, 'A', 2},    {0xF1, 'N', 4},      {0xF6, 'O', 5},    {0xF7, 0, 0},
      {0xFC, 'U', 5},    {0xFF, 0, 0},        {0xE6, 0, 0},      {0xDF, 0, 0},
      {0x104, 'A', 8},   {0x105, 'A', 8},     {0x107, 'C', 1},   {0x119, 'E', 8},
      {0x141, 'L', 10},  {0x142, 'L', 10},    {0x143, 'N', 1},   {0x144, 'N', 1},
      {0x15B, 'S', 1},   {0x179, 'Z', 1},     {0x17A, 'Z', 1},   {0x17B, 'Z', 9},
      {0x17C, 'Z', 9},   {0x153, 0, 0},       {0x20AC, 0, 0},    {0x1F600, 0, 0},
  };
  for (const Case& c : cases) {
    // No case expects -1, so a call that leaves the mark unset fails.
    int32_t mark = -1;
    EXPECT_EQ(glyph_for(c.cp, &mark), c.code) << std::hex << c.cp;
    EXPECT_EQ(mark, c.mark) << std::hex << c.cp;
  }
  // Every accented capital draws its base letter with a real glyph.
  for (const qm_accent& a : accents) EXPECT_TRUE(qm_glyph_exists(a.base)) << a.cp;
}

TEST(Text, DecoderNeverReadsPastTheEnd) {
  struct Case {
    const char* bytes;
    uint32_t cp;
    size_t len;
  };
  // The length follows the continuation bytes really present, and the payload bits are then read
  // as for a character of that length. E2 82 is read as two bytes: (0xE2 & 0x1F) << 6 | 0x02 =
  // 0x82. F0 9F 98 is read as three: 0 << 12 | 0x1F << 6 | 0x18 = 0x7D8. A lead byte with nothing
  // after it stands for itself.
  const Case cases[] = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF0\x9F\x98", 0x7D8, 3 - 1 + 1},  // F0 with two continuation bytes: a 3-byte character
      {"\xC3", 0xC3, 1},
      {"\xE2\x82", 0x82, 2},
      {"\xDF\xBF\xBF", 0x7FF, 2},  // C0..DF only ever take one continuation byte
      {"\x80", 0x80, 1},
      {"\xFF\x80\x80\x80", 0x7 << 18, 4},
  };
  for (const Case& c : cases) {
    uint32_t cp = 0;
    EXPECT_EQ(qm_utf8_decode(c.bytes, &cp), c.len) << c.bytes;
    EXPECT_EQ(cp, c.cp) << c.bytes;
  }
}

TEST(Text, TruncateKeepsWholeCharacters) {
  struct Case {
    const char* src;
    size_t size;
    int32_t max_cells;
    const char* want;
  };
  // Two limits apply and the tighter one wins: size is in bytes and includes the closing NUL,
  // while max_cells counts drawn cells. "ABCDE" with size 3 gives "AB" although ten cells are
  // allowed.
  const Case cases[] = {
      {"ABCDE", 16, 3, "ABC"},
      {"ABC\xCC\x81", 16, 3, "ABC\xCC\x81"},  // the mark stays with its letter at the limit
      {"ABCDE", 3, 10, "AB"},
      {"A\xC3\x89", 3, 10, "A"},          // É needs 2 bytes, only 1 left before the NUL
      {"A\xC3\x89", 4, 10, "A\xC3\x89"},
      {"\xE2\x82\xAC" "AB", 3, 10, ""},    // never half a character
      {"A\xC3\x9F", 16, 2, "A"},           // ß takes 2 cells
      {"A\xC3\x9F", 16, 3, "A\xC3\x9F"},
      {"ABC", 16, 0, ""},
      {"ABC", 16, -4, ""},
      {"ABC", 1, 10, ""},
      {"", 16, 3, ""},
      {nullptr, 16, 3, ""},
  };
  for (const Case& c : cases) {
    char buf[16];
    // The filler makes a missing NUL show up in the string comparison and lets the check below
    // notice a write past size.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(qm_text_truncate(buf, c.size, c.src, c.max_cells), buf);
    EXPECT_STREQ(buf, c.want) << (c.src ? c.src : "(null)") << " size " << c.size;
    // With size 16 the whole array belongs to the call, so buf[c.size] would itself be out of
    // bounds.
    if (c.size < sizeof buf) {
      EXPECT_EQ(buf[c.size], 'x') << "wrote past the buffer";
    }
  }
}

}  // namespace

TEST(Text, Utf8FitCutsBetweenCharacters) {
  struct Case {
    const char* s;
    size_t max_bytes;
    size_t want;
  };
  // Unlike the size of qm_text_truncate, max_bytes reserves nothing for a NUL, so "ABC" fits in 3.
  // In A€B the euro sign fills bytes 1 to 3: a limit of 3 falls inside it and backs up to 1, while
  // 4 falls on the B and stands.
  const Case cases[] = {
      {"ABC", 3, 3},                     // fits
      {"ABC", 8, 3},
      {"ABCD", 3, 3},                    // plain cut
      {"A\xC3\x89", 2, 1},               // É would be split: it goes whole
      {"A\xE2\x82\xAC" "B", 3, 1},       // € split after its second byte
      {"A\xE2\x82\xAC" "B", 4, 4},       // cut right after €
      {"\xF0\x9F\x93\xB6", 3, 0},        // nothing left before the only character
      {"ABC", 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qm_utf8_fit(c.s, strlen(c.s), c.max_bytes), c.want) << c.s << " " << c.max_bytes;
}
