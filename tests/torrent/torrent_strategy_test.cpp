// Transfer strategy on an engine without sockets: pipeline depth, snubbing, the choker and
// piece slots.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <cstdlib>
#include <vector>

#include "torrent/run/torrent_engine.h"

using namespace qmt;

namespace {

struct Engine {
  engine* e = new engine();
  explicit Engine(uint32_t pieces, uint32_t verified) {
    e->snapshot.status = QM_TORRENT_RUNNING;
    e->have_metainfo = e->store_open = 1;
    e->store.piece_count = pieces;
    e->store.piece_length = 16384;
    e->store.span = uint64_t(pieces) * 16384;
    e->store.meta_version = 1;
    // One file over the whole piece space, never opened.
    e->store.file_count = 1;
    e->store.files = static_cast<qm_tstore_file*>(calloc(1, sizeof(qm_tstore_file)));
    e->store.files[0].fd = -1;
    e->store.files[0].length = e->store.span;
    e->store.verified_count = verified;
    e->store.have = static_cast<unsigned char*>(calloc(pieces / 8 + 1, 1));
    for (uint32_t i = 0; i < verified; ++i) e->store.have[i / 8] |= uint8_t(0x80 >> (i % 8));
    e->availability = static_cast<uint16_t*>(calloc(pieces, sizeof(uint16_t)));
    e->partial_of = static_cast<int32_t*>(malloc(sizeof(int32_t) * pieces));
    for (uint32_t i = 0; i < pieces; ++i) e->partial_of[i] = -1;
    size_limits(e, pieces);
  }
  peer* add(uint64_t score = 0) {
    peer* p = new peer();
    p->state = peer_state::active;
    p->serial = ++e->next_serial;
    p->round_downloaded = score;
    p->peer_interested = 1;
    p->last_piece_at = kSecond / 2;  // it answered a request before
    e->peers[e->peer_count++] = p;
    return p;
  }
  ~Engine() {
    for (uint32_t i = 0; i < kPartialMax; ++i) free_partial(e, i);
    for (uint32_t i = 0; i < e->peer_count; ++i) free_peer(e, e->peers[i]);
    free(e->store.have);
    free(e->store.files);
    free(e->availability);
    free(e->partial_of);
    delete e;
  }
};

TEST(TorrentStrategy, PipelineFollowsTheRateUpToReqq) {
  Engine x(4, 0);
  const uint64_t t = 100 * kSecond;
  for (uint32_t reqq : {250u, 100u}) {
    peer* p = x.add();
    p->reqq = reqq;
    p->rate_at = t - kSecond;
    p->rate = 1048576;
    p->downloaded = 1048576;
    strategy_timers(x.e, p, t);
    EXPECT_DOUBLE_EQ(1048576.0, p->rate);
    EXPECT_EQ(reqq == 250 ? 224u : 100u, p->pipeline);
  }
  // The first sample is taken over the whole time since rate_at, which starts at 0.
  peer* p = x.add();
  p->downloaded = 3 * 1048576;
  strategy_timers(x.e, p, 4 * kSecond);
  EXPECT_DOUBLE_EQ(786432.0, p->rate);
  EXPECT_EQ(4 * kSecond, p->rate_at);
  EXPECT_EQ(3u * 1048576, p->rate_bytes);
  EXPECT_EQ(176u, p->pipeline);  // 3 * 786432 / 16384 + 32
}

// A peer that answered before is snubbed after 20 s of silence; one that never answered a
// request, after 10 s.
TEST(TorrentStrategy, SilentPeerIsSnubbed) {
  const uint64_t t0 = 50 * kSecond;
  for (uint64_t last_piece_at : {t0 - kSecond, uint64_t(0)}) {
    SCOPED_TRACE(last_piece_at ? "answered before" : "never answered");
    const uint64_t limit = last_piece_at ? kSnubAfter : kFirstBlockWithin;
    Engine x(4, 0);
    peer* p = x.add();
    p->requests[0] = block_request{1, 0, 16384, t0};
    p->request_count = 1;
    p->rate_at = t0;
    p->last_piece_at = last_piece_at;
    strategy_timers(x.e, p, t0 + limit);
    EXPECT_EQ(1u, p->request_count);
    EXPECT_EQ(0, p->snubbed);
    strategy_timers(x.e, p, t0 + limit + 1);
    EXPECT_EQ(0u, p->request_count);
    EXPECT_EQ(1, p->snubbed);
  }
}

int unchoked(const engine* e) {
  int n = 0;
  for (uint32_t i = 0; i < e->peer_count; ++i) n += e->peers[i]->am_choking == 0;
  return n;
}

TEST(TorrentStrategy, ChokerUnchokesThreeByScoreAndOneOptimistic) {
  Engine x(8, 1);
  peer* p[5];
  for (int i = 0; i < 5; ++i) p[i] = x.add(uint64_t(100 * (i + 1)));
  choker(x.e, kSecond);
  // The three best scores are always unchoked; the optimistic one may be among them.
  EXPECT_FALSE(p[4]->am_choking);
  EXPECT_FALSE(p[3]->am_choking);
  EXPECT_FALSE(p[2]->am_choking);
  int n = unchoked(x.e);
  EXPECT_TRUE(n == 3 || n == 4);
  EXPECT_NE(0u, x.e->optimistic_serial);
  if (n == 4) {
    EXPECT_TRUE(x.e->optimistic_serial == p[0]->serial || x.e->optimistic_serial == p[1]->serial);
  }
  EXPECT_EQ(11 * kSecond, x.e->next_rechoke_at);
  EXPECT_EQ(50u, p[0]->round_downloaded);  // halved every round
}

// A seed hands the regular slots that interested peers leave free to peers not interested
// yet; interested peers come first, and a downloader keeps slots for interested peers only.
TEST(TorrentStrategy, SeedFillsFreeSlotsWithPeersNotYetInterested) {
  struct {
    const char* why;
    uint32_t verified;     // of 8 pieces
    int interested, idle;  // peers
    int unchoked_idle;
  } cases[] = {
      {"seed, one interested", 8, 1, 3, 2},
      {"seed, nobody interested", 8, 0, 4, 3},
      {"seed, three interested", 8, 3, 2, 0},
      {"downloader", 4, 1, 3, 0},
  };
  for (const auto& c : cases) {
    Engine x(8, c.verified);
    std::vector<peer*> idle;
    for (int i = 0; i < c.interested; ++i) x.add(uint64_t(10 * (i + 1)));
    for (int i = 0; i < c.idle; ++i) {
      idle.push_back(x.add());
      idle.back()->peer_interested = 0;
    }
    choker(x.e, kSecond);
    int n = 0;
    for (peer* p : idle) n += p->am_choking == 0;
    EXPECT_EQ(c.unchoked_idle, n) << c.why;
    for (uint32_t i = 0; i < x.e->peer_count; ++i)
      if (x.e->peers[i]->peer_interested && c.interested <= 3) {
        EXPECT_EQ(0, x.e->peers[i]->am_choking) << c.why;
      }
  }
}

TEST(TorrentStrategy, NobodyUnchokedWithoutSomethingToGive) {
  for (int variant = 0; variant < 2; ++variant) {
    Engine x(8, variant == 0 ? 0 : 1);
    x.e->config.no_upload = variant == 1;
    for (int i = 0; i < 3; ++i) x.add(10);
    choker(x.e, kSecond);
    EXPECT_EQ(0, unchoked(x.e)) << variant;
  }
}

TEST(TorrentStrategy, AtMost256PiecesInProgressAndTwoRequestsInEndgame) {
  Engine x(300, 0);
  peer* p = x.add();
  p->peer_choking = 0;
  p->am_interested = 1;
  p->pipeline = 512;
  p->bitfield_len = 300 / 8 + 1;
  p->bitfield = static_cast<uint8_t*>(calloc(p->bitfield_len, 1));
  for (uint32_t i = 0; i < 300; ++i) p->bitfield[i / 8] |= uint8_t(0x80 >> (i % 8));
  fill_requests(x.e, p, kSecond);
  EXPECT_EQ(256u, x.e->partial_count);
  EXPECT_EQ(256u, p->request_count);
  // Endgame: with every piece in progress, a second peer asks for the same blocks at once,
  // a third does not, and no peer asks twice for one block.
  Engine y(4, 0);
  peer* a = y.add();
  peer* b = y.add();
  peer* c = y.add();
  for (peer* q : {a, b, c}) {
    q->peer_choking = 0;
    q->am_interested = 1;
    q->bitfield_len = 1;
    q->bitfield = static_cast<uint8_t*>(calloc(1, 1));
    q->bitfield[0] = 0xF0;
  }
  fill_requests(y.e, a, kSecond);
  EXPECT_EQ(4u, a->request_count);
  fill_requests(y.e, b, kSecond);
  EXPECT_EQ(4u, b->request_count);
  fill_requests(y.e, a, kSecond);
  fill_requests(y.e, c, kSecond);
  EXPECT_EQ(4u, a->request_count);
  EXPECT_EQ(0u, c->request_count);
  for (uint32_t s = 0; s < kPartialMax; ++s)
    if (y.e->partials[s].active) { EXPECT_EQ(2, y.e->partials[s].requested[0]); }
  // A peer with room below its depth takes copies while blocks of its own are out; a peer
  // at its depth takes none.
  Engine z(2, 0);
  peer* d = z.add();
  peer* f = z.add();
  for (peer* q : {d, f}) {
    q->peer_choking = 0;
    q->am_interested = 1;
    q->bitfield_len = 1;
    q->bitfield = static_cast<uint8_t*>(calloc(1, 1));
    q->bitfield[0] = 0xC0;
  }
  d->pipeline = 1;
  f->pipeline = 3;
  fill_requests(z.e, d, kSecond);
  ASSERT_EQ(1u, d->request_count);
  fill_requests(z.e, f, kSecond);
  ASSERT_EQ(2u, f->request_count);
  EXPECT_NE(f->requests[0].piece, f->requests[1].piece);
  EXPECT_EQ(d->requests[0].piece, f->requests[1].piece);
  fill_requests(z.e, d, kSecond);
  EXPECT_EQ(1u, d->request_count);
  // A snubbed peer takes no second copies: the blocks it holds stay open to one that serves.
  Engine g(2, 0);
  peer* slow = g.add();
  peer* snubbed = g.add();
  peer* serving = g.add();
  for (peer* q : {slow, snubbed, serving}) {
    q->peer_choking = 0;
    q->am_interested = 1;
    q->bitfield_len = 1;
    q->bitfield = static_cast<uint8_t*>(calloc(1, 1));
    q->bitfield[0] = 0xC0;
  }
  fill_requests(g.e, slow, kSecond);
  ASSERT_EQ(2u, slow->request_count);
  snubbed->snubbed = 1;
  fill_requests(g.e, snubbed, kSecond);
  EXPECT_EQ(0u, snubbed->request_count);
  fill_requests(g.e, serving, kSecond);
  EXPECT_EQ(2u, serving->request_count);
  // Nor does a peer that never answered a request; and it gets only a few at first.
  Engine h(8, 0);
  peer* fresh = h.add();
  peer* other = h.add();
  for (peer* q : {fresh, other}) {
    q->peer_choking = 0;
    q->am_interested = 1;
    q->bitfield_len = 1;
    q->bitfield = static_cast<uint8_t*>(calloc(1, 1));
    q->bitfield[0] = 0xFF;
  }
  fresh->last_piece_at = 0;
  fill_requests(h.e, fresh, kSecond);
  EXPECT_EQ(kFirstRequests, fresh->request_count);
  fill_requests(h.e, other, kSecond);  // the other pieces, then second copies of the fresh one's
  EXPECT_EQ(8u, other->request_count);
  fresh->pipeline = 64;
  fill_requests(h.e, fresh, kSecond);
  EXPECT_EQ(kFirstRequests, fresh->request_count);
}

// Blocks given back by one peer are asked of the next one, even after the scan of their
// piece had moved past them.
TEST(TorrentStrategy, GivenBackBlocksAreAskedAgain) {
  Engine x(2, 0);
  x.e->store.piece_length = 4 * kBlock;
  x.e->store.span = x.e->store.files[0].length = 8 * kBlock;
  peer* a = x.add();
  peer* b = x.add();
  for (peer* q : {a, b}) {
    q->peer_choking = 0;
    q->am_interested = 1;
    q->bitfield_len = 1;
    q->bitfield = static_cast<uint8_t*>(calloc(1, 1));
    q->bitfield[0] = 0xC0;
  }
  a->pipeline = 3;
  fill_requests(x.e, a, kSecond);
  ASSERT_EQ(3u, a->request_count);
  block_request asked[3];
  std::copy(a->requests, a->requests + 3, asked);
  give_back_requests(x.e, a);
  b->pipeline = 8;
  fill_requests(x.e, b, kSecond);
  ASSERT_EQ(8u, b->request_count);
  for (const block_request& r : asked) {
    bool found = false;
    for (uint32_t i = 0; i < b->request_count; ++i)
      found |= b->requests[i].piece == r.piece && b->requests[i].offset == r.offset;
    EXPECT_TRUE(found) << r.piece << "/" << r.offset;
  }
}

// Padding is zeros by definition: a block wholly in padding is never asked for, a block partly
// in padding is asked for its real bytes only (before or after the padding), and a piece that
// is all padding verifies at once.
TEST(TorrentStrategy, PaddingIsNeverRequested) {
  Engine x(3, 0);
  qm_tstore& st = x.e->store;
  st.piece_length = 65536;
  st.meta_version = 3;
  struct { uint64_t offset, length; uint8_t pad; } layout[] = {
      {0, 20000, 0}, {20000, 25536, 1}, {45536, 20000, 0}, {65536, 65536, 1}, {131072, 100, 0}};
  free(st.files);
  st.file_count = 5;
  st.files = static_cast<qm_tstore_file*>(calloc(5, sizeof(qm_tstore_file)));
  for (uint32_t i = 0; i < 5; ++i) {
    st.files[i].fd = -1;
    st.files[i].offset = layout[i].offset;
    st.files[i].length = layout[i].length;
    st.files[i].pad = layout[i].pad;
  }
  st.span = 131172;
  std::vector<unsigned char> hashes(3 * 20, 0xee);
  std::vector<unsigned char> zeros(65536, 0);
  SHA1(zeros.data(), zeros.size(), &hashes[20]);  // piece 1 is all padding
  st.v1_hashes = hashes.data();
  x.e->has_padding = 1;

  using S = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;  // piece, block, offset, length
  for (auto [piece, block, offset, length] :
       {S{0, 0, 0, 16384}, S{0, 1, 16384, 3616}, S{0, 2, 45536, 3616}, S{0, 3, 49152, 16384},
        S{1, 0, 0, 0}, S{1, 3, 49152, 0}, S{2, 0, 0, 100}}) {
    block_span w = wanted_span(x.e, piece, block);
    EXPECT_EQ(w.offset, offset) << piece << "/" << block;
    EXPECT_EQ(w.length, length) << piece << "/" << block;
  }

  peer* p = x.add();
  p->peer_choking = 0;
  p->am_interested = 1;
  p->bitfield_len = 1;
  p->bitfield = static_cast<uint8_t*>(calloc(1, 1));
  p->bitfield[0] = 0xe0;
  p->have_count = 3;
  fill_requests(x.e, p, 1);
  std::set<S> asked;
  for (uint32_t i = 0; i < p->request_count; ++i)
    asked.insert({p->requests[i].piece, p->requests[i].offset / 16384, p->requests[i].offset,
                  p->requests[i].length});
  EXPECT_EQ(asked, (std::set<S>{S{0, 0, 0, 16384}, S{0, 1, 16384, 3616}, S{0, 2, 45536, 3616},
                                S{0, 3, 49152, 16384}, S{2, 0, 0, 100}}));
  EXPECT_TRUE(qm_tstore_has(&st, 1));
  EXPECT_EQ(st.verified_count, 1u);
  EXPECT_EQ(x.e->partial_of[1], -1);  // its slot is free again
  EXPECT_EQ(x.e->verified_bytes, 0u);  // no real byte in it
}

}  // namespace
