// HTTP tracker replies and announces against a scripted HTTP server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/support.h"
#include "peer_text.h"
#include "torrent/discovery/tracker.h"

namespace {

using clk = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

struct Parsed {
  int rc;
  int32_t interval;
  std::vector<std::string> peers;
};

Parsed parse(const std::string& reply, size_t capacity = 8) {
  std::vector<qm_peer_address> peers(capacity);
  uint64_t count = 99;
  Parsed p{};
  p.rc = qm_tracker_parse_http(reply.data(), reply.size(), peers.data(), capacity, &count,
                               &p.interval);
  for (uint64_t i = 0; i < count; ++i) p.peers.push_back(text_of(peers[i]));
  return p;
}

// Answers every HTTP request with what `respond` returns (a whole raw response; it may
// stream and sleep through the socket it is given). Records each request head.
class FakeHttp {
 public:
  using Respond = std::function<void(int fd, const std::string& head)>;
  explicit FakeHttp(Respond respond) : respond_(std::move(respond)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeHttp() {
    done_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url(const std::string& path = "/announce") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> g(mu_);
    return heads_;
  }
  int connections() const { return connections_; }
  uint16_t port() const { return port_; }
  const std::atomic<bool>& done() const { return done_; }

 private:
  void loop() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        heads_.push_back(head);
      }
      if (!head.empty()) respond_(c, head);
      close(c);
    }
  }

  Respond respond_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

std::string response(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

FakeHttp::Respond fixed(int status, const std::string& body) {
  return [=](int fd, const std::string&) { send_all(fd, response(status, body)); };
}

const std::string kGoodBody = "d8:intervali900e5:peers12:" + std::string("\x0a\x00\x00\x01\x1a\xe1", 6) +
                              std::string("\x0a\x00\x00\x02\x1a\xe2", 6) + "e";

qm_announce request() {
  qm_announce a{};
  for (int i = 0; i < 20; ++i) a.info_hash[i] = static_cast<unsigned char>(i * 13);
  a.info_hash[0] = 0x20;
  a.info_hash[1] = '~';
  a.info_hash[2] = 'A';
  a.info_hash[3] = '%';
  memcpy(a.peer_id, "-QM0001-abcdefghij.~", 20);
  a.port = 6881;
  a.uploaded = 5;
  a.downloaded = 6;
  a.left = 12345678901ull;
  a.event = QM_ANNOUNCE_COMPLETED;
  a.numwant = 200;
  a.key = 0xab;
  a.timeout_ms = 5000;
  return a;
}

struct Outcome {
  int rc;
  int32_t interval;
  uint64_t count;
  long elapsed_ms;
};

Outcome announce(const std::string& url, const qm_announce& req,
                 const volatile uint8_t* stop = nullptr) {
  qm_peer_address peers[8];
  Outcome o{};
  auto t0 = clk::now();
  o.rc = qm_tracker_announce(url.c_str(), &req, peers, 8, &o.count, &o.interval, stop);
  o.elapsed_ms = long(std::chrono::duration_cast<ms>(clk::now() - t0).count());
  return o;
}

std::string request_target(const std::string& head) {
  auto sp = head.find(' ');
  return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
}

}  // namespace

TEST(TrackerHttp, ParseReplies) {
  const std::string v4a("\x0a\x00\x00\x01\x1a\xe1", 6), v4zero("\x0a\x00\x00\x02\x00\x00", 6);
  std::string v6(16, '\0');
  v6[0] = char(0x20);
  v6[1] = 0x01;
  v6[15] = 0x09;
  struct Case {
    std::string reply;
    int rc;
    int32_t interval;
    std::vector<std::string> peers;
  } cases[] = {
      {"d8:intervali0e5:peers0:e", 0, 1800, {}},
      {"d8:intervali100000e5:peers0:e", 0, 86400, {}},
      {"d8:intervali-5e5:peers0:e", 0, 1800, {}},
      {"d8:intervali60e5:peers12:" + v4a + v4zero + "e", 0, 60, {"10.0.0.1:6881"}},
      {"d5:peers7:" + v4a + "xe", 3, 1800, {}},
      {"d5:peers7:" + v4a + "x6:peers617:" + std::string(17, 'x') + "e", 3, 1800, {}},
      {"d5:peers6:" + v4a + "6:peers617:" + std::string(17, 'x') + "e", 0, 1800, {"10.0.0.1:6881"}},
      {"d6:peers618:" + v6 + std::string("\x00\x50", 2) + "e", 0, 1800, {"[2001::9]:80"}},
      {"d6:peers618:" + v6 + std::string("\x00\x00", 2) + "e", 0, 1800, {}},
      {"d14:failure reason4:nope5:peers6:" + v4a + "e", 4, 1800, {}},
      {"d14:failure reasoni1ee", 4, 1800, {}},
      {"le", 3, 1800, {}},
      {"i5e", 3, 1800, {}},
      {"d8:interval", 3, 1800, {}},
      {"d8:intervali5ee5:extra", 3, 1800, {}},
      {"", 3, 1800, {}},
      {"<html>not found</html>", 3, 1800, {}},
      // Non-compact list: literal addresses only, ports 1..65535, dictionaries only.
      {"d5:peersld2:ip8:10.1.2.34:porti80eed2:ip7:2001::74:porti81eed2:ip9:localhost4:porti82ee"
       "d2:ip7:1.2.3.44:porti0eed2:ip7:1.2.3.44:porti65536eei5eld2:ip7:1.2.3.44:porti83eeed4:porti84eeee",
       0, 1800, {"10.1.2.3:80", "[2001::7]:81"}},
      // An "ip" with an embedded NUL is not an address.
      {"d5:peersld2:ip8:1.2.3.4" + std::string(1, '\0') + "4:porti80eeee", 0, 1800, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply));
    Parsed p = parse(c.reply);
    EXPECT_EQ(p.rc, c.rc);
    EXPECT_EQ(p.interval, c.interval);
    EXPECT_EQ(p.peers, c.peers);
  }

  // Filling stops silently when the output is full.
  std::string many;
  for (int i = 1; i <= 10; ++i) many += std::string("\x0a\x00\x00", 3) + char(i) + std::string("\x00\x01", 2);
  Parsed p = parse("d5:peers60:" + many + "e", 3);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.peers, (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1"}));

  // A reply above 1 MiB is never accepted.
  std::string big = "d5:peers" + std::to_string(6 * 180000) + ":" + std::string(6 * 180000, 'a') + "e";
  EXPECT_EQ(parse(big).rc, 3);
}

TEST(TrackerHttp, RequestCarriesTheAnnounce) {
  FakeHttp http(fixed(200, kGoodBody));
  auto o = announce(http.url(), request());
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.count, 2u);
  EXPECT_EQ(o.interval, 900);
  auto heads = http.heads();
  ASSERT_EQ(heads.size(), 1u);
  std::string info = "%20~A%25";
  for (int i = 4; i < 20; ++i) {
    unsigned char c = static_cast<unsigned char>(i * 13);
    bool plain = isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    char hex[4];
    snprintf(hex, sizeof hex, "%%%02X", c);
    info += plain ? std::string(1, char(c)) : std::string(hex);
  }
  EXPECT_EQ(request_target(heads[0]),
            "/announce?info_hash=" + info +
                "&peer_id=-QM0001-abcdefghij.~&port=6881&uploaded=5&downloaded=6"
                "&left=12345678901&compact=1&numwant=200&key=000000ab&event=completed");
  EXPECT_NE(heads[0].find("User-Agent: Quaymarten/0.1\r\n"), std::string::npos);

  // A periodic announce has no event; schemes in any case. (A URL with a query of its own
  // gets '&': a tracker on a public address shows it, NetnsTracker.)
  auto req = request();
  req.event = QM_ANNOUNCE_NONE;
  std::string url = http.url("/a/announce");
  url.replace(0, 4, "HtTp");
  ASSERT_EQ(announce(url, req).rc, 0);
  std::string target = request_target(http.heads().back());
  EXPECT_EQ(target.rfind("/a/announce?info_hash=%20~A%25", 0), 0u) << target;
  EXPECT_EQ(target.find("event="), std::string::npos);
}

// A torrent names its trackers: one on a local address (whatever its name resolves to) hears
// only a plain announce, so that no torrent calls a local service with a path, query or user
// name of its choosing. Nothing at all reaches the service then, not even a connection.
TEST(TrackerHttp, LocalTrackerGetsOnlyAPlainAnnounce) {
  FakeHttp http(fixed(200, kGoodBody));
  const std::string port = std::to_string(http.port());
  const struct {
    std::string url;
    int rc;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/admin/delete?id=7", 6},
      {"http://127.0.0.1:" + port + "/announce?id=7", 6},
      {"http://127.0.0.1:" + port + "/admin", 6},
      {"http://127.0.0.1:" + port + "/announce/x", 6},
      {"http://admin:pw@127.0.0.1:" + port + "/announce", 6},
      {"http://localhost:" + port + "/admin?x=1", 6},
      {"http://127.0.0.1:" + port + "/announce", 0},
      {"http://localhost:" + port + "/lan/announce", 0},
      {"http://127.0.0.1:" + port + "/x/../announce", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const int before = http.connections();
    EXPECT_EQ(announce(c.url, request()).rc, c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(http.connections(), before);
    }
  }
  // What did arrive is a plain announce: the path, then our own query alone.
  for (const auto& h : http.heads()) {
    const std::string t = request_target(h);
    EXPECT_NE(t.find("/announce?info_hash="), std::string::npos) << t;
    EXPECT_EQ(t.find("/announce?info_hash="), t.find('?') - 9) << t;
  }
  // Under public_only a local tracker stays a network failure, as before.
  auto req = request();
  req.public_only = 1;
  EXPECT_EQ(announce("http://127.0.0.1:" + port + "/admin?x=1", req).rc, 2);
}

TEST(TrackerHttp, StatusBodyAndTransportFailures) {
  {
    FakeHttp http(fixed(404, kGoodBody));  // a valid body does not rescue a bad status
    EXPECT_EQ(announce(http.url(), request()).rc, 4);
  }
  {
    FakeHttp http(fixed(200, "d14:failure reason6:no waye"));
    auto o = announce(http.url(), request());
    EXPECT_EQ(o.rc, 4);
    EXPECT_EQ(o.count, 0u);
  }
  {
    FakeHttp http(fixed(200, "d5:peers5:abcdee"));
    EXPECT_EQ(announce(http.url(), request()).rc, 3);
  }
  {
    FakeHttp http(fixed(200, std::string(qm_tracker_max_reply + 1, 'x')));
    EXPECT_EQ(announce(http.url(), request()).rc, 2);
  }
  {
    // A body of exactly 1 MiB is still read and parsed.
    std::string prefix = "d5:peers6:" + std::string("\x0a\x00\x00\x01\x1a\xe1", 6) + "1:z";
    size_t pad = qm_tracker_max_reply - prefix.size() - 7 - 2;  // 7 length digits, ':' and 'e'
    std::string body = prefix + std::to_string(pad) + ":" + std::string(pad, 'p') + "e";
    ASSERT_EQ(body.size(), qm_tracker_max_reply);
    FakeHttp http(fixed(200, body));
    auto o = announce(http.url(), request());
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.count, 1u);
  }
  // Nothing listens on the port: a network failure.
  EXPECT_EQ(announce("http://127.0.0.1:" + std::to_string(qmtest::free_port()) + "/announce", request()).rc, 2);
  // An over-long URL is refused before anything is sent.
  EXPECT_EQ(announce("http://127.0.0.1/" + std::string(4096, 'a'), request()).rc, 1);
}

TEST(TrackerHttp, EnvironmentProxyIsIgnored) {
  FakeHttp http(fixed(200, kGoodBody));
  std::string dead = "http://127.0.0.1:" + std::to_string(qmtest::free_port());
  setenv("http_proxy", dead.c_str(), 1);
  setenv("HTTPS_PROXY", dead.c_str(), 1);
  setenv("ALL_PROXY", dead.c_str(), 1);
  auto o = announce(http.url(), request());
  unsetenv("http_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(http.heads().size(), 1u);
}

TEST(TrackerHttp, StopByteAbortsTheTransfer) {
  FakeHttp http([](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nd5:peers");
    // Dribble forever; the client must give up on its stop byte.
    for (int i = 0; i < 300 && send(fd, "x", 1, MSG_NOSIGNAL) == 1; ++i)
      std::this_thread::sleep_for(ms(10));
  });
  volatile uint8_t stop = 0;
  std::thread setter([&] {
    std::this_thread::sleep_for(ms(300));
    stop = 1;
  });
  auto req = request();
  req.timeout_ms = 0;
  auto o = announce(http.url(), req, &stop);
  setter.join();
  EXPECT_EQ(o.rc, 5);
  EXPECT_GE(o.elapsed_ms, 300);
  EXPECT_LE(o.elapsed_ms, 300 + 1500);
}

TEST(TrackerHttp, PublicOnlyRefusesLoopbackBeforeTheRequest) {
  FakeHttp http(fixed(200, kGoodBody));
  auto req = request();
  req.public_only = 1;
  EXPECT_EQ(announce(http.url(), req).rc, 2);
  std::this_thread::sleep_for(ms(100));
  // The connection may be made, but not a byte of the request is sent on it.
  for (const auto& h : http.heads()) EXPECT_EQ(h, "");
}

TEST(TrackerHttp, UnknownInterfaceFailsInsteadOfUsingAnyRoute) {
  FakeHttp http(fixed(200, kGoodBody));
  auto req = request();
  req.interface = "qm-no-such0";
  EXPECT_EQ(announce(http.url(), req).rc, 2);
  EXPECT_EQ(http.connections(), 0);
}

TEST(TrackerHttp, RedirectsAreFollowedTwiceAtMostAndOnlyToHttp) {
  // /hopN/announce redirects to /hop(N-1)/announce; /hop0/announce answers. (A local tracker
  // may redirect within the local network: it is not a public server steering us into it.)
  FakeHttp http([](int fd, const std::string& head) {
    std::string target = request_target(head);
    if (target.rfind("/hop0", 0) == 0) return send_all(fd, response(200, kGoodBody));
    if (target.rfind("/ftp", 0) == 0)
      return send_all(fd, "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n");
    int n = target[4] - '0';
    send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /hop" + std::to_string(n - 1) +
                     "/announce\r\nContent-Length: 0\r\n\r\n");
  });
  EXPECT_EQ(announce(http.url("/hop2/announce"), request()).rc, 0);
  size_t seen = http.heads().size();
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(announce(http.url("/hop3/announce"), request()).rc, 2);
  EXPECT_EQ(http.heads().size(), seen + 3);  // the third redirect is not followed
  EXPECT_EQ(announce(http.url("/ftp/announce"), request()).rc, 2);
}
