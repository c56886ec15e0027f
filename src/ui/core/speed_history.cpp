// Speed history: the one-minute sample ring of the live graph, the lanes that give each link
// its colour, the five-minute peak ring and the multi-link gain estimate.
#include <string.h>

#include "ui/core/ui_state.h"

namespace {

constexpr double kGainMinBytes = 10'000'000.0;  // below this a window says nothing
constexpr double kGainLinkShare = 0.05;         // a lane counts as a link from 5 % of the bytes

// Result of one direction of a closed gain window.
struct gain_result {
  bool valid;
  uint32_t links;
  double gain;
};

gain_result gain_of(const double (&sums)[QM_SPEED_LANES]) {
  double total = 0, best = 0;
  for (double s : sums) {
    total += s;
    if (s > best) best = s;
  }
  if (!(total >= kGainMinBytes)) return {false, 0, 0.0};
  uint32_t links = 0;
  for (double s : sums)
    if (s >= kGainLinkShare * total) ++links;
  if (links >= 2 && best > 0) return {true, links, total / best - 1.0};
  return {false, links, 0.0};
}

// Lane for a link that has none: a free one, else the one charted longest ago, provided that
// was at least a full ring of samples ago. QM_SPEED_LANES when none may be taken.
size_t take_lane(const qm_speed_history& h, uint64_t pushes) {
  for (size_t l = 0; l < QM_SPEED_LANES; ++l)
    if (h.generation[l] == 0) return l;
  size_t pick = QM_SPEED_LANES;
  for (size_t l = 0; l < QM_SPEED_LANES; ++l) {
    if (pushes - h.last_seen[l] < QM_SPEED_SAMPLES) continue;
    if (pick == QM_SPEED_LANES || h.last_seen[l] < h.last_seen[pick]) pick = l;
  }
  return pick;
}

void clear_gain_sums(qm_speed_history& h) {
  memset(h.gain_rx, 0, sizeof h.gain_rx);
  memset(h.gain_tx, 0, sizeof h.gain_tx);
}

// Five-minute maxima of the peak ring, walking back from the newest entry. The newest entry
// always counts; an entry later than it (the clock went back) ends the walk.
bool peak_walk(const qm_speed_history& h, double* rx, double* tx) {
  uint64_t n = h.peak_count > QM_SPEED_PEAKS ? QM_SPEED_PEAKS : h.peak_count;
  if (n == 0) return false;
  uint64_t pos = (h.peak_head + QM_SPEED_PEAKS - 1) % QM_SPEED_PEAKS;
  const uint64_t newest = h.peak_ns[pos];
  double max_rx = 0, max_tx = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t t = h.peak_ns[pos];
    // Measured as an age, so a newest time under five minutes cannot wrap below zero.
    if (t > newest || newest - t > QM_SPEED_PEAK_WINDOW_NS) break;
    if (h.peak_rx[pos] > max_rx) max_rx = h.peak_rx[pos];
    if (h.peak_tx[pos] > max_tx) max_tx = h.peak_tx[pos];
    pos = (pos + QM_SPEED_PEAKS - 1) % QM_SPEED_PEAKS;
  }
  *rx = max_rx;
  *tx = max_tx;
  return true;
}

}  // namespace

void qm_speed_init(qm_speed_history* history) {
  if (history) memset(history, 0, sizeof *history);
}

uint32_t qm_speed_slot(const qm_speed_history* history, uint32_t index, uint64_t generation) {
  if (!history) return QM_SPEED_LANES;
  for (uint32_t l = 0; l < QM_SPEED_LANES; ++l)
    if (history->generation[l] != 0 && history->generation[l] == generation &&
        history->index[l] == index)
      return l;
  return QM_SPEED_LANES;
}

bool qm_speed_push(qm_speed_history* history, const qm_snapshot* snapshot) {
  if (!history || !snapshot) return false;
  qm_speed_history& h = *history;
  const qm_snapshot& s = *snapshot;
  const uint64_t p = ++h.pushes;
  const uint64_t pos = h.head % QM_SPEED_SAMPLES;
  h.head = (pos + 1) % QM_SPEED_SAMPLES;
  if (h.count < QM_SPEED_SAMPLES) ++h.count;
  memset(h.rx[pos], 0, sizeof h.rx[pos]);
  memset(h.tx[pos], 0, sizeof h.tx[pos]);
  bool valid = false;
  const bool proper = s.start_ns < s.end_ns;

  // A snapshot that ends before the open gain window began (the clock went back) would make
  // the window's age wrap around and close it at once with a false result: start it afresh.
  if (proper && h.gain_start_ns != 0 && s.end_ns < h.gain_start_ns) {
    clear_gain_sums(h);
    h.gain_start_ns = s.start_ns;
  }

  if (proper) {
    const uint64_t lanes = s.count < 32 ? s.count : 32;
    for (uint64_t i = 0; i < lanes; ++i) {
      const qm_snapshot_lane& L = s.lanes[i];
      if (!L.path.physical || !L.valid || L.path.generation == 0) continue;
      uint32_t l = qm_speed_slot(&h, L.path.index, L.path.generation);
      if (l == QM_SPEED_LANES) {
        if (L.rx_bps <= 0 && L.tx_bps <= 0) {
          valid = true;  // an idle link still proves the sample carries data
          continue;
        }
        size_t taken = take_lane(h, p);
        if (taken == QM_SPEED_LANES) continue;
        l = static_cast<uint32_t>(taken);
        h.index[l] = L.path.index;
        h.generation[l] = L.path.generation;
        for (size_t k = 0; k < QM_SPEED_SAMPLES; ++k) h.rx[k][l] = h.tx[k][l] = 0.0f;
        h.gain_rx[l] = h.gain_tx[l] = 0.0;
      }
      h.rx[pos][l] = static_cast<float>(L.rx_bps);
      h.tx[pos][l] = static_cast<float>(L.tx_bps);
      h.last_seen[l] = p;
      h.gain_rx[l] += static_cast<double>(L.rx_delta);
      h.gain_tx[l] += static_cast<double>(L.tx_delta);
      valid = true;
    }
  }
  h.valid[pos] = valid;

  if (proper) {
    if (h.gain_start_ns == 0) {
      h.gain_start_ns = s.start_ns;
    } else if (s.end_ns - h.gain_start_ns >= QM_SPEED_GAIN_WINDOW_NS) {
      gain_result rx = gain_of(h.gain_rx), tx = gain_of(h.gain_tx);
      h.gain = {rx.valid, tx.valid, rx.links, tx.links, rx.gain, tx.gain, s.end_ns};
      clear_gain_sums(h);
      h.gain_start_ns = s.end_ns;
    }
  }

  if (valid && s.end_ns != 0) {
    const uint64_t at = h.peak_head % QM_SPEED_PEAKS;
    h.peak_ns[at] = s.end_ns;
    h.peak_rx[at] = static_cast<float>(s.rx_bps);
    h.peak_tx[at] = static_cast<float>(s.tx_bps);
    h.peak_head = (at + 1) % QM_SPEED_PEAKS;
    if (h.peak_count < QM_SPEED_PEAKS) ++h.peak_count;
  }
  return valid;
}

bool qm_speed_peak(const qm_speed_history* history, double* peak_rx, double* peak_tx) {
  if (!history) return false;
  double rx = 0, tx = 0;
  if (!peak_walk(*history, &rx, &tx)) return false;
  if (peak_rx) *peak_rx = rx;
  if (peak_tx) *peak_tx = tx;
  return true;
}

void qm_speed_redraw_capture(const qm_speed_history* history, qm_speed_redraw* out) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  if (!history) return;
  peak_walk(*history, &out->peak_rx, &out->peak_tx);
  out->gain = history->gain;
}

bool qm_speed_redraw_equal(const qm_speed_redraw* a, const qm_speed_redraw* b) {
  if (!a || !b) return false;
  // Plain == is false whenever either side is NaN, which is what a redraw test wants.
  return a->peak_rx == b->peak_rx && a->peak_tx == b->peak_tx &&
         a->gain.rx_gain == b->gain.rx_gain && a->gain.tx_gain == b->gain.tx_gain &&
         a->gain.rx_valid == b->gain.rx_valid && a->gain.tx_valid == b->gain.tx_valid &&
         a->gain.rx_links == b->gain.rx_links && a->gain.tx_links == b->gain.tx_links &&
         a->gain.end_ns == b->gain.end_ns;
}

void qm_flat_raster_init(qm_flat_raster* raster) {
  if (raster) memset(raster, 0, sizeof *raster);
}

uint32_t qm_flat_raster_update(qm_flat_raster* raster, uint64_t pushes, bool changed) {
  if (!raster) return 0;
  if (changed)
    raster->ticks = 0;
  else if (raster->has_last_pushes && pushes != raster->last_pushes)
    ++raster->ticks;
  raster->last_pushes = pushes;
  raster->has_last_pushes = true;
  return raster->ticks;
}
