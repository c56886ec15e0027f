// uTP records and the operations shared by the files of the uTP module. Not for other modules;
// tests read the records to check window and timer state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "torrent/utp/utp.h"

namespace qm::utp {

constexpr uint8_t kData = 0, kFin = 1, kState = 2, kReset = 3, kSyn = 4;
constexpr size_t kHeader = 20;
constexpr uint32_t kMaxPayload = 1180;
constexpr uint64_t kMaxBuffer = 1048576;  // send and receive bound
constexpr uint64_t kMinRing = 16384;
constexpr uint32_t kMaxSockets = 256;
constexpr uint32_t kRecords = 2048;
constexpr uint32_t kMaxInFlight = 2046;
constexpr uint32_t kOooSlots = 1024;
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kSec = 1000 * kMs;
constexpr uint64_t kMaxRto = 60 * kSec;
constexpr uint64_t kMinCwnd = 1180, kMaxCwnd = 1048576;

struct packet {
  uint64_t offset;
  uint64_t sent_at;
  uint32_t length;
  uint8_t type;
  uint8_t transmissions;
  uint8_t sacked;
  uint8_t need_resend;
  uint8_t fast_resent;
  uint8_t counted;
};

struct ooo_packet {
  uint16_t seq;
  uint8_t fin;
  uint32_t length;
  uint8_t* payload;  // null when the connection was closed
};

}  // namespace qm::utp

struct qm_utp_socket {
  qm_utp* ctx;
  uint32_t route;
  qm_peer_address remote;
  qm_utp_state state;
  uint8_t outgoing, closed, fin_pending, fin_sent, fin_received, in_accept_queue;
  uint8_t window_limited, ack_due, slow_start, got_reply;
  uint16_t recv_id, send_id, seq_nr, acked, ack_nr, syn_seq, fin_seq, loss_seq;
  uint8_t* send_buf;
  uint64_t send_cap, send_end, send_next, send_acked;
  qm::utp::packet packets[qm::utp::kRecords];
  uint32_t in_flight, peer_window, resend_count, dup_acks, timeouts, backoff;
  uint64_t cwnd, ssthresh;
  uint64_t rtt, rtt_var;
  uint8_t rtt_valid;
  uint64_t rto, rto_at;
  int32_t base_delays[3];
  uint32_t base_count;
  uint64_t base_slot_at;
  uint8_t* recv_buf;
  uint64_t recv_cap, recv_read, recv_end;
  qm::utp::ooo_packet** ooo;
  uint32_t ooo_count;
  uint64_t ooo_bytes;
  int32_t reply_micro;
  uint32_t delayed_acks, advertised;
  uint64_t ack_at, last_recv_at, last_send_at;
};

struct qm_utp {
  qm_utp_send_fn send_cb;
  void* user;
  uint8_t accept_incoming;
  qm_utp_socket* sockets[qm::utp::kMaxSockets];
  uint64_t socket_count;
  qm_utp_socket* accept_queue[qm::utp::kMaxSockets];
  uint64_t accept_count;
  uint32_t reset_tokens;
  uint64_t reset_refill_at;
  uint16_t reset_seq;
  uint64_t memory;
  qm_utp_random_fn random_cb;
  void* random_user;
};

namespace qm::utp {

// Packets counted from acked + 1 up to seq_nr - 1.
inline uint16_t in_flight_packets(const qm_utp_socket* s) {
  return static_cast<uint16_t>(s->seq_nr - s->acked - 1);
}
inline packet& record(qm_utp_socket* s, uint16_t seq) { return s->packets[seq % kRecords]; }
inline uint64_t rto_deadline(const qm_utp_socket* s, uint64_t now) {
  uint64_t span = s->backoff >= 16 ? kMaxRto : s->rto << s->backoff;
  return now + (span < kMaxRto ? span : kMaxRto);
}
inline uint64_t buffered_in_order(const qm_utp_socket* s) { return s->recv_end - s->recv_read; }

// utp_wire.cpp
struct parsed {
  uint8_t type;
  uint16_t conn_id, seq, ack;
  uint32_t timestamp, ts_diff, window;
  const uint8_t* sack;  // last selective-ack body with a non-zero length, or null
  size_t sack_len;
  const uint8_t* payload;
  size_t payload_len;
  bool malformed;
};
// False when the datagram is not uTP at all.
bool parse(const uint8_t* d, size_t len, parsed* out);
uint32_t receive_window(const qm_utp_socket* s);
// Writes a header (and a selective ack when out-of-order data is queued) into out, which
// must hold kHeader + 2 + 32 bytes; returns the length written.
size_t header(qm_utp_socket* s, uint8_t type, uint16_t seq, uint64_t now, uint8_t* out);
bool same_address(const qm_peer_address* a, const qm_peer_address* b);

// utp_send.cpp
void send_record(qm_utp_socket* s, uint16_t seq, uint64_t now);
void send_state(qm_utp_socket* s, uint64_t now);
int flush(qm_utp_socket* s, uint64_t now);
void on_ack(qm_utp_socket* s, uint16_t ack, const uint8_t* sack, size_t sack_len,
            bool is_state, uint32_t ts_diff, uint64_t now);
void on_timeout(qm_utp_socket* s, uint64_t now);
void fail(qm_utp_socket* s);

// utp_recv.cpp
void receive(qm_utp_socket* s, uint8_t type, uint16_t seq, const uint8_t* payload, size_t len,
             uint64_t now);
void drain(qm_utp_socket* s);
void discard_received(qm_utp_socket* s);
// Grows a ring to hold `need` bytes, keeping bytes at their stream positions for offsets in
// [from, to). False when memory runs out.
bool grow_ring(qm_utp* ctx, uint8_t** buf, uint64_t* cap, uint64_t need, uint64_t from,
               uint64_t to);
void ring_copy_in(uint8_t* buf, uint64_t cap, uint64_t offset, const uint8_t* src, size_t n);
void ring_copy_out(const uint8_t* buf, uint64_t cap, uint64_t offset, uint8_t* dst, size_t n);

}  // namespace qm::utp
