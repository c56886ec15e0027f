// The digest kept while a streamed payload arrives: its worker hashes only bytes that continue
// the in-order prefix, whichever stream wrote them and whether that stream still runs, and the
// result equals the digest of the whole file; it gives up (the end hashes everything) when too
// many streams finish out of order, and stops at once when told to.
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
  // Waits until the worker has hashed `n` bytes (or a second passed); returns what it has.
  uint64_t hashed(qm::dl::prefix_digest& d, uint64_t n) { return qm::dl::prefix_wait(&d, n, 1000); }
  std::string finish(qm::dl::prefix_digest& d) {
    qm::dl::prefix_stop(&d);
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
  ASSERT_TRUE(qm::dl::prefix_start(&d, fd));
  // A tail stream has written first; nothing continues the prefix yet.
  byte_span tail{2 * MiB, 2 * MiB + 4096};
  qm::dl::prefix_advance(&d, &tail, 1);
  EXPECT_EQ(d.reach, 0u);
  EXPECT_EQ(hashed(d, 1), 0u);
  // The head stream's bytes come in.
  byte_span live[2] = {{0, MiB + 10}, tail};
  qm::dl::prefix_advance(&d, live, 2);
  EXPECT_EQ(hashed(d, MiB + 10), MiB + 10);
  // The head stream stopped at a split point; a finished middle stream and the live tail
  // together carry the prefix on.
  qm::dl::prefix_finished(&d, {0, MiB + 10});
  qm::dl::prefix_finished(&d, {MiB + 10, 2 * MiB});
  tail.end = 3 * MiB;
  qm::dl::prefix_advance(&d, &tail, 1);
  EXPECT_EQ(d.reach, 3 * MiB);
  EXPECT_EQ(d.finished_count, 0u);  // spans the prefix passed are dropped
  EXPECT_EQ(hashed(d, 3 * MiB), 3 * MiB);
  EXPECT_FALSE(d.failed);
  EXPECT_EQ(finish(d), dltest::sha256(data));
  EXPECT_EQ(d.done, 3 * MiB);
}

TEST_F(PrefixDigest, OneWriterInOrderAndAStopMidway) {
  qm::dl::prefix_digest d;
  ASSERT_TRUE(qm::dl::prefix_start(&d, fd));
  qm::dl::prefix_reach(&d, MiB);
  EXPECT_EQ(hashed(d, MiB), MiB);
  qm::dl::prefix_reach(&d, data.size());
  EXPECT_EQ(hashed(d, data.size()), data.size());
  EXPECT_EQ(finish(d), dltest::sha256(data));
  // Stopped with work left: it ends at a read boundary and the rest is hashed at the end.
  qm::dl::prefix_digest e;
  ASSERT_TRUE(qm::dl::prefix_start(&e, fd));
  qm::dl::prefix_reach(&e, data.size());
  qm::dl::prefix_stop(&e);
  EXPECT_LE(e.done, data.size());
  EXPECT_EQ(e.done % qm::dl::io_piece == 0 || e.done == data.size(), true);
  EXPECT_EQ(finish(e), dltest::sha256(data));
}

TEST_F(PrefixDigest, TooManyFinishedStreamsGiveItUp) {
  qm::dl::prefix_digest d;
  ASSERT_TRUE(qm::dl::prefix_start(&d, fd));
  for (uint64_t k = 0; k < qm::dl::prefix_digest::max_finished; k++)
    qm::dl::prefix_finished(&d, {MiB + 2 * k, MiB + 2 * k + 1});
  EXPECT_FALSE(d.failed);
  qm::dl::prefix_finished(&d, {2 * MiB, 2 * MiB + 1});
  EXPECT_TRUE(d.failed);
  byte_span all{0, data.size()};
  qm::dl::prefix_advance(&d, &all, 1);
  EXPECT_EQ(d.reach, 0u);
  qm::dl::prefix_stop(&d);
  EXPECT_EQ(d.done, 0u);
}

TEST_F(PrefixDigest, AFailedReadGivesItUp) {
  qm::dl::prefix_digest d;
  ASSERT_TRUE(qm::dl::prefix_start(&d, fd));
  qm::dl::prefix_reach(&d, data.size() + MiB);  // past the file's end: the read fails
  qm::dl::prefix_wait(&d, data.size() + MiB, 2000);
  EXPECT_TRUE(d.failed);
  qm::dl::prefix_stop(&d);
  EXPECT_TRUE(d.failed);
}

}  // namespace
