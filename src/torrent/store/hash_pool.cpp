// The hashing threads of a run: a queue of piece checks in, a list of results out.
#include "torrent/store/hash_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace qmt {
namespace {

constexpr size_t kWakeBatch = 16;

}  // namespace

uint32_t hash_threads_for_machine() {
  cpu_set_t set;
  CPU_ZERO(&set);
  uint32_t n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = uint32_t(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp<uint32_t>(n, 1, 8);
}

hash_pool::hash_pool(qm_tstore* store, uint32_t max_threads, notify_fn notify, void* arg)
    : store_(store), max_(std::max<uint32_t>(max_threads, 1)), notify_(notify), arg_(arg) {}

hash_pool::~hash_pool() { stop(); }

uint32_t hash_pool::started_threads() const {
  std::lock_guard<std::mutex> g(m_);
  return uint32_t(threads_.size());
}

bool hash_pool::submit(const qm_tstore_check& check) {
  std::unique_lock<std::mutex> lk(m_);
  if (stop_.load()) return false;
  try {
    done_.reserve(pending_ + 1);
    queue_.push_back(check);
  } catch (...) {
    return false;
  }
  // Another thread only when the queue holds more than the idle threads will take.
  if (threads_.size() < max_ && queue_.size() > threads_.size() - busy_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      // Fewer threads than wished: those that run take the queue.
    }
  }
  if (threads_.empty()) {
    queue_.pop_back();
    return false;
  }
  pending_ += 1;
  lk.unlock();
  work_cv_.notify_one();
  return true;
}

size_t hash_pool::take(hash_result* out, size_t max) {
  std::lock_guard<std::mutex> g(m_);
  size_t n = std::min(max, done_.size());
  std::copy(done_.begin(), done_.begin() + ptrdiff_t(n), out);
  done_.erase(done_.begin(), done_.begin() + ptrdiff_t(n));
  pending_ -= uint32_t(n);
  return n;
}

void hash_pool::wait(uint32_t ms) {
  std::unique_lock<std::mutex> lk(m_);
  done_cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return !done_.empty() || stop_.load(); });
}

void hash_pool::stop() {
  std::vector<qm::joining_thread> ending;
  {
    std::lock_guard<std::mutex> g(m_);
    stop_.store(true);
    queue_.clear();
    ending.swap(threads_);
  }
  work_cv_.notify_all();
  done_cv_.notify_all();
  ending.clear();  // joins each; a thread inside a check ends it at its next read
}

void hash_pool::work() {
  std::unique_lock<std::mutex> lk(m_);
  while (true) {
    work_cv_.wait(lk, [this] { return stop_.load() || !queue_.empty(); });
    if (stop_.load()) return;
    qm_tstore_check c = queue_.front();
    queue_.pop_front();
    busy_ += 1;
    lk.unlock();
    bool ok = qm_tstore_check_run(store_, &c, &stop_);
    lk.lock();
    busy_ -= 1;
    if (stop_.load()) return;
    done_.push_back(hash_result{c.piece, ok});  // room was kept when it was submitted
    // `notify` is for a caller that has other work: it is called when the last check ends or
    // a batch of results waits (a download's loop takes the others in passes it makes anyway).
    bool wake = (queue_.empty() && busy_ == 0) || done_.size() == kWakeBatch;
    lk.unlock();
    done_cv_.notify_all();
    if (wake && notify_) notify_(arg_);
    lk.lock();
  }
}

}  // namespace qmt
