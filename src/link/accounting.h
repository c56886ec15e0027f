// Link accounting: two observations of the links turned into per-link deltas and rates, with
// the rates of the physical links summed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "link/observation.h"

struct qm_snapshot_lane {
  qm_observation_path path;  // the later observation's path
  uint8_t valid;             // deltas and rates hold; all 0 when not
  uint64_t rx_delta;
  uint64_t tx_delta;
  double rx_bps;
  double tx_bps;
};
static_assert(sizeof(qm_snapshot_lane) == 192);

struct qm_snapshot {
  uint64_t start_ns;  // ns of the earlier observation
  uint64_t end_ns;    // ns of the later observation
  uint64_t count;     // lanes in use, 0..32
  uint8_t incomplete;
  uint8_t usb_phone_present;
  double rx_bps;  // over the valid physical lanes, bytes per second
  double tx_bps;
  qm_snapshot_lane lanes[32];
};
static_assert(sizeof(qm_snapshot) == 6192);

// Accounts `later` against `earlier` into `out`. False for a null pointer or a count above 32
// (out untouched), or when the later time is not after the earlier one (out all zero).
bool qm_account(const qm_observation* earlier, const qm_observation* later, qm_snapshot* out);

// Whether two snapshots show the same thing (interval times are not compared; NaN never
// equals anything).
bool qm_snapshot_equal(const qm_snapshot* a, const qm_snapshot* b);

// True when the snapshot spans a proper interval that ended at most `max_age_ns` before `now_ns`.
bool qm_snapshot_fresh(const qm_snapshot* s, uint64_t now_ns, uint64_t max_age_ns);

// Divides `units` among `count` weights in proportion, by largest remainder.
void qm_shares(const double* weights, size_t count, uint32_t units, uint32_t* shares);
