// The whole font at scale 4 on one frame: a PNG to look at and a golden hash that pins every
// dot of every glyph and accent.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common/png_frame.h"
#include "ui/core/text.h"

namespace {

constexpr uint32_t kGround = 0x0A101B;
constexpr uint32_t kInk = 0xE8EEF6;
constexpr uint32_t kAccentInk = 0x42D6B4;

void draw_sheet(qm_frame* f) {
  qm_frame_fill(f, 0, 0, QM_FRAME_WIDTH, QM_FRAME_HEIGHT, kGround);
  constexpr int32_t scale = 4, pitch_x = 40, pitch_y = 60, left = 20, top = 20;
  constexpr int32_t per_row = (QM_FRAME_WIDTH - 2 * left) / pitch_x;
  // Every glyph of the table, in table order.
  int32_t i = 0;
  for (const qm_glyph& g : glyphs) {
    draw_glyph(f, left + (i % per_row) * pitch_x, top + (i / per_row) * pitch_y, g.code, scale,
               kInk);
    ++i;
  }
  // Every accented capital as text, so the mapping and the marks are drawn as in use, then ß.
  const int32_t accent_top = top + ((i + per_row - 1) / per_row) * pitch_y + 10;
  i = 0;
  for (const qm_accent& a : accents) {
    char utf8[3] = {static_cast<char>(0xC0 | a.cp >> 6), static_cast<char>(0x80 | (a.cp & 0x3F)),
                    0};
    text_raw(f, left + (i % per_row) * pitch_x, accent_top + (i / per_row) * pitch_y, utf8, scale,
             kAccentInk);
    ++i;
  }
  text_raw(f, left + (i % per_row) * pitch_x, accent_top + (i / per_row) * pitch_y,
           "\xC3\x9F", scale, kAccentInk);
  // A few words in the languages of the catalog at the size of the tab names.
  const char* words[] = {"Stra\xC3\x9F" "e",  "LIVE-GESCHWINDIGKEIT", "T\xC3\x89L\xC3\x89" "CHARGER",
                         "VELOCIT\xC3\x80 IN TEMPO REALE", "VELOCIDADE AO VIVO (LIGA\xC3\x87\xC3\x83O)",
                         "PR\xC4\x98" "DKO\xC5\x9A\xC4\x86 NA \xC5\xBBYWO", "H\xC3\x84MTA  \xC2\xBFQU\xC3\x89?  \xC2\xA1S\xC3\x8D!",
                         "e\xCC\x81 0123456789 .:/-+()%?=_[],'><!*;&#~@"};
  int32_t y = 520;
  for (const char* w : words) {
    text_raw(f, left, y, w, 2, kInk);
    y += 28;
  }
}

TEST(GlyphSheet, MatchesTheGoldenPictureAndItsPng) {
  auto frame = std::make_unique<qm_frame>();
  draw_sheet(frame.get());
  const std::string path = QM_BINARY_DIR "/ui_glyph_sheet.png";
  ASSERT_TRUE(qmtest::write_png(path, *frame)) << path;
  // The PNG holds exactly the frame.
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> back;
  ASSERT_TRUE(qmtest::read_png(path, &w, &h, &back));
  EXPECT_EQ(w, 1040u);
  EXPECT_EQ(h, 760u);
  ASSERT_EQ(back.size(), sizeof frame->px);
  EXPECT_EQ(memcmp(back.data(), frame->px, back.size()), 0);
  // Golden: changes only when a dot of the font changes. Look at the PNG before updating it.
  EXPECT_EQ(qm_frame_hash(frame->px, sizeof frame->px), 0x6992589BF55C6BE5ull) << "see " << path;
}

TEST(GlyphSheet, FrameHashIsFnv1a) {
  EXPECT_EQ(qm_frame_hash(nullptr, 0), 0xCBF29CE484222325ull);
  EXPECT_EQ(qm_frame_hash("a", 1), 0xAF63DC4C8601EC8Cull);
  EXPECT_EQ(qm_frame_hash("foobar", 6), 0x85944171F73967E8ull);
}

}  // namespace
