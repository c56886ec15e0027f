// The engine's private record of one download call (version 2 and later), the automatic
// controller it carries, the automatic session's contents, the engine clock and the phase and
// progress reports. Shared by the transport, the resume directory, the cell scheduler and the
// streaming engine; never seen by callers.
#pragma once

#include <stdint.h>

#include "download/download.h"
#include "download/range_policy.h"

struct qm_multi_waiter;

// Automatic controller: one entry per path, then the totals.
struct qm_auto_path {
  uint32_t target;
  uint32_t base_target;
  uint32_t active;
  uint32_t peak;
  uint64_t touched_ns;
  uint64_t busy_ns;
  double rate;
};

struct qm_auto {
  qm_auto_path paths[4];
  uint32_t path_count;
  uint32_t stream_cap;
  uint32_t memory_mib;
  uint32_t active_total;
  uint32_t peak_streams;
  uint32_t rate_limited;  // an origin answered 429 or 503, or the time accounting broke
  uint32_t transitions;
  uint32_t rollbacks;
  uint64_t accounted_ns;
  uint64_t busy_ns;
};

// 1 when initialised; 0 for a path count outside 1..4, a cap outside 1..80, memory outside
// 1..80 MiB or an initial target other than 1, 2, 4, 8, 12, 16, 20.
int qm_auto_init(qm_auto* a, uint32_t path_count, uint32_t stream_cap, uint32_t memory_mib,
                 uint32_t initial_target, uint64_t now_ns);
// Accounts the last interval and clears the in-flight counts. Null allowed.
void qm_auto_stop(qm_auto* a, uint64_t now_ns);
// Books one finished request of `bytes` on `path` (exported; unused by the engine itself).
void qm_auto_complete(qm_auto* a, uint32_t path, uint64_t bytes, uint64_t now_ns);
// 1 when a >= b + c + d, without overflow.
int qm_auto_affordable(uint64_t a, uint64_t b, uint64_t c, uint64_t d);

struct qm_download_auto_session {
  uint32_t prefer_http2;
  uint32_t busy;
  qm_multi_waiter* waiters[4];
  char interfaces[4][16];
  uint64_t generations[4];
  double rates[4];
  uint64_t latencies_ns[4];
  uint64_t saved_ns[4];
};

struct qm_download_run {
  const qm_download_options_v2* options;
  qm_download_result_v2* result;
  qm_range_policy policy;
  uint64_t last_report_ns;
  const qm_download_options_v3* options_v3;
  qm_download_failure* failure;
  uint32_t http2;
  qm_transport_observation* transport;  // 4 entries or null
  const qm_download_auto_options* auto_options;
  qm_auto controller;
  qm_download_auto_result* figures;
  uint64_t permission_ns[4];
  qm_download_auto_session* session;
};

namespace qm::dl {

// The engine's monotonic clock in nanoseconds; 0 when the clock cannot be read. Tests replace
// it with a virtual clock (null restores the real one).
uint64_t monotonic_ns();
using clock_fn = uint64_t (*)();
void set_clock(clock_fn fn);

// Sets the phase at once and, with a progress callback, always reports it.
void report_phase(qm_download_run* run, qm_download_phase phase);
// Reports progress: unforced reports are spaced at least 250 ms apart.
void report_progress(qm_download_run* run, bool forced);

// The URL rule: https, or plain http to exactly 127.0.0.1 / [::1] when loopback http is allowed;
// no user name, password or fragment. 1 passes.
int url_allowed(const char* url, uint32_t allow_loopback_http);

}  // namespace qm::dl
