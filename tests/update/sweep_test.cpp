// What an interrupted update left behind, swept at the next install and at a window's start:
// stages beside the installation and attempt folders that nobody holds go, an installation
// that was moved aside and never put back comes back, and what a running script or install
// holds stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/support.h"
#include "platform/raii.h"
#include "update/internal.h"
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

// Stages that carry the update's record: the sweep goes by what it says, not by which folder
// happens to stand at the prefix. An update that was never accepted is undone (the previous
// installation changes places with the unchecked one again), an accepted one keeps its
// version, one that still runs is left alone, and another user's interrupted update is named.
// Windows wait on the record only while the update is not over and, once its holders are
// gone, only when it had changed the installation; and only on one made by root or by the
// installation's owner: a record another user planted beside it holds up nobody.
TEST(UpdateSweep, StagesWithTheirRecord) {
  constexpr int F = QM_UPDATE_FREE, H = QM_UPDATE_HELD, I = QM_UPDATE_INTERRUPTED;
  struct Case {
    const char* name;
    const char* word;
    bool exchanged;       // the new installation stands at the prefix
    bool held;            // its holder (this process) still runs
    uid_t owner;          // whose stage and record it is
    bool owns_prefix;     // ... who also owns the installation
    int before, after;    // what a window finds before and after the sweep
    const char* version;  // at the prefix afterwards
    bool stays;
    const char* notes;
  };
  const Case cases[] = {
      {"accepted, the script gone", "done", true, false, 0, true, F, F, "1.0.7", false, ""},
      {"checking when it was killed", "checking", true, false, 0, true, I, F, "1.0.6", false,
       "An interrupted update of PREFIX had not been checked: the previous installation is "
       "back.\n"},
      {"killed before the exchange", "starting", false, false, 0, true, F, F, "1.0.6", false, ""},
      {"still running", "checking", true, true, 0, true, H, H, "1.0.7", true, ""},
      {"the owner's, interrupted", "checking", true, false, 65534, true, I, I, "1.0.7", true,
       "An update of PREFIX by nobody was interrupted before it was checked; it is put right "
       "when nobody starts Quaymarten or runs `quaymarten update install` again.\n"},
      {"the owner's, killed before it changed anything", "starting", false, false, 65534, true,
       F, F, "1.0.6", true, ""},
      {"planted by another user", "checking", false, true, 65534, false, F, F, "1.0.6", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner && !qmtest::is_root()) continue;
    qmtest::TempDir dir;
    const std::string prefix = dir / "opt/quaymarten";
    const std::string stage = dir / "opt/.quaymarten-update.x1Y2z3";
    fs::create_directories(prefix);
    fs::create_directories(stage + "/quaymarten");
    qmtest::write_file(prefix + "/version", "1.0.6");
    qmtest::write_file(stage + "/quaymarten/version", "1.0.7");
    qm::unique_fd parent(open((dir / "opt").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    qm::unique_fd stage_fd(open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    qm::update::update_state s;
    s.mode = "swap";
    s.prefix = prefix;
    s.uid = c.owner;
    s.old_tree = qm::update::tree_at(parent.get(), "quaymarten");
    s.new_tree = qm::update::tree_at(stage_fd.get(), "quaymarten");
    s.holders.push_back(qm::update::holder_of(c.held ? getpid() : ended_pid()));
    s.word = c.word;
    ASSERT_TRUE(qm::update::state_write(stage_fd.get(), &s));
    if (c.exchanged) {
      ASSERT_EQ(renameat2(parent.get(), "quaymarten", stage_fd.get(), "quaymarten",
                          RENAME_EXCHANGE),
                0);
    }
    if (c.owner) {
      for (const std::string& p : {stage, stage + "/state"})
        ASSERT_EQ(chown(p.c_str(), c.owner, c.owner), 0);
      if (c.owns_prefix) {
        ASSERT_EQ(chown(prefix.c_str(), c.owner, c.owner), 0);
      }
    }
    EXPECT_EQ(qm_update_hold(prefix.c_str(), nullptr, 0), c.before);
    char notes[1024];
    qm_update_sweep_report(prefix.c_str(), (dir / "state").c_str(), notes, sizeof notes);
    std::string want = c.notes;
    if (const size_t at = want.find("PREFIX"); at != std::string::npos)
      want.replace(at, 6, prefix);
    EXPECT_EQ(std::string(notes), want);
    EXPECT_EQ(fs::exists(stage), c.stays);
    EXPECT_EQ(qmtest::read_file(prefix + "/version"), c.version);
    EXPECT_EQ(qm_update_hold(prefix.c_str(), nullptr, 0), c.after);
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
