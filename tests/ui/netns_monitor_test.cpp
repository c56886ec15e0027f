// The monitor fed by real links: two shaped links of the lab carry downloads from nginx while
// the client namespace is observed four times a second; every observation goes through the
// accounting, the speed history and the monitor screen as the window does it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/netlab.h"
#include "common/netns.h"
#include "common/png_frame.h"
#include "frame_probe.h"
#include "ui/monitor/monitor.h"

namespace {

struct Capture {
  qm_ui_state ui;
  qm_observation obs;
  qm_snapshot snap;
  bool ok;
};

TEST(NetnsMonitor, ShapedLinksGetLanesBarsAndRatesWithinTheirLimits) {
  QM_REQUIRE(qmtest::can_use_netns() && !qmtest::which("nginx").empty() &&
                 !qmtest::which("tc").empty() && !qmtest::which("curl").empty(),
             "root, network namespaces, nginx, tc and curl");
  qmtest::Netlab lab({"40mbit", "20mbit"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  ASSERT_EQ(lab.links().size(), 2u);
  lab.make_file("big.bin", 48u << 20);
  std::vector<qmtest::Process> curls;
  for (const auto& link : lab.links())
    curls.push_back(lab.client_spawn({"curl", "-s", "-o", "/dev/null", "--max-time", "8",
                                      "--interface", link.dev, lab.url("big.bin", false)}));

  // Observe for three seconds once the transfers are under way.
  auto got = qmtest::run_in_netns(lab.client_ns(), [] {
    auto c = std::make_unique<Capture>();
    memset(c.get(), 0, sizeof *c);
    qm_ui_init(&c->ui);
    qm_observation_registry reg{};
    qm_observation prev{}, cur{};
    usleep(800000);
    c->ok = qm_observe(&reg, &prev);
    for (int i = 0; i < 12 && c->ok; ++i) {
      usleep(250000);
      c->ok = qm_observe(&reg, &cur) && qm_account(&prev, &cur, &c->snap);
      qm_speed_push(&c->ui.speed, &c->snap);
      prev = cur;
    }
    c->obs = cur;
    return std::string(reinterpret_cast<const char*>(c.get()), sizeof *c);
  });
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), sizeof(Capture));
  auto c = std::make_unique<Capture>();
  memcpy(c.get(), got->data(), sizeof *c);
  ASSERT_TRUE(c->ok);

  auto frame = std::make_unique<qm_frame>();
  auto texts = qmui::texts_drawn(frame.get(), [&](qm_frame* f) {
    qm_render_ui(f, &c->obs, &c->snap, &c->ui, nullptr, 0, 0);
  });

  if (const char* dir = getenv("QM_UISHOTS_DIR"))  // the picture of real traffic, to look at
    qmtest::write_png(std::string(dir) + "/netns_monitor_en.png", *frame);

  double sum_mbit = 0;
  for (size_t i = 0; i < 2; ++i) {
    const auto& link = lab.links()[i];
    SCOPED_TRACE(link.dev);
    const qm_observation_path* path = nullptr;
    for (uint64_t k = 0; k < c->obs.count; ++k)
      if (strcmp(c->obs.paths[k].name, link.dev.c_str()) == 0) path = &c->obs.paths[k];
    ASSERT_NE(path, nullptr);
    const uint32_t lane = qm_speed_slot(&c->ui.speed, path->index, path->generation);
    ASSERT_LT(lane, 8u);
    // The newest bar holds this lane's colour.
    bool coloured = false;
    for (int32_t y = 300; y < 440 && !coloured; ++y)
      coloured = qmui::pixel(*frame, 997, y) == qm_lane_color(lane);
    EXPECT_TRUE(coloured);
    // Its connection row shows a rate within the link's shaping (tbf bursts allow a little).
    const qm_snapshot_lane* now = nullptr;
    for (uint64_t k = 0; k < c->snap.count; ++k)
      if (c->snap.lanes[k].path.index == path->index) now = &c->snap.lanes[k];
    ASSERT_NE(now, nullptr);
    ASSERT_TRUE(now->valid);
    char want[64], buf[48];
    snprintf(want, sizeof want, "DOWN %s", qm_format_mbit(buf, sizeof buf, now->rx_bps));
    EXPECT_NE(qmui::find_text(texts, want), nullptr) << want;
    const double mbit = now->rx_bps * 8 / 1e6;
    EXPECT_GT(mbit, 0.0);
    EXPECT_LT(mbit, link.rate_bps / 1e6 * 1.15);
    sum_mbit += mbit;
  }

  // The download-now panel shows the sum of the physical links, within the two limits.
  const qmui::DrawnText* panel = nullptr;
  for (const auto& t : texts)
    if (t.x == 48 && t.y == 182) panel = &t;
  ASSERT_NE(panel, nullptr);
  const double shown = atof(panel->text.c_str());
  EXPECT_NEAR(shown, c->snap.rx_bps * 8 / 1e6, 0.05 * shown + 0.01);
  EXPECT_GE(c->snap.rx_bps * 8 / 1e6, sum_mbit - 0.01);  // only physical links, at least these
  EXPECT_GT(shown, 0.25 * 60);
  EXPECT_LT(shown, 60 * 1.15);
  EXPECT_EQ(qmui::find_text(texts, "MEASURING"), nullptr);
}

}  // namespace
