// Streaming downloads over shaped links: the file is exact and every link carries bytes in
// proportion to its rate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "auto_job.h"
#include "common/netlab.h"
#include "platform/raii.h"

namespace {

using qmtest::Netlab;
using streamtest::AutoJob;

// One test builds a lab with four links of unequal rate, snapshots each link's receive counter,
// runs a download from a thread inside the client namespace, and reads the counters again. The
// differences become shares that are held against each link's part of the total rate. This
// predicate states what the lab needs before it is built.
bool lab_tools_present() {
  return qmtest::can_use_netns() && !qmtest::which("nginx").empty() &&
         !qmtest::which("tc").empty();
}

// Runs `fn` on a thread that entered the lab's client namespace.
template <class F>
bool in_client(const Netlab& lab, F fn) {
  bool entered = false;
  // setns with CLONE_NEWNET moves only the calling thread, so the test thread keeps its own
  // namespace. The join makes `entered` and whatever `fn` wrote by reference readable afterwards.
  std::thread t([&] {
    qm::unique_fd ns(open(lab.client_ns_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || setns(ns.get(), CLONE_NEWNET) != 0) return;
    entered = true;
    fn();
  });
  t.join();
  return entered;
}

TEST(NetnsStream, FourShapedLinksShareTheObjectByRate) {
  QM_REQUIRE(lab_tools_present(), "root, network namespaces, nginx and tc");
  Netlab lab({"40mbit", "20mbit", "10mbit", "5mbit"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  const uint64_t size = 64ull << 20;
  std::string sha = lab.make_file("object.bin", size, 3);
  qmtest::TempDir out;

  AutoJob j;
  j.url = lab.url("object.bin");
  j.ca = lab.ca_file();
  j.dest = out / "object.bin";
  j.interfaces.clear();
  for (auto& l : lab.links()) j.interfaces.push_back(l.dev);
  std::vector<uint64_t> before;
  for (auto& l : lab.links()) before.push_back(lab.counters(l.dev).rx_bytes);
  // 99 is a placeholder that only the lambda overwrites.
  uint32_t status = 99;
  ASSERT_TRUE(in_client(lab, [&] { status = j.run(); }));
  ASSERT_EQ(status, QM_DL_OK) << "failure reason " << j.r.base.failure.reason;
  EXPECT_EQ(qmtest::sha256sum(j.dest), sha);
  EXPECT_EQ(j.r.admitted_highwater, 4u);

  double rate_sum = 0, rx_sum = 0;
  std::vector<double> rx;
  for (size_t i = 0; i < lab.links().size(); i++) {
    rx.push_back(double(lab.counters(lab.links()[i].dev).rx_bytes - before[i]));
    rx_sum += rx.back();
    rate_sum += double(lab.links()[i].rate_bps);
  }
  EXPECT_GE(rx_sum, double(size));
  for (size_t i = 0; i < rx.size(); i++) {
    SCOPED_TRACE("link " + std::to_string(i + 1));
    // The rates sum to 75 Mbit/s, so link 1 should carry 40/75 = 0.533 of the bytes and passes
    // between 0.32 and 0.8; link 4 should carry 0.067 and passes between 0.04 and 0.1.
    double want = double(lab.links()[i].rate_bps) / rate_sum, got = rx[i] / rx_sum;
    EXPECT_GE(j.r2.completed_ranges[i], 1u);
    EXPECT_GT(got, want * 0.6) << "share " << got << " for rate share " << want;
    EXPECT_LT(got, want * 1.5) << "share " << got << " for rate share " << want;
  }
}

}  // namespace
