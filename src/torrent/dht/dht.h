// A mainline DHT node (KRPC over UDP, IPv6 extension, read-only flag, "want" lists). It owns no
// socket, thread or clock: the caller hands it every received datagram that starts with 'd',
// ticks it on every pass of its loop and passes the monotonic time (ns) with every call; the
// node sends through `send` and reports peers found by its lookups through `peers`.
//
// The caller must pass whole datagrams: read them into a buffer of at least
// qm_dht_max_datagram + 1 bytes (or with MSG_TRUNC) so that a truncated datagram is never handed
// over as if it were complete.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "torrent/net/peer_address.h"

// Largest datagram the node takes; longer ones are counted as dropped.
constexpr size_t qm_dht_max_datagram = 4096;

struct qm_dht;

typedef void (*qm_dht_send_fn)(void* user, const qm_peer_address* to, const uint8_t* data,
                               size_t length);
// At most 32 peers per call; `target` is the 20-byte info hash of the lookup.
typedef void (*qm_dht_peers_fn)(void* user, const uint8_t* target, const qm_peer_address* peers,
                                size_t count);

struct qm_dht_config {
  uint8_t read_only;       // 1: queries we send carry "ro"; queries we receive are dropped
  uint8_t ipv4;            // IPv4 in use
  uint8_t ipv6;            // IPv6 in use
  const uint8_t* node_id;  // 20 bytes, or null for a random id
  qm_dht_send_fn send;
  qm_dht_peers_fn peers;   // null: found peers are not reported
  void* user;
};

struct qm_dht_stats {
  uint32_t good_v4;
  uint32_t good_v6;
  uint32_t lookups_running;
  uint32_t lookups_done;
  uint64_t queries_sent;
  uint64_t responses;
  uint64_t errors;
  uint64_t timeouts;
  uint64_t replies;
  uint64_t dropped;
  uint64_t peers_found;
};

qm_dht* qm_dht_create(const qm_dht_config* config);
void qm_dht_destroy(qm_dht* dht);
// 0 when the datagram is not for the DHT (null, empty, first byte not 'd'); 1 when it was
// handled or dropped.
bool qm_dht_input(qm_dht* dht, const qm_peer_address* sender, const uint8_t* data, size_t length,
                  uint64_t now);
void qm_dht_tick(qm_dht* dht, uint64_t now);
// A bootstrap contact: asks it for nodes near our own id; it enters the table only by answering.
void qm_dht_add_node(qm_dht* dht, const qm_peer_address* address, uint64_t now);
// Starts (or restarts) a lookup for `info_hash`; announces `port` at its end unless both the
// port and the implied-port flag are 0.
void qm_dht_search(qm_dht* dht, const uint8_t* info_hash, uint16_t port, uint8_t implied_port,
                   uint64_t now);
void qm_dht_stats_get(const qm_dht* dht, qm_dht_stats* out);
// Node lists: records of type (4 or 6), 20-byte id, address, big-endian port.
size_t qm_dht_save_nodes(const qm_dht* dht, uint8_t* out, size_t capacity);
size_t qm_dht_load_nodes(qm_dht* dht, const uint8_t* list, size_t length, uint64_t now);
// -1 when `a` is closer to `target` than `b`, 1 when farther, 0 when a and b are equal.
int qm_dht_xor_cmp(const uint8_t* target, const uint8_t* a, const uint8_t* b);
// Leading bits `ours` and `other` share (0..159), -1 when they are equal.
int qm_dht_bucket_index(const uint8_t* ours, const uint8_t* other);
