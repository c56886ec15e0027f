/*
 * Hashes a growing file prefix on a worker thread. The downloading thread merges written spans
 * into reach and publishes it as target through hand_over; hash_loop reads up to target and
 * reports back in hashed. Only the fields shared under the lock cross between the threads while
 * the worker runs, and ctx belongs to the worker until prefix_stop has joined it.
 */
#include "download/prefix_digest.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>

#include "download/resume_dir.h"

namespace qm::dl {
namespace {

// End of the written bytes that continue the prefix, or `reach` when none do.
uint64_t extend(const prefix_digest* d, const byte_span* live, size_t live_count) {
  uint64_t end = d->reach;
  // Repeats until a pass adds nothing, because spans come in no order. With reach 100, finished
  // [200, 300) and live [100, 200), the first pass gets to 200 and the second to 300.
  for (bool grew = true; grew;) {
    grew = false;
    auto take = [&](const byte_span& s) {
      if (s.start <= end && s.end > end) {
        end = s.end;
        grew = true;
      }
    };
    for (size_t i = 0; i < d->finished_count; i++) take(d->finished[i]);
    for (size_t i = 0; i < live_count; i++) take(live[i]);
  }
  return end;
}

void drop_passed(prefix_digest* d) {
  size_t k = 0;
  for (size_t i = 0; i < d->finished_count; i++)
    if (d->finished[i].end > d->reach) d->finished[k++] = d->finished[i];
  d->finished_count = k;
}

// The worker: hashes what it was handed, a read buffer at a time, until it is told to stop.
void hash_loop(prefix_digest* d) {
  std::unique_lock<std::mutex> g(d->lock);
  for (;;) {
    d->wake.wait(g, [d] { return d->stop || d->target > d->hashed; });
    // Stop wins over remaining work, so bytes between hashed and target may stay unhashed.
    if (d->stop) return;
    uint64_t from = d->hashed;
    uint64_t n = d->target - from < io_piece ? d->target - from : io_piece;
    // Reading and hashing run unlocked, so the downloading thread can raise target meanwhile. from
    // stays valid because only the worker advances hashed.
    g.unlock();
    bool ok = resume_read(d->fd, d->work, n, from) && EVP_DigestUpdate(d->ctx.get(), d->work, n) == 1;
    g.lock();
    if (!ok) {
      d->bad = true;
      d->progress.notify_all();
      return;
    }
    d->hashed = from + n;
    d->progress.notify_all();
  }
}

void hand_over(prefix_digest* d) {
  {
    std::lock_guard<std::mutex> g(d->lock);
    // target only grows during a run; without new bytes the worker is not woken.
    if (d->reach <= d->target) return;
    d->target = d->reach;
  }
  d->wake.notify_one();
}

}  // namespace

prefix_digest::~prefix_digest() {
  // The worker reads into work, so it must be joined before the buffer is freed.
  prefix_stop(this);
  free(work);
}

bool prefix_start(prefix_digest* d, int fd) {
  // An earlier worker has to be gone before the shared fields are reset without the lock.
  prefix_stop(d);
  d->reach = d->target = d->hashed = d->done = 0;
  d->finished_count = 0;
  d->stop = d->bad = false;
  d->ctx.reset(EVP_MD_CTX_new());
  d->fd = fd;
  if (!d->work) d->work = static_cast<uint8_t*>(malloc(io_piece));
  d->failed = !d->ctx || !d->work || fd < 0 ||
              EVP_DigestInit_ex(d->ctx.get(), EVP_sha256(), nullptr) != 1;
  if (d->failed) return false;
  try {
    d->worker = std::thread(hash_loop, d);
  } catch (...) {
    d->failed = true;
  }
  return !d->failed;
}

void prefix_finished(prefix_digest* d, byte_span span) {
  if (d->failed || span.end <= d->reach || span.start >= span.end) return;
  drop_passed(d);
  if (d->finished_count == prefix_digest::max_finished) {
    d->failed = true;  // the worker stops at what it has; the end hashes the whole payload
    return;
  }
  d->finished[d->finished_count++] = span;
}

void prefix_advance(prefix_digest* d, const byte_span* live, size_t live_count) {
  if (d->failed) return;
  d->reach = extend(d, live, live_count);
  drop_passed(d);
  hand_over(d);
}

void prefix_reach(prefix_digest* d, uint64_t end) {
  if (d->failed || end <= d->reach) return;
  d->reach = end;
  drop_passed(d);
  hand_over(d);
}

uint64_t prefix_wait(prefix_digest* d, uint64_t end, int wait_ms) {
  std::unique_lock<std::mutex> g(d->lock);
  // A time-out is not a failure: the count returned may then be below end. Without a running
  // worker the wait ends at once.
  d->progress.wait_for(g, std::chrono::milliseconds(wait_ms),
                       [&] { return d->bad || d->hashed >= end || !d->worker.joinable(); });
  if (d->bad) d->failed = true;
  return d->hashed;
}

void prefix_stop(prefix_digest* d) {
  if (d->worker.joinable()) {
    {
      std::lock_guard<std::mutex> g(d->lock);
      d->stop = true;
    }
    d->wake.notify_one();
    d->worker.join();
  }
  // The worker is joined, so hashed can be read without the lock.
  d->done = d->hashed;
  if (d->bad) d->failed = true;
}

}  // namespace qm::dl
