#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/support.h"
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
// of nobody's, links of root's and of nobody's.
class PathRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links";
    make_file(t / "a");
    make_file(t / "secret");
    dir_of(t / "shared", 01777, 0);
    dir_of(t / "nobodys", 0755, kNobody);
    dir_of(t / "group", 0775, 0);
    link_of(t / "a", t / "shared/mine", 0);
    link_of(t / "secret", t / "shared/theirs", kNobody);
    link_of(t / "nowhere", t / "shared/mine-dangling", 0);
    link_of(t / "nowhere", t / "shared/theirs-dangling", kNobody);
    link_of(t / "a", t / "nobodys/followable", kNobody);
    link_of(t / "nowhere", t / "nobodys/dangling", kNobody);
    link_of(t / "shared/theirs", t / "chain", 0);
    link_of("../a", t / "shared/relative", 0);
    link_of(t / "nobodys", t / "to-nobodys", 0);
  }
  qmtest::TempDir t;
};

TEST_F(PathRules, LinksAreFollowedOnlyWhereTheKernelWouldInAStickyFolder) {
  struct Case {
    const char* path;  // below the test folder
    qm_path_end end;
    const char* want;  // the resolved path below the test folder, or null: refused
    const char* why;   // a part of the refusal
  };
  const auto E = qm_path_end::existing;
  const auto M = qm_path_end::may_be_made;
  const Case cases[] = {
      {"shared/mine", E, "a", nullptr},
      {"shared/theirs", E, nullptr, "symbolic link of user nobody in a folder of user root"},
      {"shared/theirs", M, nullptr, "not followed"},
      {"shared/mine-dangling", E, nullptr, "no such file"},
      {"shared/mine-dangling", M, "nowhere", nullptr},  // the caller's own link
      {"shared/theirs-dangling", M, nullptr, "not followed"},
      {"nobodys/followable", E, "a", nullptr},  // the folder's owner's link
      {"nobodys/dangling", M, nullptr, "leads nowhere; nothing is made through it"},
      {"chain", E, nullptr, "not followed"},  // root's link to nobody's link
      {"shared/relative", E, "a", nullptr},
      {"shared/../a", E, "a", nullptr},
      {"to-nobodys/new.png", M, "nobodys/new.png", nullptr},
      {"a/b", M, nullptr, "not a folder"},
      {"missing/b", M, nullptr, "no such folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string got, why;
    const bool ok = qm_path_resolve((t / c.path).c_str(), c.end, &got, &why);
    if (c.want) {
      EXPECT_TRUE(ok) << why;
      EXPECT_EQ(got, t / c.want);
    } else {
      EXPECT_FALSE(ok) << got;
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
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
}

TEST_F(PathRules, OwnFilesAndFolders) {
  qm::unique_fd mine(open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  qm::unique_fd theirs(open((t / "nobodys").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string why;
  EXPECT_TRUE(qm_path_dir_is_own(mine.get(), t.path().c_str(), &why)) << why;
  EXPECT_FALSE(qm_path_dir_is_own(theirs.get(), "their folder", &why));
  EXPECT_EQ(why, "their folder: a folder of user nobody, not of user root");
  qm::unique_fd file(open((t / "a").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(qm_path_file_is_own(file.get(), "a", &why));
  ASSERT_EQ(fchown(file.get(), kNobody, kNobody), 0);
  EXPECT_FALSE(qm_path_file_is_own(file.get(), "a", &why));
  EXPECT_EQ(why, "a: a file of user nobody, not of user root");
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
      {"missing", "no such file"},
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
      EXPECT_EQ(errno, std::string(c.path) == "missing" ? ENOENT : EACCES);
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
    // Root's own folders in a shared sticky folder are used as they are.
    Env home("HOME", &ours), xdg("XDG_STATE_HOME", nullptr), state("QUAYMARTEN_STATE_DIR", &ours);
    EXPECT_EQ(qm_home_dir(), ours);
    EXPECT_STREQ(qm_platform_state_override(), ours.c_str());
    EXPECT_EQ(qm_platform_user_dirs_note(), "");
  }
}

}  // namespace
