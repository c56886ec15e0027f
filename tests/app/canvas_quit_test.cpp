// Quitting and closing the window while a download (slow nginx) and an upload (moto_server)
// run: the upload pauses with its journal, the download is cancelled, and the answer comes
// only after both workers sent their final messages.
#include <net/if.h>
#include <string.h>

#include "app/worker_support.h"  // tests/app
#include "canvas_fixture.h"
#include "common/moto.h"
#include "common/nginx.h"
#include "common/s3_relay.h"
#include "loopback_link.h"

using namespace qmtest;

namespace {

// Runs real download and upload workers against local servers and checks how the canvas shuts down
// around them. The fixture starts the workers by hand and stores their handles in the canvas, as
// if the user had started them there. Worker news travels through the notify thunk into the main
// queue and is handled on the test thread when pump drains it, so a test can inspect the canvas
// between asking to quit and getting the answer.
constexpr uint64_t MiB = 1 << 20;

class InteropCanvasQuit : public CanvasTest {
 protected:
  void SetUp() override {
    QM_REQUIRE(!which("nginx").empty(), "nginx");
    CanvasTest::SetUp();
    ASSERT_TRUE(nginx_.start()) << nginx_.why();
    write_file(nginx_.root() + "/big.bin", random_bytes(4 * MiB, 5));
    MotoConfig mc;
    mc.https = false;
    ASSERT_TRUE(moto_.start(mc)) << moto_.why();
    ASSERT_TRUE(relay_.start(moto_.port()));
  }

  void startDownload() {
    qm_foreground_v2_config cfg{};
    cfg.schema_version = 2;
    cfg.timeout_ms = 120000;
    cfg.max_range_count = 65536;
    cfg.max_active_ranges = 1;
    cfg.path_count = 1;
    snprintf(cfg.paths[0].interface, sizeof cfg.paths[0].interface, "lo");
    // The largest value keeps the budget from ending the 4 MiB transfer before the test cancels
    // it.
    cfg.paths[0].body_budget_bytes = UINT64_MAX;
    cfg.max_object_bytes = 1ull << 32;
    cfg.body_budget_bytes = UINT64_MAX;
    qm_foreground_request r{};
    snprintf(r.url, sizeof r.url, "%s", nginx_.url("/slow/big.bin").c_str());
    snprintf(r.destination, sizeof r.destination, "%s", (out_ / "big.bin").c_str());
    snprintf(r.ca_file, sizeof r.ca_file, "%s", nginx_.ca_file().c_str());
    // The worker receives only the raw pointer, so the canvas has to own the context for as long
    // as the worker may send messages.
    c().notifyContext = c().makeNotify(0);
    ASSERT_EQ(0, qm_gui_worker_start_auto(&cfg, &r, nullptr, Canvas::notifyThunk,
                                          c().notifyContext.get(), &c().worker));
    // The worker was started directly, not through the canvas, so the running flag is set by hand
    // to match.
    c().download.running = true;
  }

  void startUpload() {
    // With 5 MiB parts this makes ten parts, nine full ones and a last one of 3 MiB, so an upload
    // that has just begun to report progress still has most of its work ahead.
    data_ = random_bytes(48 * MiB, 6);
    write_file(out_ / "source.bin", data_, 0600);
    write_file(out_ / "creds",
               "access_key=" + moto_.access_key() + "\nsecret_key=" + moto_.secret_key() + "\n", 0600);
    journal_dir_ = out_ / "journal";
    creds_ = out_ / "creds";
    qm_upload_request r{};
    snprintf(r.source, sizeof r.source, "%s", (out_ / "source.bin").c_str());
    snprintf(r.endpoint, sizeof r.endpoint, "%s", relay_.endpoint().c_str());
    snprintf(r.region, sizeof r.region, "us-east-1");
    snprintf(r.bucket, sizeof r.bucket, "bucket");
    snprintf(r.key, sizeof r.key, "quit.bin");
    snprintf(r.profile, sizeof r.profile, "work");
    r.part_size = 5 * MiB;
    // This path and the credentials path go in as pointers, unlike the fields copied into arrays
    // above. Keeping both strings in fixture members keeps the pointers valid after this function
    // returns.
    r.journal_dir = journal_dir_.c_str();
    r.credentials_file = creds_.c_str();
    r.retry_base_ms = 10;
    r.max_attempts = 2;
    r.timeout_s = 20;
    c().upNotify = c().makeNotify(1);
    ASSERT_TRUE(qm_gui_upload_worker_start(&r, Canvas::notifyThunk, c().upNotify.get(),
                                           &c().upWorker));
    qm_gui_upload_started(&c().upload, false);
  }

  // Drains the main queue until `done` holds.
  bool pump(const std::function<bool()>& done, double seconds) {
    // Draining comes before the check in each round, because the canvas learns of worker progress
    // only through tasks run here on the test thread.
    return apptest::wait_until([&] {
      queue_->drain();
      return done();
    }, seconds);
  }

  // TearDown releases canvas_ before these members are destroyed, so the servers and the output
  // folder are still there while running workers are stopped.
  apptest::LoopbackLink lo_;
  Nginx nginx_;
  Moto moto_;
  S3Relay relay_;
  TempDir out_;
  std::string data_, journal_dir_, creds_;
};

}  // namespace

TEST_F(InteropCanvasQuit, QuitPausesTheUploadCancelsTheDownloadAndWaitsForBoth) {
  startDownload();
  startUpload();
  // Both transfers must be under way first: without uploaded bytes the pause would have no
  // progress to keep, and without a snapshot the download might not have begun.
  ASSERT_TRUE(pump([&] { return c().download.have_snapshot && c().upload.done > 0; }, 30));
  EXPECT_EQ(c().shouldTerminate(), qm_terminate_reply::later);
  EXPECT_TRUE(c().terminating);
  EXPECT_TRUE(c().closing);
  // No answer while either worker is still there (both may end within one drain of the queue).
  bool early = false;
  ASSERT_TRUE(pump([&] {
    if (host_.replies > 0 && (c().worker || c().upWorker)) early = true;
    return host_.replies > 0;
  }, 60));
  EXPECT_FALSE(early);
  EXPECT_EQ(host_.replies, 1);
  EXPECT_EQ(c().worker, nullptr);
  EXPECT_EQ(c().upWorker, nullptr);
  EXPECT_EQ(c().upload.outcome, QM_UPLOAD_PAUSED);
  EXPECT_TRUE(c().upload.journal_kept);
  EXPECT_EQ(c().download.latest.state, QM_FG_CANCELLED);
  EXPECT_EQ(host_.stops, 0) << "a quit ends through the terminate path";
  EXPECT_FALSE(qmtest::dir_entries(out_.path()).count("big.bin")) << "no half file published";
}

TEST_F(InteropCanvasQuit, CloseDuringADownloadStopsTheLoopAfterItsLastMessage) {
  startDownload();
  ASSERT_TRUE(pump([&] { return c().download.have_snapshot; }, 30));
  // False means the window may not go yet. The stop count stays 0 here because the worker's last
  // message has not been drained.
  EXPECT_FALSE(c().requestClose());
  EXPECT_EQ(host_.stops, 0);
  ASSERT_TRUE(pump([&] { return host_.stops > 0; }, 10));
  EXPECT_EQ(c().worker, nullptr);
  EXPECT_EQ(c().download.latest.state, QM_FG_CANCELLED);
  EXPECT_EQ(host_.replies, 0);
}

TEST_F(InteropCanvasQuit, QuitWhileInstallingIsRefused) {
  startDownload();
  // The flag alone decides the refusal, even with a download running, and closing must stay false
  // so that the canvas carries on as before.
  c().installing = true;
  EXPECT_EQ(c().shouldTerminate(), qm_terminate_reply::cancel);
  EXPECT_FALSE(c().closing);
  c().installing = false;
  // Destroying the canvas with the download running cancels and joins it.
  canvas_.reset();
}
