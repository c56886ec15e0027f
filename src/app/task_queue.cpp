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
    now.swap(tasks_);
  }
  for (auto& t : now) t();
  return now.size();
}

bool MainQueue::empty() {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.empty();
}
