// "a.b.c.d:port" or "[v6]:port" of a peer address, for test assertions and messages.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <string>

#include "common/support.h"
#include "torrent/net/peer_address.h"

// Any family but AF_INET is formatted as IPv6, so the address must be a filled-in one. The
// brackets keep the port apart from the colons of the host, as in [::1]:6881; the buffer size fits
// both families.
inline std::string text_of(const qm_peer_address& p) {
  char host[INET6_ADDRSTRLEN] = {};
  sa_family_t f;
  memcpy(&f, p.addr, sizeof f);
  if (f == AF_INET) {
    sockaddr_in a;
    memcpy(&a, p.addr, sizeof a);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  sockaddr_in6 a;
  memcpy(&a, p.addr, sizeof a);
  inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  return qmtest::cat("[", host, "]:", std::to_string(ntohs(a.sin6_port)));
}
