/*
 * Feeds hand-made pairs of observations to the accounting code and checks the snapshot it derives:
 * byte differences, rates per second, totals over physical links, and flags for what could not be
 * compared. make_path and make_obs build the inputs, with times in nanoseconds. Further tests
 * cover equality and freshness of snapshots and the split of whole units by weight.
 */
#include "link/accounting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

qm_observation_path make_path(const char* name, uint32_t index, uint64_t gen, uint64_t rx,
                              uint64_t tx, uint8_t physical = 1) {
  qm_observation_path p{};
  snprintf(p.name, sizeof p.name, "%s", name);
  snprintf(p.label, sizeof p.label, "%s", "Ethernet");
  p.index = index;
  p.generation = gen;
  p.rx = rx;
  p.tx = tx;
  p.physical = physical;
  p.up = p.running = 1;
  return p;
}

qm_observation make_obs(uint64_t ns, std::initializer_list<qm_observation_path> paths) {
  qm_observation o{};
  o.ns = ns;
  o.counter_quantum = 1024;
  o.counter_bits = 32;
  // The list must fit in paths, as nothing here checks the count.
  for (const auto& p : paths) o.paths[o.count++] = p;
  return o;
}

constexpr uint64_t kSec = 1'000'000'000;

TEST(LinkAccounting, RatesAndPhysicalTotals) {
  // Over two seconds eth0 receives 5000 - 1000 = 4000 bytes, which is 2000 per second, and sends
  // 400, which is 200 per second.
  auto e = make_obs(1 * kSec, {make_path("eth0", 2, 1, 1000, 500), make_path("wlan0", 3, 2, 0, 0),
                               make_path("tun0", 4, 3, 10, 10, 0)});
  auto l = make_obs(3 * kSec, {make_path("eth0", 2, 1, 5000, 900), make_path("wlan0", 3, 2, 0, 0),
                               make_path("tun0", 4, 3, 2010, 4010, 0)});
  l.usb_phone_present = 1;
  qm_snapshot s;
  ASSERT_TRUE(qm_account(&e, &l, &s));
  EXPECT_EQ(s.start_ns, 1 * kSec);
  EXPECT_EQ(s.end_ns, 3 * kSec);
  EXPECT_EQ(s.count, 3u);
  EXPECT_FALSE(s.incomplete);
  EXPECT_TRUE(s.usb_phone_present);
  EXPECT_TRUE(s.lanes[0].valid);
  EXPECT_EQ(s.lanes[0].rx_delta, 4000u);
  EXPECT_EQ(s.lanes[0].tx_delta, 400u);
  EXPECT_DOUBLE_EQ(s.lanes[0].rx_bps, 2000.0);
  EXPECT_DOUBLE_EQ(s.lanes[0].tx_bps, 200.0);
  // Equal counters: valid, zero.
  EXPECT_TRUE(s.lanes[1].valid);
  EXPECT_EQ(s.lanes[1].rx_delta, 0u);
  // The tunnel has its own rates but stays out of the totals.
  EXPECT_TRUE(s.lanes[2].valid);
  EXPECT_DOUBLE_EQ(s.lanes[2].tx_bps, 2000.0);
  EXPECT_DOUBLE_EQ(s.rx_bps, 2000.0);
  EXPECT_DOUBLE_EQ(s.tx_bps, 200.0);
  // A lane carries the path of the later observation, counters included.
  EXPECT_EQ(memcmp(&s.lanes[2].path, &l.paths[2], sizeof l.paths[2]), 0);
}

TEST(LinkAccounting, LanesThatCannotBePaired) {
  struct Case {
    const char* what;
    qm_observation_path before, after;
  } cases[] = {
      {"rx went down", make_path("eth0", 2, 1, 100, 0), make_path("eth0", 2, 1, 99, 0)},
      {"tx went down", make_path("eth0", 2, 1, 0, 100), make_path("eth0", 2, 1, 0, 5)},
      {"new generation", make_path("eth0", 2, 1, 0, 0), make_path("eth0", 2, 2, 10, 10)},
      {"generation 0", make_path("eth0", 2, 0, 0, 0), make_path("eth0", 2, 0, 10, 10)},
      {"other index", make_path("eth0", 2, 1, 0, 0), make_path("eth0", 7, 1, 10, 10)},
      {"other name", make_path("eth0", 2, 1, 0, 0), make_path("eth9", 2, 1, 10, 10)},
  };
  // The altered lane sits second, beside a wlan0 that gains 1000 bytes in one second. One bad lane
  // must not spoil the other or the total.
  for (const auto& c : cases) {
    auto e = make_obs(kSec, {make_path("wlan0", 3, 5, 0, 0), c.before});
    auto l = make_obs(2 * kSec, {make_path("wlan0", 3, 5, 1000, 0), c.after});
    qm_snapshot s;
    // An unpaired lane is no failure of the call: it returns true and marks the snapshot
    // incomplete.
    ASSERT_TRUE(qm_account(&e, &l, &s)) << c.what;
    EXPECT_TRUE(s.incomplete) << c.what;
    EXPECT_FALSE(s.lanes[1].valid) << c.what;
    EXPECT_EQ(s.lanes[1].rx_delta, 0u) << c.what;
    EXPECT_EQ(s.lanes[1].rx_bps, 0.0) << c.what;
    EXPECT_TRUE(s.lanes[0].valid) << c.what;
    EXPECT_DOUBLE_EQ(s.rx_bps, 1000.0) << c.what;  // only the paired lane
  }
}

TEST(LinkAccounting, RefusedArgumentsAndIntervals) {
  auto e = make_obs(kSec, {make_path("eth0", 2, 1, 0, 0)});
  auto l = make_obs(kSec, {make_path("eth0", 2, 1, 10, 0)});
  qm_snapshot s;
  // The fill pattern tells a snapshot that was zeroed from one that was left alone.
  memset(&s, 0x5A, sizeof s);
  EXPECT_FALSE(qm_account(&e, &l, &s));  // same ns: false and all zero
  qm_snapshot zero{};
  EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0);

  memset(&s, 0x5A, sizeof s);
  // The times are still equal here, so the untouched output shows that the count is checked before
  // the interval is.
  l.count = 33;
  EXPECT_FALSE(qm_account(&e, &l, &s));  // untouched
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&s)[0], 0x5A);
  EXPECT_FALSE(qm_account(nullptr, &l, &s));
  EXPECT_FALSE(qm_account(&e, &l, nullptr));
}

TEST(LinkAccounting, CountsDifferOrTruncated) {
  auto e = make_obs(kSec, {make_path("eth0", 2, 1, 0, 0)});
  auto none = make_obs(2 * kSec, {});
  qm_snapshot s;
  ASSERT_TRUE(qm_account(&e, &none, &s));
  EXPECT_EQ(s.count, 0u);
  EXPECT_TRUE(s.incomplete);

  // One link gone and another new, counts equal: the new lane is invalid.
  auto l = make_obs(2 * kSec, {make_path("eth1", 9, 2, 50, 50)});
  ASSERT_TRUE(qm_account(&e, &l, &s));
  EXPECT_TRUE(s.incomplete);
  EXPECT_FALSE(s.lanes[0].valid);

  auto same = make_obs(2 * kSec, {make_path("eth0", 2, 1, 5, 5)});
  // Truncation marks the snapshot incomplete even though the lane it does hold is paired and
  // valid.
  same.truncated = 1;
  ASSERT_TRUE(qm_account(&e, &same, &s));
  EXPECT_TRUE(s.incomplete);
  EXPECT_TRUE(s.lanes[0].valid);
}

TEST(LinkAccounting, SnapshotEquality) {
  auto e = make_obs(kSec, {make_path("eth0", 2, 1, 0, 0)});
  auto l = make_obs(2 * kSec, {make_path("eth0", 2, 1, 10, 10)});
  qm_snapshot a, b;
  ASSERT_TRUE(qm_account(&e, &l, &a));
  b = a;
  b.end_ns += 5;  // times are not compared
  b.start_ns += 1;
  EXPECT_TRUE(qm_snapshot_equal(&a, &b));
  // Byte 70 lies behind the end of the text Ethernet, so a string comparison would miss it.
  b.lanes[0].path.label[70] = 'x';  // one byte far in the label
  EXPECT_FALSE(qm_snapshot_equal(&a, &b));
  b = a;
  b.lanes[5].valid = 1;  // beyond count: ignored
  EXPECT_TRUE(qm_snapshot_equal(&a, &b));
  b = a;
  // NaN is unequal even to itself, so two snapshots with the same NaN rate do not match.
  b.rx_bps = a.rx_bps = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(qm_snapshot_equal(&a, &b));
  EXPECT_FALSE(qm_snapshot_equal(&a, nullptr));
}

TEST(LinkAccounting, Freshness) {
  qm_snapshot s{};
  s.start_ns = 10;
  s.end_ns = 20;
  // Age is now minus end_ns: 25 - 20 = 5 is allowed at a limit of 5, 26 - 20 = 6 is not.
  EXPECT_TRUE(qm_snapshot_fresh(&s, 20, 0));
  EXPECT_TRUE(qm_snapshot_fresh(&s, 25, 5));
  EXPECT_FALSE(qm_snapshot_fresh(&s, 26, 5));
  EXPECT_FALSE(qm_snapshot_fresh(&s, 19, 100));  // the present before the end
  // An interval of zero length is not fresh, even at age 0.
  s.start_ns = 20;
  EXPECT_FALSE(qm_snapshot_fresh(&s, 20, 100));
  EXPECT_FALSE(qm_snapshot_fresh(nullptr, 20, 100));
}

TEST(LinkAccounting, LargestRemainderShares) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> w;
    uint32_t units;
    std::vector<uint32_t> expect;
  } cases[] = {
      {{1, 1, 1}, 10, {4, 3, 3}},
      {{0, 2, nan}, 10, {0, 10, 0}},
      {{0, 0, 0}, 10, {0, 0, 0}},
      {{1, 3}, 4, {1, 3}},
      {{-1, inf, 1}, 7, {0, 0, 7}},
      {{1e308, 1e308}, 5, {0, 0}},  // the total overflows
      {{2, 1}, 0, {0, 0}},
  };
  for (const auto& c : cases) {
    // Starting from 99 shows that zero shares are really written, also when no weight counts.
    std::vector<uint32_t> out(c.w.size(), 99);
    // Three equal weights get 3.33 units of 10 each. Rounded down that gives 9, and the unit left
    // over goes to the first of the equal remainders. NaN, negative and infinite weights count as
    // zero.
    qm_shares(c.w.data(), c.w.size(), c.units, out.data());
    EXPECT_EQ(out, c.expect) << c.units;
  }
  std::vector<double> many(33, 1.0);
  std::vector<uint32_t> out(33, 99);
  qm_shares(many.data(), 33, 10, out.data());
  EXPECT_EQ(out[0], 99u);  // more than 32 weights: nothing written
}

}  // namespace
