// A peer connection of a run over a socket pair, for the peer-wire tests: an engine that knows
// a torrent (optionally with a real store under it) and one active peer whose remote end the
// test speaks for.
#pragma once

#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/support.h"
#include "meta_support.h"
#include "torrent/run/torrent_engine.h"

namespace wiretest {

using namespace qmt;

inline qm_peer_address addr(const char* text) {
  qm_peer_address a{};
  EXPECT_TRUE(qm_peer_address_parse(text, &a)) << text;
  return a;
}

// An engine that knows a torrent of `pieces` pieces (no files), with one active peer on a
// socket pair; the test speaks for the remote side on `remote`.
struct Wire {
  engine* e = new engine();
  peer* p = new peer();
  int remote = -1;
  std::vector<int> more_remotes;
  explicit Wire(uint32_t pieces) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    remote = sv[1];
    e->config.encryption = QM_TORRENT_ENC_OFF;
    e->snapshot.status = QM_TORRENT_RUNNING;
    e->have_metainfo = 1;
    e->store.piece_count = pieces;
    e->store.piece_length = 16384;
    e->store.have = static_cast<unsigned char*>(calloc(pieces / 8 + 1, 1));
    e->availability = static_cast<uint16_t*>(calloc(pieces, sizeof(uint16_t)));
    e->partial_of = static_cast<int32_t*>(malloc(sizeof(int32_t) * pieces));
    for (uint32_t i = 0; i < pieces; ++i) e->partial_of[i] = -1;
    size_limits(e, pieces);
    p->fd = sv[0];
    p->state = peer_state::active;
    p->handshake_done = 1;
    p->avail_counted = 1;
    p->serial = ++e->next_serial;
    p->address = addr("127.0.0.1:6881");
    e->peers[e->peer_count++] = p;
  }
  ~Wire() {
    for (uint32_t i = 0; i < kPartialMax; ++i) free_partial(e, i);
    for (uint32_t i = 0; i < e->peer_count; ++i) free_peer(e, e->peers[i]);
    free(e->store.have);
    free(e->availability);
    free(e->partial_of);
    close(remote);
    for (int fd : more_remotes) close(fd);
    delete e;
  }
  // Another active peer that has every piece, on a socket pair whose remote end is `*far`.
  peer* add_peer(const char* address, int* far) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    more_remotes.push_back(*far = sv[1]);
    peer* q = new peer();
    q->fd = sv[0];
    q->state = peer_state::active;
    q->handshake_done = q->avail_counted = 1;
    q->serial = ++e->next_serial;
    q->address = addr(address);
    wanted(q);
    q->bitfield_len = (e->store.piece_count + 7) / 8;
    q->bitfield = static_cast<uint8_t*>(calloc(q->bitfield_len, 1));
    for (uint32_t i = 0; i < e->store.piece_count; ++i)
      q->bitfield[i / 8] |= uint8_t(0x80 >> (i % 8));
    e->peers[e->peer_count++] = q;
    return q;
  }
  // `q` unchokes us and we want what it has.
  static void wanted(peer* q) {
    q->peer_choking = 0;
    q->am_interested = 1;
  }
  void send_frame(uint8_t id, const std::string& payload) { send_frame(p, remote, id, payload); }
  void send_frame(peer* from, int far, uint8_t id, const std::string& payload) {
    std::string f(4, 0);
    put32(reinterpret_cast<uint8_t*>(f.data()), uint32_t(payload.size() + 1));
    f += char(id);
    f += payload;
    size_t off = 0;
    while (off < f.size()) {
      ssize_t n = ::send(far, f.data() + off, f.size() - off, MSG_NOSIGNAL);
      if (n > 0) off += size_t(n);
      read_peer(e, from);  // drains the pair as it fills
      if (from->state == peer_state::closing) return;
    }
    for (int i = 0; i < 4 && from->state != peer_state::closing; ++i) read_peer(e, from);
  }
  std::string queued() const {
    return std::string(reinterpret_cast<char*>(p->out.data) + p->out.pos, p->out.unread());
  }
};

inline std::string be(uint32_t v) {
  std::string s(4, 0);
  put32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

// Opens the store of `w` under `dir` for torrent `t` (adopting files there when `existing`);
// the peer of `w` has every piece.
inline bool open_store(Wire& w, const std::string& dir, const ReadTorrent& t, bool existing) {
  free(w.e->store.have);
  w.e->store.have = nullptr;
  if (t.result != 0 || qm_tstore_open(&w.e->store, dir.c_str(), &t.m, existing) != 0) return false;
  w.e->store_open = 1;
  uint32_t pieces = w.e->store.piece_count;
  w.p->bitfield_len = (pieces + 7) / 8;
  w.p->bitfield = static_cast<uint8_t*>(calloc(w.p->bitfield_len, 1));
  for (uint32_t i = 0; i < pieces; ++i) w.p->bitfield[i / 8] |= uint8_t(0x80 >> (i % 8));
  return true;
}

// One piece of 20,000 bytes (two blocks) in a file "f": its bytes and its read torrent.
struct OnePiece {
  std::string data = std::string(20000, 0);
  std::unique_ptr<ReadTorrent> rt;
  OnePiece(int mul, int add) {
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * mul + add);
    unsigned char h[20];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), h);
    std::string meta = "d4:infod6:lengthi20000e4:name1:f12:piece lengthi32768e6:pieces20:";
    meta.append(reinterpret_cast<char*>(h), 20);
    meta += "ee";
    rt = std::make_unique<ReadTorrent>(meta);
  }
  bool open(Wire& w, const std::string& dir, bool existing) const {
    return open_store(w, dir, *rt, existing);
  }
  static void close(Wire& w) {
    qm_tstore_close(&w.e->store);
    w.e->store.have = nullptr;
  }
};

// A Wire whose store holds a one-piece torrent in a fresh folder, closed with it.
struct OnePieceWire {
  qmtest::TempDir dir;
  OnePiece one;
  Wire w{1};
  OnePieceWire(int mul, int add) : one(mul, add) { EXPECT_TRUE(one.open(w, dir.path(), false)); }
  ~OnePieceWire() { OnePiece::close(w); }
};

}  // namespace wiretest
