// uTP connections across the in-memory network: sequence wrap, round-trip timing, time-outs,
// lossy bulk transfer, LEDBAT under rising delay, zero windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "utp_sim.h"

namespace {

using namespace utpsim;
using namespace qm::utp;

std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 g(seed);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t x = g();
    memcpy(&v[i], &x, std::min<size_t>(8, n - i));
  }
  return v;
}

// Moves a byte stream from side `from` to the other side through the application calls.
struct Stream {
  Stream(Net& n, int side, std::vector<uint8_t> bytes) : net(n), from(side), data(std::move(bytes)) {}
  Net& net;
  int from;
  std::vector<uint8_t> data, got;
  size_t written = 0;

  void pump() {
    if (qm_utp_socket* w = net.sock[from]; w && written < data.size())
      written += qm_utp_write(w, data.data() + written, data.size() - written, net.now);
    uint8_t buf[65536];
    while (qm_utp_socket* r = net.sock[1 - from]) {
      size_t n = qm_utp_read(r, buf, sizeof buf, net.now);
      if (!n) break;
      got.insert(got.end(), buf, buf + n);
    }
  }
  bool done() const { return got.size() == data.size(); }
};

// Drops the first transmission of every n-th data packet.
std::function<bool(const Header&)> drop_every(int n) {
  auto seen = std::make_shared<std::set<uint16_t>>();
  auto count = std::make_shared<int>(0);
  return [=](const Header& h) {
    if (h.type != kData || !seen->insert(h.seq).second) return false;
    return ++*count % n == 0;
  };
}

TEST(UtpTransfer, SequenceNumbersWrap) {
  struct Case {
    uint16_t id, isn_a, isn_b, cross;  // data in both directions must pass cross - 1, cross
  } cases[] = {
      {0xffff, 0xff80, 0xfff0, 0},  // connection ids wrap too: 0xffff and 0x0000
      {0x1234, 0xfffe, 0xffff, 0},
      {0x8000, 0x7fc0, 0x7ff0, 0x8000},  // the signed half-way point
  };
  for (const auto& c : cases) {
    Net net(c.id);
    net.feed(0, {c.id, c.isn_a});
    net.feed(1, {c.isn_b});
    net.link[0].drop = drop_every(9);
    net.link[1].drop = drop_every(7);
    ASSERT_TRUE(net.open());
    EXPECT_EQ(net.sock[0]->send_id, static_cast<uint16_t>(c.id + 1));
    Stream ab{net, 0, pattern(600000, 1)}, ba{net, 1, pattern(300000, 2)};
    ASSERT_TRUE(net.run([&] { return ab.done() && ba.done(); }, 60 * kSec, [&] {
      ab.pump();
      ba.pump();
    })) << c.isn_a;
    EXPECT_TRUE(ab.got == ab.data);
    EXPECT_TRUE(ba.got == ba.data);
    for (int side = 0; side < 2; ++side) {
      std::set<uint16_t> seqs;
      for (auto& s : net.sent[side])
        if (s.h.type == kData) seqs.insert(s.h.seq);
      EXPECT_TRUE(seqs.count(static_cast<uint16_t>(c.cross - 1)) && seqs.count(c.cross)) << side;
    }
  }
}

// Karn's rule: a packet sent more than once gives no round-trip sample, whether its first
// copy or the acknowledgement was lost.
TEST(UtpTransfer, KarnsRule) {
  enum Loss { kNone, kFirstData, kFirstAck };
  for (Loss loss : {kNone, kFirstData, kFirstAck}) {
    Net net(3);
    ASSERT_TRUE(net.open());
    qm_utp_socket* a = net.sock[0];
    ASSERT_TRUE(a->rtt_valid);
    EXPECT_EQ(a->rtt, 20000u);  // 2 x 10 ms, from the SYN
    EXPECT_EQ(a->rto, 500 * kMs);
    net.link[0].delay = net.link[1].delay = 50 * kMs;
    bool dropped = false;
    auto once = [&](uint8_t type) {
      return [&dropped, type](const Header& h) {
        if (h.type != type || dropped) return false;
        return dropped = true;
      };
    };
    if (loss == kFirstData) net.link[0].drop = once(kData);
    if (loss == kFirstAck) net.link[1].drop = once(kState);
    uint8_t byte = 7;
    ASSERT_EQ(qm_utp_write(a, &byte, 1, net.now), 1u);
    ASSERT_TRUE(net.run([&] { return a->send_acked == 1; }, 10 * kSec));
    if (loss == kNone) {
      // 100 ms plus the 1 ms delayed ack.
      EXPECT_EQ(a->rtt, 20000u + (101000u - 20000u) / 8);
      EXPECT_EQ(record(a, static_cast<uint16_t>(a->seq_nr - 1)).transmissions, 1);
    } else {
      EXPECT_EQ(a->rtt, 20000u) << loss;
      EXPECT_EQ(record(a, static_cast<uint16_t>(a->seq_nr - 1)).transmissions, 2) << loss;
    }
  }
}

// Retransmission schedule: time-outs double from the RTO and give up after 3 (SYN) or 6
// retries; a connected but silent peer is also given up after 120 s; keep-alives every 29 s.
TEST(UtpTransfer, TimeoutSchedule) {
  enum What { kSynLost, kDataLost, kPeerSilent };
  struct Case {
    What what;
    uint8_t type;                    // packets of side 0 whose send times are listed
    std::vector<double> sends;       // seconds after the start
    double failed_at;
  } cases[] = {
      {kSynLost, kSyn, {0, 1, 3, 7}, 15},
      {kDataLost, kData, {0, 0.5, 1.5, 3.5, 7.5, 15.5, 31.5}, 63.5},
      {kPeerSilent, kState, {29, 58, 87, 116}, 120},
  };
  for (const auto& c : cases) {
    Net net(4);
    qm_utp_socket* a = nullptr;
    uint64_t start = net.now;
    if (c.what == kPeerSilent) net.link[0].delay = net.link[1].delay = 0;
    if (c.what == kSynLost) {
      net.link[0].drop = [](const Header&) { return true; };
      a = net.sock[0] = qm_utp_connect(net.ctx[0], 0, &net.addr[1], net.now);
    } else {
      ASSERT_TRUE(net.open());
      a = net.sock[0];
      net.sent[0].clear();
      start = net.now;
      if (c.what == kDataLost) {
        net.link[0].drop = [](const Header& h) { return h.type == kData; };
        uint8_t byte = 1;
        qm_utp_write(a, &byte, 1, net.now);
      } else {
        net.link[1].drop = [](const Header&) { return true; };
      }
    }
    ASSERT_TRUE(net.run([&] { return qm_utp_get_state(a) == 3; }, 200 * kSec)) << c.what;
    std::vector<double> sends;
    for (auto& s : net.sent[0])
      if (s.h.type == c.type) sends.push_back(static_cast<double>(s.at - start) / kSec);
    EXPECT_EQ(sends, c.sends) << c.what;
    EXPECT_EQ(static_cast<double>(net.now - start) / kSec, c.failed_at) << c.what;
    // A failed connection sends nothing more.
    size_t before = net.sent[0].size();
    net.run([] { return false; }, 60 * kSec);
    EXPECT_EQ(net.sent[0].size(), before);
  }
}

// A long transfer through loss, reordering and duplication in both directions arrives
// intact, and both ends close cleanly.
TEST(UtpTransfer, LossyBulkTransferArrivesIntact) {
  Net net(5);
  for (auto& l : net.link) {
    l.loss = 0.02;
    l.reorder = 0.05;
    l.duplicate = 0.05;
    l.delay = 15 * kMs;
    l.rate = 20000000;
  }
  ASSERT_TRUE(net.open());
  qm_utp_socket* b = net.sock[1];
  Stream ab{net, 0, pattern(16 << 20, 6)};
  Stream reply{net, 1, pattern(100000, 7)};
  ASSERT_TRUE(net.run([&] { return ab.done() && reply.done(); }, 600 * kSec, [&] {
    ab.pump();
    reply.pump();
    // Close as soon as everything is written: the FIN must wait for the queued data.
    if (net.sock[0] && ab.written == ab.data.size() && reply.done()) {
      qm_utp_close(net.sock[0], net.now);
      net.sock[0] = nullptr;
    }
  }));
  EXPECT_TRUE(ab.got == ab.data);
  EXPECT_TRUE(reply.got == reply.data);
  // The peer's FIN arrives after the data; closing then drains both contexts.
  ASSERT_TRUE(net.run([&] { return qm_utp_get_state(b) == 2; }, 60 * kSec));
  EXPECT_EQ(qm_utp_write(b, reply.data.data(), 1, net.now), 0u);
  qm_utp_close(b, net.now);
  net.sock[1] = nullptr;
  ASSERT_TRUE(net.run(
      [&] { return qm_utp_connections(net.ctx[0]) == 0 && qm_utp_connections(net.ctx[1]) == 0; },
      120 * kSec));
  EXPECT_EQ(qm_utp_memory(net.ctx[0]), sizeof(qm_utp));
  EXPECT_EQ(qm_utp_memory(net.ctx[1]), sizeof(qm_utp));
}

// Several connections between the same two addresses stay apart, and closing them one by one
// (which reorders the connection table) disturbs none of the others.
TEST(UtpTransfer, ManyConnectionsShareOneContext) {
  Net net(12);
  for (auto& l : net.link) l.loss = 0.01;
  constexpr size_t kCount = 12;
  std::vector<qm_utp_socket*> out;
  std::vector<std::vector<uint8_t>> data;
  std::vector<size_t> written(kCount);
  std::map<qm_utp_socket*, std::vector<uint8_t>> received;
  for (size_t i = 0; i < kCount; ++i) {
    out.push_back(qm_utp_connect(net.ctx[0], static_cast<uint32_t>(i), &net.addr[1], net.now));
    ASSERT_NE(out.back(), nullptr);
    EXPECT_EQ(qm_utp_route(out.back()), static_cast<int64_t>(i));
    data.push_back(pattern(100000 + 1000 * i, 20 + i));
    data.back()[0] = static_cast<uint8_t>(i);  // tells the receiver which stream it is
  }
  size_t closed = 0;
  uint8_t buf[65536];
  auto app = [&] {
    while (qm_utp_socket* s = qm_utp_accept(net.ctx[1])) received[s];
    for (size_t i = 0; i < kCount; ++i) {
      if (out[i] && written[i] < data[i].size())
        written[i] += qm_utp_write(out[i], data[i].data() + written[i],
                                   data[i].size() - written[i], net.now);
      // Close in order of creation, each as soon as it has written everything.
      if (out[i] && written[i] == data[i].size() && i == closed) {
        qm_utp_close(out[i], net.now);
        out[i] = nullptr;
        ++closed;
      }
    }
    for (auto& [s, bytes] : received)
      while (size_t n = qm_utp_read(s, buf, sizeof buf, net.now))
        bytes.insert(bytes.end(), buf, buf + n);
  };
  auto all_finished = [&] {
    if (received.size() != kCount) return false;
    for (auto& [s, bytes] : received)
      if (qm_utp_get_state(s) != 2) return false;
    return true;
  };
  ASSERT_TRUE(net.run(all_finished, 120 * kSec, app));
  std::set<uint8_t> seen;
  for (auto& [s, bytes] : received) {
    ASSERT_FALSE(bytes.empty());
    uint8_t i = bytes[0];
    ASSERT_LT(i, kCount);
    EXPECT_TRUE(bytes == data[i]) << int{i};
    seen.insert(i);
    qm_utp_close(s, net.now);
  }
  EXPECT_EQ(seen.size(), kCount);
  ASSERT_TRUE(net.run(
      [&] { return qm_utp_connections(net.ctx[0]) == 0 && qm_utp_connections(net.ctx[1]) == 0; },
      120 * kSec));
  EXPECT_EQ(qm_utp_memory(net.ctx[0]), sizeof(qm_utp));
  EXPECT_EQ(qm_utp_memory(net.ctx[1]), sizeof(qm_utp));
}

// LEDBAT keeps a bottleneck queue near the 100 ms target while using the link, gives way when
// the delay rises, and grows again when it falls.
TEST(UtpTransfer, LedbatFollowsDelay) {
  Net net(8);
  net.link[0].rate = 1000000;
  ASSERT_TRUE(net.open());
  qm_utp_socket* a = net.sock[0];
  Stream ab{net, 0, std::vector<uint8_t>(100 << 20)};
  uint64_t received = 0, max_queue = 0;
  auto phase = [&](uint64_t span, const std::function<void()>& each) {
    net.run([] { return false; }, span, [&] {
      ab.pump();
      received += ab.got.size();
      ab.got.clear();
      each();
    });
  };
  phase(15 * kSec, [] {});
  net.queue_delay_max[0] = 0;
  received = 0;
  phase(10 * kSec, [] {});
  max_queue = net.queue_delay_max[0];
  EXPECT_GE(received, 9000000u);  // at least 90 % of the link
  EXPECT_LE(max_queue, 150 * kMs);
  EXPECT_GE(max_queue, 50 * kMs);
  EXPECT_FALSE(a->slow_start);
  uint64_t steady = a->cwnd;
  EXPECT_LT(steady, 300000u);

  // 300 ms more one-way delay reads as queuing far above the target: the window only shrinks.
  net.link[0].delay += 300 * kMs;
  phase(1 * kSec, [] {});  // packets sent before the change are still arriving
  uint64_t high = a->cwnd, lowest = a->cwnd;
  bool grew = false;
  phase(20 * kSec, [&] {
    grew |= a->cwnd > lowest;
    lowest = std::min(lowest, a->cwnd);
  });
  EXPECT_FALSE(grew);
  EXPECT_LT(a->cwnd, high / 2);
  EXPECT_LE(high, steady);

  // Delay back to normal: queuing falls under the target and the window opens again.
  net.link[0].delay -= 300 * kMs;
  received = 0;
  phase(20 * kSec, [] {});
  EXPECT_GT(a->cwnd, lowest * 2);
  EXPECT_GE(received, 15000000u);
}

// A receiver that stops reading closes its window; the sender probes without failing the
// connection and resumes as soon as the application reads.
TEST(UtpTransfer, ZeroWindowProbeAndWindowUpdate) {
  Net net(10);
  ASSERT_TRUE(net.open());
  qm_utp_socket *a = net.sock[0], *b = net.sock[1];
  std::vector<uint8_t> data = pattern(3 << 20, 11);
  size_t written = 0;
  auto write = [&] {
    written += qm_utp_write(a, data.data() + written, data.size() - written, net.now);
  };
  ASSERT_TRUE(net.run([&] { return a->peer_window == 0; }, 30 * kSec, write));
  EXPECT_EQ(qm_utp_readable(b), 1u << 20);
  net.run([] { return false; }, 300 * kSec, write);
  EXPECT_EQ(qm_utp_get_state(a), 1u);
  EXPECT_EQ(qm_utp_get_state(b), 1u);
  EXPECT_EQ(qm_utp_readable(b), 1u << 20);
  // Probes went out, spaced by the backed-off timer.
  size_t probes = 0;
  for (auto& s : net.sent[0]) probes += s.h.type == kData && s.at > net.now - 300 * kSec;
  EXPECT_GE(probes, 4u);
  EXPECT_LE(probes, 20u);

  std::vector<uint8_t> got;
  uint8_t buf[65536];
  auto read = [&] {
    write();
    while (size_t n = qm_utp_read(b, buf, sizeof buf, net.now)) got.insert(got.end(), buf, buf + n);
  };
  read();
  uint64_t resumed = net.now;
  ASSERT_TRUE(net.run([&] { return got.size() == data.size(); }, 60 * kSec, read));
  EXPECT_TRUE(got == data);
  EXPECT_LT(net.now - resumed, 10 * kSec);
}

}  // namespace
