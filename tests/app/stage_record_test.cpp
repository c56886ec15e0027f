// The note of the running download's staging folder: written before the payload fills the
// folder and dropped with it, and at the next start the folder a dead window left is removed,
// unless a running download still holds it or it is no staging folder of ours.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/gui_worker.h"
#include "app/loopback_link.h"   // tests/app
#include "app/stage_record.h"
#include "app/worker_support.h"  // tests/app
#include "common/nginx.h"
#include "common/support.h"

using namespace qmtest;
using apptest::wait_until;

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A staging folder as a killed download leaves it: private, a lock file and a partial payload.
std::string leftover(const std::string& dir, const char* hex32) {
  const std::string folder = dir + "/.qm-stage-" + hex32;
  EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
  write_file(folder + "/owner.lock", "", 0600);
  write_file(folder + "/payload", std::string(4096, 'p'), 0600);
  return folder;
}

class StageRecord : public ::testing::Test {
 protected:
  void TearDown() override { qm_stage_record_stop(); }
  TempDir state_, downloads_;
  std::string note_ = state_ / "download-stage.txt";
};

}  // namespace

TEST_F(StageRecord, NotedWhileTheDownloadRunsDroppedWithItsFolder) {
  Nginx nginx;
  ASSERT_TRUE(nginx.start()) << nginx.why();
  write_file(nginx.root() + "/big.bin", random_bytes(4 << 20, 3));  // 64 s at the slow rate
  apptest::LoopbackLink link;
  qm_stage_record_start(note_);
  qm_foreground_v2_config c = apptest::web_config("lo");
  qm_foreground_request r = apptest::web_request(nginx.url("/slow/big.bin"), downloads_ / "big.bin",
                                                 nginx.ca_file());
  qm_gui_download_worker* w = nullptr;
  ASSERT_EQ(qm_gui_worker_start_auto(&c, &r, nullptr, nullptr, nullptr, &w), 0);
  // The note names the one staging folder beside the destination, while bytes arrive in it.
  std::string folder;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::string& name : dir_entries(downloads_.path()))
          if (name.rfind(".qm-stage-", 0) == 0) folder = downloads_ / name;
        struct stat st {};
        return !folder.empty() && stat((folder + "/payload").c_str(), &st) == 0 && st.st_size > 0;
      },
      20));
  EXPECT_EQ(read_file(note_), folder + "\n");
  qm_gui_worker_cancel(w);
  qm_gui_worker_message m{};
  ASSERT_TRUE(wait_until([&] { return qm_gui_worker_take(w, &m) && m.finished; }, 30));
  EXPECT_EQ(qm_gui_worker_destroy(&w), 0);
  EXPECT_FALSE(exists(folder));
  EXPECT_FALSE(exists(note_)) << "the note goes with its folder";
}

TEST_F(StageRecord, SweepRemovesWhatADeadWindowLeft) {
  struct Case {
    const char* what;
    bool held;          // a running download holds the folder's lock
    bool foreign;       // the folder holds a file that is none of ours
    bool staging_name;  // the note names a staging folder at all
    bool folder_gone, note_gone;
  } cases[] = {
      {"left by a killed window", false, false, true, true, true},
      {"still held by a running download", true, false, true, false, false},
      {"holding a file of someone else", false, true, true, false, true},
      {"not a staging folder", false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder = c.staging_name
                             ? leftover(downloads_.path(), "00112233445566778899aabbccddeeff")
                             : downloads_ / "Holiday photos";
    if (!c.staging_name) { ASSERT_EQ(mkdir(folder.c_str(), 0700), 0); }
    if (c.foreign) write_file(folder + "/notes.txt", "mine");
    write_file(note_, folder + "\n", 0600);
    int lock = -1;
    if (c.held) {
      lock = open((folder + "/owner.lock").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_EQ(qm_stage_record_sweep(note_), !c.held);
    EXPECT_EQ(!exists(folder), c.folder_gone);
    EXPECT_EQ(!exists(note_), c.note_gone);
    if (lock >= 0) close(lock);
    run({"rm", "-rf", folder});
    unlink(note_.c_str());
  }
  EXPECT_TRUE(qm_stage_record_sweep(note_)) << "no note: nothing to do";
}
