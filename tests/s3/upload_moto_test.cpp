// Multipart uploads against moto_server over HTTPS with signature checks: whole uploads, pause
// and resume, cancel, abort, budgets, changed sources and a second process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "s3/s3_internal.h"
#include "upload_support.h"

namespace {

using s3test::MiB;
using s3test::UploadJob;

// Runs whole uploads and aborts against one moto server that the suite's tests share, each test on
// keys of its own so that listings and object lookups see only its own work. A test builds an
// UploadJob, writes its source, calls qm_s3_upload or qm_s3_abort, and then checks three views
// against each other: the result struct, the journal file, and what awscli finds on the server.
// Pauses, cancels and faults are set off from the progress and on_part callbacks while the upload
// runs. A flag set that way stays set, so a test clears it before it resumes.
class InteropS3Upload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    moto = new qmtest::Moto();
    if (!moto->start()) {
      // Copied before the delete: SetUp reports it for each test once the server object is gone.
      why = moto->why();
      delete moto;
      moto = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete moto;
    moto = nullptr;
  }
  void SetUp() override { QM_REQUIRE(moto, why); }
  std::unique_ptr<UploadJob> job(const std::string& key) {
    return std::make_unique<UploadJob>(moto->endpoint(), moto->access_key(), moto->secret_key(),
                                       key, moto->ca_file());
  }
  std::vector<std::string> uploads(const std::string& key) {
    return s3test::uploads_of(*moto, moto->endpoint(), key);
  }
  // SHA-256 of the object as awscli fetches it back.
  std::string fetched_sha(const std::string& key) {
    qmtest::TempDir d;
    auto r = moto->aws({"s3api", "get-object", "--bucket", "bucket", "--key", key, d / "out"});
    // The error text takes the place of the hash, so the failed comparison in the test shows what
    // awscli said.
    if (r.status != 0) return "get-object failed: " + r.err;
    return qmtest::sha256sum(d / "out");
  }
  bool object_exists(const std::string& key) {
    return moto->aws({"s3api", "head-object", "--bucket", "bucket", "--key", key}).status == 0;
  }
  static qmtest::Moto* moto;
  static std::string why;
};
qmtest::Moto* InteropS3Upload::moto = nullptr;
std::string InteropS3Upload::why;

TEST_F(InteropS3Upload, WholeFileAndEmptyFile) {
  auto u = job("whole.bin");
  // With parts of 5 MiB this gives 5 MiB, 5 MiB and 2 MiB + 1 byte: three parts, the last one
  // short and of odd length.
  std::string data = qmtest::random_bytes(12 * MiB + 1, 7);
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  std::vector<uint32_t> parts;
  u->make(data);
  u->job.progress = [](void* ctx, uint64_t done, uint64_t total) {
    static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(ctx)->push_back({done, total});
  };
  u->job.progress_ctx = &progress;
  u->job.on_part = [](void* ctx, uint32_t n) { static_cast<std::vector<uint32_t>*>(ctx)->push_back(n); };
  u->job.hook_ctx = &parts;
  qm_s3_result r;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_OK) << r.last_http;
  EXPECT_EQ(r.part_count, 3u);
  EXPECT_EQ(r.parts_uploaded, 3u);
  EXPECT_EQ(r.bytes_sent, data.size());
  EXPECT_EQ(std::string(r.etag), s3test::multipart_etag(data, 5 * MiB));
  EXPECT_EQ(parts, (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(uint64_t(data.size()), uint64_t(data.size())));
  EXPECT_EQ(fetched_sha("whole.bin"), qmtest::sha256sum(u->source));
  EXPECT_FALSE(u->journal_exists());
  EXPECT_TRUE(uploads("whole.bin").empty());

  auto e = job("empty");
  e->make("");
  ASSERT_EQ(qm_s3_upload(&e->job, &r), QM_S3_OK);
  // An empty source still goes up as one part of zero bytes, so its ETag is a multipart one too.
  EXPECT_EQ(r.part_count, 1u);
  EXPECT_EQ(r.bytes_sent, 0u);
  EXPECT_EQ(std::string(r.etag), s3test::multipart_etag("", 5 * MiB));
  auto head = moto->aws({"s3api", "head-object", "--bucket", "bucket", "--key", "empty",
                         "--query", "ContentLength"});
  EXPECT_EQ(head.out, "0\n");
}

// Passed to the progress callbacks as their context, so it has to outlive the upload call. The
// flag is the job's own pause or cancel flag.
struct PauseAt {
  std::atomic<uint8_t>* flag;
  uint64_t after;  // set the flag once this many bytes are done
  std::vector<uint64_t> seen;
};

void pause_cb(void* ctx, uint64_t done, uint64_t) {
  auto* p = static_cast<PauseAt*>(ctx);
  p->seen.push_back(done);
  // Strictly greater: with `after` at 10 MiB a report of exactly two finished parts does not set
  // the flag, the first report from inside part 3 does.
  if (done > p->after) p->flag->store(1);
}

// A monotonic clock that moves a second per reading, so every transfer tick reports progress.
int64_t fast_clock() {
  static std::atomic<int64_t> t{0};
  return t += 1000;
}

TEST_F(InteropS3Upload, PauseInPartThreeAndResume) {
  qm::s3::set_time_hooks(fast_clock, nullptr);
  struct Restore {
    // A destructor, so that the real clock also comes back when an ASSERT leaves the test early.
    ~Restore() { qm::s3::set_time_hooks(nullptr, nullptr); }
  } restore;
  auto u = job("pause.bin");
  // Five parts: four of 5 MiB and one of 2 MiB. Two are done before the pause, which leaves three
  // for the resumed run.
  std::string data = qmtest::random_bytes(22 * MiB, 8);
  u->make(data);
  PauseAt p{&u->pause, 10 * MiB, {}};
  u->job.progress = pause_cb;
  u->job.progress_ctx = &p;
  qm_s3_result r;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_PAUSED);
  EXPECT_EQ(r.parts_uploaded, 2u);
  EXPECT_TRUE(u->journal_exists());
  std::string jtext = qmtest::read_file(u->journal);
  // A finished part has a line with its number and size, here the full 5 MiB. The newline in front
  // ties the match to the start of a line.
  EXPECT_NE(jtext.find("\nP 1 5242880 "), std::string::npos);
  EXPECT_NE(jtext.find("\nP 2 5242880 "), std::string::npos);
  EXPECT_EQ(jtext.find("\nP 3 "), std::string::npos);
  EXPECT_EQ(uploads("pause.bin").size(), 1u);

  u->pause = 0;
  // No byte count is greater than this, so the callback goes on recording but cannot pause the
  // second run.
  p.after = UINT64_MAX;
  p.seen.clear();
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_OK);
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(r.parts_reused, 2u);
  EXPECT_EQ(r.parts_uploaded, 3u);
  ASSERT_GE(p.seen.size(), 2u);
  EXPECT_EQ(p.seen[0], 5 * MiB);  // the two reused parts are reported at once
  EXPECT_EQ(p.seen[1], 10 * MiB);
  EXPECT_EQ(std::string(r.etag), s3test::multipart_etag(data, 5 * MiB));
  EXPECT_EQ(fetched_sha("pause.bin"), qmtest::sha256sum(u->source));
  EXPECT_FALSE(u->journal_exists());
  EXPECT_TRUE(uploads("pause.bin").empty());
}

TEST_F(InteropS3Upload, CancelLeavesNothing) {
  // Any non-zero value of the flag cancels.
  for (uint8_t value : {uint8_t(1), uint8_t(2)}) {
    std::string key = "cancel-" + std::to_string(value);
    auto u = job(key);
    u->make(qmtest::random_bytes(22 * MiB, value));
    PauseAt p{&u->cancel, 10 * MiB, {}};
    u->job.progress = [](void* ctx, uint64_t done, uint64_t) {
      auto* q = static_cast<PauseAt*>(ctx);
      // Here `seen` does not record progress: its first element carries the value to store in the
      // flag, 1 or 2, which a lambda without captures can only get through its context.
      if (done > q->after) q->flag->store(uint8_t(q->seen.empty() ? 1 : q->seen[0]));
    };
    p.seen = {value};
    u->job.progress_ctx = &p;
    qm_s3_result r;
    EXPECT_EQ(qm_s3_upload(&u->job, &r), QM_S3_CANCELLED) << int(value);
    EXPECT_TRUE(r.aborted);
    EXPECT_FALSE(u->journal_exists());
    EXPECT_TRUE(uploads(key).empty());
    EXPECT_FALSE(object_exists(key));
  }
}

TEST_F(InteropS3Upload, AbortAfterPause) {
  auto u = job("abort.bin");
  u->make(qmtest::random_bytes(12 * MiB, 9));
  qm_s3_result r;
  // Without a journal there is nothing to abort and nothing is sent.
  EXPECT_EQ(qm_s3_abort(&u->job, &r), QM_S3_OK);
  EXPECT_FALSE(r.abort_attempted);
  // The pause falls inside part 2, so the server holds an upload in progress with part 1 in it,
  // something real to abort.
  PauseAt p{&u->pause, 5 * MiB, {}};
  u->job.progress = pause_cb;
  u->job.progress_ctx = &p;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_PAUSED);
  ASSERT_EQ(uploads("abort.bin").size(), 1u);
  unlink(u->source.c_str());  // an abort does not need the source
  EXPECT_EQ(qm_s3_abort(&u->job, &r), QM_S3_OK);
  EXPECT_TRUE(r.aborted);
  EXPECT_FALSE(u->journal_exists());
  EXPECT_TRUE(uploads("abort.bin").empty());
}

TEST_F(InteropS3Upload, BudgetStopsAndResumeCountsRestoredBytes) {
  auto u = job("budget.bin");
  std::string data = qmtest::random_bytes(12 * MiB, 10);
  u->make(data);
  // Part 1 fits (5 MiB), part 2 would bring the total to 10 MiB, so the run stops at 5 MiB and
  // does not send a piece of a part.
  u->job.budget_bytes = 7 * MiB;
  qm_s3_result r;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_BUDGET);
  EXPECT_EQ(r.bytes_sent, 5 * MiB);
  EXPECT_TRUE(u->journal_exists());
  // The budget spans both runs: 5 MiB restored and 7 MiB new make 12 MiB, which fits into 13.
  u->job.budget_bytes = 13 * MiB;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_OK);
  EXPECT_EQ(r.bytes_sent, data.size());  // 5 MiB restored from the journal, 7 MiB sent now
  EXPECT_EQ(fetched_sha("budget.bin"), qmtest::sha256sum(u->source));
}

TEST_F(InteropS3Upload, ChangedSource) {
  // Touched between two runs: 8, the journal stays, an abort clears it.
  auto u = job("touched.bin");
  u->make(qmtest::random_bytes(12 * MiB, 11));
  PauseAt p{&u->pause, 5 * MiB, {}};
  u->job.progress = pause_cb;
  u->job.progress_ctx = &p;
  qm_s3_result r;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_PAUSED);
  // Only the times move; size and bytes stay as they were, so the new time alone has to give the
  // change away.
  struct timespec ts[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(utimensat(AT_FDCWD, u->source.c_str(), ts, 0), 0);
  u->pause = 0;
  EXPECT_EQ(qm_s3_upload(&u->job, &r), QM_S3_SOURCE_CHANGED);
  EXPECT_TRUE(u->journal_exists());
  EXPECT_EQ(qm_s3_abort(&u->job, &r), QM_S3_OK);
  EXPECT_FALSE(u->journal_exists());
  EXPECT_TRUE(uploads("touched.bin").empty());

  // An uploaded part changed during the upload, size and time kept: caught before completion,
  // and the upload aborted on the server.
  auto v = job("changed.bin");
  v->make(qmtest::random_bytes(12 * MiB, 12));
  struct Ctx {
    std::string path;
  } ctx{v->source};
  v->job.on_part = [](void* c, uint32_t n) {
    if (n != 2) return;
    auto* x = static_cast<Ctx*>(c);
    struct stat st;
    stat(x->path.c_str(), &st);
    int fd = open(x->path.c_str(), O_WRONLY);
    // Offset 100 lies in part 1, which has already been sent when part 2 is reported.
    ASSERT_EQ(pwrite(fd, "X", 1, 100), 1);
    struct timespec keep[2] = {st.st_atim, st.st_mtim};
    // Has to follow the write, which moves the modification time itself. With the old times back,
    // only the content can show the change.
    futimens(fd, keep);
    close(fd);
  };
  v->job.hook_ctx = &ctx;
  EXPECT_EQ(qm_s3_upload(&v->job, &r), QM_S3_SOURCE_CHANGED);
  EXPECT_TRUE(r.aborted);
  EXPECT_FALSE(v->journal_exists());
  EXPECT_TRUE(uploads("changed.bin").empty());
  EXPECT_FALSE(object_exists("changed.bin"));
}

TEST_F(InteropS3Upload, SecondProcessBusyAndWrongSecret) {
  auto u = job("busy.bin");
  u->make(qmtest::random_bytes(12 * MiB, 13));
  PauseAt p{&u->pause, 5 * MiB, {}};
  u->job.progress = pause_cb;
  u->job.progress_ctx = &p;
  qm_s3_result r;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_PAUSED);
  u->pause = 0;
  // Another holder of the journal's lock (a lock per open file, as another process has).
  int fd = open(u->journal.c_str(), O_RDONLY);
  // flock locks belong to the open file, not the process, so this second open conflicts with the
  // engine's own even within one process.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(qm_s3_upload(&u->job, &r), QM_S3_BUSY);
  EXPECT_EQ(qm_s3_abort(&u->job, &r), QM_S3_BUSY);
  // Closing the only descriptor of this open file drops the lock, and the same abort then goes
  // through.
  close(fd);
  EXPECT_EQ(qm_s3_abort(&u->job, &r), QM_S3_OK);

  auto w = job("denied.bin");
  // One flipped bit keeps the secret's length but spoils every signature, so the server answers
  // 403.
  w->creds.secret_key[0] ^= 1;
  w->make("small");
  EXPECT_EQ(qm_s3_upload(&w->job, &r), QM_S3_HTTP);
  EXPECT_EQ(r.last_http, 403);
  EXPECT_FALSE(w->journal_exists());
}

// A journal line that cannot be written (a full disk; here a file size limit) keeps the journal
// and the upload on the server for a later run instead of aborting it.
TEST_F(InteropS3Upload, JournalWriteFailureKeepsEverything) {
  auto u = job("fulldisk.bin");
  std::string data = qmtest::random_bytes(12 * MiB, 14);
  u->make(data);
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error that the engine can report.
  signal(SIGXFSZ, SIG_IGN);
  struct Ctx {
    std::string journal;
  } ctx{u->journal};
  u->job.on_part = [](void* c, uint32_t n) {
    if (n != 1) return;
    struct stat st;
    stat(static_cast<Ctx*>(c)->journal.c_str(), &st);
    struct rlimit lim = {rlim_t(st.st_size + 1), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &lim);  // the P line of part 1 tears after one byte
  };
  u->job.hook_ctx = &ctx;
  qm_s3_result r;
  qm_s3_status st = qm_s3_upload(&u->job, &r);
  // Undone before the first assertion: an ASSERT that returned early would leave the limit on this
  // process, and the awscli children would inherit it.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  ASSERT_EQ(st, QM_S3_IO);
  EXPECT_FALSE(r.abort_attempted);
  EXPECT_TRUE(u->journal_exists());
  EXPECT_EQ(uploads("fulldisk.bin").size(), 1u);
  // Otherwise the second run would lower the limit again at part 1 and fail in the same way.
  u->job.on_part = nullptr;
  ASSERT_EQ(qm_s3_upload(&u->job, &r), QM_S3_OK);
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(r.parts_uploaded, 3u);  // part 1 was never journalled: sent again
  EXPECT_EQ(fetched_sha("fulldisk.bin"), qmtest::sha256sum(u->source));
  EXPECT_TRUE(uploads("fulldisk.bin").empty());
}

}  // namespace
