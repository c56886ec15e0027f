// uTP receiving side: in-order delivery, the out-of-order queue and delayed acks.
#include <stdlib.h>
#include <string.h>

#include "torrent/utp/utp_internal.h"

namespace qm::utp {
namespace {

// Gives back one queued packet together with its share of ooo_count, ooo_bytes and the context's
// memory total. The payload shares the record's allocation, so one free is enough. A null payload
// means only the record was charged to memory, although length still counts in ooo_bytes.
void free_ooo(qm_utp_socket* s, uint32_t slot) {
  ooo_packet* p = s->ooo[slot];
  if (!p) return;
  s->ooo_count -= 1;
  s->ooo_bytes -= p->length;
  s->ctx->memory -= sizeof(ooo_packet) + (p->payload ? p->length : 0);
  free(p);
  s->ooo[slot] = nullptr;
}

void discard_ooo(qm_utp_socket* s) {
  if (!s->ooo) return;
  for (uint32_t i = 0; i < kOooSlots && s->ooo_count > 0; ++i) free_ooo(s, i);
}

// Every byte held for the application, queued out-of-order ones included, counts against
// the advertised bound; a closed connection keeps nothing.
bool fits(uint64_t len, uint64_t held) {
  return len + held <= kMaxBuffer;
}

// Returns false without moving ack_nr when the bytes don't fit or memory runs out, so the packet
// stays unacknowledged and the peer has to send it again. also_held is the part of ooo_bytes that
// belongs to this same packet, which would otherwise be counted twice.
bool deliver(qm_utp_socket* s, bool fin, uint16_t seq, const uint8_t* payload, size_t len,
             uint64_t also_held) {
  if (fin) {
    s->fin_received = 1;
    s->ack_nr = static_cast<uint16_t>(s->ack_nr + 1);
    s->fin_seq = seq;
    if (s->state == QM_UTP_CONNECTED) s->state = QM_UTP_PEER_FINISHED;
    // Nothing can follow the FIN in the stream, so whatever is still queued is dropped.
    discard_ooo(s);
    return true;
  }
  if (!s->closed && len > 0) {
    uint64_t held = buffered_in_order(s) + s->ooo_bytes - also_held;
    if (!fits(len, held)) return false;
    if (!grow_ring(s->ctx, &s->recv_buf, &s->recv_cap, buffered_in_order(s) + len, s->recv_read,
                   s->recv_end))
      return false;
    ring_copy_in(s->recv_buf, s->recv_cap, s->recv_end, payload, len);
    s->recv_end += len;
  }
  s->ack_nr = static_cast<uint16_t>(s->ack_nr + 1);
  return true;
}

}  // namespace

// Moves queued packets into the ring for as long as the next expected sequence number is present.
// If deliver refuses one, it stays queued for a later call.
void drain(qm_utp_socket* s) {
  if (!s->ooo) return;
  while (s->ooo_count > 0) {
    auto q = static_cast<uint16_t>(s->ack_nr + 1);
    uint32_t slot = q % kOooSlots;
    ooo_packet* p = s->ooo[slot];
    if (!p || p->seq != q) return;
    // The packet's own bytes are already counted in ooo_bytes.
    if (!deliver(s, p->fin, p->seq, p->payload, p->payload ? p->length : 0, p->length)) return;
    // Delivering a FIN has already emptied the queue and freed p, so the slot is compared again to
    // avoid a second free.
    if (s->ooo && s->ooo[slot] == p) free_ooo(s, slot);
    if (s->fin_received) return;
  }
}

void discard_received(qm_utp_socket* s) {
  s->recv_read = s->recv_end;
  discard_ooo(s);
}

void receive(qm_utp_socket* s, uint8_t type, uint16_t seq, const uint8_t* payload, size_t len,
             uint64_t now) {
  if (s->fin_received) {
    s->ack_due = 1;
    return;
  }
  // The signed 16-bit difference survives wraparound: with ack_nr 65535, seq 0 gives 1, the next
  // packet in order.
  auto d = static_cast<int16_t>(seq - s->ack_nr);
  bool fin = type == kFin;
  if (fin) len = 0;
  if (d <= 0) {
    s->ack_due = 1;
    return;
  }
  if (d == 1) {
    if (deliver(s, fin, seq, payload, len, 0)) {
      drain(s);
      // With no gap left, the first packet only arms a 1 ms timer and the second asks for an ack
      // at once. Gaps, duplicates, a FIN and refused data are acked without this delay.
      if (!fin && s->ooo_count == 0 && !s->fin_received) {
        s->delayed_acks += 1;
        if (s->delayed_acks == 1) {
          if (!s->ack_at) s->ack_at = now + kMs;
          return;
        }
      }
    }
    s->ack_due = 1;
    return;
  }
  s->ack_due = 1;
  // Accepting at most 1024 ahead keeps two wanted packets from sharing a slot.
  if (d > static_cast<int16_t>(kOooSlots)) return;
  uint32_t slot = seq % kOooSlots;
  if (s->ooo && s->ooo[slot] && s->ooo[slot]->seq == seq) return;
  uint64_t held = s->closed ? 0 : buffered_in_order(s) + s->ooo_bytes;
  if (!fits(len, held)) return;
  if (!s->ooo) {
    s->ooo = static_cast<ooo_packet**>(calloc(kOooSlots, sizeof(ooo_packet*)));
    if (!s->ooo) return;
    s->ctx->memory += kOooSlots * sizeof(ooo_packet*);
  }
  free_ooo(s, slot);
  size_t keep = s->closed ? 0 : len;
  auto* p = static_cast<ooo_packet*>(malloc(sizeof(ooo_packet) + keep));
  if (!p) return;
  p->seq = seq;
  p->fin = fin;
  p->length = static_cast<uint32_t>(len);
  p->payload = keep ? reinterpret_cast<uint8_t*>(p + 1) : nullptr;
  if (keep) memcpy(p->payload, payload, keep);
  s->ooo[slot] = p;
  s->ooo_count += 1;
  // Adds len even when a closed connection stores no payload, because free_ooo later subtracts the
  // same length.
  s->ooo_bytes += len;
  s->ctx->memory += sizeof(ooo_packet) + keep;
}

}  // namespace qm::utp
