// One peer connection of a run over a socket pair: framing limits, availability counts,
// bans, peer sources under public_only, incoming paths, UDP ports and broken pipes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/support.h"
#include "common/torrent_peers.h"
#include "meta_support.h"
#include "torrent/run/torrent_engine.h"
#include "torrent/utp/utp.h"
#include "loopback_socket.h"
#include "v1_torrent.h"
#include "wire_fixture.h"

using namespace qmt;
using namespace wiretest;

namespace {

TEST(TorrentWire, BitfieldOfTheLargestTorrentFitsFrameAndQueue) {
  const uint32_t pieces = 8388608;  // a one-MiB bitfield: its frame is one byte over 1 MiB
  Wire w(pieces);
  std::string bits(pieces / 8, 0);
  bits[0] = char(0x80);
  bits[pieces / 8 - 1] = 1;
  w.send_frame(5, bits);
  ASSERT_EQ(peer_state::active, w.p->state);
  EXPECT_EQ(2u, w.p->have_count);
  EXPECT_EQ(1, w.e->availability[0]);
  EXPECT_EQ(1, w.e->availability[pieces - 1]);
  EXPECT_EQ(std::string("\0\0\0\1\2", 5), w.queued());  // interested
  // Our own bitfield of the same size can be queued too.
  send_message(w.e, w.p, 5, w.e->store.have, pieces / 8);
  EXPECT_EQ(peer_state::active, w.p->state);
  // One byte more than the bitfield frame closes.
  Wire big(pieces);
  std::string head = be(uint32_t(pieces / 8 + 2));
  ASSERT_EQ(4, ::send(big.remote, head.data(), 4, 0));
  read_peer(big.e, big.p);
  EXPECT_EQ(peer_state::closing, big.p->state);
}

TEST(TorrentWire, SmallTorrentKeepsTheOneMiBFrameLimit) {
  Wire w(16);
  std::string head = be(1048577);
  ASSERT_EQ(4, ::send(w.remote, head.data(), 4, 0));
  read_peer(w.e, w.p);
  EXPECT_EQ(peer_state::closing, w.p->state);
  Wire ok(16);
  head = be(1048576);
  ASSERT_EQ(4, ::send(ok.remote, head.data(), 4, 0));
  read_peer(ok.e, ok.p);
  EXPECT_EQ(peer_state::active, ok.p->state);
}

TEST(TorrentWire, AvailabilityCountsEachBitOnceAndReapRemovesIt) {
  Wire w(16);
  w.send_frame(4, be(3));   // HAVE 3 before the bitfield
  w.send_frame(5, std::string("\x14\x00", 2));  // bits 3 and 5
  ASSERT_EQ(peer_state::active, w.p->state);
  EXPECT_EQ(1, w.e->availability[3]);
  EXPECT_EQ(1, w.e->availability[5]);
  EXPECT_EQ(2u, w.p->have_count);
  w.send_frame(4, be(5));  // already had it
  EXPECT_EQ(1, w.e->availability[5]);
  // A second peer with nothing counted must not take the first one's counts away.
  peer* q = new peer();
  q->state = peer_state::closing;
  q->serial = ++w.e->next_serial;
  w.e->peers[w.e->peer_count++] = q;
  w.p->state = peer_state::closing;
  reap_peers(w.e, now_ns());
  EXPECT_EQ(0u, w.e->peer_count);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(0, w.e->availability[i]) << i;
}

TEST(TorrentWire, FrameRules) {
  struct {
    const char* why;
    uint8_t id;
    std::string payload;
    peer_state state;
  } cases[] = {
      {"HAVE of 3 bytes", 4, std::string(3, 0), peer_state::closing},
      {"HAVE of 5 bytes", 4, std::string(5, 0), peer_state::closing},
      {"HAVE out of range", 4, be(12), peer_state::closing},
      {"bitfield with a spare bit", 5, std::string("\x00\x01", 2), peer_state::closing},
      {"bitfield of the wrong size", 5, std::string(3, 0), peer_state::closing},
      {"short CANCEL is ignored", 8, std::string(5, 0), peer_state::active},
      {"unknown id is ignored", 99, "x", peer_state::active},
      {"REQUEST of 12 bytes while choking is ignored", 6, be(0) + be(0) + be(16384),
       peer_state::active},
      {"REQUEST of 11 bytes", 6, std::string(11, 0), peer_state::closing},
  };
  for (const auto& c : cases) {
    Wire w(12);
    w.send_frame(c.id, c.payload);
    EXPECT_EQ(c.state, w.p->state) << c.why;
    EXPECT_EQ(0u, w.p->peer_request_count) << c.why;
  }
  // A later BITFIELD adds its pieces as HAVEs would (aria2c sends one in place of many
  // HAVEs); one that does not fit the torrent closes, and so does any before the metadata.
  Wire twice(12);
  twice.send_frame(5, std::string("\x80\x00", 2));
  EXPECT_EQ(peer_state::active, twice.p->state);
  twice.send_frame(5, std::string("\x40\x10", 2));
  EXPECT_EQ(peer_state::active, twice.p->state);
  EXPECT_EQ(3u, twice.p->have_count);
  EXPECT_EQ(std::string("\xC0\x10", 2), std::string(reinterpret_cast<char*>(twice.p->bitfield), 2));
  EXPECT_EQ(1, twice.e->availability[0]);
  EXPECT_EQ(1, twice.e->availability[1]);
  EXPECT_EQ(1, twice.e->availability[11]);
  twice.send_frame(5, std::string("\xC0\x11", 2));  // a spare bit
  EXPECT_EQ(peer_state::closing, twice.p->state);
  Wire no_meta(16);
  no_meta.e->have_metainfo = 0;
  no_meta.send_frame(5, std::string(2, 0));
  EXPECT_EQ(peer_state::active, no_meta.p->state);
  no_meta.send_frame(5, std::string(2, 0));
  EXPECT_EQ(peer_state::closing, no_meta.p->state);
}

TEST(TorrentWire, UnrequestedPieceIsDuplicate) {
  Wire w(16);
  w.send_frame(7, be(0) + be(0) + std::string(16384, 'x'));
  EXPECT_EQ(peer_state::active, w.p->state);
  EXPECT_EQ(16384u, w.e->snapshot.duplicate_bytes);
  EXPECT_EQ(16384u, w.e->snapshot.payload_received_bytes);
  EXPECT_EQ(0u, w.e->snapshot.useful_received_bytes);
}

// Only a block we still asked for ends a snub: old or unasked blocks sent now and then leave
// the peer asked for one block at a time.
TEST(TorrentWire, OnlyARequestedBlockEndsASnub) {
  Wire w(16);
  w.p->snubbed = 1;
  w.send_frame(7, be(3) + be(0) + std::string(16384, 'x'));
  EXPECT_EQ(1, w.p->snubbed);
  EXPECT_EQ(0u, w.p->last_piece_at);
  w.p->requests[0] = block_request{3, 16384, 16384, now_ns()};
  w.p->request_count = 1;
  w.send_frame(7, be(3) + be(16384) + std::string(16384, 'x'));
  EXPECT_EQ(0, w.p->snubbed);
  EXPECT_NE(0u, w.p->last_piece_at);
  EXPECT_EQ(0u, w.p->request_count);
}

TEST(TorrentWire, StrikeBanCoversTheAddress) {
  Wire w(16);
  w.p->address = addr("127.0.0.9:5000");
  ban_peer(w.e, w.p);
  EXPECT_EQ(peer_state::closing, w.p->state);
  // The same host from another port is refused, whichever source offers it.
  qm_peer_address other = addr("127.0.0.9:6000");
  EXPECT_TRUE(ip_list_has(w.e->ban_list, w.e->ban_count, &other));
  known_peer* k = add_known(w.e, &other, nullptr, false);
  ASSERT_NE(nullptr, k);
  w.e->config.max_peers = 40;
  dial_peers(w.e, now_ns());
  EXPECT_EQ(1u, w.e->peer_count);  // nothing dialled
  EXPECT_EQ(1, k->banned);
}

TEST(TorrentWire, PublicOnlyDropsLocalPeersFromTheNetwork) {
  engine* e = new engine();
  e->config.public_only = 1;
  qm_peer_address local = addr("127.0.0.1:6881"), lan = addr("192.168.1.4:6881"),
                  pub = addr("8.8.8.8:6881");
  EXPECT_EQ(nullptr, add_known(e, &local, &e->snapshot.peers_from_tracker, true));
  EXPECT_EQ(nullptr, add_known(e, &lan, &e->snapshot.peers_from_tracker, true));
  EXPECT_NE(nullptr, add_known(e, &pub, &e->snapshot.peers_from_tracker, true));
  EXPECT_EQ(2u, e->snapshot.peers_local_dropped);
  EXPECT_EQ(1u, e->snapshot.peers_from_tracker);
  // A peer the caller named is the caller's choice.
  EXPECT_NE(nullptr, add_known(e, &local, nullptr, false));
  // Without public_only nothing is dropped.
  e->config.public_only = 0;
  EXPECT_NE(nullptr, add_known(e, &lan, nullptr, true));
  EXPECT_EQ(3u, e->known_count);
  delete e;
}

TEST(TorrentWire, KnownPeerTable) {
  engine* e = new engine();
  qm_peer_address zero = addr("127.0.0.1:1");
  reinterpret_cast<sockaddr_in*>(zero.addr)->sin_port = 0;
  EXPECT_EQ(nullptr, add_known(e, &zero, &e->snapshot.peers_from_tracker, true));
  qm_peer_address v4 = addr("10.0.0.1:7000"), mapped = addr("[::ffff:10.0.0.1]:7000");
  known_peer* a = add_known(e, &v4, &e->snapshot.peers_from_tracker, true);
  EXPECT_EQ(a, add_known(e, &mapped, &e->snapshot.peers_from_tracker, true));
  EXPECT_EQ(1u, e->snapshot.peers_from_tracker);
  for (uint32_t i = 1; i < kKnownMax; ++i) {
    qm_peer_address x = addr(("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":1").c_str());
    ASSERT_NE(nullptr, add_known(e, &x, nullptr, true));
  }
  qm_peer_address extra = addr("10.9.9.9:1");
  EXPECT_EQ(nullptr, add_known(e, &extra, nullptr, true));
  e->known_peers[7].failures = 2;
  EXPECT_EQ(&e->known_peers[7], add_known(e, &extra, nullptr, true));
  EXPECT_EQ(1u, e->snapshot.peers_replaced);
  delete e;
}

TEST(TorrentWire, BrokenPipeClosesThePeerWithoutSignal) {
  Wire w(16);
  close(w.remote);
  w.remote = -1;
  queue_raw(w.e, w.p, "abcd", 4);
  write_peer(w.e, w.p);  // a SIGPIPE would end this test program
  EXPECT_EQ(peer_state::closing, w.p->state);
}

int listener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 8);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

TEST(TorrentWire, IncomingTcpPeersUseTheListenersPath) {
  for (uint64_t interfaces : {0, 1}) {
    engine* e = new engine();
    e->config.max_peers = 40;
    e->config.interface_count = interfaces;
    snprintf(e->config.interfaces[0], 32, "lo");
    uint16_t port = 0;
    e->listen_fd = listener(&port);
    pollfd pfds[1] = {{e->listen_fd, POLLIN, POLLIN}};
    e->pfds = pfds;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
    for (int i = 0; i < 100 && e->peer_count == 0; ++i) {
      accept_tcp(e, now_ns());
      usleep(1000);
    }
    ASSERT_EQ(1u, e->peer_count);
    EXPECT_EQ(interfaces ? 0 : -1, e->peers[0]->path);
    EXPECT_EQ(1, e->peers[0]->incoming);
    free_peer(e, e->peers[0]);
    close(c);
    close(e->listen_fd);
    delete e;
  }
}

TEST(TorrentWire, UdpRouteSharesTheListenersPort) {
  engine* e = new engine();
  uint16_t port = 0;
  e->listen_fd = listener(&port);
  e->listen_port = port;
  snprintf(e->config.listen, sizeof e->config.listen, "127.0.0.1:%u", unsigned(port));
  start_discovery(e);
  ASSERT_GE(e->route_count, 1u);
  sockaddr_in a{};
  socklen_t l = sizeof a;
  ASSERT_EQ(0, getsockname(e->routes[0].fd, reinterpret_cast<sockaddr*>(&a), &l));
  EXPECT_EQ(port, ntohs(a.sin_port));
  int rcv = 0;
  socklen_t rl = sizeof rcv;
  getsockopt(e->routes[0].fd, SOL_SOCKET, SO_RCVBUF, &rcv, &rl);
  EXPECT_GT(rcv, 4096);
  close_discovery(e);  // the DHT node and its resolver thread
  if (e->utp) qm_utp_destroy(e->utp);
  close_routes(e);
  close(e->listen_fd);
  delete e;
}

}  // namespace

namespace {

// A real store under a one-piece torrent: a peer whose blocks fail the hash three times is
// banned with its address; correct blocks verify the piece and announce it.
TEST(TorrentWire, HashFailuresStrikeThenBan) {
  qmtest::TempDir dir;
  OnePiece one(31, 7);
  const std::string& data = one.data;
  Wire w(1);
  ASSERT_TRUE(one.open(w, dir.path(), false));
  w.e->snapshot.total_bytes = 20000;
  w.p->address = addr("127.0.0.7:7000");
  w.p->peer_choking = 0;
  w.p->am_interested = 1;
  auto deliver = [&](char fill) {
    fill_requests(w.e, w.p, now_ns());
    ASSERT_EQ(2u, w.p->request_count);
    std::string first = fill ? std::string(16384, fill) : data.substr(0, 16384);
    std::string second = fill ? std::string(20000 - 16384, fill) : data.substr(16384);
    w.send_frame(7, be(0) + be(0) + first);
    w.send_frame(7, be(0) + be(16384) + second);
  };
  for (int strike = 1; strike <= 2; ++strike) {
    deliver('x');
    EXPECT_EQ(uint64_t(strike) * 20000, w.e->snapshot.hashfail_bytes);
    EXPECT_EQ(uint32_t(strike), w.p->strikes);
    EXPECT_EQ(peer_state::active, w.p->state);
  }
  // Correct data verifies the piece.
  deliver(0);
  EXPECT_TRUE(qm_tstore_has(&w.e->store, 0));
  EXPECT_EQ(20000u, w.e->verified_bytes);
  EXPECT_EQ(0u, w.e->snapshot.duplicate_bytes);
  EXPECT_EQ(QM_TORRENT_OK, w.e->snapshot.status);  // the only piece: the download finished
  OnePiece::close(w);

  // The third failure bans the peer and its address.
  Wire v(1);
  qmtest::TempDir dir2;
  ASSERT_TRUE(one.open(v, dir2.path(), false));
  v.p->address = addr("127.0.0.7:7000");
  v.p->peer_choking = 0;
  v.p->am_interested = 1;
  v.p->strikes = 2;
  fill_requests(v.e, v.p, now_ns());
  v.send_frame(7, be(0) + be(0) + std::string(16384, 'y'));
  v.send_frame(7, be(0) + be(16384) + std::string(20000 - 16384, 'y'));
  EXPECT_EQ(peer_state::closing, v.p->state);
  qm_peer_address other = addr("127.0.0.7:9999");
  EXPECT_TRUE(ip_list_has(v.e->ban_list, v.e->ban_count, &other));
  OnePiece::close(v);
}

// A piece whose two blocks came from two peers fails: neither is struck yet. The next copy comes
// from one peer alone, so its failure is that peer's; once a copy passes, only the peer whose
// earlier block differs from it is struck. The honest peer is never struck.
TEST(TorrentWire, AFailedPieceIsBlamedOnlyOnTheSenderWhoseBlockDiffered) {
  OnePieceWire t(31, 7);
  Wire& w = t.w;
  peer* honest = w.p;
  Wire::wanted(honest);
  int liar_far = -1;
  peer* liar = w.add_peer("127.0.0.8:7000", &liar_far);
  auto block = [&](uint32_t b, bool good) {
    std::string bytes = t.one.data.substr(b * 16384, b ? 20000 - 16384 : 16384);
    if (!good) bytes[7] ^= 1;
    return be(0) + be(b * 16384) + bytes;
  };
  auto asked = [](const peer* q) {
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < q->request_count; ++i) offsets.push_back(q->requests[i].offset);
    std::sort(offsets.begin(), offsets.end());
    return offsets;
  };
  const std::vector<uint32_t> both = {0, 16384}, none = {};

  // Block 0 from the honest peer, block 1 (wrong) from the liar: one request each.
  honest->pipeline = liar->pipeline = 1;
  fill_requests(w.e, honest, now_ns());
  fill_requests(w.e, liar, now_ns());
  ASSERT_EQ(std::vector<uint32_t>{0}, asked(honest));
  ASSERT_EQ(std::vector<uint32_t>{16384}, asked(liar));
  w.send_frame(7, block(0, true));
  w.send_frame(liar, liar_far, 7, block(1, false));
  EXPECT_EQ(20000u, w.e->snapshot.hashfail_bytes);
  EXPECT_EQ(0u, honest->strikes);
  EXPECT_EQ(0u, liar->strikes);

  // The next copy comes from whichever peer asks first, alone: here the liar, wrong again.
  honest->pipeline = liar->pipeline = 64;
  fill_requests(w.e, liar, now_ns());
  fill_requests(w.e, honest, now_ns());
  ASSERT_EQ(both, asked(liar));
  EXPECT_EQ(none, asked(honest));
  w.send_frame(liar, liar_far, 7, block(0, false));
  w.send_frame(liar, liar_far, 7, block(1, false));
  EXPECT_EQ(40000u, w.e->snapshot.hashfail_bytes);
  EXPECT_EQ(1u, liar->strikes);  // its copy alone
  EXPECT_EQ(0u, honest->strikes);

  // Then the honest peer's copy passes: the liar's block of the first copy differed from it.
  fill_requests(w.e, honest, now_ns());
  fill_requests(w.e, liar, now_ns());
  ASSERT_EQ(both, asked(honest));
  EXPECT_EQ(none, asked(liar));
  w.send_frame(7, block(0, true));
  w.send_frame(7, block(1, true));
  EXPECT_TRUE(qm_tstore_has(&w.e->store, 0));
  EXPECT_EQ(2u, liar->strikes);
  EXPECT_EQ(0u, honest->strikes);
  EXPECT_EQ(0u, w.e->fail_records);
}

// A check that cannot read the piece (its file refuses reads) says nothing about the peer that
// sent it: nobody is struck, the check is tried again, and the run fails "io".
TEST(TorrentWire, UnreadablePieceStrikesNobodyAndFailsTheRunIo) {
  OnePieceWire t(5, 9);
  Wire& w = t.w;
  // Writes still reach the file; every read of it fails.
  int write_only = open((t.dir / "f").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  ASSERT_GE(dup2(write_only, w.e->store.files[0].fd), 0);
  close(write_only);
  Wire::wanted(w.p);
  fill_requests(w.e, w.p, now_ns());
  ASSERT_EQ(2u, w.p->request_count);
  w.send_frame(7, be(0) + be(0) + t.one.data.substr(0, 16384));
  w.send_frame(7, be(0) + be(16384) + t.one.data.substr(16384));
  EXPECT_EQ(0u, w.p->strikes);
  EXPECT_EQ(0u, w.e->snapshot.hashfail_bytes);
  EXPECT_EQ(QM_TORRENT_IO, w.e->snapshot.status);
  EXPECT_FALSE(qm_tstore_has(&w.e->store, 0));
}

}  // namespace

namespace {

// Once a block arrives, every other peer that was asked for it loses the request and is sent
// CANCEL, whatever state it is in.
TEST(TorrentWire, DuplicateBlockIsCancelledAtEveryOtherPeer) {
  qmtest::TempDir dir;
  OnePiece one(13, 1);
  const std::string& data = one.data;
  Wire w(1);
  ASSERT_TRUE(one.open(w, dir.path(), false));
  w.p->peer_choking = 0;
  w.p->am_interested = 1;
  fill_requests(w.e, w.p, now_ns());
  ASSERT_EQ(2u, w.p->request_count);
  partial_piece& pp = w.e->partials[w.e->partial_of[0]];
  std::vector<peer*> others;
  for (peer_state state : {peer_state::active, peer_state::closing, peer_state::handshaking}) {
    peer* q = new peer();
    q->state = state;
    q->serial = ++w.e->next_serial;
    q->requests[q->request_count++] = block_request{0, 0, 16384, 1};
    pp.requested[0] += 1;
    w.e->peers[w.e->peer_count++] = q;
    others.push_back(q);
  }
  w.send_frame(7, be(0) + be(0) + data.substr(0, 16384));
  const std::string cancel = be(13) + std::string(1, 8) + be(0) + be(0) + be(16384);
  for (peer* q : others) {
    SCOPED_TRACE(int(q->state));
    EXPECT_EQ(0u, q->request_count);
    EXPECT_EQ(cancel, std::string(reinterpret_cast<char*>(q->out.data) + q->out.pos, q->out.unread()));
  }
  EXPECT_EQ(0, pp.requested[0]);
  EXPECT_EQ(1, pp.received[0]);
  OnePiece::close(w);
}

// Pieces checked on hashing threads. While a check runs, its piece is not served, not counted
// and not written again; results, taken in whatever order the checks end, reach their own
// pieces; the one wrong piece among them is blamed on its sender and fetched again.
TEST(TorrentWire, PiecesCheckedOnHashingThreads) {
  qmtest::TempDir dir;
  const uint32_t kLen = 32768, kPieces = 8;
  const std::string data = bytes(kPieces * kLen - 5000, 3);
  ReadTorrent t(make_v1("t", {{"f", data}}, kLen));
  Wire w(kPieces);
  ASSERT_TRUE(open_store(w, dir.path(), t, false));
  w.e->hashes.reset(new hash_pool(&w.e->store, 4, nullptr, nullptr));
  w.e->snapshot.total_bytes = data.size();
  w.p->peer_choking = 0;
  w.p->am_interested = 1;
  w.p->am_choking = 0;
  auto block = [&](uint32_t piece, uint32_t b) {
    return data.substr(piece * kLen + b * 16384, std::min<size_t>(16384, data.size() - piece * kLen - b * 16384));
  };
  auto deliver = [&](uint32_t piece, bool wrong) {
    for (uint32_t b = 0; b < 2; ++b) {
      std::string bytes = block(piece, b);
      if (wrong) bytes[100] ^= 1;
      w.send_frame(7, be(piece) + be(b * 16384) + bytes);
    }
  };
  auto hashing = [&](uint32_t piece) {
    int32_t slot = w.e->partial_of[piece];
    return slot >= 0 && w.e->partials[slot].hashing;
  };
  auto settle = [&] {
    take_hash_results(w.e);  // hands over the checks of this "pass"
    for (int i = 0; i < 600 && w.e->hashes->pending() > 0; ++i) {
      w.e->hashes->wait(100);
      take_hash_results(w.e);
    }
  };
  w.p->last_piece_at = now_ns();  // it served us before: a full pipeline
  fill_requests(w.e, w.p, now_ns());
  ASSERT_EQ(2 * kPieces, w.p->request_count);
  for (uint32_t piece : {5u, 2u, 7u, 0u, 3u, 6u, 1u, 4u}) deliver(piece, piece == 3);
  for (uint32_t piece = 0; piece < kPieces; ++piece) EXPECT_TRUE(hashing(piece)) << piece;
  EXPECT_EQ(0u, w.e->store.verified_count);
  w.send_frame(6, be(5) + be(0) + be(16384));  // not ours until checked
  EXPECT_EQ(0u, w.p->peer_request_count);
  // A second copy of a block being checked, asked for before the first came: not written.
  w.p->requests[w.p->request_count++] = block_request{5, 0, 16384, now_ns()};
  w.send_frame(7, be(5) + be(0) + std::string(16384, 'z'));
  EXPECT_EQ(16384u, w.e->snapshot.duplicate_bytes);
  fill_requests(w.e, w.p, now_ns());
  EXPECT_EQ(0u, w.p->request_count);  // nothing left to ask for

  settle();
  EXPECT_EQ(kPieces - 1, w.e->store.verified_count);
  EXPECT_FALSE(qm_tstore_has(&w.e->store, 3));
  EXPECT_EQ(uint64_t(kLen), w.e->snapshot.hashfail_bytes);
  EXPECT_EQ(1u, w.p->strikes);
  const std::string sent = w.queued();
  for (uint32_t piece = 0; piece < kPieces; ++piece)
    EXPECT_EQ(piece != 3, sent.find(be(5) + std::string(1, 4) + be(piece)) != std::string::npos) << piece;
  // Piece 3 again, from the start.
  ASSERT_FALSE(hashing(3));
  EXPECT_EQ(0u, w.e->partials[w.e->partial_of[3]].received_count);
  fill_requests(w.e, w.p, now_ns());
  ASSERT_EQ(2u, w.p->request_count);
  EXPECT_EQ(3u, w.p->requests[0].piece);
  deliver(3, false);
  settle();
  EXPECT_EQ(kPieces, w.e->store.verified_count);
  EXPECT_EQ(data.size(), w.e->verified_bytes);
  EXPECT_EQ(QM_TORRENT_OK, w.e->snapshot.status);
  EXPECT_EQ(data, qmtest::read_file(dir / "t/f"));
  stop_hashing(w.e);
  OnePiece::close(w);
}

// A piece's check on a hashing thread read its bytes and matched; before the result is taken,
// someone else overwrites the file. The match speaks of bytes no longer there: the piece is
// checked again, found wrong, fetched again, and nobody is struck for it.
TEST(TorrentWire, ACheckOfBytesSomeoneElseChangedSinceIsNotTrusted) {
  OnePieceWire t(31, 7);
  Wire& w = t.w;
  w.e->hashes.reset(new hash_pool(&w.e->store, 1, nullptr, nullptr));
  Wire::wanted(w.p);
  fill_requests(w.e, w.p, now_ns());
  w.send_frame(7, be(0) + be(0) + t.one.data.substr(0, 16384));
  w.send_frame(7, be(0) + be(16384) + t.one.data.substr(16384));
  partial_piece& pp = w.e->partials[w.e->partial_of[0]];
  ASSERT_EQ(1, pp.hashing);
  flush_checks(w.e);
  w.e->hashes->wait(30000);  // the result waits to be taken
  ASSERT_TRUE(qmtest::rewrite_in_place(t.dir / "f", bytes(t.one.data.size(), 9)));
  ASSERT_TRUE(watch_files(w.e));
  EXPECT_EQ(1, pp.local_damage);
  take_hash_results(w.e);
  EXPECT_EQ(QM_TORRENT_RUNNING, w.e->snapshot.status);
  EXPECT_FALSE(qm_tstore_has(&w.e->store, 0));
  EXPECT_EQ(0u, w.e->verified_bytes);
  EXPECT_EQ(0u, pp.received_count);  // fetched again
  EXPECT_EQ(0u, w.p->strikes);
  stop_hashing(w.e);
}

// A peer that sends more requests at once than the queue holds is served as fast as the send
// queue allows and keeps its connection; what it sent beyond waits in the receive buffer.
TEST(TorrentWire, RequestBurstBeyondTheQueueIsServedNotDropped) {
  qmtest::TempDir dir;
  OnePiece one(17, 3);
  const std::string& data = one.data;
  qmtest::write_file(dir / "f", data);
  Wire w(1);
  ASSERT_TRUE(one.open(w, dir.path(), true));
  qm_tstore_recheck(&w.e->store, nullptr);
  ASSERT_TRUE(qm_tstore_has(&w.e->store, 0));
  w.p->am_choking = 0;
  std::string burst;
  const uint32_t asked = kMaxPeerRequests + 44;
  for (uint32_t i = 0; i < asked; ++i) {
    std::string f = be(13) + std::string(1, 6) + be(0) + be(0) + be(16384);
    burst += f;
  }
  ASSERT_EQ(ssize_t(burst.size()), ::send(w.remote, burst.data(), burst.size(), MSG_NOSIGNAL));
  for (int i = 0; i < 4; ++i) read_peer(w.e, w.p);
  EXPECT_EQ(peer_state::active, w.p->state);
  EXPECT_LE(w.p->peer_request_count, kMaxPeerRequests);
  EXPECT_GE(w.p->out.unread(), kReadPause);  // answers wait in the send queue
  uint64_t served = w.p->uploaded / 16384;
  EXPECT_GT(served, 0u);
  EXPECT_EQ(w.p->out.unread(), served * (13 + 16384));
  // The first answer carries the block.
  std::string first = w.queued().substr(0, 13 + 16384);
  EXPECT_EQ(be(16393) + std::string(1, 7) + be(0) + be(0) + data.substr(0, 16384), first);
  OnePiece::close(w);
}

// A datagram longer than the read buffer is counted and dropped, never handed on cut short.
TEST(TorrentWire, OverlongDatagramIsDroppedWhole) {
  engine* e = new engine();
  sockaddr_in a;
  int fd = loopback_socket(SOCK_DGRAM | SOCK_NONBLOCK, &a);
  ASSERT_GE(fd, 0);
  e->routes[0] = route{fd, AF_INET, -1};
  e->route_count = 1;
  e->pfds = static_cast<pollfd*>(calloc(1 + kMaxRoutes + 3 + kMaxPeers, sizeof(pollfd)));
  e->pfds[0].revents = POLLIN;
  int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (size_t size : {kDatagramMax + 1, kDatagramMax, size_t(60000)}) {
    std::string d = qmtest::cat("d", std::string(size - 1, 'x'));
    ASSERT_EQ(ssize_t(size), sendto(out, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
  }
  read_routes(e);
  EXPECT_EQ(2u, e->datagrams_too_long);
  close(out);
  close(fd);
  free(e->pfds);
  delete e;
}

}  // namespace

namespace {

// The queue we announce ("reqq") is the queue we hold: a peer that keeps to it is never closed.
TEST(TorrentWire, ExtensionHandshakeAnnouncesTheRequestQueue) {
  engine* e = new engine();
  e->config.encryption = QM_TORRENT_ENC_OFF;
  char text[256];
  size_t n = make_ext_handshake(e, text, sizeof text);
  EXPECT_EQ("d1:md11:ut_metadatai1ee4:reqqi" + std::to_string(kMaxPeerRequests) + "e1:v14:Quaymarten 0.1e",
            std::string(text, n));
  delete e;
}

}  // namespace
