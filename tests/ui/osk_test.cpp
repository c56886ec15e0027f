// On-screen keyboard: opening, focus movement, presses, the hit test and drawing.
#include "ui/osk/osk.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "frame_probe.h"
#include "locale_guard.h"
#include "ui/core/catalog.h"
#include "ui/settings/settings.h"

namespace {

using qmui::find_text;
using qmui::pixel;
using qmui::texts_drawn;

// The character code goes in the upper 32 bits and the kind in the lower ones, so `ch('q')` is
// 0x71 << 32 with QM_OSK_CHAR or-ed in. The cast to unsigned char keeps bytes from 0x80 up from
// being sign-extended into a huge value.
qm_osk_output ch(char c) { return (uint64_t{static_cast<unsigned char>(c)} << 32) | QM_OSK_CHAR; }

TEST(Osk, PressesAndShift) {
  qm_osk k{};
  EXPECT_EQ(qm_osk_press(&k), 0u);  // closed
  qm_osk_open(&k);
  EXPECT_EQ(qm_osk_press(&k), ch('q'));
  k.row = 5;
  k.col = 0;
  EXPECT_EQ(qm_osk_press(&k), 0u);  // SHIFT yields nothing
  EXPECT_TRUE(k.upper);
  // The column is still 0 from SHIFT, so this is the key that gave "q" before. The upper flag
  // outlives the press, and the digit row below gives "1" regardless of it.
  k.row = 1;
  EXPECT_EQ(qm_osk_press(&k), ch('Q'));
  k.row = 0;
  EXPECT_EQ(qm_osk_press(&k), ch('1'));
  k.row = 4;
  k.col = 12;
  EXPECT_EQ(qm_osk_press(&k), ch('@'));
  // Row 4 ends at column 13. A press with the focus beyond a row's last key yields 0 rather than
  // the nearest key.
  k.col = 14;
  EXPECT_EQ(qm_osk_press(&k), 0u);  // past the row
  k.row = 5;
  k.col = 1;
  EXPECT_EQ(qm_osk_press(&k), ch(' '));
  k.col = 2;
  EXPECT_EQ(qm_osk_press(&k), uint64_t{QM_OSK_DELETE});
  // The bottom row holds four keys, columns 0 to 3, and row 5 is the last row, so both of the next
  // presses yield nothing.
  k.col = 4;
  EXPECT_EQ(qm_osk_press(&k), 0u);
  k.row = 6;
  EXPECT_EQ(qm_osk_press(&k), 0u);
  k.row = 5;
  k.col = 3;
  // DONE is reported and closes the keyboard in the same press. The upper flag is still set at
  // this point, which is what gives the reopening check below its meaning.
  EXPECT_EQ(qm_osk_press(&k), uint64_t{QM_OSK_DONE});
  EXPECT_FALSE(k.open);
  // Every opening starts on "q" in lower case.
  qm_osk_open(&k);
  EXPECT_FALSE(k.upper);
  EXPECT_EQ(k.row, 1u);
  EXPECT_EQ(k.col, 0u);
}

TEST(Osk, FocusMovesWrapAndClamp) {
  struct step {
    uint32_t row, col;
    int32_t move;
    uint32_t to_row, to_col;
  };
  // Each entry is start row, start column, move, then the expected row and column. Sideways moves
  // wrap within a row: column 0 of row 3 goes left to 6. Vertical moves wrap between rows 0 and 5
  // and clamp the column to the new row: from (0, 9) up lands on (5, 3). The move value 9 leaves
  // the focus alone, yet the call still returns true.
  const step steps[] = {
      {3, 0, QM_OSK_LEFT, 3, 6}, {3, 6, QM_OSK_RIGHT, 3, 0}, {4, 13, QM_OSK_DOWN, 5, 3},
      {0, 9, QM_OSK_UP, 5, 3},   {5, 1, QM_OSK_DOWN, 0, 1},  {1, 9, QM_OSK_DOWN, 2, 8},
      {2, 4, QM_OSK_UP, 1, 4},   {5, 3, QM_OSK_RIGHT, 5, 0}, {0, 0, 9, 0, 0},
  };
  for (const step& s : steps) {
    qm_osk k{true, false, s.row, s.col};
    EXPECT_TRUE(qm_osk_move_focus(&k, s.move));
    EXPECT_EQ(k.row, s.to_row) << s.row << "," << s.col << " move " << s.move;
    EXPECT_EQ(k.col, s.to_col) << s.row << "," << s.col << " move " << s.move;
  }
  // A closed keyboard refuses the move and keeps its focus, so the return value tells open from
  // closed, not moved from unmoved.
  qm_osk closed{false, false, 2, 2};
  EXPECT_FALSE(qm_osk_move_focus(&closed, QM_OSK_UP));
  EXPECT_EQ(closed.row, 2u);
}

TEST(Osk, HitTest) {
  struct hit {
    int32_t x, y;
    qm_osk_output out;
    uint32_t row, col;  // focus afterwards
  };
  // Key edges are half-open: "1" covers x 60 to 121, and 122 already falls in the gap. The bottom
  // row starts at 468 + 5 * 44 = 688 and ends at 731. A miss yields 0 and leaves the focus on (1,
  // 0), where opening put it; SHIFT also yields 0 but takes the focus to (5, 0).
  const hit hits[] = {
      {60, 468, ch('1'), 0, 0},
      {121, 468, ch('1'), 0, 0},
      {122, 468, 0, 1, 0},
      {130, 510, ch('2'), 0, 1},
      {600, 700, QM_OSK_DELETE, 5, 2},
      {980, 700, 0, 1, 0},
      {253, 688, 0, 5, 0},
      {258, 731, ch(' '), 5, 1},
      {979, 700, QM_OSK_DONE, 5, 3},
      {59, 500, 0, 1, 0},
      {60, 467, 0, 1, 0},
      {60, 732, 0, 1, 0},
      {700, 556, 0, 1, 0},
      {643, 556, ch('l'), 2, 8},
  };
  for (const hit& h : hits) {
    qm_osk k{};
    qm_osk_open(&k);
    EXPECT_EQ(qm_osk_pointer(&k, h.x, h.y), h.out) << h.x << "," << h.y;
    EXPECT_EQ(k.row, h.row) << h.x << "," << h.y;
    EXPECT_EQ(k.col, h.col) << h.x << "," << h.y;
  }
  qm_osk k{};
  // The same point gives "1" on an open keyboard; a closed one ignores it.
  EXPECT_EQ(qm_osk_pointer(&k, 60, 468), 0u);
}

TEST(Osk, LabelsEqualityAndDrawing) {
  qm_osk k{};
  qm_osk_open(&k);
  uint32_t units = 0;
  EXPECT_STREQ(qm_osk_label(&k, 5, 1, &units), "SPACE");
  EXPECT_EQ(units, 5u);
  EXPECT_STREQ(qm_osk_label(&k, 3, 6, &units), "m");
  EXPECT_EQ(units, 1u);
  EXPECT_STREQ(qm_osk_label(&k, 3, 7, nullptr), "");
  EXPECT_STREQ(qm_osk_label(&k, 6, 0, nullptr), "");
  // Two closed keyboards compare equal whatever their case and focus; once both are open, those
  // differences count.
  qm_osk a{false, true, 1, 2}, b{false, false, 3, 4};
  EXPECT_TRUE(qm_osk_equal(&a, &b));
  EXPECT_FALSE(qm_osk_equal(&a, nullptr));
  a.open = b.open = true;
  EXPECT_FALSE(qm_osk_equal(&a, &b));

  auto f = std::make_unique<qm_frame>();
  // Start from a known black frame, so the colours probed below can only come from the drawing.
  memset(f->px, 0, sizeof f->px);
  auto t = texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_osk(fr, &k); });
  EXPECT_TRUE(find_text(t, "KEYBOARD  abc (lower case)"));
  const auto* q = find_text(t, "q");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->scale, 1);
  // A 6-pixel label centred in the 62-pixel key: 60 + 28 = 88. Row 1 starts at 468 + 44 = 512, and
  // the small letter sits 16 below that.
  EXPECT_EQ(q->x, 60 + (62 - 6) / 2);
  EXPECT_EQ(q->y, 468 + 44 + 16);
  const auto* one = find_text(t, "1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->scale, 2);
  EXPECT_EQ(one->y, 468 + 13);
  EXPECT_EQ(pixel(*f, 60 + 31 - 3, 512 + 32), 0x5C7088u);  // lower-case mark under "q"
  EXPECT_EQ(pixel(*f, 58, 510), 0xE7F0FFu);                // outer ring of the focused key
  EXPECT_EQ(pixel(*f, 48, 438), 0x42D6B4u);
  // Beside the panel the tab underneath is cleared down to the footer, so no half texts or
  // boxes show at its sides; above the panel the tab stays.
  for (auto [x, y] : {std::pair{0, 438}, std::pair{47, 600}, std::pair{992, 500},
                      std::pair{1039, 743}})
    EXPECT_EQ(pixel(*f, x, y), 0x0A101Bu) << x << "," << y;
  // The 0x11 fill differs from the cleared background, so an untouched pixel can be told from a
  // cleared one. Row 437 is the last one above the panel.
  memset(f->px, 0x11, sizeof f->px);
  qm_render_osk(f.get(), &k);
  EXPECT_EQ(pixel(*f, 20, 437), 0x111111u);
  k.upper = true;
  t = texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_osk(fr, &k); });
  EXPECT_TRUE(find_text(t, "KEYBOARD  ABC (UPPER CASE)"));
  EXPECT_EQ(find_text(t, "Q")->scale, 2);
  // The DONE key has its own entry, a command in every language, not the status word DONE
  // ("completed") that Spanish, Portuguese and Polish word differently.
  for (unsigned l : {QM_LOCALE_EN, QM_LOCALE_ES, QM_LOCALE_PT_PT, QM_LOCALE_PL}) {
    // The guard has to cover the whole pass, because the drawing and the `qm_tr` lookups must run
    // in the same language for the texts to match.
    LocaleGuard g(l);
    t = texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_osk(fr, &k); });
    const auto* done = find_text(t, qm_tr("Done"));
    ASSERT_TRUE(done) << l;
    EXPECT_GE(done->x, 786);
    EXPECT_EQ(done->y, 468 + 5 * 44 + 16);
    if (l != QM_LOCALE_EN) { EXPECT_STRNE(qm_tr("Done"), qm_tr("DONE")) << l; }
  }
  EXPECT_STREQ(qm_osk_label(&k, 5, 3, nullptr), "DONE");
  // Closed after DONE: nothing drawn.
  k.row = 5;
  // (5, 3) is the DONE key; pressing it closes the keyboard before the frame is refilled. The
  // probed point lies inside the panel when it is open.
  k.col = 3;
  qm_osk_press(&k);
  memset(f->px, 0x11, sizeof f->px);
  qm_render_osk(f.get(), &k);
  EXPECT_EQ(pixel(*f, 500, 500), 0x111111u);
}

}  // namespace
