// Monitor screen: rates now, the one-minute graph with one lane per link, five-minute peaks,
// the multi-link gain and the list of links that can carry traffic.
#include "ui/monitor/monitor.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ui/core/draw_log.h"
#include "ui/core/text.h"

namespace {

// These rows and the full-scale heights below belong together: 440 - 300 = 140 for downloads and
// 514 - 444 = 70 for uploads. bars clips with both, so a change to one needs the matching change
// to the other.
constexpr int32_t kGraphTop = 300;       // highest row a download bar reaches
constexpr int32_t kBaseline = 440;       // download bars stand on this row
constexpr int32_t kUploadTop = 444;      // upload bars hang from this row
constexpr int32_t kUploadBottom = 514;   // ... down to this one
constexpr int32_t kDownloadFull = 140;   // pixels of a full-scale download bar
constexpr int32_t kUploadFull = 70;
constexpr int32_t kLegendMinX = 300;
// Rows start at 580 with a pitch of 28 and a height of 24, so the fifth ends at 716; the phone
// hint may follow at 726.
constexpr int32_t kRows = 5;             // connection rows at most
constexpr uint32_t kNoLane = 0x344A61;   // bar of a link without a lane, tick of an empty sample
constexpr uint32_t kCapTint = 0xE7F0FF;  // mixed into the top of each stack

int32_t cells(const char* s) { return static_cast<int32_t>(qm_text_cells(s)); }

char* format_rate(char* buf, size_t size, double v, const char* unit) {
  const char* f = v >= 100 ? "%.0f %s" : v >= 10 ? "%.1f %s" : "%.2f %s";
  snprintf(buf, size, f, v, unit);
  return buf;
}

// Blends each 8-bit channel with weights out of 255. wc + wt must not exceed 255, or a channel
// could spill into its neighbour; the callers use 105 + 150 and 185 + 70.
uint32_t mix(uint32_t c, uint32_t t, unsigned wc, unsigned wt) {
  uint32_t out = 0;
  for (int shift = 16; shift >= 0; shift -= 8)
    out |= ((((c >> shift) & 0xFF) * wc + ((t >> shift) & 0xFF) * wt) / 255) << shift;
  return out;
}
uint32_t cap_colour(uint32_t c) { return mix(c, kCapTint, 105, 150); }

// Pixels for a rate against a full scale, rounded; never more than full + 1, so that huge or
// infinite rates stay defined.
int32_t scaled(double rate, double full_bps, int32_t full_px) {
  // Adding 0.5 turns the truncating cast into rounding: 30 of 62.5 MB/s on 140 pixels is 67.2,
  // plus 0.5 is 67.7, so 67 pixels.
  double q = rate / full_bps * full_px + 0.5;
  // Written as a negated comparison so that NaN takes this branch too and never reaches the cast.
  // The result full_px + 1 tells callers that the rate is above the scale.
  if (!(q < full_px + 1)) return full_px + 1;
  return q < 0 ? 0 : static_cast<int32_t>(q);
}
// A bar is at least one pixel high, however small its rate.
int32_t bar_pixels(double rate, double full_bps, int32_t full_px) {
  int32_t h = scaled(rate, full_bps, full_px);
  return h < 1 ? 1 : h;
}

bool contains(const char* hay, const char* needle) { return strstr(hay, needle) != nullptr; }

bool is_phone(const qm_observation_path& p) {
  return contains(p.label, "iPhone") || contains(p.label, "iPad") || contains(p.label, "Android");
}

enum class readiness { none, ipv4, ipv6 };
// A link needs to be up, running and have an address. ipv4 wins when both kinds are present, so
// callers that care about both must still look at p.ipv6.
readiness ready_of(const qm_observation_path& p) {
  if (!p.up || !p.running) return readiness::none;
  if (p.ipv4) return readiness::ipv4;
  if (p.ipv6) return readiness::ipv6;
  return readiness::none;
}

// Terminated copies of a path's fixed arrays (a record from outside need not be terminated).
struct path_names {
  char name[sizeof(qm_observation_path::name) + 1];
  char label[sizeof(qm_observation_path::label) + 1];
  explicit path_names(const qm_observation_path& p) {
    memcpy(name, p.name, sizeof p.name);
    name[sizeof p.name] = 0;
    memcpy(label, p.label, sizeof p.label);
    label[sizeof p.label] = 0;
  }
};

// Index and generation must both match, so a lane recorded under another generation of the same
// index is not taken for this link. The result points into the snapshot and lives only as long as
// it does; null means no such lane.
const qm_snapshot_lane* snapshot_lane(const qm_snapshot* s, uint32_t index, uint64_t generation) {
  if (!s) return nullptr;
  const uint64_t n = s->count < 32 ? s->count : 32;
  for (uint64_t i = 0; i < n; ++i)
    if (s->lanes[i].path.index == index && s->lanes[i].path.generation == generation)
      return &s->lanes[i];
  return nullptr;
}

void now_panels(qm_frame* f, const qm_snapshot* s) {
  // Rates need a time span: without a snapshot, or with an end not after its start, both panels
  // say "MEASURING".
  const bool proper = s && s->start_ns < s->end_ns;
  for (int p = 0; p < 2; ++p) {
    // The download panel starts at 28 and the upload panel at 528, whose 484 pixels end at the
    // common right edge, 1012.
    const int32_t X = 28 + 500 * p;
    const uint32_t accent = p == 0 ? QM_COLOR_ACCENT : QM_COLOR_UPLOAD;
    qm_frame_fill(f, X, 152, 484, 80, QM_COLOR_PANEL);
    qm_frame_fill(f, X, 152, 4, 80, accent);
    const qm_draw_element panel(X, 152, 484, 80);
    text(f, X + 20, 164, p == 0 ? "DOWNLOAD NOW" : "UPLOAD NOW", 1, QM_COLOR_TEXT_SECONDARY);
    if (proper) {
      const double bps = p == 0 ? s->rx_bps : s->tx_bps;
      char buf[48];
      text_raw(f, X + 20, 182, qm_format_mbit(buf, sizeof buf, bps), 3, accent);
      text_raw(f, X + 20, 214, qm_format_mbyte(buf, sizeof buf, bps), 1, QM_COLOR_VALUE);
    } else {
      text(f, X + 20, 182, "MEASURING", 3, QM_COLOR_DIM);
    }
  }
}

// Lane colours from the right edge of the graph panel leftwards, lane 0 ending up leftmost.
void legend(qm_frame* f, const qm_observation* o, const qm_speed_history& h, int32_t min_x) {
  if (!o || o->count == 0) return;
  const uint64_t paths = o->count < 32 ? o->count : 32;
  int32_t n = 1000;
  // `n` is the left edge of the space already used, and it moves left with each entry. Walking
  // from the highest lane down is what puts lane 0 leftmost.
  for (int k = QM_SPEED_LANES - 1; k >= 0; --k) {
    // Skips unused lanes (generation 0) and those last seen more than QM_SPEED_SAMPLES - 1 pushes
    // ago.
    if (h.generation[k] == 0 || h.pushes - h.last_seen[k] > QM_SPEED_SAMPLES - 1) continue;
    const qm_observation_path* path = nullptr;
    for (uint64_t i = 0; i < paths && !path; ++i)
      if (o->paths[i].index == h.index[k] && o->paths[i].generation == h.generation[k])
        path = &o->paths[i];
    // A lane whose link is missing from the current observation has no name to show, so it gets no
    // entry even if its bars are still in the graph.
    if (!path) continue;
    const path_names names(*path);
    char name[19];  // 18 bytes, whole characters only
    qm_text_truncate(name, sizeof name, names.label[0] ? names.label : names.name, 18);
    n -= 6 * cells(name);
    // The first name that does not fit ends the legend, so when space is short the lowest lanes
    // are the ones left out.
    if (n < min_x) break;
    text_raw(f, n, 264, name, 1, QM_COLOR_VALUE);
    qm_frame_fill(f, n - 14, 263, 9, 9, qm_lane_color(static_cast<uint64_t>(k)));
    // Leaves room for the colour square and a gap. A 5-cell name starting at 970 has its square at
    // 956, and the next name ends at 938.
    n -= 32;
  }
}

void dotted_row(qm_frame* f, int32_t y) {
  for (int32_t x = 40; x <= 979; x += 4) qm_frame_fill(f, x, y, 2, 1, QM_COLOR_GRID);
}

void dashed_row(qm_frame* f, int32_t y) {
  for (int32_t j = 0; j < 160; ++j) qm_frame_fill(f, 40 + 6 * j, y, 3, 1, QM_COLOR_WARNING);
}

// `bd` and `bu` are the full-scale rates in bytes per second. Each sample gets a 3-pixel column
// with downloads stacked upwards from the baseline and uploads stacked downwards, lane 0 nearest
// the middle in both.
void bars(qm_frame* f, const qm_speed_history& h, double bd, double bu) {
  const int64_t count = static_cast<int64_t>(h.count > QM_SPEED_SAMPLES ? QM_SPEED_SAMPLES : h.count);
  for (int64_t i = 0; i < count; ++i) {
    // Maps i, counted from the oldest sample, to its slot in the ring; head is the slot after the
    // newest. Adding QM_SPEED_SAMPLES before the modulo keeps the sum from going negative: with
    // head 3 and count 5, i = 0 lands in slot QM_SPEED_SAMPLES - 2 and i = 4 in slot 2.
    const uint64_t pos = static_cast<uint64_t>(i + static_cast<int64_t>(h.head % QM_SPEED_SAMPLES) -
                                               count + QM_SPEED_SAMPLES) % QM_SPEED_SAMPLES;
    // Columns are 4 pixels apart and aligned to the right: the newest is always at 996, and a
    // short history leaves the left side empty.
    const int32_t x = static_cast<int32_t>(1000 + 4 * (i - count));
    if (!h.valid[pos]) qm_frame_fill(f, x, 438, 3, 1, kNoLane);

    int32_t top = kBaseline, last = -1;
    for (size_t l = 0; l < QM_SPEED_LANES; ++l) {
      const double rx = h.rx[pos][l];
      // Also passes over NaN, which a plain test for rx <= 0 would let through.
      if (!(rx > 0)) continue;
      int32_t px = bar_pixels(rx, bd, kDownloadFull);
      // Rounding and the one-pixel minimum can make a stack taller than the scale, so the piece
      // that crosses the top is cut. With 100 pixels drawn (top = 340) and 50 to add, 150 is over
      // the limit and only 340 - 300 = 40 remain.
      if (px - top + kBaseline >= kDownloadFull + 1) px = top - kGraphTop;
      // The stack has reached the top row, so the remaining lanes of this sample are not drawn.
      if (px <= 0) break;
      qm_frame_fill(f, x, top - px, 3, px, qm_lane_color(l));
      top -= px;
      last = static_cast<int32_t>(l);
    }
    if (last >= 0) qm_frame_fill(f, x, top, 3, 1, cap_colour(qm_lane_color(static_cast<uint64_t>(last))));
    // Saved here because `last` is reused for the upload stack, while the marker of the newest
    // sample needs both answers.
    const bool down_drawn = last >= 0;

    int32_t bottom = kUploadTop;
    last = -1;
    for (size_t l = 0; l < QM_SPEED_LANES; ++l) {
      const double tx = h.tx[pos][l];
      if (!(tx > 0)) continue;
      int32_t px = bar_pixels(tx, bu, kUploadFull);
      if (bottom + px - kUploadTop >= kUploadFull + 1) px = kUploadBottom - bottom;
      if (px <= 0) break;
      // Uploads take the lane's colour blended towards the background, which sets them apart from
      // downloads of the same link.
      qm_frame_fill(f, x, bottom, 3, px, mix(qm_lane_color(l), QM_COLOR_BACKGROUND, 185, 70));
      bottom += px;
      last = static_cast<int32_t>(l);
    }
    if (last >= 0)
      qm_frame_fill(f, x, bottom - 1, 3, 1, cap_colour(qm_lane_color(static_cast<uint64_t>(last))));

    // Only the newest sample gets the small markers, placed just outside the ends of its stacks.
    if (i == count - 1) {
      if (down_drawn) qm_frame_fill(f, x - 1, top - 3, 5, 3, QM_COLOR_TEXT);
      if (last >= 0) qm_frame_fill(f, x - 1, bottom, 5, 3, QM_COLOR_TEXT);
    }
  }
}

void peak_label(qm_frame* f, int32_t box_y, double peak_bps) {
  char rate[48], label[96];
  qm_format_mbit(rate, sizeof rate, peak_bps);
  snprintf(label, sizeof label, qm_tr("PEAK 5 MIN  %s"), rate);
  const int32_t w = 6 * cells(label);
  // Clears a box behind the text, 4 pixels wider on each side, ending at column 1000. It paints
  // over what is there, so labels must be drawn after the bars.
  qm_frame_fill(f, 992 - w, box_y, w + 8, 11, QM_COLOR_PANEL);
  const qm_draw_element box(992 - w, box_y, w + 8, 11);
  text_raw(f, 996 - w, box_y + 2, label, 1, QM_COLOR_WARNING);
}

// `title_end`: first column right of the graph title that the line may use.
void gain_line(qm_frame* f, const qm_speed_gain& g, int32_t title_end) {
  if (!g.rx_valid && !g.tx_valid) return;
  // `out` starts empty because the upload part tests out[0] to decide whether it needs separating
  // spaces before it.
  char out[128] = "", part[64];
  // Gains are fractions: 0.35 prints as "+35 %".
  if (g.rx_valid) snprintf(out, sizeof out, qm_tr("DOWN +%.0f %%"), g.rx_gain * 100);
  if (g.tx_valid) {
    snprintf(part, sizeof part, qm_tr("%sUP +%.0f %%"), out[0] ? "   " : "", g.tx_gain * 100);
    strncat(out, part, sizeof out - strlen(out) - 1);
  }
  const char* label = qm_tr("GAIN LAST 5 MIN VS BEST SINGLE LINK (ESTIMATE)");
  const int32_t lc = cells(label);
  text_raw(f, 1000 - 6 * lc, 280, label, 1, QM_COLOR_TEXT_SECONDARY);
  // Places the double-size figures so that they end 16 pixels left of the label. "DOWN +35 %" has
  // 10 cells and the English label 46, so the label starts at 724 and the figures at 984 - 120 -
  // 276 = 588.
  const int32_t x2 = 984 - 12 * cells(out) - 6 * lc;
  if (x2 >= title_end) {
    text_raw(f, x2, 274, out, 2, QM_COLOR_ACCENT);
  } else {
    // Long words of some languages would run into the title at scale 2: the line then takes
    // scale 1 on the label's row, still ending 16 pixels left of it.
    text_raw(f, 984 - 6 * cells(out) - 6 * lc, 280, out, 1, QM_COLOR_ACCENT);
  }
}

// The drawing order is part of the result: panel and grid first, then bars over the grid, then
// peak lines and their labels over the bars. The scale has to be known before the bars and peak
// lines, which share it.
void graph(qm_frame* f, const qm_observation* o, const qm_speed_history& h) {
  qm_frame_fill(f, 28, 244, 984, 282, QM_COLOR_PANEL);
  const qm_draw_element panel(28, 244, 984, 282);
  draw_icon(f, &qm_icon_speed, 38, 250);
  const char* title = qm_tr("LIVE SPEED");
  text_raw(f, 78, 260, title, 2, QM_COLOR_TEXT);
  // The legend and the gain line stop short of the title, which some languages make wider than
  // 300 pixels.
  const int32_t title_end = 78 + 12 * cells(title) + 16;
  legend(f, o, h, title_end > kLegendMinX ? title_end : kLegendMinX);

  // Scale: the largest stacked sample of the minute, raised to the five-minute peak.
  const int64_t count = static_cast<int64_t>(h.count > QM_SPEED_SAMPLES ? QM_SPEED_SAMPLES : h.count);
  double max_rx = 0, max_tx = 0;
  for (int64_t i = 0; i < count; ++i) {
    const uint64_t pos = static_cast<uint64_t>(static_cast<int64_t>(h.head % QM_SPEED_SAMPLES) -
                                               count + i + QM_SPEED_SAMPLES) % QM_SPEED_SAMPLES;
    // Lanes are added up per sample before comparing, because the bars are stacked: two links at
    // 10 MB/s need a scale for 20.
    double rx = 0, tx = 0;
    for (size_t l = 0; l < QM_SPEED_LANES; ++l) {
      rx += h.rx[pos][l];
      tx += h.tx[pos][l];
    }
    if (rx > max_rx) max_rx = rx;
    if (tx > max_tx) max_tx = tx;
  }
  double peak_rx = 0, peak_tx = 0;
  const bool peaks = qm_speed_peak(&h, &peak_rx, &peak_tx);
  // Raising the maximum to the peak keeps the dashed peak line inside the graph even when the peak
  // is older than the samples shown.
  if (peaks) {
    if (peak_rx > max_rx) max_rx = peak_rx;
    if (peak_tx > max_tx) max_tx = peak_tx;
  }
  // The scale is chosen in Mbit/s for a round label, then turned back into bytes per second for
  // the bars. A maximum of 30 MB/s is 240 Mbit/s, which gives a scale of 500 and bd = 62.5 MB/s.
  const double fd = qm_graph_full_scale(max_rx * 8 / 1e6);
  const double fu = qm_graph_full_scale(max_tx * 8 / 1e6);
  const double bd = fd * 1e6 / 8, bu = fu * 1e6 / 8;

  dotted_row(f, kGraphTop);
  dotted_row(f, 370);
  dotted_row(f, kUploadBottom);
  qm_frame_fill(f, 40, kBaseline, 960, 2, QM_COLOR_RULE);
  // Two background rows under the baseline separate the directions; uploads start right below them
  // at 444.
  qm_frame_fill(f, 40, kBaseline + 2, 960, 2, QM_COLOR_BACKGROUND);
  char label[96];
  snprintf(label, sizeof label, qm_tr("DOWNLOAD  SCALE %.0f MBIT/S"), fd);
  text_raw(f, 40, 288, label, 1, QM_COLOR_TEXT_SECONDARY);
  snprintf(label, sizeof label, qm_tr("UPLOAD  SCALE %.0f MBIT/S"), fu);
  text_raw(f, 40, 518, label, 1, QM_COLOR_TEXT_SECONDARY);

  bars(f, h, bd, bu);

  if (peaks) {
    if (peak_rx > 0) {
      const int32_t q = scaled(peak_rx, bd, kDownloadFull);
      // A value one above full scale means "too high" and is held at the top row. The label goes
      // 13 pixels higher, leaving 2 pixels between its 11-pixel box and the line.
      const int32_t y = q <= kDownloadFull ? kBaseline - q : kGraphTop;
      dashed_row(f, y);
      peak_label(f, y - 13, peak_rx);
    }
    if (peak_tx > 0) {
      int32_t q = scaled(peak_tx, bu, kUploadFull);
      if (q > kUploadFull) q = kUploadFull;
      const int32_t y = kUploadTop + q;
      dashed_row(f, y);
      peak_label(f, y + 2, peak_tx);
    }
  }

  gain_line(f, h.gain, title_end);

  // Without samples the text is centred on column 520, the middle of 40 to 1000: half its width at
  // scale 2 is 6 pixels per cell.
  if (count == 0) {
    const char* m = qm_tr("MEASURING");
    text_raw(f, 520 - 6 * cells(m), 363, m, 2, QM_COLOR_DIM);
  }
}

void connection_row(qm_frame* f, int32_t y0, const qm_observation_path& p, const qm_snapshot* s,
                    const qm_speed_history& h) {
  qm_frame_fill(f, 28, y0, 984, 24, QM_COLOR_HEADER);
  // The strip at the left takes the colour of the link's lane in the graph, or the neutral colour
  // if it has none.
  const uint32_t lane = qm_speed_slot(&h, p.index, p.generation);
  qm_frame_fill(f, 28, y0, 5, 24, lane < QM_SPEED_LANES ? qm_lane_color(lane) : kNoLane);
  const qm_draw_element row(28, y0, 984, 24);

  const path_names names(p);
  char shown[64];
  if (!names.label[0]) {
    qm_text_truncate(shown, 31, names.name, 30);
  } else if (names.name[0] && contains(names.label, names.name)) {
    qm_text_truncate(shown, 31, names.label, 30);
  } else {
    char head[25];
    qm_text_truncate(head, sizeof head, names.label, 24);
    snprintf(shown, sizeof shown, "%s (%s)", head, names.name);
  }
  text_raw(f, 44, y0 + 9, shown, 1, QM_COLOR_TEXT);

  const readiness r = ready_of(p);
  // A link that is not ready ends here with its reason, so rates are shown only for ready links.
  if (r == readiness::none) {
    text(f, 330, y0 + 9, p.running ? "NO IP ADDRESS" : "NOT CONNECTED", 1, QM_COLOR_WARNING);
    return;
  }
  text(f, 330, y0 + 9,
       r == readiness::ipv6 ? "READY  IPV6" : p.ipv6 ? "READY  IPV4 + IPV6" : "READY  IPV4", 1,
       QM_COLOR_ACCENT);
  const qm_snapshot_lane* lane_now = snapshot_lane(s, p.index, p.generation);
  // Being ready does not guarantee a measurement: a link missing from the snapshot, or one whose
  // lane is not valid, keeps its status text without rates.
  if (!lane_now || !lane_now->valid) return;
  char rate[48], cell[96];
  snprintf(cell, sizeof cell, qm_tr("DOWN %s"), qm_format_mbit(rate, sizeof rate, lane_now->rx_bps));
  text_raw(f, 560, y0 + 9, cell, 1, QM_COLOR_VALUE);
  snprintf(cell, sizeof cell, qm_tr("UP %s"), qm_format_mbit(rate, sizeof rate, lane_now->tx_bps));
  text_raw(f, 790, y0 + 9, cell, 1, QM_COLOR_VALUE);
}

void connections(qm_frame* f, const qm_observation* o, const qm_snapshot* s,
                 const qm_speed_history& h) {
  text(f, 28, 556, "CONNECTIONS", 2, QM_COLOR_TEXT);
  const uint64_t paths = o ? (o->count < 32 ? o->count : 32) : 0;
  int32_t rows = 0;
  bool ready_phone = false;
  // The first pass lists ready physical links, the second adds phones that are not ready, so
  // usable links come first. Other links that are not ready are left out.
  for (int pass = 0; pass < 2; ++pass)
    for (uint64_t i = 0; i < paths; ++i) {
      const qm_observation_path& p = o->paths[i];
      if (!p.physical) continue;
      const bool ready = ready_of(p) != readiness::none;
      // Noted before the row limit is applied, and the loop goes on when the list is full. A ready
      // phone that finds no free row therefore still suppresses the hotspot hint below.
      if (pass == 0 && ready && is_phone(p)) ready_phone = true;
      if (pass == 0 ? !ready : (ready || !is_phone(p))) continue;
      if (rows >= kRows) continue;
      connection_row(f, 580 + 28 * rows, p, s, h);
      ++rows;
    }
  if (rows == 0) text(f, 44, 586, "NO NETWORK ADAPTER CONNECTED", 1, QM_COLOR_WARNING);
  // The hint takes the next free row position, or 604 when the message about missing adapters
  // already uses 586.
  if (o && o->usb_phone_present && !ready_phone)
    text(f, 44, rows ? 586 + 28 * rows : 604,
         "IPHONE ON USB: TURN ON PERSONAL HOTSPOT TO USE IT AS A SECOND LINK", 1,
         QM_COLOR_WARNING);
}

}  // namespace

// Turns bytes per second into decimal megabits: 12500000 gives "100 MBIT/S", and qm_format_mbyte
// shows the same rate as "12.5 MB/S". Both return `buf` for use inside a print call.
char* qm_format_mbit(char* buf, size_t size, double bytes_per_second) {
  return format_rate(buf, size, bytes_per_second * 8 / 1e6, "MBIT/S");
}

char* qm_format_mbyte(char* buf, size_t size, double bytes_per_second) {
  return format_rate(buf, size, bytes_per_second / 1e6, "MB/S");
}

double qm_graph_full_scale(double mbit) {
  // A value beyond any link (or not a number) must not spin the decade loop forever.
  if (!(mbit >= 1)) mbit = 1;
  if (mbit > 1e15) mbit = 1e15;
  double f = 1;
  while (mbit >= 10 * f) f *= 10;
  // `f` is now the power of ten at or below the value. The result is the next step of 1, 2, 5 or
  // 10 times that power: 100 stays 100, 150 gives 200, 240 gives 500 and 600 gives 1000.
  if (mbit > f) f = mbit <= 2 * f ? 2 * f : mbit <= 5 * f ? 5 * f : 10 * f;
  return f;
}

void qm_render_ui(qm_frame* frame, const qm_observation* observation, const qm_snapshot* snapshot,
                  const qm_ui_state* ui, const qm_logo* logo, uint32_t logo_width,
                  uint32_t logo_height) {
  // Frame and ui are required. Observation and snapshot may be null: the monitor parts then show
  // their empty or measuring texts.
  if (!frame || !ui) return;
  chrome(frame, ui, logo, logo_width, logo_height);
  // Other tabs get the chrome only; qm_render_download_ui relies on this and draws its own content
  // afterwards.
  if (ui->tab != QM_TAB_MONITOR) return;
  now_panels(frame, snapshot);
  graph(frame, observation, ui->speed);
  connections(frame, observation, snapshot, ui->speed);
  draw_footer(frame, 0);
}

void qm_render(qm_frame* frame, const qm_observation* observation, const qm_snapshot* snapshot,
               const qm_ui_state*, const qm_logo* logo, uint32_t logo_width,
               uint32_t logo_height) {
  // The caller's ui state is ignored (its parameter has no name). A temporary state on the heap is
  // initialised, given this one snapshot as its history and freed after drawing; if the allocation
  // fails, nothing is drawn.
  qm_ui_state* state = static_cast<qm_ui_state*>(calloc(1, sizeof(qm_ui_state)));
  if (!state) return;
  qm_ui_init(state);
  qm_speed_push(&state->speed, snapshot);
  qm_render_ui(frame, observation, snapshot, state, logo, logo_width, logo_height);
  free(state);
}
