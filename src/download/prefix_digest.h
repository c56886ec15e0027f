// The SHA-256 of a payload's in-order prefix, extended while the bytes arrive: when the last
// byte is in, only what the prefix has not reached yet is left to hash. Bytes are read back
// from the payload only once every byte before them is there, so the digest is the file's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/raii.h"

namespace qm::dl {

struct byte_span {
  uint64_t start, end;  // [start, end)
};

struct prefix_digest {
  evp_md_ctx_ptr ctx;
  uint64_t done = 0;      // bytes [0, done) are in the digest
  bool failed = false;    // given up: the whole payload is hashed at the end
  uint8_t* work = nullptr;  // read buffer of io_piece bytes, the run's
  // Finished streams that lie beyond the prefix.
  static constexpr size_t max_finished = 64;
  byte_span finished[max_finished]{};
  size_t finished_count = 0;
};

// Starts an empty digest reading through `work`. False when the hash cannot be set up.
bool prefix_start(prefix_digest* d, uint8_t* work);
// Notes a finished stream's bytes; too many to keep gives the digest up.
void prefix_finished(prefix_digest* d, byte_span span);
// Extends the digest over bytes of the finished spans and of `live` (the streams in flight,
// each its written part) that continue the prefix, at most `budget` bytes. A read or hash
// failure gives the digest up.
void prefix_advance(prefix_digest* d, int fd, const byte_span* live, size_t live_count,
                    uint64_t budget);

}  // namespace qm::dl
