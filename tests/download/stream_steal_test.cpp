// The steal decision of the streaming engine on a virtual clock: who is the victim, where the
// split falls (64 KiB boundaries), the 512 KiB and 256 KiB limits, cold and warm thieves, and
// shares that would run past what is left.
#include <gtest/gtest.h>

#include <cstring>

#include "download/range_request.h"
#include "download/run.h"
#include "download/stream.h"

namespace {

// Each test fills a Set with streams that could be split and an idle path that wants work, then
// asks stream_steal_plan for a decision at the fixed time `now`. No transfer runs: the helpers
// write straight into the request, path and result structures the planner reads, so rates and
// progress are exact. The planner answers with a code and, when that is 1, with the victim's path
// and the start and end of the tail to hand over. The last test checks the window rate by itself.
constexpr uint64_t now = 100'000'000'000ull;  // virtual time, ns

struct Victim {
  uint64_t path = 0;
  // `length` and `written` count from `start`. With start 5 MiB, length 3 MiB and written 1 MiB,
  // the write position is 6 MiB, the end 8 MiB, and 2 MiB are left.
  uint64_t start = 0, length = 0, written = 0;
  // Equal `rate` and `prev_rate` make a steady victim; a much lower `prev_rate` makes a ramping
  // one.
  double rate = 0, prev_rate = 0, warm_rate = 0;
  bool unsplittable = false;
};

struct Thief {
  uint64_t path = 1;
  double window_rate = 0;  // bytes per second over the last second; 0: no window (cold)
  double rate = 0;
  uint64_t latency_ns = 1'000'000;
  bool truncated = false;
  // Stays a double all the way, so the table can pass 1e30 here; `window_rate` is converted to
  // uint64_t, where such a value would be undefined behaviour.
  double warm_rate = 0;
};

// The run and the stream set point into this object's own members, so a copied Set would still
// refer to the original's arrays. Build a new one for each scenario.
struct Set {
  qm_download_options_v2 options{};
  qm_download_result_v2 result{};
  qm_download_run run{};
  qm_range_request requests[4]{};
  qm_stream_path paths[4]{};
  qm_stream_set s{};

  Set() {
    run.options = &options;
    run.result = &result;
    qm_auto_init(&run.controller, 4, 4, 16, 1, now);
    s.download_run = &run;
    s.requests = requests;
    s.paths = paths;
    s.path_count = 4;
  }
  void victim(const Victim& v) {
    qm_range_request& r = requests[v.path];
    r.validated = 1;
    r.unsplittable = v.unsplittable;
    r.offset = v.start;
    r.expected = v.length;
    r.written = v.written;
    paths[v.path].streaming = 1;
    paths[v.path].rate = v.rate;
    paths[v.path].prev_rate = v.prev_rate;
    s.warm_rates[v.path] = v.warm_rate;
    // The count is what the stream cap is compared with; `thief` leaves it alone because an idle
    // path has no stream yet.
    s.active++;
  }
  void thief(const Thief& t) {
    qm_stream_path& p = paths[t.path];
    // One second of window starting from zero bytes makes the assembled byte count equal the rate:
    // 3e6 bytes over 1 s is 3e6 bytes per second.
    if (t.window_rate > 0) {
      p.t0_ns = now - 1'000'000'000ull;
      p.bytes0 = 0;
      result.path_assembled_bytes[t.path] = uint64_t(t.window_rate);
    }
    p.rate = t.rate;
    p.latency_ns = t.latency_ns;
    p.truncated = t.truncated;
    if (t.warm_rate > 0) {
      s.warm[t.path] = 1;
      s.warm_rates[t.path] = t.warm_rate;
    }
  }
};

struct Case {
  const char* name;
  Victim v;
  Thief t;
  // 1 means split, 0 means nothing now but ask again later, and -1 means no split and no point in
  // asking again. The tail bounds matter only for 1.
  int want;
  uint64_t tail_start = 0, tail_end = 0;
};

TEST(StreamSteal, DecisionTable) {
  const uint64_t mib = 1048576;
  // Rounding moves the split up, which shrinks the tail. For the cold thief on 64 MiB, four fifths
  // is 53687091.2, or 819.2 units of 64 KiB; unit 820 starts at 53739520, leaving 13369344 bytes
  // for the thief.
  const Case cases[] = {
      {"511.999 KiB left: never split", {0, 0, 524287, 0, 1e6, 1e6}, {1, 3e6}, -1},
      {"512 KiB left, warm thief three times faster: split on 64 KiB",
       {0, 0, 524288, 0, 1e6, 1e6}, {1, 3e6}, 1, 196608, 524288},
      {"512 KiB left, cold thief: a fifth is below 512 KiB", {0, 0, 524288, 0, 1e6, 1e6}, {1, 0},
       -1},
      {"cold thief takes a fifth, rounded up to the boundary",
       {0, 0, 64 * mib, 0, 5e6, 5e6}, {1, 0}, 1, 53739520, 64 * mib},
      {"cold thief, victim ends within 4t + 0.7 s", {0, 0, 4 * mib, 0, 8e6, 8e6}, {1, 0}, -1},
      {"share above 256 KiB but the tail after rounding is below it",
       {0, 0, 600000, 0, 1e6, 1e6}, {1, 1.0033e6}, -1},
      {"warm share below 256 KiB, steady victim: stop asking", {0, 0, 524288, 0, 1e6, 1e6},
       {1, 1e6}, -1},
      {"warm share below 256 KiB, ramping victim: try later", {0, 0, 524288, 0, 1e6, 1e5},
       {1, 3e5, 1e3}, 0},
      {"ramping victim, share far above what is left: clamped, no split",
       {0, 0, 2 * mib, 100000, 4e6, 1e6}, {1, 1e12}, -1},
      {"ramping victim, share beyond any 64-bit count (warm rate 1e30): clamped, no split",
       {0, 0, 2 * mib, 100000, 4e6, 1e6}, {1, 0, 0, 1'000'000, false, 1e30}, -1},
      {"warm thief slower to start than the victim's rest: negative share, no split",
       {0, 0, 524288, 0, 1e6, 1e6}, {1, 1e6, 0, 600'000'000}, -1},
      {"victim without two samples or a warm rate: try later", {0, 0, 8 * mib, 0, 1e6, 0},
       {1, 1e6}, 0},
      {"victim known only from the session", {0, 0, 8 * mib, 0, 0, 0, 1e6}, {1, 1e6}, 1,
       4653056, 8 * mib},
      {"unsplittable stream is no victim", {0, 0, 8 * mib, 0, 1e6, 1e6, 0, true}, {1, 1e6}, 0},
      {"split point stays beyond the write position", {0, 0, 2 * mib, 2 * mib - 589824, 1e6, 1e6},
       {1, 1e9}, -1},
      {"tail of a shortened range starts on the boundary",
       {2, 5 * mib, 3 * mib, mib, 1e6, 1e6}, {3, 1e6}, 1, 7471104, 8 * mib},
  };
  for (const Case& c : cases) {
    Set set;
    set.victim(c.v);
    set.thief(c.t);
    uint64_t victim = 99, g = 0, e = 0;
    int got = qm::dl::stream_steal_plan(&set.s, c.t.path, now, &victim, &g, &e);
    EXPECT_EQ(got, c.want) << c.name;
    if (got == 1 && c.want == 1) {
      EXPECT_EQ(victim, c.v.path) << c.name;
      EXPECT_EQ(g, c.tail_start) << c.name;
      EXPECT_EQ(e, c.tail_end) << c.name;
      EXPECT_EQ(g % 65536, 0u) << c.name;
      EXPECT_GE(e - g, 262144u) << c.name;
      // The victim keeps more than 64 KiB beyond its write position, so the tail never begins
      // right where it is writing.
      EXPECT_GT(g, c.v.start + c.v.written + 65536) << c.name;
    }
  }
}

TEST(StreamSteal, VictimIsTheStreamWithMostLeftLowestPathOnATie) {
  Set set;
  set.victim({0, 0, 16 << 20, 8 << 20, 1e6, 1e6});        // 8 MiB left
  set.victim({1, 16 << 20, 12 << 20, 4 << 20, 1e6, 1e6});  // 8 MiB left
  set.victim({2, 28 << 20, 4 << 20, 0, 1e6, 1e6});         // 4 MiB left
  set.thief({3, 1e6});
  uint64_t victim = 99, g = 0, e = 0;
  ASSERT_EQ(qm::dl::stream_steal_plan(&set.s, 3, now, &victim, &g, &e), 1);
  EXPECT_EQ(victim, 0u);
  EXPECT_EQ(e, 16u << 20);

  // Path 1 now has 8 MiB + 64 KiB left against path 0's 8 MiB, so the tie is gone; its range ends
  // at 16 + 12 = 28 MiB.
  set.requests[1].written -= 65536;  // path 1 now has the most left
  ASSERT_EQ(qm::dl::stream_steal_plan(&set.s, 3, now, &victim, &g, &e), 1);
  EXPECT_EQ(victim, 1u);
  EXPECT_EQ(e, 28u << 20);
}

TEST(StreamSteal, NoVictimAndStreamCap) {
  Set set;
  set.thief({1, 1e6});
  uint64_t victim = 99, g = 0, e = 0;
  EXPECT_EQ(qm::dl::stream_steal_plan(&set.s, 1, now, &victim, &g, &e), 0);

  set.victim({0, 0, 64 << 20, 0, 1e6, 1e6});
  set.run.controller.stream_cap = 1;  // one stream in flight already fills the cap
  EXPECT_EQ(qm::dl::stream_steal_plan(&set.s, 1, now, &victim, &g, &e), -1);
  set.run.controller.stream_cap = 2;
  EXPECT_EQ(qm::dl::stream_steal_plan(&set.s, 1, now, &victim, &g, &e), 1);
}

TEST(StreamSteal, WindowRateNeedsTimeAndBytes) {
  Set set;
  set.paths[1].t0_ns = now - 150'000'000;  // exactly 150 ms: too young
  set.result.path_assembled_bytes[1] = 1 << 20;
  EXPECT_EQ(qm::dl::stream_window_rate(&set.s, 1, now), 0);
  set.paths[1].t0_ns = now - 200'000'000;
  EXPECT_DOUBLE_EQ(qm::dl::stream_window_rate(&set.s, 1, now), double(1 << 20) * 5);
  // Leaves 262143 bytes in the window, one short of 256 KiB, so the rate drops to 0 although the
  // 200 ms are long enough. Before this, 1 MiB in 200 ms gave 5 MiB per second.
  set.paths[1].bytes0 = (1 << 20) - 262143;  // fewer than 256 KiB in the window
  EXPECT_EQ(qm::dl::stream_window_rate(&set.s, 1, now), 0);
}

}  // namespace
