// uTP context and connections: lifecycle, datagram input, application calls and timers.
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>

#include "torrent/utp/utp_internal.h"

using namespace qm::utp;

namespace {

constexpr uint64_t kResetSpacing = 7812500;  // one RESET token per 7.8125 ms
constexpr uint32_t kResetBurst = 64;
// Counted from the last packet received. Keep-alives after 29 s without sending leave room for
// about four of them before a quiet but living peer would be given up.
constexpr uint64_t kIdle = 120 * kSec;
constexpr uint64_t kKeepAlive = 29 * kSec;
constexpr uint64_t kTickIdle = 500 * kMs;

int default_random(void*, uint8_t* out, size_t len) {
  return RAND_bytes(out, static_cast<int>(len)) == 1;
}

// Reads the two random bytes high byte first; on failure `out` stays untouched, so callers must
// test the result before using it.
bool random16(qm_utp* ctx, uint16_t* out) {
  uint8_t b[2];
  if (!ctx->random_cb(ctx->random_user, b, sizeof b)) return false;
  *out = static_cast<uint16_t>(b[0] << 8 | b[1]);
  return true;
}

// A connection matches by address and id; RESETs (and the id search of connect) match
// either of our ids.
qm_utp_socket* find(qm_utp* ctx, const qm_peer_address* from, uint16_t id, bool either) {
  for (uint64_t i = 0; i < ctx->socket_count; ++i) {
    qm_utp_socket* s = ctx->sockets[i];
    if (!same_address(&s->remote, from)) continue;
    if (s->recv_id == id || (either && s->send_id == id)) return s;
  }
  return nullptr;
}

// Allocates a zeroed connection and appends it to ctx->sockets. The caller still has to set ids,
// sequence numbers and, for an accepted one, the state. Null when the table is full or memory runs
// out.
qm_utp_socket* new_socket(qm_utp* ctx, uint32_t route, const qm_peer_address* to,
                          uint64_t now) {
  if (ctx->socket_count >= kMaxSockets) return nullptr;
  auto* s = static_cast<qm_utp_socket*>(calloc(1, sizeof(qm_utp_socket)));
  if (!s) return nullptr;
  s->ctx = ctx;
  s->route = route;
  s->remote = *to;
  // The length comes from the caller; clamping it keeps later uses of the address inside the
  // array.
  if (s->remote.addr_len > sizeof s->remote.addr) s->remote.addr_len = sizeof s->remote.addr;
  s->cwnd = 2 * kMinCwnd;
  s->ssthresh = kMaxCwnd;
  s->slow_start = 1;
  s->rto = kSec;
  s->peer_window = kMinCwnd;
  s->last_send_at = s->last_recv_at = now;
  ctx->sockets[ctx->socket_count++] = s;
  ctx->memory += sizeof(qm_utp_socket);
  return s;
}

void leave_accept_queue(qm_utp_socket* s) {
  if (!s->in_accept_queue) return;
  qm_utp* ctx = s->ctx;
  for (uint64_t i = 0; i < ctx->accept_count; ++i) {
    if (ctx->accept_queue[i] != s) continue;
    // Shifting rather than swapping keeps arrival order, since qm_utp_accept takes from the front.
    memmove(&ctx->accept_queue[i], &ctx->accept_queue[i + 1],
            (ctx->accept_count - i - 1) * sizeof(qm_utp_socket*));
    ctx->accept_count -= 1;
    break;
  }
  s->in_accept_queue = 0;
}

// Unlinks the connection from both the accept queue and the socket table before freeing it, so
// neither keeps a dangling pointer, and gives back what it added to ctx->memory.
void free_socket(qm_utp_socket* s) {
  qm_utp* ctx = s->ctx;
  leave_accept_queue(s);
  for (uint64_t i = 0; i < ctx->socket_count; ++i) {
    if (ctx->sockets[i] != s) continue;
    // The last entry fills the hole, so order is not kept and a loop over the table must look at
    // the same index again after a free.
    ctx->sockets[i] = ctx->sockets[--ctx->socket_count];
    break;
  }
  discard_received(s);
  if (s->ooo) {
    free(s->ooo);
    ctx->memory -= kOooSlots * sizeof(ooo_packet*);
  }
  if (s->send_buf) ctx->memory -= s->send_cap;
  if (s->recv_buf) ctx->memory -= s->recv_cap;
  free(s->send_buf);
  free(s->recv_buf);
  free(s);
  ctx->memory -= sizeof(qm_utp_socket);
}

// Builds a bare header without a connection. Numbers are big-endian, and `now` is in nanoseconds
// while the wire timestamp is in microseconds. The extension, delay and window fields stay zero.
void put_reset(uint8_t* b, uint16_t id, uint16_t seq, uint16_t ack, uint64_t now) {
  auto ts = static_cast<uint32_t>(now / 1000);
  memset(b, 0, kHeader);
  b[0] = kReset << 4 | 1;
  b[2] = static_cast<uint8_t>(id >> 8);
  b[3] = static_cast<uint8_t>(id);
  b[4] = static_cast<uint8_t>(ts >> 24);
  b[5] = static_cast<uint8_t>(ts >> 16);
  b[6] = static_cast<uint8_t>(ts >> 8);
  b[7] = static_cast<uint8_t>(ts);
  b[16] = static_cast<uint8_t>(seq >> 8);
  b[17] = static_cast<uint8_t>(seq);
  b[18] = static_cast<uint8_t>(ack >> 8);
  b[19] = static_cast<uint8_t>(ack);
}

// Answers a stray packet, limited by a token bucket so that a flood of junk cannot turn us
// into a reflector.
void send_reset(qm_utp* ctx, uint32_t route, const qm_peer_address* to, const parsed& p,
                uint64_t now) {
  uint64_t d = now > ctx->reset_refill_at ? now - ctx->reset_refill_at : 0;
  // Below one spacing the refill time is left alone, so short gaps add up to a token instead of
  // being lost.
  if (d < kResetSpacing) {
    if (ctx->reset_tokens == 0) return;
  } else {
    // After 20 ms, 20 / 7.8125 gives 2 tokens; after 500 ms all 64 are back. This branch adds at
    // least one token, so the decrement below cannot wrap.
    uint64_t refill = d >= 500 * kMs ? kResetBurst : ctx->reset_tokens + d / kResetSpacing;
    ctx->reset_tokens = static_cast<uint32_t>(refill > kResetBurst ? kResetBurst : refill);
    ctx->reset_refill_at = now;
  }
  ctx->reset_tokens -= 1;
  uint8_t b[kHeader];
  // Echoes the stray packet's own id, which its sender may know as either of its two ids, and
  // acknowledges its sequence number.
  put_reset(b, p.conn_id, ctx->reset_seq++, p.seq, now);
  ctx->send_cb(ctx->user, route, to, b, sizeof b);
}

void on_syn(qm_utp* ctx, uint32_t route, const qm_peer_address* from, const parsed& p,
            uint64_t now) {
  // A SYN carries the id its sender receives on; we receive on the next one. For id 100 we get
  // recv_id 101 and send_id 100, the mirror of what qm_utp_connect sets up; 65535 wraps to 0.
  auto want = static_cast<uint16_t>(p.conn_id + 1);
  if (qm_utp_socket* s = find(ctx, from, want, false)) {
    // The same SYN again means our answer may have been lost, so it is repeated. A different SYN
    // on a live id is dropped without touching the connection.
    if (!s->outgoing && p.seq == s->syn_seq && s->state != QM_UTP_FAILED && !s->closed) {
      s->last_recv_at = now;
      send_state(s, now);
    }
    return;
  }
  uint16_t isn = 0;
  qm_utp_socket* s = nullptr;
  if (ctx->accept_incoming && ctx->accept_count < kMaxSockets && random16(ctx, &isn))
    s = new_socket(ctx, route, from, now);
  if (!s) {
    send_reset(ctx, route, from, p, now);
    return;
  }
  s->recv_id = want;
  s->send_id = p.conn_id;
  s->ack_nr = s->syn_seq = p.seq;
  s->state = QM_UTP_CONNECTED;
  s->seq_nr = isn;
  // Nothing is in flight yet: the answer does not use up `isn`, which remains the next number to
  // send.
  s->acked = s->loss_seq = static_cast<uint16_t>(isn - 1);
  // Unsigned subtraction survives the wrap of the 32-bit microsecond clock, and the two clocks
  // need not agree.
  s->reply_micro = static_cast<int32_t>(static_cast<uint32_t>(now / 1000) - p.timestamp);
  s->peer_window = p.window;
  s->in_accept_queue = 1;
  ctx->accept_queue[ctx->accept_count++] = s;
  send_state(s, now);
}

}  // namespace

qm_utp* qm_utp_create(qm_utp_send_fn send_cb, void* user, uint8_t accept_incoming) {
  if (!send_cb) return nullptr;
  auto* ctx = static_cast<qm_utp*>(calloc(1, sizeof(qm_utp)));
  if (!ctx) return nullptr;
  ctx->send_cb = send_cb;
  ctx->user = user;
  ctx->accept_incoming = accept_incoming ? 1 : 0;
  ctx->reset_tokens = kResetBurst;
  ctx->random_cb = default_random;
  ctx->memory = sizeof(qm_utp);
  uint8_t b[2];
  // A failed draw is not fatal here: reset_seq then just starts at 0.
  if (default_random(nullptr, b, sizeof b)) ctx->reset_seq = static_cast<uint16_t>(b[0] << 8 | b[1]);
  return ctx;
}

// Frees the connections without sending FIN or RESET; every socket pointer handed out becomes
// invalid.
void qm_utp_destroy(qm_utp* ctx) {
  if (!ctx) return;
  while (ctx->socket_count > 0) free_socket(ctx->sockets[ctx->socket_count - 1]);
  free(ctx);
}

void qm_utp_set_random(qm_utp* ctx, qm_utp_random_fn fn, void* user) {
  if (!ctx) return;
  ctx->random_cb = fn ? fn : default_random;
  ctx->random_user = fn ? user : nullptr;
}

qm_utp_socket* qm_utp_connect(qm_utp* ctx, uint32_t route, const qm_peer_address* to,
                              uint64_t now) {
  if (!ctx || !to) return nullptr;
  uint16_t id = 0, isn = 0;
  bool free_id = false;
  for (int draw = 0; draw < 32 && !free_id; ++draw) {
    if (!random16(ctx, &id)) return nullptr;
    // Both ids of the new pair must be unused in either direction with this peer, or an incoming
    // packet or RESET could match two connections.
    free_id = !find(ctx, to, id, true) && !find(ctx, to, static_cast<uint16_t>(id + 1), true);
  }
  if (!free_id || !random16(ctx, &isn)) return nullptr;
  qm_utp_socket* s = new_socket(ctx, route, to, now);
  if (!s) return nullptr;
  s->recv_id = id;
  s->send_id = static_cast<uint16_t>(id + 1);
  s->outgoing = 1;
  s->syn_seq = isn;
  // The SYN itself takes number `isn`, so exactly one packet is outstanding until it is
  // acknowledged.
  s->seq_nr = static_cast<uint16_t>(isn + 1);
  s->acked = s->loss_seq = static_cast<uint16_t>(isn - 1);
  packet& syn = record(s, isn);
  syn = {};
  syn.type = kSyn;
  send_record(s, isn, now);
  return s;
}

// True means the datagram was taken as uTP, even if it was malformed or matched no connection;
// false leaves it to the caller.
bool qm_utp_input(qm_utp* ctx, uint32_t route, const qm_peer_address* from, const uint8_t* data,
                  size_t len, uint64_t now) {
  if (!ctx || !from || !data) return false;
  parsed p;
  if (!parse(data, len, &p)) return false;
  if (p.malformed) return true;
  if (p.type == kSyn) {
    on_syn(ctx, route, from, p, now);
    return true;
  }
  qm_utp_socket* s = find(ctx, from, p.conn_id, p.type == kReset);
  if (!s) {
    // A RESET is never answered with a RESET, or two endpoints could keep bouncing them.
    if (p.type != kReset) send_reset(ctx, route, from, p, now);
    return true;
  }
  if (s->state == QM_UTP_FAILED) return true;
  if (p.type == kReset) {
    // Our SYN goes out with recv_id, so a genuine refusal echoes that id; while connecting, a
    // RESET with the other id is ignored.
    if (s->state != QM_UTP_CONNECTING || p.conn_id == s->recv_id) fail(s);
    return true;
  }
  if (s->state == QM_UTP_CONNECTING) {
    if (p.ack != s->syn_seq) return true;
    s->state = QM_UTP_CONNECTED;
    // The peer's first data packet will carry the number seen here: with p.seq 500, ack_nr becomes
    // 499 and 500 is expected next.
    s->ack_nr = static_cast<uint16_t>(p.seq - 1);
  }
  s->last_recv_at = now;
  s->got_reply = 1;
  s->reply_micro = static_cast<int32_t>(static_cast<uint32_t>(now / 1000) - p.timestamp);
  s->peer_window = p.window;
  if (p.window == 0) s->timeouts = 0;
  // Acknowledgements are handled before flush, so that space they free can be used at once; a
  // separate STATE goes out only if an ack is still due afterwards.
  on_ack(s, p.ack, p.sack, p.sack_len, p.type == kState, p.ts_diff, now);
  if (p.type == kData || p.type == kFin) receive(s, p.type, p.seq, p.payload, p.payload_len, now);
  flush(s, now);
  if (s->ack_due) send_state(s, now);
  return true;
}

// The connection stays in the context's table; the caller ends it with qm_utp_close.
qm_utp_socket* qm_utp_accept(qm_utp* ctx) {
  if (!ctx || ctx->accept_count == 0) return nullptr;
  qm_utp_socket* s = ctx->accept_queue[0];
  leave_accept_queue(s);
  return s;
}

size_t qm_utp_write(qm_utp_socket* s, const uint8_t* data, size_t len, uint64_t now) {
  if (!s || !data || s->closed || s->state >= QM_UTP_PEER_FINISHED) return 0;
  // send_acked and send_end are running stream offsets, so their difference is what is still held:
  // 1000 and 5000 leave kMaxBuffer - 4000. A longer write is cut short, and the caller must offer
  // the rest again.
  uint64_t room = kMaxBuffer - (s->send_end - s->send_acked);
  uint64_t n = len < room ? len : room;
  if (n == 0) return 0;
  if (!grow_ring(s->ctx, &s->send_buf, &s->send_cap, s->send_end + n - s->send_acked,
                 s->send_acked, s->send_end))
    return 0;
  ring_copy_in(s->send_buf, s->send_cap, s->send_end, data, static_cast<size_t>(n));
  s->send_end += n;
  flush(s, now);
  return static_cast<size_t>(n);
}

size_t qm_utp_read(qm_utp_socket* s, uint8_t* buf, size_t cap, uint64_t now) {
  if (!s || s->closed) return 0;
  uint64_t n = buffered_in_order(s);
  if (n > cap) n = cap;
  if (n > 0 && buf) {
    ring_copy_out(s->recv_buf, s->recv_cap, s->recv_read, buf, static_cast<size_t>(n));
    s->recv_read += n;
  } else {
    n = 0;
  }
  // Reading made room, so packets held out of order may now move into the buffer. Their bytes are
  // not in `n`; they wait for the next read.
  if (s->ooo_count > 0) {
    uint16_t before = s->ack_nr;
    drain(s);
    if (s->ack_nr != before) s->ack_due = 1;
  }
  if (s->state == QM_UTP_CONNECTED || s->state == QM_UTP_PEER_FINISHED) {
    uint32_t c = receive_window(s), w = s->advertised;
    // Announces a larger window only when it matters: grown by at least 262144 bytes, or risen
    // from below 2360 to 2360 or more. From 1000 to 3000 is sent, from 100000 to 200000 is not.
    // Testing c > w first keeps the subtraction from wrapping.
    if (s->ack_due || (c > w && (c - w > 262143 || (w <= 2359 && c >= 2360)))) send_state(s, now);
  }
  s->ack_due = 0;
  return static_cast<size_t>(n);
}

uint64_t qm_utp_readable(const qm_utp_socket* s) {
  return !s || s->closed ? 0 : buffered_in_order(s);
}

uint64_t qm_utp_writable(const qm_utp_socket* s) {
  if (!s || s->closed || s->state >= QM_UTP_PEER_FINISHED) return 0;
  return kMaxBuffer - (s->send_end - s->send_acked);
}

uint32_t qm_utp_get_state(const qm_utp_socket* s) { return s ? s->state : QM_UTP_NO_CONNECTION; }
const qm_peer_address* qm_utp_remote(const qm_utp_socket* s) { return s ? &s->remote : nullptr; }
int64_t qm_utp_route(const qm_utp_socket* s) { return s ? static_cast<int64_t>(s->route) : -1; }

// The caller must not use `s` afterwards: it is freed here, or by a later qm_utp_tick once the FIN
// has been sent and nothing is in flight.
int qm_utp_close(qm_utp_socket* s, uint64_t now) {
  if (!s) return 0;
  s->closed = 1;
  leave_accept_queue(s);
  discard_received(s);
  if (s->state >= QM_UTP_FAILED) {
    free_socket(s);
    return 0;
  }
  if (s->got_reply || (s->outgoing && s->send_end > 0)) {
    s->fin_pending = 1;
    return flush(s, now);
  }
  // Nothing was ever exchanged: tell the peer to forget the connection.
  uint8_t b[kHeader + 2 + 32];
  size_t n = header(s, kReset, s->seq_nr, now, b);
  s->ctx->send_cb(s->ctx->user, s->route, &s->remote, b, n);
  free_socket(s);
  return 0;
}

// Runs the due timers of each connection and returns how many nanoseconds may pass before the next
// call: at most 500 ms, 0 for at once. With the last send 28.9 s ago, the keep-alive makes it 100
// ms.
uint64_t qm_utp_tick(qm_utp* ctx, uint64_t now) {
  if (!ctx) return kTickIdle;
  uint64_t wake = now + kTickIdle;
  auto earlier = [&](uint64_t t) {
    // Zero marks a timer that is not set.
    if (t && t < wake) wake = t;
  };
  for (uint64_t i = 0; i < ctx->socket_count;) {
    qm_utp_socket* s = ctx->sockets[i];
    bool fin_done = s->fin_sent && in_flight_packets(s) == 0;
    if (s->closed && (s->state >= QM_UTP_FAILED || fin_done)) {
      free_socket(s);  // the last connection moves into slot i
      continue;
    }
    ++i;
    if (s->state >= QM_UTP_FAILED) continue;
    if (s->rto_at && s->rto_at <= now) {
      on_timeout(s, now);
      // The timeout may have failed the connection, which must then send nothing more.
      if (s->state >= QM_UTP_FAILED) continue;
    }
    if (now >= s->last_recv_at + kIdle) {
      fail(s);
      continue;
    }
    if (s->ack_at && s->ack_at <= now)
      send_state(s, now);
    else if (s->state != QM_UTP_CONNECTING && now >= s->last_send_at + kKeepAlive)
      send_state(s, now);
    flush(s, now);
    if (s->ack_due) send_state(s, now);
    earlier(s->ack_at);
    earlier(s->rto_at);
    if (s->state != QM_UTP_CONNECTING) earlier(s->last_send_at + kKeepAlive);
    earlier(s->last_recv_at + kIdle);
    // Already finished, but this pass is beyond the check that frees it, so the next tick is asked
    // for immediately.
    if (s->closed && s->fin_sent && in_flight_packets(s) == 0) wake = now;
  }
  return wake > now ? wake - now : 0;
}

uint64_t qm_utp_connections(const qm_utp* ctx) { return ctx ? ctx->socket_count : 0; }
uint64_t qm_utp_memory(const qm_utp* ctx) { return ctx ? ctx->memory : 0; }
