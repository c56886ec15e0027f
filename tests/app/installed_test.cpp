// The installed layout, as a user gets it from `cmake --install`: the three programs in bin/,
// share/quaymarten/ beside them and the menu entry with its icon. The installed window, started
// the way a desktop menu starts it (no arguments) with a home, runtime folder and state folder
// of the test's own and no network but a loopback that is down, starts `quaymarten controller
// serve` from beside itself (after sweeping what an interrupted update left); the installed
// native host reaches that controller; and after the quit key no controller is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/owner_steps.h"
#include "common/support.h"
#include "common/xvfb.h"
#include "handoff/handoff.h"
#include "platform/login_item.h"
#include "platform/raii.h"
#include "update/internal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Installs this build into prefix; the output of cmake on failure.
std::string install(const std::string& prefix) {
  const std::string cmake = qmtest::which("cmake");
  if (cmake.empty()) return "no cmake";
  const qmtest::RunResult r = qmtest::run({cmake, "--install", QM_BINARY_DIR, "--prefix", prefix});
  return r.status == 0 ? std::string() : r.out + r.err;
}

// Value of key in a desktop entry's text, empty when absent.
std::string entry_value(const std::string& text, const std::string& key) {
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  const size_t start = at + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

std::string frame_of(const std::string& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string out(4, '\0');
  memcpy(out.data(), &n, 4);  // native byte order
  return out + body;
}

TEST(InteropInstalledLayout, ProgramsResourcesAndMenuEntry) {
  qmtest::TempDir dir;
  // A prefix the menu entry's Exec must quote and escape.
  const std::string prefix = dir / "my apps 100%/quaymarten";
  ASSERT_EQ(install(prefix), "");
  EXPECT_EQ(qmtest::dir_entries(prefix + "/bin"),
            (std::set<std::string>{"quaymarten", "quaymarten-gui", "quaymarten-native-host"}));
  for (const char* program : {"quaymarten", "quaymarten-gui", "quaymarten-native-host"})
    EXPECT_EQ(access((prefix + "/bin/" + program).c_str(), X_OK), 0) << program;
  EXPECT_TRUE(fs::is_regular_file(prefix + "/share/quaymarten/quaymarten-logo.png"));

  const std::string entry = qmtest::read_file(prefix + "/share/applications/quaymarten.desktop");
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
  EXPECT_EQ(entry_value(entry, "Type"), "Application");
  EXPECT_EQ(qm_login_item_parse_exec(entry_value(entry, "Exec")), prefix + "/bin/quaymarten-gui");
  const std::string icon = entry_value(entry, "Icon");
  EXPECT_EQ(icon, prefix + "/share/icons/hicolor/72x72/apps/quaymarten.png");
  EXPECT_TRUE(fs::is_regular_file(icon));
  EXPECT_EQ(entry_value(entry, "X-GNOME-Autostart-enabled"), "") << "not a login item";
  // The login item's entry for the same program is the menu entry and its autostart key.
  EXPECT_EQ(qm_desktop_entry((prefix + "/bin/quaymarten-gui").c_str(), true),
            entry + "X-GNOME-Autostart-enabled=true\n");
}

// The installed program's --render over pictures that are there: each new picture keeps the
// mode of the one it replaces, and as root its owner and group too (a picture of another user
// stays theirs); a new picture gets the usual mode for a new file.
TEST(InteropInstalledLayout, RenderKeepsTheModeAndOwnerOfThePictureItReplaces) {
  qmtest::TempDir dir;
  const std::string prefix = dir / "opt/quaymarten";
  ASSERT_EQ(install(prefix), "");
  const passwd* nobody = getpwnam("nobody");
  const mode_t mask = umask(022);
  umask(mask);
  struct Case {
    const char* name;
    int mode;  // -1: no picture there yet
    bool theirs;
  } cases[] = {{"private.png", 0600, false},
               {"group.png", 0660, false},
               {"read-only.png", 0444, false},
               {"theirs.png", 0640, true},
               {"new.png", -1, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = dir / k.name;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (k.mode >= 0) qmtest::write_file(path, "an older picture", k.mode);
    if (k.theirs) {
      if (geteuid() != 0 || !nobody) continue;  // only root gives a file to another user
      ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      uid = nobody->pw_uid;
      gid = nobody->pw_gid;
    }
    const qmtest::RunResult r = qmtest::run({prefix + "/bin/quaymarten-gui", "--render", path}, {},
                                            {{"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" png=" + path + "\n"), std::string::npos) << r.out;
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, k.mode >= 0 ? mode_t(k.mode) : (0666 & ~mask));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(qmtest::read_file(path).substr(1, 3), "PNG");
  }
  EXPECT_EQ(qmtest::dir_entries(dir.path()),
            (std::set<std::string>{"opt", "private.png", "group.png", "read-only.png",
                                   "theirs.png", "new.png"}))
      << "no temporary file is left";
}

// The installed program's --render as root into a shared sticky folder and a folder of another
// user's, where that user (nobody) planted links: a link is followed only where the kernel would
// follow it there (root's own, or one of the folder's owner), and nothing is made through a
// dangling link of theirs, so no root file is replaced and none is created where they point.
// Their own link in their own folder leads root to no file of root's either.
TEST(InteropInstalledLayout, RenderFollowsOnlyLinksTheKernelWouldFollowInASharedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links";
  qmtest::TempDir dir;
  const std::string prefix = dir / "opt/quaymarten";
  ASSERT_EQ(install(prefix), "");
  constexpr uid_t kNobody = 65534;
  using qmtest::link_of;
  fs::create_directory(dir / "shared");
  chmod((dir / "shared").c_str(), 01777);
  fs::create_directory(dir / "theirs");
  ASSERT_EQ(chown((dir / "theirs").c_str(), kNobody, kNobody), 0);
  qmtest::write_file(dir / "secret", "root only", 0600);
  qmtest::write_file(dir / "passwd", "root:x:0:0::/root:/bin/sh\n", 0644);
  qmtest::write_file(dir / "mine.png", "an older picture", 0640);
  qmtest::write_file(dir / "theirs/pic.png", "their picture", 0644);
  ASSERT_EQ(chown((dir / "theirs/pic.png").c_str(), kNobody, kNobody), 0);
  link_of(dir / "secret", dir / "shared/secret.png", kNobody);
  link_of(dir / "made-by-root.png", dir / "shared/dangling.png", kNobody);
  link_of(dir / "passwd", dir / "shared/passwd.png", kNobody);
  link_of(dir / "mine.png", dir / "shared/mine.png", 0);
  link_of(dir / "theirs/pic.png", dir / "theirs/link.png", kNobody);
  link_of(dir / "made-by-root.png", dir / "theirs/dangling.png", kNobody);
  link_of(dir / "secret", dir / "theirs/own2root.png", kNobody);
  const struct {
    const char* path;      // what --render is given
    const char* why;       // null: written
    const char* written;   // the file that then holds the picture
  } cases[] = {
      {"shared/secret.png", "a symbolic link of user nobody in a folder of user root", nullptr},
      {"shared/dangling.png", "not followed", nullptr},
      {"shared/passwd.png", "not followed", nullptr},
      {"theirs/dangling.png", "leads nowhere; nothing is made through it", nullptr},
      {"theirs/own2root.png", "a symbolic link of user nobody that leads to a file of user root",
       nullptr},
      {"shared/mine.png", nullptr, "mine.png"},        // root's own link
      {"theirs/link.png", nullptr, "theirs/pic.png"},  // the folder's owner's link
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const qmtest::RunResult r =
        qmtest::run({prefix + "/bin/quaymarten-gui", "--render", dir / c.path}, {},
                    {{"ASAN_OPTIONS", "detect_leaks=0"}});
    if (c.why) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st{};
    ASSERT_EQ(lstat((dir / c.path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    EXPECT_EQ(qmtest::read_file(dir / c.written).substr(1, 3), "PNG");
  }
  EXPECT_TRUE(qmtest::read_file(dir / "secret") == "root only") << "root's file was replaced";
  EXPECT_TRUE(qmtest::read_file(dir / "passwd") == "root:x:0:0::/root:/bin/sh\n")
      << "root's file was replaced";
  EXPECT_FALSE(fs::exists(dir / "made-by-root.png"));
  struct stat st{};
  ASSERT_EQ(stat((dir / "theirs/pic.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody) << "their picture stays theirs";
  EXPECT_EQ(qmtest::dir_entries(dir / "shared"),
            (std::set<std::string>{"secret.png", "dangling.png", "passwd.png", "mine.png"}))
      << "no temporary file is left";
  EXPECT_EQ(qmtest::dir_entries(dir / "theirs"),
            (std::set<std::string>{"pic.png", "link.png", "dangling.png", "own2root.png"}));
}

class InteropInstalledWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qmtest::have_x_tools()) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    QM_REQUIRE(!qmtest::which("unshare").empty(), "unshare");
    prefix_ = dir_ / "opt/quaymarten";
    ASSERT_EQ(install(prefix_), "");
    x_ = std::make_unique<qmtest::Xvfb>(1280, 800);
    ASSERT_TRUE(x_->ok());
    for (const char* d : {"home/Downloads", "run", "state"}) fs::create_directories(dir_ / d);
    chmod((dir_ / "run").c_str(), 0700);
    // No update check at start: the feed is not reachable from here.
    qmtest::write_file(dir_ / "state/settings.txt", "check_at_launch=0\n");
  }
  void TearDown() override {
    // Whatever a failed run left behind, stopped by its pid.
    for (const char* program : {"quaymarten-gui", "quaymarten"})
      for (const auto& p : qmtest::processes_running(prefix_ + "/bin/" + program))
        kill(p.pid, SIGKILL);
  }
  std::map<std::string, std::string> env() const {
    return x_->env({{"HOME", dir_ / "home"},
                    {"XDG_RUNTIME_DIR", dir_ / "run"},
                    {"XDG_CONFIG_HOME", dir_ / "home/.config"},
                    {"QUAYMARTEN_STATE_DIR", dir_ / "state"},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus")},
                    {"ASAN_OPTIONS", "detect_leaks=0"}});
  }

  // Root's installed window for at most a minute, with no network, in English: its home and
  // its config and state folders as given, the rest this fixture's.
  qmtest::Process root_window(const std::string& home, const std::string& config,
                              const std::string& state, const std::string& log) const {
    return qmtest::Process({qmtest::which("unshare"), "--net", "--",
                            prefix_ + "/bin/quaymarten-gui", "--smoke", "60"},
                           x_->env({{"HOME", home},
                                    {"XDG_CONFIG_HOME", config},
                                    {"XDG_STATE_HOME", state},
                                    {"QUAYMARTEN_STATE_DIR", ""},
                                    {"XDG_RUNTIME_DIR", dir_ / "run"},
                                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus")},
                                    {"LANGUAGE", "en"},
                                    {"ASAN_OPTIONS", "detect_leaks=0"}}),
                           log);
  }

  qmtest::TempDir dir_;
  std::string prefix_;
  std::unique_ptr<qmtest::Xvfb> x_;
};

TEST_F(InteropInstalledWindow, StartsItsControllerThatTheHostReachesAndQuitStopsIt) {
  // An update stopped half-way (a logout) left its stage beside the installation, its record
  // saying that nothing was changed, and its attempt folder: the window's start sweeps both.
  const std::string stage = dir_ / "opt/.quaymarten-update.Zz9Yy8";
  const std::string attempt = dir_ / "state/updates/install-999999999-0";
  fs::create_directories(stage + "/quaymarten/bin");
  {
    qm::unique_fd stage_fd(open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    qm::update::update_state s;
    s.mode = "swap";
    s.prefix = prefix_;
    s.uid = geteuid();
    s.holders.push_back(qm::update::holder{999999999, 1});
    s.word = qm::update::kWordUnchanged;
    ASSERT_TRUE(stage_fd && qm::update::state_write(stage_fd.get(), &s));
  }
  fs::create_directories(attempt);
  qmtest::write_file(attempt + "/artifact.deb", "left");
  const std::string unshare = qmtest::which("unshare");
  std::vector<std::string> argv = {unshare, "--net", "--", prefix_ + "/bin/quaymarten-gui"};
  if (geteuid() != 0) argv.insert(argv.begin() + 1, {"--user", "--map-root-user"});
  qmtest::Process gui(argv, env(), dir_ / "gui.log");
  const std::string win = x_->wait_window("Quaymarten", 60);
  ASSERT_FALSE(win.empty()) << x_->missing_window_report(prefix_ + "/bin/quaymarten-gui",
                                                         dir_ / "gui.log");
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_FALSE(fs::exists(attempt));

  // The controller: the installed quaymarten beside the window, its child, serving Downloads.
  const std::string socket = dir_ / "run/quaymarten/controller.sock";
  std::vector<qmtest::RunningProcess> controllers;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < end && (controllers.empty() || !fs::exists(socket));
       std::this_thread::sleep_for(50ms))
    controllers = qmtest::processes_running(prefix_ + "/bin/quaymarten");
  ASSERT_EQ(controllers.size(), 1u);
  const pid_t controller = controllers[0].pid;
  EXPECT_EQ(controllers[0].parent, gui.pid());
  std::string args = qmtest::read_file("/proc/" + std::to_string(controller) + "/cmdline");
  std::replace(args.begin(), args.end(), '\0', ' ');
  EXPECT_EQ(args, prefix_ + "/bin/quaymarten controller serve --destination " +
                      fs::canonical(dir_ / "home/Downloads").string() + " ");
  ASSERT_TRUE(fs::exists(socket));

  // The installed host, as a browser starts it, lists the controller's jobs.
  const qmtest::RunResult host =
      qmtest::run({prefix_ + "/bin/quaymarten-native-host",
                   "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
                  frame_of(R"({"v":1,"id":"j","type":"jobs"})"), env());
  EXPECT_EQ(host.status, 0) << host.err;
  EXPECT_EQ(host.out,
            frame_of(R"({"v":1,"id":"j","ok":true,"type":"jobs","accepted":true,"jobs":[]})"));

  EXPECT_TRUE(x_->key(win, "ctrl+q"));
  EXPECT_EQ(gui.wait(15s), 0) << qmtest::read_file(dir_ / "gui.log");
  EXPECT_TRUE(qmtest::processes_running(prefix_ + "/bin/quaymarten").empty())
      << "a controller is left";
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(controller))) << "not reaped";
}

// Without QUAYMARTEN_STATE_DIR the window keeps the user's files in ~/.config/quaymarten and its
// records in ~/.local/state/quaymarten; a new home gets no ~/Library. A home in which an earlier
// version kept ~/Library/Application Support/Quaymarten has it carried over by whichever of the
// installed programs starts first, here the window and the command-line tool at once.
TEST_F(InteropInstalledWindow, KeepsItsFilesInTheXdgFoldersAndCarriesAnEarlierFolderOver) {
  const std::string unshare = qmtest::which("unshare");
  auto env_of = [&](const std::string& home) {
    return x_->env({{"HOME", home},
                    {"QUAYMARTEN_STATE_DIR", ""},
                    {"XDG_CONFIG_HOME", ""},
                    {"XDG_STATE_HOME", ""},
                    {"XDG_RUNTIME_DIR", dir_ / "run"},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus")},
                    {"ASAN_OPTIONS", "detect_leaks=0"}});
  };
  // A smoke run with no network at all: the update check at launch reaches nothing.
  auto smoke = [&](const std::string& home, const std::string& log) {
    std::vector<std::string> argv = {unshare, "--net", "--", prefix_ + "/bin/quaymarten-gui",
                                     "--smoke", "2"};
    if (geteuid() != 0) argv.insert(argv.begin() + 1, {"--user", "--map-root-user"});
    return qmtest::Process(argv, env_of(home), log);
  };

  const std::string fresh = dir_ / "fresh";
  fs::create_directories(fresh);
  qmtest::Process first = smoke(fresh, dir_ / "fresh.log");
  ASSERT_EQ(first.wait(60s), 0) << qmtest::read_file(dir_ / "fresh.log");
  EXPECT_FALSE(fs::exists(fresh + "/Library"));
  EXPECT_TRUE(fs::is_directory(fresh + "/.config/quaymarten"));
  EXPECT_TRUE(fs::is_directory(fresh + "/.local/state/quaymarten"));

  const std::string home = dir_ / "earlier";
  const std::string old = home + "/Library/Application Support/Quaymarten";
  const std::string journal = "uploads/00112233445566778899aabb.journal";
  fs::create_directories(old + "/uploads");
  qmtest::write_file(old + "/settings.txt", "language=de\ncheck_at_launch=0\n", 0600);
  qmtest::write_file(old + "/" + journal, "QMS3MI1 journal\n", 0600);
  qmtest::Process window = smoke(home, dir_ / "window.log");
  qmtest::Process tool({prefix_ + "/bin/quaymarten", "version"}, env_of(home), dir_ / "tool.log");
  EXPECT_EQ(tool.wait(60s), 0) << qmtest::read_file(dir_ / "tool.log");
  EXPECT_EQ(window.wait(60s), 0) << qmtest::read_file(dir_ / "window.log");
  EXPECT_EQ(qmtest::read_file(dir_ / "tool.log"), "Quaymarten " QM_VERSION " CLI0\n")
      << "nothing was left behind to report";
  EXPECT_EQ(qmtest::read_file(dir_ / "window.log").find("left in place"), std::string::npos);
  EXPECT_FALSE(fs::exists(home + "/Library"));
  EXPECT_EQ(qmtest::read_file(home + "/.config/quaymarten/settings.txt").find("language=de\n"),
            0u);
  EXPECT_EQ(qmtest::read_file(home + "/.local/state/quaymarten/" + journal), "QMS3MI1 journal\n");
}

// Root's installed window, started with the HOME of another user (nobody), as sudo -E leaves
// it, says that it uses its own home instead. Its config folder is in places that user could
// prepare: a shared sticky folder where they planted settings.txt as a link to a root-only
// file, or a folder of theirs holding their own settings.txt. Opening the settings tab and
// changing a setting on purpose replaces neither file (nor makes the link a file), and standard
// error says why. Root's own link into its dotfiles is read and saved through as before.
TEST_F(InteropInstalledWindow, RootNeverSavesItsSettingsThroughAnotherUsersLinkOrFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links";
  constexpr uid_t kNobody = 65534;
  qmtest::write_file(dir_ / "secret", "root only\n", 0600);
  fs::create_directories(dir_ / "dots");
  const std::string dots = dir_ / "dots/settings.txt";
  qmtest::write_file(dots, "check_at_launch=0\n", 0600);
  const std::string their_home = dir_ / "their-home";
  fs::create_directories(their_home);
  ASSERT_EQ(chown(their_home.c_str(), kNobody, kNobody), 0);
  auto owned = [](const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
    if (mode) {
      ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
  };
  enum class Planted { their_link, their_folder, own_link };
  struct Case {
    Planted planted;
    const char* why;  // on standard error; null: saved
  } cases[] = {
      {Planted::their_link,
       "settings.txt: a symbolic link of user nobody in a folder of user root: not followed"},
      {Planted::their_folder, "quaymarten: a folder of user nobody, not of user root"},
      {Planted::own_link, nullptr},
  };
  for (const Case& c : cases) {
    const std::string n = std::to_string(static_cast<int>(c.planted));
    SCOPED_TRACE(n);
    const std::string cfg = dir_ / ("cfg" + n), folder = cfg + "/quaymarten";
    const std::string path = folder + "/settings.txt", log = dir_ / ("gui" + n + ".log");
    fs::create_directories(folder);
    std::string victim;  // the file that must stay as it is
    switch (c.planted) {
      case Planted::their_link:
        owned(folder, 0, 01777);
        ASSERT_EQ(symlink((dir_ / "secret").c_str(), path.c_str()), 0);
        owned(path, kNobody, 0);
        victim = dir_ / "secret";
        break;
      case Planted::their_folder:
        qmtest::write_file(path, "# my notes\ncheck_at_launch=0\n", 0644);
        owned(path, kNobody, 0);
        owned(folder, kNobody, 0755);
        victim = path;
        break;
      case Planted::own_link: ASSERT_EQ(symlink(dots.c_str(), path.c_str()), 0); break;
    }
    struct stat before{};
    if (!victim.empty()) {
      ASSERT_EQ(stat(victim.c_str(), &before), 0);
    }
    const std::string text = victim.empty() ? "" : qmtest::read_file(victim);

    qmtest::Process gui = root_window(their_home, cfg, dir_ / "state", log);
    const std::string win = x_->wait_window("Quaymarten", 60);
    ASSERT_FALSE(win.empty()) << x_->missing_window_report(prefix_ + "/bin/quaymarten-gui", log);
    EXPECT_TRUE(x_->key(win, "ctrl+7"));  // the settings tab, which looks at the login item
    std::this_thread::sleep_for(700ms);
    // START IN FULL SCREEN, the sixth row: switched on purpose, which saves at once. (The
    // window is centred at its own size: frame pixels are window pixels.)
    x_->xdotool({"mousemove", "--window", win, "800", std::to_string(156 + 58 * 5 + 20), "click",
                 "1"});
    std::this_thread::sleep_for(500ms);
    x_->screenshot(qmtest::gui_artifacts() + "/root_settings_" + n + ".png");
    EXPECT_TRUE(x_->key(win, "ctrl+q"));  // after the keys before it: the save has been tried
    EXPECT_EQ(gui.wait(30s), 0) << qmtest::read_file(log);
    EXPECT_NE(qmtest::read_file(log).find("quaymarten-gui: HOME=" + their_home +
                                          " is not used by root"),
              std::string::npos)
        << qmtest::read_file(log);
    EXPECT_FALSE(fs::exists(their_home + "/.config")) << "nothing made in their home";
    if (!c.why) {
      EXPECT_NE(qmtest::read_file(dots).find("\nstart_fullscreen=0\n"), std::string::npos)
          << qmtest::read_file(dots);
      EXPECT_TRUE(fs::is_symlink(path));
      continue;
    }
    EXPECT_NE(qmtest::read_file(log).find(c.why), std::string::npos) << qmtest::read_file(log);
    struct stat after{};
    ASSERT_EQ(stat(victim.c_str(), &after), 0);
    EXPECT_EQ(qmtest::read_file(victim), text);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(fs::is_symlink(path), c.planted == Planted::their_link) << "still a link";
  }
}

// Root's installed window started with XDG_CONFIG_HOME=A/sub/.., where sub is A's link to a
// folder of root's standing for /etc/xdg/autostart: the note says the folder is passed over,
// and switching START AT LOGIN and a setting on purpose writes the autostart entry and
// settings.txt into root's own config folder, nothing where ".." after the link leads.
TEST_F(InteropInstalledWindow, RootsWindowWritesNothingWhereDotDotAfterAUsersLinkLeads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links";
  qmtest::OwnerSteps steps(dir_ / "steps");
  const std::string home = dir_ / "roothome", dotdot = steps.user() + "/sub/..";
  const std::string log = dir_ / "gui.log";
  fs::create_directories(home);
  ASSERT_EQ(chmod(home.c_str(), 0700), 0);
  qmtest::Process gui = root_window(home, dotdot, "", log);
  const std::string win = x_->wait_window("Quaymarten", 60);
  ASSERT_FALSE(win.empty()) << x_->missing_window_report(prefix_ + "/bin/quaymarten-gui", log);
  EXPECT_TRUE(x_->key(win, "ctrl+7"));  // the settings tab
  std::this_thread::sleep_for(700ms);
  // START AT LOGIN (the fourth row), then START IN FULL SCREEN (the sixth).
  for (int row : {3, 5}) {
    x_->xdotool({"mousemove", "--window", win, "800", std::to_string(156 + 58 * row + 20),
                 "click", "1"});
    std::this_thread::sleep_for(500ms);
  }
  x_->screenshot(qmtest::gui_artifacts() + "/root_dotdot_settings.png");
  EXPECT_TRUE(x_->key(win, "ctrl+q"));
  EXPECT_EQ(gui.wait(30s), 0) << qmtest::read_file(log);
  const std::string text = qmtest::read_file(log);
  EXPECT_NE(text.find("quaymarten-gui: XDG_CONFIG_HOME=" + dotdot + " is not used by root (" +
                      steps.user() + "/sub: a symbolic link of user nobody that leads to a "
                                     "folder of user root"),
            std::string::npos)
      << text;
  EXPECT_NE(qmtest::read_file(home + "/.config/autostart/quaymarten.desktop").find("Exec="),
            std::string::npos);
  EXPECT_NE(qmtest::read_file(home + "/.config/quaymarten/settings.txt").find("start_fullscreen="),
            std::string::npos);
  EXPECT_TRUE(steps.untouched());
}

}  // namespace

// Windows of two installations (this build's tree and the installed copy) run at once for one
// user: each is a window of its own, one controller serves the browser, and when the window whose
// child serves quits, the other window starts its own: the browser is served while any runs.
TEST_F(InteropInstalledWindow, BrowserIsServedWhileAnyWindowRuns) {
  const std::string unshare = qmtest::which("unshare");
  auto offline = [&](const std::string& program) {
    std::vector<std::string> argv = {unshare, "--net", "--", program};
    if (geteuid() != 0) argv.insert(argv.begin() + 1, {"--user", "--map-root-user"});
    return argv;
  };
  auto served = [&] {
    char reply[4096];
    return qm_handoff_request((dir_ / "run/quaymarten").c_str(), QM_HANDOFF_JOBS_LIST, "-", 1,
                              2000, reply, sizeof reply) &&
           std::string(reply).rfind("ok", 0) == 0;
  };
  auto window_of = [&](pid_t pid) {
    std::string id;
    qmtest::wait_until(
        [&] {
          id = x_->xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)});
          return !id.empty();
        },
        60s);
    return id.substr(0, id.find('\n'));
  };
  const std::string mine = prefix_ + "/bin/quaymarten-gui";
  qmtest::Process installed(offline(mine), env(), dir_ / "installed.log");
  const std::string installed_win = window_of(installed.pid());
  ASSERT_FALSE(installed_win.empty())
      << x_->missing_window_report(mine, dir_ / "installed.log");
  ASSERT_TRUE(qmtest::wait_until(served, 20s)) << qmtest::read_file(dir_ / "installed.log");

  qmtest::Process tree(offline(QM_GUI_PROGRAM), env(), dir_ / "tree.log");
  const std::string tree_win = window_of(tree.pid());
  ASSERT_FALSE(tree_win.empty()) << x_->missing_window_report(QM_GUI_PROGRAM, dir_ / "tree.log");
  EXPECT_NE(tree_win, installed_win) << "another installation is another window";
  EXPECT_TRUE(qmtest::wait_until(
      [&] { return qmtest::read_file(dir_ / "tree.log").find("controller exited with status 5") !=
                   std::string::npos; },
      20s))
      << "the installed window's controller serves; the other's child stood aside";

  EXPECT_TRUE(x_->key(installed_win, "ctrl+q"));
  EXPECT_EQ(installed.wait(15s), 0);
  ASSERT_TRUE(qmtest::wait_until(served, 20s)) << qmtest::read_file(dir_ / "tree.log");
  // Other tests may run this build's quaymarten too: the one wanted is the window's child.
  int children = 0;
  for (const auto& p : qmtest::processes_running(std::string(QM_BINARY_DIR) + "/bin/quaymarten"))
    children += p.parent == tree.pid();
  EXPECT_EQ(children, 1) << "the remaining window's own controller serves";

  EXPECT_TRUE(x_->key(tree_win, "ctrl+q"));
  EXPECT_EQ(tree.wait(15s), 0);
  EXPECT_FALSE(served());
}
