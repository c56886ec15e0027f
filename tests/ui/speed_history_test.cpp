// Speed history: lanes, samples, peaks, gain window and the redraw records, on virtual time.
#include <gtest/gtest.h>

#include <math.h>

#include <memory>

#include "ui/core/ui_state.h"
#include "ui_fixtures.h"

namespace {

using qmui::kSec;
using qmui::kTick;
using qmui::LaneSpec;
using qmui::make_snapshot;

struct History : ::testing::Test {
  std::unique_ptr<qm_speed_history> h = std::make_unique<qm_speed_history>();
  uint64_t now = 1000 * kSec;
  void SetUp() override { qm_speed_init(h.get()); }
  // One quarter-second interval ending now + kTick.
  void push(std::initializer_list<LaneSpec> lanes) {
    qm_snapshot s = make_snapshot(now, now + kTick, lanes);
    now += kTick;
    qm_speed_push(h.get(), &s);
  }
  // One interval in which link 1 received `a` bytes and link 2 `b`.
  void push_bytes(uint64_t start, uint64_t end, uint64_t a, uint64_t b) {
    qm_snapshot s = make_snapshot(start, end,
                                  {{.index = 1, .rx_bps = 1, .rx_delta = a},
                                   {.index = 2, .rx_bps = 1, .rx_delta = b}});
    qm_speed_push(h.get(), &s);
  }
  uint64_t last_pos() const { return (h->head + QM_SPEED_SAMPLES - 1) % QM_SPEED_SAMPLES; }
};

TEST_F(History, LanesAreTakenKeptAndRecycledOnlyAfterAFullRing) {
  // Eight busy links take lanes 0..7 in order of appearance.
  std::initializer_list<LaneSpec> eight = {
      {.index = 1, .rx_bps = 1}, {.index = 2, .rx_bps = 2}, {.index = 3, .rx_bps = 3},
      {.index = 4, .rx_bps = 4}, {.index = 5, .rx_bps = 5}, {.index = 6, .rx_bps = 6},
      {.index = 7, .rx_bps = 7}, {.index = 8, .tx_bps = 8}};
  push(eight);
  for (uint32_t l = 0; l < 8; ++l) EXPECT_EQ(qm_speed_slot(h.get(), l + 1, 1), l);
  EXPECT_FLOAT_EQ(h->tx[last_pos()][7], 8.0f);

  // A ninth busy link finds no lane while every lane was charted within 240 samples.
  push({{.index = 9, .rx_bps = 9}});
  EXPECT_EQ(qm_speed_slot(h.get(), 9, 1), 8u);
  EXPECT_FALSE(h->valid[last_pos()]);  // the only link could not be charted

  // Links 2..8 stay busy; link 1 stops. 240 pushes after lane 0 was last seen it may be reused.
  std::initializer_list<LaneSpec> seven = {
      {.index = 2, .rx_bps = 2}, {.index = 3, .rx_bps = 3}, {.index = 4, .rx_bps = 4},
      {.index = 5, .rx_bps = 5}, {.index = 6, .rx_bps = 6}, {.index = 7, .rx_bps = 7},
      {.index = 8, .tx_bps = 8}};
  for (int i = 0; i < 237; ++i) push(seven);
  EXPECT_EQ(h->pushes, 239u);
  // Lane 0 was last seen at push 1; at push 240 that is 239 ago: not yet.
  push({{.index = 9, .rx_bps = 9}});
  EXPECT_EQ(qm_speed_slot(h.get(), 9, 1), 8u);
  // Push 241: 240 ago. Lane 0 goes to link 9, and link 1's history is gone from it.
  push({{.index = 9, .rx_bps = 9}});
  EXPECT_EQ(qm_speed_slot(h.get(), 9, 1), 0u);
  EXPECT_EQ(qm_speed_slot(h.get(), 1, 1), 8u);
  for (size_t k = 0; k < QM_SPEED_SAMPLES; ++k)
    if (k != last_pos()) { EXPECT_EQ(h->rx[k][0], 0.0f) << k; }
  EXPECT_FLOAT_EQ(h->rx[last_pos()][0], 9.0f);
  EXPECT_EQ(h->count, 240u);

  // A new generation of the same interface is another link.
  EXPECT_EQ(qm_speed_slot(h.get(), 9, 2), 8u);
  // Lanes of a link once charted are kept even when it goes idle.
  push({{.index = 9, .generation = 1}});
  EXPECT_EQ(qm_speed_slot(h.get(), 9, 1), 0u);
  EXPECT_TRUE(h->valid[last_pos()]);
}

TEST_F(History, RecyclingPicksTheLaneSeenLongestAgoLowestOnATie) {
  for (uint32_t i = 1; i <= 8; ++i) push({{.index = i, .rx_bps = 1}});  // lane i-1 seen at push i
  push({{.index = 3, .rx_bps = 1}});  // lane 2 seen again at push 9
  for (int i = 0; i < 240; ++i) push({});
  push({{.index = 20, .rx_bps = 1}, {.index = 21, .rx_bps = 1}, {.index = 22, .rx_bps = 1}});
  EXPECT_EQ(qm_speed_slot(h.get(), 20, 1), 0u);
  EXPECT_EQ(qm_speed_slot(h.get(), 21, 1), 1u);
  EXPECT_EQ(qm_speed_slot(h.get(), 22, 1), 3u);  // lane 2 was seen last, at push 9
}

TEST_F(History, IdleSkippedAndImproperSamples) {
  // An idle link gets no lane but makes the sample valid; it adds a peak entry.
  push({{.index = 4}});
  EXPECT_EQ(qm_speed_slot(h.get(), 4, 1), 8u);
  EXPECT_TRUE(h->valid[last_pos()]);
  EXPECT_EQ(h->peak_count, 1u);

  // Not physical, not valid, or generation 0: skipped, and the sample carries nothing.
  push({{.index = 5, .rx_bps = 9, .physical = false},
        {.index = 6, .rx_bps = 9, .valid = false},
        {.index = 7, .generation = 0, .rx_bps = 9}});
  EXPECT_FALSE(h->valid[last_pos()]);
  for (uint32_t i = 5; i <= 7; ++i) EXPECT_EQ(qm_speed_slot(h.get(), i, i == 7 ? 0 : 1), 8u);
  EXPECT_EQ(h->peak_count, 1u);

  // start == end: count and head advance, the sample is invalid, no peak entry, no lane.
  qm_snapshot s = make_snapshot(now, now, {{.index = 1, .rx_bps = 100}});
  uint64_t head = h->head;
  qm_speed_push(h.get(), &s);
  EXPECT_EQ(h->count, 3u);
  EXPECT_EQ(h->head, (head + 1) % QM_SPEED_SAMPLES);
  EXPECT_FALSE(h->valid[last_pos()]);
  EXPECT_EQ(h->peak_count, 1u);
  EXPECT_EQ(qm_speed_slot(h.get(), 1, 1), 8u);
  EXPECT_EQ(h->gain_start_ns, 1000 * kSec);  // the improper interval did not move the window

  qm_speed_push(nullptr, &s);
  qm_speed_push(h.get(), nullptr);
  EXPECT_EQ(h->pushes, 3u);
}

TEST_F(History, RingWrapsAfter240Samples) {
  for (int i = 0; i < 250; ++i) push({{.index = 1, .rx_bps = static_cast<double>(i + 1)}});
  EXPECT_EQ(h->count, 240u);
  EXPECT_EQ(h->head, 10u);
  EXPECT_FLOAT_EQ(h->rx[9][0], 250.0f);
  EXPECT_FLOAT_EQ(h->rx[10][0], 11.0f);  // oldest held sample
}

// One five-minute window split between links by shares of `total` bytes; returns the gain.
qm_speed_gain run_window(qm_speed_history* h, std::initializer_list<double> shares,
                         double total) {
  qm_speed_init(h);
  const uint64_t t0 = 50 * kSec;
  // The first interval opens the window at t0; the 300th closes it at t0 + 300 s.
  for (int i = 0; i < 300; ++i) {
    qm_snapshot s{};
    s.start_ns = t0 + i * kSec;
    s.end_ns = s.start_ns + kSec;
    uint32_t k = 0;
    for (double share : shares) {
      qm_snapshot_lane& L = s.lanes[k++];
      L.path.index = k;
      L.path.generation = 1;
      L.path.physical = 1;
      L.valid = 1;
      L.rx_delta = L.tx_delta = static_cast<uint64_t>(share * total / 300);
      L.rx_bps = L.tx_bps = static_cast<double>(L.rx_delta);
    }
    s.count = k;
    qm_speed_push(h, &s);
  }
  return h->gain;
}

TEST_F(History, GainCases) {
  struct Case {
    const char* name;
    std::initializer_list<double> shares;
    double total;
    bool valid;
    uint32_t links;
    double gain;
  } cases[] = {
      {"95.1 / 4.9: one link", {0.951, 0.049}, 20'000'000, false, 1, 0.0},
      {"50 / 50", {0.5, 0.5}, 20'000'000, true, 2, 1.0},
      {"below 10 MB", {0.5, 0.5}, 9'999'999, false, 0, 0.0},
      {"60 / 30 / 10", {0.6, 0.3, 0.1}, 30'000'000, true, 3, 1.0 / 0.6 - 1},
  };
  for (const Case& c : cases) {
    qm_speed_gain g = run_window(h.get(), c.shares, c.total);
    EXPECT_EQ(g.rx_valid, c.valid) << c.name;
    EXPECT_EQ(g.tx_valid, c.valid) << c.name;
    EXPECT_EQ(g.rx_links, c.links) << c.name;
    EXPECT_NEAR(g.rx_gain, c.gain, 0.01) << c.name;
    EXPECT_EQ(g.end_ns, 50 * kSec + 300 * kSec) << c.name;
    EXPECT_EQ(h->gain_start_ns, g.end_ns) << c.name;
    EXPECT_EQ(h->gain_rx[0], 0.0) << c.name;
  }
}

TEST_F(History, GainWindowNeedsFiveMinutesAndCountsTheClosingInterval) {
  push_bytes(100 * kSec, 101 * kSec, 10'000'000, 0);
  EXPECT_EQ(h->gain_start_ns, 100 * kSec);
  push_bytes(101 * kSec, 400 * kSec - 1, 0, 0);  // 299.999... s: still open
  EXPECT_FALSE(h->gain.rx_valid);
  EXPECT_EQ(h->gain.end_ns, 0u);
  push_bytes(400 * kSec - 1, 400 * kSec, 0, 10'000'000);  // closes, its bytes count
  EXPECT_TRUE(h->gain.rx_valid);
  EXPECT_EQ(h->gain.rx_links, 2u);
  EXPECT_DOUBLE_EQ(h->gain.rx_gain, 1.0);
  EXPECT_FALSE(h->gain.tx_valid);
  EXPECT_EQ(h->gain.end_ns, 400 * kSec);
}

TEST_F(History, SnapshotEndingBeforeTheWindowStartRestartsTheWindow) {
  push_bytes(5000 * kSec, 5001 * kSec, 20'000'000, 20'000'000);
  push_bytes(5001 * kSec, 5200 * kSec, 0, 0);
  // The clock went back: this interval ends before the window began. Computed without care,
  // end - start wraps to a huge age and closes the window at once.
  push_bytes(10 * kSec, 11 * kSec, 30'000'000, 0);
  EXPECT_FALSE(h->gain.rx_valid);
  EXPECT_EQ(h->gain.end_ns, 0u);
  EXPECT_EQ(h->gain_start_ns, 10 * kSec);
  // The new window holds only the bytes since the restart.
  EXPECT_EQ(h->gain_rx[0], 30'000'000.0);
  EXPECT_EQ(h->gain_rx[1], 0.0);
  push_bytes(11 * kSec, 310 * kSec, 0, 30'000'000);
  EXPECT_TRUE(h->gain.rx_valid);
  EXPECT_DOUBLE_EQ(h->gain.rx_gain, 1.0);
  EXPECT_EQ(h->gain.end_ns, 310 * kSec);
}

TEST_F(History, PeaksOfTheLastFiveMinutes) {
  double rx = -1, tx = -1;
  EXPECT_FALSE(qm_speed_peak(h.get(), &rx, &tx));
  EXPECT_EQ(rx, -1);
  EXPECT_FALSE(qm_speed_peak(nullptr, &rx, &tx));

  auto at = [&](uint64_t end, double r, double t) {
    qm_snapshot s = make_snapshot(end - kTick, end, {{.index = 1, .rx_bps = r, .tx_bps = t}});
    qm_speed_push(h.get(), &s);
  };
  at(1000 * kSec, 900, 5);         // 301 s before the newest: too old
  at(1001 * kSec, 800, 6);         // exactly 300 s before: counts
  at(1200 * kSec, 100, 70);
  at(1301 * kSec, 10, 1);          // newest
  ASSERT_TRUE(qm_speed_peak(h.get(), &rx, &tx));
  EXPECT_EQ(rx, 800);
  EXPECT_EQ(tx, 70);
  EXPECT_TRUE(qm_speed_peak(h.get(), nullptr, nullptr));

  // An entry later than the newest (the clock went back) ends the walk.
  qm_speed_init(h.get());
  at(2000 * kSec, 999, 999);
  at(1500 * kSec, 10, 20);
  at(1600 * kSec, 30, 5);
  ASSERT_TRUE(qm_speed_peak(h.get(), &rx, &tx));
  EXPECT_EQ(rx, 30);
  EXPECT_EQ(tx, 20);

  // Shortly after boot the five-minute boundary lies before time zero; every entry counts.
  qm_speed_init(h.get());
  at(1 * kSec, 500, 1);
  at(100 * kSec, 10, 1);
  ASSERT_TRUE(qm_speed_peak(h.get(), &rx, &tx));
  EXPECT_EQ(rx, 500);

  // A full ring: only the newest 1,600 entries are held.
  qm_speed_init(h.get());
  for (int i = 0; i < 1700; ++i) at((10 + i) * kTick, i < 100 ? 1e9 : i, 0);
  EXPECT_EQ(h->peak_count, 1600u);
  ASSERT_TRUE(qm_speed_peak(h.get(), &rx, &tx));
  EXPECT_EQ(rx, 1699);
}

TEST_F(History, RedrawRecordAndFlatCounter) {
  qm_speed_redraw a, b;
  qm_speed_redraw_capture(nullptr, &a);
  EXPECT_EQ(a.peak_rx, 0);
  qm_speed_redraw_capture(h.get(), &a);
  qm_speed_redraw_capture(h.get(), nullptr);
  push({{.index = 1, .rx_bps = 4e6, .tx_bps = 1e6}});
  qm_speed_redraw_capture(h.get(), &b);
  EXPECT_FALSE(qm_speed_redraw_equal(&a, &b));
  EXPECT_EQ(b.peak_rx, 4e6);
  EXPECT_EQ(b.peak_tx, 1e6);
  a = b;
  EXPECT_TRUE(qm_speed_redraw_equal(&a, &b));
  EXPECT_FALSE(qm_speed_redraw_equal(&a, nullptr));
  a.gain.end_ns++;
  EXPECT_FALSE(qm_speed_redraw_equal(&a, &b));
  a = b;
  a.gain.rx_gain = b.gain.rx_gain = NAN;
  EXPECT_FALSE(qm_speed_redraw_equal(&a, &b));
  a = b;
  a.peak_tx = b.peak_tx = NAN;
  a.gain.rx_gain = b.gain.rx_gain = 0;
  EXPECT_FALSE(qm_speed_redraw_equal(&a, &b));

  qm_flat_raster r;
  qm_flat_raster_init(&r);
  struct Step {
    uint64_t pushes;
    bool changed;
    uint32_t ticks;
  } steps[] = {{5, false, 0}, {5, false, 0}, {6, false, 1}, {7, false, 2},
               {7, false, 2}, {8, true, 0},  {9, false, 1}};
  for (const Step& s : steps) EXPECT_EQ(qm_flat_raster_update(&r, s.pushes, s.changed), s.ticks);
  EXPECT_EQ(qm_flat_raster_update(nullptr, 1, false), 0u);
}

}  // namespace
