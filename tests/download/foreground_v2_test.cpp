/*
 * Checks the version-2 sessions, plain and automatic, over faked links: which configs and links
 * are refused and with what sentence, what a run publishes, and how it ends when the engine,
 * clock, link or caller misbehaves. Scripted engines act through the callbacks in their options:
 * they ask path_allowed, send progress and poll cancel, and the session's verdict shows in the
 * run's code and snapshot. A session runs once and only one can be open, so table tests reinstall
 * the fakes, open, run and close for each case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "download/foreground.h"
#include "download/result_detail.h"
#include "fg_fakes.h"

namespace {

class ForegroundV2 : public ::testing::Test {
 protected:
  void SetUp() override {
    fgfake::install(3);
    // Taking the detail also clears it, so a sentence left by an earlier test cannot be mistaken
    // for one of this test's.
    qm_result_detail_take();
  }
  void TearDown() override {
    if (s) qm_foreground_v2_close(&s);
    fgfake::uninstall();
  }
  std::string detail() {
    // Null means that there is no sentence. It becomes an empty string because a std::string must
    // not be built from a null pointer.
    const char* d = qm_result_detail_take();
    return d ? d : "";
  }
  qm_foreground_v2_session* s = nullptr;
  qm_foreground_v2_snapshot snap{};
};

}  // namespace

TEST_F(ForegroundV2, OpenRefusalsWithTheirSentences) {
  // Edits receive the config and the world, since a refusal can come from either. The codes sort
  // the causes: 2 for a malformed config, 3 when links cannot be observed, 4 for a link that
  // policy refuses, and 5 for a link whose present state does not fit.
  struct Case {
    const char* what;
    void (*edit)(qm_foreground_v2_config&, fgfake::World&);
    int code;
    const char* sentence;  // null: no sentence expected
  } cases[] = {
      {"five paths", [](qm_foreground_v2_config& c, fgfake::World&) { c.path_count = 5; }, 2,
       "5 --path options given; need 1..4"},
      {"active ranges above paths",
       [](qm_foreground_v2_config& c, fgfake::World&) { c.path_count = 2; c.max_active_ranges = 3; },
       2, "--max-active-ranges 3: need 1..2 (at most the --path count)"},
      {"same interface twice",
       [](qm_foreground_v2_config& c, fgfake::World& w) {
         c.path_count = 2;
         // Lowered together with path_count; three active ranges over two paths would be refused
         // by the range rule before the interfaces are compared.
         c.max_active_ranges = 2;
         // The names still differ. Sharing an index is what makes two paths the same interface.
         w.links[1].index = w.links[0].index;
       },
       2, "--path eth1 is the same interface as --path eth0; give each --path a different interface"},
      {"tethered iPhone", [](qm_foreground_v2_config&, fgfake::World& w) { w.links[1].label = "iPhone USB"; },
       4, "--path eth1 refused: observed mobile link; add :cellular-allowed (not :local) to that --path to allow it"},
      {"bridge label",
       [](qm_foreground_v2_config&, fgfake::World& w) { w.links[2].label = "Thunderbolt Bridge"; }, 4,
       "--path eth2 refused: not a known local Wi-Fi/Ethernet link; add :cellular-allowed (not :local) to that --path to allow it"},
      {"cellular without allowed",
       [](qm_foreground_v2_config& c, fgfake::World&) { c.paths[0].cellular = 1; }, 4,
       "--path eth0: cellular requested without cellular_allowed (internal API misuse, not a CLI input)"},
      {"zero budget", [](qm_foreground_v2_config& c, fgfake::World&) { c.paths[1].body_budget_bytes = 0; },
       2, "--path eth1: body budget must be greater than 0"},
      // A refused link keeps the "conflict" code and names the --path and what is wrong.
      {"IPv6 wanted, link has none", [](qm_foreground_v2_config& c, fgfake::World&) { c.ip_family = 6; },
       5, "--path eth0: the link has no IPv6 address"},
      {"IPv4 wanted, link has none",
       [](qm_foreground_v2_config& c, fgfake::World& w) { c.ip_family = 4; w.links[2].ipv4 = false; },
       5, "--path eth2: the link has no IPv4 address"},
      {"link without any address",
       [](qm_foreground_v2_config&, fgfake::World& w) { w.links[1].ipv4 = w.links[1].ipv6 = false; },
       5, "--path eth1: the link has no IPv4 or IPv6 address"},
      {"misspelt interface",
       [](qm_foreground_v2_config& c, fgfake::World&) { strcpy(c.paths[1].interface, "etj1"); }, 5,
       "--path etj1: no network interface has that name (quaymarten interfaces list shows them)"},
      {"link down", [](qm_foreground_v2_config&, fgfake::World& w) { w.links[0].running = false; }, 5,
       "--path eth0: the link is down"},
      {"untracked link", [](qm_foreground_v2_config&, fgfake::World& w) { w.links[0].generation = 0; },
       5, "--path eth0: the link is down"},
      {"inventory unavailable", [](qm_foreground_v2_config&, fgfake::World& w) { w.observe_fails = true; },
       3, "local network interface inventory is unavailable on this build/platform"},
  };
  for (auto& c : cases) {
    // A fresh world for each row, so that a relabelled or downed link does not carry over to the
    // next.
    fgfake::install(3);
    auto cfg = fgfake::config(3);
    c.edit(cfg, fgfake::world());
    EXPECT_EQ(qm_foreground_v2_open(&cfg, &s), c.code) << c.what;
    // Reading the sentence consumes it, so each row is compared with its own.
    EXPECT_EQ(detail(), c.sentence ? c.sentence : "") << c.what;
    EXPECT_EQ(s, nullptr) << c.what;
  }
  fgfake::install(3);
  fgfake::world().links[1].label = "iPhone USB";
  auto cfg = fgfake::config(3);
  // The label is the one refused with 4 in the table; the flag on that path alone is enough to
  // admit it.
  cfg.paths[1].cellular_allowed = 1;
  ASSERT_EQ(qm_foreground_v2_open(&cfg, &s), 0);
  qm_foreground_v2_session* second = nullptr;
  EXPECT_EQ(qm_foreground_v2_open(&cfg, &second), 5);
  EXPECT_EQ(detail(), "a foreground session is already open in this process");
}

TEST_F(ForegroundV2, AutoOptionRules) {
  // With use_priors off, both max_streams and the priors must be zero, so leaving either one set
  // is refused. A prior may be exactly 30 s old and must cover at least 8 MiB. A prior for another
  // generation answers 5 and not 2: it is well formed but describes a link that is no longer the
  // same.
  struct Case { const char* what; void (*edit)(qm_foreground_auto_options&); int code; } cases[] = {
      {"defaults", [](qm_foreground_auto_options&) {}, 0},
      {"streams without priors", [](qm_foreground_auto_options& o) { o.use_priors = 0; o.priors[1] = {}; o.max_streams = 4; }, 2},
      {"priors left when not used", [](qm_foreground_auto_options& o) { o.use_priors = 0; o.max_streams = 0; }, 2},
      {"81 streams", [](qm_foreground_auto_options& o) { o.use_priors = 1; o.max_streams = 81; }, 2},
      {"32 MiB memory", [](qm_foreground_auto_options& o) { o.memory_policy = 33554432; }, 2},
      {"explicit transport without http2", [](qm_foreground_auto_options& o) { o.transport_explicit = 1; }, 2},
      {"prior aged 30 s", [](qm_foreground_auto_options& o) { o.priors[1].age_ns = 30000000000ull; }, 0},
      {"prior aged 30 s + 1 ns", [](qm_foreground_auto_options& o) { o.priors[1].age_ns = 30000000001ull; }, 2},
      {"prior with 3 streams", [](qm_foreground_auto_options& o) { o.priors[1].streams = 3; }, 2},
      {"prior of 8 MiB - 1", [](qm_foreground_auto_options& o) { o.priors[1].bytes = 8388607; }, 2},
      {"prior rate NaN", [](qm_foreground_auto_options& o) { o.priors[1].rate = std::nan(""); }, 2},
      {"prior in slot 2 of two paths", [](qm_foreground_auto_options& o) { o.priors[2] = o.priors[1]; o.priors[2].generation = 102; }, 2},
      {"prior of another generation", [](qm_foreground_auto_options& o) { o.priors[1].generation = 999; }, 5},
  };
  for (auto& c : cases) {
    qm_foreground_auto_options o{};
    o.struct_size = sizeof o;
    o.schema_version = 1;
    o.use_priors = 1;
    o.max_streams = 8;
    // Valid for path 1: 101 is the generation the fake link has there, and 8,388,608 bytes is
    // exactly the smallest amount accepted.
    o.priors[1] = {101, 8388608, 1000, 1000, 12, 1e6};
    c.edit(o);
    auto cfg = fgfake::config(2);
    EXPECT_EQ(qm_foreground_v2_open_auto(&cfg, &o, &s), c.code) << c.what;
    // Accepted rows leave a session open, which would make the next row's open fail with 5.
    if (s) qm_foreground_v2_close(&s);
  }
  qm_foreground_auto_options wrong{};
  // Differs from the real structure size, so the options are refused before their contents matter.
  wrong.struct_size = 231;
  wrong.schema_version = 1;
  auto cfg = fgfake::config(2);
  EXPECT_EQ(qm_foreground_v2_open_auto(&cfg, &wrong, &s), 2);
  EXPECT_EQ(detail(), "auto options struct_size/schema_version mismatch (internal API misuse, not a CLI input)");
}

TEST_F(ForegroundV2, AutoRunPublishesAndReportsFigures) {
  auto cfg = fgfake::config(3);
  // Null options select automatic mode with its defaults.
  ASSERT_EQ(qm_foreground_v2_open_auto(&cfg, nullptr, &s), 0);
  int published = 0;
  fgfake::world().engine = [](const qm_download_options_v2& o, qm_download_result_v2& r,
                              qm_download_auto_result* ar) {
    // The lambda uses EXPECT throughout because the ASSERT macros return without a value and do
    // not compile in a function that returns one.
    EXPECT_NE(ar, nullptr);
    EXPECT_EQ(o.base.integrity, QM_INTEGRITY_ORIGIN);
    EXPECT_EQ(o.base.path_count, 3u);
    // Path p is known by the generation 100 + p recorded at open; the session must allow each path
    // under that number.
    for (uint64_t p = 0; p < 3; ++p) EXPECT_EQ(o.path_allowed(o.path_allowed_arg, p, 100 + p), 1);
    // A copy, so the interim figures do not touch the result that is filled in afterwards. They
    // are kept consistent, three paths of 100 bytes making 300, because the session checks what it
    // is told.
    qm_download_result_v2 mid = r;
    mid.phase = QM_PHASE_TRANSFER;
    mid.base.received_body_bytes = mid.assembled_bytes = 300;
    for (int p = 0; p < 3; ++p) mid.base.path_body_bytes[p] = mid.path_assembled_bytes[p] = 100;
    o.progress(o.progress_arg, &mid);
    fgfake::succeed(o, r, ar, 3000);
    return QM_DL_OK;
  };
  auto req = fgfake::request();
  EXPECT_EQ(qm_foreground_v2_run(s, &req, nullptr,
                                 [](void* ctx, const qm_foreground_v2_snapshot*) { ++*static_cast<int*>(ctx); },
                                 &published, &snap),
            0);
  EXPECT_EQ(published, 2);  // one progress report, one final publication
  EXPECT_EQ(snap.state, 2);
  // The revision is not a count of publications: two were made, yet it stands at 3.
  EXPECT_EQ(snap.revision, 3u);
  EXPECT_EQ(snap.total_bytes, 3000u);
  // The fake spreads the 3000 bytes evenly over three paths.
  EXPECT_EQ(snap.body[0], 1000u);
  EXPECT_EQ(snap.generation[2], 102u);
  EXPECT_EQ(snap.interface_index[1], 11u);
  qm_auto_snapshot a{};
  a.struct_size = sizeof a;
  a.schema_version = 1;
  ASSERT_EQ(qm_foreground_v2_auto_snapshot(s, &a), 0);
  EXPECT_EQ(a.automatic_known, 1u);
  // With null options the session asks for 80 streams, the same ceiling that makes 81 invalid in
  // the option rules.
  EXPECT_EQ(a.requested_global, 80u);
  EXPECT_EQ(a.snapshot.total_bytes, 3000u);
  // The second run is refused although the first succeeded, and the finished session still answers
  // snapshot calls.
  EXPECT_EQ(qm_foreground_v2_run(s, &req, nullptr, nullptr, nullptr, &snap), 5);  // runs once
  a.struct_size = 663;
  EXPECT_EQ(qm_foreground_v2_auto_snapshot(s, &a), 2);
}

TEST_F(ForegroundV2, RunOutcomes) {
  // The last four columns are the run's result, the final state, and whether the snapshot reports
  // a stale path and known accounting. Only the changed interface sets stale; none of these
  // endings leaves the accounting known.
  struct Case {
    const char* what;
    std::function<uint32_t(const qm_download_options_v2&, qm_download_result_v2&,
                           qm_download_auto_result*)> engine;
    int result, state;
    uint8_t stale, accounting;
  } cases[] = {
      {"interface changed mid-run",
       [](const qm_download_options_v2& o, qm_download_result_v2&, qm_download_auto_result*) {
         // Set after the session has opened, so the path was good at the start. The refused
         // path_allowed call is remembered, and the next cancel poll tells the engine to stop.
         fgfake::world().stale = true;
         EXPECT_EQ(o.path_allowed(o.path_allowed_arg, 1, 101), 0);
         return o.base.cancel(o.base.cancel_arg) ? QM_DL_CANCELLED : QM_DL_OK;
       }, 5, 3, 1, 0},
      {"received bytes go down",
       [](const qm_download_options_v2& o, qm_download_result_v2& r, qm_download_auto_result* ar) {
         fgfake::succeed(o, r, ar, 3000);
         // The filled result describes a finished download, so it is put back into the transfer
         // phase to serve as a progress report.
         r.phase = QM_PHASE_TRANSFER;
         o.progress(o.progress_arg, &r);
         // The second report is consistent in itself, three paths of 10 bytes making 30. Its only
         // fault is that it falls below the 3000 already reported.
         r.base.received_body_bytes = r.assembled_bytes = 30;
         for (int p = 0; p < 3; ++p) r.base.path_body_bytes[p] = r.path_assembled_bytes[p] = 10;
         o.progress(o.progress_arg, &r);
         return o.base.cancel(o.base.cancel_arg) ? QM_DL_CANCELLED : QM_DL_OK;
       }, 7, 3, 0, 0},
      {"path the session never checked",
       [](const qm_download_options_v2& o, qm_download_result_v2&, qm_download_auto_result*) {
         // Path 0 was opened under generation 100. Asking with 999 is treated as a broken engine,
         // result 7, and not as a changed link, which would give 5 and set stale.
         EXPECT_EQ(o.path_allowed(o.path_allowed_arg, 0, 999), 0);
         return QM_DL_CANCELLED;
       }, 7, 3, 0, 0},
      {"controller figures out of bounds",
       [](const qm_download_options_v2& o, qm_download_result_v2& r, qm_download_auto_result* ar) {
         fgfake::succeed(o, r, ar, 3000);
         // One above the ceiling of 80 streams. The download itself is complete, yet impossible
         // controller figures are enough to reject it.
         ar->admitted_highwater = 81;
         return QM_DL_OK;
       }, 7, 3, 0, 0},
      {"success without durable publication",
       [](const qm_download_options_v2& o, qm_download_result_v2& r, qm_download_auto_result* ar) {
         fgfake::succeed(o, r, ar, 3000);
         // The bytes and digest stay as for a success, so the missing durability alone turns the
         // OK into 7.
         r.base.durable = 0;
         return QM_DL_OK;
       }, 7, 3, 0, 0},
      {"deadline passes during the run",
       [](const qm_download_options_v2& o, qm_download_result_v2&, qm_download_auto_result*) {
         // The deadline is noticed through the cancel poll in the middle of the run and ends as 9
         // with state 4, not as an engine failure.
         fgfake::world().now += 61ull * 1000000000ull;
         return o.base.cancel(o.base.cancel_arg) ? QM_DL_CANCELLED : QM_DL_OK;
       }, 9, 4, 0, 0},
  };
  for (auto& c : cases) {
    fgfake::install(3);
    auto cfg = fgfake::config(3);
    ASSERT_EQ(qm_foreground_v2_open_auto(&cfg, nullptr, &s), 0) << c.what;
    // Set after install, which replaces the world and any engine script in it.
    fgfake::world().engine = c.engine;
    auto req = fgfake::request();
    EXPECT_EQ(qm_foreground_v2_run(s, &req, nullptr, nullptr, nullptr, &snap), c.result) << c.what;
    EXPECT_EQ(snap.state, c.state) << c.what;
    EXPECT_EQ(snap.stale_path, c.stale) << c.what;
    EXPECT_EQ(snap.accounting_known, c.accounting) << c.what;
    qm_foreground_v2_close(&s);
  }
}

TEST_F(ForegroundV2, StopRequestsAndBadRequests) {
  auto cfg = fgfake::config(2);
  ASSERT_EQ(qm_foreground_v2_open(&cfg, &s), 0);
  qm_auto_snapshot a{};
  a.struct_size = sizeof a;
  a.schema_version = 1;
  // Code 3 says that a plain session has no automatic figures; it is not the 2 given for a wrong
  // structure size.
  EXPECT_EQ(qm_foreground_v2_auto_snapshot(s, &a), 3);  // plain session
  auto digest = fgfake::request();
  digest.integrity = 1;
  // An expected digest does not go with integrity 1, so the request is refused before the run
  // begins.
  digest.has_expected_sha256 = 1;
  EXPECT_EQ(qm_foreground_v2_run(s, &digest, nullptr, nullptr, nullptr, &snap), 2);
  auto blank = fgfake::request("https://h.test/a b");
  EXPECT_EQ(qm_foreground_v2_run(s, &blank, nullptr, nullptr, nullptr, &snap), 2);
  int stop = 1;
  auto req = fgfake::request();
  // Reaching 130 here also shows that the two refused requests did not use up the session's single
  // run; otherwise the answer would be 5.
  EXPECT_EQ(qm_foreground_v2_run(s, &req, &stop, nullptr, nullptr, &snap), 130);
  EXPECT_EQ(snap.state, 4);
  // Version 2 reports a stop before the engine starts as cancelled, 5, where version 1 leaves -1.
  EXPECT_EQ(snap.engine_status, 5);
  EXPECT_EQ(fgfake::world().engine_calls, 0);
  qm_foreground_v2_close(&s);

  // Only the value 1 is a stop request. With 2 the download completes and returns 0; with 1 the
  // same engine is told to cancel and the run returns 130.
  for (uint8_t byte : {uint8_t(2), uint8_t(1)}) {
    ASSERT_EQ(qm_foreground_v2_open(&cfg, &s), 0);
    std::atomic<uint8_t> stop_byte{0};
    fgfake::world().engine = [&](const qm_download_options_v2& o, qm_download_result_v2& r,
                                 qm_download_auto_result*) {
      // Stored while the engine is running, so the cancel callback has to read the byte afresh and
      // cannot rely on its value at the start.
      stop_byte = byte;
      if (o.base.cancel(o.base.cancel_arg)) return QM_DL_CANCELLED;
      fgfake::succeed(o, r, nullptr, 10);
      return QM_DL_OK;
    };
    EXPECT_EQ(qm_foreground_v2_run_atomic(s, &req, &stop_byte, nullptr, nullptr, &snap),
              byte == 1 ? 130 : 0);
    qm_foreground_v2_close(&s);
  }
}

// A link that changes while the download runs is one event with one sentence, which names when
// it happened and reaches the caller's thread, whichever check sees it first: the engine asking
// before it uses a path (from a batch's worker threads as well), or the link observation made
// at a phase change (a new generation, the link down or gone).
TEST_F(ForegroundV2, LinkChangedDuringTheRunHasOneSentence) {
  using Engine = std::function<uint32_t(const qm_download_options_v2&, qm_download_result_v2&,
                                        qm_download_auto_result*)>;
  // Path 0: a batch's only item may run over that path alone.
  const Engine asked = [](const qm_download_options_v2& o, qm_download_result_v2&,
                          qm_download_auto_result*) {
    fgfake::world().stale = true;
    // The path's recorded generation is passed back, so the refusal is about the link having
    // changed and not about an unknown path.
    EXPECT_EQ(o.path_allowed(o.path_allowed_arg, 0, o.base.paths[0].generation), 0);
    return o.base.cancel(o.base.cancel_arg) ? QM_DL_CANCELLED : QM_DL_OK;
  };
  // Builds an engine that alters link 1 and then reports progress. It leaves the stale flag alone
  // and never asks path_allowed, so only the observation made at the phase change can notice.
  auto observed = [](void (*change)(fgfake::Link&)) -> Engine {
    return [change](const qm_download_options_v2& o, qm_download_result_v2& r,
                    qm_download_auto_result* ar) {
      // Filling the result first gives the report valid figures, so the run is not rejected for
      // its accounting instead of for the link.
      fgfake::succeed(o, r, ar, 3000);
      r.phase = QM_PHASE_TRANSFER;
      change(fgfake::world().links[1]);
      o.progress(o.progress_arg, &r);
      return o.base.cancel(o.base.cancel_arg) ? QM_DL_CANCELLED : QM_DL_OK;
    };
  };
  struct Case {
    const char* what;
    // Batch rows are automatic as well, since the batch call needs an automatic session.
    bool automatic, batch;
    Engine engine;
    const char* path;  // the interface the sentence names
  };
  const std::vector<Case> cases = {
      {"plain, the path's address changed", false, false, asked, "eth0"},
      {"automatic, the path's address changed", true, false, asked, "eth0"},
      {"batch, the path's address changed", true, true, asked, "eth0"},
      {"plain, new generation", false, false, observed([](fgfake::Link& l) { ++l.generation; }),
       "eth1"},
      {"automatic, new generation", true, false,
       observed([](fgfake::Link& l) { ++l.generation; }), "eth1"},
      {"automatic, link down", true, false, observed([](fgfake::Link& l) { l.up = false; }),
       "eth1"},
      {"automatic, link gone", true, false, observed([](fgfake::Link& l) { l.name = "gone0"; }),
       "eth1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fgfake::install(2);
    auto cfg = fgfake::config(2);
    ASSERT_EQ(c.automatic ? qm_foreground_v2_open_auto(&cfg, nullptr, &s)
                          : qm_foreground_v2_open(&cfg, &s),
              0);
    fgfake::world().engine = c.engine;
    auto req = fgfake::request();
    // A batch writes one snapshot per item and does not touch snap, so its outcome is read from
    // out[0].
    if (c.batch) {
      qm_auto_snapshot out[1]{};
      out[0].struct_size = sizeof out[0];
      out[0].schema_version = 1;
      EXPECT_EQ(qm_foreground_v2_run_auto_batch(s, &req, 1, nullptr, out), 5);
      EXPECT_EQ(out[0].snapshot.result, 5);
    } else {
      EXPECT_EQ(qm_foreground_v2_run(s, &req, nullptr, nullptr, nullptr, &snap), 5);
      EXPECT_EQ(snap.stale_path, 1);
    }
    // The full text is compared on the calling thread, so a sentence raised on a batch worker must
    // have been carried over to it.
    EXPECT_EQ(detail(), std::string("--path ") + c.path +
                            ": the link changed during the download (its address or state is no "
                            "longer what the run began with); try again");
    qm_foreground_v2_close(&s);
  }
  // A run that a stop request ended first is not called a change, though a link changes after.
  fgfake::install(2);
  auto cfg = fgfake::config(2);
  ASSERT_EQ(qm_foreground_v2_open(&cfg, &s), 0);
  int stop = 0;
  fgfake::world().engine = [&](const qm_download_options_v2& o, qm_download_result_v2&,
                               qm_download_auto_result*) {
    stop = 1;
    // The order is the point: this poll records the stop before the link goes stale. The path is
    // still refused afterwards, but the run keeps its first cause, so it returns 130 and leaves no
    // sentence.
    EXPECT_NE(o.base.cancel(o.base.cancel_arg), 0);
    fgfake::world().stale = true;
    EXPECT_EQ(o.path_allowed(o.path_allowed_arg, 0, o.base.paths[0].generation), 0);
    return QM_DL_CANCELLED;
  };
  auto req = fgfake::request();
  EXPECT_EQ(qm_foreground_v2_run(s, &req, &stop, nullptr, nullptr, &snap), 130);
  EXPECT_EQ(detail(), "");
}
