// Monitor screen: scale, bars and their cuts, legend, peaks, gain line, connection list,
// hotspot hint, and the chrome-only frame of the other tabs.
#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <string>

#include "frame_probe.h"
#include "ui/core/text.h"
#include "ui/monitor/monitor.h"
#include "ui_fixtures.h"

namespace {

using qmui::find_text;
using qmui::kSec;
using qmui::kTick;
using qmui::LaneSpec;
using qmui::LinkSpec;
using qmui::make_observation;
using qmui::make_snapshot;
using qmui::pixel;
using qmui::texts_drawn;

uint32_t cap(uint32_t c) {
  uint32_t out = 0;
  const uint32_t t[3] = {0xE7, 0xF0, 0xFF};
  for (int k = 0; k < 3; ++k) out |= ((((c >> (16 - 8 * k)) & 0xFF) * 105 + t[k] * 150) / 255) << (16 - 8 * k);
  return out;
}

struct Monitor : ::testing::Test {
  std::unique_ptr<qm_frame> f = std::make_unique<qm_frame>();
  std::unique_ptr<qm_ui_state> ui = std::make_unique<qm_ui_state>();
  qm_observation obs{};
  qm_snapshot snap{};
  uint64_t now = 100 * kSec;
  void SetUp() override { qm_ui_init(ui.get()); }
  void push(std::initializer_list<LaneSpec> lanes) {
    snap = make_snapshot(now, now + kTick, lanes);
    now += kTick;
    qm_speed_push(&ui->speed, &snap);
  }
  void render() { qm_render_ui(f.get(), &obs, &snap, ui.get(), nullptr, 0, 0); }
  std::vector<qmui::DrawnText> texts() {
    return texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_ui(fr, &obs, &snap, ui.get(), nullptr, 0, 0); });
  }
};

TEST(MonitorScale, OneTwoFiveSteps) {
  struct Case {
    double mbit, full;
  } cases[] = {{0.8, 1}, {1.5, 2}, {3, 5},     {7, 10},  {10, 10}, {12, 20},
               {2345, 5000}, {0, 1}, {1, 1}, {2, 2}, {5, 5}, {5.01, 10}, {NAN, 1}};
  for (const Case& c : cases) EXPECT_EQ(qm_graph_full_scale(c.mbit), c.full) << c.mbit;
  EXPECT_TRUE(isfinite(qm_graph_full_scale(INFINITY)));  // ends, and stays a number

  char buf[32];
  struct Rate {
    double bps;
    const char* mbit;
    const char* mbyte;
  } rates[] = {{12.5e6, "100 MBIT/S", "12.5 MB/S"}, {1.25e6, "10.0 MBIT/S", "1.25 MB/S"},
               {1.2e6, "9.60 MBIT/S", "1.20 MB/S"}, {0, "0.00 MBIT/S", "0.00 MB/S"},
               {150e6, "1200 MBIT/S", "150 MB/S"}};
  for (const Rate& r : rates) {
    EXPECT_STREQ(qm_format_mbit(buf, sizeof buf, r.bps), r.mbit);
    EXPECT_STREQ(qm_format_mbyte(buf, sizeof buf, r.bps), r.mbyte);
  }
}

TEST_F(Monitor, TinyRatesDrawOnePixelAndStacksStopAtRow300) {
  // Full scale 1 Mbit/s = 125,000 B/s. Lane 0 fills it (140 px); lane 1's pixel finds no room
  // and the lanes after it are not drawn.
  push({{.index = 1, .rx_bps = 3, .tx_bps = 2}});
  render();
  // Column 998: the last of the bar, clear of the peak lines' dashes.
  EXPECT_EQ(pixel(*f, 998, 439), cap(qm_lane_color(0)));  // 1 pixel, redrawn as the cap
  EXPECT_EQ(pixel(*f, 998, 438), QM_COLOR_TEXT);          // newest-sample marker above
  EXPECT_EQ(pixel(*f, 999, 438), QM_COLOR_TEXT);
  EXPECT_EQ(pixel(*f, 1000, 438), QM_COLOR_PANEL);
  EXPECT_EQ(pixel(*f, 998, 444), cap(qm_lane_color(0)));  // 1-pixel upload bar
  EXPECT_EQ(pixel(*f, 998, 445), QM_COLOR_TEXT);          // marker below it
  EXPECT_EQ(pixel(*f, 998, 448), QM_COLOR_PANEL);

  qm_ui_init(ui.get());
  push({{.index = 1, .rx_bps = 124990},
        {.index = 2, .rx_bps = 1},
        {.index = 3, .rx_bps = 1},
        {.index = 4, .rx_bps = 1}});
  render();
  EXPECT_EQ(pixel(*f, 998, 300), cap(qm_lane_color(0)));
  EXPECT_EQ(pixel(*f, 998, 301), qm_lane_color(0));
  EXPECT_EQ(pixel(*f, 998, 439), qm_lane_color(0));
  EXPECT_EQ(pixel(*f, 998, 299), QM_COLOR_TEXT);  // marker; the peak label box hides its top
  for (int32_t y = 280; y < 440; ++y)
    for (uint64_t l = 1; l < 4; ++l) ASSERT_NE(pixel(*f, 997, y), qm_lane_color(l)) << y;

  // Upload: lane colours mixed over the background, cut at row 514.
  qm_ui_init(ui.get());
  push({{.index = 1, .tx_bps = 124990}, {.index = 2, .tx_bps = 1}});
  render();
  const uint32_t c = qm_lane_color(0);
  uint32_t mixed = 0;
  const uint32_t b[3] = {0x0A, 0x10, 0x1B};
  for (int k = 0; k < 3; ++k) mixed |= ((((c >> (16 - 8 * k)) & 0xFF) * 185 + b[k] * 70) / 255) << (16 - 8 * k);
  EXPECT_EQ(pixel(*f, 996, 444), mixed);
  EXPECT_EQ(pixel(*f, 998, 512), mixed);
  EXPECT_EQ(pixel(*f, 998, 513), cap(c));
  EXPECT_EQ(pixel(*f, 998, 515), QM_COLOR_TEXT);  // marker below the full stack
}

TEST_F(Monitor, HugeAndInfiniteRatesStayOnTheGraph) {
  // A rate beyond float range is stored as infinity; scale, bar heights and peak rows must stay
  // defined (the sanitizer build traps an out-of-range conversion) and inside the graph.
  push({{.index = 1, .rx_bps = 1e300, .tx_bps = 1e300}, {.index = 2, .rx_bps = 3e38}});
  render();
  EXPECT_EQ(pixel(*f, 998, 300), cap(qm_lane_color(0)));
  EXPECT_EQ(pixel(*f, 998, 439), qm_lane_color(0));
  EXPECT_EQ(pixel(*f, 998, 513), cap(qm_lane_color(0)));
  for (int32_t y = 244; y < 300; ++y) ASSERT_NE(pixel(*f, 998, y), qm_lane_color(0)) << y;
}

TEST_F(Monitor, InvalidSamplesTickAndBarsMoveLeft) {
  // An empty ring: "MEASURING" centred in the graph as well as in both now panels.
  auto empty = texts();
  int graph = 0, panels = 0;
  for (const auto& d : empty)
    if (d.text == "MEASURING") {
      graph += d.scale == 2 && d.x == 520 - 54 && d.y == 363;
      panels += d.scale == 3 && d.y == 182;
    }
  EXPECT_EQ(graph, 1);
  EXPECT_EQ(panels, 2);

  push({{.index = 1, .rx_bps = 62500}});                // 70 px at full scale 1
  snap = make_snapshot(now, now, {});                    // improper: invalid sample
  qm_speed_push(&ui->speed, &snap);
  render();
  EXPECT_EQ(pixel(*f, 996, 438), 0x344A61u);  // newest: the tick
  EXPECT_EQ(pixel(*f, 992, 439), qm_lane_color(0));  // the older bar, 4 pixels left
  EXPECT_EQ(pixel(*f, 995, 439), QM_COLOR_PANEL);    // gap between bars
  auto t = texts();
  ASSERT_NE(find_text(t, "MEASURING"), nullptr);  // the now panels: improper interval
  EXPECT_EQ(find_text(t, "MEASURING")->scale, 3);
}

TEST_F(Monitor, LegendOfNineLinksStopsBeforeX300) {
  std::vector<LinkSpec> links;
  for (uint32_t i = 0; i < 9; ++i)
    links.push_back({.index = 10 + i, .name = "enx00e04c6806ab", .label = "Thunderbolt Ethernet Adapter 10"});
  obs = make_observation({links[0], links[1], links[2], links[3], links[4], links[5], links[6],
                          links[7], links[8]});
  for (int k = 0; k < 4; ++k)
    push({{.index = 10, .rx_bps = 1e5}, {.index = 11, .rx_bps = 1e5}, {.index = 12, .rx_bps = 1e5},
          {.index = 13, .rx_bps = 1e5}, {.index = 14, .rx_bps = 1e5}, {.index = 15, .rx_bps = 1e5},
          {.index = 16, .rx_bps = 1e5}, {.index = 17, .rx_bps = 1e5}, {.index = 18, .rx_bps = 1e5}});
  EXPECT_EQ(qm_speed_slot(&ui->speed, 18, 1), 8u);  // only eight lanes
  std::vector<int32_t> xs;
  for (const auto& d : texts())
    if (d.y == 264) {
      EXPECT_EQ(d.text, "Thunderbolt Ethern");  // label cut to 18 bytes
      xs.push_back(d.x);
    }
  // 1000 - 108 = 892, then 140 pixels a name: 892, 752, 612, 472, 332; the next would be 192.
  EXPECT_EQ(xs, (std::vector<int32_t>{892, 752, 612, 472, 332}));
  EXPECT_EQ(pixel(*f, 892 - 14, 263), qm_lane_color(7));
  EXPECT_EQ(pixel(*f, 332 - 14, 271), qm_lane_color(3));

  // Lanes not seen for 240 samples leave the legend; links gone from the observation too.
  obs = make_observation({links[0], links[1]});
  for (int k = 0; k < 237; ++k) push({{.index = 10, .rx_bps = 1e5}});
  auto t = texts();
  int shown = 0;
  for (const auto& d : t) shown += d.y == 264;
  EXPECT_EQ(shown, 2);  // lane 0 (still busy) and lane 1 (seen 237 samples ago)
  push({{.index = 10, .rx_bps = 1e5}});
  push({{.index = 10, .rx_bps = 1e5}});
  shown = 0;
  for (const auto& d : texts()) shown += d.y == 264;
  EXPECT_EQ(shown, 2);  // 239 behind: still shown
  push({{.index = 10, .rx_bps = 1e5}});
  shown = 0;
  for (const auto& d : texts()) shown += d.y == 264;
  EXPECT_EQ(shown, 1);
}

TEST_F(Monitor, PeaksAndGainLine) {
  push({{.index = 1, .rx_bps = 1e6, .tx_bps = 2e5}});  // 8 Mbit/s down, 1.6 up
  push({{.index = 1, .rx_bps = 5e5, .tx_bps = 1e5}});
  auto t = texts();
  const qmui::DrawnText* down = find_text(t, "PEAK 5 MIN  8.00 MBIT/S");
  ASSERT_NE(down, nullptr);
  // Scale 10 Mbit/s: q = 8 / 10 x 140 = 112, row 328; label 11 rows above it.
  const int32_t w = 6 * static_cast<int32_t>(down->text.size());
  EXPECT_EQ(down->x, 996 - w);
  EXPECT_EQ(down->y, 328 - 11);
  EXPECT_EQ(pixel(*f, 40, 328), QM_COLOR_WARNING);
  EXPECT_EQ(pixel(*f, 43, 328), QM_COLOR_PANEL);  // dashes of 3, gaps of 3
  EXPECT_EQ(pixel(*f, 46, 328), QM_COLOR_WARNING);
  const qmui::DrawnText* up = find_text(t, "PEAK 5 MIN  1.60 MBIT/S");
  ASSERT_NE(up, nullptr);
  // Upload scale 2: q = 1.6 / 2 x 70 = 56, row 500.
  EXPECT_EQ(up->y, 504);
  EXPECT_EQ(pixel(*f, 40, 500), QM_COLOR_WARNING);
  EXPECT_NE(find_text(t, "DOWNLOAD  SCALE 10 MBIT/S"), nullptr);
  EXPECT_NE(find_text(t, "UPLOAD  SCALE 2 MBIT/S"), nullptr);

  const char* label = "GAIN LAST 5 MIN VS BEST SINGLE LINK (ESTIMATE)";
  const int32_t lw = 6 * static_cast<int32_t>(strlen(label));
  EXPECT_EQ(find_text(t, label), nullptr);  // no window closed yet
  struct Case {
    bool rx, tx;
    double rg, tg;
    const char* text;
  } cases[] = {{true, false, 0.87, 0, "DOWN +87 %"},
               {false, true, 0, 0.123, "UP +12 %"},
               {true, true, 1.0, 0.5, "DOWN +100 %   UP +50 %"}};
  for (const Case& c : cases) {
    ui->speed.gain = {c.rx, c.tx, 2, 2, c.rg, c.tg, now};
    t = texts();
    const qmui::DrawnText* g = find_text(t, c.text);
    ASSERT_NE(g, nullptr) << c.text;
    const qmui::DrawnText* l = find_text(t, label);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->x, 1000 - lw);
    EXPECT_EQ(l->y, 280);
    EXPECT_EQ(g->x + 12 * static_cast<int32_t>(strlen(c.text)), l->x - 16);
    EXPECT_EQ(g->y, 274);
    EXPECT_EQ(g->scale, 2);
    EXPECT_EQ(g->rgb, QM_COLOR_ACCENT);
  }
  // A line that would reach the title at scale 2 is drawn at scale 1 on the label's row.
  ui->speed.gain = {true, true, 2, 2, 1e18, 1e18, now};
  t = texts();
  const char* huge = "DOWN +100000000000000000000 %   UP +100000000000000000000 %";
  const qmui::DrawnText* g = find_text(t, huge);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->scale, 1);
  EXPECT_EQ(g->y, 280);
  EXPECT_EQ(g->x + 6 * static_cast<int32_t>(strlen(huge)), 1000 - lw - 16);
}

TEST_F(Monitor, ConnectionRowsPhonesAndHotspotHint) {
  // Six ready links: five rows. The unready phone would come after them: no room.
  obs = make_observation({{.index = 1, .name = "eth0", .label = "Ethernet"},
                          {.index = 2, .name = "en1", .label = "iPhone USB", .running = true, .ipv4 = false},
                          {.index = 3, .name = "eth1", .label = "Ethernet 2"},
                          {.index = 4, .name = "eth2", .label = "", .ipv4 = false, .ipv6 = true},
                          {.index = 5, .name = "eth3", .label = "USB eth3 adapter", .ipv6 = true},
                          {.index = 6, .name = "eth4", .label = "Ethernet 4"},
                          {.index = 7, .name = "eth5", .label = "Ethernet 5"},
                          {.index = 8, .name = "tun0", .label = "VPN", .physical = false}},
                         /*usb_phone=*/true);
  push({{.index = 1, .rx_bps = 1.25e6, .tx_bps = 2.5e5}, {.index = 3, .valid = false}});
  auto t = texts();
  std::vector<std::string> names, status;
  for (const auto& d : t) {
    if (d.x == 44 && d.y >= 580 && d.y < 720) names.push_back(d.text);
    if (d.x == 330) status.push_back(d.text);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Ethernet (eth0)", "Ethernet 2 (eth1)", "eth2",
                                             "USB eth3 adapter", "Ethernet 4 (eth4)"}));
  EXPECT_EQ(status, (std::vector<std::string>{"READY  IPV4", "READY  IPV4", "READY  IPV6",
                                              "READY  IPV4 + IPV6", "READY  IPV4"}));
  // Rates only for a lane with valid accounting.
  EXPECT_NE(find_text(t, "DOWN 10.0 MBIT/S"), nullptr);
  EXPECT_NE(find_text(t, "UP 2.00 MBIT/S"), nullptr);
  int rates = 0;
  for (const auto& d : t) rates += d.x == 560;
  EXPECT_EQ(rates, 1);
  EXPECT_EQ(pixel(*f, 28, 580), qm_lane_color(0));  // eth0 has lane 0
  EXPECT_EQ(pixel(*f, 28, 608), 0x344A61u);         // eth1: no lane
  EXPECT_EQ(pixel(*f, 40, 590), QM_COLOR_HEADER);
  const char* hint = "IPHONE ON USB: TURN ON PERSONAL HOTSPOT TO USE IT AS A SECOND LINK";
  ASSERT_NE(find_text(t, hint), nullptr);
  EXPECT_EQ(find_text(t, hint)->y, 586 + 28 * 5);

  // Fewer ready links: the unready phone follows them, with its state.
  obs = make_observation({{.index = 2, .name = "en1", .label = "iPhone USB", .ipv4 = false},
                          {.index = 1, .name = "eth0", .label = "Ethernet"},
                          {.index = 9, .name = "en9", .label = "Android", .running = false, .ipv4 = false},
                          {.index = 3, .name = "eth1", .label = "Ethernet 2", .running = false}},
                         true);
  t = texts();
  names.clear();
  status.clear();
  for (const auto& d : t) {
    if (d.x == 44 && d.y >= 580 && d.y < 720) names.push_back(d.text);
    if (d.x == 330) status.push_back(d.text);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Ethernet (eth0)", "iPhone USB (en1)",
                                             "Android (en9)", hint}));
  EXPECT_EQ(status, (std::vector<std::string>{"READY  IPV4", "NO IP ADDRESS", "NOT CONNECTED"}));
  EXPECT_EQ(find_text(t, hint)->y, 586 + 28 * 3);

  // Once the phone is ready the hint goes.
  obs.paths[0].ipv4 = 1;
  t = texts();
  EXPECT_EQ(find_text(t, hint), nullptr);
  EXPECT_NE(find_text(t, "iPhone USB (en1)"), nullptr);

  // No rows: the adapter line, and the hint below it.
  obs = make_observation({}, true);
  t = texts();
  ASSERT_NE(find_text(t, "NO NETWORK ADAPTER CONNECTED"), nullptr);
  EXPECT_EQ(find_text(t, "NO NETWORK ADAPTER CONNECTED")->y, 586);
  ASSERT_NE(find_text(t, hint), nullptr);
  EXPECT_EQ(find_text(t, hint)->y, 604);
  obs.usb_phone_present = 0;
  EXPECT_EQ(find_text(texts(), hint), nullptr);
}

TEST_F(Monitor, LongOutsideNamesAreCutOnCharacters) {
  // A 31-byte label without the name: first 24 bytes, then the name; never half a character.
  obs = make_observation({{.index = 1, .name = "enx00e04c6806ab", .label = "Thunderbolt Ethernet Adapter 10"},
                          {.index = 2, .name = "wlan0", .label = "Caf\xC3\xA9 Wi-Fi \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
                          {.index = 3, .name = "eth0", .label = "eth0 on the dock, port 2 of 4 here"}});
  auto t = texts();
  EXPECT_NE(find_text(t, "Thunderbolt Ethernet Ada (enx00e04c6806ab)"), nullptr);
  EXPECT_NE(find_text(t, "Caf\xC3\xA9 Wi-Fi \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 (wlan0)"), nullptr);
  EXPECT_NE(find_text(t, "eth0 on the dock, port 2 of 4 "), nullptr);  // 30 bytes
}

TEST_F(Monitor, OtherTabsDrawOnlyTheChrome) {
  obs = make_observation({{.index = 1}});
  push({{.index = 1, .rx_bps = 1e6}});
  for (int32_t tab = 1; tab < QM_TAB_COUNT; ++tab) {
    ui->tab = tab;
    memset(f->px, 0x77, sizeof f->px);
    render();
    for (int32_t y = QM_CONTENT_TOP; y < QM_FRAME_HEIGHT; ++y)
      for (int32_t x = 0; x < QM_FRAME_WIDTH; ++x)
        ASSERT_EQ(pixel(*f, x, y), QM_COLOR_BACKGROUND) << tab << " " << x << "," << y;
    for (int32_t y = 0; y < QM_FRAME_HEIGHT; y += 7)
      for (int32_t x = 0; x < QM_FRAME_WIDTH; x += 3) ASSERT_EQ(qmui::alpha(*f, x, y), 255);
  }
}

TEST_F(Monitor, OneShotRenderAndMissingInputs) {
  obs = make_observation({{.index = 1}});
  snap = make_snapshot(kSec, 2 * kSec, {{.index = 1, .rx_bps = 3e6, .tx_bps = 1e6}});
  auto g = std::make_unique<qm_frame>();
  qm_render(g.get(), &obs, &snap, nullptr, nullptr, 0, 0);
  qm_speed_push(&ui->speed, &snap);
  render();
  EXPECT_EQ(qm_frame_hash(g->px, sizeof g->px), qm_frame_hash(f->px, sizeof f->px));

  qm_render_ui(f.get(), nullptr, nullptr, ui.get(), nullptr, 0, 0);  // drawn, nothing to list
  qm_render_ui(f.get(), &obs, &snap, nullptr, nullptr, 0, 0);         // no state: nothing
  qm_render_ui(nullptr, &obs, &snap, ui.get(), nullptr, 0, 0);
}

}  // namespace
