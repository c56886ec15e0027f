// The window's own endpoint: one window per installation (a second start of the same prefix
// reaches the first and asks it to show itself, another prefix is another application), the
// answers taken on the main queue within their bound, and a start that waits while the holder
// is ending.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/window_channel.h"
#include "common/support.h"
#include "handoff/handoff.h"

namespace {

// A runtime folder of the test's own, and a "main thread" that drains a queue while it runs.
class WindowChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QM_RUNTIME_DIR", run_.path().c_str(), 1); }
  void TearDown() override {
    unsetenv("QM_RUNTIME_DIR");
    fclose(log_);
  }

  struct MainLoop {
    std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
    std::atomic<bool> stop{false};
    std::thread thread{[this] {
      while (!stop) {
        queue->drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }};
    ~MainLoop() {
      stop = true;
      thread.join();
    }
  };
  // An answer that records each verb.
  struct Answers {
    std::mutex mu;
    std::vector<std::string> verbs;
    WindowChannel::Answer fn() {
      return [this](const std::string& verb) {
        std::lock_guard<std::mutex> lock(mu);
        verbs.push_back(verb);
        return qm_window_answer(verb, [] {});
      };
    }
    std::vector<std::string> seen() {
      std::lock_guard<std::mutex> lock(mu);
      return verbs;
    }
  };
  std::string request(const std::string& prefix, const char* verb) {
    char reply[QM_HANDOFF_REPLY_BYTES];
    if (!qm_handoff_window_request(run_.path().c_str(), prefix.c_str(), verb, 5000, reply,
                                   sizeof reply))
      return "unreachable";
    return reply;
  }

  qmtest::TempDir run_;
  FILE* log_ = tmpfile();
};

TEST_F(WindowChannelTest, OneWindowPerInstallation) {
  MainLoop main;
  Answers answers;
  WindowChannel first;
  ASSERT_EQ(first.open("/opt/a/quaymarten", log_), WindowChannel::Start::owner);
  first.serve(main.queue, answers.fn());

  WindowChannel second;
  EXPECT_EQ(second.open("/opt/a/quaymarten", log_), WindowChannel::Start::other_window);
  EXPECT_EQ(answers.seen(), std::vector<std::string>{"window.show"});
  WindowChannel elsewhere;
  EXPECT_EQ(elsewhere.open("/opt/b/quaymarten", log_), WindowChannel::Start::owner)
      << "a window of another installation is another application";

  // Nothing but "show": the words an update once sent a window are unknown.
  for (const char* verb : {"window.quit", "window.probe", "window.hide"})
    EXPECT_EQ(request("/opt/a/quaymarten", verb), "err bad_request") << verb;
  EXPECT_EQ(request("/opt/c/quaymarten", QM_HANDOFF_WINDOW_SHOW), "unreachable");

  // Ending: answered "closing"; a start meanwhile waits and takes over once it is gone.
  first.stop_answering();
  EXPECT_EQ(request("/opt/a/quaymarten", QM_HANDOFF_WINDOW_SHOW), "err closing");
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    first.close();
  });
  WindowChannel next;
  EXPECT_EQ(next.open("/opt/a/quaymarten", log_), WindowChannel::Start::owner);
  ender.join();
  EXPECT_EQ(answers.seen().size(), 1u) << "nothing reached the main thread while it ended";
}

TEST_F(WindowChannelTest, MainThreadThatDoesNotAnswerIsNotWaitedForLong) {
  auto queue = std::make_shared<MainQueue>();  // never drained
  WindowChannel::Bounds bounds;
  bounds.answer_ms = 300;
  bounds.silent_ms = 300;
  WindowChannel held(bounds);
  ASSERT_EQ(held.open("/opt/a/quaymarten", log_), WindowChannel::Start::owner);
  held.serve(queue, [](const std::string&) { return std::string("ok shown"); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request("/opt/a/quaymarten", QM_HANDOFF_WINDOW_SHOW), "err not_answering");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // A holder that takes the endpoint but never serves it: a second start gives up.
  WindowChannel mute(bounds);
  ASSERT_EQ(mute.open("/opt/m/quaymarten", log_), WindowChannel::Start::owner);
  WindowChannel::Bounds quick;
  quick.silent_ms = 300;
  quick.answer_ms = 100;
  WindowChannel second(quick);
  EXPECT_EQ(second.open("/opt/m/quaymarten", log_), WindowChannel::Start::other_silent);
}

TEST(WindowAnswer, ShowAndRefusal) {
  int shown = 0;
  auto answer = [&](const std::string& verb) { return qm_window_answer(verb, [&] { ++shown; }); };
  EXPECT_EQ(answer("window.show"), "ok shown");
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(answer("window.quit"), "err bad_request");
  EXPECT_EQ(answer("window.raise"), "err bad_request");
  EXPECT_EQ(shown, 1);
}

}  // namespace
