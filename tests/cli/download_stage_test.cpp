// What killed downloads leave in their folder: `download run-v2` and `download run-auto`
// killed with SIGKILL mid-download (held there by a relay in front of nginx) leave a staging
// folder whose payload already has the object's full size; the next run into that folder
// removes it, and never the staging folder of a download still running beside it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/download_netns.h"

extern char** environ;

namespace {

using namespace dlns;

class NetnsDownloadStages : public DownloadNetns {};

// quaymarten started inside the client namespace with its URL on standard input (a private
// file), left running; `ip netns exec` becomes quaymarten itself, so a signal reaches it.
class Started {
 public:
  Started(const qmtest::NetNs& ns, std::vector<std::string> args, const std::string& url_file,
          const std::string& log) {
    args.insert(args.begin(), kBin);
    args = qmtest::netns_argv(ns, args);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, url_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, "ip", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Started() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void kill_now() { kill(pid_, SIGKILL); }
  // Exit status (128 + signal when killed), -1 when still running after `limit`.
  int wait(std::chrono::seconds limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

std::set<std::string> stages(const std::string& dir) {
  std::set<std::string> out;
  for (const std::string& e : qmtest::dir_entries(dir))
    if (e.rfind(".qm-stage-", 0) == 0) out.insert(e);
  return out;
}

// Waits until the folder holds exactly one staging folder other than `gone`, with its payload
// at `size` bytes (the full size a run gives it once the object's size is known); its name.
std::string wait_stage(const std::string& dir, uint64_t size, const std::set<std::string>& gone) {
  std::string found;
  qmtest::wait_until(
      [&] {
        std::set<std::string> now = stages(dir);
        for (const std::string& g : gone) now.erase(g);
        if (now.size() != 1) return false;
        struct stat st;
        if (stat((dir + "/" + *now.begin() + "/payload").c_str(), &st) != 0 ||
            uint64_t(st.st_size) != size)
          return false;
        found = *now.begin();
        return true;
      },
      60s);
  return found;
}

TEST_F(NetnsDownloadStages, KilledRunsLeaveNoStagingFolderBehind) {
  const uint64_t size = 6 * 1048576 + 11;
  qmtest::write_file(nginx_.root() + "/big.bin", qmtest::random_bytes(size, 44));
  qmtest::write_file(nginx_.root() + "/small.bin", qmtest::random_bytes(300007, 45));
  const std::string big_sha = qmtest::sha256sum(nginx_.root() + "/big.bin");
  qmtest::TempDir t;
  const std::string dir = t / "d";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string held = t / "held-url";
  qmtest::write_file(held, held_url("big.bin") + "\n", 0600);
  auto args = [&](const char* word, const std::string& name) {
    std::vector<std::string> a = {"download", word, "--url-stdin", "--destination", dir + "/" + name};
    const auto more = path_options(nginx_.ca_file());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };

  // run-v2, held mid-download and killed: its staging folder stays, at the object's full size.
  relay_.hold_after(1048576);
  std::string left;
  {
    Started a(*client_, args("run-v2", "a.bin"), held, t / "a.log");
    ASSERT_TRUE(relay_.wait_held()) << qmtest::read_file(t / "a.log");
    left = wait_stage(dir, size, {});
    ASSERT_FALSE(left.empty()) << qmtest::read_file(t / "a.log");
    a.kill_now();
    EXPECT_EQ(a.wait(), 128 + SIGKILL);
  }
  EXPECT_EQ(stages(dir), std::set<std::string>{left});

  // run-auto into the same folder removes it as it starts; held and killed in turn, it leaves
  // its own.
  relay_.hold_after(1048576);
  {
    Started b(*client_, args("run-auto", "b.bin"), held, t / "b.log");
    ASSERT_TRUE(relay_.wait_held()) << qmtest::read_file(t / "b.log");
    const std::string own = wait_stage(dir, size, {left});
    ASSERT_FALSE(own.empty()) << qmtest::read_file(t / "b.log");
    EXPECT_EQ(stages(dir), std::set<std::string>{own}) << "the killed run-v2's folder is still there";
    b.kill_now();
    EXPECT_EQ(b.wait(), 128 + SIGKILL);
    left = own;
  }

  // A run-v2 held mid-download removes that one in turn and keeps running; a run-auto beside it
  // runs to its end without touching the running download's folder.
  relay_.hold_after(1048576);
  Started c(*client_, args("run-v2", "c.bin"), held, t / "c.log");
  ASSERT_TRUE(relay_.wait_held()) << qmtest::read_file(t / "c.log");
  const std::string running = wait_stage(dir, size, {left});
  ASSERT_FALSE(running.empty()) << qmtest::read_file(t / "c.log");
  EXPECT_EQ(stages(dir), std::set<std::string>{running}) << "the killed run-auto's folder is still there";
  const auto beside = quaymarten(args("run-auto", "d.bin"), url("small.bin") + "\n");
  EXPECT_EQ(beside.status, 0) << beside.out << beside.err;
  EXPECT_EQ(stages(dir), std::set<std::string>{running});
  struct stat st;
  EXPECT_EQ(stat((dir + "/" + running + "/payload").c_str(), &st), 0);

  // Let go, the running download ends well and takes its folder with it.
  relay_.release();
  EXPECT_EQ(c.wait(), 0) << qmtest::read_file(t / "c.log");
  EXPECT_EQ(qmtest::sha256sum(dir + "/c.bin"), big_sha);
  EXPECT_EQ(qmtest::dir_entries(dir), (std::set<std::string>{"c.bin", "d.bin"}));
}

}  // namespace
