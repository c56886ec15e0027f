// Descriptors are a process-wide resource. Every torrent run in the process (the controller
// runs up to eight at once) reserves what it needs from one budget below the soft
// RLIMIT_NOFILE: sockets for its peers and the rest of the run, and room for its files. A run
// that cannot get even the smallest pool of files is refused before it creates anything; one
// whose files do not all fit keeps a bounded pool of them open (the piece store reopens the
// others on demand).
#pragma once

#include <stdint.h>

namespace qmt {

// Standard streams, the controller's socket and clients, libraries, web jobs of the controller.
inline constexpr uint64_t kFdProcessBase = 64;
// Per run besides its peers: listening socket, UDP routes, LSD, wake-up, the tracker and
// resolver threads' sockets, and the folders walked while a file is (re)opened.
inline constexpr uint64_t kFdRunOverhead = 32;
// The smallest pool of open files a run is given.
inline constexpr uint64_t kFdMinFiles = 16;
// Runs the budget keeps room for (the controller's most).
inline constexpr uint64_t kFdMaxRuns = 8;

struct fd_refusal {
  uint64_t need;   // descriptors the process would need with this run
  uint64_t limit;  // the soft RLIMIT_NOFILE
};

// Reserves a run's peer sockets, overhead and smallest file pool; adds what it took to
// `*held`. False (with the figures) when the limit leaves no room for them.
bool fd_reserve_run(uint32_t max_peers, uint64_t* held, fd_refusal* why);
// Grows the run's pool toward `real_files` open files, leaving room for the runs that may
// still start; adds what it took to `*held` and returns the pool size (at most real_files).
uint64_t fd_grant_files(uint64_t real_files, uint64_t* held);
// Gives back everything a run holds; `*held` becomes 0.
void fd_release(uint64_t* held);

}  // namespace qmt
