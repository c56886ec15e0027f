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

struct ChildEnd {
  int status;  // the exit status, -1 when killed, -2 when it ended by a signal of its own
  int ms;      // when it ended, after its start
};

int elapsed_ms(const timespec& from) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int((now.tv_sec - from.tv_sec) * 1000 + (now.tv_nsec - from.tv_nsec) / 1000000);
}

// Runs the upload in a child and kills it `kill_ms` after its start (negative: never).
ChildEnd run_child(const qm_s3_job& job, int kill_ms) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid == 0) {
    qm_s3_result r;
    _exit(qm_s3_upload(&job, &r));
  }
  int st = 0;
  if (kill_ms >= 0) {
    // Polled, so that a child that ends first is seen ending when it does.
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (elapsed_ms(start) >= kill_ms) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return {-1, elapsed_ms(start)};
      }
      const timespec tick = {0, 2000000};
      nanosleep(&tick, nullptr);
    }
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -2, elapsed_ms(start)};
  }
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -2, elapsed_ms(start)};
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
  const ChildEnd clean = run_child(probe.job, -1);
  ASSERT_EQ(clean.status, QM_S3_OK);
  int span = clean.ms + 50;

  // Every round kills at least once. A fresh upload that ends before its kill moment (the
  // machine was busier during the measurement) is measured instead, and the round starts again
  // on a new key with moments within that time.
  for (int round = 0; round < 6; round++) {
    int round_kills = 0;
    for (int fresh = 0; fresh < 4 && round_kills == 0; fresh++) {
      std::string key = "crash-" + std::to_string(round) + "-" + std::to_string(fresh);
      s3test::UploadJob u(relay.endpoint(), moto.access_key(), moto.secret_key(), key);
      u.make(data);
      int st = -1;
      for (int attempt = 0; attempt < 6 && st != QM_S3_OK; attempt++) {
        const ChildEnd end = run_child(u.job, int(rng() % unsigned(span)));
        st = end.status;
        if (st == -1) round_kills++;
        if (st == QM_S3_OK && round_kills == 0) span = end.ms + 1;
        ASSERT_TRUE(st == -1 || st == QM_S3_OK) << key << " ended with " << st;
      }
      for (int attempt = 0; attempt < 3 && st != QM_S3_OK; attempt++) st = run_child(u.job, -1).status;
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
    EXPECT_GE(round_kills, 1) << "round " << round;
  }
}

}  // namespace
