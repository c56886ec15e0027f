/*
 * Passes closures between threads: MainQueue keeps them until someone drains it, while TaskPool
 * runs them on threads of its own. Both lock only to touch their deque and run tasks unlocked, so
 * a task may post to the queue it came from.
 */
#include "app/task_queue.h"

#include <utility>

void MainQueue::set_waker(std::function<void()> waker) {
  std::lock_guard<std::mutex> lock(mu_);
  waker_ = std::move(waker);
}

void MainQueue::post(Task task) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    wake = waker_;
  }
  if (wake) wake();
}

size_t MainQueue::drain() {
  std::deque<Task> now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tasks posted while these run land in the emptied deque and wait for the next drain.
    now.swap(tasks_);
  }
  for (auto& t : now) t();
  return now.size();
}

bool MainQueue::empty() {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.empty();
}

TaskPool::TaskPool(unsigned threads, bool finish_queued) : finish_queued_(finish_queued) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // A task already running has left the deque, so it still finishes before the join.
    if (!finish_queued_) tasks_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::post(MainQueue::Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskPool::run() {
  for (;;) {
    MainQueue::Task task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and everything queued has run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}
