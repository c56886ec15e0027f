/*
 * Runs the Python fault server as a child process and builds the URLs that reach it. The start()
 * overloads meet in the private one, which makes the certificate, picks the ports, launches the
 * process and waits until it accepts connections. The server's connection log is then emptied, and
 * connections() counts its lines from there on.
 */
#include "common/fault_server.h"

#include <chrono>
#include <thread>

namespace qmtest {

std::string FaultServer::object() {
  std::string s(object_size, '\0');
  // Byte 36 is (252 + 3) mod 251 = 4.
  for (uint64_t i = 0; i < object_size; i++) s[i] = char((i * 7 + 3) % 251);
  return s;
}

bool FaultServer::start(bool plain_http) {
  Place place;
  return start(place, plain_http);
}

bool FaultServer::start(const Place& place) { return start(place, false); }

bool FaultServer::start(const Place& place, bool plain_http) {
  address_ = place.address;
  // The certificate names the address, so `address_` has to be set first.
  if (!make_test_ca(dir_.path(), {address_, "localhost"}, &ca_, &why_)) return false;
  port_ = free_port();
  // The prefix comes first, so that its command is what starts Python, for instance inside a
  // network namespace.
  std::vector<std::string> argv = place.exec_prefix;
  argv.insert(argv.end(), {"/usr/bin/python3",
                           std::string(QM_SOURCE_DIR) + "/tests/fixtures/faultserver.py",
                           "--address", address_, "--port", std::to_string(port_), "--cert",
                           ca_.cert_file, "--key", ca_.key_file, "--connections",
                           dir_ / "connections"});
  if (plain_http) {
    http_port_ = free_port();
    argv.insert(argv.end(), {"--http-port", std::to_string(http_port_)});
  }
  proc_ = Process(argv, {}, dir_ / "server.log");
  auto wait = [&](uint16_t port) {
    return place.wait_tcp ? place.wait_tcp(address_, port)
                          : wait_for_tcp(address_, port, std::chrono::seconds(15));
  };
  if (!wait(port_) || (plain_http && !wait(http_port_))) {
    why_ = "fault server did not start: " + read_file(dir_ / "server.log");
    return false;
  }
  // The readiness probes above were connections too: once the server has noted them, the
  // count starts again from nothing.
  const size_t probes = plain_http ? 2 : 1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // A probe noted after the log is emptied would count as a connection of the test. The wait has a
  // limit, and start() succeeds even when it runs out.
  while (connections() < probes && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  write_file(dir_ / "connections", "", 0600);
  return true;
}

namespace {
// An IPv6 address goes between brackets in a URL.
std::string url_host(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}
}  // namespace

std::string FaultServer::url(const std::string& path) const {
  return "https://" + url_host(address_) + ":" + std::to_string(port_) + path;
}

std::string FaultServer::http_url(const std::string& path) const {
  return "http://" + url_host(address_) + ":" + std::to_string(http_port_) + path;
}

size_t FaultServer::connections() const {
  const std::string log = read_file(dir_ / "connections");
  size_t n = 0;
  // Each newline stands for one connection, so a line still being written does not count yet.
  for (char c : log) n += c == '\n';
  return n;
}

}  // namespace qmtest
