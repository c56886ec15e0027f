// The download and upload tabs end to end from the canvas's models: web downloads from nginx
// over HTTPS with a CA made at test time, a torrent from a libtorrent seed, cancel and quit
// during a download, and an S3 upload to moto_server with its keys in gnome-keyring (saved,
// started, stopped, resumed, completed, deleted), including a notification storm.
#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "app/canvas_fixture.h"    // tests/app
#include "app/loopback_link.h"     // tests/app
#include "app/transfer_glue.h"
#include "app/transfer_support.h"  // tests/app
#include "common/keyring.h"
#include "common/lt_swarm.h"
#include "common/moto.h"
#include "common/nginx.h"
#include "common/s3_relay.h"
#include "common/support.h"
#include "common/torrent_peers.h"
#include "download/foreground_seams.h"

using namespace qmtest;
using apptest::pump;

namespace {

// The window shows only physical links; these downloads run over loopback, so the download
// view gets one row, "lo", and torrents reach only the test's own peer.
struct LoopbackRow : apptest::LoopbackLink {
  static uint16_t& peer_port() {
    static uint16_t port = 0;
    return port;
  }
  static void tune(qm_torrent_config* c) {
    c->no_trackers = c->no_dht = c->no_pex = 1;
    if (peer_port()) {
      c->peer_count = 1;
      snprintf(c->peers[0], sizeof c->peers[0], "127.0.0.1:%u", peer_port());
    }
  }
  LoopbackRow() { qm_gui_worker_set_torrent_tuner(tune); }
  ~LoopbackRow() {
    qm_gui_worker_set_torrent_tuner(nullptr);
    qm_app_set_download_ca(nullptr);
    peer_port() = 0;
  }
  static void into(qm_gui_download& d) {
    d.count = 1;
    memset(&d.paths[0], 0, sizeof d.paths[0]);
    qm_observation o;
    observe(nullptr, &o);
    d.paths[0].path = o.paths[0];
    d.paths[0].selected = true;
  }
};

class InteropCanvasDownload : public CanvasTest {
 protected:
  void start(const std::string& url, const std::string& dest) {
    LoopbackRow::into(c().download);
    snprintf(c().download.url, sizeof c().download.url, "%s", url.c_str());
    snprintf(c().download.destination, sizeof c().download.destination, "%s", dest.c_str());
    c().downloadCommand(QM_DL_START);
  }
  bool finish(double seconds) {
    return pump(*queue_, [&] { return !c().download.running && !c().worker; }, seconds);
  }
};

TEST_F(InteropCanvasDownload, WebLinkLandsInTheFolderAndMagnetKeepsIt) {
  QM_REQUIRE(!which("nginx").empty(), "nginx");
  LoopbackRow lo;
  Nginx nginx;
  ASSERT_TRUE(nginx.start()) << nginx.why();
  std::string body = random_bytes(2 * 1024 * 1024 + 77, 9);
  mkdir((nginx.root() + "/a").c_str(), 0755);
  write_file(nginx.root() + "/a/b.iso", body);
  qm_app_set_download_ca(nginx.ca_file().c_str());
  ASSERT_EQ(0, nginx.url("/a/b.iso").rfind("https://", 0));

  for (const char* tail : {"", "/"}) {
    SCOPED_TRACE(tail);
    TempDir out;
    start(nginx.url("/a/b.iso?q=1"), out.path() + tail);
    EXPECT_EQ(0, c().download.error);
    EXPECT_TRUE(c().download.running);
    EXPECT_EQ(out / "b.iso", std::string(c().download.destination));
    ASSERT_TRUE(finish(60));
    EXPECT_EQ(0, c().download.error);
    EXPECT_EQ(QM_FG_SUCCEEDED, c().download.latest.state);
    EXPECT_TRUE(body == read_file(out / "b.iso"));
    EXPECT_EQ(nullptr, c().notifyContext);
  }

  TempDir out;
  start("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", out.path());
  EXPECT_EQ(out.path(), std::string(c().download.destination));
  c().downloadCommand(QM_DL_STOP);
  ASSERT_TRUE(finish(30));
}

TEST_F(InteropCanvasDownload, CancelShowsCancelledAndDuringAQuitCompletesTheQuit) {
  QM_REQUIRE(!which("nginx").empty(), "nginx");
  LoopbackRow lo;
  Nginx nginx;
  ASSERT_TRUE(nginx.start()) << nginx.why();
  write_file(nginx.root() + "/big.bin", random_bytes(8 * 1024 * 1024, 3));
  qm_app_set_download_ca(nginx.ca_file().c_str());
  TempDir out;

  start(nginx.url("/slow/big.bin"), out / "one.bin");
  ASSERT_TRUE(c().download.running);
  ASSERT_TRUE(pump(*queue_, [&] { return c().download.latest.body_bytes > 0; }, 30));
  EXPECT_TRUE(apptest::shot(c(), QM_TAB_DOWNLOAD, "download-running"));
  c().downloadCommand(QM_DL_STOP);
  EXPECT_TRUE(c().download.running);  // the run ends through its last message
  ASSERT_TRUE(finish(10));
  EXPECT_EQ(QM_FG_CANCELLED, c().download.latest.state);
  EXPECT_NE(0, c().download.error);
  EXPECT_EQ(0, host_.stops + host_.replies);

  start(nginx.url("/slow/big.bin"), out / "two.bin");
  ASSERT_TRUE(c().download.running);
  EXPECT_EQ(qm_terminate_reply::later, c().shouldTerminate());
  ASSERT_TRUE(pump(*queue_, [&] { return host_.replies > 0; }, 10));
  EXPECT_EQ(1, host_.replies);
  EXPECT_FALSE(c().download.running);
  EXPECT_FALSE(c().anyWorker());
}

TEST_F(InteropCanvasDownload, TorrentFileFromALibtorrentSeed) {
  QM_REQUIRE(run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0, "python3-libtorrent");
  LoopbackRow lo;
  TempDir dir;
  LtTorrent t;
  const long size = 3 * 1024 * 1024 + 5;
  ASSERT_TRUE(t.make(dir.path(), "v1", size));
  uint16_t port = free_port();
  LtPeer seed;
  // About three seconds at 1 MB/s: the tab sees the torrent's progress before the end.
  ASSERT_TRUE(seed.start("seed", t.torrent, t.payload, port, {"--rate", "1000000", "--tcp-only"}));
  ASSERT_TRUE(seed.wait_ready());
  LoopbackRow::peer_port() = port;
  std::string dest = dir / "out";
  ASSERT_EQ(0, mkdir(dest.c_str(), 0755));

  start(t.torrent, dest);
  ASSERT_EQ(0, c().download.error);
  EXPECT_EQ(dest, std::string(c().download.destination));  // torrents keep the folder
  bool saw_torrent = false;
  ASSERT_TRUE(pump(*queue_, [&] {
    saw_torrent = saw_torrent || (c().download.running && c().download.torrent.valid);
    return !c().download.running && !c().worker;
  }, 120));
  EXPECT_TRUE(saw_torrent);
  EXPECT_EQ(0, c().download.error);
  EXPECT_TRUE(c().download.torrent.valid);
  EXPECT_TRUE(c().download.torrent.finished);
  EXPECT_EQ(uint64_t(size), c().download.torrent.total_bytes);
  EXPECT_TRUE(same_tree(t.payload, dest));
}

// ----- upload -----

class InteropCanvasUpload : public CanvasTest {
 protected:
  static void SetUpTestSuite() {
    keyring = new KeyringSession();
    moto = new Moto();
    relay = new S3Relay();
    MotoConfig mc;
    mc.https = false;  // the worker trusts the system's store only; loopback may speak HTTP
    if (!keyring->start()) why = keyring->why();
    else if (!moto->start(mc) || !relay->start(moto->port())) why = moto->why();
    else return;
    TearDownTestSuite();
  }
  static void TearDownTestSuite() {
    delete relay;
    delete moto;
    delete keyring;
    relay = nullptr;
    moto = nullptr;
    keyring = nullptr;
  }
  void SetUp() override {
    QM_REQUIRE(moto != nullptr, why);
    setenv("DBUS_SESSION_BUS_ADDRESS", keyring->bus_address().c_str(), 1);
    setenv("QUAYMARTEN_KEYCHAIN_SERVICE", "com.quaymarten.apptest", 1);
    CanvasTest::SetUp();
  }
  void TearDown() override {
    CanvasTest::TearDown();
    unsetenv("QUAYMARTEN_KEYCHAIN_SERVICE");
  }
  void form(const std::string& source, const std::string& key) {
    qm_gui_upload& u = c().upload;
    snprintf(u.endpoint, sizeof u.endpoint, "%s", relay->endpoint().c_str());
    snprintf(u.region, sizeof u.region, "%s", moto->region());
    snprintf(u.bucket, sizeof u.bucket, "bucket");
    snprintf(u.profile, sizeof u.profile, "work");
    qm_gui_upload_set_source(&u, source.c_str());
    snprintf(u.key, sizeof u.key, "%s", key.c_str());
    u.key_auto = false;
    u.part_size = 5 * 1024 * 1024;
  }
  void save_keys(const char* profile) {
    qm_gui_upload& u = c().upload;
    snprintf(u.profile, sizeof u.profile, "%s", profile);
    u.keys_open = true;
    snprintf(u.access, sizeof u.access, "%s", moto->access_key().c_str());
    snprintf(u.secret, sizeof u.secret, "%s", moto->secret_key().c_str());
    c().uploadCommand(QM_UP_CMD_STORE_KEYS);
  }
  bool finish(double seconds) {
    return pump(*queue_, [&] { return !c().upWorker && !c().upload.running; }, seconds);
  }
  std::string fetch(const std::string& key) {
    TempDir d;
    RunResult r = moto->aws({"s3", "cp", "s3://bucket/" + key, d / "got"});
    EXPECT_EQ(0, r.status) << r.err;
    return read_file(d / "got");
  }
  static KeyringSession* keyring;
  static Moto* moto;
  static S3Relay* relay;
  static std::string why;
};
KeyringSession* InteropCanvasUpload::keyring = nullptr;
Moto* InteropCanvasUpload::moto = nullptr;
S3Relay* InteropCanvasUpload::relay = nullptr;
std::string InteropCanvasUpload::why;

TEST_F(InteropCanvasUpload, KeysStartStopResumeCompleteAndDelete) {
  // A profile name with a space: refused, the typed keys stay.
  save_keys("my work");
  EXPECT_STREQ("KEY PROFILE: LETTERS, DIGITS, DOT, DASH, UNDERSCORE", c().upload.message);
  EXPECT_TRUE(c().upload.keys_open);
  EXPECT_EQ(moto->access_key(), std::string(c().upload.access));
  save_keys("work");
  ASSERT_STREQ("KEYS SAVED IN THE KEYRING", c().upload.message);
  EXPECT_FALSE(c().upload.keys_open);
  EXPECT_EQ(0u, strnlen(c().upload.access, sizeof c().upload.access));
  EXPECT_EQ(0u, strnlen(c().upload.secret, sizeof c().upload.secret));

  TempDir src;
  std::string data = random_bytes(23 * 1024 * 1024 + 3, 5);
  write_file(src / "big.bin", data);
  // Object keys without "/": moto behind the relay refuses listings under such a prefix.
  form(src / "big.bin", "gui-big.bin");
  c().uploadCommand(QM_UP_CMD_START);
  ASSERT_TRUE(c().upWorker) << (c().upload.message ? c().upload.message : "");
  ASSERT_TRUE(pump(*queue_, [&] { return c().upload.have_progress && c().upload.done > 0; }, 60))
      << c().upload.outcome << " " << c().upload.http << " " << c().upload.running;
  EXPECT_TRUE(apptest::shot(c(), QM_TAB_UPLOAD, "upload-running"));
  c().uploadCommand(QM_UP_CMD_STOP);
  EXPECT_STREQ("STOPPING", c().upload.message);
  ASSERT_TRUE(finish(60));
  EXPECT_EQ(QM_UPLOAD_PAUSED, c().upload.outcome);
  EXPECT_TRUE(c().upload.journal_kept);
  EXPECT_EQ(nullptr, c().upNotify);

  c().uploadCommand(QM_UP_CMD_START);
  ASSERT_TRUE(finish(120));
  EXPECT_EQ(QM_UPLOAD_COMPLETE, c().upload.outcome);
  EXPECT_TRUE(c().upload.resumed);
  EXPECT_FALSE(c().upload.journal_kept);
  EXPECT_TRUE(data == fetch("gui-big.bin"));

  // Delete with no upload running and no journal of the file: nothing to delete.
  write_file(src / "other.bin", "x");
  form(src / "other.bin", "gui-other.bin");
  c().uploadCommand(QM_UP_CMD_DELETE);
  ASSERT_TRUE(finish(30));
  EXPECT_EQ(QM_UPLOAD_NO_JOURNAL, c().upload.outcome);
}

// Progress after every part, a stop and a quit racing the final message, then the canvas gone
// with notifications still queued: nothing runs against a freed context or canvas (ASan).
TEST_F(InteropCanvasUpload, NotificationStormEndsClean) {
  save_keys("work");
  ASSERT_STREQ("KEYS SAVED IN THE KEYRING", c().upload.message);
  TempDir src;
  write_file(src / "storm.bin", random_bytes(31 * 1024 * 1024, 6));
  form(src / "storm.bin", "gui-storm.bin");
  for (int round = 0; round < 3; ++round) {
    c().uploadCommand(QM_UP_CMD_START);
    ASSERT_TRUE(c().upWorker);
    // Let several notifications queue up without draining them.
    ASSERT_TRUE(apptest::pump(*queue_, [&] { return c().upload.done > 0; }, 60));
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * round));
    c().uploadCommand(QM_UP_CMD_STOP);
    if (round == 1) {
      EXPECT_EQ(qm_terminate_reply::later, c().shouldTerminate());
      ASSERT_TRUE(pump(*queue_, [&] { return host_.replies > 0; }, 60));
      c().terminating = c().closing = false;
    } else {
      ASSERT_TRUE(finish(60));
    }
  }
  // A run left going when the canvas goes: its queued news must find nothing.
  c().uploadCommand(QM_UP_CMD_START);
  ASSERT_TRUE(pump(*queue_, [&] { return c().upload.done > 0; }, 60));
  std::weak_ptr<Canvas> weak = canvas_;
  canvas_.reset();
  EXPECT_TRUE(weak.expired());
  queue_->drain();
  queue_->drain();
}

}  // namespace
