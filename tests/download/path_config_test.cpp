/*
 * Tests the capture of one interface's configuration from an address list, the comparison of two
 * captures, and the check that a capture still holds. The tests on made-up lists chain FakeList
 * calls and pass the result through parse to qm_pc_parse, so they need no real interface. The list
 * handed over points into the FakeList that built it, which has to outlive the call. The last test
 * instead creates a veth pair in a network namespace of its own and changes it between calls to
 * qm_pc_current.
 */
#include "download/path_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <string>
#include <chrono>
#include <thread>

#include "common/support.h"

namespace {

// Builds an interface list in the shape getifaddrs returns.
class FakeList {
 public:
  FakeList& v4(const char* name, const char* addr, unsigned flags = IFF_UP | IFF_RUNNING) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sin.sin_addr);
    return add(name, flags, &sin, sizeof sin);
  }
  // A scope of 0 leaves sin6_scope_id empty, so the scope can be given inside the address instead:
  // in fe80:2::1 the second 16-bit group carries scope 2.
  FakeList& v6(const char* name, const char* addr, uint32_t scope = 0,
               unsigned flags = IFF_UP | IFF_RUNNING) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, addr, &sin6.sin6_addr);
    sin6.sin6_scope_id = scope;
    return add(name, flags, &sin6, sizeof sin6);
  }
  // Only the last byte of the hardware address varies, so two calls with different `last` values
  // describe one interface with two different link-layer addresses.
  FakeList& link(const char* name, int index, unsigned char last = 1,
                 unsigned flags = IFF_UP | IFF_RUNNING) {
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = index;
    sll.sll_hatype = ARPHRD_ETHER;
    sll.sll_halen = 6;
    unsigned char mac[6] = {2, 0, 0, 0, 0, last};
    memcpy(sll.sll_addr, mac, 6);
    return add(name, flags, &sll, sizeof sll);
  }
  FakeList& bare(const char* name) { return add(name, IFF_UP | IFF_RUNNING, nullptr, 0); }
  // The entries are chained here and not in add, so a list can be extended after it was parsed;
  // the next call relinks everything, including the entry that used to be last.
  const ifaddrs* get() {
    for (size_t i = 0; i < entries_.size(); ++i)
      entries_[i].ifa_next = i + 1 < entries_.size() ? &entries_[i + 1] : nullptr;
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  // Copies the name and the address, because ifaddrs holds bare pointers and the callers pass
  // locals. A null `sa` leaves ifa_addr null.
  FakeList& add(const char* name, unsigned flags, const void* sa, size_t len) {
    names_.emplace_back(name);
    ifaddrs e{};
    e.ifa_name = names_.back().data();
    e.ifa_flags = flags;
    if (sa) {
      storage_.emplace_back();
      memcpy(&storage_.back(), sa, len);
      e.ifa_addr = reinterpret_cast<sockaddr*>(&storage_.back());
    }
    entries_.push_back(e);
    return *this;
  }
  // Deques, because push_back on them leaves existing elements where they are; in a vector, growth
  // would move the strings and addresses that earlier entries point to. For the same reason a
  // copied FakeList would still point into the original.
  std::deque<std::string> names_;
  std::deque<sockaddr_storage> storage_;
  std::deque<ifaddrs> entries_;
};

bool parse(FakeList& l, qm_path_config* out, const char* name = "eth0", uint32_t index = 2) {
  return qm_pc_parse(l.get(), name, index, out);
}

}  // namespace

TEST(PathConfig, CapturesSortedDistinctAddresses) {
  FakeList l;
  l.link("lo", 1).v4("lo", "127.0.0.1")
      .v6("eth0", "fe80::1", 2).link("eth0", 2).v4("eth0", "198.18.0.9")
      .v6("eth0", "fe80:2::1")  // the same link-local address with the scope embedded
      .v4("eth0", "198.18.0.2").v4("eth0", "198.18.0.9");
  qm_path_config pc;
  ASSERT_TRUE(parse(l, &pc));
  EXPECT_STREQ(pc.name, "eth0");
  // IFF_UP (1) plus IFF_RUNNING (64).
  EXPECT_EQ(pc.flags, 65u);
  EXPECT_EQ(pc.link_type, unsigned(ARPHRD_ETHER));
  EXPECT_EQ(pc.link_length, 6u);
  ASSERT_EQ(pc.address_count, 3u);
  // The family is stored as 4 or 6, not as an AF_ constant. IPv4 sorts first, and .2 comes before
  // .9 although .9 was listed earlier.
  EXPECT_EQ(pc.addresses[0].family, 4u);
  EXPECT_EQ(pc.addresses[0].address[3], 2);
  EXPECT_EQ(pc.addresses[1].address[3], 9);
  EXPECT_EQ(pc.addresses[2].family, 6u);
  EXPECT_EQ(pc.addresses[2].scope, 2u);
  EXPECT_EQ(pc.addresses[2].address[2], 0);

  FakeList reordered;  // the same configuration listed in another order
  reordered.v4("eth0", "198.18.0.2").v4("eth0", "198.18.0.9").link("eth0", 2)
      .v6("eth0", "fe80::1", 2);
  qm_path_config pc2;
  ASSERT_TRUE(parse(reordered, &pc2));
  EXPECT_TRUE(qm_pc_equal(&pc, &pc2));
  pc2.addresses[0].address[3] = 3;
  EXPECT_FALSE(qm_pc_equal(&pc, &pc2));
}

// Each list is one step away from an acceptable eth0, so a refusal can be put down to that step.
TEST(PathConfig, RefusesOddConfigurations) {
  struct Case {
    const char* what;
    FakeList list;
  };
  // The cases are filled in place, since the entries of a FakeList point into its own storage.
  Case cases[7];
  cases[0].what = "up but not running";
  cases[0].list.link("eth0", 2, 1, IFF_UP).v4("eth0", "198.18.0.1", IFF_UP);
  cases[1].what = "no IP address";
  cases[1].list.link("eth0", 2);
  cases[2].what = "no link-layer address";
  cases[2].list.v4("eth0", "198.18.0.1");
  cases[3].what = "second link-layer address differs";
  cases[3].list.link("eth0", 2, 1).v4("eth0", "198.18.0.1").link("eth0", 2, 7);
  cases[4].what = "entry without an address";
  cases[4].list.link("eth0", 2).v4("eth0", "198.18.0.1").bare("eth0");
  // The bad name belongs to an interface nobody asked for; the whole list is refused all the same.
  cases[5].what = "another interface breaks the name rule";
  cases[5].list.link("eth0", 2).v4("eth0", "198.18.0.1").v4("bad name", "198.18.0.3");
  // The address embeds scope 3 while sin6_scope_id says 2.
  cases[6].what = "conflicting embedded scope";
  cases[6].list.link("eth0", 2).v6("eth0", "fe80:3::1", 2);
  for (auto& c : cases) {
    qm_path_config pc;
    // The fill pattern makes a write visible: if parsing failed after storing the index, it would
    // no longer read 0xABABABAB.
    memset(&pc, 0xAB, sizeof pc);
    EXPECT_FALSE(parse(c.list, &pc)) << c.what;
    EXPECT_EQ(pc.index, 0xABABABABu) << c.what << ": output written on failure";
  }
}

TEST(PathConfig, AddressLimitAndNameRule) {
  FakeList l32;
  l32.link("eth0", 2);
  for (int i = 0; i < 32; ++i) l32.v4("eth0", ("198.18.1." + std::to_string(i + 1)).c_str());
  qm_path_config pc;
  EXPECT_TRUE(parse(l32, &pc));
  EXPECT_EQ(pc.address_count, 32u);
  // The 33rd distinct address makes the parse fail; the list is not cut to 32.
  l32.v4("eth0", "198.18.2.1");
  EXPECT_FALSE(parse(l32, &pc));

  struct { std::string name; bool ok; } names[] = {
      {std::string(31, 'a'), true}, {std::string(32, 'a'), false}, {"en0:1", true},
      {"en0/1", false}, {"en 0", false}, {"", false}, {"a-b.c_d", true}};
  for (auto& n : names) {
    FakeList l;
    l.link(n.name.c_str(), 2).v4(n.name.c_str(), "198.18.0.1");
    EXPECT_EQ(parse(l, &pc, n.name.c_str()), n.ok) << n.name;
  }
  FakeList l;
  l.link("eth0", 2).v4("eth0", "198.18.0.1");
  // Index 0 is refused even though the name matches; if_nametoindex returns 0 for an unknown
  // interface.
  EXPECT_FALSE(parse(l, &pc, "eth0", 0));
  EXPECT_FALSE(parse(l, &pc, "eth0", 3));  // link-layer entry of another index
  EXPECT_FALSE(qm_pc_equal(&pc, nullptr));
}

// Runs `body` on a thread of its own inside a fresh network namespace; programs it starts
// (ip, sysctl) inherit that namespace.
template <class F>
void in_private_netns(F body) {
  // unshare moves only the calling thread into the new namespace, so the rest of the test process
  // keeps its own network. If it fails, ASSERT_EQ leaves the lambda and `body` does not run.
  std::thread t([&] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    body();
  });
  t.join();
}

TEST(NetnsPathConfig, CurrentFollowsTheRealInterface) {
  QM_REQUIRE(qmtest::can_use_netns(), "root and network namespaces");
  in_private_netns([] {
    using qmtest::run;
    // Used twice, so that the second pair has the same names and address as the first. Both ends
    // have to be up before a veth has a carrier.
    auto make_link = [] {
      ASSERT_EQ(run({"ip", "link", "add", "qmd0", "type", "veth", "peer", "name", "qmd1"}).status, 0);
      ASSERT_EQ(run({"ip", "addr", "add", "198.18.0.1/24", "dev", "qmd0"}).status, 0);
      ASSERT_EQ(run({"ip", "link", "set", "qmd1", "up"}).status, 0);
      ASSERT_EQ(run({"ip", "link", "set", "qmd0", "up"}).status, 0);
      // The carrier (IFF_RUNNING) follows a moment later, later still on a loaded machine.
      qm_path_config probe;
      uint32_t idx = if_nametoindex("qmd0");
      // Capture refuses an interface that is up but not running, so it serves as the probe. The
      // loop gives up quietly after 500 tries of 10 ms, about 5 seconds; on the first use, the
      // capture asserted below then reports it.
      for (int i = 0; i < 500 && !qm_pc_capture("qmd0", idx, &probe); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // No IPv6 link-local address may appear a moment later and change the configuration.
    ASSERT_EQ(run({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}).status, 0);
    // `default` supplies the settings of interfaces created later, as the veth pair is.
    ASSERT_EQ(run({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}).status, 0);
    make_link();
    uint32_t index = if_nametoindex("qmd0");
    ASSERT_NE(index, 0u);
    qm_path_config pc;
    ASSERT_TRUE(qm_pc_capture("qmd0", index, &pc));
    EXPECT_EQ(pc.address_count, 1u) << run({"ip", "addr"}).out;
    EXPECT_TRUE(qm_pc_current(&pc));
    EXPECT_FALSE(qm_pc_capture("qmd0", index + 1, &pc));

    // An added address makes the capture outdated and removing it makes it current again: what
    // counts is the present state, not whether something changed in between.
    ASSERT_EQ(run({"ip", "addr", "add", "198.18.0.2/24", "dev", "qmd0"}).status, 0);
    EXPECT_FALSE(qm_pc_current(&pc));
    ASSERT_EQ(run({"ip", "addr", "del", "198.18.0.2/24", "dev", "qmd0"}).status, 0);
    EXPECT_TRUE(qm_pc_current(&pc));

    ASSERT_EQ(run({"ip", "link", "set", "qmd0", "down"}).status, 0);
    EXPECT_FALSE(qm_pc_current(&pc));

    // Re-created under the same name: another index, never current.
    ASSERT_EQ(run({"ip", "link", "del", "qmd0"}).status, 0);
    // Deleting qmd0 took its peer with it, so both names are free again.
    make_link();
    EXPECT_NE(if_nametoindex("qmd0"), index);
    EXPECT_FALSE(qm_pc_current(&pc));
  });
}
