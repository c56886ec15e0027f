// Who is struck for a piece that failed its check, as plain data: the failed copies of a piece
// (which peer sent each block, and whether that block was right) and the copy that passed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "torrent/run/torrent_engine.h"

using namespace qmt;

namespace {

// A block's digest: the right bytes of block `b`, or wrong ones from `serial`.
block_digest digest(uint32_t b, bool right, uint32_t serial) {
  block_digest d{};
  d[0] = uint8_t(b);
  if (!right) d[1] = uint8_t(serial);
  return d;
}

struct Copy {
  std::vector<uint32_t> senders;  // per block; 0 for padding
  std::set<uint32_t> wrong;       // blocks whose bytes were wrong
};

TEST(TorrentBlame, OnlySendersOfDifferingBlocksAreStruck) {
  enum : uint32_t { kNone = 0, A = 1, B = 2, C = 3 };
  struct Case {
    const char* why;
    std::vector<Copy> failed;     // failed copies, in order
    std::set<uint32_t> at_once;   // struck as the copy fails (it alone sent it)
    std::set<uint32_t> on_pass;   // struck when a right copy passes
  } cases[] = {
      {"one sender alone", {{{A, A, A}, {1}}}, {A}, {}},
      {"padding is nobody's", {{{kNone, A, kNone}, {1}}}, {A}, {}},
      {"honest and liar share a piece", {{{A, B}, {1}}}, {}, {B}},
      {"two liars and an honest seed", {{{A, B, C, A}, {1, 2}}}, {}, {B, C}},
      {"a liar whose blocks were right goes free", {{{A, B, C}, {2}}}, {}, {C}},
      {"a refill by one liar, then by the honest peer",
       {{{A, B}, {1}}, {{B, B}, {0, 1}}}, {B}, {B}},
      {"wrong in a second copy from several senders", {{{A, B}, {1}}, {{B, A}, {1}}}, {}, {A, B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const uint32_t blocks = uint32_t(c.failed[0].senders.size());
    fail_record record;
    std::set<uint32_t> at_once;
    for (const Copy& copy : c.failed) {
      if (uint32_t one = sole_sender(copy.senders.data(), blocks)) {
        at_once.insert(one);
        continue;
      }
      std::vector<block_digest> sent;
      for (uint32_t b = 0; b < blocks; ++b)
        sent.push_back(digest(b, copy.wrong.count(b) == 0, copy.senders[b]));
      EXPECT_TRUE(record_copy(record, copy.senders.data(), sent.data(), blocks));
    }
    EXPECT_EQ(at_once, c.at_once);
    std::vector<block_digest> good;
    for (uint32_t b = 0; b < blocks; ++b) good.push_back(digest(b, true, 0));
    std::vector<uint32_t> blamed = blame_senders(record, good.data(), blocks);
    EXPECT_EQ(std::set<uint32_t>(blamed.begin(), blamed.end()), c.on_pass);
    EXPECT_EQ(blamed.size(), c.on_pass.size());  // each sender once
  }
}

// A record holds a bounded number of entries per block: the same block from the same sender
// is kept once, and beyond the bound nothing more is added.
TEST(TorrentBlame, RecordIsBounded) {
  fail_record record;
  const block_digest wrong = digest(0, false, 9);
  for (uint32_t round = 0; round < 3; ++round) {
    const uint32_t senders[1] = {7};
    EXPECT_TRUE(record_copy(record, senders, &wrong, 1));
  }
  EXPECT_EQ(record.sent.size(), 1u);
  for (uint32_t serial = 10; serial < 10 + kFailEntriesPerBlock - 1; ++serial)
    EXPECT_TRUE(record_copy(record, &serial, &wrong, 1));
  const uint32_t one_more = 99;
  EXPECT_FALSE(record_copy(record, &one_more, &wrong, 1));
  EXPECT_EQ(record.sent.size(), size_t(kFailEntriesPerBlock));
}

}  // namespace
