/*
 * Checks SHA-256 Merkle trees over 16 KiB blocks: the pads for missing subtrees, the accumulator
 * that folds nodes into a root, piece and file roots, and answers to hash requests with their
 * proofs. Expected trees are put together by hand with h2, from node values or real block hashes.
 * The answer tests make a layer of piece hashes, take its root, build an answer for an index and
 * length, and validate it against that root. The last one also builds each answer from kept upper
 * levels and compares the two.
 */
#include "torrent/formats/merkle.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using H = std::array<uint8_t, 32>;

// Parent of two nodes: SHA-256 over their 64 bytes, left child first. Swapping the children gives
// another hash, so the nesting in the expected values also fixes the positions.
H h2(const H& a, const H& b) {
  uint8_t buf[64];
  memcpy(buf, a.data(), 32);
  memcpy(buf + 32, b.data(), 32);
  H out;
  SHA256(buf, 64, out.data());
  return out;
}

// A stand-alone node with no data behind it. The fixed second byte keeps even node(0) different
// from the all-zero pad of height 0; values of i stay distinct below 256.
H node(int i) {
  H h{};
  h[0] = static_cast<uint8_t>(i);
  h[1] = 0xA5;
  return h;
}

// Root of a subtree of the given height whose leaves are all missing. Height 0 is 32 zero bytes,
// and each further height hashes two pads of the one below.
H pad(uint32_t height) {
  H p{};
  EXPECT_TRUE(qm_merkle_pad(height, p.data()));
  return p;
}

TEST(Merkle, PadsLogsAndLayerBases) {
  EXPECT_EQ(pad(0), H{});
  EXPECT_EQ(pad(1), h2(H{}, H{}));
  EXPECT_EQ(pad(3), h2(h2(pad(1), pad(1)), h2(pad(1), pad(1))));
  H out;
  // 63 is the greatest height accepted, so 64 must be refused.
  EXPECT_FALSE(qm_merkle_pad(64, out.data()));
  EXPECT_TRUE(qm_merkle_pad(63, out.data()));
  const std::pair<uint64_t, uint32_t> logs[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3},
                                                {1ull << 40, 40}, {(1ull << 40) + 1, 41},
                                                {UINT64_MAX, 64}};
  for (auto [n, k] : logs) {
    EXPECT_EQ(qm_merkle_log2_ceil(n).log2, k) << n;
    // For 3 the log is 2 and the power 4. A log of 64 has no power that fits in 64 bits, so 1 is
    // expected there, and the test must not shift by 64, which is undefined.
    EXPECT_EQ(qm_merkle_log2_ceil(n).power, k == 64 ? 1 : 1ull << k) << n;
  }
  // The base is the log of blocks per piece: 4 MiB / 16 KiB = 256 = 2^8, so 8. Lengths below one
  // block, not a power of two, or above 2^40 have no base.
  EXPECT_EQ(qm_merkle_piece_layer_base(16384), 0u);
  EXPECT_EQ(qm_merkle_piece_layer_base(4u << 20), 8u);
  EXPECT_EQ(qm_merkle_piece_layer_base(1ull << 40), 26u);
  EXPECT_EQ(qm_merkle_piece_layer_base(1ull << 41), QM_MERKLE_NONE);
  EXPECT_EQ(qm_merkle_piece_layer_base(24576), QM_MERKLE_NONE);
  EXPECT_EQ(qm_merkle_piece_layer_base(8192), QM_MERKLE_NONE);
}

TEST(Merkle, AccumulatorPadsOnTheRight) {
  // base is the height at which the fed nodes already stand, so a missing node is replaced by
  // pad(base): zeros for blocks, pad(2) where each node covers four blocks.
  for (uint32_t base : {0u, 2u}) {
    SCOPED_TRACE(base);
    H p0 = pad(base), out;
    qm_merkle_acc acc;
    qm_merkle_acc_init(&acc, base);
    ASSERT_TRUE(qm_merkle_acc_add(&acc, node(1).data()));
    // At height 0 a single node is the root itself, with nothing hashed.
    ASSERT_TRUE(qm_merkle_acc_root(&acc, 0, out.data()));
    EXPECT_EQ(out, node(1));
    qm_merkle_acc_init(&acc, base);
    ASSERT_TRUE(qm_merkle_acc_add(&acc, node(1).data()));
    ASSERT_TRUE(qm_merkle_acc_root(&acc, 2, out.data()));
    EXPECT_EQ(out, h2(h2(node(1), p0), h2(p0, p0)));
    // Five nodes at height 3: three pads of the base fill the right side.
    qm_merkle_acc_init(&acc, base);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(qm_merkle_acc_add(&acc, node(i).data()));
    ASSERT_TRUE(qm_merkle_acc_root(&acc, 3, out.data()));
    H left = h2(h2(node(0), node(1)), h2(node(2), node(3)));
    EXPECT_EQ(out, h2(left, h2(h2(node(4), p0), h2(p0, p0))));
  }
  qm_merkle_acc acc;
  H out;
  qm_merkle_acc_init(&acc, 0);
  for (int i = 0; i < 4; ++i) qm_merkle_acc_add(&acc, node(i).data());
  // Four nodes fill height 2 exactly, so no pad may enter the result.
  ASSERT_TRUE(qm_merkle_acc_root(&acc, 2, out.data()));
  EXPECT_EQ(out, h2(h2(node(0), node(1)), h2(node(2), node(3))));
  qm_merkle_acc_init(&acc, 0);
  for (int i = 0; i < 5; ++i) qm_merkle_acc_add(&acc, node(i).data());
  EXPECT_FALSE(qm_merkle_acc_root(&acc, 2, out.data()));  // 5 nodes do not fit 4 leaves
  qm_merkle_acc_init(&acc, 0);
  EXPECT_FALSE(qm_merkle_acc_root(&acc, 0, out.data()));  // nothing fed
  qm_merkle_acc_init(&acc, 60);
  qm_merkle_acc_add(&acc, node(0).data());
  EXPECT_FALSE(qm_merkle_acc_root(&acc, 4, out.data()));  // height + base reaches 64
  qm_merkle_acc_init(&acc, 64);
  // Base 64 is past the greatest pad height, and adding the first node already fails.
  EXPECT_FALSE(qm_merkle_acc_add(&acc, node(0).data()));
}

TEST(Merkle, LeavesPiecesAndFiles) {
  std::vector<uint8_t> data(3 * 16384 + 100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  H l[4], out;
  for (int i = 0; i < 4; ++i) {
    // The last leaf covers just the 100 bytes present. A short block is not filled up with zeros;
    // padding happens in whole hashes.
    size_t n = std::min<size_t>(16384, data.size() - i * 16384);
    SHA256(data.data() + i * 16384, n, l[i].data());
  }
  ASSERT_TRUE(qm_merkle_file_root(data.data(), data.size(), out.data()));
  EXPECT_EQ(out, h2(h2(l[0], l[1]), h2(l[2], l[3])));
  // A two-block file stops at height 1; the same bytes as one 64 KiB piece are padded to 4.
  ASSERT_TRUE(qm_merkle_file_root(data.data(), 16385, out.data()));
  H l1;
  SHA256(data.data() + 16384, 1, l1.data());
  EXPECT_EQ(out, h2(l[0], l1));
  ASSERT_TRUE(qm_merkle_piece_hash(data.data(), 16385, 65536, out.data()));
  // 65536 / 16384 gives four leaves, of which two are missing. A missing leaf is 32 zero bytes,
  // not the SHA-256 of a zero block.
  EXPECT_EQ(out, h2(h2(l[0], l1), h2(H{}, H{})));
  // Refused in turn: more data than the piece holds, no data, a piece length that is not a power
  // of two, a leaf one byte over 16 KiB, and an empty file.
  EXPECT_FALSE(qm_merkle_piece_hash(data.data(), 65537, 65536, out.data()));
  EXPECT_FALSE(qm_merkle_piece_hash(data.data(), 0, 65536, out.data()));
  EXPECT_FALSE(qm_merkle_piece_hash(data.data(), 100, 24576, out.data()));
  EXPECT_FALSE(qm_merkle_leaf(data.data(), 16385, out.data()));
  EXPECT_FALSE(qm_merkle_file_root(data.data(), 0, out.data()));
  // A one-hash layer is its own root.
  EXPECT_TRUE(qm_merkle_layer_valid(node(9).data(), 1, 16384, node(9).data()));
  EXPECT_FALSE(qm_merkle_layer_valid(node(9).data(), 1, 16384, node(8).data()));
  EXPECT_FALSE(qm_merkle_layer_valid(node(9).data(), 0, 16384, node(9).data()));
}

// Packs n hashes 32 bytes apart. Hash i begins with i + 40 whatever n is, so a longer layer starts
// with the same hashes as a shorter one.
std::vector<uint8_t> layer_of(uint32_t n) {
  std::vector<uint8_t> v(n * 32);
  for (uint32_t i = 0; i < n; ++i) memcpy(&v[i * 32], node(static_cast<int>(i) + 40).data(), 32);
  return v;
}

TEST(Merkle, HashAnswerExample) {
  const uint64_t pl = 65536;  // layer base 2
  std::vector<uint8_t> layer = layer_of(6);
  H root, out;
  ASSERT_TRUE(qm_merkle_root(layer.data(), 6, 2, 3, root.data()));
  EXPECT_TRUE(qm_merkle_layer_valid(layer.data(), 6, pl, root.data()));
  std::vector<uint8_t> ans(8 * 32);
  // Index 4, length 4, up to 3 proof layers, room for 8 hashes. Six pieces need 8 slots, a height
  // of 3 above the layer; the four requested hashes already give height 2, so one uncle completes
  // the proof and the answer has 4 + 1 = 5 hashes.
  ASSERT_EQ(qm_merkle_hashes_build(layer.data(), 6, pl, 4, 4, 3, ans.data(), 8), 5u);
  EXPECT_EQ(0, memcmp(&ans[0], &layer[4 * 32], 64));
  EXPECT_EQ(0, memcmp(&ans[64], pad(2).data(), 32));
  EXPECT_EQ(0, memcmp(&ans[96], pad(2).data(), 32));
  ASSERT_TRUE(qm_merkle_root(layer.data(), 4, 2, 2, out.data()));
  EXPECT_EQ(0, memcmp(&ans[128], out.data(), 32));  // uncle = root of pieces 0..3
  EXPECT_TRUE(qm_merkle_hashes_validate(root.data(), 6, pl, 4, 4, 3, ans.data(), 5));
  // The number of hashes must fit the request exactly: 4 lack the uncle, and 5 are too many when
  // no proof layers were asked for.
  EXPECT_FALSE(qm_merkle_hashes_validate(root.data(), 6, pl, 4, 4, 3, ans.data(), 4));
  EXPECT_FALSE(qm_merkle_hashes_validate(root.data(), 6, pl, 4, 4, 0, ans.data(), 5));
  // Without proof layers only the base hashes are built, and they cannot reach the root.
  ASSERT_EQ(qm_merkle_hashes_build(layer.data(), 6, pl, 4, 4, 0, ans.data(), 8), 4u);
  EXPECT_FALSE(qm_merkle_hashes_validate(root.data(), 6, pl, 4, 4, 0, ans.data(), 4));
  // Build returns 0 in each of these cases: room for 4 hashes when 5 are needed, an index that is
  // not a multiple of the length, a length of 3, and a length of 16 over a tree of 8 slots.
  EXPECT_EQ(qm_merkle_hashes_build(layer.data(), 6, pl, 4, 4, 3, ans.data(), 4), 0u);
  EXPECT_EQ(qm_merkle_hashes_build(layer.data(), 6, pl, 2, 4, 3, ans.data(), 8), 0u);
  EXPECT_EQ(qm_merkle_hashes_build(layer.data(), 6, pl, 0, 3, 3, ans.data(), 8), 0u);
  EXPECT_EQ(qm_merkle_hashes_build(layer.data(), 6, pl, 0, 16, 3, ans.data(), 32), 0u);
  // A padded position carrying anything but the pad fails, even with a matching root.
  std::vector<uint8_t> forged = layer_of(8);
  H froot;
  ASSERT_TRUE(qm_merkle_root(forged.data(), 8, 2, 3, froot.data()));
  ASSERT_EQ(qm_merkle_hashes_build(forged.data(), 8, pl, 4, 4, 3, ans.data(), 8), 5u);
  EXPECT_TRUE(qm_merkle_hashes_validate(froot.data(), 8, pl, 4, 4, 3, ans.data(), 5));
  // Same root and same answer as above, but with 6 pieces the slots 6 and 7 have to hold pad(2),
  // and here they carry other hashes.
  EXPECT_FALSE(qm_merkle_hashes_validate(froot.data(), 6, pl, 4, 4, 3, ans.data(), 5));
}

// Every request a peer may make over layers of 1 to 13 pieces round-trips, and any changed
// hash in the answer is caught.
TEST(Merkle, HashAnswersRoundTrip) {
  const uint64_t pl = 16384;
  for (uint32_t n = 1; n <= 13; ++n) {
    std::vector<uint8_t> layer = layer_of(n);
    H root;
    // Height of the smallest tree that holds n pieces. For n = 5 it is 3, so the loops below also
    // request the padded slots 5 to 7.
    uint32_t k = qm_merkle_log2_ceil(n).log2;
    ASSERT_TRUE(qm_merkle_root(layer.data(), n, 0, k, root.data()));
    for (uint32_t len = 1; len <= (1u << k); len *= 2) {
      for (uint32_t idx = 0; idx + len <= (1u << k); idx += len) {
        SCOPED_TRACE(testing::Message() << n << " " << idx << " " << len);
        std::vector<uint8_t> ans(32 * 32);
        // Ten proof layers exceed the greatest height here, 4, so each answer reaches the root.
        uint64_t got = qm_merkle_hashes_build(layer.data(), n, pl, idx, len, 10, ans.data(), 32);
        ASSERT_GT(got, 0u);
        ASSERT_TRUE(qm_merkle_hashes_validate(root.data(), n, pl, idx, len, 10, ans.data(), got));
        for (uint64_t i = 0; i < got; ++i) {
          // Flips one bit of a single hash and restores it afterwards, so each round tests one
          // damaged hash. Pads and uncles are covered as well as piece hashes.
          ans[i * 32 + 31] ^= 1;
          EXPECT_FALSE(qm_merkle_hashes_validate(root.data(), n, pl, idx, len, 10, ans.data(), got));
          ans[i * 32 + 31] ^= 1;
        }
      }
    }
  }
}

// Answers read from a file's kept upper levels are those hashed from the layer: every length
// at the first, a middle and the last index, with no, one and all (or more) proof layers, over
// layers below, at and past the kept floor (16 hashes), with and without a partly padded top.
TEST(Merkle, KeptLevelsAnswerAsTheLayerDoes) {
  const uint32_t counts[] = {1, 15, 16, 17, 33, 100, 1024, 1025};
  for (uint64_t pl : {16384ull, 65536ull}) {
    uint32_t base = qm_merkle_piece_layer_base(pl);
    for (uint32_t n : counts) {
      std::vector<uint8_t> layer(n * 32ull);
      // Hashes the index instead of using node, whose single counting byte would repeat after 256
      // pieces.
      for (uint32_t i = 0; i < n; ++i)
        SHA256(reinterpret_cast<uint8_t*>(&i), 4, &layer[i * 32ull]);
      uint32_t k = qm_merkle_log2_ceil(n).log2;
      H root;
      ASSERT_TRUE(qm_merkle_root(layer.data(), n, base, k, root.data()));
      qm_merkle_levels kept;
      ASSERT_TRUE(qm_merkle_levels_build(layer.data(), n, pl, &kept));
      // Building succeeds for small layers too, but keeps nothing: with a floor of 16 hashes, 16
      // pieces leave nodes null and 17, which need 32 slots, do not.
      EXPECT_EQ(k > QM_MERKLE_KEPT_FLOOR, kept.nodes != nullptr) << n;
      for (uint32_t len = 1; len <= (1u << k) && len <= 512; len *= 2) {
        uint32_t last = ((1u << k) - len) / len * len;
        // An index must be a multiple of the length, so the middle one is rounded down: with 32
        // slots and length 4, last is 28 and the middle 14 becomes 12.
        for (uint32_t idx : {0u, last / 2 / len * len, last}) {
          // Uncle layers needed to get from the requested hashes to the root: 100 pieces give k =
          // 7, so length 4 needs 7 - 2 = 5. It is 0 when the whole tree is requested, hence the
          // guard before full - 1, which would wrap.
          uint32_t full = k - qm_merkle_log2_ceil(len).log2;
          for (uint32_t proofs : {0u, 1u, full > 0 ? full - 1 : 0u, full, full + 1}) {
            SCOPED_TRACE(testing::Message() << pl << " " << n << " " << idx << " " << len << " "
                                            << proofs);
            std::vector<uint8_t> a(600 * 32), b(600 * 32);
            uint64_t got =
                qm_merkle_hashes_build(layer.data(), n, pl, idx, len, proofs, a.data(), 600);
            ASSERT_GT(got, 0u);
            ASSERT_EQ(got, qm_merkle_hashes_build(layer.data(), n, pl, idx, len, proofs, b.data(),
                                                  600, &kept));
            EXPECT_EQ(0, memcmp(a.data(), b.data(), got * 32));
            // With fewer proof layers the answer stops below the root, so there is nothing to
            // validate it against.
            if (proofs >= full) {
              EXPECT_TRUE(
                  qm_merkle_hashes_validate(root.data(), n, pl, idx, len, proofs, b.data(), got));
            }
          }
        }
      }
    }
  }
  // Levels built over another layer are not used.
  std::vector<uint8_t> small = layer_of(40), big = layer_of(80);
  qm_merkle_levels other;
  ASSERT_TRUE(qm_merkle_levels_build(big.data(), 80, 16384, &other));
  std::vector<uint8_t> a(40 * 32), b(40 * 32);
  uint64_t got = qm_merkle_hashes_build(small.data(), 40, 16384, 0, 1, 6, a.data(), 40);
  // 40 pieces need height 6 and 80 need 7. Passing the levels of the larger layer must leave the
  // answer for the smaller one unchanged. Both buffers start as zeros, so they can be compared
  // whole.
  ASSERT_EQ(got, qm_merkle_hashes_build(small.data(), 40, 16384, 0, 1, 6, b.data(), 40, &other));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(qm_merkle_levels_build(small.data(), 0, 16384, &other));
  EXPECT_FALSE(qm_merkle_levels_build(small.data(), 40, 24576, &other));
}

}  // namespace
