// A v1 torrent downloaded from a transmission seed: a second, independent implementation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "common/support.h"
#include "common/torrent_peers.h"

using namespace qmtest;

namespace {

// The seed serves the generated payload from the same temporary directory, and the driver fetches
// it into an empty one, so the two trees can be compared at the end.
TEST(InteropTransmission, LeechV1FromTransmissionSeed) {
  QM_REQUIRE(!which("transmission-cli").empty(), "transmission-cli");
  QM_REQUIRE(run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0, "python3-libtorrent");
  TempDir dir;
  // 2 MiB is exactly 128 blocks of 16 KiB, so the extra 4321 bytes make the last block a short
  // one.
  ASSERT_TRUE(make_lt_torrent(dir.path(), "v1", 2 * 1024 * 1024 + 4321));
  // Chosen first because the settings file, the seed's command line and the driver's --peer must
  // all carry the same number.
  uint16_t port = free_port();
  ASSERT_EQ(0, mkdir((dir / "cfg").c_str(), 0755));
  write_file(dir / "cfg/settings.json",
             "{\"dht-enabled\": false, \"lpd-enabled\": false, \"pex-enabled\": false,"
             " \"utp-enabled\": false, \"bind-address-ipv4\": \"127.0.0.1\","
             " \"bind-address-ipv6\": \"::1\", \"port-forwarding-enabled\": false,"
             " \"rpc-enabled\": false, \"encryption\": 1, \"peer-port\": " +
                 std::to_string(port) + "}\n");
  std::string log = dir / "transmission.log";
  // Declared after dir, so it is destroyed before the directory it works in.
  Process seed({which("transmission-cli"), "-g", dir / "cfg", "-w", dir / "payload", "-p",
                std::to_string(port), "-ep", "-M", dir / "t.torrent"},
               {}, log);
  bool seeding = false;
  // Up to 400 waits of 50 ms, about 20 seconds, rereading the whole log each time; the driver
  // starts only once the seed reports seeding.
  for (int i = 0; i < 400 && !seeding; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seeding = read_file(log).find("Seeding") != std::string::npos;
  }
  ASSERT_TRUE(seeding) << read_file(log);
  ASSERT_EQ(0, mkdir((dir / "out").c_str(), 0755));
  auto r = run_driver({"--source", dir / "t.torrent", "--dest", dir / "out", "--no-trackers",
                       "--peer", "127.0.0.1:" + std::to_string(port), "--timeout-ms", "60000"});
  ASSERT_EQ("ok", r["status"]);
  std::printf("elapsed_ns=%s\n", r["elapsed_ns"].c_str());
  EXPECT_TRUE(same_tree(dir / "payload", dir / "out"));
  // With a single peer named and no trackers, no block should arrive twice.
  EXPECT_EQ("0", r["duplicate_bytes"]);
  EXPECT_EQ("0", r["hashfail_bytes"]);
  EXPECT_EQ(r["total_bytes"], r["verified_bytes"]);
}

}  // namespace
