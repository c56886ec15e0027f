// The project's misbehaving HTTPS origin (tests/fixtures/faultserver.py) on 127.0.0.1, with a
// certificate from a CA made at test time and, optionally, a plain-HTTP twin port.
#pragma once

#include <cstdint>
#include <string>

#include "common/support.h"
#include "common/test_ca.h"

namespace qmtest {

class FaultServer {
 public:
  static constexpr uint64_t object_size = 100000;
  static constexpr const char* etag = "\"qm-fault-v1\"";
  // The object every path serves (byte i is (7 i + 3) mod 251).
  static std::string object();

  FaultServer() = default;
  ~FaultServer() { proc_.stop(); }
  bool start(bool plain_http = false);
  const std::string& why() const { return why_; }
  const std::string& ca_file() const { return ca_.ca_file; }
  std::string url(const std::string& path) const;
  std::string http_url(const std::string& path) const;  // the plain twin, 127.0.0.1
  uint16_t http_port() const { return http_port_; }

 private:
  TempDir dir_;
  TestCa ca_;
  Process proc_;
  uint16_t port_ = 0, http_port_ = 0;
  std::string why_;
};

}  // namespace qmtest
