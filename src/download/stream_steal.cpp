// Work stealing of the streaming engine: which stream an idle path may cut, where, and how the
// tail is handed to the thief as a ranged request.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "download/multi_wait.h"
#include "download/range_request.h"
#include "download/resume_dir.h"
#include "download/run.h"
#include "download/stream.h"
#include "download/timeline.h"

namespace qm::dl {
namespace {

// Assumed only when the thief has neither a measured latency nor one remembered from an earlier
// run.
constexpr double default_latency_s = 0.1;
constexpr double initial_window = 14600;  // bytes of a fresh connection's first round trip
constexpr double slow_start_efficiency = 0.7;
// Bounds the exponent in the slow-start estimate, which would otherwise grow without limit for a
// long remaining time.
constexpr double max_round_trips = 40;

// Stops at zero instead of wrapping when more has been used than the budget allows.
uint64_t left(uint64_t budget, uint64_t used) { return budget > used ? budget - used : 0; }

}  // namespace

// Average speed since the window opened. It stays 0 until more than 150 ms have passed and at
// least 262144 bytes arrived, as shorter windows say little: 3,000,000 bytes in 0.5 s give
// 6,000,000 bytes per second.
double stream_window_rate(const qm_stream_set* s, uint64_t path, uint64_t now_ns) {
  const qm_stream_path& p = s->paths[path];
  if (p.t0_ns == 0 || now_ns <= p.t0_ns || now_ns - p.t0_ns <= 150000000u) return 0;
  uint64_t b = s->download_run->result->path_assembled_bytes[path];
  if (b < p.bytes0 || b - p.bytes0 < 262144u) return 0;
  return double(b - p.bytes0) * 1e9 / double(now_ns - p.t0_ns);
}

int stream_steal_plan(const qm_stream_set* s, uint64_t thief, uint64_t now_ns, uint64_t* victim,
                      uint64_t* tail_start, uint64_t* tail_end) {
  const qm_download_run* run = s->download_run;
  // The thief is not counted as active while it asks, so reaching the cap means there is no place
  // for it.
  if (s->active >= run->controller.stream_cap) return -1;

  // The victim: the splittable stream with the most bytes left; the lowest path on a tie.
  uint64_t v = ~uint64_t{0}, m = 0;
  for (uint64_t i = 0; i < s->path_count && i < 4; i++) {
    const qm_range_request& r = s->requests[i];
    if (!s->paths[i].streaming || !r.validated || r.unsplittable) continue;
    uint64_t rest = r.expected > r.written ? r.expected - r.written : 0;
    if (v == ~uint64_t{0} || rest > m) {
      v = i;
      m = rest;
    }
  }
  // No stream can be cut at the moment, for instance because its headers have not arrived, so the
  // thief may ask again.
  if (v == ~uint64_t{0}) return 0;
  if (m < stream_min_victim_left) return -1;
  const qm_stream_path& V = s->paths[v];
  const qm_stream_path& T = s->paths[thief];

  // f is the victim's speed and d the thief's. Taking the higher figure for the victim and the
  // lower for the thief makes the share smaller in both cases.
  double f = stream_window_rate(s, v, now_ns);
  double d = stream_window_rate(s, thief, now_ns);
  if (V.rate > f) f = V.rate;
  if (d > 0 && T.rate > 0 && T.rate < d) d = T.rate;
  if (!(f > 0)) f = s->warm_rates[v];
  if (!(d > 0) && !T.truncated && s->warm[thief]) d = s->warm_rates[thief];
  // Two samples are needed to see whether the victim is speeding up. A remembered rate will do
  // instead; otherwise the thief tries later.
  if (!((V.rate > 0 && V.prev_rate > 0) || s->warm_rates[v] > 0)) return 0;
  if (!(f > 0)) return 0;

  double t = double(T.latency_ns    ? T.latency_ns
                    : s->warm_latencies_ns[thief] ? s->warm_latencies_ns[thief]
                                                  : uint64_t(default_latency_s * 1e9)) /
             1e9;
  // The victim counts as still speeding up when its last sample exceeds 1.5 times the one before:
  // 4 MB/s then 7 MB/s does, 4 then 5 does not.
  bool ramping = V.prev_rate > 0 && 1.5 * V.prev_rate < V.rate;
  double md = double(m);
  double u;
  if (!ramping) {
    u = md / f;
  } else {
    double r = V.latency_ns ? double(V.latency_ns) / 1e9 : t;
    if (r < 0.01) r = 0.01;
    // Time left if the victim's speed doubles every round trip r. When md * ln 2 / (f * r) is 3,
    // log2(4) gives two round trips. The floor on r keeps the division away from zero.
    u = r * std::log2(1 + md * std::log(2.0) / (f * r));
  }

  double w, smallest;
  bool cold = !(d > 0) || T.truncated;
  if (cold) {
    // A cold thief needs time to get going. At a latency of 0.1 s the victim must have at least
    // 1.1 s of work left at its present speed.
    if (4 * t + 0.7 > md / f) return -1;
    double k = T.truncated ? 3 : 1;
    double x = (u - k * t) / (t > 0.01 ? t : 0.01);
    if (x > max_round_trips) x = max_round_trips;
    // Bytes a fresh connection could bring in x round trips of doubling: for x = 5, 31 * 14600 *
    // 0.7 = 316,820. The share is also held to a fifth of the rest, so a cold steal needs at least
    // 2,621,440 bytes left.
    double a = u - k * t > 0 ? (std::exp2(x) - 1) * initial_window * slow_start_efficiency : 0;
    w = 0.2 * md < a ? 0.2 * md : a;
    smallest = double(stream_min_victim_left);
  } else {
    if (s->warm[thief] && s->warm_rates[thief] > 0 && 2 * t + 0.15 > md / f) return -1;
    // A ramping victim gives up what the thief can move in the remaining time at 60% of its speed.
    // Otherwise the share makes both finish together, less 10%: with 10,000,000 bytes left, both
    // at 10 MB/s and 0.1 s latency, it is 4,050,000.
    if (ramping)
      w = (u - t) * 0.6 * d;
    else
      w = 0.9 * (md / f - t) / (1 / f + 1 / d);
    smallest = double(stream_min_tail);
  }
  // The share can come out above what is left (a fast thief, a ramping victim) or negative
  // (a thief slower to start than the victim's rest): keep it within [0, m] before it becomes
  // a byte offset.
  if (std::isnan(w) || w < 0) w = 0;
  if (w > md) w = md;
  // A share too small to be worth a request may grow while the victim is ramping, so the thief may
  // ask again; at a steady speed it gives up.
  if (w < smallest) return ramping ? 0 : -1;

  const qm_range_request& r = s->requests[v];
  uint64_t start = r.offset;
  uint64_t end = start + r.expected;
  uint64_t share = uint64_t(std::floor(w));  // at most m, so end - share >= the write position
  // Rounding up only shrinks the tail. With the end at 10,000,000 and a share of 4,050,000, the
  // cut moves from 5,950,000 to 5,963,776, which is 91 units.
  uint64_t g = (end - share + (stream_split_unit - 1)) / stream_split_unit * stream_split_unit;
  uint64_t pos = start + r.written;
  // The cut must lie more than one unit past the victim's write position, and the rounded tail
  // must still be large enough.
  if (!(g > pos + stream_split_unit) || !(g < end) || end - g < stream_min_tail) return -1;
  *victim = v;
  *tail_start = g;
  *tail_end = end;
  return 1;
}

qm_multi_waiter* stream_waiter_create() {
  qm_multi_waiter* w = qm_multi_wait_create();
  if (!w) return nullptr;
  CURLM* m = qm_multi_wait_handle(w);
  if (curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 2L) != CURLM_OK ||
      curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 2L) != CURLM_OK) {
    qm_multi_wait_destroy(w);
    return nullptr;
  }
  return w;
}

uint32_t resume_stream_assign(const qm_download_options* options, qm_download_result* result,
                              qm_resume_dir* dir, qm_download_run* run,
                              qm_multi_waiter** waiters, qm_range_request* slot, uint64_t path,
                              uint64_t start, uint64_t end) {
  // Permission is asked for every tail, and any answer but 1 stops the run as cancelled.
  if (run && run->options->path_allowed &&
      run->options->path_allowed(run->options->path_allowed_arg, path,
                                 options->paths[path].generation) != 1)
    return QM_DL_CANCELLED;
  if (end <= start) return QM_DL_BUDGET;
  uint64_t length = end - start;
  // The tail must fit both the budget for all bodies and the path's own. These checks come before
  // the slot is touched.
  if (length > left(options->body_budget_bytes, result->received_body_bytes) ||
      length > left(options->paths[path].body_budget_bytes, result->path_body_bytes[path]))
    return QM_DL_BUDGET;
  if (!waiters[path]) {
    waiters[path] = stream_waiter_create();
    if (!waiters[path]) return QM_DL_NETWORK;
  }
  reset_keep_connection(slot);
  slot->waiter = waiters[path];
  slot->multi = qm_multi_wait_handle(waiters[path]);
  slot->shared_waiter = 1;  // the run (or its session) owns the path's wait object
  slot->download_run = run;
  slot->options = options;
  slot->result = result;
  slot->path = path;
  slot->fd = dir->payload_fd;
  slot->streaming = 1;
  slot->offset = start;
  // A later steal from this stream lowers expected but not limit, which is how a stream cut short
  // is told from one that ran to its full length.
  slot->expected = slot->limit = length;
  slot->object_total = dir->total;
  slot->validator = dir->etag;
  slot->started_ns = monotonic_ns();
  slot->first_cell = start / 1048576;
  slot->cells = (length + 1048575) / 1048576;
  slot->start = start;
  slot->length = length;
  char range[48];
  // The end is exclusive here but inclusive in the request: [65536, 131072) becomes
  // "65536-131071".
  snprintf(range, sizeof range, "%llu-%llu", static_cast<unsigned long long>(start),
           static_cast<unsigned long long>(end - 1));
  return initialize(slot, range, dir->etag);
}

int resume_stream_steal(qm_stream_set* s, uint64_t thief, uint64_t now_ns, uint32_t* status) {
  *status = 0;
  uint64_t v = 0, g = 0, e = 0;
  int plan = stream_steal_plan(s, thief, now_ns, &v, &g, &e);
  if (plan != 1) return plan;
  qm_range_request* slot = &s->requests[thief];
  uint32_t st = resume_stream_assign(s->options, s->result, s->dir, s->download_run, s->waiters,
                                     slot, thief, g, e);
  // Running out of budget only makes this thief stop asking; any other failure is passed up and
  // ends the run.
  if (st == QM_DL_BUDGET) {
    destroy(slot);
    return -1;
  }
  if (st != 0) {
    *status = st;
    return -1;
  }
  qm_range_request& victim = s->requests[v];
  // Done only after the thief's request has started. Had that failed, the victim would still cover
  // its whole range.
  victim.expected = g - victim.offset;  // the victim stops exactly at the split point
  timeline_steal(thief, v, g, e);
  qm_stream_path& p = s->paths[thief];
  p.streaming = 1;
  p.used = 1;
  // Balanced by the decrement in serve_stream() when the stream ends.
  s->active++;
  if (s->active > s->peak) s->peak = s->active;
  qm_auto& c = s->download_run->controller;
  if (s->active > c.peak_streams) c.peak_streams = s->active;
  c.paths[thief].peak = 1;
  report_progress(s->download_run, true);
  return 1;
}

}  // namespace qm::dl
