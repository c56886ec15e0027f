#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "torrent/utp/utp_internal.h"

// Datagrams from a peer, interleaved with application calls and clock steps, against one
// context holding an outgoing and an incoming connection. Input is a sequence of commands:
//   op, then for datagrams a length byte and the bytes (ids optionally patched so that they
//   reach a live connection).
namespace {

qm_peer_address addr(uint16_t port) {
  qm_peer_address a{};
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  memcpy(a.addr, &in, sizeof in);
  a.addr_len = sizeof in;
  return a;
}

void sink(void*, uint32_t, const qm_peer_address*, const uint8_t* d, size_t n) {
  // Everything we send must be a well-formed header.
  if (n < 20 || (d[0] & 0x0f) != 1 || (d[0] >> 4) > 4) abort();
}

int fixed_random(void* u, uint8_t* out, size_t n) {
  auto* counter = static_cast<uint16_t*>(u);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((*counter)++ * 0x9d);
  return 1;
}

void check(const qm_utp_socket* s) {
  if (!s) return;
  if (s->send_end - s->send_acked > qm::utp::kMaxBuffer) abort();
  if (s->send_acked > s->send_next || s->send_next > s->send_end) abort();
  if (!s->closed && s->recv_end - s->recv_read + s->ooo_bytes > qm::utp::kMaxBuffer) abort();
  if (qm::utp::in_flight_packets(s) > qm::utp::kMaxInFlight) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t counter = 1;
  qm_utp* ctx = qm_utp_create(sink, nullptr, 1);
  qm_utp_set_random(ctx, fixed_random, &counter);
  qm_peer_address peer = addr(2000), other = addr(2001);
  uint64_t now = 1000000000000ull;
  qm_utp_socket* out = qm_utp_connect(ctx, 0, &peer, now);
  uint8_t syn[20] = {0x41, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0x30, 0x00, 0, 0};
  qm_utp_input(ctx, 0, &peer, syn, sizeof syn, now);
  qm_utp_socket* in = qm_utp_accept(ctx);
  qm_utp_socket* socks[2] = {out, in};
  static uint8_t buf[1 << 16];

  size_t i = 0;
  while (i < size) {
    uint8_t op = data[i++];
    qm_utp_socket*& s = socks[op >> 7];
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
      case 3: {
        if (i >= size) break;
        size_t n = data[i++];
        if (op & 8) n = n * 8 % 1500;
        if (n > size - i) n = size - i;
        std::vector<uint8_t> d(data + i, data + i + n);
        i += n;
        if ((op & 0x10) && d.size() >= 4 && s) {
          d[2] = static_cast<uint8_t>(s->recv_id >> 8);
          d[3] = static_cast<uint8_t>(s->recv_id);
        }
        if ((op & 0x20) && d.size() >= 20 && s) {  // acknowledge something we sent
          uint16_t ack = static_cast<uint16_t>(s->acked + 1 + d[19] % 4);
          d[18] = static_cast<uint8_t>(ack >> 8);
          d[19] = static_cast<uint8_t>(ack);
        }
        qm_utp_input(ctx, 0, (op & 0x40) ? &other : &peer, d.data(), d.size(), now);
        break;
      }
      case 4:
        qm_utp_write(s, buf, (op & 0x78) * 300u, now);
        break;
      case 5:
        qm_utp_read(s, buf, (op & 0x40) ? sizeof buf : 100, now);
        qm_utp_readable(s);
        qm_utp_writable(s);
        break;
      case 6:
        now += static_cast<uint64_t>((op >> 3) & 0xf) * 30000000ull;
        qm_utp_tick(ctx, now);
        break;
      case 7:
        if ((op & 0x78) == 0x78 && s) {
          qm_utp_close(s, now);
          s = nullptr;
        }
        break;
    }
    check(socks[0]);
    check(socks[1]);
  }
  // Let every timer run out, then tear down.
  for (int k = 0; k < 40; ++k) {
    now += 5000000000ull;
    qm_utp_tick(ctx, now);
  }
  qm_utp_destroy(ctx);
  return 0;
}
