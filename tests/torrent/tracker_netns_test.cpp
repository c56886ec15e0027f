// Announces between network namespaces made by the test: a tracker at an address that looks
// public, and announces pinned to one of two links.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "common/netns_links.h"
#include "common/opentracker.h"
#include "common/scripted_http.h"
#include "common/support.h"
#include "torrent/discovery/tracker.h"

namespace {

// These 20 bytes fill the whole info_hash that announce() sends, and each OpenTracker here is
// started with the same hash, since opentracker refuses a hash it was not given.
const std::string kHash(20, 'n');

struct Reply {
  // Stays -1 if announce() never ran to its result, so a default Reply cannot pass for a success.
  int rc = -1;
  std::vector<std::string> peers;  // "a.b.c.d:port"
};

// Makes one blocking announce from the calling thread, so the caller picks the network namespace
// by running it inside netns_thread. A null ifname leaves the choice of link to the routing table.
Reply announce(const std::string& url, uint16_t port, const char* ifname, uint8_t public_only) {
  qm_announce a{};
  memcpy(a.info_hash, kHash.data(), 20);
  memset(a.peer_id, 'N', 20);
  a.port = port;
  a.left = 1;
  a.event = QM_ANNOUNCE_STARTED;
  a.numwant = 20;
  a.timeout_ms = 5000;
  a.interface = ifname;
  a.public_only = public_only;
  qm_peer_address peers[20];
  uint64_t count = 0;
  int32_t interval = 0;
  Reply r;
  r.rc = qm_tracker_announce(url.c_str(), &a, peers, 20, &count, &interval, nullptr);
  for (uint64_t i = 0; i < count; ++i) {
    sockaddr_in sa;
    // Each entry is read as an IPv4 sockaddr, which fits these tests because their links and
    // trackers use IPv4 addresses only.
    memcpy(&sa, peers[i].addr, sizeof sa);
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
    r.peers.push_back(std::string(host) + ":" + std::to_string(ntohs(sa.sin_port)));
  }
  return r;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class NetnsTracker : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(qmtest::can_use_netns(), "network namespaces (root)");
    QM_REQUIRE(!qmtest::which("opentracker").empty(), "opentracker");
  }
};

}  // namespace

TEST_F(NetnsTracker, PublicOnlyReachesAPublicTracker) {
  qmtest::NetNs server("ts"), client("tc");
  ASSERT_TRUE(server.ok() && client.ok());
  ASSERT_TRUE(qmtest::netns_quiet(server) && qmtest::netns_quiet(client));
  // The announce below sets public_only, which refuses loopback, so the tracker needs an address
  // outside the local ranges and the client a link to it.
  ASSERT_TRUE(qmtest::veth_link(server, "srv0", "203.0.113.1/24", client, "cli0", "203.0.113.2/24"));
  qmtest::OpenTracker tracker({kHash}, "203.0.113.1", &server);
  ASSERT_TRUE(tracker.ok()) << tracker.log();

  for (const auto& url : {tracker.http_url(), tracker.udp_url()}) {
    Reply r;
    // A socket belongs to the namespace of the thread that creates it, so the announce has to run
    // inside the client's. The reply comes out by reference and is checked on the test's own
    // thread.
    ASSERT_TRUE(qmtest::netns_thread(client, [&] { r = announce(url, 7100, nullptr, 1); }));
    EXPECT_EQ(r.rc, 0) << url;
    // The tracker lists the announcer itself, so a single client is enough to show that the
    // announce arrived and from which address.
    EXPECT_TRUE(contains(r.peers, "203.0.113.2:7100")) << url;
  }
}

TEST_F(NetnsTracker, BoundAnnounceLeavesThroughItsLink) {
  qmtest::NetNs server("bs"), client("bc");
  ASSERT_TRUE(server.ok() && client.ok());
  ASSERT_TRUE(qmtest::netns_quiet(server) && qmtest::netns_quiet(client));
  ASSERT_TRUE(qmtest::veth_link(server, "s1", "198.18.1.1/24", client, "c1", "198.18.1.2/24"));
  ASSERT_TRUE(qmtest::veth_link(server, "s2", "198.18.2.1/24", client, "c2", "198.18.2.2/24"));
  // The tracker sits behind both links; the client has a route to it through each.
  ASSERT_TRUE(server.ip({"addr", "add", "198.18.9.1/32", "dev", "lo"}));
  // With no metric given, this route is preferred over the one through c2, so unbound traffic to
  // the tracker would leave by c1.
  ASSERT_TRUE(client.ip({"route", "add", "198.18.9.1/32", "via", "198.18.1.1", "dev", "c1"}));
  // The differing metric lets a second route to the same destination exist, since adding it with
  // an equal metric would be rejected as a duplicate.
  ASSERT_TRUE(client.ip(
      {"route", "add", "198.18.9.1/32", "via", "198.18.2.1", "dev", "c2", "metric", "10"}));
  qmtest::OpenTracker tracker({kHash}, "198.18.9.1", &server);
  ASSERT_TRUE(tracker.ok()) << tracker.log();

  // The c2 case is the telling one: routing alone would pick c1, so only the binding can give the
  // source 198.18.2.2.
  struct Case {
    const char* link;
    const char* other;
    std::string source;
  } cases[] = {{"c2", "c1", "198.18.2.2"}, {"c1", "c2", "198.18.1.2"}};
  uint16_t port = 7200;
  for (const auto& c : cases) {
    for (const auto& url : {tracker.http_url(), tracker.udp_url()}) {
      SCOPED_TRACE(std::string(c.link) + " " + url);
      long long used0 = qmtest::link_counter(client, c.link, "tx_packets");
      long long other0 = qmtest::link_counter(client, c.other, "tx_packets");
      // A negative reading must stop the test here: from -1, a later count of 0 would satisfy the
      // EXPECT_GT below with no packet sent.
      ASSERT_GE(used0, 0);
      Reply r;
      // A new port for each announce, 7201 to 7204, keeps a peer left in the tracker by an earlier
      // round from satisfying the check.
      ++port;
      ASSERT_TRUE(qmtest::netns_thread(client, [&] { r = announce(url, port, c.link, 0); }));
      ASSERT_EQ(r.rc, 0);
      // The tracker saw the announce come from the bound link's address.
      EXPECT_TRUE(contains(r.peers, c.source + ":" + std::to_string(port)));
      EXPECT_GT(qmtest::link_counter(client, c.link, "tx_packets"), used0);
      // Exact equality means that not one packet may leave by the other link, so nothing else may
      // send on it meanwhile.
      EXPECT_EQ(qmtest::link_counter(client, c.other, "tx_packets"), other0);
    }
  }
}

// A tracker on an address that looks public: a query of its URL's own is kept (ours follows
// after '&'), and it may redirect to another public address, but never into the local network:
// a decoy on loopback hears nothing, whether the redirect names an address or a name for it.
TEST(NetnsTrackerRedirect, APublicTrackerNeverLeadsIntoTheLocalNetwork) {
  QM_REQUIRE(qmtest::can_use_netns(), "network namespaces (root)");
  qmtest::NetNs ns("rd");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(qmtest::netns_quiet(ns));
  ASSERT_TRUE(ns.ip({"addr", "add", "203.0.113.7/32", "dev", "lo"}));
  // The explicit length 6 keeps the zero byte inside the compact peer from ending the string
  // early. The last two bytes are the port in network order: 0x1a * 256 + 0xe1 = 6881.
  const std::string body = "d8:intervali900e5:peers6:" + std::string("\xcb\x00\x71\x09\x1a\xe1", 6) + "e";
  // Filled inside the namespace thread and checked after it, because both servers are gone once
  // the lambda returns.
  std::vector<qmtest::HttpRequest> decoy_heard, tracker_heard;
  std::vector<int> rcs;
  const struct {
    const char* path;
    int rc;
  } cases[] = {
      {"/announce?passkey=k", 0},
      {"/to-public/announce", 0},
      {"/to-loopback/announce", 7},
      {"/to-name/announce", 7},
      {"/to-private/announce", 7},
  };
  // An early return when a server does not start leaves rcs empty, which the size check after the
  // thread turns into a failure.
  ASSERT_TRUE(qmtest::netns_thread(ns, [&] {
    qmtest::ScriptedHttp decoy, tracker;
    // The decoy starts first because its port goes into the redirects that the tracker hands out.
    if (!decoy.start([](const qmtest::HttpRequest&) { return qmtest::HttpReply{}; })) return;
    const std::string local = std::to_string(decoy.port());
    bool up = tracker.start(
        [&](const qmtest::HttpRequest& r) {
          qmtest::HttpReply a;
          std::string to;
          // This leads back to the same server, where the new path matches none of these cases and
          // gets the body, so the announce ends with 0.
          if (r.path() == "/to-public/announce") to = tracker.endpoint() + "/announce?passkey=k";
          if (r.path() == "/to-loopback/announce") to = "http://127.0.0.1:" + local + "/announce";
          if (r.path() == "/to-name/announce") to = "http://localhost:" + local + "/admin?id=7";
          if (r.path() == "/to-private/announce") to = "http://10.0.0.1:" + local + "/announce";
          if (!to.empty()) {
            a.status = 302;
            a.headers = {{"Location", to}};
          } else {
            a.body = body;
          }
          return a;
        },
        "203.0.113.7");
    if (!up) return;
    for (const auto& c : cases) {
      // Zeroed, so public_only is off and the refusals come from the redirect rule alone.
      qm_announce req{};
      memset(req.info_hash, 'h', 20);
      memset(req.peer_id, 'p', 20);
      req.port = 6881;
      req.timeout_ms = 5000;
      qm_peer_address peers[4];
      uint64_t count = 0;
      int32_t interval = 0;
      rcs.push_back(qm_tracker_announce((tracker.endpoint() + c.path).c_str(), &req, peers, 4,
                                        &count, &interval, nullptr));
    }
    decoy_heard = decoy.requests();
    tracker_heard = tracker.requests();
  }));
  ASSERT_EQ(rcs.size(), std::size(cases));
  for (size_t i = 0; i < rcs.size(); ++i) EXPECT_EQ(rcs[i], cases[i].rc) << cases[i].path;
  // The streamed decoy_heard[0] is evaluated only when the check fails, that is, when the vector
  // has an element.
  EXPECT_TRUE(decoy_heard.empty()) << decoy_heard[0].raw;
  ASSERT_FALSE(tracker_heard.empty());
  // The first request comes from the first case, whose URL has its own query. The letter h needs
  // no percent-encoding, so the hash appears as plain text.
  EXPECT_EQ(tracker_heard[0].target.rfind("/announce?passkey=k&info_hash=hhhh", 0), 0u)
      << tracker_heard[0].target;
}
