// Pieces shared by the HTTP and UDP announce paths. Internal to the tracker client.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "torrent/discovery/tracker.h"

namespace qm::tracker_detail {

inline bool stopped(const volatile uint8_t* stop) {
  return stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0;
}

// Output array of an announce: entries with port 0 are skipped, filling stops when full.
struct peer_sink {
  qm_peer_address* peers;
  uint64_t capacity;
  uint64_t* count;

  bool full() const { return *count >= capacity; }
  // `addr` is 4 (IPv4) or 16 (IPv6) bytes; `port` in network byte order as on the wire.
  void add(const unsigned char* addr, size_t addr_size, const unsigned char port[2]);
};

int announce_http(const char* url, const qm_announce& req, peer_sink& out, int32_t* interval_s,
                  const volatile uint8_t* stop);
int announce_udp(const char* url, const qm_announce& req, peer_sink& out, int32_t* interval_s,
                 const volatile uint8_t* stop);

}  // namespace qm::tracker_detail
