// Piece store over torrents made by libtorrent (v1, v2, hybrid) and mktorrent from data in a
// temporary folder: adoption and recheck of the source data, a full copy into a fresh folder,
// v2 piece hashes arriving later, and reads across unaligned file boundaries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/support.h"
#include "meta_support.h"
#include "torrent/formats/merkle.h"
#include "torrent/store/store.h"

namespace fs = std::filesystem;

namespace {

// Run as `python3 -c` with six arguments. A variant edits the dictionary only after the hashes are
// made: nolayers drops the v2 piece layers, badlayer flips one bit in the layer of the lowest key,
// and badv1 flips one bit in the SHA-1 of piece 0. Another value, such as "-", leaves the torrent
// as generated.
const char* kMake = R"(
import sys, os, libtorrent as lt
root, name, mode, piece, out, variant = sys.argv[1:7]
fs = lt.file_storage()
lt.add_files(fs, os.path.join(root, name))
flags = {'v1': lt.create_torrent.v1_only, 'v2': lt.create_torrent.v2_only, 'hybrid': 0}[mode]
t = lt.create_torrent(fs, int(piece), flags=flags)
lt.set_piece_hashes(t, root)
e = t.generate()
if variant == 'nolayers':
    del e[b'piece layers']
if variant == 'badlayer':
    k = sorted(e[b'piece layers'])[0]
    v = bytearray(e[b'piece layers'][k]); v[0] ^= 1
    e[b'piece layers'][k] = bytes(v)
if variant == 'badv1':
    p = bytearray(e[b'info'][b'pieces']); p[0] ^= 1
    e[b'info'][b'pieces'] = bytes(p)
open(out, 'wb').write(lt.bencode(e))
)";

// Repeatable pseudo-random data from a 32-bit xorshift, keeping the low byte of each state. A
// state of zero would stay zero for good; the large starting constant keeps the small seeds used
// here away from it.
std::string bytes(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + uint32_t(seed) * 7919u;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x);
  }
  return s;
}

// lstat does not follow links, so a dangling symbolic link counts as existing. A failure of any
// kind reads as absent.
bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Ties the close to the scope, so a test that leaves early through an ASSERT still releases the
// store. The tests declare the torrent before the store, so the metainfo outlives it.
struct Store {
  qm_tstore s{};
  int rc = -1;
  Store(const std::string& dir, const qm_metainfo& m, bool use_existing) {
    rc = qm_tstore_open(&s, dir.c_str(), &m, use_existing);
  }
  ~Store() { qm_tstore_close(&s); }
};

// Keeps the source data in src_ and the generated torrents in work_, so a torrent file never lands
// beside the data it describes.
class InteropStore : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(qmtest::run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0,
               "python3-libtorrent");
    // Sizes around block and piece boundaries, an empty file, nested folders.
    const std::vector<std::pair<std::string, size_t>> files = {
        {"a.bin", 40000}, {"b", 1},          {"empty", 0},         {"sub/c", 100000},
        {"sub/deep/d", 16384}, {"e", 16385}, {"f", 65536 * 2 + 3}};
    int seed = 1;
    // Each file gets its own seed, so bytes taken from the wrong file would not compare equal.
    for (auto& [path, size] : files) {
      fs::create_directories(fs::path(src_ / ("data/" + path)).parent_path());
      qmtest::write_file(src_ / ("data/" + path), bytes(size, seed++));
    }
  }

  // Bytes of a torrent made by libtorrent over the source data.
  std::string make(const std::string& mode, uint64_t piece, const std::string& variant = "-") {
    // The name carries mode, piece size and variant, so a test that makes two torrents does not
    // overwrite the first.
    std::string out = work_ / (mode + std::to_string(piece) + variant + ".torrent");
    auto r = qmtest::run({"/usr/bin/python3", "-c", kMake, src_.path(), "data", mode,
                          std::to_string(piece), out, variant});
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // stand in a function that returns a string.
    EXPECT_EQ(r.status, 0) << r.err;
    return qmtest::read_file(out);
  }

  qmtest::TempDir src_, work_;
};

}  // namespace

TEST_F(InteropStore, AdoptsTheSourceDataAndRechecksEveryPiece) {
  struct Case {
    std::string mode;
    uint64_t piece;
  } cases[] = {{"v1", 16384}, {"v1", 65536}, {"v2", 16384}, {"v2", 32768},
               {"hybrid", 16384}, {"hybrid", 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.piece));
    ReadTorrent t(make(c.mode, c.piece));
    ASSERT_EQ(t.result, 0);
    // The store opens on the parent of "data", since the paths in the torrent already begin with
    // the torrent's name.
    Store st(src_.path(), t.m, true);
    ASSERT_EQ(st.rc, 0);
    EXPECT_EQ(qm_tstore_recheck(&st.s, nullptr), t.m.piece_count);
    EXPECT_EQ(st.s.verified_count, t.m.piece_count);
    for (uint32_t p = 0; p < t.m.piece_count; ++p) EXPECT_TRUE(qm_tstore_has(&st.s, p)) << p;
    // Hybrid torrents carry pad entries to align files to pieces. Neither the torrent's folder nor
    // the destination itself may gain a folder for them.
    EXPECT_FALSE(exists(src_ / "data/.pad"));
    EXPECT_FALSE(exists(src_ / ".pad"));
  }
}

TEST_F(InteropStore, CopiesEveryPieceIntoAFreshFolder) {
  for (std::string mode : {"v1", "v2", "hybrid"}) {
    SCOPED_TRACE(mode);
    ReadTorrent t(make(mode, 32768));
    ASSERT_EQ(t.result, 0);
    qmtest::TempDir dst;
    Store from(src_.path(), t.m, true), to(dst.path(), t.m, false);
    ASSERT_EQ(from.rc, 0);
    ASSERT_EQ(to.rc, 0);
    std::vector<char> buf(32768);
    for (uint32_t p = 0; p < t.m.piece_count; ++p) {
      uint32_t size = uint32_t(qm_tstore_piece_size(&to.s, p));
      // Guards the halving below. A piece of one byte, as file "b" forms in v2, gives half = 0:
      // the first write carries the byte, and the second is an empty write that must still
      // succeed.
      ASSERT_GT(size, 0u);
      ASSERT_EQ(qm_tstore_read(&from.s, p, 0, buf.data(), size), 0);
      // Two writes that meet inside the piece, as blocks from peers would.
      uint32_t half = size / 2;
      ASSERT_EQ(qm_tstore_write(&to.s, p, half, buf.data() + half, size - half), 0);
      ASSERT_EQ(qm_tstore_write(&to.s, p, 0, buf.data(), half), 0);
      EXPECT_TRUE(qm_tstore_verify(&to.s, p)) << p;
    }
    EXPECT_EQ(to.s.verified_count, t.m.piece_count);
    EXPECT_EQ(qm_tstore_sync(&to.s), 0);
    for (uint32_t i = 0; i < t.m.file_count; ++i) {
      // Pad entries have no file on disk to compare.
      if (t.m.files[i].pad) continue;
      std::string path = t.path(i);
      EXPECT_EQ(qmtest::read_file(dst / path), qmtest::read_file(src_ / path)) << path;
      EXPECT_EQ(fs::file_size(dst / path), t.m.files[i].length) << path;
    }
    EXPECT_FALSE(exists(dst / "data/.pad"));
  }
}

TEST_F(InteropStore, V2HashesArriveFromPeers) {
  // Both torrents describe the same data, and dropping the layers leaves the info dictionary
  // alone, so file index i means the same file in each. The full one supplies the hashes that the
  // bare one lacks.
  ReadTorrent full(make("v2", 16384));
  ReadTorrent bare(make("v2", 16384, "nolayers"));
  ASSERT_EQ(full.result, 0);
  ASSERT_EQ(bare.result, 0);
  Store st(src_.path(), bare.m, true);
  ASSERT_EQ(st.rc, 0);

  for (uint32_t i = 0; i < bare.m.file_count; ++i) {
    const qm_meta_file& f = bare.m.files[i];
    SCOPED_TRACE(bare.path(i));
    // An empty file has no pieces, so a last piece computed for it would be meaningless.
    if (f.length == 0) continue;
    uint32_t last = f.first_piece + f.piece_count - 1;
    // The last piece of a file ends with the file; nothing lies past it.
    uint64_t tail = f.length - uint64_t(f.piece_count - 1) * 16384;
    // For a.bin, 40000 bytes make 3 pieces and the tail is 40000 - 2 * 16384 = 7232; for e, 16385
    // bytes make 2 pieces and the tail is 1.
    EXPECT_EQ(qm_tstore_piece_size(&st.s, last), tail);
    char byte;
    EXPECT_EQ(qm_tstore_read(&st.s, last, uint32_t(tail), &byte, 1), 1);
    if (f.piece_count == 1) {
      // A one-piece file is its own root: verifiable at once.
      EXPECT_TRUE(qm_tstore_piece_hash_known(&st.s, f.first_piece));
      EXPECT_TRUE(qm_tstore_verify(&st.s, f.first_piece));
      continue;
    }
    // The data on disk is already right, but without a hash to compare with, the piece must not
    // count as verified.
    EXPECT_FALSE(qm_tstore_piece_hash_known(&st.s, f.first_piece));
    EXPECT_FALSE(qm_tstore_verify(&st.s, f.first_piece));
    const unsigned char* layer;
    int32_t count;
    EXPECT_FALSE(qm_tstore_get_piece_layer(&st.s, i, &layer, &count));

    // Hashes as a peer would send them: the whole layer, padded to a power of two.
    const qm_meta_file& ff = full.m.files[i];
    ASSERT_NE(ff.layer, nullptr);
    // Rounded up to a power of two: 3 pieces of a.bin give 4, 7 of sub/c give 8, and 9 of f give
    // 16.
    uint32_t len = uint32_t(qm_merkle_log2_ceil(f.piece_count).power);
    std::vector<uint8_t> answer(size_t(len) * 32);
    uint64_t n = qm_merkle_hashes_build(ff.layer, ff.piece_count, 16384, 0, len, 0,
                                        answer.data(), len);
    ASSERT_EQ(n, len);
    std::vector<uint8_t> forged = answer;
    // Byte 5 lies in the first 32-byte hash. The refused answer must leave no hash behind, and
    // must not keep the genuine one from being accepted next.
    forged[5] ^= 1;
    EXPECT_FALSE(qm_tstore_add_piece_hashes(&st.s, i, 0, len, 0, forged.data(), n));
    EXPECT_FALSE(qm_tstore_piece_hash_known(&st.s, f.first_piece));
    ASSERT_TRUE(qm_tstore_add_piece_hashes(&st.s, i, 0, len, 0, answer.data(), n));
    for (uint32_t p = f.first_piece; p <= last; ++p) EXPECT_TRUE(qm_tstore_verify(&st.s, p)) << p;
    ASSERT_TRUE(qm_tstore_get_piece_layer(&st.s, i, &layer, &count));
    // The padding is not kept as part of the layer: a.bin was sent 4 hashes but reports 3.
    EXPECT_EQ(count, int32_t(f.piece_count));
    EXPECT_EQ(memcmp(layer, ff.layer, size_t(count) * 32), 0);
  }
  // Pieces verified in either branch add up: 3 + 1 + 7 + 1 + 2 + 9 = 23 over the six files with
  // data.
  EXPECT_EQ(st.s.verified_count, bare.m.piece_count);
}

// A hybrid is checked by its v1 hashes: the first piece, whose bytes still match its v2
// hashes, fails once its v1 hash disagrees; every other piece matches.
TEST_F(InteropStore, HybridPieceWhoseV1HashDisagreesFails) {
  // Parsing still succeeds, because the altered hash is well formed; only comparing it with the
  // data shows the difference.
  ReadTorrent t(make("hybrid", 16384, "badv1"));
  ASSERT_EQ(t.result, 0);
  Store st(src_.path(), t.m, true);
  ASSERT_EQ(st.rc, 0);
  EXPECT_EQ(qm_tstore_recheck(&st.s, nullptr), t.m.piece_count - 1);
  EXPECT_FALSE(qm_tstore_has(&st.s, 0));
}

// The parser accepts the altered layer, so the refusal comes from opening the store. The
// destination starts empty, which makes any file or folder left by the failed open visible.
TEST_F(InteropStore, LayerThatDoesNotMatchItsRootIsRefused) {
  ReadTorrent t(make("v2", 16384, "badlayer"));
  ASSERT_EQ(t.result, 0);
  qmtest::TempDir dst;
  Store st(dst.path(), t.m, false);
  EXPECT_EQ(st.rc, 6);
  EXPECT_TRUE(fs::is_empty(dst.path()));
}

TEST_F(InteropStore, MktorrentPiecesReadAcrossUnalignedFiles) {
  QM_REQUIRE(!qmtest::which("mktorrent").empty(), "mktorrent");
  qmtest::TempDir dir;
  const std::vector<std::pair<std::string, size_t>> files = {
      {"m/1", 1}, {"m/2", 32767}, {"m/3", 32769}, {"m/4/x", 50000}, {"m/5", 7}, {"m/6", 70001}};
  int seed = 50;
  for (auto& [path, size] : files) {
    fs::create_directories(fs::path(dir / path).parent_path());
    qmtest::write_file(dir / path, bytes(size, seed++));
  }
  std::string out = dir / "m.torrent";
  // The piece length is given as a power of two: 2^15 = 32768, confirmed below once the torrent is
  // read.
  auto r = qmtest::run({"mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/announce", "-o", out,
                        dir / "m"});
  ASSERT_EQ(r.status, 0) << r.err;
  ReadTorrent t(qmtest::read_file(out));
  ASSERT_EQ(t.result, 0);
  ASSERT_EQ(t.m.piece_length, 32768u);
  std::string all;
  // Joined in the torrent's own file order, not the order of the list above, so offsets into it
  // match piece offsets.
  for (uint32_t i = 0; i < t.m.file_count; ++i) all += qmtest::read_file(dir / t.path(i));

  Store st(dir.path(), t.m, true);
  ASSERT_EQ(st.rc, 0);
  EXPECT_EQ(qm_tstore_recheck(&st.s, nullptr), t.m.piece_count);
  // Odd-sized reads at odd offsets, each one crossing whatever boundaries it meets.
  for (uint32_t p = 0; p < t.m.piece_count; ++p) {
    uint64_t size = qm_tstore_piece_size(&st.s, p);
    // A full piece is read at 0, 9999, 19998 and 29997, the last read being 32768 - 29997 = 2771
    // bytes. The files total 185545 bytes, so the sixth and final piece holds 21705 and ends with
    // a read of 1707.
    for (uint64_t off = 0; off < size; off += 9999) {
      uint32_t n = uint32_t(std::min<uint64_t>(9999, size - off));
      std::string got(n, '\0');
      ASSERT_EQ(qm_tstore_read(&st.s, p, uint32_t(off), got.data(), n), 0);
      ASSERT_EQ(got, all.substr(p * 32768 + off, n)) << p << " " << off;
    }
  }
}
