// `quaymarten upload run` with a session token, read back from the process's own memory at
// exit: neither the secret key nor the token may be left anywhere, freed memory included
// (libcurl's copies of the request head among it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exit_memory.h"
#include "common/moto.h"
#include "common/support.h"
#include "s3/upload_support.h"

namespace {

using s3test::MiB;

const std::string kBin = std::string(QM_BINARY_DIR) + "/bin/quaymarten";

TEST(InteropCliUploadMemory, NoSecretLeftInMemoryAtExit) {
  QM_REQUIRE(!qmtest::which("aws").empty(), "awscli");
  qmtest::Moto moto;
  qmtest::MotoConfig cfg;
  cfg.auth = false;  // moto takes a session token only from its own STS; any key passes here
  QM_REQUIRE(moto.start(cfg), moto.why());
  qmtest::TempDir dir;
  // Secrets no other text in the process could hold by chance.
  const std::string secret = "Sk" + qmtest::hex_lower(qmtest::random_bytes(30, 11));
  const std::string token = "Tk" + qmtest::hex_lower(qmtest::random_bytes(400, 12));
  qmtest::write_file(dir / "creds",
                     "access_key=" + moto.access_key() + "\nsecret_key=" + secret +
                         "\nsession_token=" + token + "\n",
                     0600);
  // Three parts, so that every kind of request (listing, creation, parts, completion) ran.
  const std::string src = dir / "memory-probe-source.bin";
  qmtest::write_file(src, qmtest::random_bytes(11 * MiB, 13), 0600);

  const qmtest::ExitMemory m = qmtest::scan_memory_at_exit(
      {kBin, "upload", "run", "--source", src, "--endpoint", moto.endpoint(), "--region",
       moto.region(), "--bucket", "bucket", "--credentials-file", dir / "creds", "--ca-file",
       moto.ca_file(), "--part-size", "5242880"},
      {{"QUAYMARTEN_STATE_DIR", dir / "state"}},
      {secret, token, token.substr(0, 40), token.substr(token.size() - 40), src},
      dir / "out", dir / "err");
  ASSERT_TRUE(m.scanned) << m.why;
  ASSERT_EQ(m.status, 0) << qmtest::read_file(dir / "out") << qmtest::read_file(dir / "err");
  EXPECT_NE(qmtest::read_file(dir / "out").find("status=ok"), std::string::npos);
  // The scan does see the process: its own arguments are still there.
  EXPECT_GT(m.hits[4], 0u) << "the source path was not found: the scan read nothing useful";
  EXPECT_GT(m.bytes, 1ull << 20);
  EXPECT_EQ(m.hits[0], 0u) << "secret key";
  EXPECT_EQ(m.hits[1], 0u) << "whole session token";
  EXPECT_EQ(m.hits[2], 0u) << "start of the session token";
  EXPECT_EQ(m.hits[3], 0u) << "end of the session token";
  // The token really went out: the object is there.
  auto r = moto.aws({"s3api", "head-object", "--bucket", "bucket", "--key",
                     "memory-probe-source.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
