// Pictures of the Wi-Fi, traffic and settings tabs at work, drawn through the canvas with the
// fake Wi-Fi service, a fixed socket list and fixed reverse names, in English and German.
// The PNGs land in <build>/shots/ for a person to look at.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/system_fixture.h"
#include "app/system_glue.h"
#include "common/png_frame.h"
#include "ui/core/catalog.h"

namespace {

// An empty ssid stands for a hidden network and leaves the object as plain "/ap/", so a second
// nameless entry would share that object.
qm_wifi_network net(const char* ssid, int32_t rssi, uint32_t mhz, qm_wifi_security sec, bool wpa3) {
  qm_wifi_network n;
  n.ssid = ssid;
  n.rssi = rssi;
  qm_wifi_band(mhz, &n.band_mhz, &n.channel);
  n.security = sec;
  n.wpa3 = wpa3;
  n.object = std::string("/ap/") + ssid;
  return n;
}

// Direction 0 is an outgoing connection, 1 an incoming one and 2 a listener. The meaning of port
// depends on it, so callers pass the listening port itself for a listener.
qm_traffic_row row(const char* app, uint32_t pid, const char* remote, uint16_t port, int dir,
                   const char* link) {
  qm_traffic_row r{};
  snprintf(r.app, sizeof r.app, "%s", app);
  snprintf(r.remote, sizeof r.remote, "%s", remote);
  snprintf(r.local, sizeof r.local, "192.168.1.20");
  snprintf(r.link, sizeof r.link, "%s", link);
  r.pid = pid;
  r.count = 1;
  r.remote_port = dir == 2 ? 0 : port;
  // A listener on 22 gets local port 22 and remote port 0; an outgoing row to 443 gets remote port
  // 443 and the made-up local port 40443.
  r.local_port = dir == 2 ? port : 40000 + port % 1000;
  r.tcp = true;
  r.connected = true;
  r.direction = dir;
  return r;
}

class SystemShotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rig copies the current hooks when it is built, so it has to exist before any hook below
    // is replaced; otherwise its destructor would put the fakes back.
    rig_ = std::make_unique<CanvasRig>();
    auto wifi = std::make_shared<qm_wifi_fake_state>();
    qm_wifi_adapter a;
    a.name = "wlan0";
    a.powered = true;
    a.connected = true;
    a.ssid = "Harbour-5G";
    a.rssi = -48;
    wifi->adapters.push_back(a);
    // One inner list, for the single adapter above. Its first entry repeats the adapter's ssid and
    // signal, so the connected network also appears in the scan.
    wifi->networks.push_back({net("Harbour-5G", -48, 5180, qm_wifi_security::personal, true),
                              net("Harbour", -55, 2437, qm_wifi_security::personal, false),
                              net("Quay Cafe", -67, 2412, qm_wifi_security::open, false),
                              net("Office-Staff", -71, 5500, qm_wifi_security::enterprise, false),
                              net("", -80, 2462, qm_wifi_security::personal, false),
                              net("OldRouter", -86, 2472, qm_wifi_security::wep, false)});
    auto& h = qm_canvas_system_hooks();
    // Capturing the shared pointer by value keeps the fake's state alive after SetUp returns.
    h.wifi = [wifi] { return qm_wifi_fake(wifi); };
    h.provider = [] { return std::string(); };
    h.collect = [](qm_traffic_row* rows, size_t max, uint64_t* u) {
      const qm_traffic_row all[] = {
          row("firefox-esr", 2114, "151.101.1.69", 443, 0, "wlan0"),
          row("firefox-esr", 2114, "140.82.121.4", 443, 0, "wlan0"),
          row("quaymarten-gui", 3001, "104.16.132.229", 443, 0, "enx0c5b8f279a64"),
          row("sshd", 811, "*", 22, 2, ""),
          row("sshd", 811, "192.168.1.7", 22, 1, "wlan0"),
          row("systemd-resolve", 402, "9.9.9.9", 53, 0, "wlan0"),
          row("thunderbird", 2890, "185.70.42.37", 993, 0, "wlan0"),
      };
      size_t n = 0;
      // Rows that do not fit into max are left out, and n counts just those written.
      for (const auto& r : all)
        if (n < max) rows[n++] = r;
      // row() marks each entry as TCP; index 5 is the systemd-resolve entry, so this number must
      // follow any reordering of the table.
      rows[5].tcp = false;
      *u = 3;
      return n;
    };
    // Addresses not listed here get an empty string, meaning no name was found, so the picture
    // shows rows with and without a host name.
    h.resolve = [](const std::string& a) -> std::string {
      if (a == "151.101.1.69") return "dualstack.reddit.map.fastly.net";
      if (a == "140.82.121.4") return "lb-140-82-121-4-fra.github.com";
      if (a == "9.9.9.9") return "dns9.quad9.net";
      return {};
    };
    // Comes after the hooks, which must be set before the canvas is made.
    rig_->make();
    canvas_ = rig_->canvas.get();
    queue_ = rig_->queue.get();
  }
  // Resetting the rig destroys the canvas and restores the hooks, leaving canvas_ and queue_
  // dangling. The locale is global and the test ends in German, so English is put back for later
  // tests.
  void TearDown() override {
    rig_.reset();
    qm_ui_set_locale(QM_LOCALE_EN);
  }
  // Unlike pump_until, this waits for no condition: it drains for the whole time, so work finished
  // in the background within it reaches the canvas.
  void settle(int ms = 200) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      queue_->drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Returns the bytes of the written PNG, so that the caller can compare pictures.
  std::string shot(const std::string& name) {
    const std::string dir = std::string(QM_BINARY_DIR) + "/shots";
    std::filesystem::create_directories(dir);
    canvas_->renderFrame();
    const std::string path = dir + "/" + name + ".png";
    EXPECT_TRUE(qmtest::write_png(path, *canvas_->frame));
    return qmtest::read_file(path);
  }

  std::unique_ptr<CanvasRig> rig_;
  // Both pointers are borrowed from rig_ and valid just as long as it lives.
  Canvas* canvas_ = nullptr;
  MainQueue* queue_ = nullptr;
};

TEST_F(SystemShotsTest, WlanTrafficAndSettingsInEnglishAndGerman) {
  std::map<std::string, std::string> pictures;
  for (const auto& [locale, code] : {std::pair{QM_LOCALE_EN, "en"}, std::pair{QM_LOCALE_DE, "de"}}) {
    canvas_->settings.s.locale = locale;
    canvas_->settingsCommand(QM_SETTINGS_CHANGED);
    canvas_->selectTab(QM_TAB_WLAN);
    settle();
    canvas_->wlanCommand(QM_WLAN_CMD_SCAN);
    settle();
    ASSERT_GT(canvas_->wlan.count, 0u);
    // The nameless network counts too, hence six.
    ASSERT_EQ(canvas_->wlan.adapters[0].count, 6u);
    pictures[std::string("wlan_") + code] = shot(std::string("app_wlan_") + code);
    canvas_->selectTab(QM_TAB_TRAFFIC);
    settle();
    canvas_->trafficRefresh();  // the names looked up by the first refresh are in now
    settle();
    ASSERT_EQ(canvas_->traffic->count, 7u);
    pictures[std::string("traffic_") + code] = shot(std::string("app_traffic_") + code);
    canvas_->selectTab(QM_TAB_SETTINGS);
    settle();
    // Set by hand after settling, so that nothing drained there overwrites it before the picture
    // is drawn.
    canvas_->settings.update = QM_UPDATE_UI_AVAILABLE;
    snprintf(canvas_->settings.update_version, sizeof canvas_->settings.update_version, "1.0.7");
    pictures[std::string("settings_") + code] = shot(std::string("app_settings_") + code);
  }
  // The fake data is the same in both passes; identical bytes would mean the language change never
  // reached the tab.
  EXPECT_NE(pictures["wlan_en"], pictures["wlan_de"]);
  EXPECT_NE(pictures["traffic_en"], pictures["traffic_de"]);
  EXPECT_NE(pictures["settings_en"], pictures["settings_de"]);
}

}  // namespace
