/*
 * Tests local peer announcements: the exact text that is built, which datagrams yield a port, when
 * an announcement is due, and real multicast traffic between links. The text tests pass strings
 * straight to qm_lsd_format and qm_lsd_parse, and the schedule test uses made-up times without
 * sockets. The last test opens sockets in a network namespace, lets each side announce and then
 * collects what arrived. All four share one info hash.
 */
#include "torrent/discovery/lsd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include "common/support.h"

namespace {

const uint8_t hash[20] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The bytes of hash in lowercase hex. Change the two together: qm_lsd_format is given the bytes
// and its text is compared with this string.
const char* hash_hex = "deadbeef0102030405060708090a0b0c0d0e0f10";
const char* mine = "0123456789abcdef";

// Headers that already end in a line break leave two empty lines at the end, the same ending
// AnnouncementText expects from qm_lsd_format.
std::string datagram(const std::string& headers) { return "BT-SEARCH * HTTP/1.1\r\n" + headers + "\r\n\r\n"; }

}  // namespace

TEST(Lsd, AnnouncementText) {
  char text[256];
  size_t n = qm_lsd_format(text, sizeof text, false, 6881, hash, mine);
  EXPECT_EQ(std::string(text, n),
            std::string("BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: 6881\r\nInfohash: ") +
                hash_hex + "\r\ncookie: 0123456789abcdef\r\n\r\n\r\n");
  n = qm_lsd_format(text, sizeof text, true, 6881, hash, mine);
  EXPECT_NE(std::string(text, n).find("Host: [ff15::efc0:988f]:6771\r\n"), std::string::npos);
  uint16_t port = 0;
  EXPECT_TRUE(qm_lsd_parse(text, n, "fedcba9876543210", hash, &port));  // another run's cookie
  EXPECT_EQ(port, 6881);
  EXPECT_FALSE(qm_lsd_parse(text, n, mine, hash, &port));  // our own announcement
}

TEST(Lsd, DatagramRules) {
  std::string ih = std::string("Infohash: ") + hash_hex + "\r\n";
  std::string upper = hash_hex;
  for (auto& c : upper) c = char(toupper(c));
  // A port of -1 means the datagram must be refused. 65536 is one past what uint16_t holds and
  // would become 0 if it were cut to 16 bits.
  struct Case { const char* what; std::string text; int port; } cases[] = {
      {"plain", datagram("Port: 7000\r\n" + ih), 7000},
      {"header names in any case", datagram("pOrT:   7001\r\nINFOHASH: " + upper + "\r\n"), 7001},
      {"port 0", datagram("Port: 0\r\n" + ih), -1},
      {"port 65536", datagram("Port: 65536\r\n" + ih), -1},
      {"port followed by text", datagram("Port: 7000x\r\n" + ih), -1},
      {"no port line", datagram(ih), -1},
      {"39-character hash, then a good one",
       datagram("Port: 7002\r\nInfohash: " + std::string(hash_hex).substr(1) + "\r\n" + ih), 7002},
      {"41-character hash only", datagram("Port: 7003\r\nInfohash: " + std::string(hash_hex) + "0\r\n"), -1},
      {"other torrent", datagram("Port: 7004\r\nInfohash: " + std::string(40, 'a') + "\r\n"), -1},
      {"our cookie", datagram("Port: 7005\r\n" + ih + "cookie: " + mine + "\r\n"), -1},
      {"another cookie", datagram("Port: 7006\r\n" + ih + "cookie: 0000000000000000\r\n"), 7006},
      {"wrong start line", "BT-SEARCH * HTTP/1.0\r\nPort: 7007\r\n" + ih + "\r\n", -1},
  };
  for (auto& c : cases) {
    uint16_t port = 0;
    bool ok = qm_lsd_parse(c.text.data(), c.text.size(), mine, hash, &port);
    // Refusal is folded into -1, which no uint16_t can equal, so one comparison checks both the
    // verdict and the port.
    EXPECT_EQ(ok ? int(port) : -1, c.port) << c.what;
  }
}

TEST(Lsd, AnnouncesFirstPassThenEveryFiveMinutes) {
  qm_lsd lsd;
  qm_lsd_init(&lsd);
  EXPECT_FALSE(qm_lsd_announce(&lsd, 5, hash, 6881));  // not in use: nothing is sent
  lsd.on = 1;  // no sockets: the schedule alone
  // Times count billionths of a second, so 300 * s is five minutes. The checks below sit on both
  // sides of the boundary: one unit short is refused, the exact value is due.
  const uint64_t s = 1000000000ull, t0 = 1000 * s;
  EXPECT_TRUE(qm_lsd_announce(&lsd, t0, hash, 6881));
  EXPECT_FALSE(qm_lsd_announce(&lsd, t0 + 300 * s - 1, hash, 6881));
  EXPECT_TRUE(qm_lsd_announce(&lsd, t0 + 300 * s, hash, 6881));
  qm_lsd_close(&lsd);
}

// Two runs on one link of a namespace of our own find each other and ignore themselves; a run
// bound to another link hears nothing, because it joins the group on its own link only.
TEST(NetnsLsd, RunsOnOneLinkFindEachOther) {
  QM_REQUIRE(qmtest::can_use_netns(), "root and network namespaces");
  // unshare moves only the calling thread into the new namespace, so the work runs in a thread
  // that ends with the test and the other tests keep their network. A failed ASSERT leaves just
  // this lambda.
  std::thread([] {
    using qmtest::run;
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(run({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}).status, 0);
    ASSERT_EQ(run({"ip", "link", "add", "qla", "type", "veth", "peer", "name", "qlb"}).status, 0);
    ASSERT_EQ(run({"ip", "link", "add", "qlc", "type", "veth", "peer", "name", "qld"}).status, 0);
    // A veth end has carrier only while its peer is up too, so all four are raised although only
    // qla and qlc get an address.
    for (const char* dev : {"qla", "qlb", "qlc", "qld"})
      ASSERT_EQ(run({"ip", "link", "set", dev, "up"}).status, 0);
    ASSERT_EQ(run({"ip", "addr", "add", "198.18.0.1/24", "dev", "qla"}).status, 0);
    ASSERT_EQ(run({"ip", "addr", "add", "198.18.1.1/24", "dev", "qlc"}).status, 0);

    qm_lsd a, b, other;
    qm_lsd_init(&a);
    qm_lsd_init(&b);
    qm_lsd_init(&other);
    qm_lsd_open(&a, "qla");
    qm_lsd_open(&b, "qla");
    qm_lsd_open(&other, "qlc");
    ASSERT_TRUE(a.on && b.on && other.on);
    ASSERT_GE(a.fd_v4, 0);
    // All three sockets are open by now, since multicast sent before a socket has joined the group
    // never reaches it. The different ports tell the senders apart.
    ASSERT_TRUE(qm_lsd_announce(&a, 1, hash, 6001));
    ASSERT_TRUE(qm_lsd_announce(&b, 1, hash, 6002));

    struct Found { std::vector<uint16_t> ports; } fa, fb, fo;
    auto collect = [](qm_lsd& l, Found& f) {
      // Six waits of at most 50 ms bound the silent case to about 300 ms. Going on after the first
      // hit lets a repeated or unwanted announcement show up as an additional port.
      for (int round = 0; round < 6; ++round) {
        pollfd p{l.fd_v4, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        qm_lsd_receive(&l, l.fd_v4, hash,
                       [](void* ctx, const sockaddr* from, socklen_t, uint16_t port) {
                         auto* sin = reinterpret_cast<const sockaddr_in*>(from);
                         // The address passed to the callback must carry the announced port in
                         // network order, so it can be used for a connection as it stands.
                         EXPECT_EQ(ntohs(sin->sin_port), port);
                         static_cast<Found*>(ctx)->ports.push_back(port);
                       },
                       &f);
      }
    };
    collect(a, fa);
    collect(b, fb);
    collect(other, fo);
    EXPECT_EQ(fa.ports, std::vector<uint16_t>{6002});
    EXPECT_EQ(fb.ports, std::vector<uint16_t>{6001});
    EXPECT_TRUE(fo.ports.empty());
    qm_lsd_close(&a);
    qm_lsd_close(&b);
    qm_lsd_close(&other);
  }).join();
}
