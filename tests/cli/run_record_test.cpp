// The controller's run records: which staging folders a record lets it remove (only those it
// names in whole lines, only while no run holds them), when the record itself goes, and that
// anything else under a record's name is never read, written or removed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli/run_record.h"
#include "common/support.h"
#include "platform/raii.h"

namespace {

using qmtest::TempDir;

const std::string kA(32, 'a'), kB(32, 'b'), kC(32, 'c'), kD(32, 'd');

// A staging folder as the download engine leaves it when its process dies.
void make_stage(const std::string& dest, const std::string& hex) {
  const std::string dir = dest + "/.qm-stage-" + hex;
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  qmtest::write_file(dir + "/owner.lock", "", 0600);
  qmtest::write_file(dir + "/payload", "partial", 0600);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The folder as the controller holds it: an open descriptor.
qm::unique_fd pinned(const TempDir& dir) {
  return qm::unique_fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(ControllerRunRecord, ClearsOnlyTheFoldersItNamesAndNotWhileHeld) {
  TempDir dest;
  const qm::unique_fd folder = pinned(dest);
  const int d = folder.get();
  for (auto* hex : {&kA, &kB, &kC, &kD}) make_stage(dest.path(), *hex);
  ASSERT_TRUE(qm_run_record_stage(d, 7, kA.c_str()));
  // A line cut short by a crash names nothing, and does not swallow the next one.
  {
    const int fd = open((dest / ".qm-run-7").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string torn = "stage " + kD.substr(0, 20);
    ASSERT_EQ(write(fd, torn.data(), torn.size()), ssize_t(torn.size()));
    close(fd);
  }
  ASSERT_TRUE(qm_run_record_stage(d, 7, kC.c_str()));
  struct stat st {};
  ASSERT_EQ(stat((dest / ".qm-run-7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // C is in use by a run (its lock is held): it stays, and so does the record naming it.
  const int lock = open((dest / (".qm-stage-" + kC + "/owner.lock")).c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  qm_run_record_clear(d, 7, true);
  EXPECT_FALSE(exists(dest / (".qm-stage-" + kA)));
  EXPECT_TRUE(exists(dest / (".qm-stage-" + kB))) << "not named: someone else's";
  EXPECT_TRUE(exists(dest / (".qm-stage-" + kC)));
  EXPECT_TRUE(exists(dest / (".qm-stage-" + kD)));
  EXPECT_TRUE(exists(dest / ".qm-run-7"));
  close(lock);
  qm_run_record_clear(d, 7, true);
  EXPECT_FALSE(exists(dest / (".qm-stage-" + kC)));
  EXPECT_FALSE(exists(dest / ".qm-run-7"));
  EXPECT_TRUE(exists(dest / (".qm-stage-" + kB)));
  EXPECT_TRUE(exists(dest / (".qm-stage-" + kD)));
}

TEST(ControllerRunRecord, LastPublishAndClaimCountAndOnlyPrivateRecordsAreRead) {
  TempDir dest;
  const qm::unique_fd folder = pinned(dest);
  const int d = folder.get();
  uint8_t first[32], second[32];
  memset(first, 0x11, 32);
  memset(second, 0xab, 32);
  ASSERT_TRUE(qm_run_record_publish(d, 3, "f.bin", 10, first));
  ASSERT_TRUE(qm_run_record_claim(d, 3, "My Data (1).bin"));
  ASSERT_TRUE(qm_run_record_publish(d, 3, "f.bin", 2097159, second));
  EXPECT_FALSE(qm_run_record_publish(d, 3, ".hidden", 1, first));
  EXPECT_FALSE(qm_run_record_claim(d, 3, "a/b"));
  EXPECT_FALSE(qm_run_record_stage(d, 3, "not-hex"));
  qm_run_record r;
  ASSERT_TRUE(qm_run_record_read(d, 3, &r));
  EXPECT_TRUE(r.published);
  EXPECT_EQ(r.size, 2097159u);
  EXPECT_EQ(memcmp(r.sha256, second, 32), 0);
  EXPECT_EQ(r.file_name, "f.bin");
  EXPECT_EQ(r.claim, "My Data (1).bin");
  EXPECT_EQ(qm_run_record_list(d), std::vector<uint32_t>{3});

  EXPECT_FALSE(qm_run_record_foreign(d, 3));
  EXPECT_FALSE(qm_run_record_foreign(d, 4));  // nothing there

  // Readable by others: not read, not written through, and left alone even when asked to go.
  ASSERT_EQ(chmod((dest / ".qm-run-3").c_str(), 0644), 0);
  const std::string before = qmtest::read_file(dest / ".qm-run-3");
  EXPECT_FALSE(qm_run_record_read(d, 3, &r));
  EXPECT_FALSE(qm_run_record_stage(d, 3, kA.c_str()));
  EXPECT_TRUE(qm_run_record_foreign(d, 3));
  qm_run_record_clear(d, 3, true);
  EXPECT_EQ(qmtest::read_file(dest / ".qm-run-3"), before);
  EXPECT_EQ(qm_run_record_list(d), std::vector<uint32_t>{3});
}

// Whatever else holds a record's name is someone else's: never read, written or removed.
TEST(ControllerRunRecord, ForeignEntriesUnderARecordNameAreLeftAlone) {
  TempDir dest;
  const qm::unique_fd folder = pinned(dest);
  const int d = folder.get();
  qmtest::write_file(dest / "target", "", 0600);
  struct Case {
    uint32_t id;
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {5, "the user's private note", [](const std::string& p) { qmtest::write_file(p, "hello\n", 0600); }},
      {6, "a record line after other text",
       [](const std::string& p) { qmtest::write_file(p, "notes\nstage " + kA + "\n", 0600); }},
      {7, "a 2 MiB binary", [](const std::string& p) { qmtest::write_file(p, qmtest::random_bytes(2 << 20, 7), 0600); }},
      {8, "a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {9, "a link", [&](const std::string& p) { ASSERT_EQ(symlink((dest / "target").c_str(), p.c_str()), 0); }},
      {10, "a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = dest / (".qm-run-" + std::to_string(k.id));
    k.make(path);
    struct stat was {};
    ASSERT_EQ(lstat(path.c_str(), &was), 0);
    const std::string content = S_ISREG(was.st_mode) ? qmtest::read_file(path) : "";
    qm_run_record r;
    uint8_t sha[32] = {};
    EXPECT_FALSE(qm_run_record_read(d, k.id, &r));
    EXPECT_TRUE(qm_run_record_foreign(d, k.id));
    EXPECT_FALSE(qm_run_record_stage(d, k.id, kB.c_str()));
    EXPECT_FALSE(qm_run_record_publish(d, k.id, "f.bin", 1, sha));
    EXPECT_FALSE(qm_run_record_claim(d, k.id, "x"));
    qm_run_record_clear(d, k.id, true);
    struct stat now {};
    ASSERT_EQ(lstat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_mode, was.st_mode);
    if (S_ISREG(was.st_mode)) {
      EXPECT_EQ(qmtest::read_file(path), content);
    }
  }
  EXPECT_EQ(qmtest::read_file(dest / "target"), "");

  // A record that crashes cut short, within a word or within its digits, is still a record.
  qmtest::write_file(dest / ".qm-run-11", "stage " + kC.substr(0, 9) + "\npubl", 0600);
  qm_run_record r;
  EXPECT_TRUE(qm_run_record_read(d, 11, &r));
  EXPECT_FALSE(qm_run_record_foreign(d, 11));
  EXPECT_TRUE(qm_run_record_claim(d, 11, "x"));
  ASSERT_TRUE(qm_run_record_read(d, 11, &r));
  EXPECT_EQ(r.claim, "x");
  qm_run_record_clear(d, 11, true);
  EXPECT_FALSE(exists(dest / ".qm-run-11"));
}

}  // namespace
