// The project's misbehaving HTTPS origin (tests/fixtures/faultserver.py) on 127.0.0.1 (or
// another address, such as ::1 or one inside a test's network namespace), with a certificate from a CA made at
// test time and, optionally, a plain-HTTP twin port. It counts the TCP connections it accepts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/support.h"
#include "common/test_ca.h"

namespace qmtest {

class FaultServer {
 public:
  static constexpr uint64_t object_size = 100000;
  static constexpr const char* etag = "\"qm-fault-v1\"";
  // The object every path serves (byte i is (7 i + 3) mod 251).
  static std::string object();

  // Where the server runs when not on 127.0.0.1 of this namespace.
  struct Place {
    std::string address = "127.0.0.1";
    std::vector<std::string> exec_prefix;  // e.g. "ip netns exec NAME"
    // Waits until address:port accepts connections (default: wait_for_tcp from here).
    std::function<bool(const std::string& address, uint16_t port)> wait_tcp;
  };

  FaultServer() = default;
  ~FaultServer() { proc_.stop(); }
  bool start(bool plain_http = false);
  bool start(const Place& place);
  const std::string& why() const { return why_; }
  const std::string& ca_file() const { return ca_.ca_file; }
  std::string url(const std::string& path) const;
  std::string http_url(const std::string& path) const;  // the plain twin
  uint16_t http_port() const { return http_port_; }
  // TCP connections the server accepted so far, on either port.
  size_t connections() const;

 private:
  bool start(const Place& place, bool plain_http);

  TempDir dir_;
  TestCa ca_;
  Process proc_;
  std::string address_ = "127.0.0.1";
  uint16_t port_ = 0, http_port_ = 0;
  std::string why_;
};

}  // namespace qmtest
