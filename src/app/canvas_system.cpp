// Tab glue for the Wi-Fi, traffic and settings tabs. The view-level key handling is complete;
// adapter and network lists, Wi-Fi actions (each `qm_wlan_request` carried out and wiped), the
// connection list, the blocklist hand-off, the extension state and the update flow are the
// seams the tab glue fills in.
#include <string.h>

#include "app/canvas.h"
#include "ui/catalog.h"

namespace {

int32_t arrow_index(uint16_t c) {
  switch (c) {
    case QM_KEY_UP: return 0;
    case QM_KEY_DOWN: return 1;
    case QM_KEY_LEFT: return 2;
    case QM_KEY_RIGHT: return 3;
    case QM_KEY_RETURN:
    case QM_KEY_ENTER:
    case QM_KEY_LINEFEED:
    case QM_KEY_SPACE: return 4;
    case QM_KEY_ESCAPE: return 5;
    default: return -1;
  }
}

}  // namespace

void Canvas::wlanRefresh() {}

void Canvas::wlanKey(const qm_key_event& k) {
  uint16_t c = k.key;
  if (wlan.editing && c < 0xF700 && c >= 0x20 && c != QM_KEY_DELETE && k.text[0]) {
    qm_wlan_text(&wlan, k.text, strlen(k.text));
    renderFrame();
    return;
  }
  int32_t key = arrow_index(c);
  if (c == QM_KEY_SPACE && wlan.editing) key = -1;
  if (c == QM_KEY_TAB || c == QM_KEY_BACKTAB) key = QM_WLAN_KEY_TAB;
  if (c == QM_KEY_DELETE || c == QM_KEY_BACKSPACE) key = QM_WLAN_KEY_BACKSPACE;
  if (key >= 0) wlanCommand(qm_wlan_key_action(&wlan, key));
  renderFrame();
}

void Canvas::wlanCommand(int32_t command) {
  if (command != QM_WLAN_CMD_NONE) {
    // The Wi-Fi glue carries the request out; until then it is taken and wiped at once so no
    // password copy stays behind.
    qm_wlan_request request{};
    qm_wlan_take_request(&wlan, command, &request);
    qm_wlan_wipe_request(&request);
    wlan.busy = false;
  }
  renderFrame();
}

void Canvas::trafficRefresh() {}

void Canvas::trafficKey(const qm_key_event& k) {
  int32_t key = arrow_index(k.key);
  if (k.key == QM_KEY_TAB || k.key == QM_KEY_BACKTAB) key = QM_TRAFFIC_KEY_TAB;
  if (k.key == QM_KEY_PAGE_UP) key = QM_TRAFFIC_KEY_PAGE_UP;
  if (k.key == QM_KEY_PAGE_DOWN) key = QM_TRAFFIC_KEY_PAGE_DOWN;
  if (key >= 0) trafficCommand(qm_traffic_key_action(traffic, blocklist, key));
  renderFrame();
}

void Canvas::trafficCommand(int32_t command) {
  (void)command;  // QM_TRAFFIC_CHANGED: the traffic glue saves and hands off the blocklist.
  renderFrame();
}

void Canvas::settingsKey(uint16_t c) {
  int32_t key = arrow_index(c);
  if (key > QM_SETTINGS_ACTIVATE) key = -1;
  if (key >= 0) settingsCommand(qm_settings_key_action(&settings, key));
  renderFrame();
}

void Canvas::settingsCommand(int32_t command) {
  if (command == QM_SETTINGS_CHANGED) {
    qm_settings_save(&settings.s, settingsPath().c_str());
    applySettings();
  }
  renderFrame();
}

void Canvas::applySettings() {
  qm_ui_set_locale(settings.s.locale);
  download.mobile_limit_bytes = uint64_t{settings.s.mobile_limit_mb} * 1000000u;
}

void Canvas::refreshExtension() {}
void Canvas::startUpdateCheck() {}
