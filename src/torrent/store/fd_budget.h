// Descriptors are a process-wide resource. Every torrent run in the process (the controller
// runs up to eight at once) reserves what it can use from one budget below the soft
// RLIMIT_NOFILE: sockets for its peers and the rest of the run, and one open file. Once its
// file count is known the run's pool of open files grows toward it as far as room allows (the
// piece store reopens the others on demand), so a run never fails for lack of room for files.
// A run that cannot get its first reservation is refused, or waits for runs that hold
// descriptors to end.
#pragma once

#include <stdint.h>

namespace qmt {

// Standard streams, the controller's socket and clients, libraries, web jobs of the controller.
inline constexpr uint64_t kFdProcessBase = 64;
// The pool of open files that a run gets from whatever room there is; beyond it a pool grows
// only while room stays for the runs that may still start.
inline constexpr uint64_t kFdSmallPool = 16;
// Runs the budget keeps room for (the controller's most).
inline constexpr uint64_t kFdMaxRuns = 8;

// What one run may hold open at once.
struct fd_run_shape {
  uint32_t peers;       // most peer connections
  uint32_t udp_routes;  // UDP sockets for the DHT and uTP
  bool listen;          // a listening socket
  bool lsd;             // local service discovery's two sockets
  bool trackers;        // the tracker thread's announces
  bool dht;             // the DHT bootstrap resolver's look-ups
};

// Descriptors a run of that shape reserves when it starts: its peers, its own sockets, its
// wake-up descriptor, the destination folder and the folders walked to a file, a short-lived
// one (the .torrent file, a connection accepted over the peer limit) and one open file.
uint64_t fd_run_need(const fd_run_shape& shape);

struct fd_refusal {
  uint64_t need;   // descriptors the process would need with this run
  uint64_t limit;  // the soft RLIMIT_NOFILE
};

// Reserves `need` descriptors for a run; adds them to `*held`. False (with the figures) when
// the limit leaves no room for them now.
bool fd_reserve_run(uint64_t need, uint64_t* held, fd_refusal* why);
// The most peers (fewer than `shape.peers`) with which a run of that shape fits the limit when
// no other run holds descriptors; 0 when not even one peer does.
uint32_t fd_peers_that_fit(const fd_run_shape& shape);
// True when a refused reservation of `need` may succeed later: it fits the limit on its own and
// other runs hold descriptors that they give back when they end.
bool fd_room_later(uint64_t need);
// Grows the run's pool of open files (one is reserved with the run) toward `real_files`: up to
// kFdSmallPool from any room, beyond that only while room stays for the runs that may still
// start. Adds what it took to `*held` and returns the pool size (at most real_files, at least
// one).
uint64_t fd_grant_files(uint64_t real_files, uint64_t* held);
// Gives back everything a run holds; `*held` becomes 0.
void fd_release(uint64_t* held);

}  // namespace qmt
