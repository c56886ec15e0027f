// A hostile network against a run: peers and hosts that take the run's slots and give nothing
// (handed out by a tracker or by peer exchange, or connecting again and again), a peer that
// floods it with hash requests, and name lookups that never answer when the run is stopped.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/netns.h"
#include "common/support.h"
#include "common/torrent_peers.h"
#include "meta_support.h"
#include "run_config.h"
#include "torrent/formats/merkle.h"
#include "torrent/run/torrent_engine.h"
#include "v1_torrent.h"
#include "wire_fixture.h"

using namespace qmt;
using namespace qmtest;

namespace {

using clock_type = std::chrono::steady_clock;

qm_peer_address addr(const std::string& text) {
  qm_peer_address a{};
  EXPECT_TRUE(qm_peer_address_parse(text.c_str(), &a)) << text;
  return a;
}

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
    using std::chrono::milliseconds;
    int left = int(std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()).count());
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

// An engine with peers and known addresses made by hand, for the steps that judge them.
struct Slots {
  engine* e = new engine();
  ~Slots() {
    for (uint32_t i = 0; i < e->peer_count; ++i) free_peer(e, e->peers[i]);
    delete e;
  }
  peer* add_peer(const std::string& address, peer_state state, uint64_t started_at) {
    peer* p = new peer();
    p->state = state;
    p->serial = ++e->next_serial;
    p->address = addr(address);
    p->started_at = started_at;
    p->kept_bucket = started_at / kKeptBucket;
    e->peers[e->peer_count++] = p;
    return p;
  }
};

// One host's addresses beyond a few are dropped whoever hands them out, and its connections
// beyond a few are not dialled; the caller's own peers are taken and dialled all the same.
TEST(TorrentHostile, OneHostHoldsAFewAddressesAndConnections) {
  Slots s;
  engine* e = s.e;
  e->config.max_peers = 40;
  std::vector<int> listeners;
  std::vector<uint16_t> ports;
  for (uint32_t i = 0; i < kKnownPerHost + 2; ++i) {
    uint16_t port = 0;
    int fd = tcp_on("127.0.0.2", nullptr, &port);
    ASSERT_GE(fd, 0);
    listeners.push_back(fd);
    ports.push_back(port);
  }
  uint64_t* counters[] = {&e->snapshot.peers_from_tracker, &e->snapshot.peers_from_pex,
                          &e->snapshot.peers_from_dht, &e->snapshot.peers_from_lsd};
  for (uint32_t i = 0; i < kKnownPerHost + 1; ++i) {
    qm_peer_address a = addr("127.0.0.2:" + std::to_string(ports[i]));
    known_peer* k = add_known(e, &a, counters[i % 4], true);
    EXPECT_EQ(i < kKnownPerHost, k != nullptr) << i;
  }
  EXPECT_EQ(kKnownPerHost, e->known_count);
  // Another host, and a peer the caller named on the same host, are still taken.
  qm_peer_address other = addr("127.0.0.3:7000");
  EXPECT_NE(nullptr, add_known(e, &other, &e->snapshot.peers_from_tracker, true));
  qm_peer_address named = addr("127.0.0.2:" + std::to_string(ports[kKnownPerHost + 1]));
  EXPECT_NE(nullptr, add_known(e, &named, nullptr, false));

  dial_peers(e, now_ns());
  uint32_t to_host = 0;
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(e->peers[i]->address.addr);
    to_host += sa->sin_addr.s_addr == htonl(0x7f000002);
  }
  EXPECT_EQ(kConnectionsPerHost + 1, to_host);  // the named one beyond the host's share
  for (uint32_t i = 0; i < e->known_count; ++i) EXPECT_EQ(0, e->known_peers[i].failures) << i;

  // Accepting: the host that already holds its share is refused, another host is not.
  e->pfds = static_cast<pollfd*>(calloc(1 + kMaxRoutes + 3 + kMaxPeers, sizeof(pollfd)));
  uint16_t lport = 0;
  e->listen_fd = tcp_on("127.0.0.1", nullptr, &lport);
  ASSERT_GE(e->listen_fd, 0);
  fcntl(e->listen_fd, F_SETFL, O_NONBLOCK);
  sockaddr_in to = loopback(lport);
  std::vector<int> clients;
  for (const char* from : {"127.0.0.2", "127.0.0.4", "127.0.0.4"})
    clients.push_back(tcp_on(from, &to));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint32_t before = e->peer_count;
  e->pfds[0] = pollfd{e->listen_fd, POLLIN, POLLIN};
  accept_tcp(e, now_ns());
  EXPECT_EQ(before + 2, e->peer_count);
  char c;
  pollfd p{clients[0], POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 2000));
  EXPECT_EQ(0, recv(clients[0], &c, 1, 0));  // closed at once
  for (int fd : clients) close(fd);

  // Connections that deliver leave room for the host's other addresses (several seeds behind
  // one address): those are dialled too, up to the addresses it may hold.
  const uint64_t now = now_ns();
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    e->peers[i]->state = peer_state::active;
    kept_note(e->peers[i], kDelivers, now);
  }
  dial_peers(e, now);
  to_host = 0;
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(e->peers[i]->address.addr);
    to_host += sa->sin_addr.s_addr == htonl(0x7f000002);
  }
  EXPECT_EQ(kKnownPerHost + 1, to_host);
  for (int fd : listeners) close(fd);
  close(e->listen_fd);
  free(e->pfds);
}

// While every slot is taken and known addresses wait, the peers that kept us the least over the
// last minute make room, once they had their time to show it: a few each time, one for each
// address waiting; keep-alives do not count, and a peer that delivers keeps its slot.
TEST(TorrentHostile, PeersThatKeepUsLeastMakeRoomForWaitingAddresses) {
  const uint64_t now = 1000 * kSecond, old = kTurnoverGrace + kSecond;
  struct P {
    const char* address;
    peer_state state;
    uint64_t age;
    uint64_t kept;      // kept over the last minute
    uint64_t kept_ago;  // when
  };
  struct Case {
    const char* name;
    uint32_t max_peers;
    std::vector<P> peers;
    std::vector<std::pair<const char*, bool>> waiting;  // address, due
    std::vector<int> closed;
  };
  const auto active = peer_state::active;
  const uint64_t block = 16384;
  const Case cases[] = {
      {"slots free", 3, {{"127.0.0.2:1", active, old, 0, 0}}, {{"127.0.0.9:1", true}}, {}},
      {"nothing waiting", 1, {{"127.0.0.2:1", active, old, 0, 0}}, {}, {}},
      {"waiting address not due yet", 1, {{"127.0.0.2:1", active, old, 0, 0}},
       {{"127.0.0.9:1", false}}, {}},
      {"not had its time yet", 1, {{"127.0.0.2:1", active, kTurnoverGrace - kSecond, 0, 0}},
       {{"127.0.0.9:1", true}}, {}},
      {"gave nothing", 1, {{"127.0.0.2:1", active, old, 0, 0}}, {{"127.0.0.9:1", true}}, {0}},
      {"a block now and then is not enough", 1,
       {{"127.0.0.2:1", active, old, 2 * block, kSecond}}, {{"127.0.0.9:1", true}}, {0}},
      {"delivers", 1, {{"127.0.0.2:1", active, old, kDelivers, kSecond}},
       {{"127.0.0.9:1", true}}, {}},
      {"delivered, but more than a minute ago", 1,
       {{"127.0.0.2:1", active, 10 * old, 100 * kDelivers, kTurnoverGrace + kKeptBucket}},
       {{"127.0.0.9:1", true}}, {0}},
      {"still handshaking", 1, {{"127.0.0.2:1", peer_state::handshaking, old, 0, 0}},
       {{"127.0.0.9:1", true}}, {}},
      {"the one that kept least goes", 3,
       {{"127.0.0.2:1", active, old, 3 * block, kSecond},
        {"127.0.0.3:1", active, old, block, kSecond},
        {"127.0.0.4:1", active, old, 2 * block, kSecond}},
       {{"127.0.0.9:1", true}}, {1}},
      {"among equals the oldest goes", 3,
       {{"127.0.0.2:1", active, old, 0, 0}, {"127.0.0.3:1", active, old + kSecond, 0, 0},
        {"127.0.0.4:1", active, old, 0, 0}},
       {{"127.0.0.9:1", true}}, {1}},
      {"one for each address waiting", 3,
       {{"127.0.0.2:1", active, old, block, kSecond}, {"127.0.0.3:1", active, old, 0, 0},
        {"127.0.0.4:1", active, old, 0, 0}},
       {{"127.0.0.9:1", true}, {"127.0.0.10:1", true}}, {1, 2}},
      {"a few at a time", 6,
       {{"127.0.0.2:1", active, old, 0, 0}, {"127.0.0.3:1", active, old, 0, 0},
        {"127.0.0.4:1", active, old, 0, 0}, {"127.0.0.5:1", active, old, 0, 0},
        {"127.0.0.6:1", active, old, 0, 0}, {"127.0.0.7:1", active, old, 0, 0}},
       {{"127.0.0.9:1", true}, {"127.0.0.10:1", true}, {"127.0.0.11:1", true},
        {"127.0.0.12:1", true}, {"127.0.0.13:1", true}, {"127.0.0.14:1", true}},
       {0, 1, 2, 3}},
      {"waiting host already holds its share", 4,
       {{"127.0.0.2:1", active, old, 0, 0}, {"127.0.0.2:2", active, old, 0, 0},
        {"127.0.0.2:3", active, old, 0, 0}, {"127.0.0.2:4", active, old, 0, 0}},
       {{"127.0.0.2:5", true}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slots s;
    s.e->config.max_peers = c.max_peers;
    for (const P& p : c.peers) {
      peer* q = s.add_peer(p.address, p.state, now - p.age);
      q->last_recv_at = now;  // keep-alives
      if (p.kept) kept_note(q, p.kept, now - p.kept_ago);
    }
    for (const auto& [address, due] : c.waiting) {
      qm_peer_address a = addr(address);
      known_peer* entry = add_known(s.e, &a, nullptr, true);
      ASSERT_NE(nullptr, entry);
      entry->next_attempt_at = due ? now : now + kSecond;
    }
    turn_over_peers(s.e, now);
    std::vector<int> closed;
    for (uint32_t i = 0; i < s.e->peer_count; ++i)
      if (s.e->peers[i]->state == peer_state::closing) closed.push_back(int(i));
    EXPECT_EQ(c.closed, closed);
    // The next turn comes only after a pause, and whoever was turned over is dialled again only
    // after the addresses that waited.
    if (closed.empty()) continue;
    for (uint32_t i = 0; i < s.e->peer_count; ++i) s.e->peers[i]->state = peer_state::active;
    turn_over_peers(s.e, now + kTurnoverEvery - 1);
    for (uint32_t i = 0; i < s.e->peer_count; ++i)
      EXPECT_EQ(peer_state::active, s.e->peers[i]->state) << i;
  }

  // A peer turned over waits longer each time before it is dialled again.
  Slots s;
  s.e->config.max_peers = 1;
  qm_peer_address held = addr("127.0.0.2:1"), waiting = addr("127.0.0.9:1");
  known_peer* k = add_known(s.e, &held, nullptr, true);
  ASSERT_NE(nullptr, add_known(s.e, &waiting, nullptr, true));
  uint64_t t = now;
  for (uint64_t turn = 1; turn <= 2; ++turn) {
    peer* p = s.add_peer("127.0.0.2:1", peer_state::active, t - old);
    p->known = 0;
    p->handshake_done = 1;
    k->connected = 1;
    s.e->known_peers[1].next_attempt_at = t;
    turn_over_peers(s.e, t);
    ASSERT_EQ(peer_state::closing, p->state) << turn;
    reap_peers(s.e, t);
    EXPECT_EQ(t + turn * kTurnoverGrace, k->next_attempt_at) << turn;
    EXPECT_EQ(0, k->failures);
    t += kTurnoverEvery;
  }
}

// A v2 torrent of one file "a" of `pieces` pieces of 16 KiB, without its piece layer (as a
// magnet link's metadata comes): the run asks peers for the hashes.
struct V2NoLayer {
  std::string data, layer, root, torrent;
  explicit V2NoLayer(uint32_t pieces) : data(bytes(size_t(pieces) * 16384, 91)) {
    for (uint32_t i = 0; i < pieces; ++i) {
      unsigned char h[32];
      SHA256(reinterpret_cast<const unsigned char*>(data.data()) + size_t(i) * 16384, 16384, h);
      layer.append(reinterpret_cast<char*>(h), 32);
    }
    root.resize(32);
    EXPECT_TRUE(qm_merkle_root(reinterpret_cast<const uint8_t*>(layer.data()), pieces, 0,
                               qm_merkle_log2_ceil(pieces).log2,
                               reinterpret_cast<uint8_t*>(root.data())));
    torrent = "d4:infod9:file treed1:ad0:d6:lengthi" + std::to_string(data.size()) +
              "e11:pieces root32:" + root + "eee12:meta versioni2e4:name1:t12:piece lengthi16384eee";
  }
};

// What a peer kept for us comes from the wire: blocks we asked for that passed their check and
// hashes we asked for count; the same hashes sent unasked (they check out: they are known by
// then) and blocks nobody asked for do not. The turnover then closes the peer that only sent
// those.
TEST(TorrentHostile, OnlyWhatWeAskedForAndKeptCounts) {
  V2NoLayer t(4);
  ReadTorrent rt(t.torrent);
  ASSERT_EQ(0, rt.result);
  TempDir dir;
  wiretest::Wire w(4);
  ASSERT_TRUE(wiretest::open_store(w, dir.path(), rt, false));
  struct Closer {
    wiretest::Wire& w;
    ~Closer() {
      qm_tstore_close(&w.e->store);
      w.e->store.have = nullptr;
    }
  } closer{w};
  engine* e = w.e;
  e->v2_upgrade = 1;
  peer* asked = w.p;
  int far = -1;
  peer* pretender = w.add_peer("127.0.0.3:7000", &far);
  pretender->am_interested = 0;  // nothing is asked of it
  wiretest::Wire::wanted(asked);

  // Our request for the file's hashes goes to the first peer; its answer counts.
  const uint64_t start = now_ns();
  hash_request_step(e, start);
  const std::string request = t.root + be(0) + be(0) + be(4) + be(0);
  ASSERT_EQ(frame(21, request), w.queued());
  const std::string hashes = request + t.layer;
  w.send_frame(22, hashes);
  EXPECT_EQ(0u, e->hash_req_peer);
  EXPECT_EQ(t.layer.size(), kept_last_minute(asked, now_ns()));
  // The same hashes, unasked, check out and count for nothing; nor does a block unasked.
  w.send_frame(pretender, far, 22, hashes);
  w.send_frame(pretender, far, 7, be(0) + be(0) + t.data.substr(0, 16384));
  EXPECT_EQ(peer_state::active, pretender->state);
  EXPECT_EQ(0u, pretender->strikes);
  EXPECT_EQ(0u, kept_last_minute(pretender, now_ns()));

  // Blocks we asked for count once their pieces pass.
  fill_requests(e, asked, now_ns());
  ASSERT_EQ(4u, asked->request_count);
  for (uint32_t i = 0; i < 4; ++i)
    w.send_frame(7, be(i) + be(0) + t.data.substr(size_t(i) * 16384, 16384));
  EXPECT_EQ(4u, e->store.verified_count);
  EXPECT_EQ(t.layer.size() + t.data.size(), kept_last_minute(asked, now_ns()));

  // Every slot taken and an address waiting: the pretender goes, the peer that gave stays.
  e->config.max_peers = 2;
  qm_peer_address waiting = addr("127.0.0.9:1");
  ASSERT_NE(nullptr, add_known(e, &waiting, nullptr, true));
  asked->started_at = pretender->started_at = start - kTurnoverGrace;  // both had their time
  turn_over_peers(e, now_ns());
  EXPECT_EQ(peer_state::closing, pretender->state);
  EXPECT_EQ(peer_state::active, asked->state);
}

// A swarm of listeners (tests/fixtures/idle_swarm.py) handed out before an honest seed, by a
// tracker or by peer exchange.
struct Pretenders {
  const char* host;                  // the first listener's address
  int count;
  bool distinct_hosts;               // each listener on an address of its own
  const char* mode;                  // idle, hashes or trickle
  bool by_tracker;                   // else by peer exchange
  std::vector<std::string> torrent;  // --torrent FILE [--save DIR], else info hash and pieces
};

// Starts the swarm before the seed at `then`; the run's configuration reaches it. The listeners'
// handshakes are logged to `log`.
struct PretenderSwarm {
  Process proc;
  std::string ready_text;
  bool start(const Pretenders& c, const std::string& dir, const std::vector<std::string>& what,
             uint16_t then, const std::string& log) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", QM_SOURCE_DIR "/tests/fixtures/idle_swarm.py", "--idle-host",
        c.host, "--idle-count", std::to_string(c.count), "--mode", c.mode,
        "--then", "127.0.0.1:" + std::to_string(then), "--ready", dir + "/swarm.ready",
        c.by_tracker ? "--tracker" : "--pex"};
    argv.insert(argv.end(), what.begin(), what.end());
    if (c.distinct_hosts) argv.push_back("--distinct-hosts");
    proc = Process(argv, {}, log);
    if (!wait_until([&] { return access((dir + "/swarm.ready").c_str(), R_OK) == 0; },
                    std::chrono::seconds(20)))
      return false;
    ready_text = read_file(dir + "/swarm.ready");
    return true;
  }
  int port_of(const char* key) const {
    size_t at = ready_text.find(key);
    return std::stoi(ready_text.substr(at + strlen(key) + 3));
  }
  // The run reaches the swarm: by the torrent's tracker (written to `source`), or by the
  // configuration naming the peer that sends peer exchange.
  void reach(const Pretenders& c, const std::string& torrent, const std::string& source,
             qm_torrent_config* cfg) const {
    if (c.by_tracker) {
      std::string url = "http://127.0.0.1:" + std::to_string(port_of("tracker")) + "/announce";
      write_file(source, "d8:announce" + std::to_string(url.size()) + ":" + url + torrent.substr(1));
      cfg->no_trackers = 0;
    } else {
      write_file(source, torrent);
      snprintf(cfg->peers[0], 64, "127.0.0.1:%d", port_of("pex"));
      cfg->peer_count = 1;
    }
  }
};

// A tracker, or a peer by peer exchange, hands out many listeners of one host that claim every
// piece and never unchoke, and only then the honest seed: the run still finds the seed.
TEST(InteropTorrentHostile, IdleListenersOfOneHostDoNotKeepTheSeedOut) {
  QM_REQUIRE(run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0,
             "python3-libtorrent");
  const Pretenders cases[] = {{"127.0.0.2", 45, false, "idle", true, {}},
                              {"127.0.0.3", 199, false, "idle", false, {}}};
  for (const Pretenders& c : cases) {
    SCOPED_TRACE(c.by_tracker ? "tracker" : "peer exchange");
    TempDir dir, save, dest;
    const std::string data = bytes(20 * 16384 + 777, 64);
    std::filesystem::create_directories(save / "m");
    write_file(save / "m/f", data);
    const std::string t = make_v1("m", {{"f", data}}, 16384);
    ReadTorrent rt(t);
    ASSERT_EQ(0, rt.result);
    const uint16_t seed_port = free_port();
    WirePeer seed;
    write_file(dir / "seed.torrent", t);
    ASSERT_TRUE(seed.start(dir / "seed.torrent", save.path(), seed_port));
    ASSERT_TRUE(seed.wait_ready()) << read_file(seed.log);
    PretenderSwarm swarm;
    ASSERT_TRUE(swarm.start(c, dir.path(),
                            {"--info-hash", hex_lower(rt.m.info_hash_v1, 20), "--pieces", "21"},
                            seed_port, dir / "swarm.log"))
        << read_file(dir / "swarm.log");
    std::string source = dir / "t.torrent";
    auto cfg = config_for(source, dest.path());
    swarm.reach(c, t, source, &cfg);
    cfg.no_utp = 1;
    cfg.encryption = QM_TORRENT_ENC_OFF;
    cfg.timeout_ms = 60000;
    qm_torrent_snapshot last{};
    EXPECT_EQ(0u, qm_torrent_run(&cfg, nullptr, nullptr, nullptr, &last));
    EXPECT_TRUE(data == read_file(dest / "m/f"));
    EXPECT_LE(last.peers_known, kKnownPerHost + 2);
  }
}

// Listeners on 45 addresses, each speaking message stream encryption as real clients do, fill
// every slot before the honest seed: ones that send hashes nobody asked for (known ones, which
// check out), and ones that answer one request with a real block now and then. They give the
// least, so they make room a few at a time, and the run reaches the seed and completes.
TEST(SlowTorrentHostile, PretendersOnManyHostsDoNotKeepTheSeedOut) {
  QM_REQUIRE(run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0,
             "python3-libtorrent");
  const Pretenders cases[] = {{"127.0.1.1", 45, true, "hashes", true, {}},
                              {"127.0.2.1", 45, true, "trickle", true, {}}};
  for (const Pretenders& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir, dest;
    ASSERT_TRUE(make_lt_torrent(dir.path(), "hybrid", 600000));
    const std::string t = read_file(dir / "t.torrent");
    const uint16_t seed_port = free_port();
    WirePeer seed;
    ASSERT_TRUE(seed.start(dir / "t.torrent", dir / "payload", seed_port));
    ASSERT_TRUE(seed.wait_ready()) << read_file(seed.log);
    PretenderSwarm swarm;
    ASSERT_TRUE(swarm.start(c, dir.path(),
                            {"--torrent", dir / "t.torrent", "--save", dir / "payload"},
                            seed_port, dir / "swarm.log"))
        << read_file(dir / "swarm.log");
    std::string source = dir / "run.torrent";
    auto cfg = config_for(source, dest.path());
    swarm.reach(c, t, source, &cfg);
    cfg.no_utp = 1;
    cfg.timeout_ms = 170000;
    qm_torrent_snapshot last{};
    EXPECT_EQ(0u, qm_torrent_run(&cfg, nullptr, nullptr, nullptr, &last))
        << read_file(dir / "swarm.log");
    EXPECT_TRUE(same_tree(dir / "payload", dest.path()));
    // They did take the slots, over encrypted connections.
    const std::string log = read_file(dir / "swarm.log");
    std::set<std::string> shaken;
    for (size_t at = log.find("shaken "); at != std::string::npos; at = log.find("shaken ", at + 1)) {
      const size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end - at);
      if (line.find(" encrypted") != std::string::npos) shaken.insert(line);
    }
    EXPECT_GE(shaken.size(), 40u) << log;
  }
}

// One host connects to a listening seed again and again: it gets its few slots, the others are
// closed at once, and a leecher from elsewhere is still served.
TEST(TorrentHostile, OneHostConnectingAgainAndAgainLeavesRoom) {
  TempDir dir, seed_dir, leech_dir;
  const std::string data = bytes(8 * 16384, 65);
  std::string t = make_v1("m", {{"f", data}}, 16384);
  write_file(dir / "t.torrent", t);
  std::filesystem::create_directories(seed_dir / "m");
  write_file(seed_dir / "m/f", data);
  ReadTorrent rt(t);
  ASSERT_EQ(0, rt.result);
  const uint16_t port = free_port();
  auto cfg = config_for(dir / "t.torrent", seed_dir.path());
  cfg.use_existing = cfg.seed = 1;
  cfg.no_utp = 1;
  snprintf(cfg.listen, sizeof cfg.listen, "127.0.0.1:%u", unsigned(port));
  RunThread seed(cfg);
  ASSERT_TRUE(wait_for_tcp("127.0.0.1", port));

  std::atomic<bool> done{false};
  std::atomic<uint32_t> most_admitted{0}, attempts{0};
  std::thread host_thread([&] {
    const sockaddr_in to = loopback(port);
    const std::string hs = handshake(rt.m.info_hash_v1);
    // More connections than the seed has slots, each made again once closed.
    std::vector<int> fds(60, -1);
    std::vector<bool> admitted(60, false);
    auto deadline = clock_type::now() + std::chrono::seconds(60);
    while (!done && clock_type::now() < deadline) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0) continue;
        fds[i] = tcp_on("127.0.0.2", &to);
        attempts += 1;
        admitted[i] = false;
        if (fds[i] >= 0 && !send_all(fds[i], hs)) {
          close(fds[i]);
          fds[i] = -1;
        }
      }
      std::vector<pollfd> p;
      for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
      poll(p.data(), p.size(), 100);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          admitted[i] = true;
          continue;
        }
        close(fds[i]);
        fds[i] = -1;
      }
      uint32_t now_admitted = 0;
      for (size_t i = 0; i < fds.size(); ++i) now_admitted += fds[i] >= 0 && admitted[i];
      most_admitted = std::max(most_admitted.load(), now_admitted);
    }
    for (int fd : fds)
      if (fd >= 0) close(fd);
  });
  // The host holds all it can get: some of its connections were closed and made again.
  EXPECT_TRUE(wait_until([&] { return attempts > 60; }, std::chrono::seconds(30)));
  auto r = run_driver({"--source", dir / "t.torrent", "--dest", leech_dir.path(), "--peer",
                       "127.0.0.1:" + std::to_string(port), "--no-trackers", "--no-utp",
                       "--timeout-ms", "30000"});
  done = true;
  host_thread.join();
  seed.stop();
  EXPECT_EQ("ok", r["status"]);
  EXPECT_TRUE(data == read_file(leech_dir / "m/f"));
  EXPECT_LE(most_admitted.load(), kConnectionsPerHost);
}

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

// Twenty peers on twenty addresses each ask, within their own limit, for 63 answers of 512
// hashes with their proofs: together they get what the run's budget allows one peer (the rest
// is refused, every request answered one way or the other), and an ordinary peer is served.
TEST(TorrentHostile, HashRequestCrowdSharesOneBudget) {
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
  cfg.max_peers = 40;
  snprintf(cfg.listen, sizeof cfg.listen, "127.0.0.1:%u", unsigned(port));
  RunThread run(cfg);
  ASSERT_TRUE(wait_for_tcp("127.0.0.1", port, std::chrono::seconds(30)));
  const sockaddr_in to = loopback(port);
  const std::string hs = handshake(rt.m.info_hash_v1);
  const auto deadline = clock_type::now() + std::chrono::seconds(60);
  const uint32_t proofs = qm_merkle_log2_ceil(TwoFiles::kPieces).log2 - 9;
  const std::string request = frame(21, t.root + be(0) + be(0) + be(512) + be(proofs));
  std::string burst;
  for (int i = 0; i < 63; ++i) burst += request;

  std::vector<int> crowd;
  for (int i = 0; i < 20; ++i) {
    const std::string from = "127.0.3." + std::to_string(i + 1);
    int fd = tcp_on(from.c_str(), &to);
    ASSERT_GE(fd, 0) << from;
    crowd.push_back(fd);
    std::string got;
    ASSERT_TRUE(send_all(fd, hs));
    ASSERT_TRUE(read_exact(fd, &got, 68, deadline)) << from;
  }
  const auto start = clock_type::now();
  for (int fd : crowd) ASSERT_TRUE(send_all(fd, burst));
  uint64_t answered_bytes = 0;
  int answers = 0, refusals = 0;
  for (int fd : crowd) {
    uint8_t id = 0;
    std::string pl;
    for (int replies = 0; replies < 63;) {
      ASSERT_TRUE(next_message(fd, &id, &pl, deadline)) << answers << " " << refusals;
      if (id == 22) {
        answers += 1;
        answered_bytes += pl.size();
      }
      refusals += id == 23;
      replies += id == 22 || id == 23;
    }
  }
  const double took = std::chrono::duration<double>(clock_type::now() - start).count();
  EXPECT_GT(answers, 0);
  EXPECT_EQ(20 * 63, answers + refusals);
  // One second's worth at once, then the budget's rate.
  EXPECT_LE(double(answered_bytes), double(kHashAnswerBytesPerSecond) * (took + 1.0))
      << answers << " answers in " << took << " s";
  EXPECT_LE(double(answers), double(kHashAnswersPerSecond) * (took + 1.0));

  // An ordinary peer still gets its block.
  int ordinary = tcp_on("127.0.0.4", &to);
  ASSERT_GE(ordinary, 0);
  std::string theirs;
  ASSERT_TRUE(send_all(ordinary, hs));
  ASSERT_TRUE(read_exact(ordinary, &theirs, 68, deadline));
  ASSERT_TRUE(send_all(ordinary, frame(2, "")));
  uint8_t id = 0;
  std::string pl;
  bool unchoked = false;
  while (!unchoked && next_message(ordinary, &id, &pl, deadline)) unchoked = id == 1;
  ASSERT_TRUE(unchoked);
  ASSERT_TRUE(send_all(ordinary, frame(6, be(TwoFiles::kPieces) + be(0) + be(16384))));
  bool piece = false;
  while (!piece && next_message(ordinary, &id, &pl, deadline)) piece = id == 7;
  ASSERT_TRUE(piece);
  EXPECT_TRUE(t.small == pl.substr(8));
  close(ordinary);
  for (int fd : crowd) close(fd);
  EXPECT_EQ(uint32_t(QM_TORRENT_CANCELLED), run.stop());
}

// In a network whose name server never answers, a stop ends the run promptly whatever lookups
// are under way: the DHT's bootstrap names, or a magnet link's peer named by its host.
TEST(NetnsTorrentHostile, StopDuringNameLookupsEndsPromptly) {
  QM_REQUIRE(can_use_netns(), "network namespaces");
  struct Case {
    const char* name;
    std::string magnet_extra;
    std::vector<std::string> args;
  } cases[] = {
      {"bootstrap names", "",
       {"--dht-bootstrap", "router.unanswered.test:6881", "--dht-bootstrap",
        "dht.unanswered.test:6881"}},
      {"a peer's name", "&x.pe=peer.unanswered.test:6881", {"--no-utp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetNs ns("stop");
    ASSERT_TRUE(ns.ok());
    // The namespace's name server takes every query and never answers: each lookup waits out
    // its time (five seconds, twice).
    TempDir dest;
    Process silent({"ip", "netns", "exec", ns.name(), "/usr/bin/python3", "-c",
                    "import socket, sys, time\n"
                    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                    "s.bind(('127.0.0.53', 53))\n"
                    "open(sys.argv[1], 'w').close()\n"
                    "time.sleep(600)\n",
                    dest / "dns.ready"});
    ASSERT_TRUE(wait_until([&] { return access((dest / "dns.ready").c_str(), R_OK) == 0; },
                           std::chrono::seconds(20)));
    // `ip netns exec` puts this file in place of /etc/resolv.conf.
    struct EtcNetns {
      std::string dir;
      ~EtcNetns() { std::filesystem::remove_all(dir); }
    } etc{"/etc/netns/" + ns.name()};
    std::filesystem::create_directories(etc.dir);
    write_file(etc.dir + "/resolv.conf", "nameserver 127.0.0.53\noptions timeout:5 attempts:2\n");
    const std::string magnet =
        "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567" + c.magnet_extra;
    std::vector<std::string> argv = {"ip",     "netns", "exec", ns.name(),   torrent_driver(),
                                     "--source", magnet,  "--dest", dest.path(), "--timeout-ms",
                                     "120000"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process driver(argv, {}, dest / "driver.out");
    ASSERT_TRUE(wait_catching(driver.pid(), "qm-torrent-drive", SIGINT));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the lookups are under way
    kill(driver.pid(), SIGINT);
    auto stopped = clock_type::now();
    int st = driver.wait(std::chrono::seconds(30));
    auto took = clock_type::now() - stopped;
    EXPECT_EQ(int(QM_TORRENT_CANCELLED), st) << read_file(dest / "driver.out");
    EXPECT_LT(took, std::chrono::seconds(3));  // the lookups alone take ten
    EXPECT_EQ("cancelled", driver_result(read_file(dest / "driver.out"))["status"]);
  }
}

}  // namespace
