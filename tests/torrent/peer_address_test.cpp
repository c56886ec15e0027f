#include "torrent/peer_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

uint16_t port_of(const qm_peer_address& a) {
  sa_family_t f;
  memcpy(&f, a.addr, sizeof f);
  if (f == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a.addr)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(a.addr)->sin6_port);
}

enum Class { kFail, kLocal, kPublic, kNeither };

Class classify(const std::string& text) {
  qm_peer_address a;
  if (!qm_peer_address_parse(text.c_str(), &a)) return kFail;
  bool local = qm_peer_address_is_local(&a), pub = qm_peer_address_is_public(&a);
  EXPECT_FALSE(local && pub) << text;
  return local ? kLocal : pub ? kPublic : kNeither;
}

}  // namespace

TEST(PeerAddress, ParseAndClassify) {
  struct Case { const char* text; Class want; } cases[] = {
      {"[::1]:6881", kLocal},           {"[2001:db8::1]:80", kNeither},
      {"1.2.3.4:0", kFail},             {"1.2.3.4:65536", kFail},
      {"1.2.3.4:080", kPublic},         {"::1:6881", kFail},
      {"1.2.3.4", kFail},               {"[::1]6881", kFail},
      {"1.2.3.4:123456", kFail},        {"1.2.3.4:8x", kFail},
      {"100.63.255.255:1", kPublic},    {"100.64.0.1:1", kLocal},
      {"100.127.0.1:1", kLocal},        {"100.128.0.1:1", kPublic},
      {"172.15.0.1:1", kPublic},        {"172.32.0.1:1", kPublic},
      {"172.16.0.1:1", kLocal},         {"172.31.255.255:1", kLocal},
      {"10.1.2.3:1", kLocal},           {"192.168.1.1:1", kLocal},
      {"169.254.1.1:1", kLocal},        {"0.1.2.3:1", kLocal},
      {"224.0.0.1:1", kLocal},          {"255.255.255.255:1", kLocal},
      {"[::ffff:10.0.0.1]:1", kLocal},  {"[::ffff:8.8.8.8]:1", kPublic},
      {"[fe80::1]:1", kLocal},          {"[fec0::1]:1", kNeither},
      {"[fc00::1]:1", kLocal},          {"[ff02::1]:1", kLocal},
      {"[::]:1", kLocal},               {"[2002::1]:1", kNeither},
      {"[2001::1]:1", kNeither},        {"[2400:cb00::1]:1", kPublic},
      {"[3fff::1]:1", kNeither},        {"[3fef::1]:1", kPublic},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.text), c.want) << c.text;

  qm_peer_address a;
  ASSERT_TRUE(qm_peer_address_parse("1.2.3.4:080", &a));
  EXPECT_EQ(port_of(a), 80);
  EXPECT_EQ(a.addr_len, sizeof(sockaddr_in));
}

TEST(PeerAddress, LengthLimits) {
  std::string host256(256, 'a');
  EXPECT_FALSE(qm_peer_address_parse((host256 + ":80").c_str(), nullptr));
  qm_peer_address a;
  EXPECT_FALSE(qm_peer_address_parse((host256 + ":80").c_str(), &a));
  EXPECT_FALSE(qm_peer_address_parse((std::string(297, '1') + ":80").c_str(), &a));  // 300 bytes
  EXPECT_FALSE(qm_peer_address_parse("", &a));
  EXPECT_EQ(a.addr_len, 0u);  // zeroed on failure
  qm_peer_address zero{};
  EXPECT_TRUE(qm_peer_address_is_local(&zero));  // no address is never public
  EXPECT_FALSE(qm_peer_address_is_public(&zero));
}

TEST(PeerAddress, PrerequestCallbackAllowsOnlyPublic) {
  char loop[] = "127.0.0.1", pub[] = "93.184.216.34", v6loop[] = "::1", local[] = "";
  EXPECT_EQ(qm_tracker_prereq_public(nullptr, loop, local, 80, 0), 1);
  EXPECT_EQ(qm_tracker_prereq_public(nullptr, pub, local, 443, 0), 0);
  EXPECT_EQ(qm_tracker_prereq_public(nullptr, v6loop, local, 443, 0), 1);
  EXPECT_EQ(qm_tracker_prereq_public(nullptr, pub, local, 0, 0), 1);  // unparsable port
}

TEST(PeerAddress, BindInterface) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(qm_bind_interface(fd, AF_INET, nullptr), 0);
  EXPECT_EQ(qm_bind_interface(fd, AF_INET, ""), 0);
  EXPECT_EQ(qm_bind_interface(fd, AF_INET, "qm-no-such0"), 6);
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_EQ(len, 0u);  // the unknown name left the socket untouched
  if (geteuid() == 0) {
    EXPECT_EQ(qm_bind_interface(fd, AF_INET, "lo"), 0);
    len = sizeof name;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
    EXPECT_STREQ(name, "lo");
  }
  close(fd);
}
