/*
 * Exercises qm_observe against a simulated set of network interfaces and checks which paths it
 * lists, how it labels them, which addresses and links count, and when a path gets a new
 * generation number. A typical test fills a FakeNet and then calls take() on an Observer. The
 * Observer keeps its registry between calls, so a later take() is judged against what the earlier
 * ones left behind, and the order of edits and takes matters. Link usability, bridge routing and
 * the clock are also checked through direct calls.
 */
#include "link/observation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/fake_netif.h"
#include "common/support.h"

namespace {

// Keeps the registry and the observation together, because generations only mean something while
// the same registry is passed to every call. A test that needs a blank history creates a new
// Observer.
struct Observer {
  qm_observation_registry reg{};
  qm_observation obs{};
  bool ok = false;
  // The result goes into ok instead of being returned, so callers must check ok themselves. The
  // reference points at obs, which the next take() overwrites.
  const qm_observation& take() {
    ok = qm_observe(&reg, &obs);
    return obs;
  }
  const qm_observation_path* path(const std::string& name) const {
    // The search stops at count, so a leftover or zeroed entry past the end can never match.
    for (uint64_t i = 0; i < obs.count; ++i)
      if (name == obs.paths[i].name) return &obs.paths[i];
    return nullptr;
  }
  uint64_t gen(const std::string& name) const {
    auto* p = path(name);
    // A missing path yields all ones rather than 0, because 0 is a real generation: a path gets it
    // when the registry is full.
    return p ? p->generation : ~0ull;
  }
};

TEST(LinkObservation, NullPointersWriteNothing) {
  FakeNet net;
  net.add("eth0", 2);
  qm_observation_registry reg{};
  qm_observation obs;
  // The fill pattern makes a write to the first byte visible, since a zeroed struct could hide
  // one.
  memset(&obs, 0xAB, sizeof obs);
  EXPECT_FALSE(qm_observe(nullptr, &obs));
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&obs)[0], 0xAB);
  EXPECT_FALSE(qm_observe(&reg, nullptr));
  // eth0 was there to be found, so a count of 0 shows that the refused call registered nothing.
  EXPECT_EQ(reg.count, 0u);
}

TEST(LinkObservation, FillsPathsInAddressListOrder) {
  FakeNet net;
  net.add("lo", 1, {"127.0.0.1", "::1"}).type = QM_NETIF_OTHER;
  net.find("lo")->display = "";
  auto& e = net.add("eth0", 4, {"10.0.0.2", "2001:db8::2"});
  e.rx = 5'000'000'000ull;  // beyond 32 bits
  e.tx = 77;
  net.add("wlan0", 3).type = QM_NETIF_WIFI;
  net.find("wlan0")->display = "Wi-Fi";
  net.usb = {"Android"};
  Observer o;
  o.take();
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.obs.count, 3u);
  EXPECT_EQ(o.obs.counter_quantum, 1024u);
  EXPECT_EQ(o.obs.counter_bits, 32u);
  EXPECT_EQ(o.obs.ns, net.clock_ns);
  EXPECT_FALSE(o.obs.truncated);
  // A device is on the simulated USB bus, but its product name "Android" is not one that sets the
  // flag.
  EXPECT_FALSE(o.obs.usb_phone_present);
  const auto& lo = o.obs.paths[0];
  EXPECT_STREQ(lo.name, "lo");
  // The empty display name set above falls back to this fixed text.
  EXPECT_STREQ(lo.label, "unknown interface");
  EXPECT_EQ(lo.physical, 0);
  EXPECT_EQ(lo.ipv4, 0);
  EXPECT_EQ(lo.ipv6, 0);
  const auto& eth = o.obs.paths[1];
  EXPECT_STREQ(eth.name, "eth0");
  EXPECT_EQ(eth.index, 4u);
  EXPECT_STREQ(eth.label, "Ethernet");
  EXPECT_EQ(eth.physical, 1);
  EXPECT_EQ(eth.up, 1);
  EXPECT_EQ(eth.running, 1);
  EXPECT_EQ(eth.ipv4, 1);
  EXPECT_EQ(eth.ipv6, 1);
  // The full value must survive: cut to 32 bits, it would read 705,032,704.
  EXPECT_EQ(eth.rx, 5'000'000'000ull);
  EXPECT_EQ(eth.tx, 77u);
  EXPECT_STREQ(o.obs.paths[2].label, "Wi-Fi");
  EXPECT_EQ(o.obs.paths[2].physical, 1);
  // Entries from count on stay zero.
  qm_observation_path zero{};
  EXPECT_EQ(memcmp(&o.obs.paths[3], &zero, sizeof zero), 0);
}

TEST(LinkObservation, GenerationsFollowFlagsClassAndAddresses) {
  FakeNet net;
  net.add("eth0", 2, {"10.0.0.2"});
  net.add("eth1", 3);
  net.add("wlan0", 4).type = QM_NETIF_WIFI;
  Observer o;
  o.take();
  ASSERT_TRUE(o.ok);
  // One counter numbers all links, so the first observation hands out 1, 2 and 3 in list order.
  // Every later change takes the next unused number whichever link changed, which is why the
  // values below run on through 4, 5, 6, 7 and 8.
  EXPECT_EQ(o.gen("eth0"), 1u);
  EXPECT_EQ(o.gen("eth1"), 2u);
  EXPECT_EQ(o.gen("wlan0"), 3u);

  // Counters and labels change nothing.
  net.find("eth0")->rx = 100;
  net.find("eth1")->display = "renamed";
  o.take();
  EXPECT_EQ(o.gen("eth0"), 1u);
  EXPECT_EQ(o.gen("eth1"), 2u);
  EXPECT_STREQ(o.path("eth1")->label, "renamed");
  EXPECT_EQ(o.gen("wlan0"), 3u);

  net.find("eth1")->flags = IFF_UP;  // carrier lost
  o.take();
  EXPECT_EQ(o.gen("eth0"), 1u);
  // eth1 goes from 2 to 4, not to 3, because wlan0 already holds 3. The unchanged links keep their
  // numbers.
  EXPECT_EQ(o.gen("eth1"), 4u);
  EXPECT_EQ(o.gen("wlan0"), 3u);

  // A link-local IPv6 address changes the generation but not the ipv6 flag.
  net.find("eth0")->addrs.push_back("fe80::1");
  o.take();
  EXPECT_EQ(o.gen("eth0"), 5u);
  EXPECT_EQ(o.path("eth0")->ipv6, 0);

  // Address order counts.
  net.find("eth0")->addrs = {"10.0.0.3", "10.0.0.2"};
  o.take();
  EXPECT_EQ(o.gen("eth0"), 6u);

  // Missing once, back unchanged: a new generation.
  FakeIf saved = *net.find("wlan0");
  // wlan0 was added last, so pop_back removes exactly that link. The copy has to be taken first,
  // as the element is destroyed here.
  net.ifs.pop_back();
  o.take();
  EXPECT_EQ(o.obs.count, 2u);
  net.ifs.push_back(saved);
  o.take();
  EXPECT_EQ(o.gen("wlan0"), 7u);
  EXPECT_EQ(o.gen("eth1"), 4u);

  // Back under another index: a new entry and generation.
  net.find("wlan0")->index = 9;
  o.take();
  EXPECT_EQ(o.gen("wlan0"), 8u);
  // Entries are keyed by name and index together: eth0, eth1, wlan0 with index 4 and wlan0 with
  // index 9. The old wlan0 entry stays beside the new one.
  EXPECT_EQ(o.reg.count, 4u);
}

TEST(LinkObservation, AddressesThatCount) {
  // Several rows sit on range edges. febf::1 is in the last block of the link-local range
  // fe80::/10 and fec0::1 lies just past it, so only the second counts. Likewise ::2 counts
  // although :: and ::1 do not.
  struct Case {
    const char* addr;
    int ipv4, ipv6;
  } cases[] = {
      {"10.0.0.2", 1, 0},    {"169.254.1.2", 0, 0}, {"127.0.0.5", 0, 0}, {"0.0.0.0", 0, 0},
      {"198.18.0.1", 1, 0},  {"::", 0, 0},          {"::1", 0, 0},       {"fe80::1", 0, 0},
      {"febf::1", 0, 0},     {"fec0::1", 0, 1},     {"2001:db8::1", 0, 1}, {"::2", 0, 1},
  };
  for (const auto& c : cases) {
    FakeNet net;
    net.add("eth0", 2, {c.addr});
    Observer o;
    o.take();
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.obs.paths[0].ipv4, c.ipv4) << c.addr;
    EXPECT_EQ(o.obs.paths[0].ipv6, c.ipv6) << c.addr;
  }
}

// A link a transfer could leave by: not loopback, up and running, a usable address, and a
// default route unless the routing table cannot be read.
TEST(LinkObservation, UsableLink) {
  struct Case {
    const char* name;
    int32_t type;
    unsigned flags;
    const char* addrs[2];  // up to two, null for none
    int32_t route;  // 1 a default route, 2 none, 0 the table unreadable
    bool usable;
  };
  const unsigned up = IFF_UP | IFF_RUNNING;
  const std::vector<Case> cases = {
      {"Ethernet with an address and a route", QM_NETIF_ETHERNET, up, {"192.0.2.2"}, 1, true},
      {"IPv6 only", QM_NETIF_WIFI, up, {"2001:db8::2"}, 1, true},
      {"a veth of a container", QM_NETIF_OTHER, up, {"198.18.0.2"}, 1, true},
      {"route table unreadable", QM_NETIF_ETHERNET, up, {"192.0.2.2"}, 0, true},
      {"no default route", QM_NETIF_ETHERNET, up, {"192.0.2.2"}, 2, false},
      {"cable out (up, not running)", QM_NETIF_ETHERNET, IFF_UP, {"192.0.2.2"}, 1, false},
      {"down", QM_NETIF_ETHERNET, 0, {"192.0.2.2"}, 1, false},
      {"no address yet", QM_NETIF_ETHERNET, up, {nullptr, nullptr}, 1, false},
      {"link-local addresses only", QM_NETIF_ETHERNET, up, {"169.254.3.4", "fe80::1"}, 1, false},
      {"loopback, even with a public address", QM_NETIF_LOOPBACK, up, {"203.0.113.9"}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet net;
    // Each case also has a loopback link with addresses, so an expected false proves that loopback
    // alone never makes the observation usable.
    net.add("lo", 1, {"127.0.0.1", "::1"}).type = QM_NETIF_LOOPBACK;
    std::vector<std::string> addrs;
    // A case naming one address leaves the second pointer null, and a std::string must not be
    // built from null.
    for (const char* a : c.addrs)
      if (a) addrs.emplace_back(a);
    FakeIf& f = net.add("x0", 2, addrs);
    f.type = c.type;
    f.flags = c.flags;
    Observer o;
    const qm_observation& obs = o.take();
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(qm_link_usable(&obs, c.route), c.usable);
  }
  EXPECT_FALSE(qm_link_usable(nullptr, 1));
}

TEST(LinkObservation, BridgeCountsOnlyWhileRouted) {
  FakeNet net;
  auto& br = net.add("br0", 5, {"192.168.1.2"});
  br.type = QM_NETIF_BRIDGE;
  // Being absent from the interface list, this one has no type to go by, unlike br0, which is
  // typed as a bridge.
  net.add("bridge0", 6).listed = false;  // the name alone makes it a bridge
  net.rows = {service_row("br0", ""), service_row("bridge0", "")};
  Observer o;
  o.take();
  EXPECT_EQ(o.path("br0")->physical, 0);
  EXPECT_EQ(o.path("bridge0")->physical, 0);
  const uint64_t g = o.gen("br0");

  net.rows = {service_row("br0", "192.168.1.1"), service_row("bridge0", "10.0.0.1")};
  o.take();
  EXPECT_EQ(o.path("br0")->physical, 1);
  EXPECT_EQ(o.path("bridge0")->physical, 1);
  // br0's own flags and addresses were not touched, so the routing change alone must have produced
  // the new generation.
  EXPECT_NE(o.gen("br0"), g);

  // Without the system's interface list no name rule applies.
  net.list_present = false;
  o.take();
  EXPECT_EQ(o.path("br0")->physical, 0);
  EXPECT_STREQ(o.path("br0")->label, "unknown interface");
}

TEST(LinkObservation, BridgeRoutedArguments) {
  // One row more than the largest count accepted below, so the limit can be tested without reading
  // past the array.
  qm_ipv4_service_row rows[65];
  for (auto& r : rows) r = service_row("x", "");
  rows[3] = service_row("bridge1", "10.0.0.1");
  rows[4] = service_row("bridge2", "");
  EXPECT_TRUE(qm_macos_bridge_is_routed("bridge1", rows, 4));
  // The matching row is at index 3, so a count of 4 includes it and a count of 3 stops just short.
  EXPECT_FALSE(qm_macos_bridge_is_routed("bridge1", rows, 3));
  // The row is found here, but its second field is empty, so the bridge is not routed.
  EXPECT_FALSE(qm_macos_bridge_is_routed("bridge2", rows, 5));
  EXPECT_FALSE(qm_macos_bridge_is_routed("bridge", rows, 5));  // whole names only
  EXPECT_FALSE(qm_macos_bridge_is_routed("", rows, 5));
  EXPECT_FALSE(qm_macos_bridge_is_routed(nullptr, rows, 5));
  EXPECT_FALSE(qm_macos_bridge_is_routed("bridge1", nullptr, 5));
  EXPECT_FALSE(qm_macos_bridge_is_routed("bridge1", rows, 0));
  EXPECT_TRUE(qm_macos_bridge_is_routed("bridge1", rows, 64));
  // bridge1 is still at index 3, yet a count of 65 makes the whole call refuse instead of
  // searching the first 64 rows.
  EXPECT_FALSE(qm_macos_bridge_is_routed("bridge1", rows, 65));
}

TEST(LinkObservation, NameRulesOverrideTheInterfaceList) {
  FakeNet net;
  net.add("utun3", 7);  // listed as Ethernet
  net.add("bond0", 8);
  net.add("lo0", 9);
  net.add("en5", 10).listed = false;
  net.add("tap1", 11).type = QM_NETIF_TUNNEL;
  Observer o;
  o.take();
  EXPECT_EQ(o.path("utun3")->physical, 0);
  // The name rule clears physical but leaves the label alone, so the two can disagree.
  EXPECT_STREQ(o.path("utun3")->label, "Ethernet");
  EXPECT_EQ(o.path("bond0")->physical, 0);
  EXPECT_EQ(o.path("lo0")->physical, 0);
  // No name rule is needed here: an interface missing from a readable list is not physical,
  // however ordinary its name.
  EXPECT_EQ(o.path("en5")->physical, 0);
  EXPECT_STREQ(o.path("en5")->label, "unknown interface");
  EXPECT_EQ(o.path("tap1")->physical, 0);
}

TEST(LinkObservation, LongLabelsAreCutOnACharacterBoundary) {
  FakeNet net;
  // 78 ASCII bytes and then a 3-byte character: the character does not fit in 79 bytes.
  std::string label(78, 'a');
  label += "\xe2\x80\xae" "tail";
  net.add("eth0", 2).display = label;
  Observer o;
  o.take();
  // 78 + 3 is 81 bytes, over the limit of 79. Filling the last free byte would leave a lone lead
  // byte and invalid UTF-8, so the cut falls at 78, and nothing after the character moves up.
  EXPECT_EQ(std::string(o.obs.paths[0].label), std::string(78, 'a'));
}

TEST(LinkObservation, ThirtyThreeInterfacesListThirtyTwo) {
  FakeNet net;
  for (uint32_t i = 0; i < 33; ++i) net.add("veth" + std::to_string(i), 100 + i);
  Observer o;
  o.take();
  // Leaving out the 33rd interface is reported through truncated and does not make the call fail.
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.obs.count, 32u);
  EXPECT_TRUE(o.obs.truncated);
  EXPECT_STREQ(o.obs.paths[31].name, "veth31");
}

TEST(LinkObservation, FullRegistryGivesGenerationZeroOnlyWhileAllArePresent) {
  FakeNet net;
  for (uint32_t i = 0; i < 32; ++i) net.add(qmtest::cat("a", std::to_string(i)), 100 + i);
  Observer o;
  o.take();
  EXPECT_FALSE(o.obs.truncated);
  EXPECT_EQ(o.reg.count, 32u);

  // A 33rd pair while all 32 known ones were present last time: generation 0, truncated.
  net.ifs.back() = FakeIf{};
  net.ifs.back().name = "b0";
  net.ifs.back().index = 500;
  o.take();
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.gen("b0"), 0u);
  EXPECT_TRUE(o.obs.truncated);
  // Generations 1 to 32 are in use and the refused link consumed none, so b0 receives 33 on the
  // next take.
  EXPECT_EQ(o.reg.next_generation, 32u);

  // a31 was absent from that observation, so its entry is free for b0 now, with a fresh
  // generation that no other link ever had.
  o.take();
  EXPECT_EQ(o.gen("b0"), 33u);
  EXPECT_FALSE(o.obs.truncated);
  EXPECT_EQ(o.gen("a0"), 1u);
}

TEST(LinkObservation, LongLivedRegistryKeepsTrackingRecreatedLinks) {
  FakeNet net;
  net.add("eth0", 2);
  net.add("tun0", 3);
  Observer o;
  std::set<uint64_t> seen;
  // A hundred rounds create far more name and index pairs than the 32 entries of the registry.
  // Entries of vanished tun0 links must therefore be reused while eth0 keeps its own, and their
  // generation numbers must not be.
  for (uint32_t round = 0; round < 100; ++round) {
    net.find("tun0")->index = 1000 + round;  // re-created: a new index each time
    o.take();
    const uint64_t g = o.gen("tun0");
    ASSERT_NE(g, 0u) << "round " << round;
    EXPECT_TRUE(seen.insert(g).second) << "generation reused: " << g;
    EXPECT_EQ(o.gen("eth0"), 1u);
    EXPECT_FALSE(o.obs.truncated);
  }
}

TEST(LinkObservation, UsbPhoneProductNames) {
  // Matching finds the word anywhere in a product name but respects case, so "Apple iPhone" counts
  // while "IPHONE" and "iphone" do not.
  struct Case {
    std::vector<std::string> products;
    bool ok;
    bool phone;
  } cases[] = {
      {{"Apple Keyboard", "Apple iPhone"}, true, true},
      {{"iPad"}, true, true},
      {{"IPHONE"}, true, false},
      {{"iphone"}, true, false},
      {{std::string(121, 'x') + "iPhone"}, true, true},   // 127 bytes + NUL fit
      {{std::string(122, 'x') + "iPhone"}, true, false},  // 128 bytes do not
      {{"Apple iPhone"}, false, false},                   // device list unreadable
  };
  for (const auto& c : cases) {
    FakeNet net;
    net.add("eth0", 2);
    net.usb = c.products;
    net.usb_ok = c.ok;
    Observer o;
    o.take();
    EXPECT_EQ(o.obs.usb_phone_present, c.phone ? 1 : 0) << c.products[0];
  }
}

TEST(LinkObservation, InterfaceTableRules) {
  constexpr size_t kMiB4 = size_t(4) << 20;
  struct Case {
    const char* what;
    // Tails containing zero bytes are built with an explicit length, because std::string would
    // otherwise stop at the first zero.
    std::string tail;
    // Optional, so that an explicit size of 0 differs from no override.
    std::optional<size_t> size;
    bool fetch_fails;
    bool eth1_listed;
    bool expect;
  } cases[] = {
      {"whole table", "", {}, false, true, true},
      {"two stray bytes", std::string(2, '\0'), {}, false, true, false},
      {"4 MiB", "", kMiB4, false, true, true},
      {"4 MiB + 1", "", kMiB4 + 1, false, true, false},
      {"empty", "", size_t(0), false, true, false},
      {"grew before fetch", "", {}, true, true, false},
      {"interface without message", "", {}, false, false, false},
      {"length below header", std::string("\x08\0\0\0\x10\0\0\0", 8), {}, false, true, false},
      {"length past the end", std::string("\x40\0\0\0\x10\0\0\0", 8), {}, false, true, false},
      {"unknown message skipped", std::string("\x10\0\0\0\x63\0\0\0\0\0\0\0\0\0\0\0", 16), {},
       false, true, true},
  };
  for (const auto& c : cases) {
    FakeNet net;
    auto& a = net.add("eth0", 2);
    a.rx = 11;
    a.tx = 22;
    net.add("eth1", 3).in_table = c.eth1_listed;
    net.table_tail = c.tail;
    net.table_size = c.size;
    net.table_fetch_fails = c.fetch_fails;
    Observer o;
    o.take();
    EXPECT_EQ(o.ok, c.expect) << c.what;
    // Paths come from the address list and counters from the table, so a rejected table makes ok
    // false without removing a path.
    EXPECT_EQ(o.obs.count, 2u) << c.what;
    // When only eth1's message is missing, the call fails but eth0 still gets its counters. For
    // the other failing tables the counters are deliberately left unasserted.
    if (c.expect || !c.eth1_listed) {
      EXPECT_EQ(o.obs.paths[0].rx, 11u) << c.what;
      EXPECT_EQ(o.obs.paths[0].tx, 22u) << c.what;
    }
    if (!c.eth1_listed) { EXPECT_EQ(o.obs.paths[1].rx, 0u); }
  }
}

TEST(LinkObservation, AddressListOrClockUnavailable) {
  FakeNet net;
  net.add("eth0", 2);
  net.ifaddrs_fail = true;
  Observer o;
  o.take();
  EXPECT_FALSE(o.ok);
  qm_observation expect{};
  expect.counter_quantum = 1024;
  expect.counter_bits = 32;
  // Only the two counter constants are set when the address list fails. Even ns stays 0, although
  // the simulated clock still works at this point.
  EXPECT_EQ(memcmp(&o.obs, &expect, sizeof expect), 0);

  // The first failure has to be cleared so that the clock is the only thing wrong. The path is
  // then still listed, just without a time.
  net.ifaddrs_fail = false;
  net.clock_fails = true;
  o.take();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.obs.ns, 0u);
  EXPECT_EQ(o.obs.count, 1u);
}

TEST(LinkObservation, NowIsMonotonic) {
  const uint64_t a = qm_now_ns();
  const uint64_t b = qm_now_ns();
  EXPECT_NE(a, 0u);
  // Equality is allowed, since two quick calls can fall within one clock step.
  EXPECT_GE(b, a);
}

}  // namespace
