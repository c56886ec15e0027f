#include "cli/observe.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/fake_netif.h"

namespace {

TEST(CliObserve, ResultCodes) {
  FakeNet net;
  net.add("eth0", 2, {"10.0.0.2"}).rx = 123;
  net.clock_ns = qm_now_ns();  // an observation time inside the call's own window
  qm_observation o;
  EXPECT_EQ(qm_controller_observe(nullptr, 100, nullptr), 2);
  memset(&o, 0x55, sizeof o);
  EXPECT_EQ(qm_controller_observe(&o, 0, nullptr), 2);
  EXPECT_EQ(o.count, 0u);  // zeroed before the time-out is checked
  EXPECT_EQ(qm_controller_observe(&o, 60001, nullptr), 2);
  volatile sig_atomic_t stop = 1;
  EXPECT_EQ(qm_controller_observe(&o, 100, &stop), 130);
  stop = 0;

  ASSERT_EQ(qm_controller_observe(&o, 60000, &stop), 0);
  EXPECT_EQ(o.count, 1u);
  EXPECT_EQ(o.paths[0].rx, 123u);
  EXPECT_EQ(o.paths[0].generation, 1u);  // a fresh registry each time
  ASSERT_EQ(qm_controller_observe(&o, 60000, &stop), 0);
  EXPECT_EQ(o.paths[0].generation, 1u);

  net.ifaddrs_fail = true;
  EXPECT_EQ(qm_controller_observe(&o, 60000, nullptr), 6);
  net.ifaddrs_fail = false;

  // An observation stamped after the call returned does not hold together.
  net.clock_ns = qm_now_ns() + 3600ull * 1000000000ull;
  EXPECT_EQ(qm_controller_observe(&o, 60000, nullptr), 7);
  EXPECT_EQ(o.count, 0u);
}

TEST(CliObserve, SlowObservationTimesOutEvenWhenItSucceeds) {
  FakeNet net;
  net.add("eth0", 2);
  net.clock_ns = qm_now_ns();
  net.delay_ms = 20;
  qm_observation o;
  EXPECT_EQ(qm_controller_observe(&o, 5, nullptr), 9);
  net.ifaddrs_fail = true;
  EXPECT_EQ(qm_controller_observe(&o, 5, nullptr), 9);  // time-out is judged first

  // What the German front end then prints.
  qm_cli_command cmd{};
  cmd.kind = QM_CLI_STATUS;
  cmd.timeout_ms = 5;
  cmd.catalog = qm_catalog_find("de");
  EXPECT_EQ(qm::cli::observation(&cmd), 9);
  char line[256];
  qm::cli::error_line(9, &cmd, line, sizeof line);
  EXPECT_STREQ(line, "quaymarten: timeout (Zeitlimit überschritten)\n");
}

}  // namespace
