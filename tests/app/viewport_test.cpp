// Letterbox geometry and the mapping of view points to frame pixels.
#include <gtest/gtest.h>
#include <math.h>

#include "app/viewport.h"

// Checks the fit of the 1040 x 760 frame into a window given in points and a scale, and the way
// back from a view point to a frame pixel. The frame keeps its shape and is centred: a 520 x 600
// window allows a factor of 0.5, so the picture is 520 x 380 and half of the 220 spare rows, 110,
// lies above it. Sizes that are zero, negative, not finite or absurdly large are refused.
TEST(Viewport, GeometryTable) {
  struct Case {
    const char* what;
    double w, h, s;
    bool ok;
    int32_t pw, ph, ox, oy, dw, dh;
  } cases[] = {
      {"exact", 1040, 760, 1, true, 1040, 760, 0, 0, 1040, 760},
      {"twice as wide", 2080, 760, 1, true, 2080, 760, 520, 0, 1040, 760},
      {"odd spare pixel falls right", 1041, 760, 1, true, 1041, 760, 0, 0, 1040, 760},
      {"odd spare pixel falls down", 1040, 761, 1, true, 1040, 761, 0, 0, 1040, 760},
      {"wider window", 1300, 760, 1, true, 1300, 760, 130, 0, 1040, 760},
      {"scale 2", 1040, 760, 2, true, 2080, 1520, 0, 0, 2080, 1520},
      {"non-integer k", 520, 600, 1, true, 520, 600, 0, 110, 520, 380},
      {"too small for a pixel", 0.5, 760, 1, false, 0, 0, 0, 0, 0, 0},
      {"zero width", 0, 760, 1, false, 0, 0, 0, 0, 0, 0},
      {"no scale", 1040, 760, 0, false, 0, 0, 0, 0, 0, 0},
      {"negative", -1040, 760, 1, false, 0, 0, 0, 0, 0, 0},
      {"nan", NAN, 760, 1, false, 0, 0, 0, 0, 0, 0},
      {"infinite scale", 1040, 760, INFINITY, false, 0, 0, 0, 0, 0, 0},
      {"absurd", 1e12, 760, 1, false, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qm_viewport v;
    // Filled with garbage, so a dest_w of 0 after a refusal shows that the function cleared it.
    memset(&v, 0x5A, sizeof v);
    EXPECT_EQ(qm_viewport_compute(c.w, c.h, c.s, &v), c.ok);
    if (!c.ok) {
      EXPECT_EQ(v.dest_w, 0);
      continue;
    }
    EXPECT_EQ(v.frame_w, 1040);
    EXPECT_EQ(v.frame_h, 760);
    EXPECT_EQ(v.pixel_w, c.pw);
    EXPECT_EQ(v.pixel_h, c.ph);
    EXPECT_EQ(v.offset_x, c.ox);
    EXPECT_EQ(v.offset_y, c.oy);
    EXPECT_EQ(v.dest_w, c.dw);
    EXPECT_EQ(v.dest_h, c.dh);
    // The _pt fields are the device pixels divided by the scale.
    EXPECT_DOUBLE_EQ(v.offset_x_pt, c.ox / c.s);
    EXPECT_DOUBLE_EQ(v.dest_h_pt, c.dh / c.s);
  }
  EXPECT_FALSE(qm_viewport_compute(1040, 760, 1, nullptr));
}

// Points in the margins are refused, and the right and bottom edges are exclusive: x 1170 is
// outside, 1169.99 is frame pixel 1039.
TEST(Viewport, FramePixelTable) {
  qm_viewport v;
  ASSERT_TRUE(qm_viewport_compute(1300, 760, 1, &v));  // picture at x 130..1169
  struct Case {
    double x, y;
    bool ok;
    int32_t fx, fy;
  } cases[] = {
      {129.9, 10, false, 0, 0},  // left margin
      {130, 0, true, 0, 0},
      {1169.99, 759.99, true, 1039, 759},  // the last device pixel
      {1170, 10, false, 0, 0},             // right margin
      {500, 760, false, 0, 0},
      {NAN, 10, false, 0, 0},
      {650, 380, true, 520, 380},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    int32_t fx = -1, fy = -1;
    EXPECT_EQ(qm_viewport_frame_pixel(&v, c.x, c.y, &fx, &fy), c.ok);
    if (c.ok) {
      EXPECT_EQ(fx, c.fx);
      EXPECT_EQ(fy, c.fy);
    }
  }
  // At scale 2 the last device pixel of a 2080 x 1520 picture is still 1039 / 759.
  ASSERT_TRUE(qm_viewport_compute(1040, 760, 2, &v));
  int32_t fx = 0, fy = 0;
  // 1039.75 points are 2079.5 device pixels, so pixel 2079, and half of that rounds down to 1039.
  ASSERT_TRUE(qm_viewport_frame_pixel(&v, 1039.75, 759.75, &fx, &fy));
  EXPECT_EQ(fx, 1039);
  EXPECT_EQ(fy, 759);
  // A scaled-down picture: 520 x 380 device pixels, each covering two frame pixels.
  ASSERT_TRUE(qm_viewport_compute(520, 380, 1, &v));
  // At half size 519.5 maps to 1039 and 379.5 to 759.
  ASSERT_TRUE(qm_viewport_frame_pixel(&v, 519.5, 379.5, &fx, &fy));
  EXPECT_EQ(fx, 1039);
  EXPECT_EQ(fy, 759);
  // A zeroed viewport has no picture, so no point can lie in it.
  qm_viewport bad{};
  EXPECT_FALSE(qm_viewport_frame_pixel(&bad, 1, 1, &fx, &fy));
}
