/*
 * Runs address texts through the parser and then through both the local and the public test, so
 * each ends as a parse failure, local, public or neither. Further cases probe length limits, the
 * tracker callback's verdict on an address and port, and binding to an interface, first on a plain
 * socket and then through libcurl connections to a loopback listener. The cases share no state,
 * and the checks that expect a binding to lo to succeed run only as root.
 */
#include "torrent/net/peer_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/raii.h"

namespace {

// Any family but AF_INET is read as sockaddr_in6, so pass only an address that parsed
// successfully. The port is held in network order: the bytes 00 50 come back as 80.
uint16_t port_of(const qm_peer_address& a) {
  sa_family_t f;
  memcpy(&f, a.addr, sizeof f);
  if (f == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a.addr)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(a.addr)->sin6_port);
}

// kNeither is not a failure: the text parsed, but neither predicate claims the address, as with
// 2001:db8::1.
enum Class { kFail, kLocal, kPublic, kNeither };

Class classify(const std::string& text) {
  qm_peer_address a;
  if (!qm_peer_address_parse(text.c_str(), &a)) return kFail;
  // Both predicates are asked because one is not the negation of the other; the only combination
  // ruled out is both being true.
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
  // The leading zero must not switch the port to octal, where 8 is no digit: 080 is plain 80.
  ASSERT_TRUE(qm_peer_address_parse("1.2.3.4:080", &a));
  EXPECT_EQ(port_of(a), 80);
  EXPECT_EQ(a.addr_len, sizeof(sockaddr_in));
}

TEST(PeerAddress, LengthLimits) {
  std::string host256(256, 'a');
  // The null output goes with a text that must be rejected anyway, so failure has to be reported
  // without writing a result.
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
  // Writable arrays, since libcurl's pre-request callback takes char* arguments. The IPv6 address
  // has no brackets here, unlike in the parser's input.
  char loop[] = "127.0.0.1", pub[] = "93.184.216.34", v6loop[] = "::1", local[] = "";
  // In libcurl's convention 0 lets the request go ahead and 1 aborts it.
  EXPECT_EQ(qm_tracker_prereq_public(nullptr, loop, local, 80, 0), 1);
  EXPECT_EQ(qm_tracker_prereq_public(nullptr, pub, local, 443, 0), 0);
  EXPECT_EQ(qm_tracker_prereq_public(nullptr, v6loop, local, 443, 0), 1);
  EXPECT_EQ(qm_tracker_prereq_public(nullptr, pub, local, 0, 0), 1);  // unparsable port
}

TEST(PeerAddress, BindInterface) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Null and empty both mean that no interface was asked for, which counts as success; an unknown
  // name must give an error instead.
  EXPECT_EQ(qm_bind_interface(fd, AF_INET, nullptr), 0);
  EXPECT_EQ(qm_bind_interface(fd, AF_INET, ""), 0);
  EXPECT_EQ(qm_bind_interface(fd, AF_INET, "qm-no-such0"), 6);
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_EQ(len, 0u);  // the unknown name left the socket untouched
  if (geteuid() == 0) {
    EXPECT_EQ(qm_bind_interface(fd, AF_INET, "lo"), 0);
    // len is both input and output: the earlier query left it at 0, which would leave no room for
    // the name.
    len = sizeof name;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
    EXPECT_STREQ(name, "lo");
  }
  close(fd);
}

// The option must name an interface: text that looks like an address may not make libcurl bind
// to that address instead (the transfer would then leave through whatever link routes it).
TEST(PeerAddress, CurlBindingTakesOnlyInterfaceNames) {
  ASSERT_TRUE(qm::curl_global_once());
  qm::unique_fd listener(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(listener);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port stays 0 so that the kernel picks a free one; getsockname reads it back for the URL.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sa_len = sizeof sa;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener.get(), 8), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &sa_len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";
  auto connect_via = [&](const char* name) {
    qm::curl_easy_ptr h(curl_easy_init());
    if (!h) return CURLE_FAILED_INIT;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    // The transfer ends once connected, so the listener's backlog is enough and nothing has to
    // accept or answer HTTP.
    curl_easy_setopt(h.get(), CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    qm_curl_bind_interface(h.get(), name);
    return curl_easy_perform(h.get());
  };
  EXPECT_EQ(connect_via(nullptr), CURLE_OK);
  EXPECT_EQ(connect_via(""), CURLE_OK);
  // As a source address or host name, this and localhost could reach the listener, so the
  // interface error shows they were not taken that way.
  EXPECT_EQ(connect_via("127.0.0.1"), CURLE_INTERFACE_FAILED);
  EXPECT_EQ(connect_via("localhost"), CURLE_INTERFACE_FAILED);
  EXPECT_EQ(connect_via("qm-no-such0"), CURLE_INTERFACE_FAILED);
  if (geteuid() == 0) { EXPECT_EQ(connect_via("lo"), CURLE_OK); }
}
