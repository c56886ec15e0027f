// Real BitTorrent peers for tests: libtorrent (through tests/fixtures/lt_peer.py) and our own
// qm-torrent-driver, each a child process on loopback or inside a test namespace.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/support.h"

namespace qmtest {

// Makes DIR/payload/data (two files, `size` bytes together) and DIR/t.torrent with libtorrent;
// mode is "v1", "v2" or "hybrid".
bool make_lt_torrent(const std::string& dir, const std::string& mode, long size,
                     const std::string& tracker = {});

// A libtorrent seed or leecher. Options are lt_peer.py's (e.g. {"--enc", "forced"}).
struct LtPeer {
  std::string log, ready;
  Process proc;
  bool start(const std::string& role, const std::string& torrent, const std::string& save,
             uint16_t port, const std::vector<std::string>& options,
             const std::vector<std::string>& prefix = {});
  // Waits until it listens; false when it died or did not within the limit.
  bool wait_ready(int seconds = 20);
  // Lines of its alert log that report a protocol error against a peer whose id begins with
  // `peer_prefix`.
  std::vector<std::string> protocol_errors(const std::string& peer_prefix) const;
  // Lines of its alert log that report a piece that failed its hash check.
  std::vector<std::string> hash_failures() const;
};

// tests/fixtures/wire_peer.py: a plain seed of a v1 (or hybrid) torrent that can lie or stall.
// Options are the script's (e.g. {"--hold-after", "24"}); with --hold-after the held and
// release files are its own.
struct WirePeer {
  std::string log, ready, held, release;
  Process proc;
  bool start(const std::string& torrent, const std::string& save, uint16_t port,
             const std::vector<std::string>& options = {});
  bool wait_ready(int seconds = 20);
  // Waits until it holds; the block bytes it sent before, or -1 when it never held.
  long held_bytes(int seconds = 60);
  // Lets a held seed go on.
  void let_go();
};

std::string torrent_driver();
// Parses the driver's "key=value" output lines.
std::map<std::string, std::string> driver_result(const std::string& output);
// Runs the driver to its end and parses what it printed.
std::map<std::string, std::string> run_driver(const std::vector<std::string>& args,
                                              const std::vector<std::string>& prefix = {});
// True when the driver's counters show what endgame may cost a download of `size` bytes from
// `seeds` peers: every PIECE either used or counted duplicate, no duplicate from a single
// peer (a block is never asked twice of the same peer), and with more peers no more than a
// quarter of the file (a block goes to at most two peers, and only once every piece is in
// progress).
bool endgame_waste_ok(const std::map<std::string, std::string>& result, int seeds, long size);
// Rewrites a file in place (the same inode) with `bytes`, stamped with a modification time long
// past: another program's save, as a run that watches its files sees it. False on a failure.
bool rewrite_in_place(const std::string& path, const std::string& bytes);
// True when both trees hold the same relative file names with the same bytes.
bool same_tree(const std::string& a, const std::string& b);

}  // namespace qmtest
