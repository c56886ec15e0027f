// The controller child: started by argv with the Downloads folder, stopped within its bound
// even when it ignores the termination request, ended with a window that dies, reaped when it
// ends early; and the Downloads folder it serves, made when missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "app/lifecycle.h"
#include "common/support.h"

// Puts small shell scripts in place of the controller program and checks what starting, stopping
// and reaping do to real processes. A start gives a pid or -1, a stop ends the child and collects
// it, and a reap is polled until it reports the end and sets the pid to -1. The watch that
// restarts the child is tested without processes, through replaceable operations and a virtual
// clock. The last test covers the folder that downloads go to.
TEST(ControllerChild, StartsWithArgvAndStops) {
  qmtest::TempDir dir;
  std::string out = dir / "args";
  std::string stub = dir / "quaymarten";
  // exec turns the shell into the sleep, so the pid that gets the signal is the sleeping process
  // and no grandchild is left behind.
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
  // With WNOHANG, 0 would mean a child still running; -1 means there is no such child left to
  // collect.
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
  // Nearly the full 500 ms must pass, which shows that the child was given its time before being
  // killed; the 50 ms below that are slack for timers.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(3));
  // Signal 0 only tests whether the process exists. A zombie would still answer 0, so -1 shows
  // that it was collected too.
  EXPECT_EQ(kill(pid, 0), -1) << "gone and reaped";
}

TEST(ControllerChild, NothingToStart) {
  qmtest::TempDir dir;
  EXPECT_EQ(qm_browser_controller_start(dir / "missing", dir.path()), -1);
  EXPECT_EQ(qm_browser_controller_start("", dir.path()), -1);
  qmtest::write_file(dir / "quaymarten", "#!/bin/sh\n", 0755);
  EXPECT_EQ(qm_browser_controller_start(dir / "quaymarten", ""), -1);
  // -1 is what a failed start returns, so stopping it must do nothing; passed on to kill(), it
  // would signal every process the user may reach.
  qm_browser_controller_stop(-1);
}

// A "window" process that starts the child and is then killed: the child follows it.
TEST(ControllerChild, EndsWhenTheWindowIsKilled) {
  qmtest::TempDir dir;
  std::string stub = dir / "quaymarten";
  qmtest::write_file(stub, "#!/bin/sh\nexec sleep 30\n", 0755);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t window = fork();
  ASSERT_GE(window, 0);
  if (window == 0) {
    pid_t child = qm_browser_controller_start(stub, dir.path());
    (void)!write(p[1], &child, sizeof child);
    pause();
    _exit(0);
  }
  // With this copy of the write end closed, the read below sees the end of the pipe if the window
  // process dies early, instead of blocking forever.
  close(p[1]);
  pid_t child = -1;
  ASSERT_EQ(read(p[0], &child, sizeof child), ssize_t(sizeof child));
  close(p[0]);
  ASSERT_GT(child, 0);
  usleep(100000);
  ASSERT_EQ(kill(child, 0), 0) << "runs while the window runs";
  kill(window, SIGKILL);
  waitpid(window, nullptr, 0);
  // Reparented and then ended; whoever adopted it reaps it (a zombie counts as ended).
  auto gone = [&] {
    // The state letter follows the name in parentheses, as in "123 (sleep) Z". The name may itself
    // contain a parenthesis, so the search runs from the end, and + 2 skips the parenthesis and
    // the space.
    std::string stat = qmtest::read_file("/proc/" + std::to_string(child) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
  };
  auto start = std::chrono::steady_clock::now();
  while (!gone() && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone()) << "the controller outlived the window";
  if (!gone()) kill(child, SIGKILL);
}

TEST(ControllerChild, AnEarlyEndIsReapedAndOnlyLogged) {
  qmtest::TempDir dir;
  std::string stub = dir / "quaymarten";
  qmtest::write_file(stub, "#!/bin/sh\nexit 5\n", 0755);
  pid_t pid = qm_browser_controller_start(stub, dir.path());
  ASSERT_GT(pid, 0);
  // Reaping overwrites pid with -1, so the check for a zombie needs its own copy.
  const pid_t started = pid;
  FILE* log = tmpfile();
  ASSERT_NE(log, nullptr);
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = qm_browser_controller_reap(&pid, log);
    if (!ended) usleep(10000);
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(waitpid(started, nullptr, WNOHANG), -1) << "no zombie left";
  rewind(log);
  char line[128] = {};
  ASSERT_TRUE(fgets(line, sizeof line, log));
  EXPECT_STREQ(line, "quaymarten-gui: controller exited with status 5\n");
  fclose(log);
  EXPECT_FALSE(qm_browser_controller_reap(&pid, nullptr)) << "nothing left to reap";
  qm_browser_controller_stop(pid);
}

// The window's watch over its controller child, in virtual time: ticks every 250 ms, children
// that live as long as the case says, and another controller serving until a given time.
TEST(ControllerWatch, StartsAgainBacksOffAndStepsAside) {
  struct Case {
    const char* name;
    std::vector<uint64_t> lives;  // how long each child lives; the last repeats
    uint64_t served_until;        // another controller holds the endpoint until then
    bool may_start;
    std::vector<uint64_t> starts;  // when the window started a child again
    bool given_up;
  };
  // Half the maximum leaves room to add the current time without wrapping round to a small number.
  const uint64_t forever = UINT64_MAX / 2;
  // In the quick case the children end at 500, 2000, 4500 and 9000 ms. Adding waits of 1, 2, 4 and
  // 8 s gives starts at 1500, 4000, 8500 and 17000, and the fifth end at 17500 stops the tries.
  const Case cases[] = {
      {"a crash long after the start: started again a second later", {60000, forever}, 0, true,
       {61000}, false},
      {"quick ends wait 1, 2, 4, 8 s, and the fifth in a row ends the tries", {500}, 0, true,
       {1500, 4000, 8500, 17000}, true},
      {"another controller serves: looked at every 2 s, started once it has gone",
       {250, forever}, 30000, true, {31250}, false},
      {"the window is closing: the child is reaped, not started again", {1000}, 0, false, {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t now = 0;
    std::map<pid_t, uint64_t> ends_at;
    std::vector<uint64_t> starts;
    pid_t next = 100;
    auto life = [&](size_t n) { return c.lives[std::min(n, c.lives.size() - 1)]; };
    qm_controller_watch w;
    w.pid = next++;
    ends_at[w.pid] = life(0);
    qm_controller_ops ops;
    ops.start = [&] {
      starts.push_back(now);
      // The start was recorded just above, so the list's size is already the new child's index:
      // the first restart takes the second life.
      ends_at[next] = now + life(starts.size());
      return next++;
    };
    // In the third case the child ends at 250 and the first look is at 1250. Looks every 2 s reach
    // 29250, still served, and then 31250, the first after 30000.
    ops.served = [&] { return now < c.served_until; };
    ops.reap = [&](pid_t* pid) {
      if (now < ends_at.at(*pid)) return false;
      *pid = -1;
      return true;
    };
    FILE* log = tmpfile();
    ASSERT_NE(log, nullptr);
    // The fake operations hold now by reference, so the loop variable is their clock as well; two
    // minutes pass in 481 ticks without any sleeping.
    for (now = 0; now <= 120000; now += 250)
      qm_controller_watch_tick(&w, now, c.may_start, ops, log);
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(w.given_up, c.given_up);
    rewind(log);
    std::string text(4096, '\0');
    text.resize(fread(text.data(), 1, text.size(), log));
    fclose(log);
    std::string want;
    for (size_t i = 0; i < c.starts.size(); ++i)
      want += "quaymarten-gui: controller started again\n";
    if (c.given_up)
      want += "quaymarten-gui: the controller ended 5 times in a row right after its start; it is "
              "not started again\n";
    EXPECT_EQ(text, want);
  }
}

TEST(DownloadsFolder, MadeWhenMissingKeptWhenThere) {
  qmtest::TempDir home;
  // The mask can only be read by setting another one, so it is put back at once.
  const mode_t mask = umask(022);
  umask(mask);
  struct stat st {};
  const std::string fresh = home / "Downloads";
  ASSERT_TRUE(qm_download_dir_ready(fresh));
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // A mask of 022 leaves 0755 and one of 077 leaves 0700, so the test holds under any mask.
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  const std::string own = home / "Mine";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  EXPECT_TRUE(qm_download_dir_ready(own));
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "a folder that is there stays as it is";
  qmtest::write_file(home / "file", "x");
  EXPECT_FALSE(qm_download_dir_ready(home / "file"));
  // Only the last folder of a path is made; a missing parent is a failure.
  EXPECT_FALSE(qm_download_dir_ready(home / "no/such"));
  EXPECT_FALSE(qm_download_dir_ready(""));
}
