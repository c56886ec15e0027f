#include "download/prefix_digest.h"

#include <openssl/evp.h>

#include "download/resume_dir.h"

namespace qm::dl {
namespace {

// End of the written bytes that continue the prefix, or `done` when none do.
uint64_t reach(const prefix_digest* d, const byte_span* live, size_t live_count) {
  uint64_t end = d->done;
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
    if (d->finished[i].end > d->done) d->finished[k++] = d->finished[i];
  d->finished_count = k;
}

}  // namespace

bool prefix_start(prefix_digest* d, uint8_t* work) {
  d->ctx.reset(EVP_MD_CTX_new());
  d->work = work;
  d->failed = !d->ctx || !work || EVP_DigestInit_ex(d->ctx.get(), EVP_sha256(), nullptr) != 1;
  return !d->failed;
}

void prefix_finished(prefix_digest* d, byte_span span) {
  if (d->failed || span.end <= d->done || span.start >= span.end) return;
  drop_passed(d);
  if (d->finished_count == prefix_digest::max_finished) {
    d->failed = true;
    return;
  }
  d->finished[d->finished_count++] = span;
}

void prefix_advance(prefix_digest* d, int fd, const byte_span* live, size_t live_count,
                    uint64_t budget) {
  if (d->failed) return;
  uint64_t end = reach(d, live, live_count);
  if (end - d->done > budget) end = d->done + budget;
  while (d->done < end) {
    uint64_t piece = end - d->done < io_piece ? end - d->done : io_piece;
    if (!resume_read(fd, d->work, piece, d->done) ||
        EVP_DigestUpdate(d->ctx.get(), d->work, piece) != 1) {
      d->failed = true;
      return;
    }
    d->done += piece;
  }
  drop_passed(d);
}

}  // namespace qm::dl
