// libtorrent swarm members for discovery tests (tests/fixtures/lt_swarm.py): seeds, magnet
// leechers and DHT nodes as child processes, on loopback or inside a test namespace.
#pragma once

#include <string>
#include <vector>

#include "common/support.h"

namespace qmtest {

// A torrent made by libtorrent: DIR/payload/data (two files, `size` bytes) and DIR/t.torrent.
struct LtTorrent {
  std::string dir, torrent, payload, v1, v2;  // v1 and v2: hex info hashes ("" when absent)
  bool make(const std::string& dir, const std::string& mode, long size);
  // A magnet link with the chosen hashes, trackers and peers.
  std::string magnet(bool with_v1, bool with_v2, const std::vector<std::string>& trackers = {},
                     const std::vector<std::string>& peers = {}) const;
};

// One libtorrent session (lt_swarm.py run IP PORT ARGS...).
struct LtMember {
  std::string ready, done;
  Process proc;
  // `prefix` runs it through another program first (e.g. ip netns exec NAME).
  bool start(const std::string& scratch, const std::string& ip, uint16_t port,
             std::vector<std::string> args, const std::vector<std::string>& prefix = {});
  bool wait_ready(int seconds = 20);
  // Waits for a leecher to finish (it writes `done` and exits 0).
  bool wait_done(int seconds);
};

// True when both folders hold the same relative file names with the same bytes.
bool same_files(const std::string& a, const std::string& b);

}  // namespace qmtest
