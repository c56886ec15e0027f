/*
 * Builds torrents in memory and checks what the metainfo reader makes of them. A list of F entries
 * goes through v1_info, v2_info or hybrid_info to give an info dictionary, torrent wraps it into
 * encoded bytes, and code or a ReadTorrent parses those bytes. Tests then compare the result
 * number and, on success, the parsed layout. Here 0 means accepted, 1 malformed, 2 an unknown meta
 * version, 3 a refused path or link, 4 something too large and 7 bad arguments. Dictionary values
 * are encoded before they are stored, so a test can swap one field for a wrong value and keep the
 * rest valid.
 */
#include "torrent/formats/metainfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/support.h"
#include "bencode_writer.h"
#include "meta_support.h"

namespace {

// One file as both formats describe it, so the same list can feed a v1 file list and a v2 tree.
// The length is signed because a test writes -1, and an empty attr leaves the key out altogether.
struct F {
  std::vector<std::string> path;
  int64_t length;
  std::string attr = {};
};

// Derives a 32-byte root from the path instead of hashing content, so a test can work out which
// root a file must carry. {"d", "x"} gives 'd', 'x', then 'r' up to the last byte, which is 2.
// Paths of equal depth with the same initials share a root.
std::string root_for(const std::vector<std::string>& path) {
  std::string r(32, 'r');
  for (size_t i = 0; i < path.size(); ++i) r[i % 32] = path[i].empty() ? '-' : path[i][0];
  // Written after the loop so that the component count wins over a 32nd component's initial.
  r[31] = static_cast<char>(path.size());
  return r;
}

// Rounds up: a span of 56384 with pieces of 16384 gives 4. A piece length of 0 gives 0 rather than
// a division by zero, so that the invalid torrent can still be built.
uint64_t pieces_for(uint64_t span, uint64_t pl) { return pl ? (span + pl - 1) / pl : 0; }

// Encodes a multi-file v1 info dictionary whose "pieces" string has exactly 20 bytes for each
// piece of the summed lengths. Padding entries count towards that sum like other files.
bw::dict_t v1_info(const std::vector<F>& files, uint64_t pl, const std::string& name = "t") {
  std::vector<std::string> list;
  uint64_t span = 0;
  for (const F& f : files) {
    std::vector<std::string> p;
    for (const auto& c : f.path) p.push_back(bw::str(c));
    bw::dict_t e{{"length", bw::num(f.length)}, {"path", bw::list(p)}};
    if (!f.attr.empty()) e["attr"] = bw::str(f.attr);
    list.push_back(bw::dict(e));
    // A length of -1 wraps to the largest 64-bit value; pieces_for then wraps again to 16382 /
    // 16384 = 0, so that case carries an empty "pieces" string.
    span += static_cast<uint64_t>(f.length);
  }
  return {{"files", bw::list(list)},
          {"name", bw::str(name)},
          {"piece length", bw::num(static_cast<int64_t>(pl))},
          {"pieces", bw::str(std::string(pieces_for(span, pl) * 20, 'h'))}};
}

// Encodes one level of a v2 file tree and recurses for the folders. A path ending at this depth
// becomes a leaf, written as a dictionary under an empty key; the others are grouped by their
// component here. Each path must have more than depth components, since path[depth] is read
// unchecked.
std::string tree(const std::vector<F>& files, size_t depth = 0) {
  bw::dict_t d;
  std::map<std::string, std::vector<F>> groups;
  for (const F& f : files) {
    if (f.path.size() == depth + 1) {
      bw::dict_t fd{{"length", bw::num(f.length)}};
      // An empty file has no content to hash, so it gets no root.
      if (f.length) fd["pieces root"] = bw::str(root_for(f.path));
      if (!f.attr.empty()) fd["attr"] = bw::str(f.attr);
      d[f.path[depth]] = bw::dict({{"", bw::dict(fd)}});
    } else {
      groups[f.path[depth]].push_back(f);
    }
  }
  // A folder replaces a file of the same name already stored in d, which is why such a pair cannot
  // be tested through a tree.
  for (const auto& [k, g] : groups) d[k] = tree(g, depth + 1);
  return bw::dict(d);
}

// Has neither "files" nor "pieces"; the presence of either would make it more than a plain v2
// torrent.
bw::dict_t v2_info(const std::vector<F>& files, uint64_t pl, const std::string& name = "t") {
  return {{"file tree", tree(files)},
          {"meta version", bw::num(2)},
          {"name", bw::str(name)},
          {"piece length", bw::num(static_cast<int64_t>(pl))}};
}

// A hybrid whose v1 list pads every file but the last to a piece boundary.
bw::dict_t hybrid_info(const std::vector<F>& files, uint64_t pl, const std::vector<F>& v2files) {
  std::vector<F> v1;
  for (size_t i = 0; i < files.size(); ++i) {
    v1.push_back(files[i]);
    // With 20000 bytes and pieces of 16384 the remainder is 3616, so 12768 bytes of padding
    // follow. A file that ends on a boundary gets none.
    uint64_t rem = static_cast<uint64_t>(files[i].length) % pl;
    if (i + 1 < files.size() && rem)
      v1.push_back(F{{".pad", std::to_string(pl - rem)}, static_cast<int64_t>(pl - rem), "p"});
  }
  bw::dict_t info = v1_info(v1, pl);
  // The tree comes from its own list, so a test can make the two halves disagree.
  info["file tree"] = tree(v2files);
  info["meta version"] = bw::num(2);
  return info;
}

// Extra top-level keys, such as trackers or piece layers, come in through root. It is taken by
// value, and an "info" key already in it is overwritten.
std::string torrent(const bw::dict_t& info, bw::dict_t root = {}) {
  root["info"] = bw::dict(info);
  return bw::dict(root);
}

// Returns the reader's result for one torrent. It also expects the bytes to decode, so a case must
// be valid bencode and be refused for its meaning, not its syntax.
int code(const std::string& bytes, qm_meta_limits l = ReadTorrent::meta_defaults()) {
  ReadTorrent t(bytes, l);
  EXPECT_EQ(t.decoded, 1);
  if (t.result != 0) { EXPECT_EQ(t.m.files, nullptr); }  // a failed read leaves nothing behind
  return t.result;
}

// Tries each component as a lone file, as a file in a folder, as the torrent name and as a folder
// in a v2 tree, because each of these becomes part of a path on disk.
TEST(Metainfo, PathComponents) {
  struct Case {
    std::string component;
    int result;
  };
  // Device names that Windows reserves are refused in any letter case and with any extension,
  // including a superscript digit after "com"; "com0" and "lpt10" are ordinary names. The byte
  // escapes cover UTF-8 that is overlong, cut short, a lone continuation byte, a surrogate or
  // above U+10FFFF. The last two rows sit on either side of the 255-byte limit.
  const std::vector<Case> cases = {
      {"CON.txt", 3}, {"lpt5", 3}, {"aux", 3}, {"com\xC2\xB9", 3}, {"Nul.tar.gz", 3},
      {"clock$", 3}, {"com0", 0}, {"lpt10", 0}, {"console", 0}, {"com\xC2\xB9x", 0},
      {"..", 3}, {".", 3}, {"a.", 3}, {"a ", 3}, {".hidden", 0}, {"", 3},
      {"\xC0\xAF", 3}, {"\x80", 3}, {"\xED\xA0\x80", 3}, {"\xF5\x80\x80\x80", 3},
      {"\xE2\x82", 3}, {"\xF4\x90\x80\x80", 3}, {"caf\xC3\xA9", 0}, {"\xF0\x9F\x98\x80", 0},
      {"a/b", 3}, {"a\\b", 3}, {"a:b", 3}, {"a\x01", 3}, {"a\x7F", 3}, {"what?", 3},
      {std::string(255, 'x'), 0}, {std::string(256, 'x'), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    EXPECT_EQ(code(torrent(v1_info({{{c.component}, 5}}, 16384))), c.result);
    EXPECT_EQ(code(torrent(v1_info({{{"d", c.component}, 5}}, 16384))), c.result);
    EXPECT_EQ(code(torrent(v1_info({{{"f"}, 5}}, 16384, c.component))), c.result);
    // An empty key in a tree marks a file, so there it is a malformed entry instead.
    EXPECT_EQ(code(torrent(v2_info({{{"dir", c.component, "f"}, 5}}, 16384))),
              c.component.empty() ? 1 : c.result);
  }
}

TEST(Metainfo, PathConflicts) {
  struct Case {
    std::vector<std::vector<std::string>> paths;
    int result;
    bool tree = true;  // a tree cannot hold a file and a folder of one name
  };
  // Names that differ only in letter case collide, and a file cannot also serve as a folder, even
  // when the case differs as in "A/x" and "a". The "a.b" rows must pass: '.' sorts just before
  // '/', so "a.b" falls between "a" and "a/b" in byte order without conflicting with either.
  const std::vector<Case> cases = {
      {{{"Readme"}, {"README"}}, 3},
      {{{"a"}, {"a", "b"}}, 3, false},
      {{{"A", "x"}, {"a"}}, 3},
      {{{"a"}, {"a.b"}}, 0},
      {{{"a", "b"}, {"a.b"}, {"a", "c"}}, 0},
      {{{"x", "y", "z"}, {"x", "Y"}}, 3},
  };
  for (const Case& c : cases) {
    std::vector<F> files;
    for (const auto& p : c.paths) files.push_back({p, 3});
    EXPECT_EQ(code(torrent(v1_info(files, 16384))), c.result);
    if (c.tree) { EXPECT_EQ(code(torrent(v2_info(files, 16384))), c.result); }
  }
}

// Padding takes up room in the piece layout but is not content, so the span and the total length
// differ.
TEST(Metainfo, V1LayoutAttributesAndPadding) {
  ReadTorrent t(torrent(v1_info({{{"a"}, 10},
                                 {{".pad", "16374"}, 16374, "p"},
                                 {{"b"}, 40000, "x"},
                                 {{"c"}, 0}},
                                16384)));
  ASSERT_EQ(t.result, 0);
  ASSERT_EQ(t.m.file_count, 4u);
  EXPECT_EQ(t.m.real_file_count, 3u);
  // 10 + 40000 + 0, without the padding.
  EXPECT_EQ(t.m.total_length, 40010u);
  // 10 + 16374 + 40000, which needs four pieces of 16384.
  EXPECT_EQ(t.m.span, 56384u);
  EXPECT_EQ(t.m.piece_count, 4u);
  EXPECT_EQ(t.m.meta_version, 1);
  EXPECT_EQ(t.path(0), "t/a");
  EXPECT_EQ(t.path(1), "t/.pad/16374");
  EXPECT_EQ(t.m.files[1].pad, 1);
  EXPECT_EQ(t.m.files[2].offset, 16384u);
  // The file covers bytes 16384 to 56383, which are pieces 1 to 3.
  EXPECT_EQ(t.m.files[2].first_piece, 1u);
  EXPECT_EQ(t.m.files[2].piece_count, 3u);
  // An empty file at the end sits at the span itself. Its first piece is 56384 / 16384 = 3, and it
  // covers no pieces.
  EXPECT_EQ(t.m.files[3].offset, 56384u);
  EXPECT_EQ(t.m.files[3].piece_count, 0u);
  EXPECT_EQ(t.m.files[3].first_piece, 3u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(t.m.files[i].index, i);

  EXPECT_EQ(code(torrent(v1_info({{{"a"}, 1, "xl"}}, 16384))), 3);  // symlink
  // The single-file form has "length" in place of "files". Marking its only file as padding leaves
  // no real file, and the torrent is malformed.
  bw::dict_t single{{"attr", bw::str("p")}, {"length", bw::num(3)}, {"name", bw::str("s")},
                    {"piece length", bw::num(16384)}, {"pieces", bw::str(std::string(20, 'h'))}};
  EXPECT_EQ(code(torrent(single)), 1);
  single["attr"] = bw::str("x");
  ReadTorrent s(torrent(single));
  ASSERT_EQ(s.result, 0);
  // With a single file the torrent name is the whole path, with no folder before it.
  EXPECT_EQ(s.path(0), "s");
  // Looks up "info" from the root token and then "pieces" inside it, so the expected offset comes
  // from the decoder and not from a fixed number.
  EXPECT_EQ(s.m.pieces_offset, s.d.tokens[qm_benc_dict_find(&s.d, qm_benc_dict_find(&s.d, 0, "info"), "pieces")].str_offset);

  // All files empty: zero pieces.
  ReadTorrent e(torrent(v1_info({{{"a"}, 0}, {{"b"}, 0}}, 16384)));
  EXPECT_EQ(e.result, 0);
  EXPECT_EQ(e.m.piece_count, 0u);
  // Any positive piece length for v1 only.
  EXPECT_EQ(code(torrent(v1_info({{{"a"}, 2500}}, 1000))), 0);
  EXPECT_EQ(code(torrent(v1_info({{{"a"}, 2500}}, 0))), 1);
  // Pieces that do not match the layout.
  bw::dict_t info = v1_info({{{"a"}, 20000}}, 16384);
  // 20000 bytes need two pieces and so 40 bytes of hashes. 20 is one hash short, and 41 is not a
  // multiple of 20.
  info["pieces"] = bw::str(std::string(20, 'h'));
  EXPECT_EQ(code(torrent(info)), 1);
  info["pieces"] = bw::str(std::string(41, 'h'));
  EXPECT_EQ(code(torrent(info)), 1);
  EXPECT_EQ(code(torrent(v1_info({{{"a"}, -1}}, 16384))), 1);
  EXPECT_EQ(code(torrent(v1_info({{{}, 1}}, 16384))), 1);  // empty path list
}

// Starts from valid v1 and v2 dictionaries and changes one thing at a time, so each refusal can be
// traced to that change.
TEST(Metainfo, StructureAndVersions) {
  bw::dict_t v2 = v2_info({{{"a"}, 5}}, 16384);
  // Takes the dictionary by value and returns the changed copy, leaving the base intact for the
  // next case. The value must already be encoded.
  auto with = [](bw::dict_t d, const std::string& k, const std::string& v) {
    d[k] = v;
    return d;
  };
  auto without = [](bw::dict_t d, const std::string& k) {
    d.erase(k);
    return d;
  };
  // A well-formed but unknown version has its own result, 2; a version of the wrong type is merely
  // malformed.
  EXPECT_EQ(code(torrent(with(v2, "meta version", bw::num(3)))), 2);
  EXPECT_EQ(code(torrent(with(v2, "meta version", bw::str("2")))), 1);
  EXPECT_EQ(code(torrent(without(v2, "file tree"))), 1);
  EXPECT_EQ(code(torrent(with(v2, "length", bw::num(5)))), 1);
  // 24576 is not a power of two. 8192 below is one, but is smaller than the 16384 minimum for v2.
  EXPECT_EQ(code(torrent(with(v2, "piece length", bw::num(24576)))), 1);
  EXPECT_EQ(code(torrent(with(v2, "piece length", bw::num(8192)))), 1);
  EXPECT_EQ(code(torrent(v2, {{"piece layers", bw::list({})}})), 1);
  bw::dict_t v1 = v1_info({{{"a"}, 5}}, 16384);
  // Without "meta version" the torrent is read as v1, where neither a file tree nor piece layers
  // may appear.
  EXPECT_EQ(code(torrent(with(v1, "file tree", tree({{{"a"}, 5}})))), 1);
  EXPECT_EQ(code(torrent(v1, {{"piece layers", bw::dict({})}})), 1);
  // A v1 torrent needs exactly one of "files" and "length": here it has neither, and in the next
  // case both.
  EXPECT_EQ(code(torrent(without(v1, "files"))), 1);
  EXPECT_EQ(code(torrent(with(v1, "length", bw::num(5)))), 1);
  EXPECT_EQ(code(torrent(with(v1, "private", bw::num(2)))), 1);
  EXPECT_EQ(code(torrent(with(v1, "private", bw::num(-1)))), 1);
  ReadTorrent p(torrent(with(v1, "private", bw::num(1))));
  EXPECT_EQ(p.m.is_private, 1);
  ReadTorrent np(torrent(v1));
  EXPECT_EQ(np.m.is_private, 0);
  EXPECT_EQ(code(bw::list({})), 1);
  EXPECT_EQ(code(bw::dict({{"info", bw::list({})}})), 1);
  // v2 trees: all files empty, a padding attribute, a missing or short root, a non-dict value.
  EXPECT_EQ(code(torrent(v2_info({{{"a"}, 0}, {{"b"}, 0}}, 16384))), 1);
  EXPECT_EQ(code(torrent(v2_info({{{"a"}, 5, "p"}}, 16384))), 1);
  EXPECT_EQ(code(torrent(v2_info({{{"a"}, 5, "l"}}, 16384))), 3);
  bw::dict_t bad = v2;
  // A file of 5 bytes without its root.
  bad["file tree"] = bw::dict({{"a", bw::dict({{"", bw::dict({{"length", bw::num(5)}})}})}});
  EXPECT_EQ(code(torrent(bad)), 1);
  bad["file tree"] = bw::dict({{"a", bw::num(1)}});
  EXPECT_EQ(code(torrent(bad)), 1);
  // The empty key says "a" is a file while "x" makes it a folder; one entry cannot be both.
  bad["file tree"] = bw::dict({{"a", bw::dict({{"", bw::dict({{"length", bw::num(0)}})},
                                               {"x", bw::dict({})}})}});
  EXPECT_EQ(code(torrent(bad)), 1);
  // Lengths whose total passes 2^63 - 1.
  EXPECT_EQ(code(torrent(v1_info({{{"a"}, INT64_MAX}, {{"b"}, 1}}, 1ll << 62))), 4);
  // The unmodified base is accepted, so the v2 refusals above do not come from a fault in the base
  // itself.
  EXPECT_EQ(code(torrent(v2)), 0);
  EXPECT_EQ(qm_metainfo_read(nullptr, nullptr, ReadTorrent::meta_defaults()), 7);
}

// In a v2 layout each non-empty file starts on a piece boundary without any padding entries, and
// empty files take no room.
TEST(Metainfo, V2LayoutNameAndLayers) {
  std::vector<F> files = {{{"d", "x"}, 40000}, {{"d", "y"}, 0}, {{"e"}, 1}};
  // 40000 bytes make three pieces, so the layer of "d/x" holds three 32-byte hashes.
  std::string layer(3 * 32, 'L');
  std::string t = torrent(v2_info(files, 16384, "top"),
                          {{"piece layers", bw::dict({{root_for({"d", "x"}), bw::str(layer)}})}});
  ReadTorrent r(t);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.m.meta_version, 2);
  ASSERT_EQ(r.m.file_count, 3u);
  EXPECT_EQ(r.path(0), "top/d/x");
  EXPECT_EQ(r.path(1), "top/d/y");
  EXPECT_EQ(r.path(2), "top/e");
  EXPECT_EQ(r.m.files[0].piece_count, 3u);
  // The empty file gets the next free position but does not move it, so "e" starts at the same
  // offset.
  EXPECT_EQ(r.m.files[1].offset, 3u * 16384);
  EXPECT_EQ(r.m.files[1].pieces_root, nullptr);
  EXPECT_EQ(r.m.files[2].offset, 3u * 16384);
  EXPECT_EQ(r.m.files[2].first_piece, 3u);
  // The last file is not rounded up: three full pieces and one byte, hence four pieces.
  EXPECT_EQ(r.m.span, 3u * 16384 + 1);
  EXPECT_EQ(r.m.piece_count, 4u);
  // There is no v1 "pieces" string to point at.
  EXPECT_EQ(r.m.pieces_offset, 0u);
  ASSERT_NE(r.m.files[0].layer, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.m.files[0].layer), 96), layer);
  // A file that fits in one piece has no layer; its root is enough.
  EXPECT_EQ(r.m.files[2].layer, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.m.files[2].pieces_root), 32),
            root_for({"e"}));
  // Without a v1 half, the v1 hash field holds the first 20 bytes of the v2 hash.
  EXPECT_EQ(0, memcmp(r.m.info_hash_v1, r.m.info_hash_v2, 20));

  // A single-file tree is named by its file alone.
  ReadTorrent s(torrent(v2_info({{{"only"}, 9}}, 16384, "top")));
  ASSERT_EQ(s.result, 0);
  EXPECT_EQ(s.path(0), "only");

  // Reads the same files with a single layer entry, so only the key or the value under test
  // varies.
  auto layers = [&](const std::string& key, const std::string& value) {
    return code(torrent(v2_info(files, 16384), {{"piece layers", bw::dict({{key, value}})}}));
  };
  EXPECT_EQ(layers(root_for({"d", "x"}).substr(1), bw::str(layer)), 1);       // 31-byte key
  EXPECT_EQ(layers(root_for({"d", "x"}), bw::str(layer.substr(32))), 1);      // 2 of 3 hashes
  EXPECT_EQ(layers(root_for({"d", "x"}), bw::str(layer + "x")), 1);           // not 32-aligned
  EXPECT_EQ(layers(std::string(32, 'z'), bw::str(layer)), 0);                 // matches no file
  // Files without a layer in the torrent keep a null layer (peers supply it later).
  ReadTorrent n(torrent(v2_info(files, 16384)));
  ASSERT_EQ(n.result, 0);
  EXPECT_EQ(n.m.files[0].layer, nullptr);
}

// Both halves of a hybrid must describe the same files in the same order, with the v1 list padded
// to match the v2 piece boundaries.
TEST(Metainfo, HybridConsistency) {
  // The v1 list becomes a, 12768 bytes of padding, b, 16379 bytes of padding, c. That makes five
  // entries, with c at index 4.
  std::vector<F> files = {{{"a"}, 20000}, {{"b"}, 5}, {{"c"}, 16384}};
  ReadTorrent ok(torrent(hybrid_info(files, 16384, files)));
  ASSERT_EQ(ok.result, 0);
  EXPECT_EQ(ok.m.meta_version, 3);
  EXPECT_EQ(ok.m.file_count, 5u);
  EXPECT_EQ(ok.m.real_file_count, 3u);
  EXPECT_EQ(ok.path(0), "t/a");
  ASSERT_NE(ok.m.files[0].pieces_root, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ok.m.files[4].pieces_root), 32),
            root_for({"c"}));
  EXPECT_EQ(ok.m.files[1].pieces_root, nullptr);  // padding
  // Unlike a v2-only torrent, a hybrid has a real v1 hash that is unrelated to the v2 one.
  EXPECT_NE(0, memcmp(ok.m.info_hash_v1, ok.m.info_hash_v2, 20));

  // Each of these lists departs from files in one file: a length, a name, or a missing last entry.
  std::vector<F> lengths = {{{"a"}, 20000}, {{"b"}, 6}, {{"c"}, 16384}};
  std::vector<F> names = {{{"a"}, 20000}, {{"B"}, 5}, {{"c"}, 16384}};
  std::vector<F> fewer = {{{"a"}, 20000}, {{"b"}, 5}};
  EXPECT_EQ(code(torrent(hybrid_info(files, 16384, lengths))), 1);
  EXPECT_EQ(code(torrent(hybrid_info(files, 16384, names))), 1);
  EXPECT_EQ(code(torrent(hybrid_info(files, 16384, fewer))), 1);
  // v1 order differs from the tree's order.
  std::vector<F> swapped = {{{"b"}, 5}, {{"a"}, 20000}, {{"c"}, 16384}};
  EXPECT_EQ(code(torrent(hybrid_info(swapped, 16384, files))), 1);
  // Without padding the files do not start on piece boundaries.
  bw::dict_t unpadded = v1_info(files, 16384);
  unpadded["file tree"] = tree(files);
  unpadded["meta version"] = bw::num(2);
  EXPECT_EQ(code(torrent(unpadded)), 1);
  // One file needs no padding, and 5 bytes still make one piece at a piece length of 1000. The v1
  // half therefore stays consistent, and the refusal comes from the v2 rule on piece lengths.
  bw::dict_t odd = hybrid_info({{{"a"}, 5}}, 16384, {{{"a"}, 5}});
  odd["piece length"] = bw::num(1000);
  EXPECT_EQ(code(torrent(odd)), 1);
}

// Checks each limit on both sides of its edge: 4096 files, 64 path components and a path size that
// includes the terminating NUL.
TEST(Metainfo, FileLimitsCountRealFiles) {
  auto many = [](int n, bool padded) {
    std::vector<F> files;
    for (int i = 0; i < n; ++i) {
      files.push_back({{qmtest::cat("f", std::to_string(i))}, 1});
      // One byte plus 16383 fills a piece exactly. The last file gets no padding, as in a real
      // layout.
      if (padded && i + 1 < n) files.push_back({{".pad", std::to_string(i)}, 16383, "p"});
    }
    return files;
  };
  EXPECT_EQ(code(torrent(v1_info(many(4096, false), 16384))), 0);
  EXPECT_EQ(code(torrent(v1_info(many(4097, false), 16384))), 4);
  // Padding after every file does not count against the file limit.
  EXPECT_EQ(code(torrent(v1_info(many(4096, true), 16384))), 0);
  EXPECT_EQ(code(torrent(v2_info(many(4097, false), 16384))), 4);

  std::vector<std::string> deep(65, "d");
  EXPECT_EQ(code(torrent(v1_info({{deep, 1}}, 16384))), 4);
  deep.pop_back();
  EXPECT_EQ(code(torrent(v1_info({{deep, 1}}, 16384))), 0);
  qm_meta_limits l = ReadTorrent::meta_defaults();
  l.max_path_bytes = 8;  // "t/abcde" plus NUL
  EXPECT_EQ(code(torrent(v1_info({{{"abcde"}, 1}}, 16384)), l), 0);
  EXPECT_EQ(code(torrent(v1_info({{{"abcdef"}, 1}}, 16384)), l), 4);
  l = ReadTorrent::meta_defaults();
  // A limit of zero is a bad argument rather than a limit that refuses every torrent.
  l.max_files = 0;
  EXPECT_EQ(code(torrent(v1_info({{{"a"}, 1}}, 16384)), l), 7);
}

// A limit that refuses a torrent is named with how many the torrent has (counted to the end,
// not where reading stopped) and the maximum; other refusals name none.
TEST(Metainfo, LimitRefusalsSayWhichAndHowMany) {
  // Puts a hundred files in each folder, so counting a v2 tree to the end has to go down through
  // many folders.
  auto many = [](int n) {
    std::vector<F> files;
    for (int i = 0; i < n; ++i)
      files.push_back(
          {{qmtest::cat("d", std::to_string(i / 100)), qmtest::cat("f", std::to_string(i))}, 1});
    return files;
  };
  // Two real files fit a limit of 2, but three padding entries exceed it, so the refusal must name
  // the padding and not the files.
  std::vector<F> pads = {{{"a"}, 1},          {{".pad", "1"}, 16383, "p"}, {{"b"}, 1},
                         {{".pad", "2"}, 16383, "p"}, {{".pad", "3"}, 1, "p"}};
  qm_meta_limits three = ReadTorrent::meta_defaults();
  three.max_files = 2;
  qm_meta_limits eight = ReadTorrent::meta_defaults();
  eight.max_path_bytes = 8;
  std::vector<std::string> deep(70, "d");
  struct Case {
    const char* what;
    std::string bytes;
    qm_meta_limits limits;
    int result;
    // Left empty for a refusal that is not about a limit; the limit, count and maximum must then
    // keep their default values.
    qm_meta_refusal why;
  } cases[] = {
      {"v1 of 10,003 files", torrent(v1_info(many(10003), 16384)), ReadTorrent::meta_defaults(), 4,
       {QM_META_LIMIT_FILES, 10003, 4096}},
      {"v2 of 5,000 files", torrent(v2_info(many(5000), 16384)), ReadTorrent::meta_defaults(), 4,
       {QM_META_LIMIT_FILES, 5000, 4096}},
      {"hybrid of 4,097 files", torrent(hybrid_info(many(4097), 16384, many(4097))),
       ReadTorrent::meta_defaults(), 4, {QM_META_LIMIT_FILES, 4097, 4096}},
      {"more padding than files", torrent(v1_info(pads, 16384)), three, 4,
       {QM_META_LIMIT_PADDING_FILES, 3, 2}},
      {"70 components", torrent(v1_info({{deep, 1}}, 16384)), ReadTorrent::meta_defaults(), 4,
       {QM_META_LIMIT_PATH_DEPTH, 70, 64}},
      {"path bytes", torrent(v1_info({{{"abcdef"}, 1}}, 16384)), eight, 4,
       {QM_META_LIMIT_PATH_BYTES, 9, 8}},
      {"malformed", torrent(v2_info({{{"a"}, 5, "p"}}, 16384)), ReadTorrent::meta_defaults(), 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadTorrent t(c.bytes, c.limits);
    EXPECT_EQ(t.result, c.result);
    EXPECT_EQ(t.why.limit, c.why.limit);
    EXPECT_EQ(t.why.count, c.why.count);
    EXPECT_EQ(t.why.maximum, c.why.maximum);
  }
}

// A tracker that cannot be used is dropped without failing the torrent, and the usable ones keep
// their order.
TEST(Metainfo, TrackersSkipUnusableAndKeepFirst) {
  bw::dict_t info = v1_info({{{"a"}, 1}}, 16384);
  // Only the first and last survive. The others have an unsupported scheme, an upper-case scheme
  // and no host.
  std::vector<std::string> tier0 = {bw::str("udp://h:1"), bw::str("wss://h/ws"),
                                    bw::str("HTTP://h/a"), bw::str("udp://"), bw::str("udp://x")};
  // The number and the URL with a space are dropped. This list is the third in "announce-list", so
  // its tier is 2 even though the empty list before it adds no trackers.
  std::vector<std::string> tier2 = {bw::str("https://h/a"), bw::num(5), bw::str("http://h/a b")};
  ReadTorrent t(torrent(info, {{"announce", bw::str("http://h/")},
                               {"announce-list", bw::list({bw::list(tier0), bw::list({}),
                                                           bw::list(tier2), bw::str("x")})}}));
  ASSERT_EQ(t.result, 0);
  ASSERT_EQ(t.m.tracker_count, 4u);
  EXPECT_EQ(t.url(0), "http://h/");
  // "announce" comes first and is marked with tier -1, as it belongs to no tier.
  EXPECT_EQ(t.m.trackers[0].tier, -1);
  EXPECT_EQ(t.url(1), "udp://h:1");
  EXPECT_EQ(t.m.trackers[1].tier, 0);
  EXPECT_EQ(t.url(2), "udp://x");
  EXPECT_EQ(t.m.trackers[2].tier, 0);
  EXPECT_EQ(t.url(3), "https://h/a");
  EXPECT_EQ(t.m.trackers[3].tier, 2);

  // Neither key gives a usable tracker, and "announce-list" even has the wrong type, yet the
  // torrent itself stays readable.
  ReadTorrent bad(torrent(info, {{"announce", bw::str("wss://h/")}, {"announce-list", bw::num(1)}}));
  EXPECT_EQ(bad.result, 0);
  EXPECT_EQ(bad.m.tracker_count, 0u);
  EXPECT_EQ(bad.m.trackers, nullptr);

  std::vector<std::string> urls;
  // Six more than the 64 that are kept; the ones at the end are dropped.
  for (int i = 0; i < 70; ++i) urls.push_back(bw::str("http://t" + std::to_string(i) + "/"));
  ReadTorrent many(torrent(info, {{"announce-list", bw::list({bw::list(urls)})}}));
  ASSERT_EQ(many.result, 0);
  ASSERT_EQ(many.m.tracker_count, 64u);
  EXPECT_EQ(many.url(63), "http://t63/");
}

}  // namespace
