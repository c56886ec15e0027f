// The main thread's task queue: any thread posts, the event loop drains. Posting wakes the loop
// through a waker the shell installs (an SDL user event).
#pragma once

#include <stddef.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

// Background queues for the tab glue, both draining on their own threads; results go back to
// the main thread through MainQueue::post. Destruction finishes the queued tasks and joins.
//   SerialQueue: one thread, tasks in order (reverse DNS, saving the blocklist).
//   TaskPool: a few threads, tasks in any order (folder listings, one-off lookups).
// Without `finish_queued`, destruction drops the tasks not yet begun (lookups nobody will
// read) and waits only for the running one.
class TaskPool {
 public:
  explicit TaskPool(unsigned threads, bool finish_queued = true);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  void post(MainQueue::Task task);

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MainQueue::Task> tasks_;
  bool stopping_ = false;
  const bool finish_queued_;
  std::vector<std::thread> threads_;
};

class SerialQueue : public TaskPool {
 public:
  explicit SerialQueue(bool finish_queued = true) : TaskPool(1, finish_queued) {}
};
