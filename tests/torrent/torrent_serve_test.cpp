// What a run says it holds and what it serves: the fast extension (offered in our handshake;
// HAVE ALL, HAVE NONE and REJECT), and pieces of a file that someone else changed, which are
// checked again and refused (or end a seed "io"), never sent with the other bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/support.h"
#include "common/torrent_peers.h"
#include "wire_fixture.h"

using namespace qmt;
using namespace wiretest;

namespace {

constexpr uint8_t kHaveAll = 14, kHaveNone = 15, kReject = 16;

std::string frame(uint8_t id, const std::string& payload = {}) {
  return be(uint32_t(payload.size() + 1)) + std::string(1, char(id)) + payload;
}
std::string triple(uint32_t a, uint32_t b, uint32_t c) { return be(a) + be(b) + be(c); }

// The messages in a send queue, as (id, payload).
std::vector<std::pair<uint8_t, std::string>> messages(const std::string& q) {
  std::vector<std::pair<uint8_t, std::string>> out;
  for (size_t at = 0; at + 4 <= q.size();) {
    uint32_t n = be32(reinterpret_cast<const uint8_t*>(q.data() + at));
    if (n == 0 || at + 4 + n > q.size()) break;
    out.emplace_back(uint8_t(q[at + 4]), q.substr(at + 5, n - 1));
    at += 4 + n;
  }
  return out;
}
bool has_id(const std::string& q, uint8_t id) {
  for (const auto& m : messages(q))
    if (m.first == id) return true;
  return false;
}

// The peer's 68-byte handshake: the extension and fast bits as given, the engine's info hash.
std::string handshake(const engine* e, bool fast, bool ext) {
  std::string h = "\x13" "BitTorrent protocol";
  std::string reserved(8, '\0');
  if (ext) reserved[5] = 0x10;
  if (fast) reserved[7] = 0x04;
  return h + reserved + std::string(reinterpret_cast<const char*>(e->info_hash), 20) +
         std::string(20, 'r');
}

// A one-piece torrent whose file is there and verified; the peer asks for what we hold.
struct Held {
  qmtest::TempDir dir;
  OnePiece one{29, 5};
  Wire w{1};
  Held() {
    qmtest::write_file(dir / "f", one.data);
    EXPECT_TRUE(one.open(w, dir.path(), true));
    qm_tstore_recheck(&w.e->store, nullptr);
    EXPECT_TRUE(qm_tstore_has(&w.e->store, 0));
    w.e->verified_bytes = one.data.size();
  }
  ~Held() { OnePiece::close(w); }
};

TEST(TorrentServe, HandshakeOffersTheFastExtensionAndSaysWhatWeHoldFirst) {
  {
    Wire w(1);
    w.p->state = peer_state::handshaking;
    start_session(w.e, w.p, now_ns());
    ASSERT_EQ(68u, w.p->out.unread());
    EXPECT_EQ(0x04, w.queued()[27] & 0x04);
  }
  const std::string bitfield = frame(5, std::string(1, char(0x80)));
  const std::string nothing = frame(kHaveNone);
  struct {
    const char* name;
    bool fast, ext, held;
    std::string first;  // the first message we send after the handshake ("" none)
  } cases[] = {
      {"fast, nothing held", true, false, false, nothing},
      {"fast, a piece held", true, false, true, bitfield},
      {"fast with extensions: what we hold still comes first", true, true, false, nothing},
      {"plain, nothing held", false, false, false, ""},
      {"plain, a piece held", false, false, true, bitfield},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Held h;
    Wire& w = h.w;
    if (!c.held) qm_tstore_unverify(&w.e->store, 0);
    w.p->state = peer_state::handshaking;
    w.p->handshake_done = 0;
    w.p->plain_seen = 1;
    const std::string hs = handshake(w.e, c.fast, c.ext);
    ASSERT_EQ(ssize_t(hs.size()), ::send(w.remote, hs.data(), hs.size(), 0));
    read_peer(w.e, w.p);
    ASSERT_EQ(peer_state::active, w.p->state);
    EXPECT_EQ(c.fast, w.p->fast != 0);
    const std::string q = w.queued();
    EXPECT_EQ(c.first, q.substr(0, c.first.size()));
    if (c.first.empty()) { EXPECT_EQ("", q); }
    if (c.ext) { EXPECT_EQ(20, messages(q).at(1).first); }
  }
}

TEST(TorrentServe, HaveAllAndHaveNoneStandForTheBitfield) {
  const std::string all12("\xFF\xF0", 2);  // 12 pieces, spare bits clear
  auto bits = [](const peer* p) {
    return std::string(reinterpret_cast<char*>(p->bitfield), p->bitfield_len);
  };
  {
    Wire w(12);
    w.p->fast = 1;
    w.send_frame(kHaveAll, "");
    ASSERT_EQ(peer_state::active, w.p->state);
    EXPECT_EQ(12u, w.p->have_count);
    EXPECT_EQ(all12, bits(w.p));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(1, w.e->availability[i]) << i;
    EXPECT_EQ(frame(2), w.queued());  // interested
  }
  {
    Wire w(12);  // a peer that did not offer the fast extension: ignored
    w.send_frame(kHaveAll, "");
    EXPECT_EQ(0u, w.p->have_count);
    EXPECT_EQ("", w.queued());
  }
  {
    Wire w(12);
    w.p->fast = 1;
    w.send_frame(kHaveNone, "");
    w.send_frame(4, be(3));
    ASSERT_EQ(peer_state::active, w.p->state);
    EXPECT_EQ(1u, w.p->have_count);
    EXPECT_EQ(1, w.e->availability[3]);
  }
  {
    // Before the metadata the piece count is unknown: the bitfield is made once it is known.
    Wire w(12);
    w.e->have_metainfo = 0;
    w.p->fast = 1;
    w.p->avail_counted = 0;
    w.send_frame(kHaveAll, "");
    ASSERT_EQ(peer_state::active, w.p->state);
    w.e->have_metainfo = 1;
    ASSERT_TRUE(validate_bitfield(w.e, w.p));
    EXPECT_EQ(12u, w.p->have_count);
    EXPECT_EQ(all12, bits(w.p));
    w.send_frame(kHaveAll, "");  // after one, as a later bitfield: nothing new
    EXPECT_EQ(12u, w.p->have_count);
    EXPECT_EQ(1, w.e->availability[11]);
  }
  {
    Wire w(12);
    w.e->have_metainfo = 0;
    w.p->fast = 1;
    w.send_frame(kHaveNone, "");
    w.send_frame(kHaveAll, "");  // a second one before the metadata, as a second BITFIELD
    EXPECT_EQ(peer_state::closing, w.p->state);
  }
}

// A block the peer will not send is given back, to be asked again (of it or another peer); the
// peer still counts as holding the piece (libtorrent refuses blocks of pieces it holds).
TEST(TorrentServe, ARejectedRequestIsGivenBack) {
  OnePieceWire t(31, 7);
  Wire& w = t.w;
  w.p->fast = 1;
  Wire::wanted(w.p);
  w.p->have_count = 1;
  fill_requests(w.e, w.p, now_ns());
  ASSERT_EQ(2u, w.p->request_count);
  partial_piece& pp = w.e->partials[w.e->partial_of[0]];
  w.send_frame(kReject, triple(0, 0, 123));  // not what we asked: ignored
  EXPECT_EQ(2u, w.p->request_count);
  w.send_frame(kReject, triple(0, 0, 16384));
  ASSERT_EQ(peer_state::active, w.p->state);
  EXPECT_EQ(1u, w.p->request_count);
  EXPECT_EQ(0, pp.requested[0]);
  EXPECT_EQ(1, pp.requested[1]);
  EXPECT_EQ(1u, w.p->have_count);
  w.p->out.pos = w.p->out.len;
  fill_requests(w.e, w.p, now_ns());  // asked again
  EXPECT_EQ(frame(6, triple(0, 0, 16384)), w.queued());
  // A peer without the fast extension: its REJECT means nothing.
  OnePieceWire plain(31, 7);
  Wire::wanted(plain.w.p);
  fill_requests(plain.w.e, plain.w.p, now_ns());
  plain.w.send_frame(kReject, triple(0, 0, 16384));
  EXPECT_EQ(2u, plain.w.p->request_count);
}

// Every request of a fast peer that is not served gets its REJECT: one for a piece we do not
// hold or outside it, one while we choke, one cancelled, and those a choke drops. A peer
// without the extension gets nothing (the base protocol has no refusal).
TEST(TorrentServe, RequestsNotServedAreRejectedWhereThePeerSpeaksFast) {
  struct {
    const char* name;
    std::string request;
    bool choke;
  } cases[] = {
      {"piece out of range", triple(1, 0, 16384), false},
      {"length 0", triple(0, 0, 0), false},
      {"runs past the piece", triple(0, 16384, 16384), false},
      {"while we choke", triple(0, 0, 16384), true},
  };
  for (bool fast : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fast ? ", fast" : ", plain"));
      Held h;
      h.w.p->fast = fast;
      h.w.p->am_choking = c.choke;
      h.w.send_frame(6, c.request);
      EXPECT_EQ(peer_state::active, h.w.p->state);
      EXPECT_EQ(0u, h.w.p->peer_request_count);
      EXPECT_EQ(fast ? frame(kReject, c.request) : "", h.w.queued());
    }
    SCOPED_TRACE(fast ? "fast" : "plain");
    Held h;
    h.w.p->fast = fast;
    h.w.p->am_choking = 0;
    h.w.send_frame(6, triple(0, 0, 16384));
    h.w.send_frame(6, triple(0, 16384, 3616));
    h.w.send_frame(8, triple(0, 0, 16384));  // cancelled
    ASSERT_EQ(1u, h.w.p->peer_request_count);
    EXPECT_EQ(fast ? frame(kReject, triple(0, 0, 16384)) : "", h.w.queued());
    h.w.p->out.pos = h.w.p->out.len;
    h.w.e->config.no_upload = 1;  // nobody is unchoked: the choke drops the queued request
    qm_tstore_unverify(&h.w.e->store, 0);
    choker(h.w.e, now_ns());
    EXPECT_EQ(0u, h.w.p->peer_request_count);
    EXPECT_EQ(frame(0) + (fast ? frame(kReject, triple(0, 16384, 3616)) : ""), h.w.queued());
  }
}

// Someone else changes the file of a verified piece while a request for it waits. Whether the
// change is seen by the pass's look at the files or by the look after the serve's read, the
// other bytes are never sent: a complete seed ends "io" naming the file (it told every peer it
// holds every piece and cannot take that back), a download refuses the piece and fetches it
// again. A file rewritten with the same bytes is checked and served as before.
TEST(TorrentServe, AChangedFileIsNeverServed) {
  enum class Change { other_bytes, truncated, same_bytes };
  enum class Seen { by_serving, by_the_pass };
  struct {
    const char* name;
    Change change;
    Seen seen;
    bool complete, fast;
    uint32_t status;  // of the run afterwards
    uint8_t answer;   // what the request gets: 7 the piece, 16 a refusal, 0 nothing
  } cases[] = {
      {"seed, other bytes, seen serving", Change::other_bytes, Seen::by_serving, true, true,
       QM_TORRENT_IO, 0},
      {"seed, other bytes, seen by the pass", Change::other_bytes, Seen::by_the_pass, true, true,
       QM_TORRENT_IO, 0},
      {"seed, truncated, seen serving", Change::truncated, Seen::by_serving, true, false,
       QM_TORRENT_IO, 0},
      {"seed, same bytes", Change::same_bytes, Seen::by_serving, true, true, QM_TORRENT_RUNNING, 7},
      {"download, other bytes, fast peer", Change::other_bytes, Seen::by_serving, false, true,
       QM_TORRENT_RUNNING, kReject},
      {"download, other bytes, seen by the pass", Change::other_bytes, Seen::by_the_pass, false,
       true, QM_TORRENT_RUNNING, kReject},
      {"download, other bytes, plain peer", Change::other_bytes, Seen::by_serving, false, false,
       QM_TORRENT_RUNNING, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Held h;
    Wire& w = h.w;
    w.e->completed = uint8_t(c.complete);
    w.p->fast = c.fast;
    w.p->am_choking = 0;
    w.send_frame(6, triple(0, 0, 16384));
    ASSERT_EQ(1u, w.p->peer_request_count);
    const std::string path = h.dir / "f";
    std::string now_there = h.one.data;
    if (c.change == Change::other_bytes) now_there[100] ^= 0x55;
    if (c.change == Change::truncated) now_there.clear();
    ASSERT_TRUE(qmtest::rewrite_in_place(path, now_there));
    if (c.seen == Seen::by_the_pass) {
      EXPECT_EQ(c.status == QM_TORRENT_RUNNING, watch_files(w.e));
    }
    for (int pass = 0; pass < 2 && can_serve(w.e, w.p); ++pass) serve_uploads(w.e, w.p);
    EXPECT_EQ(c.status, w.e->snapshot.status);
    EXPECT_EQ(c.status == QM_TORRENT_IO ? "f" : "", w.e->file_path);
    EXPECT_EQ(c.change == Change::same_bytes, qm_tstore_has(&w.e->store, 0));
    const std::string q = w.queued();
    EXPECT_EQ(c.answer == 7, has_id(q, 7));
    EXPECT_EQ(c.answer == kReject, has_id(q, kReject));
    if (c.answer == 7) {
      EXPECT_NE(std::string::npos, q.find(frame(7, be(0) + be(0) + h.one.data.substr(0, 16384))));
    }
    if (c.status == QM_TORRENT_RUNNING) { EXPECT_EQ(0u, w.p->peer_request_count); }
    EXPECT_EQ(0u, w.e->store.changed_count);
  }
}

}  // namespace
