// Piece checks on a few threads of their own, so that a run's loop never waits for a hash and
// several pieces are checked at once. The run hands over what each check needs
// (qm_tstore_check_prepare) and takes the results back in any order; the threads read the
// pieces from the store's files (through a 64 KiB buffer each) and touch nothing else of it.
// At the end of a run the same threads flush the store's files, several at once.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/raii.h"
#include "torrent/store/store.h"

namespace qmt {

struct hash_result {
  uint32_t piece;
  qm_tstore_outcome outcome;
};

// Threads a pool may start: the processors this process may run on, at least 1, at most 8.
uint32_t hash_threads_for_machine();

// Flushes to stable storage that wait at once at the end of a run (hash_pool::flush_all):
// they wait for the disk, not for a processor, so as many on a small machine as on a big one.
inline constexpr uint32_t kFlushThreads = 8;

class hash_pool {
 public:
  using notify_fn = void (*)(void* arg);
  // Up to `max_threads` threads (at least 1), started and woken as the work waiting grows (a
  // thread for every 2 MiB of pieces queued). `notify` (may be null) is called on a hashing
  // thread, outside the pool's lock, when the last check in the pool ends and when 16 results
  // wait.
  hash_pool(qm_tstore* store, uint32_t max_threads, notify_fn notify, void* arg);
  ~hash_pool();
  hash_pool(const hash_pool&) = delete;
  hash_pool& operator=(const hash_pool&) = delete;

  // Queues checks; returns how many, from the first (fewer when memory runs out, none when no
  // thread could be started): the caller checks the others itself.
  size_t submit(const qm_tstore_check* checks, size_t n);
  bool submit(const qm_tstore_check& check) { return submit(&check, 1) == 1; }
  // Moves up to `max` finished results into `out`; returns how many.
  size_t take(hash_result* out, size_t max);
  // Returns when a result is ready, or after `ms` milliseconds.
  void wait(uint32_t ms);
  // Checks submitted whose results were not taken yet.
  uint32_t pending() const { return pending_; }
  uint32_t max_threads() const { return max_; }
  uint32_t started_threads() const;
  // Flushes every target of the store (qm_tstore_flush) to stable storage, up to `threads`
  // at once (this thread one of them; the pool starts more as needed), and returns once all
  // are done: the lowest target that failed, or 0xFFFFFFFF. A flush mostly waits for the disk,
  // so the flushes of many small files wait together. Checks queued meanwhile wait for them.
  uint32_t flush_all(uint32_t threads = kFlushThreads);
  // Drops the queued checks, ends those running at their next read and joins every thread.
  void stop();

 private:
  void work();
  // Runs one target of the flush under way; called and returns with `lk` held.
  void flush_one(std::unique_lock<std::mutex>& lk);

  qm_tstore* store_;
  uint32_t max_;
  notify_fn notify_;
  void* arg_;
  uint32_t pending_ = 0;  // the submitting thread's count

  mutable std::mutex m_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<qm_tstore_check> queue_;
  std::vector<hash_result> done_;  // room for every pending result is kept: no allocation there
  uint64_t queued_bytes_ = 0;  // bytes of the queued checks' pieces
  uint32_t busy_ = 0;
  // The flush under way: targets [flush_next_, flush_end_) are still to start, flush_busy_
  // run now, flush_failed_ is the lowest that failed.
  uint32_t flush_next_ = 0, flush_end_ = 0, flush_busy_ = 0, flush_failed_ = 0xFFFFFFFFu;
  std::atomic<bool> stop_{false};
  std::vector<qm::joining_thread> threads_;
};

}  // namespace qmt
