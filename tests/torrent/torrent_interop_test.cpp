// A whole torrent run against libtorrent: we leech v1, v2-only and hybrid torrents from one
// to three libtorrent seeds and seed to a libtorrent leecher, over TCP or uTP only, with every
// pairing of our encryption setting and libtorrent's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/support.h"
#include "common/torrent_peers.h"
#include "run_config.h"
#include "torrent/torrent_run.h"

using namespace qmtest;

namespace {

// One row describes one transfer. `seeds` also picks the direction: above zero the test calls
// leech(), at zero it calls seed(). `ok` picks both the time allowed and the checks: a pairing
// that can't connect gets a short limit and must move no payload.
struct Case {
  const char* name;
  const char* mode;     // v1, v2, hybrid
  int seeds;            // libtorrent seeds we leech from; 0: we seed to one libtorrent leecher
  bool utp_only;        // libtorrent speaks only uTP (else only TCP)
  const char* our_enc;  // prefer, off, require
  const char* lt_enc;   // forced, enabled, disabled
  bool ok;              // the transfer is possible
};

// The two impossible pairings, off against forced and require against disabled, appear in both
// directions. Each name becomes part of a gtest test name, so a new row needs a unique one made of
// letters and digits.
const Case kCases[] = {
    {"LeechV1", "v1", 1, false, "prefer", "enabled", true},
    {"LeechV2", "v2", 1, false, "prefer", "enabled", true},
    {"LeechHybrid", "hybrid", 1, false, "prefer", "enabled", true},
    {"LeechV1ThreeSeeds", "v1", 3, false, "prefer", "enabled", true},
    {"LeechV2TwoSeeds", "v2", 2, false, "prefer", "enabled", true},
    {"LeechHybridThreeSeeds", "hybrid", 3, false, "off", "enabled", true},
    {"LeechV1Utp", "v1", 1, true, "prefer", "enabled", true},
    {"LeechHybridUtpTwoSeeds", "hybrid", 2, true, "require", "forced", true},
    {"SeedV1", "v1", 0, false, "prefer", "enabled", true},
    {"SeedV2", "v2", 0, false, "off", "enabled", true},
    {"SeedHybrid", "hybrid", 0, false, "require", "forced", true},
    {"SeedV1Utp", "v1", 0, true, "prefer", "enabled", true},
    // Encryption: ours against libtorrent's, on a v1 leech over TCP.
    {"PreferForced", "v1", 1, false, "prefer", "forced", true},
    {"PreferDisabled", "v1", 1, false, "prefer", "disabled", true},
    {"OffForced", "v1", 1, false, "off", "forced", false},
    {"OffDisabled", "v1", 1, false, "off", "disabled", true},
    {"RequireForced", "v1", 1, false, "require", "forced", true},
    {"RequireEnabled", "v1", 1, false, "require", "enabled", true},
    {"RequireDisabled", "v1", 1, false, "require", "disabled", false},
    {"SeedRequireToDisabled", "v1", 0, false, "require", "disabled", false},
    {"SeedOffToForced", "v1", 0, false, "off", "forced", false},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// 3146505 bytes, which is 192 blocks of 16384 and 777 bytes over, so the size is no whole number
// of blocks.
constexpr long kSize = 3 * 1024 * 1024 + 777;

class InteropTorrentRun : public ::testing::TestWithParam<Case> {};

// One transport flag is passed in every case, so a transfer that succeeds must have used the
// transport the row names.
std::vector<std::string> lt_options(const Case& c) {
  return {"--enc", c.lt_enc, c.utp_only ? "--utp-only" : "--tcp-only"};
}

// Also called for the pairings that must fail: a refused connection may end without data, but it
// must not show up as a protocol error in the libtorrent log.
void expect_clean(const std::vector<LtPeer>& peers) {
  for (const auto& p : peers) EXPECT_TRUE(p.protocol_errors("-QM0010-").empty()) << read_file(p.log);
}

// The ASSERT macros return from this helper only, not from the test, so nothing that depends on
// its success should follow the call.
void leech(const Case& c) {
  TempDir dir;
  ASSERT_TRUE(make_lt_torrent(dir.path(), c.mode, kSize));
  std::vector<LtPeer> seeds(size_t(c.seeds));
  // An impossible pairing always runs into the time limit, so it gets 6 s where a real transfer
  // gets 90 s.
  std::vector<std::string> args = {"--source", dir / "t.torrent", "--dest", dir / "out",
                                   "--no-trackers", "--encryption", c.our_enc,
                                   "--timeout-ms", c.ok ? "90000" : "6000"};
  // All seeds are launched before any is waited for, so their start-up times overlap. Each gets
  // its own port and its own --peer argument.
  for (auto& s : seeds) {
    uint16_t port = free_port();
    ASSERT_TRUE(s.start("seed", dir / "t.torrent", dir / "payload", port, lt_options(c)));
    args.push_back("--peer");
    args.push_back("127.0.0.1:" + std::to_string(port));
  }
  for (auto& s : seeds) ASSERT_TRUE(s.wait_ready()) << read_file(s.log + ".out");
  ASSERT_EQ(0, mkdir((dir / "out").c_str(), 0755));
  auto r = run_driver(args);
  // Failure here means that the run kept trying until its time limit and received nothing useful,
  // not that it stopped with some other error.
  if (!c.ok) {
    EXPECT_EQ("timeout", r["status"]);
    EXPECT_EQ("0", r["useful_received_bytes"]);
    expect_clean(seeds);
    return;
  }
  ASSERT_EQ("ok", r["status"]) << r["exit"];
  std::printf("elapsed_ns=%s\n", r["elapsed_ns"].c_str());
  EXPECT_TRUE(same_tree(dir / "payload", dir / "out"));
  EXPECT_EQ(std::to_string(kSize), r["verified_bytes"]);
  // Blocks fetched twice are tolerated, but only within a bound that takes account of the number
  // of seeds.
  EXPECT_TRUE(endgame_waste_ok(r, c.seeds, kSize)) << r["duplicate_bytes"];
  EXPECT_EQ("0", r["hashfail_bytes"]);
  if (c.utp_only) { EXPECT_NE("0", r["peers_utp"]); }
  // "prefer" is checked neither way, as it allows both outcomes. "require" needs at least one
  // encrypted peer and "off" must have none.
  if (std::string(c.our_enc) == "require") { EXPECT_NE("0", r["peers_encrypted"]); }
  if (std::string(c.our_enc) == "off") { EXPECT_EQ("0", r["peers_encrypted"]); }
  expect_clean(seeds);
}

// Here our side is the child process in the background and libtorrent does the downloading. Our
// destination is the finished payload, and --use-existing makes the run adopt it; the
// adopted_bytes check below confirms that all of it was taken.
void seed(const Case& c) {
  TempDir dir;
  ASSERT_TRUE(make_lt_torrent(dir.path(), c.mode, kSize));
  uint16_t port = free_port();
  std::string log = dir / "ours.log";
  Process ours({torrent_driver(), "--source", dir / "t.torrent", "--dest", dir / "payload",
                "--use-existing", "--seed", "--no-trackers", "--listen", "127.0.0.1:" + std::to_string(port),
                "--encryption", c.our_enc, "--timeout-ms", "120000"},
               {}, log);
  // The leecher is pointed at this port, so our listener has to be up first. The probe uses TCP
  // even when the transfer itself will be uTP only.
  ASSERT_TRUE(wait_for_tcp("127.0.0.1", port));
  ASSERT_EQ(0, mkdir((dir / "out").c_str(), 0755));
  std::vector<LtPeer> leecher(1);
  auto opts = lt_options(c);
  opts.push_back("--peer");
  opts.push_back("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(leecher[0].start("leech", dir / "t.torrent", dir / "out", free_port(), opts));
  // The 100 s wait is shorter than the 120 s limit given to our seed, so the seed doesn't run out
  // first. A leecher still running when the wait ends yields -1, which is what the impossible
  // pairings expect.
  int done = leecher[0].proc.wait(std::chrono::seconds(c.ok ? 100 : 8));
  // The seed would otherwise go on until its time limit. It is stopped before the log is read, so
  // that the log holds the final result.
  ours.stop(SIGTERM);
  auto r = driver_result(read_file(log));
  EXPECT_EQ("ok", r["status"]) << read_file(log);  // a cancelled seed ends "ok"
  EXPECT_EQ(std::to_string(kSize), r["adopted_bytes"]);
  if (!c.ok) {
    EXPECT_EQ(-1, done);
    EXPECT_EQ("0", r["uploaded_bytes"]);
    expect_clean(leecher);
    return;
  }
  ASSERT_EQ(0, done) << read_file(leecher[0].log);
  EXPECT_TRUE(same_tree(dir / "payload", dir / "out"));
  // Only a lower bound: the leecher needs every byte once, but may be sent some blocks again.
  EXPECT_LE(kSize, std::stoll(r["uploaded_bytes"]));
  expect_clean(leecher);
}

TEST_P(InteropTorrentRun, Transfers) {
  // The && keeps the import check from being launched when the interpreter isn't there.
  QM_REQUIRE(access("/usr/bin/python3", X_OK) == 0 &&
                 run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0,
             "python3-libtorrent");
  const Case& c = GetParam();
  if (c.seeds > 0)
    leech(c);
  else
    seed(c);
}

INSTANTIATE_TEST_SUITE_P(Interop, InteropTorrentRun, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Shared by the progress callback and the test: the run watches `cancel`, while `set` and `set_at`
// tell the test whether and when it was raised.
struct CancelWatch {
  volatile uint8_t cancel = 0;
  std::atomic<bool> set{false};
  std::chrono::steady_clock::time_point set_at;
};

void cancel_after_data(void* user, const qm_torrent_snapshot* s) {
  auto* w = static_cast<CancelWatch*>(user);
  // `set` makes this fire once, so later snapshots can't move `set_at`. The time is taken before
  // `cancel` is raised, so the measured delay covers the whole reaction.
  if (!w->set && s->useful_received_bytes >= 1024 * 1024) {
    w->set_at = std::chrono::steady_clock::now();
    w->cancel = 1;
    w->set = true;
  }
}

// `use_existing` is on from the start, so the same config serves both the first download into an
// empty directory and the later run that resumes it.
qm_torrent_config leech_config(const std::string& torrent, const std::string& dest, uint16_t port) {
  qm_torrent_config c{};
  c.version = 2;
  snprintf(c.source, sizeof c.source, "%s", torrent.c_str());
  snprintf(c.destination, sizeof c.destination, "%s", dest.c_str());
  c.peer_count = 1;
  snprintf(c.peers[0], 64, "127.0.0.1:%u", port);
  c.no_trackers = c.no_dht = c.no_pex = 1;
  c.use_existing = 1;
  c.timeout_ms = 60000;
  return c;
}

// Cancelled in the middle of a download from a throttled seed, the run returns at once and
// leaves files a later run adopts and completes.
TEST(InteropTorrentCancel, ReturnsWithinASecondAndResumes) {
  QM_REQUIRE(run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0, "python3-libtorrent");
  TempDir dir;
  const long size = 4 * 1024 * 1024 + 3;
  ASSERT_TRUE(make_lt_torrent(dir.path(), "v1", size));
  uint16_t port = free_port();
  LtPeer seed;
  // The rate limit keeps the download going long enough for the cancel at 1 MiB to land before the
  // end.
  ASSERT_TRUE(seed.start("seed", dir / "t.torrent", dir / "payload", port, {"--rate", "1000000", "--tcp-only"}));
  ASSERT_TRUE(seed.wait_ready());
  ASSERT_EQ(0, mkdir((dir / "out").c_str(), 0755));
  auto c = leech_config(dir / "t.torrent", dir / "out", port);
  CancelWatch w;
  qm_torrent_snapshot first{};
  uint32_t st = qm_torrent_run(&c, &w.cancel, cancel_after_data, &w, &first);
  auto took = std::chrono::steady_clock::now() - w.set_at;
  ASSERT_TRUE(w.set);
  EXPECT_EQ(7u, st);
  EXPECT_LT(took, std::chrono::seconds(1));
  std::printf("cancel took %lld ms\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  EXPECT_EQ(1, first.finished);
  EXPECT_EQ(5u, first.phase);
  EXPECT_EQ(7u, first.status);
  // The upper bound shows that the cancel came mid-download. The lower one is half of the 1 MiB
  // received, because blocks of unfinished pieces count as received but not as verified.
  EXPECT_LT(first.verified_bytes, uint64_t(size));
  EXPECT_GE(first.verified_bytes, 512u * 1024);

  // What was verified is on disk: a run without peers adopts at least that much.
  auto alone = c;
  // With no peers, the disk is the only source of bytes, so whatever this run counts was really
  // written by the first.
  alone.peer_count = 0;
  snprintf(alone.listen, sizeof alone.listen, "127.0.0.1:%u", unsigned(free_port()));
  alone.timeout_ms = 300;
  qm_torrent_snapshot second{};
  EXPECT_EQ(8u, qm_torrent_run(&alone, nullptr, nullptr, nullptr, &second));
  EXPECT_GE(second.adopted_bytes, first.verified_bytes);

  // And the download finishes from there, fetching only the rest.
  qm_torrent_snapshot third{};
  EXPECT_EQ(0u, qm_torrent_run(&c, nullptr, nullptr, nullptr, &third));
  EXPECT_TRUE(same_tree(dir / "payload", dir / "out"));
  EXPECT_EQ(second.adopted_bytes, third.adopted_bytes);
  // The slack is two blocks of 16384. With 1048576 bytes adopted, the limit would be 4194307 -
  // 1048576 + 32768 = 3178499.
  EXPECT_LE(third.useful_received_bytes, uint64_t(size) - third.adopted_bytes + 32768);
  EXPECT_EQ(0u, third.hashfail_bytes);
}

// Two peers that send wrong bytes for every other piece, and one honest libtorrent seed, each
// on its own loopback address. With sixteen blocks a piece most pieces hold blocks of several
// peers, the seed's among them: the seed is never struck for the liars' blocks (not once: a
// strike short of a ban would still be a fault), the liars are struck for their own, and the
// run completes from the seed with the torrent's bytes.
void count_strike(void* arg, const qm_peer_address* who, uint32_t strikes) {
  auto* by_host = static_cast<std::map<std::string, uint32_t>*>(arg);
  // An address that isn't IPv4 is filed under the empty name. For each host the highest count
  // reported is kept.
  char host[INET_ADDRSTRLEN] = "";
  const auto* sa = reinterpret_cast<const sockaddr_in*>(who->addr);
  if (sa->sin_family == AF_INET) inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
  (*by_host)[host] = std::max((*by_host)[host], strikes);
}

TEST(InteropTorrentLiars, TwoLiarsNeverGetTheHonestSeedBanned) {
  const std::string python = "/usr/bin/python3";
  const std::string fixtures = std::string(QM_SOURCE_DIR) + "/tests/fixtures";
  QM_REQUIRE(run({python, "-c", "import libtorrent"}).status == 0, "python3-libtorrent");
  TempDir dir;
  ASSERT_EQ(run({python, fixtures + "/lt_peer.py",
                 "make-files", dir.path(), "v1", "0", "0", "0", "4194304", "262144"}).status, 0);
  LtPeer seed;
  const std::string seed_host = "127.0.0.2";
  const uint16_t seed_port = free_port();
  ASSERT_TRUE(seed.start("seed", dir / "t.torrent", dir / "payload", seed_port,
                         {"--tcp-only", "--bind", seed_host}));
  qm_torrent_config c = leech_config(dir / "t.torrent", dir / "out", seed_port);
  snprintf(c.peers[0], 64, "%s:%u", seed_host.c_str(), unsigned(seed_port));
  c.no_utp = 1;
  c.encryption = QM_TORRENT_ENC_OFF;
  c.timeout_ms = 90000;
  std::vector<Process> liars;
  for (const std::string host : {"127.0.0.3", "127.0.0.4"}) {
    const uint16_t port = free_port();
    const std::string ready = dir / (host + ".ready");
    const std::string log = dir / (host + ".log");
    liars.emplace_back(std::vector<std::string>{python, fixtures + "/wire_peer.py",
                                                dir / "t.torrent", dir / "payload",
                                                std::to_string(port), "--lie", "even", "--bind",
                                                host, "--ready", ready},
                       std::map<std::string, std::string>{}, log);
    // Up to 400 waits of 50 ms, about 20 s, for the ready file. The assertion after the loop turns
    // a time-out into a failure that shows the log.
    for (int k = 0; k < 400 && access(ready.c_str(), F_OK) != 0; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(access(ready.c_str(), F_OK), 0) << read_file(log);
    // `peer_count` is already 1 for the seed, so the liars take slots 1 and 2.
    snprintf(c.peers[c.peer_count++], 64, "%s:%u", host.c_str(), unsigned(port));
  }
  ASSERT_TRUE(seed.wait_ready()) << read_file(seed.log + ".out");
  ASSERT_EQ(0, mkdir((dir / "out").c_str(), 0755));
  std::map<std::string, uint32_t> strikes;
  qmt::run_hooks hooks;
  hooks.arg = &strikes;
  hooks.struck = count_strike;
  qm_torrent_snapshot last{};
  const uint32_t status = run_with_hooks(c, hooks, &last);
  ASSERT_EQ(uint32_t(QM_TORRENT_OK), status);
  EXPECT_TRUE(same_tree(dir / "payload", dir / "out"));
  EXPECT_NE(0u, last.hashfail_bytes);  // the liars did lie
  // count() sees even a single report and, unlike [], adds no entry of its own.
  EXPECT_EQ(0u, strikes.count(seed_host)) << strikes[seed_host] << " strikes for the seed";
  // The sum is enough: the run may finish with only one liar struck.
  EXPECT_GT(strikes["127.0.0.3"] + strikes["127.0.0.4"], 0u);
}

}  // namespace
