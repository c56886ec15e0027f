// Piece store over small hand-made v1 torrents: safe creation and adoption of files, clean-up
// after a failed open, block I/O across files and padding, verification, recheck and sync.
#include "torrent/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/owner_steps.h"
#include "common/support.h"
#include "common/torrent_peers.h"
#include "flush_record.h"
#include "meta_support.h"
#include "v1_torrent.h"

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Writes every piece of the torrent from `files`' data and verifies it.
void fill(qm_tstore& s, const std::vector<FileSpec>& files, uint64_t piece) {
  std::string all;
  for (const auto& f : files) all += f.data;
  for (uint32_t p = 0; p < s.piece_count; ++p) {
    std::string chunk = all.substr(p * piece, piece);
    ASSERT_EQ(qm_tstore_write(&s, p, 0, chunk.data(), uint32_t(chunk.size())), 0) << p;
    ASSERT_TRUE(qm_tstore_verify(&s, p)) << p;
  }
}

struct Store {
  qm_tstore s{};
  int rc = -1;
  qm_tstore_refusal refusal;
  Store(const std::string& dir, const qm_metainfo& m, bool use_existing) {
    rc = qm_tstore_open_bounded(&s, dir.c_str(), &m, use_existing, 0, &refusal);
  }
  ~Store() { qm_tstore_close(&s); }
};

const uint64_t kPiece = 16384;

std::vector<FileSpec> sample() {
  return {{"a/one", bytes(20000, 1)}, {"a/deep/two", bytes(1, 2)}, {"three", bytes(30000, 3)}};
}

}  // namespace

TEST(Store, CreatesFilesAndRoundTripsPieces) {
  qmtest::TempDir dir;
  auto files = sample();
  ReadTorrent t(make_v1("t", files, kPiece));
  ASSERT_EQ(t.result, 0);
  Store st(dir.path(), t.m, false);
  ASSERT_EQ(st.rc, 0);
  EXPECT_EQ(qmtest::read_file(dir / "t/a/one"), "");  // created empty
  EXPECT_EQ(st.s.piece_count, 4u);
  EXPECT_EQ(qm_tstore_piece_size(&st.s, 3), 50001 - 3 * kPiece);
  EXPECT_EQ(qm_tstore_piece_size(&st.s, 4), 0u);
  EXPECT_EQ(qm_tstore_piece_file(&st.s, 1), 0u);  // byte 16384 lies in a/one
  EXPECT_EQ(qm_tstore_piece_file(&st.s, 2), 2u);  // byte 32768 lies in three
  EXPECT_EQ(qm_tstore_piece_file(&st.s, 4), 0xFFFFFFFFu);

  // A fresh file reads as zeros.
  std::string buf(kPiece, 'x');
  ASSERT_EQ(qm_tstore_read(&st.s, 0, 0, buf.data(), uint32_t(buf.size())), 0);
  EXPECT_EQ(buf, std::string(kPiece, '\0'));
  EXPECT_FALSE(qm_tstore_verify(&st.s, 0));
  EXPECT_EQ(st.s.verified_count, 0u);

  // Ranges outside the piece are refused.
  EXPECT_EQ(qm_tstore_write(&st.s, 3, 0, buf.data(), uint32_t(50001 - 3 * kPiece + 1)), 1);
  EXPECT_EQ(qm_tstore_read(&st.s, 0, 1, buf.data(), uint32_t(kPiece)), 1);
  EXPECT_EQ(qm_tstore_read(&st.s, 4, 0, buf.data(), 1), 1);

  fill(st.s, files, kPiece);
  EXPECT_EQ(st.s.verified_count, 4u);
  EXPECT_TRUE(qm_tstore_verify(&st.s, 1));  // again: still counted once
  EXPECT_EQ(st.s.verified_count, 4u);
  EXPECT_TRUE(qm_tstore_has(&st.s, 3));
  EXPECT_FALSE(qm_tstore_has(&st.s, 4));

  // Piece 1 spans a/one, a/deep/two and three; read it back across both boundaries.
  std::string all = files[0].data + files[1].data + files[2].data;
  std::string mid(5000, '\0');
  ASSERT_EQ(qm_tstore_read(&st.s, 1, 20000 - 16384 - 2000, mid.data(), 5000), 0);
  EXPECT_EQ(mid, all.substr(20000 - 2000, 5000));

  EXPECT_EQ(qm_tstore_sync(&st.s), 0);
  for (const auto& f : files) EXPECT_EQ(qmtest::read_file(dir / ("t/" + f.path)), f.data) << f.path;

  // Damaged data fails verification and leaves the bitfield alone.
  qmtest::write_file(dir / "t/three", std::string(30000, 'z'));
  qm_tstore_close(&st.s);
  qm_tstore_close(&st.s);  // harmless twice
  EXPECT_EQ(st.s.dir_fd, -1);
  Store again(dir.path(), t.m, true);
  ASSERT_EQ(again.rc, 0);
  EXPECT_EQ(qm_tstore_recheck(&again.s, nullptr), 1u);  // only piece 0 lies wholly in good data
  EXPECT_TRUE(qm_tstore_has(&again.s, 0));
  EXPECT_FALSE(qm_tstore_has(&again.s, 2));
}

TEST(Store, PaddingIsNeverStoredAndReadsAsZeros) {
  qmtest::TempDir dir;
  std::vector<FileSpec> files = {{"a", bytes(1000, 4)},
                                 {".pad/15384", std::string(15384, '\0'), true},
                                 {"b", bytes(16384, 5)}};
  ReadTorrent t(make_v1("t", files, kPiece));
  ASSERT_EQ(t.result, 0);
  Store st(dir.path(), t.m, false);
  ASSERT_EQ(st.rc, 0);
  EXPECT_FALSE(exists(dir / "t/.pad"));
  EXPECT_EQ(st.s.files[1].fd, -1);

  std::string piece0 = files[0].data + std::string(15384, 'J');  // junk in the padding
  ASSERT_EQ(qm_tstore_write(&st.s, 0, 0, piece0.data(), uint32_t(piece0.size())), 0);
  std::string back(kPiece, 'x');
  ASSERT_EQ(qm_tstore_read(&st.s, 0, 0, back.data(), uint32_t(back.size())), 0);
  EXPECT_EQ(back, files[0].data + std::string(15384, '\0'));
  EXPECT_TRUE(qm_tstore_verify(&st.s, 0));
  EXPECT_EQ(qmtest::read_file(dir / "t/a"), files[0].data);
  EXPECT_FALSE(exists(dir / "t/.pad"));
}

TEST(Store, SyncExtendsFilesThatGotNoData) {
  qmtest::TempDir dir;
  auto files = sample();
  ReadTorrent t(make_v1("t", files, kPiece));
  Store st(dir.path(), t.m, false);
  ASSERT_EQ(st.rc, 0);
  EXPECT_EQ(qm_tstore_sync(&st.s), 0);
  for (const auto& f : files) EXPECT_EQ(fs::file_size(dir / ("t/" + f.path)), f.data.size());
}

// A piece whose check matches has the writeback of its bytes started, file by file (a piece
// spanning two files, one ending in padding): never the padding, and nothing of a piece that
// does not match, until it does.
TEST(Store, AMatchedPieceStartsItsWritebackAFailedOneDoesNot) {
  qmtest::TempDir dir;
  std::vector<FileSpec> files = {{"a", bytes(1000, 6)},
                                 {".pad/15384", std::string(15384, '\0'), true},
                                 {"b", bytes(20000, 7)},
                                 {"c", bytes(20000, 8)}};
  ReadTorrent t(make_v1("t", files, kPiece));
  ASSERT_EQ(t.result, 0);
  Store st(dir.path(), t.m, false);
  ASSERT_EQ(st.rc, 0);
  ASSERT_EQ(st.s.piece_count, 4u);
  std::string all;
  for (const auto& f : files) all += f.data;
  FlushRecord rec;
  for (uint32_t p = 0; p < 4; ++p) {
    std::string piece = all.substr(p * kPiece, kPiece);
    if (p == 2) piece[100] ^= 1;
    ASSERT_EQ(qm_tstore_write(&st.s, p, 0, piece.data(), uint32_t(piece.size())), 0);
    EXPECT_EQ(qm_tstore_check_now(&st.s, p), p == 2 ? QM_TSTORE_MISMATCH : QM_TSTORE_MATCH) << p;
  }
  const auto a = FlushRecord::of(dir / "t/a"), b = FlushRecord::of(dir / "t/b"),
             c = FlushRecord::of(dir / "t/c");
  using R = FlushRecord::range;
  EXPECT_EQ(rec.started(), (std::vector<R>{{a, 0, 1000}, {b, 0, 16384}, {c, 12768, 7232}}));
  rec.clear();
  const std::string good = all.substr(2 * kPiece, kPiece);
  ASSERT_EQ(qm_tstore_write(&st.s, 2, 0, good.data(), uint32_t(good.size())), 0);
  EXPECT_EQ(qm_tstore_check_now(&st.s, 2), QM_TSTORE_MATCH);
  EXPECT_EQ(rec.started(), (std::vector<R>{{b, 16384, 3616}, {c, 0, 12768}}));
  EXPECT_TRUE(rec.flushed().empty());
}

TEST(Store, RecheckStopsOnTheCancelByte) {
  qmtest::TempDir dir;
  auto files = sample();
  fs::create_directories(dir / "t/a/deep");
  for (const auto& f : files) qmtest::write_file(dir / ("t/" + f.path), f.data);
  ReadTorrent t(make_v1("t", files, kPiece));
  {
    Store st(dir.path(), t.m, true);
    ASSERT_EQ(st.rc, 0);
    volatile uint8_t cancel = 1;
    EXPECT_EQ(qm_tstore_recheck(&st.s, &cancel), 0u);
    EXPECT_EQ(st.s.verified_count, 0u);
    cancel = 0;
    EXPECT_EQ(qm_tstore_recheck(&st.s, &cancel), 4u);
    EXPECT_EQ(qm_tstore_recheck(&st.s, &cancel), 0u);  // nothing new
  }
}

// Each refusal names the file (its index) and says why, for the run to tell its caller.
TEST(Store, UnsafeOrCollidingNamesAreRefused) {
  constexpr const char* kFolderWhy =
      "a symbolic link or a file stands where a folder of its path should be";
  struct Case {
    const char* what;
    std::function<void(const qmtest::TempDir&)> prepare;
    bool use_existing;
    int rc;
    uint32_t file;
    const char* why;
  } cases[] = {
      {"existing file without use_existing",
       [](auto& d) { qmtest::write_file(d / "t/three", "abc"); }, false, 3, 2,
       "already there (a run adopts existing files only when asked to)"},
      {"shorter existing file is adopted",
       [](auto& d) { qmtest::write_file(d / "t/three", "abc"); }, true, 0, 0xFFFFFFFFu, ""},
      {"longer existing file",
       [](auto& d) { qmtest::write_file(d / "t/three", std::string(30001, 'x')); }, true, 3, 2,
       "longer than the torrent's file (30000 bytes)"},
      {"directory in place of a file",
       [](auto& d) { fs::create_directory(d / "t/three"); }, true, 3, 2, "a folder"},
      {"file with a second hard link",
       [](auto& d) {
         qmtest::write_file(d / "t/three", "abc");
         fs::create_hard_link(d / "t/three", d / "elsewhere");
       },
       true, 3, 2, "a file with 2 names (a hard link), which another name could stand for"},
      {"FIFO", [](auto& d) { mkfifo((d / "t/three").c_str(), 0644); }, true, 3, 2,
       "not a regular file"},
      {"symbolic link as file name",
       [](auto& d) {
         qmtest::write_file(d / "outside", "keep");
         fs::create_symlink(d / "outside", d / "t/three");
       },
       true, 3, 2, "a symbolic link, which is never followed"},
      {"symbolic link as file name, exclusive",
       [](auto& d) { fs::create_symlink(d / "outside", d / "t/three"); }, false, 3, 2,
       "already there (a run adopts existing files only when asked to)"},
      {"symbolic link as folder",
       [](auto& d) {
         fs::create_directory(d / "real");
         fs::create_directory_symlink(d / "real", d / "t/a");
       },
       true, 3, 0, kFolderWhy},
      {"file in place of a folder", [](auto& d) { qmtest::write_file(d / "t/a", ""); }, true, 3,
       0, kFolderWhy},
  };
  auto files = sample();
  ReadTorrent t(make_v1("t", files, kPiece));
  ASSERT_EQ(t.result, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qmtest::TempDir dir;
    fs::create_directory(dir / "t");
    c.prepare(dir);
    Store st(dir.path(), t.m, c.use_existing);
    EXPECT_EQ(st.rc, c.rc);
    EXPECT_EQ(st.refusal.file, c.file);
    EXPECT_EQ(st.refusal.why, c.why);
    if (c.rc != 0) {
      EXPECT_EQ(st.s.dir_fd, -1);
      EXPECT_EQ(st.s.files, nullptr);
    }
    // Nothing was written or created through a link.
    if (exists(dir / "outside")) { EXPECT_EQ(qmtest::read_file(dir / "outside"), "keep"); }
    if (exists(dir / "real")) { EXPECT_TRUE(fs::is_empty(dir / "real")); }
  }
  // An adopted file keeps its bytes and is marked as holding data.
  qmtest::TempDir dir;
  fs::create_directories(dir / "t");
  qmtest::write_file(dir / "t/three", "abc");
  Store st(dir.path(), t.m, true);
  ASSERT_EQ(st.rc, 0);
  EXPECT_TRUE(st.s.files[2].had_data);
  EXPECT_FALSE(st.s.files[0].had_data);
  EXPECT_EQ(qmtest::read_file(dir / "t/three"), "abc");
}

// Root running into a shared folder where another user (nobody) planted a file under the
// torrent's name, or a link in place of the destination: their file is not adopted (not
// written, and not left theirs under the torrent's name for root to fill), and their link is not
// followed; root's own file and root's own link still are.
TEST(Store, AsRootAdoptsOnlyItsOwnFilesAndFollowsOnlyLinksItMay) {
  QM_REQUIRE(qmtest::is_root(), "root (files of another user)");
  constexpr uid_t kNobody = 65534;
  auto files = sample();
  ReadTorrent t(make_v1("t", files, kPiece));
  ASSERT_EQ(t.result, 0);
  qmtest::TempDir dir;
  fs::create_directory(dir / "shared");
  chmod((dir / "shared").c_str(), 01777);
  fs::create_directory(dir / "shared/t");
  ASSERT_EQ(chown((dir / "shared/t").c_str(), kNobody, kNobody), 0);
  chmod((dir / "shared/t").c_str(), 0777);
  qmtest::write_file(dir / "shared/t/three", "abc", 0666);
  ASSERT_EQ(chown((dir / "shared/t/three").c_str(), kNobody, kNobody), 0);
  {
    Store st(dir / "shared", t.m, true);
    EXPECT_EQ(st.rc, QM_TSTORE_CONFLICT);
    EXPECT_EQ(st.refusal.file, 2u);
    EXPECT_EQ(st.refusal.why, "a file of user nobody, not of user root");
  }
  struct stat sb;
  ASSERT_EQ(stat((dir / "shared/t/three").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, kNobody);
  EXPECT_EQ(qmtest::read_file(dir / "shared/t/three"), "abc");
  EXPECT_EQ(qmtest::dir_entries(dir / "shared/t"), std::set<std::string>{"three"})
      << "what the failed open made is gone";
  // Once the file is root's own it is adopted.
  ASSERT_EQ(chown((dir / "shared/t/three").c_str(), 0, 0), 0);
  {
    Store st(dir / "shared", t.m, true);
    EXPECT_EQ(st.rc, 0);
  }

  // The destination as a link: theirs in the shared folder is not followed, root's own is.
  fs::create_directory(dir / "roots");
  for (uid_t owner : {kNobody, uid_t(0)}) {
    SCOPED_TRACE(owner);
    const std::string link = dir / ("shared/dl" + std::to_string(owner));
    qmtest::link_of(dir / "roots", link, owner);
    Store st(link, t.m, false);
    EXPECT_EQ(st.rc, owner == 0 ? 0 : QM_TSTORE_CONFLICT);
    EXPECT_EQ(exists(dir / "roots/t/three"), owner == 0);
  }
  // Nor a user's link in the user's own folder (their Downloads, say) that leads to root's or a
  // third user's folder, root's link planted there, or ".." after a user's link.
  qmtest::OwnerSteps steps(dir / "steps");
  for (const qmtest::OwnerStep& c : steps.cases()) {
    SCOPED_TRACE(c.what);
    for (bool use_existing : {false, true}) {
      Store st(c.folder, t.m, use_existing);
      EXPECT_EQ(st.rc, QM_TSTORE_CONFLICT);
    }
  }
  EXPECT_TRUE(steps.untouched());
}

TEST(Store, DeviceIsRefusedWithoutBeingUsed) {
  QM_REQUIRE(qmtest::is_root(), "root (mknod)");
  qmtest::TempDir dir;
  fs::create_directory(dir / "t");
  ASSERT_EQ(mknod((dir / "t/three").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);  // /dev/null
  auto files = sample();
  ReadTorrent t(make_v1("t", files, kPiece));
  Store st(dir.path(), t.m, true);
  EXPECT_EQ(st.rc, 3);
}

TEST(Store, FailedOpenRemovesOnlyWhatItCreated) {
  qmtest::TempDir dir;
  std::vector<FileSpec> files = {{"a/one", bytes(10, 1)},
                                 {"a/deep/two", bytes(10, 2)},
                                 {"b/old", bytes(10, 3)},
                                 {"c/new", bytes(10, 4)},
                                 {"d/clash", bytes(10, 5)}};
  fs::create_directories(dir / "t/b");
  qmtest::write_file(dir / "t/b/old", "kept");
  fs::create_directories(dir / "t/d");
  qmtest::write_file(dir / "t/d/clash", std::string(11, 'L'));  // longer than the torrent's
  ReadTorrent t(make_v1("t", files, kPiece));
  ASSERT_EQ(t.result, 0);
  {
    Store st(dir.path(), t.m, true);
    EXPECT_EQ(st.rc, 3);
  }
  // What this open made is gone; what was there before is untouched.
  EXPECT_FALSE(exists(dir / "t/a"));
  EXPECT_FALSE(exists(dir / "t/c"));
  EXPECT_EQ(qmtest::read_file(dir / "t/b/old"), "kept");
  EXPECT_EQ(qmtest::read_file(dir / "t/d/clash"), std::string(11, 'L'));

  // So the next run, without adopting anything, meets no leftovers of the failed one.
  fs::remove(dir / "t/b/old");
  fs::remove(dir / "t/d/clash");
  Store st(dir.path(), t.m, false);
  EXPECT_EQ(st.rc, 0);
}

// After a failed flush, a folder whose flush failed or that holds a file whose flush failed is
// lost with all it holds, and so are the folders above it that the run made: every file below
// is lost, and what the run made there is removed (its files, then its folders), while what it
// adopted, a folder that was there before, and a name that leads elsewhere by now are left.
TEST(Store, FoldersLostAfterAFailedFlushLoseAllTheyHold) {
  const std::vector<FileSpec> files = {{"a/one", bytes(10, 1)},
                                       {"a/deep/two", bytes(10, 2)},
                                       {"b/old", bytes(10, 3)},
                                       {"b/new", bytes(10, 4)},
                                       {"four", bytes(10, 5)}};
  ReadTorrent t(make_v1("t", files, kPiece));
  ASSERT_EQ(t.result, 0);
  // t and t/b were there before (t/b holding t/b/old, adopted); the rest the open makes.
  const auto all = [] {
    return std::set<std::string>{"t/a",   "t/a/one", "t/a/deep", "t/a/deep/two",
                                 "t/b",   "t/b/old", "t/b/new",  "t/four"};
  };
  const uint32_t kNone = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    const char* failed;        // the file or folder whose flush failed ("": none)
    int error;                 // the file's errno
    bool replaced;             // someone else put another file at t/a/one meanwhile
    const char* outer;         // the outermost lost folder named
    std::set<std::string> lost;  // the files lost (all of them below it)
    std::set<std::string> gone;  // removed
  };
  const Case cases[] = {
      {"nothing failed", "", 0, false, nullptr, {}, {}},
      // t/a/deep holds the file; t/a above it was made too; t was not.
      {"a file in folders the run made", "t/a/deep/two", EIO, false, "t/a",
       {"t/a/one", "t/a/deep/two"}, {"t/a", "t/a/one", "t/a/deep", "t/a/deep/two"}},
      {"a folder the run made", "t/a/deep", 0, false, "t/a", {"t/a/one", "t/a/deep/two"},
       {"t/a", "t/a/one", "t/a/deep", "t/a/deep/two"}},
      // A folder that was there: what the run made in it goes, the adopted file stays.
      {"a folder that was there", "t/b", 0, false, "t/b", {"t/b/old", "t/b/new"}, {"t/b/new"}},
      {"a file in the torrent's folder", "t/four", EIO, false, "t",
       {"t/a/one", "t/a/deep/two", "t/b/old", "t/b/new", "t/four"},
       {"t/a", "t/a/one", "t/a/deep", "t/a/deep/two", "t/b/new", "t/four"}},
      // Another file at the name is not the run's to remove, nor is the folder it holds.
      {"a file replaced meanwhile", "t/a/deep/two", EIO, true, "t/a",
       {"t/a/one", "t/a/deep/two"}, {"t/a/deep", "t/a/deep/two"}},
      // A file that was gone when it was to be flushed says nothing of the disk.
      {"a file gone by its flush", "t/a/deep/two", ESTALE, false, nullptr, {"t/a/deep/two"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    fs::create_directories(dir / "t/b");
    qmtest::write_file(dir / "t/b/old", files[2].data);
    Store st(dir.path(), t.m, true);
    ASSERT_EQ(st.rc, 0);
    qm_tstore& s = st.s;
    if (c.replaced) {
      ASSERT_EQ(unlink((dir / "t/a/one").c_str()), 0);
      qmtest::write_file(dir / "t/a/one", "someone else's");
    }
    const std::string failed = c.failed;
    for (uint32_t i = 0; i < s.file_count; ++i)
      if (s.files[i].path == failed) {
        s.files[i].sync_failed = 1;
        s.files[i].sync_error = c.error;
      }
    for (uint32_t k = 0; k < s.folder_count; ++k) {
      const char* name;
      size_t length;
      qm_tstore_target_name(&s, s.file_count + k, &name, &length);
      if (!failed.empty() && std::string(name, length) == failed) s.folders[k].sync_failed = 1;
    }
    const uint32_t outer = qm_tstore_lose_folders(&s);
    if (!c.outer) {
      EXPECT_EQ(outer, kNone);
    } else {
      const char* name = "";
      size_t length = 0;
      qm_tstore_target_name(&s, outer, &name, &length);
      EXPECT_EQ(std::string(name, length), c.outer);
    }
    std::set<std::string> lost, gone, there;
    for (uint32_t i = 0; i < s.file_count; ++i) {
      if (s.files[i].sync_failed) lost.insert(s.files[i].path);
      EXPECT_EQ(s.files[i].folder_lost != 0,
                s.files[i].sync_failed && s.files[i].path != failed) << s.files[i].path;
    }
    EXPECT_EQ(lost, c.lost);
    for (const std::string& p : all()) (exists(dir / p) ? there : gone).insert(p);
    EXPECT_EQ(gone, c.gone);
    EXPECT_TRUE(exists(dir / "t"));
    EXPECT_EQ(qmtest::read_file(dir / "t/b/old"), files[2].data);
    if (c.replaced) {
      EXPECT_EQ(qmtest::read_file(dir / "t/a/one"), "someone else's");
    }
  }
}

TEST(Store, BadArgumentsAndGeometry) {
  qmtest::TempDir dir;
  auto files = sample();
  ReadTorrent t(make_v1("t", files, kPiece));
  qm_tstore s;
  EXPECT_EQ(qm_tstore_open(nullptr, dir.path().c_str(), &t.m, false), 1);
  EXPECT_EQ(qm_tstore_open(&s, nullptr, &t.m, false), 1);
  EXPECT_EQ(qm_tstore_open(&s, "", &t.m, false), 1);
  EXPECT_EQ(qm_tstore_open(&s, dir.path().c_str(), nullptr, false), 1);
  EXPECT_EQ(qm_tstore_open(&s, (dir / "missing").c_str(), &t.m, false), 2);
  EXPECT_EQ(s.dir_fd, -1);
  qm_metainfo big = t.m;
  big.piece_length = 67108864ull * 2;
  EXPECT_EQ(qm_tstore_open(&s, dir.path().c_str(), &big, false), 4);
  EXPECT_FALSE(exists(dir / "t"));

  qm_tstore zero{};
  qm_tstore_close(&zero);  // a never-opened record is harmless to close
  EXPECT_EQ(zero.dir_fd, -1);
  qm_tstore_close(nullptr);
  EXPECT_EQ(qm_tstore_piece_file(nullptr, 0), 0xFFFFFFFFu);
  EXPECT_FALSE(qm_tstore_has(&zero, 0));
}

TEST(Store, TwoNamesForOneFolderAreRefused) {
  QM_REQUIRE(qmtest::is_root(), "root (mount namespace)");
  qmtest::TempDir dir;
  std::vector<FileSpec> files = {{"a/x", bytes(100, 1)}, {"b/x", bytes(100, 2)}};
  fs::create_directories(dir / "t/a");
  fs::create_directories(dir / "t/b");
  qmtest::write_file(dir / "t/a/x", "");
  ReadTorrent t(make_v1("t", files, kPiece));
  ASSERT_EQ(t.result, 0);
  int rc_adopt = -1, rc_fresh = -1;
  bool mounted = false;
  // The bind mount lives in a mount namespace of this thread's own (unshare -m).
  std::thread worker([&] {
    if (unshare(CLONE_NEWNS) != 0) return;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    if (mount((dir / "t/a").c_str(), (dir / "t/b").c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    mounted = true;
    {
      Store st(dir.path(), t.m, true);
      rc_adopt = st.rc;
    }
    fs::remove(dir / "t/a/x");
    Store st(dir.path(), t.m, false);
    rc_fresh = st.rc;
    umount2((dir / "t/b").c_str(), MNT_DETACH);
  });
  worker.join();
  ASSERT_TRUE(mounted);
  EXPECT_EQ(rc_adopt, 3);
  EXPECT_EQ(rc_fresh, 3);
  EXPECT_FALSE(exists(dir / "t/a/x"));  // created by the failed open, removed again
  EXPECT_TRUE(exists(dir / "t/b"));
}

// Descriptors of this process that name a file below `dir`.
int open_below(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(dir + "/", 0) == 0) ++n;
  }
  return n;
}

// A store bounded to a few open files writes, verifies, syncs and rechecks a torrent of many
// small files (pieces spanning several files), never holding more descriptors than its bound.
TEST(Store, BoundedPoolServesManyFiles) {
  qmtest::TempDir dir;
  std::vector<FileSpec> files;
  for (int i = 0; i < 60; ++i)
    files.push_back(
        {qmtest::cat("d", std::to_string(i % 4), "/f", std::to_string(i)), bytes(700 + 97 * i, i)});
  ReadTorrent t(make_v1("t", files, kPiece));
  ASSERT_EQ(t.result, 0);
  {
    qm_tstore s{};
    ASSERT_EQ(qm_tstore_open_bounded(&s, dir.path().c_str(), &t.m, false, 4), 0);
    EXPECT_LE(open_below(dir.path()), 4);
    fill(s, files, kPiece);
    EXPECT_LE(open_below(dir.path()), 4);
    EXPECT_EQ(s.verified_count, s.piece_count);
    EXPECT_EQ(qm_tstore_sync(&s), 0);
    EXPECT_LE(open_below(dir.path()), 4);
    qm_tstore_close(&s);
  }
  EXPECT_EQ(open_below(dir.path()), 0);
  for (const auto& f : files) EXPECT_EQ(qmtest::read_file(dir / ("t/" + f.path)), f.data) << f.path;
  // Adopted by a bounded store, every piece rechecks.
  qm_tstore s{};
  ASSERT_EQ(qm_tstore_open_bounded(&s, dir.path().c_str(), &t.m, true, 3), 0);
  EXPECT_EQ(qm_tstore_recheck(&s, nullptr), s.piece_count);
  EXPECT_LE(open_below(dir.path()), 3);
  qm_tstore_close(&s);
}

// A file the pool closed is reopened only while its name still leads to the very file the
// store made: a file put in its place, or a folder on its path swapped for a link, is
// refused as an I/O error and left untouched.
TEST(Store, ReopenChecksTheFilesIdentity) {
  qmtest::TempDir dir, elsewhere;
  std::vector<FileSpec> files;
  for (int i = 0; i < 6; ++i) files.push_back({"sub/f" + std::to_string(i), bytes(kPiece, i)});
  ReadTorrent t(make_v1("t", files, kPiece));
  ASSERT_EQ(t.result, 0);
  qm_tstore s{};
  ASSERT_EQ(qm_tstore_open_bounded(&s, dir.path().c_str(), &t.m, false, 2), 0);
  ASSERT_EQ(s.files[0].fd, -1);  // closed to keep the bound
  // Replaced by another file of the same name (the old one kept, so its inode stays taken).
  fs::rename(dir / "t/sub/f0", dir / "t/kept");
  qmtest::write_file(dir / "t/sub/f0", "someone else's");
  EXPECT_EQ(qm_tstore_write(&s, 0, 0, files[0].data.data(), 100), 2);
  EXPECT_EQ(qmtest::read_file(dir / "t/sub/f0"), "someone else's");
  // The folder on the path swapped for a link to a folder outside the destination.
  ASSERT_EQ(s.files[1].fd, -1);
  fs::rename(dir / "t/sub", elsewhere / "sub");
  fs::create_directory_symlink(elsewhere / "sub", dir / "t/sub");
  EXPECT_EQ(qm_tstore_write(&s, 1, 0, files[1].data.data(), 100), 2);
  EXPECT_EQ(fs::file_size(elsewhere / "sub/f1"), 0u);
  // The files still open are used as before.
  EXPECT_EQ(qm_tstore_write(&s, 5, 0, files[5].data.data(), uint32_t(kPiece)), 0);
  qm_tstore_close(&s);
}

// Files changed by someone else while the store has them are flagged, whether the store holds
// them open or its pool closed them: truncated, grown, or overwritten in place with the same
// size (only its modification time tells). A second name made for a file (a backup's hard
// link) is no change and no loss, and the file is still reopened through its name. A write of
// the store's own is no change, but one after someone else's change sees it.
TEST(Store, ChangesBySomeoneElseAreSeenASecondNameIsNot) {
  qmtest::TempDir dir;
  std::vector<FileSpec> files;
  for (int i = 0; i < 5; ++i)
    files.push_back({qmtest::cat("f", std::to_string(i)), bytes(kPiece, 40 + i)});
  ReadTorrent t(make_v1("t", files, kPiece));
  ASSERT_EQ(t.result, 0);
  qm_tstore s{};
  ASSERT_EQ(qm_tstore_open_bounded(&s, dir.path().c_str(), &t.m, false, 2), 0);
  fill(s, files, kPiece);
  ASSERT_EQ(s.files[0].fd, -1);  // some files are closed by the pool, some open
  ASSERT_GE(s.files[4].fd, 0);
  EXPECT_EQ(qm_tstore_detect_changes(&s), 0u);
  auto path = [&](int i) { return dir / qmtest::cat("t/f", std::to_string(i)); };
  enum class Act { truncate, grow, overwrite, link, none };
  const struct {
    const char* why;
    Act act;
    bool changed;
  } cases[] = {
      {"truncated", Act::truncate, true}, {"grown", Act::grow, true},
      {"overwritten in place", Act::overwrite, true}, {"a second name", Act::link, false},
      {"untouched", Act::none, false},
  };
  for (int i = 0; i < 5; ++i) {
    const std::string p = path(i);
    switch (cases[i].act) {
      case Act::truncate: ASSERT_EQ(truncate(p.c_str(), 0), 0); break;
      case Act::grow: ASSERT_EQ(truncate(p.c_str(), off_t(kPiece + 4096)), 0); break;
      case Act::overwrite: {
        int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string other = bytes(kPiece, 99);
        ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), ssize_t(other.size()));
        // A later write than the store's own: its clock has moved on (set here, not waited for).
        const int64_t later = s.files[i].seen_mtime_ns + 1000000000;
        const timespec times[2] = {{0, UTIME_OMIT}, {later / 1000000000, later % 1000000000}};
        ASSERT_EQ(futimens(fd, times), 0);
        close(fd);
        break;
      }
      case Act::link: ASSERT_EQ(link(p.c_str(), (dir / "backup").c_str()), 0); break;
      case Act::none: break;
    }
  }
  EXPECT_EQ(qm_tstore_detect_changes(&s), 3u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.files[i].changed != 0, cases[i].changed) << cases[i].why;
  EXPECT_EQ(qm_tstore_lost_file(&s), 0xFFFFFFFFu);
  // Settled, a file counts as the store's own again, with the size it has now.
  uint64_t size = 0;
  ASSERT_TRUE(qm_tstore_settle(&s, 1, &size));
  EXPECT_EQ(size, kPiece + 4096);
  EXPECT_EQ(s.files[1].changed, 0);
  EXPECT_EQ(s.changed_count, 2u);
  // The linked file, closed by the pool, is reopened through its name for a write of ours.
  ASSERT_EQ(s.files[3].fd, -1);
  EXPECT_EQ(qm_tstore_write(&s, 3, 0, files[3].data.data(), 100), 0);
  EXPECT_EQ(s.files[3].changed, 0);
  // A write after someone else's change sees that change itself.
  ASSERT_EQ(truncate(path(4).c_str(), 10), 0);
  EXPECT_EQ(qm_tstore_write(&s, 4, 0, files[4].data.data(), 100), 0);
  EXPECT_EQ(s.files[4].changed, 1);
  EXPECT_EQ(s.changed_count, 3u);
  qm_tstore_close(&s);
}

// Within a burst of the run's writes (a pass of its loop) a file's status is taken once, after
// the burst. Someone else's change in the middle of the burst is still seen: by the next write
// of the burst (whose own time stamp would cover it), or, after the burst's last write, when
// the burst's status is taken. The run's own writes alone change nothing.
TEST(Store, AChangeInTheMiddleOfABurstOfWritesIsSeen) {
  enum class Act { none, overwrite, truncate };
  const struct {
    const char* why;
    Act act;
    bool written_after;  // the run writes the file once more after the change
    bool changed;
  } cases[] = {
      {"the run's own writes", Act::none, true, false},
      {"overwritten in place, then written by the run", Act::overwrite, true, true},
      {"truncated, then written by the run", Act::truncate, true, true},
      {"overwritten in place after the burst's last write", Act::overwrite, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    qmtest::TempDir dir;
    const std::vector<FileSpec> files = {{"f", bytes(4 * kPiece, 7)}};
    ReadTorrent t(make_v1("t", files, kPiece));
    ASSERT_EQ(t.result, 0);
    qm_tstore s{};
    ASSERT_EQ(qm_tstore_open(&s, dir.path().c_str(), &t.m, false), 0);
    const char* data = files[0].data.data();
    ASSERT_EQ(qm_tstore_write(&s, 0, 0, data, uint32_t(kPiece)), 0);
    qm_tstore_note_writes(&s);  // an earlier pass's burst, taken as the run's own
    ASSERT_EQ(qm_tstore_write(&s, 1, 0, data + kPiece, uint32_t(kPiece)), 0);
    const std::string path = dir / "t/f";
    if (c.act == Act::overwrite) {
      ASSERT_TRUE(qmtest::rewrite_in_place(path, bytes(2 * kPiece, 8)));
    }
    if (c.act == Act::truncate) { ASSERT_EQ(truncate(path.c_str(), 0), 0); }
    if (c.written_after) {
      ASSERT_EQ(qm_tstore_write(&s, 2, 0, data + 2 * kPiece, uint32_t(kPiece)), 0);
    }
    qm_tstore_note_writes(&s);
    EXPECT_EQ(c.changed, s.files[0].changed != 0);
    EXPECT_EQ(c.changed ? 1u : 0u, s.changed_count);
    EXPECT_EQ(c.changed ? 1u : 0u, qm_tstore_detect_changes(&s));
    qm_tstore_close(&s);
  }
}
