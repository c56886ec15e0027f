/*
 * Simulates a network between two uTP contexts on a virtual clock, so no real socket or waiting is
 * involved. Whatever a context sends reaches on_send, which logs it, applies the link's loss,
 * rate, delay and reordering, and queues it with an arrival time. run() moves the clock to the
 * next arrival or timer, feeds the packet to the other context and ticks it, which may send more.
 * Link luck and random values that were not fed in advance come from one seeded generator.
 */
#include "utp_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

namespace utpsim {

qm_peer_address v4(uint16_t port) {
  qm_peer_address a{};
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  memcpy(a.addr, &in, sizeof in);
  a.addr_len = sizeof in;
  return a;
}

// Needs at least 20 bytes. Only a selective ack in first place is parsed: with a 4-byte mask the
// payload starts at 26.
Header decode(const uint8_t* d, size_t len) {
  Header h{};
  h.type = d[0] >> 4;
  h.conn_id = static_cast<uint16_t>(d[2] << 8 | d[3]);
  h.ts_diff = uint32_t{d[8]} << 24 | uint32_t{d[9]} << 16 | uint32_t{d[10]} << 8 | d[11];
  h.window = uint32_t{d[12]} << 24 | uint32_t{d[13]} << 16 | uint32_t{d[14]} << 8 | d[15];
  h.seq = static_cast<uint16_t>(d[16] << 8 | d[17]);
  h.ack = static_cast<uint16_t>(d[18] << 8 | d[19]);
  size_t off = 20;
  if (d[1] == 1) {
    h.sack.assign(d + 22, d + 22 + d[21]);
    off = 22 + d[21];
  }
  h.payload_len = len - off;
  return h;
}

Net::Net(uint64_t seed) : rng_(seed) {
  for (int i = 0; i < 2; ++i) {
    // The contexts keep pointers into side_, so a Net must not move once built.
    side_[i].net = this;
    side_[i].index = i;
    addr[i] = v4(static_cast<uint16_t>(1000 + i));
    ctx[i] = qm_utp_create(on_send, &side_[i], 1);
    qm_utp_set_random(ctx[i], on_random, &side_[i]);
  }
}

Net::~Net() {
  for (auto* c : ctx) qm_utp_destroy(c);
}

void Net::feed(int side, std::vector<uint16_t> values) {
  side_[side].values.assign(values.begin(), values.end());
}

int Net::on_random(void* user, uint8_t* out, size_t len) {
  auto* side = static_cast<Side*>(user);
  for (size_t i = 0; i < len; i += 2) {
    uint16_t v;
    if (!side->values.empty()) {
      v = side->values.front();
      side->values.pop_front();
    } else {
      v = static_cast<uint16_t>(side->net->rng_());
    }
    out[i] = static_cast<uint8_t>(v >> 8);
    if (i + 1 < len) out[i + 1] = static_cast<uint8_t>(v);
  }
  return 1;
}

void Net::on_send(void* user, uint32_t, const qm_peer_address*, const uint8_t* data,
                  size_t len) {
  auto* side = static_cast<Side*>(user);
  Net& n = *side->net;
  int from = side->index, to = 1 - from;
  Header h = decode(data, len);
  n.sent[from].push_back({n.now, h});
  Link& l = n.link[from];
  if (l.drop && l.drop(h)) return;
  std::uniform_real_distribution<double> u(0, 1);
  if (u(n.rng_) < l.loss) return;
  uint64_t at = n.now;
  if (l.rate) {
    // A packet waits until the link has finished the previous one. At a rate of 100000, 1000 bytes
    // then occupy it for a hundredth of kSec.
    uint64_t start = n.busy_until_[from] > n.now ? n.busy_until_[from] : n.now;
    if (start - n.now > n.queue_delay_max[from]) n.queue_delay_max[from] = start - n.now;
    n.busy_until_[from] = start + len * kSec / l.rate;
    at = n.busy_until_[from];
  }
  at += l.delay;
  std::vector<uint8_t> bytes(data, data + len);
  if (u(n.rng_) < l.duplicate) n.push(to, bytes, at + l.reorder_extra / 3);
  if (u(n.rng_) < l.reorder) at += l.reorder_extra;
  n.push(to, std::move(bytes), at);
}

void Net::push(int to, std::vector<uint8_t> bytes, uint64_t at) {
  queue_.push(Event{at, order_++, to, std::move(bytes)});
}

bool Net::run(const std::function<bool()>& done, uint64_t span,
              const std::function<void()>& app) {
  uint64_t end = now + span;
  for (int i = 0; i < 2; ++i) wake_[i] = now + qm_utp_tick(ctx[i], now);
  while (!done()) {
    uint64_t next = wake_[0] < wake_[1] ? wake_[0] : wake_[1];
    if (!queue_.empty() && queue_.top().at < next) next = queue_.top().at;
    // Later packets stay queued for the next run().
    if (next > end) {
      now = end;
      return done();
    }
    if (next > now) now = next;
    if (!queue_.empty() && queue_.top().at <= now) {
      // Copied before the pop, because the input call can send and so push to this queue.
      Event e = queue_.top();
      queue_.pop();
      qm_utp_input(ctx[e.to], 0, &addr[1 - e.to], e.bytes.data(), e.bytes.size(), now);
      // The owner runs the timers after every wake-up, as the engine loop does.
      wake_[e.to] = now + qm_utp_tick(ctx[e.to], now);
    } else {
      int i = wake_[0] <= wake_[1] ? 0 : 1;
      wake_[i] = now + qm_utp_tick(ctx[i], now);
    }
    if (app) app();
  }
  return true;
}

bool Net::open(uint64_t limit) {
  sock[0] = qm_utp_connect(ctx[0], 0, &addr[1], now);
  if (!sock[0]) return false;
  return run(
      [&] {
        // Tried after each step, since the second socket exists only once the SYN has arrived.
        if (!sock[1]) sock[1] = qm_utp_accept(ctx[1]);
        return sock[1] && qm_utp_get_state(sock[0]) == 1;
      },
      limit);
}

}  // namespace utpsim
