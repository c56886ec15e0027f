// A hostile network against a run: a peer that floods it with hash requests.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/support.h"
#include "meta_support.h"
#include "run_config.h"
#include "torrent/formats/merkle.h"
#include "torrent/run/torrent_engine.h"
#include "v1_torrent.h"

using namespace qmt;
using namespace qmtest;

namespace {

using clock_type = std::chrono::steady_clock;

// A TCP socket bound to `host` (any port), connected or listening; -1 on failure.
int tcp_on(const char* host, const sockaddr_in* to, uint16_t* port = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host, &a.sin_addr);
  socklen_t l = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (to ? connect(fd, reinterpret_cast<const sockaddr*>(to), sizeof *to)
          : listen(fd, 16)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  if (port) *port = ntohs(a.sin_port);
  return fd;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Reads until `n` bytes are in `out` or `deadline`; false on end of stream or time-out.
bool read_exact(int fd, std::string* out, size_t n, clock_type::time_point deadline) {
  while (out->size() < n) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char buf[65536];
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out->size()), 0);
    if (r <= 0) return false;
    out->append(buf, size_t(r));
  }
  return true;
}

// The next message of a peer connection (id, payload); keep-alives are skipped. False on end
// of stream or time-out.
bool next_message(int fd, uint8_t* id, std::string* payload, clock_type::time_point deadline) {
  for (;;) {
    std::string len;
    if (!read_exact(fd, &len, 4, deadline)) return false;
    uint32_t n = be32(reinterpret_cast<const uint8_t*>(len.data()));
    if (n == 0) continue;
    std::string body;
    if (n > (1u << 21) || !read_exact(fd, &body, n, deadline)) return false;
    *id = uint8_t(body[0]);
    *payload = body.substr(1);
    return true;
  }
}

std::string frame(uint8_t id, const std::string& payload) {
  std::string f(4, 0);
  put32(reinterpret_cast<uint8_t*>(f.data()), uint32_t(payload.size() + 1));
  return f + char(id) + payload;
}

std::string be(uint32_t v) {
  std::string s(4, 0);
  put32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

std::string handshake(const uint8_t info_hash[20]) {
  return std::string("\x13" "BitTorrent protocol", 20) + std::string(8, '\0') +
         std::string(reinterpret_cast<const char*>(info_hash), 20) + std::string(20, 'h');
}

bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// A run on a thread of its own, stopped (cancel byte) and joined when the test leaves its scope.
struct RunThread {
  volatile uint8_t cancel = 0;
  uint32_t status = QM_TORRENT_RUNNING;
  std::thread t;
  explicit RunThread(const qm_torrent_config& c)
      : t([this, c] { status = qm_torrent_run(&c, &cancel, nullptr, nullptr, nullptr); }) {}
  uint32_t stop() {
    cancel = 1;
    if (t.joinable()) t.join();
    return status;
  }
  ~RunThread() { stop(); }
};

// A v2 torrent of two files: "a", 120,000 pieces of 16 KiB whose data nobody has (only its
// piece layer, in the torrent), and "b", one block that the run holds.
struct TwoFiles {
  std::string layer, root, small = bytes(16384, 66), torrent;
  static constexpr uint32_t kPieces = 120000;
  TwoFiles() {
    for (uint32_t i = 0; i < kPieces; ++i) {
      unsigned char h[32];
      SHA256(reinterpret_cast<const unsigned char*>(&i), 4, h);
      layer.append(reinterpret_cast<char*>(h), 32);
    }
    root.resize(32);
    EXPECT_TRUE(qm_merkle_root(reinterpret_cast<const uint8_t*>(layer.data()), kPieces, 0,
                               qm_merkle_log2_ceil(kPieces).log2,
                               reinterpret_cast<uint8_t*>(root.data())));
    std::string small_root(32, 0);
    SHA256(reinterpret_cast<const unsigned char*>(small.data()), small.size(),
           reinterpret_cast<unsigned char*>(small_root.data()));
    auto entry = [](uint64_t length, const std::string& r) {
      return "d0:d6:lengthi" + std::to_string(length) + "e11:pieces root32:" + r + "ee";
    };
    torrent = "d4:infod9:file treed1:a" + entry(uint64_t(kPieces) * 16384, root) + "1:b" +
              entry(small.size(), small_root) +
              "e12:meta versioni2e4:name1:t12:piece lengthi16384ee12:piece layersd32:" + root +
              std::to_string(layer.size()) + ":" + layer + "ee";
  }
};

// One peer asks for hashes whose proofs reach the top of a 120,000-piece file: its first 64
// requests of a second are answered (validly), a burst beyond is refused until it is closed;
// meanwhile an ordinary peer is answered and gets the block it asks for.
TEST(TorrentHostile, HashRequestFloodLeavesOrdinaryPeersServed) {
  TwoFiles t;
  TempDir dir, dest;
  write_file(dir / "t.torrent", t.torrent);
  std::filesystem::create_directories(dest / "t");
  write_file(dest / "t/b", t.small);
  ReadTorrent rt(t.torrent);
  ASSERT_EQ(0, rt.result);
  const uint16_t port = free_port();
  auto cfg = config_for(dir / "t.torrent", dest.path());
  cfg.use_existing = 1;
  cfg.no_utp = 1;
  snprintf(cfg.listen, sizeof cfg.listen, "127.0.0.1:%u", unsigned(port));
  RunThread run(cfg);
  ASSERT_TRUE(wait_for_tcp("127.0.0.1", port, std::chrono::seconds(30)));
  const sockaddr_in to = loopback(port);
  const std::string hs = handshake(rt.m.info_hash_v1);
  const auto deadline = clock_type::now() + std::chrono::seconds(30);
  uint8_t id = 0;
  std::string pl;
  int answers = 0, refusals = 0;
  bool all_valid = true;
  auto take = [&](int fd) {
    if (!next_message(fd, &id, &pl, deadline)) return false;
    if (id == 22) {
      answers += 1;
      all_valid &= pl.size() == 48 + 18 * 32 &&
                   qm_merkle_hashes_validate(reinterpret_cast<const uint8_t*>(t.root.data()),
                                             TwoFiles::kPieces, 16384, 0, 1, 17,
                                             reinterpret_cast<const uint8_t*>(pl.data() + 48), 18);
    }
    refusals += id == 23;
    return true;
  };

  int attacker = tcp_on("127.0.0.2", &to);
  ASSERT_GE(attacker, 0);
  std::string got;
  ASSERT_TRUE(send_all(attacker, hs));
  ASSERT_TRUE(read_exact(attacker, &got, 68, deadline));
  const std::string request = frame(21, t.root + be(0) + be(0) + be(1) + be(17));
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += request;
  ASSERT_TRUE(send_all(attacker, burst));
  while (answers + refusals < 64 && take(attacker)) {}
  EXPECT_EQ(64, answers);
  for (int i = 64; i < 2000; ++i) burst += request;
  ASSERT_TRUE(send_all(attacker, burst));

  int ordinary = tcp_on("127.0.0.3", &to);
  ASSERT_GE(ordinary, 0);
  std::string theirs;
  ASSERT_TRUE(send_all(ordinary, hs));
  ASSERT_TRUE(read_exact(ordinary, &theirs, 68, deadline));
  ASSERT_TRUE(send_all(ordinary, frame(2, "")));  // interested
  bool unchoked = false;
  while (!unchoked && next_message(ordinary, &id, &pl, deadline)) unchoked = id == 1;
  ASSERT_TRUE(unchoked);
  ASSERT_TRUE(send_all(ordinary, frame(6, be(TwoFiles::kPieces) + be(0) + be(16384))));
  bool piece = false;
  while (!piece && next_message(ordinary, &id, &pl, deadline)) piece = id == 7;
  ASSERT_TRUE(piece);
  EXPECT_TRUE(t.small == pl.substr(8));

  while (take(attacker)) {}
  EXPECT_LT(clock_type::now(), deadline);  // closed, not timed out
  // A second window may have begun before the burst came in: 64 more answers at most.
  EXPECT_LE(answers, 128);
  EXPECT_TRUE(all_valid);
  close(attacker);
  close(ordinary);
  EXPECT_EQ(uint32_t(QM_TORRENT_CANCELLED), run.stop());
}

}  // namespace
