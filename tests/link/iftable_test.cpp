// The Linux form of the kernel's interface table: one rtnetlink dump, read again when the
// kernel says the table changed while it was read.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "link/iftable.h"
#include "platform/rtnl_dump.h"

namespace {

// Shared with the fake readers, which are plain functions; each check resets calls first.
int calls = 0;
int interrupted_first = 0;

qm::platform::dump_attempt fake_once(std::vector<uint8_t>& out) {
  ++calls;
  // The fill byte is the call number, so the kept table shows which dump it came from.
  out.assign(16, uint8_t(calls));
  return {0, calls <= interrupted_first};
}

qm::platform::dump_attempt failing_once(std::vector<uint8_t>& out) {
  ++calls;
  // Leaves three bytes behind along with the error, to show that the caller's buffer ends up
  // empty.
  out.assign(3, 1);
  return {EPERM, false};
}

TEST(LinkInterfaceTable, InterruptedDumpsAreReadAgain) {
  std::vector<uint8_t> out;
  calls = 0;
  interrupted_first = 2;
  EXPECT_EQ(qm::platform::collect_interface_table(out, fake_once), 0);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 3));  // only the clean dump is kept

  calls = 0;
  interrupted_first = 1000;
  EXPECT_EQ(qm::platform::collect_interface_table(out, fake_once), EAGAIN);
  EXPECT_EQ(calls, qm::platform::kDumpAttempts);
  EXPECT_TRUE(out.empty());

  calls = 0;
  // A real error ends the attempts at once; only an interrupted dump is read again.
  EXPECT_EQ(qm::platform::collect_interface_table(out, failing_once), EPERM);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(out.empty());
}

TEST(LinkInterfaceTable, KernelDumpWalksToItsEnd) {
  std::vector<uint8_t> table;
  ASSERT_EQ(qm::platform::collect_interface_table(table, qm::platform::rtnl_getlink_once), 0);
  ASSERT_FALSE(table.empty());
  uint64_t before = 0;
  std::ifstream("/sys/class/net/lo/statistics/rx_bytes") >> before;
  qm_observation_path lo{};
  lo.index = 1;
  // Read again after the counter file: rx only grows, so this dump cannot be below before.
  ASSERT_EQ(qm::platform::collect_interface_table(table, qm::platform::rtnl_getlink_once), 0);
  EXPECT_TRUE(qm::link::walk_interface_table(table.data(), table.size(), &lo, 1));
  EXPECT_GE(lo.rx, before);
  // Two stray bytes are too few for a message header, so the walk cannot end cleanly.
  table.push_back(0);
  table.push_back(0);
  EXPECT_FALSE(qm::link::walk_interface_table(table.data(), table.size(), &lo, 1));
}

}  // namespace
