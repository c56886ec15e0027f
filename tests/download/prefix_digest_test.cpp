// The digest kept while a streamed payload arrives: it grows only over bytes that continue its
// in-order prefix, whichever stream wrote them and whether that stream still runs, never by
// more than its budget at a time, and ends equal to the digest of the whole file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/support.h"
#include "dl_job.h"
#include "download/download.h"
#include "download/prefix_digest.h"
#include "download/resume_dir.h"

namespace {

using qm::dl::byte_span;

constexpr uint64_t MiB = 1048576;

class PrefixDigest : public ::testing::Test {
 protected:
  qmtest::TempDir dir;
  std::string data = qmtest::random_bytes(3 * MiB + 1234, 5);
  uint8_t work[qm::dl::io_piece];
  int fd = -1;
  void SetUp() override {
    fd = open((dir / "payload").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
  }
  void TearDown() override { close(fd); }
  std::string finish(qm::dl::prefix_digest& d) {
    qm_download_options o{};
    uint8_t out[32];
    EXPECT_EQ(qm::dl::resume_file_hash_from(&o, fd, d.ctx.get(), d.done, data.size() - d.done,
                                            d.done, out, work, nullptr, false),
              0u);
    return std::string(reinterpret_cast<char*>(out), 32);
  }
};

TEST_F(PrefixDigest, GrowsOnlyOverTheInOrderPrefix) {
  qm::dl::prefix_digest d;
  ASSERT_TRUE(qm::dl::prefix_start(&d, work));
  // A tail stream has written first; nothing continues the prefix yet.
  byte_span tail{2 * MiB, 2 * MiB + 4096};
  qm::dl::prefix_advance(&d, fd, &tail, 1, ~uint64_t{0});
  EXPECT_EQ(d.done, 0u);
  // The head stream's bytes come in; the budget bounds each step.
  byte_span live[2] = {{0, MiB + 10}, tail};
  qm::dl::prefix_advance(&d, fd, live, 2, MiB / 2);
  EXPECT_EQ(d.done, MiB / 2);
  qm::dl::prefix_advance(&d, fd, live, 2, ~uint64_t{0});
  EXPECT_EQ(d.done, MiB + 10);
  // The head stream stopped at a split point; a finished middle stream and the live tail
  // together carry the prefix on.
  qm::dl::prefix_finished(&d, {0, MiB + 10});
  qm::dl::prefix_finished(&d, {MiB + 10, 2 * MiB});
  tail.end = 3 * MiB;
  qm::dl::prefix_advance(&d, fd, &tail, 1, ~uint64_t{0});
  EXPECT_EQ(d.done, 3 * MiB);
  EXPECT_EQ(d.finished_count, 0u);  // spans the prefix passed are dropped
  EXPECT_FALSE(d.failed);
  EXPECT_EQ(finish(d), dltest::sha256(data));
}

TEST_F(PrefixDigest, TooManyFinishedStreamsGiveItUp) {
  qm::dl::prefix_digest d;
  ASSERT_TRUE(qm::dl::prefix_start(&d, work));
  for (uint64_t k = 0; k < qm::dl::prefix_digest::max_finished; k++)
    qm::dl::prefix_finished(&d, {MiB + 2 * k, MiB + 2 * k + 1});
  EXPECT_FALSE(d.failed);
  qm::dl::prefix_finished(&d, {2 * MiB, 2 * MiB + 1});
  EXPECT_TRUE(d.failed);
  byte_span all{0, data.size()};
  qm::dl::prefix_advance(&d, fd, &all, 1, ~uint64_t{0});
  EXPECT_EQ(d.done, 0u);
}

}  // namespace
