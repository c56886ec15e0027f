/*
 * Builds named screens for the interface's drawing code, each a name paired with a function that
 * paints one frame. A builder fills a Scene with interface state, an observation and a snapshot,
 * optionally runs synthetic samples through its speed history, and wraps it with shot(). Nothing
 * is painted while the lists are built: the stored function reads the scene when it is called, so
 * the scene is shared and must outlive its builder. Inputs are fixed numbers and sine waves rather
 * than clocks or real links. all_ui_shots() joins these lists with those of the other tabs.
 */
#include "ui_shots.h"

#include <math.h>
#include <stdio.h>

#include <memory>

#include "common/png_frame.h"
#include "ui/monitor/monitor.h"
#include "ui_fixtures.h"

namespace qmui {

namespace {

// Decoded logo pixels with their size; an empty rgba together with a zero size means there is no
// logo.
struct Logo {
  std::vector<uint8_t> rgba;
  uint32_t width = 0, height = 0;
};

// A state, observation and snapshot kept alive for a shot's draw function.
struct Scene {
  // Has no initializer here, unlike the two records below, because the constructor runs qm_ui_init
  // on it before a builder changes a field.
  qm_ui_state ui;
  qm_observation obs{};
  qm_snapshot snap{};
  Scene() { qm_ui_init(&ui); }
  void draw(qm_frame* f) const {
    uint32_t w, h;
    // Writes w and h with or without a logo, so neither is read uninitialised in the next call.
    const qm_logo* logo = shot_logo(&w, &h);
    qm_render_ui(f, &obs, &snap, &ui, logo, w, h);
  }
};

// The lambda holds its own shared_ptr, so the scene lives as long as a copy of the shot does.
// Changes made to the scene after this call still show, because drawing reads it later.
UiShot shot(const std::string& name, std::shared_ptr<Scene> s) {
  return {name, [s](qm_frame* f) { s->draw(f); }};
}

// Longest outside texts the records hold in practice: a 31-byte interface label and a 15-byte
// interface name.
constexpr const char* kLongLabel = "Thunderbolt Ethernet Adapter 10";  // 31 bytes
constexpr const char* kLongName = "enx00e04c6806ab";                   // 15 bytes

// Pushes `seconds` of quarter-second samples for the given links; rates vary smoothly so the
// graph shows shape. rate(i, t) gives the link's receive rate, send rate is a quarter of it.
void feed(Scene& s, const std::vector<LaneSpec>& links, double seconds,
          const std::function<double(size_t, double)>& rate) {
  // Starts at 1000 s, and each sample begins where the previous one ended. A second feed() on the
  // same scene would start again at 1000 s, behind the samples already pushed.
  uint64_t t = 1000 * kSec;
  // Four samples a second, fractions dropped: 330 seconds give 1320 samples.
  const int n = static_cast<int>(seconds * 4);
  for (int k = 0; k < n; ++k) {
    qm_snapshot snap{};
    snap.start_ns = t;
    snap.end_ns = t + kTick;
    for (size_t i = 0; i < links.size() && i < 32; ++i) {
      qm_snapshot_lane& L = snap.lanes[snap.count++];
      L.path.index = links[i].index;
      L.path.generation = links[i].generation;
      L.path.physical = 1;
      L.valid = 1;
      const double rx = rate(i, k / 4.0), tx = rx / 4;
      L.rx_bps = rx;
      L.tx_bps = tx;
      // A rate is per second and a sample lasts a quarter of one, so the delta is rate / 4. With
      // rx at 6e6, rx_delta is 1500000, tx is 1.5e6 and tx_delta is 375000.
      L.rx_delta = static_cast<uint64_t>(rx / 4);
      L.tx_delta = static_cast<uint64_t>(tx / 4);
      // All lanes here are valid and physical, so the totals are plain sums, matching what
      // make_snapshot() does.
      snap.rx_bps += rx;
      snap.tx_bps += tx;
    }
    qm_speed_push(&s.ui.speed, &snap);
    // The last sample stays as the scene's snapshot, so the current rates drawn agree with the end
    // of the history.
    s.snap = snap;
    t += kTick;
  }
}

// The two sines add at most 0.35 + 0.15, so the result stays between 0.5 and 1.5 times base and
// never turns negative. The link number shifts both phases so that the curves differ; link 0 at t
// = 0 gives exactly base.
double wave(size_t link, double t, double base) {
  return base * (1.0 + 0.35 * sin(t * 0.21 + link * 1.7) + 0.15 * sin(t * 1.3 + link));
}

}  // namespace

const qm_logo* shot_logo(uint32_t* width, uint32_t* height) {
  // Decoded once, on the first call; later calls return the same pixels, so the pointer stays good
  // for draw functions that run much later.
  static const Logo logo = [] {
    Logo l;
    if (!qmtest::read_png(QM_SOURCE_DIR "/src/assets/brand/logo.png", &l.width, &l.height,
                          &l.rgba))
      l = Logo{};
    // On a failed read l was reset as a whole, so a size can't remain without pixels; callers then
    // get null and 0 x 0.
    return l;
  }();
  *width = logo.width;
  *height = logo.height;
  return logo.rgba.empty() ? nullptr : logo.rgba.data();
}

std::vector<UiShot> monitor_shots() {
  std::vector<UiShot> out;
  {
    auto s = std::make_shared<Scene>();
    out.push_back(shot("monitor_empty", s));
  }
  {
    auto s = std::make_shared<Scene>();
    s->ui.route = QM_ROUTE_OK;
    // Links are observed but feed() is not called, so the speed history stays empty.
    s->obs = make_observation({{.index = 2, .name = "eth0", .label = "Ethernet"},
                               {.index = 3, .name = "wlan0", .label = "Wi-Fi", .ipv6 = true}});
    out.push_back(shot("monitor_measuring", s));
  }
  {
    auto s = std::make_shared<Scene>();
    s->ui.route = QM_ROUTE_OK;
    s->ui.focused = true;
    s->obs = make_observation({{.index = 2, .name = "eth0", .label = "Ethernet"},
                               {.index = 3, .name = "wlan0", .label = "Wi-Fi", .ipv6 = true}});
    // Six minutes: a closed gain window, and a burst early on that stays the five-minute peak.
    feed(*s, {{.index = 2}, {.index = 3}}, 330, [](size_t i, double t) {
      // The burst covers samples 40.25 to 47.75 s, roughly 282 to 290 s before the end of the 330
      // s run and so still inside five minutes. A noticeably longer run would push it out.
      double r = wave(i, t, i == 0 ? 6e6 : 3.5e6);
      return t > 40 && t < 48 ? r * 1.8 : r;
    });
    out.push_back(shot("monitor_two_links", s));
  }
  {
    auto s = std::make_shared<Scene>();
    s->ui.route = QM_ROUTE_OK;
    std::vector<LaneSpec> lanes;
    // Indexes 10 to 18 get samples. Link 19 below is observed but not running, and has no lane.
    for (uint32_t i = 0; i < 9; ++i) lanes.push_back({.index = 10 + i});
    s->obs = make_observation({{.index = 10, .name = kLongName, .label = kLongLabel},
                               {.index = 11, .name = "enp3s0", .label = "Ethernet"},
                               {.index = 12, .name = "wlan0", .label = "Wi-Fi", .ipv6 = true},
                               {.index = 13, .name = "usb0", .label = "USB Ethernet"},
                               {.index = 14, .name = "enp4s0", .label = "Ethernet 2"},
                               {.index = 15, .name = "enp5s0", .label = kLongLabel},
                               {.index = 16, .name = "wlan1", .label = "Wi-Fi 2"},
                               {.index = 17, .name = "eth9", .label = "Ethernet 9"},
                               {.index = 18, .name = "eth10", .label = "Ethernet 10"},
                               {.index = 19, .name = "eth11", .label = "iPhone USB",
                                .running = false, .ipv4 = false}},
                              /*usb_phone=*/true);
    // Base rates climb by link from 0.9e6 to 2.9e6 (0.9e6 + 0.25e6 * 8), which keeps the nine
    // curves apart.
    feed(*s, lanes, 75, [](size_t i, double t) { return wave(i, t, 0.9e6 + 0.25e6 * i); });
    out.push_back(shot("monitor_nine_links", s));
  }
  {
    auto s = std::make_shared<Scene>();
    s->ui.route = QM_ROUTE_NONE;
    s->ui.vpn = true;
    s->obs = make_observation({{.index = 2, .name = "eth0", .label = "Ethernet", .ipv4 = false},
                               {.index = 7, .name = "utun3", .label = "", .physical = false}});
    // Pushes 80 samples of zero, which is different from an empty history: the link is measured
    // but idle. Link 7 gets no samples.
    feed(*s, {{.index = 2}}, 20, [](size_t, double) { return 0.0; });
    out.push_back(shot("monitor_vpn_no_route", s));
  }
  return out;
}

std::vector<UiShot> chrome_shots() {
  std::vector<UiShot> out;
  // Starts at 1, so tab 0 gets no shot from this loop.
  for (int32_t tab = 1; tab < QM_TAB_COUNT; ++tab) {
    auto s = std::make_shared<Scene>();
    s->ui.tab = tab;
    s->ui.focused = true;
    s->ui.tabbar = tab % 2 == 1;  // odd tabs with the tab-bar focus ring, even ones without
    s->ui.route = tab % 3 == 0 ? QM_ROUTE_NONE : QM_ROUTE_OK;
    char name[32];
    // The name comes from the tab's number, so reordering the tabs changes which screen a name
    // stands for.
    snprintf(name, sizeof name, "chrome_tab%d", tab);
    out.push_back(shot(name, s));
  }
  // The notice about the window's installation: another version installed (with the VPN line
  // below it and the route badge above), or the installation removed.
  for (const int32_t notice : {QM_NOTICE_UPDATED, QM_NOTICE_REMOVED}) {
    auto s = std::make_shared<Scene>();
    s->ui.tab = QM_TAB_MONITOR;
    s->ui.route = QM_ROUTE_OK;
    s->ui.vpn = notice == QM_NOTICE_UPDATED;
    s->ui.notice = notice;
    out.push_back(shot(notice == QM_NOTICE_UPDATED ? "chrome_updated" : "chrome_removed", s));
  }
  return out;
}

std::vector<UiShot> widget_shots() {
  // Every primitive on one page, inside the chrome of tab 1: fields in their four looks, a
  // long text's end, buttons, check boxes, the nine icons and the lane colours.
  auto s = std::make_shared<Scene>();
  s->ui.tab = QM_TAB_DOWNLOAD;
  s->ui.tabbar = false;
  s->ui.focused = true;
  s->ui.route = QM_ROUTE_OK;
  return {{"widgets_gallery", [s](qm_frame* f) {
             // The chrome goes first; drawn later it could paint over the widgets placed on top of
             // it.
             s->draw(f);
             field_box(f, 40, 170, 460, "", "PASTE A LINK HERE", false, false);
             field_box(f, 540, 170, 460, "https://example.com/file.iso", "PASTE A LINK HERE",
                       true, false);
             field_box(f, 40, 230, 460, "", "PASTE A LINK HERE", true, true);
             field_box(f, 540, 230, 460,
                       "https://mirror.example.org/pub/releases/2026/images/netinst-amd64.iso",
                       "PASTE A LINK HERE", true, true);
             button(f, 40, 300, "START", true, QM_COLOR_ACCENT);
             button(f, 260, 300, "CANCEL", false, QM_COLOR_ACCENT);
             button(f, 480, 300, "SCAN", true, QM_COLOR_UPLOAD);
             button(f, 700, 300, "DELETE UPLOAD", true, QM_COLOR_WARNING);
             checkbox(f, 40, 370, false, QM_COLOR_ACCENT);
             checkbox(f, 70, 370, true, QM_COLOR_ACCENT);
             checkbox(f, 100, 370, true, QM_COLOR_WARNING);
             const qm_icon* icons[] = {&qm_icon_folder,      &qm_icon_speed,  &qm_icon_folder_up,
                                       &qm_icon_folder_new,  &qm_icon_home,   &qm_icon_folder_closed,
                                       &qm_icon_wifi,        &qm_icon_lock,   &qm_icon_usb_wifi};
             // The bound must match the length of icons. Tiles are 56 pixels apart and 48 wide,
             // with the icon set 8 pixels in: for i = 1 the tile starts at x = 96 and the icon at
             // 104.
             for (int i = 0; i < 9; ++i) {
               qm_frame_fill(f, 40 + 56 * i, 410, 48, 48, QM_COLOR_PANEL);
               draw_icon(f, icons[i], 48 + 56 * i, 418);
             }
             // The bound is inclusive, so one colour more than QM_SPEED_LANES is shown.
             for (uint64_t l = 0; l <= QM_SPEED_LANES; ++l)
               qm_frame_fill(f, 40 + 40 * static_cast<int32_t>(l), 480, 32, 16, qm_lane_color(l));
             draw_footer(f, 1);
           }}};
}

// The order of the result is the order of these calls. Each temporary list lives until its loop
// ends, so its shots can be moved out instead of copied.
std::vector<UiShot> all_ui_shots() {
  std::vector<UiShot> out = monitor_shots();
  for (UiShot& s : wlan_shots()) out.push_back(std::move(s));
  for (UiShot& s : chrome_shots()) out.push_back(std::move(s));
  for (UiShot& s : widget_shots()) out.push_back(std::move(s));
  for (UiShot& s : screen_shots()) out.push_back(std::move(s));
  for (UiShot& s : upload_shots()) out.push_back(std::move(s));
  for (auto* tab : {traffic_shots, diag_shots, settings_shots})
    for (UiShot& s : tab()) out.push_back(std::move(s));
  return out;
}

}  // namespace qmui
