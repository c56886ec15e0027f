#include "common/fault_server.h"

#include <chrono>

namespace qmtest {

std::string FaultServer::object() {
  std::string s(object_size, '\0');
  for (uint64_t i = 0; i < object_size; i++) s[i] = char((i * 7 + 3) % 251);
  return s;
}

bool FaultServer::start(bool plain_http) {
  if (!make_test_ca(dir_.path(), {"127.0.0.1", "localhost"}, &ca_, &why_)) return false;
  port_ = free_port();
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(QM_SOURCE_DIR) + "/tests/fixtures/faultserver.py",
                                   "--port", std::to_string(port_), "--cert", ca_.cert_file,
                                   "--key", ca_.key_file};
  if (plain_http) {
    http_port_ = free_port();
    argv.insert(argv.end(), {"--http-port", std::to_string(http_port_)});
  }
  proc_ = Process(argv, {}, dir_ / "server.log");
  if (!wait_for_tcp("127.0.0.1", port_, std::chrono::seconds(15)) ||
      (plain_http && !wait_for_tcp("127.0.0.1", http_port_, std::chrono::seconds(15)))) {
    why_ = "fault server did not start: " + read_file(dir_ / "server.log");
    return false;
  }
  return true;
}

std::string FaultServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FaultServer::http_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

}  // namespace qmtest
