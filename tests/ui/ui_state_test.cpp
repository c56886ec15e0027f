// Window state and tab navigation.
#include <gtest/gtest.h>

#include <memory>

#include "ui/core/ui_state.h"
#include "ui_fixtures.h"

namespace {

TEST(UiState, InitLeavesOnlyTheTabBarFocusAndEqualityIgnoresHistory) {
  auto a = std::make_unique<qm_ui_state>();
  auto b = std::make_unique<qm_ui_state>();
  memset(a.get(), 0xA5, sizeof *a);
  qm_ui_init(a.get());
  qm_ui_init(b.get());
  EXPECT_EQ(a->tab, 0);
  EXPECT_FALSE(a->focused);
  EXPECT_TRUE(a->tabbar);
  EXPECT_FALSE(a->vpn);
  EXPECT_EQ(a->route, 0);
  EXPECT_EQ(a->speed.count, 0u);
  EXPECT_EQ(a->speed.generation[3], 0u);
  EXPECT_TRUE(qm_ui_state_equal(a.get(), b.get()));

  qm_snapshot s = qmui::make_snapshot(qmui::kSec, 2 * qmui::kSec, {{.rx_bps = 1e6}});
  qm_speed_push(&a->speed, &s);
  EXPECT_TRUE(qm_ui_state_equal(a.get(), b.get()));
  b->route = QM_ROUTE_NONE;
  EXPECT_FALSE(qm_ui_state_equal(a.get(), b.get()));
  EXPECT_FALSE(qm_ui_state_equal(a.get(), nullptr));
  EXPECT_FALSE(qm_ui_state_equal(nullptr, nullptr));
}

TEST(UiState, TabHits) {
  struct Case {
    int32_t x, y;
    bool hit;
    int32_t tab;
  } cases[] = {
      {160, 120, false, -1},  // gap between tab 0 and tab 1
      {28, 100, true, 0},     {27, 100, false, -1}, {159, 137, true, 0},
      {168, 120, true, 1},    {999, 137, true, 6},  {1000, 137, false, -1},
      {500, 99, false, -1},   {500, 138, false, -1}, {-5, 120, false, -1},
      {40, 99, false, -1},    {40, 138, false, -1},
  };
  for (const Case& c : cases) {
    int32_t tab = -1;
    EXPECT_EQ(qm_ui_tab_hit(c.x, c.y, &tab), c.hit) << c.x << "," << c.y;
    EXPECT_EQ(tab, c.tab) << c.x << "," << c.y;
  }
  EXPECT_TRUE(qm_ui_tab_hit(28, 100, nullptr));
}

TEST(UiState, DispatchAndSelect) {
  qm_ui_state ui;
  qm_ui_init(&ui);
  struct Step {
    int32_t event, x, y;
    bool redraw;
    int32_t tab;
    bool focused;
  } steps[] = {
      {QM_UI_FOCUS_IN, 0, 0, true, 0, true},   {QM_UI_FOCUS_IN, 0, 0, false, 0, true},
      {QM_UI_PREV_TAB, 0, 0, true, 6, true},   {QM_UI_NEXT_TAB, 0, 0, true, 0, true},
      {QM_UI_CLICK, 28 + 140 * 3, 110, true, 3, true},
      {QM_UI_CLICK, 28 + 140 * 3, 110, false, 3, true},  // the tab already shown
      {QM_UI_CLICK, 160, 110, false, 3, true},            // gap
      {QM_UI_CLICK, 300, 400, false, 3, true},            // content area
      {QM_UI_FOCUS_OUT, 0, 0, true, 3, false}, {QM_UI_FOCUS_OUT, 0, 0, false, 3, false},
      {0, 0, 0, false, 3, false},              {6, 0, 0, false, 3, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(qm_ui_dispatch(&ui, s.event, s.x, s.y), s.redraw) << "event " << s.event;
    EXPECT_EQ(ui.tab, s.tab);
    EXPECT_EQ(ui.focused, s.focused);
    EXPECT_TRUE(ui.tabbar);  // no event moves the keyboard focus off the tab bar
  }
  ui.tab = 6;
  EXPECT_TRUE(qm_ui_dispatch(&ui, QM_UI_NEXT_TAB, 0, 0));
  EXPECT_EQ(ui.tab, 0);
  EXPECT_FALSE(qm_ui_dispatch(nullptr, QM_UI_FOCUS_IN, 0, 0));

  EXPECT_TRUE(qm_ui_select_tab(&ui, 5));
  EXPECT_FALSE(qm_ui_select_tab(&ui, 5));
  EXPECT_FALSE(qm_ui_select_tab(&ui, 7));
  EXPECT_FALSE(qm_ui_select_tab(&ui, -1));
  EXPECT_FALSE(qm_ui_select_tab(nullptr, 1));
  EXPECT_EQ(ui.tab, 5);
}

}  // namespace
