/*
 * Turns a decoded bencode torrent into a qm_metainfo, accepting v1, v2 and hybrid layouts. The
 * file walk runs twice: first with null outputs, to validate and count, then again to fill arrays
 * allocated from those counts, so both runs must take the same decisions. A hybrid fills its files
 * from the v1 list and then compares them with the v2 tree, which also supplies the roots that
 * piece layers are looked up by. Path conflicts and info hashes come last. Any error makes the
 * entry point free what was built and zero the result.
 */
#include "torrent/formats/metainfo.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "torrent/formats/meta_path.h"

namespace {

constexpr uint32_t none = QM_BENC_NONE;
// Sizes and offsets stay within a signed 64-bit range, which leaves the unsigned sums in the walks
// room to add a piece length without wrapping.
constexpr uint64_t max_total = (1ull << 63) - 1;
// Sizes the fixed arrays in walk_v2, so it caps directory nesting there even when max_path_depth
// is set higher.
constexpr uint32_t max_open_dirs = 64;

// State shared by the helpers of one read. An index of none means the key is absent. piece_length
// must be set and nonzero before either walk runs, because both divide by it.
struct reader {
  const qm_benc* d;
  qm_meta_limits lim;
  uint32_t root = none, info = none;
  uint64_t piece_length = 0;
  qm_meta_refusal* why = nullptr;
};

const qm_benc_token* tok(const reader& r, uint32_t i) { return qm_benc_get(r.d, i); }
uint32_t find(const reader& r, uint32_t dict, const char* key) {
  return qm_benc_dict_find(r.d, dict, key);
}
// False when there is no token at all, so callers can pass the result of a find without testing it
// first.
bool is(const reader& r, uint32_t i, uint32_t type) {
  const qm_benc_token* t = tok(r, i);
  return t && t->type == type;
}
const uint8_t* bytes(const reader& r, uint32_t i) { return qm_benc_str(r.d, tok(r, i)); }
bool component(const reader& r, uint32_t i) {
  const qm_benc_token* t = tok(r, i);
  return t && t->type == QM_BENC_STRING &&
         qm_meta_component_ok(bytes(r, i), t->str_length, r.lim.max_component);
}
// The token must already be known to be a string; nothing is checked here.
bool has_letter(const reader& r, uint32_t s, uint8_t c) {
  const qm_benc_token* t = tok(r, s);
  return memchr(bytes(r, s), c, t->str_length) != nullptr;
}
// A number too large for the field becomes QM_META_NONE instead of being cut to its low 32 bits,
// and attach_layers tests for that mark.
uint32_t clamp32(uint64_t v) { return v > 0xFFFFFFFEull ? QM_META_NONE : static_cast<uint32_t>(v); }

// Notes which limit refused the torrent; the first one noted stands.
int refuse(const reader& r, uint32_t limit, uint64_t count, uint64_t maximum) {
  if (r.why && r.why->limit == QM_META_LIMIT_NONE) *r.why = qm_meta_refusal{limit, count, maximum};
  return QM_META_LIMIT;
}

// Every entry of a v1 file list, real and padding, counted to the end so that a refusal
// can say how many the torrent has.
void count_v1(const reader& r, uint32_t list, uint64_t* real, uint64_t* pads) {
  *real = *pads = 0;
  // Later entries have not been validated when this runs, so types are tested again and an entry
  // that is no dictionary counts as real.
  for (uint32_t e = tok(r, list)->first_child; e != none; e = tok(r, e)->next_sibling) {
    uint32_t attr = is(r, e, QM_BENC_DICT) ? find(r, e, "attr") : none;
    bool pad = is(r, attr, QM_BENC_STRING) && tok(r, attr)->str_length && has_letter(r, attr, 'p');
    ++*(pad ? pads : real);
  }
}

// Files of a v2 tree: the dictionaries inside it whose first key is empty. The tape holds the
// tree's tokens in document order, so they follow it up to the end of its encoded span.
uint64_t count_v2(const reader& r, uint32_t tree) {
  // The scan starts after the tree's own token, so the tree itself is not counted, and nested
  // directories need no stack.
  uint64_t n = 0, end = tok(r, tree)->end;
  for (uint32_t i = tree + 1; i < r.d->token_count && tok(r, i)->start < end; ++i) {
    const qm_benc_token* t = tok(r, i);
    n += t->type == QM_BENC_DICT && t->first_child != none &&
         tok(r, t->first_child)->str_length == 0;
  }
  return n;
}

// Builds one file's path into the pool (when filling) and counts its bytes against the limit,
// which covers all paths of the torrent together.
struct paths {
  const reader& r;
  char* pool;          // null while counting
  uint64_t used = 0;   // bytes of all paths so far, NULs included
  uint64_t start = 0;  // first byte of the path being built
  bool empty = true;
  paths(const reader& rd, char* p) : r(rd), pool(p) {}
  // Only the start moves; used keeps growing, so the paths lie back to back in the pool.
  void begin() { start = used, empty = true; }
  int add(uint32_t s) {
    const qm_benc_token* t = tok(r, s);
    // From the second component on, one more byte is needed for the slash: dir takes 3 bytes, then
    // a.txt takes 6, for dir/a.txt.
    uint64_t need = t->str_length + (empty ? 0 : 1);
    // used stays at or below the limit, so the subtraction cannot wrap, whereas adding first could
    // for a huge string length.
    if (r.lim.max_path_bytes - used < need)
      return refuse(r, QM_META_LIMIT_PATH_BYTES, used + need, r.lim.max_path_bytes);
    // The counting run skips only the copying; its arithmetic is the same, which makes the final
    // used the exact pool size for the filling run.
    if (pool) {
      if (!empty) pool[used] = '/';
      memcpy(pool + used + (empty ? 0 : 1), bytes(r, s), t->str_length);
    }
    used += need;
    empty = false;
    return 0;
  }
  // The closing NUL counts toward used and the limit but not toward path_length.
  int end(qm_meta_file* f) {
    if (r.lim.max_path_bytes - used < 1)
      return refuse(r, QM_META_LIMIT_PATH_BYTES, used + 1, r.lim.max_path_bytes);
    if (pool) pool[used] = 0;
    if (f) {
      f->path = pool ? pool + start : nullptr;
      f->path_length = used - start;
    }
    ++used;
    return 0;
  }
};

// files is real plus pads, and total leaves padding out. span is where the last content ends in
// piece space, including padding in v1 and the gaps up to piece boundaries in v2. walk_v1 leaves
// pieces at zero and read derives it from span.
struct totals {
  uint32_t files = 0, real = 0, pads = 0;
  uint64_t total = 0, span = 0, pieces = 0, path_bytes = 0;
};

// v1 file list (or the single file the info dictionary describes).
int walk_v1(const reader& r, totals& t, qm_meta_file* out, char* pool) {
  uint32_t name = find(r, r.info, "name");
  if (!component(r, name)) return QM_META_UNSAFE_PATH;
  uint32_t list = find(r, r.info, "files"), single = find(r, r.info, "length");
  // Exactly one of the two keys must be present; both or neither is refused.
  if ((list == none) == (single == none)) return QM_META_MALFORMED;
  if (list != none && (!is(r, list, QM_BENC_LIST) || tok(r, list)->first_child == none))
    return QM_META_MALFORMED;
  paths pb(r, pool);
  // For a single file the info dictionary itself serves as the one entry, and the loop step then
  // ends after one round.
  uint32_t entry = list != none ? tok(r, list)->first_child : r.info;
  for (; entry != none; entry = list != none ? tok(r, entry)->next_sibling : none) {
    if (!is(r, entry, QM_BENC_DICT)) return QM_META_MALFORMED;
    uint32_t len = find(r, entry, "length");
    if (!is(r, len, QM_BENC_INTEGER) || tok(r, len)->integer < 0) return QM_META_MALFORMED;
    uint64_t length = static_cast<uint64_t>(tok(r, len)->integer);
    uint32_t path = none;
    if (list != none) {
      path = find(r, entry, "path");
      if (!is(r, path, QM_BENC_LIST) || tok(r, path)->first_child == none)
        return QM_META_MALFORMED;
    }
    bool pad = false;
    uint32_t attr = find(r, entry, "attr");
    if (is(r, attr, QM_BENC_STRING) && tok(r, attr)->str_length) {
      if (has_letter(r, attr, 'l')) return QM_META_UNSAFE_PATH;  // never create symlinks
      pad = has_letter(r, attr, 'p');
      if (pad && list == none) return QM_META_MALFORMED;
    }
    // Padding files are layout, not content: the limit is on real files, and padding may at
    // most match them.
    if ((pad ? ++t.pads : ++t.real) > r.lim.max_files) {
      uint64_t real = 1, pads = 0;
      if (list != none) count_v1(r, list, &real, &pads);
      return pad ? refuse(r, QM_META_LIMIT_PADDING_FILES, pads, r.lim.max_files)
                 : refuse(r, QM_META_LIMIT_FILES, real, r.lim.max_files);
    }
    // span includes padding, so this bound covers total as well and keeps t.span + length below
    // from overflowing.
    if (length > max_total - t.span) return QM_META_LIMIT;
    pb.begin();
    // Each v1 path begins with the torrent name; hybrid_match relies on that when it strips the
    // name again.
    if (int e = pb.add(name)) return e;
    if (path != none) {
      uint32_t depth = 0;
      for (uint32_t c = tok(r, path)->first_child; c != none; c = tok(r, c)->next_sibling) {
        if (++depth > r.lim.max_path_depth) {
          uint64_t all = 0;
          for (uint32_t k = tok(r, path)->first_child; k != none; k = tok(r, k)->next_sibling) ++all;
          return refuse(r, QM_META_LIMIT_PATH_DEPTH, all, r.lim.max_path_depth);
        }
        if (!component(r, c)) return QM_META_UNSAFE_PATH;
        if (int e = pb.add(c)) return e;
      }
    }
    qm_meta_file* f = out ? &out[t.files] : nullptr;
    if (int e = pb.end(f)) return e;
    if (f) {
      f->length = length;
      f->offset = t.span;
      f->index = t.files;
      f->pad = pad;
      // First and last piece come from the first and last byte. With 16384-byte pieces, a file of
      // 20000 bytes at offset 20000 starts in piece 1 and its last byte, 39999, is in piece 2, so
      // it touches 2 pieces. An empty file has no last byte and gets 0.
      uint64_t first = t.span / r.piece_length;
      f->first_piece = clamp32(first);
      f->piece_count =
          length ? clamp32((t.span + length - 1) / r.piece_length - first + 1) : 0;
    }
    ++t.files;
    if (!pad) t.total += length;
    t.span += length;
  }
  t.path_bytes = pb.used;
  return 0;
}

// True when a file-tree value is a file (its first key is the empty string).
bool tree_file(const reader& r, uint32_t v) {
  // Bencode dictionaries keep their keys sorted, so an empty key can only come first and one look
  // is enough.
  const qm_benc_token* t = tok(r, v);
  return t && t->type == QM_BENC_DICT && t->first_child != none &&
         tok(r, t->first_child)->str_length == 0;
}

// v2 file tree, depth first in stored key order.
int walk_v2(const reader& r, bool name_front, totals& t, qm_meta_file* out, char* pool) {
  uint32_t name = find(r, r.info, "name");
  if (!component(r, name)) return QM_META_UNSAFE_PATH;
  uint32_t tree = find(r, r.info, "file tree");
  if (!is(r, tree, QM_BENC_DICT) || tok(r, tree)->first_child == none) return QM_META_MALFORMED;
  paths pb(r, pool);
  // next has one slot more than dirs because next[0] belongs to the tree itself; next[k + 1] goes
  // with the directory dirs[k].
  uint32_t next[max_open_dirs + 1];  // per open dictionary: next key to visit
  uint32_t dirs[max_open_dirs];      // key tokens of the open directories
  uint32_t open = 0;
  next[0] = tok(r, tree)->first_child;
  bool any = false;
  for (;;) {
    uint32_t key = next[open];
    // This dictionary is used up: go back to its parent, or finish if it was the tree itself.
    if (key == none) {
      if (open == 0) break;
      --open;
      continue;
    }
    // Keys and values alternate as siblings, so one step leads to the value and two to the next
    // key.
    uint32_t val = tok(r, key)->next_sibling;
    // The position is moved on before descending, so the parent resumes after this entry instead
    // of visiting it again.
    next[open] = tok(r, val)->next_sibling;
    if (!is(r, val, QM_BENC_DICT) || tok(r, val)->first_child == none) return QM_META_MALFORMED;
    if (!tree_file(r, val)) {
      if (!component(r, key)) return QM_META_UNSAFE_PATH;
      // With 64 directories open, one more would write past both arrays. The configured depth
      // limit is applied further down, when a file is reached.
      if (open == max_open_dirs)
        return refuse(r, QM_META_LIMIT_PATH_DEPTH, open + 1,
                      std::min(r.lim.max_path_depth, max_open_dirs));
      dirs[open++] = key;
      next[open] = tok(r, val)->first_child;
      continue;
    }
    // The file's properties are the value under the empty key, and that key must have no sibling,
    // so an entry cannot be file and directory at once.
    uint32_t fd = tok(r, tok(r, val)->first_child)->next_sibling;
    if (!is(r, fd, QM_BENC_DICT) || tok(r, fd)->next_sibling != none) return QM_META_MALFORMED;
    uint32_t len = find(r, fd, "length");
    if (!is(r, len, QM_BENC_INTEGER) || tok(r, len)->integer < 0) return QM_META_MALFORMED;
    uint64_t length = static_cast<uint64_t>(tok(r, len)->integer);
    uint32_t attr = find(r, fd, "attr");
    if (is(r, attr, QM_BENC_STRING)) {
      if (has_letter(r, attr, 'l')) return QM_META_UNSAFE_PATH;
      if (has_letter(r, attr, 'p')) return QM_META_MALFORMED;  // a v2 tree has no padding
    }
    uint32_t root = none;
    // An empty file needs no root; its pieces_root stays null in the output.
    if (length) {
      root = find(r, fd, "pieces root");
      if (!is(r, root, QM_BENC_STRING) || tok(r, root)->str_length != 32)
        return QM_META_MALFORMED;
    }
    if (++t.real > r.lim.max_files)
      return refuse(r, QM_META_LIMIT_FILES, count_v2(r, tree), r.lim.max_files);
    // The depth is the open directories plus the file's own name; the torrent name in front is not
    // counted.
    if (open + 1 > r.lim.max_path_depth)
      return refuse(r, QM_META_LIMIT_PATH_DEPTH, open + 1, r.lim.max_path_depth);
    if (!component(r, key)) return QM_META_UNSAFE_PATH;
    // Each file starts on a piece boundary, so its pieces are rounded up. With 16384-byte pieces,
    // a file of 20000 bytes takes 2 and the next file starts at 32768.
    uint64_t pieces = (length + r.piece_length - 1) / r.piece_length;
    // The second test bounds pieces times piece length, so the offset computed below cannot
    // overflow.
    if (length > max_total - t.total || pieces > max_total / r.piece_length - t.pieces)
      return QM_META_LIMIT;
    pb.begin();
    if (name_front)
      if (int e = pb.add(name)) return e;
    for (uint32_t k = 0; k < open; ++k)
      if (int e = pb.add(dirs[k])) return e;
    if (int e = pb.add(key)) return e;
    qm_meta_file* f = out ? &out[t.files] : nullptr;
    if (int e = pb.end(f)) return e;
    uint64_t offset = t.pieces * r.piece_length;
    if (f) {
      f->length = length;
      f->offset = offset;
      f->index = t.files;
      // The pointer is stored, not the 32 bytes, so the string's storage must outlive the result.
      f->pieces_root = length ? bytes(r, root) : nullptr;
      f->first_piece = clamp32(t.pieces);
      f->piece_count = clamp32(pieces);
    }
    // Only content moves the end of the span, so empty files after the last real data do not
    // stretch it to a piece boundary.
    if (length) {
      any = true;
      t.span = offset + length;
    }
    t.pieces += pieces;
    t.total += length;
    ++t.files;
  }
  // A tree holding nothing but empty files is refused.
  if (!any) return QM_META_MALFORMED;
  t.path_bytes = pb.used;
  return 0;
}

bool url_ok(const reader& r, uint32_t s) {
  const qm_benc_token* t = tok(r, s);
  if (!t || t->type != QM_BENC_STRING || t->str_length < 1 || t->str_length > r.lim.max_url)
    return false;
  const uint8_t* p = bytes(r, s);
  uint64_t n = t->str_length;
  // Space and control bytes are refused; bytes from 0x80 up pass.
  for (uint64_t i = 0; i < n; ++i)
    if (p[i] < 0x21 || p[i] == 0x7F) return false;
  // The minimum is one more than the scheme's length, so something must follow the slashes, and
  // testing it first keeps memcmp inside the string. The match is case-sensitive.
  auto starts = [&](const char* scheme, uint64_t min) {
    size_t k = strlen(scheme);
    return n >= min && memcmp(p, scheme, k) == 0;
  };
  return starts("http://", 8) || starts("https://", 9) || starts("udp://", 7);
}

// Trackers are optional: an unusable URL or tier is skipped instead of refusing the torrent,
// and only the first max_trackers usable URLs are kept.
uint32_t walk_trackers(const reader& r, qm_meta_tracker* out) {
  uint32_t n = 0;
  auto take = [&](uint32_t s, int32_t tier) {
    // Unusable URLs do not use up the maximum. The same test runs in the counting and the filling
    // call, so the count fits the array.
    if (n == r.lim.max_trackers || !url_ok(r, s)) return;
    if (out) out[n] = qm_meta_tracker{tok(r, s)->str_offset, tok(r, s)->str_length, tier};
    ++n;
  };
  // Tier -1 tells the single announce URL apart from the list, whose tiers count from 0.
  take(find(r, r.root, "announce"), -1);
  uint32_t list = find(r, r.root, "announce-list");
  if (!is(r, list, QM_BENC_LIST)) return n;
  int32_t tier = 0;
  // The tier number also advances past an entry that is not a list, so it stays the entry's
  // position in announce-list.
  for (uint32_t t = tok(r, list)->first_child; t != none; t = tok(r, t)->next_sibling, ++tier) {
    if (!is(r, t, QM_BENC_LIST)) continue;
    for (uint32_t u = tok(r, t)->first_child; u != none; u = tok(r, u)->next_sibling)
      take(u, tier);
  }
  return n;
}

// The v1 list and the v2 tree of a hybrid must describe the same files and pieces.
int hybrid_match(const reader& r, qm_metainfo& m, bool multi, const totals& v2) {
  // The sizes come from the counting walk, which for a hybrid also ran without the torrent name in
  // front, so the walk below fits them exactly.
  std::vector<qm_meta_file> tmp(v2.files);
  std::vector<char> pool(v2.path_bytes ? v2.path_bytes : 1);
  totals t2;
  if (int e = walk_v2(r, false, t2, tmp.data(), pool.data())) return e;
  // A multi-file v1 path such as name/dir/a is compared as dir/a. A single v1 file is called name
  // alone, and the tree must hold it under that same name.
  uint64_t skip = multi ? tok(r, find(r, r.info, "name"))->str_length + 1 : 0;
  uint32_t k = 0;
  for (uint32_t i = 0; i < m.file_count; ++i) {
    qm_meta_file& f = m.files[i];
    if (f.pad) continue;
    if (k == t2.files) return QM_META_MALFORMED;
    const qm_meta_file& g = tmp[k++];
    // Lengths are compared first, so memcmp reads only bytes that both paths have.
    if (f.length != g.length || f.path_length - skip != g.path_length ||
        memcmp(f.path + skip, g.path, g.path_length) != 0)
      return QM_META_MALFORMED;
    // v2 starts each file on a piece boundary, so non-empty v1 files must do so too, with padding
    // filling the gaps. The offset of an empty file does not matter.
    if (f.length && (f.offset % r.piece_length != 0 || f.first_piece != g.first_piece ||
                     f.piece_count != g.piece_count))
      return QM_META_MALFORMED;
    // The files built from the v1 list get their roots here, which attach_layers needs in order to
    // find their layers.
    f.pieces_root = g.pieces_root;
  }
  // Files left over in the tree are a mismatch as well.
  return k == t2.files ? 0 : QM_META_MALFORMED;
}

int attach_layers(const reader& r, qm_metainfo& m) {
  uint32_t layers = find(r, r.root, "piece layers");
  if (layers == none) return 0;
  std::vector<uint32_t> keys;
  // All entries are checked before any is used, including those that match no file: a 32-byte key
  // and a non-empty string of whole 32-byte hashes.
  for (uint32_t k = tok(r, layers)->first_child; k != none;) {
    uint32_t v = tok(r, k)->next_sibling;
    if (tok(r, k)->str_length != 32 || !is(r, v, QM_BENC_STRING) ||
        tok(r, v)->str_length == 0 || tok(r, v)->str_length % 32 != 0)
      return QM_META_MALFORMED;
    keys.push_back(k);
    k = tok(r, v)->next_sibling;
  }
  // Keys are stored in increasing byte order, so a binary search finds a root.
  auto less = [&](uint32_t k, const uint8_t* root) { return memcmp(bytes(r, k), root, 32) < 0; };
  for (uint32_t i = 0; i < m.file_count; ++i) {
    qm_meta_file& f = m.files[i];
    // A file of at most one piece has no layer to look up.
    if (!f.pieces_root || f.piece_count <= 1) continue;
    auto it = std::lower_bound(keys.begin(), keys.end(), f.pieces_root, less);
    // A missing layer is not an error; the file's layer pointer just stays null.
    if (it == keys.end() || memcmp(bytes(r, *it), f.pieces_root, 32) != 0) continue;
    uint32_t v = tok(r, *it)->next_sibling;
    // A clamped count cannot be compared, so it is refused. Otherwise there must be one hash per
    // piece: 3 pieces need 96 bytes.
    if (f.piece_count == QM_META_NONE || tok(r, v)->str_length / 32 != f.piece_count)
      return QM_META_MALFORMED;
    f.layer = bytes(r, v);
  }
  return 0;
}

int check_conflicts(const qm_metainfo& m) {
  std::vector<uint32_t> order;
  order.reserve(m.real_file_count);
  // Padding entries stay out of the comparison, so their names may repeat.
  for (uint32_t i = 0; i < m.file_count; ++i)
    if (!m.files[i].pad) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const qm_meta_file &x = m.files[a], &y = m.files[b];
    int c = qm_meta_path_compare(x.path, x.path_length, y.path, y.path_length);
    // Equal paths fall back to the file index, which keeps the order the same from run to run.
    return c != 0 ? c < 0 : a < b;
  });
  // A path sorts directly before its equals and whatever lies below it, so a clash shows up in at
  // least one neighbouring pair.
  for (size_t i = 1; i < order.size(); ++i) {
    const qm_meta_file &p = m.files[order[i - 1]], &c = m.files[order[i]];
    if (qm_meta_path_conflict(p.path, p.path_length, c.path, c.path_length))
      return QM_META_UNSAFE_PATH;
  }
  return 0;
}

bool digest(const EVP_MD* md, const uint8_t* p, uint64_t n, uint8_t* out, unsigned want) {
  unsigned len = 0;
  return EVP_Digest(p, n, out, &len, md, nullptr) == 1 && len == want;
}

// Besides refusing zero, the upper bounds keep the 32-bit counters in totals from wrapping, since
// real and padding files are each capped at 65536.
bool limits_ok(const qm_meta_limits& l) {
  return l.max_files >= 1 && l.max_files <= 65536 && l.max_trackers >= 1 &&
         l.max_trackers <= 1024 && l.max_path_depth >= 1 && l.max_path_depth <= 256 &&
         l.max_path_bytes >= 1 && l.max_path_bytes <= (16ull << 20) && l.max_component >= 1 &&
         l.max_component <= 4096 && l.max_url >= 1 && l.max_url <= 8192;
}

// A power of two has a single bit set, so clearing the lowest one leaves zero: 32768 & 32767 is 0,
// while 49152 & 49151 is 32768.
bool pow2_piece(uint64_t pl) { return pl >= 16384 && pl <= (1ull << 40) && (pl & (pl - 1)) == 0; }

// On failure m may be half filled with arrays already allocated; the caller has to destroy it.
int read(qm_metainfo& m, reader& r) {
  const qm_benc* d = r.d;
  r.root = 0;
  if (!is(r, r.root, QM_BENC_DICT)) return QM_META_MALFORMED;
  r.info = find(r, r.root, "info");
  if (!is(r, r.info, QM_BENC_DICT)) return QM_META_MALFORMED;

  uint32_t version = find(r, r.info, "meta version");
  uint32_t tree = find(r, r.info, "file tree");
  uint32_t layers = find(r, r.root, "piece layers");
  // The version key decides whether v2 applies. A file tree or piece layers without it are refused
  // instead of being ignored.
  if (version != none) {
    if (!is(r, version, QM_BENC_INTEGER)) return QM_META_MALFORMED;
    if (tok(r, version)->integer != 2) return QM_META_UNSUPPORTED;
    if (!is(r, tree, QM_BENC_DICT)) return QM_META_MALFORMED;
    if (layers != none && !is(r, layers, QM_BENC_DICT)) return QM_META_MALFORMED;
  } else if (tree != none || layers != none) {
    return QM_META_MALFORMED;
  }
  uint32_t plen = find(r, r.info, "piece length");
  if (!is(r, plen, QM_BENC_INTEGER) || tok(r, plen)->integer <= 0) return QM_META_MALFORMED;
  r.piece_length = static_cast<uint64_t>(tok(r, plen)->integer);

  uint32_t pieces = find(r, r.info, "pieces");
  // Without a version the torrent is taken as v1, so a missing pieces string fails just below.
  // Both flags are set for a hybrid.
  bool v1 = pieces != none || version == none, v2 = version != none;
  if (v1) {
    // Each piece has a 20-byte hash; whether their number is right can only be told after the
    // walk.
    if (!is(r, pieces, QM_BENC_STRING) || tok(r, pieces)->str_length % 20 != 0)
      return QM_META_MALFORMED;
    if (v2 && !pow2_piece(r.piece_length)) return QM_META_MALFORMED;
  } else {
    if (!pow2_piece(r.piece_length)) return QM_META_MALFORMED;
    if (find(r, r.info, "files") != none || find(r, r.info, "length") != none)
      return QM_META_MALFORMED;
  }
  uint32_t priv = find(r, r.info, "private");
  if (priv != none && (!is(r, priv, QM_BENC_INTEGER) || tok(r, priv)->integer < 0 ||
                       tok(r, priv)->integer > 1))
    return QM_META_MALFORMED;

  // A v2-only torrent whose tree is one file is named by that file alone.
  bool name_front = false;
  if (v2 && !v1) {
    const qm_benc_token* t = tok(r, tree);
    // The name is left out only if the tree's first value is a file with no key after it. An empty
    // tree gives true here and is refused by walk_v2.
    name_front = !(t->first_child != none &&
                   tok(r, tok(r, t->first_child)->next_sibling)->next_sibling == none &&
                   tree_file(r, tok(r, t->first_child)->next_sibling));
  }
  totals c2, c1;
  if (v2)
    if (int e = walk_v2(r, name_front, c2, nullptr, nullptr)) return e;
  // A hybrid takes its figures from the v1 list, whose files include the padding entries.
  totals& c = v1 ? c1 : c2;
  if (v1) {
    if (int e = walk_v1(r, c1, nullptr, nullptr)) return e;
    // A partial last piece counts as one: a span of 40000 with 16384-byte pieces gives 2 + 1 = 3.
    c1.pieces = c1.span / r.piece_length + (c1.span % r.piece_length != 0);
    if (c1.pieces != tok(r, pieces)->str_length / 20) return QM_META_MALFORMED;
    // Comparing the totals first settles many mismatches before hybrid_match allocates and walks
    // the tree again.
    if (v2 && (c1.pieces != c2.pieces || c1.total != c2.total || c1.real != c2.real))
      return QM_META_MALFORMED;
  }
  m.piece_length = r.piece_length;
  m.piece_count = c.pieces;
  m.total_length = c.total;
  m.span = c.span;
  m.file_count = c.files;
  m.real_file_count = c.real;
  m.tracker_count = walk_trackers(r, nullptr);

  // The walks refuse empty lists, so neither size is zero and null means out of memory. Zeroed
  // memory matters because the walks leave some fields unset, such as layer. Storing each pointer
  // in m at once lets destroy free it after a later failure.
  m.files = static_cast<qm_meta_file*>(calloc(c.files, sizeof(qm_meta_file)));
  m.paths = static_cast<char*>(malloc(c.path_bytes));
  m.paths_size = c.path_bytes;
  if (m.tracker_count)
    m.trackers = static_cast<qm_meta_tracker*>(calloc(m.tracker_count, sizeof(qm_meta_tracker)));
  if (!m.files || !m.paths || (m.tracker_count && !m.trackers)) return QM_META_NOMEM;

  totals fill;
  int e = v1 ? walk_v1(r, fill, m.files, m.paths) : walk_v2(r, name_front, fill, m.files, m.paths);
  if (e) return e;
  walk_trackers(r, m.trackers);

  // Needs the filled files and must run before attach_layers, which skips files without a root.
  if (v1 && v2)
    if ((e = hybrid_match(r, m, find(r, r.info, "files") != none, c2))) return e;
  if (v2)
    if ((e = attach_layers(r, m))) return e;
  if ((e = check_conflicts(m))) return e;

  const qm_benc_token* it = tok(r, r.info);
  // The hashes cover the encoded bytes as they stand in the input, so keys this reader does not
  // know count too.
  const uint8_t* span = d->input + it->start;
  uint64_t span_len = it->end - it->start;
  if (v1 && !digest(EVP_sha1(), span, span_len, m.info_hash_v1, 20)) return QM_META_DIGEST;
  if (v2) {
    if (!digest(EVP_sha256(), span, span_len, m.info_hash_v2, 32)) return QM_META_DIGEST;
    // A v2-only torrent has no SHA-1 hash, so that field holds the first 20 bytes of the SHA-256
    // one.
    if (!v1) memcpy(m.info_hash_v1, m.info_hash_v2, 20);
  }
  m.parser = d;
  m.info_offset = it->start;
  m.info_len = span_len;
  m.pieces_offset = v1 ? tok(r, pieces)->str_offset : 0;
  m.is_private = priv != none && tok(r, priv)->integer == 1;
  // Bit 1 stands for v1 and bit 2 for v2, so a hybrid gives 3.
  m.meta_version = static_cast<uint8_t>((v1 ? 1 : 0) | (v2 ? 2 : 0));
  return 0;
}

}  // namespace

qm_meta_limits* qm_meta_defaults(qm_meta_limits* l) {
  if (!l) return l;
  *l = qm_meta_limits{4096, 64, 64, 1u << 20, 255, 2048};
  return l;
}

int qm_metainfo_read(qm_metainfo* out, const qm_benc* decoder, qm_meta_limits limits) {
  return qm_metainfo_read_why(out, decoder, limits, nullptr);
}

int qm_metainfo_read_why(qm_metainfo* out, const qm_benc* decoder, qm_meta_limits limits,
                         qm_meta_refusal* why) {
  // Cleared ahead of the argument checks, so a bad argument does not leave an earlier refusal in
  // place.
  if (why) *why = qm_meta_refusal{};
  if (!out) return QM_META_BADARG;
  // The old contents are overwritten, not freed, so a result that still owns arrays must be
  // destroyed before it is reused.
  memset(out, 0, sizeof(*out));
  if (!decoder || decoder->status != QM_BENC_COMPLETE || !limits_ok(limits))
    return QM_META_BADARG;
  reader r{decoder, limits};
  r.why = why;
  int e;
  // The vectors used for matching, layers and sorting throw when memory runs out; this turns that
  // into the same code as a failed malloc.
  try {
    e = read(*out, r);
  } catch (const std::bad_alloc&) {
    e = QM_META_NOMEM;
  }
  if (e) qm_metainfo_destroy(out);
  return e;
}

void qm_metainfo_destroy(qm_metainfo* m) {
  if (!m) return;
  free(m->files);
  free(m->trackers);
  free(m->paths);
  // Zeroing makes a second call harmless, since free accepts null. The decoder noted in parser is
  // not freed here.
  memset(m, 0, sizeof(*m));
}
