// A canvas behind a fake window: bounds, visibility and every request the canvas makes of its
// window are recorded, so tests drive keys, presses and ticks and read the view records.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "app/canvas.h"
#include "common/support.h"

// Gives each test a canvas wired to a fake window that counts requests in plain integers and keeps
// the clipboard in a string. SetUp points the state folder at a temporary directory, then creates
// the canvas on a main queue whose posted work waits until a test drains it. Tests call the canvas
// directly and compare the counters before and after.
class FakeHost : public CanvasHost {
 public:
  double width = 1040, height = 760, scale = 1;
  bool shown = true;
  int displays = 0, terminates = 0, closes = 0, stops = 0, replies = 0, unhandled = 0,
      restarts = 0;
  std::string clipboard;

  bool visible() override { return shown; }
  bool bounds(double* w, double* h, double* s) override {
    *w = width;
    *h = height;
    *s = scale;
    return true;
  }
  void set_needs_display() override { ++displays; }
  void terminate() override { ++terminates; }
  void close_window() override { ++closes; }
  void stop_loop() override { ++stops; }
  void reply_terminate(bool) override { ++replies; }
  std::string clipboard_text() override { return clipboard; }
  void set_clipboard_text(const std::string& text) override { clipboard = text; }
  void unhandled_key(const qm_key_event&) override { ++unhandled; }
  void restart_for_update() override { ++restarts; }
};

class CanvasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the canvas is created, so that state folder lookups made during creation already
    // land in the temporary directory.
    setenv("QUAYMARTEN_STATE_DIR", state_.path().c_str(), 1);
    queue_ = std::make_shared<MainQueue>();
    canvas_ = Canvas::create(&host_, queue_);
    ASSERT_TRUE(canvas_);
    ASSERT_FALSE(canvas_->failed);
  }
  void TearDown() override {
    canvas_.reset();
    unsetenv("QUAYMARTEN_STATE_DIR");
  }
  Canvas& c() { return *canvas_; }
  void key(uint16_t k, uint32_t mods = 0, const char* text = nullptr) { c().sendKey(k, text, mods); }

  // Members are destroyed in reverse order, so the folder and the host outlive canvas_, which
  // holds a raw pointer to host_.
  qmtest::TempDir state_;
  FakeHost host_;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<Canvas> canvas_;
};
