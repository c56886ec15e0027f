// Local service discovery: multicast announcements of the torrents we serve on the local
// network (BEP 14), over IPv4 and IPv6, and recognition of other peers' announcements.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

struct qm_lsd {
  uint8_t on;         // discovery in use
  int fd_v4;          // -1 when absent
  int fd_v6;          // -1 when absent
  char cookie[17];    // 16 lower-case hex digits: lets a run ignore its own announcements
  uint64_t next_at;   // time of the next announcement; 0 announces at the first chance
};

// Empty record: no sockets, not in use. Safe to close.
void qm_lsd_init(qm_lsd* lsd);
// Opens the sockets, bound (and joined, and sending) on `interface` when one is named, else on
// the default interface. A family whose socket cannot be set up is not used.
void qm_lsd_open(qm_lsd* lsd, const char* interface);
void qm_lsd_close(qm_lsd* lsd);
// Sends the announcement on every open socket when `now_ns` reached next_at; true when due.
bool qm_lsd_announce(qm_lsd* lsd, uint64_t now_ns, const uint8_t info_hash[20], uint16_t listen_port);
// Formats one announcement (no terminating NUL counted); 0 when it does not fit.
size_t qm_lsd_format(char* out, size_t cap, bool ipv6, uint16_t listen_port,
                     const uint8_t info_hash[20], const char cookie[17]);
// Reads one datagram's text: true with the announced port when it names `info_hash` and is not
// our own (its cookie differs from `cookie`).
bool qm_lsd_parse(const char* data, size_t len, const char cookie[17], const uint8_t info_hash[20],
                  uint16_t* port);
// Reads up to 64 waiting datagrams from `fd`; for each that announces `info_hash`, calls `found`
// with the sender's address and the announced port. Returns how many were found.
int qm_lsd_receive(const qm_lsd* lsd, int fd, const uint8_t info_hash[20],
                   void (*found)(void* ctx, const sockaddr* addr, socklen_t len, uint16_t port),
                   void* ctx);
