// uTP wire format: header and selective-ack extension, address matching, byte rings.
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "torrent/utp/utp_internal.h"

namespace qm::utp {
namespace {

// Turns packets into fields and back, and moves stream bytes through ring buffers. parse fills a
// parsed whose sack and payload pointers point into the datagram, so the datagram must outlive
// them. header goes the other way, taking the window from receive_window and building the
// selective ack from the out-of-order slots. The ring helpers address bytes by stream offset, and
// grow_ring keeps those offsets valid when it moves live bytes to a larger buffer.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

sa_family_t family(const qm_peer_address* a) {
  if (a->addr_len < sizeof(sa_family_t)) return AF_UNSPEC;
  sa_family_t f;
  memcpy(&f, a->addr, sizeof f);
  return f;
}

}  // namespace

// Returns false for a short datagram, a version other than 1 or a type above 4. A broken extension
// chain still returns true, but with malformed set and the payload fields not filled in.
bool parse(const uint8_t* d, size_t len, parsed* out) {
  if (len < kHeader || (d[0] & 0x0f) != 1 || d[0] >= 0x50) return false;
  *out = {};
  out->type = d[0] >> 4;
  out->conn_id = get16(d + 2);
  out->timestamp = get32(d + 4);
  out->ts_diff = get32(d + 8);
  out->window = get32(d + 12);
  out->seq = get16(d + 16);
  out->ack = get16(d + 18);
  uint8_t next = d[1];
  size_t off = kHeader;
  for (int count = 0; next != 0; ++count) {
    // Each extension holds the type of the following one, its body length and its body. Both
    // bounds are checked before anything is read, and a chain of more than 32 extensions counts as
    // malformed.
    if (count == 32 || off + 2 > len || off + 2 + d[off + 1] > len) {
      out->malformed = true;
      return true;
    }
    uint8_t body_len = d[off + 1];
    if (next == 1 && body_len > 0) {
      out->sack = d + off + 2;
      out->sack_len = body_len;
    }
    next = d[off];
    off += 2 + body_len;
  }
  out->payload = d + off;
  out->payload_len = len - off;
  return true;
}

uint32_t receive_window(const qm_utp_socket* s) {
  if (s->closed) return kMaxBuffer;
  // Out-of-order bytes take up window as well as those waiting to be read. The clamp to 0 keeps
  // the subtraction from wrapping.
  uint64_t held = buffered_in_order(s) + s->ooo_bytes;
  return held >= kMaxBuffer ? 0 : static_cast<uint32_t>(kMaxBuffer - held);
}

// The caller's buffer must have room for the fixed header plus 34 bytes, the longest selective
// ack.
size_t header(qm_utp_socket* s, uint8_t type, uint16_t seq, uint64_t now, uint8_t* out) {
  uint32_t window = receive_window(s);
  s->advertised = window;
  out[0] = static_cast<uint8_t>(type << 4 | 1);
  out[1] = 0;
  put16(out + 2, type == kSyn ? s->recv_id : s->send_id);
  put32(out + 4, static_cast<uint32_t>(now / 1000));
  put32(out + 8, static_cast<uint32_t>(s->reply_micro));
  put32(out + 12, window);
  put16(out + 16, seq);
  put16(out + 18, s->ack_nr);
  if (type == kSyn || s->ooo_count == 0 || !s->ooo) return kHeader;
  uint8_t mask[32] = {};
  size_t last = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    // Bit 0 stands for ack_nr + 2, as ack_nr + 1 is the packet still missing. The cast wraps the
    // sequence: ack_nr 65534 gives 0.
    uint16_t q = static_cast<uint16_t>(s->ack_nr + 2 + i);
    const ooo_packet* p = s->ooo[q % kOooSlots];
    if (p && p->seq == q) {
      mask[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      last = i / 8 + 1;
    }
  }
  if (last == 0) return kHeader;
  // The body is padded to a multiple of 4: last = 5 gives 8.
  size_t body = (last + 3) / 4 * 4;
  out[1] = 1;
  out[20] = 0;
  out[21] = static_cast<uint8_t>(body);
  memcpy(out + 22, mask, body);
  return kHeader + 2 + body;
}

bool same_address(const qm_peer_address* a, const qm_peer_address* b) {
  sa_family_t fa = family(a), fb = family(b);
  if (fa != fb) return false;
  if (fa == AF_INET && a->addr_len >= sizeof(sockaddr_in) && b->addr_len >= sizeof(sockaddr_in)) {
    sockaddr_in x, y;
    memcpy(&x, a->addr, sizeof x);
    memcpy(&y, b->addr, sizeof y);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (fa == AF_INET6 && a->addr_len >= sizeof(sockaddr_in6) &&
      b->addr_len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 x, y;
    memcpy(&x, a->addr, sizeof x);
    memcpy(&y, b->addr, sizeof y);
    return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
           memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  uint32_t la = a->addr_len < 128 ? a->addr_len : 128, lb = b->addr_len < 128 ? b->addr_len : 128;
  return la == lb && memcmp(a->addr, b->addr, la) == 0;
}

void ring_copy_in(uint8_t* buf, uint64_t cap, uint64_t offset, const uint8_t* src, size_t n) {
  // The mask works as a modulo only if cap is a power of two, and n must not exceed cap. With cap
  // 8, offset 14 and n 5, two bytes go to position 6 and three to the start.
  uint64_t at = offset & (cap - 1);
  size_t first = static_cast<size_t>(cap - at < n ? cap - at : n);
  memcpy(buf + at, src, first);
  memcpy(buf, src + first, n - first);
}

void ring_copy_out(const uint8_t* buf, uint64_t cap, uint64_t offset, uint8_t* dst, size_t n) {
  uint64_t at = offset & (cap - 1);
  size_t first = static_cast<size_t>(cap - at < n ? cap - at : n);
  memcpy(dst, buf + at, first);
  memcpy(dst + first, buf, n - first);
}

bool grow_ring(qm_utp* ctx, uint8_t** buf, uint64_t* cap, uint64_t need, uint64_t from,
               uint64_t to) {
  // from and to bound the live bytes as stream offsets. On failure the old ring stays as it was.
  if (*buf && *cap >= need) return true;
  if (need > kMaxBuffer) return false;
  uint64_t next = *cap ? *cap : kMinRing;
  while (next < need) next *= 2;
  auto* fresh = static_cast<uint8_t*>(malloc(next));
  if (!fresh) return false;
  if (*buf) {
    // Live bytes keep their stream offsets, so they move to offset modulo the new size.
    for (uint64_t o = from; o < to;) {
      uint64_t at = o & (*cap - 1);
      uint64_t n = *cap - at < to - o ? *cap - at : to - o;
      ring_copy_in(fresh, next, o, *buf + at, static_cast<size_t>(n));
      o += n;
    }
    free(*buf);
    ctx->memory -= *cap;
  }
  *buf = fresh;
  *cap = next;
  ctx->memory += next;
  return true;
}

}  // namespace qm::utp
