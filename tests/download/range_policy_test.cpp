#include "download/range_policy.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t none = qm_range_policy_none;
constexpr uint64_t s = 1'000'000'000;  // one second in ns

TEST(RangePolicy, PickRules) {
  qm_range_policy p;
  qm_range_policy_init(&p, 6);
  EXPECT_EQ(p.count, 4u);
  qm_range_policy_init(&p, 0);
  EXPECT_EQ(qm_range_policy_pick(&p, 1), none);

  qm_range_policy_init(&p, 3);
  // Without samples the lowest idle path with room wins.
  EXPECT_EQ(qm_range_policy_pick(&p, 100), 0u);
  p.paths[0].room = 99;  // too little room, whatever the rate
  EXPECT_EQ(qm_range_policy_pick(&p, 100), 1u);
  qm_range_policy_start(&p, 1, 0);
  EXPECT_EQ(qm_range_policy_pick(&p, 100), 2u);
  qm_range_policy_complete(&p, 1, 1000, s);  // 1000 B/s
  qm_range_policy_start(&p, 2, 0);
  qm_range_policy_complete(&p, 2, 4000, s);  // 4000 B/s: fastest
  p.paths[0].room = ~uint64_t{0};
  EXPECT_EQ(qm_range_policy_pick(&p, 100), 2u);
  // A path without samples is judged at the mean (2500 B/s): faster than path 1.
  p.paths[2].busy = 1;
  EXPECT_EQ(qm_range_policy_pick(&p, 100), 0u);
  // Equal expected times: the lower index.
  p.paths[2].busy = 0;
  p.paths[1].rate = 4000;
  p.paths[0].room = 0;
  EXPECT_EQ(qm_range_policy_pick(&p, 100), 1u);
  // Indexes at or above count are ignored.
  qm_range_policy_start(&p, 3, 5);
  EXPECT_EQ(p.paths[3].busy, 0u);
  qm_range_policy_complete(&p, 7, 5, 6);
}

TEST(RangePolicy, RateSamples) {
  qm_range_policy p;
  qm_range_policy_init(&p, 1);
  qm_range_policy_start(&p, 0, 10);
  qm_range_policy_complete(&p, 0, 0, 20);  // no bytes: no sample
  qm_range_policy_start(&p, 0, 10);
  qm_range_policy_complete(&p, 0, 5, 10);  // no time: no sample
  EXPECT_EQ(p.paths[0].samples, 0u);
  EXPECT_EQ(p.paths[0].busy, 0u);
  qm_range_policy_start(&p, 0, 0);
  qm_range_policy_complete(&p, 0, 100, s);
  qm_range_policy_start(&p, 0, s);
  qm_range_policy_complete(&p, 0, 200, 2 * s);
  EXPECT_DOUBLE_EQ(p.paths[0].rate, 125.0);
  EXPECT_EQ(p.paths[0].samples, 2u);
  // 40 GB in 4 s: 10 GB/s, far beyond what bytes x 1e9 in 64 bits could hold.
  qm_range_policy_init(&p, 1);
  qm_range_policy_start(&p, 0, 0);
  qm_range_policy_complete(&p, 0, 40'000'000'000ull, 4 * s);
  EXPECT_DOUBLE_EQ(p.paths[0].rate, 1e10);
}

TEST(RangePolicy, DepthVariant) {
  qm_range_policy p;
  qm_range_policy_init(&p, 2);
  uint64_t out[4] = {0, 0, 0, 0};
  EXPECT_EQ(qm_range_policy_pick_depth(&p, 10, 2, out), 0u);
  qm_range_policy_start_depth(&p, 0, 0);
  EXPECT_EQ(qm_range_policy_pick_depth(&p, 10, 2, out), 1u);  // lower depth wins
  qm_range_policy_start_depth(&p, 1, 0);
  qm_range_policy_start_depth(&p, 0, 5);  // start time kept from the idle-to-busy moment
  EXPECT_EQ(p.paths[0].start_ns, 0u);
  EXPECT_EQ(p.paths[0].depth, 2u);
  EXPECT_EQ(qm_range_policy_pick_depth(&p, 10, 2, out), 1u);
  qm_range_policy_complete_depth(&p, 0, 1000, s);
  qm_range_policy_complete_depth(&p, 0, 1000, 2 * s);  // 2000 bytes over 2 s busy
  EXPECT_DOUBLE_EQ(p.paths[0].rate, 0.25 * 1000 + 0.75 * 1000);
  EXPECT_EQ(p.paths[0].busy, 0u);
  qm_range_policy_complete_depth(&p, 0, 0, 3 * s);  // never below depth 0
  EXPECT_EQ(p.paths[0].depth, 0u);
  // Equal depth: the lower score ((outstanding + need) / rate) wins.
  p.paths[1] = p.paths[0];
  p.paths[1].rate = 4000;
  EXPECT_EQ(qm_range_policy_pick_depth(&p, 1000, 2, out), 1u);
  out[1] = 100000;
  EXPECT_EQ(qm_range_policy_pick_depth(&p, 1000, 2, out), 0u);
  // Three in flight is never chosen, whatever the allowed depth.
  for (int i = 0; i < 3; i++) qm_range_policy_start_depth(&p, 0, 0), qm_range_policy_start_depth(&p, 1, 0);
  EXPECT_EQ(qm_range_policy_pick_depth(&p, 1, 20, out), none);
}

}  // namespace
