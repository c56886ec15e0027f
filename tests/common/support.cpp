/*
 * Helpers for tests that deal with the operating system: child processes, ports, locks between
 * test processes, files and waits with a limit. run() drives a child to its end and collects its
 * output, while Process leaves one running and reaps it through running(), on which wait() and
 * stop() are built. A port is drawn from outside the kernel's automatic range and claimed through
 * an abstract socket name that is held until the test process ends.
 */
#include "common/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace qmtest {
namespace {

// The pointers lead into the strings of v, which must outlive the result and stay unchanged. exec
// needs the closing null.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The map holds one value per name, so an entry of extra replaces the inherited one instead of
// standing beside it.
std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 =
// 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

MachineLock::MachineLock(const std::string& name) {
  // A fixed path, not TMPDIR: every test process on the machine must meet the same file.
  const std::string path = "/tmp/qmtest-" + name + ".lock";
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // With mode 0644, a file made by another user may refuse writing; flock needs no write access,
  // so reading is enough.
  if (fd_ < 0) fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
  while (flock(fd_, LOCK_EX) != 0)
    if (errno != EINTR) throw std::runtime_error("cannot lock " + path + ": " + strerror(errno));
}

// Closing releases the lock. The file stays, because removing it would let a newcomer lock a new
// file while another process still holds the old one.
MachineLock::~MachineLock() { close(fd_); }

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // mkdtemp replaces the six X in place, so the template has to be a writable string.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qmtest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Filesystem errors land in ec instead of being thrown out of a destructor.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator steps into the folder, so a locked one can still be entered. Links
    // are left out because chmod would change the folder they point to.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Ports tests hand out lie outside the kernel's range for automatic ports, so that no outgoing
// connection and no bind to port 0 (of any program) takes one between the moment it is chosen
// and the moment its server binds it.
std::pair<unsigned, unsigned> handout_range() {
  // These values stand when the file cannot be opened.
  unsigned lo = 32768, hi = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  in >> lo >> hi;
  // A range of 32768 to 60999 gives ports 10000 to 32767. One that starts below 11000 leaves fewer
  // than 1000 ports under it, so those above are used: 1024 to 60999 gives 61000 to 65535.
  if (lo >= 11000) return {10000, lo - 1};
  return {hi + 1, 65535};
}

// A trial bind, undone at once. It finds ports held by programs that take no part in the name
// reservation.
bool can_bind(uint16_t port, bool udp) {
  int s = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

}  // namespace

// One socket per network namespace can hold an abstract name, and the name vanishes with its last
// descriptor, so a crashed test leaves none behind. The descriptors are kept for the life of the
// process: a name is not given back, and asking for it again fails even here.
bool reserve_name(const std::string& name) {
  static std::mutex mu;
  static std::vector<int> held;
  sockaddr_un addr{};
  if (name.empty() || name.size() >= sizeof addr.sun_path - 1) return false;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path + 1, name.data(), name.size());
  // Every byte counted in the length belongs to an abstract name, so it ends with the name and not
  // with the array. The + 1 is for the leading zero byte that marks the name as abstract.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return false;
  }
  const std::lock_guard<std::mutex> lock(mu);
  held.push_back(fd);
  return true;
}

uint16_t free_port(bool udp) {
  // Concurrent test processes coordinate through a reserved name per port, so two of them never
  // hand out the same port. Abstract names belong to the network namespace, as ports do.
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  const std::lock_guard<std::mutex> lock(mu);
  const auto [lo, hi] = handout_range();
  for (int attempt = 0; attempt < 2000; ++attempt) {
    // Both bounds are included: for 10000 to 32767, the remainder by 22768 runs from 0 to 22767.
    const uint16_t port = static_cast<uint16_t>(lo + rng() % (hi - lo + 1));
    const std::string name =
        std::string("qm-test-port/") + (udp ? "udp" : "tcp") + "/" + std::to_string(port);
    // The name is claimed first, so that no other test process tries this port during the bind. A
    // port that fails to bind keeps its name, and later attempts pass over it.
    if (reserve_name(name) && can_bind(port, udp)) return port;
  }
  // No port was found in 2000 attempts; callers have to check for 0.
  return 0;
}

std::vector<RunningProcess> processes_running(const std::string& exe) {
  std::vector<RunningProcess> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (const dirent* e = readdir(d)) {
    // atoi gives 0 for entries such as "self", which leaves the numbered process folders.
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string proc = "/proc/" + std::string(e->d_name);
    char link[4096];
    const ssize_t n = readlink((proc + "/exe").c_str(), link, sizeof link - 1);
    // The kernel gives the resolved path of the program, so exe must be spelled without symbolic
    // links. Processes whose link the caller may not read are passed over.
    if (n <= 0 || std::string(link, static_cast<size_t>(n)) != exe) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const std::string stat = read_file(proc + "/stat");
    // The fields after the name hold no parenthesis, so the last one ends it: "7 (a) b) S 1" gives
    // parent 1.
    const size_t close = stat.rfind(')');
    int parent = 0;
    if (close != std::string::npos) sscanf(stat.c_str() + close + 1, " %*c %d", &parent);
    found.push_back({pid, static_cast<pid_t>(parent)});
  }
  closedir(d);
  return found;
}

std::string stacks_of(const std::string& exe) {
  const std::string gdb = which("gdb");
  if (gdb.empty()) return {};
  std::string stacks;
  for (const RunningProcess& p : processes_running(exe))
    stacks += run({gdb, "-p", std::to_string(p.pid), "-batch", "-ex", "thread apply all bt"}).out;
  return stacks;
}

// Meant for the time right after a child is started, when a signal sent too early would take its
// default action. The name is compared first because, until exec, a forked child still has its
// parent's name and signal handlers.
bool wait_catching(pid_t pid, const std::string& comm, int sig, std::chrono::milliseconds limit) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The name is cut to 15 bytes by the kernel.
    if (read_file(proc + "/comm") == comm.substr(0, 15) + "\n") {
      const std::string status = read_file(proc + "/status");
      const size_t at = status.find("\nSigCgt:");
      if (at != std::string::npos) {
        // The 8 steps over the newline and "SigCgt:" to a hexadecimal mask, in which signal n is
        // bit n - 1: SIGTERM (15) is bit 14, or 0x4000.
        const unsigned long long caught = strtoull(status.c_str() + at + 8, nullptr, 16);
        if (caught & (1ull << (sig - 1))) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool wait_for_tcp(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    sockaddr_storage a{};
    socklen_t len = sizeof(sockaddr_in);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    // The host must be a numeric address, as inet_pton looks up no names. Text that is not IPv6 is
    // taken as IPv4.
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    } else {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
    }
    // Each try gets a new socket, because the state of one whose connect failed is unspecified.
    int s = socket(a.ss_family, SOCK_STREAM, 0);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), len) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Feeds the input and drains both outputs in one poll loop. Done one after the other, a full pipe
// could block the child on its output while the test blocks on the input. There is no time limit,
// and a grandchild that keeps an output open also keeps the call waiting.
RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const std::map<std::string, std::string>& env) {
  RunResult r;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the test's pipe ends out of the child, which would otherwise hold the
  // writing end of its own input and never see it end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  // Allocated before fork: in a process with several threads, the child may find the heap's lock
  // held by a thread it does not have.
  auto args = argv;
  auto envs = merged_env(env);
  auto cargs = cstrings(args);
  auto cenv = cstrings(envs);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // An ignored signal stays ignored through exec, and this process ignores SIGPIPE from its
    // first run() on.
    signal(SIGPIPE, SIG_DFL);
    execvpe(cargs[0], cargs.data(), cenv.data());
    // Reached only when exec fails; 127 is the shell's code for a command not found. _exit skips
    // the exit handlers and buffers copied from the test.
    _exit(127);
  }
  // The outputs reach their end only when each copy of the writing ends is closed, this process's
  // included.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child that exits without reading its input then makes write fail instead of ending the test.
  // The setting holds for the whole process and is not restored.
  signal(SIGPIPE, SIG_IGN);
  size_t sent = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  // poll passes over negative descriptors, so a finished stream is set to -1 and keeps its slot.
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  int open_reads = 2;
  char buf[65536];
  while (open_reads > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, since a closed pipe may report a hang-up without POLLIN; read then
      // returns 0 and the stream is closed.
      if (fds[i].fd >= 0 && fds[i].revents) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? r.out : r.err).append(buf, size_t(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_reads;
        }
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents) {
      ssize_t n = write(fds[2].fd, input.data() + sent, input.size() - sent);
      if (n > 0) sent += size_t(n);
      if (n <= 0 || sent == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = decode_status(st);
  return r;
}

// Returns right after fork, so a program that cannot be started shows later as exit status 127 and
// not as an error here.
Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& log_path) {
  auto args = argv;
  auto envs = merged_env(env);
  auto cargs = cstrings(args);
  auto cenv = cstrings(envs);
  pid_ = fork();
  if (pid_ == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    // Append mode keeps the log of an earlier process with the same path, and both output streams
    // share the one descriptor.
    int log = log_path.empty() ? null : open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(log, 1);
    dup2(log, 2);
    // In a process group of its own, the child does not get a Ctrl-C typed at the test's terminal.
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    execvpe(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
}

Process::~Process() { stop(); }

// The source is left with -1, so its destructor does not stop the child that this object now owns.
Process::Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
  }
  return *this;
}

bool Process::running() {
  if (pid_ <= 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(st);
    // Once reaped, the number may be given to another process, so it must not be signalled or
    // waited for again.
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::stop(int sig) {
  if (pid_ <= 0) return;
  kill(pid_, sig);
  // A positive pid_ confirms that -1 means the limit ran out and the child has not been reaped;
  // SIGKILL then follows.
  if (wait(std::chrono::seconds(5)) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

// Gives the decoded exit status, or -1 at the limit with the child left running. A limit of zero
// still checks once.
int Process::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A last look, so that a condition met during the final sleep counts and a limit of zero still
  // checks once.
  return done();
}

std::string which(const std::string& program) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  // An ordinary user's PATH often lacks the sbin folders. They come last, so a match in PATH wins.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + program;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

bool is_root() { return geteuid() == 0; }

bool can_use_netns() {
  if (!is_root() || which("ip").empty()) return false;
  // Being root is not enough, as a container may forbid namespaces, so one is created and deleted
  // as a trial. -1 means not tried yet; the answer is then kept for the process.
  static int ok = -1;
  if (ok < 0) {
    std::string name = "qmprobe" + std::to_string(getpid());
    ok = run({"ip", "netns", "add", name}).status == 0;
    if (ok) run({"ip", "netns", "del", name});
  }
  return ok == 1;
}

// A file that cannot be read gives the same empty string as an empty one. Reading to the end
// instead of by size matters for /proc, whose files report size 0.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data, int mode) {
  {
    // The inner block closes the stream, and so writes out its buffer, before the mode changes.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  chmod(path.c_str(), mode_t(mode));
}

void link_of(const std::string& target, const std::string& path, uid_t owner) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  // lchown changes the link itself, where chown would change its target. A failed ASSERT returns
  // from this helper alone, and the calling test goes on.
  ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

// The ids change only in a forked child, and the string comes back through a pipe. Whatever else
// fn changes in memory, test failures included, is lost with the child.
std::string as_user(uid_t uid, const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "child failed: no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group goes first, because after seteuid to an ordinary user the right to change it is
    // gone.
    std::string out = setegid(uid) == 0 && seteuid(uid) == 0 ? fn() : "child failed: seteuid";
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    _exit(0);
  }
  // With this end still open the read loop would never see the end. It drains the pipe before
  // waitpid, as a child with more text than the pipe holds could not exit otherwise.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed: " + out;
  return out;
}

void dir_of(const std::string& path, mode_t mode, uid_t owner) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
  // Set last and by chmod, because the umask can cut a mode given to mkdir and chown may clear
  // set-id bits.
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

uid_t fresh_uid() {
  // The start depends on the process id, so that tests running side by side tend to begin apart:
  // 12345 starts at 52345, and 65000 at 40000 + 5000 = 45000.
  for (uid_t uid = 40000 + uid_t(getpid()) % 20000;; ++uid) {
    struct stat st;
    if (getpwuid(uid) == nullptr &&
        lstat(("/tmp/quaymarten-" + std::to_string(uid)).c_str(), &st) != 0)
      return uid;
  }
}

std::string random_bytes(size_t n, unsigned seed) {
  // The C++ standard fixes this generator's output, so a seed gives the same bytes with every
  // library.
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(g());
  return s;
}

std::string hex_lower(const void* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // The high half comes first: 0xA7 gives "a", then "7".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::vector<std::string> files_under(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), root).string());
  // Directory order is unspecified; sorting lets two lists be compared directly.
  std::sort(out.begin(), out.end());
  return out;
}

std::set<std::string> dir_entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened ends the loop at once and gives an empty set, as an empty
  // folder does.
  while (dirent* e = d ? readdir(d) : nullptr)
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.insert(e->d_name);
  if (d) closedir(d);
  return out;
}

std::string sha256sum(const std::string& path) {
  auto r = run({"sha256sum", path});
  // The tool prints 64 hex digits before the file name. An empty string means that it failed.
  return r.status == 0 ? r.out.substr(0, 64) : std::string();
}

}  // namespace qmtest
