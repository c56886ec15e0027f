// Torrents and magnet links made by libtorrent and mktorrent, read by us and compared with
// what libtorrent itself reads from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "common/support.h"
#include "meta_support.h"
#include "torrent/formats/magnet.h"
#include "torrent/formats/merkle.h"

namespace {

// root is "-" for a file without one, and layer stays empty when no layer line names the file.
// Both are hex.
struct ExpectedFile {
  uint64_t size = 0, offset = 0;
  int pad = 0;
  std::string root, path, layer;
};

// One record of expected.txt. v1 or v2 is "-" when the torrent lacks that version.
struct Expected {
  std::string torrent, save, v1, v2, name, magnet;
  uint64_t piece_length = 0, pieces = 0;
  int priv = 0;
  std::vector<std::pair<int, std::string>> trackers;
  std::vector<std::string> magnet_trackers;
  std::vector<ExpectedFile> files;
};

// Each line is a key, a space and the rest. A torrent line starts a record and an end line stores
// it, so a record without its end line is dropped.
std::vector<Expected> load(const std::string& path) {
  std::vector<Expected> all;
  std::ifstream in(path);
  std::string line;
  Expected cur;
  while (std::getline(in, line)) {
    // Without a space, find gives npos and the whole line becomes the key, as for end; rest is
    // then empty.
    std::string key = line.substr(0, line.find(' '));
    std::string rest = line.size() > key.size() ? line.substr(key.size() + 1) : "";
    std::istringstream s(rest);
    // The comma joins both assignments under the if. Resetting cur first keeps trackers and files
    // of the previous record out of this one.
    if (key == "torrent") cur = Expected{}, cur.torrent = rest;
    else if (key == "save") cur.save = rest;
    else if (key == "v1") cur.v1 = rest;
    else if (key == "v2") cur.v2 = rest;
    else if (key == "name") cur.name = rest;
    else if (key == "magnet") cur.magnet = rest;
    else if (key == "piece_length") s >> cur.piece_length;
    else if (key == "pieces") s >> cur.pieces;
    else if (key == "private") s >> cur.priv;
    else if (key == "mtracker") cur.magnet_trackers.push_back(rest);
    else if (key == "tracker") {
      int tier;
      std::string url;
      s >> tier >> url;
      cur.trackers.emplace_back(tier, url);
    } else if (key == "file") {
      ExpectedFile f;
      s >> f.size >> f.offset >> f.pad >> f.root;
      // getline takes the remainder of the line, so paths may contain spaces; std::ws drops the
      // separator before it.
      std::getline(s >> std::ws, f.path);
      cur.files.push_back(f);
    } else if (key == "layer") {
      size_t i;
      // The index refers to files already read in this record. at() throws if a layer line comes
      // before its file.
      s >> i >> cur.files.at(i).layer;
    } else if (key == "end") {
      all.push_back(cur);
    }
  }
  return all;
}

// Schemes our reader keeps. Expected tracker lists are filtered with it before they are compared.
// rfind with position 0 looks only at the start of the URL.
bool usable(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 ||
         url.rfind("udp://", 0) == 0;
}

// The script runs once for the suite and all tests share its result. The directory stays until the
// last test because the payload is read again for the Merkle check.
class InteropTorrentFormats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<qmtest::TempDir>();
    auto r = qmtest::run({"/usr/bin/python3", QM_SOURCE_DIR "/tests/fixtures/make_torrents.py",
                          dir_->path()});
    ASSERT_EQ(r.status, 0) << r.err;
    expected_ = load(*dir_ / "expected.txt");
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::unique_ptr<qmtest::TempDir> dir_;
  static std::vector<Expected> expected_;
};
std::unique_ptr<qmtest::TempDir> InteropTorrentFormats::dir_;
std::vector<Expected> InteropTorrentFormats::expected_;

TEST_F(InteropTorrentFormats, MetainfoMatchesLibtorrent) {
  ASSERT_GE(expected_.size(), 30u);
  int large = 0;  // hybrids of 2,000 and 3,000 files: more tokens and padding than small limits allow
  for (const Expected& e : expected_) {
    SCOPED_TRACE(e.torrent);
    ReadTorrent t(qmtest::read_file(e.torrent));
    ASSERT_EQ(t.decoded, 1);
    ASSERT_EQ(t.result, 0);
    const qm_metainfo& m = t.m;
    bool v1 = e.v1 != "-", v2 = e.v2 != "-";
    // Bit 1 stands for v1 and bit 2 for v2, so a hybrid gives 3.
    EXPECT_EQ(m.meta_version, (v1 ? 1 : 0) | (v2 ? 2 : 0));
    // A v2-only torrent has the first 20 bytes of its v2 hash in the v1 field, and a v1-only one
    // has zeros in the v2 field.
    EXPECT_EQ(to_hex(m.info_hash_v1, 20), v1 ? e.v1 : e.v2.substr(0, 40));
    EXPECT_EQ(to_hex(m.info_hash_v2, 32), v2 ? e.v2 : std::string(64, '0'));
    EXPECT_EQ(m.piece_length, e.piece_length);
    EXPECT_EQ(m.piece_count, e.pieces);
    EXPECT_EQ(m.is_private, e.priv);
    // libtorrent lists the alignment gaps of a v2-only torrent as padding files; a v2 tree
    // has none, so only v1 data brings them.
    std::vector<ExpectedFile> files;
    for (const ExpectedFile& x : e.files)
      if (v1 || !x.pad) files.push_back(x);
    ASSERT_EQ(m.file_count, files.size());
    uint64_t total = 0;
    uint32_t real = 0;
    for (uint32_t i = 0; i < m.file_count; ++i) {
      const qm_meta_file& f = m.files[i];
      const ExpectedFile& x = files[i];
      SCOPED_TRACE(x.path);
      EXPECT_EQ(t.path(i), x.path);
      EXPECT_EQ(f.length, x.size);
      EXPECT_EQ(f.offset, x.offset);
      EXPECT_EQ(f.pad, x.pad);
      EXPECT_EQ(f.pieces_root ? to_hex(f.pieces_root, 32) : "-", x.root);
      EXPECT_EQ(f.layer ? to_hex(f.layer, uint64_t{f.piece_count} * 32) : "", x.layer);
      // Padding files are listed but count neither towards the total length nor as real files.
      if (!x.pad) total += x.size, ++real;
      EXPECT_EQ(f.first_piece, x.offset / e.piece_length);
      // Last piece minus first piece plus one: with 16384-byte pieces, offset 16000 and size 1000
      // end at byte 16999, giving 1 - 0 + 1 = 2. An empty file has no last byte and must have 0
      // pieces.
      EXPECT_EQ(f.piece_count, x.size ? (x.offset + x.size - 1) / e.piece_length -
                                            x.offset / e.piece_length + 1
                                      : 0);
    }
    EXPECT_EQ(m.total_length, total);
    EXPECT_EQ(m.real_file_count, real);
    if (real >= 2000 && m.meta_version == 3) ++large;
    // Within a tier libtorrent may reorder; we keep file order, so compare sorted.
    std::vector<std::pair<int, std::string>> ours, theirs;
    // A tracker with a negative tier is compared only when it is the sole one, and then counts as
    // tier 0.
    for (uint32_t i = 0; i < m.tracker_count; ++i)
      if (m.trackers[i].tier >= 0 || m.tracker_count == 1)
        ours.emplace_back(std::max(0, m.trackers[i].tier), t.url(i));
    for (const auto& tr : e.trackers)
      if (usable(tr.second)) theirs.push_back(tr);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
  }
  EXPECT_EQ(large, 2);
}

TEST_F(InteropTorrentFormats, MagnetLinksMatchLibtorrent) {
  auto m = std::make_unique<qm_magnet>();
  for (const Expected& e : expected_) {
    SCOPED_TRACE(e.magnet);
    ASSERT_EQ(qm_magnet_parse(e.magnet.c_str(), m.get()), 0);
    bool v1 = e.v1 != "-", v2 = e.v2 != "-";
    EXPECT_EQ(m->has_v1, v1);
    EXPECT_EQ(m->has_v2, v2);
    EXPECT_EQ(to_hex(m->info_hash_v1, 20), v1 ? e.v1 : e.v2.substr(0, 40));
    if (v2) { EXPECT_EQ(to_hex(m->info_hash_v2, 32), e.v2); }
    EXPECT_EQ(std::string(m->name), e.name);
    std::vector<std::string> ours(m->trackers, m->trackers + m->tracker_count), theirs;
    for (const auto& u : e.magnet_trackers)
      if (usable(u)) theirs.push_back(u);
    // Unlike the tiers above, these lists are compared unsorted, so the order within the link
    // matters too.
    EXPECT_EQ(ours, theirs);
  }
}

// Our Merkle hashing of the payload gives libtorrent's file roots and piece layers.
TEST_F(InteropTorrentFormats, MerkleHashesMatchLibtorrent) {
  int checked_layers = 0;
  for (const Expected& e : expected_) {
    if (e.v2 == "-") continue;
    SCOPED_TRACE(e.torrent);
    for (const ExpectedFile& f : e.files) {
      if (f.pad || f.root == "-") continue;
      std::string data = qmtest::read_file(e.save + "/" + f.path);
      ASSERT_EQ(data.size(), f.size);
      uint8_t root[32];
      ASSERT_TRUE(qm_merkle_file_root(data.data(), data.size(), root));
      EXPECT_EQ(to_hex(root, 32), f.root);
      // A file that fits in one piece has no layer; its root alone covers it.
      if (f.layer.empty()) {
        EXPECT_LE(f.size, e.piece_length);
        continue;
      }
      std::string layer;
      // Hashes the file piece by piece from its own start. The last piece may be short, but it
      // still gets the full piece length, so its tree is padded to the same height as the others.
      for (uint64_t off = 0; off < data.size(); off += e.piece_length) {
        uint8_t h[32];
        ASSERT_TRUE(qm_merkle_piece_hash(data.data() + off,
                                         std::min<uint64_t>(e.piece_length, data.size() - off),
                                         e.piece_length, h));
        layer.append(reinterpret_cast<char*>(h), 32);
      }
      EXPECT_EQ(to_hex(layer.data(), layer.size()), f.layer);
      uint32_t count = static_cast<uint32_t>(layer.size() / 32);
      auto* bytes = reinterpret_cast<const uint8_t*>(layer.data());
      EXPECT_TRUE(qm_merkle_layer_valid(bytes, count, e.piece_length, root));
      // bytes points into layer, so flipping one bit of the first hash is seen by the second call,
      // which must now fail.
      layer[5] ^= 1;
      EXPECT_FALSE(qm_merkle_layer_valid(bytes, count, e.piece_length, root));
      ++checked_layers;
    }
  }
  // The continues above could skip every file, so this makes sure that real layers were compared.
  EXPECT_GE(checked_layers, 10);
}

}  // namespace
