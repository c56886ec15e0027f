// Records the diagnose worker publishes and the diagnose tab draws: per-link status and
// results, the combined speeds of a bundled test and a time-stamped English log. Plain fixed
// records, copied whole between the worker and the view.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Mode of a run (the view's `action`): 1 all links at once (speed only), 2 ping only, 3 one link
// (ping and speed), anything else (the view uses 0) each link in turn.
enum qm_diag_mode : int32_t {
  QM_DIAG_EACH_LINK = 0,
  QM_DIAG_BUNDLED = 1,
  QM_DIAG_PING_ONLY = 2,
  QM_DIAG_ONE_LINK = 3,
};

enum qm_diag_link_status : int32_t {
  QM_DIAG_READY = 0,
  QM_DIAG_WAITING = 1,
  QM_DIAG_PINGING = 2,
  QM_DIAG_DOWNLOAD_TEST = 3,
  QM_DIAG_UPLOAD_TEST = 4,
  QM_DIAG_DONE = 5,
  QM_DIAG_FAILED = 6,
  QM_DIAG_SKIPPED = 7,
  QM_DIAG_STOPPED = 8,
};

inline constexpr size_t QM_DIAG_LINKS = 4;
inline constexpr size_t QM_DIAG_LOG_LINES = 64;
inline constexpr size_t QM_DIAG_LOG_BYTES = 128;

struct qm_diag_link {
  char name[32];   // interface name
  char label[64];  // display label
  bool mobile;          // a phone link
  bool mobile_allowed;  // mobile data may be used for the test
  bool ipv4;            // the link has an IPv4 address
  int32_t status;       // qm_diag_link_status
  bool ping_done;       // at least one echo request was sent
  uint32_t ping_sent;
  uint32_t ping_received;
  double ping_min_ms;
  double ping_avg_ms;
  double ping_max_ms;
  double jitter_ms;
  bool download_done;
  bool upload_done;
  double download_rate;  // bytes per second
  double upload_rate;
  uint64_t download_bytes;
  uint64_t upload_bytes;
  uint64_t live_bytes;  // bytes of the test under way
  char message[64];     // shown instead of the status word when not empty
};

struct qm_diag_report {
  uint64_t count;  // links in use
  qm_diag_link links[QM_DIAG_LINKS];
  bool running;
  bool combined_download;
  bool combined_upload;
  double combined_download_rate;
  double combined_upload_rate;
  uint64_t log_count;
  char log[QM_DIAG_LOG_LINES][QM_DIAG_LOG_BYTES];  // oldest first
  uint64_t sequence;
};
