// Named states of the interface, drawn for golden hashes, for the pictures of tools/uishots and
// for the fit and overlap check. Each screen adds its states to all_ui_shots().
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/core/frame.h"
#include "ui/core/widgets.h"

namespace qmui {

struct UiShot {
  std::string name;
  std::function<void(qm_frame*)> draw;
};

// The application logo from src/assets/brand/logo.png (loaded once).
const qm_logo* shot_logo(uint32_t* width, uint32_t* height);

// Wi-Fi tab (wlan_shots.cpp).
std::vector<UiShot> wlan_shots();

std::vector<UiShot> monitor_shots();
std::vector<UiShot> chrome_shots();
std::vector<UiShot> widget_shots();
// Download screen, chooser and on-screen keyboard (screen_shots.cpp).
std::vector<UiShot> screen_shots();
// Upload screen (upload_shots.cpp).
std::vector<UiShot> upload_shots();
// Traffic, diagnose and settings tabs (ui_shots_tabs.cpp).
std::vector<UiShot> traffic_shots();
std::vector<UiShot> diag_shots();
std::vector<UiShot> settings_shots();
std::vector<UiShot> all_ui_shots();

}  // namespace qmui
