// Two uTP contexts joined by an in-memory network in virtual time: per-direction delay,
// bottleneck rate, random loss, reordering and duplication, and a filter for scripted drops.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "torrent/utp/utp_internal.h"

namespace utpsim {

using qm::utp::kMs;
using qm::utp::kSec;

qm_peer_address v4(uint16_t port);

struct Header {
  uint8_t type;
  uint16_t conn_id, seq, ack;
  uint32_t window, ts_diff;
  std::vector<uint8_t> sack;
  size_t payload_len;
};
// Decodes a datagram we sent (well-formed by construction).
Header decode(const uint8_t* d, size_t len);

struct Link {
  uint64_t delay = 10 * kMs;  // one way
  uint64_t rate = 0;          // bottleneck bytes per second; 0 = unlimited
  double loss = 0, reorder = 0, duplicate = 0;
  uint64_t reorder_extra = 30 * kMs;
  // Returns true to drop this datagram (scripted losses); sees every datagram in send order.
  std::function<bool(const Header&)> drop;
};

class Net {
 public:
  explicit Net(uint64_t seed = 1);
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Sequence numbers and ids handed out by the random source of side i, then the generator.
  void feed(int side, std::vector<uint16_t> values);
  // Connects side 0 to side 1 and runs until side 1 accepted; false on failure.
  bool open(uint64_t limit = 5 * kSec);
  // Runs events until done() or `span` of virtual time passed; returns done().
  bool run(const std::function<bool()>& done, uint64_t span,
           const std::function<void()>& app = {});

  qm_utp* ctx[2] = {};
  qm_utp_socket* sock[2] = {};
  Link link[2];  // link[0]: side 0 -> side 1
  qm_peer_address addr[2];
  uint64_t now = 1000 * kSec;
  // Transmission log: (time, header) for every datagram each side sent.
  struct Sent {
    uint64_t at;
    Header h;
  };
  std::vector<Sent> sent[2];
  uint64_t queue_delay_max[2] = {};  // largest bottleneck queuing seen per direction

 private:
  struct Event {
    uint64_t at, order;
    int to;
    std::vector<uint8_t> bytes;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  struct Side {
    Net* net;
    int index;
    std::deque<uint16_t> values;
  };
  static void on_send(void* user, uint32_t route, const qm_peer_address* to, const uint8_t* data,
                      size_t len);
  static int on_random(void* user, uint8_t* out, size_t len);
  void push(int to, std::vector<uint8_t> bytes, uint64_t at);

  Side side_[2];
  std::mt19937_64 rng_;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> queue_;
  uint64_t order_ = 0;
  uint64_t busy_until_[2] = {};
  uint64_t wake_[2] = {};
};

}  // namespace utpsim
