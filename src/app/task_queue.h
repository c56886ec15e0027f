// The main thread's task queue: any thread posts, the event loop drains. Posting wakes the loop
// through a waker the shell installs (an SDL user event).
#pragma once

#include <stddef.h>

#include <deque>
#include <functional>
#include <mutex>

class MainQueue {
 public:
  using Task = std::function<void()>;
  // Called after every post, on the posting thread; must be thread-safe.
  void set_waker(std::function<void()> waker);
  void post(Task task);
  // Runs the tasks queued now (not those they post); the number run.
  size_t drain();
  bool empty();

 private:
  std::mutex mu_;
  std::deque<Task> tasks_;
  std::function<void()> waker_;
};
