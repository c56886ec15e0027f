// Crash safety: the upload process is killed at seeded random moments across every phase, then
// run again until it finishes. Each time the server ends with the right object and no upload in
// progress, and the journal is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "common/s3_relay.h"
#include "upload_support.h"

namespace {

using s3test::MiB;

// Runs the upload in a child; kills it after `kill_ms` (negative: never). Returns the exit
// status, or -1 when it was killed.
int run_child(const qm_s3_job& job, int kill_ms) {
  pid_t pid = fork();
  if (pid == 0) {
    qm_s3_result r;
    _exit(qm_s3_upload(&job, &r));
  }
  int st = 0;
  if (kill_ms >= 0) {
    struct timespec ts = {kill_ms / 1000, long(kill_ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
    kill(pid, SIGKILL);
  }
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(SlowS3Crash, KilledAtRandomMomentsThenFinished) {
  qmtest::Moto moto;
  qmtest::MotoConfig cfg;
  cfg.https = false;
  QM_REQUIRE(moto.start(cfg), moto.why());
  qmtest::S3Relay relay;
  ASSERT_TRUE(relay.start(moto.port()));
  // QM_CRASH_SEED picks other moments for a longer hunt by hand.
  const char* seed = getenv("QM_CRASH_SEED");
  std::mt19937 rng(seed ? unsigned(atol(seed)) : 20261216u);
  std::string data = qmtest::random_bytes(12 * MiB + 1, 40);
  // Measure one clean run to spread the kills over all of its phases.
  s3test::UploadJob probe(relay.endpoint(), moto.access_key(), moto.secret_key(), "probe");
  probe.make(data);
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  ASSERT_EQ(run_child(probe.job, -1), QM_S3_OK);
  clock_gettime(CLOCK_MONOTONIC, &b);
  int span = int((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000) + 50;

  int kills = 0;
  for (int round = 0; round < 6; round++) {
    std::string key = "crash-" + std::to_string(round);
    s3test::UploadJob u(relay.endpoint(), moto.access_key(), moto.secret_key(), key);
    u.make(data);
    int st = -1;
    for (int attempt = 0; attempt < 6 && st != QM_S3_OK; attempt++) {
      st = run_child(u.job, int(rng() % unsigned(span)));
      if (st == -1) kills++;
      ASSERT_TRUE(st == -1 || st == QM_S3_OK) << key << " ended with " << st;
    }
    for (int attempt = 0; attempt < 3 && st != QM_S3_OK; attempt++) st = run_child(u.job, -1);
    ASSERT_EQ(st, QM_S3_OK) << key;
    EXPECT_FALSE(u.journal_exists()) << key;
    EXPECT_TRUE(s3test::uploads_of(moto, relay.endpoint(), key).empty()) << key;
    qmtest::TempDir d;
    auto r = qmtest::run({qmtest::which("aws"), "--endpoint-url", relay.endpoint(), "s3api",
                          "get-object", "--bucket", "bucket", "--key", key, d / "out"},
                         {}, moto.env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qmtest::sha256sum(d / "out"), qmtest::sha256sum(u.source)) << key;
  }
  EXPECT_GE(kills, 6);
}

}  // namespace
