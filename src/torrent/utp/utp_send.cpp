// uTP sending side: packetising, acknowledgements, retransmission and LEDBAT.
#include "torrent/utp/utp_internal.h"

namespace qm::utp {
namespace {

constexpr int64_t kTarget = 100000;  // µs of queuing delay LEDBAT aims for
constexpr int64_t kGain = 3000;      // bytes per round trip at zero delay

// Cuts the window after a loss.
void cut(qm_utp_socket* s) {
  s->cwnd = s->cwnd < 2 * kMinCwnd ? kMinCwnd : s->cwnd / 2;
  s->ssthresh = s->cwnd;
  s->slow_start = 0;
  s->loss_seq = static_cast<uint16_t>(s->seq_nr - 1);
}

// Keeps rtt and rtt_var in microseconds and rto in nanoseconds. A first sample of 100 ms gives rtt
// 100000 and rtt_var 50000, so 300 ms, which is raised to the 500 ms floor. The variance is
// updated first because it needs the old rtt.
void rtt_sample(qm_utp_socket* s, uint64_t sample_ns) {
  uint64_t r = sample_ns / 1000;
  if (!s->rtt_valid) {
    s->rtt = r;
    s->rtt_var = r / 2;
    s->rtt_valid = 1;
  } else {
    int64_t dev = static_cast<int64_t>(s->rtt) - static_cast<int64_t>(r);
    if (dev < 0) dev = -dev;
    s->rtt_var = static_cast<uint64_t>(static_cast<int64_t>(s->rtt_var) +
                                       (dev - static_cast<int64_t>(s->rtt_var)) / 4);
    s->rtt = static_cast<uint64_t>(static_cast<int64_t>(s->rtt) +
                                   (static_cast<int64_t>(r) - static_cast<int64_t>(s->rtt)) / 8);
  }
  uint64_t rto = (s->rtt + 4 * s->rtt_var) * 1000;
  s->rto = rto < 500 * kMs ? 500 * kMs : rto > kMaxRto ? kMaxRto : rto;
}

// One-way delay differences contain the unknown offset between the two clocks, so they can sit
// anywhere in 32 bits and are compared modulo 2^32.
bool wrap_less(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)) < 0;
}

// Adjusts cwnd for newly acknowledged bytes. The queuing delay q is the current delay minus the
// lowest one in up to three slots, each started at least 60 seconds after the one before, so an
// old minimum ages out when the route or clocks change. A ts_diff of 0 means no delay measurement.
void ledbat(qm_utp_socket* s, uint64_t acked_bytes, uint32_t ts_diff, uint64_t now) {
  bool sample = ts_diff != 0;
  int64_t q = 0;
  if (sample) {
    auto d = static_cast<int32_t>(ts_diff);
    if (s->base_count > 0 && now - s->base_slot_at < 60 * kSec) {
      if (wrap_less(d, s->base_delays[0])) s->base_delays[0] = d;
    } else {
      s->base_delays[2] = s->base_delays[1];
      s->base_delays[1] = s->base_delays[0];
      s->base_delays[0] = d;
      s->base_slot_at = now;
      if (s->base_count < 3) s->base_count += 1;
    }
    int32_t base = s->base_delays[0];
    for (uint32_t i = 1; i < s->base_count; ++i)
      if (wrap_less(s->base_delays[i], base)) base = s->base_delays[i];
    q = static_cast<int32_t>(static_cast<uint32_t>(d) - static_cast<uint32_t>(base));
  }
  // The growth term goes negative above the target, so it is computed signed and the window
  // clamped afterwards; unsigned arithmetic would wrap a shrink into a jump to the maximum.
  int64_t cwnd = static_cast<int64_t>(s->cwnd);
  if (s->slow_start) {
    if (sample && q >= 50001) {
      s->slow_start = 0;
    } else if (s->window_limited) {
      cwnd += static_cast<int64_t>(acked_bytes);
      if (static_cast<uint64_t>(cwnd) >= s->ssthresh) s->slow_start = 0;
    }
  } else {
    int64_t off = kTarget;
    // Capping q at ten seconds also keeps the product below well inside 64 bits.
    if (sample) off = kTarget - (q < 0 ? 0 : q > 10000000 ? 10000000 : q);
    // Growth needs a sender that was really held back by the window; shrinking above the target
    // doesn't.
    if ((sample && q > kTarget) || s->window_limited) {
      int64_t divisor = cwnd > 1 ? cwnd : 1;
      // With cwnd 11800, 1180 bytes acked and no queuing delay, this adds 300 bytes, so a whole
      // window acked adds about 3000. At a delay of 200000 µs, off is -100000 and the same ack
      // removes 300.
      cwnd += static_cast<int64_t>(acked_bytes) * off * kGain / kTarget / divisor;
    }
  }
  if (cwnd < static_cast<int64_t>(kMinCwnd)) cwnd = kMinCwnd;
  if (cwnd > static_cast<int64_t>(kMaxCwnd)) cwnd = kMaxCwnd;
  s->cwnd = static_cast<uint64_t>(cwnd);
}

// Keeps resend_count equal to the number of records with need_resend set, which lets flush stop
// its scan early.
void clear_resend(qm_utp_socket* s, packet& p) {
  if (p.need_resend) {
    p.need_resend = 0;
    s->resend_count -= 1;
  }
}

// The counted flag makes sure a packet's bytes leave in_flight once, whether a selective ack, a
// cumulative ack or a timeout gets there first.
void uncount(qm_utp_socket* s, packet& p) {
  if (p.counted) {
    s->in_flight -= p.length;
    p.counted = 0;
  }
}

// Claims the next sequence number and resets its record. Only the stream offset is kept, so the
// bytes must stay in the send ring until acknowledged. send_record has to follow, as it does the
// in_flight accounting.
void new_packet(qm_utp_socket* s, uint8_t type, uint64_t offset, uint32_t length) {
  packet& p = record(s, s->seq_nr);
  p = {};
  p.offset = offset;
  p.length = length;
  p.type = type;
  s->seq_nr = static_cast<uint16_t>(s->seq_nr + 1);
}

}  // namespace

// Sends or resends a record with a freshly built header. Every uTP packet carries an
// acknowledgement, so any pending delayed ack is cancelled.
void send_record(qm_utp_socket* s, uint16_t seq, uint64_t now) {
  packet& p = record(s, seq);
  uint8_t buf[kHeader + 2 + 32 + kMaxPayload];
  size_t n = header(s, p.type, seq, now, buf);
  if (p.length) ring_copy_out(s->send_buf, s->send_cap, p.offset, buf + n, p.length);
  n += p.length;
  if (!p.counted) {
    s->in_flight += p.length;
    p.counted = 1;
  }
  clear_resend(s, p);
  // Saturates, because a wrapped count could reach 1 again and pass for a packet sent once.
  if (p.transmissions < 255) p.transmissions += 1;
  p.sent_at = now;
  s->ctx->send_cb(s->ctx->user, s->route, &s->remote, buf, n);
  s->last_send_at = now;
  s->delayed_acks = 0;
  s->ack_at = 0;
  s->ack_due = 0;
  // A running timer is left alone, so later sends can't keep pushing back the deadline of the
  // oldest packet.
  if (!s->rto_at) s->rto_at = rto_deadline(s, now);
}

// Uses seq_nr without advancing it or creating a record, so a pure ack is neither counted in
// flight nor retransmitted.
void send_state(qm_utp_socket* s, uint64_t now) {
  uint8_t buf[kHeader + 2 + 32];
  size_t n = header(s, kState, s->seq_nr, now, buf);
  s->ctx->send_cb(s->ctx->user, s->route, &s->remote, buf, n);
  s->last_send_at = now;
  s->delayed_acks = 0;
  s->ack_at = 0;
  s->ack_due = 0;
}

int flush(qm_utp_socket* s, uint64_t now) {
  if (s->state == QM_UTP_CONNECTING || s->state >= QM_UTP_FAILED) return 0;
  uint64_t window = s->cwnd < s->peer_window ? s->cwnd : s->peer_window;
  s->window_limited = 0;
  bool blocked = false;
  // Marked packets go out before new data, in sequence order.
  for (uint16_t q = static_cast<uint16_t>(s->acked + 1); q != s->seq_nr && s->resend_count > 0;
       q = static_cast<uint16_t>(q + 1)) {
    packet& p = record(s, q);
    if (!p.need_resend) continue;
    // With nothing in flight a packet goes out even if it exceeds the window; otherwise a small
    // window could stall the stream.
    if (p.length && s->in_flight && window < uint64_t{p.length} + s->in_flight) {
      s->window_limited = 1;
      blocked = true;
      break;
    }
    send_record(s, q, now);
  }
  while (!blocked && s->send_next < s->send_end) {
    if (in_flight_packets(s) >= kMaxInFlight) {
      s->window_limited = 1;
      break;
    }
    uint64_t room = window > s->in_flight ? window - s->in_flight : 0;
    uint64_t size = s->send_end - s->send_next;
    if (size > kMaxPayload) size = kMaxPayload;
    if (room < size) {
      // Avoids tiny packets: with 1180 bytes waiting and something in flight, room for 200 waits
      // while room for 400 sends 400. A short tail that fits completely is sent regardless.
      if (room == 0 || (s->in_flight && room < kMaxPayload / 4)) {
        s->window_limited = 1;
        break;
      }
      size = room;
    }
    uint16_t seq = s->seq_nr;
    new_packet(s, kData, s->send_next, static_cast<uint32_t>(size));
    s->send_next += size;
    send_record(s, seq, now);
  }
  if (s->fin_pending && !s->fin_sent && s->send_next == s->send_end &&
      in_flight_packets(s) < kMaxInFlight) {
    uint16_t seq = s->seq_nr;
    // The FIN sits at the end of the stream, so acknowledging up to it means all data is acked.
    new_packet(s, kFin, s->send_end, 0);
    s->fin_sent = 1;
    send_record(s, seq, now);
  }
  // Covers a closed peer window: with nothing in flight no ack is due, so the timer must run for
  // on_timeout to probe.
  if (s->send_next < s->send_end && in_flight_packets(s) == 0 && !s->rto_at)
    s->rto_at = rto_deadline(s, now);
  return 0;
}

void on_ack(qm_utp_socket* s, uint16_t ack, const uint8_t* sack, size_t sack_len, bool is_state,
            uint32_t ts_diff, uint64_t now) {
  uint16_t n = in_flight_packets(s);
  auto k = static_cast<uint16_t>(ack - s->acked);
  // Drops acks that are old or name unsent packets. With acked 100 and seq_nr 106, n is 5: ack 103
  // gives k 3, while ack 99 gives 65535.
  if (k > n) return;
  uint64_t acked_bytes = 0;
  bool have_sample = false;
  uint64_t sample = 0;
  auto take_sample = [&](const packet& p) {
    // Karn: a packet sent more than once gives no round-trip time.
    if (p.transmissions == 1) {
      have_sample = true;
      sample = now - p.sent_at;
    }
  };
  if (k > 0) {
    for (uint16_t i = 1; i <= k; ++i) {
      packet& p = record(s, static_cast<uint16_t>(s->acked + i));
      // Selectively acked bytes were credited when their bit arrived and must not grow the window
      // twice.
      if (!p.sacked) {
        acked_bytes += p.length;
        take_sample(p);
      }
      uncount(s, p);
      clear_resend(s, p);
    }
    s->acked = ack;
    s->send_acked = in_flight_packets(s) == 0
                        ? s->send_next
                        : record(s, static_cast<uint16_t>(ack + 1)).offset;
    s->dup_acks = 0;
    s->timeouts = 0;
    s->backoff = 0;
    // Stopped here and restarted from now further down if packets remain, so progress gives the
    // rest a full timeout.
    s->rto_at = 0;
  } else if (n > 0 && is_state) {
    s->dup_acks += 1;
    packet& p = record(s, static_cast<uint16_t>(ack + 1));
    if (s->dup_acks >= 3 && !p.sacked && !p.fast_resent) {
      p.fast_resent = 1;
      // True when the missing packet ack + 1 was sent after the last cut. With loss_seq 110, ack
      // 110 cuts, but ack 105 wraps to 65531 and only resends.
      if (static_cast<uint16_t>(ack - s->loss_seq) < 32767) cut(s);
      send_record(s, static_cast<uint16_t>(ack + 1), now);
    }
  }
  n = in_flight_packets(s);
  if (sack && n > 0) {
    for (size_t i = 0; i < sack_len * 8; ++i) {
      if (!(sack[i / 8] & (1u << (i % 8)))) continue;
      // Bit 0 stands for ack + 2, since ack + 1 is the packet known to be missing. Bit 9, in the
      // second byte, is ack + 11.
      auto q = static_cast<uint16_t>(ack + 2 + i);
      if (static_cast<uint16_t>(q - s->acked - 1) >= n) continue;
      packet& p = record(s, q);
      if (p.sacked) continue;
      p.sacked = 1;
      take_sample(p);
      uncount(s, p);
      acked_bytes += p.length;
      clear_resend(s, p);
    }
    uint32_t sacked_after = 0, resent = 0;
    // Walks from newest to oldest so that sacked_after counts the later packets that arrived.
    // Three of them mark a packet as lost, and one ack resends at most four.
    for (uint16_t i = n; i >= 1 && resent < 4; --i) {
      auto q = static_cast<uint16_t>(s->acked + i);
      packet& p = record(s, q);
      if (p.sacked) {
        sacked_after += 1;
        continue;
      }
      if (p.transmissions == 0 || p.fast_resent || sacked_after < 3) continue;
      p.fast_resent = 1;
      if (static_cast<int16_t>(q - s->loss_seq) > 0) cut(s);
      send_record(s, q, now);
      resent += 1;
    }
  }
  if (have_sample) rtt_sample(s, sample);
  if (k > 0 && in_flight_packets(s) > 0) s->rto_at = rto_deadline(s, now);
  if (acked_bytes == 0) return;
  ledbat(s, acked_bytes, ts_diff, now);
}

void fail(qm_utp_socket* s) {
  s->state = QM_UTP_FAILED;
  s->rto_at = 0;
  s->ack_at = 0;
  s->ack_due = 0;
}

// Handles an expired retransmission timer, either for packets in flight or for data stuck behind a
// closed peer window. A connection attempt fails on its fourth timeout in a row, an established
// one on its seventh. backoff is raised before anything is sent because the new deadline is
// computed from it.
void on_timeout(qm_utp_socket* s, uint64_t now) {
  s->rto_at = 0;
  uint16_t n = in_flight_packets(s);
  if (n > 0) {
    s->timeouts += 1;
    if (s->timeouts > (s->state == QM_UTP_CONNECTING ? 3u : 6u)) {
      fail(s);
      return;
    }
    if (s->backoff < 16) s->backoff += 1;
    if (s->state != QM_UTP_CONNECTING) {
      s->ssthresh = s->cwnd < 4722 ? 2 * kMinCwnd : s->cwnd / 2;
      s->cwnd = kMinCwnd;
      s->slow_start = 1;
      s->loss_seq = static_cast<uint16_t>(s->seq_nr - 1);
    }
    uint16_t oldest = 0;
    bool found = false;
    for (uint16_t i = 1; i <= n; ++i) {
      auto q = static_cast<uint16_t>(s->acked + i);
      packet& p = record(s, q);
      if (p.sacked) continue;
      // Taking all unacknowledged packets out of in_flight makes room in the collapsed window, and
      // flush then resends them as it opens.
      uncount(s, p);
      if (!p.need_resend) {
        p.need_resend = 1;
        s->resend_count += 1;
      }
      p.fast_resent = 0;
      if (!found) {
        oldest = q;
        found = true;
      }
    }
    // Sent directly, since flush does nothing while connecting and would never repeat the
    // handshake packet.
    if (found) send_record(s, oldest, now);
    flush(s, now);
  } else if (s->send_next < s->send_end) {
    s->timeouts += 1;
    if (s->timeouts > 6) {
      fail(s);
      return;
    }
    if (s->backoff < 16) s->backoff += 1;
    // Pretends the peer has room for one full packet, so flush sends a probe whose ack can report
    // the real window.
    if (s->peer_window < kMinCwnd) s->peer_window = kMinCwnd;
    flush(s, now);
  }
  if (!s->rto_at && (in_flight_packets(s) > 0 || s->send_next < s->send_end))
    s->rto_at = rto_deadline(s, now);
}

}  // namespace qm::utp
