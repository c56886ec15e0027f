// A real opentracker for tracker tests: HTTP and UDP on one address, a whitelist of info
// hashes (anything else is refused), run as nobody in a private chroot folder, stopped by pid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/support.h"

namespace qmtest {

class NetNs;

class OpenTracker {
 public:
  // `hashes` are raw 20-byte info hashes. `ns`, when given, runs the tracker inside it.
  explicit OpenTracker(const std::vector<std::string>& hashes, const std::string& ip = "127.0.0.1",
                       const NetNs* ns = nullptr);
  ~OpenTracker();

  bool ok() const { return ok_; }
  pid_t pid() const { return proc_.pid(); }
  uint16_t tcp_port() const { return tcp_; }
  uint16_t udp_port() const { return udp_; }
  std::string http_url() const;  // http://IP:PORT/announce
  std::string udp_url() const;   // udp://IP:PORT/announce
  std::string log() const;
  // Seeds and leechers the tracker counts for a raw 20-byte info hash (-1 when it says nothing).
  struct Scrape {
    long complete = -1, incomplete = -1;
  };
  Scrape scrape(const std::string& hash) const;

 private:
  bool ready();

  std::string ip_;
  std::string probe_hash_;
  const NetNs* ns_;
  TempDir dir_;
  uint16_t tcp_ = 0, udp_ = 0;
  Process proc_;
  bool ok_ = false;
};

}  // namespace qmtest
