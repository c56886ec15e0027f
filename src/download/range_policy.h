// Which path carries the next request of a multi-path download: the idle path with room for
// the request that is expected to finish it soonest, by a smoothed per-path throughput.
#pragma once

#include <stdint.h>

struct qm_range_policy_entry {
  uint64_t room;      // body bytes the path may still receive; all ones = unlimited
  uint64_t start_ns;  // start of the current request (depth variant: of the busy period)
  double rate;        // smoothed bytes per second
  uint32_t samples;
  uint32_t depth;     // requests in flight (depth variant)
  uint64_t bytes;     // bytes completed in the current busy period (depth variant)
  uint32_t busy;
};

struct qm_range_policy {
  qm_range_policy_entry paths[4];
  uint64_t count;
};

inline constexpr uint64_t qm_range_policy_none = ~uint64_t{0};

void qm_range_policy_init(qm_range_policy* p, uint64_t path_count);
uint64_t qm_range_policy_pick(const qm_range_policy* p, uint64_t need);
void qm_range_policy_start(qm_range_policy* p, uint64_t path, uint64_t now_ns);
void qm_range_policy_complete(qm_range_policy* p, uint64_t path, uint64_t bytes, uint64_t now_ns);
uint64_t qm_range_policy_pick_depth(const qm_range_policy* p, uint64_t need, uint32_t max_depth,
                                    const uint64_t outstanding[4]);
void qm_range_policy_start_depth(qm_range_policy* p, uint64_t path, uint64_t now_ns);
void qm_range_policy_complete_depth(qm_range_policy* p, uint64_t path, uint64_t bytes,
                                    uint64_t now_ns);
