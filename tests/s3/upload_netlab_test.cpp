// An upload pinned to one link of the lab: moto_server in the server namespace, the upload in
// the client namespace, bytes counted per link.
#include <gtest/gtest.h>

#include <string>

#include "common/netlab.h"
#include "upload_support.h"

namespace {

using s3test::MiB;

TEST(NetnsS3Upload, PinnedToLinkTwoAndSlowPartsFinish) {
  QM_REQUIRE(qmtest::can_use_netns() && !qmtest::which("tc").empty() &&
                 !qmtest::which("nginx").empty() && !qmtest::which("moto_server").empty(),
             "root, network namespaces, tc, nginx and moto_server");
  qmtest::Netlab lab({"40mbit", "4mbit"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  qmtest::Moto moto;
  qmtest::MotoConfig cfg;
  cfg.address = lab.server_addr();
  cfg.exec_prefix = {qmtest::which("ip"), "netns", "exec", lab.server_ns()};
  cfg.client_prefix = {qmtest::which("ip"), "netns", "exec", lab.client_ns()};
  cfg.ready = [&] {
    bool up = false;
    qmtest::in_client(lab, [&] { up = qmtest::wait_for_tcp(lab.server_addr(), moto.port(), std::chrono::milliseconds(200)); });
    return up;
  };
  ASSERT_TRUE(moto.start(cfg)) << moto.why();

  s3test::UploadJob u(moto.endpoint(), moto.access_key(), moto.secret_key(), "pinned.bin",
                      moto.ca_file());
  std::string data = qmtest::random_bytes(5 * MiB, 30);
  u.make(data);
  const auto& l1 = lab.links()[0];
  const auto& l2 = lab.links()[1];
  u.job.interface = l2.dev.c_str();
  // 5 MiB at 4 Mbit/s takes about 11 s: a part only fails when it stalls, not after 5 s.
  u.job.timeout_s = 5;
  auto tx1 = lab.counters(l1.dev).tx_bytes, tx2 = lab.counters(l2.dev).tx_bytes;
  qm_s3_result r{};
  qm_s3_status st = QM_S3_IO;
  ASSERT_TRUE(qmtest::in_client(lab, [&] { st = qm_s3_upload(&u.job, &r); }));
  ASSERT_EQ(st, QM_S3_OK) << r.last_http;
  EXPECT_EQ(r.retries, 0u);
  uint64_t d1 = lab.counters(l1.dev).tx_bytes - tx1, d2 = lab.counters(l2.dev).tx_bytes - tx2;
  EXPECT_GE(d2, data.size());
  EXPECT_LT(d1, d2 / 100) << "bytes leaked onto link 1";
  EXPECT_EQ(std::string(r.etag), s3test::multipart_etag(data, 5 * MiB));

  u.job.interface = "qm-nosuch0";
  ASSERT_TRUE(qmtest::in_client(lab, [&] { st = qm_s3_upload(&u.job, &r); }));
  EXPECT_EQ(st, QM_S3_INVALID);
}

}  // namespace
