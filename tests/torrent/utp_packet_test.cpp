// uTP against hand-made datagrams: format checks, handshakes, RESETs, acks, selective acks,
// receive bounds and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "utp_sim.h"

namespace {

using utpsim::decode;
using utpsim::Header;
using utpsim::kMs;
using utpsim::kSec;
using namespace qm::utp;

std::vector<uint8_t> pkt(uint8_t type, uint16_t conn, uint16_t seq, uint16_t ack,
                         size_t payload = 0, std::vector<uint8_t> sack = {},
                         uint32_t window = 1 << 20, uint8_t fill = 0x5a) {
  std::vector<uint8_t> p(20);
  p[0] = static_cast<uint8_t>(type << 4 | 1);
  p[2] = static_cast<uint8_t>(conn >> 8);
  p[3] = static_cast<uint8_t>(conn);
  p[12] = static_cast<uint8_t>(window >> 24);
  p[13] = static_cast<uint8_t>(window >> 16);
  p[14] = static_cast<uint8_t>(window >> 8);
  p[15] = static_cast<uint8_t>(window);
  p[16] = static_cast<uint8_t>(seq >> 8);
  p[17] = static_cast<uint8_t>(seq);
  p[18] = static_cast<uint8_t>(ack >> 8);
  p[19] = static_cast<uint8_t>(ack);
  if (!sack.empty()) {
    p[1] = 1;
    p.push_back(0);
    p.push_back(static_cast<uint8_t>(sack.size()));
    p.insert(p.end(), sack.begin(), sack.end());
  }
  p.insert(p.end(), payload, fill);
  return p;
}

// One context talking to a scripted peer at 127.0.0.1:2000.
struct Raw {
  qm_utp* ctx;
  std::vector<std::vector<uint8_t>> out;
  uint64_t now = 1000 * kSec;
  qm_peer_address peer = utpsim::v4(2000);
  std::vector<uint16_t> randoms;

  explicit Raw(bool accept) {
    ctx = qm_utp_create(on_send, this, accept);
    qm_utp_set_random(ctx, on_random, this);
  }
  ~Raw() { qm_utp_destroy(ctx); }
  static void on_send(void* u, uint32_t, const qm_peer_address*, const uint8_t* d, size_t n) {
    static_cast<Raw*>(u)->out.emplace_back(d, d + n);
  }
  static int on_random(void* u, uint8_t* o, size_t n) {
    auto* r = static_cast<Raw*>(u);
    uint16_t v = r->randoms.empty() ? 0x1234 : r->randoms.front();
    if (!r->randoms.empty()) r->randoms.erase(r->randoms.begin());
    for (size_t i = 0; i < n; ++i) o[i] = static_cast<uint8_t>(i % 2 ? v : v >> 8);
    return 1;
  }
  bool in(const std::vector<uint8_t>& p) {
    return qm_utp_input(ctx, 0, &peer, p.data(), p.size(), now);
  }
  Header last() const { return decode(out.back().data(), out.back().size()); }
  std::vector<Header> take() {
    std::vector<Header> h;
    for (auto& o : out) h.push_back(decode(o.data(), o.size()));
    out.clear();
    return h;
  }

  // Outgoing connection with id 0x100 (the peer writes it too), our SYN at seq 1000, peer's
  // first sequence number 5000.
  qm_utp_socket* connected(uint64_t cwnd = 0) {
    randoms = {0x100, 1000};
    qm_utp_socket* s = qm_utp_connect(ctx, 0, &peer, now);
    in(pkt(kState, 0x100, 5000, 1000));
    out.clear();
    if (cwnd) s->cwnd = cwnd;
    return s;
  }
  // Incoming connection: the peer's SYN has id 0x200 and seq 7000; we answer with id 0x200.
  qm_utp_socket* accepted() {
    randoms = {3000};
    in(pkt(kSyn, 0x200, 7000, 0));
    out.clear();
    return qm_utp_accept(ctx);
  }
};

std::vector<uint8_t> payload_of(const std::vector<uint8_t>& d) {
  size_t off = d[1] == 1 ? 22 + d[21] : 20;
  return {d.begin() + static_cast<long>(off), d.end()};
}

TEST(UtpPacket, FormatChecks) {
  std::vector<uint8_t> ok = pkt(kData, 9, 1, 1);
  std::vector<uint8_t> ext33 = pkt(kData, 9, 1, 1);
  ext33[1] = 2;
  for (int i = 0; i < 33; ++i) {
    ext33.push_back(i == 32 ? 0 : 2);
    ext33.push_back(0);
  }
  std::vector<uint8_t> ext32(ext33.begin(), ext33.end() - 2);
  ext32[ext32.size() - 2] = 0;
  std::vector<uint8_t> past = pkt(kData, 9, 1, 1, 0, {1, 2, 3, 4});
  past[21] = 5;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool is_utp;
    bool answered;  // an unknown, well-formed non-RESET packet gets a RESET
  } cases[] = {
      {"19 bytes", std::vector<uint8_t>(ok.begin(), ok.end() - 1), false, false},
      {"type 5", [&] { auto b = ok; b[0] = 0x51; return b; }(), false, false},
      {"version 2", [&] { auto b = ok; b[0] = 0x02; return b; }(), false, false},
      {"DHT query", [&] { auto b = ok; b[0] = 'd'; return b; }(), false, false},
      {"well formed", ok, true, true},
      {"32 extensions", ext32, true, true},
      {"33 extensions", ext33, true, false},
      {"extension past the end", past, true, false},
      {"unknown RESET", pkt(kReset, 9, 1, 1), true, false},
  };
  for (auto& c : cases) {
    Raw r(true);
    EXPECT_EQ(r.in(c.bytes), c.is_utp) << c.name;
    EXPECT_EQ(r.out.size(), c.answered ? 1u : 0u) << c.name;
    if (c.answered) {
      Header h = r.last();
      EXPECT_EQ(h.type, kReset);
      EXPECT_EQ(h.conn_id, 9);
      EXPECT_EQ(h.ack, 1);
      EXPECT_EQ(r.out.back().size(), 20u);
    }
  }
}

TEST(UtpPacket, SynHandling) {
  {
    Raw r(false);
    EXPECT_TRUE(r.in(pkt(kSyn, 0x40, 0xbeef, 0)));
    ASSERT_EQ(r.out.size(), 1u);
    Header h = r.last();
    EXPECT_EQ(h.type, kReset);
    EXPECT_EQ(h.conn_id, 0x40);
    EXPECT_EQ(h.ack, 0xbeef);
    EXPECT_EQ(qm_utp_connections(r.ctx), 0u);
  }
  Raw r(true);
  r.randoms = {3000};
  r.in(pkt(kSyn, 0x200, 7000, 0));
  r.in(pkt(kSyn, 0x200, 7000, 0));  // repeated
  r.in(pkt(kSyn, 0x200, 7001, 0));  // same ids, other sequence: ignored
  auto h = r.take();
  ASSERT_EQ(h.size(), 2u);
  for (auto& x : h) {
    EXPECT_EQ(x.type, kState);
    EXPECT_EQ(x.conn_id, 0x200);
    EXPECT_EQ(x.seq, 3000);
    EXPECT_EQ(x.ack, 7000);
  }
  EXPECT_EQ(qm_utp_connections(r.ctx), 1u);
  qm_utp_socket* s = qm_utp_accept(r.ctx);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(qm_utp_accept(r.ctx), nullptr);
  EXPECT_EQ(qm_utp_get_state(s), 1u);
  EXPECT_EQ(qm_utp_route(s), 0);
  EXPECT_EQ(qm_utp_get_state(nullptr), 4u);
  EXPECT_EQ(qm_utp_route(nullptr), -1);
  // A RESET for the connection fails it; the owner sees state 3.
  r.in(pkt(kReset, 0x201, 1, 0));
  EXPECT_EQ(qm_utp_get_state(s), 3u);
  EXPECT_EQ(qm_utp_close(s, r.now), 0);
  EXPECT_EQ(qm_utp_connections(r.ctx), 0u);
  EXPECT_EQ(qm_utp_memory(r.ctx), sizeof(qm_utp));
}

TEST(UtpPacket, ResetLimiter) {
  Raw r(true);
  auto flood = [&](int n, uint64_t spacing) {
    r.out.clear();
    for (int i = 0; i < n; ++i) {
      r.in(pkt(kData, static_cast<uint16_t>(i), 1, 1));
      r.now += spacing;
    }
    return r.out.size();
  };
  EXPECT_EQ(flood(100, 10000), 64u);  // 100 packets within 1 ms
  r.now += 7812500;                   // one token back
  EXPECT_EQ(flood(5, 0), 1u);
  r.now += 500 * kMs;
  EXPECT_EQ(flood(100, 0), 64u);
  // RESET sequence numbers advance by one per RESET.
  auto h = r.take();
  EXPECT_EQ(static_cast<uint16_t>(h.back().seq - h.front().seq), 63);
}

TEST(UtpPacket, AcksAndFastRetransmit) {
  Raw r(false);
  qm_utp_socket* s = r.connected(100000);
  std::vector<uint8_t> data(10 * 1180);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(qm_utp_write(s, data.data(), data.size(), r.now), data.size());
  auto sent = r.take();
  ASSERT_EQ(sent.size(), 10u);  // seq 1001..1010
  EXPECT_EQ(sent[0].seq, 1001);
  EXPECT_EQ(s->in_flight, 10u * 1180);

  // An ack beyond the last sent packet changes nothing.
  r.in(pkt(kState, 0x100, 5000, 1011));
  EXPECT_EQ(s->acked, 1000);
  EXPECT_EQ(s->in_flight, 10u * 1180);

  r.in(pkt(kState, 0x100, 5000, 1002));  // 1001 and 1002 acked
  EXPECT_EQ(s->acked, 1002);
  EXPECT_EQ(s->send_acked, 2u * 1180);
  EXPECT_EQ(s->in_flight, 8u * 1180);
  r.out.clear();
  for (int dup = 1; dup <= 4; ++dup) {
    r.in(pkt(kState, 0x100, 5000, 1002));
    size_t want = dup == 3 ? 1 : 0;
    ASSERT_EQ(r.out.size(), want) << "duplicate " << dup;
    if (want) {
      Header h = r.last();
      EXPECT_EQ(h.type, kData);
      EXPECT_EQ(h.seq, 1003);
      EXPECT_EQ(payload_of(r.out.back()),
                std::vector<uint8_t>(data.begin() + 2 * 1180, data.begin() + 3 * 1180));
      r.out.clear();
    }
  }
  EXPECT_EQ(s->cwnd, 50000u);  // one cut for the loss
}

// Bit i of the selective ack stands for ack + 2 + i, least significant bit first.
TEST(UtpPacket, SelectiveAckSender) {
  struct Case {
    std::vector<uint8_t> mask;
    std::vector<uint16_t> sacked;     // offsets from the first unacked packet (1001)
    std::vector<uint16_t> resent;     // retransmitted at once
  } cases[] = {
      {{0x01, 0, 0, 0}, {1}, {}},
      {{0x0e, 0, 0, 0}, {2, 3, 4}, {1, 0}},
      {{0x07, 0, 0, 0}, {1, 2, 3}, {0}},
      {{0x80, 0, 0, 0}, {8}, {}},
      {{0x00, 0x01, 0, 0}, {9}, {}},
      {{0xfe, 0x03, 0, 0}, {2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 0}},
      // 21 holes with 3 or more sacked packets after them: at most 4 retransmissions,
      // newest first.
      {{0x00, 0x00, 0xf0, 0xff}, {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}, {20, 19, 18, 17}},
  };
  for (auto& c : cases) {
    Raw r(false);
    qm_utp_socket* s = r.connected(1000000);
    std::vector<uint8_t> data(40 * 1180, 1);
    qm_utp_write(s, data.data(), data.size(), r.now);
    r.out.clear();
    r.in(pkt(kState, 0x100, 5000, 1000, 0, c.mask));
    std::vector<uint16_t> sacked, resent;
    for (uint16_t i = 0; i < 40; ++i)
      if (record(s, static_cast<uint16_t>(1001 + i)).sacked) sacked.push_back(i);
    for (auto& h : r.take())
      if (h.type == kData) resent.push_back(static_cast<uint16_t>(h.seq - 1001));
    EXPECT_EQ(sacked, c.sacked);
    EXPECT_EQ(resent, c.resent);
    EXPECT_EQ(s->in_flight, (40 - c.sacked.size()) * 1180);
  }
}

TEST(UtpPacket, SelectiveAckReceiver) {
  struct Case {
    std::vector<uint16_t> ahead;  // distance from ack_nr of each queued packet
    std::vector<uint8_t> mask;    // as sent in the next STATE
  } cases[] = {
      {{2}, {0x01, 0, 0, 0}},
      {{2, 5, 9, 33}, {0x89, 0, 0, 0x80}},
      {{34}, {0, 0, 0, 0, 0x01, 0, 0, 0}},
      {{257}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {{258}, {}},   // queued beyond what the mask can say
      {{1024}, {}},  // queued
      {{1025}, {}},  // dropped
  };
  for (auto& c : cases) {
    Raw r(true);
    qm_utp_socket* s = r.accepted();
    for (uint16_t d : c.ahead) r.in(pkt(kData, 0x201, static_cast<uint16_t>(7000 + d), 2999, 100));
    ASSERT_FALSE(r.out.empty());
    Header h = r.last();
    EXPECT_EQ(h.type, kState);
    EXPECT_EQ(h.ack, 7000);
    EXPECT_EQ(h.sack, c.mask) << c.ahead.back();
    bool dropped = c.ahead.back() > 1024;
    EXPECT_EQ(s->ooo_count, dropped ? 0u : c.ahead.size());
    EXPECT_EQ(h.window, (1u << 20) - (dropped ? 0 : 100 * c.ahead.size()));
  }
}

// Out-of-order bytes count against the 1 MiB receive bound: an in-order packet that would
// take the buffered total past it is refused until the application reads.
TEST(UtpPacket, ReceiveBoundCountsOutOfOrderBytes) {
  Raw r(true);
  qm_utp_socket* s = r.accepted();
  uint16_t seq = 7000;
  // 600 KiB in order, left unread.
  for (int i = 0; i < 520; ++i) r.in(pkt(kData, 0x201, ++seq, 2999, 1180, {}, 1 << 20, 1));
  EXPECT_EQ(qm_utp_readable(s), 520u * 1180);
  // Leave a hole at seq + 1 and queue data behind it until the hole no longer fits, although
  // it would fit beside the in-order bytes alone.
  uint16_t far = static_cast<uint16_t>(seq + 2);
  while (qm_utp_readable(s) + s->ooo_bytes + 1180 <= (1u << 20))
    r.in(pkt(kData, 0x201, far++, 2999, 1180, {}, 1 << 20, 2));
  r.out.clear();
  r.in(pkt(kData, 0x201, static_cast<uint16_t>(seq + 1), 2999, 1180, {}, 1 << 20, 2));
  EXPECT_LE(qm_utp_readable(s) + s->ooo_bytes, 1u << 20);
  EXPECT_EQ(qm_utp_readable(s), 520u * 1180);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.last().ack, seq);  // the hole is still open
  // Reading makes room; the retransmitted packet then releases the whole queue.
  std::vector<uint8_t> buf(1 << 20);
  EXPECT_EQ(qm_utp_read(s, buf.data(), buf.size(), r.now), 520u * 1180);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 520 * 1180, [](uint8_t b) { return b == 1; }));
  r.in(pkt(kData, 0x201, static_cast<uint16_t>(seq + 1), 2999, 1180, {}, 1 << 20, 2));
  EXPECT_EQ(s->ooo_count, 0u);
  EXPECT_EQ(s->ack_nr, static_cast<uint16_t>(far - 1));
  EXPECT_EQ(qm_utp_readable(s), static_cast<uint64_t>(static_cast<uint16_t>(far - 1 - seq)) * 1180);
  EXPECT_LE(qm_utp_readable(s), 1u << 20);
}

TEST(UtpPacket, WriteBoundAndFin) {
  Raw r(false);
  qm_utp_socket* s = r.connected(1 << 20);
  std::vector<uint8_t> big(2 << 20, 3);
  EXPECT_EQ(qm_utp_write(s, big.data(), big.size(), r.now), 1u << 20);
  EXPECT_EQ(qm_utp_write(s, big.data(), 1, r.now), 0u);
  EXPECT_EQ(qm_utp_writable(s), 0u);
  uint16_t last_data = static_cast<uint16_t>(s->seq_nr - 1);
  EXPECT_EQ(s->send_next, 1u << 20);
  // Everything acknowledged frees the whole send window.
  r.in(pkt(kState, 0x100, 5000, last_data));
  EXPECT_EQ(s->send_acked, 1u << 20);
  EXPECT_EQ(qm_utp_writable(s), 1u << 20);
  r.out.clear();

  // Write more, close: the FIN follows the data; an ack of the data only leaves the FIN open.
  ASSERT_EQ(qm_utp_write(s, big.data(), 5000, r.now), 5000u);
  EXPECT_EQ(qm_utp_close(s, r.now), 0);
  auto sent = r.take();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent.back().type, kFin);
  uint16_t fin = sent.back().seq;
  r.in(pkt(kState, 0x100, 5000, static_cast<uint16_t>(fin - 1)));
  EXPECT_EQ(s->send_acked, (1u << 20) + 5000);
  EXPECT_EQ(record(s, fin).offset, (1u << 20) + 5000);
  EXPECT_EQ(qm_utp_connections(r.ctx), 1u);
  r.in(pkt(kState, 0x100, 5000, fin));
  qm_utp_tick(r.ctx, r.now);
  EXPECT_EQ(qm_utp_connections(r.ctx), 0u);
  EXPECT_EQ(qm_utp_memory(r.ctx), sizeof(qm_utp));
}

TEST(UtpPacket, CloseWithoutReplySendsOneReset) {
  Raw r(false);
  r.randoms = {0x300, 42};
  qm_utp_socket* s = qm_utp_connect(r.ctx, 0, &r.peer, r.now);
  ASSERT_NE(s, nullptr);
  Header syn = r.last();
  EXPECT_EQ(syn.type, kSyn);
  EXPECT_EQ(syn.conn_id, 0x300);
  EXPECT_EQ(syn.seq, 42);
  r.out.clear();
  EXPECT_EQ(qm_utp_close(s, r.now), 0);
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0].size(), 20u);
  Header h = r.last();
  EXPECT_EQ(h.type, kReset);
  EXPECT_EQ(h.conn_id, 0x301);
  EXPECT_EQ(h.seq, 43);
  EXPECT_EQ(qm_utp_connections(r.ctx), 0u);
  EXPECT_EQ(qm_utp_memory(r.ctx), sizeof(qm_utp));
}

TEST(UtpPacket, ConnectionLimits) {
  Raw r(true);
  for (int i = 0; i < 256; ++i) {
    r.randoms = {static_cast<uint16_t>(i * 2), 1};
    ASSERT_NE(qm_utp_connect(r.ctx, 0, &r.peer, r.now), nullptr) << i;
  }
  r.randoms = {2000, 1};
  EXPECT_EQ(qm_utp_connect(r.ctx, 0, &r.peer, r.now), nullptr);
  r.out.clear();
  r.in(pkt(kSyn, 0x4000, 1, 0));
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.last().type, kReset);
  // Ids in use by a connection to the same peer are not handed out again.
  qm_utp_destroy(r.ctx);
  r.ctx = qm_utp_create(Raw::on_send, &r, 1);
  qm_utp_set_random(r.ctx, Raw::on_random, &r);
  r.randoms = {10, 1};
  ASSERT_NE(qm_utp_connect(r.ctx, 0, &r.peer, r.now), nullptr);
  r.randoms = {9, 10, 11, 12, 1};
  qm_utp_socket* s = qm_utp_connect(r.ctx, 0, &r.peer, r.now);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->recv_id, 12);
}

}  // namespace
