// The download worker: the torrent status table and conversion, its publication and
// notification rules and its life cycle (on a held torrent run), and whole runs against nginx
// and a libtorrent seed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "app/gui_worker.h"
#include "app/loopback_link.h"  // tests/app
#include "app/worker_support.h"  // tests/app
#include "common/lt_swarm.h"
#include "common/nginx.h"
#include "common/support.h"
#include "common/torrent_peers.h"
#include "download/foreground_seams.h"
#include <net/if.h>

using namespace qmtest;
using apptest::LoopbackLink;
using apptest::web_config;
using apptest::web_request;
using apptest::Notes;
using apptest::wait_until;

namespace {

// The tuner hook of the torrent tests: explicit peers, no discovery, and an optional hold that
// keeps the worker before its first publication until the test lets it go.
struct Tuner {
  // The mutex cv waits on. fn holds it while it reads the settings, except while it is blocked in
  // the wait.
  std::mutex mu;
  std::condition_variable cv;
  // Set by a test before it starts a worker. While it is true, fn stays blocked inside the hook.
  bool hold = false;
  // Set by fn on entry, whether or not a hold was asked for, so a test can wait for the moment the
  // run has reached the hook.
  bool held = false;
  uint16_t peer_port = 0;
  uint32_t version = 2;  // anything else makes the run refuse its configuration
  // The hook is installed as a bare function pointer with no context argument, so its state has to
  // be reachable through a single static instance.
  static Tuner& get() {
    static Tuner t;
    return t;
  }
  static void fn(qm_torrent_config* c) {
    Tuner& t = get();
    std::unique_lock lock(t.mu);
    t.held = true;
    t.cv.notify_all();
    // The wait gives up mu while it blocks, which lets the test read held and call release. The
    // predicate is tested first, so without a hold, or after an early release, it passes straight
    // through.
    t.cv.wait(lock, [&] { return !t.hold; });
    // Version and port are read after the wait, so what counts is their value when the hold ends,
    // not when the hook was entered.
    c->version = t.version;
    c->no_trackers = c->no_dht = c->no_pex = 1;
    if (t.peer_port) {
      c->peer_count = 1;
      snprintf(c->peers[0], sizeof c->peers[0], "127.0.0.1:%u", t.peer_port);
    }
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Run from SetUp, because the instance outlives each test and would otherwise carry a port or a
  // refused version into the next one.
  void reset() {
    std::lock_guard lock(mu);
    hold = held = false;
    peer_port = 0;
    version = 2;
  }
};

class TunedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Tuner::get().reset();
    qm_gui_worker_set_torrent_tuner(Tuner::fn);
  }
  void TearDown() override {
    // Comes first so that a test which stopped at a failed assertion with the hold still set does
    // not leave its worker blocked in fn.
    Tuner::get().release();
    qm_gui_worker_set_torrent_tuner(nullptr);
  }
};

// Runs a worker to its end; the last message is left in *out.
void run_to_end(qm_gui_download_worker* w, qm_gui_worker_message* out, double seconds = 120) {
  // Polling stops at the first message with finished set, so no later take can overwrite *out. A
  // timeout fails the test but returns from this helper only; the caller's next lines still run.
  ASSERT_TRUE(wait_until([&] { return qm_gui_worker_take(w, out) && out->finished; }, seconds));
}

}  // namespace

TEST(GuiTorrentStatus, ResultTable) {
  // Indexed by the engine's status. Status 7 gives 130, the result a cancelled run ends with, and
  // both 0 and 12 give 0, so a result of 0 does not by itself tell success from a run still going.
  const int32_t expected[13] = {0, 2, 6, 5, 6, 7, 3, 130, 9, 6, 7, 8, 0};
  for (uint32_t s = 0; s < 13; ++s) EXPECT_EQ(expected[s], qm_gui_torrent_result(s)) << s;
  // Values past the table, from the first one up to the largest, fall back to 6, the same result
  // as status 4.
  EXPECT_EQ(6, qm_gui_torrent_result(13));
  EXPECT_EQ(6, qm_gui_torrent_result(0xFFFFFFFFu));
}

TEST(GuiTorrentStatus, ConversionCases) {
  struct Case {
    const char* what;
    uint8_t finished;
    uint32_t status;
    uint64_t links;
    size_t name_length;
    int32_t state;
  };
  // The name lengths sit around the limit of 63 shown characters: 10 and 63 pass whole, while 64
  // and 255 are cut to 63. The link counts do the same around the four slots: 0, 2 and 6.
  const Case cases[] = {
      {"running, no links yet", 0, 12, 0, 10, 1},
      {"succeeded over two links", 1, 0, 2, 63, 2},
      {"cancelled", 1, 7, 1, 64, 4},
      {"failed, more links than shown", 1, 4, 6, 255, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qm_torrent_snapshot s{};
    s.version = 2;
    s.sequence = 17;
    s.start_ns = 5;
    s.now_ns = 9;
    s.phase = 3;
    s.status = c.status;
    s.finished = c.finished;
    s.metadata_known = 1;
    s.total_bytes = 1000;
    s.verified_bytes = 600;
    s.payload_received_bytes = 700;
    s.useful_received_bytes = 650;
    memset(s.name, 'n', c.name_length);
    s.path_count = c.links;
    // All four slots are filled whatever links says, so a conversion that ignored path_count would
    // show up in the checks of the unused slots.
    for (uint64_t i = 0; i < 4; ++i) {
      snprintf(s.paths[i].interface, 32, "eth%u", unsigned(i));
      s.paths[i].index = 10 + uint32_t(i);
      s.paths[i].received_bytes = 100 * (i + 1);
      s.paths[i].exhausted = i == 1;
    }
    // Both outputs are left uninitialised, so the values checked below have to be written by the
    // conversion itself.
    qm_gui_torrent_status t;
    qm_foreground_v2_snapshot f;
    int32_t result = -1;
    qm_gui_torrent_convert(&s, &t, &f, &result);
    EXPECT_EQ(qm_gui_torrent_result(c.status), result);
    EXPECT_TRUE(t.valid);
    EXPECT_EQ(std::min<size_t>(c.name_length, 63), strlen(t.name));
    // With 6 links, 4 are shown; with 2, slots 2 and 3 must read as zero although the snapshot
    // holds 300 and 400 there.
    uint64_t shown = std::min<uint64_t>(c.links, 4);
    EXPECT_EQ(shown, t.path_count);
    for (uint64_t i = 0; i < 4; ++i) {
      EXPECT_EQ(i < shown ? 100 * (i + 1) : 0, t.path_received[i]);
      EXPECT_EQ(i < shown && i == 1, t.path_exhausted[i]);
      EXPECT_EQ(i < shown ? strlen(t.path_name[i]) : 0, strlen(t.path_name[i]));
    }
    EXPECT_EQ(2u, f.schema_version);
    EXPECT_EQ(17u, f.revision);
    EXPECT_EQ(c.state, f.state);
    // A snapshot without links still yields one path in the foreground form. That path carries the
    // payload total of 700, not the 650 useful or 600 verified bytes.
    EXPECT_EQ(shown ? shown : 1, f.path_count);
    if (shown == 0) {
      EXPECT_EQ(700u, f.body[0]);
      EXPECT_EQ(700u, f.assembled[0]);
    }
    EXPECT_EQ(1u, f.generation[0]);
    // Finishing is not enough: the cancelled case has finished set with status 7, so its committed
    // bytes stay 0 while the verified bytes still read 600.
    bool durable = c.finished && c.status == 0;
    EXPECT_EQ(durable, f.durable != 0);
    EXPECT_EQ(durable ? 600u : 0u, f.committed_bytes);
    EXPECT_EQ(600u, f.verified_bytes);
    EXPECT_EQ(650u, f.assembled_bytes);
  }
}

TEST(GuiDownloadWorker, StartRefusesBadArguments) {
  qm_foreground_v2_config c = web_config("lo");
  qm_foreground_request r = web_request("https://127.0.0.1:1/x", "/tmp/none");
  qm_gui_download_worker* w = nullptr;
  EXPECT_EQ(2, qm_gui_worker_start_auto(nullptr, &r, nullptr, nullptr, nullptr, &w));
  EXPECT_EQ(2, qm_gui_worker_start_auto(&c, nullptr, nullptr, nullptr, nullptr, &w));
  EXPECT_EQ(2, qm_gui_worker_start_auto(&c, &r, nullptr, nullptr, nullptr, nullptr));
  qm_foreground_auto_options o{};
  // The same options are refused twice, as size 232 with schema 2 and then as size 231 with schema
  // 1.
  o.struct_size = 232;
  o.schema_version = 2;
  EXPECT_EQ(2, qm_gui_worker_start_auto(&c, &r, &o, nullptr, nullptr, &w));
  o.struct_size = 231;
  o.schema_version = 1;
  EXPECT_EQ(2, qm_gui_worker_start_auto(&c, &r, &o, nullptr, nullptr, &w));
  // None of the refused starts wrote a handle, so there is nothing to destroy here.
  EXPECT_EQ(nullptr, w);
  EXPECT_FALSE(qm_gui_worker_take(nullptr, nullptr));
  EXPECT_EQ(2, qm_gui_worker_join(nullptr));
  EXPECT_EQ(2, qm_gui_worker_destroy(nullptr));
  // Returns nothing to compare; the check is that the call on a null worker comes back.
  qm_gui_worker_cancel(nullptr);
}

// Life cycle on a torrent run held in the tuner hook (before its first publication): take,
// destroy while running, a run that publishes nothing, destroy after the end and twice.
TEST_F(TunedTest, LifeCycleAroundAHeldRun) {
  TempDir dir;
  // Both settings are in place before the start, since the worker may reach the hook before the
  // start call has even returned.
  Tuner::get().hold = true;
  Tuner::get().version = 99;  // the engine refuses the configuration: no snapshot at all
  Notes notes;
  qm_foreground_request r = web_request(dir / "x.torrent", dir / "out");
  qm_foreground_v2_config c = web_config("lo");
  qm_gui_download_worker* w = nullptr;
  ASSERT_EQ(0, qm_gui_worker_start_auto(&c, &r, nullptr, Notes::fn, &notes, &w));
  ASSERT_NE(nullptr, w);
  // Once held is true the run sits in the hook, so the checks up to the release do not race with a
  // publication.
  ASSERT_TRUE(wait_until([] {
    std::lock_guard lock(Tuner::get().mu);
    return Tuner::get().held;
  }, 10));

  qm_gui_worker_message m;
  // The pattern gives the zero checks below their meaning: a take that returned false without
  // touching the message would leave 0xAB bytes in sequence and finished.
  memset(&m, 0xAB, sizeof m);
  EXPECT_FALSE(qm_gui_worker_take(w, &m));  // nothing published yet
  EXPECT_EQ(0u, m.sequence);
  EXPECT_FALSE(m.finished);
  // 5 means still running. The join must not block here, because this same thread has to release
  // the hold afterwards.
  EXPECT_EQ(5, qm_gui_worker_join(w));
  qm_gui_download_worker* kept = w;
  // A refused destroy leaves the caller's pointer in place, so the worker can still be used and
  // destroyed later.
  EXPECT_EQ(5, qm_gui_worker_destroy(&w));
  EXPECT_EQ(kept, w);
  EXPECT_EQ(0, notes.count.load());

  Tuner::get().release();
  // Nothing was published before the end, so the one notification belongs to the final message.
  ASSERT_TRUE(wait_until([&] { return notes.count.load() == 1; }, 10));
  ASSERT_TRUE(qm_gui_worker_take(w, &m));
  EXPECT_TRUE(m.finished);
  // The source is a .torrent file, yet the flag stays false, as no torrent snapshot arrived before
  // the run ended.
  EXPECT_FALSE(m.is_torrent);
  EXPECT_FALSE(m.has_status);
  EXPECT_EQ(1u, m.sequence);
  EXPECT_EQ(2, m.result);  // argument -> invalid
  EXPECT_EQ(0, qm_gui_worker_join(w));
  EXPECT_EQ(0, qm_gui_worker_join(w));
  EXPECT_EQ(0, qm_gui_worker_destroy(&w));
  EXPECT_EQ(nullptr, w);
  // The successful destroy has set w to null, so the second call sees an empty handle and answers
  // 2 instead of freeing twice.
  EXPECT_EQ(2, qm_gui_worker_destroy(&w));
  EXPECT_EQ(1, notes.count.load());
}

// A web download from nginx on loopback that trickles (64 KiB/s): many snapshots, one
// notification until the take, and the take sees the newest state.
TEST(InteropGuiDownloadWorker, SnapshotsBetweenTakesNotifyOnce) {
  QM_REQUIRE(!which("nginx").empty(), "nginx");
  LoopbackLink lo;
  Nginx nginx;
  ASSERT_TRUE(nginx.start()) << nginx.why();
  // At 64 KiB/s these 160 KiB take about 2.5 seconds, so the run is still going when the 1.5
  // second sleep ends.
  std::string body = random_bytes(160 * 1024, 3);
  write_file(nginx.root() + "/trickle.bin", body);
  TempDir out;
  Notes notes;
  qm_foreground_v2_config c = web_config("lo");
  qm_foreground_request r =
      web_request(nginx.url("/slow/trickle.bin"), out / "trickle.bin", nginx.ca_file());
  qm_gui_download_worker* w = nullptr;
  ASSERT_EQ(0, qm_gui_worker_start_auto(&c, &r, nullptr, Notes::fn, &notes, &w));
  // No take for a while: the snapshots of these seconds make one notification.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(1, notes.count.load());
  qm_gui_worker_message m;
  ASSERT_TRUE(qm_gui_worker_take(w, &m));
  // The sequence counts publications, not notifications, and the take delivers the latest one.
  EXPECT_GT(m.sequence, 2u);  // several publications behind the one notification
  EXPECT_TRUE(m.has_status);
  EXPECT_FALSE(m.is_torrent);
  run_to_end(w, &m);
  EXPECT_EQ(0, m.result) << m.status.engine_status;
  EXPECT_EQ(QM_FG_SUCCEEDED, m.status.state);
  EXPECT_EQ(body.size(), m.status.total_bytes);
  EXPECT_TRUE(body == read_file(out / "trickle.bin"));
  EXPECT_EQ(0, qm_gui_worker_destroy(&w));
}

// A plain start against nginx and a cancelled automatic one.
TEST(InteropGuiDownloadWorker, PlainRunAndCancel) {
  QM_REQUIRE(!which("nginx").empty(), "nginx");
  LoopbackLink lo;
  Nginx nginx;
  ASSERT_TRUE(nginx.start()) << nginx.why();
  std::string body = random_bytes(3 * 1024 * 1024 + 5, 4);
  write_file(nginx.root() + "/big.bin", body);
  TempDir out;
  qm_foreground_v2_config c = web_config("lo");
  qm_foreground_request r = web_request(nginx.url("/big.bin"), out / "big.bin", nginx.ca_file());
  qm_gui_download_worker* w = nullptr;
  ASSERT_EQ(0, qm_gui_worker_start(&c, &r, nullptr, nullptr, &w));
  qm_gui_worker_message m;
  run_to_end(w, &m);
  EXPECT_EQ(0, m.result);
  EXPECT_TRUE(m.status.durable);
  EXPECT_TRUE(body == read_file(out / "big.bin"));
  EXPECT_EQ(0, qm_gui_worker_destroy(&w));

  r = web_request(nginx.url("/slow/big.bin"), out / "slow.bin", nginx.ca_file());
  ASSERT_EQ(0, qm_gui_worker_start_auto(&c, &r, nullptr, nullptr, nullptr, &w));
  // Waits for the first body bytes so that the cancel meets a transfer in progress. At 64 KiB/s
  // the 3 MiB need about 48 seconds, so the run cannot end by itself in the time measured below.
  ASSERT_TRUE(wait_until([&] { return qm_gui_worker_take(w, &m) && m.status.body_bytes > 0; }, 20));
  auto t0 = std::chrono::steady_clock::now();
  qm_gui_worker_cancel(w);
  run_to_end(w, &m, 5);
  // Tighter than the 5 seconds given to run_to_end, so a cancel that is merely slow fails here
  // with its own message.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_NE(0, m.result);
  EXPECT_EQ(0, qm_gui_worker_destroy(&w));
}

// Torrent runs from a libtorrent seed, from the .torrent file and from a magnet link, and one
// cancelled half way.
class InteropGuiTorrentWorker : public TunedTest {};

TEST_F(InteropGuiTorrentWorker, TorrentFileMagnetAndCancel) {
  QM_REQUIRE(run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0, "python3-libtorrent");
  TempDir dir;
  LtTorrent t;
  const long size = 2 * 1024 * 1024 + 11;
  ASSERT_TRUE(t.make(dir.path(), "v1", size));
  uint16_t port = free_port();
  LtPeer seed;
  ASSERT_TRUE(seed.start("seed", t.torrent, t.payload, port, {"--tcp-only"}));
  ASSERT_TRUE(seed.wait_ready());
  Tuner::get().peer_port = port;
  qm_foreground_v2_config c = web_config("lo");
  // Drops the path that web_config set up for lo. The status of each finished run must still
  // report one path.
  c.path_count = 0;

  for (const std::string& source : {t.torrent, t.magnet(true, false)}) {
    SCOPED_TRACE(source);
    // Each source gets its own folder, so the magnet run cannot find the files the first run has
    // already written.
    std::string dest = dir / (source == t.torrent ? "out-file" : "out-magnet");
    ASSERT_EQ(0, mkdir(dest.c_str(), 0755));
    Notes notes;
    // File and magnet link go through the same request; the worker has to tell from the source
    // string that it is a torrent.
    qm_foreground_request r = web_request(source, dest);
    qm_gui_download_worker* w = nullptr;
    ASSERT_EQ(0, qm_gui_worker_start_auto(&c, &r, nullptr, Notes::fn, &notes, &w));
    qm_gui_worker_message m;
    run_to_end(w, &m, 120);
    EXPECT_TRUE(m.finished);
    EXPECT_TRUE(m.is_torrent);
    EXPECT_EQ(0, m.result);
    EXPECT_EQ(QM_FG_SUCCEEDED, m.status.state);
    EXPECT_TRUE(m.status.durable);
    EXPECT_EQ(uint64_t(size), m.status.verified_bytes);
    EXPECT_EQ(m.status.verified_bytes, m.status.committed_bytes);
    EXPECT_EQ(1u, m.status.path_count);
    EXPECT_TRUE(m.torrent.valid);
    EXPECT_TRUE(m.torrent.finished);
    EXPECT_EQ(uint64_t(size), m.torrent.total_bytes);
    EXPECT_TRUE(same_tree(t.payload, dest));
    // A lower bound only, because the number of notifications depends on how the polling takes
    // fall between publications.
    EXPECT_GE(notes.count.load(), 1);
    EXPECT_EQ(0, qm_gui_worker_destroy(&w));
  }

  // Cancelled while it fetches from a seed that sends 200 kB/s.
  LtPeer slow;
  uint16_t slow_port = free_port();
  // At this rate the 2 MiB payload takes about 10 seconds, which leaves room to cancel it half
  // way.
  ASSERT_TRUE(slow.start("seed", t.torrent, t.payload, slow_port, {"--rate", "200000", "--tcp-only"}));
  ASSERT_TRUE(slow.wait_ready());
  Tuner::get().peer_port = slow_port;
  std::string dest = dir / "out-cancel";
  ASSERT_EQ(0, mkdir(dest.c_str(), 0755));
  qm_foreground_request r = web_request(t.torrent, dest);
  qm_gui_download_worker* w = nullptr;
  ASSERT_EQ(0, qm_gui_worker_start_auto(&c, &r, nullptr, nullptr, nullptr, &w));
  qm_gui_worker_message m;
  // Useful bytes above zero show that the peer is delivering, so the cancel does not just hit the
  // connection phase.
  ASSERT_TRUE(wait_until([&] { return qm_gui_worker_take(w, &m) && m.torrent.useful_bytes > 0; }, 60));
  auto t0 = std::chrono::steady_clock::now();
  qm_gui_worker_cancel(w);
  run_to_end(w, &m, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(m.is_torrent);
  EXPECT_EQ(QM_FG_CANCELLED, m.status.state);
  // The result that the status table gives for status 7; the message and the status inside it must
  // agree.
  EXPECT_EQ(130, m.result);
  EXPECT_EQ(130, m.status.result);
  EXPECT_FALSE(m.status.durable);
  EXPECT_EQ(0, qm_gui_worker_destroy(&w));
}
