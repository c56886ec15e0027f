// The sweep of staging directories that killed runs left beside a destination: which shapes it
// removes (its own, in the engine's shape, with a free lock) and which it leaves (held by a
// running download, still being set up, anyone else's, or anything that only looks like one).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/support.h"
#include "download/resume_dir.h"
#include "platform/raii.h"

namespace {

using qmtest::cat;

bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// A staging directory as a run leaves it when killed: owner.lock (empty) and a payload already
// at the object's full size.
void leftover(const std::string& dir) {
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  qmtest::write_file(dir + "/owner.lock", "", 0600);
  qmtest::write_file(dir + "/payload", std::string(4096, 'p'), 0600);
}

TEST(StageSweep, OnlyFreeLeftoversInTheEnginesShapeGo) {
  qmtest::TempDir t;
  const std::string dest = t / "dest", outside = t / "outside";
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  std::vector<int> held;  // locks the "running downloads" hold
  auto hold = [&](const std::string& lock) {
    const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    held.push_back(fd);
  };
  auto stage = [](char c) { return ".qm-stage-" + std::string(32, c); };
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    bool removed;
    bool root_only = false;
  };
  const std::vector<Case> cases = {
      {stage('a'), [](const std::string& p) { leftover(p); }, true},
      // Killed right after its publication: the payload is also the published file, which stays.
      {stage('b'),
       [&](const std::string& p) {
         leftover(p);
         ASSERT_EQ(link((p + "/payload").c_str(), (dest + "/published.bin").c_str()), 0);
       },
       true},
      // A download running beside it holds its lock.
      {stage('c'),
       [&](const std::string& p) {
         leftover(p);
         hold(p + "/owner.lock");
       },
       false},
      // No payload yet: a run may be between making the directory and taking its lock.
      {stage('d'),
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         qmtest::write_file(p + "/owner.lock", "", 0600);
       },
       false},
      {stage('e'),
       [](const std::string& p) {
         leftover(p);
         qmtest::write_file(p + "/notes.txt", "mine", 0600);
       },
       false},
      {stage('f'),
       [](const std::string& p) {
         leftover(p);
         ASSERT_EQ(chmod(p.c_str(), 0755), 0);
       },
       false},
      {stage('0'),
       [](const std::string& p) {
         leftover(p);
         qmtest::write_file(p + "/owner.lock", "not empty", 0600);
       },
       false},
      // Another user's leftover is that user's to remove.
      {stage('1'),
       [](const std::string& p) {
         leftover(p);
         for (const std::string& f : {p + "/owner.lock", p + "/payload", p})
           ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
       },
       false, true},
      // Only looks like one: a link to a leftover elsewhere (never followed), a file, other names.
      {stage('2'),
       [&](const std::string& p) {
         leftover(outside + "/linked");
         ASSERT_EQ(symlink((outside + "/linked").c_str(), p.c_str()), 0);
       },
       false},
      {stage('3'), [](const std::string& p) { qmtest::write_file(p, "", 0600); }, false},
      {".qm-stage-" + std::string(32, 'A'), [](const std::string& p) { leftover(p); }, false},
      {".qm-stage-" + std::string(31, 'a'), [](const std::string& p) { leftover(p); }, false},
      {".qm-resume-f.bin", [](const std::string& p) { leftover(p); }, false},
  };
  size_t want_removed = 0;
  for (const Case& c : cases) {
    if (c.root_only && geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    c.make(dest + "/" + c.name);
    want_removed += c.removed;
  }
  const qm::unique_fd dir(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(qm::dl::sweep_stages(dir.get()), want_removed);
  for (const Case& c : cases) {
    if (c.root_only && geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exists(dest + "/" + c.name), !c.removed);
  }
  EXPECT_EQ(qmtest::read_file(dest + "/published.bin"), std::string(4096, 'p'));
  EXPECT_TRUE(exists(outside + "/linked/payload"));
  EXPECT_TRUE(exists(dest + "/" + stage('c') + "/payload"));
  // Once the running download has ended (its lock released) the next sweep takes it too.
  for (int fd : held) close(fd);
  EXPECT_EQ(qm::dl::sweep_stages(dir.get()), 1u);
  EXPECT_FALSE(exists(dest + "/" + stage('c')));
}

}  // namespace
