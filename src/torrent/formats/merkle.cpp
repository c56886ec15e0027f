/*
 * Computes SHA-256 Merkle trees in which missing leaves count as all-zero hashes, and builds and
 * checks range proofs over a layer of piece hashes. Data is hashed block by block into an
 * accumulator, which needs qm_merkle_acc_init first, then qm_merkle_acc_add for each leaf in
 * order, then qm_merkle_acc_root. qm_merkle_levels_build stores upper tree levels that
 * qm_merkle_hashes_build can copy from instead of hashing again, and qm_merkle_hashes_validate
 * folds such an answer back up to the root. Lists of hashes are plain arrays of 32 bytes per
 * entry.
 */
#include "torrent/formats/merkle.h"

#include <openssl/evp.h>
#include <string.h>

#include <new>

namespace {

// A file's tree is hashed a leaf and a pair at a time, by the million and on several threads
// at once: each thread sets one context up for SHA-256 once and reuses it. A new context and
// digest lookup for every hash cost more than hashing a pair, and the lookup takes a lock that
// every hashing thread shares.
struct sha256_context {
  EVP_MD_CTX* ctx = nullptr;
  bool ready = false;
  ~sha256_context() { EVP_MD_CTX_free(ctx); }
  bool start() {
    if (ready) return EVP_DigestInit_ex2(ctx, nullptr, nullptr) == 1;
    // A failed set-up can leave ctx allocated but not ready; the next call then tries again with
    // the same context.
    if (!ctx) ctx = EVP_MD_CTX_new();
    ready = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    return ready;
  }
};

bool sha256(const void* a, size_t an, const void* b, size_t bn, uint8_t out[32]) {
  thread_local sha256_context c;
  unsigned len = 0;
  return c.start() && EVP_DigestUpdate(c.ctx, a, an) == 1 &&
         (bn == 0 || EVP_DigestUpdate(c.ctx, b, bn) == 1) &&
         EVP_DigestFinal_ex(c.ctx, out, &len) == 1 && len == 32;
}

bool pair(const uint8_t* l, const uint8_t* r, uint8_t* out) {
  uint8_t tmp[32];  // out may alias an input
  if (!sha256(l, 32, r, 32, tmp)) return false;
  memcpy(out, tmp, 32);
  return true;
}

bool pow2(uint64_t n) { return n && (n & (n - 1)) == 0; }

// n must be a non-zero power of two, which callers check with pow2: the count is undefined for 0.
uint32_t log2_exact(uint64_t n) { return static_cast<uint32_t>(__builtin_ctzll(n)); }

// Shared request geometry of the hash exchange; false when the request is out of bounds.
bool geometry(uint32_t layer_count, uint32_t index, uint32_t length, uint32_t* k, uint32_t* j) {
  if (layer_count == 0 || !pow2(length)) return false;
  *k = qm_merkle_log2_ceil(layer_count).log2;
  *j = log2_exact(length);
  // The range has to be an aligned subtree. With 5 hashes k is 3: length 2 at index 6 passes,
  // although it lies in the padding, index 7 is unaligned, and index 8 would end past 2^3.
  if (*j > *k || index % length != 0) return false;
  return static_cast<uint64_t>(index) + length <= (1ull << *k);
}

}  // namespace

bool qm_merkle_leaf(const void* data, uint64_t length, uint8_t out[32]) {
  if (length > QM_MERKLE_BLOCK || (!data && length) || !out) return false;
  return sha256(data, length, nullptr, 0, out);
}

bool qm_merkle_pair(const uint8_t left[32], const uint8_t right[32], uint8_t out[32]) {
  return left && right && out && pair(left, right, out);
}

// Height 0 is the all-zero hash; each step pairs the pad with itself, which gives the root of
// 2^height zero leaves.
bool qm_merkle_pad(uint32_t height, uint8_t out[32]) {
  if (height > 63 || !out) return false;
  memset(out, 0, 32);
  for (uint32_t h = 0; h < height; ++h)
    if (!pair(out, out, out)) return false;
  return true;
}

// Rounds up: 5 gives 3 and 8, while 0 and 1 both give 0 and 1. Above 2^63 the exponent is 64, and
// shifting by that much would be undefined.
qm_merkle_log2 qm_merkle_log2_ceil(uint64_t n) {
  uint32_t k = 0;
  while (k < 64 && (1ull << k) < n) ++k;
  return {k, k == 64 ? 1 : 1ull << k};
}

uint32_t qm_merkle_piece_layer_base(uint64_t piece_length) {
  if (piece_length < QM_MERKLE_BLOCK || piece_length > (1ull << 40) || !pow2(piece_length))
    return QM_MERKLE_NONE;
  // Counts the levels from blocks up to pieces: a piece of four blocks gives 2, a piece of one
  // block gives 0.
  return log2_exact(piece_length / QM_MERKLE_BLOCK);
}

// pad_base is the height of the zero subtree that fills a missing leaf position: 0 when leaves are
// blocks, the piece layer's base when they are piece hashes.
void qm_merkle_acc_init(qm_merkle_acc* acc, uint32_t pad_base) {
  if (!acc) return;
  memset(acc, 0, sizeof(*acc));
  acc->pad_base = pad_base;
  if (pad_base > 63) acc->failed = 1;
}

namespace {

// Pushes `node` of height `h`, merging it with stacked roots of the same height.
bool push(qm_merkle_acc* acc, uint8_t node[32], uint32_t h) {
  // The stack works like a binary counter, with heights falling towards the top. After 5 leaves
  // they are 2, 0; the sixth merges with the 0 and leaves 2, 1. The stacked node came earlier, so
  // it is the left child. The caller's node is overwritten on the way.
  while (acc->stack_size && acc->heights[acc->stack_size - 1] == h) {
    if (!pair(acc->nodes[acc->stack_size - 1], node, node)) return false;
    --acc->stack_size;
    ++h;
  }
  if (h >= 64 || acc->stack_size == 64) return false;
  memcpy(acc->nodes[acc->stack_size], node, 32);
  acc->heights[acc->stack_size++] = static_cast<uint8_t>(h);
  return true;
}

}  // namespace

bool qm_merkle_acc_add(qm_merkle_acc* acc, const uint8_t hash[32]) {
  if (!acc || acc->failed) return false;
  if (!hash) {
    // Failure sticks, since going on without this leaf would shift the later ones.
    acc->failed = 1;
    return false;
  }
  uint8_t node[32];
  memcpy(node, hash, 32);
  if (!push(acc, node, 0)) {
    acc->failed = 1;
    return false;
  }
  ++acc->leaves;
  return true;
}

// Fills the tree up to 2^height leaves and returns its root. This uses up the stack, so call it
// once and run qm_merkle_acc_init before the next tree.
bool qm_merkle_acc_root(qm_merkle_acc* acc, uint32_t height, uint8_t out[32]) {
  if (!acc || !out || acc->failed || acc->leaves == 0 || height >= 64 ||
      height + acc->pad_base >= 64 || acc->leaves > (1ull << height))
    return false;
  uint8_t pad[32];
  memset(pad, 0, 32);
  uint32_t pad_height = 0;  // height (above the pad base) that `pad` currently stands for
  for (uint32_t p = 0; p < acc->pad_base; ++p)
    if (!pair(pad, pad, pad)) return (acc->failed = 1), false;
  for (;;) {
    if (acc->stack_size == 1 && acc->heights[0] == height) {
      memcpy(out, acc->nodes[0], 32);
      acc->stack_size = 0;
      return true;
    }
    // The lowest node gets a pad of its own height as right sibling and goes back one level up,
    // where push may merge it. For 5 leaves and height 3, the heights 2, 0 become 2, 1; then the 1
    // becomes 2 and merges into 3. The lowest height only rises, so pad never has to be rebuilt.
    uint32_t j = acc->heights[acc->stack_size - 1];
    if (j >= height) return (acc->failed = 1), false;
    uint8_t node[32];
    memcpy(node, acc->nodes[--acc->stack_size], 32);
    while (pad_height < j) {
      if (!pair(pad, pad, pad)) return (acc->failed = 1), false;
      ++pad_height;
    }
    if (!pair(node, pad, node) || !push(acc, node, j + 1)) return (acc->failed = 1), false;
  }
}

bool qm_merkle_root(const uint8_t* hashes, uint64_t count, uint32_t pad_base, uint32_t height,
                    uint8_t out[32]) {
  if (!hashes || count == 0) return false;
  qm_merkle_acc acc;
  qm_merkle_acc_init(&acc, pad_base);
  for (uint64_t i = 0; i < count; ++i)
    if (!qm_merkle_acc_add(&acc, hashes + i * 32)) return false;
  return qm_merkle_acc_root(&acc, height, out);
}

namespace {

bool blocks_root(const uint8_t* p, uint64_t length, uint32_t pad_base, uint32_t height,
                 uint8_t out[32]) {
  qm_merkle_acc acc;
  qm_merkle_acc_init(&acc, pad_base);
  for (uint64_t off = 0; off < length; off += QM_MERKLE_BLOCK) {
    uint64_t n = length - off < QM_MERKLE_BLOCK ? length - off : QM_MERKLE_BLOCK;
    uint8_t leaf[32];
    if (!qm_merkle_leaf(p + off, n, leaf) || !qm_merkle_acc_add(&acc, leaf)) return false;
  }
  return qm_merkle_acc_root(&acc, height, out);
}

}  // namespace

bool qm_merkle_piece_hash(const void* data, uint64_t length, uint64_t piece_length,
                          uint8_t out[32]) {
  uint32_t base = qm_merkle_piece_layer_base(piece_length);
  if (base == QM_MERKLE_NONE || !data || length == 0 || length > piece_length) return false;
  // The height is that of a full piece, so short data is padded: with four-block pieces, a single
  // block is paired with pads twice. qm_merkle_file_root takes only the height its blocks need, so
  // there a single block's hash is already the root.
  return blocks_root(static_cast<const uint8_t*>(data), length, 0, base, out);
}

bool qm_merkle_file_root(const void* data, uint64_t length, uint8_t out[32]) {
  if (!data || length == 0) return false;
  uint64_t blocks = (length + QM_MERKLE_BLOCK - 1) / QM_MERKLE_BLOCK;
  return blocks_root(static_cast<const uint8_t*>(data), length, 0,
                     qm_merkle_log2_ceil(blocks).log2, out);
}

bool qm_merkle_layer_valid(const uint8_t* layer, uint32_t count, uint64_t piece_length,
                           const uint8_t root[32]) {
  uint32_t base = qm_merkle_piece_layer_base(piece_length);
  if (base == QM_MERKLE_NONE || count == 0 || !layer || !root) return false;
  uint8_t got[32];
  // The layer's hashes are roots of subtrees of height base, so missing positions are filled with
  // zero subtrees of that height, not with plain zero hashes.
  if (!qm_merkle_root(layer, count, base, qm_merkle_log2_ceil(count).log2, got)) return false;
  return memcmp(got, root, 32) == 0;
}

namespace {

// Root of the subtree of height `s` (at most QM_MERKLE_KEPT_FLOOR) whose first leaf is layer
// position `pos`; positions beyond the layer are the layer's pad.
bool small_root(const uint8_t* layer, uint64_t count, uint64_t pos, uint32_t s,
                const uint8_t pad[32], uint8_t out[32]) {
  uint8_t level[1u << QM_MERKLE_KEPT_FLOOR][32];
  uint64_t n = 1ull << s;
  for (uint64_t i = 0; i < n; ++i)
    memcpy(level[i], pos + i < count ? layer + (pos + i) * 32 : pad, 32);
  // Pairs in place: slot i is written after 2i and 2i + 1 are read, and later pairs read only
  // higher slots.
  for (; n > 1; n /= 2)
    for (uint64_t i = 0; i < n / 2; ++i)
      if (!pair(level[2 * i], level[2 * i + 1], level[i])) return false;
  memcpy(out, level[0], 32);
  return true;
}

// Nodes of level `l` of a tree over `count` layer hashes: one per 2^l positions begun.
uint64_t level_nodes(uint32_t count, uint32_t l) { return ((count - 1ull) >> l) + 1; }

// Index in the kept nodes of level `l`'s first node.
uint64_t level_start(uint32_t count, uint32_t l) {
  // Levels lie one after another from QM_MERKLE_KEPT_FLOOR up. If three levels hold 5, 3 and 2
  // nodes, they start at 0, 5 and 8, and the store needs 10.
  uint64_t at = 0;
  for (uint32_t h = QM_MERKLE_KEPT_FLOOR; h < l; ++h) at += level_nodes(count, h);
  return at;
}

}  // namespace

bool qm_merkle_levels_build(const uint8_t* layer, uint32_t layer_count, uint64_t piece_length,
                            qm_merkle_levels* out) {
  uint32_t base = qm_merkle_piece_layer_base(piece_length);
  if (!layer || !out || layer_count == 0 || base == QM_MERKLE_NONE) return false;
  // Reset here and set again last, so a build that fails midway leaves layer_count 0, which
  // matches no valid request.
  out->layer_count = 0;
  out->nodes.reset();
  const uint32_t k = qm_merkle_log2_ceil(layer_count).log2;
  const uint32_t f = QM_MERKLE_KEPT_FLOOR;
  // Trees no higher than the floor store nothing and still succeed; qm_merkle_hashes_build then
  // finds nodes null and hashes directly.
  if (k > f) {
    const uint64_t total = level_start(layer_count, k);
    std::unique_ptr<uint8_t[]> nodes(new (std::nothrow) uint8_t[total * 32]);
    uint8_t pad[32];
    if (!nodes || !qm_merkle_pad(base, pad)) return false;
    uint8_t* level = nodes.get();
    const uint64_t first = level_nodes(layer_count, f);
    for (uint64_t i = 0; i < first; ++i)
      if (!small_root(layer, layer_count, i << f, f, pad, level + i * 32)) return false;
    // `pad` follows the level being paired: a missing right child stands for pads only.
    for (uint32_t h = 0; h < f; ++h)
      if (!pair(pad, pad, pad)) return false;
    for (uint32_t l = f + 1; l < k; ++l) {
      const uint64_t below = level_nodes(layer_count, l - 1), n = level_nodes(layer_count, l);
      uint8_t* up = level + below * 32;
      for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* right = 2 * i + 1 < below ? level + (2 * i + 1) * 32 : pad;
        if (!pair(level + 2 * i * 32, right, up + i * 32)) return false;
      }
      if (!pair(pad, pad, pad)) return false;
      level = up;
    }
    out->nodes = std::move(nodes);
  }
  out->layer_count = layer_count;
  return true;
}

uint64_t qm_merkle_hashes_build(const uint8_t* layer, uint32_t layer_count, uint64_t piece_length,
                                uint32_t index, uint32_t length, uint32_t proof_layers,
                                uint8_t* out, uint64_t capacity, const qm_merkle_levels* kept) {
  uint32_t base = qm_merkle_piece_layer_base(piece_length);
  uint32_t k, j;
  if (!layer || !out || base == QM_MERKLE_NONE || !geometry(layer_count, index, length, &k, &j))
    return 0;
  uint32_t uncles = proof_layers < k - j ? proof_layers : k - j;
  if (capacity < static_cast<uint64_t>(length) + uncles) return 0;
  // Only the count is compared, so kept has to be built from this same layer.
  if (kept && kept->layer_count != layer_count) kept = nullptr;
  uint8_t leaf_pad[32];
  if (!qm_merkle_pad(base, leaf_pad)) return 0;
  for (uint64_t n = 0; n < length; ++n) {
    uint64_t pos = index + n;
    memcpy(out + n * 32, pos < layer_count ? layer + pos * 32 : leaf_pad, 32);
  }
  uint8_t pad[32];  // the pad of level `pad_level` above the layer
  memcpy(pad, leaf_pad, 32);
  uint32_t pad_level = 0;
  for (uint32_t l = 0; l < uncles; ++l) {
    uint32_t s = j + l;
    // Each uncle is the sibling of the range's ancestor at level s. For index 4, length 2 and 8
    // hashes, j is 1: first sib is 3 and covers positions 6 to 7, then sib is 0 and covers 0 to 3.
    uint64_t sib = (static_cast<uint64_t>(index) >> s) ^ 1;
    uint64_t pos = sib << s;
    uint8_t* dst = out + (static_cast<uint64_t>(length) + l) * 32;
    if (pos >= layer_count) {
      for (; pad_level < s; ++pad_level)
        if (!pair(pad, pad, pad)) return 0;
      memcpy(dst, pad, 32);
    } else if (kept && kept->nodes && s >= QM_MERKLE_KEPT_FLOOR) {
      memcpy(dst, kept->nodes.get() + (level_start(layer_count, s) + sib) * 32, 32);
    } else if (s <= QM_MERKLE_KEPT_FLOOR) {
      if (!small_root(layer, layer_count, pos, s, leaf_pad, dst)) return 0;
    } else {
      // Passes only the real hashes under this node; qm_merkle_root pads the rest up to height s.
      uint64_t n = layer_count - pos < (1ull << s) ? layer_count - pos : (1ull << s);
      if (!qm_merkle_root(layer + pos * 32, n, base, s, dst)) return 0;
    }
  }
  return static_cast<uint64_t>(length) + uncles;
}

bool qm_merkle_hashes_validate(const uint8_t root[32], uint32_t layer_count,
                               uint64_t piece_length, uint32_t index, uint32_t length,
                               uint32_t proof_layers, const uint8_t* hashes, uint64_t count) {
  uint32_t base = qm_merkle_piece_layer_base(piece_length);
  uint32_t k, j;
  if (!root || !hashes || base == QM_MERKLE_NONE || !geometry(layer_count, index, length, &k, &j))
    return false;
  // The proof has to reach the root, the only value here that the result can be compared with.
  if (proof_layers < k - j || count != static_cast<uint64_t>(length) + (k - j)) return false;
  uint8_t pad[32];
  if (!qm_merkle_pad(base, pad)) return false;
  qm_merkle_acc acc;
  qm_merkle_acc_init(&acc, base);
  for (uint64_t n = 0; n < length; ++n) {
    const uint8_t* h = hashes + n * 32;
    if (index + n >= layer_count && memcmp(h, pad, 32) != 0) return false;
    if (!qm_merkle_acc_add(&acc, h)) return false;
  }
  uint8_t run[32];
  if (!qm_merkle_acc_root(&acc, j, run)) return false;
  // m is the index of run at the current level; when it is odd, run is a right child and the uncle
  // goes left. Index 4 with j = 1 starts at m = 2 with run on the left, then m = 1 puts the uncle
  // on the left.
  uint64_t m = index >> j;
  for (uint32_t l = 0; l < k - j; ++l, m >>= 1) {
    const uint8_t* uncle = hashes + (static_cast<uint64_t>(length) + l) * 32;
    if (!(m & 1 ? pair(uncle, run, run) : pair(run, uncle, run))) return false;
  }
  return memcmp(run, root, 32) == 0;
}
