// Pieces the canvas transfer tests share: running the main queue until something holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "app/task_queue.h"

namespace apptest {

// Drains `queue` every 10 ms until `done` holds or `seconds` passed; the answer is `done`.
inline bool pump(MainQueue& queue, const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    queue.drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace apptest
