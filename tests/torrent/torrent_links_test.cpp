// A download over two shaped links between a client and a server namespace made here: two
// libtorrent seeds (each on its own link address, since libtorrent pins its listeners to the
// device that holds the address), over TCP and uTP; bytes spread over both links, and a
// per-link budget holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "common/netns.h"
#include "common/netns_links.h"
#include "common/support.h"
#include "common/torrent_peers.h"

using namespace qmtest;

namespace {

constexpr long kSize = 4 * 1024 * 1024 + 999;

struct Lab {
  NetNs server{"tsv"}, client{"tcl"};
  bool up() {
    if (!server.ok() || !client.ok() || !netns_quiet(server) || !netns_quiet(client)) return false;
    if (!veth_link(server, "qs0", "198.18.1.1/24", client, "qc0", "198.18.1.2/24")) return false;
    if (!veth_link(server, "qs1", "198.18.2.1/24", client, "qc1", "198.18.2.2/24")) return false;
    if (!server.ip({"link", "set", "lo", "up"}) || !client.ip({"link", "set", "lo", "up"}))
      return false;
    for (const char* dev : {"qs0", "qs1"})
      if (!server.exec({"tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", "40mbit", "burst",
                        "64kb", "latency", "100ms"}))
        return false;
    return true;
  }
};

class NetnsTorrentLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(can_use_netns(), "network namespaces (root)");
    QM_REQUIRE(run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0, "python3-libtorrent");
    ASSERT_TRUE(lab.up());
    ASSERT_TRUE(make_lt_torrent(dir.path(), "v1", kSize));
    ASSERT_EQ(0, mkdir((dir / "out").c_str(), 0755));
  }
  // Two seeds in the server namespace; transport "--tcp-only" or "--utp-only".
  void start_seeds(const std::string& transport) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(seeds[i].start("seed", dir / "t.torrent", dir / "payload", uint16_t(47100 + i),
                                 {"--bind", "0.0.0.0", transport}, netns_argv(lab.server, {})));
    }
    for (auto& s : seeds) ASSERT_TRUE(s.wait_ready()) << read_file(s.log + ".out");
  }
  std::map<std::string, std::string> leech(const std::vector<std::string>& extra, bool utp = false) {
    std::vector<std::string> args = {"--source", dir / "t.torrent", "--dest", dir / "out",
                                     "--no-trackers", "--timeout-ms", "120000",
                                     "--peer", "198.18.1.1:47100", "--peer", "198.18.2.1:47101",
                                     "--interface", "qc0"};
    if (!utp) args.push_back("--no-utp");
    for (const auto& a : extra) args.push_back(a);
    rx0 = link_counter(lab.client, "qc0", "rx_bytes");
    rx1 = link_counter(lab.client, "qc1", "rx_bytes");
    auto r = run_driver(args, netns_argv(lab.client, {}));
    rx0 = link_counter(lab.client, "qc0", "rx_bytes") - rx0;
    rx1 = link_counter(lab.client, "qc1", "rx_bytes") - rx1;
    return r;
  }
  Lab lab;
  TempDir dir;
  LtPeer seeds[2];
  long long rx0 = 0, rx1 = 0;
};

TEST_F(NetnsTorrentLinks, BytesSpreadOverBothLinks) {
  start_seeds("--tcp-only");
  auto r = leech({"--interface", "qc1"});
  ASSERT_EQ("ok", r["status"]);
  EXPECT_TRUE(same_tree(dir / "payload", dir / "out"));
  EXPECT_TRUE(endgame_waste_ok(r, 2, kSize)) << r["duplicate_bytes"];
  std::printf("link rx: qc0 %lld qc1 %lld, run %s ns\n", rx0, rx1, r["elapsed_ns"].c_str());
  // Each link carried a real share of the payload, as counted by the kernel.
  EXPECT_GT(rx0, kSize / 5);
  EXPECT_GT(rx1, kSize / 5);
  EXPECT_GT(rx0 + rx1, kSize);
}

TEST_F(NetnsTorrentLinks, PerLinkBudgetHolds) {
  start_seeds("--tcp-only");
  const long long budget = 1024 * 1024;
  auto r = leech({"--budget", std::to_string(budget), "--interface", "qc1"});
  ASSERT_EQ("ok", r["status"]);
  EXPECT_TRUE(same_tree(dir / "payload", dir / "out"));
  std::printf("link rx: qc0 %lld qc1 %lld, run %s ns\n", rx0, rx1, r["elapsed_ns"].c_str());
  // Payload on the first link stops with the block that crosses its budget; the kernel saw
  // at most what was in flight besides.
  auto line = r["path0"];
  auto pos = line.find("received=");
  ASSERT_NE(std::string::npos, pos);
  long long received0 = std::stoll(line.substr(pos + 9));
  EXPECT_GE(received0, budget);
  EXPECT_LE(received0, budget + 16384);
  EXPECT_NE(std::string::npos, line.find("exhausted=1"));
  EXPECT_LT(rx0, budget + 768 * 1024);
  EXPECT_GT(rx1, kSize - budget);
}

// uTP over UDP sockets pinned to each link: after the TCP attempts fail, both links carry
// the uTP streams.
TEST_F(NetnsTorrentLinks, UtpUsesBothLinks) {
  start_seeds("--utp-only");
  auto r = leech({"--interface", "qc1"}, true);
  ASSERT_EQ("ok", r["status"]);
  EXPECT_TRUE(same_tree(dir / "payload", dir / "out"));
  EXPECT_TRUE(endgame_waste_ok(r, 2, kSize)) << r["duplicate_bytes"];
  EXPECT_NE("0", r["peers_utp"]);
  std::printf("link rx: qc0 %lld qc1 %lld, run %s ns\n", rx0, rx1, r["elapsed_ns"].c_str());
  EXPECT_GT(rx0, kSize / 5);
  EXPECT_GT(rx1, kSize / 5);
}

}  // namespace
