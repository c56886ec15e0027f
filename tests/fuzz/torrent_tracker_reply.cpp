#include <cstddef>
#include <cstdint>

#include "torrent/discovery/tracker.h"

// HTTP tracker replies are outside input: any bytes must give 0, 3 or 4 and stay in bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm_peer_address peers[4];
  uint64_t count = 0;
  int32_t interval = 0;
  int rc = qm_tracker_parse_http(data, size, peers, 4, &count, &interval);
  if ((rc != 0 && rc != 3 && rc != 4) || count > 4 || interval < 1 || interval > 86400)
    __builtin_trap();
  if (rc != 0 && count != 0) __builtin_trap();
  return 0;
}
