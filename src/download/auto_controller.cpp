// The automatic controller record and the automatic memory policy.
#include <cstring>

#include "download/run.h"
#include "platform/memory_available.h"

namespace {
// The only stream targets a path may start with; 0, 3 or 24, for instance, are refused.
bool valid_target(uint32_t t) {
  return t == 1 || t == 2 || t == 4 || t == 8 || t == 12 || t == 16 || t == 20;
}
}  // namespace

// Returns 0 and leaves the record untouched when an argument is out of range, otherwise 1. The
// record is cleared first, so slots beyond path_count stay zero.
int qm_auto_init(qm_auto* a, uint32_t path_count, uint32_t stream_cap, uint32_t memory_mib,
                 uint32_t initial_target, uint64_t now_ns) {
  if (!a || path_count < 1 || path_count > 4 || stream_cap < 1 || stream_cap > 80 ||
      memory_mib < 1 || memory_mib > 80 || !valid_target(initial_target))
    return 0;
  memset(a, 0, sizeof *a);
  a->path_count = path_count;
  a->stream_cap = stream_cap;
  a->memory_mib = memory_mib;
  a->accounted_ns = now_ns;
  for (uint32_t i = 0; i < path_count; i++) {
    a->paths[i].target = a->paths[i].base_target = initial_target;
    a->paths[i].touched_ns = now_ns;
  }
  return 1;
}

// Adds the time since the last accounting to the busy totals, then drops all active streams. If
// the clock went backwards no time is added and rate_limited is set.
void qm_auto_stop(qm_auto* a, uint64_t now_ns) {
  if (!a) return;
  if (now_ns < a->accounted_ns) {
    a->rate_limited = 1;
  } else {
    uint64_t d = now_ns - a->accounted_ns;
    bool ok = true;
    if (a->active_total) {
      // Tests for overflow before adding: the sum fits only while busy_ns is at most the 64-bit
      // maximum minus d.
      if (a->busy_ns > ~uint64_t{0} - d) {
        a->rate_limited = 1;
        ok = false;
      } else {
        a->busy_ns += d;
      }
    }
    if (ok) {
      uint32_t n = a->path_count < 4 ? a->path_count : 4;
      for (uint32_t i = 0; i < n && ok; i++) {
        auto& p = a->paths[i];
        if (p.active) {
          if (p.busy_ns > ~uint64_t{0} - d) {
            a->rate_limited = 1;
            ok = false;
            break;
          }
          p.busy_ns += d;
        }
        p.touched_ns = now_ns;
      }
      if (ok) a->accounted_ns = now_ns;
    }
  }
  // Clears all four slots, not just the first path_count, and does so even when the time could not
  // be accounted.
  for (auto& p : a->paths) p.active = 0;
  a->active_total = 0;
}

void qm_auto_complete(qm_auto* a, uint32_t path, uint64_t, uint64_t now_ns) {
  if (!a || path >= a->path_count || path >= 4) return;
  auto& p = a->paths[path];
  // Time counts as busy only if a stream was active, and a clock reading older than the last one
  // adds nothing.
  if (now_ns >= p.touched_ns && p.active) p.busy_ns += now_ns - p.touched_ns;
  p.touched_ns = now_ns;
  if (p.active) {
    // Both counters are unsigned, so each is tested before it is lowered and can't wrap below
    // zero.
    p.active--;
    if (a->active_total) a->active_total--;
  }
}

// Tests a >= b + c + d by subtraction, because the sum could overflow. With 100, 30, 50, 20 the
// remainders are 70 and 20, and 20 >= 20 gives 1; with d = 21 it gives 0.
int qm_auto_affordable(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  if (a < b) return 0;
  uint64_t x = a - b;
  if (x < c) return 0;
  return x - c >= d ? 1 : 0;
}

namespace qm::dl {
// 80 MiB when at least 512 MiB are available, else 16 MiB (also when unknown).
uint64_t auto_memory() {
  uint64_t avail = 0;
  if (platform::memory_available(&avail) && avail >= 536870912u) return 83886080u;
  return 16777216u;
}
}  // namespace qm::dl
