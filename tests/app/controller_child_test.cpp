// The controller child: started by argv with the Downloads folder, stopped within its bound
// even when it ignores the termination request.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "app/lifecycle.h"
#include "common/support.h"

TEST(ControllerChild, StartsWithArgvAndStops) {
  qmtest::TempDir dir;
  std::string out = dir / "args";
  std::string stub = dir / "quaymarten";
  qmtest::write_file(stub, "#!/bin/sh\necho \"$@\" > '" + out + "'\nexec sleep 30\n", 0755);
  std::string downloads = dir / "Down loads";
  mkdir(downloads.c_str(), 0755);
  pid_t pid = qm_browser_controller_start(stub, downloads);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 200 && qmtest::read_file(out).empty(); ++i) usleep(10000);
  EXPECT_EQ(qmtest::read_file(out), "controller serve --destination " + downloads + "\n");
  auto start = std::chrono::steady_clock::now();
  qm_browser_controller_stop(pid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped";
}

TEST(ControllerChild, OneIgnoringTerminationIsKilledAtTheBound) {
  qmtest::TempDir dir;
  std::string stub = dir / "quaymarten";
  qmtest::write_file(stub, "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n", 0755);
  pid_t pid = qm_browser_controller_start(stub, dir.path());
  ASSERT_GT(pid, 0);
  usleep(200000);  // the trap is in place
  auto start = std::chrono::steady_clock::now();
  qm_browser_controller_stop(pid, 500);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(kill(pid, 0), -1) << "gone and reaped";
}

TEST(ControllerChild, NothingToStart) {
  qmtest::TempDir dir;
  EXPECT_EQ(qm_browser_controller_start(dir / "missing", dir.path()), -1);
  EXPECT_EQ(qm_browser_controller_start("", dir.path()), -1);
  qmtest::write_file(dir / "quaymarten", "#!/bin/sh\n", 0755);
  EXPECT_EQ(qm_browser_controller_start(dir / "quaymarten", ""), -1);
  qm_browser_controller_stop(-1);
}
