// Uploads through a relay in front of moto_server, for what moto cannot show by itself: lost
// answers, injected errors, and upload initiation times (orphans against other clients' uploads).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "common/s3_relay.h"
#include "s3/s3_internal.h"
#include "upload_support.h"

namespace {

using qmtest::S3Relay;
using s3test::MiB;
using s3test::UploadJob;

// The engine's pauses between attempts, recorded instead of slept.
std::vector<int64_t> pauses;
void record_pause(int64_t ms) { pauses.push_back(ms); }

class InteropS3Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    pauses.clear();
    qm::s3::set_time_hooks(nullptr, record_pause);
    qmtest::MotoConfig cfg;
    cfg.https = false;
    QM_REQUIRE(moto.start(cfg), moto.why());
    ASSERT_TRUE(relay.start(moto.port()));
  }
  void TearDown() override { qm::s3::set_time_hooks(nullptr, nullptr); }
  std::unique_ptr<UploadJob> job(const std::string& key) {
    return std::make_unique<UploadJob>(relay.endpoint(), moto.access_key(), moto.secret_key(), key);
  }
  std::vector<std::string> uploads(const std::string& key) {
    return s3test::uploads_of(moto, relay.endpoint(), key);
  }
  // Another client's upload of the key, made through the relay, with one part.
  std::string foreign_upload(const std::string& key) {
    auto r = qmtest::run({qmtest::which("aws"), "--endpoint-url", relay.endpoint(), "s3api",
                          "create-multipart-upload", "--bucket", "bucket", "--key", key, "--query",
                          "UploadId", "--output", "text"},
                         {}, moto.env());
    std::string id = r.out.substr(0, r.out.find('\n'));
    qmtest::TempDir d;
    qmtest::write_file(d / "part", "foreign part", 0600);
    qmtest::run({qmtest::which("aws"), "--endpoint-url", relay.endpoint(), "s3api", "upload-part",
                 "--bucket", "bucket", "--key", key, "--upload-id", id, "--part-number", "1",
                 "--body", d / "part"},
                {}, moto.env());
    return id;
  }
  int parts_of(const std::string& key, const std::string& id) {
    auto r = qmtest::run({qmtest::which("aws"), "--endpoint-url", relay.endpoint(), "s3api",
                          "list-parts", "--bucket", "bucket", "--key", key, "--upload-id", id,
                          "--query", "length(Parts)"},
                         {}, moto.env());
    return r.status == 0 ? std::stoi(r.out) : -1;
  }
  std::string fetched_sha(const std::string& key) {
    qmtest::TempDir d;
    auto r = qmtest::run({qmtest::which("aws"), "--endpoint-url", relay.endpoint(), "s3api",
                          "get-object", "--bucket", "bucket", "--key", key, d / "out"},
                         {}, moto.env());
    return r.status == 0 ? qmtest::sha256sum(d / "out") : "get-object failed: " + r.err;
  }
  qmtest::Moto moto;
  S3Relay relay;
};

TEST_F(InteropS3Relay, DroppedInitiationAnswerIsAbortedAsOrphan) {
  auto u = job("dropped.bin");
  std::string data = qmtest::random_bytes(6 * MiB, 20);
  u->make(data);
  relay.cue("POST", "uploads", S3Relay::Act::drop);
  qm_s3_result r;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_OK) << r.last_http;
  EXPECT_EQ(r.orphans_aborted, 1u);
  EXPECT_GE(r.retries, 1u);
  EXPECT_TRUE(uploads("dropped.bin").empty());
  EXPECT_EQ(fetched_sha("dropped.bin"), qmtest::sha256sum(u->source));
}

// An initiation refused for good after an attempt whose answer was lost: the upload that attempt
// may have made is aborted before the journal goes.
TEST_F(InteropS3Relay, RefusedInitiationAfterLostAnswerLeavesNothing) {
  auto u = job("refused.bin");
  u->make(qmtest::random_bytes(1 * MiB, 24));
  relay.cue("POST", "uploads", S3Relay::Act::drop);
  relay.cue("POST", "uploads", S3Relay::Act::access_denied, 1, false);
  qm_s3_result r;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_HTTP);
  EXPECT_EQ(r.last_http, 403);
  EXPECT_EQ(r.orphans_aborted, 1u);
  EXPECT_FALSE(u->journal_exists());
  EXPECT_TRUE(uploads("refused.bin").empty());
}

// A part refused for good aborts the upload; the refusal's status stays in last_http.
TEST_F(InteropS3Relay, RefusedPartAbortsAndReportsTheRefusal) {
  auto u = job("refused-part.bin");
  u->make(qmtest::random_bytes(11 * MiB, 25));
  relay.cue("PUT", "partNumber=2", S3Relay::Act::access_denied, 1, false);
  qm_s3_result r;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_HTTP);
  EXPECT_EQ(r.last_http, 403);
  EXPECT_TRUE(r.aborted);
  EXPECT_FALSE(u->journal_exists());
  EXPECT_TRUE(uploads("refused-part.bin").empty());
}

TEST_F(InteropS3Relay, RequestTimeoutAndSlowDownAreRetried) {
  auto u = job("timeout.bin");
  std::string data = qmtest::random_bytes(11 * MiB, 21);
  u->make(data);
  relay.cue("PUT", "partNumber=2", S3Relay::Act::request_timeout, 1, false);
  relay.cue("PUT", "partNumber=3", S3Relay::Act::slow_down, 1, false);
  qm_s3_result r;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_OK) << r.last_http;
  EXPECT_EQ(r.retries, 2u);
  EXPECT_EQ(r.parts_uploaded, 3u);
  // Every attempt's body counts: parts 2 and 3 went twice.
  EXPECT_EQ(r.bytes_sent, data.size() + 5 * MiB + 1 * MiB);
  EXPECT_EQ(fetched_sha("timeout.bin"), qmtest::sha256sum(u->source));
}

// The next part is read while the server answers the current one, so a retry reads the current
// part back first: when it no longer hashes as it did, the source changed and nothing is resent.
TEST_F(InteropS3Relay, RetriedPartChangedMeanwhileIsNotResent) {
  auto u = job("changed-retry.bin");
  u->make(qmtest::random_bytes(11 * MiB, 26));
  relay.cue("PUT", "partNumber=2", S3Relay::Act::request_timeout, 1, false);
  struct Ctx {
    std::string path;
  } ctx{u->source};
  u->job.on_part = [](void* c, uint32_t n) {
    if (n != 1) return;  // part 2 is in the buffer already; its bytes change, size and time kept
    const char* path = static_cast<Ctx*>(c)->path.c_str();
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    int fd = open(path, O_WRONLY);
    ASSERT_EQ(pwrite(fd, "X", 1, off_t(5 * MiB + 100)), 1);
    struct timespec keep[2] = {st.st_atim, st.st_mtim};
    futimens(fd, keep);
    close(fd);
  };
  u->job.hook_ctx = &ctx;
  qm_s3_result r;
  EXPECT_EQ(qm_s3_upload(&u->job, &r), QM_S3_SOURCE_CHANGED);
  EXPECT_EQ(r.parts_uploaded, 1u);  // neither the changed part 2 nor part 3 went
  EXPECT_EQ(r.retries, 1u);
  EXPECT_TRUE(r.aborted);
  EXPECT_FALSE(u->journal_exists());
  EXPECT_TRUE(uploads("changed-retry.bin").empty());
}

TEST_F(InteropS3Relay, CompletionLostThenGoneIsConfirmedByHead) {
  auto u = job("complete.bin");
  std::string data = qmtest::random_bytes(7 * MiB, 22);
  u->make(data);
  // moto completes the upload; its answer becomes a 500; the retry then finds no upload (404).
  relay.cue("POST", "uploadId=", S3Relay::Act::internal_error, 1, true);
  qm_s3_result r;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_OK) << r.last_http;
  EXPECT_EQ(std::string(r.etag), s3test::multipart_etag(data, 5 * MiB));
  EXPECT_FALSE(u->journal_exists());
  EXPECT_EQ(fetched_sha("complete.bin"), qmtest::sha256sum(u->source));
}

// A completion moto carries out while every answer to it is lost (each replaced by a 500, or the
// connection dropped): the object, found with the upload's multipart ETag and size, shows that
// the upload is done. The attempts are seconds apart, so that a server still assembling the
// object has time to finish. Where no completion took place the retries run out, the object is
// looked for over the back-off, and the journal stays.
TEST_F(InteropS3Relay, CompletionWhoseAnswersAreAllLostIsConfirmedByItsObject) {
  struct Case {
    const char* key;
    S3Relay::Act act;
    bool completes;  // moto gets the completion and carries it out
    qm_s3_status want;
    std::vector<int64_t> pauses;
  } const cases[] = {
      {"lost-500.bin", S3Relay::Act::internal_error, true, QM_S3_OK, {1000, 2000}},
      {"lost-drop.bin", S3Relay::Act::drop, true, QM_S3_OK, {1000, 2000}},
      {"refused-500.bin", S3Relay::Act::internal_error, false, QM_S3_RETRY_EXHAUSTED,
       {1000, 2000, 10, 20, 40, 80, 160}},
  };
  for (const Case& k : cases) {
    auto u = job(k.key);
    std::string data = qmtest::random_bytes(7 * MiB, 29);
    u->make(data);
    relay.cue("POST", "uploadId=", k.act, 3, k.completes);
    pauses.clear();
    qm_s3_result r;
    EXPECT_EQ(qm_s3_upload(&u->job, &r), k.want) << k.key << " " << r.last_http;
    EXPECT_EQ(pauses, k.pauses) << k.key;
    const auto log = relay.log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& l) {
                              return l.rfind("POST /bucket/" + std::string(k.key) + "?uploadId=",
                                             0) == 0;
                            }),
              3)
        << k.key;
    if (k.want == QM_S3_OK) {
      EXPECT_EQ(std::string(r.etag), s3test::multipart_etag(data, 5 * MiB)) << k.key;
      EXPECT_FALSE(u->journal_exists()) << k.key;
      EXPECT_TRUE(uploads(k.key).empty()) << k.key;
      EXPECT_EQ(fetched_sha(k.key), qmtest::sha256sum(u->source)) << k.key;
    } else {
      EXPECT_EQ(r.last_http, 500) << k.key << ": the completion's answer, not the look's";
      EXPECT_EQ(r.etag[0], 0) << k.key;
      EXPECT_TRUE(u->journal_exists()) << k.key;
      EXPECT_EQ(uploads(k.key).size(), 1u) << k.key;
    }
  }
}

// The upload id in the query of a request the relay saw, decoded.
std::string upload_id_in(const std::string& request) {
  size_t a = request.find("uploadId=");
  if (a == std::string::npos) return {};
  std::string coded = request.substr(a + 9, request.find('&', a) - a - 9), id;
  for (size_t i = 0; i < coded.size(); i++) {
    if (coded[i] == '%' && i + 2 < coded.size()) {
      id += char(std::stoi(coded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      id += coded[i];
    }
  }
  return id;
}

// A completion that never reaches the server while an identical object already stands at the
// key (an earlier run, a nightly job, a second machine): the object passes for the run's own,
// but the run's upload is still in progress with its parts, billed, and with the journal gone
// nothing could find it again. It is aborted before the run reports ok. When the abort fails
// too, the journal stays and the run says so (not ok, the object's ETag kept), and the next run
// finishes the upload without sending a part again. moto's own listings show what stays.
TEST_F(InteropS3Relay, CompletionThatNeverArrivesOverAnIdenticalObjectLeavesNoUpload) {
  for (bool abort_refused : {false, true}) {
    const std::string key = abort_refused ? "twin-stuck.bin" : "twin.bin";
    const std::string data = qmtest::random_bytes(7 * MiB, 30);
    auto earlier = job(key);
    earlier->make(data);
    qm_s3_result r;
    ASSERT_EQ(qm_s3_upload(&earlier->job, &r), QM_S3_OK) << key << " " << r.last_http;
    const std::string etag = s3test::multipart_etag(data, 5 * MiB);
    ASSERT_EQ(std::string(r.etag), etag);

    auto u = job(key);
    u->make(data);
    relay.cue("POST", "uploadId=", S3Relay::Act::internal_error, 3, false);
    if (abort_refused) relay.cue("DELETE", "uploadId=", S3Relay::Act::internal_error, 3, false);
    const qm_s3_status st = qm_s3_upload(&u->job, &r);
    std::string id;
    for (const std::string& l : relay.log())
      if (l.rfind("POST /bucket/" + key + "?uploadId=", 0) == 0) id = upload_id_in(l);
    ASSERT_FALSE(id.empty()) << key;
    const auto listed = s3test::uploads_of(moto, moto.endpoint(), key);
    const auto parts = moto.aws({"s3api", "list-parts", "--bucket", "bucket", "--key", key,
                                 "--upload-id", id, "--query", "length(Parts)"});
    EXPECT_EQ(std::string(r.etag), etag) << key;
    if (!abort_refused) {
      EXPECT_EQ(st, QM_S3_OK) << key << " " << r.last_http;
      EXPECT_FALSE(u->journal_exists()) << key;
      EXPECT_TRUE(listed.empty()) << key << ": " << listed.size() << " uploads left";
      EXPECT_NE(parts.status, 0) << key << ": " << parts.out;
      EXPECT_NE(parts.err.find("NoSuchUpload"), std::string::npos) << key << ": " << parts.err;
    } else {
      EXPECT_EQ(st, QM_S3_RETRY_EXHAUSTED) << key;
      EXPECT_EQ(r.last_http, 500) << key;
      EXPECT_TRUE(u->journal_exists()) << key;
      EXPECT_EQ(listed, std::vector<std::string>{id}) << key;
      EXPECT_EQ(parts.status, 0) << key << ": " << parts.err;
      EXPECT_EQ(parts.out, "2\n") << key;
      // Nothing in the way now: the next run takes the journal up and completes.
      const size_t sent_before = relay.log().size();
      qm_s3_result again;
      EXPECT_EQ(qm_s3_upload(&u->job, &again), QM_S3_OK) << key << " " << again.last_http;
      EXPECT_TRUE(again.resumed) << key;
      EXPECT_EQ(again.parts_uploaded, 0u) << key;
      const auto log = relay.log();
      for (size_t i = sent_before; i < log.size(); i++)
        EXPECT_EQ(log[i].rfind("PUT ", 0), std::string::npos) << key << ": " << log[i];
      EXPECT_FALSE(u->journal_exists()) << key;
      EXPECT_TRUE(s3test::uploads_of(moto, moto.endpoint(), key).empty()) << key;
    }
    EXPECT_EQ(fetched_sha(key), qmtest::sha256sum(u->source)) << key;
  }
}

// A completion the server carried out but whose answer never arrived, with no attempt left and
// the object not yet to be seen (as a run killed before it could look leaves it): the journal
// still describes an unfinished upload. The next run finds the upload gone and takes the object
// as its own by its multipart ETag and size, without sending a part again, even when the object
// shows only on a later look (the server was still finishing). An object of the same size with
// another ETag is not ours: a restart is required and the journal stays.
TEST_F(InteropS3Relay, CompletedButUnrecordedUploadIsConfirmedByItsObject) {
  for (bool replaced : {false, true}) {
    const std::string key = replaced ? "replaced.bin" : "finished.bin";
    auto u = job(key);
    std::string data = qmtest::random_bytes(11 * MiB, replaced ? 28 : 27);
    u->make(data);
    u->job.max_attempts = 1;
    relay.cue("POST", "uploadId=", S3Relay::Act::drop);
    relay.cue("HEAD", "", S3Relay::Act::not_found, 6, false);
    qm_s3_result r;
    ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_RETRY_EXHAUSTED) << key;
    ASSERT_TRUE(u->journal_exists()) << key;
    ASSERT_TRUE(uploads(key).empty()) << key;
    // Another client's object of the same size replaces ours, or ours shows late.
    const std::string other = u->dir / "other";
    if (replaced) {
      std::string bytes = data;
      bytes[0] ^= 1;
      qmtest::write_file(other, bytes, 0600);
      ASSERT_EQ(moto.aws({"s3api", "put-object", "--bucket", "bucket", "--key", key, "--body",
                          other}).status, 0);
    } else {
      relay.cue("HEAD", "", S3Relay::Act::not_found, 1, false);  // not there yet
    }
    const size_t sent_before = relay.log().size();
    u->job.max_attempts = 0;
    const qm_s3_status st = qm_s3_upload(&u->job, &r);
    EXPECT_TRUE(r.resumed) << key;
    EXPECT_EQ(r.parts_uploaded, 0u) << key;
    const auto log = relay.log();
    for (size_t i = sent_before; i < log.size(); i++)
      EXPECT_EQ(log[i].rfind("PUT ", 0), std::string::npos) << key << ": " << log[i];
    if (replaced) {
      EXPECT_EQ(st, QM_S3_RESTART_REQUIRED) << key;
      EXPECT_TRUE(u->journal_exists()) << key;
      EXPECT_EQ(r.etag[0], 0) << key;
      EXPECT_EQ(fetched_sha(key), qmtest::sha256sum(other)) << key;
    } else {
      EXPECT_EQ(st, QM_S3_OK) << key << " " << r.last_http;
      EXPECT_FALSE(u->journal_exists()) << key;
      EXPECT_EQ(std::string(r.etag), s3test::multipart_etag(data, 5 * MiB)) << key;
      EXPECT_EQ(fetched_sha(key), qmtest::sha256sum(u->source)) << key;
    }
  }
}

TEST_F(InteropS3Relay, OtherClientsUploadsSurviveCrashResumeAndCancel) {
  const std::string key = "shared.bin";
  std::string before = foreign_upload(key);  // exists before our intent
  auto u = job(key);
  u->make(qmtest::random_bytes(12 * MiB, 23));
  u->job.timeout_s = 5;
  u->job.max_attempts = 1;
  // A lost initiation answer, no attempt left, and the clean-up walk failing too: the run ends
  // with the intent journalled and an orphan on the server, as a crash would leave them.
  relay.cue("POST", "uploads", S3Relay::Act::drop);
  relay.cue("GET", "uploads", S3Relay::Act::internal_error, 1, false, 1);
  qm_s3_result r;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_RETRY_EXHAUSTED);
  ASSERT_TRUE(u->journal_exists());
  ASSERT_EQ(uploads(key).size(), 2u);
  relay.advance(60);
  std::string during = foreign_upload(key);  // after our intent, while ours is stopped

  // Resume: our orphan goes, the other client's uploads stay; then pause after part 1.
  u->job.max_attempts = 0;
  u->job.on_part = [](void* ctx, uint32_t) { static_cast<std::atomic<uint8_t>*>(ctx)->store(1); };
  u->job.hook_ctx = &u->pause;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_PAUSED);
  EXPECT_EQ(r.orphans_aborted, 1u);
  auto ids = uploads(key);
  EXPECT_EQ(ids.size(), 3u);
  relay.advance(60);
  std::string paused = foreign_upload(key);

  // Cancel: our upload goes, theirs stay with their parts.
  u->pause = 0;
  u->cancel = 1;
  EXPECT_EQ(qm_s3_upload(&u->job, &r), QM_S3_CANCELLED);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.orphans_aborted, 0u);
  EXPECT_FALSE(u->journal_exists());
  ids = uploads(key);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> theirs = {before, during, paused};
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ids, theirs);
  for (auto& id : theirs) EXPECT_EQ(parts_of(key, id), 1) << id;
}

}  // namespace

namespace {

// Keys moto cannot check signatures for ('/', '+', '%', non-ASCII) against a moto without
// signature checks: a 1,024-byte key of them uploads whole.
TEST(InteropS3OddKeys, LongNonAsciiKey) {
  qmtest::Moto moto;
  qmtest::MotoConfig cfg;
  cfg.auth = false;
  QM_REQUIRE(moto.start(cfg), moto.why());
  std::string key;
  while (key.size() < 1024) key += "d\xc3\xa9/+% ~";
  key.resize(1024);
  s3test::UploadJob u(moto.endpoint(), "AKIDANY", "anysecret", key, moto.ca_file());
  std::string data = qmtest::random_bytes(6 * MiB, 50);
  u.make(data);
  qm_s3_result r;
  ASSERT_EQ(qm_s3_upload(&u.job, &r), QM_S3_OK) << r.last_http;
  EXPECT_EQ(std::string(r.etag), s3test::multipart_etag(data, 5 * MiB));
  qmtest::TempDir d;
  auto g = moto.aws({"s3api", "get-object", "--bucket", "bucket", "--key", key, d / "out"});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(qmtest::sha256sum(d / "out"), qmtest::sha256sum(u.source));
}

}  // namespace
