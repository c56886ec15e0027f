// The SHA-256 of a payload's in-order prefix, computed on a thread of its own while the bytes
// arrive: the downloading thread only says how far the written prefix reaches, and when the
// last byte is in, what is left to hash is what the worker has not reached yet (it keeps going
// while the payload is flushed). Bytes are read back from the payload only once every byte
// before them is there, so the digest is the file's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/raii.h"

namespace qm::dl {

struct byte_span {
  uint64_t start, end;  // [start, end)
};

struct prefix_digest {
  // The downloading thread's side.
  uint64_t reach = 0;  // bytes [0, reach) are written and handed to the worker
  // Finished streams that lie beyond the prefix.
  static constexpr size_t max_finished = 64;
  byte_span finished[max_finished]{};
  size_t finished_count = 0;
  // After prefix_stop: the digest of bytes [0, done) is in `ctx`, unless `failed` (then the
  // whole payload is hashed at the end).
  evp_md_ctx_ptr ctx;
  uint64_t done = 0;
  bool failed = false;

  // Shared with the worker under `lock`.
  std::mutex lock;
  std::condition_variable wake;      // more to hash, or stop
  std::condition_variable progress;  // the worker hashed more, or failed
  uint64_t target = 0;
  uint64_t hashed = 0;
  bool stop = false;
  bool bad = false;  // a read or hash failed

  int fd = -1;
  uint8_t* work = nullptr;  // the worker's read buffer (owned)
  std::thread worker;

  prefix_digest() = default;
  prefix_digest(const prefix_digest&) = delete;
  prefix_digest& operator=(const prefix_digest&) = delete;
  ~prefix_digest();
};

// Starts an empty digest of the payload `fd` and its worker. False when it cannot be set up
// (the payload is then hashed at the end as a whole).
bool prefix_start(prefix_digest* d, int fd);
// Notes a finished stream's bytes; too many to keep gives the digest up.
void prefix_finished(prefix_digest* d, byte_span span);
// Hands the worker the written bytes of the finished spans and of `live` (the streams in
// flight, each its written part) that continue the prefix.
void prefix_advance(prefix_digest* d, const byte_span* live, size_t live_count);
// Hands the worker bytes [0, end): every one of them is written.
void prefix_reach(prefix_digest* d, uint64_t end);
// Waits up to `wait_ms` for the worker to have hashed `end` bytes; returns how many it has
// (sets `failed` when it gave up).
uint64_t prefix_wait(prefix_digest* d, uint64_t end, int wait_ms);
// Stops and joins the worker; `ctx` then holds bytes [0, done). Safe to call twice.
void prefix_stop(prefix_digest* d);

}  // namespace qm::dl
