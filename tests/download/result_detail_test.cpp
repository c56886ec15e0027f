/*
 * Checks the per-thread detail text: the latest set call wins, formatted or not, and a take
 * returns it once, leaving null for the next take.
 */
#include "download/result_detail.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

TEST(ResultDetail, TakeClearsAndEmptyIsNull) {
  EXPECT_EQ(qm_result_detail_take(), nullptr);
  qm_result_detail_set("first");
  qm_result_detail_set("second");  // the last sentence wins
  EXPECT_STREQ(qm_result_detail_take(), "second");
  EXPECT_EQ(qm_result_detail_take(), nullptr);
}

TEST(ResultDetail, FormattedTextIsCutTo159Characters) {
  std::string long_text(200, 'x');
  qm_result_detail_set_fmt("%s", long_text.c_str());
  EXPECT_EQ(std::string(qm_result_detail_take()), std::string(159, 'x'));
}

TEST(ResultDetail, FormattingMayReadTheThreadsOwnBuffer) {
  qm_result_detail_set_fmt("path %u", 3u);
  const char* prev = qm_result_detail_take();
  // prev may still point into the buffer this call fills, so formatting straight into it would
  // overwrite the argument while it is being read.
  qm_result_detail_set_fmt("%s refused: %s", "session", prev);
  EXPECT_STREQ(qm_result_detail_take(), "session refused: path 3");
}

TEST(ResultDetail, ConstantAfterFormattedWins) {
  qm_result_detail_set_fmt("n=%d", 5);
  qm_result_detail_set("constant");
  EXPECT_STREQ(qm_result_detail_take(), "constant");
}

TEST(ResultDetail, EachThreadSeesOnlyItsOwnText) {
  qm_result_detail_set("mine");
  // Starts non-null, so the null checked below can only come from the other thread's take; join()
  // orders that write before the read.
  const char* other = "unset";
  std::thread([&] { other = qm_result_detail_take(); }).join();
  EXPECT_EQ(other, nullptr);
  EXPECT_STREQ(qm_result_detail_take(), "mine");
}
