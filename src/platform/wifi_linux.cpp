#include "platform/wifi.h"

#include <gio/gio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "platform/utf8.h"

namespace {

constexpr const char* kBus = "org.freedesktop.NetworkManager";
constexpr const char* kPath = "/org/freedesktop/NetworkManager";
constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAp = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kConnection = "org.freedesktop.NetworkManager.Settings.Connection";
// Limits a single D-Bus call. An operation makes many of them, so it can take several times as
// long in all.
constexpr int kCallMs = 10000;
constexpr int kScanWaitMs = 15000;
constexpr int kJoinWaitMs = 45000;

// NetworkManager's access point security flags.
constexpr uint32_t kKeyPsk = 0x100, kKey8021x = 0x200, kKeySae = 0x400, kKeyOwe = 0x800,
                   kKeyOweTm = 0x1000, kKeyEapSuiteB = 0x2000;
// Device state reasons that mean the secrets were refused.
constexpr uint32_t kReasonNoSecrets = 7, kReasonSupplicantDisconnect = 8;
// NetworkManager's device state "unavailable" (NMDeviceState) and active-connection states
// (NMActiveConnectionState), as the bus sends them.
constexpr uint32_t kDeviceUnavailable = 20;
// Higher values than kDeactivating mean that the connection is already down, so join tests with
// >=.
constexpr uint32_t kActivated = 2, kDeactivating = 3;

// For references the holder owns. A floating variant that is about to be passed to a call must not
// be put in here, since the call takes it over.
struct variant_free {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using variant_ptr = std::unique_ptr<GVariant, variant_free>;
struct error_free {
  void operator()(GError* e) const { g_error_free(e); }
};

// 1500 becomes 1 second and 500000000 nanoseconds. A signal can cut the sleep short, which does no
// harm in the polling loops, as they look at the state and the clock again.
void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// The monotonic clock keeps the deadlines right when the system time is changed.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Copies by length, because an SSID may contain zero bytes. A null variant or one of another type
// gives an empty string, so callers can pass on a failed property read.
std::string bytes_of(GVariant* ay) {
  if (!ay || !g_variant_is_of_type(ay, G_VARIANT_TYPE_BYTESTRING)) return {};
  gsize n = 0;
  const void* p = g_variant_get_fixed_array(ay, &n, 1);
  return std::string(static_cast<const char*>(p), n);
}

// The object paths of a reply of type (ao).
std::vector<std::string> paths_of(GVariant* reply) {
  std::vector<std::string> out;
  GVariantIter* it = nullptr;
  const char* p = nullptr;
  // The reply must really be of type (ao); callers ensure that by naming the type in call. The
  // iterator is newly allocated and freed below, while the paths are lent by the reply and
  // therefore copied.
  g_variant_get(reply, "(ao)", &it);
  while (g_variant_iter_loop(it, "&o", &p)) out.emplace_back(p);
  g_variant_iter_free(it);
  return out;
}

// Returns a floating variant with its own copy of the bytes, for a builder to take over.
GVariant* bytes_variant(const std::string& s) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1);
}

// Holds one reference to the bus connection, passed in by qm_wifi_open and dropped in the
// destructor.
class NetworkManager final : public qm_wifi {
 public:
  explicit NetworkManager(GDBusConnection* bus) : bus_(bus) {}
  ~NetworkManager() override { g_object_unref(bus_); }

  // Fails only when the device list cannot be read. A device whose own properties cannot be read
  // is still listed, with empty or zero values.
  bool adapters(std::vector<qm_wifi_adapter>* out) override {
    out->clear();
    std::vector<std::string> devs;
    if (!wifi_devices(&devs)) return false;
    for (const auto& d : devs) {
      qm_wifi_adapter a;
      a.name = string_prop(d, kDevice, "Interface");
      const uint32_t state = u32_prop(d, kDevice, "State");
      // A failed read gives 0 and so also counts as not powered.
      a.powered = state > kDeviceUnavailable;
      const std::string ap = path_prop(d, kWireless, "ActiveAccessPoint");
      // D-Bus has no null path; "/" stands for no access point.
      if (!ap.empty() && ap != "/") {
        a.connected = true;
        a.ssid = ap_ssid(ap);
        a.rssi = rssi_of(byte_prop(ap, kAp, "Strength"));
      }
      out->push_back(std::move(a));
    }
    return true;
  }

  // Gives one entry per access point, so a network with several of them appears several times
  // under the same SSID. The object path in each entry is what join later uses to pick that very
  // access point.
  int32_t networks(const std::string& iface, std::vector<qm_wifi_network>* out) override {
    out->clear();
    const std::string dev = device_of(iface);
    if (dev.empty()) return QM_WIFI_NO_ADAPTER;
    variant_ptr r(call(dev, kWireless, "GetAllAccessPoints", nullptr, "(ao)"));
    if (!r) return QM_WIFI_FAILED;
    for (const auto& ap : paths_of(r.get())) {
      qm_wifi_network n;
      n.object = ap;
      n.ssid = ap_ssid(ap);
      n.rssi = rssi_of(byte_prop(ap, kAp, "Strength"));
      qm_wifi_band(u32_prop(ap, kAp, "Frequency"), &n.band_mhz, &n.channel);
      n.security = qm_wifi_security_of(u32_prop(ap, kAp, "Flags"), u32_prop(ap, kAp, "WpaFlags"),
                                       u32_prop(ap, kAp, "RsnFlags"), &n.wpa3);
      out->push_back(std::move(n));
    }
    return QM_WIFI_OK;
  }

  int32_t scan(const std::string& iface, std::vector<qm_wifi_network>* out,
               const std::string& ssid) override {
    const std::string dev = device_of(iface);
    if (dev.empty()) return QM_WIFI_NO_ADAPTER;
    bool has_last = false;
    // Read before the request, so that a scan that ends quickly still shows as a change from this
    // value.
    const int64_t before = last_scan(dev, &has_last);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    if (!ssid.empty()) {
      GVariantBuilder ssids;
      g_variant_builder_init(&ssids, G_VARIANT_TYPE("aay"));
      // The protocol takes a list of names as raw bytes, not as text; this list has a single one.
      g_variant_builder_add_value(&ssids, bytes_variant(ssid));
      g_variant_builder_add(&options, "{sv}", "ssids", g_variant_builder_end(&ssids));
    }
    variant_ptr r(call(dev, kWireless, "RequestScan", g_variant_new("(a{sv})", &options), nullptr));
    if (!r) return QM_WIFI_FAILED;
    // LastScan changes when the scan has ended; without it the results are taken as they are.
    const int64_t deadline = now_ms() + kScanWaitMs;
    while (has_last && now_ms() < deadline && last_scan(dev, &has_last) == before) sleep_ms(100);
    // Reached after a timeout too; the caller then gets what the service knows at that moment.
    // This call also looks the device up again, as it may have gone during the wait.
    return networks(iface, out);
  }

  // Builds a connection profile, has NetworkManager save and activate it, and polls until the
  // activation succeeds, fails or times out. Success leaves the profile saved; a failed activation
  // deletes it again.
  int32_t join(const std::string& iface, const qm_wifi_network& target, const std::string& user,
               const std::string& password) override {
    // Comes first because GLib strings must be valid UTF-8, and the values go into such strings
    // below.
    if (!qm_utf8_valid(user.data(), user.size()) ||
        !qm_utf8_valid(password.data(), password.size()))
      return QM_WIFI_BAD_TEXT;
    const std::string dev = device_of(iface);
    if (dev.empty()) return QM_WIFI_NO_ADAPTER;
    // A profile is a dictionary of named sections, each a dictionary of keys. Only sections that
    // apply are added: an open network gets just the wireless one.
    GVariantBuilder conn;
    g_variant_builder_init(&conn, G_VARIANT_TYPE("a{sa{sv}}"));
    GVariantBuilder wifi;
    g_variant_builder_init(&wifi, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&wifi, "{sv}", "ssid", bytes_variant(target.ssid));
    // Marks the name as one that is not broadcast, so that the service looks for it actively.
    if (target.object.empty()) g_variant_builder_add(&wifi, "{sv}", "hidden", g_variant_new_boolean(true));
    g_variant_builder_add(&conn, "{sa{sv}}", "802-11-wireless", &wifi);
    if (target.security == qm_wifi_security::enterprise) {
      GVariantBuilder sec, x;
      g_variant_builder_init(&sec, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&sec, "{sv}", "key-mgmt", g_variant_new_string("wpa-eap"));
      g_variant_builder_add(&conn, "{sa{sv}}", "802-11-wireless-security", &sec);
      g_variant_builder_init(&x, G_VARIANT_TYPE("a{sv}"));
      const char* eap[] = {"peap", "ttls"};
      // Lists both outer methods as acceptable; the inner login is the same for either.
      g_variant_builder_add(&x, "{sv}", "eap", g_variant_new_strv(eap, 2));
      g_variant_builder_add(&x, "{sv}", "identity", g_variant_new_string(user.c_str()));
      g_variant_builder_add(&x, "{sv}", "password", g_variant_new_string(password.c_str()));
      g_variant_builder_add(&x, "{sv}", "phase2-auth", g_variant_new_string("mschapv2"));
      g_variant_builder_add(&conn, "{sa{sv}}", "802-1x", &x);
    } else if (target.security == qm_wifi_security::personal ||
               (target.object.empty() && !password.empty())) {
      GVariantBuilder sec;
      g_variant_builder_init(&sec, G_VARIANT_TYPE("a{sv}"));
      // wpa3 is also set for access points that offer the older key as well, and those are then
      // joined with SAE.
      g_variant_builder_add(&sec, "{sv}", "key-mgmt",
                            g_variant_new_string(target.wpa3 ? "sae" : "wpa-psk"));
      g_variant_builder_add(&sec, "{sv}", "psk", g_variant_new_string(password.c_str()));
      g_variant_builder_add(&conn, "{sa{sv}}", "802-11-wireless-security", &sec);
    } else if (target.security == qm_wifi_security::wep) {
      GVariantBuilder sec;
      g_variant_builder_init(&sec, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&sec, "{sv}", "key-mgmt", g_variant_new_string("none"));
      g_variant_builder_add(&sec, "{sv}", "wep-key0", g_variant_new_string(password.c_str()));
      g_variant_builder_add(&conn, "{sa{sv}}", "802-11-wireless-security", &sec);
    }
    // "/" leaves the choice of access point to NetworkManager. The tuple is floating, and the call
    // below takes it over.
    GVariant* args = g_variant_new("(a{sa{sv}}oo)", &conn, dev.c_str(),
                                   target.object.empty() ? "/" : target.object.c_str());
    GError* err = nullptr;
    variant_ptr r(g_dbus_connection_call_sync(bus_, kBus, kPath, "org.freedesktop.NetworkManager",
                                              "AddAndActivateConnection", args,
                                              G_VARIANT_TYPE("(oo)"), G_DBUS_CALL_FLAGS_NONE,
                                              kCallMs, nullptr, &err));
    if (!r) {
      // GDBus puts the remote error's name into the message text, so the name can be searched for
      // there. If it is not found, the device's last state reason decides.
      const bool secrets = err && err->message && strstr(err->message, "NoSecrets");
      if (err) g_error_free(err);
      return secrets || secrets_refused(dev) ? QM_WIFI_SECRETS : QM_WIFI_FAILED;
    }
    const char* settings = nullptr;
    const char* active = nullptr;
    // Both paths are lent by the reply; the first names the saved profile, the second this one
    // activation.
    g_variant_get(r.get(), "(&o&o)", &settings, &active);
    const std::string settings_path = settings;
    // Wait (bounded) for the activation to end one way or the other.
    const std::string active_path = active;
    const int64_t deadline = now_ms() + kJoinWaitMs;
    for (;;) {
      bool gone = false;
      const uint32_t state = u32_prop(active_path, kActive, "State", &gone);
      if (state == kActivated) return QM_WIFI_OK;
      // The activation's object disappears once it has ended, so a property that cannot be read
      // means failure. Lower states are still under way and are asked for again.
      if (gone || state >= kDeactivating || now_ms() >= deadline) break;
      sleep_ms(100);
    }
    // Read before the deletion below, which may itself change the device's state and with it the
    // reason.
    const int32_t result = secrets_refused(dev) ? QM_WIFI_SECRETS : QM_WIFI_FAILED;
    // NetworkManager saved the connection before its activation failed: left alone, every
    // wrong password would stay behind as a saved network holding that password. Deleting it
    // also ends an activation still under way when the wait ran out.
    if (!settings_path.empty() && settings_path != "/")
      variant_ptr(call(settings_path, kConnection, "Delete", nullptr, nullptr));
    return result;
  }

  int32_t leave(const std::string& iface) override {
    const std::string dev = device_of(iface);
    if (dev.empty()) return QM_WIFI_NO_ADAPTER;
    variant_ptr r(call(dev, kDevice, "Disconnect", nullptr, nullptr));
    return r ? QM_WIFI_OK : QM_WIFI_FAILED;
  }

  // Several profiles can share an SSID, so the search goes on after a match. Profiles that cannot
  // be read or deleted are passed over and not counted; no match at all gives 0.
  int32_t forget(const std::string& ssid) override {
    variant_ptr list(call(kSettingsPath, "org.freedesktop.NetworkManager.Settings",
                          "ListConnections", nullptr, "(ao)"));
    if (!list) return QM_WIFI_FAILED;
    int32_t deleted = 0;
    for (const auto& c : paths_of(list.get())) {
      variant_ptr s(call(c, kConnection, "GetSettings", nullptr, "(a{sa{sv}})"));
      if (!s) continue;
      // The reply is a tuple around the dictionary, which has to be unwrapped before the lookup.
      variant_ptr all(g_variant_get_child_value(s.get(), 0));
      variant_ptr wifi(g_variant_lookup_value(all.get(), "802-11-wireless", G_VARIANT_TYPE("a{sv}")));
      if (!wifi) continue;
      variant_ptr id(g_variant_lookup_value(wifi.get(), "ssid", G_VARIANT_TYPE_BYTESTRING));
      // The null test also keeps a profile without an SSID from matching an empty argument.
      if (!id || bytes_of(id.get()) != ssid) continue;  // compared as bytes
      variant_ptr d(call(c, kConnection, "Delete", nullptr, nullptr));
      if (d) ++deleted;
    }
    return deleted;
  }

 private:
  // Returns a reference the caller owns, or null on any error, including a reply whose type
  // differs from the one named. A null type accepts every reply. Floating args are taken over.
  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args,
                 const char* reply) {
    return g_dbus_connection_call_sync(bus_, kBus, path.c_str(), iface, method, args,
                                       reply ? G_VARIANT_TYPE(reply) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
  }

  // Unwraps the value twice, from the reply's tuple and from the variant inside. It has its own
  // reference and stays valid after the reply is released.
  GVariant* prop(const std::string& path, const char* iface, const char* name) {
    GVariant* r = call(path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", iface, name), "(v)");
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

  // 0 can be a real value or a failed read; missing tells them apart. A value of another type
  // gives 0 as well but is not reported as missing.
  uint32_t u32_prop(const std::string& path, const char* iface, const char* name,
                    bool* missing = nullptr) {
    variant_ptr v(prop(path, iface, name));
    if (missing) *missing = !v;
    return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(v.get()) : 0;
  }
  uint32_t byte_prop(const std::string& path, const char* iface, const char* name) {
    variant_ptr v(prop(path, iface, name));
    return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BYTE) ? g_variant_get_byte(v.get()) : 0;
  }
  std::string string_prop(const std::string& path, const char* iface, const char* name) {
    variant_ptr v(prop(path, iface, name));
    return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)
               ? std::string(g_variant_get_string(v.get(), nullptr))
               : std::string();
  }
  std::string path_prop(const std::string& path, const char* iface, const char* name) {
    variant_ptr v(prop(path, iface, name));
    return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH)
               ? std::string(g_variant_get_string(v.get(), nullptr))
               : std::string();
  }
  std::string ap_ssid(const std::string& ap) {
    variant_ptr v(prop(ap, kAp, "Ssid"));
    return bytes_of(v.get());
  }
  // Maps 1 to 100 linearly onto -100 to -50: 80 gives 80 / 2 - 100 = -60. Strength 0, which is
  // also what a failed read yields, stays 0, and larger values count as 100.
  static int32_t rssi_of(uint32_t strength) {
    return strength == 0 ? 0 : static_cast<int32_t>(std::min<uint32_t>(strength, 100)) / 2 - 100;
  }
  int64_t last_scan(const std::string& dev, bool* has) {
    variant_ptr v(prop(dev, kWireless, "LastScan"));
    *has = v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT64);
    return *has ? g_variant_get_int64(v.get()) : 0;
  }
  // Looks at the reason for the device's latest state change, so it has a meaning for a join only
  // right after that join has failed.
  bool secrets_refused(const std::string& dev) {
    variant_ptr v(prop(dev, kDevice, "StateReason"));
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE("(uu)"))) return false;
    uint32_t state = 0, reason = 0;
    g_variant_get(v.get(), "(uu)", &state, &reason);
    return reason == kReasonNoSecrets || reason == kReasonSupplicantDisconnect;
  }
  bool wifi_devices(std::vector<std::string>* out) {
    variant_ptr r(call(kPath, "org.freedesktop.NetworkManager", "GetDevices", nullptr, "(ao)"));
    if (!r) return false;
    for (const auto& p : paths_of(r.get()))
      if (u32_prop(p, kDevice, "DeviceType") == 2) out->push_back(p);  // 2: Wi-Fi
    return true;
  }
  // Empty both when there is no such Wi-Fi interface and when the service does not answer, so the
  // callers report a missing adapter in either case.
  std::string device_of(const std::string& iface) {
    std::vector<std::string> devs;
    if (!wifi_devices(&devs)) return {};
    for (const auto& d : devs)
      if (string_prop(d, kDevice, "Interface") == iface) return d;
    return {};
  }

  GDBusConnection* bus_;
};

// Shares its state with whoever created it, so a test can prepare results and read the counters
// while the object is in use. Nothing is locked.
class Fake final : public qm_wifi {
 public:
  explicit Fake(std::shared_ptr<qm_wifi_fake_state> s) : s_(std::move(s)) {}
  bool adapters(std::vector<qm_wifi_adapter>* out) override {
    *out = s_->adapters;
    return true;
  }
  int32_t networks(const std::string& iface, std::vector<qm_wifi_network>* out) override {
    // Adapters and network lists belong together by index; an adapter without a list sees no
    // networks.
    for (size_t i = 0; i < s_->adapters.size(); ++i)
      if (s_->adapters[i].name == iface) {
        *out = i < s_->networks.size() ? s_->networks[i] : std::vector<qm_wifi_network>{};
        return QM_WIFI_OK;
      }
    return QM_WIFI_NO_ADAPTER;
  }
  int32_t scan(const std::string& iface, std::vector<qm_wifi_network>* out,
               const std::string&) override {
    ++s_->scans;
    return networks(iface, out);
  }
  int32_t join(const std::string& iface, const qm_wifi_network& t, const std::string& user,
               const std::string& password) override {
    if (!qm_utf8_valid(user.data(), user.size()) ||
        !qm_utf8_valid(password.data(), password.size()))
      return QM_WIFI_BAD_TEXT;
    // Counts attempts whose text was valid, including those for an unknown adapter or with a
    // failure set in join_result.
    ++s_->joins;
    for (auto& a : s_->adapters)
      if (a.name == iface) {
        // A prepared failure leaves the adapter and the saved names as they were.
        if (s_->join_result != QM_WIFI_OK) return s_->join_result;
        a.connected = true;
        a.ssid = t.ssid;
        a.rssi = t.rssi;
        // Joining twice saves the name twice; forget then removes both and returns 2.
        s_->saved.push_back(t.ssid);
        return QM_WIFI_OK;
      }
    return QM_WIFI_NO_ADAPTER;
  }
  int32_t leave(const std::string& iface) override {
    for (auto& a : s_->adapters)
      if (a.name == iface) {
        a.connected = false;
        a.ssid.clear();
        return QM_WIFI_OK;
      }
    return QM_WIFI_NO_ADAPTER;
  }
  int32_t forget(const std::string& ssid) override {
    const auto n = std::erase(s_->saved, ssid);
    return static_cast<int32_t>(n);
  }

 private:
  std::shared_ptr<qm_wifi_fake_state> s_;
};

}  // namespace

// Tests from the strictest kind down, since an access point can offer several: PSK with SAE, rsn =
// 0x500, is personal with wpa3 set, and any 802.1X bit makes it enterprise. OWE encrypts without
// asking for a password and so counts as open. The privacy flag is tested last because WPA
// networks set it too. wpa3 may be null.
qm_wifi_security qm_wifi_security_of(uint32_t flags, uint32_t wpa, uint32_t rsn, bool* wpa3) {
  const uint32_t key = wpa | rsn;
  if (wpa3) *wpa3 = (rsn & (kKeySae | kKeyEapSuiteB)) != 0;
  if (key & (kKey8021x | kKeyEapSuiteB)) return qm_wifi_security::enterprise;
  if (key & (kKeyPsk | kKeySae)) return qm_wifi_security::personal;
  if (key & (kKeyOwe | kKeyOweTm)) return qm_wifi_security::open;
  if (flags & 1) return qm_wifi_security::wep;  // privacy without WPA: WEP
  return qm_wifi_security::open;
}

void qm_wifi_band(uint32_t f, int32_t* band, int32_t* channel) {
  *band = 0;
  *channel = 0;
  // Channels lie 5 MHz apart, so 2437 gives (2437 - 2407) / 5 = 6, 5180 gives 36 and 5955 gives 1.
  // Channel 14 at 2484 is off that grid and needs its own case. Frequencies outside the three
  // ranges leave both results at 0.
  if (f >= 2412 && f <= 2484) {
    *band = 2400;
    *channel = f == 2484 ? 14 : static_cast<int32_t>(f - 2407) / 5;
  } else if (f >= 5150 && f <= 5895) {
    *band = 5000;
    *channel = static_cast<int32_t>(f - 5000) / 5;
  } else if (f >= 5955 && f <= 7115) {
    *band = 6000;
    *channel = static_cast<int32_t>(f - 5950) / 5;
  }
}

// Needs only the bus, not a running NetworkManager; without the service the object exists, but its
// calls fail.
std::unique_ptr<qm_wifi> qm_wifi_open() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) return nullptr;
  // A connection of our own: the shared singleton would outlive a test's private bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!bus) return nullptr;
  // Losing the bus must not end the process; later calls simply fail.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // The new object takes over the connection's only reference held here.
  return std::make_unique<NetworkManager>(bus);
}

std::unique_ptr<qm_wifi> qm_wifi_fake(std::shared_ptr<qm_wifi_fake_state> state) {
  return std::make_unique<Fake>(std::move(state));
}
