// A small pool of background threads for short jobs of the shell (folder listings). The pool
// lives for the whole process; its threads finish the queued jobs and are joined at exit.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "app/transfer_glue.h"

namespace {

class Pool {
 public:
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  bool post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mu_);
    if (threads_.size() < kThreads) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (...) {
        if (threads_.empty()) return false;
      }
    }
    try {
      tasks_.push_back(std::move(task));
    } catch (...) {
      return false;
    }
    cv_.notify_one();
    return true;
  }

 private:
  static constexpr size_t kThreads = 2;

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

bool qm_app_pool_post(std::function<void()> task) { return pool().post(std::move(task)); }
