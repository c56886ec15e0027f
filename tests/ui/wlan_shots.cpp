// Named states of the Wi-Fi tab for the golden hashes, the pictures and the fit check. Each is
// reached through the model's operations where it can be, with the longest texts the records
// hold: 32-byte network names, non-ASCII names, 15-byte interface names, 63-byte labels.
#include <memory>

#include "ui/monitor/monitor.h"
#include "ui/wlan/wlan.h"
#include "ui_shots.h"
#include "wlan_fixtures.h"

namespace qmui {

namespace {

constexpr const char* kName32 = "Quaymarten-Guest-Network-5G-0042";  // 32 bytes
constexpr const char* kWide32 = "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM";  // 32 widest letters
constexpr const char* kUtf8 = "Caf\xC3\xA9 M\xC3\xBCnchen \xE2\x98\x95 \xF0\x9F\x93\xB6";
constexpr const char* kIf15 = "wlx00e04c6806ab";  // 15 bytes, a USB stick's name
constexpr const char* kLabel63 =
    "Realtek RTL8812BU 802.11ac Dual Band Wireless USB 3.0 Adapter X";  // 63 bytes

struct WlanScene {
  qm_ui_state ui;
  std::unique_ptr<qm_wlan_view> view;
  explicit WlanScene(std::unique_ptr<qm_wlan_view> v) : view(std::move(v)) {
    qm_ui_init(&ui);
    ui.tab = QM_TAB_WLAN;
    ui.focused = true;
    ui.route = QM_ROUTE_OK;
  }
  void draw(qm_frame* f) const {
    uint32_t w, h;
    const qm_logo* logo = shot_logo(&w, &h);
    qm_render_ui(f, nullptr, nullptr, &ui, logo, w, h);
    qm_render_wlan(f, view.get());
  }
};

UiShot wlan_shot(const std::string& name, std::unique_ptr<qm_wlan_view> v) {
  auto s = std::make_shared<WlanScene>(std::move(v));
  return {name, [s](qm_frame* f) { s->draw(f); }};
}

// One network of each security, with the current one, bands and long or foreign names.
std::vector<NetSpec> mixed_networks() {
  return {
      {.ssid = "HomeNet", .rssi = -48, .wpa3 = true, .current = true, .channel = 149, .band = 5000},
      {.ssid = kName32, .rssi = -58, .channel = 6, .band = 2400},
      {.ssid = "Airport Free WiFi", .security = QM_WLAN_SEC_OPEN, .rssi = -70, .channel = 11,
       .band = 2400},
      {.ssid = "eduroam", .security = QM_WLAN_SEC_ENTERPRISE, .rssi = -77, .channel = 165,
       .band = 5000},
      {.ssid = "OldRouter", .security = QM_WLAN_SEC_WEP, .rssi = -88, .channel = 1, .band = 2400},
      {.ssid = kUtf8, .security = QM_WLAN_SEC_UNKNOWN, .rssi = -66, .channel = 37, .band = 6000},
      {.ssid = "", .rssi = -80, .channel = 44, .band = 5000},  // a known but empty name
      {.ssid = kWide32, .security = QM_WLAN_SEC_ENTERPRISE, .rssi = -52, .current = false,
       .channel = 233, .band = 6000},
  };
}

std::unique_ptr<qm_wlan_view> two_adapters() {
  return make_view({make_adapter({.name = "wlan0", .label = "Wi-Fi", .connected = true,
                                  .ssid = "HomeNet", .rssi = -48},
                                 mixed_networks()),
                    make_adapter({.name = kIf15, .label = "USB Wi-Fi", .powered = false,
                                  .usb = true, .scanned = false})});
}

}  // namespace

std::vector<UiShot> wlan_shots() {
  std::vector<UiShot> out;
  out.push_back(wlan_shot("wlan_no_adapter", make_view({})));
  {
    auto v = make_view({});
    v->service_missing = true;
    out.push_back(wlan_shot("wlan_no_service", std::move(v)));
  }
  {
    auto v = two_adapters();
    v->area = QM_WLAN_AREA_ADAPTERS;
    out.push_back(wlan_shot("wlan_two_adapters", std::move(v)));
  }
  out.push_back(wlan_shot("wlan_not_scanned",
                          make_view({make_adapter({.name = "wlan0", .scanned = false})})));
  {
    auto v = make_view({make_adapter({.name = "wlan0"})});
    v->area = QM_WLAN_AREA_TOOLS;
    out.push_back(wlan_shot("wlan_scanned_empty", std::move(v)));
  }
  {
    // 13 networks: the thumb is 417 pixels high; the last row selected.
    auto v = make_view({make_adapter({.name = "wlan0"}, numbered_networks(13))});
    v->area = QM_WLAN_AREA_NETWORKS;
    for (int i = 0; i < 12; ++i) qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);
    out.push_back(wlan_shot("wlan_13_networks", std::move(v)));
  }
  {
    // 64 networks scrolled half-way: an 84-pixel thumb in the middle of the track.
    auto v = make_view({make_adapter({.name = "wlan0", .connected = true, .ssid = "NET-00",
                                      .rssi = -40},
                                     numbered_networks(64))});
    v->adapters[0].networks[0].current = true;
    v->area = QM_WLAN_AREA_NETWORKS;
    for (int i = 0; i < 30; ++i) qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);
    qm_wlan_scroll(v.get(), 7);
    out.push_back(wlan_shot("wlan_64_networks", std::move(v)));
  }
  {
    // Names hidden by the system: the scan tool asks to allow location access.
    std::vector<NetSpec> hidden;
    for (int i = 0; i < 4; ++i) hidden.push_back({.rssi = -50 - 9 * i, .known = false});
    auto v = make_view({make_adapter({.name = "wlan0", .connected = true, .rssi = -50}, hidden)});
    v->area = QM_WLAN_AREA_NETWORKS;
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);  // sets location_needed and the status
    out.push_back(wlan_shot("wlan_hidden_names", std::move(v)));
  }
  {
    // Each security word, long and foreign names, 15-byte name and 63-byte label on the card.
    auto v = make_view({make_adapter({.name = kIf15, .label = kLabel63, .connected = true,
                                      .ssid = kName32, .usb = true, .rssi = -70},
                                     mixed_networks()),
                        make_adapter({.name = "wlan0", .label = kLabel63, .connected = true,
                                      .rssi = -90})});
    v->area = QM_WLAN_AREA_NETWORKS;
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);
    out.push_back(wlan_shot("wlan_security_words", std::move(v)));
  }
  {
    auto v = two_adapters();
    v->portal = QM_WLAN_PORTAL_LOGIN;
    v->area = QM_WLAN_AREA_TOOLS;
    for (int i = 0; i < 4; ++i) qm_wlan_key_action(v.get(), QM_WLAN_KEY_RIGHT);
    qm_wlan_set_status(v.get(), "CONNECTED: THIS NETWORK NEEDS A WEB LOGIN", false);
    out.push_back(wlan_shot("wlan_portal", std::move(v)));
  }
  {
    // Eight adapters, the last one selected and connected, a full network list, the web-login
    // line and a status that needs two lines: both lines sit under the list, clear of the
    // eighth card.
    std::vector<qm_wlan_adapter> cards;
    for (int i = 0; i < 7; ++i) {
      const std::string name = "wlan" + std::to_string(i);
      cards.push_back(make_adapter({.name = name.c_str(), .label = kLabel63, .usb = i % 2 == 1}));
    }
    cards.push_back(make_adapter({.name = kIf15, .label = kLabel63, .connected = true,
                                  .ssid = kName32, .usb = true, .rssi = -60},
                                 numbered_networks(14)));
    auto v = make_view(cards);
    v->area = QM_WLAN_AREA_ADAPTERS;
    for (int i = 0; i < 7; ++i) qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);
    v->portal = QM_WLAN_PORTAL_LOGIN;
    qm_wlan_set_status(v.get(), "CONNECT FAILED (WRONG PASSWORD OR REFUSED BY THE NETWORK)", true);
    out.push_back(wlan_shot("wlan_eight_adapters", std::move(v)));
  }
  {
    auto v = two_adapters();
    v->busy = true;
    v->area = QM_WLAN_AREA_TOOLS;
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);  // scan refused: the wait message
    out.push_back(wlan_shot("wlan_busy", std::move(v)));
  }
  // The four dialogs, each with the status of its own check shown inside it.
  {
    auto v = two_adapters();
    v->area = QM_WLAN_AREA_NETWORKS;
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);      // the 32-character WPA2 network
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);  // form 1, editing the password
    type(v.get(), "secret1");
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_TAB);
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);  // CONNECT: too short
    out.push_back(wlan_shot("wlan_form_password", std::move(v)));
  }
  {
    auto v = two_adapters();
    v->area = QM_WLAN_AREA_NETWORKS;
    for (int i = 0; i < 7; ++i) qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);  // form 2 on the widest name
    type(v.get(), "someone@example.org");
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_TAB);
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_TAB);
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);  // CONNECT without a password
    out.push_back(wlan_shot("wlan_form_enterprise", std::move(v)));
  }
  {
    auto v = two_adapters();
    v->area = QM_WLAN_AREA_TOOLS;
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_RIGHT);
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);  // HIDDEN: form 3
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_TAB);
    type(v.get(), "pass");
    qm_wlan_pointer(v.get(), 300, 434, false);  // CONNECT without a name
    out.push_back(wlan_shot("wlan_form_hidden", std::move(v)));
  }
  {
    auto v = make_view({make_adapter({.name = kIf15, .label = kLabel63, .connected = true,
                                      .ssid = kName32, .usb = true, .rssi = -60},
                                     mixed_networks())});
    v->area = QM_WLAN_AREA_NETWORKS;
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);  // the 32-character name
    v->area = QM_WLAN_AREA_TOOLS;
    v->tool = QM_WLAN_TOOL_FORGET;
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);  // form 4, CANCEL focused
    v->busy = true;
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_LEFT);
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);  // FORGET while busy: the wait message
    out.push_back(wlan_shot("wlan_form_forget", std::move(v)));
  }
  return out;
}

}  // namespace qmui
