// Window-wide state and tab navigation.
#include <string.h>

#include "ui/core/ui_state.h"

namespace {

// Tab bar geometry: tab i covers x 28 + 140 i to 159 + 140 i, rows 100 to 137.
constexpr int32_t kTabLeft = 28;
constexpr int32_t kTabPitch = 140;
constexpr int32_t kTabWidth = 132;
constexpr int32_t kTabTop = 100;
constexpr int32_t kTabBottom = 137;

}  // namespace

void qm_ui_init(qm_ui_state* state) {
  if (!state) return;
  memset(state, 0, sizeof *state);
  state->tabbar = true;
}

// Compares the tab and header fields only. The speed history is left out, so new samples alone
// leave two states equal. A null argument makes the result false, even when both are null.
bool qm_ui_state_equal(const qm_ui_state* a, const qm_ui_state* b) {
  if (!a || !b) return false;
  return a->tab == b->tab && a->focused == b->focused && a->tabbar == b->tabbar &&
         a->vpn == b->vpn && a->route == b->route && a->notice == b->notice;
}

bool qm_ui_tab_hit(int32_t x, int32_t y, int32_t* tab) {
  if (y < kTabTop || y > kTabBottom || x < kTabLeft) return false;
  // The left-edge test above has to come first: division truncates toward zero, so x = 20 would
  // otherwise count as tab 0. At x = 160 the remainder is 132, the tab width, so the point lies in
  // the gap.
  int32_t i = (x - kTabLeft) / kTabPitch;
  if (i >= QM_TAB_COUNT || (x - kTabLeft) % kTabPitch >= kTabWidth) return false;
  if (tab) *tab = i;
  return true;
}

bool qm_ui_select_tab(qm_ui_state* state, int32_t tab) {
  if (!state || tab < 0 || tab >= QM_TAB_COUNT || tab == state->tab) return false;
  state->tab = tab;
  return true;
}

bool qm_ui_dispatch(qm_ui_state* state, int32_t event, int32_t x, int32_t y) {
  if (!state) return false;
  switch (event) {
    case QM_UI_FOCUS_IN: {
      bool was = state->focused;
      state->focused = true;
      return !was;
    }
    case QM_UI_FOCUS_OUT: {
      bool was = state->focused;
      state->focused = false;
      return was;
    }
    case QM_UI_NEXT_TAB:
      state->tab = (state->tab + 1) % QM_TAB_COUNT;
      return true;
    case QM_UI_PREV_TAB:
      // Adding the count less one keeps the dividend from going negative: from tab 0, (0 + 7 - 1)
      // % 7 = 6.
      state->tab = (state->tab + QM_TAB_COUNT - 1) % QM_TAB_COUNT;
      return true;
    case QM_UI_CLICK: {
      int32_t tab = 0;
      return qm_ui_tab_hit(x, y, &tab) && qm_ui_select_tab(state, tab);
    }
    default:
      return false;
  }
}
