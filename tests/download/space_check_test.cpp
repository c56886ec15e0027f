// Free-space checks before a payload is sized, on a file system that reports exactly as many
// free blocks as a test wants: a fresh payload needs its whole size, a payload that already
// holds bytes needs only the rest, and neither counts anything twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/support.h"
#include "download/file_calls.h"
#include "download/range_request.h"
#include "download/resume_dir.h"
#include "download/stream.h"

namespace {

constexpr uint64_t block = 4096;
uint64_t free_blocks = 0;

int fake_fstatvfs(int, struct statvfs* out) {
  *out = {};
  out->f_bsize = out->f_frsize = block;
  out->f_bavail = free_blocks;
  return 0;
}

class SpaceCheck : public ::testing::Test {
 protected:
  qmtest::TempDir dir;
  qm::dl::file_calls calls = qm::dl::system_file_calls();
  void SetUp() override {
    calls.fstatvfs = fake_fstatvfs;
    qm::dl::set_file_calls(&calls);
  }
  void TearDown() override { qm::dl::set_file_calls(nullptr); }
};

// A fresh payload is checked against the directory's file system for its whole size: the
// directory's own blocks are not payload bytes.
TEST_F(SpaceCheck, FreshPayloadNeedsItsWholeSize) {
  constexpr uint64_t total = 1048576;
  for (uint64_t avail : {total / block - 1, total / block}) {
    SCOPED_TRACE(avail);
    std::string sub = dir / qmtest::cat("d", std::to_string(avail));
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    qm_resume_dir d{};
    qm::dl::resume_init(&d);
    d.dir_fd = open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(d.dir_fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(d.dir_fd, &st), 0);
    ASSERT_GT(st.st_blocks, 0) << "the check needs a file system where directories hold blocks";
    d.total = total;
    d.staging = 1;
    free_blocks = avail;
    EXPECT_EQ(qm::dl::resume_payload(&d, 0), avail * block >= total ? 0u : uint32_t(QM_DL_IO));
    qm::dl::resume_close(&d);
  }
}

// Defining a streamed object: the first bytes may already be in the payload; the space still
// needed is the size minus those, subtracted once.
TEST_F(SpaceCheck, StreamedObjectNeedsTheRestOnce) {
  constexpr uint64_t have = 1048576, size = 4 * 1048576;
  for (uint64_t avail : {(size - have) / block - 1, (size - have) / block}) {
    SCOPED_TRACE(avail);
    std::string path = dir / qmtest::cat("p", std::to_string(avail));
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string first = qmtest::random_bytes(have, 3);
    ASSERT_EQ(pwrite(fd, first.data(), first.size(), 0), ssize_t(have));
    ASSERT_EQ(fsync(fd), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    ASSERT_EQ(uint64_t(st.st_blocks) * 512, have);

    qm_download_options o{};
    o.max_object_bytes = 1ull << 30;
    qm_download_result result{};
    qm_resume_dir d{};
    qm::dl::resume_init(&d);
    d.payload_fd = fd;
    qm_range_request defining{};
    defining.options = &o;
    defining.status = 206;
    strcpy(defining.etag, "\"v1\"");
    free_blocks = avail;
    bool enough = avail * block >= size - have;
    EXPECT_EQ(qm::dl::resume_stream_define(&result, &d, &defining, size),
              enough ? 0u : uint32_t(QM_DL_IO));
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), enough ? size : have);
    qm::dl::resume_close(&d);
  }
}

}  // namespace
