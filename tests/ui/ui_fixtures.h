// Builders for the link records the interface reads: observation paths and accounting
// snapshots with the fields a screen shows, everything else zero.
#pragma once

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "link/accounting.h"
#include "link/observation.h"

namespace qmui {

struct LinkSpec {
  uint32_t index = 1;
  uint64_t generation = 1;
  const char* name = "eth0";
  const char* label = "Ethernet";
  bool physical = true;
  bool up = true;
  bool running = true;
  bool ipv4 = true;
  bool ipv6 = false;
};

inline qm_observation_path make_path(const LinkSpec& l) {
  qm_observation_path p{};
  p.index = l.index;
  p.generation = l.generation;
  snprintf(p.name, sizeof p.name, "%s", l.name);
  snprintf(p.label, sizeof p.label, "%s", l.label);
  p.physical = l.physical;
  p.up = l.up;
  p.running = l.running;
  p.ipv4 = l.ipv4;
  p.ipv6 = l.ipv6;
  return p;
}

inline qm_observation make_observation(std::initializer_list<LinkSpec> links,
                                       bool usb_phone = false) {
  qm_observation o{};
  o.ns = 1;
  for (const LinkSpec& l : links)
    if (o.count < 32) o.paths[o.count++] = make_path(l);
  o.usb_phone_present = usb_phone;
  o.counter_quantum = 1024;
  o.counter_bits = 32;
  return o;
}

struct LaneSpec {
  uint32_t index = 1;
  uint64_t generation = 1;
  double rx_bps = 0;
  double tx_bps = 0;
  uint64_t rx_delta = 0;
  uint64_t tx_delta = 0;
  bool physical = true;
  bool valid = true;
};

// A snapshot over [start_ns, end_ns]; the physical totals are the sums of the valid physical
// lanes, as the accounting computes them.
inline qm_snapshot make_snapshot(uint64_t start_ns, uint64_t end_ns,
                                 std::initializer_list<LaneSpec> lanes) {
  qm_snapshot s{};
  s.start_ns = start_ns;
  s.end_ns = end_ns;
  for (const LaneSpec& l : lanes) {
    if (s.count >= 32) break;
    qm_snapshot_lane& L = s.lanes[s.count++];
    L.path.index = l.index;
    L.path.generation = l.generation;
    snprintf(L.path.name, sizeof L.path.name, "if%u", l.index);
    L.path.physical = l.physical;
    L.path.up = L.path.running = 1;
    L.valid = l.valid;
    if (!l.valid) continue;
    L.rx_bps = l.rx_bps;
    L.tx_bps = l.tx_bps;
    L.rx_delta = l.rx_delta;
    L.tx_delta = l.tx_delta;
    if (l.physical) {
      s.rx_bps += l.rx_bps;
      s.tx_bps += l.tx_bps;
    }
  }
  return s;
}

inline constexpr uint64_t kSec = 1'000'000'000ull;
inline constexpr uint64_t kTick = kSec / 4;

}  // namespace qmui
