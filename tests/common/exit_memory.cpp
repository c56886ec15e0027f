/*
 * Forks a child that runs the program under ptrace and searches its memory while it is halted at
 * its exit event. The parent alternates between continuing the child and waiting for it, and at
 * the exit stop calls scan(). That walks the readable mappings, asks pagemap which pages hold
 * data, and reads those through /proc/PID/mem in chunks that count() searches. Results and error
 * texts gather in one ExitMemory, whose `scanned` and `why` also keep a second scan from starting.
 */
#include "common/exit_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qmtest {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kChunk = 16ull << 20;
constexpr uint64_t kShadowSize = 1ull << 40;

struct Range {
  uint64_t begin, end;
  std::string name;
};

std::vector<Range> readable_ranges(pid_t pid) {
  std::vector<Range> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string span, perms, offset, dev, inode, name;
    in >> span >> perms >> offset >> dev >> inode;
    // The name is the rest of the line, since a path may contain spaces; it stays empty for an
    // anonymous mapping.
    std::getline(in >> std::ws, name);
    if (perms.empty() || perms[0] != 'r') continue;
    // Kernel pages shared by every process; reading them fails and they hold nothing of ours.
    if (name == "[vvar]" || name == "[vsyscall]" || name == "[vvar_vclock]") continue;
    const size_t dash = span.find('-');
    // The span is two hexadecimal numbers without a 0x prefix, such as 1000-3000, and the end is
    // exclusive.
    const Range r{std::stoull(span.substr(0, dash), nullptr, 16),
                  std::stoull(span.substr(dash + 1), nullptr, 16), name};
    // A sanitizer's shadow: terabytes that record which bytes may be touched, never the bytes
    // themselves (and too large to walk page by page).
    if (r.end - r.begin >= kShadowSize) continue;
    out.push_back(r);
  }
  return out;
}

// Runs of pages of [begin, end) that are in memory or swapped out; untouched pages read as
// zeros and are skipped.
std::vector<std::pair<uint64_t, uint64_t>> resident_runs(int pagemap, uint64_t begin,
                                                         uint64_t end) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  std::vector<uint64_t> entries(65536);
  for (uint64_t at = begin; at < end;) {
    // Pagemap holds 8 bytes per page, so one read of 65536 entries covers 256 MiB of address
    // space.
    const uint64_t pages = std::min<uint64_t>((end - at) / kPage, entries.size());
    // The entry of a page lies at its page number times 8: address 0x10000 is page 16, at byte
    // 128.
    const ssize_t n = pread(pagemap, entries.data(), pages * 8, off_t(at / kPage * 8));
    if (n <= 0) break;
    for (ssize_t i = 0; i < n / 8; ++i) {
      const uint64_t page = at + uint64_t(i) * kPage;
      if (!(entries[size_t(i)] >> 62)) continue;  // neither present (63) nor swapped (62)
      // Neighbouring pages grow one run: 0x1000 and 0x2000 become [0x1000, 0x3000), so a needle
      // lying across both is found.
      if (!runs.empty() && runs.back().second == page) runs.back().second += kPage;
      else runs.push_back({page, page + kPage});
    }
    at += uint64_t(n / 8) * kPage;
  }
  return runs;
}

// Counts matches that end after `fresh_from`, the length of the text carried over from the chunk
// before. With 3 carried bytes, a 2-byte match at 1 ends at 3 and is skipped, while one at 2 ends
// at 4 and counts.
void count(const std::string& hay, const std::vector<std::string>& needles, size_t fresh_from,
           std::vector<size_t>& hits) {
  for (size_t k = 0; k < needles.size(); ++k) {
    const std::string& n = needles[k];
    if (n.empty()) continue;
    // The search moves on by one byte, so overlapping matches count too: "aa" occurs twice in
    // "aaa".
    for (size_t at = hay.find(n); at != std::string::npos; at = hay.find(n, at + 1))
      if (at + n.size() > fresh_from) ++hits[k];  // not already counted in the overlap
  }
}

void scan(pid_t pid, const std::vector<std::string>& needles, ExitMemory& r) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  const int pagemap = open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0 || pagemap < 0) {
    r.why = "cannot open " + proc + "/mem or pagemap: " + strerror(errno);
    if (mem >= 0) close(mem);
    if (pagemap >= 0) close(pagemap);
    return;
  }
  // Starts at 1 so that `longest - 1` below cannot wrap around when there are no needles or only
  // empty ones.
  size_t longest = 1;
  for (const std::string& n : needles) longest = std::max(longest, n.size());
  for (const Range& m : readable_ranges(pid)) {
    for (const auto& [begin, end] : resident_runs(pagemap, m.begin, m.end)) {
      // Chunks overlap by the longest needle less one, so no match is cut in two.
      std::string carry;
      for (uint64_t at = begin; at < end; at += kChunk) {
        const uint64_t len = std::min(kChunk, end - at);
        std::string buf(len, '\0');
        const ssize_t got = pread(mem, buf.data(), len, off_t(at));
        // A chunk that cannot be read is passed over, and the carry is dropped so that bytes from
        // both sides of the gap do not join into a false match.
        if (got <= 0) {
          carry.clear();
          continue;
        }
        buf.resize(size_t(got));
        r.bytes += uint64_t(got);
        const std::string hay = carry + buf;
        count(hay, needles, carry.size(), r.hits);
        // With a longest needle of 33 bytes the last 32 are kept, or the whole text when it is
        // shorter.
        carry = hay.substr(hay.size() - std::min(hay.size(), longest - 1));
      }
    }
  }
  close(mem);
  close(pagemap);
  r.scanned = true;
}

}  // namespace

ExitMemory scan_memory_at_exit(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env,
                               const std::vector<std::string>& needles, const std::string& out_path,
                               const std::string& err_path) {
  ExitMemory r;
  r.hits.assign(needles.size(), 0);
  // The pointers borrow from `argv`, which outlives the exec; execv needs the null at the end.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    r.why = "fork failed";
    return r;
  }
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // LeakSanitizer stops the world with ptrace of its own, which fails under a tracer.
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    // From here a successful execv stops the child with SIGTRAP, which is the stop the parent
    // waits for first.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  // The first stop is the exec.
  if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) {
    r.why = "the child did not stop at exec";
    // A child that gave up before the exec leaves its 126 or 127 here.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
  // TRACEEXIT asks for the stop the scan needs; EXITKILL makes the kernel kill the child should
  // this process end first.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void*>(long(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)));
  int deliver = 0;
  for (;;) {
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long(deliver)));
    deliver = 0;
    if (waitpid(pid, &st, 0) != pid) {
      r.why = "waitpid failed";
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return r;
    }
    if (WIFEXITED(st)) {
      r.status = WEXITSTATUS(st);
      break;
    }
    if (WIFSIGNALED(st)) {
      r.status = 128 + WTERMSIG(st);
      break;
    }
    if (!WIFSTOPPED(st)) continue;
    // An event stop carries SIGTRAP in the low byte of `st >> 8` and the event number above it.
    // The loop goes on after the scan, so the child can finish and its status is collected.
    if (st >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      if (!r.scanned && r.why.empty()) scan(pid, needles, r);
    } else if (WSTOPSIG(st) != SIGTRAP) {
      deliver = WSTOPSIG(st);  // the child's own signals go on to it
    }
  }
  if (!r.scanned && r.why.empty()) r.why = "the exit stop was not reached";
  return r;
}

}  // namespace qmtest
