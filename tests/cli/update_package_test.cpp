// The release path end to end: `cpack -G DEB` makes the .deb of this build and signs its MANIFEST
// with tools/release/sign, the same script signs the feed, nginx serves both over HTTPS inside a
// network namespace of the test's own, and `quaymarten update install` of an installation at a
// test prefix (its quaymarten is the test-hooked one, which trusts the test's key and CA)
// swaps the package in.
//
// With the installed window running as a user runs it: the command neither asks, stops nor
// waits for it. The window keeps working on its own version with its controller, says that
// Quaymarten was updated and restarts itself into the new version, as its user in its session,
// whoever ran the command and from wherever (root for another user's window, the same user over
// SSH without a display). A new window that crashes at its start, or cannot show itself on that
// display, is told of on that display by the window that restarted into it. The window also
// installs its own update, driven by keys: it quits, and the script starts the new one. A
// package whose programs cannot load is refused before anything moves; with no window running
// none is started: the install counts the new version once its programs run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "common/netns.h"
#include "common/nginx.h"
#include "common/support.h"
#include "common/update_fixture.h"
#include "common/xvfb.h"
#include "handoff/handoff.h"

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

  // The running installation: this build at 1.0.6 at prefix_, its quaymarten the test-hooked
  // one; and the next release, this build as 1.0.7 changed by `change` (run on a copy of the
  // installed files before they are packed), signed and published with its feed.
  void install_and_publish(const std::function<void(const std::string& root)>& change = {}) {
    const std::string root = dir_ / "next/quaymarten";
    const qmtest::RunResult installed = qmtest::run(
        {qmtest::which("cmake"), "--install", QM_BINARY_DIR, "--prefix", root});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    reinstall();
    if (change) change(root);
    std::string why;
    const std::string deb = nginx_.root() + "/releases/quaymarten_1.0.7.deb";
    ASSERT_TRUE(qmtest::build_deb(dir_ / "build", "1.0.7", qmtest::read_tree(root), signer_, deb,
                                  {}, &why))
        << why;
    qm_update_release r;
    qmtest::sign_release(signer_, "linux", "1.0.7", nginx_.url("/releases/quaymarten_1.0.7.deb"),
                         deb, &r);
    qmtest::write_file(nginx_.root() + "/releases/linux.json", qmtest::feed_json(&r));
    make_home();
  }
  // The running installation again, as install_and_publish made it (before its change).
  void reinstall() {
    fs::remove_all(prefix_);
    fs::create_directories(dir_ / "opt");
    ASSERT_EQ(qmtest::run({"/bin/cp", "-a", dir_ / "next/quaymarten", prefix_}).status, 0);
    fs::copy_file(std::string(QM_BINARY_DIR) + "/tests/quaymarten_hooked",
                  prefix_ + "/bin/quaymarten", fs::copy_options::overwrite_existing);
  }
  // A home, runtime and state folder of the test's own; no update check at start.
  void make_home() {
    for (const char* d : {"home/Downloads", "run", "state"}) fs::create_directories(dir_ / d);
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    qmtest::write_file(dir_ / "state/settings.txt", "check_at_launch=0\n");
  }
  // What the installed programs see: a home, runtime and state folder of the test's own, no
  // session bus; `display` the X server's (none: a terminal without a display).
  std::map<std::string, std::string> env(const qmtest::Xvfb* display) const {
    std::map<std::string, std::string> e = {
        {"QM_TEST_UPDATE_VENDOR", nginx_.url("/")},
        {"QM_TEST_UPDATE_CA", nginx_.ca_file()},
        {"QM_TEST_UPDATE_KEY", qmtest::hex_lower(signer_.public_key(), 32)},
        {"QUAYMARTEN_STATE_DIR", dir_ / "state"},
        {"HOME", dir_ / "home"},
        {"XDG_RUNTIME_DIR", dir_ / "run"},
        {"XDG_CONFIG_HOME", dir_ / "home/.config"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus")},
        {"ASAN_OPTIONS", "detect_leaks=0"},
        {"DISPLAY", ""}};
    return display ? display->env(e) : e;
  }
  // The installed window, started inside the namespace as a desktop menu starts it.
  qmtest::Process start_window(const qmtest::Xvfb& x, const std::string& log) {
    return qmtest::Process({qmtest::which("ip"), "netns", "exec", ns_.name(),
                            prefix_ + "/bin/quaymarten-gui"},
                           env(&x), log);
  }
  // The installed window started and shown: its window id ("" after a failure was added).
  std::string shown_window(const qmtest::Xvfb& x, qmtest::Process* window) {
    *window = start_window(x, dir_ / "old.log");
    const std::string id = x.wait_window("Quaymarten", 60);
    EXPECT_FALSE(id.empty()) << x.missing_window_report(prefix_ + "/bin/quaymarten-gui",
                                                       dir_ / "old.log");
    return id;
  }
  // `limits`: the hooked command's QM_TEST_UPDATE_LIMITS ("" keeps them).
  qmtest::RunResult update_install(const qmtest::Xvfb* x, const std::string& limits = {}) {
    std::map<std::string, std::string> e = env(x);
    if (!limits.empty()) e["QM_TEST_UPDATE_LIMITS"] = limits;
    return qmtest::run({qmtest::which("ip"), "netns", "exec", ns_.name(),
                        prefix_ + "/bin/quaymarten", "update", "install", "--yes", "--feed",
                        nginx_.url("/releases/linux.json"), "--format", "json"},
                       {}, e);
  }
  // The browser's way in: the controller answers its job list.
  bool controller_answers() {
    char reply[4096];
    return qm_handoff_request((dir_ / "run/quaymarten").c_str(), QM_HANDOFF_JOBS_LIST, "-", 1,
                              2000, reply, sizeof reply) &&
           std::string(reply).rfind("ok", 0) == 0;
  }
  // The window's controller: its child running `quaymarten` (-1 when there is none).
  pid_t controller_of(pid_t window) const {
    for (const auto& p : qmtest::processes_running(prefix_ + "/bin/quaymarten"))
      if (p.parent == window) return p.pid;
    for (const std::string& name : qmtest::dir_entries("/proc")) {
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string status = qmtest::read_file("/proc/" + name + "/status");
      if (status.find("\nPPid:\t" + std::to_string(window) + "\n") != std::string::npos &&
          qmtest::read_file("/proc/" + name + "/cmdline").find("controller") != std::string::npos)
        return std::stoi(name);
    }
    return -1;
  }
  // The file a process runs, as the kernel keeps it for it.
  static bool runs(pid_t pid, const struct stat& file) {
    struct stat st {};
    return pid > 0 && stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) == 0 &&
           st.st_dev == file.st_dev && st.st_ino == file.st_ino;
  }
  // The attempt folder of the install (apply.log beside it is the updates' record).
  std::string work() const {
    auto attempts = qmtest::dir_entries(dir_ / "state/updates");
    attempts.erase("apply.log");
    return attempts.size() == 1 ? dir_ / ("state/updates/" + *attempts.begin()) : std::string();
  }
  std::string log() const { return qmtest::read_file(dir_ / "state/updates/apply.log"); }
  // The script has ended: its last step removes the attempt folder.
  bool script_ended(const std::string& w, std::chrono::seconds limit = 90s) const {
    return qmtest::wait_until([&] { return !w.empty() && !fs::exists(w); }, limit);
  }
  bool is_new() const { return fs::exists(prefix_ + "/share/quaymarten/MANIFEST"); }
  // Everything beside the prefix: stages left behind.
  std::set<std::string> stages() const {
    auto e = qmtest::dir_entries(dir_ / "opt");
    e.erase("quaymarten");
    return e;
  }
  void quit(const qmtest::Xvfb& x, const std::string& win) {
    EXPECT_TRUE(x.key(win, "ctrl+q"));
  }
  // Ctrl+Q on the updated window: it and its controller end, and once the script is done
  // nothing of the attempt in `w` is left, its log aside.
  void quit_and_expect_tidy(const qmtest::Xvfb& x, const std::string& win, const std::string& w) {
    EXPECT_TRUE(script_ended(w)) << log();
    EXPECT_EQ(qmtest::dir_entries(dir_ / "state/updates"), std::set<std::string>{"apply.log"});
    EXPECT_TRUE(stages().empty());
    quit(x, win);
    EXPECT_TRUE(qmtest::wait_until(
        [&] {
          return !running(prefix_ + "/bin/quaymarten-gui") && !running(prefix_ + "/bin/quaymarten");
        },
        15s));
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

  // No window runs: the script swaps the prefix once the command has ended and starts none.
  qmtest::Xvfb x(1280, 800);
  ASSERT_TRUE(x.ok());
  make_home();
  const qmtest::RunResult r = update_install(&x);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"status\":\"installer_started\""), std::string::npos) << r.out;
  const std::string w = work();
  ASSERT_FALSE(w.empty()) << "one attempt in the update's work folder";
  ASSERT_TRUE(script_ended(w)) << log();
  EXPECT_TRUE(qmtest::processes_running(prefix_ + "/bin/quaymarten-gui").empty());
  EXPECT_NE(log().find("done"), std::string::npos) << log();

  // Started from the menu, the window is the new version's.
  qmtest::Process started = start_window(x, dir_ / "new.log");
  const std::string win = x.wait_window("Quaymarten", 60);
  ASSERT_FALSE(win.empty()) << x.missing_window_report(prefix_ + "/bin/quaymarten-gui",
                                                       dir_ / "new.log");
  EXPECT_TRUE(fs::exists(prefix_ + "/share/quaymarten/MANIFEST")) << "the package's files";
  EXPECT_EQ(qmtest::sha256sum(prefix_ + "/bin/quaymarten"),
            qmtest::sha256sum(std::string(QM_BINARY_DIR) + "/bin/quaymarten"));
  EXPECT_EQ(qmtest::processes_running(prefix_ + "/bin/quaymarten-gui").size(), 1u);
  quit_and_expect_tidy(x, win, w);
}

// The running window through an update of its installation that the command makes: untouched
// while it runs, its controller of its own version until the window restarts, the notice on its
// screen, then the new version's window and controller in its place (it is idle).
TEST_F(InteropUpdatePackage, RunningWindowIsToldAndRestartsItselfIntoTheNewVersion) {
  install_and_publish();
  qmtest::Xvfb x(1280, 800);
  ASSERT_TRUE(x.ok());
  qmtest::Process old;
  const std::string old_win = shown_window(x, &old);
  ASSERT_FALSE(old_win.empty());
  ASSERT_TRUE(qmtest::wait_until([&] { return controller_answers(); }, 20s));
  const pid_t old_controller = controller_of(old.pid());
  struct stat old_cli {};
  ASSERT_EQ(stat((prefix_ + "/bin/quaymarten").c_str(), &old_cli), 0);

  const qmtest::RunResult r = update_install(&x);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"status\":\"installer_started\""), std::string::npos) << r.out;
  EXPECT_TRUE(old.running()) << "the command left the window alone";
  const std::string w = work();
  ASSERT_TRUE(script_ended(w)) << log();
  EXPECT_TRUE(is_new());
  // Told, on its screen, while it still runs with its controller of its version.
  ASSERT_TRUE(qmtest::wait_until(
      [&] {
        return qmtest::read_file(dir_ / "old.log").find("another version of Quaymarten was "
                                                        "installed") != std::string::npos;
      },
      20s))
      << qmtest::read_file(dir_ / "old.log");
  EXPECT_TRUE(x.screenshot(qmtest::gui_artifacts() + "/update-notice-en.png"));
  EXPECT_TRUE(runs(old_controller, old_cli)) << "its controller is of the window's version";
  // Idle, it restarts within seconds: one window, the new version's, with its controller.
  EXPECT_EQ(old.wait(30s), 0) << qmtest::read_file(dir_ / "old.log");
  std::vector<qmtest::RunningProcess> windows;
  ASSERT_TRUE(qmtest::wait_until(
      [&] {
        return (windows = qmtest::processes_running(prefix_ + "/bin/quaymarten-gui")).size() == 1;
      },
      30s))
      << qmtest::read_file(dir_ / "old.log");
  EXPECT_NE(windows[0].pid, old.pid());
  const std::string win = x.wait_window("Quaymarten", 60);
  ASSERT_FALSE(win.empty()) << qmtest::read_file(dir_ / "old.log");
  ASSERT_TRUE(qmtest::wait_until([&] { return controller_answers(); }, 20s))
      << "the new window's controller serves the browser";
  const pid_t controller = controller_of(windows[0].pid);
  struct stat new_cli {};
  ASSERT_EQ(stat((prefix_ + "/bin/quaymarten").c_str(), &new_cli), 0);
  EXPECT_TRUE(runs(controller, new_cli));
  quit_and_expect_tidy(x, win, w);
}

// The window installs its own update, driven by keys as a user drives it: the settings tab,
// the update row, a check, then the install. It quits, the script swaps the installation and
// starts the new version's window, which must come up for the update to stand.
TEST_F(InteropUpdatePackage, WindowInstallsItsOwnUpdateDrivenByKeys) {
  const std::string hooked = std::string(QM_BINARY_DIR) + "/tests/quaymarten_gui_hooked";
  install_and_publish([&](const std::string& root) {
    fs::copy_file(hooked, root + "/bin/quaymarten-gui", fs::copy_options::overwrite_existing);
  });
  fs::copy_file(hooked, prefix_ + "/bin/quaymarten-gui", fs::copy_options::overwrite_existing);
  qmtest::Xvfb x(1280, 800);
  ASSERT_TRUE(x.ok());
  qmtest::Process old;
  const std::string old_win = shown_window(x, &old);
  ASSERT_FALSE(old_win.empty());
  // The settings tab, into its rows, down to the update row; Enter checks, Enter installs.
  for (const char* k : {"ctrl+7", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Return"})
    ASSERT_TRUE(x.key(old_win, k)) << k;
  std::this_thread::sleep_for(5s);  // the check over HTTPS
  EXPECT_TRUE(x.screenshot(qmtest::gui_artifacts() + "/update-own-available.png"));
  // The row takes Return only once the check has answered (a loaded machine may take longer
  // than the wait above), and ignores it while the update downloads: pressed until the window
  // quits to install.
  const auto give_up = std::chrono::steady_clock::now() + 90s;
  while (old.running() && std::chrono::steady_clock::now() < give_up) {
    x.key(old_win, "Return");
    for (int i = 0; i < 30 && old.running(); ++i) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(old.wait(60s), 0) << qmtest::read_file(dir_ / "old.log");
  const std::string w = work();
  ASSERT_FALSE(w.empty()) << qmtest::read_file(dir_ / "old.log");
  ASSERT_TRUE(script_ended(w)) << log();
  EXPECT_NE(log().find("the window is up"), std::string::npos) << log();
  EXPECT_NE(log().find(": done\n"), std::string::npos) << log();
  EXPECT_TRUE(is_new());
  const std::string win = x.wait_window("Quaymarten", 60);
  ASSERT_FALSE(win.empty()) << log();
  const auto windows = qmtest::processes_running(prefix_ + "/bin/quaymarten-gui");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_NE(windows[0].pid, old.pid());
  quit_and_expect_tidy(x, win, w);
}

// A package whose window or command needs a library this system does not have: refused
// before anything moves, and the running window never sees a change.
TEST_F(InteropUpdatePackage, ProgramsThatCannotLoadAreRefusedWhileTheWindowRuns) {
  QM_REQUIRE(!qmtest::which("patchelf").empty(), "patchelf");
  for (const std::string program : {"quaymarten-gui", "quaymarten"}) {
    SCOPED_TRACE(program);
    fs::remove_all(dir_ / "next");
    fs::remove_all(prefix_);
    fs::remove_all(dir_ / "state");
    install_and_publish([&](const std::string& root) {
      const qmtest::RunResult patched =
          qmtest::run({qmtest::which("patchelf"), "--add-needed", "libqm-absent.so.1",
                       root + "/bin/" + program});
      ASSERT_EQ(patched.status, 0) << patched.err;
    });
    qmtest::Xvfb x(1280, 800);
    ASSERT_TRUE(x.ok());
    qmtest::Process old = start_window(x, dir_ / "old.log");
    const std::string win = x.wait_window("Quaymarten", 60);
    ASSERT_FALSE(win.empty());
    const std::string before = qmtest::sha256sum(prefix_ + "/bin/" + program);

    const qmtest::RunResult r = update_install(&x);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("\"status\":\"apply_failed\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The update could not be mounted, verified or staged."),
              std::string::npos);
    EXPECT_TRUE(old.running()) << "the window was left alone";
    EXPECT_FALSE(is_new());
    EXPECT_EQ(qmtest::sha256sum(prefix_ + "/bin/" + program), before);
    EXPECT_TRUE(stages().empty());
    EXPECT_EQ(work(), "") << "nothing of the attempt is left";
    quit(x, win);
    EXPECT_EQ(old.wait(15s), 0);
  }
}

// The new window loads but crashes as it starts, or cannot show itself on the display the old
// one had (its video driver missing). Its programs ran at the installed place, so the update
// stands. The old window, which restarted itself into it, shows on the display why it could not
// come back, in the user's language (a picture of it is kept with the window tests' pictures),
// or, without a display to show it on, says so in its log.
TEST_F(InteropUpdatePackage, NewWindowThatDoesNotComeUpIsToldOnItsDisplay) {
  struct Case {
    const char* name;
    const char* window;  // the new bin/quaymarten-gui, beside the built one as quaymarten-gui.real
    const char* language;
    const char* said;  // in the old window's log ("": shown on the display)
  };
  const char* crash = "#!/bin/sh\n[ \"$1\" = --snapshot ] && exit 0\nkill -SEGV $$\n";
  const Case cases[] = {
      {"crash", crash, "en", ""},
      {"crash, in German", crash, "de", ""},
      {"no video driver",
       "#!/bin/sh\nd=${0%/*}\n[ \"$1\" = --snapshot ] && exec \"$d/quaymarten-gui.real\" \"$@\"\n"
       "SDL_VIDEODRIVER=absent exec \"$d/quaymarten-gui.real\"\n",
       "en", "the window could not be shown after the update: no display"},
  };
  std::string published;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prefix_);
    fs::remove_all(dir_ / "state");
    if (published != c.window) {
      fs::remove_all(dir_ / "next");
      fs::remove_all(dir_ / "installed");
      install_and_publish([&](const std::string& root) {
        fs::rename(root + "/bin/quaymarten-gui", root + "/bin/quaymarten-gui.real");
        qmtest::write_file(root + "/bin/quaymarten-gui", c.window, 0755);
      });
      ASSERT_EQ(qmtest::run({"/bin/cp", "-a", prefix_, dir_ / "installed"}).status, 0);
      published = c.window;
    } else {
      // The same release over the same installation of 1.0.6 again.
      ASSERT_EQ(qmtest::run({"/bin/cp", "-a", dir_ / "installed", prefix_}).status, 0);
      make_home();
    }
    qmtest::write_file(dir_ / "state/settings.txt",
                       std::string("language=") + c.language + "\ncheck_at_launch=0\n");
    qmtest::Xvfb x(1280, 800);
    ASSERT_TRUE(x.ok());
    qmtest::Process old = start_window(x, dir_ / "old.log");
    ASSERT_FALSE(x.wait_window("Quaymarten", 60).empty());
    const qmtest::RunResult r = update_install(&x, "0,0,0,0,3");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(old.running());

    const std::string w = work();
    ASSERT_TRUE(script_ended(w)) << log();
    EXPECT_TRUE(is_new()) << "the update stands";
    EXPECT_NE(log().find(": done\n"), std::string::npos) << log();
    EXPECT_TRUE(stages().empty());
    if (*c.said) {
      ASSERT_TRUE(qmtest::wait_until(
          [&] { return qmtest::read_file(dir_ / "old.log").find(c.said) != std::string::npos; },
          30s))
          << qmtest::read_file(dir_ / "old.log");
      continue;
    }
    // The message, on the display the window had (the display's own message box: a window
    // named "Quaymarten" without a class of its own).
    std::string box;
    ASSERT_TRUE(qmtest::wait_until(
        [&] {
          const std::string tree =
              qmtest::run({qmtest::which("xwininfo"), "-root", "-tree"}, {}, x.env()).out;
          const size_t at = tree.find("\"Quaymarten\": ()");
          if (at == std::string::npos) return false;
          const size_t start = tree.rfind("0x", at);
          box = tree.substr(start, tree.find(' ', start) - start);
          return true;
        },
        60s))
        << qmtest::read_file(dir_ / "old.log");
    const std::string reason = c.language == std::string("de")
                                   ? "ES ENDETE MIT STATUS 139, BEVOR SEIN FENSTER ERSCHIEN"
                                   : "IT ENDED WITH STATUS 139 BEFORE ITS WINDOW WAS UP";
    EXPECT_NE(qmtest::read_file(dir_ / "old.log").find(reason), std::string::npos)
        << qmtest::read_file(dir_ / "old.log");
    EXPECT_TRUE(x.screenshot(qmtest::gui_artifacts() + "/update-restart-failed-" + c.language +
                             ".png"));
    EXPECT_TRUE(x.key(box, "Return"));
    EXPECT_TRUE(qmtest::wait_until(
        [&] {
          return qmtest::run({qmtest::which("xwininfo"), "-root", "-tree"}, {}, x.env())
                     .out.find("\"Quaymarten\"") == std::string::npos;
        },
        15s))
        << "the old window ends once its message is read";
  }
}

// No window runs (a terminal without a display, nothing open): none is started, and the new
// version counts once its programs run.
TEST_F(InteropUpdatePackage, WithoutAWindowTheProgramsDecide) {
  install_and_publish();
  const qmtest::RunResult r = update_install(nullptr);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(script_ended(work())) << log();
  EXPECT_TRUE(is_new()) << log();
  EXPECT_NE(log().find("the new version's programs run at " + prefix_), std::string::npos)
      << log();
  EXPECT_EQ(qmtest::dir_entries(dir_ / "state/updates"), std::set<std::string>{"apply.log"});
  EXPECT_TRUE(qmtest::processes_running(prefix_ + "/bin/quaymarten-gui").empty());
}

// The window runs in a session the command does not share: another user's, updated by root from
// a terminal without a display, or root's own, updated over SSH (no display either). Nobody
// looks for it: it sees its installation change and restarts itself as its user in its session
// (display, home, runtime folder), with its controller; nothing of the old version and nothing
// as root but that user's own stays.
TEST_F(InteropUpdatePackage, WindowOfAnotherSessionRestartsItselfInIt) {
  QM_REQUIRE(!qmtest::which("setpriv").empty(), "setpriv");
  struct Case {
    const char* name;
    uid_t uid;
  };
  const Case cases[] = {{"nobody's window, root's update", 65534},
                        {"root's window, its update over SSH", 0}};
  install_and_publish();
  qmtest::open_path(dir_.path(), prefix_ + "/bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (is_new()) {
      // The case before updated the installation: this one starts from 1.0.6 again.
      reinstall();
      fs::remove_all(dir_ / "state");
      make_home();
      qmtest::open_path(dir_.path(), prefix_ + "/bin");
    }
    const qmtest::Session s = qmtest::make_session(dir_ / c.name, c.uid, c.uid ? 65534 : 0);
    qmtest::open_path(dir_.path(), dir_ / c.name);
    qmtest::Xvfb x(1280, 800);
    ASSERT_TRUE(x.ok());
    const std::string gui = prefix_ + "/bin/quaymarten-gui";
    std::vector<std::string> argv = qmtest::as_user(s, {gui});
    argv.insert(argv.begin(), {qmtest::which("ip"), "netns", "exec", ns_.name()});
    qmtest::Process old(argv, x.env(s.env()), dir_ / "old.log");
    ASSERT_FALSE(x.wait_window("Quaymarten", 60).empty())
        << x.missing_window_report(gui, dir_ / "old.log");

    const qmtest::RunResult r = update_install(nullptr);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(old.running()) << "the command left the window alone";
    const std::string w = work();
    ASSERT_TRUE(script_ended(w)) << log();
    EXPECT_TRUE(is_new()) << log();
    // The window restarts itself once it sees the new version (it is idle).
    EXPECT_EQ(old.wait(30s), 0) << qmtest::read_file(dir_ / "old.log");
    std::vector<qmtest::RunningProcess> windows;
    ASSERT_TRUE(qmtest::wait_until(
        [&] { return (windows = qmtest::processes_running(gui)).size() == 1; }, 30s))
        << qmtest::read_file(dir_ / "old.log");
    EXPECT_NE(windows[0].pid, old.pid());
    const std::string win = x.wait_window("Quaymarten", 60);
    ASSERT_FALSE(win.empty()) << qmtest::read_file(dir_ / "old.log");
    const std::string proc = "/proc/" + std::to_string(windows[0].pid);
    EXPECT_NE(qmtest::read_file(proc + "/status").find("\nUid:\t" + std::to_string(c.uid) + "\t"),
              std::string::npos)
        << "as its own user";
    std::string environ = qmtest::read_file(proc + "/environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    for (const std::string& v : {"DISPLAY=" + x.display(), "HOME=" + s.home,
                                 "XDG_RUNTIME_DIR=" + s.runtime})
      EXPECT_NE(("\n" + environ).find("\n" + v + "\n"), std::string::npos) << v;
    // Its controller, its child, serves; nothing else of the installation runs, and nothing of
    // the old version under a stage.
    std::vector<qmtest::RunningProcess> controllers;
    ASSERT_TRUE(qmtest::wait_until(
        [&] {
          controllers = qmtest::processes_running(prefix_ + "/bin/quaymarten");
          return controllers.size() == 1;
        },
        20s));
    EXPECT_EQ(controllers[0].parent, windows[0].pid);
    EXPECT_NE(qmtest::read_file("/proc/" + std::to_string(controllers[0].pid) + "/status")
                  .find("\nUid:\t" + std::to_string(c.uid) + "\t"),
              std::string::npos);
    EXPECT_TRUE(stages().empty());
    quit(x, win);
    EXPECT_TRUE(qmtest::wait_until(
        [&] { return !running(gui) && !running(prefix_ + "/bin/quaymarten"); }, 15s));
  }
}

}  // namespace
