#include "torrent/net/name_lookup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

// Lookups still running, whether their callers wait for them or gave up.
std::atomic<int> running{0};
constexpr int kMaxRunning = 32;

// Shared by the caller and the lookup's thread; whichever lets go last frees it (and an
// answer nobody took).
struct lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  int rc = EAI_AGAIN;
  addrinfo* res = nullptr;
  std::string host, port;
  bool has_port = false;
  addrinfo hints{};
  ~lookup() {
    if (res) freeaddrinfo(res);
  }
};

void resolve(std::shared_ptr<lookup> l) {
  addrinfo* res = nullptr;
  int rc = getaddrinfo(l->host.c_str(), l->has_port ? l->port.c_str() : nullptr, &l->hints, &res);
  {
    std::lock_guard<std::mutex> g(l->mu);
    l->rc = rc;
    l->res = rc == 0 ? res : nullptr;
    l->done = true;
  }
  l->done_cv.notify_all();
  running.fetch_sub(1);
}

bool stopped(const volatile uint8_t* stop) {
  return stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE);
}

}  // namespace

int qm_name_lookup(const char* host, const char* port, const addrinfo* hints, addrinfo** res,
                   const volatile uint8_t* stop, uint32_t timeout_ms) {
  *res = nullptr;
  addrinfo literal = *hints;
  literal.ai_flags |= AI_NUMERICHOST;
  if (getaddrinfo(host, port, &literal, res) == 0) return 0;
  *res = nullptr;
  if (!stop && timeout_ms == 0) return getaddrinfo(host, port, hints, res);  // the caller waits
  if (stopped(stop)) return EAI_AGAIN;
  if (running.fetch_add(1) >= kMaxRunning) {
    running.fetch_sub(1);
    return EAI_AGAIN;
  }
  std::shared_ptr<lookup> l;
  try {
    l = std::make_shared<lookup>();
    l->host = host;
    l->has_port = port != nullptr;
    if (port) l->port = port;
    l->hints = *hints;
    l->hints.ai_canonname = nullptr;
    l->hints.ai_addr = nullptr;
    l->hints.ai_next = nullptr;
    std::thread(resolve, l).detach();
  } catch (...) {
    running.fetch_sub(1);
    return EAI_AGAIN;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> g(l->mu);
  // The stop byte cannot wake the wait: it is looked at every 20 ms.
  while (!l->done) {
    if (stopped(stop) || (timeout_ms && std::chrono::steady_clock::now() >= until))
      return EAI_AGAIN;
    l->done_cv.wait_for(g, std::chrono::milliseconds(20));
  }
  *res = l->res;
  l->res = nullptr;
  return l->rc;
}
