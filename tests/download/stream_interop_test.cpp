// Streaming downloads against nginx and the fault server on loopback: single streams, probes,
// answers that cannot be split, the stream cap, cancellation, and a session whose wait objects
// live across three downloads.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "auto_job.h"
#include "dl_job.h"
#include "download/timeline.h"
#include "common/fault_server.h"
#include "common/nginx.h"
#include "common/support.h"

namespace {

using streamtest::AutoJob;
using streamtest::sha256_hex;

using qmtest::random_bytes;

class InteropStream : public ::testing::Test {
 protected:
  qmtest::Nginx nginx;
  qmtest::TempDir out;
  std::string data = random_bytes(24 * 1048576 + 4321, 11);
  void SetUp() override {
    ASSERT_TRUE(nginx.start()) << nginx.why();
    qmtest::write_file(nginx.root() + "/obj.bin", data);
  }
  AutoJob job(const std::string& name, size_t paths) {
    AutoJob j;
    j.url = nginx.url("/obj.bin");
    j.ca = nginx.ca_file();
    j.dest = out / name;
    j.interfaces.assign(paths, "lo");
    return j;
  }
  void expect_whole(AutoJob& j) {
    EXPECT_EQ(qmtest::sha256sum(j.dest), sha256_hex(data));
    EXPECT_EQ(j.res.total_bytes, data.size());
    EXPECT_EQ(j.r2.assembled_bytes, data.size());
    uint64_t sum = 0;
    for (uint64_t b : j.r2.path_assembled_bytes) sum += b;
    EXPECT_EQ(sum, data.size());
    EXPECT_EQ(j.res.digest_valid, 1u);
    // The digest, partly taken while the bytes arrived, is the published file's.
    EXPECT_EQ(dltest::hex(std::string(reinterpret_cast<const char*>(j.res.digest), 32)),
              sha256_hex(data));
    EXPECT_EQ(j.r2.hashed_bytes, data.size());
  }
};

TEST_F(InteropStream, OnePathIsOneStreamWithoutProbes) {
  AutoJob j = job("one.bin", 1);
  ASSERT_EQ(j.run(), QM_DL_OK);
  expect_whole(j);
  EXPECT_EQ(j.res.requests, 1u);
  EXPECT_EQ(j.r2.completed_ranges[0], 1u);
  EXPECT_EQ(j.r.admitted_highwater, 1u);
  EXPECT_EQ(j.r.effective_source_cap, 4u);
  EXPECT_EQ(j.r.path_peak_streams[0], 1u);
  EXPECT_EQ(j.r.requested_depth[0], 1u);
  EXPECT_EQ(j.res.single_path_fallback, 0u);
  EXPECT_EQ(j.res.buffer_bytes, 262144u);
  ASSERT_GE(j.phases.size(), 4u);
  EXPECT_EQ(j.phases[0], QM_PHASE_START);
  EXPECT_EQ(j.phases[1], QM_PHASE_TRANSFER);
  EXPECT_EQ(j.phases.back(), QM_PHASE_FINISHED);
  EXPECT_EQ(qmtest::dir_entries(out.path()), std::set<std::string>{"one.bin"});
}

TEST_F(InteropStream, ThreePathsAssembleTheObjectAndLeaveOnlyTheFile) {
  AutoJob j = job("three.bin", 3);
  ASSERT_EQ(j.run(), QM_DL_OK);
  expect_whole(j);
  // The first request and two probes at least; every stream that finished is counted.
  EXPECT_GE(j.res.requests, 3u);
  uint64_t streams = 0;
  for (uint64_t c : j.r2.completed_ranges) streams += c;
  EXPECT_GE(streams, 1u);
  EXPECT_GE(j.r.admitted_highwater, 1u);
  EXPECT_LE(j.r.admitted_highwater, 3u);
  EXPECT_EQ(qmtest::dir_entries(out.path()), std::set<std::string>{"three.bin"});
}

// The timeline a tool may record: every request with times in order, one steal for every
// stream after the first, and the steps after the transfer in order.
TEST_F(InteropStream, TimelineRecordsRequestsStealsAndTheStepsAfter) {
  struct Rec {
    std::vector<qm::dl::timeline_request> requests;
    uint64_t steals = 0;
    std::vector<std::pair<qm::dl::timeline_mark, uint64_t>> marks;
    std::vector<uint64_t> mark_ns;
  } rec;
  qm::dl::timeline_sink sink{
      [](void* a, const qm::dl::timeline_request& t) { static_cast<Rec*>(a)->requests.push_back(t); },
      [](void* a, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { static_cast<Rec*>(a)->steals++; },
      [](void* a, uint64_t ns, qm::dl::timeline_mark m, uint64_t bytes) {
        static_cast<Rec*>(a)->marks.push_back({m, bytes});
        static_cast<Rec*>(a)->mark_ns.push_back(ns);
      },
      &rec};
  qm::dl::timeline_install(&sink);
  AutoJob j = job("timeline.bin", 3);
  uint32_t status = j.run();
  qm::dl::timeline_install(nullptr);
  ASSERT_EQ(status, QM_DL_OK);
  expect_whole(j);
  uint64_t streams = 0, bytes = 0;
  for (const auto& t : rec.requests) {
    EXPECT_LE(t.added_ns, t.sent_ns);
    EXPECT_LE(t.sent_ns, t.first_byte_ns);
    EXPECT_LE(t.first_byte_ns, t.last_byte_ns);
    if (t.probe) continue;
    streams++;
    bytes += t.written;
  }
  EXPECT_EQ(bytes, data.size());
  EXPECT_EQ(rec.steals + 1, streams);
  using M = qm::dl::timeline_mark;
  ASSERT_EQ(rec.marks.size(), 4u);
  EXPECT_EQ(rec.marks[0].first, M::transfer_end);
  EXPECT_EQ(rec.marks[1].first, M::flush_end);
  EXPECT_EQ(rec.marks[2].first, M::hash_end);
  EXPECT_LT(rec.marks[2].second, data.size());  // part of the digest was taken on the way
  EXPECT_EQ(rec.marks[3].first, M::publish_end);
  EXPECT_TRUE(std::is_sorted(rec.mark_ns.begin(), rec.mark_ns.end()));
}

TEST_F(InteropStream, StreamCapTwoProbesOnlyTheSecondPath) {
  AutoJob j = job("cap.bin", 4);
  j.use_priors = 1;
  j.max_streams = 2;
  ASSERT_EQ(j.run(), QM_DL_OK);
  expect_whole(j);
  EXPECT_EQ(j.r.effective_source_cap, 2u);
  EXPECT_LE(j.r.admitted_highwater, 2u);
  EXPECT_EQ(j.res.path_body_bytes[2], 0u);
  EXPECT_EQ(j.res.path_body_bytes[3], 0u);
  EXPECT_STREQ(j.res.remote_address[2], "");
  EXPECT_STREQ(j.res.remote_address[3], "");
}

TEST_F(InteropStream, CancelledRunLeavesNothing) {
  // The throttled location keeps the stream in flight while the cancel arrives.
  AutoJob j = job("cancel.bin", 1);
  j.url = nginx.url("/slow/obj.bin");
  j.on_progress = [](const qm_download_result_v2& c) { return c.assembled_bytes > 0; };
  EXPECT_EQ(j.run(), QM_DL_CANCELLED);
  EXPECT_EQ(j.r.base.failure.reason, uint32_t(QM_FAIL_OWN_STATUS));
  EXPECT_EQ(j.r.base.failure.curl_code, -1);
  EXPECT_TRUE(qmtest::dir_entries(out.path()).empty());
}

// The run and its session own the wait objects; probe and stream slots only borrow them. A
// probe that fails must not take its path's wait object along: the next run in the session
// would use it after it was freed (AddressSanitizer reports that).
TEST_F(InteropStream, SessionRunsThreeDownloadsOneWithAFailingProbe) {
  std::unique_ptr<qm_download_auto_session, void (*)(qm_download_auto_session*)> session(
      qm_download_auto_session_create(0), qm_download_auto_session_destroy);
  qm_download_auto_session* s = session.get();
  ASSERT_NE(s, nullptr);
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    AutoJob j = job(qmtest::cat("s", std::to_string(k), ".bin"), 3);
    // Run 2: path 1's probe is refused as it starts (later questions, such as the one
    // before publication, are answered yes).
    int refused = 0;
    if (k == 1) j.allowed = [&](uint64_t path, uint64_t) { return path == 1 && !refused++ ? 0 : 1; };
    ASSERT_EQ(j.run(s), QM_DL_OK) << j.r.base.failure.reason << " lane " << j.r.base.failure.lane;
    expect_whole(j);
    if (k == 1) {
      EXPECT_EQ(j.res.path_body_bytes[1], 0u);
      EXPECT_EQ(j.r2.completed_ranges[1], 0u);
    }
  }
}

TEST_F(InteropStream, SessionAfterAFailedRunStartsClean) {
  std::unique_ptr<qm_download_auto_session, void (*)(qm_download_auto_session*)> session(
      qm_download_auto_session_create(0), qm_download_auto_session_destroy);
  qm_download_auto_session* s = session.get();
  ASSERT_NE(s, nullptr);
  AutoJob bad = job("missing.bin", 2);
  bad.url = nginx.url("/missing.bin");
  EXPECT_EQ(bad.run(s), QM_DL_PROTOCOL);
  AutoJob good = job("after.bin", 2);
  ASSERT_EQ(good.run(s), QM_DL_OK);
  expect_whole(good);
}

// A session keeps each path's connection for the next download over the same link
// generation; another generation gets a new wait object and a new connection.
TEST_F(InteropStream, SessionReusesConnectionsOfTheSameLinkGeneration) {
  std::unique_ptr<qm_download_auto_session, void (*)(qm_download_auto_session*)> session(
      qm_download_auto_session_create(0), qm_download_auto_session_destroy);
  ASSERT_NE(session, nullptr);
  const uint64_t generations[] = {7, 7, 8};
  const uint64_t want_new[] = {1, 0, 1};
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    AutoJob j = job(qmtest::cat("g", std::to_string(k), ".bin"), 1);
    j.generations = {generations[k]};
    ASSERT_EQ(j.run(session.get()), QM_DL_OK);
    expect_whole(j);
    EXPECT_EQ(j.r.transport[0].observed_requests, 1u);
    EXPECT_EQ(j.r.transport[0].new_connections, want_new[k]);
  }
}

// Downloads from the fault server, one of its paths each.
class InteropStreamFaults : public ::testing::Test {
 protected:
  qmtest::FaultServer fs;
  qmtest::TempDir out;
  void SetUp() override { ASSERT_TRUE(fs.start()) << fs.why(); }
  AutoJob job(const char* path, const std::string& name, size_t paths) {
    AutoJob j;
    j.url = fs.url(path);
    j.ca = fs.ca_file();
    j.dest = out / name;
    j.interfaces.assign(paths, "lo");
    return j;
  }
};

// Answers that cannot be split stay one stream; every probe is dropped.
TEST_F(InteropStreamFaults, UnsplittableAnswersStayOneStream) {
  struct Case {
    const char* path;
    uint32_t fallback;
  } cases[] = {{"/no-etag", 0}, {"/weak-206", 0}, {"/chunked", 1}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    AutoJob j = job(c.path, qmtest::cat("u", std::to_string(n++)), 3);
    ASSERT_EQ(j.run(), QM_DL_OK);
    EXPECT_EQ(qmtest::read_file(j.dest), qmtest::FaultServer::object());
    EXPECT_EQ(j.res.total_bytes, qmtest::FaultServer::object_size);
    EXPECT_EQ(j.res.single_path_fallback, c.fallback);
    EXPECT_EQ(j.r2.completed_ranges[0], 1u);
    EXPECT_EQ(j.r2.completed_ranges[1] + j.r2.completed_ranges[2], 0u);
    EXPECT_EQ(j.r2.path_assembled_bytes[0], qmtest::FaultServer::object_size);
  }
  // An empty 200 answer is an empty object.
  AutoJob e = job("/empty", "empty", 2);
  ASSERT_EQ(e.run(), QM_DL_OK);
  EXPECT_EQ(qmtest::read_file(e.dest), "");
  EXPECT_EQ(e.res.total_known, 1u);
  EXPECT_EQ(e.res.total_bytes, 0u);
  EXPECT_EQ(e.res.single_path_fallback, 1u);
  EXPECT_EQ(e.res.digest_valid, 1u);
}

}  // namespace

namespace {

// A path whose probe sees another version of the object stops the whole download.
TEST_F(InteropStreamFaults, ProbeWithAnotherValidatorFailsTheDownload) {
  AutoJob j = job("/other-etag-probe", "x.bin", 2);
  EXPECT_EQ(j.run(), QM_DL_PROTOCOL);
  EXPECT_EQ(j.r.base.failure.reason, uint32_t(QM_FAIL_VALIDATOR));
  EXPECT_EQ(j.r.base.failure.lane, 1u);
  EXPECT_EQ(j.r.base.failure.http_status, 206);
  EXPECT_TRUE(qmtest::dir_entries(out.path()).empty());
}

}  // namespace

namespace {

// A length-less answer that goes on past the most the run may take is too large, whether the
// limit falls inside a body piece or on its end, and whether it is the object limit or a
// budget; one that ends exactly at the limit is whole.
TEST_F(InteropStreamFaults, LengthLessAnswerPastTheLimitIsTooLarge) {
  struct Case {
    uint64_t max_object, path_budget;
    uint32_t want;
  } cases[] = {
      {32768, 1ull << 32, QM_DL_BUDGET},  // on a 16 KiB chunk boundary
      {30000, 1ull << 32, QM_DL_BUDGET},
      {1ull << 30, 32768, QM_DL_BUDGET},  // the path's budget sets the limit
      {49152, 1ull << 32, QM_DL_OK},      // the body ends exactly at the limit
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    AutoJob j = job("/chunked-16k", qmtest::cat("c", std::to_string(n++)), 2);
    j.max_object = c.max_object;
    j.path_budget = c.path_budget;
    EXPECT_EQ(j.run(), c.want);
    if (c.want == QM_DL_OK) {
      EXPECT_EQ(qmtest::read_file(j.dest), qmtest::FaultServer::object().substr(0, 49152));
      EXPECT_EQ(j.res.total_bytes, 49152u);
      unlink(j.dest.c_str());
    } else {
      EXPECT_EQ(j.res.digest_valid, 0u);
    }
    EXPECT_TRUE(qmtest::dir_entries(out.path()).empty());
  }
}

// An answer whose headers claim more than the object limit is refused before its body is read.
TEST_F(InteropStreamFaults, ClaimedSizeAboveTheLimitReadsNoBody) {
  AutoJob j = job("/huge-length", "huge", 1);
  j.max_object = 50000;
  EXPECT_EQ(j.run(), QM_DL_BUDGET);
  EXPECT_EQ(j.res.received_body_bytes, 0u);
  EXPECT_EQ(j.res.path_body_bytes[0], 0u);
  EXPECT_EQ(j.r.base.failure.http_status, 200);
  EXPECT_TRUE(qmtest::dir_entries(out.path()).empty());
}

}  // namespace
