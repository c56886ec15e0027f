/*
 * Checks how magnet links are read into a qm_magnet: the result code, the decoded hashes, name,
 * trackers and peers, and the limits on the lists. Links are built from the shared topic strings
 * and mostly go through Parsed, which keeps the code next to the filled structure. Code 0 is a
 * link that was read; 1, 2 and 3 are different refusals.
 */
#include "torrent/formats/magnet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "meta_support.h"

namespace {

const std::string hex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
const std::string b32 = "YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK";  // the same 20 bytes
const std::string v2 = "caf1e1c30e81cb361b9ee167c4aa64228a7fa4fa9f6105232b28ad099f3a302e";
const std::string xt1 = "xt=urn:btih:" + hex;

// The parser writes into m, which its initializer has allocated before the constructor body runs.
struct Parsed {
  std::unique_ptr<qm_magnet> m = std::make_unique<qm_magnet>();
  int r;
  explicit Parsed(const std::string& text) { r = qm_magnet_parse(text.c_str(), m.get()); }
};

std::string trs(int n, const std::string& prefix = "udp%3A%2F%2Ft") {
  std::string s;
  for (int i = 0; i < n; ++i) s += "&tr=" + prefix + std::to_string(i);
  return s;
}

TEST(Magnet, ResultCodes) {
  struct Case {
    std::string text;
    int result;
  };
  // Two v1 topics pass only if they agree: the hex and base32 forms of one hash give 0, while 32
  // letters A decode to 20 zero bytes and give 1. Base32 has no digits 1 or 8, so those links
  // fail. For the length limit, the prefix is 8 characters, xt1 is 52 and the & is one, so 16323
  // z's make exactly 16384, which passes; one more gives 3.
  const std::vector<Case> cases = {
      {"magnet:?", 1},
      {"magnet:?dn=x&tr=udp://t:1", 1},
      {"magnet:?xt=urn:btmh:1114" + std::string(40, 'a'), 2},
      {"magnet:?xt=urn:btmh:1114" + std::string(40, 'a') + "&" + xt1, 0},
      {"magnet:?" + xt1 + "&xt=urn:btih:" + b32, 0},
      {"magnet:?" + xt1 + "&xt=urn:btih:" + std::string(32, 'A'), 1},
      {"magnet:?xt=urn:btih:" + hex.substr(1), 1},
      {"magnet:?xt=urn:btih:" + hex + "0", 1},
      {"magnet:?xt=urn:btih:" + hex.substr(1) + "g", 1},
      {"magnet:?xt=urn:btih:1" + b32.substr(1), 1},
      {"magnet:?xt=urn:btih:8" + b32.substr(1), 1},
      {"magnet:?xt=urn:btmh:1220" + v2, 0},
      {"magnet:?xt=urn:btmh:1220" + v2 + "00", 1},
      {"magnet:?xt=urn:btmh:1220" + v2 + "&xt=urn:btmh:1220" + std::string(64, '0'), 1},
      {"magnet:?xt=urn:btmh:122", 1},
      {"magnet:?xt=urn:btmh:1", 1},
      {"magnet:?xt=urn:bt&" + xt1, 0},       // short topics are ignored
      {"magnet:?xt=urn:sha1:abcdefgh&" + xt1, 0},
      {"magnet:?" + xt1 + "&dn=" + std::string(255, 'n'), 0},
      {"magnet:?" + xt1 + "&dn=" + std::string(256, 'n'), 1},
      {"magnet:?" + xt1 + "&dn=a%0Ab", 1},
      {"magnet:?" + xt1 + "&dn=a%4", 1},
      {"magnet:?" + xt1 + "&dn=a%zz", 1},
      {"magnet:?" + xt1 + "&tr=udp://a%4", 3},
      {"magnet:?" + xt1 + "&tr=udp://a%7F", 3},
      {"magnet:?" + xt1 + "&x.pe=" + std::string(63, '1'), 0},
      {"magnet:?" + xt1 + "&x.pe=" + std::string(64, '1'), 1},
      {"magnet:?" + xt1 + "&x.pe=1%01", 1},
      {"MAGNET:?XT=urn:BTIH:" + hex, 0},
      {"magnet:?" + xt1 + "&" + std::string(16385 - 8 - xt1.size() - 1, 'z'), 3},
      {"magnet:?" + xt1 + "&" + std::string(16384 - 8 - xt1.size() - 1, 'z'), 0},
      {"magnet:" + xt1, 1},
  };
  for (const Case& c : cases) {
    // Some links run to 16 KiB, so the trace shows just their start.
    SCOPED_TRACE(c.text.substr(0, 120));
    EXPECT_EQ(Parsed(c.text).r, c.result);
  }
  EXPECT_EQ(qm_magnet_parse("magnet:?", nullptr), 1);
  qm_magnet m;
  EXPECT_EQ(qm_magnet_parse(nullptr, &m), 1);
}

TEST(Magnet, DecodedFields) {
  Parsed p("magnet:?XT=urn:btih:" + b32 + "&Dn=My+Show%20%2B1&TR=udp%3A%2F%2Ft%3A1&" +
           "X.PE=127.0.0.1:6881&x.pe2=9&xl=10&x.pe=&noequals&tr=http://h/a?k=x+y&dn");
  // Parameter names match in any case. In the name + becomes a space and %2B a plus; x.pe2, the
  // empty x.pe and the parameters without = change nothing.
  ASSERT_EQ(p.r, 0);
  EXPECT_EQ(to_hex(p.m->info_hash_v1, 20), hex);
  EXPECT_EQ(p.m->has_v1, 1);
  EXPECT_EQ(p.m->has_v2, 0);
  EXPECT_EQ(std::string(p.m->name), "My Show +1");
  ASSERT_EQ(p.m->tracker_count, 2u);
  EXPECT_STREQ(p.m->trackers[0], "udp://t:1");
  EXPECT_STREQ(p.m->trackers[1], "http://h/a?k=x+y");  // '+' in a URL stays '+'
  ASSERT_EQ(p.m->peer_count, 1u);
  EXPECT_STREQ(p.m->peers[0], "127.0.0.1:6881");

  Parsed v("magnet:?xt=urn:btmh:1220" + v2 + "&dn=a&dn=b");
  ASSERT_EQ(v.r, 0);
  EXPECT_EQ(v.m->has_v1, 0);
  EXPECT_EQ(v.m->has_v2, 1);
  EXPECT_EQ(to_hex(v.m->info_hash_v2, 32), v2);
  // With a v2 topic alone, the v1 field holds the first 20 bytes of the v2 hash while has_v1 stays
  // 0, so has_v1 has to be tested before the field is taken for a v1 hash.
  EXPECT_EQ(to_hex(v.m->info_hash_v1, 20), v2.substr(0, 40));
  EXPECT_STREQ(v.m->name, "b");
}

TEST(Magnet, TrackerAndPeerLists) {
  // Unusable URLs are skipped; beyond 16 the rest is ignored rather than refusing the link.
  Parsed a("magnet:?" + xt1 + trs(13) + "&tr=wss://h/x&tr=udp%3A%2F%2F&tr=https://&tr=" +
           "http://h/" + std::string(2048, 'p') + trs(2, "http://u"));
  ASSERT_EQ(a.r, 0);
  // t0 to t12 take slots 0 to 12. The wss URL and the one of 2057 characters take none, so the
  // bare schemes get 13 and 14, u0 gets 15, and u1 finds the list full.
  ASSERT_EQ(a.m->tracker_count, 16u);
  EXPECT_STREQ(a.m->trackers[13], "udp://");  // bare schemes pass here
  EXPECT_STREQ(a.m->trackers[14], "https://");
  EXPECT_STREQ(a.m->trackers[15], "http://u0");
  Parsed b("magnet:?" + xt1 + trs(17));
  ASSERT_EQ(b.r, 0);
  EXPECT_EQ(b.m->tracker_count, 16u);
  EXPECT_STREQ(b.m->trackers[15], "udp://t15");
  Parsed c("magnet:?" + xt1 + trs(15) + "&tr=ftp://x&tr=udp:/x");
  // One slot is still free here, so a count of 15 shows that the two URLs were rejected and not
  // merely cut off by the limit.
  EXPECT_EQ(c.m->tracker_count, 15u);
  std::string peers;
  for (int i = 0; i < 18; ++i) peers += "&x.pe=10.0.0.1:" + std::to_string(i + 1);
  Parsed d("magnet:?" + xt1 + peers);
  ASSERT_EQ(d.r, 0);
  EXPECT_EQ(d.m->peer_count, 16u);
  // Ports run from 1 to 18, so port 16 in the last slot shows that the first sixteen peers are the
  // ones kept.
  EXPECT_STREQ(d.m->peers[15], "10.0.0.1:16");
}

TEST(Magnet, Is) {
  EXPECT_TRUE(qm_magnet_is("magnet:?x"));
  EXPECT_TRUE(qm_magnet_is("MaGnEt:?"));
  EXPECT_FALSE(qm_magnet_is("magnet:"));
  EXPECT_FALSE(qm_magnet_is("magnet:/?"));
  EXPECT_FALSE(qm_magnet_is(nullptr));
}

}  // namespace
