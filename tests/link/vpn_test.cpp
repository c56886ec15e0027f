/*
 * Checks how an interface is judged to be a VPN: from its name, from the flags in a prepared row,
 * and from Linux sysfs values or Windows adapter descriptions. The cases are mostly tables of
 * plain inputs and expected results. For qm_vpn_detect only the returned status is asserted, not
 * what it found.
 */
#include "link/vpn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Kind 1 is loopback, 2 a bridge or container link, 3 a tunnel and 0 none of these. Loopback needs
// the whole name, so lo1 and lo00 give 0; br needs its hyphen, so br0 gives 0 too. Case matters,
// as Utun0 shows.
TEST(LinkVpn, KindForName) {
  struct Case {
    const char* name;
    int kind;
  } cases[] = {
      {"lo1", 0},  {"lo00", 0},     {"l", 0},         {"", 0},         {"lo", 1},     {"lo0", 1},
      {"br-", 2},  {"br-1a2b", 2},  {"br0", 0},       {"docker0", 2},  {"bridge", 2}, {"bridge100", 2},
      {"veth1", 2}, {"virbr0", 2},  {"kube-ipvs0", 2}, {"tun0", 3},    {"utun3", 3},  {"wg0", 3},
      {"zt12", 3}, {"tailscale0", 3}, {"nordlynx", 3}, {"tap5", 3},    {"Utun0", 0},  {"eth0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qm_vpn_kind_for_name(c.name), c.kind) << c.name;
  EXPECT_EQ(qm_vpn_kind_for_name(nullptr), 0);
}

// By default a row is up, unhinted and not ignored, so each case spells out only what differs.
qm_vpn_interface row(const char* name, int kind, uint8_t up = 1, uint8_t hint = 0,
                     uint8_t ignored = 0) {
  qm_vpn_interface r{};
  snprintf(r.name, sizeof r.name, "%s", name);
  r.kind = kind;
  r.up = up;
  r.vpn_hint = hint;
  r.ignored = ignored;
  return r;
}

TEST(LinkVpn, Classify) {
  qm_vpn_interface rows[] = {row("en0", 0), row("utun2", 3), row("tun9", 3, 0), row("en7", 0, 1, 1),
                             row("wg0", 3, 1, 0, 1)};
  struct Case {
    const char* names[2];
    // Counts slots, not usable names: with a null first slot, n must be 2 for utun2 to be reached.
    uint64_t n;
    uint8_t present;
    // Numbered differently from the row's kind: a tunnel row of kind 3 is reported as 1, and a
    // hinted adapter as 2.
    uint32_t kind;
    const char* iface;
  } cases[] = {
      {{"en0", nullptr}, 1, 0, 0, ""},
      {{"en0", "utun2"}, 2, 1, 1, "utun2"},  // IPv6 through the tunnel
      {{"tun9", nullptr}, 1, 0, 0, ""},      // down
      {{"en7", nullptr}, 1, 1, 2, "en7"},    // hinted adapter
      {{"wg0", nullptr}, 1, 0, 0, ""},       // ignored
      {{nullptr, "utun2"}, 2, 1, 1, "utun2"},
      {{"nothere", nullptr}, 1, 0, 0, ""},
  };
  for (const auto& c : cases) {
    qm_vpn_result r;
    // The fill proves that a negative answer is written out as zeros and an empty name.
    memset(&r, 0x7F, sizeof r);
    ASSERT_EQ(qm_vpn_classify(rows, 5, c.names, c.n, &r), 0);
    EXPECT_EQ(r.present, c.present) << c.iface;
    EXPECT_EQ(r.kind, c.kind) << c.iface;
    EXPECT_STREQ(r.interface, c.iface);
  }
}

TEST(LinkVpn, ClassifyRefusesBadArgumentsWithoutWriting) {
  qm_vpn_interface rows[65] = {};
  const char* names[3] = {"a", "b", "c"};
  qm_vpn_result r;
  memset(&r, 0x7F, sizeof r);
  EXPECT_EQ(qm_vpn_classify(rows, 65, names, 1, &r), 1);
  EXPECT_EQ(qm_vpn_classify(rows, 1, names, 3, &r), 1);
  EXPECT_EQ(qm_vpn_classify(nullptr, 1, names, 1, &r), 1);
  EXPECT_EQ(qm_vpn_classify(rows, 1, nullptr, 1, &r), 1);
  // The fill is still there after four refusals, so a refused call leaves the result alone.
  EXPECT_EQ(r.present, 0x7F);
  EXPECT_EQ(qm_vpn_classify(rows, 1, names, 1, nullptr), 1);
  // Null arrays are accepted when their counts are 0, and the result is then written.
  EXPECT_EQ(qm_vpn_classify(nullptr, 0, nullptr, 0, &r), 0);
  EXPECT_EQ(r.present, 0);
}

TEST(LinkVpn, DetectAndMessage) {
  EXPECT_EQ(qm_vpn_detect(nullptr), 1);
  qm_vpn_result r;
  EXPECT_EQ(qm_vpn_detect(&r), 0);
  EXPECT_STREQ(qm_vpn_message(),
               "VPN detected. Quaymarten multi-link transfers are not compatible with VPNs. Turn "
               "the VPN off for full speed.");
}

TEST(LinkVpn, OtherSystemsHelpers) {
  EXPECT_EQ(qm_vpn_kind_for_sysfs("wg0", 1, 0), 3);
  EXPECT_EQ(qm_vpn_kind_for_sysfs("x0", 65534, 0x1), 3);
  EXPECT_EQ(qm_vpn_kind_for_sysfs("x0", 65534, 0x100), 3);
  // Bit 0 is set here as in the accepted 0x1, but the higher bit must not be dropped: cut to 16
  // bits, this value would pass.
  EXPECT_EQ(qm_vpn_kind_for_sysfs("x0", 65534, 0x10001), 0);
  EXPECT_EQ(qm_vpn_kind_for_sysfs("x0", 65534, 0x2), 0);
  EXPECT_EQ(qm_vpn_kind_for_sysfs("x0", 1, 0x1), 0);

  EXPECT_TRUE(qm_vpn_win_tunnel_is_vpn(2, true));
  EXPECT_FALSE(qm_vpn_win_tunnel_is_vpn(2, false));
  for (uint64_t t : {11, 13, 14, 15}) EXPECT_FALSE(qm_vpn_win_tunnel_is_vpn(t, true)) << t;

  struct Case {
    const char* desc;
    uint64_t if_type, tunnel;
    bool vpn;
  } cases[] = {
      {nullptr, 6, 0, false},
      {"WireGuard Tunnel", 6, 0, true},
      {"My VPN adapter", 6, 0, true},
      {"Wintun Userspace Tunnel", 131, 14, false},  // a transition tunnel
      {"Wintun Userspace Tunnel", 131, 2, true},
      {"Intel Ethernet", 6, 0, false},
      {"WAN Miniport (L2TP)", 23, 0, true},
      {"WAN Miniport (PPPOE) L2TP", 23, 0, false},
      {"WAN Miniport (SSTP)", 6, 0, false},  // PPP words count only on PPP interfaces
      {"Dial-up", 23, 0, false},
  };
  // Streaming a null char pointer is undefined, so the message substitutes a word for it.
  for (const auto& c : cases)
    EXPECT_EQ(qm_vpn_win_desc_is_vpn(c.desc, c.if_type, c.tunnel), c.vpn) << (c.desc ? c.desc : "null");
}

}  // namespace
