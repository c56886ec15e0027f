// The rules a job must meet before anything is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "upload_support.h"

namespace {

using s3test::MiB;

// Each case is told apart by its result: QM_S3_INVALID or QM_S3_IO means a check refused the job,
// and QM_S3_RETRY_EXHAUSTED means it passed them all and got as far as connecting.
TEST(S3UploadRules, JobTable) {
  // Nothing listens on port 1: a job that passes its checks ends with retries exhausted.
  s3test::UploadJob u("http://127.0.0.1:1", "AK", "SK", "key");
  u.make("data");
  // Set after make, which rebuilds the job with a base of 10 ms; accepted cases run through every
  // retry, so the shorter base keeps them quick.
  u.job.retry_base_ms = 1;
  // The job holds bare pointers, so these strings must outlive the calls that use them. They sit
  // on both sides of the key limit: 1,024 bytes pass, 1,025 do not.
  std::string k1025(1025, 'k'), k1024(1024, 'k');
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so the long key comes in as an
    // argument.
    void (*edit)(qm_s3_job&, const std::string&);
    int expect;
  } cases[] = {
      {"valid", [](qm_s3_job&, const std::string&) {}, QM_S3_RETRY_EXHAUSTED},
      {"part 5,242,879", [](qm_s3_job& j, const std::string&) { j.part_size = 5242879; }, QM_S3_INVALID},
      {"part 5 MiB", [](qm_s3_job& j, const std::string&) { j.part_size = 5242880; }, QM_S3_RETRY_EXHAUSTED},
      {"part 64 MiB", [](qm_s3_job& j, const std::string&) { j.part_size = 67108864; }, QM_S3_RETRY_EXHAUSTED},
      {"part 67,108,865", [](qm_s3_job& j, const std::string&) { j.part_size = 67108865; }, QM_S3_INVALID},
      {"bucket upper", [](qm_s3_job& j, const std::string&) { j.bucket = "Bucket"; }, QM_S3_INVALID},
      {"bucket dot end", [](qm_s3_job& j, const std::string&) { j.bucket = "bucket."; }, QM_S3_INVALID},
      {"bucket short", [](qm_s3_job& j, const std::string&) { j.bucket = "bu"; }, QM_S3_INVALID},
      {"key DEL", [](qm_s3_job& j, const std::string&) { j.key = "a\x7f"; }, QM_S3_INVALID},
      {"key tab", [](qm_s3_job& j, const std::string&) { j.key = "a\tb"; }, QM_S3_INVALID},
      {"key 1,025", [](qm_s3_job& j, const std::string& s) { j.key = s.c_str(); }, QM_S3_INVALID},
      {"http elsewhere", [](qm_s3_job& j, const std::string&) { j.endpoint = "http://192.0.2.1"; }, QM_S3_INVALID},
      {"no region", [](qm_s3_job& j, const std::string&) { j.region = nullptr; }, QM_S3_INVALID},
      {"unknown interface", [](qm_s3_job& j, const std::string&) { j.interface = "qm-nosuch0"; }, QM_S3_INVALID},
      {"empty interface", [](qm_s3_job& j, const std::string&) { j.interface = ""; }, QM_S3_INVALID},
      {"source missing", [](qm_s3_job& j, const std::string&) { j.source_path = "/nonexistent/x"; }, QM_S3_IO},
      {"source a folder", [](qm_s3_job& j, const std::string&) { j.source_path = "/tmp"; }, QM_S3_IO},
  };
  for (auto& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    qm_s3_job j = u.job;
    c.edit(j, k1025);
    qm_s3_result r;
    EXPECT_EQ(qm_s3_upload(&j, &r), c.expect) << c.name;
  }
  // A null job is refused, while a null result is accepted, as the 1,024-byte key below shows.
  EXPECT_EQ(qm_s3_upload(nullptr, nullptr), QM_S3_INVALID);
  qm_s3_job j = u.job;
  j.key = k1024.c_str();
  EXPECT_EQ(qm_s3_upload(&j, nullptr), QM_S3_RETRY_EXHAUSTED);

  // 10,000 parts are accepted, one byte more is refused (a sparse file).
  int fd = open(u.source.c_str(), O_WRONLY | O_TRUNC);
  // 10,000 parts of 5 MiB are 52,428,800,000 bytes, beyond 32 bits, hence the off_t casts.
  ASSERT_EQ(ftruncate(fd, off_t(10000) * 5 * off_t(MiB)), 0);
  qm_s3_result r;
  EXPECT_EQ(qm_s3_upload(&u.job, &r), QM_S3_RETRY_EXHAUSTED);
  // The part count is filled in even though the upload itself fails.
  EXPECT_EQ(r.part_count, 10000u);
  // The extra byte would need part 10,001.
  ASSERT_EQ(ftruncate(fd, off_t(10000) * 5 * off_t(MiB) + 1), 0);
  close(fd);
  EXPECT_EQ(qm_s3_upload(&u.job, &r), QM_S3_INVALID);
}

}  // namespace
