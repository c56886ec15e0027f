// A TCP relay in front of a real server (nginx, say) that holds a transfer where a test wants
// it: the server's bytes pass until an allowance is spent, then every connection waits, with
// nothing more reaching the client, until the test lets them go. A test that must act while a
// download runs (kill it, pause it, change a link or a folder under it) holds it there instead
// of counting on a rate. TLS passes through untouched. Listens on a free port of an address of
// this namespace or of one the test made; stopped at destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace qmtest {

class HeldRelay {
 public:
  HeldRelay() = default;
  ~HeldRelay() { stop(); }
  HeldRelay(const HeldRelay&) = delete;
  HeldRelay& operator=(const HeldRelay&) = delete;

  // Relays connections to `listen_address` (port chosen here; inside the namespace whose handle
  // is `netns`, e.g. "/run/netns/NAME", when given) to target_address:target_port, which is
  // reached from the same namespace. Everything passes until hold_after() is called.
  bool start(const std::string& target_address, uint16_t target_port,
             const std::string& listen_address = "127.0.0.1", const std::string& netns = {});
  void stop();
  uint16_t port() const { return port_; }
  // The same URL through the relay: "https://HOST:PORT/..." with this relay's port.
  std::string via(const std::string& url) const;

  // From now on at most `bytes` more bytes pass from the server to the clients, over all
  // connections together; then the relay holds them all.
  void hold_after(uint64_t bytes) { allowance_ = bytes; }
  // True once the allowance is spent: whatever the client does, no further byte reaches it.
  bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Lets every byte pass from now on.
  void release() { allowance_ = kUnlimited; }
  // Bytes passed from the server to the clients so far, and connections accepted.
  uint64_t passed() const { return passed_; }
  uint64_t connections() const { return connections_; }

 private:
  static constexpr uint64_t kUnlimited = ~uint64_t{0};
  void serve(int listener, std::string target, uint16_t target_port);

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> allowance_{kUnlimited};
  std::atomic<uint64_t> passed_{0};
  std::atomic<uint64_t> connections_{0};
  uint16_t port_ = 0;
};

}  // namespace qmtest
