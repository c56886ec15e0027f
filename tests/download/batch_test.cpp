/*
 * Runs lists of downloads through the foreground session's automatic batch call, with a fake
 * engine in place of real transfers, and checks which links carry each item, what the batch
 * answers and what each snapshot holds. The fixture installs the fakes, open() creates the
 * session, and engine() supplies downloads that record themselves and take a chosen time per
 * interface. Engine calls can overlap, so the run list has a lock and the start count is atomic. A
 * session accepts one batch that ran, so a test that needs another closes it and opens a new one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "download/foreground.h"
#include "fg_fakes.h"

namespace {

// What the engine saw of one run; with several paths only the first one's interface is kept.
struct RunRecord {
  std::string dest;
  uint64_t paths;
  std::string first_interface;
};

class Batch : public ::testing::Test {
 protected:
  void SetUp() override { fgfake::install(2); }
  void TearDown() override {
    // The session goes before the fakes it was opened on, the reverse of the order of setup.
    if (s) qm_foreground_v2_close(&s);
    fgfake::uninstall();
  }
  void open(int paths) {
    auto cfg = fgfake::config(paths);
    ASSERT_EQ(qm_foreground_v2_open_auto(&cfg, nullptr, &s), 0);
  }
  std::vector<qm_foreground_request> items(int n) {
    std::vector<qm_foreground_request> v;
    for (int i = 0; i < n; ++i)
      v.push_back(fgfake::request("https://h.test/f" + std::to_string(i), "/d/f" + std::to_string(i)));
    return v;
  }
  // An engine that succeeds after `delay_ms[interface]` (over one path) and records each run.
  // With `meet`, the first two runs meet before either goes on, as two links take their items
  // side by side (a busy machine may start one link's worker late).
  void engine(std::map<std::string, int> delay_ms, bool meet = false) {
    // The delays are captured by value because the engine is called long after engine() has
    // returned.
    fgfake::world().engine = [this, delay_ms, meet](const qm_download_options_v2& o,
                                                    qm_download_result_v2& r,
                                                    qm_download_auto_result* ar) -> uint32_t {
      std::string dest = o.base.destination, iface = o.base.paths[0].interface;
      {
        std::lock_guard<std::mutex> g(lock);
        runs.push_back({dest, o.base.path_count, iface});
      }
      // fetch_add gives the count before the call, so the first two runs over one path get 0 and 1
      // and wait, and a third gets 2 and passes. The wait ends after 5000 steps of about 1 ms, so
      // a missing partner cannot hang the test.
      if (meet && o.base.path_count == 1 && started.fetch_add(1) < 2)
        for (int t = 0; t < 5000 && started.load() < 2; ++t) {
          if (o.base.cancel(o.base.cancel_arg)) return QM_DL_CANCELLED;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      // A run over several paths looks up "all", any other its own interface; a name missing from
      // the map means no delay.
      auto d = delay_ms.count(o.base.path_count > 1 ? "all" : iface)
                   ? delay_ms.at(o.base.path_count > 1 ? "all" : iface) : 0;
      // Sleeping in 1 ms steps lets a cancel end the run early instead of after the whole delay.
      for (int t = 0; t < d; ++t) {
        if (o.base.cancel(o.base.cancel_arg)) return QM_DL_CANCELLED;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Permission is asked for every path in the run before it succeeds, and an answer other than
      // 1 ends it as cancelled.
      for (uint64_t p = 0; p < o.base.path_count; ++p)
        if (o.path_allowed(o.path_allowed_arg, p, o.base.paths[p].generation) != 1)
          return QM_DL_CANCELLED;
      fgfake::succeed(o, r, ar, 4 << 20);
      return QM_DL_OK;
    };
  }
  qm_foreground_v2_session* s = nullptr;
  std::mutex lock;
  std::atomic<int> started{0};
  std::vector<RunRecord> runs;
  // One slot per item, at the item's place in the list.
  qm_auto_snapshot out[64]{};
};

}  // namespace

TEST_F(Batch, Refusals) {
  open(2);
  // 65 items are one more than the 64 slots of out; the single-item calls below use only the
  // first.
  auto v = items(65);
  EXPECT_EQ(qm_foreground_v2_run_auto_batch(s, v.data(), 0, nullptr, out), 2);
  EXPECT_EQ(qm_foreground_v2_run_auto_batch(s, v.data(), 65, nullptr, out), 2);
  auto dup = items(2);
  snprintf(dup[1].destination, sizeof dup[1].destination, "%s", dup[0].destination);
  EXPECT_EQ(qm_foreground_v2_run_auto_batch(s, dup.data(), 2, nullptr, out), 2);
  auto digest = items(1);
  digest[0].integrity = 1;
  digest[0].has_expected_sha256 = 1;
  EXPECT_EQ(qm_foreground_v2_run_auto_batch(s, digest.data(), 1, nullptr, out), 2);
  // The refusals must come before any download starts.
  EXPECT_EQ(fgfake::world().engine_calls, 0);
  engine({});
  EXPECT_EQ(qm_foreground_v2_run_auto_batch(s, v.data(), 1, nullptr, out), 0);
  EXPECT_EQ(qm_foreground_v2_run_auto_batch(s, v.data(), 1, nullptr, out), 5);  // ran already
  qm_foreground_v2_close(&s);
  auto cfg = fgfake::config(2);
  ASSERT_EQ(qm_foreground_v2_open(&cfg, &s), 0);
  EXPECT_EQ(qm_foreground_v2_run_auto_batch(s, v.data(), 1, nullptr, out), 3);  // not automatic
}

TEST_F(Batch, OnePathRunsEveryItemAlone) {
  // Replaces the two-path fakes from SetUp.
  fgfake::install(1);
  open(1);
  engine({});
  auto v = items(3);
  ASSERT_EQ(qm_foreground_v2_run_auto_batch(s, v.data(), 3, nullptr, out), 0);
  ASSERT_EQ(runs.size(), 3u);
  for (auto& r : runs) EXPECT_EQ(r.paths, 1u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].snapshot.state, 2);
    EXPECT_EQ(out[i].snapshot.total_bytes, 4u << 20);
  }
}

TEST_F(Batch, LastItemGoesToTheFastestLinkOverAllLinks) {
  open(2);
  // The meeting makes each link take one of the first two items. eth1 then finishes after about 5
  // ms while eth0 needs about 80, so eth1 is free first when only f2 is left.
  engine({{"eth0", 80}, {"eth1", 5}}, true);
  auto v = items(3);
  ASSERT_EQ(qm_foreground_v2_run_auto_batch(s, v.data(), 3, nullptr, out), 0);
  ASSERT_EQ(runs.size(), 3u);
  // Each run by its item: a busy machine may record them in another order than they started.
  std::map<std::string, RunRecord> by_dest;
  for (const RunRecord& r : runs) by_dest[r.dest] = r;
  ASSERT_EQ(by_dest.size(), 3u);
  EXPECT_EQ(by_dest["/d/f0"].paths, 1u);
  EXPECT_EQ(by_dest["/d/f1"].paths, 1u);
  // Side by side, one per link.
  EXPECT_NE(by_dest["/d/f0"].first_interface, by_dest["/d/f1"].first_interface);
  EXPECT_EQ(by_dest["/d/f2"].paths, 2u);
  EXPECT_EQ(runs[2].dest, "/d/f2");  // the last item starts last
  // The slow link's item reports its bytes in its own slot.
  for (int i = 0; i < 2; ++i) {
    const auto& snap = out[i].snapshot;
    // Which link takes which item is not fixed, so the two slots are summed.
    EXPECT_EQ(snap.body[0] + snap.body[1], 4u << 20);
    EXPECT_EQ(snap.state, 2);
  }
}

TEST_F(Batch, FailureStopsTheRestInListOrder) {
  open(2);
  // Item 0 runs until it is told to stop; item 1 fails on the other link meanwhile.
  fgfake::world().engine = [](const qm_download_options_v2& o, qm_download_result_v2& r,
                              qm_download_auto_result* ar) -> uint32_t {
    std::string dest = o.base.destination;
    if (dest == "/d/f1") return QM_DL_INTEGRITY;
    // The bound lets item 0 end as a success if no stop arrives, so the test fails on its result
    // rather than hanging.
    for (int t = 0; dest == "/d/f0" && t < 5000; ++t) {
      if (o.base.cancel(o.base.cancel_arg)) return QM_DL_CANCELLED;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fgfake::succeed(o, r, ar, 1000);
    return QM_DL_OK;
  };
  auto v = items(4);
  // The running item is stopped (130), the rest never start (130), and the batch answers the
  // first failure in list order.
  EXPECT_EQ(qm_foreground_v2_run_auto_batch(s, v.data(), 4, nullptr, out), 130);
  EXPECT_EQ(out[0].snapshot.result, 130);
  // Item 1 keeps its own integrity failure, 7, though the batch answers 130 because item 0 comes
  // earlier in the list.
  EXPECT_EQ(out[1].snapshot.result, 7);
  EXPECT_EQ(out[2].snapshot.result, 130);
  EXPECT_EQ(out[3].snapshot.state, 4);
  EXPECT_EQ(fgfake::world().engine_calls, 2);
}

TEST_F(Batch, StopFlagEndsEveryUnfinishedItem) {
  open(2);
  // Static so that the engine, a lambda without captures, can reach it; the assignment below
  // resets it if the test is repeated in one process.
  static int stop = 0;
  stop = 0;
  fgfake::world().engine = [](const qm_download_options_v2& o, qm_download_result_v2&,
                              qm_download_auto_result*) -> uint32_t {
    // The stop is raised from inside a running item, whose own cancel hook must report it at once;
    // otherwise the item would end ok and not as 130.
    __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
    return o.base.cancel(o.base.cancel_arg) ? QM_DL_CANCELLED : QM_DL_OK;
  };
  auto v = items(5);
  EXPECT_EQ(qm_foreground_v2_run_auto_batch(s, v.data(), 5, &stop, out), 130);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(out[i].snapshot.result, 130) << i;
    EXPECT_EQ(out[i].snapshot.state, 4) << i;
  }
}

TEST_F(Batch, WorkersThatCannotStart) {
  struct Case { const char* what; bool (*can_start)(uint32_t); int items; } cases[] = {
      // The first path's worker is missing: nobody may wait for it as "the fastest".
      {"first worker missing, one item", [](uint32_t p) { return p != 0; }, 1},
      {"second worker missing", [](uint32_t p) { return p != 1; }, 3},
      {"no worker at all: the caller's thread runs them in order", [](uint32_t) { return false; }, 3},
  };
  for (auto& c : cases) {
    fgfake::install(2);
    // Taken after install, so the fakes' other seams stay as they are and only thread_can_start
    // changes.
    qm_fg_seams seams = qm_fg_seams_get();
    seams.thread_can_start = c.can_start;
    qm_fg_seams_set(&seams);
    runs.clear();
    open(2);
    // No meeting here: with one thread running items, the first run would wait out its 5000 steps
    // for a second that cannot start.
    engine({});
    auto v = items(c.items);
    EXPECT_EQ(qm_foreground_v2_run_auto_batch(s, v.data(), uint64_t(c.items), nullptr, out), 0)
        << c.what;
    EXPECT_EQ(runs.size(), size_t(c.items)) << c.what;
    // Closed in each round because the next open() overwrites s.
    qm_foreground_v2_close(&s);
  }
}
