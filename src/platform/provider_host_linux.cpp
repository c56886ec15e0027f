/*
 * Finds, verifies and runs the provider host, and parses what it prints. A path from
 * qm_provider_helper goes to qm_provider_open, which yields a descriptor once the signature
 * matches; qm_provider_run forks and executes that descriptor, handing output chunks to a
 * callback. qm_provider_split_lines cuts such chunks into lines, while
 * qm_provider_status_from_output works on a whole collected output. Between calls only one verdict
 * and a check counter are kept, so checking a different file replaces the earlier verdict.
 */
#include "platform/provider_host.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "platform/utf8.h"

extern char** environ;

namespace {

constexpr uint64_t kMaxExecutable = uint64_t{256} << 20;  // far above any real provider host
constexpr size_t kMaxSignature = 4096;
constexpr size_t kMaxLine = 64 * 1024;

// The kept verdict: one file identity and whether it verified.
struct verdict_key {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  std::string signature;  // the signature text the verdict was reached with
};
// Guards the statics below. qm_provider_open holds it for the lookup and again for the store, but
// not while reading and verifying, so two threads that both miss may each do a full check, and the
// later store wins.
std::mutex g_mu;
bool g_have = false;
verdict_key g_key;
bool g_verdict = false;
uint64_t g_checks = 0;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool is_executable_file(const char* path, bool* exists) {
  struct stat st;
  *exists = stat(path, &st) == 0;
  return *exists && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

bool read_all(int fd, uint64_t limit, std::string* out) {
  out->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Tested before appending, so *out never grows past limit: exactly limit bytes pass, one more
    // fails.
    if (out->size() + static_cast<size_t>(n) > limit) return false;
    out->append(buf, static_cast<size_t>(n));
  }
}

bool read_file(const char* path, uint64_t limit, std::string* out) {
  qm::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd && read_all(fd.get(), limit, out);
}

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::string qm_provider_helper(const char* prefix) {
  bool exists = false;
  if (prefix && *prefix) {
    std::string p = std::string(prefix) + "/lib/quaymarten/quaymarten-provider-host";
    if (is_executable_file(p.c_str(), &exists)) return p;
    // A file that is there but cannot be run ends the search; the /opt copy is not tried.
    if (exists) return {};
  }
  std::string p = "/opt/quaymarten-provider/quaymarten-provider-host";
  return is_executable_file(p.c_str(), &exists) ? p : std::string();
}

qm_provider_open_status qm_provider_open(const char* path, qm_provider_verify_fn verify,
                                         qm::unique_fd* out) {
  if (!path || !*path || !verify || !out) return qm_provider_open_status::missing;
  qm::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return qm_provider_open_status::missing;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111))
    return qm_provider_open_status::missing;
  std::string signature;
  // The signature is read on every call, before the kept verdict is looked up, because its text is
  // part of the key: replacing only the .sig file forces a new check.
  if (!read_file((std::string(path) + ".sig").c_str(), kMaxSignature, &signature))
    return qm_provider_open_status::unverified;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_have && g_key.dev == st.st_dev && g_key.ino == st.st_ino && g_key.size == st.st_size &&
        same_time(g_key.mtime, st.st_mtim) && same_time(g_key.ctime, st.st_ctim) &&
        g_key.signature == signature) {
      if (!g_verdict) return qm_provider_open_status::unverified;
      *out = std::move(fd);
      return qm_provider_open_status::ok;
    }
  }
  // The bytes checked are the bytes of this descriptor: what runs is what was verified.
  std::string bytes;
  bool ok = false;
  if (static_cast<uint64_t>(st.st_size) <= kMaxExecutable && read_all(fd.get(), kMaxExecutable, &bytes))
    ok = verify(bytes.data(), bytes.size(), signature.data(), signature.size());
  {
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_checks;
    g_have = true;
    g_key = verdict_key{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, signature};
    g_verdict = ok;
  }
  if (!ok) return qm_provider_open_status::unverified;
  *out = std::move(fd);
  return qm_provider_open_status::ok;
}

void qm_provider_forget_verdict() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_have = false;
}

uint64_t qm_provider_checks() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_checks;
}

qm_provider_run_result qm_provider_run(int exe_fd, const char* argument, int64_t timeout_ms,
                                       const std::function<void(const char*, size_t)>& on_output,
                                       const std::atomic<bool>* stop) {
  qm_provider_run_result result;
  if (exe_fd < 0 || !argument) return result;
  qm::unique_fd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return result;
  int pipe_fds[2] = {-1, -1};
  if (on_output && pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  qm::unique_fd rd(pipe_fds[0]), wr(pipe_fds[1]);
  // Everything the child needs is prepared before fork: it only duplicates descriptors and
  // calls fexecve, both async-signal-safe.
  char name[] = "quaymarten-provider-host";
  std::string arg(argument);
  char* argv[] = {name, arg.data(), nullptr};
  const int out_fd = on_output ? wr.get() : null_fd.get();
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    if (dup2(null_fd.get(), 0) < 0 || dup2(out_fd, 1) < 0 || dup2(null_fd.get(), 2) < 0)
      _exit(127);
    fexecve(exe_fd, argv, environ);
    // Reached only when fexecve fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent; the caller sees started true with exit_status 127.
    _exit(127);
  }
  result.started = true;
  // The parent's copy of the write end has to go, or the pipe would never report end of file after
  // the child exits.
  wr.reset();
  const int64_t deadline = now_ms() + timeout_ms;
  int status = 0;
  bool reaped = false;
  char buf[4096];
  while (!reaped) {
    const int64_t left = deadline - now_ms();
    if (left <= 0 || (stop && stop->load())) {
      kill(pid, SIGKILL);
      result.killed = true;
      break;
    }
    if (rd) {
      pollfd p{rd.get(), POLLIN, 0};
      // Waits in slices of at most 50 ms, so that a stop request and the child's exit are noticed
      // even when nothing is printed; with 12 ms left the slice is 12.
      const int r = poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
      if (r > 0) {
        const ssize_t n = read(rd.get(), buf, sizeof buf);
        if (n > 0) on_output(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) rd.reset();
      }
    } else {
      struct timespec ts{0, 20 * 1000000};
      nanosleep(&ts, nullptr);
    }
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) reaped = true;
  }
  if (!reaped) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Output written just before the exit is still in the pipe.
  if (rd && !result.killed) {
    for (;;) {
      // The zero timeout keeps this from blocking when a process started by the child still holds
      // the write end open.
      pollfd p{rd.get(), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      const ssize_t n = read(rd.get(), buf, sizeof buf);
      if (n <= 0) break;
      on_output(buf, static_cast<size_t>(n));
    }
  }
  // A child that died from a signal of its own leaves exit_status at -1 with killed false, which
  // tells a crash from a timeout or a stop.
  if (!result.killed && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

size_t qm_provider_split_lines(std::string* buffer, const char* chunk, size_t length,
                               const std::function<void(const std::string&)>& on_line) {
  if (!buffer) return 0;
  size_t lines = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = chunk[i];
    if (c == '\n') {
      // A buffer past the limit was marked by a single NUL: drop that line whole.
      const bool dropped = buffer->size() == 1 && (*buffer)[0] == '\0';
      if (!dropped) {
        if (!buffer->empty() && buffer->back() == '\r') buffer->pop_back();
        on_line(*buffer);
        ++lines;
      }
      buffer->clear();
      continue;
    }
    if (buffer->size() == 1 && (*buffer)[0] == '\0') continue;
    // Tested before the byte is added: a line of 65536 bytes is still delivered, and one byte more
    // turns the buffer into the one-NUL marker. The marker lives in the caller's buffer, so
    // skipping carries on across chunks until the next newline.
    if (buffer->size() >= kMaxLine) {
      buffer->assign(1, '\0');
      continue;
    }
    buffer->push_back(c);
  }
  return lines;
}

int32_t qm_provider_status_from_output(const std::string& output,
                                       int32_t (*parse)(const char* line)) {
  if (!parse || !qm_utf8_valid(output.data(), output.size())) return 0;
  int32_t state = 0;
  size_t start = 0;
  // With <= the text after a final newline counts as a line too: "a\n" gives "a" and then "", so
  // parse has to accept an empty string.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    // parse takes a C string and would see such a line cut off at the NUL, so the line is skipped.
    if (line.find('\0') == std::string::npos) {
      const int32_t s = parse(line.c_str());
      if (s != 0) state = s;
    }
    start = end + 1;
  }
  return state;
}
