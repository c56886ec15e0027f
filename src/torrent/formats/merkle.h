// SHA-256 Merkle trees of v2 torrents: a streaming accumulator, pad hashes, piece-layer checks
// and both sides of the hash exchange (building an answer, validating a received one).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

inline constexpr uint64_t QM_MERKLE_BLOCK = 16384;
inline constexpr uint32_t QM_MERKLE_NONE = 0xFFFFFFFFu;

struct qm_merkle_acc {
  uint8_t nodes[64][32];  // subtree roots, oldest first
  uint8_t heights[64];
  uint32_t stack_size;
  uint32_t pad_base;      // height over 16 KiB leaves of the nodes being fed
  uint64_t leaves;        // nodes fed so far
  uint8_t failed;         // sticky
};

struct qm_merkle_log2 {
  uint32_t log2;   // smallest k with 2^k >= n (0 for n of 0 or 1)
  uint64_t power;  // 2^k (wraps to 1 for k = 64)
};

// Leaf hash of one block of at most 16 KiB.
bool qm_merkle_leaf(const void* data, uint64_t length, uint8_t out[32]);
bool qm_merkle_pair(const uint8_t left[32], const uint8_t right[32], uint8_t out[32]);
// Root of a subtree of the given height whose leaves are all zero hashes; false above 63.
bool qm_merkle_pad(uint32_t height, uint8_t out[32]);
qm_merkle_log2 qm_merkle_log2_ceil(uint64_t n);
// log2(piece length / 16 KiB) for a valid v2 piece length, else QM_MERKLE_NONE.
uint32_t qm_merkle_piece_layer_base(uint64_t piece_length);

void qm_merkle_acc_init(qm_merkle_acc* acc, uint32_t pad_base);
bool qm_merkle_acc_add(qm_merkle_acc* acc, const uint8_t hash[32]);
// Root of the tree of `height` over the fed nodes, padded on the right; consumes the stack.
bool qm_merkle_acc_root(qm_merkle_acc* acc, uint32_t height, uint8_t out[32]);

bool qm_merkle_root(const uint8_t* hashes, uint64_t count, uint32_t pad_base, uint32_t height,
                    uint8_t out[32]);
// Piece-layer hash of one piece held in memory.
bool qm_merkle_piece_hash(const void* data, uint64_t length, uint64_t piece_length,
                          uint8_t out[32]);
// Pieces root of a whole file held in memory.
bool qm_merkle_file_root(const void* data, uint64_t length, uint8_t out[32]);
// True when `count` layer hashes hash up to `root`.
bool qm_merkle_layer_valid(const uint8_t* layer, uint32_t count, uint64_t piece_length,
                           const uint8_t root[32]);

// Lowest level above a piece layer that a file's kept levels hold: below it an uncle costs at
// most 15 hashes; from it up it is read.
inline constexpr uint32_t QM_MERKLE_KEPT_FLOOR = 4;

// The levels of one file's tree from QM_MERKLE_KEPT_FLOOR above its piece layer up to the one
// below the root, each node the root of the padded subtree it stands for: about an eighth of
// the layer's size, built once, so that a hash answer costs a few hashes instead of hashing
// half the layer again for its top uncle.
struct qm_merkle_levels {
  uint32_t layer_count = 0;            // the layer they were built over; 0: none built
  std::unique_ptr<uint8_t[]> nodes;    // lowest level first, each left to right; null when
                                       // the tree has no level at the floor or above
};
// Builds the kept levels of a piece layer; false for a bad argument or without memory.
bool qm_merkle_levels_build(const uint8_t* layer, uint32_t layer_count, uint64_t piece_length,
                            qm_merkle_levels* out);

// Answer to a hash request over a file's piece layer: `length` base hashes from `index`, then
// up to `proof_layers` uncles, read from `kept` where it holds them (levels built over this
// layer). Returns the number of hashes written, 0 on failure.
uint64_t qm_merkle_hashes_build(const uint8_t* layer, uint32_t layer_count, uint64_t piece_length,
                                uint32_t index, uint32_t length, uint32_t proof_layers,
                                uint8_t* out, uint64_t capacity,
                                const qm_merkle_levels* kept = nullptr);
// True when a received answer (base hashes then uncles up to the root) is consistent with root.
bool qm_merkle_hashes_validate(const uint8_t root[32], uint32_t layer_count,
                               uint64_t piece_length, uint32_t index, uint32_t length,
                               uint32_t proof_layers, const uint8_t* hashes, uint64_t count);
