/*
 * Drives the version-1 foreground calls (open, submit, run, cancel, close) against a scripted
 * engine and clock, and checks return codes and the status record. The fixture holds one session,
 * its status and its ticket; submit fills the status, the ticket is taken from it, and run and
 * cancel need that ticket. A process can have one open session, so tests that need several close
 * each before opening the next. Engine scripts stay in the shared fake world until replaced or
 * uninstalled.
 */
#include <gtest/gtest.h>

#include <string>

#include "download/foreground.h"
#include "fg_fakes.h"

namespace {

// A config that passes validation as it stands, so that a test which edits one field knows which
// rule answered.
qm_foreground_config v1_config() {
  qm_foreground_config c{};
  c.schema_version = 1;
  c.timeout_ms = 60000;
  c.max_range_count = 65536;
  snprintf(c.interface, sizeof c.interface, "eth0");
  c.selected_generation = 1;
  // 1 MiB; the engine outcome that claims one byte too many is measured against this.
  c.max_object_bytes = 1 << 20;
  c.body_budget_bytes = UINT64_MAX;
  c.path_body_budget_bytes = UINT64_MAX;
  return c;
}

// Sequence 1 is what a session's first submit must carry; the cancel tests pass 2 for the command
// that follows it.
qm_foreground_job job(uint64_t seq = 1, const char* id = "run") {
  qm_foreground_job j{};
  j.sequence = seq;
  snprintf(j.job_id, sizeof j.job_id, "%s", id);
  return j;
}

class ForegroundV1 : public ::testing::Test {
 protected:
  void SetUp() override { fgfake::install(1); }
  void TearDown() override {
    // The session is closed while the fakes are still installed. Tests that close it themselves
    // leave s null, which skips this.
    if (s) qm_foreground_close(&s);
    fgfake::uninstall();
  }
  // Opens a session and submits the default request.
  void open_and_submit(qm_foreground_config c = v1_config()) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(qm_foreground_open(&c, &s), 0);
    auto r = fgfake::request();
    auto j = job();
    ASSERT_EQ(qm_foreground_submit(s, &r, &j, &st), 0);
    ticket = qm_foreground_status_ticket(&st);
  }
  qm_foreground_session* s = nullptr;
  qm_foreground_status st{};
  qm_foreground_ticket ticket{};
};

}  // namespace

TEST_F(ForegroundV1, ConfigRules) {
  // The pairs mark the limits. 3,600,000 ms passes and one more does not, while 0xFFFFFFFF is
  // accepted separately as no deadline. 2 MiB needs two ranges, so a range covers at most 1 MiB.
  // Fifteen characters is the longest interface name, as Linux counts the terminating zero in its
  // 16.
  struct Case { const char* what; void (*edit)(qm_foreground_config&); int want; } cases[] = {
      {"defaults", [](qm_foreground_config&) {}, 0},
      {"timeout 3,600,000", [](qm_foreground_config& c) { c.timeout_ms = 3600000; }, 0},
      {"no deadline", [](qm_foreground_config& c) { c.timeout_ms = 0xFFFFFFFF; }, 0},
      {"timeout 3,600,001", [](qm_foreground_config& c) { c.timeout_ms = 3600001; }, 2},
      {"timeout 0", [](qm_foreground_config& c) { c.timeout_ms = 0; }, 2},
      {"2 MiB over 1 range", [](qm_foreground_config& c) { c.max_range_count = 1; c.max_object_bytes = 2 << 20; }, 2},
      {"2 MiB over 2 ranges", [](qm_foreground_config& c) { c.max_range_count = 2; c.max_object_bytes = 2 << 20; }, 0},
      {"15-char name", [](qm_foreground_config& c) { snprintf(c.interface, 32, "%s", "abcdefghijklmno"); }, 0},
      {"16-char name", [](qm_foreground_config& c) { snprintf(c.interface, 32, "%s", "abcdefghijklmnop"); }, 2},
      {"name with /", [](qm_foreground_config& c) { snprintf(c.interface, 32, "%s", "en/0"); }, 2},
      {"generation 0", [](qm_foreground_config& c) { c.selected_generation = 0; }, 2},
      {"family 5", [](qm_foreground_config& c) { c.ip_family = 5; }, 2},
      {"path budget 0", [](qm_foreground_config& c) { c.path_body_budget_bytes = 0; }, 2},
      {"schema 2", [](qm_foreground_config& c) { c.schema_version = 2; }, 2},
  };
  for (auto& c : cases) {
    auto cfg = v1_config();
    c.edit(cfg);
    EXPECT_EQ(qm_foreground_config_validate(&cfg), c.want) << c.what;
  }
}

TEST_F(ForegroundV1, OneSessionPerProcessAndCloseWipes) {
  auto c = v1_config();
  ASSERT_EQ(qm_foreground_open(&c, &s), 0);
  qm_foreground_session* second = nullptr;
  EXPECT_EQ(qm_foreground_open(&c, &second), 5);
  auto bad = c;
  bad.timeout_ms = 0;
  EXPECT_EQ(qm_foreground_open(&bad, &second), 2);  // invalid wins over "already open"
  // Close nulls the pointer it is given, so closing through a copy leaves s holding the old value.
  // The next close with s must be recognised as not the open session and answered with 2.
  qm_foreground_session* copy = s;
  EXPECT_EQ(qm_foreground_close(&copy), 0);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(qm_foreground_close(&s), 2);  // no longer the open session
  // Clears the stale value so that the reopen starts from null; TearDown then closes the new
  // session.
  s = nullptr;
  ASSERT_EQ(qm_foreground_open(&c, &s), 0);
}

TEST_F(ForegroundV1, SubmitRules) {
  auto c = v1_config();
  ASSERT_EQ(qm_foreground_open(&c, &s), 0);
  auto j2 = job(2);
  auto req = fgfake::request();
  EXPECT_EQ(qm_foreground_submit(s, &req, &j2, &st), 5);  // first submit must be sequence 1

  struct { std::string url; int want; } urls[] = {
      {"https://h.test/a b", 2},        {"https://h.test/a\tb", 2},
      {"https://h.test/\xc2\x85", 2},   {"https://h.test/\xe2\x80\xa8", 2},
      {"https://h.test/\xe2\x80\xae", 2}, {"https://h.test/\xe2\x81\xa6", 2},
      {"http://h.test/a", 2},           {"https://u@h.test/a", 2},
      {"https://u:p@h.test/a", 2},      {"https://h.test/a#f", 2},
      {"https://", 2},                  {"https://h.test/\xc3\xa9", 0},
  };
  for (auto& u : urls) {
    // Rows wanting 0 are not submitted: an accepted request would occupy the session, and the
    // destination checks below would then answer 5 instead of 2.
    if (u.want != 0) {
      auto r = fgfake::request(u.url);
      auto j = job();
      EXPECT_EQ(qm_foreground_submit(s, &r, &j, &st), u.want) << u.url;
    }
  }
  // A ".." is refused only as a whole path component, at the start, middle or end. "a/..b" below
  // is accepted because the dots are part of a longer name.
  struct { const char* dest; int want; } dests[] = {{"a/../b", 2}, {"../b", 2}, {"a/..", 2}};
  for (auto& d : dests) {
    auto r = fgfake::request("https://h.test/f", d.dest);
    auto j = job();
    EXPECT_EQ(qm_foreground_submit(s, &r, &j, &st), d.want) << d.dest;
  }
  // Still sequence 1 on the same session, which shows that none of the refused submits used it up.
  auto r = fgfake::request("https://h.test/f", "a/..b");
  auto j = job();
  ASSERT_EQ(qm_foreground_submit(s, &r, &j, &st), 0);
  EXPECT_EQ(st.controller_revision, 2u);
  qm_foreground_status again{};
  EXPECT_EQ(qm_foreground_submit(s, &r, &j, &again), 0);  // repeating is harmless
  // The whole record is compared, so a repeated submit must not even advance the revision.
  EXPECT_EQ(memcmp(&again, &st, sizeof st), 0);
  auto other = fgfake::request("https://h.test/g", "a/..b");
  EXPECT_EQ(qm_foreground_submit(s, &other, &j, &again), 5);
  auto dots = fgfake::request("https://h.test/f", "a/.../b");
  // Code 5 instead of 2 shows that "..." passed the path rules and was turned down only for
  // differing from the accepted request.
  EXPECT_EQ(qm_foreground_submit(s, &dots, &j, &again), 5);  // valid, but another download
}

TEST_F(ForegroundV1, StopFlagDeadlineAndRepeat) {
  open_and_submit();
  // The flag is already set when run is called, so the run ends before the engine is reached and
  // engine_status keeps -1.
  int stop = 1;
  EXPECT_EQ(qm_foreground_run(s, &ticket, &stop, &st), 130);
  EXPECT_EQ(st.state, 4);
  EXPECT_EQ(st.cancellation_reason, 1u);
  EXPECT_EQ(st.engine_status, -1);
  EXPECT_EQ(fgfake::world().engine_calls, 0);
  stop = 0;
  EXPECT_EQ(qm_foreground_run(s, &ticket, &stop, &st), 130);  // a second run answers the first
  qm_foreground_close(&s);

  open_and_submit();
  // The config allows 60 s. Moving the clock 61 s between submit and run is enough to expire it,
  // so the time does not start with the run.
  fgfake::world().now += 61ull * 1000000000ull;
  EXPECT_EQ(qm_foreground_run(s, &ticket, nullptr, &st), 9);
  EXPECT_EQ(st.cancellation_reason, 2u);
  EXPECT_EQ(st.state, 4);
}

TEST_F(ForegroundV1, EngineOutcomes) {
  // The engine's own code is not the last word. An OK that claims 1,048,577 bytes against a limit
  // of 1,048,576, or that publishes nothing, is turned into exit 7 with engine status 12.
  struct Case {
    const char* what;
    uint32_t engine;
    uint64_t total;  // 0: the engine leaves the result empty
    int exit_code, state, engine_status;
  } cases[] = {
      {"ok", QM_DL_OK, 1000, 0, 2, 0},
      {"claims more than the object limit", QM_DL_OK, (1 << 20) + 1, 7, 3, 12},
      {"network", QM_DL_NETWORK, 0, 6, 3, 2},
      {"budget", QM_DL_BUDGET, 0, 8, 3, 4},
      {"exists", QM_DL_EXISTS, 0, 5, 3, 8},
      {"protocol", QM_DL_PROTOCOL, 0, 7, 3, 3},
      {"cancelled without a stop kind", QM_DL_CANCELLED, 0, 130, 4, 5},
      {"ok but nothing published", QM_DL_OK, 0, 7, 3, 12},
  };
  for (auto& c : cases) {
    fgfake::world().engine = [&](const qm_download_options_v2& o, qm_download_result_v2& r,
                                 qm_download_auto_result*) {
      EXPECT_EQ(o.base.integrity, QM_INTEGRITY_COMPUTED);
      // The engine is given 3600 s and not the session's own 60 s.
      EXPECT_EQ(o.base.timeout_s, 3600u);
      if (c.total) fgfake::succeed(o, r, nullptr, c.total);
      return c.engine;
    };
    open_and_submit();
    EXPECT_EQ(qm_foreground_run(s, &ticket, nullptr, &st), c.exit_code) << c.what;
    EXPECT_EQ(st.state, c.state) << c.what;
    EXPECT_EQ(st.engine_status, c.engine_status) << c.what;
    // Status 12 marks a result the session rejected, so its byte counts are not reported as known;
    // the other outcomes keep theirs.
    EXPECT_EQ(st.accounting_known, c.engine_status != 12) << c.what;
    if (c.exit_code == 0) {
      EXPECT_TRUE(st.published);
      EXPECT_EQ(st.total_bytes, c.total);
      EXPECT_EQ(st.digest[0], 0x5a);
    }
    qm_foreground_close(&s);
  }
}

TEST_F(ForegroundV1, ClockRunningBackwardsStopsTheRun) {
  open_and_submit();
  fgfake::world().engine = [](const qm_download_options_v2& o, qm_download_result_v2&,
                              qm_download_auto_result*) {
    fgfake::world().now -= 5;
    // The step back of 5 ns is noticed when the engine polls cancel. Had it gone unnoticed, the OK
    // without a result would end in 7 and not in the expected 6.
    return o.base.cancel(o.base.cancel_arg) ? QM_DL_CANCELLED : QM_DL_OK;
  };
  EXPECT_EQ(qm_foreground_run(s, &ticket, nullptr, &st), 6);
  EXPECT_EQ(st.cancellation_reason, 3u);
  // With a clock that went backwards no elapsed time can be given.
  EXPECT_EQ(st.interval_known, 0);
}

TEST_F(ForegroundV1, CancelBeforeRunAndCloseDuringRun) {
  open_and_submit();
  auto same_id = job(2, "run");
  // A cancel is a job of its own: reusing the submitted job's id is a conflict, even with a new
  // sequence.
  EXPECT_EQ(qm_foreground_cancel(s, &ticket, &same_id, &st), 5);  // the job's own id
  auto c = job(2, "stop-1");
  ASSERT_EQ(qm_foreground_cancel(s, &ticket, &c, &st), 0);
  EXPECT_EQ(st.state, 4);
  EXPECT_EQ(st.exit_code, 130);
  EXPECT_EQ(qm_foreground_cancel(s, &ticket, &c, &st), 0);  // repeated: harmless
  // The cancelled state is final, so run returns its stored exit code without calling the engine.
  EXPECT_EQ(qm_foreground_run(s, &ticket, nullptr, &st), 130);
  EXPECT_EQ(fgfake::world().engine_calls, 0);
  qm_foreground_close(&s);

  open_and_submit();
  int close_rc = -1;
  fgfake::world().engine = [&](const qm_download_options_v2&, qm_download_result_v2&,
                               qm_download_auto_result*) {
    // Called from inside the engine, while run is still on the stack. Close must refuse with 5 and
    // leave s set, and the run then ends with the engine's network failure as usual.
    close_rc = qm_foreground_close(&s);
    return QM_DL_NETWORK;
  };
  EXPECT_EQ(qm_foreground_run(s, &ticket, nullptr, &st), 6);
  EXPECT_EQ(close_rc, 5);
  EXPECT_NE(s, nullptr);
}
