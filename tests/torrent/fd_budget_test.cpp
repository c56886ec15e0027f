// The process-wide descriptor budget of torrent runs: runs add up under the soft open-file
// limit, a run's file pool grows only while room stays for the runs that may still start, and
// a run that cannot get its peers and smallest pool is refused with the figures.
#include "torrent/store/fd_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <vector>

namespace {

using namespace qmt;

// Sets the soft limit for one test and restores it (the hard limit is left alone).
struct SoftLimit {
  rlimit saved{};
  explicit SoftLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit r = saved;
    r.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
  }
  ~SoftLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(FdBudget, RunsAddUpUnderTheLimit) {
  SoftLimit limit(1024);  // 960 for runs; a default run (40 peers) holds 88
  std::vector<uint64_t> held(9, 0);
  ASSERT_TRUE(fd_reserve_run(40, &held[0], nullptr));
  EXPECT_EQ(held[0], 88u);
  // A torrent of 4,003 files gets a bounded pool: what is left after keeping room for seven
  // more runs of 88 (960 - 88 - 616 = 256 more than the smallest pool of 16).
  EXPECT_EQ(fd_grant_files(4003, &held[0]), 272u);
  EXPECT_EQ(held[0], 88u + 256u);
  // Few files: all of them, from the pool already reserved.
  uint64_t before = held[0];
  EXPECT_EQ(fd_grant_files(9, &held[0]), 9u);
  EXPECT_EQ(held[0], before);
  // Seven more runs still start; their pools stay at the smallest size.
  for (int i = 1; i < 8; ++i) {
    ASSERT_TRUE(fd_reserve_run(40, &held[size_t(i)], nullptr)) << i;
    EXPECT_EQ(fd_grant_files(4003, &held[size_t(i)]), 16u) << i;
  }
  // A ninth has no room: refused with what it would need and the limit.
  fd_refusal why{};
  EXPECT_FALSE(fd_reserve_run(40, &held[8], &why));
  EXPECT_EQ(held[8], 0u);
  EXPECT_EQ(why.need, 64u + 960u + 88u);
  EXPECT_EQ(why.limit, 1024u);
  // A run that ends gives its share back.
  fd_release(&held[0]);
  EXPECT_EQ(held[0], 0u);
  EXPECT_TRUE(fd_reserve_run(40, &held[8], nullptr));
  for (auto& h : held) fd_release(&h);
}

TEST(FdBudget, TooLowALimitRefusesAtOnce) {
  SoftLimit limit(128);  // 64 for runs
  uint64_t held = 0;
  fd_refusal why{};
  EXPECT_FALSE(fd_reserve_run(40, &held, &why));
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(why.need, 64u + 88u);
  EXPECT_EQ(why.limit, 128u);
  // Fewer peers fit.
  EXPECT_TRUE(fd_reserve_run(4, &held, nullptr));
  EXPECT_EQ(held, 4u + 32u + 16u);
  fd_release(&held);
}

}  // namespace
