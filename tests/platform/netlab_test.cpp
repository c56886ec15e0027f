// The shaped lab itself and interface pinning inside it: every byte of a download pinned to
// a link must cross that link and no other.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/netlab.h"
#include "platform/bound_if.h"
#include "platform/raii.h"

namespace {

using qmtest::Netlab;

constexpr uint64_t kObject = 3u << 20;

bool lab_tools_present() {
  return qmtest::can_use_netns() && !qmtest::which("nginx").empty() &&
         !qmtest::which("tc").empty() && !qmtest::which("curl").empty();
}

// Bytes that crossed each client-side link while `body` ran.
template <class F>
std::vector<uint64_t> rx_during(const Netlab& lab, F body) {
  std::vector<uint64_t> before;
  for (auto& l : lab.links()) before.push_back(lab.counters(l.dev).rx_bytes);
  body();
  std::vector<uint64_t> d;
  for (size_t i = 0; i < lab.links().size(); ++i)
    d.push_back(lab.counters(lab.links()[i].dev).rx_bytes - before[i]);
  return d;
}

TEST(NetnsLab, CurlPinnedToEachLinkGetsTheFileOverThatLinkOnly) {
  QM_REQUIRE(lab_tools_present(), "root, network namespaces, nginx, tc and curl");
  Netlab lab({"40mbit", "20mbit"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  ASSERT_EQ(lab.links().size(), 2u);
  EXPECT_EQ(lab.links()[1].rate_bps, 20000000u);
  std::string sha = lab.make_file("object.bin", kObject);
  ASSERT_EQ(sha.size(), 64u);

  // IPv6 stays off, so no link-local address appears under a running test.
  auto v6 = lab.client_run({"cat", "/proc/sys/net/ipv6/conf/all/disable_ipv6"});
  EXPECT_EQ(v6.out, "1\n");

  qmtest::TempDir tmp;
  // Link 2 is not the default route: only the per-link route lets a pinned socket use it.
  // HTTP/2 on one link and HTTP/1.1 on the other, both over the lab's own CA.
  const char* versions[] = {"--http2", "--http1.1"};
  const char* expect_version[] = {"2", "1.1"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("link " + std::to_string(i + 1));
    const auto& link = lab.links()[i];
    auto label = lab.client_run({"ip", "-o", "link", "show", "dev", link.dev});
    EXPECT_NE(label.out.find("alias netlab link " + std::to_string(i + 1)), std::string::npos)
        << label.out;

    std::string out = tmp / ("got" + std::to_string(i));
    qmtest::RunResult r;
    auto rx = rx_during(lab, [&] {
      r = lab.client_run({"curl", "-sS", "--max-time", "60", versions[i], "--interface",
                          link.dev, "--cacert", lab.ca_file(), "-o", out, "-w",
                          "%{http_version} %{http_code}", lab.url("object.bin")});
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(expect_version[i]) + " 200");
    EXPECT_EQ(qmtest::sha256sum(out), sha);
    EXPECT_GE(rx[i], kObject);
    EXPECT_LT(rx[1 - i], kObject / 50) << "bytes leaked onto the other link";
  }
}

TEST(NetnsLab, SocketPinnedByThePlatformLayerLeavesThroughItsLink) {
  QM_REQUIRE(lab_tools_present(), "root, network namespaces, nginx, tc and curl");
  Netlab lab({"40mbit", "20mbit"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  lab.make_file("plain.bin", kObject, 7);

  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("link " + std::to_string(i + 1));
    const auto& link = lab.links()[i];
    uint64_t got = 0;
    int pin_error = -1;
    std::string failure;
    auto rx = rx_during(lab, [&] {
      // A thread of its own enters the client namespace; the test's other threads stay put.
      std::thread t([&] {
        qm::unique_fd ns(open(lab.client_ns_path().c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns || setns(ns.get(), CLONE_NEWNET) != 0) {
          failure = "setns";
          return;
        }
        qm::unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        pin_error = qm::platform::bind_socket_to_interface(s.get(), AF_INET,
                                                           if_nametoindex(link.dev.c_str()),
                                                           link.dev.c_str());
        timeval tv{30, 0};
        setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(lab.http_port());
        inet_pton(AF_INET, lab.server_addr().c_str(), &a.sin_addr);
        if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          failure = "connect";
          return;
        }
        std::string req = "GET /plain.bin HTTP/1.0\r\nHost: x\r\n\r\n";
        if (send(s.get(), req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
          failure = "send";
          return;
        }
        char buf[65536];
        for (ssize_t n; (n = recv(s.get(), buf, sizeof buf, 0)) > 0;) got += uint64_t(n);
      });
      t.join();
    });
    ASSERT_EQ(failure, "");
    EXPECT_EQ(pin_error, 0);
    EXPECT_GT(got, kObject);  // body plus response head
    EXPECT_LT(got, kObject + 1024);
    EXPECT_GE(rx[i], kObject);
    EXPECT_LT(rx[1 - i], kObject / 50) << "bytes leaked onto the other link";
  }
}

}  // namespace
