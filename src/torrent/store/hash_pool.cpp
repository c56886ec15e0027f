// The hashing threads of a run: a queue of piece checks in, a list of results out.
#include "torrent/store/hash_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qmt {
namespace {

constexpr size_t kWakeBatch = 16;
constexpr uint64_t kBytesPerThread = 2 << 20;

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

size_t hash_pool::submit(const qm_tstore_check* checks, size_t n) {
  std::unique_lock<std::mutex> lk(m_);
  if (stop_.load() || n == 0) return 0;
  size_t queued = 0;
  try {
    done_.reserve(pending_ + n);
    for (; queued < n; ++queued) queue_.push_back(checks[queued]);
  } catch (...) {
    // What fits is queued; the caller checks the rest itself.
  }
  for (size_t i = 0; i < queued; ++i) queued_bytes_ += checks[i].size;
  // Threads enough for the work waiting, each woken with a few milliseconds of it: a thread
  // woken for every small piece costs more in wake-ups than the hash.
  uint64_t want = std::clamp<uint64_t>((queued_bytes_ + kBytesPerThread - 1) / kBytesPerThread, 1, max_);
  while (threads_.size() < want) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      break;  // fewer threads than wished: those that run take the queue
    }
  }
  if (threads_.empty()) {
    for (size_t i = 0; i < queued; ++i) {
      queued_bytes_ -= queue_.back().size;
      queue_.pop_back();
    }
    return 0;
  }
  pending_ += uint32_t(queued);
  uint64_t wake = want > busy_ ? want - busy_ : 0;
  lk.unlock();
  for (uint64_t i = 0; i < wake; ++i) work_cv_.notify_one();
  return queued;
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
    queued_bytes_ = 0;
    ending.swap(threads_);
  }
  work_cv_.notify_all();
  done_cv_.notify_all();
  ending.clear();  // joins each; a thread inside a check ends it at its next read
}

void hash_pool::flush_one(std::unique_lock<std::mutex>& lk) {
  const uint32_t target = flush_next_++;
  flush_busy_ += 1;
  lk.unlock();
  const bool ok = qm_tstore_flush(store_, target) == 0;
  lk.lock();
  flush_busy_ -= 1;
  if (!ok) flush_failed_ = std::min(flush_failed_, target);
  if (flush_busy_ == 0 && flush_next_ >= flush_end_) done_cv_.notify_all();
}

uint32_t hash_pool::flush_all(uint32_t threads) {
  const uint32_t n = qm_tstore_flush_targets(store_);
  std::unique_lock<std::mutex> lk(m_);
  flush_next_ = 0;
  flush_end_ = n;
  flush_failed_ = 0xFFFFFFFFu;
  // This thread flushes too: every thread that cannot be started only makes it slower.
  const size_t want = std::min<size_t>(std::max<uint32_t>(threads, 1), n) - (n > 0 ? 1 : 0);
  while (!stop_.load() && threads_.size() < want) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      break;
    }
  }
  lk.unlock();
  work_cv_.notify_all();
  lk.lock();
  while (flush_next_ < flush_end_) flush_one(lk);
  done_cv_.wait(lk, [this] { return flush_busy_ == 0; });
  flush_next_ = flush_end_ = 0;
  return flush_failed_;
}

void hash_pool::work() {
  std::unique_lock<std::mutex> lk(m_);
  while (true) {
    work_cv_.wait(lk, [this] {
      return stop_.load() || !queue_.empty() || flush_next_ < flush_end_;
    });
    if (stop_.load()) return;
    if (flush_next_ < flush_end_) {
      flush_one(lk);
      continue;
    }
    qm_tstore_check c = queue_.front();
    queue_.pop_front();
    queued_bytes_ -= c.size;
    busy_ += 1;
    lk.unlock();
    qm_tstore_outcome outcome = qm_tstore_check_piece(store_, &c, &stop_);
    lk.lock();
    busy_ -= 1;
    if (stop_.load()) return;
    done_.push_back(hash_result{c.piece, outcome});  // room was kept when it was submitted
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
