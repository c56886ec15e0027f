// A download in the netlab over two shaped links from two seeds on the server address, which
// both links reach: bytes spread over both links, and a per-link budget holds. The seeds are
// our own runs (libtorrent pins its listeners to the device that holds the address, the
// server's loopback here, so the links could not reach it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "common/netlab.h"
#include "common/support.h"
#include "common/torrent_peers.h"

using namespace qmtest;

namespace {

// 6292455 bytes, so the one-fifth share asked of each link below is 1258491.
constexpr long kSize = 6 * 1024 * 1024 + 999;

// Members are destroyed in reverse order, so the seed processes go before the directory they serve
// from and the lab whose namespace they run in. Keep `lab` and `dir` declared ahead of `seeds`.
class NetnsTorrentNetlab : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(can_use_netns(), "network namespaces (root)");
    QM_REQUIRE(run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0, "python3-libtorrent");
    ASSERT_TRUE(lab.ok()) << lab.error();
    ASSERT_EQ(2u, lab.links().size());
    ASSERT_TRUE(make_lt_torrent(dir.path(), "v1", kSize));
    ASSERT_EQ(0, mkdir((dir / "out").c_str(), 0755));
    // Both seeds serve the same payload directory on the same address and differ only in port,
    // 47200 and 47201.
    for (int i = 0; i < 2; ++i) {
      std::string listen = lab.server_addr() + ":" + std::to_string(kPort + i);
      seeds[i] = Process({"ip", "netns", "exec", lab.server_ns(), torrent_driver(), "--source",
                          dir / "t.torrent", "--dest", dir / "payload", "--use-existing", "--seed",
                          "--no-trackers", "--listen", listen, "--timeout-ms", "180000"},
                         {}, dir / ("seed" + std::to_string(i) + ".log"));
    }
    // The listeners live in the server's namespace, so readiness is read there from the socket
    // list. Each seed gets up to 200 tries, 50 ms apart.
    for (int i = 0; i < 2; ++i) {
      bool up = false;
      for (int k = 0; k < 200 && !up; ++k) {
        auto ss = lab.server_run({"ss", "-ltnH"});
        up = ss.out.find(qmtest::cat(":", std::to_string(kPort + i))) != std::string::npos;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_TRUE(up);
    }
  }
  // The first link is always passed; a test adds the second through `extra`, after it, which keeps
  // the first link as path0 in the result.
  std::map<std::string, std::string> leech(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--source", dir / "t.torrent", "--dest", dir / "out",
                                     "--no-trackers", "--no-utp", "--timeout-ms", "120000",
                                     "--peer", lab.server_addr() + ":" + std::to_string(kPort),
                                     "--peer", lab.server_addr() + ":" + std::to_string(kPort + 1),
                                     "--interface", dev(0)};
    for (const auto& a : extra) args.push_back(a);
    // The kernel counters are running totals, so the values from before the run are subtracted to
    // leave out earlier traffic.
    uint64_t before0 = lab.counters(dev(0)).rx_bytes, before1 = lab.counters(dev(1)).rx_bytes;
    auto r = run_driver(args, {"ip", "netns", "exec", lab.client_ns()});
    rx0 = (long long)(lab.counters(dev(0)).rx_bytes - before0);
    rx1 = (long long)(lab.counters(dev(1)).rx_bytes - before1);
    std::printf("link rx: first %lld second %lld, run %s ns\n", rx0, rx1, r["elapsed_ns"].c_str());
    return r;
  }
  std::string dev(int i) const { return lab.links()[size_t(i)].dev; }
  static constexpr int kPort = 47200;
  Netlab lab{{"40mbit", "40mbit"}};
  TempDir dir;
  Process seeds[2];
  long long rx0 = 0, rx1 = 0;
};

TEST_F(NetnsTorrentNetlab, BytesSpreadOverBothLinks) {
  auto r = leech({"--interface", dev(1)});
  ASSERT_EQ("ok", r["status"]);
  EXPECT_TRUE(same_tree(dir / "payload", dir / "out"));
  EXPECT_TRUE(endgame_waste_ok(r, 2, kSize)) << r["duplicate_bytes"];
  EXPECT_GT(rx0, kSize / 5);
  EXPECT_GT(rx1, kSize / 5);
  // Packet headers come on top of the payload, so the sum must exceed the file size.
  EXPECT_GT(rx0 + rx1, kSize);
}

TEST_F(NetnsTorrentNetlab, PerLinkBudgetHolds) {
  const long long budget = 1024 * 1024;
  auto r = leech({"--budget", std::to_string(budget), "--interface", dev(1)});
  ASSERT_EQ("ok", r["status"]);
  EXPECT_TRUE(same_tree(dir / "payload", dir / "out"));
  auto line = r["path0"];
  auto pos = line.find("received=");
  ASSERT_NE(std::string::npos, pos);
  // 9 is the length of "received="; stoll stops at the first character after the digits.
  long long received0 = std::stoll(line.substr(pos + 9));
  EXPECT_GE(received0, budget);
  // One block of overshoot is allowed, as a block that crosses the limit still counts: 1048576 to
  // 1064960 bytes.
  EXPECT_LE(received0, budget + 16384);
  EXPECT_NE(std::string::npos, line.find("exhausted=1"));
  // The kernel also counts headers and data already on its way, hence the wider margin of 768 KiB.
  // The second link must then carry more than 6292455 - 1048576 = 5243879 bytes.
  EXPECT_LT(rx0, budget + 768 * 1024);
  EXPECT_GT(rx1, kSize - budget);
}

}  // namespace
