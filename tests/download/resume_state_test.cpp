// Resume directories on disk: every state a crash can leave, the next run's status on each,
// and a table of corruptions. The origin is nginx on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>

#include "common/nginx.h"
#include "common/support.h"
#include "dl_job.h"

namespace {

using dltest::Job;

constexpr uint64_t MiB = 1048576;

std::string digest_of(const std::string& b) { return dltest::hex(dltest::sha256(b)); }
std::string file_digest(const std::string& p) { return digest_of(qmtest::read_file(p)); }
bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; i--, v >>= 8) s[i] = char(v & 0xff);
  return s;
}

// One journal record: sequence, cell, cell digest, record digest.
std::string record(uint64_t seq, uint64_t cell, const std::string& cell_digest) {
  std::string r = be64(seq);
  r += be64(cell);
  r += cell_digest;
  r += dltest::sha256(r);
  return r;
}

void flip(const std::string& path, off_t at) {
  int fd = open(path.c_str(), O_RDWR);
  unsigned char c;
  ASSERT_EQ(pread(fd, &c, 1, at), 1);
  c ^= 0x5a;
  ASSERT_EQ(pwrite(fd, &c, 1, at), 1);
  close(fd);
}

class InteropResume : public ::testing::Test {
 protected:
  qmtest::Nginx nginx;
  qmtest::TempDir out;
  std::string data;
  std::string dir = out / ".qm-resume-f";
  void SetUp() override {
    ASSERT_TRUE(nginx.start()) << nginx.why();
    std::mt19937 g(9);
    data.resize(5 * MiB + 100);
    for (auto& c : data) c = char(g());
    qmtest::write_file(nginx.root() + "/obj.bin", data);
  }
  // format 2: mode 0, objects up to 64 MiB; 3: mode 0 above; 4: mode 2.
  Job job(int format) {
    Job j;
    j.url = nginx.url("/obj.bin");
    j.ca = nginx.ca_file();
    j.dest = out / "f";
    j.resume_dir = dir;
    j.interfaces = {"*", "lo"};
    j.max_active = 1;  // resume directories carry one cell per request
    j.integrity = format == 4 ? QM_INTEGRITY_ORIGIN : QM_INTEGRITY_REFERENCE;
    if (format != 4) j.expected = dltest::sha256(data);
    j.max_object = format == 3 ? 128 * MiB : 64 * MiB;
    return j;
  }
  // Leaves an interrupted directory holding at least two stored cells.
  void interrupt(int format) {
    Job j = job(format);
    j.on_progress = [](const qm_download_result_v2& r) {
      return r.base.checkpointed_bytes >= 2 * MiB;
    };
    ASSERT_EQ(j.run(), QM_DL_CANCELLED);
    ASSERT_GE(j.res.checkpointed_bytes, 2 * MiB);
    ASSERT_FALSE(exists(j.dest));
  }
  void expect_finishes(int format, bool reused) {
    Job j = job(format);
    ASSERT_EQ(j.run(), QM_DL_OK);
    EXPECT_EQ(file_digest(j.dest), digest_of(data));
    if (reused)
      EXPECT_GE(j.res.reused_bytes, 2 * MiB);
    else
      EXPECT_EQ(j.res.reused_bytes, 0u);
    EXPECT_EQ(j.res.checkpointed_bytes, data.size());
  }
};

TEST_F(InteropResume, StateTable) {
  for (int format : {2, 3, 4}) {
    SCOPED_TRACE(format);
    // no directory: created, fresh start; the directory stays for the caller
    expect_finishes(format, false);
    EXPECT_TRUE(exists(dir + "/checkpoint"));
    EXPECT_EQ(qm_download_resume_discard(dir.c_str()), QM_DL_OK);
    EXPECT_FALSE(exists(dir));
    unlink((out / "f").c_str());

    // interrupted with cells recorded: loaded, verified and kept
    interrupt(format);
    expect_finishes(format, true);
    EXPECT_EQ(qm_download_resume_discard(dir.c_str()), QM_DL_OK);
    unlink((out / "f").c_str());
  }
  // a directory holding only "owner.lock": fresh start
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  qmtest::write_file(dir + "/owner.lock", "", 0600);
  expect_finishes(4, false);
  EXPECT_EQ(qm_download_resume_discard(dir.c_str()), QM_DL_OK);
  unlink((out / "f").c_str());
  // a payload or a first "checkpoint.new" without a checkpoint: state unknown
  for (const char* name : {"payload", "checkpoint.new"}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    qmtest::write_file(dir + "/owner.lock", "", 0600);
    qmtest::write_file(dir + "/" + name, "x", 0600);
    Job j = job(4);
    EXPECT_EQ(j.run(), QM_DL_RESTART_REQUIRED) << name;
    EXPECT_EQ(qm_download_resume_discard(dir.c_str()), QM_DL_OK);
  }
  // a format 2 image replaced half way: the small "checkpoint.new" is removed on resume
  interrupt(2);
  qmtest::write_file(dir + "/checkpoint.new", std::string(100, 'z'), 0600);
  expect_finishes(2, true);
  EXPECT_FALSE(exists(dir + "/checkpoint.new"));
  EXPECT_EQ(qm_download_resume_discard(dir.c_str()), QM_DL_OK);
  unlink((out / "f").c_str());
  // ... but one larger than any header beside a journal is not ours to remove
  interrupt(3);
  qmtest::write_file(dir + "/checkpoint.new", std::string(2000, 'z'), 0600);
  Job j = job(3);
  EXPECT_EQ(j.run(), QM_DL_IO);
  EXPECT_TRUE(exists(dir + "/checkpoint.new"));
  EXPECT_EQ(qm_download_resume_discard(dir.c_str()), QM_DL_OK);
  EXPECT_EQ(qm_download_resume_discard(dir.c_str()), QM_DL_OK);  // nothing there
}

TEST_F(InteropResume, CorruptionTable) {
  const std::string cp = dir + "/checkpoint", payload = dir + "/payload";
  const uint64_t h4 = 456;
  auto records = [&] { return (qmtest::read_file(cp).size() - h4) / 80; };
  auto append = [&](const std::string& bytes) {
    int fd = open(cp.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
  };
  auto first_cell_digest = [&] { return qmtest::read_file(cp).substr(h4 + 16, 32); };
  struct C {
    const char* name;
    std::function<void(Job&)> corrupt;
    uint32_t want;
  };
  const std::vector<C> cases = {
      {"torn last record", [&](Job&) { ASSERT_EQ(truncate(cp.c_str(), off_t(h4 + 80 * records() - 30)), 0); },
       QM_DL_RESTART_REQUIRED},
      {"partial record appended", [&](Job&) { append(std::string(40, '\0')); }, QM_DL_RESTART_REQUIRED},
      {"duplicate cell", [&](Job&) { append(record(records() + 1, 0, first_cell_digest())); },
       QM_DL_RESTART_REQUIRED},
      {"sequence skips", [&](Job&) { append(record(records() + 2, 5, first_cell_digest())); },
       QM_DL_RESTART_REQUIRED},
      {"cell beyond the object", [&](Job&) { append(record(records() + 1, 6, first_cell_digest())); },
       QM_DL_RESTART_REQUIRED},
      {"record digest", [&](Job&) { flip(cp, off_t(h4 + 20)); }, QM_DL_RESTART_REQUIRED},
      {"header digest", [&](Job&) { flip(cp, 50); }, QM_DL_RESTART_REQUIRED},
      {"stored cell altered", [&](Job&) { flip(payload, 10); }, QM_DL_RESTART_REQUIRED},
      {"payload size", [&](Job&) { ASSERT_EQ(truncate(payload.c_str(), 100), 0); }, QM_DL_RESTART_REQUIRED},
      {"foreign owner", [&](Job&) { ASSERT_EQ(chown(payload.c_str(), 65534, 65534), 0); }, QM_DL_IO},
      {"mode 0644", [&](Job&) { ASSERT_EQ(chmod(payload.c_str(), 0644), 0); }, QM_DL_IO},
      {"directory mode 0755", [&](Job&) { ASSERT_EQ(chmod(dir.c_str(), 0755), 0); }, QM_DL_IO},
      {"extra link", [&](Job&) { ASSERT_EQ(link(payload.c_str(), (out / "other").c_str()), 0); },
       QM_DL_IO},
      {"foreign entry", [&](Job&) { qmtest::write_file(dir + "/junk", "", 0600); }, QM_DL_RESTART_REQUIRED},
      {"lock not empty", [&](Job&) { qmtest::write_file(dir + "/owner.lock", "pid", 0600); }, QM_DL_IO},
      {"ACL on the payload",
       [&](Job&) { ASSERT_EQ(qmtest::run({"setfacl", "-m", "u:nobody:r", payload}).status, 0); },
       QM_DL_IO},
      {"ACL on the directory",
       [&](Job&) { ASSERT_EQ(qmtest::run({"setfacl", "-d", "-m", "u:nobody:r", dir}).status, 0); },
       QM_DL_IO},
      {"symbolic link in the path",
       [&](Job& j) {
         ASSERT_EQ(symlink(out.path().c_str(), (out / "via").c_str()), 0);
         j.resume_dir = out / "via/.qm-resume-f";
       },
       QM_DL_IO},
      {"directory is a symbolic link",
       [&](Job& j) {
         ASSERT_EQ(symlink(dir.c_str(), (out / ".qm-resume-g").c_str()), 0);
         j.resume_dir = out / ".qm-resume-g";
       },
       QM_DL_IO},
      {"outside the destination's folder",
       [&](Job& j) { j.resume_dir = qmtest::TempDir().path() + "x"; }, QM_DL_ARGUMENT},
      {"named like the destination", [&](Job& j) { j.resume_dir = j.dest; }, QM_DL_ARGUMENT},
      {"other URL text", [&](Job& j) { j.url += "?v=1"; }, QM_DL_RESTART_REQUIRED},
      {"other destination text", [&](Job& j) { j.dest = out / "./f"; }, QM_DL_RESTART_REQUIRED},
      {"other generation", [&](Job& j) { j.resume_generation = 2; }, QM_DL_RESTART_REQUIRED},
      {"journal of mode 2 read in mode 0",
       [&](Job& j) {
         j.integrity = QM_INTEGRITY_REFERENCE;
         j.expected = dltest::sha256(data);
       },
       QM_DL_RESTART_REQUIRED},
      {"object changed on the server",
       [&](Job&) { qmtest::write_file(nginx.root() + "/obj.bin", data + "!"); }, QM_DL_RESTART_REQUIRED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    interrupt(4);
    Job j = job(4);
    c.corrupt(j);
    std::string before = qmtest::read_file(cp);
    EXPECT_EQ(j.run(), c.want);
    EXPECT_FALSE(exists(j.dest));
    // A failed run never rewrites the recorded state.
    EXPECT_EQ(digest_of(qmtest::read_file(cp)), digest_of(before));
    // Put everything back for the next case.
    chmod(dir.c_str(), 0700);
    qmtest::run({"setfacl", "-b", "-k", dir});
    chown(payload.c_str(), 0, 0);
    unlink((out / "other").c_str());
    unlink((out / "via").c_str());
    unlink((out / ".qm-resume-g").c_str());
    unlink((dir + "/junk").c_str());
    qmtest::write_file(dir + "/owner.lock", "", 0600);
    qmtest::write_file(nginx.root() + "/obj.bin", data);
    EXPECT_EQ(qm_download_resume_discard(dir.c_str()), QM_DL_OK);
  }
}

// A folder with the set-group-ID bit (every folder made in a group's project folder has it):
// the staging and resume directories made there inherit the bit, which lets no one else in, and
// are used as private. A staging directory refused for what does let others in (a default ACL
// it inherits) is not left behind.
TEST_F(InteropResume, ASetGroupIdFolderHoldsStagingAndResumeDirectories) {
  ASSERT_EQ(chmod(out.path().c_str(), 02755), 0);
  auto stages = [&] {
    size_t n = 0;
    for (const std::string& e : qmtest::dir_entries(out.path())) n += e.rfind(".qm-stage-", 0) == 0;
    return n;
  };
  interrupt(2);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02700u);
  expect_finishes(2, true);
  EXPECT_EQ(qm_download_resume_discard(dir.c_str()), QM_DL_OK);
  EXPECT_FALSE(exists(dir));
  ASSERT_EQ(unlink((out / "f").c_str()), 0);
  for (int format : {2, 4}) {
    SCOPED_TRACE(format);
    Job j = job(format);
    j.resume_dir.clear();
    ASSERT_EQ(j.run(), QM_DL_OK);
    EXPECT_EQ(file_digest(j.dest), digest_of(data));
    EXPECT_EQ(stages(), 0u);
    ASSERT_EQ(unlink(j.dest.c_str()), 0);
  }
  ASSERT_EQ(qmtest::run({"setfacl", "-d", "-m", "u:nobody:r", out.path()}).status, 0);
  Job j = job(4);
  j.resume_dir.clear();
  EXPECT_EQ(j.run(), QM_DL_IO);
  EXPECT_FALSE(exists(j.dest));
  EXPECT_EQ(stages(), 0u);
}

TEST_F(InteropResume, LockedDirectoryAndDiscardRules) {
  interrupt(4);
  int fd = open((dir + "/owner.lock").c_str(), O_RDWR);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  Job j = job(4);
  EXPECT_EQ(j.run(), QM_DL_RESUME_BUSY);
  EXPECT_EQ(qm_download_resume_discard(dir.c_str()), QM_DL_RESUME_BUSY);
  close(fd);
  // A foreign file: the known files go, the directory stays, 7.
  qmtest::write_file(dir + "/junk", "", 0600);
  EXPECT_EQ(qm_download_resume_discard(dir.c_str()), QM_DL_IO);
  EXPECT_FALSE(exists(dir + "/payload"));
  EXPECT_FALSE(exists(dir + "/checkpoint"));
  EXPECT_TRUE(exists(dir + "/junk"));
  EXPECT_EQ(qm_download_resume_discard(nullptr), QM_DL_ARGUMENT);
  EXPECT_EQ(qm_download_resume_discard(""), QM_DL_ARGUMENT);
  EXPECT_EQ(qm_download_resume_discard((out / "none").c_str()), QM_DL_OK);
}

// What a resume directory holds is read without taking it up: the bytes its journal records,
// which the next run reuses, and the object's size. A directory or checkpoint that is not the
// private one a download keeps, or one through a link, is not read.
TEST_F(InteropResume, ProgressIsReadWithoutTakingTheDirectoryUp) {
  interrupt(4);
  const std::string cp = dir + "/checkpoint";
  const int parent = open(out.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0);
  ASSERT_EQ(symlink(dir.c_str(), (out / ".qm-resume-g").c_str()), 0);
  struct C {
    const char* name;
    const char* leaf;
    std::function<void()> change, undo;
  };
  const C refused[] = {
      {"checkpoint of mode 0644", ".qm-resume-f", [&] { chmod(cp.c_str(), 0644); },
       [&] { chmod(cp.c_str(), 0600); }},
      {"directory of mode 0755", ".qm-resume-f", [&] { chmod(dir.c_str(), 0755); },
       [&] { chmod(dir.c_str(), 0700); }},
      {"a link to the directory", ".qm-resume-g", [] {}, [] {}},
      {"no such directory", ".qm-resume-h", [] {}, [] {}},
      {"a path, not a name", "x/.qm-resume-f", [] {}, [] {}},
  };
  for (const C& c : refused) {
    SCOPED_TRACE(c.name);
    c.change();
    uint64_t bytes = 7, total = 7;
    EXPECT_FALSE(qm_download_resume_progress_at(parent, c.leaf, &bytes, &total));
    EXPECT_EQ(bytes, 7u);
    c.undo();
  }
  const std::string before = qmtest::read_file(cp);
  uint64_t bytes = 0, total = 0;
  ASSERT_TRUE(qm_download_resume_progress_at(parent, ".qm-resume-f", &bytes, &total));
  close(parent);
  EXPECT_EQ(total, data.size());
  EXPECT_GE(bytes, 2 * MiB);
  EXPECT_EQ(qmtest::read_file(cp), before);
  Job j = job(4);
  ASSERT_EQ(j.run(), QM_DL_OK);
  EXPECT_EQ(j.res.reused_bytes, bytes);
  EXPECT_EQ(file_digest(j.dest), digest_of(data));
}

// A resume-directory probe answered 200 (server ignores ranges) cannot be continued.
TEST_F(InteropResume, ServerWithoutRangesNeedsRestart) {
  qmtest::Nginx plain;
  qmtest::NginxConfig c;
  c.root = nginx.root();
  c.extra_server = "    max_ranges 0;\n";
  ASSERT_TRUE(plain.start(c)) << plain.why();
  Job j = job(4);
  j.url = plain.url("/obj.bin");
  j.ca = plain.ca_file();
  EXPECT_EQ(j.run(), QM_DL_RESTART_REQUIRED);
  // The same server in a staging directory: the whole object by the probe.
  Job k = job(4);
  k.url = plain.url("/obj.bin");
  k.ca = plain.ca_file();
  k.resume_dir.clear();
  k.dest = out / "g";
  EXPECT_EQ(k.run(), QM_DL_OK);
  EXPECT_EQ(k.res.single_path_fallback, 1u);
  EXPECT_EQ(file_digest(k.dest), digest_of(data));
}

}  // namespace
