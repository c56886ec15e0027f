// How the download commands resolve a destination's folder by the path rules before the
// engine, which follows no symbolic link, is handed it; what they refuse at once (a ".."
// component, a path too long once resolved); and what they name should the run fail.
#include "cli/destination.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/support.h"

namespace {

using qmtest::cat;

TEST(CliDestination, FolderResolvedByThePathRules) {
  qmtest::TempDir t;
  char real[4096];
  ASSERT_NE(realpath(t.path().c_str(), real), nullptr);
  ASSERT_EQ(mkdir((t / "disk").c_str(), 0700), 0);
  ASSERT_EQ(symlink("disk", (t / "Downloads").c_str()), 0);
  ASSERT_EQ(symlink("gone", (t / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("disk/x", (t / "Downloads2").c_str()), 0);
  qmtest::write_file(t / "file", "");
  const std::string disk = cat(real, "/disk");
  const std::string dotdot = "--destination: a \"..\" component is refused; name the folder without it";
  const std::string is_link =
      "the destination is a symbolic link; a download never writes through one or replaces it";
  struct Case {
    std::string given;
    bool whole_folder;
    std::string resolved;  // what `given` becomes
    int refused;
    std::string why;
  };
  std::vector<Case> cases = {
      {t / "Downloads/f.bin", false, disk + "/f.bin", 0, ""},
      {t / "Downloads", true, disk, 0, ""},
      {t / "Downloads/", true, disk, 0, ""},
      // The name itself is a link: only its folder is resolved, the link is never followed.
      {t / "Downloads2", false, cat(real, "/Downloads2"), 0, is_link},
      // ".." is refused, with or without a link before it.
      {t / "Downloads/../Downloads2", false, t / "Downloads/../Downloads2", 2, dotdot},
      {t / "disk/../f.bin", false, t / "disk/../f.bin", 2, dotdot},
      // A folder the rules do not reach stays as given for the engine, with the reason.
      {t / "dangling/f.bin", false, t / "dangling/f.bin", 0, cat(real, "/gone: no such folder")},
      {t / "file/f.bin", false, t / "file/f.bin", 0, cat(real, "/file: not a folder")},
      {"f.bin", false, "f.bin", 0, ""},
      {"/f.bin", false, "/f.bin", 0, ""},
  };
  if (geteuid() == 0) {
    // Another user's link in a folder others may write to is never followed: in a sticky
    // folder the kernel would not follow it either.
    ASSERT_EQ(mkdir((t / "shared").c_str(), 01777), 0);
    ASSERT_EQ(chmod((t / "shared").c_str(), 01777), 0);
    ASSERT_EQ(symlink(disk.c_str(), (t / "shared/theirs").c_str()), 0);
    ASSERT_EQ(lchown((t / "shared/theirs").c_str(), 65534, 65534), 0);
    cases.push_back({t / "shared/theirs/f.bin", false, t / "shared/theirs/f.bin", 4,
                     cat("--destination refused: ", real,
                         "/shared/theirs: a symbolic link of user nobody in a folder of user root: "
                         "not followed; it leads to ", disk,
                         "; name that folder itself if it is the one meant")});
    // A folder of another owner's inside a user's folder that others may write: refused too.
    ASSERT_EQ(mkdir((t / "proj").c_str(), 0777), 0);
    ASSERT_EQ(chmod((t / "proj").c_str(), 0777), 0);
    ASSERT_EQ(chown((t / "proj").c_str(), 4242, 4242), 0);
    ASSERT_EQ(mkdir((t / "proj/data").c_str(), 0777), 0);
    ASSERT_EQ(chown((t / "proj/data").c_str(), 65534, 65534), 0);
    cases.push_back({t / "proj/data/p.bin", false, t / "proj/data/p.bin", 4,
                     cat("--destination refused: ", real,
                         "/proj/data: a folder of user nobody in a folder of uid 4242: not entered; "
                         "name a folder that no other user's link or folder leads to")});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.given.substr(0, 200));
    char path[4097];
    snprintf(path, sizeof path, "%s", k.given.c_str());
    const qm_cli_destination d =
        qm_cli_destination_prepare(path, sizeof path, k.whole_folder, "--destination");
    EXPECT_EQ(path, k.resolved);
    EXPECT_EQ(d.refused, k.refused);
    EXPECT_EQ(d.why, k.why);
  }
  // A short link to a folder of a long name: the path fits as given, not once resolved.
  const std::string long_name(200, 'd');
  ASSERT_EQ(mkdir((t / long_name).c_str(), 0700), 0);
  ASSERT_EQ(symlink(long_name.c_str(), (t / "L").c_str()), 0);
  const std::string given = t / "L/" + std::string(4096 - (t.path().size() + 3), 'n');
  char path[4097];
  snprintf(path, sizeof path, "%s", given.c_str());
  const qm_cli_destination d = qm_cli_destination_prepare(path, sizeof path, false, "--destination");
  EXPECT_EQ(d.refused, 2);
  EXPECT_EQ(d.why, "--destination is longer than 4096 bytes once its links are resolved");
  EXPECT_EQ(path, given);
}

TEST(CliDestination, ANameThatIsALinkIsNamed) {
  qmtest::TempDir t;
  ASSERT_EQ(mkdir((t / "disk").c_str(), 0700), 0);
  ASSERT_EQ(symlink("elsewhere", (t / "disk/name").c_str()), 0);
  EXPECT_EQ(qm_cli_destination_link((t / "disk/f.bin").c_str()), nullptr);
  const char* name = qm_cli_destination_link((t / "disk/name").c_str());
  ASSERT_NE(name, nullptr);
  EXPECT_NE(std::string(name).find("the destination is a symbolic link"), std::string::npos);
}

}  // namespace
