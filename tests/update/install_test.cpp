// The whole install against nginx with a ".deb" built at test time: the "app" is a child
// process that calls the install and waits; the swap script waits for it to end. As the window
// installing itself, the app is a window that quit: the new window (a stand-in) must come up,
// else the previous installation is put back and its window started again. As a caller that is
// no window, no window starts and the new version's programs decide. Either way nothing of the
// attempt is left when the script ends; its record is apply.log in the updates folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "common/nginx.h"
#include "common/support.h"
#include "common/update_fixture.h"
#include "update/internal.h"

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
                      const char* prefix = nullptr,
                      const std::map<std::string, std::string>& env = {},
                      const std::string& base_folder = {}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string p = prefix ? prefix : prefix_;
    const std::string b = base_folder.empty() ? base() : base_folder;
    const std::string notices = dir_ / "notices";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // The app's session: the script, and the window it starts again, inherit it.
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      static std::string g_notices;
      g_notices = notices;
      char msg[512];
      qm_update_install_options options{};
      options.caller_is_window = window;
      options.notice = [](const char* text, void*) {
        qmtest::write_file(g_notices, qmtest::read_file(g_notices) + text + "\n");
      };
      const int st = qm_update_install_with(&r, "1.0.6", b.c_str(), p.c_str(), nullptr,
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
    const char* said;  // what was found, after "The update was refused: in the new version, "
  };
  const Case cases[] = {
      {"tampered file",
       publish(good_files(), "1.0.7", nullptr, {{"share/quaymarten/version", {"1.0.9"}}}),
       "share/quaymarten/version differs from what the manifest lists"},
      {"unlisted file", publish(good_files(), "1.0.7", nullptr, {{"bin/extra", {"x", 0755}}}),
       "bin/extra is not listed in the manifest"},
      {"symbolic link",
       publish(good_files(), "1.0.7", nullptr, {{"bin/sh", qmtest::DebFile::link("/bin/sh")}}),
       "bin/sh is a symbolic link"},
      {"set-uid file",
       publish(good_files(), "1.0.7", nullptr, {{"bin/quaymarten-gui", {gui("new"), 04755}}}),
       "bin/quaymarten-gui is set-user-id or set-group-id"},
      // Signed so, all the same: others could change what its users, root among them, run.
      {"a file the group may write", publish(with("share/quaymarten/version", {"1.0.7", 0664})),
       "share/quaymarten/version may be written by others than its owner (mode 0664)"},
      {"a program everyone may write", publish(with("bin/quaymarten", {"#!/bin/sh\n", 0757})),
       "bin/quaymarten may be written by others than its owner (mode 0757)"},
      {"manifest signed by another key", publish(good_files(), "1.0.7", &other_),
       "share/quaymarten/MANIFEST is not signed by the key this version trusts"},
      {"wrong package version", publish(good_files(), "1.0.8"), nullptr},
      // Programs that cannot run are refused before anything moves.
      {"window not executable", publish(with("bin/quaymarten-gui", {gui("new"), 0644})), nullptr},
      {"window that fails at once",
       publish(with("bin/quaymarten-gui", {"#!/bin/sh\nexit 1\n", 0755})), nullptr},
      {"command that cannot load",
       publish(with("bin/quaymarten", {"#!/bin/sh\nexit 127\n", 0755})), nullptr},
      {"no native host", publish(without("bin/quaymarten-native-host")), nullptr},
  };
  for (const Case& c : cases) {
    char msg[512] = "x";
    EXPECT_EQ(qm_update_install(&c.r, "1.0.6", base().c_str(), prefix_.c_str(), nullptr, nullptr,
                                msg, sizeof msg),
              4)
        << c.name;
    EXPECT_EQ(std::string(msg),
              c.said ? std::string("The update was refused: in the new version, ") + c.said + "."
                     : std::string(kMessage))
        << c.name;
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
  EXPECT_NE(log().find("the new version's programs run at " + prefix_), std::string::npos) << log();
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

// A new window that runs but never says it is up is ended once its time is up, and the
// previous installation comes back (the time shortened for the test, as the limits below).
TEST_F(InteropUpdateInstall, NewWindowThatNeverComesUpIsEndedAndRolledBack) {
  qmtest::UpdateHook::limits(0, 3, 0, 0);
  const std::string pid_file = dir_ / "window.pid";
  const qm_update_release r = publish(with(
      "bin/quaymarten-gui", {"#!/bin/sh\n[ \"$1\" = --snapshot ] && exit 0\necho $$ > " +
                                 pid_file + "\necho new >> " + (dir_ / "marker") +
                                 "\nexec sleep 600\n",
                             0755}));
  install_until(r, "new\nold\n", std::chrono::seconds(60));
  EXPECT_EQ(installed_version(), "1.0.6");
  EXPECT_NE(log().find("the window was not up after 3 s"), std::string::npos) << log();
  const pid_t window = std::stoi(qmtest::read_file(pid_file));
  EXPECT_NE(kill(window, 0), 0) << "the window that never came up was ended";
}

TEST_F(InteropUpdateInstall, ScriptGivesUpOnAnAppThatNeverEnds) {
  qmtest::UpdateHook::limits(3, 0, 0, 0);
  const qm_update_release r = publish(good_files());
  App app;
  install_in_app(r, &app, /*window=*/false);
  ASSERT_EQ(app.status, 0) << app.message;
  const std::string w = work(app.pid);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(qmtest::wait_until([&] { return !fs::exists(w); }, std::chrono::seconds(60)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(waited, std::chrono::seconds(2));
  EXPECT_TRUE(qmtest::wait_until([&] { return stages().empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(installed_version(), "1.0.6");
  EXPECT_NE(log().find("the installing process " + std::to_string(app.pid) +
                       " did not end: nothing was changed"),
            std::string::npos)
      << log();
  EXPECT_EQ(marker(), "");
  app.end();
}

// The new version is checked where it is installed, whatever windows run: a command that fails
// at its installed place, or the caller's window that ends right after it said it was up,
// brings the previous installation back and starts its window again.
TEST_F(InteropUpdateInstall, TheNewVersionIsCheckedAtItsInstalledPlace) {
  qmtest::UpdateHook::limits(0, 0, 0, 2);
  struct Case {
    const char* name;
    qmtest::DebFiles files;
    const char* logged;
    const char* windows;  // the windows started, by their version
  };
  const std::string at_prefix = "#!/bin/sh\ncase $0 in " + prefix_ + "/*) exit 1 ;; esac\n";
  const Case cases[] = {
      {"the command fails at its installed place",
       with("bin/quaymarten", {at_prefix, 0755}),
       "the new version's programs did not run at ", "old\n"},
      {"the window ends right after it is up",
       with("bin/quaymarten-gui",
            {"#!/bin/sh\n[ \"$1\" = --snapshot ] && exit 0\necho new >> " + (dir_ / "marker") +
                 "\necho ready >&\"$QUAYMARTEN_READY_FD\"\nexit 0\n",
             0755}),
       "the window ended within 2 s after it was up", "new\nold\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::write_file(dir_ / "marker", "");
    const std::string w = install_until(publish(c.files), c.windows, std::chrono::seconds(60));
    EXPECT_EQ(installed_version(), "1.0.6");
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    EXPECT_NE(log().find("the previous installation is back"), std::string::npos) << log();
    EXPECT_EQ(log().find(w.substr(w.rfind('/') + 1) + ": done"), std::string::npos) << log();
  }
}

// SIGKILL to the script's process group at each of its steps (a power cut): while it waits
// for the app to end, while the new version's command or window report runs at its installed
// place, and while the caller's new window is being checked. Once it had changed the
// installation, its record tells every window to wait until the update is put right (an
// interrupted update, for another user); the sweep (the next install, a window's start) puts
// the previous installation back wherever the update had got to, says so when it had changed
// anything, and leaves nothing of the attempt.
TEST_F(InteropUpdateInstall, KilledAtEachStepIsRolledBackByTheSweep) {
  const std::string fifo = dir_ / "hold";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A program that waits for the test where it is installed (the staged copy ends at once).
  const std::string held_at_prefix = "case $0 in " + prefix_ + "/*) echo $$ >> " +
                                     (dir_ / "windows.pid") + "; read x < " + fifo + " ;; esac\n";
  struct Case {
    const char* name;
    DebFiles files;
    bool app_ends;     // the script got past its wait for the app
    bool changed;      // the unchecked version was in place
    const char* word;  // the record's word when it was killed
  };
  const Case cases[] = {
      {"waiting for the app", good_files(), false, false, "starting"},
      {"checking the command",
       with("bin/quaymarten", {"#!/bin/sh\n[ \"$1\" = version ] && " + held_at_prefix, 0755}),
       true, true, "checking"},
      {"checking the window's report",
       with("bin/quaymarten-gui",
            {"#!/bin/sh\n[ \"$1\" = --snapshot ] && " + held_at_prefix, 0755}),
       true, true, "checking"},
      {"checking the new window",
       with("bin/quaymarten-gui",
            {"#!/bin/sh\n[ \"$1\" = --snapshot ] && exit 0\n" + held_at_prefix, 0755}),
       true, true, "checking"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    install_in_app(publish(c.files), &app);
    ASSERT_EQ(app.status, 0) << app.message;
    const std::string w = work(app.pid);
    pid_t script = -1;
    ASSERT_TRUE(qmtest::wait_until([&] { return (script = qmtest::swap_script_of(app.pid)) > 0; },
                                   std::chrono::seconds(30)));
    if (c.app_ends) {
      app.end();
      ASSERT_TRUE(qmtest::wait_until(
          [&] { return !qmtest::read_file(dir_ / "windows.pid").empty(); },
          std::chrono::seconds(30)))
          << log();
    }
    const pid_t group = getpgid(script);
    ASSERT_GT(group, 0);
    ASSERT_EQ(kill(-group, SIGKILL), 0);
    ASSERT_TRUE(qmtest::wait_until([&] { return kill(script, 0) != 0; }, std::chrono::seconds(10)));
    app.end();
    // A held program the script started outside its group (the new window) outlives it: it
    // is let go (a writer's open releases a reader waiting in its open of the FIFO) rather
    // than killed by a number the system may have given to another process since.
    std::istringstream held(qmtest::read_file(dir_ / "windows.pid"));
    for (pid_t pid; held >> pid;) {
      ASSERT_TRUE(qmtest::wait_until(
          [&] {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
            return fd >= 0 || kill(pid, 0) != 0;
          },
          std::chrono::seconds(10)));
    }
    std::remove((dir_ / "windows.pid").c_str());
    EXPECT_EQ(installed_version(), c.changed ? "1.0.7" : "1.0.6");
    qm::update::update_state s;
    std::string stage;
    if (c.changed) {
      ASSERT_TRUE(qm::update::trusted_record(prefix_, &s, &stage));
      EXPECT_EQ(s.word, c.word);
      char why[1024];
      EXPECT_EQ(qm_update_hold(prefix_.c_str(), why, sizeof why), QM_UPDATE_INTERRUPTED);
      EXPECT_NE(std::string(why).find("was interrupted before it was checked"), std::string::npos)
          << why;
    } else {
      // Nothing was changed yet: no window waits for it.
      ASSERT_EQ(stages().size(), 1u);
      ASSERT_TRUE(qm::update::state_read(dir_ / ("opt/" + *stages().begin()), &s));
      EXPECT_EQ(s.word, c.word);
      EXPECT_FALSE(qm::update::trusted_record(prefix_, &s, &stage));
      EXPECT_EQ(qm_update_hold(prefix_.c_str(), nullptr, 0), QM_UPDATE_FREE);
    }

    char notes[4096];
    qm_update_sweep_report(prefix_.c_str(), base().c_str(), notes, sizeof notes);
    EXPECT_EQ(installed_version(), "1.0.6") << notes;
    EXPECT_EQ(std::string(notes), c.changed ? "An interrupted update of " + prefix_ +
                                                  " had not been checked: the previous "
                                                  "installation is back.\n"
                                            : std::string());
    EXPECT_TRUE(stages().empty());
    EXPECT_FALSE(fs::exists(w));
    EXPECT_EQ(qm_update_hold(prefix_.c_str(), nullptr, 0), QM_UPDATE_FREE);
    // Nothing is left to put right.
    qm_update_sweep_report(prefix_.c_str(), base().c_str(), notes, sizeof notes);
    EXPECT_STREQ(notes, "");
    EXPECT_EQ(installed_version(), "1.0.6");
  }
}

// A window of the installation started by hand while the script checks the new version: it
// waits for the update to end instead of taking the window's place, so the update is not
// rolled back, and once it is over it starts as the installed window, which finds the caller's
// new window up: the one window that runs is the new version's, from the installed place.
TEST_F(InteropUpdateInstall, WindowStartedByHandWaitsForTheUpdate) {
  qmtest::UpdateHook::limits(0, 0, 0, 1);
  // This installation's windows are the window's stand-in of tests/tools (an endpoint, a start
  // report, the wait while an update holds the installation), the old and the new version's
  // alike.
  fs::copy_file(qmtest::fake_window_program(), prefix_ + "/bin/quaymarten-gui",
                fs::copy_options::overwrite_existing);
  const std::string fake = qmtest::read_file(qmtest::fake_window_program());
  const qm_update_release r = publish(with("bin/quaymarten-gui", {fake, 0755}));
  const qmtest::Session app_session = qmtest::make_session(dir_ / "app", 0, 0);
  const std::string hold = app_session.home + "/fake-window.hold";
  ASSERT_EQ(mkfifo(hold.c_str(), 0600), 0);
  App app;
  install_in_app(r, &app, true, nullptr, app_session.env());
  ASSERT_EQ(app.status, 0) << app.message;
  const std::string w = work(app.pid);
  app.end();
  ASSERT_TRUE(qmtest::wait_until(
      [&] { return app_session.log().find("hold pid=") != std::string::npos; },
      std::chrono::seconds(30)))
      << log();
  ASSERT_EQ(installed_version(), "1.0.7");

  // By hand, in the same session (its own home), while the new window is held in its check.
  qmtest::Session by_hand = app_session;
  by_hand.home = dir_ / "by-hand";
  fs::create_directories(by_hand.home);
  qmtest::Process started({prefix_ + "/bin/quaymarten-gui"}, by_hand.env(), dir_ / "by-hand.log");
  ASSERT_TRUE(qmtest::wait_until(
      [&] {
        return qmtest::read_file(dir_ / "by-hand.log")
                   .find("an update of " + prefix_ + " by root is under way: the window starts "
                         "once that is over\n") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << qmtest::read_file(dir_ / "by-hand.log");
  EXPECT_EQ(by_hand.log(), "") << "it did not start";

  // The check goes on: the new window is up and stays, the update stands.
  qmtest::write_file(hold, "go\n");
  ASSERT_TRUE(qmtest::wait_until([&] { return script_done(w); }, std::chrono::seconds(30)))
      << log();
  EXPECT_NE(log().find(w.substr(w.rfind('/') + 1) + ": done"), std::string::npos) << log();
  EXPECT_EQ(log().find("reported"), std::string::npos) << log();
  EXPECT_EQ(installed_version(), "1.0.7");
  // It found the new window up and ended; that one window runs, from the installation.
  EXPECT_EQ(started.wait(std::chrono::seconds(30)), 0) << qmtest::read_file(dir_ / "by-hand.log");
  const auto windows = qmtest::processes_running(prefix_ + "/bin/quaymarten-gui");
  ASSERT_EQ(windows.size(), 1u);
  char exe[4096] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(windows[0].pid) + "/exe").c_str(), exe,
                     sizeof exe - 1),
            0);
  EXPECT_EQ(std::string(exe), prefix_ + "/bin/quaymarten-gui");
  kill(windows[0].pid, SIGTERM);
}

// Root's state folder below a folder another user may write (a HOME, XDG_STATE_HOME or
// QUAYMARTEN_STATE_DIR that `sudo -E` left): that user could rename the folder above the
// attempt and plant a record there for the script to run. The update works in root's own
// folder instead and says so; what the user plants is never run.
TEST_F(InteropUpdateInstall, StateFolderOthersMayChangeIsPassedOver) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty(), "root and setpriv");
  const std::string home = dir_ / "nobody";
  fs::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  qmtest::open_path(dir_.path(), home);
  const std::string untrusted = home + "/xs/quaymarten";
  const std::string own = dir_ / "root-own";
  qmtest::UpdateHook::own_base(own);
  const std::string ran = dir_ / "ran-as";
  App app;
  install_in_app(publish(good_files()), &app, /*window=*/false, nullptr, {}, untrusted);
  ASSERT_EQ(app.status, 0) << app.message;
  EXPECT_EQ(qmtest::read_file(dir_ / "notices"),
            "the update does not work in " + untrusted + " (" + home +
                ": a folder of user nobody); it uses " + own + " instead\n");
  // The user replaces the folder above where the attempt would be, and plants the helper the
  // script runs.
  const std::string planted = untrusted + "/updates/install-" + std::to_string(app.pid) + "-0";
  const qmtest::RunResult plant = qmtest::run(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh",
       "-c",
       "mv \"$1\" \"$1.old\" 2>/dev/null; mkdir -p \"$2\" && printf '#!/bin/sh\\nid > %s\\n' "
       "\"$3\" > \"$2/helper\" && chmod 755 \"$2/helper\"",
       "sh", untrusted, planted, ran});
  ASSERT_EQ(plant.status, 0) << plant.err;
  const std::string w = own + "/updates/install-" + std::to_string(app.pid) + "-0";
  app.end();
  ASSERT_TRUE(qmtest::wait_until([&] { return script_done(w); }, std::chrono::seconds(30)));
  EXPECT_EQ(installed_version(), "1.0.7");
  EXPECT_NE(qmtest::read_file(own + "/updates/apply.log").find("done"), std::string::npos);
  EXPECT_FALSE(fs::exists(ran)) << qmtest::read_file(ran);
}

// A package whose archive gives its files another owner and its folders write access for
// everyone: what is installed is the caller's, and no folder of it is open to other users.
TEST_F(InteropUpdateInstall, InstalledTreeIsTheCallersWhateverTheArchiveSays) {
  QM_REQUIRE(qmtest::is_root(), "root");
  const std::string name = "quaymarten_owned.deb";
  const std::string path = nginx_->root() + "/releases/" + name;
  std::string why;
  ASSERT_TRUE(qmtest::build_deb(
      dir_ / "build", "1.0.7", good_files(), signer_, path, {}, &why, [](const std::string& root) {
        for (const auto& e : fs::recursive_directory_iterator(root + "/opt")) {
          ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
          if (e.is_directory()) fs::permissions(e.path(), fs::perms::all);
        }
      }))
      << why;
  qm_update_release r;
  qmtest::sign_release(signer_, "linux", "1.0.7", nginx_->url("/releases/" + name), path, &r);
  install_until(r, "", std::chrono::seconds(30), /*window=*/false);
  ASSERT_EQ(installed_version(), "1.0.7") << log();
  for (const auto& e : fs::recursive_directory_iterator(prefix_)) {
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << e.path();
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << e.path();
    }
  }
}

}  // namespace
