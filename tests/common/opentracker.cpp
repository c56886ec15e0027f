/*
 * Runs opentracker with a whitelist file and talks to it over a minimal HTTP client. The
 * constructor writes the whitelist, starts the process and polls with an announce until it is
 * ready; scrape later reads the peer counts. When a namespace is given, requests run on a thread
 * inside it, because its addresses are not reachable from the test's own. The NetNs is held by
 * pointer and must outlive the tracker object.
 */
#include "common/opentracker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/netns_links.h"

namespace qmtest {
namespace {

// Turns each byte into two lowercase digits, high half first: 0xAF becomes "af". A 20-byte hash
// gives a 40-character whitelist line.
std::string hex(const std::string& raw) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One plain HTTP GET over IPv4; the whole reply, or empty on failure.
std::string http_get(const std::string& ip, uint16_t port, const std::string& target) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  // The limit applies to each recv, so a silent server ends the read after 2 seconds instead of
  // hanging the test.
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  std::string reply;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // HTTP/1.0 without keep-alive lets the server mark the end of the reply by closing, which is
    // what the recv loop waits for.
    std::string req = "GET " + target + " HTTP/1.0\r\n\r\n";
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    }
  }
  close(s);
  return reply;
}

// Escapes every byte, printable or not, so raw hashes with zeros or "&" survive in a query: 0x26
// becomes "%26".
std::string escaped(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    char esc[4];
    snprintf(esc, sizeof esc, "%%%02X", c);
    out += esc;
  }
  return out;
}

// The integer under `key` in a bencoded reply, -1 when absent.
long bencoded_int(const std::string& body, const std::string& key) {
  // The length prefix keeps one key from matching inside another. In
  // "8:completei3e10:incompletei5e" the tag "8:completei" finds 3, and "10:incompletei" finds 5;
  // strtol stops at the closing "e".
  std::string tag = std::to_string(key.size()) + ":" + key + "i";
  size_t at = body.find(tag);
  if (at == std::string::npos) return -1;
  return strtol(body.c_str() + at + tag.size(), nullptr, 10);
}

}  // namespace

OpenTracker::OpenTracker(const std::vector<std::string>& hashes, const std::string& ip,
                         const NetNs* ns)
    : ip_(ip), ns_(ns) {
  // Without the program, ok_ stays false and both ports stay 0.
  if (which("opentracker").empty()) return;
  // The tracker drops to nobody and reads its whitelist inside the chroot folder.
  chmod(dir_.path().c_str(), 0755);
  std::string list;
  for (auto& h : hashes) list += hex(h) + "\n";
  // The first hash serves as the readiness probe; with an empty list there is none, and ready
  // accepts a refusal too.
  if (!hashes.empty()) probe_hash_ = hashes[0];
  write_file(dir_ / "whitelist", list, 0644);
  std::vector<std::string> argv;
  // A namespace is fresh, so fixed ports are free there; on loopback pick free ones.
  tcp_ = ns ? 6969 : free_port(false);
  udp_ = ns ? 6969 : free_port(true);
  argv = {which("opentracker"), "-i", ip_, "-p", std::to_string(tcp_), "-P", std::to_string(udp_),
          "-d", dir_.path(), "-u", "nobody", "-w", "whitelist"};
  if (ns) argv = netns_argv(*ns, argv);
  proc_ = Process(argv, {}, dir_ / "log");
  ok_ = ready();
}

OpenTracker::~OpenTracker() { proc_.stop(); }

bool OpenTracker::ready() {
  // Ready once it accepts a whitelisted hash, so the whitelist is loaded too. A stopped
  // announce leaves no peer behind.
  std::string hash = probe_hash_.empty() ? std::string(20, '\0') : probe_hash_;
  std::string target = "/announce?info_hash=" + escaped(hash);
  target += "&peer_id=qmprobeqmprobeqmprob&port=1&left=0&compact=1&event=stopped";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    // An early exit of the tracker ends the wait at once instead of using up the 15 seconds.
    if (!proc_.running()) return false;
    std::string reply;
    if (ns_)
      netns_thread(*ns_, [&] { reply = http_get(ip_, tcp_, target); });
    else
      reply = http_get(ip_, tcp_, target);
    bool answered = reply.rfind("HTTP/1.", 0) == 0;
    // A refusal also arrives as an HTTP reply, so the body must be searched for the failure text.
    // With no whitelisted hash to ask for, an HTTP answer alone is enough.
    if (answered && (probe_hash_.empty() || reply.find("failure reason") == std::string::npos))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

OpenTracker::Scrape OpenTracker::scrape(const std::string& hash) const {
  std::string target = "/scrape?info_hash=" + escaped(hash), reply;
  if (ns_)
    netns_thread(*ns_, [&] { reply = http_get(ip_, tcp_, target); });
  else
    reply = http_get(ip_, tcp_, target);
  // A failed request leaves the reply empty, so both counts come back as -1, distinct from a real
  // count of 0.
  return Scrape{bencoded_int(reply, "complete"), bencoded_int(reply, "incomplete")};
}

std::string OpenTracker::http_url() const {
  return "http://" + ip_ + ":" + std::to_string(tcp_) + "/announce";
}
std::string OpenTracker::udp_url() const {
  return "udp://" + ip_ + ":" + std::to_string(udp_) + "/announce";
}
std::string OpenTracker::log() const { return read_file(dir_ / "log"); }

}  // namespace qmtest
