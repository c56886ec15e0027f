/*
 * Checks that a descriptor stays open while ownership moves and closes with its last owner, and
 * that repeated requests for curl's global setup succeed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/raii.h"

TEST(Raii, UniqueFdClosesOnceAndMoves) {
  int raw = open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  {
    qm::unique_fd a(raw);
    qm::unique_fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    // F_GETFD fails on a closed descriptor.
    EXPECT_NE(fcntl(raw, F_GETFD), -1);
  }
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);  // closed when the last owner went away
}

TEST(Raii, CurlGlobalIsSetUpOnce) {
  EXPECT_TRUE(qm::curl_global_once());
  EXPECT_TRUE(qm::curl_global_once());
  qm::curl_easy_ptr h(curl_easy_init());
  EXPECT_NE(h, nullptr);
}
