// The fit and overlap check itself: it must catch what it is there to catch.
#include <gtest/gtest.h>

#include <memory>

#include "common/ui_fit.h"
#include "ui/core/text.h"
#include "ui/core/widgets.h"

namespace {

std::vector<std::string> problems(const qmtest::ui_draw_fn& draw) {
  auto f = std::make_unique<qm_frame>();
  return qmtest::ui_fit_problems(qmtest::ui_draw_logged(f.get(), draw));
}

bool mentions(const std::vector<std::string>& p, const std::string& what) {
  for (const std::string& s : p)
    if (s.find(what) != std::string::npos) return true;
  return false;
}

TEST(UiFit, CatchesTextsOutsideTheirBoxAndOverlaps) {
  EXPECT_TRUE(problems([](qm_frame* f) {
                button(f, 10, 10, "START", true, QM_COLOR_ACCENT);
                field_box(f, 10, 100, 300, "abc", "HOST", true, true);
                text_raw(f, 500, 500, "A", 1, 0xFFFFFF);
                text_raw(f, 506, 500, "B", 1, 0xFFFFFF);  // adjacent, not overlapping
              }).empty());

  // A label longer than the button (17 cells at scale 2 need 204 pixels).
  auto p = problems([](qm_frame* f) { button(f, 10, 10, "ABCDEFGHIJKLMNOPQ", true, 0x42D6B4); });
  EXPECT_TRUE(mentions(p, "leaves its element (10, 10, 200 x 40)")) << ::testing::PrintToString(p);
  // A status word wider than its field.
  p = problems([](qm_frame* f) { field_box(f, 100, 100, 60, "", "HOST", true, true); });
  EXPECT_TRUE(mentions(p, "\"ENTER TO FINISH\"")) << ::testing::PrintToString(p);
  // Off the frame, and two texts on each other.
  p = problems([](qm_frame* f) {
    text_raw(f, 1030, 100, "WIDE", 1, 0xFFFFFF);
    text_raw(f, 100, 300, "ONE", 2, 0xFFFFFF);
    text_raw(f, 110, 305, "TWO", 1, 0xFFFFFF);
  });
  EXPECT_TRUE(mentions(p, "text leaves the frame: \"WIDE\"")) << ::testing::PrintToString(p);
  EXPECT_TRUE(mentions(p, "texts overlap: \"ONE\"")) << ::testing::PrintToString(p);
  // Accent rows count: an accent above reaches into the line before.
  p = problems([](qm_frame* f) {
    text_raw(f, 100, 300, "ABC", 1, 0xFFFFFF);
    text_raw(f, 100, 308, "\xC3\x89T\xC3\x89", 1, 0xFFFFFF);  // ÉTÉ, marks at rows 306 and 307
  });
  EXPECT_TRUE(mentions(p, "texts overlap")) << ::testing::PrintToString(p);
  // A text painted over by a later fill is not seen, so it overlaps nothing.
  EXPECT_TRUE(problems([](qm_frame* f) {
                text_raw(f, 100, 300, "ONE", 1, 0xFFFFFF);
                qm_frame_fill(f, 90, 290, 100, 30, 0);
                text_raw(f, 100, 300, "TWO", 1, 0xFFFFFF);
              }).empty());
  // One painted over in part leaves a fragment showing beside the fill (an overlay panel that
  // does not reach the text's first letters).
  p = problems([](qm_frame* f) {
    text_raw(f, 40, 450, "MOBILE DATA", 1, 0xFFFFFF);
    qm_frame_fill(f, 48, 438, 944, 302, 0x142338);
  });
  EXPECT_TRUE(mentions(p, "text partly painted over by the fill (48, 438, 944 x 302): \"MOBILE DATA\""))
      << ::testing::PrintToString(p);
}

TEST(UiFit, ChecksEveryLanguageAndRestoresTheCurrentOne) {
  qm_ui_set_locale(0);
  unsigned seen = 0;
  auto p = qmtest::ui_fit_problems_all_locales([&](qm_frame* f) {
    seen |= 1u << qm_ui_locale();
    text_raw(f, -3, 10, "X", 1, 0xFFFFFF);
  });
  EXPECT_EQ(seen, (1u << QM_LOCALE_COUNT) - 1);
  EXPECT_EQ(p.size(), QM_LOCALE_COUNT);
  EXPECT_EQ(p.front().rfind("en: ", 0), 0u);
  EXPECT_EQ(p.back().rfind("sv: ", 0), 0u);
  EXPECT_EQ(qm_ui_locale(), 0u);
  EXPECT_FALSE(qmtest::ui_fits_all_locales([](qm_frame* f) { text_raw(f, 0, 758, "LOW", 1, 1); }));
}

}  // namespace
