// The process-wide descriptor budget of torrent runs: a run reserves what its shape can use,
// runs add up under the soft open-file limit, a run's file pool grows from one file (to 16 from
// any room, beyond only while room stays for the runs that may still start), and a run that
// cannot get its reservation is refused with the figures, with word whether waiting can help.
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

// A default run: 40 peers, two UDP sockets, trackers and the DHT.
const fd_run_shape kDefault{40, 2, false, false, true, true};

TEST(FdBudget, ARunReservesWhatItsShapeCanUse) {
  // Peers, UDP sockets, the wake-up descriptor, folders, a short-lived one, the first file,
  // and each piece that is switched on.
  EXPECT_EQ(fd_run_need(kDefault), 40u + 2u + 6u + 3u + 2u);
  EXPECT_EQ(fd_run_need({40, 2, false, false, false, false}), 48u);  // no trackers, no DHT
  EXPECT_EQ(fd_run_need({1, 0, false, false, false, false}), 7u);
  EXPECT_EQ(fd_run_need({200, 9, true, true, true, true}), 200u + 9u + 1u + 2u + 3u + 2u + 6u);
}

TEST(FdBudget, RunsAddUpUnderTheLimit) {
  SoftLimit limit(1024);  // 960 for runs
  const uint64_t run = fd_run_need(kDefault);  // 53
  std::vector<uint64_t> held(9, 0);
  ASSERT_TRUE(fd_reserve_run(run, &held[0], nullptr));
  EXPECT_EQ(held[0], run);
  // A torrent of 4,003 files gets a bounded pool: 15 more files from any room, then what is
  // left after keeping room for seven more runs (960 - 53 - 15 - 7 x 53 = 521).
  EXPECT_EQ(fd_grant_files(4003, &held[0]), 1u + 15u + 521u);
  EXPECT_EQ(held[0], run + 15u + 521u);
  // One file: the one reserved with the run.
  uint64_t before = held[0];
  EXPECT_EQ(fd_grant_files(1, &held[0]), 1u);
  EXPECT_EQ(held[0], before);
  // Seven more runs of one file each fill the rest.
  for (int i = 1; i < 8; ++i) {
    ASSERT_TRUE(fd_reserve_run(run, &held[size_t(i)], nullptr)) << i;
    EXPECT_EQ(fd_grant_files(1, &held[size_t(i)]), 1u) << i;
  }
  // No room for a ninth run, which could start once one ends; without room a pool stays at
  // the file reserved with its run.
  fd_refusal why{};
  EXPECT_FALSE(fd_reserve_run(run, &held[8], &why));
  EXPECT_EQ(held[8], 0u);
  EXPECT_EQ(why.need, 64u + 960u + run);
  EXPECT_EQ(why.limit, 1024u);
  EXPECT_TRUE(fd_room_later(run));
  EXPECT_EQ(fd_grant_files(4003, &held[1]), 1u);
  // A run that ends gives its share back; while room lasts a pool reaches 16 files.
  fd_release(&held[0]);
  EXPECT_EQ(held[0], 0u);
  EXPECT_TRUE(fd_reserve_run(run, &held[8], nullptr));
  EXPECT_EQ(fd_grant_files(9, &held[8]), 9u);
  EXPECT_EQ(held[8], run + 8u);
  for (auto& h : held) fd_release(&h);
}

TEST(FdBudget, TooLowALimitRefusesAtOnce) {
  SoftLimit limit(100);  // 36 for runs
  const uint64_t run = fd_run_need(kDefault);
  uint64_t held = 0;
  fd_refusal why{};
  EXPECT_FALSE(fd_reserve_run(run, &held, &why));
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(why.need, 64u + run);
  EXPECT_EQ(why.limit, 100u);
  // Waiting would not help: the run does not fit even alone.
  EXPECT_FALSE(fd_room_later(run));
  // Fewer peers fit, and a run that fits alone may wait for another to end.
  const uint64_t small = fd_run_need({20, 2, false, false, true, true});
  EXPECT_TRUE(fd_reserve_run(small, &held, nullptr));
  EXPECT_EQ(held, small);
  uint64_t second = 0;
  EXPECT_FALSE(fd_reserve_run(small, &second, nullptr));
  EXPECT_TRUE(fd_room_later(small));
  fd_release(&held);
  EXPECT_FALSE(fd_room_later(small));  // nothing to wait for
}

}  // namespace
