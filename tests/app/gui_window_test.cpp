// quaymarten-gui under a virtual X server: the smoke summary, the letterbox in a wider window,
// all seven tabs in English and German (kept as pictures under <build>/artifacts/gui), and the
// quit key.
//
// The program runs in a network namespace of its own with nothing but a down loopback, and its
// settings switch the update check at launch off: neither the release feed, the name server
// (reverse lookups of the traffic tab) nor any other outside address is reachable from here.
// The X server is reached through its socket file, which works across namespaces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "common/support.h"
#include "common/xvfb.h"
#include "platform/png.h"
#include "ui/core/frame.h"

namespace {

struct Picture {
  std::vector<uint8_t> px;
  uint32_t w = 0, h = 0;
  bool load(const std::string& path) { return qm_png_read_rgba(path.c_str(), 8192, &px, &w, &h); }
  uint32_t rgb(uint32_t x, uint32_t y) const {
    const uint8_t* p = &px[(size_t{y} * w + x) * 4];
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
  }
};

class InteropGuiWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qmtest::have_x_tools()) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    x_ = std::make_unique<qmtest::Xvfb>(1300, 760);
    ASSERT_TRUE(x_->ok());
    std::ofstream(state_.path() + "/settings.txt") << "check_at_launch=0\n";
  }
  // argv run without a network: `unshare --net` execs in place, so the pid stays the program's.
  static std::vector<std::string> offline(std::vector<std::string> argv) {
    static const std::string unshare = qmtest::which("unshare");
    if (unshare.empty()) return argv;
    if (geteuid() == 0) argv.insert(argv.begin(), {unshare, "--net", "--"});
    else argv.insert(argv.begin(), {unshare, "--user", "--map-root-user", "--net", "--"});
    return argv;
  }
  // No session bus for SDL to find: without one libdbus would start a bus daemon for the test's
  // display, a process the test does not own (the menu-bar item's test brings its own bus).
  std::map<std::string, std::string> env(const std::string& language = "en") {
    return x_->env({{"ASAN_OPTIONS", "detect_leaks=0"},
                    {"QUAYMARTEN_STATE_DIR", state_.path()},
                    {"LANGUAGE", language},
                    {"HOME", state_.path()},
                    {"QM_RUNTIME_DIR", state_.path() + "/run"},  // its window endpoint: its own
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + state_.path() + "/no-bus"}});
  }
  // quaymarten-gui ARGS without a network, its output in `log_`.
  qmtest::Process gui(const std::vector<std::string>& args, const std::string& language = "en") {
    std::vector<std::string> argv = {QM_GUI_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return qmtest::Process(offline(argv), env(language), log_);
  }
  // The window once shown; when none shows, the failure says what the program wrote, what the
  // server holds and where the program's threads are.
  std::string window() {
    std::string win = x_->wait_window("Quaymarten", 60);
    if (win.empty()) ADD_FAILURE() << x_->missing_window_report(QM_GUI_PROGRAM, log_);
    return win;
  }
  qmtest::TempDir state_;
  std::string log_ = state_.path() + "/gui.log";
  std::unique_ptr<qmtest::Xvfb> x_;
};

}  // namespace

TEST_F(InteropGuiWindow, SmokeRunPrintsItsSummary) {
  auto r = qmtest::run(offline({QM_GUI_PROGRAM, "--smoke", "2"}), {}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  std::regex line(
      "^native_window=created frames_presented=([0-9]+) observations=([0-9]+) "
      "observed_interfaces=[0-9]+ physical_interfaces=[0-9]+ frame_hash=[0-9a-f]{16} "
      "source_frame=1040x760 traffic_class=automatic route=(online|offline|unknown) "
      "interval_ns=[0-9]+ usb_phone_present=(yes|no)\n$");
  ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
  EXPECT_GE(std::stoul(m[1]), 1u);
  // The refresh timer ticked after the first observation; how often within the two seconds
  // depends on the machine's load, so the rate is not asserted here.
  EXPECT_GE(std::stoul(m[2]), 2u);
}

TEST_F(InteropGuiWindow, WiderWindowShowsThePictureBetweenMargins) {
  qmtest::Process g = gui({"--smoke", "20"});
  std::string win = window();
  ASSERT_FALSE(win.empty());
  x_->xdotool({"windowmove", win, "0", "0"});
  x_->xdotool({"windowsize", "--sync", win, "1300", "760"});
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  std::string path = qmtest::gui_artifacts() + "/window_1300x760.png";
  ASSERT_TRUE(x_->screenshot(path));
  Picture p;
  ASSERT_TRUE(p.load(path));
  ASSERT_EQ(p.w, 1300u);
  ASSERT_EQ(p.h, 760u);
  for (uint32_t y : {10u, 300u, 750u}) {
    EXPECT_EQ(p.rgb(0, y), 0x0A101Bu);
    EXPECT_EQ(p.rgb(129, y), 0x0A101Bu);
    EXPECT_EQ(p.rgb(1170, y), 0x0A101Bu);
    EXPECT_EQ(p.rgb(1299, y), 0x0A101Bu);
  }
  // The header band of the picture runs from x 130 to 1169.
  EXPECT_EQ(p.rgb(130, 5), 0x101B2Bu);
  EXPECT_EQ(p.rgb(1169, 5), 0x101B2Bu);
}

TEST_F(InteropGuiWindow, SevenTabsInEnglishAndGerman) {
  for (std::string lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    qmtest::Process g = gui({"--smoke", "30"}, lang);
    std::string win = window();
    ASSERT_FALSE(win.empty());
    x_->xdotool({"windowmove", "--sync", win, "0", "0"});
    std::set<uint64_t> hashes;
    for (int t = 1; t <= 7; ++t) {
      ASSERT_TRUE(x_->key(win, "ctrl+" + std::to_string(t)));
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      std::string path = qmtest::gui_artifacts() + "/tab" + std::to_string(t) + "_" + lang + ".png";
      ASSERT_TRUE(x_->screenshot(path, 0, 0, 1040, 760));
      Picture p;
      ASSERT_TRUE(p.load(path));
      EXPECT_EQ(p.w, 1040u);
      EXPECT_EQ(p.h, 760u);
      hashes.insert(qm_frame_hash(p.px.data(), p.px.size()));
    }
    EXPECT_EQ(hashes.size(), 7u) << "every tab looks different";
  }
}

TEST_F(InteropGuiWindow, QuitKeyEndsWithoutSummary) {
  qmtest::Process g = gui({"--smoke", "30"});
  std::string win = window();
  ASSERT_FALSE(win.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the first frame is up
  ASSERT_TRUE(x_->key(win, "ctrl+q"));
  EXPECT_EQ(g.wait(std::chrono::seconds(5)), 0);
}

// A display that does not answer (a number without a socket file, from a namespace where no
// server's abstract socket is seen): the program says so and ends, instead of running a window
// that SDL draws into memory where nobody sees it.
TEST_F(InteropGuiWindow, UnreachableDisplayEndsWithItsReason) {
  int number = 65000;
  while (access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0) ++number;
  auto e = env();
  e["DISPLAY"] = qmtest::cat(":", std::to_string(number));
  qmtest::Process g(offline({QM_GUI_PROGRAM}), e, log_);
  EXPECT_EQ(g.wait(std::chrono::seconds(60)), 1) << qmtest::read_file(log_);
  EXPECT_NE(qmtest::read_file(log_).find("quaymarten-gui: no display to show the window on (DISPLAY=" +
                                        e["DISPLAY"] + ")\nnative initialization failed\n"),
            std::string::npos)
      << qmtest::read_file(log_);
  EXPECT_NE(access((state_.path() + "/download-stage.txt").c_str(), F_OK), 0) << "nothing started";
}

// The menu-bar item against a mocked watcher on a private session bus.
TEST_F(InteropGuiWindow, StatusItemRegistersShowsAndQuits) {
  std::string session = qmtest::which("dbus-run-session");
  if (session.empty() || qmtest::run({"/usr/bin/python3", "-c", "import dbusmock"}).status != 0)
    GTEST_SKIP() << "dbus-run-session or python3-dbusmock missing";
  auto r = qmtest::run(offline({session, "--", "/usr/bin/python3",
                                std::string(QM_SOURCE_DIR) + "/tests/app/sni_watcher.py",
                                QM_GUI_PROGRAM, qmtest::which("xdotool")}),
                       {}, env());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok Quit Quaymarten ends the program"), std::string::npos) << r.out;
}
