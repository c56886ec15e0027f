// The connection timers and fallbacks of a run, driven step by step in virtual time: the loop's
// dial, timer and reap steps take "now" as an argument, so each case sets the clock where the
// rule under test turns and looks one nanosecond either side. The sockets are real (loopback);
// every peer has an address of its own, so a limit per host never decides a case.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/support.h"
#include "platform/raii.h"
#include "torrent/run/torrent_engine.h"
#include "torrent/utp/utp.h"

namespace {

using namespace qmt;

constexpr uint64_t kHalf = kSecond / 2;

qm_peer_address addr(const std::string& text) {
  qm_peer_address a{};
  EXPECT_TRUE(qm_peer_address_parse(text.c_str(), &a)) << text;
  return a;
}

// A TCP listener on every loopback address (127.0.0.0/8 all lead to it); with `port` 0 a free port.
int listen_on(uint32_t host, uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  EXPECT_EQ(0, listen(fd, 64));
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port nothing listens on: connections to it are refused.
uint16_t closed_port() {
  uint16_t port = 0;
  close(listen_on(INADDR_LOOPBACK, &port));
  return port;
}

void drop_datagram(void*, uint32_t, const qm_peer_address*, const uint8_t*, size_t) {}

// An engine between runs of its loop: peers are dialled, timed and reaped by the loop's own
// steps at the virtual times a case gives.
struct Dialer {
  engine* e = new engine();
  int accept_fd = -1;  // takes every dial to 127.0.0.x:port (and never speaks)
  uint16_t port = 0;
  uint64_t t0 = now_ns();  // the start of virtual time, near the real clock that a session's
                           // start reads
  std::vector<qm::unique_fd> kept;  // client ends of accepted connections

  explicit Dialer(uint32_t encryption = QM_TORRENT_ENC_OFF) {
    e->config.encryption = encryption;
    e->config.max_peers = 40;
    e->snapshot.status = QM_TORRENT_RUNNING;
    e->pfds = static_cast<pollfd*>(calloc(1 + kMaxRoutes + 3 + kMaxPeers, sizeof(pollfd)));
    accept_fd = listen_on(INADDR_ANY, &port);
  }
  ~Dialer() {
    for (uint32_t i = 0; i < e->peer_count; ++i) free_peer(e, e->peers[i]);
    if (e->utp) qm_utp_destroy(e->utp);
    if (e->listen_fd >= 0) close(e->listen_fd);
    close(accept_fd);
    free(e->pfds);
    delete e;
  }
  // A uTP context that sends nothing anywhere, and a route for it.
  void with_utp() {
    e->utp = qm_utp_create(drop_datagram, nullptr, 0);
    e->routes[0] = route{-1, AF_INET, -1};
    e->route_count = 1;
  }
  known_peer* know(const std::string& text) {
    const qm_peer_address a = addr(text);
    return add_known(e, &a, nullptr, false);
  }
  std::string host(int n) const {
    return "127.0.0." + std::to_string(n) + ":" + std::to_string(port);
  }
  // One dial step; the peer it made, or null.
  peer* dial(uint64_t at) {
    const uint32_t before = e->peer_count;
    dial_peers(e, at);
    return e->peer_count > before ? e->peers[e->peer_count - 1] : nullptr;
  }
  // Poll and service steps until the connection of `p` has an outcome (a TCP one is known at
  // once on loopback): started, or closed.
  void settle(peer* p) {
    for (int i = 0; i < 100 && p->state == peer_state::connecting; ++i) {
      uint32_t n = 0;
      poll_all(e, &n);
      service_peers(e, 0);
    }
  }
  // A made-up active connection (no socket) on `path`, from an address of its own.
  peer* active(const std::string& text, int32_t path) {
    peer* p = new peer();
    p->serial = ++e->next_serial;
    p->address = addr(text);
    p->state = peer_state::active;
    p->handshake_done = 1;
    p->path = path;
    p->started_at = p->last_recv_at = p->last_send_at = t0;
    e->peers[e->peer_count++] = p;
    return p;
  }
};

// Each attempt of one known peer in a case: how it is made, and how long the reap of its
// failure (a handshake that never comes) makes the next one wait.
struct Attempt {
  bool utp;
  bool mse;
  uint64_t wait;
};

// The fallbacks: a connection that fails before the BitTorrent handshake is tried again 0.5 s
// later in another way (plaintext after MSE under "prefer", uTP after TCP, TCP after uTP), each
// switch once; after that, failures count (30 s for the first).
TEST(PeerTimers, FallbacksAfterFailedHandshakes) {
  struct Case {
    const char* name;
    uint32_t encryption;
    bool utp;
    std::vector<Attempt> attempts;
  };
  const std::vector<Case> cases = {
      {"prefer: MSE, then plaintext", QM_TORRENT_ENC_PREFER, false,
       {{false, true, kHalf}, {false, false, 30 * kSecond}}},
      {"require: MSE only", QM_TORRENT_ENC_REQUIRE, false,
       {{false, true, 30 * kSecond}, {false, true, 60 * kSecond}}},
      {"off: TCP, uTP, TCP", QM_TORRENT_ENC_OFF, true,
       {{false, false, kHalf}, {true, false, kHalf}, {false, false, 30 * kSecond}}},
      // The switch to uTP clears the plaintext fallback: MSE is tried again on the new way.
      {"prefer with uTP", QM_TORRENT_ENC_PREFER, true,
       {{false, true, kHalf},
        {false, false, kHalf},
        {true, true, kHalf},
        {false, true, kHalf},
        {false, false, 30 * kSecond}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialer d(c.encryption);
    if (c.utp) d.with_utp();
    known_peer* k = d.know(d.host(2));
    ASSERT_NE(k, nullptr);
    uint64_t at = d.t0;
    for (size_t i = 0; i < c.attempts.size(); ++i) {
      const Attempt& want = c.attempts[i];
      SCOPED_TRACE("attempt " + std::to_string(i + 1));
      if (i > 0) {
        EXPECT_EQ(d.dial(at - 1), nullptr) << "dialled early";
      }
      peer* p = d.dial(at);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->utp != nullptr, want.utp);
      EXPECT_EQ(p->try_mse != 0, want.mse);
      EXPECT_EQ(k->connected, 1);
      // TCP is accepted at once and the session starts; uTP stays connecting (no one answers).
      if (!want.utp) {
        d.settle(p);
        ASSERT_EQ(p->state, want.mse ? peer_state::encrypting : peer_state::handshaking);
      }
      const uint64_t limit = p->state == peer_state::connecting ? 10 * kSecond : 15 * kSecond;
      peer_timers(d.e, p->started_at + limit);
      ASSERT_NE(p->state, peer_state::closing) << "closed at the limit";
      const uint64_t closed = p->started_at + limit + 1;
      peer_timers(d.e, closed);
      ASSERT_EQ(p->state, peer_state::closing);
      reap_peers(d.e, closed);
      EXPECT_EQ(d.e->peer_count, 0u);
      EXPECT_EQ(k->connected, 0);
      EXPECT_EQ(k->next_attempt_at, closed + want.wait);
      at = k->next_attempt_at;
    }
  }
}

// A peer that refuses every connection is tried after 30, 60, 90 and 120 s, then never again.
TEST(PeerTimers, RefusedDialsBackOffThenBan) {
  Dialer d;
  known_peer* k = d.know("127.0.0.3:" + std::to_string(closed_port()));
  ASSERT_NE(k, nullptr);
  uint64_t at = d.t0;
  for (uint32_t failure = 1; failure <= 5; ++failure) {
    SCOPED_TRACE("failure " + std::to_string(failure));
    if (failure > 1) {
      EXPECT_EQ(d.dial(at - 1), nullptr) << "dialled early";
    }
    // The refusal comes either from connect itself or from the poll; both count the same.
    const uint32_t before = d.e->peer_count;
    if (peer* p = d.dial(at)) {
      d.settle(p);
      ASSERT_EQ(p->state, peer_state::closing);
      reap_peers(d.e, at);
    }
    EXPECT_EQ(d.e->peer_count, before);
    ASSERT_EQ(k->failures, failure);
    EXPECT_EQ(k->banned, failure == 5);
    if (failure < 5) {
      EXPECT_EQ(k->next_attempt_at, at + failure * 30 * kSecond);
    }
    at = k->next_attempt_at;
  }
  EXPECT_EQ(d.dial(at + 3600 * kSecond), nullptr);
}

// Active peers: a keep-alive after 90 s without sending, a close after 150 s without receiving;
// the next attempt after that close comes in 10 s when the peer had sent blocks, else it is
// counted as a failure.
TEST(PeerTimers, SilentActivePeers) {
  struct Case {
    const char* name;
    uint64_t elapsed;     // since the last byte each way
    bool queued_before;   // something already waits in the send queue
    uint64_t downloaded;  // block bytes the peer had sent
    bool keepalive;       // four zero bytes queued
    bool closed;
    uint64_t wait;        // until the next attempt, after a close
  };
  const std::vector<Case> cases = {
      {"90 s quiet", 90 * kSecond, false, 0, false, false, 0},
      {"just over 90 s quiet", 90 * kSecond + 1, false, 0, true, false, 0},
      {"over 90 s quiet, queue not empty", 120 * kSecond, true, 0, false, false, 0},
      {"150 s silent", 150 * kSecond, true, 0, false, false, 0},
      {"just over 150 s silent, had sent blocks", 150 * kSecond + 1, true, 1, false, true,
       10 * kSecond},
      {"just over 150 s silent, sent nothing", 150 * kSecond + 1, true, 0, false, true,
       30 * kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialer d;
    known_peer* k = d.know(d.host(4));
    ASSERT_NE(k, nullptr);
    peer* p = d.active(d.host(4), -1);
    p->known = 0;
    p->downloaded = c.downloaded;
    k->connected = 1;
    if (c.queued_before) queue_raw(d.e, p, "x", 1);
    const uint64_t queued = p->out.unread();
    const uint64_t now = d.t0 + c.elapsed;
    peer_timers(d.e, now);
    EXPECT_EQ(p->state == peer_state::closing, c.closed);
    if (c.keepalive) {
      ASSERT_EQ(p->out.unread(), 4u);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(p->out.data) + p->out.pos, 4),
                std::string(4, '\0'));
    } else {
      EXPECT_EQ(p->out.unread(), queued);
    }
    if (!c.closed) continue;
    reap_peers(d.e, now);
    EXPECT_EQ(k->next_attempt_at, now + c.wait);
    EXPECT_EQ(k->failures, c.downloaded ? 0 : 1);
  }
}

// At most 8 connections are half-open at once, and dialling stops at max_peers.
TEST(PeerTimers, AtMostEightHalfOpenDials) {
  Dialer d;
  for (int n = 2; n < 14; ++n) ASSERT_NE(d.know(d.host(n)), nullptr);
  auto half_open = [&] {
    uint32_t n = 0;
    for (uint32_t i = 0; i < d.e->peer_count; ++i)
      n += d.e->peers[i]->state == peer_state::connecting;
    return n;
  };
  d.dial(d.t0);
  EXPECT_EQ(d.e->peer_count, 8u);
  d.dial(d.t0 + kSecond);
  EXPECT_EQ(half_open(), 8u);
  EXPECT_EQ(d.e->peer_count, 8u);
  // One gets through its connect (as the service step moves it on): one more may be dialled.
  d.e->peers[0]->state = peer_state::handshaking;
  d.dial(d.t0 + kSecond);
  EXPECT_EQ(d.e->peer_count, 9u);
  EXPECT_EQ(half_open(), 8u);
  d.e->config.max_peers = 9;
  for (uint32_t i = 0; i < d.e->peer_count; ++i) d.settle(d.e->peers[i]);
  d.dial(d.t0 + 2 * kSecond);
  EXPECT_EQ(d.e->peer_count, 9u);
  EXPECT_EQ(half_open(), 0u);
}

// A new connection takes the path with the lowest bind failures + 4 x connections, the lower
// index on a tie, never an exhausted one; with every path exhausted nothing is dialled.
TEST(PeerTimers, PathScore) {
  QM_REQUIRE(qmtest::is_root(), "root (connections bound to an interface)");
  struct Case {
    uint32_t conns[2];
    uint32_t bind_failures[2];
    uint8_t exhausted[2];
    int32_t want;  // -2: no dial
  };
  const std::vector<Case> cases = {
      {{3, 2}, {0, 5}, {0, 0}, 0},  // 12 against 13
      {{2, 3}, {5, 0}, {0, 0}, 1},  // 13 against 12
      {{2, 2}, {1, 1}, {0, 0}, 0},  // a tie
      {{1, 2}, {4, 0}, {0, 0}, 0},  // 8 against 8: four failures weigh as one connection
      {{1, 2}, {5, 0}, {0, 0}, 1},  // 9 against 8
      {{0, 4}, {0, 0}, {1, 0}, 1},  // the better one is exhausted
      {{0, 0}, {0, 0}, {1, 1}, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.conns[0]) + "/" + std::to_string(c.bind_failures[0]) + " vs " +
                 std::to_string(c.conns[1]) + "/" + std::to_string(c.bind_failures[1]));
    Dialer d;
    d.e->config.interface_count = 2;
    snprintf(d.e->config.interfaces[0], sizeof d.e->config.interfaces[0], "lo");
    snprintf(d.e->config.interfaces[1], sizeof d.e->config.interfaces[1], "lo");
    int n = 10;
    for (int path = 0; path < 2; ++path) {
      d.e->snapshot.paths[path].bind_failures = c.bind_failures[path];
      d.e->snapshot.paths[path].exhausted = c.exhausted[path];
      for (uint32_t i = 0; i < c.conns[path]; ++i)
        d.active("10.0.0." + std::to_string(n++) + ":7000", path);
    }
    ASSERT_NE(d.know(d.host(5)), nullptr);
    peer* p = d.dial(d.t0);
    if (c.want == -2) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->path, c.want);
  }
}

// Beyond max_peers an incoming connection, TCP or uTP, is accepted and closed at once; below
// it, it is taken.
TEST(PeerTimers, IncomingBeyondMaxPeersIsClosed) {
  Dialer d;
  d.e->config.max_peers = 4;
  d.active("10.0.0.1:7000", -1);
  uint16_t port = 0;
  d.e->listen_fd = listen_on(INADDR_LOOPBACK, &port);
  d.e->pfds[0] = pollfd{d.e->listen_fd, POLLIN, POLLIN};
  // Each TCP client from an address of its own; accepted, or closed (the client reads the end).
  auto tcp_client = [&](const char* from, bool taken) {
    qm::unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    ASSERT_EQ(0, bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(0, connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
    const uint32_t before = d.e->peer_count;
    accept_tcp(d.e, d.t0);
    ASSERT_EQ(d.e->peer_count, before + (taken ? 1 : 0));
    if (taken) {
      EXPECT_EQ(d.e->peers[before]->incoming, 1);
    }
    timeval limit{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!taken) {
      char b;
      EXPECT_LE(recv(fd.get(), &b, 1, 0), 0) << "the refused connection stays open";
    }
    d.kept.push_back(std::move(fd));
  };

  // uTP: the engine's context and the remote ones exchange datagrams through one queue,
  // delivered in order by pump().
  struct Datagram {
    qm_peer_address from, to;
    std::vector<uint8_t> bytes;
  };
  struct Side {
    std::deque<Datagram>* air;
    qm_peer_address at;
    qm_utp* ctx = nullptr;
    qm_utp_socket* s = nullptr;
  };
  std::deque<Datagram> air;
  auto send = [](void* user, uint32_t, const qm_peer_address* to, const uint8_t* b, size_t n) {
    auto* side = static_cast<Side*>(user);
    side->air->push_back({side->at, *to, std::vector<uint8_t>(b, b + n)});
  };
  Side local{&air, addr("127.0.0.1:6881")};
  d.e->utp = local.ctx = qm_utp_create(send, &local, 1);
  d.e->routes[0] = route{-1, AF_INET, -1};
  d.e->route_count = 1;
  std::deque<Side> remotes;
  auto pump = [&](uint64_t now) {
    for (int i = 0; i < 1000 && !air.empty(); ++i) {
      Datagram g = std::move(air.front());
      air.pop_front();
      qm_utp* into = nullptr;
      if (memcmp(&g.to, &local.at, sizeof g.to) == 0) into = local.ctx;
      for (Side& r : remotes)
        if (memcmp(&g.to, &r.at, sizeof g.to) == 0) into = r.ctx;
      if (into) qm_utp_input(into, 0, &g.from, g.bytes.data(), g.bytes.size(), now);
    }
  };
  auto utp_client = [&](const char* from, bool taken) {
    remotes.push_back(Side{&air, addr(from)});
    Side& r = remotes.back();
    r.ctx = qm_utp_create(send, &r, 0);
    r.s = qm_utp_connect(r.ctx, 0, &local.at, d.t0);
    ASSERT_NE(r.s, nullptr);
    pump(d.t0);
    const uint32_t before = d.e->peer_count;
    utp_tick_accept(d.e, d.t0);
    pump(d.t0);
    ASSERT_EQ(d.e->peer_count, before + (taken ? 1 : 0));
    if (taken) {
      EXPECT_EQ(d.e->peers[before]->incoming, 1);
      EXPECT_EQ(qm_utp_get_state(r.s), QM_UTP_CONNECTED);
    } else {
      EXPECT_NE(qm_utp_get_state(r.s), QM_UTP_CONNECTED);
    }
  };

  tcp_client("127.0.0.6", true);
  utp_client("127.0.0.7:7001", true);
  tcp_client("127.0.0.8", true);  // the fourth: max_peers reached
  tcp_client("127.0.0.9", false);
  utp_client("127.0.0.10:7002", false);
  EXPECT_EQ(d.e->peer_count, 4u);
  // The engine's sockets go before the contexts they belong to.
  for (uint32_t i = 0; i < d.e->peer_count; ++i) free_peer(d.e, d.e->peers[i]);
  d.e->peer_count = 0;
  for (Side& r : remotes) qm_utp_destroy(r.ctx);
}

}  // namespace
