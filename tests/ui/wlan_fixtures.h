// Builders for the Wi-Fi tab: adapters and networks with the fields a test sets, everything else
// zero, and views made through the model's own operations.
#pragma once

#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ui/wlan/wlan.h"

namespace qmui {

struct NetSpec {
  std::string ssid = "net";
  int32_t security = QM_WLAN_SEC_WPA;
  int32_t rssi = -60;
  bool known = true;
  bool wpa3 = false;
  bool current = false;
  int32_t channel = 0;
  int32_t band = 0;
};

inline qm_wlan_network make_network(const NetSpec& s) {
  qm_wlan_network n{};
  snprintf(n.ssid, sizeof n.ssid, "%s", s.known ? s.ssid.c_str() : "");
  n.ssid_known = s.known;
  n.wpa3 = s.wpa3;
  n.current = s.current;
  n.security = s.security;
  n.rssi = s.rssi;
  n.channel = s.channel;
  n.band_mhz = s.band;
  return n;
}

struct AdapterSpec {
  const char* name = "wlan0";
  const char* label = "Wi-Fi";
  bool powered = true;
  bool connected = false;
  const char* ssid = nullptr;  // current network's name, when known
  bool usb = false;
  bool scanned = true;
  int32_t rssi = 0;
};

inline qm_wlan_adapter make_adapter(const AdapterSpec& s, const std::vector<NetSpec>& nets = {}) {
  qm_wlan_adapter a{};
  snprintf(a.name, sizeof a.name, "%s", s.name);
  snprintf(a.label, sizeof a.label, "%s", s.label);
  a.powered = s.powered;
  a.connected = s.connected;
  a.ssid_known = s.ssid != nullptr;
  if (s.ssid) snprintf(a.ssid, sizeof a.ssid, "%s", s.ssid);
  a.usb = s.usb;
  a.scanned = s.scanned;
  a.rssi = s.rssi;
  for (const NetSpec& n : nets)
    if (a.count < QM_WLAN_MAX_NETWORKS) a.networks[a.count++] = make_network(n);
  return a;
}

// `count` WPA2 networks named "NET-00" upwards, signal falling with the index.
inline std::vector<NetSpec> numbered_networks(int count) {
  std::vector<NetSpec> out;
  for (int i = 0; i < count; ++i) {
    char b[16];
    snprintf(b, sizeof b, "NET-%02d", i);
    out.push_back({.ssid = b, .rssi = -40 - i, .channel = 1 + i % 11, .band = 2400});
  }
  return out;
}

// A fresh view (on the heap: it is 28 KB) holding the given adapters.
inline std::unique_ptr<qm_wlan_view> make_view(const std::vector<qm_wlan_adapter>& list) {
  auto v = std::make_unique<qm_wlan_view>();
  qm_wlan_init(v.get());
  qm_wlan_set_adapters(v.get(), list.data(), list.size());
  return v;
}
inline std::unique_ptr<qm_wlan_view> make_view(std::initializer_list<qm_wlan_adapter> adapters) {
  return make_view(std::vector<qm_wlan_adapter>(adapters));
}

inline void type(qm_wlan_view* v, const char* s) { qm_wlan_text(v, s, strlen(s)); }

}  // namespace qmui
