// Finding peers and metadata against real libtorrent peers and a real opentracker: magnet
// links (metadata, v2 piece layers by hash request), trackers, the DHT, peer exchange and
// local service discovery.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "common/lt_swarm.h"
#include "common/netns.h"
#include "common/netns_links.h"
#include "common/opentracker.h"
#include "torrent/discovery/tracker.h"
#include "torrent/torrent_run.h"

namespace {

using qmtest::LtMember;
using qmtest::LtTorrent;
using qmtest::TempDir;

constexpr long kSize = 300000;  // two files, ten 32 KiB pieces

struct Engine {
  std::unique_ptr<qm_torrent_config> c = std::make_unique<qm_torrent_config>();
  qm_torrent_snapshot final{};
  volatile uint8_t cancel = 0;
  // Called with every published snapshot; returning true cancels the run.
  std::function<bool(const qm_torrent_snapshot&)> stop_when;

  Engine(const std::string& source, const std::string& dest) {
    memset(c.get(), 0, sizeof *c);
    c->version = 2;
    c->timeout_ms = 90000;
    c->no_dht = 1;
    snprintf(c->source, sizeof c->source, "%s", source.c_str());
    snprintf(c->destination, sizeof c->destination, "%s", dest.c_str());
  }
  void peer(const std::string& p) { snprintf(c->peers[c->peer_count++], 64, "%s", p.c_str()); }
  uint32_t run() {
    return qm_torrent_run(
        c.get(), &cancel,
        [](void* user, const qm_torrent_snapshot* s) {
          auto* self = static_cast<Engine*>(user);
          if (self->stop_when && self->stop_when(*s)) self->cancel = 1;
        },
        this, &final);
  }
};

std::string local(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class InteropDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(qmtest::run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0,
               "python3-libtorrent");
  }
  // A libtorrent seed of `t` on loopback; its port.
  uint16_t seed(LtMember& m, const LtTorrent& t, const std::string& scratch,
                std::vector<std::string> extra = {}) {
    uint16_t port = qmtest::free_port();
    std::vector<std::string> args = {"--torrent", t.torrent, "--save", t.payload, "--seed"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(m.start(scratch, "127.0.0.1", port, args));
    EXPECT_TRUE(m.wait_ready()) << qmtest::read_file(scratch + "/log");
    return port;
  }
  TempDir tmp_;
};

}  // namespace

// Metadata from a libtorrent seed for every kind of link; the v2-only torrent's metadata holds
// no piece layers, so its download also needs our hash requests answered and validated.
TEST_F(InteropDiscovery, MagnetLinksFetchMetadataFromLibtorrentSeeds) {
  LtTorrent hybrid, v2;
  ASSERT_TRUE(hybrid.make(tmp_ / "hybrid", "hybrid", kSize));
  ASSERT_TRUE(v2.make(tmp_ / "v2", "v2", kSize));
  struct Case {
    const char* name;
    const LtTorrent* t;
    bool v1, v2;
    uint32_t meta_version;
  } cases[] = {{"btih", &hybrid, true, false, 3},
               {"btmh", &hybrid, false, true, 3},
               {"both", &hybrid, true, true, 3},
               {"v2-only", &v2, false, true, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string scratch = tmp_ / (std::string("seed-") + k.name);
    mkdir(scratch.c_str(), 0700);
    LtMember s;
    uint16_t port = seed(s, *k.t, scratch);
    std::string dest = tmp_ / (std::string("got-") + k.name);
    mkdir(dest.c_str(), 0700);
    Engine e(k.t->magnet(k.v1, k.v2), dest);
    e.peer(local(port));
    ASSERT_EQ(e.run(), QM_TORRENT_OK) << qm_torrent_status_name(e.final.status);
    EXPECT_EQ(e.final.meta_version, k.meta_version);
    EXPECT_GT(e.final.metadata_bytes, 0u);
    EXPECT_EQ(e.final.hashfail_bytes, 0u);
    EXPECT_EQ(e.final.pieces_verified, e.final.piece_count);
    EXPECT_TRUE(qmtest::same_files(k.t->payload, dest));
  }
}

// We seed a v2 torrent; a libtorrent leecher with only its v2 magnet link takes the metadata
// from us and asks us for the piece layers.
TEST_F(InteropDiscovery, OurSeedAnswersHashRequestsOfALibtorrentMagnetLeecher) {
  LtTorrent v2;
  ASSERT_TRUE(v2.make(tmp_ / "v2", "v2", kSize));
  uint16_t ours = qmtest::free_port();
  Engine e(v2.torrent, v2.payload);
  e.c->seed = 1;
  e.c->use_existing = 1;
  snprintf(e.c->listen, sizeof e.c->listen, "%s", local(ours).c_str());
  std::thread run([&] { e.run(); });
  std::string dest = tmp_ / "lt-got";
  mkdir(dest.c_str(), 0700);
  LtMember leech;
  std::string scratch = tmp_ / "leech";
  mkdir(scratch.c_str(), 0700);
  bool done = leech.start(scratch, "127.0.0.1", qmtest::free_port(),
                          {"--magnet", v2.magnet(false, true), "--save", dest, "--peer", local(ours)}) &&
              leech.wait_done(60);
  e.cancel = 1;
  run.join();
  ASSERT_TRUE(done) << qmtest::read_file(scratch + "/log");
  EXPECT_EQ(e.final.status, QM_TORRENT_OK);
  EXPECT_GT(e.final.uploaded_bytes, 0u);
  EXPECT_TRUE(qmtest::same_files(v2.payload, dest));
}

namespace {

// "downloaded" and "complete" of the tracker's scrape answer for `hash` (raw bytes).
std::pair<int, int> scrape(const qmtest::OpenTracker& t, const std::string& hash) {
  std::string url = "http://127.0.0.1:" + std::to_string(t.tcp_port()) + "/scrape?info_hash=";
  for (unsigned char c : hash) {
    char b[4];
    snprintf(b, sizeof b, "%%%02X", c);
    url += b;
  }
  auto r = qmtest::run({"curl", "-s", "--noproxy", "*", url});
  std::smatch d, c;
  std::regex_search(r.out, d, std::regex("10:downloadedi([0-9]+)e"));
  std::regex_search(r.out, c, std::regex("8:completei([0-9]+)e"));
  return {d.empty() ? -1 : std::stoi(d[1]), c.empty() ? -1 : std::stoi(c[1])};
}

}  // namespace

// The tracker hands us the seed; when the download ends the tracker hears "completed" and
// then "stopped" (we are no longer listed), over HTTP and over UDP.
TEST_F(InteropDiscovery, OpentrackerOverHttpAndUdpHearsCompletedAndStopped) {
  QM_REQUIRE(!qmtest::which("opentracker").empty(), "opentracker");
  QM_REQUIRE(qmtest::is_root(), "root (opentracker drops to nobody)");
  QM_REQUIRE(!qmtest::which("curl").empty(), "curl");
  LtTorrent t;
  ASSERT_TRUE(t.make(tmp_ / "t", "v1", kSize));
  std::string hash = unhex(t.v1);
  qmtest::OpenTracker tracker({hash});
  ASSERT_TRUE(tracker.ok()) << tracker.log();
  LtMember s;
  std::string scratch = tmp_ / "seed";
  mkdir(scratch.c_str(), 0700);
  uint16_t seed_port = seed(s, t, scratch);
  // The seed is registered by hand so that only our client's behaviour is under test.
  qm_announce a{};
  memcpy(a.info_hash, hash.data(), 20);
  memset(a.peer_id, 'S', 20);
  a.port = seed_port;
  a.event = QM_ANNOUNCE_STARTED;
  a.numwant = 10;
  a.timeout_ms = 5000;
  qm_peer_address got[16];
  uint64_t count = 0;
  int32_t interval = 0;
  ASSERT_EQ(qm_tracker_announce(tracker.http_url().c_str(), &a, got, 16, &count, &interval, nullptr), 0);

  int round = 0;
  for (const std::string& url : {tracker.http_url(), tracker.udp_url()}) {
    SCOPED_TRACE(url);
    ++round;
    std::string dest = tmp_ / ("got" + std::to_string(round));
    mkdir(dest.c_str(), 0700);
    uint16_t ours = qmtest::free_port();
    Engine e(t.magnet(true, false, {url}), dest);
    snprintf(e.c->listen, sizeof e.c->listen, "%s", local(ours).c_str());
    ASSERT_EQ(e.run(), QM_TORRENT_OK) << qm_torrent_status_name(e.final.status);
    EXPECT_GE(e.final.peers_from_tracker, 1u);
    EXPECT_GE(e.final.trackers_ok, 1u);
    EXPECT_TRUE(qmtest::same_files(t.payload, dest));
    auto [downloaded, complete] = scrape(tracker, hash);
    EXPECT_EQ(downloaded, round) << "the tracker did not count our completion";
    EXPECT_EQ(complete, 1) << "we are still listed after stopping";
    // Another client is not told about us any more.
    memset(a.peer_id, 'P', 20);
    a.port = 7;
    a.left = 1;
    a.event = QM_ANNOUNCE_NONE;
    ASSERT_EQ(qm_tracker_announce(url.c_str(), &a, got, 16, &count, &interval, nullptr), 0);
    for (uint64_t i = 0; i < count; ++i)
      EXPECT_NE(ntohs(reinterpret_cast<const sockaddr_in*>(got[i].addr)->sin_port), ours);
    a.event = QM_ANNOUNCE_STOPPED;
    ASSERT_EQ(qm_tracker_announce(url.c_str(), &a, got, 16, &count, &interval, nullptr), 0);
  }
}

// A libtorrent DHT node is our only bootstrap node; a libtorrent seed announced itself there.
TEST_F(InteropDiscovery, DhtFindsTheSeedThroughALibtorrentBootstrapNode) {
  LtTorrent t;
  ASSERT_TRUE(t.make(tmp_ / "t", "v1", kSize));
  LtMember node, s;
  std::string ns = tmp_ / "node", ss = tmp_ / "seed";
  mkdir(ns.c_str(), 0700);
  mkdir(ss.c_str(), 0700);
  uint16_t node_port = qmtest::free_port();
  ASSERT_TRUE(node.start(ns, "127.0.0.1", node_port, {"--dht"}));
  ASSERT_TRUE(node.wait_ready());
  seed(s, t, ss, {"--dht", "--dht-node", local(node_port)});
  std::string dest = tmp_ / "got";
  mkdir(dest.c_str(), 0700);
  Engine e(t.torrent, dest);
  e.c->no_dht = 0;
  e.c->no_trackers = 1;
  e.c->dht_bootstrap_count = 1;
  snprintf(e.c->dht_bootstrap[0], 64, "%s", local(node_port).c_str());
  // Not listening (a read-only DHT node that announces nothing): the seed cannot find us, so
  // the transfer shows that our lookup found it.
  ASSERT_EQ(e.run(), QM_TORRENT_OK) << qm_torrent_status_name(e.final.status);
  EXPECT_GE(e.final.peers_from_dht, 1u);
  EXPECT_EQ(e.final.peers_local_dropped, 0u);
  EXPECT_TRUE(qmtest::same_files(t.payload, dest));
}

// libtorrent A seeds (slowly), libtorrent B leeches from A; we are told only about A and
// learn B from A's peer exchange, then connect to B.
TEST(SlowInteropPex, LearnsTheSecondPeerFromTheFirst) {
  QM_REQUIRE(qmtest::run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0,
             "python3-libtorrent");
  TempDir tmp;
  LtTorrent t;
  ASSERT_TRUE(t.make(tmp / "t", "v1", 2000000));
  LtMember a, b;
  std::string as = tmp / "a", bs = tmp / "b", bsave = tmp / "bsave", dest = tmp / "got";
  for (const auto& d : {as, bs, bsave, dest}) mkdir(d.c_str(), 0700);
  uint16_t pa = qmtest::free_port(), pb = qmtest::free_port();
  // A seeds slowly so that nobody finishes before the first peer-exchange message.
  ASSERT_TRUE(a.start(as, "127.0.0.1", pa,
                      {"--torrent", t.torrent, "--save", t.payload, "--seed", "--up-rate", "8000"}));
  ASSERT_TRUE(a.wait_ready());
  ASSERT_TRUE(b.start(bs, "127.0.0.1", pb, {"--torrent", t.torrent, "--save", bsave, "--peer", local(pa)}));
  ASSERT_TRUE(b.wait_ready());
  Engine e(t.torrent, dest);
  e.c->timeout_ms = 150000;
  e.peer(local(pa));
  e.stop_when = [](const qm_torrent_snapshot& s) { return s.peers_from_pex >= 1 && s.peers_connected >= 2; };
  uint32_t st = e.run();
  EXPECT_EQ(st, QM_TORRENT_CANCELLED) << qm_torrent_status_name(st);
  EXPECT_GE(e.final.peers_from_pex, 1u);
  EXPECT_GE(e.final.peers_known, 2u);
}

// Two namespaces on one link: a libtorrent seed announces itself by local service discovery
// and we find it with no other source of peers.
TEST(NetnsInteropLsd, FindsALibtorrentSeedOnTheLink) {
  QM_REQUIRE(qmtest::can_use_netns(), "network namespaces");
  QM_REQUIRE(qmtest::run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0,
             "python3-libtorrent");
  TempDir tmp;
  LtTorrent t;
  ASSERT_TRUE(t.make(tmp / "t", "v1", kSize));
  qmtest::NetNs na("lsa"), nb("lsb");
  ASSERT_TRUE(na.ok() && nb.ok());
  ASSERT_TRUE(qmtest::netns_quiet(na) && qmtest::netns_quiet(nb));
  ASSERT_TRUE(qmtest::veth_link(na, "va", "10.77.0.1/24", nb, "vb", "10.77.0.2/24"));
  LtMember s;
  std::string ss = tmp / "seed", dest = tmp / "got";
  mkdir(ss.c_str(), 0700);
  mkdir(dest.c_str(), 0700);
  ASSERT_TRUE(s.start(ss, "10.77.0.1", 6881,
                      {"--torrent", t.torrent, "--save", t.payload, "--seed", "--lsd"},
                      qmtest::netns_argv(na, {})));
  ASSERT_TRUE(s.wait_ready()) << qmtest::read_file(ss + "/log");
  Engine e(t.torrent, dest);
  e.c->timeout_ms = 60000;
  e.c->lsd = 1;
  e.c->no_utp = 1;
  e.c->interface_count = 1;
  snprintf(e.c->interfaces[0], 32, "vb");
  snprintf(e.c->listen, sizeof e.c->listen, "10.77.0.2:6881");
  uint32_t st = 99;
  ASSERT_TRUE(qmtest::netns_thread(nb, [&] { st = e.run(); }));
  ASSERT_EQ(st, QM_TORRENT_OK) << qm_torrent_status_name(st);
  EXPECT_GE(e.final.peers_from_lsd, 1u);
  EXPECT_TRUE(qmtest::same_files(t.payload, dest));
}

namespace {

// A peer that takes part in the v2 swarm, claims every piece and never answers anything.
struct SilentV2Peer {
  int lfd = -1;
  uint16_t port = 0;
  std::thread th;
  std::atomic<bool> stop{false};
  explicit SilentV2Peer(uint32_t pieces) {
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4) != 0) return;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    th = std::thread([this, pieces] {
      pollfd pf{lfd, POLLIN, 0};
      while (!stop && poll(&pf, 1, 100) <= 0) {
      }
      if (stop) return;
      int c = accept(lfd, nullptr, nullptr);
      char hs[68];
      if (c < 0 || recv(c, hs, 68, MSG_WAITALL) != 68) return;
      memset(hs + 20, 0, 8);
      hs[25] = 0x10;
      hs[27] = 0x10;  // extension protocol and v2
      memset(hs + 48, 'S', 20);
      std::string out(hs, 68);
      std::string bits((pieces + 7) / 8, char(0xFF));
      if (pieces % 8) bits.back() = char(0xFF << (8 - pieces % 8));
      out += std::string{0, 0, 0, char(bits.size() + 1), 5} + bits;
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
      char sink[4096];
      pollfd cf{c, POLLIN, 0};
      while (!stop)
        if (poll(&cf, 1, 100) > 0 && recv(c, sink, sizeof sink, 0) <= 0) break;
      close(c);
    });
  }
  ~SilentV2Peer() {
    stop = true;
    if (th.joinable()) th.join();
    close(lfd);
  }
};

}  // namespace

// The first peer asked for piece hashes never answers; after the time-out the libtorrent seed
// is asked and the v2-only download completes instead of waiting forever.
TEST(SlowInteropHashRequest, SilentPeerIsPassedOver) {
  QM_REQUIRE(qmtest::run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0,
             "python3-libtorrent");
  TempDir tmp;
  LtTorrent v2;
  ASSERT_TRUE(v2.make(tmp / "v2", "v2", kSize));
  SilentV2Peer silent(10);
  ASSERT_NE(0, silent.port);
  LtMember s;
  std::string scratch = tmp / "seed", dest = tmp / "got";
  mkdir(scratch.c_str(), 0700);
  mkdir(dest.c_str(), 0700);
  uint16_t port = qmtest::free_port();
  ASSERT_TRUE(s.start(scratch, "127.0.0.1", port, {"--torrent", v2.torrent, "--save", v2.payload, "--seed"}));
  ASSERT_TRUE(s.wait_ready());
  Engine e(v2.magnet(false, true), dest);
  e.c->encryption = QM_TORRENT_ENC_OFF;
  e.c->timeout_ms = 60000;
  e.peer(local(silent.port));
  e.peer(local(port));
  ASSERT_EQ(e.run(), QM_TORRENT_OK) << qm_torrent_status_name(e.final.status);
  EXPECT_GE(e.final.now_ns - e.final.start_ns, 20000000000ull) << "the silent peer was not asked first";
  EXPECT_TRUE(qmtest::same_files(v2.payload, dest));
}
