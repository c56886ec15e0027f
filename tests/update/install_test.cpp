// The whole install against nginx with a ".deb" built at test time: the "app" is a child
// process that calls the install and waits; the swap script waits for it to end. As the window
// installing itself, the app is a window that quit: the new window (a stand-in) must come up,
// else the previous installation is put back and its window started again. As a caller that is
// no window, no window starts and the new version's programs decide. Either way nothing of the
// attempt is left when the script ends; its record is apply.log in the updates folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/nginx.h"
#include "common/support.h"
#include "common/update_fixture.h"

namespace {

namespace fs = std::filesystem;
using qmtest::DebFiles;

const char* kMessage =
    "The update could not be mounted, verified or staged. Check signing and folder permissions.";

// A running "app" that has asked for the install and now waits to be ended.
struct App {
  pid_t pid = -1;
  int status = -1;
  std::string message;
  void end() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);  // reaped, so the script's probe no longer finds it
    pid = -1;
  }
  ~App() { end(); }
};

class InteropUpdateInstall : public qmtest::UpdateServerTest {
 protected:
  void SetUp() override {
    UpdateServerTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) require_dpkg();
    if (IsSkipped() || HasFatalFailure()) return;
    hook_ = std::make_unique<qmtest::UpdateHook>(nginx_->url("/"), nginx_->ca_file(),
                                                 signer_.public_key());
    make_prefix();
  }
  DebFiles good_files() const {
    DebFiles files = programs("new");
    files["share/quaymarten/version"] = {"1.0.7"};
    return files;
  }
  // Builds and publishes a package; the release is signed for its bytes.
  qm_update_release publish(const DebFiles& files, const std::string& deb_version = "1.0.7",
                            const qmtest::TestSigner* manifest_by = nullptr,
                            const DebFiles& after = {}) {
    const std::string name = "quaymarten_" + std::to_string(++count_) + ".deb";
    const std::string path = nginx_->root() + "/releases/" + name;
    std::string why;
    EXPECT_TRUE(qmtest::build_deb(dir_ / "build", deb_version, files,
                                  manifest_by ? *manifest_by : signer_, path, after, &why))
        << why;
    qm_update_release r;
    qmtest::sign_release(signer_, "linux", "1.0.7", nginx_->url("/releases/" + name), path, &r);
    return r;
  }
  DebFiles with(const std::string& path, const qmtest::DebFile& file) const {
    DebFiles files = good_files();
    files[path] = file;
    return files;
  }
  DebFiles without(const std::string& path) const {
    DebFiles files = good_files();
    files.erase(path);
    return files;
  }
  std::string base() const { return dir_ / "state"; }
  // Runs the install inside a child process that then waits to be ended; with `window` the app
  // is the window of the installation installing itself.
  void install_in_app(const qm_update_release& r, App* app, bool window = true,
                      const char* prefix = nullptr) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string p = prefix ? prefix : prefix_;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      char msg[512];
      qm_update_install_options options{};
      options.caller_is_window = window;
      const int st = qm_update_install_with(&r, "1.0.6", base().c_str(), p.c_str(), nullptr,
                                            nullptr, &options, msg, sizeof msg);
      char buf[600];
      const int n = snprintf(buf, sizeof buf, "%d %s", st, msg);
      if (write(fds[1], buf, static_cast<size_t>(n)) < 0) _exit(1);
      close(fds[1]);
      for (;;) pause();
    }
    close(fds[1]);
    std::string got;
    char buf[600];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      if (got.find(' ') != std::string::npos && n < static_cast<ssize_t>(sizeof buf)) break;
    }
    close(fds[0]);
    app->pid = pid;
    const size_t sp = got.find(' ');
    ASSERT_NE(sp, std::string::npos) << got;
    app->status = std::stoi(got.substr(0, sp));
    app->message = got.substr(sp + 1);
  }
  std::string work(pid_t app) const {
    return base() + "/updates/install-" + std::to_string(app) + "-0";
  }
  std::set<std::string> stages() const {
    auto e = qmtest::dir_entries(dir_ / "opt");
    e.erase("quaymarten");
    return e;
  }
  // The script has finished once it removed its attempt folder (its last step) and the stage.
  bool script_done(const std::string& w) const { return !fs::exists(w) && stages().empty(); }
  std::string log() const { return qmtest::read_file(base() + "/updates/apply.log"); }
  // Installs r from an app that then ends, and waits until the script is done and the marker
  // reads `marker_text`; the attempt's work folder.
  std::string install_until(const qm_update_release& r, const std::string& marker_text,
                            std::chrono::seconds limit = std::chrono::seconds(20),
                            bool window = true) {
    App app;
    install_in_app(r, &app, window);
    EXPECT_EQ(app.status, 0) << app.message;
    const std::string w = work(app.pid);
    app.end();
    EXPECT_TRUE(
        qmtest::wait_until([&] { return script_done(w) && marker() == marker_text; }, limit))
        << marker() << log();
    return w;
  }

  std::unique_ptr<qmtest::UpdateHook> hook_;
  int count_ = 0;
};

TEST_F(InteropUpdateInstall, SwapsAndStartsTheNewVersion) {
  const qm_update_release r = publish(good_files());
  App app;
  install_in_app(r, &app);
  ASSERT_EQ(app.status, 0) << app.message;
  EXPECT_EQ(app.message, "");
  const std::string w = work(app.pid);
  // Nothing is swapped while the app still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(installed_version(), "1.0.6");
  EXPECT_EQ(stages().size(), 1u);
  app.end();
  ASSERT_TRUE(qmtest::wait_until([&] { return script_done(w) && !marker().empty(); },
                                 std::chrono::seconds(20)))
      << log();
  EXPECT_EQ(installed_version(), "1.0.7");
  EXPECT_EQ(marker(), "new\n");
  EXPECT_NE(log().find("is up"), std::string::npos) << log();
  EXPECT_EQ(qmtest::dir_entries(base() + "/updates"), std::set<std::string>{"apply.log"});
  EXPECT_FALSE(fs::is_symlink(prefix_));
}

TEST_F(InteropUpdateInstall, RefusedPackagesStageNothing) {
  DebFiles tampered = good_files();
  struct Case {
    const char* name;
    qm_update_release r;
  };
  const Case cases[] = {
      {"tampered file",
       publish(good_files(), "1.0.7", nullptr, {{"share/quaymarten/version", {"1.0.9"}}})},
      {"unlisted file", publish(good_files(), "1.0.7", nullptr, {{"bin/extra", {"x", 0755}}})},
      {"symbolic link",
       publish(good_files(), "1.0.7", nullptr, {{"bin/sh", qmtest::DebFile::link("/bin/sh")}})},
      {"set-uid file",
       publish(good_files(), "1.0.7", nullptr, {{"bin/quaymarten-gui", {gui("new"), 04755}}})},
      {"manifest signed by another key", publish(good_files(), "1.0.7", &other_)},
      {"wrong package version", publish(good_files(), "1.0.8")},
      // Programs that cannot run are refused before anything moves.
      {"window not executable", publish(with("bin/quaymarten-gui", {gui("new"), 0644}))},
      {"window that fails at once",
       publish(with("bin/quaymarten-gui", {"#!/bin/sh\nexit 1\n", 0755}))},
      {"command that cannot load",
       publish(with("bin/quaymarten", {"#!/bin/sh\nexit 127\n", 0755}))},
      {"no native host", publish(without("bin/quaymarten-native-host"))},
  };
  for (const Case& c : cases) {
    char msg[512] = "x";
    EXPECT_EQ(qm_update_install(&c.r, "1.0.6", base().c_str(), prefix_.c_str(), nullptr, nullptr,
                                msg, sizeof msg),
              4)
        << c.name;
    EXPECT_STREQ(msg, kMessage) << c.name;
    EXPECT_TRUE(stages().empty()) << c.name;
    EXPECT_EQ(installed_version(), "1.0.6") << c.name;
    EXPECT_EQ(marker(), "") << c.name << ": nothing was started";
    // The per-attempt folder stays, without the unpacked package or the artifact.
    for (const std::string& attempt : qmtest::dir_entries(base() + "/updates"))
      EXPECT_TRUE(qmtest::dir_entries(base() + "/updates/" + attempt).empty())
          << c.name << ": " << attempt;
  }
}

TEST_F(InteropUpdateInstall, MissingOrLinkedInstallationFailsBeforeStarting) {
  const qm_update_release r = publish(good_files());
  fs::create_directories(dir_ / "links");
  fs::create_directory_symlink(prefix_, dir_ / "links/quaymarten");
  for (const std::string& p : {dir_ / "missing/quaymarten", dir_ / "links/quaymarten"}) {
    char msg[512] = "x";
    EXPECT_EQ(qm_update_install(&r, "1.0.6", base().c_str(), p.c_str(), nullptr, nullptr, msg,
                                sizeof msg),
              4)
        << p;
    EXPECT_STREQ(msg, "") << p;
  }
  for (const std::string& attempt : qmtest::dir_entries(base() + "/updates"))
    EXPECT_TRUE(qmtest::dir_entries(base() + "/updates/" + attempt).empty()) << attempt;
  EXPECT_EQ(installed_version(), "1.0.6");
}

// The new window starts but never says it is up: it ends at once (a crash, a library it cannot
// find), finds a window of this installation still running, or cannot show itself on the
// display the window that quit had (no video driver). The previous installation is put back and
// its window started again, and nothing of the attempt stays.
TEST_F(InteropUpdateInstall, NewWindowThatDoesNotStartIsRolledBack) {
  struct Case {
    const char* report;
    const char* logged;
  };
  const Case cases[] = {{"", "ended with status 1 before it was up"},
                        {"already-running", "reported 'already-running'"},
                        {"no-display", "reported 'no-display'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("report '") + c.report + "'");
    qmtest::write_file(dir_ / "marker", "");
    const std::string w = install_until(
        publish(with("bin/quaymarten-gui", {gui("new", c.report), 0755})), "new\nold\n");
    EXPECT_EQ(installed_version(), "1.0.6");
    EXPECT_TRUE(stages().empty());
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(w)) << "nothing of the attempt is kept";
  }
}

// No window quit for the update (a command run where no window is open): none is started, and
// the new version counts once its programs run.
TEST_F(InteropUpdateInstall, WithoutAWindowThatQuitNoneStartsAndTheProgramsDecide) {
  const std::string w =
      install_until(publish(good_files()), "", std::chrono::seconds(20), /*window=*/false);
  EXPECT_EQ(installed_version(), "1.0.7");
  EXPECT_EQ(marker(), "") << "no window was started";
  EXPECT_NE(log().find("no window quit for the update: the new version's programs must run"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("done"), std::string::npos) << log();
}

TEST_F(InteropUpdateInstall, AppGoneInstallationRemoved) {
  // The installation vanishes while the script waits: the script gives up and restores nothing
  // it does not have.
  const qm_update_release r = publish(good_files());
  App app;
  install_in_app(r, &app);
  ASSERT_EQ(app.status, 0) << app.message;
  const std::string w = work(app.pid);
  fs::rename(prefix_, dir_ / "moved");
  app.end();
  ASSERT_TRUE(qmtest::wait_until([&] { return script_done(w); }, std::chrono::seconds(20)));
  EXPECT_FALSE(fs::exists(prefix_));
  EXPECT_EQ(marker(), "");
}

// TERM to the script (a logout) while it waits for the app to end, or for the new window to
// come up: whatever it had done is undone, the window that quit is started again as it was, and
// nothing of the attempt stays.
TEST_F(InteropUpdateInstall, SignalToTheScriptRollsBack) {
  const std::string pid_file = dir_ / "window.pid";
  const qm_update_release hanging = publish(with(
      "bin/quaymarten-gui", {"#!/bin/sh\n[ \"$1\" = --snapshot ] && exit 0\necho $$ > " + pid_file +
                                 "\necho new >> " + (dir_ / "marker") + "\nexec sleep 600\n",
                             0755}));
  for (const bool app_ends : {false, true}) {
    SCOPED_TRACE(app_ends ? "waiting for the new window" : "waiting for the app to end");
    qmtest::write_file(dir_ / "marker", "");
    App app;
    install_in_app(hanging, &app);
    ASSERT_EQ(app.status, 0) << app.message;
    const std::string w = work(app.pid);
    // The script has begun once it logged what it does.
    pid_t script = -1;
    ASSERT_TRUE(qmtest::wait_until(
        [&] {
          return (script = qmtest::swap_script_of(app.pid)) > 0 &&
                 log().find(w.substr(w.rfind('/') + 1) + ": swap") != std::string::npos;
        },
        std::chrono::seconds(10)));
    if (app_ends) {
      app.end();
      ASSERT_TRUE(qmtest::wait_until([&] { return marker() == "new\n"; }, std::chrono::seconds(20)))
          << log();
      EXPECT_EQ(installed_version(), "1.0.7") << "swapped, waiting for the window";
    }
    ASSERT_EQ(kill(script, SIGTERM), 0);
    ASSERT_TRUE(qmtest::wait_until([&] { return script_done(w); }, std::chrono::seconds(20)))
        << log();
    EXPECT_EQ(installed_version(), "1.0.6");
    EXPECT_NE(log().find("interrupted: rolling back"), std::string::npos) << log();
    EXPECT_EQ(marker(), app_ends ? "new\nold\n" : "old\n") << "the window is back, of its version";
    if (app_ends) {
      EXPECT_NE(kill(std::stoi(qmtest::read_file(pid_file)), 0), 0) << "the new window was ended";
    }
  }
}

class SlowInteropUpdateInstall : public InteropUpdateInstall {};

// A new window that runs but never says it is up is ended after a minute, and the previous
// installation comes back.
TEST_F(SlowInteropUpdateInstall, NewWindowThatNeverComesUpIsEndedAndRolledBack) {
  const std::string pid_file = dir_ / "window.pid";
  const qm_update_release r = publish(with(
      "bin/quaymarten-gui", {"#!/bin/sh\n[ \"$1\" = --snapshot ] && exit 0\necho $$ > " +
                                 pid_file + "\necho new >> " + (dir_ / "marker") +
                                 "\nexec sleep 600\n",
                             0755}));
  install_until(r, "new\nold\n", std::chrono::seconds(150));
  EXPECT_EQ(installed_version(), "1.0.6");
  EXPECT_NE(log().find("was not up after 60 s"), std::string::npos) << log();
  const pid_t window = std::stoi(qmtest::read_file(pid_file));
  EXPECT_NE(kill(window, 0), 0) << "the window that never came up was ended";
}

TEST_F(SlowInteropUpdateInstall, ScriptGivesUpOnAnAppThatNeverEnds) {
  const qm_update_release r = publish(good_files());
  App app;
  install_in_app(r, &app, /*window=*/false);
  ASSERT_EQ(app.status, 0) << app.message;
  const std::string w = work(app.pid);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(qmtest::wait_until([&] { return !fs::exists(w); }, std::chrono::seconds(180)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(waited, std::chrono::seconds(100));
  EXPECT_TRUE(qmtest::wait_until([&] { return stages().empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(installed_version(), "1.0.6");
  EXPECT_EQ(marker(), "");
  app.end();
}

}  // namespace
