/*
 * Turns two observations of the links into a snapshot of byte deltas and rates, compares and ages
 * snapshots, and splits a number of units by weight. qm_account pairs each later path with its
 * earlier self through find_pair; a path without a usable pair stays as an invalid lane and marks
 * the snapshot incomplete. Nothing is kept between calls, so the caller holds both observations.
 * Arrays are limited to 32 entries, and larger counts are refused.
 */
#include "link/accounting.h"

#include <cmath>
#include <cstring>

namespace {

// Generation takes part in the match, so a link whose generation changed counts as new and gets no
// delta.
const qm_observation_path* find_pair(const qm_observation* e, const qm_observation_path& p) {
  for (size_t i = 0; i < e->count; ++i) {
    const qm_observation_path& q = e->paths[i];
    if (q.index == p.index && q.generation == p.generation &&
        memcmp(q.name, p.name, sizeof q.name) == 0)
      return &q;
  }
  return nullptr;
}

bool same_path(const qm_observation_path& a, const qm_observation_path& b) {
  // Field by field, every byte of name and label: padding takes no part.
  return a.index == b.index && a.generation == b.generation &&
         memcmp(a.name, b.name, sizeof a.name) == 0 &&
         memcmp(a.label, b.label, sizeof a.label) == 0 && a.physical == b.physical &&
         a.up == b.up && a.running == b.running && a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6 &&
         a.rx == b.rx && a.tx == b.tx;
}

}  // namespace

bool qm_account(const qm_observation* earlier, const qm_observation* later, qm_snapshot* out) {
  if (!earlier || !later || !out || earlier->count > 32 || later->count > 32) return false;
  memset(out, 0, sizeof *out);
  if (later->ns <= earlier->ns) return false;
  out->start_ns = earlier->ns;
  out->end_ns = later->ns;
  out->count = later->count;
  out->usb_phone_present = later->usb_phone_present;
  // A changed count shows that a link came or went, even when all later paths find a pair.
  out->incomplete = (earlier->truncated || later->truncated || earlier->count != later->count);
  if (out->count == 0) return true;
  const double seconds = double(out->end_ns - out->start_ns) / 1e9;
  for (size_t i = 0; i < later->count; ++i) {
    const qm_observation_path& p = later->paths[i];
    qm_snapshot_lane& lane = out->lanes[i];
    lane.path = p;
    const qm_observation_path* q = find_pair(earlier, p);
    // A counter that went down was reset; no wrap-around is assumed at any width.
    if (!q || p.generation == 0 || p.rx < q->rx || p.tx < q->tx) {
      out->incomplete = 1;
      continue;
    }
    lane.valid = 1;
    lane.rx_delta = p.rx - q->rx;
    lane.tx_delta = p.tx - q->tx;
    // 3000000 bytes over 2000000000 ns give 1500000 bytes per second.
    lane.rx_bps = double(lane.rx_delta) / seconds;
    lane.tx_bps = double(lane.tx_delta) / seconds;
    if (p.physical == 1) {
      out->rx_bps += lane.rx_bps;
      out->tx_bps += lane.tx_bps;
    }
  }
  return true;
}

bool qm_snapshot_equal(const qm_snapshot* a, const qm_snapshot* b) {
  if (!a || !b) return false;
  if (a->count != b->count || a->incomplete != b->incomplete ||
      a->usb_phone_present != b->usb_phone_present || !(a->rx_bps == b->rx_bps) ||
      !(a->tx_bps == b->tx_bps))
    return false;
  if (a->count > 32) return false;
  for (size_t i = 0; i < a->count; ++i) {
    const qm_snapshot_lane& x = a->lanes[i];
    const qm_snapshot_lane& y = b->lanes[i];
    if (x.valid != y.valid || x.rx_delta != y.rx_delta || x.tx_delta != y.tx_delta ||
        !(x.rx_bps == y.rx_bps) || !(x.tx_bps == y.tx_bps) || !same_path(x.path, y.path))
      return false;
  }
  return true;
}

// now_ns >= end_ns is tested before the subtraction, which would otherwise wrap for a snapshot
// that ends after now_ns.
bool qm_snapshot_fresh(const qm_snapshot* s, uint64_t now_ns, uint64_t max_age_ns) {
  return s && s->start_ns < s->end_ns && now_ns >= s->end_ns && now_ns - s->end_ns <= max_age_ns;
}

// Weights that are not finite and positive add nothing to the total. Three weights of 1 and 10
// units give floors of 3, 3, 3; the unit left over goes to the first on a tie, so 4, 3, 3.
void qm_shares(const double* weights, size_t count, uint32_t units, uint32_t* shares) {
  if (count > 32 || !weights || !shares) return;
  if (count == 0) return;
  double remainder[32];
  double total = 0;
  for (size_t i = 0; i < count; ++i) {
    shares[i] = 0;
    remainder[i] = 0;
    if (std::isfinite(weights[i]) && weights[i] > 0) total += weights[i];
  }
  if (!(std::isfinite(total) && total > 0)) return;
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!(std::isfinite(weights[i]) && weights[i] > 0)) continue;
    const double exact = weights[i] / total * double(units);
    double fl = std::floor(exact);
    if (fl > double(units)) fl = double(units);  // rounding cannot hand out more than all
    shares[i] = uint32_t(fl);
    remainder[i] = exact - fl;
    sum += shares[i];
  }
  while (sum < units) {
    size_t best = 0;
    for (size_t i = 1; i < count; ++i)
      if (remainder[i] > remainder[best]) best = i;
    ++shares[best];
    // Lower than the remainders computed above, so an entry is not picked again while others are
    // left.
    remainder[best] = -1;
    ++sum;
  }
}
