// A DHT node on a real UDP socket on 127.0.0.1, pumped by the test's own thread on the
// monotonic clock: the small driver the torrent run would otherwise be.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dht_fixture.h"

namespace dhtt {

// Nanoseconds, the unit the node's input and tick calls are given here. The monotonic clock is
// unaffected by changes to the system time.
inline uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

class UdpNode {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then writes back into addr. If the
  // socket or the bind fails, dht stays null, so tests check it before use.
  explicit UdpNode(const Bytes& id = {}) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    addr = v4("127.0.0.1", 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(addr.addr), addr.addr_len) != 0) return;
    socklen_t len = sizeof addr.addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(addr.addr), &len);
    qm_dht_config c{};
    c.ipv4 = 1;
    c.node_id = id.empty() ? nullptr : reinterpret_cast<const uint8_t*>(id.data());
    c.send = &UdpNode::on_send;
    c.peers = &UdpNode::on_peers;
    // The callbacks get this pointer back, so the object must stay where it is; hence the deleted
    // copies.
    c.user = this;
    dht = qm_dht_create(&c);
  }
  ~UdpNode() {
    // The node goes first, while the socket its send callback uses is still open.
    qm_dht_destroy(dht);
    if (fd_ >= 0) close(fd_);
  }
  UdpNode(const UdpNode&) = delete;
  UdpNode& operator=(const UdpNode&) = delete;

  uint16_t port() const {
    sockaddr_in s;
    memcpy(&s, addr.addr, sizeof s);
    return ntohs(s.sin_port);
  }
  qm_dht_stats stats() const {
    qm_dht_stats s{};
    qm_dht_stats_get(dht, &s);
    return s;
  }

  // Receives and ticks until `done` holds or the time is up; true when `done` held.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 50 ms, so an idle node still gets its ticks.
      poll(&p, 1, 50);
      // The cap brings the loop back to the tick and the condition even under a steady stream of
      // datagrams.
      for (int i = 0; i < 512; ++i) {
        uint8_t buf[65536];
        qm_peer_address from{};
        socklen_t flen = sizeof from.addr;
        // MSG_TRUNC returns the datagram's real length, so one larger than the buffer can be
        // recognised and skipped. The socket is non-blocking: a negative result ends the round.
        ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(from.addr), &flen);
        if (n < 0) break;
        from.addr_len = flen;
        ++received;
        if (n > 0 && size_t(n) <= sizeof buf)
          qm_dht_input(dht, &from, buf, size_t(n), mono_ns());
      }
      qm_dht_tick(dht, mono_ns());
    }
  }
  void pump(std::chrono::milliseconds d) {
    pump_until([] { return false; }, d);
  }

  qm_dht* dht = nullptr;
  qm_peer_address addr{};
  uint64_t received = 0;
  std::vector<std::pair<Bytes, std::string>> found;  // (target, "ip:port")

 private:
  static void on_send(void* user, const qm_peer_address* to, const uint8_t* data, size_t len) {
    UdpNode* n = static_cast<UdpNode*>(user);
    sendto(n->fd_, data, len, 0, reinterpret_cast<const sockaddr*>(to->addr), to->addr_len);
  }
  static void on_peers(void* user, const uint8_t* target, const qm_peer_address* peers, size_t count) {
    UdpNode* n = static_cast<UdpNode*>(user);
    // Entries are copied and only ever appended, so repeated reports of a peer stay as duplicates.
    for (size_t i = 0; i < count; ++i)
      n->found.push_back({Bytes(reinterpret_cast<const char*>(target), 20), str(peers[i])});
  }
  int fd_ = -1;
};

}  // namespace dhtt
