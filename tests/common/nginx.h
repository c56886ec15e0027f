// nginx serving files from a folder over HTTPS (HTTP/1.1 and HTTP/2) with a certificate from a
// CA made at test time. Started on a free port (or a given address and port, for example inside
// a network namespace through a command prefix) and stopped by its process id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/support.h"
#include "common/test_ca.h"

namespace qmtest {

struct NginxConfig {
  std::string address = "127.0.0.1";  // listen address
  uint16_t port = 0;                   // 0: a free loopback port
  // Names the certificate is valid for; the listen address is always added.
  std::vector<std::string> names = {"localhost"};
  bool http2 = true;
  std::string root;  // folder to serve; empty: a fresh folder inside the fixture
  // Location /slow/ is throttled to this many bytes per second (0: no such location).
  uint64_t slow_rate = 65536;
  std::string extra_server;  // more directives inside the server block
  std::string extra_http;    // more directives inside the http block (another server, say)
  // Command prefix the server is started under (for example "ip netns exec NAME").
  std::vector<std::string> exec_prefix;
  // Readiness check for servers this process cannot reach directly (inside a namespace);
  // default: a TCP connection to address:port from here.
  std::function<bool()> ready;
};

class Nginx {
 public:
  Nginx() = default;
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Starts the server and waits until it accepts connections; false with the reason in why().
  bool start(const NginxConfig& config = {});
  void stop();

  const std::string& why() const { return why_; }
  const std::string& root() const { return root_; }
  const std::string& ca_file() const { return ca_.ca_file; }
  uint16_t port() const { return port_; }
  // "https://address:port" + path (IPv6 addresses in brackets).
  std::string url(const std::string& path) const;

 private:
  TempDir dir_;
  std::string root_, why_, address_;
  uint16_t port_ = 0;
  TestCa ca_;
  Process proc_;
};

// The same shape for lighttpd (HTTPS, HTTP/1.1 and HTTP/2 as the build offers).
class Lighttpd {
 public:
  Lighttpd() = default;
  ~Lighttpd() { stop(); }
  Lighttpd(const Lighttpd&) = delete;
  Lighttpd& operator=(const Lighttpd&) = delete;

  bool start(const std::string& address = "127.0.0.1", const std::string& root = {});
  void stop();

  const std::string& why() const { return why_; }
  const std::string& root() const { return root_; }
  const std::string& ca_file() const { return ca_.ca_file; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  TempDir dir_;
  std::string root_, why_, address_;
  uint16_t port_ = 0;
  TestCa ca_;
  Process proc_;
};

}  // namespace qmtest
