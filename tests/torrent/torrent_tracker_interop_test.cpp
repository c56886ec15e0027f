// Peers found through a real opentracker: a libtorrent seed announces itself, our run
// announces and dials what the tracker returns.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/opentracker.h"
#include "common/support.h"
#include "common/torrent_peers.h"
#include "meta_support.h"

using namespace qmtest;

namespace {

// The v1 info hash of the torrent make_lt_torrent makes for `size` bytes, empty on failure. It
// does not depend on the tracker, so the tracker can be started with it before the torrent
// that names the tracker is made.
std::string info_hash_of(long size) {
  TempDir first;
  if (!make_lt_torrent(first.path(), "v1", size)) return {};
  ReadTorrent probe(read_file(first / "t.torrent"));
  if (probe.result != 0) return {};
  return std::string(reinterpret_cast<const char*>(probe.m.info_hash_v1), 20);
}

TEST(InteropTorrentTracker, PeersComeFromOpentracker) {
  QM_REQUIRE(!which("opentracker").empty(), "opentracker");
  QM_REQUIRE(run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0, "python3-libtorrent");
  TempDir dir;
  const long size = 1024 * 1024 + 5;
  std::string hash = info_hash_of(size);
  ASSERT_EQ(20u, hash.size());
  OpenTracker tracker({hash});
  ASSERT_TRUE(tracker.ok());
  for (const std::string& url : {tracker.http_url(), tracker.udp_url()}) {
    TempDir run_dir;
    ASSERT_TRUE(make_lt_torrent(run_dir.path(), "v1", size, url));
    LtPeer seed;
    ASSERT_TRUE(seed.start("seed", run_dir / "t.torrent", run_dir / "payload", free_port(), {"--tcp-only"}));
    ASSERT_TRUE(seed.wait_ready());
    ASSERT_EQ(0, mkdir((run_dir / "out").c_str(), 0755));
    auto r = run_driver({"--source", run_dir / "t.torrent", "--dest", run_dir / "out",
                         "--timeout-ms", "60000", "--no-utp"});
    ASSERT_EQ("ok", r["status"]) << url << "\n" << tracker.log();
    EXPECT_TRUE(same_tree(run_dir / "payload", run_dir / "out"));
    EXPECT_NE("0", r["trackers_ok"]);
    EXPECT_NE("0", r["peers_from_tracker"]);
  }
}

// A seed that adopts complete files announces left=0 from its first announce on, so the
// tracker counts it as a seed while it seeds.
TEST(InteropTorrentTracker, SeedAnnouncesNothingLeft) {
  QM_REQUIRE(!which("opentracker").empty(), "opentracker");
  QM_REQUIRE(run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0, "python3-libtorrent");
  TempDir dir;
  const long size = 300 * 1024 + 7;
  std::string hash = info_hash_of(size);
  ASSERT_EQ(20u, hash.size());
  OpenTracker tracker({hash});
  ASSERT_TRUE(tracker.ok());
  ASSERT_TRUE(make_lt_torrent(dir.path(), "v1", size, tracker.http_url()));
  Process ours({torrent_driver(), "--source", dir / "t.torrent", "--dest", dir / "payload", "--use-existing",
                "--seed", "--no-utp", "--listen", "127.0.0.1:" + std::to_string(free_port()),
                "--timeout-ms", "20000"},
               {}, dir / "ours.log");
  OpenTracker::Scrape seen;
  for (int i = 0; i < 100 && ours.running(); ++i) {
    seen = tracker.scrape(hash);
    if (seen.complete > 0 || seen.incomplete > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ours.stop(SIGTERM);
  EXPECT_EQ(0, ours.wait(std::chrono::seconds(10)));
  EXPECT_EQ(1, seen.complete) << tracker.log();
  EXPECT_EQ(0, seen.incomplete);
}

}  // namespace
