// Blame for pieces that fail their check. A copy that one peer sent alone is that peer's fault.
// A copy from several peers blames nobody yet: what each sent (a digest of every block it
// wrote) is kept, the piece is fetched again from one peer, and once a copy passes, exactly the
// senders whose blocks differ from it are struck. So an honest peer never pays for blocks a
// liar sent into the same piece.
#include <openssl/evp.h>

#include <algorithm>
#include <new>

#include "torrent/run/torrent_engine.h"

namespace qmt {
namespace {

void strike(engine* e, uint32_t serial) {
  peer* q = by_serial(e, serial);
  if (!q) return;
  q->strikes += 1;
  if (hooks().struck) hooks().struck(hooks().arg, &q->address, q->strikes);
  if (q->strikes >= 3) ban_peer(e, q);
}

// Digests of the piece's blocks as the store holds them now; false when one cannot be read.
bool block_digests(engine* e, uint32_t piece, uint32_t blocks, std::vector<block_digest>& out) {
  const uint64_t size = qm_tstore_piece_size(&e->store, piece);
  std::vector<uint8_t> buf(kBlock);
  out.assign(blocks, block_digest{});
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint64_t at = uint64_t(b) * kBlock;
    if (at >= size) return false;
    const uint32_t n = uint32_t(std::min<uint64_t>(kBlock, size - at));
    unsigned len = 0;
    if (qm_tstore_read(&e->store, piece, uint32_t(at), buf.data(), n) != 0 ||
        EVP_Digest(buf.data(), n, out[b].data(), &len, EVP_sha1(), nullptr) != 1 || len != 20)
      return false;
  }
  return true;
}

}  // namespace

uint32_t sole_sender(const uint32_t* contributors, uint32_t blocks) {
  uint32_t one = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    if (contributors[b] == 0) continue;
    if (one != 0 && contributors[b] != one) return 0;
    one = contributors[b];
  }
  return one;
}

bool record_copy(fail_record& r, const uint32_t* contributors, const block_digest* digests,
                 uint32_t blocks) {
  const size_t room = size_t(kFailEntriesPerBlock) * blocks;
  for (uint32_t b = 0; b < blocks; ++b) {
    if (contributors[b] == 0) continue;
    const sent_block entry{b, contributors[b], digests[b]};
    const bool known = std::any_of(r.sent.begin(), r.sent.end(), [&](const sent_block& s) {
      return s.block == b && s.serial == entry.serial && s.digest == entry.digest;
    });
    if (known) continue;
    if (r.sent.size() >= room) return false;
    try {
      r.sent.push_back(entry);
    } catch (...) {
      return false;
    }
  }
  return true;
}

std::vector<uint32_t> blame_senders(const fail_record& r, const block_digest* good,
                                    uint32_t blocks) {
  std::vector<uint32_t> out;
  for (const sent_block& s : r.sent) {
    if (s.block >= blocks || s.digest == good[s.block]) continue;
    if (std::find(out.begin(), out.end(), s.serial) == out.end()) out.push_back(s.serial);
  }
  return out;
}

void blame_failed_copy(engine* e, partial_piece& pp) {
  if (pp.local_damage) return;
  if (uint32_t one = sole_sender(pp.contributors, pp.block_count)) return strike(e, one);
  if (!pp.failed) {
    // Beyond the cap a failed copy from several peers is blamed on nobody.
    if (e->fail_records >= kFailRecordsMax) return;
    pp.failed = new (std::nothrow) fail_record();
    if (!pp.failed) return;
    e->fail_records += 1;
  }
  std::vector<block_digest> sent;
  try {
    if (block_digests(e, pp.piece, pp.block_count, sent))
      record_copy(*pp.failed, pp.contributors, sent.data(), pp.block_count);
  } catch (...) {
    // Out of memory: this copy is blamed on nobody.
  }
}

void blame_passed_copy(engine* e, partial_piece& pp) {
  if (!pp.failed) return;
  std::vector<uint32_t> blamed;
  try {
    std::vector<block_digest> good;
    if (block_digests(e, pp.piece, pp.block_count, good))
      blamed = blame_senders(*pp.failed, good.data(), pp.block_count);
  } catch (...) {
    blamed.clear();
  }
  drop_fail_record(e, pp);
  for (uint32_t serial : blamed) strike(e, serial);
}

void drop_fail_record(engine* e, partial_piece& pp) {
  if (pp.failed) {
    delete pp.failed;
    pp.failed = nullptr;
    e->fail_records -= 1;
  }
  pp.sole = 0;
}

void release_sole(engine* e, uint32_t serial) {
  if (serial == 0) return;
  for (partial_piece& pp : e->partials)
    if (pp.active && pp.sole == serial) pp.sole = 0;
}

}  // namespace qmt
