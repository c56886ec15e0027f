// The release path end to end: `cpack -G DEB` makes the .deb of this build and signs its MANIFEST
// with tools/release/sign, the same script signs the feed, nginx serves both over HTTPS inside a
// network namespace of the test's own, and `quaymarten update install` of an installation at a
// test prefix (its quaymarten is the test-hooked one, which trusts the test's key and CA)
// swaps the package in; the swapped installation's window then starts by itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "common/netns.h"
#include "common/nginx.h"
#include "common/support.h"
#include "common/update_fixture.h"
#include "common/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 8443;  // inside the test's own namespace

bool running(const std::string& exe) { return !qmtest::processes_running(exe).empty(); }

class InteropUpdatePackage : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(qmtest::can_use_netns(), "network namespaces (root)");
    for (const char* tool : {"cpack", "cmake", "dpkg-deb", "dpkg-shlibdeps", "nginx"})
      QM_REQUIRE(!qmtest::which(tool).empty(), tool);
    QM_REQUIRE(qmtest::have_x_tools(), "Xvfb, xdotool and import");
    ASSERT_TRUE(ns_.ok());
    ASSERT_TRUE(signer_.make(dir_ / "key"));
    qmtest::NginxConfig cfg;
    cfg.port = kPort;
    cfg.exec_prefix = {qmtest::which("ip"), "netns", "exec", ns_.name()};
    cfg.ready = [this] {
      return ns_.run([] { return qmtest::wait_for_tcp("127.0.0.1", kPort, 200ms) ? "up" : ""; }) ==
             std::optional<std::string>("up");
    };
    ASSERT_TRUE(nginx_.start(cfg)) << nginx_.why();
    fs::create_directories(nginx_.root() + "/releases");
    prefix_ = dir_ / "opt/quaymarten";
  }
  void TearDown() override {
    for (const char* program : {"quaymarten-gui", "quaymarten"})
      for (const auto& p : qmtest::processes_running(prefix_ + "/bin/" + program))
        kill(p.pid, SIGKILL);
  }

  qmtest::TempDir dir_;
  qmtest::NetNs ns_{"pkg"};
  qmtest::TestSigner signer_;
  qmtest::Nginx nginx_;
  std::string prefix_;
};

TEST_F(InteropUpdatePackage, CpackPackageSignedByTheScriptIsInstalledAndStarts) {
  // The next release: this build packaged as 1.0.7 and signed with the test key.
  std::string why;
  const std::string deb = qmtest::cpack_deb(dir_ / "package", signer_.key_file(), "1.0.7", &why);
  ASSERT_FALSE(deb.empty()) << why;
  const std::string dpkg_deb = qmtest::which("dpkg-deb");
  EXPECT_EQ(qmtest::run({dpkg_deb, "-f", deb, "Package", "Version"}).out,
            "Package: quaymarten\nVersion: 1.0.7\n");
  // Every file of the installation, and nothing outside it, is in the package.
  const std::string contents = qmtest::run({dpkg_deb, "-c", deb}).out;
  for (const char* path :
       {"./opt/quaymarten/bin/quaymarten-gui", "./opt/quaymarten/bin/quaymarten",
        "./opt/quaymarten/bin/quaymarten-native-host", "./opt/quaymarten/share/quaymarten/MANIFEST",
        "./opt/quaymarten/share/quaymarten/MANIFEST.sig",
        "./opt/quaymarten/share/applications/quaymarten.desktop"})
    EXPECT_NE(contents.find(std::string(path) + "\n"), std::string::npos) << path;

  const std::string url = nginx_.url("/releases/" + fs::path(deb).filename().string());
  fs::copy_file(deb, nginx_.root() + "/releases/" + fs::path(deb).filename().string());
  const qmtest::RunResult feed = qmtest::run({qmtest::sign_script(), signer_.key_file(), "feed", deb, url});
  ASSERT_EQ(feed.status, 0) << feed.err;
  qmtest::write_file(nginx_.root() + "/releases/linux.json", feed.out);

  // The running installation: this build at 1.0.6, its quaymarten the test-hooked one.
  const qmtest::RunResult installed = qmtest::run(
      {qmtest::which("cmake"), "--install", QM_BINARY_DIR, "--prefix", prefix_});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  fs::copy_file(std::string(QM_BINARY_DIR) + "/tests/quaymarten_hooked", prefix_ + "/bin/quaymarten",
                fs::copy_options::overwrite_existing);
  ASSERT_FALSE(fs::exists(prefix_ + "/share/quaymarten/MANIFEST"));

  // The swapped window starts under this display, with a home, runtime and state of the test.
  qmtest::Xvfb x(1280, 800);
  ASSERT_TRUE(x.ok());
  for (const char* d : {"home/Downloads", "run", "state"}) fs::create_directories(dir_ / d);
  fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  qmtest::write_file(dir_ / "state/settings.txt", "check_at_launch=0\n");
  const qmtest::RunResult r = qmtest::run(
      {qmtest::which("ip"), "netns", "exec", ns_.name(), prefix_ + "/bin/quaymarten", "update",
       "install", "--yes", "--feed", nginx_.url("/releases/linux.json"), "--format", "json"},
      {},
      x.env({{"QM_TEST_UPDATE_VENDOR", nginx_.url("/")},
             {"QM_TEST_UPDATE_CA", nginx_.ca_file()},
             {"QM_TEST_UPDATE_KEY", qmtest::hex_lower(signer_.public_key(), 32)},
             {"QUAYMARTEN_STATE_DIR", dir_ / "state"},
             {"HOME", dir_ / "home"},
             {"XDG_RUNTIME_DIR", dir_ / "run"},
             {"XDG_CONFIG_HOME", dir_ / "home/.config"},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus")},
             {"ASAN_OPTIONS", "detect_leaks=0"}}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"status\":\"installer_started\""), std::string::npos) << r.out;

  // The script swaps the prefix once the command has ended and starts the new window.
  const auto attempts = qmtest::dir_entries(dir_ / "state/updates");
  ASSERT_EQ(attempts.size(), 1u);
  const std::string work = dir_ / ("state/updates/" + *attempts.begin());
  const std::string win = x.wait_window("Quaymarten", 60);
  ASSERT_FALSE(win.empty()) << qmtest::read_file(work + "/apply.log");
  EXPECT_TRUE(fs::exists(prefix_ + "/share/quaymarten/MANIFEST")) << "the package's files";
  EXPECT_EQ(qmtest::sha256sum(prefix_ + "/bin/quaymarten"),
            qmtest::sha256sum(std::string(QM_BINARY_DIR) + "/bin/quaymarten"));
  EXPECT_EQ(qmtest::processes_running(prefix_ + "/bin/quaymarten-gui").size(), 1u);
  EXPECT_TRUE(x.key(win, "ctrl+q"));
  EXPECT_TRUE(qmtest::wait_until(
      [&] {
        return !running(prefix_ + "/bin/quaymarten-gui") && !running(prefix_ + "/bin/quaymarten");
      },
      15s));
  // Nothing of the attempt is left but the script's log.
  EXPECT_TRUE(qmtest::wait_until([&] { return !fs::exists(work + "/mount"); }, 20s));
  EXPECT_EQ(qmtest::dir_entries(work), (std::set<std::string>{"apply.log"}));
}

}  // namespace
