// How the download commands resolve a destination's folder before the engine, which follows no
// symbolic link, is handed it, and which link they name when one is still in the way.
#include "cli/destination.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/support.h"

namespace {

using qmtest::cat;

TEST(CliDestination, FolderPartResolvedOnly) {
  qmtest::TempDir t;
  char real[4096];
  ASSERT_NE(realpath(t.path().c_str(), real), nullptr);
  ASSERT_EQ(mkdir((t / "disk").c_str(), 0700), 0);
  ASSERT_EQ(symlink("disk", (t / "Downloads").c_str()), 0);
  ASSERT_EQ(symlink("gone", (t / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("disk/x", (t / "Downloads2").c_str()), 0);
  const std::string disk = cat(real, "/disk");
  struct Case {
    std::string given;
    bool whole_folder;
    std::string resolved;  // what `given` becomes
  };
  const Case cases[] = {
      {t / "Downloads/f.bin", false, disk + "/f.bin"},
      {t / "Downloads", true, disk},
      {t / "Downloads/", true, disk},
      // The name itself is a link: only its folder is resolved, the link is never followed.
      {t / "Downloads2", false, cat(real, "/Downloads2")},
      // Left for the engine's own rules: a ".." and a folder that leads nowhere.
      {t / "Downloads/../Downloads2", false, t / "Downloads/../Downloads2"},
      {t / "dangling/f.bin", false, t / "dangling/f.bin"},
      {"f.bin", false, "f.bin"},
      {"/f.bin", false, "/f.bin"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.given.substr(0, 200));
    char path[4097];
    snprintf(path, sizeof path, "%s", k.given.c_str());
    EXPECT_TRUE(qm_cli_destination_resolve(path, sizeof path, k.whole_folder));
    EXPECT_EQ(path, k.resolved);
  }
  // A short link to a folder of a long name: the path fits as given, not once resolved.
  const std::string long_name(200, 'd');
  ASSERT_EQ(mkdir((t / long_name).c_str(), 0700), 0);
  ASSERT_EQ(symlink(long_name.c_str(), (t / "L").c_str()), 0);
  const std::string given = t / "L/" + std::string(4096 - (t.path().size() + 3), 'n');
  char path[4097];
  snprintf(path, sizeof path, "%s", given.c_str());
  EXPECT_FALSE(qm_cli_destination_resolve(path, sizeof path, false));
  EXPECT_EQ(path, given);
}

TEST(CliDestination, LinksInTheWayAreNamed) {
  qmtest::TempDir t;
  ASSERT_EQ(mkdir((t / "disk").c_str(), 0700), 0);
  ASSERT_EQ(symlink("disk", (t / "Downloads").c_str()), 0);
  ASSERT_EQ(symlink("gone", (t / "disk/dangling").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", (t / "disk/name").c_str()), 0);
  EXPECT_EQ(qm_cli_destination_link((t / "disk/f.bin").c_str()), nullptr);
  const char* name = qm_cli_destination_link((t / "disk/name").c_str());
  ASSERT_NE(name, nullptr);
  EXPECT_NE(std::string(name).find("the destination is a symbolic link"), std::string::npos);
  const char* folder = qm_cli_destination_link((t / "disk/dangling/f.bin").c_str());
  ASSERT_NE(folder, nullptr);
  EXPECT_NE(std::string(folder).find("a folder on the destination's path"), std::string::npos);
}

}  // namespace
