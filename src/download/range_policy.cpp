/*
 * Chooses which of up to four paths takes the next request, judged by smoothed throughput. A pick
 * changes nothing, so the caller follows it with the matching start call, and with a complete call
 * when the request ends. Completions feed the rates that later picks read. The plain calls treat a
 * path as idle or busy, while the depth calls count several requests in flight on one path.
 */
#include "download/range_policy.h"

#include <cstring>

namespace {

// Rates are computed in floating point: bytes x 1e9 in 64-bit integers overflows above ~18 GB.
double sample_rate(uint64_t bytes, uint64_t elapsed_ns) {
  return double(bytes) * 1e9 / double(elapsed_ns);
}

// The first sample is taken whole and later ones weigh a quarter: a rate of 100 followed by a
// sample of 200 gives 125.
void smooth(qm_range_policy_entry& e, double sample) {
  e.rate = e.samples == 0 ? sample : 0.25 * sample + 0.75 * e.rate;
  e.samples++;
}

double mean_rate(const qm_range_policy* p) {
  double sum = 0;
  uint64_t n = 0;
  for (uint64_t i = 0; i < p->count; i++)
    if (p->paths[i].samples) {
      sum += p->paths[i].rate;
      n++;
    }
  return n ? sum / double(n) : 0.0;
}

}  // namespace

void qm_range_policy_init(qm_range_policy* p, uint64_t path_count) {
  memset(p, 0, sizeof *p);
  p->count = path_count < 4 ? path_count : 4;
  for (uint64_t i = 0; i < p->count; i++) p->paths[i].room = ~uint64_t{0};
}

uint64_t qm_range_policy_pick(const qm_range_policy* p, uint64_t need) {
  if (p->count == 0) return qm_range_policy_none;
  double mean = mean_rate(p);
  uint64_t best = qm_range_policy_none;
  double best_time = 0;
  for (uint64_t i = 0; i < p->count; i++) {
    const auto& e = p->paths[i];
    if (e.busy || e.room < need) continue;
    // With no rate known anywhere, the first idle path with room wins.
    if (mean <= 0) return i;
    // An unsampled path is rated at the mean of the sampled ones, so it still competes.
    double rate = e.samples ? e.rate : mean;
    double t = rate > 0 ? double(need) / rate : __builtin_huge_val();
    if (best == qm_range_policy_none || t < best_time) {
      best = i;
      best_time = t;
    }
  }
  return best;
}

void qm_range_policy_start(qm_range_policy* p, uint64_t path, uint64_t now_ns) {
  if (path >= p->count) return;
  p->paths[path].busy = 1;
  p->paths[path].start_ns = now_ns;
}

void qm_range_policy_complete(qm_range_policy* p, uint64_t path, uint64_t bytes, uint64_t now_ns) {
  if (path >= p->count) return;
  auto& e = p->paths[path];
  e.busy = 0;
  // A clock that has not advanced gives no sample, which avoids a zero divisor and an unsigned
  // wrap.
  if (e.start_ns < now_ns && bytes != 0) smooth(e, sample_rate(bytes, now_ns - e.start_ns));
}

uint64_t qm_range_policy_pick_depth(const qm_range_policy* p, uint64_t need, uint32_t max_depth,
                                    const uint64_t outstanding[4]) {
  uint64_t best = qm_range_policy_none;
  uint32_t best_depth = 3;  // a path with 3 or more requests in flight is never chosen
  double best_score = 0;
  for (uint64_t i = 0; i < p->count; i++) {
    const auto& e = p->paths[i];
    if (e.depth >= max_depth || e.room < need) continue;
    double score = (e.samples && e.rate > 0) ? double(outstanding[i] + need) / e.rate : 1.0;
    // Fewer requests in flight wins first; the estimated finish time only breaks ties.
    if (e.depth < best_depth || (best != qm_range_policy_none && e.depth == best_depth &&
                                 score < best_score)) {
      best = i;
      best_depth = e.depth;
      best_score = score;
    }
  }
  return best;
}

void qm_range_policy_start_depth(qm_range_policy* p, uint64_t path, uint64_t now_ns) {
  if (path >= p->count) return;
  auto& e = p->paths[path];
  if (e.depth == 0) {
    e.start_ns = now_ns;
    e.bytes = 0;
  }
  e.depth++;
  e.busy = 1;
}

void qm_range_policy_complete_depth(qm_range_policy* p, uint64_t path, uint64_t bytes,
                                    uint64_t now_ns) {
  if (path >= p->count) return;
  auto& e = p->paths[path];
  e.bytes += bytes;
  // The rate covers the whole busy period, since overlapping requests share the path: 1000 bytes
  // done after 1 s and 1000 more after 2 s both sample 1000 bytes per second.
  if (e.start_ns < now_ns) smooth(e, sample_rate(e.bytes, now_ns - e.start_ns));
  if (e.depth) e.depth--;
  e.busy = e.depth != 0;
}
