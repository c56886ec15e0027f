// Test helpers shared by every suite: temporary folders, free loopback ports, child
// processes started by argv and stopped by pid, and checks for what a test needs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qmtest {

// The texts joined into one string. Tests build strings with it instead of "text" + a string
// temporary, on which g++ 12 at -O3 warns of an overlapping copy inside libstdc++ that never
// happens (its bug 105651).
template <class... Texts>
std::string cat(const Texts&... texts) {
  std::string out;
  (out.append(std::string_view(texts)), ...);
  return out;
}

// A private temporary folder, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Held while a test changes what every process on the machine shares (the package manager's
// record, /opt/quaymarten): tests that do so wait for one another instead of racing, whichever
// suite or build they belong to. Taken at construction, given back at destruction.
class MachineLock {
 public:
  explicit MachineLock(const std::string& name);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};

// A TCP (or UDP) port on 127.0.0.1 that no other test process is handed (see reserve_name).
uint16_t free_port(bool udp = false);

// Takes `name` for this process until it ends, across all test processes of this network
// namespace (an abstract socket name, which the kernel drops with the process); false when
// another process holds it.
bool reserve_name(const std::string& name);

// Blocks until host:port accepts a TCP connection or the time runs out.
bool wait_for_tcp(const std::string& host, uint16_t port,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv to completion (no shell), feeding `input` on standard input.
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              const std::map<std::string, std::string>& env = {});

// A child process started by argv; killed (SIGTERM, then SIGKILL) and reaped at destruction.
class Process {
 public:
  Process() = default;
  explicit Process(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {},
                   const std::string& log_path = {});
  ~Process();
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void stop(int sig = 15);
  // Waits for the child to end; returns its status as run() does, -1 on time-out.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A process found by its program: its id and its parent's.
struct RunningProcess {
  pid_t pid;
  pid_t parent;
};
// The processes now running the program at `exe` (as /proc/PID/exe names it).
std::vector<RunningProcess> processes_running(const std::string& exe);
// The threads' backtraces of every process running the program at `exe` (gdb), to show what
// a program that does not answer waits for; empty without gdb.
std::string stacks_of(const std::string& exe);
// Waits until process `pid` runs the program named `comm` and catches signal `sig` (its handler
// is in place, so the signal reaches the program's own code). False after `limit`.
bool wait_catching(pid_t pid, const std::string& comm, int sig,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// Polls done every 50 ms until it holds or the time runs out; returns its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Absolute path of a program on PATH (or in /usr/sbin, /sbin), empty when absent.
std::string which(const std::string& program);
bool is_root();
// True when this process may create network namespaces (root with CAP_SYS_ADMIN).
bool can_use_netns();

std::string read_file(const std::string& path);
// `n` pseudo-random bytes, the same for the same seed.
std::string random_bytes(size_t n, unsigned seed);
// Lower-case hex of `n` bytes.
std::string hex_lower(const void* data, size_t n);
inline std::string hex_lower(const std::string& bytes) { return hex_lower(bytes.data(), bytes.size()); }
// Paths of the regular files below `root`, relative to it, sorted.
std::vector<std::string> files_under(const std::string& root);
// Names in a folder, without "." and "..".
std::set<std::string> dir_entries(const std::string& dir);
void write_file(const std::string& path, const std::string& data, int mode = 0644);
// A symbolic link at `path` to `target`, and a folder with `mode`, of the user `owner` (its
// group the same number): what a second user plants (root only).
void link_of(const std::string& target, const std::string& path, uid_t owner);
void dir_of(const std::string& path, mode_t mode, uid_t owner);

// A uid that no user has (no entry in the user database) and whose /tmp/quaymarten-UID nobody
// has made, another for each test process: copies of one test that run side by side, or the
// leftovers of one that was killed, never meet in that shared folder.
uid_t fresh_uid();
// Runs `fn` in a forked child whose effective user and group are `uid` (root only), as a second
// local user would call the same code, and returns what it returned ("child failed: ..." when
// the child did not end normally).
std::string as_user(uid_t uid, const std::function<std::string()>& fn);
// Lower-case hex SHA-256 of a file, computed by the sha256sum program.
std::string sha256sum(const std::string& path);

}  // namespace qmtest

// Skips the current test (with the reason) unless the condition holds.
#define QM_REQUIRE(cond, why)                          \
  do {                                                 \
    if (!(cond)) GTEST_SKIP() << "needs " << (why);    \
  } while (0)
