// The one process runner of the installer: a program by absolute path and argv, no shell, no
// inherited descriptors beyond the standard three, exec failures reported through a pipe. A
// program that overruns its time, or runs when the install is asked to stop, is killed with
// everything it started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/raii.h"
#include "update/internal.h"

namespace {

constexpr long kMaxClose = 65536;
constexpr int kLookMs = 100;  // how often a running program's time and the stop flag are looked at

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

ssize_t read_some(int fd, void* buf, size_t n) {
  for (;;) {
    const ssize_t r = read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void child(const char* const* argv, bool detach, int err_fd, int out_fd, long max_fd) {
  // A caller that closed a standard descriptor may have been given one of 0 to 2 for a pipe;
  // lift both pipes above 2 before the standard descriptors are replaced.
  if (err_fd < 3) err_fd = fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
  if (out_fd < 3) out_fd = fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  if (err_fd < 0 || out_fd < 0) _exit(127);
  // Programs start with the default SIGPIPE and no blocked signals, whatever this process uses.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!detach) {
    // A group of its own, so that a kill reaches whatever it started as well.
    setpgid(0, 0);
  } else {
    if (setsid() < 0) {
      qm_update_report_errno(err_fd, errno);
      _exit(127);
    }
    const pid_t pid = fork();
    if (pid < 0) {
      qm_update_report_errno(err_fd, errno);
      _exit(127);
    }
    if (pid > 0) _exit(0);
  }
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    qm_update_report_errno(err_fd, errno);
    _exit(127);
  }
  const int sink = detach ? null_fd : out_fd;
  if (dup2(null_fd, 0) < 0 || dup2(sink, 1) < 0 || dup2(sink, 2) < 0) {
    qm_update_report_errno(err_fd, errno);
    _exit(127);
  }
  for (long fd = 3; fd < max_fd; ++fd)
    if (fd != err_fd) close(static_cast<int>(fd));
  execv(argv[0], const_cast<char* const*>(argv));
  qm_update_report_errno(err_fd, errno);
  _exit(127);
}

}  // namespace

void qm_update_report_errno(int fd, int error_number) {
  const ssize_t w = write(fd, &error_number, sizeof error_number);
  (void)w;
}

void qm_update_stop(void) { g_stop.store(true); }

bool qm::update::stop_asked() { return g_stop.load(); }

uint64_t qm::update::now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

int qm_update_run(const char* const* argv, int detach, char* output, size_t output_size) {
  return qm_update_run_for(argv, detach, 0, output, output_size);
}

int qm_update_run_for(const char* const* argv, int detach, uint32_t limit_ms, char* output,
                      size_t output_size) {
  if (output && output_size) output[0] = '\0';
  if (!argv || !argv[0] || argv[0][0] != '/') return -1;
  int err_pipe[2], out_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return -1;
  qm::unique_fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  qm::unique_fd out_r(out_pipe[0]), out_w(out_pipe[1]);

  struct rlimit rl;
  long max_fd = kMaxClose;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < static_cast<rlim_t>(kMaxClose))
    max_fd = static_cast<long>(rl.rlim_cur);

  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) child(argv, detach != 0, err_w.get(), out_w.get(), max_fd);

  err_w.reset();
  out_w.reset();
  // Read the output to its end so the child never blocks on a full pipe. A detached program is
  // on its own once started: only the middle process is waited for.
  const uint64_t end = limit_ms ? qm::update::now_ms() + limit_ms : 0;
  // A program started once the stop was asked (the clean-up after it) runs to its end.
  const bool stoppable = !g_stop.load();
  bool killed = false;
  uint64_t killed_at = 0;
  char buf[4096];
  size_t kept = 0;
  for (;;) {
    if (!detach && !killed && ((stoppable && g_stop.load()) || (end && qm::update::now_ms() >= end))) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
      killed_at = qm::update::now_ms();
    }
    // Something that left the group may still hold the pipe: it is not waited for.
    if (killed && qm::update::now_ms() >= killed_at + 1000) break;
    pollfd pfd{out_r.get(), POLLIN, 0};
    const int ready = poll(&pfd, 1, kLookMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = read_some(out_r.get(), buf, sizeof buf);
    if (n <= 0) break;
    if (output && output_size > 1 && kept < output_size - 1) {
      const size_t take = std::min(static_cast<size_t>(n), output_size - 1 - kept);
      memcpy(output + kept, buf, take);
      kept += take;
    }
  }
  if (output && output_size) output[kept] = '\0';
  int error_number = 0;
  const bool exec_failed =
      !killed && read_some(err_r.get(), &error_number, sizeof error_number) > 0;

  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (killed || exec_failed || got != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int qm::update::run_programs(const char* const* argv, int detach, uint32_t limit_ms,
                             char* output, size_t output_size, void*) {
  return qm_update_run_for(argv, detach, limit_ms, output, output_size);
}

int qm::update::runner::operator()(const std::vector<std::string>& args, uint32_t limit_ms,
                                   char* out, size_t out_size, int detach) const {
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return fn(argv.data(), detach, limit_ms, out, out_size, ctx);
}
