// The process runner: exit statuses, exec failures, captured output, detaching, descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/support.h"
#include "update/update.h"

namespace {

int run(std::initializer_list<const char*> args, int detach = 0, char* out = nullptr,
        size_t size = 0) {
  std::vector<const char*> argv(args);
  argv.push_back(nullptr);
  return qm_update_run(argv.data(), detach, out, size);
}

TEST(UpdateRunner, StatusesAndOutput) {
  EXPECT_EQ(run({"/nonexistent/program"}), -1);
  EXPECT_EQ(run({"bin/true"}), -1) << "relative paths are refused";
  EXPECT_EQ(run({"/bin/sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(run({"/bin/true"}), 0);
  EXPECT_EQ(run({"/bin/sh", "-c", "kill -9 $$"}), -1) << "ended by a signal";
  char out[64];
  EXPECT_EQ(run({"/bin/sh", "-c", "echo hello; echo err >&2"}, 0, out, sizeof out), 0);
  EXPECT_STREQ(out, "hello\nerr\n");
  // More output than the buffer: kept up to its size, the rest drained.
  char small[8];
  EXPECT_EQ(run({"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a; exit 4"}, 0, small,
                sizeof small),
            4);
  EXPECT_STREQ(small, "aaaaaaa");
  EXPECT_EQ(run({"/nonexistent/program"}, 0, out, sizeof out), -1);
  EXPECT_STREQ(out, "");
}

TEST(UpdateRunner, ChildHoldsOnlyStandardDescriptors) {
  // A descriptor this process leaves open across exec must not reach the child.
  const int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  char out[256];
  EXPECT_EQ(run({"/bin/sh", "-c", "ls /proc/$$/fd"}, 0, out, sizeof out), 0);
  EXPECT_STREQ(out, "0\n1\n2\n");
  close(leak);
}

TEST(UpdateRunner, ClosedStandardDescriptorsAndIgnoredSigpipe) {
  // A caller without standard input and output (its pipes may land on 0 and 1), ignoring
  // SIGPIPE: exec failures are still reported and the program gets the default SIGPIPE.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGPIPE, SIG_IGN);
    const int saved = dup(2);
    close(0);
    close(1);
    int ok = run({"/nonexistent/program"}) == -1;
    char out[256] = "";
    ok = ok && run({"/bin/sh", "-c", "grep SigIgn /proc/$$/status"}, 0, out, sizeof out) == 0;
    // SIGPIPE is signal 13: bit 12 of the mask.
    const char* colon = strchr(out, ':');
    ok = ok && colon && !(strtoul(colon + 1, nullptr, 16) & (1ul << 12));
    if (!ok) dprintf(saved, "runner: %s\n", out);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(UpdateRunner, DetachedReturnsAtOnce) {
  qmtest::TempDir dir;
  const std::string pid_file = dir / "pid";
  const std::string fds = dir / "fds";
  const std::string script =
      "echo $$ > " + pid_file + "; exec > " + fds + "; ls /proc/$$/fd; exec /bin/sleep 30";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run({"/bin/sh", "-c", script.c_str()}, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::string pid;
  for (int i = 0; i < 200 && pid.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pid = qmtest::read_file(pid_file);
  }
  ASSERT_FALSE(pid.empty());
  const pid_t child = std::stoi(pid);
  EXPECT_EQ(kill(child, 0), 0) << "the detached program still runs";
  EXPECT_NE(getsid(child), getsid(0)) << "in a session of its own";
  for (int i = 0; i < 200 && qmtest::read_file(fds).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // 1 is the redirection into the file; 0 and 2 are /dev/null.
  EXPECT_EQ(qmtest::read_file(fds), "0\n1\n2\n");
  kill(child, SIGKILL);
  EXPECT_EQ(run({"/nonexistent/program"}, 1), -1) << "exec failure of a detached program";
}

// A program that overruns its limit is killed with what it started (a staged program that hangs
// never holds the install up); so is one that runs when the install is asked to stop.
TEST(UpdateRunner, OverrunOrStopKillsTheProgramAndWhatItStarted) {
  qmtest::TempDir dir;
  const std::string pid_file = dir / "pid";
  // A shell that waits for a program of its own, as a stand-in window may.
  const std::string script = "/bin/sleep 600 & echo $! > " + pid_file + "; wait";
  auto sleeper_gone = [&] {
    const std::string pid = qmtest::read_file(pid_file);
    return !pid.empty() &&
           qmtest::wait_until([&] { return kill(std::stoi(pid), 0) != 0; },
                              std::chrono::seconds(10));
  };
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  EXPECT_EQ(qm_update_run_for(argv, 0, 300, nullptr, 0), -1);
  EXPECT_TRUE(sleeper_gone());
  const char* quick[] = {"/bin/sh", "-c", "exit 3", nullptr};
  EXPECT_EQ(qm_update_run_for(quick, 0, 60000, nullptr, 0), 3) << "within its limit";

  // The stop applies to the whole process: asked for in a child of the test.
  unlink(pid_file.c_str());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      qm_update_stop();
    });
    const int got = qm_update_run_for(argv, 0, 0, nullptr, 0);
    stopper.join();
    _exit(got == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(sleeper_gone());
}

}  // namespace
