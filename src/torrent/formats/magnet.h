// Magnet links: v1 (hex or base32 btih) and v2 (SHA-256 btmh) info hashes, display name,
// trackers and peer addresses, parsed into a fixed record without allocation.
#pragma once

#include <stdint.h>

// Results of qm_magnet_parse.
enum : int {
  QM_MAGNET_OK = 0,
  QM_MAGNET_INVALID = 1,
  QM_MAGNET_UNSUPPORTED = 2,  // only multihash topics of other kinds
  QM_MAGNET_LIMIT = 3,
};

inline constexpr uint64_t QM_MAGNET_MAX_TEXT = 16384;
inline constexpr uint32_t QM_MAGNET_MAX_TRACKERS = 16;
inline constexpr uint32_t QM_MAGNET_MAX_PEERS = 16;

struct qm_magnet {
  uint8_t info_hash_v1[20];  // v2-only links: the first 20 bytes of info_hash_v2
  char name[256];            // "dn", NUL-terminated
  uint64_t tracker_count;
  uint64_t peer_count;
  char trackers[16][2049];   // "tr", NUL-terminated
  char peers[16][64];        // "x.pe", NUL-terminated, not yet parsed
  uint8_t has_v1;
  uint8_t has_v2;
  uint8_t info_hash_v2[32];
};
static_assert(sizeof(qm_magnet) == 34144);

// True when `text` starts with "magnet:?" (ASCII case ignored).
bool qm_magnet_is(const char* text);
// Zeroes `out`, then parses; returns a QM_MAGNET_* result.
int qm_magnet_parse(const char* text, qm_magnet* out);
