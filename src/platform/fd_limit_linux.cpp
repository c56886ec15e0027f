/*
 * Lifts the soft descriptor limit and reports the result.
 */
#include "platform/fd_limit.h"

#include <sys/resource.h>

namespace qm::platform {

uint64_t raise_fd_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    // If the raise is refused, rl still holds the limit in force.
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(rl.rlim_cur);
}

}  // namespace qm::platform
