// Whole downloads by cells against nginx and the fault server on loopback.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "common/fault_server.h"
#include "common/nginx.h"
#include "common/support.h"
#include "dl_job.h"
#include "download/file_calls.h"

namespace {

using dltest::Job;

using qmtest::random_bytes;

// Files are compared by digest so a failure prints 64 characters, not megabytes.
std::string digest_of(const std::string& bytes) { return dltest::hex(dltest::sha256(bytes)); }
std::string file_digest(const std::string& path) { return digest_of(qmtest::read_file(path)); }

class InteropCells : public ::testing::Test {
 protected:
  qmtest::Nginx nginx;
  qmtest::TempDir out;
  std::string data = random_bytes(6 * 1048576 + 12345, 5);
  void SetUp() override {
    ASSERT_TRUE(nginx.start()) << nginx.why();
    qmtest::write_file(nginx.root() + "/obj.bin", data);
    qmtest::write_file(nginx.root() + "/small.bin", data.substr(0, 100000));
  }
  Job job(const std::string& name, const std::string& path = "/obj.bin") {
    Job j;
    j.url = nginx.url(path);
    j.ca = nginx.ca_file();
    j.dest = out / name;
    return j;
  }
};

TEST_F(InteropCells, OneTwoAndFourPathsWithAndWithoutDigest) {
  int n = 0;
  for (size_t paths : {1u, 2u, 4u}) {
    for (bool reference : {true, false}) {
      Job j = job("f" + std::to_string(n++));
      j.interfaces.assign(paths, "lo");
      j.interfaces[0] = "*";
      if (reference) {
        j.integrity = QM_INTEGRITY_REFERENCE;
        j.expected = dltest::sha256(data);
      }
      ASSERT_EQ(j.run(), QM_DL_OK) << paths << " " << reference;
      EXPECT_EQ(file_digest(j.dest), digest_of(data));
      EXPECT_EQ(j.res.integrity, reference ? QM_OUTCOME_REFERENCE : QM_OUTCOME_COMPUTED);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(j.res.digest), 32), dltest::sha256(data));
      EXPECT_EQ(j.res.committed_bytes, data.size());
      EXPECT_EQ(j.res.durable, 1u);
      EXPECT_EQ(j.r2.assembled_bytes, data.size());
      EXPECT_EQ(j.phases.back(), QM_PHASE_FINISHED);
      EXPECT_EQ(j.phases.front(), QM_PHASE_START);
      uint64_t used = 0;
      for (size_t i = 0; i < paths; i++) used += j.r2.completed_ranges[i] ? 1 : 0;
      EXPECT_GE(used, 1u);
    }
  }
  // Only the published files remain: every staging directory was removed.
  EXPECT_EQ(qmtest::dir_entries(out.path()).size(), size_t(n));
}

TEST_F(InteropCells, VersionThreeWithDepth) {
  Job j = job("v3");
  j.v3 = true;
  j.interfaces = {"*", "lo"};
  j.depth = 2;
  j.max_active = 4;
  j.o.max_active_ranges = 2;
  ASSERT_EQ(j.run(), QM_DL_OK);
  EXPECT_EQ(file_digest(j.dest), digest_of(data));
  EXPECT_EQ(j.r.failure.reason, 0u);
}

TEST_F(InteropCells, SmallObjectIsSplitOnePartPerPath) {
  Job j = job("small", "/small.bin");
  j.interfaces = {"*", "*", "*", "*"};
  ASSERT_EQ(j.run(), QM_DL_OK);
  EXPECT_EQ(file_digest(j.dest), digest_of(data.substr(0, 100000)));
  uint64_t ranges = 0;
  for (auto c : j.r2.completed_ranges) ranges += c;
  EXPECT_EQ(ranges, 4u);  // four cells of 25,000 bytes
  EXPECT_EQ(j.res.requests, 5u);  // the probe and four ranges
}

// How many cells one request carries: up to 4 in a staging directory on one path (fewer near
// the end and for small objects), one in a resume directory.
TEST_F(InteropCells, SpanSizes) {
  std::string big = random_bytes(17 * 1048576, 8);
  qmtest::write_file(nginx.root() + "/big.bin", big);
  qmtest::write_file(nginx.root() + "/three.bin", big.substr(0, 3 * 1048576));
  struct C {
    const char* path;
    size_t paths;
    bool resume;
    uint32_t requests;  // the probe included
  };
  const C cases[] = {
      {"/big.bin", 1, false, 1 + 5},    // 4 + 4 + 4 + 4 + 1 cells
      {"/big.bin", 1, true, 1 + 17},    // one cell each
      {"/three.bin", 2, false, 1 + 3},  // 3 MiB < 2 x 1 MiB x 2 x 2: one cell each
  };
  int n = 0;
  for (const auto& c : cases) {
    Job j = job("s" + std::to_string(n++), c.path);
    j.interfaces.assign(c.paths, "*");
    if (c.resume) j.resume_dir = out / (".qm-resume-s" + std::to_string(n));
    ASSERT_EQ(j.run(), QM_DL_OK) << c.path;
    EXPECT_EQ(j.res.requests, c.requests) << c.path << " resume " << c.resume;
    EXPECT_EQ(file_digest(j.dest), digest_of(c.path[1] == 'b' ? big : big.substr(0, 3 * 1048576)));
  }
}

// Computed mode fetches the whole object with one request over the first path.
TEST_F(InteropCells, ComputedModeUsesOneRequest) {
  Job j = job("computed");
  j.integrity = QM_INTEGRITY_COMPUTED;
  j.interfaces = {"*", "*"};
  ASSERT_EQ(j.run(), QM_DL_OK);
  EXPECT_EQ(j.res.requests, 1u);
  EXPECT_EQ(j.res.single_path_fallback, 1u);
  EXPECT_EQ(j.res.path_body_bytes[1], 0u);
  EXPECT_EQ(file_digest(j.dest), digest_of(data));

  // The version-1 entry: no run record, no progress; the same result.
  qm_download_options o = j.o.base;
  std::string dest = out / "v1";
  o.destination = dest.c_str();
  o.cancel = nullptr;
  qm_download_result r;
  memset(&r, 0xee, sizeof r);
  ASSERT_EQ(qm_download(&o, &r), QM_DL_OK);
  EXPECT_EQ(r.committed_bytes, data.size());
  EXPECT_EQ(r.integrity, QM_OUTCOME_COMPUTED);
  EXPECT_EQ(file_digest(dest), digest_of(data));
}

// Short writes are completed; a failed rename of the checkpoint fails the run and the next run
// removes the leftover and continues.
size_t short_pwrites;
ssize_t short_pwrite(int fd, const void* p, size_t n, off_t off) {
  short_pwrites++;
  return pwrite(fd, p, n < 1000 ? n : 1000, off);
}
int renames_left;
int failing_rename(int a, const char* b, int c, const char* d) {
  if (renames_left-- <= 0) {
    errno = EIO;
    return -1;
  }
  return renameat(a, b, c, d);
}

TEST_F(InteropCells, ShortWritesAndAFailedCheckpointRename) {
  qm::dl::file_calls calls = qm::dl::system_file_calls();
  calls.pwrite = short_pwrite;
  Job j = job("short");
  qm::dl::set_file_calls(&calls);
  uint32_t s = j.run();
  qm::dl::set_file_calls(nullptr);
  EXPECT_EQ(s, QM_DL_OK);
  EXPECT_GT(short_pwrites, data.size() / 1000);
  EXPECT_EQ(file_digest(j.dest), digest_of(data));

  calls = qm::dl::system_file_calls();
  calls.renameat = failing_rename;
  renames_left = 3;  // the first checkpoint and two stored cells
  Job k = job("renamed");
  k.integrity = QM_INTEGRITY_REFERENCE;
  k.expected = dltest::sha256(data);
  k.max_active = 1;
  k.max_object = 64 * 1048576;  // "QMRESM02": the whole image is renamed after every cell
  k.resume_dir = out / ".qm-resume-renamed";
  qm::dl::set_file_calls(&calls);
  s = k.run();
  qm::dl::set_file_calls(nullptr);
  EXPECT_EQ(s, QM_DL_IO);
  EXPECT_TRUE(qmtest::dir_entries(k.resume_dir).count("checkpoint.new"));
  ASSERT_EQ(k.run(), QM_DL_OK);
  EXPECT_EQ(k.res.reused_bytes, 2u * 1048576);
  EXPECT_FALSE(qmtest::dir_entries(k.resume_dir).count("checkpoint.new"));
  EXPECT_EQ(file_digest(k.dest), digest_of(data));
}

TEST_F(InteropCells, WrongDigestPublishesNothing) {
  Job j = job("wrong");
  j.integrity = QM_INTEGRITY_REFERENCE;
  j.expected = dltest::sha256("something else");
  EXPECT_EQ(j.run(), QM_DL_INTEGRITY);
  EXPECT_EQ(j.res.digest_valid, 1u);
  EXPECT_EQ(j.res.committed_bytes, 0u);
  EXPECT_TRUE(qmtest::dir_entries(out.path()).empty());
}

TEST_F(InteropCells, ExistingDestinationIsNeverReplaced) {
  Job j = job("taken");
  qmtest::write_file(j.dest, "mine");
  EXPECT_EQ(j.run(), QM_DL_EXISTS);
  EXPECT_EQ(file_digest(j.dest), digest_of("mine"));
  // Someone creates the name while the run publishes.
  Job k = job("late");
  k.on_progress = [&](const qm_download_result_v2& r) {
    if (r.phase == QM_PHASE_PUBLISHING && !qmtest::read_file(k.dest).size())
      qmtest::write_file(k.dest, "theirs");
    return false;
  };
  EXPECT_EQ(k.run(), QM_DL_EXISTS);
  EXPECT_EQ(file_digest(k.dest), digest_of("theirs"));
  EXPECT_EQ(qmtest::dir_entries(out.path()), (std::set<std::string>{"late", "taken"}));
}

// The destination's directory cannot be flushed after the link.
dev_t fail_dev;
ino_t fail_ino;
std::string fail_after;  // fails only once this name exists
int failing_fsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_dev == fail_dev && st.st_ino == fail_ino &&
      access(fail_after.c_str(), F_OK) == 0) {
    errno = EIO;
    return -1;
  }
  return fsync(fd);
}

TEST_F(InteropCells, FailedDirectoryFlushIsCommitUncertain) {
  struct stat st;
  ASSERT_EQ(stat(out.path().c_str(), &st), 0);
  fail_dev = st.st_dev;
  fail_ino = st.st_ino;
  qm::dl::file_calls calls = qm::dl::system_file_calls();
  calls.fsync = failing_fsync;
  Job j = job("uncertain");
  fail_after = j.dest;
  qm::dl::set_file_calls(&calls);
  uint32_t status = j.run();
  qm::dl::set_file_calls(nullptr);
  EXPECT_EQ(status, QM_DL_COMMIT_UNCERTAIN);
  qm_download_disk_failure f{};
  EXPECT_TRUE(qm_download_disk_failure_take(&f));
  EXPECT_STREQ(f.file, "uncertain");
  EXPECT_EQ(f.error, EIO);
  EXPECT_EQ(j.res.durable, 0u);
  EXPECT_EQ(j.res.committed_bytes, data.size());
  EXPECT_EQ(file_digest(j.dest), digest_of(data));
}

// A run the disk refuses names the destination's file and the system's words for the first
// write that failed; a run that ends for another reason, or ends ok, names none.
int disk_errno;
ssize_t refusing_pwrite(int, const void*, size_t, off_t) {
  errno = disk_errno;
  return -1;
}
int refusing_fsync(int) {
  errno = disk_errno;
  return -1;
}
int refusing_fstatvfs(int, struct statvfs* out) {
  *out = {};
  out->f_bsize = out->f_frsize = 4096;
  out->f_bavail = 1;  // 4 KiB free: no object of this test fits
  return 0;
}

TEST_F(InteropCells, DiskFailureNamesTheFileAndTheCause) {
  struct Case {
    const char* name;
    void (*inject)(qm::dl::file_calls&);
    int error;                // what the disk says
    uint32_t status;
    int named;                // the error the run names; 0: none
  };
  const Case cases[] = {
      {"full.bin", [](qm::dl::file_calls& c) { c.fstatvfs = refusing_fstatvfs; }, 0, QM_DL_IO,
       ENOSPC},
      {"no-room.bin", [](qm::dl::file_calls& c) { c.pwrite = refusing_pwrite; }, ENOSPC, QM_DL_IO,
       ENOSPC},
      {"bad-disk.bin", [](qm::dl::file_calls& c) { c.fsync = refusing_fsync; }, EIO, QM_DL_IO, EIO},
      {"ok.bin", [](qm::dl::file_calls&) {}, 0, QM_DL_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm::dl::file_calls calls = qm::dl::system_file_calls();
    c.inject(calls);
    disk_errno = c.error;
    Job j = job(c.name);
    j.interfaces = {"*"};
    j.resume_dir = out / (std::string(".qm-resume-") + c.name);
    qm::dl::set_file_calls(&calls);
    const uint32_t status = j.run();
    qm::dl::set_file_calls(nullptr);
    EXPECT_EQ(status, c.status);
    qm_download_disk_failure f{};
    EXPECT_EQ(qm_download_disk_failure_take(&f), c.named != 0);
    EXPECT_EQ(f.error, c.named);
    if (c.named == 0) continue;
    EXPECT_STREQ(f.file, c.name);
    char words[160];
    qm_download_disk_failure_words(f.file, f.error, words, sizeof words);
    EXPECT_EQ(std::string(words), std::string("could not write ") + c.name + ": " + strerror(c.named));
    EXPECT_FALSE(qm_download_disk_failure_take(nullptr)) << "taken once";
  }
  // A server's refusal is no disk failure, even after a failed write was noted by a run before.
  Job gone = job("gone.bin", "/missing.bin");
  EXPECT_NE(gone.run(), QM_DL_OK);
  EXPECT_FALSE(qm_download_disk_failure_take(nullptr));
  // A name that could steer a terminal is written with escapes.
  qm_download_disk_failure f{};
  snprintf(f.file, sizeof f.file, "a\x1b[2Jb");
  f.error = EIO;
  char words[160];
  qm_download_disk_failure_words(f.file, f.error, words, sizeof words);
  EXPECT_STREQ(words, "could not write a\\u001b[2Jb: Input/output error");
}

TEST_F(InteropCells, BudgetTooSmallEndsWithBudget) {
  Job j = job("budget");
  j.budget = 3 * 1048576;
  EXPECT_EQ(j.run(), QM_DL_BUDGET);
  EXPECT_LE(j.res.received_body_bytes, 3u * 1048576 + 1);
  EXPECT_TRUE(qmtest::dir_entries(out.path()).empty());
}

TEST_F(InteropCells, CancelLeavesNothing) {
  Job j = job("cancel");
  j.on_progress = [](const qm_download_result_v2& r) { return r.assembled_bytes > 0; };
  EXPECT_EQ(j.run(), QM_DL_CANCELLED);
  EXPECT_TRUE(qmtest::dir_entries(out.path()).empty());
}

class InteropCellFaults : public ::testing::Test {
 protected:
  qmtest::FaultServer server;
  qmtest::TempDir out;
  void SetUp() override { ASSERT_TRUE(server.start()) << server.why(); }
  Job job(const std::string& path, uint32_t integrity) {
    Job j;
    j.url = server.url(path);
    j.ca = server.ca_file();
    j.dest = out / "f";
    j.integrity = integrity;
    if (integrity == QM_INTEGRITY_REFERENCE) j.expected = dltest::sha256(qmtest::FaultServer::object());
    return j;
  }
};

TEST_F(InteropCellFaults, FaultsEndWithTheirStatus) {
  struct C {
    const char* path;
    uint32_t integrity;
    uint32_t want;
    uint32_t reason;
  };
  const C cases[] = {
      {"/ok", QM_INTEGRITY_REFERENCE, QM_DL_OK, 0},
      {"/ok", QM_INTEGRITY_COMPUTED, QM_DL_OK, 0},
      {"/chunked", QM_INTEGRITY_COMPUTED, QM_DL_OK, 0},
      // A length-less body cut short by the connection's close is not published.
      {"/cut-close", QM_INTEGRITY_COMPUTED, QM_DL_PROTOCOL, QM_FAIL_HTTP_STATUS},
      {"/cut-length", QM_INTEGRITY_COMPUTED, QM_DL_NETWORK, QM_FAIL_HTTP_STATUS},
      {"/429-probe", QM_INTEGRITY_REFERENCE, QM_DL_PROTOCOL, QM_FAIL_HTTP_STATUS},
      {"/dup-etag", QM_INTEGRITY_REFERENCE, QM_DL_PROTOCOL, QM_FAIL_HEADER},
      {"/header-4097", QM_INTEGRITY_REFERENCE, QM_DL_PROTOCOL, QM_FAIL_HEADER},
      {"/gzip", QM_INTEGRITY_REFERENCE, QM_DL_PROTOCOL, QM_FAIL_HEADER},
      {"/weak-206", QM_INTEGRITY_REFERENCE, QM_DL_PROTOCOL, QM_FAIL_HEADER},
      {"/bad-range", QM_INTEGRITY_REFERENCE, QM_DL_PROTOCOL, QM_FAIL_HEADER},
      {"/other-range", QM_INTEGRITY_REFERENCE, QM_DL_PROTOCOL, QM_FAIL_RANGE},
      {"/extra-body", QM_INTEGRITY_REFERENCE, QM_DL_PROTOCOL, QM_FAIL_RANGE},
  };
  for (const auto& c : cases) {
    Job j = job(c.path, c.integrity);
    j.v3 = true;  // carries the failure record
    j.max_active = 1;
    EXPECT_EQ(j.run(), c.want) << c.path;
    EXPECT_EQ(j.r.failure.reason, c.reason) << c.path;
    if (c.want == QM_DL_OK)
      EXPECT_EQ(file_digest(j.dest), digest_of(qmtest::FaultServer::object())) << c.path;
    else
      EXPECT_TRUE(qmtest::dir_entries(out.path()).empty()) << c.path;
    unlink(j.dest.c_str());
  }
  Job j = job("/429-probe", QM_INTEGRITY_REFERENCE);
  j.v3 = true;
  j.max_active = 1;
  j.run();
  EXPECT_EQ(j.r.failure.http_status, 429);
  EXPECT_EQ(j.r.failure.origin_rate_limited, 1u);
}

// A whole-object answer whose Content-Length is above the object limit costs no body bytes.
TEST_F(InteropCellFaults, ClaimedSizeAboveTheLimitReadsNoBody) {
  for (uint32_t integrity : {QM_INTEGRITY_ORIGIN, QM_INTEGRITY_COMPUTED}) {
    SCOPED_TRACE(integrity);
    Job j = job("/huge-length", integrity);
    j.max_object = 50000;
    j.v3 = true;
    EXPECT_EQ(j.run(), QM_DL_BUDGET);
    EXPECT_EQ(j.res.received_body_bytes, 0u);
    EXPECT_EQ(j.r.failure.http_status, 200);
    EXPECT_TRUE(qmtest::dir_entries(out.path()).empty());
  }
}

TEST_F(InteropCellFaults, EmptyObjectAndMissingValidator) {
  Job j = job("/empty", QM_INTEGRITY_REFERENCE);
  j.expected = dltest::sha256("");
  EXPECT_EQ(j.run(), QM_DL_OK);
  EXPECT_EQ(j.res.single_path_fallback, 1u);
  EXPECT_EQ(j.res.total_known, 1u);
  EXPECT_EQ(qmtest::read_file(j.dest), "");
  unlink(j.dest.c_str());
  // Reference mode needs a validator to split the object: none, no download.
  Job k = job("/no-etag", QM_INTEGRITY_REFERENCE);
  EXPECT_EQ(k.run(), QM_DL_PROTOCOL);
  EXPECT_TRUE(qmtest::dir_entries(out.path()).empty());
}

TEST_F(InteropCellFaults, WeakValidatorInOriginModeFetchesWhole) {
  Job j = job("/weak-206", QM_INTEGRITY_ORIGIN);
  EXPECT_EQ(j.run(), QM_DL_OK);
  EXPECT_EQ(j.res.single_path_fallback, 1u);
  EXPECT_EQ(file_digest(j.dest), digest_of(qmtest::FaultServer::object()));
  EXPECT_EQ(qmtest::dir_entries(out.path()), std::set<std::string>{"f"});
}

}  // namespace
