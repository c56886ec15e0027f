// What the download tab shows of a running torrent: a copy of the engine's progress record cut
// down to the fields the view and the screen read. The GUI download worker builds it from each
// torrent snapshot; the download view keeps the newest one.
#pragma once

#include <stdint.h>

struct qm_gui_torrent_status {
  bool valid;  // always set once built
  bool metadata_known;
  bool finished;  // the engine's last publication
  bool is_private;
  int32_t phase;   // torrent phase 0 to 5 (source, metadata, checking, downloading,
                   // seeding, done)
  int32_t status;  // torrent status 0 to 12 (12 while running)
  char name[64];   // cut to at most 63 bytes, NUL-terminated
  uint8_t infohash[20];
  uint64_t start_ns;
  uint64_t now_ns;
  uint64_t total_bytes;  // meaningful when metadata_known
  uint64_t verified_bytes;
  uint64_t adopted_bytes;
  uint64_t useful_bytes;
  uint64_t unverified_bytes;
  uint64_t duplicate_bytes;
  uint64_t hashfail_bytes;
  uint64_t uploaded_bytes;
  uint32_t pieces;
  uint32_t pieces_verified;
  uint32_t peers;
  uint32_t peers_known;
  uint32_t trackers_ok;
  uint32_t trackers_failed;
  uint64_t path_count;  // at most 4; entries at and beyond it are zero
  char path_name[4][32];
  uint64_t path_received[4];
  bool path_exhausted[4];
};
