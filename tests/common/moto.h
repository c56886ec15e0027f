// moto_server, an S3 (and IAM) emulator, on a free loopback port (or a given address inside a
// namespace), over HTTP or HTTPS with a certificate of the test CA. With `auth` it checks every
// signature after a user and access key were made through its IAM API; the key is in creds().
// Stopped by its process id.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/support.h"
#include "common/test_ca.h"

namespace qmtest {

struct MotoConfig {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: a free loopback port
  bool https = true;
  bool auth = true;  // check signatures (key made through IAM); false: any key passes
  std::vector<std::string> buckets = {"bucket"};
  std::vector<std::string> exec_prefix;  // e.g. "ip netns exec NAME"
  std::function<bool()> ready;           // default: TCP connect to address:port from here
  // Prefix for running the set-up and awscli where the server is (e.g. the client namespace).
  std::vector<std::string> client_prefix;
};

class Moto {
 public:
  Moto() = default;
  ~Moto() { stop(); }
  Moto(const Moto&) = delete;
  Moto& operator=(const Moto&) = delete;

  bool start(const MotoConfig& config = {});
  void stop();
  const std::string& why() const { return why_; }

  // "https://127.0.0.1:PORT" (or http).
  std::string endpoint() const;
  const std::string& ca_file() const { return ca_.ca_file; }
  const std::string& access_key() const { return access_; }
  const std::string& secret_key() const { return secret_; }
  const char* region() const { return "us-east-1"; }
  uint16_t port() const { return port_; }

  // Runs awscli ("aws --endpoint-url ... ARGS") with this server's key and CA.
  RunResult aws(const std::vector<std::string>& args) const;
  // Environment that points awscli and boto3 at this server.
  std::map<std::string, std::string> env() const;

 private:
  MotoConfig cfg_;
  TempDir dir_;
  TestCa ca_;
  Process proc_;
  uint16_t port_ = 0;
  std::string access_ = "testing", secret_ = "testing", why_;
};

}  // namespace qmtest
