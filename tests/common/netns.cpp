/*
 * Creates a named network namespace through the ip command and runs a callback inside one in a
 * forked child. The callback's string comes back over a pipe, which the parent drains to end of
 * file before it reaps the child. The bytes count as a result if the child exited with status 0;
 * otherwise the caller gets nullopt.
 */
#include "common/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/support.h"

namespace qmtest {

namespace {
std::atomic<int> serial{0};

// A pipe may accept part of the data, so the loop resumes at the offset reached; an empty string
// succeeds without a write.
bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}
}  // namespace

// The pid separates concurrent test processes and the serial separates objects within one: tag "a"
// in process 1234 gives "qma1234n0" first, then "qma1234n1".
NetNs::NetNs(const std::string& tag)
    : name_("qm" + tag + std::to_string(getpid()) + "n" + std::to_string(serial++)) {
  ok_ = qmtest::run({"ip", "netns", "add", name_}).status == 0;
  if (ok_) ok_ = ip({"link", "set", "lo", "up"});
}

NetNs::~NetNs() {
  if (ok_) qmtest::run({"ip", "netns", "del", name_});
}

bool NetNs::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = qmtest::run(argv);
  if (r.status != 0) {
    std::string line;
    for (auto& a : argv) line += a + " ";
    fprintf(stderr, "failed: %s: %s\n", line.c_str(), r.err.c_str());
  }
  return r.status == 0;
}

std::optional<std::string> NetNs::exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  RunResult r = qmtest::run(full);
  if (r.status != 0) return std::nullopt;
  return r.out;
}

std::optional<std::string> NetNs::run(const std::function<std::string()>& fn) const {
  return run_in_netns(name_, fn);
}

std::optional<std::string> run_in_netns(const std::string& name_,
                                        const std::function<std::string()>& fn) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  // Empties the stdio buffers before the fork, so the child does not inherit pending text that a
  // later flush there would print twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(p[0]);
    const std::string path = "/run/netns/" + name_;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(90);
    close(fd);
    // A private mount table with a fresh sysfs, as `ip netns exec` makes one.
    if (unshare(CLONE_NEWNS) != 0) _exit(91);
    // Slave propagation keeps the /sys unmount and mount below from spreading back to the parent's
    // mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) _exit(92);
    umount2("/sys", MNT_DETACH);
    if (mount(name_.c_str(), "/sys", "sysfs", 0, nullptr) != 0) _exit(93);
    std::string out = fn();
    _exit(write_all(p[1], out) ? 0 : 94);
  }
  // While the parent holds a write end, read would never report end of file.
  close(p[1]);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(p[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // The status printed is the raw wait value: exit code 90, a failed open or setns, shows as 23040
  // (90 * 256).
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    fprintf(stderr, "namespace child ended with status %d\n", st);
    return std::nullopt;
  }
  return out;
}

}  // namespace qmtest
