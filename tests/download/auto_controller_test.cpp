// The automatic controller record and the automatic memory policy.
#include <gtest/gtest.h>

#include "download/run.h"
#include "platform/memory_available.h"

namespace qm::dl {
uint64_t auto_memory();
}

namespace {

// fake_reader captures nothing, so each case hands it its values through these two globals before
// auto_memory is called.
uint64_t fake_available = 0;
bool fake_ok = true;
bool fake_reader(uint64_t* bytes) {
  *bytes = fake_available;
  return fake_ok;
}

TEST(AutoController, MemoryPolicyFollowsAvailableMemory) {
  // 536870912 bytes (512 MiB) is the smallest listed amount that gives 83886080 (80 MiB); one byte
  // less gives 16777216 (16 MiB). The last case offers 1 TiB but the reader answers false, so the
  // amount must not count.
  struct Case {
    uint64_t available;
    bool ok;
    uint64_t want;
  } cases[] = {
      {536870912, true, 83886080},  {536870911, true, 16777216}, {~uint64_t{0}, true, 83886080},
      {0, true, 16777216},          {1ull << 40, false, 16777216},
  };
  qm::platform::set_memory_available(fake_reader);
  for (const Case& c : cases) {
    fake_available = c.available;
    fake_ok = c.ok;
    EXPECT_EQ(qm::dl::auto_memory(), c.want) << c.available << " " << c.ok;
  }
  qm::platform::set_memory_available(nullptr);
  uint64_t real = 0;
  EXPECT_TRUE(qm::platform::memory_available(&real));  // /proc/meminfo has MemAvailable
  EXPECT_GT(real, 0u);
}

TEST(AutoController, InitRefusesOutOfRangeValues) {
  struct Case {
    uint32_t paths, cap, mib, target;
    int want;
  } cases[] = {
      {1, 1, 1, 1, 1},   {4, 80, 80, 20, 1}, {0, 4, 16, 1, 0},  {5, 4, 16, 1, 0}, {2, 0, 16, 1, 0},
      {2, 81, 16, 1, 0}, {2, 4, 0, 1, 0},    {2, 4, 81, 1, 0},  {2, 4, 16, 3, 0}, {2, 4, 16, 12, 1},
  };
  // The first two rows sit on accepted ends of the ranges; 0 and 5 paths, and 0 and 81 for cap and
  // mib, fall just outside. With 2 paths, cap 4 and mib 16, target 3 is refused but 12 is
  // accepted, so target has more than an upper bound.
  for (const Case& c : cases) {
    qm_auto a;
    EXPECT_EQ(qm_auto_init(&a, c.paths, c.cap, c.mib, c.target, 1000), c.want)
        << c.paths << " " << c.cap << " " << c.mib << " " << c.target;
  }
  EXPECT_EQ(qm_auto_init(nullptr, 1, 1, 1, 1, 0), 0);
  qm_auto a;
  ASSERT_EQ(qm_auto_init(&a, 2, 4, 16, 8, 1000), 1);
  EXPECT_EQ(a.paths[1].target, 8u);
  EXPECT_EQ(a.paths[1].base_target, 8u);
  EXPECT_EQ(a.paths[1].touched_ns, 1000u);
  // Entry 2 lies past the two paths asked for and must read zero.
  EXPECT_EQ(a.paths[2].target, 0u);
  EXPECT_EQ(a.accounted_ns, 1000u);
}

TEST(AutoController, StopAccountsBusyTimeAndNotesBrokenClocks) {
  qm_auto a;
  ASSERT_EQ(qm_auto_init(&a, 2, 4, 16, 1, 1000), 1);
  // Set by hand as if one stream ran on path 1: stopping at 1500 adds 1500 - 1000 = 500 to the
  // total and to that path, and nothing to path 0.
  a.active_total = 1;
  a.paths[1].active = 1;
  qm_auto_stop(&a, 1500);
  EXPECT_EQ(a.busy_ns, 500u);
  EXPECT_EQ(a.paths[0].busy_ns, 0u);
  EXPECT_EQ(a.paths[1].busy_ns, 500u);
  EXPECT_EQ(a.accounted_ns, 1500u);
  EXPECT_EQ(a.active_total, 0u);
  EXPECT_EQ(a.paths[1].active, 0u);
  EXPECT_EQ(a.rate_limited, 0u);

  a.active_total = 1;
  qm_auto_stop(&a, 1400);  // the clock ran backwards
  EXPECT_EQ(a.rate_limited, 1u);
  EXPECT_EQ(a.active_total, 0u);

  ASSERT_EQ(qm_auto_init(&a, 1, 4, 16, 1, 0), 1);
  a.active_total = 1;
  // Adding the 100 elapsed would wrap past 2^64, so accounted_ns must stay at 0.
  a.busy_ns = ~uint64_t{0} - 10;
  qm_auto_stop(&a, 100);  // the busy sum would overflow
  EXPECT_EQ(a.rate_limited, 1u);
  EXPECT_EQ(a.accounted_ns, 0u);
  qm_auto_stop(nullptr, 5);
}

TEST(AutoController, AffordableWithoutOverflow) {
  // 3 + 3 + 4 fits 10 exactly and one more does not. In the third case 1 plus the largest value
  // would wrap to 0 and look affordable.
  EXPECT_EQ(qm_auto_affordable(10, 3, 3, 4), 1);
  EXPECT_EQ(qm_auto_affordable(10, 3, 3, 5), 0);
  EXPECT_EQ(qm_auto_affordable(~uint64_t{0}, 1, ~uint64_t{0}, 0), 0);
  EXPECT_EQ(qm_auto_affordable(5, 6, 0, 0), 0);
}

}  // namespace
