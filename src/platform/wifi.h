// Wi-Fi adapters and networks. On Linux NetworkManager owns Wi-Fi, so this speaks to it over
// D-Bus on the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured); an in-process fake stands in
// for it in tests and screenshots. Calls block (bounded) and are made from a worker thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

enum class qm_wifi_security : int32_t { unknown = 0, open = 1, wep = 2, personal = 3, enterprise = 4 };

struct qm_wifi_network {
  std::string ssid;  // raw bytes; empty for a hidden network
  int32_t rssi = 0;  // dBm (approximated from NetworkManager's 0-100 strength)
  int32_t channel = 0;
  int32_t band_mhz = 0;  // 2400, 5000, 6000 or 0
  qm_wifi_security security = qm_wifi_security::unknown;
  bool wpa3 = false;
  std::string object;  // the access point's object path (backend-specific)
};

struct qm_wifi_adapter {
  std::string name;  // interface name
  bool powered = false;
  bool connected = false;  // an access point is active
  int32_t rssi = 0;
  std::string ssid;  // the current network, when connected
};

// Results of the actions.
enum : int32_t {
  QM_WIFI_OK = 0,
  QM_WIFI_FAILED = -1,
  QM_WIFI_NO_ADAPTER = -2,
  QM_WIFI_NOT_FOUND = -3,
  QM_WIFI_BAD_TEXT = -4,      // a password or user name that is not valid UTF-8
  QM_WIFI_SECRETS = -3900,    // the network refused the secrets (wrong password)
};

// The security of an access point from NetworkManager's Flags, WpaFlags and RsnFlags.
qm_wifi_security qm_wifi_security_of(uint32_t flags, uint32_t wpa, uint32_t rsn, bool* wpa3);
// Band and channel of a frequency in MHz.
void qm_wifi_band(uint32_t mhz, int32_t* band, int32_t* channel);

class qm_wifi {
 public:
  virtual ~qm_wifi() = default;
  // The Wi-Fi adapters; false when the service cannot be reached.
  virtual bool adapters(std::vector<qm_wifi_adapter>* out) = 0;
  // The networks an adapter sees now (no new scan).
  virtual int32_t networks(const std::string& iface, std::vector<qm_wifi_network>* out) = 0;
  // Asks for a scan and waits (bounded) for it to end, then lists the networks. A non-empty
  // ssid probes for that name as well, so a hidden network that answers to it is found.
  virtual int32_t scan(const std::string& iface, std::vector<qm_wifi_network>* out,
                       const std::string& ssid) = 0;
  // Joins `target` (from a scan; an empty object joins a hidden network by name). User and
  // password must be valid UTF-8 (checked before anything is sent).
  virtual int32_t join(const std::string& iface, const qm_wifi_network& target,
                       const std::string& user, const std::string& password) = 0;
  virtual int32_t leave(const std::string& iface) = 0;
  // Deletes every saved connection whose SSID equals ssid byte for byte: the number deleted,
  // or a negative result.
  virtual int32_t forget(const std::string& ssid) = 0;
};

// NetworkManager on the system bus; null when the bus cannot be reached.
std::unique_ptr<qm_wifi> qm_wifi_open();

// An in-process Wi-Fi service for tests and screenshots.
struct qm_wifi_fake_state {
  std::vector<qm_wifi_adapter> adapters;
  std::vector<std::vector<qm_wifi_network>> networks;  // per adapter
  std::vector<std::string> saved;                       // saved connections' SSIDs
  int32_t join_result = QM_WIFI_OK;
  uint32_t scans = 0;
  uint32_t joins = 0;
};
std::unique_ptr<qm_wifi> qm_wifi_fake(std::shared_ptr<qm_wifi_fake_state> state);
