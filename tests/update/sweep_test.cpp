// What an interrupted update left behind, swept at the next install and at a window's start:
// stages beside the installation and attempt folders that nobody holds go, an installation
// that was moved aside and never put back comes back, and what a running script or install
// holds stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/support.h"
#include "platform/raii.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;

// A process id that no process has now: a child that has ended and been reaped.
pid_t ended_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A shared lock on a folder, as the swap script and the installing process take it.
qm::unique_fd hold(const std::string& dir) {
  qm::unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd && flock(fd.get(), LOCK_SH) == 0) << dir;
  return fd;
}

TEST(UpdateSweep, StagesBesideTheInstallation) {
  struct Case {
    const char* name;
    bool installed;  // the installation is in place
    bool held;       // a script still runs on the stage
    bool stays;
    const char* version;  // of the installation afterwards
  };
  const Case cases[] = {
      {"moved aside and never put back", false, false, false, "1.0.6"},
      {"swapped, the script gone", true, false, false, "1.0.7"},
      {"a script still runs", false, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    const std::string prefix = dir / "opt/quaymarten";
    const std::string stage = dir / "opt/.quaymarten-update.x1Y2z3";
    fs::create_directories(stage + "/previous.app");
    qmtest::write_file(stage + "/previous.app/version", "1.0.6");
    if (c.installed) {
      fs::create_directories(prefix);
      qmtest::write_file(prefix + "/version", "1.0.7");
    }
    qm::unique_fd lock = c.held ? hold(stage) : qm::unique_fd();
    qm_update_sweep(prefix.c_str(), (dir / "state").c_str());
    EXPECT_EQ(fs::exists(stage), c.stays);
    EXPECT_EQ(qmtest::read_file(prefix + "/version"), c.version);
  }
}

TEST(UpdateSweep, AttemptFoldersOfEndedInstalls) {
  qmtest::TempDir dir;
  const std::string updates = dir / "state/updates";
  const std::string ended = updates + "/install-" + std::to_string(ended_pid()) + "-0";
  const std::string running = updates + "/install-" + std::to_string(getpid()) + "-0";
  const std::string held = updates + "/install-" + std::to_string(ended_pid()) + "-1";
  for (const std::string& attempt : {ended, running, held}) {
    fs::create_directories(attempt);
    qmtest::write_file(attempt + "/artifact.deb", "x");
  }
  qmtest::write_file(updates + "/apply.log", "kept\n");
  qm::unique_fd lock = hold(held);
  qm_update_sweep((dir / "opt/quaymarten").c_str(), (dir / "state").c_str());
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(running + "/artifact.deb")) << "its install still runs";
  EXPECT_TRUE(fs::exists(held + "/artifact.deb")) << "its script still runs";
  EXPECT_EQ(qmtest::read_file(updates + "/apply.log"), "kept\n");
}

}  // namespace
