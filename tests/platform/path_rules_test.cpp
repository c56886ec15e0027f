#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "common/owner_steps.h"
#include "common/support.h"
#include "platform/login_item.h"
#include "platform/png.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/xdg_paths.h"

namespace {

constexpr uid_t kNobody = 65534;

void make_file(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

using qmtest::dir_of;
using qmtest::link_of;

// A test folder with what a second user can plant: a sticky folder everybody writes, a folder
// of nobody's, one of a third user's, a folder of root's standing for /etc, links of root's and
// of nobody's. The folder itself can be passed by anyone, so that nobody can walk it too.
class PathRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links";
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    make_file(t / "a");
    make_file(t / "secret");
    dir_of(t / "shared", 01777, 0);
    dir_of(t / "nobodys", 0755, kNobody);
    dir_of(t / "nobodys/mine", 0755, kNobody);
    dir_of(t / "nobodys/rootsub", 0755, 0);
    dir_of(t / "group", 0775, 0);
    dir_of(t / "etc", 0755, 0);
    dir_of(t / "etc/autostart", 0755, 0);
    dir_of(t / "thirds", 0755, kThird);
    dir_of(t / "shared/rootsub", 0755, 0);
    link_of(t / "a", t / "shared/mine", 0);
    link_of(t / "secret", t / "shared/theirs", kNobody);
    link_of(t / "nowhere", t / "shared/mine-dangling", 0);
    link_of(t / "nowhere", t / "shared/theirs-dangling", kNobody);
    link_of(t / "nobodys/mine", t / "nobodys/followable", kNobody);
    link_of(t / "a", t / "nobodys/to-roots-file", kNobody);
    link_of(t / "nowhere", t / "nobodys/dangling", kNobody);
    link_of(t / "etc/autostart", t / "nobodys/sub", kNobody);
    link_of(t / "etc", t / "nobodys/to-root-dir", kNobody);
    link_of(t / "thirds", t / "nobodys/to-third", kNobody);
    link_of("mine", t / "nobodys/relative", kNobody);
    link_of(t / "a", t / "nobodys/roots-link", 0);
    link_of(t / "shared/theirs", t / "chain", 0);
    link_of("../a", t / "shared/relative", 0);
    link_of(t / "nobodys", t / "to-nobodys", 0);
    // Nobody's own folder and link inside a third user's folder (a member's folder inside
    // another member's folder of a project), and the third user's link to nobody's folder.
    dir_of(t / "thirds/nobodys-own", 0755, kNobody);
    link_of(t / "nobodys/mine", t / "thirds/nobodys-link", kNobody);
    link_of(t / "nobodys/mine", t / "thirds/to-nobodys", kThird);
  }
  static constexpr uid_t kThird = 4242;  // a user without an entry: shown as "uid 4242"
  qmtest::TempDir t;
};

// Sets or clears (null) one variable for the scope, putting the old value back after.
class Env {
 public:
  Env(const char* name, const std::string* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~Env() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

struct Resolved {
  const char* path;  // below the test folder
  qm_path_end end;
  uid_t as;          // who walks it
  const char* want;  // the resolved path below the test folder, or null: refused
  const char* why;   // a part of the refusal
};

// "=PATH" or "!WHY" for one walk, so that a child process can report it.
std::string resolved(const std::string& base, const Resolved& c) {
  std::string got, why;
  return qm_path_resolve((base + "/" + c.path).c_str(), c.end, &got, &why) ? "=" + got
                                                                            : "!" + why;
}

TEST_F(PathRules, EveryLinkFolderAndDotDotIsJudgedOnTheWay) {
  const auto E = qm_path_end::existing;
  const auto M = qm_path_end::may_be_made;
  const uid_t R = 0, N = kNobody;
  const Resolved cases[] = {
      // The kernel's rule in a sticky folder.
      {"shared/mine", E, R, "a", nullptr},
      {"shared/theirs", E, R, nullptr, "symbolic link of user nobody in a folder of user root"},
      {"shared/theirs", M, R, nullptr, "not followed; it leads to "},
      {"shared/mine-dangling", E, R, nullptr, "no such file"},
      {"shared/mine-dangling", M, R, "nowhere", nullptr},  // the caller's own link
      {"shared/theirs-dangling", M, R, nullptr, "not followed"},
      {"nobodys/dangling", M, R, nullptr, "leads nowhere; nothing is made through it"},
      {"chain", E, R, nullptr, "not followed"},  // root's link to nobody's link
      {"shared/relative", E, R, "a", nullptr},
      {"shared/../a", E, R, "a", nullptr},
      {"a/b", M, R, nullptr, "not a folder"},
      {"missing/b", M, R, nullptr, "no such folder"},
      // Owner steps: a user's links lead only to that user's own, for anyone else.
      {"nobodys/followable/x", M, R, "nobodys/mine/x", nullptr},
      {"nobodys/relative", E, R, "nobodys/mine", nullptr},
      {"nobodys/to-root-dir/x", M, R, nullptr,
       "a symbolic link of user nobody that leads to a folder of user root"},
      {"nobodys/to-roots-file", M, R, nullptr, "leads to a file of user root"},
      {"nobodys/to-third/x", M, R, nullptr, "leads to a folder of uid 4242"},
      {"nobodys/sub/..", E, R, nullptr, "leads to a folder of user root"},
      {"nobodys/sub/../x", M, R, nullptr, "leads to a folder of user root"},
      {"nobodys/roots-link", E, R, nullptr,
       "a symbolic link of user root in a folder of user nobody: not followed"},
      {"nobodys/rootsub/x", M, R, nullptr,
       "a folder of user root in a folder of user nobody: not entered"},
      {"nobodys/..", E, R, nullptr, "leads from a folder of user nobody up to a folder of user root"},
      {"to-nobodys/new.png", M, R, "nobodys/new.png", nullptr},  // root's links lead anywhere
      {"thirds", E, R, "thirds", nullptr},  // a root folder holds anyone's
      // The same for the second user: its own links and folders lead anywhere it may go.
      {"nobodys/to-root-dir/x", M, N, "etc/x", nullptr},
      {"nobodys/to-roots-file", E, N, "a", nullptr},
      {"nobodys/sub/..", E, N, "etc", nullptr},
      {"nobodys/rootsub/x", M, N, "nobodys/rootsub/x", nullptr},
      {"nobodys/..", E, N, "", nullptr},
      {"shared/theirs", E, N, "secret", nullptr},  // its own link in root's sticky folder
      {"shared/mine", E, N, "a", nullptr},  // root's link
      {"nobodys/roots-link", E, N, nullptr, "not followed"},  // the kernel would not either
      // A user steps into its own folder and follows its own link wherever they stand; root
      // does not step from a third user's folder into the user's, and the third user's link
      // leads nobody into nobody's own folder.
      {"thirds/nobodys-own/x", M, N, "thirds/nobodys-own/x", nullptr},
      {"thirds/nobodys-link/x", M, N, "nobodys/mine/x", nullptr},
      {"thirds/nobodys-own/..", E, N, "thirds", nullptr},
      {"thirds/to-nobodys/x", M, N, nullptr,
       "a symbolic link of uid 4242 that leads to a folder of user nobody"},
      {"thirds/nobodys-own/x", M, R, nullptr,
       "a folder of user nobody in a folder of uid 4242: not entered"},
      {"thirds/nobodys-link/x", M, R, nullptr,
       "a symbolic link of user nobody in a folder of uid 4242: not followed"},
      {"thirds/to-nobodys/x", M, R, nullptr, "leads to a folder of user nobody"},
  };
  const std::string base = t.path();
  for (const Resolved& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.as == 0 ? " as root" : " as nobody"));
    const std::string got =
        c.as == 0 ? resolved(base, c) : qmtest::as_user(c.as, [&] { return resolved(base, c); });
    if (c.want) {
      EXPECT_EQ(got, "=" + (*c.want ? t / c.want : t.path()));
    } else {
      ASSERT_EQ(got.substr(0, 1), "!") << got;
      EXPECT_NE(got.find(c.why), std::string::npos) << got;
    }
  }
}

// The walk is the check and the descriptor it hands back is the use: a link that nobody flips
// between their own folder and root's, thousands of times while root writes through it, never
// leads a file or a folder into root's folder.
TEST_F(PathRules, ALinkRetargetedWhileRootWritesThroughItNeverLeadsIntoRootsFolder) {
  qm::unique_fd nobodys(open((t / "nobodys").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(nobodys);
  link_of(t / "nobodys/mine", t / "nobodys/flip", kNobody);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const std::string targets[2] = {t / "nobodys/mine", t / "etc/autostart"};
    for (unsigned i = 0; !stop.load(); ++i) {
      if (symlinkat(targets[i % 2].c_str(), nobodys.get(), ".flip.tmp") != 0 ||
          fchownat(nobodys.get(), ".flip.tmp", kNobody, kNobody, AT_SYMLINK_NOFOLLOW) != 0 ||
          renameat(nobodys.get(), ".flip.tmp", nobodys.get(), "flip") != 0)
        unlinkat(nobodys.get(), ".flip.tmp", 0);
    }
  });
  struct stat mine;
  ASSERT_EQ(stat((t / "nobodys/mine").c_str(), &mine), 0);
  int written = 0, refused = 0, made = 0;
  for (int round = 0; round < 3000; ++round) {
    qm_path_pinned pin;
    std::string why;
    if (!qm_path_pin((t / "nobodys/flip/out.png").c_str(), qm_path_end::may_be_made, &pin, &why)) {
      ++refused;
      continue;
    }
    qm::unique_fd fd(openat(pin.dir.get(), pin.name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd) << pin.path;
    struct stat at;
    ASSERT_EQ(fstat(pin.dir.get(), &at), 0);
    EXPECT_TRUE(at.st_dev == mine.st_dev && at.st_ino == mine.st_ino) << pin.path;
    ASSERT_EQ(unlinkat(pin.dir.get(), pin.name.c_str(), 0), 0);
    ++written;
  }
  for (int round = 0; round < 1000; ++round) {
    std::string why;
    qm::unique_fd dir = qm_path_make_dir((t / "nobodys/flip/made").c_str(), 0700, &why);
    if (!dir) continue;
    ++made;
    struct stat at;
    ASSERT_EQ(fstat(dir.get(), &at), 0);
    EXPECT_EQ(at.st_uid, 0u);
    ASSERT_EQ(unlinkat(nobodys.get(), "mine/made", AT_REMOVEDIR), 0);
  }
  stop = true;
  flipper.join();
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0);  // the link did point at root's folder while it was walked
  EXPECT_GT(made, 0);
  EXPECT_TRUE(qmtest::dir_entries(t / "etc/autostart").empty());
}

TEST_F(PathRules, APinnedFolderIsTheOneThatWasCheckedWhateverIsRenamedAfter) {
  qm_path_pinned pin;
  std::string why;
  ASSERT_TRUE(qm_path_pin((t / "to-nobodys/x.png").c_str(), qm_path_end::may_be_made, &pin, &why))
      << why;
  EXPECT_EQ(pin.name, "x.png");
  // nobody swaps their folder for a link to root's folder: the pinned folder stays theirs.
  ASSERT_EQ(rename((t / "nobodys").c_str(), (t / "moved").c_str()), 0);
  link_of(t.path(), t / "nobodys", kNobody);
  const int fd = openat(pin.dir.get(), "x.png", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st;
  EXPECT_EQ(stat((t / "moved/x.png").c_str(), &st), 0);
  EXPECT_NE(lstat((t / "x.png").c_str(), &st), 0);
}

TEST_F(PathRules, TrustedFoldersBelongToRootOrTheCallerAllTheWayDown) {
  const struct {
    const char* path;
    const char* why;  // null: trusted
  } cases[] = {
      {"", nullptr},
      {"later/made/below", nullptr},   // missing folders are the caller's to make
      {"shared/later", nullptr},       // sticky, and the folder below is still to be made
      {"shared/later/deeper", nullptr},
      {"nobodys", "a folder of user nobody"},
      {"nobodys/below", "a folder of user nobody"},
      {"to-nobodys/below", "a folder of user nobody"},  // judged where the link leads
      {"group/sub", "other users may write to it"},
      {"shared/theirs", "not followed"},
  };
  dir_of(t / "shared/ours", 0700, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    EXPECT_EQ(qm_path_dir_trusted((t / c.path).c_str(), &why), c.why == nullptr) << why;
    if (c.why) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
  std::string why;
  EXPECT_TRUE(qm_path_dir_trusted((t / "shared/ours").c_str(), &why)) << why;
  ASSERT_EQ(chown((t / "shared/ours").c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(qm_path_dir_trusted((t / "shared/ours/deeper").c_str(), &why));
  // For a second user, below a sticky folder a folder of root's is as safe as its own: only
  // root may rename it. Its own folder there is trusted too; a third user's is not.
  for (const auto& [below, want] : {std::pair{"shared/rootsub/home", "yes"},
                                    std::pair{"shared/ours/deeper", "yes"},
                                    std::pair{"thirds/x", "a folder of uid 4242"},
                                    std::pair{"nobodys/sub/..", "yes"}}) {  // its own link
    SCOPED_TRACE(below);
    const std::string path = t / below;
    const std::string got = qmtest::as_user(kNobody, [&path] {
      std::string w;
      return qm_path_dir_trusted(path.c_str(), &w) ? std::string("yes") : w;
    });
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }
}

// Takes the name about to be made as nobody would, just before the mkdirat (the gap a trust
// check leaves for a folder still to be made below a sticky folder).
void nobody_takes_it(int dir, const char* name) {
  const std::string n = name;
  qmtest::as_user(65534, [dir, n] {
    return mkdirat(dir, n.c_str(), 0777) == 0 ? std::string() : std::string(strerror(errno));
  });
}

// A folder root judged trusted while it was still to be made below a sticky folder is only ever
// root's own: one that nobody makes under its name first, before the make or in the gap before
// its mkdirat, is refused with its owner named, and nothing is made inside it.
TEST_F(PathRules, AFolderRootIsToMakeBelowAStickyFolderIsOnlyEverItsOwn) {
  const std::string later = t / "shared/later";
  const std::string state = later + "/state";
  const std::string home = t / "roothome";
  dir_of(home, 0700, 0);
  std::string why;
  ASSERT_TRUE(qm_path_dir_trusted(state.c_str(), &why)) << why;
  // The state folder for QUAYMARTEN_STATE_DIR or XDG_STATE_HOME, made: "" with `why`, or where.
  auto state_made = [&](const char* var, const std::string& value, std::string* w) {
    Env h("HOME", &home), s("QUAYMARTEN_STATE_DIR", nullptr), x("XDG_STATE_HOME", nullptr),
        v(var, &value);
    char buf[4096];
    return qm_platform_state_dir_made(buf, sizeof buf, w) ? std::string(buf) : std::string();
  };
  const struct {
    const char* what;
    std::function<bool(std::string*)> make;
  } cases[] = {
      {"QUAYMARTEN_STATE_DIR",
       [&](std::string* w) { return !state_made("QUAYMARTEN_STATE_DIR", state, w).empty(); }},
      {"XDG_STATE_HOME",
       [&](std::string* w) { return !state_made("XDG_STATE_HOME", later, w).empty(); }},
      {"a folder of root's own",
       [&](std::string* w) { return bool(qm_path_make_dir(state.c_str(), 0700, w, nullptr, true)); }},
      {"a folder made", [&](std::string* w) { return qm_path_make_dirs(state.c_str(), 0700, w); }},
  };
  qm_path_set_make_hook(nobody_takes_it);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    why.clear();
    EXPECT_FALSE(c.make(&why));
    EXPECT_NE(why.find(later + ": a folder of user nobody, not of user root"), std::string::npos)
        << why;
    EXPECT_TRUE(qmtest::dir_entries(later).empty());
    ASSERT_EQ(rmdir(later.c_str()), 0);
  }
  qm_path_set_make_hook(nullptr);
  // Made by nobody before root comes to it: the state folders are root's own below its home
  // (the values no longer count), and root's own folder is not made there.
  nobody_takes_it(AT_FDCWD, later.c_str());
  EXPECT_EQ(state_made("QUAYMARTEN_STATE_DIR", state, &why), home + "/.local/state/quaymarten");
  EXPECT_EQ(state_made("XDG_STATE_HOME", later, &why), home + "/.local/state/quaymarten");
  EXPECT_FALSE(qm_path_make_dir(state.c_str(), 0700, &why, nullptr, true));
  EXPECT_NE(why.find(later + ": a folder of user nobody"), std::string::npos) << why;
  EXPECT_TRUE(qmtest::dir_entries(later).empty());
  ASSERT_EQ(rmdir(later.c_str()), 0);
  // Untouched, root makes its own folder there, private.
  qm::unique_fd made = qm_path_make_trusted_dir(state.c_str(), 0700, &why);
  ASSERT_TRUE(made) << why;
  struct stat st;
  ASSERT_EQ(fstat(made.get(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PathRules, OwnFilesAndFolders) {
  qm::unique_fd mine(open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  qm::unique_fd theirs(open((t / "nobodys").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string why;
  EXPECT_TRUE(qm_path_dir_is_own(mine.get(), t.path().c_str(), &why)) << why;
  EXPECT_FALSE(qm_path_dir_is_own(theirs.get(), "their folder", &why));
  EXPECT_EQ(why, "their folder: a folder of user nobody, not of user root");
  qm::unique_fd file(open((t / "a").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(qm_path_file_adoptable(file.get(), "a", &why));
  // A second name for the file: the one rule of adopted files refuses it (someone else's name
  // could stand for it), whoever owns it.
  ASSERT_EQ(link((t / "a").c_str(), (t / "shared/a2").c_str()), 0);
  EXPECT_FALSE(qm_path_file_adoptable(file.get(), "a", &why));
  EXPECT_EQ(why, "a: a file with 2 names (a hard link), which another name could stand for");
  ASSERT_EQ(unlink((t / "shared/a2").c_str()), 0);
  ASSERT_EQ(fchown(file.get(), kNobody, kNobody), 0);
  EXPECT_FALSE(qm_path_file_adoptable(file.get(), "a", &why));
  EXPECT_EQ(why, "a: a file of user nobody, not of user root");
  qm::unique_fd fifo;
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  fifo.reset(open((t / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_FALSE(qm_path_file_adoptable(fifo.get(), "fifo", &why));
  EXPECT_EQ(why, "fifo: not a regular file");
}

// Folders are made only where the links on the way may be followed, never through another
// user's dangling link; a folder the program keeps its files in must be the caller's own.
TEST_F(PathRules, FoldersAreMadeAndUsedOnlyUnderTheRules) {
  const struct {
    const char* path;
    const char* why;      // null: made
    const char* made_at;  // below the test folder, when made
  } cases[] = {
      {"new/deeper", nullptr, "new/deeper"},
      {"to-nobodys/x", nullptr, "nobodys/x"},
      {"nobodys/to-root-dir/x", "leads to a folder of user root", nullptr},
      {"shared/theirs-dangling/x", "not followed", nullptr},
      {"nobodys/dangling/x", "nothing is made through it", nullptr},
      {"shared/theirs/x", "not followed", nullptr},
      {"a/x", "not a folder", nullptr},
      {"shared/mine-dangling/x", nullptr, "nowhere/x"},  // the caller's own link, last
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    const bool made = qm_path_make_dirs((t / c.path).c_str(), 0700, &why);
    EXPECT_EQ(made, c.why == nullptr) << why;
    struct stat st;
    if (c.why) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    } else {
      EXPECT_EQ(stat((t / c.made_at).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    if (c.made_at == nullptr || std::string(c.made_at).rfind("nowhere", 0) != 0) {
      EXPECT_NE(lstat((t / "nowhere").c_str(), &st), 0) << "made through a dangling link";
    }
  }
  ASSERT_EQ(rmdir((t / "nowhere/x").c_str()), 0);
  ASSERT_EQ(rmdir((t / "nowhere").c_str()), 0);

  const struct {
    const char* path;
    const char* why;  // null: the caller's own
  } own[] = {
      {"shared", nullptr},
      {"new", nullptr},
      {"nobodys", "a folder of user nobody, not of user root"},
      {"to-nobodys", "a folder of user nobody"},  // judged where the link leads
      {"missing", "no such folder"},
      {"a", "not a folder"},
  };
  for (const auto& c : own) {
    SCOPED_TRACE(c.path);
    std::string why, resolved;
    errno = 0;
    qm::unique_fd dir = qm_path_open_own_dir((t / c.path).c_str(), &why, &resolved);
    EXPECT_EQ(bool(dir), c.why == nullptr) << why;
    if (c.why) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      EXPECT_EQ(errno, std::string(c.path) == "missing" ? ENOENT
                       : std::string(c.path) == "a"   ? ENOTDIR
                                                      : EACCES);
    } else {
      EXPECT_EQ(resolved, t / c.path);
    }
  }

  // Temporary files: new each time, private, the caller's own, under an unguessable name.
  qm::unique_fd shared = qm_path_open_own_dir((t / "shared").c_str(), nullptr);
  ASSERT_TRUE(shared);
  std::string one, two, why;
  qm::unique_fd f1 = qm_path_create_temp(shared.get(), "shared", "x.tmp.", 0600, &one, &why);
  qm::unique_fd f2 = qm_path_create_temp(shared.get(), "shared", "x.tmp.", 0600, &two, &why);
  ASSERT_TRUE(f1 && f2) << why;
  EXPECT_NE(one, two);
  EXPECT_EQ(one.rfind("x.tmp.", 0), 0u);
  struct stat st;
  ASSERT_EQ(fstat(f1.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(PathRules, RootWithAnotherUsersEnvironmentUsesItsOwnFoldersAndSaysSo) {
  const passwd* pw = getpwuid(0);
  ASSERT_NE(pw, nullptr);
  const std::string own = pw->pw_dir;
  const std::string theirs = t / "nobodys";
  const std::string xs = t / "nobodys/xs";
  const std::string ours = t / "shared/ours";
  dir_of(ours, 0700, 0);
  char buf[4096];
  {
    Env home("HOME", &theirs), xdg("XDG_STATE_HOME", &xs), cfg("XDG_CONFIG_HOME", nullptr),
        state("QUAYMARTEN_STATE_DIR", &xs);
    EXPECT_EQ(qm_home_dir(), own);
    EXPECT_EQ(qm_platform_state_override(), nullptr);
    ASSERT_TRUE(qm_platform_state_dir(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), own + "/.local/state/quaymarten");
    ASSERT_TRUE(qm_platform_config_dir(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), own + "/.config/quaymarten");
    const std::string note = qm_platform_user_dirs_note();
    for (const std::string& want :
         {"HOME=" + theirs + " is not used by root (" + theirs + ": a folder of user nobody)",
          "XDG_STATE_HOME=" + xs, "QUAYMARTEN_STATE_DIR=" + xs})
      EXPECT_NE(note.find(want), std::string::npos) << note;
  }
  {
    // ".." after nobody's link to root's folder (a stand-in for /etc/xdg/autostart) leads no
    // further than the link: root keeps its settings and autostart entry in its own folders.
    const std::string dotdot = t / "nobodys/sub/..";
    Env cfg("XDG_CONFIG_HOME", &dotdot), home("HOME", &own), state("QUAYMARTEN_STATE_DIR", nullptr);
    ASSERT_TRUE(qm_platform_config_dir(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), own + "/.config/quaymarten");
    const std::string note = qm_platform_user_dirs_note();
    EXPECT_NE(note.find("XDG_CONFIG_HOME=" + dotdot + " is not used by root (" + t / "nobodys/sub" +
                        ": a symbolic link of user nobody that leads to a folder of user root"),
              std::string::npos)
        << note;
  }
  {
    // Root's own folders in a shared sticky folder are used as they are.
    Env home("HOME", &ours), xdg("XDG_STATE_HOME", nullptr), state("QUAYMARTEN_STATE_DIR", &ours);
    EXPECT_EQ(qm_home_dir(), ours);
    EXPECT_STREQ(qm_platform_state_override(), ours.c_str());
    EXPECT_EQ(qm_platform_user_dirs_note(), "");
  }
}

// Answers `rel` opened below `dir` as "ok" or the errno's name.
std::string beneath(int dir, const char* rel) {
  qm::unique_fd fd(qm_path_open_beneath(dir, rel, O_RDONLY));
  return fd ? "ok" : strerrorname_np(errno);
}

// A file below a held folder, opened in one call, never through a link nor out of the folder;
// the same answers where the kernel (or a filter in front of it, as in some containers) has no
// openat2 and the walk stands in.
TEST(PathOpenBeneath, FollowsNoLinkAndNeverLeavesTheHeldFolder) {
  qmtest::TempDir t;
  ASSERT_EQ(mkdir((t / "d").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((t / "d/e").c_str(), 0700), 0);
  make_file(t / "d/e/f");
  ASSERT_EQ(symlink((t / "d/e/f").c_str(), (t / "d/link").c_str()), 0);
  ASSERT_EQ(symlink("e", (t / "d/ldir").c_str()), 0);
  const struct {
    const char* rel;
    const char* want;
  } cases[] = {
      {"d/e/f", "ok"},       {"d/./e/f", "ok"},      {"d/link", "ELOOP"},
      {"d/ldir/f", "ELOOP"}, {"../x", "EXDEV"},      {"/etc/passwd", "EXDEV"},
      {"d/e/none", "ENOENT"}, {"", "EXDEV"},
  };
  qm::unique_fd dir(open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  std::string want, got;
  for (const auto& c : cases) {
    want += std::string(c.rel) + "=" + c.want + "\n";
    got += std::string(c.rel) + "=" + beneath(dir.get(), c.rel) + "\n";
  }
  EXPECT_EQ(got, want);
  const std::string walked = qmtest::as_user(geteuid(), [&] {
    // openat2 answers ENOSYS from here on.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      return std::string("no filter");
    std::string out;
    for (const auto& c : cases) out += std::string(c.rel) + "=" + beneath(dir.get(), c.rel) + "\n";
    return out;
  });
  EXPECT_EQ(walked, want);
}

// Every writer of the platform layer meets the same steps the same way when root runs it with a
// user's values: the config and state folders and QUAYMARTEN_STATE_DIR are passed over for
// root's own (and the note says why), the autostart entry goes into root's own folder, a
// picture is not written; nothing appears in root's or a third user's folder.
TEST(PathRuleWriters, RootIsLedByNoUsersLinkIntoAnotherOwnersFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links";
  qmtest::TempDir t;
  qmtest::OwnerSteps steps(t.path());
  const std::string home = t / "roothome";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  const uint8_t pixel[4] = {1, 2, 3, 255};
  for (const qmtest::OwnerStep& c : steps.cases()) {
    SCOPED_TRACE(c.what);
    Env h("HOME", &home), cfg("XDG_CONFIG_HOME", &c.folder), st("XDG_STATE_HOME", &c.folder),
        qs("QUAYMARTEN_STATE_DIR", &c.folder);
    char buf[4096];
    std::string why;
    ASSERT_TRUE(qm_platform_config_dir(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), home + "/.config/quaymarten");
    ASSERT_TRUE(qm_platform_state_dir_made(buf, sizeof buf, &why)) << why;
    EXPECT_EQ(std::string(buf), home + "/.local/state/quaymarten");
    const std::string note = qm_platform_user_dirs_note();
    for (const char* var : {"XDG_CONFIG_HOME=", "XDG_STATE_HOME=", "QUAYMARTEN_STATE_DIR="})
      EXPECT_NE(note.find(var + c.folder + " is not used by root ("), std::string::npos) << note;
    EXPECT_NE(note.find(c.why), std::string::npos) << note;
    EXPECT_EQ(qm_login_item_set(true, "/usr/bin/quaymarten-gui", &why), 0) << why;
    EXPECT_EQ(qm_login_item_path(), home + "/.config/autostart/quaymarten.desktop");
    EXPECT_FALSE(qm_png_write_rgba((c.folder + "/shot.png").c_str(), pixel, 1, 1, 4, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_FALSE(qm_path_make_dir((c.folder + "/made").c_str(), 0700, &why));
    EXPECT_TRUE(steps.untouched());
  }
  struct stat st;
  EXPECT_EQ(stat((home + "/.config/autostart/quaymarten.desktop").c_str(), &st), 0);
}

}  // namespace
