// What an interrupted update left behind, swept at the next install and at a window's start:
// stages of this user's own attempts and attempt folders that nobody holds go, an unchecked
// version is rolled back, what a running script or install holds stays, and whatever else
// stands under a stage's name is named and left.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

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

// The record of an update of `prefix` by `uid`, written in the folder `stage` as the update
// writes it (its holder gone), and then given to that user.
void write_record(const std::string& stage, const std::string& prefix, uid_t uid,
                  const char* word) {
  qm::unique_fd fd(open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  qm::update::update_state s;
  s.mode = "swap";
  s.prefix = prefix;
  s.uid = uid;
  s.holders.push_back(qm::update::holder_of(ended_pid()));
  s.word = word;
  ASSERT_TRUE(fd && qm::update::state_write(fd.get(), &s)) << stage;
  for (const std::string& p : {stage, stage + "/state"}) ASSERT_EQ(lchown(p.c_str(), uid, uid), 0);
}

// What a window start (the hold, then the sweep) says, as user `uid` of group `gid`, in a child
// that must end within 20 s: "hung" when it did not. `hold` receives the hold.
std::string sweep_as(uid_t uid, gid_t gid, const std::string& prefix, int* hold) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (uid != 0 && (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 ||
                     setresuid(uid, uid, uid) != 0))
      _exit(2);
    const char h = static_cast<char>(qm_update_hold(prefix.c_str(), nullptr, 0));
    char notes[4096];
    qm_update_sweep_report(prefix.c_str(), nullptr, notes, sizeof notes);
    if (write(fds[1], &h, 1) != 1 || write(fds[1], notes, strlen(notes)) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  pollfd p{fds[0], POLLIN, 0};
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      got = "hung";
      break;
    }
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  if (got == "hung" || got.empty()) return got.empty() ? "ended early" : got;
  *hold = got[0];
  return got.substr(1);
}

// Whatever stands under a stage's name beside an installation and does not prove to be the
// looking user's own attempt at it (a record of that user, naming the installation, written in
// that very folder) is named and left, and nothing in it is waited on; the user's own finished
// stage goes only while nobody else may change the folder that holds the installation. Looked
// at as root and as a member of the group that may write that folder, as a window's start
// looks: members rename each other's folders there, and make FIFOs and links.
TEST(UpdateSweep, WhatDoesNotProveToBeOursIsNamedAndLeft) {
  QM_REQUIRE(qmtest::is_root(), "root");
  constexpr uid_t kMember = 4243, kPlanter = 4244;
  constexpr gid_t kGroup = 4242;
  struct Case {
    const char* name;
    bool shared;  // the folder that holds the installation: root's, the group may write it
    std::function<void(const std::string& stage, const std::string& prefix, uid_t caller)> plant;
    const char* said;  // null: the stage goes, and nothing is said
  };
  const auto planters_folder = [](const std::string& stage) {
    fs::create_directories(stage);
    ASSERT_EQ(chmod(stage.c_str(), 0711), 0);
    ASSERT_EQ(chown(stage.c_str(), kPlanter, kGroup), 0);
  };
  const Case cases[] = {
      {"a folder of the caller's renamed to a stage's name", true,
       [](const std::string& stage, const std::string&, uid_t caller) {
         fs::create_directories(stage);
         qmtest::write_file(stage + "/letter.txt", "mine");
         ASSERT_EQ(chmod(stage.c_str(), 0700), 0);
         for (const std::string& p : {stage, stage + "/letter.txt"})
           ASSERT_EQ(chown(p.c_str(), caller, kGroup), 0);
       },
       "there is no record of an update in it"},
      {"a FIFO as its record", true,
       [&](const std::string& stage, const std::string&, uid_t) {
         planters_folder(stage);
         ASSERT_EQ(mkfifo((stage + "/state").c_str(), 0644), 0);
         ASSERT_EQ(chown((stage + "/state").c_str(), kPlanter, kGroup), 0);
       },
       "its record is a FIFO"},
      {"a link as its record, to a record of the caller's", true,
       [&](const std::string& stage, const std::string& prefix, uid_t caller) {
         const std::string real = stage + "-real";
         fs::create_directories(real);
         write_record(real, prefix, caller, "done");
         planters_folder(stage);
         fs::create_symlink(real + "/state", stage + "/state");
         ASSERT_EQ(lchown((stage + "/state").c_str(), kPlanter, kGroup), 0);
       },
       "its record is a symbolic link"},
      {"a record of another installation", false,
       [](const std::string& stage, const std::string&, uid_t caller) {
         fs::create_directories(stage);
         write_record(stage, "/srv/elsewhere/quaymarten", caller, "done");
       },
       "its record is of another installation (/srv/elsewhere/quaymarten)"},
      {"the caller's record copied into another folder", false,
       [](const std::string& stage, const std::string& prefix, uid_t caller) {
         const std::string first = stage + "-first";
         fs::create_directories(first);
         write_record(first, prefix, caller, "done");
         fs::create_directories(stage);
         fs::copy_file(first + "/state", stage + "/state");
         for (const std::string& p : {stage, stage + "/state"})
           ASSERT_EQ(chown(p.c_str(), caller, caller), 0);
       },
       "its record was written in another folder"},
      {"the caller's own finished stage, where others may write", true,
       [](const std::string& stage, const std::string& prefix, uid_t caller) {
         fs::create_directories(stage);
         write_record(stage, prefix, caller, "done");
       },
       ": other users may write to it"},
      {"the caller's own finished stage", false,
       [](const std::string& stage, const std::string& prefix, uid_t caller) {
         fs::create_directories(stage);
         write_record(stage, prefix, caller, "done");
       },
       nullptr},
  };
  for (const uid_t caller : {uid_t{0}, kMember}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (caller ? ", as a member" : ", as root"));
      qmtest::TempDir dir;
      ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
      const std::string parent = dir / "srv";
      fs::create_directories(parent + "/quaymarten");
      ASSERT_EQ(chown((parent + "/quaymarten").c_str(), caller, kGroup), 0);
      if (c.shared) {
        ASSERT_EQ(chown(parent.c_str(), 0, kGroup), 0);
        ASSERT_EQ(chmod(parent.c_str(), 02775), 0);
      } else {
        ASSERT_EQ(chown(parent.c_str(), caller, kGroup), 0);
      }
      const std::string prefix = parent + "/quaymarten";
      const std::string stage = parent + "/.quaymarten-update.PLANT1";
      c.plant(stage, prefix, caller);
      if (HasFatalFailure()) return;
      const std::set<std::string> before = qmtest::dir_entries(stage);
      int hold = -1;
      const std::string notes = sweep_as(caller, kGroup, prefix, &hold);
      EXPECT_EQ(hold, QM_UPDATE_FREE) << notes;
      if (!c.said) {
        EXPECT_EQ(notes, "");
        EXPECT_FALSE(fs::exists(stage));
        continue;
      }
      EXPECT_EQ(notes.rfind(stage + " (", 0), 0u) << notes;
      EXPECT_NE(notes.find(") is left as it is: "), std::string::npos) << notes;
      EXPECT_NE(notes.find(c.said), std::string::npos) << notes;
      EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 1) << notes;
      EXPECT_EQ(qmtest::dir_entries(stage), before);
      if (fs::exists(stage + "/letter.txt")) {
        EXPECT_EQ(qmtest::read_file(stage + "/letter.txt"), "mine");
      }
    }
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
      {"killed installing, before the exchange", "installing", false, false, 0, true, F, F,
       "1.0.6", false, ""},
      {"still running", "checking", true, true, 0, true, H, H, "1.0.7", true, ""},
      {"the owner's, interrupted", "checking", true, false, 65534, true, I, I, "1.0.7", true,
       "An update of PREFIX by nobody was interrupted before it was checked; it is put right "
       "when nobody starts Quaymarten or runs `quaymarten update install` again.\n"},
      {"the owner's, killed before it changed anything", "starting", false, false, 65534, true,
       F, F, "1.0.6", true, ""},
      {"planted by another user", "checking", false, true, 65534, false, F, F, "1.0.6", true,
       "STAGE (user nobody's) is left as it is: user nobody does not update PREFIX.\n"},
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
    for (const auto& [name, path] : {std::pair<std::string, std::string>{"PREFIX", prefix},
                                     {"STAGE", stage}})
      for (size_t at; (at = want.find(name)) != std::string::npos;)
        want.replace(at, name.size(), path);
    EXPECT_EQ(std::string(notes), want);
    EXPECT_EQ(fs::exists(stage), c.stays);
    EXPECT_EQ(qmtest::read_file(prefix + "/version"), c.version);
    EXPECT_EQ(qm_update_hold(prefix.c_str(), nullptr, 0), c.after);
  }
}

// Root's update killed past its exchange, seen by a member whose window starts: it waits, and
// is told who puts it right and what that one runs; nothing of root's is touched.
TEST(UpdateSweep, AnotherUsersInterruptedUpdateIsSaidWithWhatToRun) {
  QM_REQUIRE(qmtest::is_root(), "root");
  qmtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string prefix = dir / "opt/quaymarten";
  const std::string stage = dir / "opt/.quaymarten-update.r00t01";
  fs::create_directories(prefix);
  fs::create_directories(stage + "/quaymarten");
  qm::unique_fd parent(open((dir / "opt").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  qm::unique_fd stage_fd(open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  qm::update::update_state s;
  s.mode = "swap";
  s.prefix = prefix;
  s.uid = 0;
  s.old_tree = qm::update::tree_at(parent.get(), "quaymarten");
  s.new_tree = qm::update::tree_at(stage_fd.get(), "quaymarten");
  s.holders.push_back(qm::update::holder_of(ended_pid()));
  s.word = qm::update::kWordChecking;
  ASSERT_TRUE(qm::update::state_write(stage_fd.get(), &s));
  ASSERT_EQ(chmod(stage.c_str(), 0711), 0);
  ASSERT_EQ(renameat2(parent.get(), "quaymarten", stage_fd.get(), "quaymarten", RENAME_EXCHANGE),
            0);
  int hold = -1;
  EXPECT_EQ(sweep_as(4243, 4242, prefix, &hold),
            "An update of " + prefix + " by root was interrupted before it was checked; it is "
            "put right when root starts Quaymarten or runs `sudo quaymarten update install` "
            "again.\n");
  EXPECT_EQ(hold, QM_UPDATE_INTERRUPTED);
  EXPECT_TRUE(qm::update::tree_at(parent.get(), "quaymarten") == s.new_tree);
  EXPECT_TRUE(fs::exists(stage + "/state"));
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
