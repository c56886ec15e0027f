// Metadata exchange, v2 hash requests, peer exchange and discovery start-up of a run, driven
// through peers on socket pairs whose remote ends the tests speak for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/support.h"
#include "torrent/run/torrent_engine.h"
#include "torrent/utp/utp.h"

using namespace qmt;
using qmtest::TempDir;
using qmtest::write_file;

namespace {

qm_peer_address addr(const char* text) {
  qm_peer_address a{};
  EXPECT_TRUE(qm_peer_address_parse(text, &a)) << text;
  return a;
}

std::string port_of(const qm_peer_address& a) {
  char host[64];
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(a.addr);
  inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(s4->sin_port));
}

// An engine of a magnet run (metadata unknown) whose peers sit on socket pairs.
struct ExtRun {
  engine* e = new engine();
  std::vector<int> remotes;
  ExtRun() {
    e->config.encryption = QM_TORRENT_ENC_OFF;
    e->snapshot.status = QM_TORRENT_RUNNING;
    e->pex_on = 1;
  }
  ~ExtRun() {
    for (uint32_t i = 0; i < e->peer_count; ++i) free_peer(e, e->peers[i]);
    for (int fd : remotes) close(fd);
    free_metadata(e);
    delete e;
  }
  peer* add(uint32_t serial, const char* address, uint32_t metadata_size = 0) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    peer* p = new peer();
    p->fd = sv[0];
    remotes.push_back(sv[1]);
    p->serial = serial;
    p->state = peer_state::active;
    p->handshake_done = 1;
    p->peer_ext = 1;
    p->address = addr(address);
    p->metadata_id = 3;
    p->metadata_size = metadata_size;
    p->pex_id = 9;
    p->started_at = p->last_recv_at = p->last_send_at = now_ns();
    e->peers[e->peer_count++] = p;
    return p;
  }
  int remote(const peer* p) {
    for (uint32_t i = 0; i < e->peer_count; ++i)
      if (e->peers[i] == p) return remotes[i];
    return -1;
  }
  // Frames the peer queued for us, after writing them out: (id, payload) pairs.
  std::vector<std::pair<int, std::string>> sent(peer* p) {
    write_peer(e, p);
    std::string bytes;
    char buf[65536];
    ssize_t n;
    while ((n = recv(remote(p), buf, sizeof buf, MSG_DONTWAIT)) > 0) bytes.append(buf, size_t(n));
    std::vector<std::pair<int, std::string>> out;
    size_t i = 0;
    while (i + 4 <= bytes.size()) {
      uint32_t len = be32(reinterpret_cast<const uint8_t*>(bytes.data() + i));
      if (len == 0 || i + 4 + len > bytes.size()) break;
      out.push_back({uint8_t(bytes[i + 4]), bytes.substr(i + 5, len - 1)});
      i += 4 + len;
    }
    return out;
  }
  // Delivers an extension message (extended id, dictionary and trailing bytes) from the peer.
  void receive_ext(peer* p, uint8_t ext, const std::string& body) {
    std::string frame(4, 0);
    put32(reinterpret_cast<uint8_t*>(frame.data()), uint32_t(body.size() + 2));
    frame += char(20);
    frame += char(ext);
    frame += body;
    ASSERT_EQ(ssize_t(frame.size()), send(remote(p), frame.data(), frame.size(), 0));
    read_peer(e, p);
  }
};

std::string sha1(const std::string& s) {
  unsigned char d[20];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), 20);
}

std::string metadata_request(uint32_t piece) {
  return std::string(1, char(3)) + "d8:msg_typei0e5:piecei" + std::to_string(piece) + "ee";
}

}  // namespace

// Sources are taken in turn by serial; a short piece or a wrong total size blames the source
// and moves on; the blamed address is never chosen again, even from another port.
TEST(TorrentMetadata, SourcesRotateAndBadDataIsBlamed) {
  ExtRun r;
  r.e->magnet.has_v1 = 1;
  peer* p3 = r.add(3, "127.0.0.1:7003", 20000);
  peer* p7 = r.add(7, "127.0.0.2:7007", 20000);
  uint64_t now = now_ns();
  r.e->md_last_source = 3;
  pick_metadata_source(r.e, now);
  EXPECT_EQ(7u, r.e->md_source);
  EXPECT_EQ(2u, r.e->md_pieces);
  auto m = r.sent(p7);
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(20, m[0].first);
  EXPECT_EQ(metadata_request(0), m[0].second);

  // One byte short: blamed, and the choice wraps around to serial 3.
  r.receive_ext(p7, 1, "d8:msg_typei1e5:piecei0e10:total_sizei20000ee" + std::string(16383, 'x'));
  EXPECT_EQ(1u, p7->metadata_blamed);
  EXPECT_EQ(1u, r.e->snapshot.metadata_blamed);
  EXPECT_EQ(3u, r.e->md_source);
  m = r.sent(p3);
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(metadata_request(0), m[0].second);

  // A wrong total size is blamed just the same; nobody is left to ask.
  r.receive_ext(p3, 1, "d8:msg_typei1e5:piecei0e10:total_sizei20001ee" + std::string(16384, 'x'));
  EXPECT_EQ(2u, r.e->snapshot.metadata_blamed);
  EXPECT_EQ(0u, r.e->md_source);
  EXPECT_EQ(nullptr, r.e->md_buf);

  // The same hosts from other ports are still blamed.
  peer* again = r.add(9, "127.0.0.2:9999", 20000);
  pick_metadata_source(r.e, now);
  EXPECT_EQ(0u, r.e->md_source);
  EXPECT_EQ(0u, r.e->snapshot.metadata_bytes);
  (void)again;
}

// Assembled metadata whose digest does not match costs its size in hashfail_bytes; a piece
// that arrives correctly is counted and the next one is asked for at once.
TEST(TorrentMetadata, DigestMismatchIsCountedAndBlamed) {
  ExtRun r;
  r.e->magnet.has_v1 = 1;
  memset(r.e->info_hash, 0xAB, 20);
  peer* p = r.add(1, "127.0.0.1:7001", 16385);
  pick_metadata_source(r.e, now_ns());
  r.sent(p);
  r.receive_ext(p, 1, "d8:msg_typei1e5:piecei0e10:total_sizei16385ee" + std::string(16384, 'a'));
  EXPECT_EQ(16384u, r.e->snapshot.metadata_bytes);
  auto m = r.sent(p);
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(metadata_request(1), m[0].second);
  r.receive_ext(p, 1, "d8:msg_typei1e5:piecei1e10:total_sizei16385ee" + std::string(1, 'b'));
  EXPECT_EQ(16385u, r.e->snapshot.hashfail_bytes);
  EXPECT_EQ(1u, p->metadata_blamed);
  EXPECT_EQ(0u, r.e->md_source);
  EXPECT_EQ(0u, r.e->meta_valid);
  EXPECT_EQ(QM_TORRENT_RUNNING, r.e->snapshot.status);
}

// A source that sends nothing for 10 s is dropped and rests for 60 s; a reject does the same.
TEST(TorrentMetadata, SilentOrRefusingSourceRests) {
  ExtRun r;
  r.e->magnet.has_v1 = 1;
  peer* p = r.add(1, "127.0.0.1:7001", 40000);
  uint64_t now = now_ns();
  pick_metadata_source(r.e, now);
  ASSERT_EQ(1u, r.e->md_source);
  ext_timers(r.e, p, now + 10 * kSecond);
  EXPECT_EQ(1u, r.e->md_source);
  ext_timers(r.e, p, now + 10 * kSecond + 1);
  EXPECT_EQ(0u, r.e->md_source);
  EXPECT_EQ(now + 70 * kSecond + 1, p->metadata_retry_at);
  pick_metadata_source(r.e, now + 69 * kSecond);
  EXPECT_EQ(0u, r.e->md_source);
  pick_metadata_source(r.e, now + 71 * kSecond);
  ASSERT_EQ(1u, r.e->md_source);
  r.receive_ext(p, 1, "d8:msg_typei2e5:piecei0ee");
  EXPECT_EQ(0u, r.e->md_source);
  EXPECT_GT(p->metadata_retry_at, now_ns() + 59 * kSecond);
}

// Once the metadata is known we serve it: the last piece holds the rest, and a piece at the
// end of the dictionary is refused.
TEST(TorrentMetadata, ServesPiecesAndRejectsBeyondTheEnd) {
  ExtRun r;
  std::string info = "d4:name1:x" + std::string(16384 + 100 - 11, 'y') + "e";
  ASSERT_EQ(16484u, info.size());
  r.e->meta_valid = 1;
  r.e->meta_parser.input = reinterpret_cast<uint8_t*>(info.data());
  r.e->meta.info_offset = 0;
  r.e->meta.info_len = info.size();
  peer* p = r.add(1, "127.0.0.1:7001");
  r.receive_ext(p, 1, "d8:msg_typei0e5:piecei1ee");
  r.receive_ext(p, 1, "d8:msg_typei0e5:piecei2ee");
  r.receive_ext(p, 1, "d8:msg_typei0e5:piecei-1ee");
  auto m = r.sent(p);
  ASSERT_EQ(2u, m.size());
  EXPECT_EQ(std::string(1, char(3)) + "d8:msg_typei1e5:piecei1e10:total_sizei16484ee" + info.substr(16384),
            m[0].second);
  EXPECT_EQ(std::string(1, char(3)) + "d8:msg_typei2e5:piecei2ee", m[1].second);
  r.e->meta_parser.input = nullptr;
}

namespace {

std::string compact4(const char* ip, uint16_t port) {
  std::string s(6, 0);
  inet_pton(AF_INET, ip, s.data());
  s[4] = char(port >> 8);
  s[5] = char(port);
  return s;
}

std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

}  // namespace

TEST(TorrentPex, ReceivedListsFeedTheKnownPeers) {
  ExtRun r;
  peer* outside = r.add(1, "203.0.113.5:6881");
  std::string added = compact4("198.51.100.7", 7000) + compact4("192.168.1.9", 7001) +
                      compact4("198.51.100.8", 0);
  r.receive_ext(outside, 2, "d5:added" + bstr(added) + "7:added.f" + bstr(std::string("\x04\x00\x00", 3)) + "e");
  // The local address is refused from a public sender, port 0 is refused by the table.
  ASSERT_EQ(1u, r.e->known_count);
  EXPECT_EQ("198.51.100.7:7000", port_of(r.e->known_peers[0].address));
  EXPECT_EQ(1u, r.e->known_peers[0].use_utp);
  EXPECT_EQ(1u, r.e->snapshot.peers_from_pex);
  EXPECT_EQ(1u, r.e->snapshot.peers_local_dropped);

  // A second message within 45 s is ignored; a 7-byte list from another peer too.
  r.receive_ext(outside, 2, "d5:added" + bstr(compact4("198.51.100.9", 7002)) + "e");
  peer* other = r.add(2, "127.0.0.1:6882");
  r.receive_ext(other, 2, "d5:added" + bstr(compact4("198.51.100.9", 7002) + "x") + "e");
  EXPECT_EQ(1u, r.e->known_count);
  // From a local sender, local addresses are taken.
  other->pex_received_at = 0;
  r.receive_ext(other, 2, "d5:added" + bstr(compact4("10.1.2.3", 7003)) + "e");
  EXPECT_EQ(2u, r.e->known_count);
}

namespace {

struct PexMessage {
  std::string added, added_f, added6, dropped;
};

PexMessage parse_pex(const std::string& payload) {
  PexMessage m;
  qm_benc d{};
  qm_benc_limits l{65536, 65536, 512, 16};
  EXPECT_EQ(0, qm_benc_init(&d, l));
  EXPECT_EQ(QM_BENC_COMPLETE, qm_benc_feed(&d, reinterpret_cast<const uint8_t*>(payload.data()) + 1,
                                           payload.size() - 1, true));
  auto get = [&](const char* key) {
    uint32_t v = qm_benc_dict_find(&d, 0, key);
    EXPECT_NE(QM_BENC_NONE, v) << key;
    const qm_benc_token* t = qm_benc_get(&d, v);
    return std::string(reinterpret_cast<const char*>(qm_benc_str(&d, t)), t->str_length);
  };
  m.added = get("added");
  m.added_f = get("added.f");
  m.dropped = get("dropped");
  m.added6 = get("added6");
  get("added6.f");
  get("dropped6");
  qm_benc_destroy(&d);
  return m;
}

}  // namespace

// Every minute a peer hears which connected peers came and went: outgoing ones by their
// known address, incoming ones by the port they announced, never one without such a port.
TEST(TorrentPex, SentListsAddedAndDropped) {
  ExtRun r;
  peer* target = r.add(1, "127.0.0.1:7001");
  peer* out = r.add(2, "127.0.0.2:9000");
  r.e->known_peers[0].address = addr("127.0.0.2:7002");
  r.e->known_count = 1;
  out->known = 0;
  out->encrypted = 1;
  peer* in_port = r.add(3, "127.0.0.3:40000");
  in_port->incoming = 1;
  in_port->listen_port = 7003;
  peer* in_none = r.add(4, "127.0.0.4:40001");
  in_none->incoming = 1;
  uint64_t now = now_ns();
  target->started_at = now - 4 * kSecond;
  ext_timers(r.e, target, now);
  EXPECT_TRUE(r.sent(target).empty()) << "a connection younger than 5 s hears nothing";
  target->started_at = now - 5 * kSecond;
  ext_timers(r.e, target, now);
  auto m = r.sent(target);
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(9, uint8_t(m[0].second[0]));
  PexMessage px = parse_pex(m[0].second);
  EXPECT_EQ(compact4("127.0.0.2", 7002) + compact4("127.0.0.3", 7003), px.added);
  EXPECT_EQ(std::string("\x11\x00", 2), px.added_f);
  EXPECT_EQ("", px.dropped);

  ext_timers(r.e, target, now + 59 * kSecond);
  EXPECT_TRUE(r.sent(target).empty());
  in_port->state = peer_state::closing;
  ext_timers(r.e, target, now + 60 * kSecond);
  m = r.sent(target);
  ASSERT_EQ(1u, m.size());
  px = parse_pex(m[0].second);
  EXPECT_EQ("", px.added);
  EXPECT_EQ(compact4("127.0.0.3", 7003), px.dropped);
  // Nothing changed: nothing is sent.
  ext_timers(r.e, target, now + 120 * kSecond);
  EXPECT_TRUE(r.sent(target).empty());
}

// Peer exchange stays in bounds: a message lists at most 50 entries in each list (the rest
// wait for the next message, a minute later), and what a peer was told (`pex_last`) stops at
// 200 addresses: beyond, nothing more is added until something is dropped.
TEST(TorrentPex, ListsHoldFiftyAndWhatWasSentHoldsTwoHundred) {
  ExtRun r;
  peer* target = r.add(1, "127.0.0.1:7001");
  // 199 more outgoing peers, known by their addresses: 150 IPv4 and 49 IPv6.
  for (uint32_t n = 0; n < 199; ++n) {
    peer* q = new peer();
    q->serial = n + 2;
    q->state = peer_state::active;
    q->known = int32_t(r.e->known_count);
    const std::string text = n < 150 ? qmtest::cat("10.0.0.", std::to_string(n + 1), ":6000")
                                     : qmtest::cat("[fd00::", std::to_string(n), "]:6000");
    r.e->known_peers[r.e->known_count++].address = addr(text.c_str());
    r.e->peers[r.e->peer_count++] = q;
  }
  const uint64_t now = now_ns();
  target->started_at = now - 10 * kSecond;
  const struct {
    bool churn;  // before this minute 60 IPv4 peers go and 60 others come
    uint32_t added, added6, dropped, told;
  } minutes[] = {
      {false, 50, 49, 0, 99}, {false, 50, 0, 0, 149}, {false, 50, 0, 0, 199},
      // One more fills what was told to 200; 50 of the 60 gone are dropped, the rest after.
      {true, 1, 0, 50, 150},  {false, 50, 0, 10, 190}, {false, 9, 0, 0, 199},
  };
  for (uint32_t minute = 0; minute < std::size(minutes); ++minute) {
    SCOPED_TRACE(minute);
    const auto& want = minutes[minute];
    for (uint32_t n = 0; want.churn && n < 60; ++n) {
      const std::string text = qmtest::cat("10.9.0.", std::to_string(n + 1), ":6000");
      r.e->known_peers[n + 1].address = addr(text.c_str());
    }
    ext_timers(r.e, target, now + uint64_t(minute) * 60 * kSecond);
    auto m = r.sent(target);
    ASSERT_EQ(1u, m.size());
    PexMessage px = parse_pex(m[0].second);
    EXPECT_EQ(want.added, px.added.size() / 6);
    EXPECT_EQ(want.added6, px.added6.size() / 18);
    EXPECT_EQ(want.dropped, px.dropped.size() / 6);
    EXPECT_EQ(want.told, target->pex_last_count);
  }
}

namespace {

// A v2-only torrent of one file with `pieces` pieces whose layer is unknown.
struct V2Store {
  qm_tstore_file file{};
  explicit V2Store(engine* e, uint32_t pieces) {
    file.fd = -1;
    file.has_root = 1;
    file.piece_count = pieces;
    file.length = uint64_t(pieces) * 32768;
    memset(file.pieces_root, 0x5A, 32);
    e->store.files = &file;
    e->store.file_count = 1;
    e->store.piece_count = pieces;
    e->store.piece_length = 32768;
    e->store.meta_version = 2;
    e->store.layer_base = 1;
    e->v2_upgrade = 1;
    e->have_metainfo = 1;
  }
};

}  // namespace

// Hash requests go to a peer that speaks v2 and holds the file's pieces before one that does
// not; a peer that leaves a request unanswered for 20 s is treated as having refused it.
TEST(TorrentHashRequest, PrefersV2PeersAndGivesUpOnSilence) {
  ExtRun r;
  V2Store s(r.e, 4);
  peer* plain = r.add(1, "127.0.0.1:7001");
  peer* v2 = r.add(2, "127.0.0.1:7002");
  v2->peer_v2 = 1;
  v2->bitfield = static_cast<uint8_t*>(calloc(1, 1));
  v2->bitfield[0] = 0xF0;
  v2->bitfield_len = 1;
  uint64_t now = now_ns();
  hash_request_step(r.e, now);
  EXPECT_TRUE(r.sent(plain).empty());
  auto m = r.sent(v2);
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(21, m[0].first);
  std::string want(32, char(0x5A));
  want += std::string("\0\0\0\1\0\0\0\0\0\0\0\4\0\0\0\0", 16);
  EXPECT_EQ(want, m[0].second);
  EXPECT_EQ(2u, r.e->hash_req_peer);

  hash_request_step(r.e, now + 20 * kSecond - 1);
  EXPECT_TRUE(r.sent(plain).empty());
  hash_request_step(r.e, now + 20 * kSecond);
  EXPECT_EQ(1u, v2->hash_rejected);
  EXPECT_EQ(1u, r.e->hash_req_peer);
  ASSERT_EQ(1u, r.sent(plain).size());

  // Both silent: nobody is asked for a minute, then the marks are forgotten.
  hash_request_step(r.e, now + 40 * kSecond);
  EXPECT_EQ(0u, r.e->hash_req_peer);
  hash_request_step(r.e, now + 80 * kSecond - 1);
  EXPECT_EQ(0u, r.e->hash_req_peer);
  hash_request_step(r.e, now + 80 * kSecond);
  EXPECT_EQ(2u, r.e->hash_req_peer);
  EXPECT_EQ(1u, r.sent(v2).size());
  r.e->store.files = nullptr;
}

// A peer found only by the truncated v2 hash of a hybrid torrent is dialled with that hash;
// one found by the v1 hash with the v1 hash.
TEST(TorrentDiscovery, HybridPeersAreDialledWithTheHashThatFoundThem) {
  for (bool by_v2 : {true, false}) {
    SCOPED_TRACE(by_v2 ? "v2 swarm" : "v1 swarm");
    ExtRun r;
    r.e->config.max_peers = 40;
    r.e->dht_on = 1;
    r.e->bootstrap_local = 1;
    r.e->second_hash = 1;
    memset(r.e->info_hash, 0x11, 20);
    memset(r.e->info_hash_v2_20, 0x22, 20);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, listen(lfd, 4));
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &sl);
    qm_peer_address found{};
    memcpy(found.addr, &sa, sizeof sa);
    found.addr_len = sizeof sa;
    dht_peers_cb(r.e, by_v2 ? r.e->info_hash_v2_20 : r.e->info_hash, &found, 1);
    ASSERT_EQ(1u, r.e->known_count);
    EXPECT_EQ(1u, r.e->snapshot.peers_from_dht);
    dial_peers(r.e, now_ns());
    ASSERT_EQ(1u, r.e->peer_count);
    peer* p = r.e->peers[0];
    int conn = accept(lfd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    start_session(r.e, p, now_ns());
    write_peer(r.e, p);
    char hs[68];
    ASSERT_EQ(68, recv(conn, hs, 68, MSG_WAITALL));
    EXPECT_EQ(std::string(20, by_v2 ? 0x22 : 0x11), std::string(hs + 28, 20));
    close(conn);
    close(lfd);
  }
}

// Which bootstrap lists count as "all literal local addresses": only then may DHT peers with
// local addresses be dialled.
TEST(TorrentDiscovery, BootstrapLocalRuleAndLocalDhtPeers) {
  std::string long_v6 = "[" + std::string(64, 'a') + "]:6881";
  struct Case {
    std::vector<std::string> nodes;
    uint8_t local;
  } cases[] = {{{"127.0.0.1:6881"}, 1},
               {{"[::1]:6881", "127.0.0.2:7000"}, 1},
               {{"127.0.0.1:6881", "192.0.2.1:6881"}, 0},
               {{"localhost:6881"}, 0},
               {{long_v6}, 0},
               {{}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodes.empty() ? "built-in" : c.nodes[0]);
    ExtRun r;
    r.e->config.no_utp = 1;
    r.e->config.no_trackers = 1;
    r.e->config.dht_bootstrap_count = c.nodes.size();
    for (size_t i = 0; i < c.nodes.size(); ++i)
      snprintf(r.e->config.dht_bootstrap[i], 64, "%s", c.nodes[i].c_str());
    r.e->stop.store(1);  // the resolver must not look names up
    start_discovery(r.e);
    ASSERT_EQ(1u, r.e->dht_on);
    EXPECT_EQ(c.local, r.e->bootstrap_local);
    EXPECT_EQ(c.nodes.empty() ? 4u : c.nodes.size(), r.e->bootstrap_count);
    EXPECT_GE(r.e->dht_route_v4, 0);
    qm_peer_address peer_addr = addr("127.0.0.1:7100");
    dht_peers_cb(r.e, r.e->info_hash, &peer_addr, 1);
    EXPECT_EQ(c.local ? 1u : 0u, r.e->known_count);
    EXPECT_EQ(c.local ? 0u : 1u, r.e->snapshot.peers_local_dropped);
    close_discovery(r.e);
    close_routes(r.e);
  }
}

// One rule for magnet links and .torrent files: without peers, trackers, DHT or LSD, a run
// that does not listen ends at once with "unsupported"; one that listens waits to be found.
TEST(TorrentDiscovery, NoWayToFindPeersIsOneRule) {
  TempDir dir;
  std::string data(20000, 'q');
  std::string info = "d6:lengthi20000e4:name1:d12:piece lengthi16384e6:pieces40:" +
                     sha1(data.substr(0, 16384)) + sha1(data.substr(16384)) + "e";
  write_file(dir / "t.torrent", "d4:info" + info + "e");
  std::string hex;
  for (unsigned char c : sha1(info)) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  for (const std::string& source : {dir / "t.torrent", "magnet:?xt=urn:btih:" + hex}) {
    for (bool listen : {false, true}) {
      SCOPED_TRACE(source + (listen ? " listening" : ""));
      TempDir dest;
      auto c = std::make_unique<qm_torrent_config>();
      memset(c.get(), 0, sizeof *c);
      c->version = 2;
      c->timeout_ms = 300;
      c->no_dht = 1;
      snprintf(c->source, sizeof c->source, "%s", source.c_str());
      snprintf(c->destination, sizeof c->destination, "%s", dest.path().c_str());
      if (listen) snprintf(c->listen, sizeof c->listen, "127.0.0.1:%u", unsigned(qmtest::free_port()));
      qm_torrent_snapshot s{};
      EXPECT_EQ(listen ? QM_TORRENT_TIMEOUT : QM_TORRENT_UNSUPPORTED,
                qm_torrent_run(c.get(), nullptr, nullptr, nullptr, &s));
    }
  }
}

// The run's tracker list: tiers replace the bare "announce" URL, repeats and overlong URLs
// are left out; a magnet link's trackers are taken as they stand.
TEST(TorrentDiscovery, TrackerList) {
  auto bs = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
  std::string info = "d6:lengthi1e4:name1:x12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "e";
  std::string a = "http://a.example/announce", b = "udp://b.example:80", c = "http://c.example/x";
  std::string huge = "http://h.example/" + std::string(2049 - 17, 'p');
  ASSERT_EQ(2049u, huge.size());
  struct Case {
    const char* name;
    std::string torrent;
    std::vector<std::string> want;
  } cases[] = {
      {"tiers repeat announce",
       "d8:announce" + bs(a) + "13:announce-listll" + bs(a) + bs(b) + "el" + bs(a) + bs(c) + "ee4:info" + info + "e",
       {a, b, c}},
      {"announce only", "d8:announce" + bs(a) + "4:info" + info + "e", {a}},
      {"overlong skipped", "d13:announce-listll" + bs(huge) + bs(b) + "ee4:info" + info + "e", {b}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ExtRun r;
    ASSERT_EQ(QM_TORRENT_RUNNING,
              parse_metainfo(r.e, reinterpret_cast<const uint8_t*>(k.torrent.data()), k.torrent.size()));
    collect_trackers(r.e);
    std::vector<std::string> got(r.e->tracker_urls, r.e->tracker_urls + r.e->tracker_count);
    EXPECT_EQ(k.want, got);
    qm_metainfo_destroy(&r.e->meta);
    qm_benc_destroy(&r.e->meta_parser);
  }
  ExtRun r;
  ASSERT_EQ(QM_MAGNET_OK, qm_magnet_parse(("magnet:?xt=urn:btih:" + std::string(40, 'a') + "&tr=" + b +
                                           "&tr=" + a + "&tr=" + b).c_str(),
                                          &r.e->magnet));
  collect_trackers(r.e);
  std::vector<std::string> got(r.e->tracker_urls, r.e->tracker_urls + r.e->tracker_count);
  EXPECT_EQ((std::vector<std::string>{b, a, b}), got);
}

// Authentic metadata of a private torrent: the run switches to it, opens the files, checks
// the bitfield an early peer sent, and turns peer exchange and the DHT off.
TEST(TorrentMetadata, CompletedMetadataOpensTheStoreAndHonoursPrivate) {
  TempDir dest;
  std::string data(20000, 'q');
  std::string info = "d6:lengthi20000e4:name1:d12:piece lengthi16384e6:pieces40:" +
                     sha1(data.substr(0, 16384)) + sha1(data.substr(16384)) + "7:privatei1ee";
  ExtRun r;
  snprintf(r.e->config.destination, sizeof r.e->config.destination, "%s", dest.path().c_str());
  r.e->magnet.has_v1 = 1;
  memcpy(r.e->info_hash, sha1(info).data(), 20);
  r.e->dht_on = 1;
  peer* p = r.add(1, "127.0.0.1:7001", uint32_t(info.size()));
  p->bitfield = static_cast<uint8_t*>(calloc(1, 1));
  p->bitfield[0] = 0x40;  // the second piece
  p->bitfield_len = 1;
  p->bitfield_received = 1;
  pick_metadata_source(r.e, now_ns());
  r.sent(p);
  r.receive_ext(p, 1, "d8:msg_typei1e5:piecei0e10:total_sizei" + std::to_string(info.size()) + "ee" + info);
  ASSERT_EQ(QM_TORRENT_RUNNING, r.e->snapshot.status) << r.e->snapshot.status;
  EXPECT_EQ(1u, r.e->have_metainfo);
  EXPECT_EQ(2u, r.e->store.piece_count);
  EXPECT_EQ(uint64_t(info.size()), r.e->snapshot.metadata_bytes);
  EXPECT_EQ(0u, r.e->pex_on);
  EXPECT_EQ(0u, r.e->dht_on);
  EXPECT_EQ(0u, p->pex_id);
  EXPECT_EQ(1u, p->avail_counted);
  EXPECT_EQ(0u, r.e->availability[0]);
  EXPECT_EQ(1u, r.e->availability[1]);
  EXPECT_EQ(1u, p->am_interested);
  EXPECT_EQ(0, access((dest / "d").c_str(), F_OK));
  if (r.e->store_open) qm_tstore_close(&r.e->store);
  qm_metainfo_destroy(&r.e->meta);
  qm_benc_destroy(&r.e->meta_parser);
  free(r.e->availability);
  free(r.e->partial_of);
}

// Which UDP sockets discovery opens: none without uTP and DHT, the wildcard pair (shared by
// uTP and the DHT) otherwise, or only the listener's address when one is given.
TEST(TorrentDiscovery, UdpSocketsFollowTheConfiguration) {
  struct Case {
    const char* name;
    uint8_t no_utp, no_dht;
    bool listen;
    bool any_socket, utp, dht;
  } cases[] = {{"neither", 1, 1, false, false, false, false},
               {"utp only", 0, 1, false, true, true, false},
               {"dht only", 1, 0, false, true, false, true},
               {"listening", 0, 0, true, true, true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ExtRun r;
    r.e->config.no_utp = k.no_utp;
    r.e->config.no_dht = k.no_dht;
    r.e->config.dht_bootstrap_count = 1;
    snprintf(r.e->config.dht_bootstrap[0], 64, "127.0.0.1:1");
    if (k.listen) {
      r.e->listen_port = qmtest::free_port(true);
      snprintf(r.e->config.listen, sizeof r.e->config.listen, "127.0.0.1:%u", unsigned(r.e->listen_port));
    }
    start_discovery(r.e);
    EXPECT_EQ(k.any_socket, r.e->route_count > 0);
    EXPECT_EQ(k.utp, r.e->utp != nullptr);
    EXPECT_EQ(k.dht, r.e->dht_on == 1);
    if (k.listen) {
      ASSERT_EQ(1u, r.e->route_count);
      EXPECT_EQ(0, r.e->dht_route_v4);
      EXPECT_EQ(-1, r.e->dht_route_v6);
      sockaddr_in a{};
      socklen_t l = sizeof a;
      getsockname(r.e->routes[0].fd, reinterpret_cast<sockaddr*>(&a), &l);
      EXPECT_EQ(r.e->listen_port, ntohs(a.sin_port));
    } else if (k.any_socket) {
      EXPECT_GE(r.e->dht_route_v4, 0);
    }
    close_discovery(r.e);
    if (r.e->utp) qm_utp_destroy(r.e->utp);
    close_routes(r.e);
  }
}
