// A throw-away certificate authority and one server certificate made by openssl at test time,
// for TLS servers that tests start (nginx, lighttpd, project-written fault servers).
#pragma once

#include <string>
#include <vector>

namespace qmtest {

struct TestCa {
  std::string ca_file;    // PEM certificate of the CA: pass as the client's CA file
  std::string cert_file;  // server certificate (PEM)
  std::string key_file;   // server private key (PEM)
};

// Makes the CA and a server certificate valid for `names` (IP addresses or DNS names) in `dir`.
// False (with the reason in *why) when openssl fails.
bool make_test_ca(const std::string& dir, const std::vector<std::string>& names, TestCa* out,
                  std::string* why = nullptr);

}  // namespace qmtest
