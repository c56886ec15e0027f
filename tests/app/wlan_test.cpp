// The Wi-Fi glue against python3-dbusmock's NetworkManager template on a private bus, and the
// captive-portal probe against a local nginx.
#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>

#include "app/system_fixture.h"
#include "app/system_glue.h"
#include "common/nginx.h"
#include "common/png_frame.h"
#include "ui/core/catalog.h"

using namespace qmtest;

namespace {

// Checks the Wi-Fi tab end to end: each fixture test starts a private bus with a mock
// NetworkManager on it, points the system bus address there and only then builds the rig, so the
// canvas talks to the mock. Through its own connection the test adds devices, access points and
// saved connections, and later reads back which methods were called. make() creates the canvas,
// act() sends a command and pumps until it has ended, and the results are read from canvas_->wlan.
// The security and band table at the end needs no bus.
constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

class InteropWifiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (which("dbus-daemon").empty()) GTEST_SKIP() << "no dbus-daemon";
    const std::string sock = dir_ / "bus";
    address_ = "unix:path=" + sock;
    bus_proc_ = Process({which("dbus-daemon"), "--session", "--nofork", "--address=" + address_},
                        {}, dir_ / "bus.log");
    // Waits up to 2 s for the daemon's socket to appear; connecting earlier would fail.
    for (int i = 0; i < 200 && access(sock.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(access(sock.c_str(), F_OK), 0);
    // A connection of the test's own, not the shared one GLib keeps for the process, since each
    // test has a new bus. The message bus flag makes GLib register with the daemon, without which
    // no calls could be made.
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(conn_);
    start_mock();
    // Has to be set before the rig and its canvas exist, or they could look for the machine's real
    // system bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    rig_ = std::make_unique<CanvasRig>();
    qm_canvas_system_hooks().wifi = nullptr;  // NetworkManager: the mock on the private bus
  }
  void TearDown() override {
    // The canvas goes first, while the bus and the mock it talks to are still running.
    rig_.reset();
    // TearDown also runs when SetUp skipped or failed, and then there may be no connection yet.
    if (conn_) g_object_unref(conn_);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // NetworkManager (the mock) on the bus, answering.
  void start_mock() {
    mock_ = Process({"/usr/bin/python3", "-m", "dbusmock", "--template", "networkmanager"},
                    {{"DBUS_SYSTEM_BUS_ADDRESS", address_}}, dir_ / "mock.log");
    bool up = false;
    // The process is running long before it owns its name, so an answered GetDevices is the sign
    // that it is ready: up to 300 tries with 20 ms between them.
    for (int i = 0; i < 300 && !up; ++i) {
      GVariant* r = call("/org/freedesktop/NetworkManager", kNm, "GetDevices", nullptr);
      up = r != nullptr;
      if (r) g_variant_unref(r);
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(up) << read_file(dir_ / "mock.log");
  }
  // Returns null on an error or after 5 s, with the error itself dropped. Otherwise the caller
  // owns the result and has to unref it; floating args are consumed by the call.
  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(conn_, kNm, path.c_str(), iface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  std::string call_s(const std::string& path, const char* method, GVariant* args) {
    GVariant* r = call(path, kMock, method, args);
    EXPECT_TRUE(r) << method;
    if (!r) return {};
    const char* s = nullptr;
    g_variant_get(r, "(&s)", &s);
    std::string out = s;
    g_variant_unref(r);
    return out;
  }
  // Gives a mock object a method, or replaces the one it has. in and out are D-Bus signatures, and
  // code is Python that the mock runs on each call.
  void add_method(const std::string& path, const char* iface, const char* name, const char* in,
                  const char* out, const std::string& code) {
    GVariant* r = call(path, kMock, "AddMethod", g_variant_new("(sssss)", iface, name, in, out, code.c_str()));
    ASSERT_TRUE(r);
    g_variant_unref(r);
  }
  std::string add_device(const char* name, const char* iface) {
    // 100 is NetworkManager's state for an activated device.
    GVariant* r = call("/org/freedesktop/NetworkManager", kMock, "AddWiFiDevice",
                       g_variant_new("(ssu)", name, iface, 100u));
    EXPECT_TRUE(r);
    const char* p = nullptr;
    g_variant_get(r, "(&s)", &p);
    // The format "&s" only borrows the text from r, so it is copied before r is released.
    std::string out = p;
    g_variant_unref(r);
    // The empty body does nothing, but the mock still records the call, which is how the join test
    // counts disconnects.
    add_method(out, "org.freedesktop.NetworkManager.Device", "Disconnect", "", "", "");
    return out;
  }
  void add_ap(const std::string& dev, const char* name, const char* ssid, uint32_t mhz,
              uint8_t strength, uint32_t security) {
    // All access points share one hardware address, mode 2 (infrastructure) and a rate of 54000
    // kbit/s; the tests vary only name, frequency, strength and security.
    GVariant* r = call("/org/freedesktop/NetworkManager", kMock, "AddAccessPoint",
                       g_variant_new("(ssssuuuyu)", dev.c_str(), name, ssid, "00:11:22:33:44:55", 2u,
                                     mhz, 54000u, strength, security));
    ASSERT_TRUE(r) << name;
    g_variant_unref(r);
  }
  // A saved connection for an SSID of arbitrary bytes; its object path.
  std::string add_saved(const std::string& ssid, const char* id) {
    GVariantBuilder all, wifi, con;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_init(&wifi, G_VARIANT_TYPE("a{sv}"));
    // An SSID is sent as an array of bytes, not as a D-Bus string, so quotes, backslashes or bytes
    // that are not UTF-8 pass unchanged.
    g_variant_builder_add(&wifi, "{sv}", "ssid",
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, ssid.data(), ssid.size(), 1));
    // Adding a builder to another one ends it and takes its contents, so wifi must not be used
    // after this line.
    g_variant_builder_add(&all, "{sa{sv}}", "802-11-wireless", &wifi);
    g_variant_builder_init(&con, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&con, "{sv}", "id", g_variant_new_string(id));
    g_variant_builder_add(&con, "{sv}", "type", g_variant_new_string("802-11-wireless"));
    g_variant_builder_add(&all, "{sa{sv}}", "connection", &con);
    GVariant* r = call("/org/freedesktop/NetworkManager/Settings",
                       "org.freedesktop.NetworkManager.Settings", "AddConnection",
                       g_variant_new("(a{sa{sv}})", &all));
    EXPECT_TRUE(r);
    if (!r) return {};
    const char* p = nullptr;
    g_variant_get(r, "(&o)", &p);
    std::string out = p;
    g_variant_unref(r);
    return out;
  }
  std::vector<std::string> saved_paths() {
    std::vector<std::string> out;
    GVariant* r = call("/org/freedesktop/NetworkManager/Settings",
                       "org.freedesktop.NetworkManager.Settings", "ListConnections", nullptr);
    if (!r) return out;
    GVariantIter* it = nullptr;
    const char* p = nullptr;
    // This format allocates the iterator, which therefore has to be freed below, in addition to r.
    g_variant_get(r, "(ao)", &it);
    while (g_variant_iter_loop(it, "&o", &p)) out.emplace_back(p);
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
  }
  // Methods called on an object, in order.
  std::vector<std::string> calls(const std::string& path) {
    std::vector<std::string> out;
    GVariant* r = call(path, kMock, "GetCalls", nullptr);
    if (!r) return out;
    GVariantIter* it = nullptr;
    // Each entry holds a time, the method's name and its arguments; only the name is kept.
    g_variant_get(r, "(a(tsav))", &it);
    guint64 t;
    const char* m = nullptr;
    // The loop releases args itself before each further round, so leaving it early would leak the
    // current one.
    GVariantIter* args = nullptr;
    while (g_variant_iter_loop(it, "(t&sav)", &t, &m, &args)) out.emplace_back(m);
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
  }
  static size_t count(const std::vector<std::string>& v, const char* s) {
    return static_cast<size_t>(std::count(v.begin(), v.end(), std::string(s)));
  }

  // Separate from SetUp so that a test can first add devices or stop the mock; the canvas then
  // starts with that state.
  void make() {
    rig_->make();
    canvas_ = rig_->canvas.get();
  }
  bool pump(const std::function<bool()>& done, int limit_ms = 8000) { return rig_->pump(done, limit_ms); }
  // Runs a command and waits for its action to end.
  void act(int32_t command) {
    // The command only starts the action, and the result arrives while the queue is pumped. A
    // failed ASSERT here ends act() but not the test that called it.
    canvas_->wlanCommand(command);
    ASSERT_TRUE(pump([&] { return !canvas_->wlan.busy; })) << canvas_->wlan.status;
  }
  // Selects by name because the order of the adapters is not something the tests rely on. A name
  // that is not listed leaves the selection as it was.
  void select_adapter(const char* name) {
    for (uint64_t i = 0; i < canvas_->wlan.count; ++i)
      if (!strcmp(canvas_->wlan.adapters[i].name, name)) canvas_->wlan.adapter = i;
  }

  // Declared first and so destroyed last, after the processes whose socket and logs lie in it.
  TempDir dir_;
  std::string address_;
  Process bus_proc_, mock_;
  GDBusConnection* conn_ = nullptr;
  std::unique_ptr<CanvasRig> rig_;
  // Borrowed from rig_, and valid only until rig_ is reset.
  Canvas* canvas_ = nullptr;
};

// With no NetworkManager on the system bus the tab says that the Wi-Fi service is not running
// (a card whose service is stopped does not need a driver); once it runs again its adapters are
// listed. The screen in English, German and Polish lands in <build>/shots/.
TEST_F(InteropWifiTest, WithoutNetworkManagerTheServiceIsNotRunning) {
  // SetUp has started the mock, so it is ended again, and waited for, before the canvas exists;
  // the bus itself keeps running.
  mock_.stop();
  ASSERT_NE(mock_.wait(), -1);
  make();
  ASSERT_TRUE(pump([&] { return canvas_->wlan.service_missing; }));
  EXPECT_EQ(canvas_->wlan.count, 0u);
  const std::string dir = std::string(QM_BINARY_DIR) + "/shots";
  std::filesystem::create_directories(dir);
  for (const auto& [locale, code] : {std::pair{QM_LOCALE_EN, "en"}, std::pair{QM_LOCALE_DE, "de"},
                                     std::pair{QM_LOCALE_PL, "pl"}}) {
    // The locale is written into the settings and applied by the command, the way a change in the
    // settings tab would arrive.
    canvas_->settings.s.locale = locale;
    canvas_->settingsCommand(QM_SETTINGS_CHANGED);
    canvas_->selectTab(QM_TAB_SETTINGS);  // the tab drawn anew in the new language
    canvas_->selectTab(QM_TAB_WLAN);
    canvas_->renderFrame();
    EXPECT_TRUE(write_png(dir + "/app_wlan_no_service_" + code + ".png", *canvas_->frame));
  }
  // The locale outlives this test's canvas, so English is put back for the tests that follow.
  qm_ui_set_locale(QM_LOCALE_EN);

  // The new mock starts without devices, so the adapter has to be added again before the refresh.
  start_mock();
  add_device("wlan0dev", "wlan0");
  canvas_->wlanRefresh();
  ASSERT_TRUE(pump([&] { return canvas_->wlan.count == 1; }));
  EXPECT_FALSE(canvas_->wlan.service_missing);
}

TEST_F(InteropWifiTest, ListScanSameNamesOnceHiddenKeptAllHiddenNeedsLocation) {
  const std::string dev = add_device("wlan0dev", "wlan0");
  // Two access points with one name and the same security become one entry, with the values of the
  // stronger one. The two without a name cannot be told to be the same network, so both stay.
  add_ap(dev, "ap1", "Home", 2437, 40, 0x100);
  add_ap(dev, "ap2", "Home", 5180, 80, 0x100);
  add_ap(dev, "ap3", "", 2412, 30, 0);
  add_ap(dev, "ap4", "", 2462, 20, 0);
  add_ap(dev, "ap5", "Cafe", 5955, 60, 0);
  const std::string dev2 = add_device("wlan1dev", "wlan1");
  add_ap(dev2, "ap6", "", 2412, 50, 0);
  make();
  ASSERT_TRUE(pump([&] { return canvas_->wlan.count == 2; }));
  select_adapter("wlan0");
  act(QM_WLAN_CMD_SCAN);
  EXPECT_EQ(count(calls(dev), "RequestScan"), 1u);
  // The end of the command is not yet the end of the scan; the list is read only when the adapter
  // is marked as scanned.
  ASSERT_TRUE(pump([&] { return canvas_->wlan.adapters[canvas_->wlan.adapter].scanned; }));
  const qm_wlan_adapter& a = canvas_->wlan.adapters[canvas_->wlan.adapter];
  ASSERT_EQ(a.count, 4u);  // Home once, Cafe, two hidden
  EXPECT_STREQ(a.networks[0].ssid, "Home");
  // Strength 80 shows as -60, in line with strength / 2 - 100; the weaker one at 40 would have
  // been -80.
  EXPECT_EQ(a.networks[0].rssi, -60);  // the stronger of the two
  EXPECT_EQ(a.networks[0].band_mhz, 5000);
  // (5180 - 5000) / 5 = 36.
  EXPECT_EQ(a.networks[0].channel, 36);
  EXPECT_EQ(a.networks[0].security, QM_WLAN_SEC_WPA);
  EXPECT_STREQ(a.networks[1].ssid, "Cafe");
  EXPECT_EQ(a.networks[1].band_mhz, 6000);
  EXPECT_EQ(a.networks[1].security, QM_WLAN_SEC_OPEN);
  EXPECT_FALSE(a.networks[2].ssid_known);
  EXPECT_FALSE(a.networks[3].ssid_known);
  EXPECT_FALSE(canvas_->wlan.location_needed);
  // The second adapter sees only a nameless network.
  select_adapter("wlan1");
  act(QM_WLAN_CMD_SCAN);
  // wlan0 had nameless networks too, but also named ones, and did not ask for the location. Only a
  // list without a single name does.
  ASSERT_TRUE(pump([&] { return canvas_->wlan.location_needed; }));
}

TEST_F(InteropWifiTest, JoinUsesTheLastScanUnknownNameScansFirstNoSecretsLeave) {
  const std::string dev = add_device("wlan0dev", "wlan0");
  add_ap(dev, "ap1", "Home", 2437, 70, 0x100);
  // The portal page answers "Success": no portal.
  Nginx nginx;
  const uint16_t http_port = free_port();
  NginxConfig cfg;
  // An additional plain HTTP listener, since the probe is given an http address.
  cfg.extra_server = "listen 127.0.0.1:" + std::to_string(http_port) + ";";
  if (!nginx.start(cfg)) GTEST_SKIP() << nginx.why();
  write_file(nginx.root() + "/hotspot-detect.html", "<HTML><BODY>Success</BODY></HTML>");
  mkdir((nginx.root() + "/portal").c_str(), 0755);
  write_file(nginx.root() + "/portal/hotspot-detect.html", "<html>Please log in</html>");
  make();
  // Set before the first join, because a successful join starts the probe by itself.
  qm_canvas_hooks(*canvas_).portal_url =
      "http://127.0.0.1:" + std::to_string(http_port) + "/hotspot-detect.html";
  ASSERT_TRUE(pump([&] { return canvas_->wlan.count == 1; }));
  act(QM_WLAN_CMD_SCAN);
  ASSERT_EQ(count(calls(dev), "RequestScan"), 1u);
  // Found in the last scan: joined without a new scan.
  snprintf(canvas_->wlan.ssid, sizeof canvas_->wlan.ssid, "Home");
  snprintf(canvas_->wlan.password, sizeof canvas_->wlan.password, "secret-pass");
  act(QM_WLAN_CMD_CONNECT);
  EXPECT_STREQ(canvas_->wlan.status, "CONNECTED");
  // Still the one scan from above, so the join took its access point from that list.
  EXPECT_EQ(count(calls(dev), "RequestScan"), 1u);
  EXPECT_EQ(count(calls("/org/freedesktop/NetworkManager"), "AddAndActivateConnection"), 1u);
  // The probe runs on after the join has ended, so its result is waited for separately.
  ASSERT_TRUE(pump([&] { return canvas_->wlan.portal == QM_WLAN_PORTAL_NONE; }));
  // A login page instead of "Success": portal 2 and the web-login text.
  qm_canvas_hooks(*canvas_).portal_url =
      "http://127.0.0.1:" + std::to_string(http_port) + "/portal/hotspot-detect.html";
  // Asks again without joining anew; only the page behind the address has changed.
  canvas_->wlanPortalCheck();
  ASSERT_TRUE(pump([&] { return canvas_->wlan.portal == QM_WLAN_PORTAL_LOGIN; }));
  EXPECT_STREQ(canvas_->wlan.status, "CONNECTED: THIS NETWORK NEEDS A WEB LOGIN");
  // A name never scanned: one scan first, then "not found".
  snprintf(canvas_->wlan.ssid, sizeof canvas_->wlan.ssid, "Elsewhere");
  act(QM_WLAN_CMD_CONNECT);
  EXPECT_STREQ(canvas_->wlan.status, "NETWORK NOT FOUND NEARBY");
  // One more than before: the unknown name caused exactly one new scan before it was given up.
  EXPECT_EQ(count(calls(dev), "RequestScan"), 2u);
  // That scan probed for the name, so a hidden network answering to it would be listed.
  EXPECT_NE(read_file(dir_ / "mock.log").find("ssids"), std::string::npos);
  // Taken before the join that fails, to be compared with the list after it.
  const std::vector<std::string> kept = saved_paths();
  EXPECT_EQ(kept.size(), 1u) << "a join that worked keeps its saved connection";
  // The network refuses the secrets, the way NetworkManager tells it: the connection is saved
  // and its activation starts, then the active connection fails and the device gives the
  // reason (120 failed, 7 no secrets).
  add_method("/org/freedesktop/NetworkManager", kNm, "AddAndActivateConnection", "a{sa{sv}}oo", "oo",
             "from gi.repository import GLib\n"
             "conf = dict(args[0])\n"
             "conf['connection'] = {'id': 'Home 1', 'type': '802-11-wireless', 'uuid': 'qm-wrong'}\n"
             "conn = objects['/org/freedesktop/NetworkManager/Settings'].SettingsAddConnection(conf)\n"
             "ac = self.AddActiveConnection([args[1]], conn, args[2], 'wrong', dbus.UInt32(1))\n"
             "GLib.timeout_add(300, lambda a=ac, d=args[1]: [\n"
             "    objects[d].Set('org.freedesktop.NetworkManager.Device', 'StateReason',\n"
             "                   dbus.Struct((dbus.UInt32(120), dbus.UInt32(7)), signature='uu')),\n"
             "    objects[a].Set('org.freedesktop.NetworkManager.Connection.Active', 'State',\n"
             "                   dbus.UInt32(4))] and False)\n"
             "ret = (conn, ac)\n");
  // The replaced method fails whatever the password is. After 300 ms it sets the device's reason
  // to 120 and 7 and then the active connection's state to 4, deactivated. The reason comes first
  // so that it can already be read when the change of state is announced.
  snprintf(canvas_->wlan.ssid, sizeof canvas_->wlan.ssid, "Home");
  snprintf(canvas_->wlan.password, sizeof canvas_->wlan.password, "wrong");
  act(QM_WLAN_CMD_CONNECT);
  EXPECT_STREQ(canvas_->wlan.status, "CONNECT FAILED: CHECK THE PASSWORD");
  EXPECT_TRUE(canvas_->wlan.status_error);
  EXPECT_NE(read_file(dir_ / "mock.log")
                .find("InterfacesAdded \"/org/freedesktop/NetworkManager/Settings/0\""),
            std::string::npos)
      << "the failed join saved a connection first";
  // Compares the paths and not just their number, so deleting the good profile in place of the new
  // one would fail too.
  EXPECT_EQ(saved_paths(), kept) << "no profile with the wrong password stays behind";
  act(QM_WLAN_CMD_DISCONNECT);
  EXPECT_STREQ(canvas_->wlan.status, "DISCONNECTED");
  EXPECT_EQ(count(calls(dev), "Disconnect"), 1u);
}

TEST_F(InteropWifiTest, ForgetDeletesExactlyThatConnectionWithoutAShell) {
  add_device("wlan0dev", "wlan0");
  // Run from a folder of our own: a shell given the name would create F here.
  char old_cwd[4096];
  ASSERT_TRUE(getcwd(old_cwd, sizeof old_cwd));
  // The working folder belongs to the whole process, so it is put back at the end of the test.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const std::string marker = dir_ / "F";
  // A double quote, a backslash, an apostrophe and a command substitution in one name: a shell
  // would trip over them or run the touch, which creates the marker.
  const std::string tricky = "a\"b\\c'd$(touch F)";
  const std::string keep1 = add_saved("Home", "home");
  const std::string target = add_saved(tricky, "tricky");
  // Differs only by a trailing space, so a comparison that trims or matches a prefix would delete
  // this one as well.
  const std::string keep2 = add_saved(tricky + " ", "near");
  ASSERT_EQ(saved_paths().size(), 3u);
  make();
  ASSERT_TRUE(pump([&] { return canvas_->wlan.count == 1; }));
  snprintf(canvas_->wlan.ssid, sizeof canvas_->wlan.ssid, "%s", tricky.c_str());
  // A name cut short in the form would look for another network, and the test would check the
  // wrong thing.
  ASSERT_EQ(strlen(canvas_->wlan.ssid), tricky.size()) << "the name must fit the form";
  act(QM_WLAN_CMD_FORGET);
  EXPECT_STREQ(canvas_->wlan.status, "NETWORK FORGOTTEN");
  // The neighbours must both survive, in their old order, with only the middle entry gone.
  const auto left = saved_paths();
  EXPECT_EQ(left, (std::vector<std::string>{keep1, keep2}));
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // Nothing saved under that name any more.
  act(QM_WLAN_CMD_FORGET);
  EXPECT_STREQ(canvas_->wlan.status, "NETWORK NOT FORGOTTEN (CANCELLED OR NOT SAVED)");
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  ASSERT_EQ(chdir(old_cwd), 0);
}

TEST_F(InteropWifiTest, InvalidUtf8PasswordMakesNoBusCall) {
  const std::string dev = add_device("wlan0dev", "wlan0");
  add_ap(dev, "ap1", "Home", 2437, 70, 0x100);
  make();
  ASSERT_TRUE(pump([&] { return canvas_->wlan.count == 1; }));
  act(QM_WLAN_CMD_SCAN);
  // The scan and the set-up have left calls behind; both objects are cleared so that what is
  // recorded from here on belongs to the join.
  GVariant* r = call("/org/freedesktop/NetworkManager", kMock, "ClearCalls", nullptr);
  if (r) g_variant_unref(r);
  r = call(dev, kMock, "ClearCalls", nullptr);
  if (r) g_variant_unref(r);
  snprintf(canvas_->wlan.ssid, sizeof canvas_->wlan.ssid, "Home");
  // The bytes ff and fe occur nowhere in valid UTF-8, and a D-Bus string must be valid UTF-8, so
  // the password has to be refused before a message is built.
  snprintf(canvas_->wlan.password, sizeof canvas_->wlan.password, "ab\xff\xfe");
  act(QM_WLAN_CMD_CONNECT);
  EXPECT_STREQ(canvas_->wlan.status, "PASSWORD OR USER NAME HAS INVALID CHARACTERS");
  // Only the adapter list that follows every action asked anything of the service.
  for (const auto& m : calls("/org/freedesktop/NetworkManager")) EXPECT_EQ(m, "GetDevices");
  // The device saw neither a scan nor a join.
  EXPECT_TRUE(calls(dev).empty());
}

TEST(WifiSecurity, FlagsMapToTheViewsSecurity) {
  // flags are the access point's own, where 1 means privacy; wpa and rsn are its two sets of
  // security bits. Ciphers do not decide the result: 0x508 is PSK 0x100 and SAE 0x400 with the
  // cipher bit 0x8, which gives personal, and the SAE bit makes it WPA3.
  struct {
    uint32_t flags, wpa, rsn;
    qm_wifi_security want;
    bool wpa3;
  } cases[] = {
      {0, 0, 0, qm_wifi_security::open, false},
      {1, 0, 0, qm_wifi_security::wep, false},                  // privacy alone
      {1, 0x108, 0, qm_wifi_security::personal, false},         // WPA PSK
      {1, 0, 0x408, qm_wifi_security::personal, true},          // SAE
      {1, 0, 0x508, qm_wifi_security::personal, true},          // WPA3 transition
      {1, 0, 0x208, qm_wifi_security::enterprise, false},       // 802.1X
      {1, 0, 0x2000, qm_wifi_security::enterprise, true},       // suite B
      {1, 0, 0x800, qm_wifi_security::open, false},             // OWE
  };
  for (const auto& c : cases) {
    bool wpa3 = false;
    EXPECT_EQ(qm_wifi_security_of(c.flags, c.wpa, c.rsn, &wpa3), c.want) << c.rsn;
    // Kept apart from the security kind, since personal and enterprise networks occur both with
    // and without WPA3.
    EXPECT_EQ(wpa3, c.wpa3) << c.rsn;
  }
  int32_t band = 0, channel = 0;
  // Channel 14 lies off the 5 MHz grid of the others: (2484 - 2407) / 5 would be 15, so it needs a
  // case of its own.
  qm_wifi_band(2484, &band, &channel);
  EXPECT_EQ(band, 2400);
  EXPECT_EQ(channel, 14);
  // 4000 MHz belongs to no Wi-Fi band, which is reported as band 0.
  qm_wifi_band(4000, &band, &channel);
  EXPECT_EQ(band, 0);
}

}  // namespace
