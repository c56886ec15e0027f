// A canvas for the Wi-Fi, traffic and settings glue tests: its own state folder, the system
// hooks restored afterwards, and a pump that drains the main queue until a condition holds.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/canvas_fixture.h"
#include "app/system_glue.h"

// Drains queue until done holds or limit_ms pass; the last answer of done.
inline bool pump_until(MainQueue& queue, const std::function<bool()>& done, int limit_ms = 8000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    queue.drain();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  queue.drain();
  return done();
}

// Set the hooks through qm_canvas_system_hooks() before make(); they are put back at the end.
struct CanvasRig {
  CanvasRig() : saved(qm_canvas_system_hooks()) {
    setenv("QUAYMARTEN_STATE_DIR", state.path().c_str(), 1);
  }
  ~CanvasRig() {
    canvas.reset();
    qm_canvas_system_hooks() = saved;
    unsetenv("QUAYMARTEN_STATE_DIR");
  }
  CanvasRig(const CanvasRig&) = delete;
  CanvasRig& operator=(const CanvasRig&) = delete;
  void make() {
    canvas = Canvas::create(&host, queue);
    ASSERT_TRUE(canvas && !canvas->failed);
  }
  bool pump(const std::function<bool()>& done, int limit_ms = 8000) {
    return pump_until(*queue, done, limit_ms);
  }

  qmtest::TempDir state;
  CanvasSystemHooks saved;
  FakeHost host;
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  std::shared_ptr<Canvas> canvas;
};
