/*
 * Drives a Python libtorrent script as child processes: LtTorrent has it create a torrent and
 * builds magnet links from the resulting hashes, while LtMember runs one session. Parent and child
 * are synchronised through marker files, ready and done, whose paths start() passes on the command
 * line and the wait methods poll. same_files() then compares a download with its source.
 */
#include "common/lt_swarm.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace qmtest {
namespace {

std::string script() { return std::string(QM_SOURCE_DIR) + "/tests/fixtures/lt_swarm.py"; }

bool wait_file(const std::string& path, Process& proc, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (access(path.c_str(), F_OK) == 0) return true;
    // The child may write the file and exit between the check above and this one, so an exited
    // process gets one last look.
    if (!proc.running()) return access(path.c_str(), F_OK) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

bool LtTorrent::make(const std::string& d, const std::string& mode, long size) {
  dir = d;
  auto r = run({"/usr/bin/python3", script(), "make", d, mode, std::to_string(size)});
  if (r.status != 0) return false;
  torrent = d + "/t.torrent";
  payload = d + "/payload";
  // The file holds pairs of a kind and a hex hash; "v1" fills v1 and any other kind fills v2. One
  // hash is enough for success.
  std::istringstream in(read_file(d + "/hashes"));
  std::string kind, hex;
  while (in >> kind >> hex) (kind == "v1" ? v1 : v2) = hex;
  return !v1.empty() || !v2.empty();
}

std::string LtTorrent::magnet(bool with_v1, bool with_v2, const std::vector<std::string>& trackers,
                              const std::vector<std::string>& peers) const {
  std::string m = "magnet:?";
  // Stays empty until a hash is written, so a link without hashes begins "magnet:?dn=data" with no
  // stray ampersand.
  const char* sep = "";
  if (with_v1) {
    m += qmtest::cat("xt=urn:btih:", v1);
    sep = "&";
  }
  if (with_v2) {
    // 1220 is the multihash prefix: 0x12 for SHA-256 and 0x20 for its 32 bytes.
    m += qmtest::cat(sep, "xt=urn:btmh:1220", v2);
    sep = "&";
  }
  m += qmtest::cat(sep, "dn=data");
  for (const auto& t : trackers) {
    std::string esc;
    // Unsigned, so a byte above 0x7F prints as two hex digits. A tracker's "://" becomes
    // "%3A%2F%2F".
    for (unsigned char c : t) {
      if (isalnum(c) || c == '.' || c == '-' || c == '_') {
        esc += char(c);
      } else {
        char b[4];
        snprintf(b, sizeof b, "%%%02X", c);
        esc += b;
      }
    }
    m += "&tr=" + esc;
  }
  for (const auto& p : peers) m += "&x.pe=" + p;
  return m;
}

bool LtMember::start(const std::string& scratch, const std::string& ip, uint16_t port,
                     std::vector<std::string> args, const std::vector<std::string>& prefix) {
  ready = scratch + "/ready";
  done = scratch + "/done";
  std::vector<std::string> argv = prefix;
  for (const auto& a : {std::string("/usr/bin/python3"), script(), std::string("run"), ip,
                        std::to_string(port), std::string("--ready"), ready, std::string("--done"), done})
    argv.push_back(a);
  for (auto& a : args) argv.push_back(a);
  proc = Process(argv, {}, scratch + "/log");
  return proc.pid() > 0;
}

bool LtMember::wait_ready(int seconds) { return wait_file(ready, proc, seconds); }

bool LtMember::wait_done(int seconds) { return wait_file(done, proc, seconds); }

bool same_files(const std::string& a, const std::string& b) {
  auto fa = files_under(a), fb = files_under(b);
  // Two empty folders count as different, so a download that produced nothing can't pass.
  if (fa != fb || fa.empty()) return false;
  for (const auto& f : fa)
    if (read_file(a + "/" + f) != read_file(b + "/" + f)) return false;
  return true;
}

}  // namespace qmtest
