// UDP announces against a scripted tracker on loopback: wire format, retransmission inside
// one deadline, error replies, stop byte, URL checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer_text.h"
#include "torrent/discovery/tracker.h"

namespace {

using clk = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// The bytes are read as unsigned char because a plain char of 0x80 or more could sign-extend and
// spoil the higher bits. There is no bounds check, so the caller must make sure that off + 4 bytes
// exist.
uint32_t get32(const std::string& s, size_t off) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + off);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t get64(const std::string& s, size_t off) {
  return uint64_t(get32(s, off)) << 32 | get32(s, off + 4);
}
// Fills the string from its last byte backwards, so the low byte lands at the end: 0x0102 becomes
// 00 00 01 02.
std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) s[size_t(i)] = char(v & 0xff);
  return s;
}

// A UDP tracker scripted by `reply`: it gets each datagram with its index and answers with the
// datagrams it returns (it may sleep first to delay them). Every datagram is recorded.
class FakeUdpTracker {
 public:
  using Script = std::function<std::vector<std::string>(const std::string&, int)>;
  // Leaves the port at zero so that bind picks a free one, then reads it back with getsockname to
  // build the URL. The socket is bound before the constructor returns, so a datagram sent at once
  // waits in the socket buffer even if the thread is not running yet.
  explicit FakeUdpTracker(Script reply, bool v6 = false) : reply_(std::move(reply)) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    url_ = std::string("udp://") + (v6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port_) +
           "/announce";
    // Starting the thread here rather than in the initializer list matters: mu_ and got_ are
    // declared after thread_, and loop() uses both.
    thread_ = std::thread([this] { loop(); });
  }
  // The join must come before the close, or loop() could poll a descriptor that is already closed
  // or reused. Scripts often capture test locals by reference, so those locals have to be declared
  // before the tracker and thus outlive its thread.
  ~FakeUdpTracker() {
    done_ = true;
    thread_.join();
    close(fd_);
  }
  const std::string& url() const { return url_; }
  // Returns a copy made under the lock, because the tracker thread may still be appending while
  // the test inspects the list.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }

 private:
  void loop() {
    int n = 0;
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long the destructor waits for an idle loop to see done_.
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[2048];
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t got = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (got < 0) continue;
      std::string d(buf, size_t(got));
      {
        // Recording happens before the script runs, so a client that has its reply can rely on the
        // request being in got_. The lock is dropped again first, so a sleeping script does not
        // block received().
        std::lock_guard<std::mutex> g(mu_);
        got_.push_back(d);
      }
      for (auto& r : reply_(d, n++))
        sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  Script reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string url_;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> got_;
};

const std::string kConnId = "\x11\x22\x33\x44\x55\x66\x77\x88";

// A 16-byte reply: action 0, the transaction id echoed from offset 12 of the request, then the
// connection id that the announce must carry.
std::string connect_reply(const std::string& req) { return be32(0) + req.substr(12, 4) + kConnId; }
// The header is 20 bytes, five 32-bit fields, and the compact peer entries follow it directly.
std::string announce_reply(const std::string& req, uint32_t interval, const std::string& peers) {
  return be32(1) + req.substr(12, 4) + be32(interval) + be32(3) + be32(4) + peers;
}
// The size test comes first, so get32 never reads past the end of a short datagram. An announce
// differs in both respects: 98 bytes, with action 1 at offset 8.
bool is_connect(const std::string& d) { return d.size() == 16 && get32(d, 8) == 0; }

// The fields get distinct values so that a swapped or misplaced one shows up in the wire checks:
// uploaded has eight different bytes and left needs more than 32 bits. Fields not set here stay
// zero, which the tests for public_only and interface change one at a time.
qm_announce request() {
  qm_announce a{};
  for (int i = 0; i < 20; ++i) {
    a.info_hash[i] = static_cast<unsigned char>(0xA0 + i);
    a.peer_id[i] = static_cast<unsigned char>('a' + i);
  }
  a.port = 51413;
  a.uploaded = 0x0102030405060708ull;
  a.downloaded = 77;
  a.left = 1ull << 40;
  a.event = QM_ANNOUNCE_STARTED;
  a.numwant = 50;
  a.key = 0xDEADBEEF;
  a.timeout_ms = 2000;
  return a;
}

// Result of one announce. In these tests rc 0 is success, 1 a bad URL or argument, 2 no answer or
// no usable address, 3 a malformed reply, 4 a refusal by the tracker and 5 a stop request.
struct Outcome {
  int rc;
  std::vector<qm_peer_address> peers;
  int32_t interval;
  long elapsed_ms;
};

Outcome announce(const std::string& url, const qm_announce& req, size_t capacity = 16,
                 const volatile uint8_t* stop = nullptr) {
  Outcome o;
  o.peers.resize(capacity);
  // 99 and the -1 below are marker values that the call has to overwrite; an untouched count would
  // leave 99 peers in the result.
  uint64_t count = 99;
  o.interval = -1;
  auto t0 = clk::now();
  o.rc = qm_tracker_announce(url.c_str(), &req, o.peers.data(), capacity, &count, &o.interval,
                             stop);
  o.elapsed_ms = long(std::chrono::duration_cast<ms>(clk::now() - t0).count());
  o.peers.resize(count);
  return o;
}

}  // namespace

TEST(TrackerUdp, AnnounceWireFormatAndPeers) {
  // Entries: one good, one with port 0 (skipped), one more good.
  std::string peers = std::string("\x0a\x00\x00\x01\x1a\xe1", 6) +
                      std::string("\x0a\x00\x00\x02\x00\x00", 6) +
                      std::string("\xc6\x33\x64\x07\x00\x50", 6);
  // The script captures peers by reference, which works because peers is declared before the
  // tracker.
  FakeUdpTracker t([&](const std::string& d, int) -> std::vector<std::string> {
    if (is_connect(d)) return {connect_reply(d)};
    return {announce_reply(d, 0, peers)};
  });
  auto o = announce(t.url(), request());
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.interval, 1800);  // 0 on the wire means the default
  ASSERT_EQ(o.peers.size(), 2u);
  EXPECT_EQ(text_of(o.peers[0]), "10.0.0.1:6881");
  EXPECT_EQ(text_of(o.peers[1]), "198.51.100.7:80");
  EXPECT_EQ(o.peers[0].addr_len, 16u);

  auto got = t.received();
  // Exactly one connect and one announce; a resend would shift the indexes used below.
  ASSERT_EQ(got.size(), 2u);
  const std::string& c = got[0];
  ASSERT_EQ(c.size(), 16u);
  EXPECT_EQ(get64(c, 0), 0x41727101980ull);
  const std::string& a = got[1];
  ASSERT_EQ(a.size(), 98u);
  EXPECT_EQ(a.substr(0, 8), kConnId);
  EXPECT_EQ(get32(a, 8), 1u);
  EXPECT_NE(a.substr(12, 4), c.substr(12, 4));  // fresh transaction id
  // request() builds the same values each time, so this copy equals what was sent.
  auto req = request();
  EXPECT_EQ(a.substr(16, 20), std::string(reinterpret_cast<char*>(req.info_hash), 20));
  EXPECT_EQ(a.substr(36, 20), std::string(reinterpret_cast<char*>(req.peer_id), 20));
  // The wire order is downloaded, left, uploaded, unlike the order in which request() sets them.
  EXPECT_EQ(get64(a, 56), 77u);
  EXPECT_EQ(get64(a, 64), 1ull << 40);
  EXPECT_EQ(get64(a, 72), 0x0102030405060708ull);
  EXPECT_EQ(get32(a, 80), 2u);  // started is 2 on the wire
  EXPECT_EQ(get32(a, 84), 0u);
  EXPECT_EQ(get32(a, 88), 0xDEADBEEFu);
  EXPECT_EQ(get32(a, 92), 50u);
  // 51413 is 0xC8D5, so the bytes are 200 and 213. The casts keep them from turning negative where
  // char is signed.
  EXPECT_EQ(uint8_t(a[96]) << 8 | uint8_t(a[97]), 51413);
}

TEST(TrackerUdp, EventNumbersIntervalCapAndCapacity) {
  std::string peers;
  for (int i = 1; i <= 5; ++i) peers += std::string("\x0a\x00\x00", 3) + char(i) + "\x10\x00";
  FakeUdpTracker t([&](const std::string& d, int) -> std::vector<std::string> {
    if (is_connect(d)) return {connect_reply(d)};
    return {announce_reply(d, 100000, peers)};
  });
  const uint32_t wire[] = {0, 2, 1, 3};  // none, started, completed, stopped
  for (uint32_t ev = 0; ev < 4; ++ev) {
    auto req = request();
    req.event = ev;
    auto o = announce(t.url(), req, 3);
    ASSERT_EQ(o.rc, 0);
    // The tracker asked for 100000 seconds, and the result is capped at one day.
    EXPECT_EQ(o.interval, 86400);
    EXPECT_EQ(o.peers.size(), 3u);  // filling stops when the output is full
    // The tracker lives through all four rounds and its list keeps growing, so the last entry is
    // this round's announce.
    auto got = t.received();
    EXPECT_EQ(get32(got.back(), 80), wire[ev]) << ev;
  }
}

TEST(TrackerUdp, Ipv6TrackerGivesEighteenByteEntries) {
  std::string e(16, '\0');
  e[0] = char(0x20);
  e[1] = 0x01;
  e[15] = 0x05;
  // Two entries of 16 address bytes and 2 port bytes. The second has port 0 and is skipped,
  // leaving one peer. Its port needs an explicit length, since a plain literal would end at the
  // first zero byte.
  std::string peers = e + "\x1a\xe1" + e + std::string("\x00\x00", 2);
  FakeUdpTracker t(
      [&](const std::string& d, int) -> std::vector<std::string> {
        if (is_connect(d)) return {connect_reply(d)};
        return {announce_reply(d, 60, peers)};
      },
      /*v6=*/true);
  auto o = announce(t.url(), request());
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.interval, 60);
  ASSERT_EQ(o.peers.size(), 1u);
  EXPECT_EQ(text_of(o.peers[0]), "[2001::5]:6881");
  EXPECT_EQ(o.peers[0].addr_len, 28u);
}

TEST(TrackerUdp, ErrorRepliesAndForeignDatagrams) {
  // A wrong transaction id and a runt are ignored; the error with the right id refuses.
  FakeUdpTracker t([&](const std::string& d, int) -> std::vector<std::string> {
    std::string wrong = d.substr(12, 4);
    // XOR with a nonzero value guarantees an id that differs from the real one, whatever the
    // client picked.
    wrong[0] = char(wrong[0] ^ 0x5a);
    return {be32(3) + wrong + "nope", "abc", be32(3) + d.substr(12, 4) + "denied"};
  });
  auto o = announce(t.url(), request());
  EXPECT_EQ(o.rc, 4);
  // The budget is 2000 ms, so finishing this early shows that the error ended the exchange instead
  // of a timeout.
  EXPECT_LT(o.elapsed_ms, 1000);
  EXPECT_EQ(t.received().size(), 1u);

  // A foreign transaction id with the expected action does not complete the exchange.
  FakeUdpTracker foreign([&](const std::string& d, int n) -> std::vector<std::string> {
    // Datagram 0 is the connect whose reply gets one flipped id bit, datagram 1 the resent connect
    // and datagram 2 the announce, which makes the three counted below.
    if (n == 0) {
      std::string r = connect_reply(d);
      r[4] = char(r[4] ^ 1);
      return {r};
    }
    if (is_connect(d)) return {connect_reply(d)};
    return {announce_reply(d, 10, "")};
  });
  o = announce(foreign.url(), request());
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(foreign.received().size(), 3u);  // connect resent after the forged reply
}

TEST(TrackerUdp, ShortRepliesAreMalformed) {
  FakeUdpTracker short_connect([&](const std::string& d, int) -> std::vector<std::string> {
    // Keeps the action and the matching transaction id but cuts off the connection id, so the
    // reply belongs to this exchange and is still too short.
    return {connect_reply(d).substr(0, 12)};
  });
  EXPECT_EQ(announce(short_connect.url(), request()).rc, 3);
  FakeUdpTracker short_announce([&](const std::string& d, int) -> std::vector<std::string> {
    if (is_connect(d)) return {connect_reply(d)};
    // One byte less than the 20-byte announce header.
    return {announce_reply(d, 10, "").substr(0, 19)};
  });
  EXPECT_EQ(announce(short_announce.url(), request()).rc, 3);
}

TEST(TrackerUdp, SilentTrackerGetsThreeSendsWithinTheBudget) {
  FakeUdpTracker t([](const std::string&, int) { return std::vector<std::string>{}; });
  auto req = request();
  req.timeout_ms = 800;  // first wait 101 ms, then 202, then 404
  auto o = announce(t.url(), req);
  EXPECT_EQ(o.rc, 2);
  // The three waits add up to 707 ms, so returning before 650 would mean that one was cut short.
  EXPECT_GE(o.elapsed_ms, 650);
  EXPECT_LE(o.elapsed_ms, 800 + 250);
  auto got = t.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], got[1]);  // the same request is sent again
}

TEST(TrackerUdp, WholeAnnounceKeepsOneDeadline) {
  // The connect reply comes late, just before the connect exchange would give up; the
  // announce exchange must then get only what is left of the budget, not a budget of its own.
  auto start = clk::now();
  FakeUdpTracker t([&](const std::string& d, int) -> std::vector<std::string> {
    // Connects go out at about 0, 101 and 303 ms, so only the third is answered. The reply leaves
    // at 650 ms, before the exchange gives up at 707. A fresh budget for the announce would then
    // run to roughly 1350 ms, well past the limit checked below.
    if (is_connect(d) && clk::now() - start > ms(250)) {
      std::this_thread::sleep_until(start + ms(650));
      return {connect_reply(d)};
    }
    return {};
  });
  auto req = request();
  req.timeout_ms = 800;
  auto o = announce(t.url(), req);
  EXPECT_EQ(o.rc, 2);
  EXPECT_LE(std::chrono::duration_cast<ms>(clk::now() - start).count(), 800 + 250);
  auto got = t.received();
  ASSERT_GE(got.size(), 4u);  // three connects, at least one announce
  EXPECT_EQ(got[3].size(), 98u);
}

TEST(TrackerUdp, StopByteEndsTheWait) {
  FakeUdpTracker t([](const std::string&, int) { return std::vector<std::string>{}; });
  volatile uint8_t stop = 0;
  std::thread setter([&] {
    std::this_thread::sleep_for(ms(300));
    stop = 1;
  });
  auto req = request();
  req.timeout_ms = 0;  // default budget: only the stop byte ends this early
  auto o = announce(t.url(), req, 4, &stop);
  // Destroying a thread that is still joinable terminates the program, so the join comes before
  // the checks.
  setter.join();
  EXPECT_EQ(o.rc, 5);
  EXPECT_GE(o.elapsed_ms, 300);
  EXPECT_LE(o.elapsed_ms, 300 + 200 + 250);
}

TEST(TrackerUdp, UrlsAndArguments) {
  FakeUdpTracker t([](const std::string& d, int) -> std::vector<std::string> {
    if (is_connect(d)) return {connect_reply(d)};
    return {announce_reply(d, 10, "")};
  });
  std::string port = t.url().substr(16, t.url().find('/', 16) - 16);
  struct Case {
    std::string url;
    int rc;
  } cases[] = {
      {"udp://127.0.0.1", 1},           {"udp://127.0.0.1:", 1},
      {"udp://127.0.0.1:/x", 1},        {"udp://127.0.0.1:123456", 1},
      {"udp://127.0.0.1:12a4", 1},      {"udp://127.0.0.1:0", 1},
      {"udp://127.0.0.1:65536", 1},     {"udp://127.0.0.1:99999", 1},
      {"udp://:80", 1},                 {"udp://[::1]80", 1},
      {"udp://[]:80", 1},               {"udp://" + std::string(256, 'a') + ":80", 1},
      {"ftp://127.0.0.1:80", 1},        {"udp:/127.0.0.1:80", 1},
      {"UDP://127.0.0.1:" + port, 0},   {"udp://127.0.0.1:" + port + "?x=1", 0},
      {"udp://127.0.0.1:" + port, 0},   {"uDp://127.0.0.1:" + port + "/a", 0},
  };
  for (const auto& c : cases) {
    auto req = request();
    req.timeout_ms = 1000;
    EXPECT_EQ(announce(c.url, req).rc, c.rc) << c.url;
  }

  auto req = request();
  qm_peer_address peers[2];
  // 7 and 0 differ from the expected 0 and 1800, so outputs that were never written fail the
  // checks at the end.
  uint64_t count = 7;
  int32_t interval = 0;
  // Each call spoils a single argument and keeps the others valid, so the 1 can be traced to that
  // argument.
  EXPECT_EQ(qm_tracker_announce(nullptr, &req, peers, 2, &count, &interval, nullptr), 1);
  EXPECT_EQ(qm_tracker_announce(t.url().c_str(), nullptr, peers, 2, &count, &interval, nullptr), 1);
  EXPECT_EQ(qm_tracker_announce(t.url().c_str(), &req, nullptr, 2, &count, &interval, nullptr), 1);
  EXPECT_EQ(qm_tracker_announce(t.url().c_str(), &req, peers, 2, nullptr, &interval, nullptr), 1);
  EXPECT_EQ(qm_tracker_announce("gopher://x", &req, peers, 2, &count, &interval, nullptr), 1);
  EXPECT_EQ(count, 0u);  // outputs are reset before the URL is looked at
  EXPECT_EQ(interval, 1800);
}

TEST(TrackerUdp, PublicOnlyRefusesLoopbackBeforeSending) {
  FakeUdpTracker t([](const std::string& d, int) -> std::vector<std::string> {
    return {connect_reply(d)};
  });
  auto req = request();
  req.public_only = 1;
  auto o = announce(t.url(), req);
  EXPECT_EQ(o.rc, 2);
  // Gives the tracker thread time to record a datagram that did get out; without the pause the
  // list could be empty merely because the loop had not run.
  std::this_thread::sleep_for(ms(50));
  EXPECT_TRUE(t.received().empty());
}

TEST(TrackerUdp, UnknownInterfaceSkipsTheAddress) {
  FakeUdpTracker t([](const std::string& d, int) -> std::vector<std::string> {
    return {connect_reply(d)};
  });
  auto req = request();
  req.interface = "qm-no-such0";
  EXPECT_EQ(announce(t.url(), req).rc, 2);
  EXPECT_TRUE(t.received().empty());
}
