#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/support.h"
#include "platform/paths.h"
#include "platform/raii.h"
#include "platform/state_carry.h"

namespace {

// Sets or clears (null) one variable for the scope, putting the old value back after.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(PlatformPaths, ConfigAndStateFolderRules) {
  struct Case {
    const char* state;  // QUAYMARTEN_STATE_DIR
    const char* home;
    const char* xdg;  // XDG_CONFIG_HOME and XDG_STATE_HOME alike
    size_t size;
    bool ok;
    const char* config_want;
    const char* state_want;
  };
  const Case cases[] = {
      {"/s/state", "/home/u", "/x", 64, true, "/s/state", "/s/state"},  // the variable wins
      {"", "/home/u", nullptr, 64, true, "/home/u/.config/quaymarten",
       "/home/u/.local/state/quaymarten"},
      {nullptr, "/home/u", "", 64, true, "/home/u/.config/quaymarten",
       "/home/u/.local/state/quaymarten"},
      {nullptr, "/home/u", "/x", 64, true, "/x/quaymarten", "/x/quaymarten"},
      {nullptr, "/home/u", "x/rel", 64, true, "/home/u/.config/quaymarten",
       "/home/u/.local/state/quaymarten"},  // a relative XDG folder does not count
      {"s/rel", "/home/u", "/x", 64, true, "/x/quaymarten", "/x/quaymarten"},  // nor this one
      {nullptr, nullptr, "/x", 64, true, "/x/quaymarten", "/x/quaymarten"},
      {nullptr, "", nullptr, 64, false, "", ""},  // no home, no folder
      {nullptr, nullptr, nullptr, 64, false, "", ""},
      {"/s/state", nullptr, nullptr, 9, true, "/s/state", "/s/state"},
      {"/s/state", nullptr, nullptr, 8, false, "", ""},  // does not fit: nothing half written
      {nullptr, nullptr, "/x", 13, false, "", ""},
  };
  for (const Case& c : cases) {
    EnvGuard s("QUAYMARTEN_STATE_DIR", c.state), h("HOME", c.home),
        xc("XDG_CONFIG_HOME", c.xdg), xs("XDG_STATE_HOME", c.xdg);
    const std::string name = std::string(c.state ? c.state : "(unset)") + " " +
                             (c.home ? c.home : "(no home)") + " " + (c.xdg ? c.xdg : "(no xdg)");
    char out[64];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(qm_platform_config_dir(out, c.size), c.ok) << name;
    EXPECT_STREQ(out, c.config_want) << name;
    memset(out, 'x', sizeof out);
    EXPECT_EQ(qm_platform_state_dir(out, c.size), c.ok) << name;
    EXPECT_STREQ(out, c.state_want) << name;
  }
  EXPECT_FALSE(qm_platform_state_dir(nullptr, 10));
  EXPECT_FALSE(qm_platform_config_dir(nullptr, 10));
}

namespace fs = std::filesystem;

// A command about to write into the state folder makes it, or says which folder is in the way.
TEST(PlatformPaths, StateFolderMadeOrWhatStandsInTheWayNamed) {
  qmtest::TempDir dir;
  const std::string file = dir / "file";
  qmtest::write_file(file, "not a folder\n");
  struct Case {
    const char* what;
    std::string state, xdg, home;  // "" leaves the variable unset
    bool made;
    std::string want;  // the folder made, or the reason given
  } const cases[] = {
      {"made", "", dir / "xdg", "", true, dir / "xdg/quaymarten"},
      {"made with the folders above", dir / "a/b", "", "", true, dir / "a/b"},
      {"a file as XDG_STATE_HOME", "", file, "/home/u", false, file + ": not a folder"},
      {"a file above QUAYMARTEN_STATE_DIR", file + "/sub/state", "", "", false,
       file + ": not a folder"},
      {"none at all", "", "", "", false,
       "no state folder: neither QUAYMARTEN_STATE_DIR, XDG_STATE_HOME nor HOME names one"},
  };
  for (const Case& c : cases) {
    auto var = [](const std::string& v) { return v.empty() ? nullptr : v.c_str(); };
    EnvGuard s("QUAYMARTEN_STATE_DIR", var(c.state)), x("XDG_STATE_HOME", var(c.xdg)),
        h("HOME", var(c.home));
    char out[4096];
    std::string why;
    const bool made = qm_platform_state_dir_made(out, sizeof out, &why);
    EXPECT_EQ(made, c.made) << c.what;
    EXPECT_EQ(made ? std::string(out) : why, c.want) << c.what;
    if (made) { EXPECT_TRUE(fs::is_directory(c.want)) << c.what; }
  }
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// A home holding the folder an earlier version kept, with no XDG variables and no
// QUAYMARTEN_STATE_DIR: the config and state folders are the ones under the home.
class PlatformStateCarry : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(old_); }
  std::string config(const std::string& name) const {
    return home_ + "/.config/quaymarten/" + name;
  }
  std::string state(const std::string& name) const {
    return home_ + "/.local/state/quaymarten/" + name;
  }
  std::string old(const std::string& name) const { return old_ + "/" + name; }

  qmtest::TempDir dir_;
  const std::string home_ = dir_ / "home";
  const std::string old_ = home_ + "/Library/Application Support/Quaymarten";
  EnvGuard h_{"HOME", home_.c_str()}, s_{"QUAYMARTEN_STATE_DIR", nullptr},
      xc_{"XDG_CONFIG_HOME", nullptr}, xs_{"XDG_STATE_HOME", nullptr};
};

TEST_F(PlatformStateCarry, TheUsersFilesAndRecordsMoveOnceWithTheirModes) {
  qmtest::write_file(old("settings.txt"), "language=de\n", 0640);
  qmtest::write_file(old("blocklist.txt"), "# quaymarten blocklist v1\n", 0600);
  ASSERT_EQ(symlink("../../../elsewhere/upload.txt", old("upload.txt").c_str()), 0);
  ASSERT_EQ(mkdir(old("uploads").c_str(), 0700), 0);
  qmtest::write_file(old("uploads/00112233445566778899aabb.journal"), "QMS3MI1 x\n", 0600);
  fs::create_directories(old("updates/install-7-0"));
  qmtest::write_file(old("updates/install-7-0/apply.log"), "swapped\n", 0600);
  qmtest::write_file(old("download-stage.txt"), "/tmp/d/.qm-stage-0\n", 0600);

  EXPECT_EQ(joined(qm_platform_carry_over_state()), "");
  EXPECT_EQ(qmtest::read_file(config("settings.txt")), "language=de\n");
  EXPECT_EQ(mode_of(config("settings.txt")), 0640u);
  EXPECT_EQ(mode_of(config("blocklist.txt")), 0600u);
  // The link itself moved, pointing where it pointed, never followed.
  EXPECT_TRUE(fs::is_symlink(config("upload.txt")));
  EXPECT_EQ(fs::read_symlink(config("upload.txt")), "../../../elsewhere/upload.txt");
  EXPECT_EQ(mode_of(state("uploads")), 0700u);
  EXPECT_EQ(qmtest::read_file(state("uploads/00112233445566778899aabb.journal")), "QMS3MI1 x\n");
  EXPECT_EQ(qmtest::read_file(state("updates/install-7-0/apply.log")), "swapped\n");
  EXPECT_EQ(qmtest::read_file(state("download-stage.txt")), "/tmp/d/.qm-stage-0\n");
  EXPECT_EQ(qmtest::dir_entries(home_ + "/.config/quaymarten"),
            (std::set<std::string>{"settings.txt", "blocklist.txt", "upload.txt"}));
  EXPECT_FALSE(fs::exists(home_ + "/Library")) << "emptied, so gone with the folders above it";

  // Once only: a later start finds nothing to carry and changes nothing.
  EXPECT_EQ(joined(qm_platform_carry_over_state()), "");
  EXPECT_EQ(qmtest::read_file(config("settings.txt")), "language=de\n");
  EXPECT_FALSE(fs::exists(home_ + "/Library"));
}

TEST_F(PlatformStateCarry, ATakenNameOrAnotherUsersFileStaysAndIsReported) {
  fs::create_directories(home_ + "/.config/quaymarten");
  qmtest::write_file(config("settings.txt"), "mine\n");
  qmtest::write_file(old("settings.txt"), "earlier\n");
  qmtest::write_file(old("upload.txt"), "endpoint=https://s3.example\n", 0600);
  const bool root = geteuid() == 0;
  if (root) {
    qmtest::write_file(old("blocklist.txt"), "planted\n");
    ASSERT_EQ(lchown(old("blocklist.txt").c_str(), 65534, 65534), 0);
  }
  const std::string left = joined(qm_platform_carry_over_state());
  std::string want = old("settings.txt") + ": " + config("settings.txt") +
                     " exists already; left in place\n";
  if (root) want = old("blocklist.txt") + ": not the user's own; left in place\n" + want;
  // Entries come in directory order: compare as sets of lines.
  auto lines = [](const std::string& t) {
    std::set<std::string> out;
    for (size_t at = 0, nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1)
      out.insert(t.substr(at, nl - at));
    return out;
  };
  EXPECT_EQ(lines(left), lines(want));
  EXPECT_EQ(qmtest::read_file(config("settings.txt")), "mine\n");
  EXPECT_EQ(qmtest::read_file(old("settings.txt")), "earlier\n");
  EXPECT_EQ(qmtest::read_file(config("upload.txt")), "endpoint=https://s3.example\n");
  EXPECT_EQ(fs::exists(old("blocklist.txt")), root);
  EXPECT_FALSE(fs::exists(config("blocklist.txt")));
}

TEST_F(PlatformStateCarry, AFolderThatIsNotTheUsersOwnStaysWhole) {
  // A link where the folder was: neither it nor what it leads to is touched.
  const std::string elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  qmtest::write_file(elsewhere + "/settings.txt", "x\n");
  fs::remove(old_);
  ASSERT_EQ(symlink(elsewhere.c_str(), old_.c_str()), 0);
  EXPECT_EQ(joined(qm_platform_carry_over_state()), old_ + ": not a folder; left in place\n");
  EXPECT_TRUE(fs::exists(elsewhere + "/settings.txt"));
  EXPECT_FALSE(fs::exists(home_ + "/.config"));

  // QUAYMARTEN_STATE_DIR names the one folder in use: nothing is carried anywhere.
  fs::remove(old_);
  fs::create_directories(old_);
  qmtest::write_file(old("settings.txt"), "x\n");
  {
    EnvGuard over("QUAYMARTEN_STATE_DIR", (dir_ / "state").c_str());
    EXPECT_EQ(joined(qm_platform_carry_over_state()), "");
    EXPECT_TRUE(fs::exists(old("settings.txt")));
    EXPECT_FALSE(fs::exists(dir_ / "state"));
  }

  if (geteuid() != 0) return;  // only root can give the folder away
  ASSERT_EQ(chown(old_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(joined(qm_platform_carry_over_state()),
            old_ + ": not the user's own folder; left in place\n");
  EXPECT_TRUE(fs::exists(old("settings.txt")));
}

// Root started with another user's HOME (sudo -E) carries nothing out of that home: an earlier
// folder there, even one root made itself, stays where it is, and nothing lands in root's
// folders.
TEST_F(PlatformStateCarry, RootLeavesAnotherUsersHomeAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a home to another user";
  struct stat st;
  const passwd* pw = getpwuid(0);
  ASSERT_NE(pw, nullptr);
  if (lstat((std::string(pw->pw_dir) + "/Library").c_str(), &st) == 0)
    GTEST_SKIP() << "root's own home holds an earlier folder: this test would carry it";
  qmtest::write_file(old("settings.txt"), "language=de\n", 0600);
  ASSERT_EQ(chown(home_.c_str(), 65534, 65534), 0);
  const std::string config = dir_ / "cfg", state = dir_ / "st";
  EnvGuard xc("XDG_CONFIG_HOME", config.c_str()), xs("XDG_STATE_HOME", state.c_str());
  EXPECT_EQ(joined(qm_platform_carry_over_state()), "");
  EXPECT_EQ(qmtest::read_file(old("settings.txt")), "language=de\n");
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(state));
}

// An upload running from the earlier folder holds its journal locked (flock, as the upload takes
// it): that journal stays where the upload goes on writing and removing it, while the other
// journals move. A later start carries it; a relative QUAYMARTEN_STATE_DIR names no folder and
// does not stop that.
TEST_F(PlatformStateCarry, AJournalInUseStaysForALaterStart) {
  fs::create_directories(old("uploads"));
  qmtest::write_file(old("uploads/busy.journal"), "busy\n", 0600);
  qmtest::write_file(old("uploads/idle.journal"), "idle\n", 0600);
  {
    // flock shuts every other open file out, in this process as in another one.
    qm::unique_fd upload(open(old("uploads/busy.journal").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(flock(upload.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(joined(qm_platform_carry_over_state()),
              old("uploads/busy.journal") +
                  ": in use by a running upload; left in place for a later start\n");
    EXPECT_EQ(qmtest::read_file(old("uploads/busy.journal")), "busy\n");
    EXPECT_EQ(qmtest::read_file(state("uploads/idle.journal")), "idle\n");
    EXPECT_EQ(mode_of(state("uploads")), 0700u);
    EXPECT_FALSE(fs::exists(state("uploads/busy.journal")));
  }
  EnvGuard relative("QUAYMARTEN_STATE_DIR", "state");
  EXPECT_EQ(joined(qm_platform_carry_over_state()), "");
  EXPECT_EQ(qmtest::read_file(state("uploads/busy.journal")), "busy\n");
  EXPECT_EQ(qmtest::read_file(state("uploads/idle.journal")), "idle\n");
  EXPECT_FALSE(fs::exists(home_ + "/Library"));
}

// Both programs may start at the same moment: each entry arrives once, whole, and nobody
// reports a clash with what another starter moved.
TEST_F(PlatformStateCarry, StartersAtTheSameMomentCarryEverythingOnce) {
  constexpr int kFiles = 400;
  auto name = [](int i) { return qmtest::cat("f", std::to_string(i), ".txt"); };
  for (int i = 0; i < kFiles; ++i) qmtest::write_file(old(name(i)), std::to_string(i * 7), 0600);
  fs::create_directories(old("uploads"));
  qmtest::write_file(old("uploads/j.journal"), "journal", 0600);
  constexpr int kStarters = 6;
  std::latch go(kStarters);
  std::vector<std::string> reports(kStarters);
  std::vector<std::thread> starters;
  for (int t = 0; t < kStarters; ++t)
    starters.emplace_back([&, t] {
      go.arrive_and_wait();
      reports[t] = joined(qm_platform_carry_over_state());
    });
  for (std::thread& t : starters) t.join();
  for (const std::string& r : reports) EXPECT_EQ(r, "");
  EXPECT_EQ(qmtest::dir_entries(home_ + "/.config/quaymarten").size(), size_t(kFiles));
  for (int i = 0; i < kFiles; ++i)
    ASSERT_EQ(qmtest::read_file(config(name(i))), std::to_string(i * 7));
  EXPECT_EQ(qmtest::read_file(state("uploads/j.journal")), "journal");
  EXPECT_FALSE(fs::exists(home_ + "/Library"));
}

TEST(PlatformPaths, ExePrefixNeedsABinFolder) {
  // This suite runs from the build tree's tests folder, not from <prefix>/bin.
  char out[4096] = "unchanged";
  EXPECT_FALSE(qm_platform_exe_prefix(out, sizeof out));
}

}  // namespace
