// Window-wide state of the desktop interface: the shown tab, keyboard focus, VPN and route
// flags, and the speed history behind the monitor's live graph, five-minute peaks and
// multi-link gain. Everything is one fixed record: no heap memory, no locks; it lives on the
// thread that owns the window.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "link/accounting.h"
#include "link/observation.h"

// Tabs in tab-bar order.
enum qm_tab : int32_t {
  QM_TAB_MONITOR = 0,
  QM_TAB_DOWNLOAD = 1,
  QM_TAB_UPLOAD = 2,
  QM_TAB_WLAN = 3,
  QM_TAB_TRAFFIC = 4,
  QM_TAB_DIAGNOSE = 5,
  QM_TAB_SETTINGS = 6,
};
inline constexpr int32_t QM_TAB_COUNT = 7;

enum qm_route_status : int32_t {
  QM_ROUTE_UNKNOWN = 0,
  QM_ROUTE_OK = 1,
  QM_ROUTE_NONE = 2,
};

// What the header says about the installation the window runs from.
enum qm_ui_notice : int32_t {
  QM_NOTICE_NONE = 0,
  QM_NOTICE_UPDATED = 1,  // another version is installed: the window restarts into it
  QM_NOTICE_REMOVED = 2,  // the installation is gone: the window runs on until it is quit
};

enum qm_ui_event : int32_t {
  QM_UI_FOCUS_IN = 1,
  QM_UI_FOCUS_OUT = 2,
  QM_UI_NEXT_TAB = 3,
  QM_UI_PREV_TAB = 4,
  QM_UI_CLICK = 5,
};

inline constexpr size_t QM_SPEED_LANES = 8;     // graph lanes, one link each
inline constexpr size_t QM_SPEED_SAMPLES = 240;  // one minute at four samples a second
inline constexpr size_t QM_SPEED_PEAKS = 1600;   // 400 s of samples; the last 300 s count
inline constexpr uint64_t QM_SPEED_PEAK_WINDOW_NS = 300'000'000'000ull;
inline constexpr uint64_t QM_SPEED_GAIN_WINDOW_NS = 300'000'000'000ull;

struct qm_speed_gain {
  bool rx_valid;
  bool tx_valid;
  uint32_t rx_links;  // lanes that carried at least 5 % of the window's bytes
  uint32_t tx_links;
  double rx_gain;  // total / best lane - 1
  double tx_gain;
  uint64_t end_ns;  // end of the window
};

struct qm_speed_history {
  uint64_t head;    // ring position the next sample takes
  uint64_t count;   // samples held, at most 240
  uint64_t pushes;  // qm_speed_push calls so far
  uint32_t index[QM_SPEED_LANES];
  uint64_t generation[QM_SPEED_LANES];  // 0 = free lane
  uint64_t last_seen[QM_SPEED_LANES];   // `pushes` when the lane last got a sample
  float rx[QM_SPEED_SAMPLES][QM_SPEED_LANES];
  float tx[QM_SPEED_SAMPLES][QM_SPEED_LANES];
  bool valid[QM_SPEED_SAMPLES];
  uint64_t peak_head;
  uint64_t peak_count;
  uint64_t peak_ns[QM_SPEED_PEAKS];
  float peak_rx[QM_SPEED_PEAKS];
  float peak_tx[QM_SPEED_PEAKS];
  uint64_t gain_start_ns;  // 0 before the first proper interval
  double gain_rx[QM_SPEED_LANES];
  double gain_tx[QM_SPEED_LANES];
  qm_speed_gain gain;  // last completed window
};

struct qm_ui_state {
  int32_t tab;  // qm_tab
  bool focused;
  bool tabbar;  // keyboard focus on the tab bar rather than the tab's content
  bool vpn;
  int32_t route;  // qm_route_status
  int32_t notice;  // qm_ui_notice
  qm_speed_history speed;
};

// What the speed graph's change test compares.
struct qm_speed_redraw {
  double peak_rx;
  double peak_tx;
  qm_speed_gain gain;
};

struct qm_flat_raster {
  uint64_t last_pushes;
  bool has_last_pushes;
  uint32_t ticks;  // samples pushed since the graph last changed visibly
};

void qm_ui_init(qm_ui_state* state);
bool qm_ui_state_equal(const qm_ui_state* a, const qm_ui_state* b);
bool qm_ui_tab_hit(int32_t x, int32_t y, int32_t* tab);
// The point lies on the header's notice (which restarts the window when it says "updated").
bool qm_ui_notice_hit(const qm_ui_state* state, int32_t x, int32_t y);
bool qm_ui_select_tab(qm_ui_state* state, int32_t tab);
bool qm_ui_dispatch(qm_ui_state* state, int32_t event, int32_t x, int32_t y);

void qm_speed_init(qm_speed_history* history);
// Lane 0..7 charting the link, or 8 when none does.
uint32_t qm_speed_slot(const qm_speed_history* history, uint32_t index, uint64_t generation);
bool qm_speed_push(qm_speed_history* history, const qm_snapshot* snapshot);
bool qm_speed_peak(const qm_speed_history* history, double* peak_rx, double* peak_tx);
void qm_speed_redraw_capture(const qm_speed_history* history, qm_speed_redraw* out);
bool qm_speed_redraw_equal(const qm_speed_redraw* a, const qm_speed_redraw* b);

void qm_flat_raster_init(qm_flat_raster* raster);
uint32_t qm_flat_raster_update(qm_flat_raster* raster, uint64_t pushes, bool changed);
