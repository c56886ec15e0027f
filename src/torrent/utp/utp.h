// Reliable byte streams over UDP (uTP, BEP 29) with LEDBAT delay-based congestion control.
// Owns no socket, thread or clock: the caller feeds received datagrams, runs the timers and
// transmits what the send callback hands it. Times are monotonic nanoseconds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "torrent/net/peer_address.h"

struct qm_utp;
struct qm_utp_socket;

// Transmit one datagram on the UDP socket named by `route`.
typedef void (*qm_utp_send_fn)(void* user, uint32_t route, const qm_peer_address* to,
                               const uint8_t* data, size_t len);
// Fill `out` with `len` random bytes; 1 on success. Replaceable so tests can pick ids and
// sequence numbers; the default draws from the cryptographic generator.
typedef int (*qm_utp_random_fn)(void* user, uint8_t* out, size_t len);

qm_utp* qm_utp_create(qm_utp_send_fn send_cb, void* user, uint8_t accept_incoming);
void qm_utp_destroy(qm_utp* ctx);
void qm_utp_set_random(qm_utp* ctx, qm_utp_random_fn fn, void* user);

qm_utp_socket* qm_utp_connect(qm_utp* ctx, uint32_t route, const qm_peer_address* to,
                              uint64_t now);
// True when the datagram was taken as uTP (whatever happened to it).
bool qm_utp_input(qm_utp* ctx, uint32_t route, const qm_peer_address* from,
                  const uint8_t* data, size_t len, uint64_t now);
qm_utp_socket* qm_utp_accept(qm_utp* ctx);

size_t qm_utp_write(qm_utp_socket* s, const uint8_t* data, size_t len, uint64_t now);
size_t qm_utp_read(qm_utp_socket* s, uint8_t* buf, size_t cap, uint64_t now);
uint64_t qm_utp_readable(const qm_utp_socket* s);
uint64_t qm_utp_writable(const qm_utp_socket* s);

enum qm_utp_state : uint32_t {
  QM_UTP_CONNECTING = 0,
  QM_UTP_CONNECTED = 1,
  QM_UTP_PEER_FINISHED = 2,  // the peer sent its FIN; what it sent before can still be read
  QM_UTP_FAILED = 3,
  QM_UTP_NO_CONNECTION = 4,  // no socket
};
uint32_t qm_utp_get_state(const qm_utp_socket* s);
const qm_peer_address* qm_utp_remote(const qm_utp_socket* s);
int64_t qm_utp_route(const qm_utp_socket* s);

// The handle must not be used afterwards.
int qm_utp_close(qm_utp_socket* s, uint64_t now);
// Runs every timer; returns nanoseconds until the next call is wanted.
uint64_t qm_utp_tick(qm_utp* ctx, uint64_t now);

uint64_t qm_utp_connections(const qm_utp* ctx);
uint64_t qm_utp_memory(const qm_utp* ctx);
