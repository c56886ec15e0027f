#include "torrent/store/fd_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace qmt {
namespace {

std::atomic<uint64_t> used{0};  // descriptors held by the runs of this process
std::atomic<uint64_t> runs{0};  // runs holding a reservation

// Per run, whatever its shape: the wake-up descriptor, the destination folder and the two
// folders open while a file's path is walked, one short-lived descriptor and the first file.
constexpr uint64_t kFdRunBase = 1 + 3 + 1 + 1;
// The tracker thread's announce: its socket and the resolver's pair.
constexpr uint64_t kFdTrackers = 3;
// The DHT bootstrap resolver's look-up sockets.
constexpr uint64_t kFdResolver = 2;

uint64_t soft_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX / 4 : uint64_t(rl.rlim_cur);
}

uint64_t budget(uint64_t limit) { return limit > kFdProcessBase ? limit - kFdProcessBase : 0; }

// A run with the default 40 peers, trackers and the DHT: the room kept for runs not started.
const uint64_t kTypicalRun = fd_run_need({40, 2, false, false, true, true});

}  // namespace

uint64_t fd_run_need(const fd_run_shape& s) {
  return uint64_t(s.peers) + s.udp_routes + (s.listen ? 1 : 0) + (s.lsd ? 2 : 0) +
         (s.trackers ? kFdTrackers : 0) + (s.dht ? kFdResolver : 0) + kFdRunBase;
}

bool fd_reserve_run(uint64_t need, uint64_t* held, fd_refusal* why) {
  uint64_t limit = soft_limit(), room = budget(limit);
  uint64_t cur = used.load();
  do {
    if (cur > room || room - cur < need) {
      if (why) *why = fd_refusal{kFdProcessBase + cur + need, limit};
      return false;
    }
  } while (!used.compare_exchange_weak(cur, cur + need));
  runs.fetch_add(1);
  *held += need;
  return true;
}

uint32_t fd_peers_that_fit(const fd_run_shape& shape) {
  const uint64_t room = budget(soft_limit());
  const uint64_t fixed = fd_run_need(shape) - shape.peers;  // what the run needs without peers
  if (shape.peers <= 1 || room <= fixed) return 0;
  return uint32_t(std::min<uint64_t>(room - fixed, shape.peers - 1));
}

bool fd_room_later(uint64_t need) { return need <= budget(soft_limit()) && used.load() > 0; }

uint64_t fd_grant_files(uint64_t real_files, uint64_t* held) {
  if (real_files <= 1) return real_files;
  const uint64_t small = std::min(real_files, kFdSmallPool) - 1;
  const uint64_t more = real_files - std::min(real_files, kFdSmallPool);
  const uint64_t room = budget(soft_limit());
  const uint64_t live = runs.load();
  const uint64_t keep = live < kFdMaxRuns ? (kFdMaxRuns - live) * kTypicalRun : 0;
  uint64_t cur = used.load(), extra;
  do {
    const uint64_t free = room > cur ? room - cur : 0;
    const uint64_t first = std::min(small, free);
    const uint64_t spare = free - first > keep ? free - first - keep : 0;
    extra = first + std::min(more, spare);
    if (extra == 0) break;
  } while (!used.compare_exchange_weak(cur, cur + extra));
  *held += extra;
  return 1 + extra;
}

void fd_release(uint64_t* held) {
  if (*held == 0) return;
  used.fetch_sub(*held);
  runs.fetch_sub(1);
  *held = 0;
}

}  // namespace qmt
