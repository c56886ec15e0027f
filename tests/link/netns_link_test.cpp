// Observation, accounting and VPN detection against the kernel, inside namespaces of our own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/netns.h"
#include "common/support.h"
#include "link/accounting.h"
#include "link/observation.h"
#include "link/vpn.h"
#include "platform/route_monitor.h"

namespace {

using qmtest::NetNs;

// NetNs::run hands back a string, so results cross as raw object bytes. That works only for types
// without pointers or owned memory, read back by the same program.
template <typename T>
std::string bytes_of(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
template <typename T>
T from_bytes(const std::string& s, size_t off = 0) {
  // Copied instead of cast, because an offset such as 4 need not suit the alignment of T. The
  // caller must check the length first.
  T v;
  memcpy(&v, s.data() + off, sizeof v);
  return v;
}

// rx/tx bytes per interface as `ip -j -s link` prints them.
std::map<std::string, std::pair<uint64_t, uint64_t>> ip_counters(const NetNs& ns) {
  qmtest::RunResult j = qmtest::run({"ip", "-n", ns.name(), "-j", "-s", "link"});
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  // An empty map stands for failure; the caller notices it by the missing a0.
  if (j.status != 0) return out;
  qmtest::RunResult r = qmtest::run(
      {"/usr/bin/python3", "-c",
       "import json,sys\n"
       "for l in json.load(sys.stdin):\n"
       "  s=l['stats64']; print(l['ifname'], s['rx']['bytes'], s['tx']['bytes'])\n"},
      j.out);
  std::istringstream in(r.out);
  std::string name;
  uint64_t rx, tx;
  while (in >> name >> rx >> tx) out[name] = {rx, tx};
  return out;
}

// The result points into o and is null when no path has the name, so o must outlive it.
const qm_observation_path* find(const qm_observation& o, const char* name) {
  for (uint64_t i = 0; i < o.count; ++i)
    if (strcmp(o.paths[i].name, name) == 0) return &o.paths[i];
  return nullptr;
}

bool send_udp(const char* to, size_t payload, int count) {
  // The socket is never connected, so an ICMP error from a peer with nobody on the port does not
  // make a later sendto fail.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  inet_pton(AF_INET, to, &a.sin_addr);
  std::string data(payload, 'q');
  bool ok = true;
  // Stops at the first short or failed send, so true means that count full datagrams were
  // accepted.
  for (int i = 0; i < count && ok; ++i)
    ok = sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         ssize_t(data.size());
  close(fd);
  return ok;
}

// Two namespaces joined by two veth pairs, a0 to b0 and a1 to b1, each pair with its own /24
// subnet. The setup removes background traffic, so that the counters on the links show just what a
// test sends.
class NetnsLinkObservation : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(qmtest::can_use_netns(), "root and network namespaces");
    a_ = std::make_unique<NetNs>("obsa");
    b_ = std::make_unique<NetNs>("obsb");
    ASSERT_TRUE(a_->ok() && b_->ok());
    // No IPv6: its link-local addresses and neighbour traffic would move the counters.
    for (NetNs* ns : {a_.get(), b_.get()})
      for (const char* k : {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"})
        ASSERT_TRUE(ns->exec({"sysctl", "-q", "-w", k}));
    const char* mac_a[] = {"02:00:00:00:0a:01", "02:00:00:00:0a:02"};
    const char* mac_b[] = {"02:00:00:00:0b:01", "02:00:00:00:0b:02"};
    for (int i = 0; i < 2; ++i) {
      const std::string n = std::to_string(i);
      const std::string net = "198.18." + std::to_string(i + 1) + ".";
      ASSERT_TRUE(a_->ip({"link", "add", "a" + n, "address", mac_a[i], "type", "veth", "peer", "name",
                          "b" + n, "address", mac_b[i], "netns", b_->name()}));
      ASSERT_TRUE(a_->ip({"addr", "add", net + "1/24", "dev", "a" + n}));
      ASSERT_TRUE(b_->ip({"addr", "add", net + "2/24", "dev", "b" + n}));
      // Fixed neighbours: no ARP traffic on the links.
      ASSERT_TRUE(a_->ip({"neigh", "add", net + "2", "lladdr", mac_b[i], "dev", "a" + n, "nud", "permanent"}));
      ASSERT_TRUE(b_->ip({"neigh", "add", net + "1", "lladdr", mac_a[i], "dev", "b" + n, "nud", "permanent"}));
      ASSERT_TRUE(a_->ip({"link", "set", "a" + n, "up"}));
      ASSERT_TRUE(b_->ip({"link", "set", "b" + n, "up"}));
    }
    // The alias is what makes a veth device count as a physical link, and it becomes the label in
    // the observation.
    ASSERT_TRUE(a_->ip({"link", "set", "a0", "alias", "uplink one"}));
    ASSERT_TRUE(a_->ip({"link", "set", "a1", "alias", "uplink two"}));
    // Let the links settle (carrier, queue start) before anything is counted.
    usleep(200000);
  }
  std::unique_ptr<NetNs> a_, b_;
};

TEST_F(NetnsLinkObservation, CountersMatchTheKernelAndRatesTheTraffic) {
  // Observe, send known traffic over both links, observe again, all in namespace A.
  auto got = a_->run([] {
    // One registry serves both observations, so an unchanged interface keeps its generation and
    // its lane can be paired.
    qm_observation_registry reg{};
    qm_observation o1{}, o2{};
    bool ok1 = qm_observe(&reg, &o1);
    bool sent = send_udp("198.18.1.2", 1000, 20) && send_udp("198.18.2.2", 500, 10);
    usleep(50000);
    bool ok2 = qm_observe(&reg, &o2);
    qm_snapshot s{};
    bool acc = qm_account(&o1, &o2, &s);
    // Four flag bytes come first, then o1, o2 and s; the offsets used for reading below depend on
    // this order.
    return std::string(1, char(ok1)) + char(ok2) + char(sent) + char(acc) + bytes_of(o1) +
           bytes_of(o2) + bytes_of(s);
  });
  ASSERT_TRUE(got.has_value());
  // Without this check a short string would make from_bytes read past its end.
  ASSERT_EQ(got->size(), 4 + 2 * sizeof(qm_observation) + sizeof(qm_snapshot));
  EXPECT_TRUE((*got)[0] && (*got)[1] && (*got)[2] && (*got)[3]);
  auto o1 = from_bytes<qm_observation>(*got, 4);
  auto o2 = from_bytes<qm_observation>(*got, 4 + sizeof(qm_observation));
  auto s = from_bytes<qm_snapshot>(*got, 4 + 2 * sizeof(qm_observation));

  ASSERT_EQ(o2.count, 3u);  // lo, a0, a1
  const qm_observation_path* a0 = find(o2, "a0");
  const qm_observation_path* a1 = find(o2, "a1");
  ASSERT_TRUE(a0 && a1);
  EXPECT_STREQ(a0->label, "uplink one");
  EXPECT_STREQ(a1->label, "uplink two");
  EXPECT_EQ(a0->physical, 1);
  EXPECT_EQ(a0->ipv4, 1);
  EXPECT_EQ(a0->up, 1);
  EXPECT_EQ(a0->running, 1);
  EXPECT_EQ(find(o2, "lo")->physical, 0);
  EXPECT_EQ(a0->generation, find(o1, "a0")->generation);

  // Exactly the frames we sent: payload + UDP 8 + IPv4 20 + Ethernet 14.
  const qm_snapshot_lane* l0 = nullptr;
  const qm_snapshot_lane* l1 = nullptr;
  for (uint64_t i = 0; i < s.count; ++i) {
    if (strcmp(s.lanes[i].path.name, "a0") == 0) l0 = &s.lanes[i];
    if (strcmp(s.lanes[i].path.name, "a1") == 0) l1 = &s.lanes[i];
  }
  ASSERT_TRUE(l0 && l1);
  ASSERT_TRUE(l0->valid && l1->valid);
  // 1000 + 42 = 1042 bytes per frame, times 20 is 20840. On the other link 500 + 42 = 542, times
  // 10 is 5420. Both sizes stay below the usual Ethernet MTU, so nothing is fragmented.
  EXPECT_EQ(l0->tx_delta, 20u * 1042u);
  EXPECT_EQ(l1->tx_delta, 10u * 542u);
  // The sleep and the sending take a varying time, so the expected rate uses the interval the
  // snapshot itself records.
  const double secs = double(s.end_ns - s.start_ns) / 1e9;
  EXPECT_NEAR(l0->tx_bps, 20 * 1042 / secs, 1e-6 * l0->tx_bps);
  EXPECT_NEAR(s.tx_bps, l0->tx_bps + l1->tx_bps, 1e-6 * s.tx_bps);
  EXPECT_FALSE(s.incomplete);

  // Now compare with `ip -j -s link` read just before and after one observation; retry when
  // something moved in between.
  bool compared = false;
  // The two sources cannot be read at the same instant. Byte counters only grow, so equal readings
  // before and after mean that the observation in between must have seen the same values.
  for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
    auto before = ip_counters(*a_);
    auto obs = a_->run([] {
      qm_observation_registry reg{};
      qm_observation o{};
      qm_observe(&reg, &o);
      return bytes_of(o);
    });
    auto after = ip_counters(*a_);
    ASSERT_TRUE(obs.has_value());
    ASSERT_EQ(before.count("a0"), 1u);
    if (before != after) continue;
    auto o = from_bytes<qm_observation>(*obs);
    for (const char* name : {"lo", "a0", "a1"}) {
      const qm_observation_path* p = find(o, name);
      ASSERT_TRUE(p) << name;
      EXPECT_EQ(p->rx, before[name].first) << name;
      EXPECT_EQ(p->tx, before[name].second) << name;
    }
    compared = true;
  }
  EXPECT_TRUE(compared) << "the counters never held still";
}

// One namespace with an uplink and tunnel devices. detect() sets the default routes and runs the
// detector, and route_dev() asks the kernel separately, so a wrong route setup can be told from a
// wrong detection.
class NetnsVpn : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(qmtest::can_use_netns(), "root and network namespaces");
    ns_ = std::make_unique<NetNs>("vpn");
    ASSERT_TRUE(ns_->ok());
    // An ordinary uplink (a veth pair inside the namespace) and two tun devices.
    ASSERT_TRUE(ns_->ip({"link", "add", "e0", "type", "veth", "peer", "name", "e1"}));
    ASSERT_TRUE(ns_->ip({"addr", "add", "198.18.8.1/24", "dev", "e0"}));
    // nodad skips duplicate address detection, so the IPv6 address can be used at once.
    ASSERT_TRUE(ns_->ip({"addr", "add", "2001:db8:8::1/64", "dev", "e0", "nodad"}));
    for (const char* dev : {"e0", "e1"}) ASSERT_TRUE(ns_->ip({"link", "set", dev, "up"}));
    // Each of these is created in tun mode. ppp9 differs in its name, and the cases below expect
    // that it is not reported.
    struct {
      const char* name;
      const char* v4;
      const char* v6;
    } tuns[] = {{"tun7", "198.18.7.1/24", "2001:db8:7::1/64"},
                {"corpnet0", "198.18.6.1/24", "2001:db8:6::1/64"},
                {"ppp9", "198.18.5.1/24", "2001:db8:5::1/64"}};
    for (const auto& t : tuns) {
      ASSERT_TRUE(ns_->ip({"tuntap", "add", "dev", t.name, "mode", "tun"}));
      ASSERT_TRUE(ns_->ip({"addr", "add", t.v4, "dev", t.name}));
      ASSERT_TRUE(ns_->ip({"addr", "add", t.v6, "dev", t.name, "nodad"}));
      ASSERT_TRUE(ns_->ip({"link", "set", t.name, "up"}));
    }
  }

  // The default routes of both families, then detection inside the namespace.
  qm_vpn_result detect(const std::vector<std::string>& v4, const std::vector<std::string>& v6,
                       int32_t* code) {
    // Clears what an earlier case left. The result is ignored, since there may be no route to
    // remove.
    ns_->ip({"-4", "route", "flush", "default"});
    ns_->ip({"-6", "route", "flush", "default"});
    std::vector<std::string> r4 = {"-4", "route", "add", "default"};
    std::vector<std::string> r6 = {"-6", "route", "add", "default"};
    r4.insert(r4.end(), v4.begin(), v4.end());
    r6.insert(r6.end(), v6.begin(), v6.end());
    if (!v4.empty()) { EXPECT_TRUE(ns_->ip(r4)); }
    if (!v6.empty()) { EXPECT_TRUE(ns_->ip(r6)); }
    auto got = ns_->run([] {
      qm_vpn_result r{};
      int32_t c = qm_vpn_detect(&r);
      return bytes_of(c) + bytes_of(r);
    });
    EXPECT_TRUE(got.has_value());
    qm_vpn_result r{};
    *code = -1;
    // A missing or short answer leaves code at -1 and the result zeroed, which the callers' check
    // for code 0 reports.
    if (got && got->size() == 4 + sizeof r) {
      *code = from_bytes<int32_t>(*got);
      r = from_bytes<qm_vpn_result>(*got, 4);
    }
    return r;
  }

  // The kernel's own answer: the device `ip route get` names.
  std::string route_dev(const char* to) {
    qmtest::RunResult r = qmtest::run({"ip", "-n", ns_->name(), "-o", "route", "get", to});
    auto at = r.out.find(" dev ");
    // The marker is five characters long, so at + 5 is where the device name starts. No route
    // gives an empty string, as the table expects.
    if (r.status != 0 || at == std::string::npos) return "";
    std::istringstream in(r.out.substr(at + 5));
    std::string dev;
    in >> dev;
    return dev;
  }

  std::unique_ptr<NetNs> ns_;
};

TEST_F(NetnsVpn, TunnelOnTheDefaultRouteIsReported) {
  struct Case {
    const char* what;
    std::vector<std::string> v4, v6;
    const char* egress4;  // what `ip route get` must say, "" when there is no route
    uint8_t present;
    const char* iface;
  } cases[] = {
      {"named tunnel", {"dev", "tun7"}, {}, "tun7", 1, "tun7"},
      {"point-to-point device", {"dev", "corpnet0"}, {}, "corpnet0", 1, "corpnet0"},
      {"ppp link", {"dev", "ppp9"}, {}, "ppp9", 0, ""},
      {"tunnel present, uplink on the route", {"via", "198.18.8.2", "dev", "e0"}, {}, "e0", 0, ""},
      {"tunnel carries only IPv6", {"via", "198.18.8.2", "dev", "e0"}, {"dev", "tun7"}, "e0", 1, "tun7"},
      {"both families over the uplink", {"via", "198.18.8.2", "dev", "e0"},
       {"via", "2001:db8:8::2", "dev", "e0"}, "e0", 0, ""},
      {"no route at all", {}, {}, "", 0, ""},
  };
  // The namespace lives through the whole table, so each case relies on detect() to replace the
  // routes of the one before. In the IPv6-only case the IPv4 egress is e0, yet tun7 is reported:
  // one family through a tunnel is enough.
  for (const auto& c : cases) {
    int32_t code = -1;
    qm_vpn_result r = detect(c.v4, c.v6, &code);
    // Confirms first that the kernel really routes as the case says.
    EXPECT_EQ(route_dev("1.1.1.1"), c.egress4) << c.what;
    EXPECT_EQ(code, 0) << c.what;
    EXPECT_EQ(r.present, c.present) << c.what;
    EXPECT_EQ(r.kind, c.present ? 1u : 0u) << c.what;
    EXPECT_STREQ(r.interface, c.iface) << c.what;
  }
}

TEST_F(NetnsVpn, TunnelThatIsDownIsNotReported) {
  int32_t code = -1;
  qm_vpn_result r = detect({"dev", "tun7"}, {}, &code);
  ASSERT_EQ(r.present, 1);
  // Taken down, the tunnel carries nothing any more and is no longer reported.
  ASSERT_TRUE(ns_->ip({"link", "set", "tun7", "down"}));
  // The kernel dropped the device's routes when it went down, so no default route is left to set
  // or find.
  r = detect({}, {}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(r.present, 0);
}

// Devices the kernel makes up count as links only when an alias names them so, except bridges,
// which an alias only labels (they count while routed); a device with hardware behind it
// counts as before.
TEST(NetnsLinkClass, SoftwareDevicesAreLinksOnlyWhenAliased) {
  QM_REQUIRE(qmtest::can_use_netns(), "root and network namespaces");
  NetNs ns("cls");
  ASSERT_TRUE(ns.ok());
  // An empty add marks a device that another row creates; an empty alias leaves it unnamed.
  struct Device {
    const char* name;
    std::vector<std::string> add;  // `ip link add NAME ...`
    const char* alias;
    bool optional;  // a kind this kernel may lack
  } devices[] = {
      {"vn0", {"type", "veth", "peer", "name", "vn1"}, "uplink by cable", false},
      {"vn1", {}, "", false},  // the other end of the pair, left unnamed
      {"ifb4", {"type", "ifb"}, "", false},
      {"ifb5", {"type", "ifb"}, "bonded modem", false},
      {"mv0", {"link", "vn1", "type", "macvlan"}, "", false},
      {"br7", {"type", "bridge"}, "", false},
      {"br8", {"type", "bridge"}, "home bridge", false},
      {"dm0", {"type", "dummy"}, "", true},
      {"dm1", {"type", "dummy"}, "dummy uplink", true},
  };
  std::set<std::string> made;
  // The order of the rows matters: vn1 comes into being as the peer of vn0, and mv0 is built on
  // top of vn1.
  for (const Device& d : devices) {
    if (!d.add.empty()) {
      std::vector<std::string> argv = {"ip", "-n", ns.name(), "link", "add", d.name};
      argv.insert(argv.end(), d.add.begin(), d.add.end());
      const bool ok = qmtest::run(argv).status == 0;
      if (!ok && d.optional) continue;  // e.g. no dummy driver in this kernel
      ASSERT_TRUE(ok) << d.name;
    }
    if (d.alias[0]) {
      ASSERT_TRUE(ns.ip({"link", "set", d.name, "alias", d.alias}));
    }
    made.insert(d.name);
  }
  auto got = ns.run([] {
    qm_observation_registry reg{};
    qm_observation o{};
    qm_observe(&reg, &o);
    return bytes_of(o);
  });
  ASSERT_TRUE(got.has_value());
  auto o = from_bytes<qm_observation>(*got);
  for (const Device& d : devices) {
    if (!made.count(d.name)) continue;
    SCOPED_TRACE(d.name);
    const qm_observation_path* p = find(o, d.name);
    ASSERT_TRUE(p);
    // br8 has an alias but is a bridge, so it gets the label home bridge and still does not count
    // as a link; ifb5 with its alias does.
    const bool link = d.alias[0] != 0 && strncmp(d.name, "br", 2) != 0;
    EXPECT_EQ(p->physical, link ? 1 : 0);
    EXPECT_STREQ(p->label, d.alias[0] ? d.alias : "unknown interface");
  }
  if (!made.count("dm0")) fprintf(stderr, "note: no dummy devices in this kernel\n");

  // Here, outside the namespace: every Ethernet device with hardware behind it is a link, as
  // it always was.
  qm_observation_registry reg{};
  qm_observation host{};
  ASSERT_TRUE(qm_observe(&reg, &host));
  for (uint64_t i = 0; i < host.count; ++i) {
    const std::string dir = std::string("/sys/class/net/") + host.paths[i].name;
    // Type 1 is Ethernet, and a device entry points to real hardware. Wireless interfaces are left
    // out of this check.
    if (qmtest::read_file(dir + "/type") != "1\n" || access((dir + "/device").c_str(), F_OK) != 0 ||
        access((dir + "/wireless").c_str(), F_OK) == 0)
      continue;
    EXPECT_EQ(host.paths[i].physical, 1) << host.paths[i].name;
  }
}

}  // namespace

// The loopback interface never makes the network usable, whatever address and route it has;
// a real link that is up, running and addressed does.
TEST(NetnsLinkClass, LoopbackIsNoUsableLink) {
  QM_REQUIRE(qmtest::can_use_netns(), "root and network namespaces");
  NetNs ns("lou");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ns.ip({"addr", "add", "203.0.113.9/32", "dev", "lo"}));
  // lo now has an address and the default route, so only its being loopback can explain the
  // answer.
  ASSERT_TRUE(ns.ip({"route", "add", "default", "dev", "lo"}));
  auto usable = [&] {
    auto got = ns.run([] {
      qm_observation_registry reg{};
      qm_observation o{};
      // Elements of a braced list are evaluated from left to right, so qm_observe has filled o
      // before qm_link_usable reads it. The letter tells a failed observation, x, from a mere
      // verdict of unusable, 0.
      const char seen[] = {qm_observe(&reg, &o) ? 'o' : 'x',
                           qm_link_usable(&o, qm_route_status_now()) ? '1' : '0', '\0'};
      return std::string(seen);
    });
    return got.value_or("?");
  };
  EXPECT_EQ(usable(), "o0");
  ASSERT_EQ(qmtest::run({"ip", "-n", ns.name(), "link", "add", "vn0", "type", "veth", "peer",
                         "name", "vn1"}).status, 0);
  ASSERT_TRUE(ns.ip({"addr", "add", "198.18.3.1/24", "dev", "vn0"}));
  // The far end goes up first, so that raising vn0 later is the one change between the two
  // answers.
  ASSERT_TRUE(ns.ip({"link", "set", "vn1", "up"}));
  EXPECT_EQ(usable(), "o0");  // addressed but down
  // vn0 has an address and a carrier now; it needs no alias to be usable, and the default route
  // still points to lo.
  ASSERT_TRUE(ns.ip({"link", "set", "vn0", "up"}));
  EXPECT_EQ(usable(), "o1");
}
