// Every canvas in this test program stays on this machine: no update check leaves loopback,
// no reverse lookup reaches a name server, and the Wi-Fi service is the in-process fake unless
// a test sets its own hooks. A diagnose run pings and measures loopback unless a test sets its
// own targets (tests put the built-in ones back when they end, so this runs before each test).
#include <gtest/gtest.h>

#include "app/diag.h"
#include "app/system_glue.h"

namespace {

class HermeticSystemHooks : public ::testing::Environment {
 public:
  void SetUp() override {
    auto& h = qm_canvas_system_hooks();
    h.feed_url = "https://127.0.0.1:9/releases/linux.json";
    h.portal_url = "http://127.0.0.1:9/hotspot-detect.html";
    h.resolve = [](const std::string&) { return std::string(); };
    h.wifi = [] { return qm_wifi_fake(std::make_shared<qm_wifi_fake_state>()); };
    h.provider = [] { return std::string(); };
    h.open_url = [](const std::string&) {};
    h.confirm = [](const char*, const char*, const char*, const char*) { return false; };
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HermeticSystemHooks);

class LoopbackDiagTargets : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    qm_diag_set_targets("127.0.0.1", "http://127.0.0.1:9", nullptr);
  }
};

const bool g_listener = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new LoopbackDiagTargets);
  return true;
}();

}  // namespace
