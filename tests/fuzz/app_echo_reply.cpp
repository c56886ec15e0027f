// Any datagram against the diagnose worker's echo-reply check: the first two bytes choose the
// sequence asked for, the rest is the datagram, copied to a buffer of exactly its size so that
// any read past it trips AddressSanitizer. An accepted datagram must be an echo reply of that
// sequence, found at offset 0 or after the IPv4 header its first byte announces.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "app/diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint16_t sequence = static_cast<uint16_t>(data[0] << 8 | data[1]);
  size_t n = size - 2;
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[n ? n : 1]);
  if (n) memcpy(datagram.get(), data + 2, n);
  bool ok = qm_diag_echo_reply_matches(datagram.get(), n, sequence);
  if (ok) {
    const uint8_t* d = datagram.get();
    size_t at = (d[0] >> 4) == 4 ? size_t(d[0] & 0x0F) * 4 : 0;
    if (n < at + 8 || d[at] != 0 || (d[at + 6] << 8 | d[at + 7]) != sequence) __builtin_trap();
  }
  return 0;
}
