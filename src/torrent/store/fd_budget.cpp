#include "torrent/store/fd_budget.h"

#include <sys/resource.h>

#include <atomic>

namespace qmt {
namespace {

std::atomic<uint64_t> used{0};  // descriptors held by the runs of this process
std::atomic<uint64_t> runs{0};  // runs holding a reservation

uint64_t soft_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX / 4 : uint64_t(rl.rlim_cur);
}

uint64_t budget(uint64_t limit) { return limit > kFdProcessBase ? limit - kFdProcessBase : 0; }

// What a run with the default 40 peers holds at least: the room kept for runs not started yet.
constexpr uint64_t kTypicalRun = 40 + kFdRunOverhead + kFdMinFiles;

}  // namespace

bool fd_reserve_run(uint32_t max_peers, uint64_t* held, fd_refusal* why) {
  uint64_t need = uint64_t(max_peers) + kFdRunOverhead + kFdMinFiles;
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

uint64_t fd_grant_files(uint64_t real_files, uint64_t* held) {
  if (real_files <= kFdMinFiles) return real_files;
  uint64_t want = real_files - kFdMinFiles;
  uint64_t room = budget(soft_limit());
  uint64_t live = runs.load();
  uint64_t keep = live < kFdMaxRuns ? (kFdMaxRuns - live) * kTypicalRun : 0;
  uint64_t cur = used.load(), extra;
  do {
    uint64_t spare = room > cur + keep ? room - cur - keep : 0;
    extra = want < spare ? want : spare;
    if (extra == 0) break;
  } while (!used.compare_exchange_weak(cur, cur + extra));
  *held += extra;
  return kFdMinFiles + extra;
}

void fd_release(uint64_t* held) {
  if (*held == 0) return;
  used.fetch_sub(*held);
  runs.fetch_sub(1);
  *held = 0;
}

}  // namespace qmt
