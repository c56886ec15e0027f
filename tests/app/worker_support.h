// Shared pieces of the worker tests: a counting notify function and waiting for a worker's end.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace apptest {

// Counts notifications; each worker calls it on its own thread.
struct Notes {
  std::atomic<int> count{0};
  std::function<void()> also;  // runs on the worker thread, after the count
  static void fn(void* context) {
    auto* n = static_cast<Notes*>(context);
    n->count.fetch_add(1);
    if (n->also) n->also();
  }
};

// Polls `done` every 20 ms until it holds or `seconds` passed.
inline bool wait_until(const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace apptest
