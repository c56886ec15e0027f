/*
 * Puts "magnet:?" before arbitrary bytes so that they reach the parameter parsing, then checks
 * what an accepted link may hold.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "torrent/formats/magnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = "magnet:?" + std::string(reinterpret_cast<const char*>(data), size);
  static qm_magnet m;
  int r = qm_magnet_parse(text.c_str(), &m);
  if (r == 0) {
    if (!m.has_v1 && !m.has_v2) __builtin_trap();
    if (m.tracker_count > 16 || m.peer_count > 16) __builtin_trap();
    // strnlen equal to the array size means that no NUL was found, so the name is unterminated.
    if (strnlen(m.name, sizeof(m.name)) == sizeof(m.name)) __builtin_trap();
    for (uint64_t i = 0; i < m.tracker_count; ++i)
      if (strnlen(m.trackers[i], sizeof(m.trackers[i])) == sizeof(m.trackers[i]) ||
          strlen(m.trackers[i]) < 6)
        __builtin_trap();
  }
  return 0;
}
