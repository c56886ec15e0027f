/*
 * Wraps the netlab command-line tool, which builds a client and a server namespace joined by links
 * of given rates. The constructor runs "up" and parses the variables it prints into addresses,
 * ports and link descriptions, and the destructor runs "down" with the state the tool reported. In
 * between, make_file() puts content in the server's document root, url() names it, and the run,
 * spawn and counter methods act inside one of the namespaces by prefixing "ip netns exec".
 */
#include "common/netlab.h"

#include "common/netns_links.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qmtest {
namespace {

// "export NAME=VALUE" lines as printed with printf %q; values here hold no quotes, so undoing
// backslash escapes is enough.
std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string prefix = "export ";
    // The prefix is optional, so plain NAME=VALUE lines are read too; lines without an equals sign
    // are skipped.
    if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    out[line.substr(0, eq)] = value;
  }
  return out;
}

// A variable that wasn't printed comes back from the map as an empty string and counts as 0.
uint64_t to_u64(const std::string& s) { return s.empty() ? 0 : std::strtoull(s.c_str(), nullptr, 10); }

}  // namespace

std::string netlab_tool() { return std::string(QM_SOURCE_DIR) + "/tools/netlab/netlab"; }

Netlab::Netlab(const std::vector<std::string>& rates) {
  std::string list;
  // Joins the rates with commas: two rates x and y become "x,y".
  for (auto& r : rates) list += (list.empty() ? "" : ",") + r;
  auto r = run({netlab_tool(), "up", "--rates", list, "--tmpfs-size", "512m", "--watch",
                std::to_string(getpid())});
  vars_ = parse_env(r.out);
  // Taken before the status is checked, so that the destructor can also take down a lab whose
  // start failed halfway.
  state_ = vars_["NETLAB_STATE"];
  if (r.status != 0) {
    error_ = "netlab up failed (" + std::to_string(r.status) + "): " + r.err;
    return;
  }
  client_ns_ = vars_["NETLAB_CLIENT_NS"];
  server_ns_ = vars_["NETLAB_SERVER_NS"];
  server_addr_ = vars_["NETLAB_SERVER_ADDR"];
  ca_file_ = vars_["NETLAB_CA_FILE"];
  docroot_ = vars_["NETLAB_DOCROOT"];
  https_port_ = uint16_t(to_u64(vars_["NETLAB_HTTPS_PORT"]));
  http_port_ = uint16_t(to_u64(vars_["NETLAB_HTTP_PORT"]));
  size_t n = to_u64(vars_["NETLAB_LINKS"]);
  // The tool numbers links from 1, so links_[0] comes from the NETLAB_LINK1_ variables.
  for (size_t k = 1; k <= n; ++k) {
    std::string p = "NETLAB_LINK" + std::to_string(k) + "_";
    links_.push_back({vars_[p + "DEV"], vars_[p + "PEER"], vars_[p + "ADDR"],
                      to_u64(vars_[p + "RATE_BPS"])});
  }
  // A zero exit status isn't enough: there must be as many links as rates asked for, and a client
  // namespace and document root to work with.
  ok_ = n == rates.size() && !client_ns_.empty() && !docroot_.empty();
  if (!ok_) error_ = "netlab up printed an incomplete description:\n" + r.out;
}

Netlab::~Netlab() {
  if (!state_.empty()) run({netlab_tool(), "down", state_});
}

std::string Netlab::url(const std::string& name, bool https) const {
  return (https ? "https://" : "http://") + server_addr_ + ":" +
         std::to_string(https ? https_port_ : http_port_) + "/" + name;
}

std::string Netlab::make_file(const std::string& name, uint64_t size, uint32_t seed) const {
  std::string path = docroot_ + "/" + name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // xorshift64*: cheap, and different seeds give different bytes.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  // The block's 65536 bytes divide evenly into the 8-byte words written below. The 32-bit seed
  // leaves the upper half of x untouched, so the state never starts at zero, where xorshift would
  // stay.
  std::string block(1 << 16, '\0');
  for (uint64_t done = 0; done < size;) {
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      uint64_t v = x * 0x2545F4914F6CDD1Dull;
      // Stores the low byte first, so a seed gives the same file whatever the machine's byte
      // order.
      for (int b = 0; b < 8; ++b) block[i + size_t(b)] = char(v >> (8 * b));
    }
    // The last block is cut to fit: a size of 100000 writes 65536 bytes and then 34464.
    uint64_t take = std::min<uint64_t>(block.size(), size - done);
    f.write(block.data(), std::streamsize(take));
    done += take;
  }
  // Closing flushes the remaining data, so a write that fails late still shows in the stream state
  // tested next. The caller gets the file's SHA-256, or an empty string on failure.
  f.close();
  return f ? sha256sum(path) : std::string();
}

RunResult Netlab::client_run(const std::vector<std::string>& argv, const std::string& input) const {
  std::vector<std::string> full = {"ip", "netns", "exec", client_ns_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, input);
}

RunResult Netlab::server_run(const std::vector<std::string>& argv, const std::string& input) const {
  std::vector<std::string> full = {"ip", "netns", "exec", server_ns_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, input);
}

Process Netlab::client_spawn(const std::vector<std::string>& argv,
                             const std::string& log_path) const {
  std::vector<std::string> full = {"ip", "netns", "exec", client_ns_};
  full.insert(full.end(), argv.begin(), argv.end());
  return Process(full, {}, log_path);
}

IfCounters Netlab::counters(const std::string& dev, bool server_side) const {
  IfCounters c;
  // /proc/net/dev belongs to the reader's namespace: "name: rx_bytes 7 fields tx_bytes ...".
  auto r = server_side ? server_run({"cat", "/proc/net/dev"}) : client_run({"cat", "/proc/net/dev"});
  if (r.status != 0) return c;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    // The two heading lines have no colon and are passed over here.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // The kernel pads interface names on the left to align them.
    name.erase(0, name.find_first_not_of(' '));
    if (name != dev) continue;
    std::istringstream fields(line.substr(colon + 1));
    // Eight receive fields come before the transmit ones, so v[0] is the received bytes and v[8]
    // the sent bytes. A line with fewer than nine numbers returns without ok being set.
    uint64_t v[9] = {};
    for (auto& x : v) fields >> x;
    if (!fields) return c;
    c.ok = true;
    c.rx_bytes = v[0];
    c.tx_bytes = v[8];
  }
  return c;
}

bool in_client(const Netlab& lab, const std::function<void()>& fn) {
  return netns_thread_at(lab.client_ns_path(), fn);
}

}  // namespace qmtest
