/*
 * Starts Python peers and the torrent driver as child processes and judges what they leave behind:
 * log lines, marker files, counters and downloaded trees. A peer's start() sets the file paths
 * that its other methods poll or read, so it comes first; wait_ready() then watches for the ready
 * file. run_driver() instead waits for its program to end and turns the output into a map, which
 * endgame_waste_ok() can check.
 */
#include "common/torrent_peers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace qmtest {

namespace {
const char* kPython = "/usr/bin/python3";
std::string script() { return std::string(QM_SOURCE_DIR) + "/tests/fixtures/lt_peer.py"; }

}  // namespace

bool make_lt_torrent(const std::string& dir, const std::string& mode, long size,
                     const std::string& tracker) {
  std::vector<std::string> argv = {kPython, script(), "make", dir, mode, std::to_string(size)};
  if (!tracker.empty()) argv.push_back(tracker);
  auto r = run(argv);
  return r.status == 0 && access((dir + "/t.torrent").c_str(), R_OK) == 0;
}

bool LtPeer::start(const std::string& role, const std::string& torrent, const std::string& save,
                   uint16_t port, const std::vector<std::string>& options,
                   const std::vector<std::string>& prefix) {
  // Beside the save folder, not in it, so these files stay out of a same_tree() comparison; role
  // and port keep peers that share a parent folder apart. The save folder must exist for the .. to
  // resolve.
  log = save + "/../lt-" + role + "-" + std::to_string(port) + ".log";
  ready = save + "/../lt-" + role + "-" + std::to_string(port) + ".ready";
  std::vector<std::string> argv = prefix;
  for (const auto& a : {std::string(kPython), script(), role, torrent, save, std::to_string(port),
                        std::string("--log"), log, std::string("--ready"), ready})
    argv.push_back(a);
  for (const auto& o : options) argv.push_back(o);
  // The script is handed log for its alerts, so its plain output goes to a file of its own.
  proc = Process(argv, {}, log + ".out");
  return proc.pid() > 0;
}

bool LtPeer::wait_ready(int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    // Looked at before running(), so a peer that wrote the file and then ended still counts as
    // ready.
    if (access(ready.c_str(), R_OK) == 0) return true;
    if (!proc.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {
std::vector<std::string> lines_starting(const std::string& path, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}
}  // namespace

std::vector<std::string> LtPeer::protocol_errors(const std::string& peer_prefix) const {
  // The prefix is matched as the start of the id, so an empty one selects the errors of every
  // peer.
  return lines_starting(log, "protocol-error pid=" + peer_prefix);
}

std::vector<std::string> LtPeer::hash_failures() const {
  return lines_starting(log, "hash-failed ");
}

bool WirePeer::start(const std::string& torrent, const std::string& save, uint16_t port,
                     const std::vector<std::string>& options) {
  const std::string base = save + "/../wire-" + std::to_string(port);
  log = base + ".log";
  ready = base + ".ready";
  held = base + ".held";
  release = base + ".release";
  const std::string script = std::string(QM_SOURCE_DIR) + "/tests/fixtures/wire_peer.py";
  std::vector<std::string> argv = {kPython, script, torrent, save, std::to_string(port),
                                   "--ready", ready, "--held", held, "--release", release};
  for (const auto& o : options) argv.push_back(o);
  proc = Process(argv, {}, log);
  return proc.pid() > 0;
}

bool WirePeer::wait_ready(int seconds) {
  // The wait also ends when the process dies, so the file is looked at again to tell the two
  // apart.
  return wait_until([&] { return access(ready.c_str(), R_OK) == 0 || !proc.running(); },
                    std::chrono::seconds(seconds)) &&
         access(ready.c_str(), R_OK) == 0;
}

long WirePeer::held_bytes(int seconds) {
  if (!wait_until([&] { return access(held.c_str(), R_OK) == 0; }, std::chrono::seconds(seconds)))
    return -1;
  return std::stol(read_file(held));
}

void WirePeer::let_go() { write_file(release, "go\n"); }

bool rewrite_in_place(const std::string& path, const std::string& bytes) {
  // No O_CREAT: a missing file is a failure, and an existing one keeps its inode.
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const timespec when[2] = {{1000000000, 0}, {1000000000, 0}};
  // The time is set after the write, which would otherwise stamp the file with the present.
  const bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) &&
                  futimens(fd, when) == 0;
  return close(fd) == 0 && ok;
}

std::string torrent_driver() { return std::string(QM_BINARY_DIR) + "/src/torrent/qm-torrent-driver"; }

std::map<std::string, std::string> driver_result(const std::string& output) {
  std::map<std::string, std::string> m;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("progress ", 0) == 0) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first = sign, so a=b=c stores b=c under a; a repeated key keeps its last
    // value.
    m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

std::map<std::string, std::string> run_driver(const std::vector<std::string>& args,
                                              const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.push_back(torrent_driver());
  for (const auto& a : args) argv.push_back(a);
  auto r = run(argv);
  auto m = driver_result(r.out);
  m["exit"] = std::to_string(r.status);
  return m;
}

bool endgame_waste_ok(const std::map<std::string, std::string>& result, int seeds, long size) {
  auto count = [&](const char* key) {
    auto it = result.find(key);
    // A missing counter becomes -1, which the check below rejects, instead of passing as a zero.
    return it == result.end() ? -1.0 : std::strtod(it->second.c_str(), nullptr);
  };
  double duplicate = count("duplicate_bytes"), useful = count("useful_received_bytes");
  double payload = count("payload_received_bytes");
  if (duplicate < 0 || useful < 0 || payload != useful + duplicate) return false;
  // For 1000000 bytes, one seed allows 0 duplicate bytes and three seeds allow up to 250000.
  return seeds <= 1 ? duplicate == 0 : duplicate <= double(size) / 4;
}

bool same_tree(const std::string& a, const std::string& b) {
  auto fa = files_under(a), fb = files_under(b);
  // Two empty trees do not match, so a download that produced nothing cannot pass.
  if (fa.empty() || fa != fb) return false;
  for (const auto& f : fa)
    if (read_file(a + "/" + f) != read_file(b + "/" + f)) return false;
  return true;
}

}  // namespace qmtest
