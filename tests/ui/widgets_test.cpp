// Primitives and window chrome: hash, lane colours, text fields, buttons, check boxes, icon and
// logo blending, route badge, tab bar and footer hints.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "frame_probe.h"
#include "ui/core/catalog.h"
#include "ui/core/text.h"
#include "ui/core/widgets.h"
#include "ui/locale_guard.h"

namespace {

using qmui::clear;
using qmui::find_text;
using qmui::pixel;
using qmui::texts_drawn;

// Draws the basic widgets and the window chrome into an in-memory frame and checks exact pixels
// together with the texts that were drawn. The fixture gives each test its own heap frame, filled
// with the background colour before the body runs. A test passes its drawing calls to texts_drawn
// as a lambda, gets back the strings with position, scale and colour, and then reads pixels from
// the same frame. Language and the Ctrl form of the tab hint live outside the frame, so tests that
// change them do so through LocaleGuard or set the value back at the end.
struct Frame : ::testing::Test {
  std::unique_ptr<qm_frame> f = std::make_unique<qm_frame>();
  void SetUp() override { clear(f.get(), QM_COLOR_BACKGROUND); }
};

TEST(FrameHash, EmptyBufferAndOneByteApart) {
  // With no bytes to mix in, FNV-1a returns its 64-bit starting value, so a null pointer is
  // accepted as long as the length is zero.
  EXPECT_EQ(qm_frame_hash(nullptr, 0), 0xCBF29CE484222325ull);
  EXPECT_EQ(qm_frame_hash("a", 1), 0xAF63DC4C8601EC8Cull);  // FNV-1a reference value
  auto a = std::make_unique<qm_frame>(), b = std::make_unique<qm_frame>();
  // Two separate buffers get the same content, so equal hashes show that the result depends on the
  // bytes and not on the address.
  memset(a->px, 0, sizeof a->px);
  memset(b->px, 0, sizeof b->px);
  EXPECT_EQ(qm_frame_hash(a->px, sizeof a->px), qm_frame_hash(b->px, sizeof b->px));
  // Changing the very last byte proves that the hash runs to the end of the buffer; a loop that
  // stopped short would still see two equal frames.
  b->px[sizeof b->px - 1] = 1;
  EXPECT_NE(qm_frame_hash(a->px, sizeof a->px), qm_frame_hash(b->px, sizeof b->px));
}

TEST(LaneColor, EightLanesThenSecondaryText) {
  const uint32_t want[] = {0x42D6B4, 0x69A7FF, 0xEAB969, 0xC69CFF,
                           0xEB829F, 0x8FCF79, 0xF2D573, 0xA8BDD0};
  for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(qm_lane_color(i), want[i]);
  // Lane 8 is the first one past the table. It takes the fallback colour and does not wrap round
  // to lane 0, which would give 0x42D6B4.
  EXPECT_EQ(qm_lane_color(8), 0x92A7C2u);
  // The largest 64-bit value would turn into index -1 if the lane were narrowed to a signed int
  // before the range check.
  EXPECT_EQ(qm_lane_color(~0ull), 0x92A7C2u);
}

// Draws one field per case and derives the expected text, border, caret and status word from the
// width, the two flags and the text.
TEST_F(Frame, FieldBoxWidthsFocusAndEditing) {
  const std::string long_text(300, 'x');
  struct Case {
    int32_t w;
    bool focused, editing;
    const char* text;
    const char* shown;  // text drawn at x + 10 (nullptr: none)
    bool caret;
  } cases[] = {
      {300, false, false, "abc", "abc", false},
      {300, true, false, "abc", "abc", false},
      {300, true, true, "abc", "abc", true},
      {300, false, true, "", "HOST", true},  // placeholder, caret at x + 7 just before it
      {300, false, false, "", "HOST", false},
      // (300 - 24) / 6 = 46 bytes shown: the end of the text.
      {300, false, false, long_text.c_str(), long_text.c_str() + 254, false},
      // With "ENTER TO FINISH" (15 cells): (300 - 24 - 106) / 6 = 28.
      {300, true, true, long_text.c_str(), long_text.c_str() + 272, true},
      {984, true, true, long_text.c_str(), long_text.c_str() + 300 - 142, true},
      {984, false, false, long_text.c_str(), long_text.c_str() + 300 - 160, false},
      // Too narrow for any text: nothing shown and nothing read outside the text.
      {24, false, false, "abc", nullptr, false},
      {24, true, true, "abc", nullptr, true},
      {10, true, true, "abc", nullptr, false},
      {0, true, true, "abc", nullptr, false},
      {0, false, false, "abc", nullptr, false},
      // Caret room: x + 12 < x + w - 4 holds from w = 17.
      {16, false, true, "a", nullptr, false},
      {17, false, true, "a", nullptr, true},
  };
  // The status is 15 cells at most, so in a field of width 0 it starts at 100 + 0 - 90 - 10 = 0,
  // still inside the frame.
  const int32_t x = 100, y = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "w " << c.w << " focused " << c.focused << " editing "
                                      << c.editing << " text " << strlen(c.text));
    // Case widths shrink and grow again, so pixels left by the previous field, such as its outer
    // ring, would otherwise be read as part of this one.
    clear(f.get(), QM_COLOR_BACKGROUND);
    auto texts = texts_drawn(f.get(), [&](qm_frame* fr) {
      field_box(fr, x, y, c.w, c.text, "HOST", c.focused, c.editing);
    });
    const qmui::DrawnText* t = nullptr;
    // The text is looked up by place and not by content, so in the cases that expect none,
    // whatever string appears there fails the test.
    for (const auto& d : texts)
      if (d.x == x + 10 && d.y == y + 14) t = &d;
    if (c.shown) {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->text, c.shown);
      // An empty value means that the string found is the placeholder, which is drawn in the dim
      // colour.
      EXPECT_EQ(t->rgb, *c.text ? QM_COLOR_TEXT : QM_COLOR_DIM);
    } else {
      EXPECT_EQ(t, nullptr);
    }
    if (c.w >= 4) {
      // An edited field has a 2-pixel accent frame when focused, else an accent ring outside
      // the plain border.
      EXPECT_EQ(pixel(*f, x - 1, y - 1), c.focused ? QM_COLOR_ACCENT : QM_COLOR_FIELD_BORDER);
      EXPECT_EQ(pixel(*f, x + 1, y + 1), c.editing ? QM_COLOR_FIELD_EDIT : QM_COLOR_FIELD);
      EXPECT_EQ(pixel(*f, x - 2, y - 2), c.editing ? QM_COLOR_ACCENT : QM_COLOR_BACKGROUND);
    }
    // Bytes equal cells here because the texts of all cases are ASCII.
    const int32_t cells = *c.text ? (c.shown ? static_cast<int32_t>(strlen(c.shown)) : 0) : 0;
    // For "abc" the text covers x 110 to 127 and the caret stands at 100 + 18 + 12 = 130. Beside a
    // placeholder it takes columns 107 and 108, just before the text at 110.
    const int32_t caret_x = *c.text ? x + 6 * cells + 12 : x + 7;
    // Samples the caret's left column at row 11, its right column at row 23 and the row below, so
    // it has to be two pixels wide and end at row 23.
    EXPECT_EQ(pixel(*f, caret_x, y + 11) == QM_COLOR_ACCENT && pixel(*f, caret_x + 1, y + 23) ==
                  QM_COLOR_ACCENT && pixel(*f, caret_x, y + 24) != QM_COLOR_ACCENT,
              c.caret);
    // The caret never covers a dot of the text or placeholder it stands beside.
    if (t && c.caret) {
      EXPECT_TRUE(caret_x + 2 <= t->x || caret_x >= t->x + 6 * static_cast<int32_t>(t->text.size()))
          << "caret at " << caret_x << " over the text at " << t->x;
    }
    // The status word, right-aligned 10 pixels inside the field.
    const char* status = c.editing ? "ENTER TO FINISH" : c.focused ? "ENTER TO EDIT" : nullptr;
    if (status) {
      const qmui::DrawnText* s = find_text(texts, status);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->x, x + c.w - 6 * static_cast<int32_t>(strlen(status)) - 10);
      EXPECT_EQ(s->rgb, c.editing ? QM_COLOR_ACCENT : QM_COLOR_TEXT_SECONDARY);
    }
  }
}

TEST_F(Frame, FieldBoxTailStartsOnACharacter) {
  // 2-byte letters: the last 46 bytes would begin in the middle of one.
  std::string text = "x";
  for (int i = 0; i < 60; ++i) text += "\xC3\xA9";  // é
  auto texts = texts_drawn(f.get(), [&](qm_frame* fr) {
    field_box(fr, 0, 0, 300, text.c_str(), "", false, false);
  });
  // With text present and neither flag set, the field draws just one string: no placeholder and no
  // status word.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text.size(), 46u);
  // The text has 1 + 2 x 60 = 121 bytes and its letters begin at odd offsets. The tail begins at
  // 121 - 46 = 75, which is odd, so all 46 bytes are kept.
  EXPECT_EQ(texts[0].text, text.substr(text.size() - 46));
  text += "x";  // now the last 46 bytes start on a continuation byte: skip it
  texts = texts_drawn(f.get(), [&](qm_frame* fr) {
    field_box(fr, 0, 0, 300, text.c_str(), "", false, false);
  });
  ASSERT_EQ(texts.size(), 1u);
  // With 122 bytes the tail would begin at offset 76, the second byte of a letter. Moving on to 77
  // leaves 45 bytes, one fewer than fits, but no broken character.
  EXPECT_EQ(texts[0].text, text.substr(text.size() - 45));
}

TEST_F(Frame, ButtonsAndCheckBoxes) {
  auto texts = texts_drawn(f.get(), [&](qm_frame* fr) {
    button(fr, 100, 100, "START", true, QM_COLOR_ACCENT);
    // The accent is passed here too, yet the inactive button ignores it: its border and label
    // below take the rule and dim colours.
    button(fr, 400, 100, "CANCEL", false, QM_COLOR_ACCENT);
  });
  // Active face: the accent mixed over the panel colour, per channel (c x 60 + base x 195) / 255.
  EXPECT_EQ(pixel(*f, 150, 102), 0x1E4D55u);
  EXPECT_EQ(pixel(*f, 100, 100), QM_COLOR_ACCENT);
  // The last border pixel of a 200 x 40 button: 100 + 199 across and 100 + 39 down. One column
  // further is background again.
  EXPECT_EQ(pixel(*f, 299, 139), QM_COLOR_ACCENT);
  EXPECT_EQ(pixel(*f, 300, 139), QM_COLOR_BACKGROUND);
  EXPECT_EQ(pixel(*f, 450, 102), QM_COLOR_HEADER);
  EXPECT_EQ(pixel(*f, 400, 120), QM_COLOR_RULE);
  const qmui::DrawnText* start = find_text(texts, "START");
  ASSERT_NE(start, nullptr);
  // Five letters at scale 2 take 5 x 12 = 60 pixels, so the label starts at 170; the six letters
  // of CANCEL take 72 and start at 464.
  EXPECT_EQ(start->x, 100 + (200 - 60) / 2);
  EXPECT_EQ(start->y, 113);
  EXPECT_EQ(start->scale, 2);
  EXPECT_EQ(start->rgb, QM_COLOR_ACCENT);
  const qmui::DrawnText* cancel = find_text(texts, "CANCEL");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->x, 400 + (200 - 72) / 2);
  EXPECT_EQ(cancel->rgb, QM_COLOR_DIM);

  // A ground in the panel colour makes the hollow parts of the boxes recognisable, as those pixels
  // must equal it.
  clear(f.get(), QM_COLOR_PANEL);
  checkbox(f.get(), 10, 10, false, QM_COLOR_ACCENT);
  checkbox(f.get(), 40, 10, true, QM_COLOR_WARNING);
  EXPECT_EQ(pixel(*f, 10, 10), QM_COLOR_TEXT_SECONDARY);
  // The box is 14 pixels square, so from 10 its far corner is 23. The unchecked centre lets the
  // panel show.
  EXPECT_EQ(pixel(*f, 23, 23), QM_COLOR_TEXT_SECONDARY);
  EXPECT_EQ(pixel(*f, 16, 16), QM_COLOR_PANEL);
  EXPECT_EQ(pixel(*f, 40, 10), QM_COLOR_WARNING);
  EXPECT_EQ(pixel(*f, 42, 12), QM_COLOR_PANEL);
  // The mark covers 43 to 50, eight pixels, which leaves three on each side of the 14 for the
  // border and the gap.
  EXPECT_EQ(pixel(*f, 43, 13), QM_COLOR_WARNING);
  EXPECT_EQ(pixel(*f, 50, 20), QM_COLOR_WARNING);
  EXPECT_EQ(pixel(*f, 51, 21), QM_COLOR_PANEL);
}

TEST_F(Frame, IconsBlendByStraightAlpha) {
  // Four RGBA pixels with alpha 0, 128, 255 and 1. The transparent one keeps a strong colour on
  // purpose: it would tint the ground if colour were added without being weighted by alpha.
  const uint8_t px[] = {0xFF, 0x00, 0x80, 0,   0xFF, 0x00, 0x80, 128,
                        0xFF, 0x00, 0x80, 255, 0x10, 0x20, 0x30, 1};
  const qm_icon icon{4, 1, px};
  clear(f.get(), 0x204060);
  draw_icon(f.get(), &icon, 10, 10);
  // Only the first two pixels land on the frame, at columns 1038 and 1039; the others would run
  // over the right edge.
  draw_icon(f.get(), &icon, 1038, 759);  // clipped at the corner
  // The columns reach 0 and 1, but the only row is -1, so a check of the columns alone would let
  // this write through.
  draw_icon(f.get(), &icon, -2, -1);     // wholly outside
  EXPECT_EQ(pixel(*f, 10, 10), 0x204060u);
  // (s x a + d x (255 - a) + 127) / 255: R (255*128 + 32*127 + 127) / 255 = 144, ...
  EXPECT_EQ(pixel(*f, 11, 10), (144u << 16) | (32u << 8) | 112u);
  EXPECT_EQ(pixel(*f, 12, 10), 0xFF0080u);
  EXPECT_EQ(pixel(*f, 13, 10), 0x204060u);  // alpha 1 rounds back to the ground
  EXPECT_EQ(pixel(*f, 1039, 759), (144u << 16) | (32u << 8) | 112u);
  // The icon's alpha weights the colours only; the frame pixel itself stays opaque.
  EXPECT_EQ(qmui::alpha(*f, 11, 10), 255);

  const qm_icon* all[] = {&qm_icon_folder, &qm_icon_speed,         &qm_icon_folder_up,
                          &qm_icon_folder_new, &qm_icon_home,      &qm_icon_folder_closed,
                          &qm_icon_wifi,   &qm_icon_lock,          &qm_icon_usb_wifi};
  for (const qm_icon* i : all) {
    ASSERT_EQ(i->width, 32u);
    ASSERT_EQ(i->height, 32u);
    int opaque = 0, clear_px = 0;
    // Byte 3 of each pixel is its alpha. Needing over 100 of the 1024 pixels on either side rules
    // out an empty icon and a solid square.
    for (size_t p = 0; p < 32 * 32; ++p) (i->pixels[p * 4 + 3] ? opaque : clear_px)++;
    EXPECT_GT(opaque, 100);
    EXPECT_GT(clear_px, 100);
  }
}

TEST_F(Frame, LogoFitsItsBox) {
  qm_ui_state ui;
  qm_ui_init(&ui);
  const uint8_t red[4] = {0xFF, 0, 0, 0xFF};
  // The results in this test fit a box of 72 x 64: one pixel grows by the smaller factor, 64,
  // while the 2 x 1 image below is limited by the width to 72 / 2 = 36.
  chrome(f.get(), &ui, red, 1, 1);  // enlarged to 64 x 64 at (24, 12)
  EXPECT_EQ(pixel(*f, 24, 12), 0xFF0000u);
  EXPECT_EQ(pixel(*f, 87, 75), 0xFF0000u);
  EXPECT_EQ(pixel(*f, 88, 12), QM_COLOR_HEADER);
  EXPECT_EQ(pixel(*f, 24, 76), QM_COLOR_HEADER);

  // One buffer, big enough for the widest call, serves the widths 4097, 4096 and 0. It is all
  // opaque white, so a logo drawn by mistake would show at (24, 12).
  std::vector<uint8_t> wide(4097 * 4, 0xFF);
  chrome(f.get(), &ui, wide.data(), 4097, 1);
  // Each chrome call repaints the header, so the red of the first logo is gone as well.
  EXPECT_EQ(pixel(*f, 24, 12), QM_COLOR_HEADER);
  chrome(f.get(), &ui, wide.data(), 4096, 1);  // 72 x 0 pixels: nothing
  EXPECT_EQ(pixel(*f, 24, 12), QM_COLOR_HEADER);
  chrome(f.get(), &ui, wide.data(), 0, 1);
  EXPECT_EQ(pixel(*f, 24, 12), QM_COLOR_HEADER);
  chrome(f.get(), &ui, nullptr, 1, 1);
  EXPECT_EQ(pixel(*f, 24, 12), QM_COLOR_HEADER);

  // 2 x 1, half-transparent right pixel: scale 36, 72 x 36, blended over the header.
  const uint8_t two[8] = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  chrome(f.get(), &ui, two, 2, 1);
  EXPECT_EQ(pixel(*f, 59, 47), 0x0000FFu);
  // The left source pixel fills columns 24 to 59 and the right one starts at 60. White at alpha
  // 0x80 over the header gives this mix.
  EXPECT_EQ(pixel(*f, 60, 12), 0x888D95u);
  EXPECT_EQ(pixel(*f, 60, 48), QM_COLOR_HEADER);
}

TEST_F(Frame, RouteBadgeEndsAt1011InEveryLanguage) {
  qm_ui_state ui;
  qm_ui_init(&ui);
  chrome(f.get(), &ui, nullptr, 0, 0);
  // In the freshly initialised state no route result is shown, so the whole strip where the badge
  // would stand must be plain header.
  for (int32_t x = 600; x < 1040; ++x) ASSERT_EQ(pixel(*f, x, 45), QM_COLOR_HEADER) << x;
  for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
    LocaleGuard guard(l);
    // Only 1 means a working route. The value 7 checks that other non-zero values are treated like
    // 2.
    for (int32_t route : {1, 2, 7}) {
      ui.route = route;
      auto texts = texts_drawn(f.get(), [&](qm_frame* fr) { chrome(fr, &ui, nullptr, 0, 0); });
      const bool ok = route == 1;
      const char* t = qm_tr(ok ? "INTERNET ROUTE OK" : "NO INTERNET ROUTE");
      // The badge grows to the left with its text. For 17 cells m is 204: the badge starts at 764,
      // the text at 796, and the text cells end at 1000, 12 pixels before the badge does. Cells
      // are counted, not bytes, because translations may hold multi-byte letters.
      const int32_t m = 12 * static_cast<int32_t>(qm_text_cells(t));
      SCOPED_TRACE(::testing::Message() << qm_locale_codes[l] << " route " << route);
      EXPECT_EQ(pixel(*f, 1011, 45), ok ? QM_COLOR_ROUTE_OK : QM_COLOR_ROUTE_NONE);
      EXPECT_EQ(pixel(*f, 1012, 45), QM_COLOR_HEADER);
      EXPECT_EQ(pixel(*f, 968 - m, 45), ok ? QM_COLOR_ROUTE_OK : QM_COLOR_ROUTE_NONE);
      EXPECT_EQ(pixel(*f, 982 - m, 40), ok ? QM_COLOR_ACCENT : QM_COLOR_WARNING);
      const qmui::DrawnText* d = find_text(texts, t);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->x, 1000 - m);
      EXPECT_EQ(d->y, 38);
      EXPECT_EQ(d->rgb, ok ? QM_COLOR_ACCENT : QM_COLOR_WARNING);
    }
  }
}

TEST_F(Frame, TabLabelsFocusAndRing) {
  qm_ui_state ui;
  qm_ui_init(&ui);
  ui.tab = 2;
  // Tabs are 140 pixels apart from x = 28, so this is the left edge of tab 2.
  const int32_t X = 28 + 280;
  struct Case {
    bool focused, tabbar, underline, ring;
  } cases[] = {{false, true, false, false}, {true, false, true, false}, {true, true, true, true}};
  for (const Case& c : cases) {
    ui.focused = c.focused;
    ui.tabbar = c.tabbar;
    chrome(f.get(), &ui, nullptr, 0, 0);
    EXPECT_EQ(pixel(*f, X + 8, 132) == QM_COLOR_ROUTE_OK, c.underline);
    EXPECT_EQ(pixel(*f, X - 2, 120) == QM_COLOR_TEXT && pixel(*f, X - 3, 97) == QM_COLOR_TEXT,
              c.ring);
    EXPECT_EQ(pixel(*f, X + 1, 100), QM_COLOR_ACCENT);  // top bar of the selected tab
    EXPECT_EQ(pixel(*f, X, 100), QM_COLOR_RULE);
    EXPECT_EQ(pixel(*f, X + 1, 136), QM_COLOR_BACKGROUND);  // it opens into the content
    EXPECT_EQ(pixel(*f, X - 140 + 1, 136), QM_COLOR_RULE);  // the others sit on the rule
    EXPECT_EQ(pixel(*f, X - 140 + 1, 104), QM_COLOR_RULE);
  }

  // Labels: scale 2 up to eight cells, else scale 1 and 3 pixels lower. Nine cells (108 of the
  // tab's 132 pixels) would run into the shortcut number at X + 116, so they take scale 1 too.
  bool small = false;
  for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
    LocaleGuard guard(l);
    auto texts = texts_drawn(f.get(), [&](qm_frame* fr) { chrome(fr, &ui, nullptr, 0, 0); });
    for (int32_t i = 0; i < QM_TAB_COUNT; ++i) {
      const char* name = qm_tr(qm_tab_names[i]);
      const int32_t cells = static_cast<int32_t>(qm_text_cells(name));
      // The selected tab's label sits two pixels higher than the others.
      const int32_t tx = 28 + 140 * i, ty = i == ui.tab ? 114 : 116;
      const qmui::DrawnText* d = find_text(texts, name);
      ASSERT_NE(d, nullptr) << name;
      if (cells <= 8) {
        EXPECT_EQ(d->scale, 2) << name;
        // Eight cells are 96 pixels wide, start at 18 and end at 114, just before the shortcut
        // number at 116; nine would start at 12 and end at 120.
        EXPECT_EQ(d->x, tx + (132 - 12 * cells) / 2) << name;
        EXPECT_EQ(d->y, ty) << name;
      } else {
        // Remembers that the scale 1 branch ran; without a long name in some language its checks
        // would pass untested.
        small = true;
        EXPECT_EQ(d->scale, 1) << name;
        EXPECT_EQ(d->x, tx + (132 - 6 * cells) / 2) << name;
        EXPECT_EQ(d->y, ty + 3) << name;
      }
      const qmui::DrawnText* n = find_text(texts, std::to_string(i + 1));
      ASSERT_NE(n, nullptr);
    }
  }
  EXPECT_TRUE(small) << "some language has a tab name too long for scale 2";
}

TEST_F(Frame, FooterHintsAndTheCtrlForm) {
  EXPECT_EQ(qm_footer_hint_count(), 11u);
  // An index past the end yields an empty string and not null, so callers can draw the result
  // without a check.
  EXPECT_STREQ(qm_footer_hint_key(11), "");
  EXPECT_STREQ(qm_footer_hint_text(11), "");
  for (size_t i = 0; i < 11; ++i) EXPECT_GE(qm_string_find(qm_footer_hint_key(i)), 0) << i;
  // Both sides are char pointers, so this compares addresses: in the Cmd form the text is the key
  // itself, not a copy.
  EXPECT_EQ(qm_footer_hint_text(0), qm_footer_hint_key(0));

  // This setting outlives the test and changes the text of each hint that mentions CMD+1-7.
  qm_ui_set_tab_hint_ctrl(1);
  EXPECT_EQ(qm_ui_tab_hint_ctrl(), 1);
  EXPECT_STREQ(qm_footer_hint_text(0), "ARROWS OR D-PAD MOVE / CTRL+1-7 OR L1 R1 TABS");
  for (size_t i = 0; i < 11; ++i) {
    const char* t = qm_footer_hint_text(i);
    EXPECT_GE(qm_string_find(t), 0) << t;  // every Ctrl form is a catalog key too
    // Hints without the shortcut must come back as the same pointer, untouched by the setting.
    if (!strstr(qm_footer_hint_key(i), "CMD+1-7")) { EXPECT_EQ(t, qm_footer_hint_key(i)); }
  }
  auto texts = texts_drawn(f.get(), [&](qm_frame* fr) { draw_footer(fr, 0); });
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "ARROWS OR D-PAD MOVE / CTRL+1-7 OR L1 R1 TABS");
  EXPECT_EQ(texts[0].x, 28);
  EXPECT_EQ(texts[0].y, 744);
  EXPECT_EQ(texts[0].rgb, QM_COLOR_DIM);
  qm_ui_set_tab_hint_ctrl(2);  // only bit 0 counts
  EXPECT_EQ(qm_footer_hint_text(0), qm_footer_hint_key(0));
  // Puts the default form back for the tests that run after this one.
  qm_ui_set_tab_hint_ctrl(0);

  // White paint from row 740 makes the clearing visible: rows 744 to 759 must turn to background,
  // while row 743 keeps the white.
  qm_frame_fill(f.get(), 0, 740, 1040, 20, 0xFFFFFF);
  draw_footer(f.get(), 99);  // clears the band, draws nothing
  EXPECT_EQ(pixel(*f, 0, 744), QM_COLOR_BACKGROUND);
  EXPECT_EQ(pixel(*f, 1039, 759), QM_COLOR_BACKGROUND);
  EXPECT_EQ(pixel(*f, 0, 743), 0xFFFFFFu);
}

}  // namespace
