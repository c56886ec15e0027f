/*
 * Picks the announce path from the URL scheme and turns the peers that path finds into socket
 * addresses in the caller's array. The sink keeps only pointers to that array and its count, so a
 * stored peer shows in the caller's count at once. The count therefore has to be zeroed before the
 * first add.
 */
#include "torrent/discovery/tracker.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>

#include "torrent/discovery/tracker_detail.h"

namespace qm::tracker_detail {

void peer_sink::add(const unsigned char* addr, size_t addr_size, const unsigned char port[2]) {
  if (full() || (port[0] == 0 && port[1] == 0)) return;
  qm_peer_address& p = peers[*count];
  memset(&p, 0, sizeof p);
  if (addr_size == 4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Port and address arrive in network byte order, which is what the socket structure holds, so
    // they are copied unconverted: bytes 1A E1 stay as they are and mean port 6881.
    memcpy(&sa.sin_port, port, 2);
    memcpy(&sa.sin_addr, addr, 4);
    memcpy(p.addr, &sa, sizeof sa);
    p.addr_len = sizeof sa;
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    memcpy(&sa.sin6_port, port, 2);
    memcpy(&sa.sin6_addr, addr, 16);
    memcpy(p.addr, &sa, sizeof sa);
    p.addr_len = sizeof sa;
  }
  ++*count;
}

}  // namespace qm::tracker_detail

int qm_tracker_announce(const char* url, const qm_announce* req, qm_peer_address* peers,
                        uint64_t capacity, uint64_t* count, int32_t* interval_s,
                        const volatile uint8_t* stop) {
  using namespace qm::tracker_detail;
  if (!url || !req || !peers || !count || !interval_s) return QM_TRACKER_BAD_ARGUMENT;
  *count = 0;
  *interval_s = 1800;
  peer_sink out{peers, capacity, count};
  // Schemes are case-insensitive (RFC 3986), as magnet links deliver them.
  if (strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0)
    return announce_http(url, *req, out, interval_s, stop);
  if (strncasecmp(url, "udp://", 6) == 0) return announce_udp(url, *req, out, interval_s, stop);
  return QM_TRACKER_BAD_ARGUMENT;
}
