// The window and its installation: what counts as another version at the installation (other
// bytes, not merely another file), when the window restarts (never while the update holds the
// installation, not while a transfer runs, within seconds once idle, at once when asked), and
// its controller started from the program file the window held, whatever stands at its path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/install_watch.h"
#include "app/lifecycle.h"
#include "common/support.h"

namespace {

namespace fs = std::filesystem;

// An installation whose window runs `own` (a copy of its program, as /proc/self/exe would be).
struct Installation {
  qmtest::TempDir dir;
  std::string prefix = dir / "quaymarten";
  std::string gui = prefix + "/bin/quaymarten-gui";
  std::string cli = prefix + "/bin/quaymarten";
  Installation() {
    fs::create_directories(prefix + "/bin");
    qmtest::write_file(gui, "gui 1.0.6", 0755);
    qmtest::write_file(cli, "#!/bin/sh\necho 1.0.6 > \"$4/ran\"\nexec sleep 30\n", 0755);
  }
  // `path` replaced, as an update replaces it: a new file renamed over it.
  void replace(const std::string& path, const std::string& bytes) {
    qmtest::write_file(path + ".new", bytes, 0755);
    fs::rename(path + ".new", path);
  }
};

TEST(InstallWatch, AnotherVersionIsOtherBytesAtTheInstallation) {
  Installation in;
  InstallWatch w;
  ASSERT_TRUE(w.open(in.prefix, in.gui.c_str()));
  EXPECT_EQ(w.look(), qm_install_change::none);
  // The same bytes in a new file (a roll-back, a reinstall) and a touched file are no change.
  in.replace(in.gui, "gui 1.0.6");
  in.replace(in.cli, qmtest::read_file(in.cli));
  ASSERT_EQ(utimensat(AT_FDCWD, in.gui.c_str(), nullptr, 0), 0);
  EXPECT_EQ(w.look(), qm_install_change::none);
  // Another version of either program; and back again.
  in.replace(in.cli, "#!/bin/sh\necho 1.0.7\n");
  EXPECT_EQ(w.look(), qm_install_change::updated);
  EXPECT_EQ(w.look(), qm_install_change::updated);
  in.replace(in.cli, "#!/bin/sh\necho 1.0.6 > \"$4/ran\"\nexec sleep 30\n");
  EXPECT_EQ(w.look(), qm_install_change::none);
  in.replace(in.gui, "gui 1.0.7");
  EXPECT_EQ(w.look(), qm_install_change::updated);
  // Gone (removed by the package manager).
  fs::remove_all(in.prefix);
  EXPECT_EQ(w.look(), qm_install_change::removed);
}

// The controller runs the program the window opened at its start, also once another version
// stands at its path or none does.
TEST(InstallWatch, ControllerStartsFromTheHeldProgram) {
  Installation in;
  InstallWatch w;
  ASSERT_TRUE(w.open(in.prefix, in.gui.c_str()));
  in.replace(in.cli, "#!/bin/sh\necho 1.0.7 > \"$4/ran\"\nexec sleep 30\n");
  const std::string downloads = in.dir / "Downloads";
  fs::create_directories(downloads);
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "no program at its path" : "another version at its path");
    if (gone) fs::remove(in.cli);
    fs::remove(downloads + "/ran");
    const pid_t pid = qm_browser_controller_start(w.cli_path(), downloads, w.cli_fd());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(qmtest::wait_until([&] { return !qmtest::read_file(downloads + "/ran").empty(); },
                                   std::chrono::seconds(10)));
    EXPECT_EQ(qmtest::read_file(downloads + "/ran"), "1.0.6\n");
    qm_browser_controller_stop(pid);
  }
}

TEST(RestartDecision, Table) {
  using C = qm_install_change;
  using N = qm_restart_notice;
  struct Step {
    uint64_t at_ms;
    C change;
    bool held, busy, asked;
    bool restart;
    N notice;
    int looks = -1;  // how often the hold was looked at (-1: any)
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"an idle window restarts a few seconds after it saw the change",
       {{1000, C::updated, false, false, false, false, N::updated},
        {3999, C::updated, false, false, false, false, N::updated},
        {4000, C::updated, false, false, false, true, N::updated}}},
      {"nothing while the update holds the installation, then the idle time counts from its end",
       {{1000, C::updated, true, false, false, false, N::none},
        {5000, C::updated, true, false, false, false, N::none},
        {6000, C::updated, false, false, false, false, N::updated},
        {9000, C::updated, false, false, false, true, N::updated}}},
      {"another update begins before the idle window restarts: not yet",
       {{1000, C::updated, false, false, false, false, N::updated},
        {4000, C::updated, true, false, false, false, N::updated},
        {5000, C::updated, false, false, false, false, N::updated},
        {8000, C::updated, false, false, false, true, N::updated}}},
      {"a roll-back brings the window's own version back: no notice, no restart",
       {{1000, C::updated, false, false, false, false, N::updated},
        {2000, C::none, false, false, false, false, N::none},
        {9000, C::none, false, false, false, false, N::none}}},
      {"a transfer keeps it; the idle time counts from the transfer's end",
       {{1000, C::updated, false, true, false, false, N::updated, 1},
        // While it waits for the transfer the hold costs nothing (it may run dpkg-query).
        {60000, C::updated, false, true, false, false, N::updated, 0},
        {61000, C::updated, false, false, false, false, N::updated},
        {63999, C::updated, false, true, false, false, N::updated},
        {64000, C::updated, false, false, false, false, N::updated},
        {67000, C::updated, false, false, false, true, N::updated}}},
      {"asked, it restarts at once, transfers or not",
       {{1000, C::updated, false, true, true, true, N::updated}}},
      {"asked while the update holds the installation: not yet",
       {{1000, C::updated, true, false, true, false, N::none}}},
      {"removed: it says so and runs on, also when asked",
       {{1000, C::removed, false, false, false, false, N::removed},
        {9000, C::removed, false, false, true, false, N::removed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm_restart_watch w;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at_ms);
      int looks = 0;
      const qm_restart_input in{s.at_ms, s.change, [&] { return ++looks, s.held; }, s.busy,
                                s.asked};
      EXPECT_EQ(qm_restart_tick(&w, in), s.restart);
      EXPECT_EQ(w.notice, s.notice);
      if (s.looks >= 0) {
        EXPECT_EQ(looks, s.looks);
      }
    }
  }
}

}  // namespace
