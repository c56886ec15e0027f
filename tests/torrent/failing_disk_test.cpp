// A download onto a disk that fails once, as a full disk behind a file system does: the writes
// of the file system's writeback fail, the kernel reports that to one flush and marks the pages
// it could not write clean, keeping their bytes in its cache. A run may never say "ok" for
// bytes that did not reach the disk: not the run that saw the flushes fail, and not a later
// one that adopts the files once the disk works again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fail_once_disk.h"
#include "common/support.h"
#include "local_seed.h"
#include "torrent/torrent_run.h"
#include "v1_torrent.h"

using qmtest::FailOnceDisk;
namespace fs = std::filesystem;

// 8 MiB in 32 files onto a disk with room for 3 (the torrent's folder is the disk, as a
// folder on a disk of its own is), into empty files that were there, on the disk, before: the
// first run adopts them and ends "io", every file lost (their folder held files whose flush
// failed) and none of their pieces verified. Once the disk has room, a second run that adopts
// the files reads them from the disk, not from the pages the kernel kept, fetches what is
// missing and ends "ok"; mounted afresh, the disk holds every byte.
TEST(RootFailingDisk, FilesWhoseFlushFailedAreLostAndAdoptedOnlyFromTheDisk) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("mkfs.ext4").empty() &&
                 !qmtest::which("losetup").empty(),
             "root, mkfs.ext4 and losetup");
  qmtest::TempDir dest;
  ASSERT_EQ(mkdir((dest / "t").c_str(), 0755), 0);
  FailOnceDisk disk(dest / "t", 3 << 10);
  QM_REQUIRE(disk.ready(), "a loop device on a tmpfs");
  std::vector<FileSpec> files;
  for (int i = 0; i < 32; ++i) files.push_back({"f" + std::to_string(10 + i), bytes(256 << 10, i)});
  for (const auto& f : files) qmtest::write_file(dest / ("t/" + f.path), "");
  sync();
  LocalSeed seed(files, 64 << 10);
  ASSERT_TRUE(accepting(seed.port));
  qm_torrent_config get = seed.leecher(dest.path());
  get.use_existing = 1;

  qm_torrent_snapshot first{};
  EXPECT_EQ(qm_torrent_run(&get, nullptr, nullptr, nullptr, &first), uint32_t(QM_TORRENT_IO));
  qm_torrent_file_report lost{};
  EXPECT_TRUE(qm_torrent_file_report_take(&lost));
  EXPECT_EQ(lost.kind, uint32_t(QM_TORRENT_FILE_LOST));
  EXPECT_STREQ(lost.path, "t") << lost.why;
  EXPECT_EQ(lost.count, files.size());
  EXPECT_EQ(first.verified_bytes, 0u);
  // Adopted, not made: they stay for the next run to read from the disk.
  for (const auto& f : files) EXPECT_TRUE(fs::exists(dest / ("t/" + f.path))) << f.path;

  ASSERT_TRUE(disk.make_room());
  qm_torrent_snapshot second{};
  EXPECT_EQ(qm_torrent_run(&get, nullptr, nullptr, nullptr, &second), uint32_t(QM_TORRENT_OK));
  // What reached the disk in the first run counts, and only that.
  EXPECT_GT(second.adopted_bytes, 0u);
  EXPECT_LT(second.adopted_bytes, second.total_bytes);
  seed.end();

  ASSERT_TRUE(disk.remount());
  int wrong = 0;
  for (const auto& f : files) wrong += qmtest::read_file(dest / ("t/" + f.path)) != f.data;
  EXPECT_EQ(wrong, 0);
}

// The same with the torrent's folders made by the run on the failing disk (the destination is
// the disk): the writes of a new folder's entries fail as its files' do, and the kernel then
// takes the folder for written. A folder whose flush failed, or that holds a lost file, is lost
// with what it holds: the second run adopts nothing from it that the disk may not hold, and
// once it says "ok", the disk mounted afresh reads every file right.
TEST(RootFailingDisk, FoldersTheRunMadeOnTheFailingDiskAreLostWithWhatTheyHold) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("mkfs.ext4").empty() &&
                 !qmtest::which("losetup").empty(),
             "root, mkfs.ext4 and losetup");
  qmtest::TempDir dest;
  FailOnceDisk disk(dest.path(), 3 << 10);
  QM_REQUIRE(disk.ready(), "a loop device on a tmpfs");
  std::vector<FileSpec> files;
  for (int i = 0; i < 32; ++i)
    files.push_back({std::string(1, char('a' + i % 4)) + "/f" + std::to_string(10 + i),
                     bytes(256 << 10, i)});
  LocalSeed seed(files, 64 << 10);
  ASSERT_TRUE(accepting(seed.port));
  qm_torrent_config get = seed.leecher(dest.path());

  qm_torrent_snapshot first{};
  EXPECT_EQ(qm_torrent_run(&get, nullptr, nullptr, nullptr, &first), uint32_t(QM_TORRENT_IO));
  qm_torrent_file_report lost{};
  EXPECT_TRUE(qm_torrent_file_report_take(&lost));
  EXPECT_EQ(lost.kind, uint32_t(QM_TORRENT_FILE_LOST));
  // The folders above a failure are ones the run made, up to t: all of it is lost, and
  // removed, so that the next run has nothing there to adopt.
  EXPECT_STREQ(lost.path, "t") << lost.why;
  EXPECT_EQ(lost.count, files.size());
  EXPECT_EQ(first.verified_bytes, 0u);
  EXPECT_FALSE(fs::exists(dest / "t"));

  ASSERT_TRUE(disk.make_room());
  get.use_existing = 1;
  qm_torrent_snapshot second{};
  EXPECT_EQ(qm_torrent_run(&get, nullptr, nullptr, nullptr, &second), uint32_t(QM_TORRENT_OK));
  seed.end();

  ASSERT_TRUE(disk.remount());
  int wrong = 0;
  for (const auto& f : files) {
    const std::string got = qmtest::read_file(dest / ("t/" + f.path));
    if (got != f.data) ADD_FAILURE() << f.path << ": " << got.size() << " bytes, not right";
    wrong += got != f.data;
  }
  EXPECT_EQ(wrong, 0);
}

// A disk that is full when the run writes: the run ends "io" naming the file it could not
// write and why.
TEST(RootFailingDisk, FullDiskNamesTheFileAndTheCause) {
  QM_REQUIRE(qmtest::is_root(), "root (a tmpfs of the test's own)");
  qmtest::TempDir dest;
  const std::string full = dest / "t";
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m"), 0);
  std::vector<FileSpec> files = {{"f1", bytes(768 << 10, 1)}, {"f2", bytes(768 << 10, 2)}};
  {
    LocalSeed seed(files, 64 << 10);
    ASSERT_TRUE(accepting(seed.port));
    qm_torrent_config get = seed.leecher(dest.path());
    EXPECT_EQ(qm_torrent_run(&get, nullptr, nullptr, nullptr, nullptr), uint32_t(QM_TORRENT_IO));
  }
  umount2(full.c_str(), MNT_DETACH);
  qm_torrent_file_report failed{};
  EXPECT_TRUE(qm_torrent_file_report_take(&failed));
  EXPECT_EQ(failed.kind, uint32_t(QM_TORRENT_FILE_FAILED));
  EXPECT_TRUE(strcmp(failed.path, "t/f1") == 0 || strcmp(failed.path, "t/f2") == 0) << failed.path;
  EXPECT_STREQ(failed.why, "No space left on device");
}
