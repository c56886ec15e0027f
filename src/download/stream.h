// The streaming engine behind automatic downloads: one long request per path written straight
// to its offset in the payload, one-byte probes that must see the same object, and idle paths
// taking over the tail of the stream with the most bytes left on a 64 KiB boundary.
#pragma once

#include <stdint.h>

#include "download/download.h"

struct qm_download_run;
struct qm_multi_waiter;
struct qm_range_request;
struct qm_resume_dir;

struct qm_stream_path {
  uint32_t streaming;
  uint32_t used;
  uint32_t probing;
  uint32_t idle;
  uint32_t retired;
  uint32_t truncated;  // its last stream stopped early because another path took its tail
  uint64_t t0_ns;      // start of the rate window (first written byte); 0 before
  uint64_t latency_ns;
  uint64_t bytes0;  // assembled bytes of the path when the window began
  uint64_t sample_ns;
  uint64_t sample_bytes;
  double rate;  // bytes per second over the last sample interval
  double prev_rate;
};

struct qm_stream_set {
  const qm_download_options* options;
  qm_download_result* result;
  qm_resume_dir* dir;  // the staging directory with its payload
  qm_download_run* download_run;
  qm_multi_waiter** waiters;   // four, one per path
  qm_range_request* requests;  // slot i carries path i's stream
  qm_stream_path* paths;       // four
  uint64_t path_count;
  uint32_t active;
  uint32_t peak;
  double warm_rates[4];
  uint64_t warm_latencies_ns[4];
  uint32_t warm[4];
};

namespace qm::dl {

inline constexpr uint64_t stream_split_unit = 65536;
inline constexpr uint64_t stream_min_victim_left = 524288;
inline constexpr uint64_t stream_min_tail = 262144;

// Runs the whole transfer of a streaming download into the staging payload (new and empty). On
// 0 every byte of the object is in the payload and dir->total is its size; the run then hashes
// and publishes. The wait objects of the
// run are kept in `waiters` (filled here); those not held by the run's session are destroyed
// before returning, as are all request slots, so the caller only hashes and publishes.
uint32_t resume_stream_open(const qm_download_options* options, qm_download_result* result,
                            qm_resume_dir* dir, qm_download_run* run,
                            qm_multi_waiter* waiters[4], qm_range_request* requests,
                            qm_range_request probes[4], uint8_t probe_bytes[4]);

// Fixes the object's size (and validator, when the defining request is splittable) and sizes
// the payload. Status 0, 4 or 7.
uint32_t resume_stream_define(qm_download_result* result, qm_resume_dir* dir,
                              const qm_range_request* defining, uint64_t size);

// (start-transfer - pretransfer) in ns; 0 when unknown or not positive. Null allowed.
uint64_t resume_request_latency(CURL* easy);

// The window rate of a path at `now` (bytes per second); 0 when the window is too young.
double stream_window_rate(const qm_stream_set* s, uint64_t path, uint64_t now_ns);

// The steal decision without its side effects: 1 with the tail [*tail_start, *tail_end) of
// path *victim, 0 when nothing can be taken now, -1 when the thief should stop asking.
int stream_steal_plan(const qm_stream_set* s, uint64_t thief, uint64_t now_ns, uint64_t* victim,
                      uint64_t* tail_start, uint64_t* tail_end);

// Plans and, when there is a tail, assigns it (1); 0 try later; -1 stop asking. A non-zero
// *status ends the run.
int resume_stream_steal(qm_stream_set* s, uint64_t thief, uint64_t now_ns, uint32_t* status);

// Checks permission and budgets and starts the ranged request for [start, end) on the path's
// slot. Status.
uint32_t resume_stream_assign(const qm_download_options* options, qm_download_result* result,
                              qm_resume_dir* dir, qm_download_run* run,
                              qm_multi_waiter** waiters, qm_range_request* slot, uint64_t path,
                              uint64_t start, uint64_t end);

// A wait object for one path: at most 2 connections to one host, at most 2 kept. Null on
// failure.
qm_multi_waiter* stream_waiter_create();

}  // namespace qm::dl
