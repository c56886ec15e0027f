// The upload worker against moto_server (complete, pause and resume, cancel, refused keys),
// against scripted servers (a 500 answer, no request at all when no keys or no journal) and a
// closed port; its argument checks and the status-to-outcome table.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "app/gui_worker.h"
#include "app/worker_support.h"  // tests/app
#include "common/moto.h"
#include "common/s3_relay.h"
#include "common/scripted_http.h"
#include "common/support.h"
#include "platform/keyring.h"
#include "s3/s3.h"

using namespace qmtest;
using apptest::Notes;
using apptest::wait_until;

namespace {

// Runs GUI upload workers from start to final message and checks the outcome they report. A Job
// builds a request and its files, run() or an Interrupter starts a worker on it, waits up to 120 s
// for the finished message and destroys the worker, and the tests compare outcome, HTTP status and
// journal flag. The Interop tests share one Moto and one relay, so their object keys differ from
// test to test. The fake keyring is set for the whole process, so a test that installs it has to
// take it out again.
constexpr uint64_t MiB = 1 << 20;

// A request for `endpoint` with its own source file, journal folder and credentials file.
struct Job {
  TempDir dir;
  // journal_dir and credentials_file in here point into the strings below, so a Job must stay in
  // place, neither copied nor moved, while its request is in use.
  qm_upload_request r{};
  std::string creds_path, journal_dir, data;

  // Keys without '/': a listing whose prefix holds one is refused by moto behind the relay
  // (403), which the S3 layer's own tests do not cover yet.
  Job(const std::string& endpoint, size_t size, const std::string& key = "obj-one.bin") {
    // Kept in memory as well, so that a test can compare the object it fetches with what was sent.
    data = random_bytes(size, 11);
    write_file(dir / "source.bin", data, 0600);
    // Only the path is chosen here; the Job does not create the folder, so a request that was
    // never run has no journal.
    journal_dir = dir / "state";
    snprintf(r.source, sizeof r.source, "%s", (dir / "source.bin").c_str());
    snprintf(r.endpoint, sizeof r.endpoint, "%s", endpoint.c_str());
    snprintf(r.region, sizeof r.region, "us-east-1");
    snprintf(r.bucket, sizeof r.bucket, "bucket");
    snprintf(r.key, sizeof r.key, "%s", key.c_str());
    snprintf(r.profile, sizeof r.profile, "work");
    // S3 takes no smaller part than 5 MiB except the last one: 7 MiB + 3 bytes go out as 5 MiB and
    // 2 MiB + 3.
    r.part_size = 5 * MiB;
    r.journal_dir = journal_dir.c_str();
    // Two attempts with a 10 ms base delay keep the runs that are meant to fail short.
    r.retry_base_ms = 10;
    r.max_attempts = 2;
    r.timeout_s = 20;
  }
  // Until this is called credentials_file stays null and the worker looks for the keys in the
  // keyring, under the profile "work".
  void use_keys(const std::string& access, const std::string& secret) {
    creds_path = dir / "creds";
    write_file(creds_path, "access_key=" + access + "\nsecret_key=" + secret + "\n", 0600);
    r.credentials_file = creds_path.c_str();
  }
};

// Runs the request to its final message.
qm_gui_upload_worker_message run(const qm_upload_request& r, Notes* notes = nullptr,
                                 qm_gui_upload_worker** keep = nullptr) {
  qm_gui_upload_worker* w = nullptr;
  qm_gui_upload_worker_message m{};
  EXPECT_TRUE(qm_gui_upload_worker_start(&r, notes ? Notes::fn : nullptr, notes, &w));
  // After a failed start the caller gets the zeroed message, so its own checks still run without a
  // worker to touch.
  if (!w) return m;
  if (keep) *keep = w;
  EXPECT_TRUE(wait_until([&] { return qm_gui_upload_worker_finished(w); }, 120));
  // One take is enough: progress messages that nobody took do not stand in front of the final one.
  // A notify function used with run() must leave the message for this call.
  EXPECT_TRUE(qm_gui_upload_worker_take(w, &m));
  EXPECT_TRUE(m.finished);
  if (keep) *keep = nullptr;
  qm_gui_upload_worker_destroy(&w);
  // Destroy takes the address of the pointer and clears it.
  EXPECT_EQ(nullptr, w);
  return m;
}

class InteropGuiUploadWorker : public ::testing::Test {
 protected:
  // Runs once for the whole suite. On failure both pointers end up null and each test then fails
  // in SetUp with the reason.
  static void SetUpTestSuite() {
    moto = new Moto();
    MotoConfig c;
    c.https = false;  // the worker trusts the system's store only; loopback may speak HTTP
    relay = new S3Relay();
    if (!moto->start(c) || !relay->start(moto->port())) {
      // The reason has to be copied before moto is deleted.
      why = moto->why();
      delete relay;
      delete moto;
      moto = nullptr;
      relay = nullptr;
    }
  }
  static void TearDownTestSuite() {
    // The relay forwards to moto's port, so it goes first. After a failed start both are null and
    // the deletes do nothing.
    delete relay;
    delete moto;
    moto = nullptr;
    relay = nullptr;
  }
  // Moto's answers carry a fixed Date; the relay gives them a real clock.
  static std::string endpoint() { return relay->endpoint(); }
  // A fatal failure in SetUp keeps the test body from running, so the tests can use moto and relay
  // unchecked.
  void SetUp() override { ASSERT_NE(nullptr, moto) << why; }
  // Downloads with the aws command line instead of the code under test; the bytes are read before
  // the temporary folder goes out of scope.
  std::string fetch(const std::string& key) {
    TempDir d;
    RunResult r = moto->aws({"s3", "cp", "s3://bucket/" + key, d / "got"});
    EXPECT_EQ(0, r.status) << r.err;
    return read_file(d / "got");
  }
  static Moto* moto;
  static S3Relay* relay;
  static std::string why;
};
Moto* InteropGuiUploadWorker::moto = nullptr;
S3Relay* InteropGuiUploadWorker::relay = nullptr;
std::string InteropGuiUploadWorker::why;

}  // namespace

// Each row gives a status and an HTTP code, then the outcome and the reported code, for an upload
// and for a removal. The HTTP code can decide the outcome: exhausted retries give 5 with 403, 13
// with 500 and 8 with 0. Success is 1 for an upload but 3 for a removal, and a local I/O error
// keeps its 200 only for the upload. The statuses 99 and -1 stand for values outside the enum,
// which fall to 13.
TEST(GuiUploadOutcome, StatusTable) {
  struct Case {
    int status;
    int64_t h;
    int32_t upload, remove;
    int64_t http_upload, http_remove;
  };
  const Case cases[] = {
      {QM_S3_OK, 200, 1, 3, 200, 200},
      {QM_S3_INVALID, 0, 11, 11, 0, 0},
      {QM_S3_IO, 200, 12, 12, 200, 0},
      {QM_S3_NOMEM, 200, 12, 12, 200, 0},
      {QM_S3_HTTP, 403, 5, 5, 403, 403},
      {QM_S3_HTTP, 401, 5, 5, 401, 401},
      {QM_S3_HTTP, 404, 13, 13, 404, 404},
      {QM_S3_RETRY_EXHAUSTED, 403, 5, 5, 403, 403},
      {QM_S3_RETRY_EXHAUSTED, 500, 13, 13, 500, 500},
      {QM_S3_RETRY_EXHAUSTED, 0, 8, 8, 0, 0},
      {QM_S3_BUDGET, 200, 4, 4, 200, 200},
      {QM_S3_CANCELLED, 204, 3, 3, 204, 204},
      {QM_S3_SOURCE_CHANGED, 200, 9, 9, 200, 200},
      {QM_S3_RESTART_REQUIRED, 404, 13, 13, 404, 404},
      {QM_S3_PROTOCOL, 200, 13, 13, 200, 200},
      {QM_S3_BUSY, 0, 10, 10, 0, 0},
      {QM_S3_PAUSED, 200, 2, 2, 200, 200},
      {99, 200, 13, 13, 200, 200},
      {-1, 0, 13, 13, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << " http " << c.h);
    // No row expects -1, so a call that leaves the value unwritten is noticed.
    int64_t http = -1;
    EXPECT_EQ(c.upload, qm_gui_upload_outcome_for(c.status, c.h, false, &http));
    EXPECT_EQ(c.http_upload, http);
    EXPECT_EQ(c.remove, qm_gui_upload_outcome_for(c.status, c.h, true, &http));
    EXPECT_EQ(c.http_remove, http);
  }
}

TEST(GuiUploadWorker, StartChecksItsArguments) {
  qm_upload_request r{};
  // Never dereferenced; a value other than null tells "left alone" from "set to null".
  qm_gui_upload_worker* w = reinterpret_cast<qm_gui_upload_worker*>(0x1);
  EXPECT_FALSE(qm_gui_upload_worker_start(nullptr, nullptr, nullptr, &w));
  EXPECT_EQ(reinterpret_cast<qm_gui_upload_worker*>(0x1), w);  // untouched
  EXPECT_FALSE(qm_gui_upload_worker_start(&r, nullptr, nullptr, nullptr));
  // Too long for the worker, as is the 4096 character path below. The service and the journal
  // folder go back to null before the next field is tried, so an earlier one cannot cause the
  // later refusal.
  std::string service(128, 's');
  r.keychain_service = service.c_str();
  EXPECT_FALSE(qm_gui_upload_worker_start(&r, nullptr, nullptr, &w));
  // Unlike the null request above, a request refused for its contents clears the output pointer.
  EXPECT_EQ(nullptr, w);
  r.keychain_service = nullptr;
  std::string path(4096, 'p');
  r.journal_dir = path.c_str();
  EXPECT_FALSE(qm_gui_upload_worker_start(&r, nullptr, nullptr, &w));
  r.journal_dir = nullptr;
  r.credentials_file = path.c_str();
  EXPECT_FALSE(qm_gui_upload_worker_start(&r, nullptr, nullptr, &w));
  EXPECT_EQ(nullptr, w);
  EXPECT_FALSE(qm_gui_upload_worker_finished(nullptr));
  EXPECT_FALSE(qm_gui_upload_worker_take(nullptr, nullptr));
  // These calls have no result to check: the test passes when they return with a null worker, or
  // with a pointer to null.
  qm_gui_upload_worker_stop(nullptr);
  qm_gui_upload_worker_cancel(nullptr);
  qm_gui_upload_worker_destroy(nullptr);
  qm_gui_upload_worker* none = nullptr;
  qm_gui_upload_worker_destroy(&none);
}

// Outcomes decided before any request: nothing reaches the server.
TEST(GuiUploadWorker, NoRequestWithoutJournalOrKeys) {
  ScriptedHttp server;
  ASSERT_TRUE(server.start([](const HttpRequest&) { return HttpReply{}; }));
  // Emptied before it is installed, so keys stored by another test cannot be found here.
  qm::platform::keyring_fake_reset();
  qm_platform_set_keyring(qm::platform::keyring_fake());

  Job remove(server.endpoint(), 1000);
  remove.r.delete_upload = true;
  // With keys present, the absent journal is the only thing left to stop the removal.
  remove.use_keys("AKIDEXAMPLE", "secret");
  qm_gui_upload_worker_message m = run(remove.r);
  EXPECT_EQ(QM_UPLOAD_NO_JOURNAL, m.outcome);
  EXPECT_EQ(0, m.http);
  EXPECT_FALSE(m.journal_kept);

  Job missing(server.endpoint(), 1000);  // profile "work" is not in the keyring
  Notes notes;
  m = run(missing.r, &notes);
  EXPECT_EQ(QM_UPLOAD_NO_KEYS, m.outcome);
  EXPECT_EQ(1, notes.count.load());
  // The final message is also the first one: no progress was announced before it.
  EXPECT_EQ(1u, m.sequence);

  Job bad_file(server.endpoint(), 1000);
  // The file exists but both values are empty, which counts as having no keys.
  bad_file.use_keys("", "");
  EXPECT_EQ(QM_UPLOAD_NO_KEYS, run(bad_file.r).outcome);

  // The same request as before now ends differently: a keyring that refuses access is told apart
  // from one without the entry.
  qm::platform::keyring_fake_fail(qm::platform::keyring_status::denied);
  EXPECT_EQ(QM_UPLOAD_KEYRING_DENIED, run(missing.r).outcome);
  qm::platform::keyring_fake_reset();
  qm_platform_set_keyring(nullptr);
  EXPECT_TRUE(server.requests().empty());
}

TEST(GuiUploadWorker, ServerErrorAndClosedPort) {
  ScriptedHttp server;
  ASSERT_TRUE(server.start([](const HttpRequest&) {
    HttpReply r;
    r.status = 500;
    r.body = "<Error><Code>InternalError</Code></Error>";
    return r;
  }));
  Job failing(server.endpoint(), 1000);
  // Keys are needed to get as far as a request; without them the run would end before the 500.
  failing.use_keys("AKIDEXAMPLE", "secret");
  qm_gui_upload_worker_message m = run(failing.r);
  EXPECT_EQ(QM_UPLOAD_SERVER_ERROR, m.outcome);
  EXPECT_EQ(500, m.http);
  EXPECT_FALSE(server.requests().empty());

  // Nothing listens on a port just reported free, so the connection fails and there is no HTTP
  // status to report.
  Job closed("http://127.0.0.1:" + std::to_string(free_port()), 1000);
  closed.use_keys("AKIDEXAMPLE", "secret");
  m = run(closed.r);
  EXPECT_EQ(QM_UPLOAD_UNREACHABLE, m.outcome);
  EXPECT_EQ(0, m.http);
}

TEST_F(InteropGuiUploadWorker, CompleteFromTheKeyring) {
  qm::platform::keyring_fake_reset();
  qm_platform_set_keyring(qm::platform::keyring_fake());
  qm_s3_creds creds{};
  snprintf(creds.access_key, sizeof creds.access_key, "%s", moto->access_key().c_str());
  snprintf(creds.secret_key, sizeof creds.secret_key, "%s", moto->secret_key().c_str());
  // Must match the Job, which leaves keychain_service null and names the profile "work".
  ASSERT_EQ(QM_S3_STORE_OK, qm_s3_store_set(nullptr, "work", &creds));
  qm_s3_creds_wipe(&creds);

  Job job(endpoint(), 7 * MiB + 3, "obj-complete.bin");
  Notes notes;
  qm_gui_upload_worker_message m = run(job.r, &notes);
  qm_platform_set_keyring(nullptr);
  EXPECT_EQ(QM_UPLOAD_COMPLETE, m.outcome);
  EXPECT_EQ(200, m.http);
  EXPECT_FALSE(m.journal_kept);
  EXPECT_FALSE(m.resumed);
  EXPECT_GE(notes.count.load(), 2);  // progress, then the final message
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(fetch("obj-complete.bin") == job.data);
}

// Stops (or cancels) a run from the worker's own thread once the first part is acknowledged;
// the notify function takes every message, so the test reads them from here.
struct Interrupter {
  // Set by the test's thread and read by the worker's thread in fn.
  std::atomic<qm_gui_upload_worker*> worker{nullptr};
  bool cancel = false;
  // Guards last and first_done, which both threads use.
  std::mutex mu;
  qm_gui_upload_worker_message last{};
  uint64_t first_done = 0;
  static void fn(void* context) {
    auto* i = static_cast<Interrupter*>(context);
    qm_gui_upload_worker* w = i->worker.load();
    qm_gui_upload_worker_message m;
    if (!w || !qm_gui_upload_worker_take(w, &m)) return;
    std::lock_guard lock(i->mu);
    i->last = m;
    // first_done is still 0 only until the first acknowledged bytes, so the stop or cancel is sent
    // once, however many progress messages follow.
    if (m.has_progress && m.done > 0 && i->first_done == 0) {
      i->first_done = m.done;
      i->cancel ? qm_gui_upload_worker_cancel(w) : qm_gui_upload_worker_stop(w);
    }
  }
  qm_gui_upload_worker_message run(const qm_upload_request& r) {
    qm_gui_upload_worker* w = nullptr;
    {
      std::lock_guard lock(mu);  // the first message waits until the worker is known
      EXPECT_TRUE(qm_gui_upload_worker_start(&r, fn, this, &w));
      worker = w;
    }
    // fn has already taken the messages, so the end is read from last and not from the worker.
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(mu);
      return last.finished;
    }, 120));
    // Called without the lock, because a notification still running in fn needs mu to return.
    qm_gui_upload_worker_destroy(&w);
    std::lock_guard lock(mu);
    return last;
  }
};

TEST_F(InteropGuiUploadWorker, PauseResumeAndCancel) {
  // Four parts, three of 5 MiB and one of 1 MiB + 1 byte, so work is left when the first one is
  // acknowledged.
  Job paused(endpoint(), 16 * MiB + 1, "obj-paused.bin");
  paused.use_keys(moto->access_key(), moto->secret_key());
  Interrupter stop;
  qm_gui_upload_worker_message m = stop.run(paused.r);
  EXPECT_GT(stop.first_done, 0u);
  EXPECT_EQ(QM_UPLOAD_PAUSED, m.outcome) << m.http;
  EXPECT_TRUE(m.journal_kept);
  EXPECT_FALSE(m.resumed);

  // The same request with the same journal folder picks up the paused upload; a new Job would have
  // started over.
  m = run(paused.r);
  EXPECT_EQ(QM_UPLOAD_COMPLETE, m.outcome) << m.http;
  EXPECT_TRUE(m.resumed);
  EXPECT_FALSE(m.journal_kept);
  EXPECT_TRUE(fetch("obj-paused.bin") == paused.data);

  // Cancelled once the first part is in: aborted on the server, no journal left.
  Job cancelled(endpoint(), 16 * MiB + 1, "obj-cancelled.bin");
  cancelled.use_keys(moto->access_key(), moto->secret_key());
  Interrupter cancel;
  cancel.cancel = true;
  m = cancel.run(cancelled.r);
  EXPECT_EQ(QM_UPLOAD_DELETED, m.outcome) << m.http;
  EXPECT_FALSE(m.journal_kept);
  RunResult ls = moto->aws({"s3api", "list-multipart-uploads", "--bucket", "bucket"});
  EXPECT_EQ(std::string::npos, ls.out.find("obj-cancelled.bin")) << ls.out;

  // A worker destroyed at once stops and keeps what it reached; deleting then cleans up.
  Job early(endpoint(), 16 * MiB + 1, "obj-early.bin");
  early.use_keys(moto->access_key(), moto->secret_key());
  qm_gui_upload_worker* w = nullptr;
  // No notify function and no wait: the worker may be destroyed before or after it wrote a
  // journal, which is why two outcomes are accepted below.
  ASSERT_TRUE(qm_gui_upload_worker_start(&early.r, nullptr, nullptr, &w));
  qm_gui_upload_worker_destroy(&w);
  EXPECT_EQ(nullptr, w);
  early.r.delete_upload = true;
  m = run(early.r);
  EXPECT_TRUE(m.outcome == QM_UPLOAD_DELETED || m.outcome == QM_UPLOAD_NO_JOURNAL) << m.outcome;
  EXPECT_FALSE(m.journal_kept);
}

TEST_F(InteropGuiUploadWorker, WrongKeysAreRefused) {
  Job job(endpoint(), 1000, "obj-refused.bin");
  // The access key is real and only the secret is wrong, so the refusal comes from checking the
  // signature.
  job.use_keys(moto->access_key(), "not-the-secret");
  qm_gui_upload_worker_message m = run(job.r);
  EXPECT_EQ(QM_UPLOAD_REFUSED, m.outcome);
  EXPECT_EQ(403, m.http);
}
