// Piece checks on hashing threads: each result reaches its own piece, the threads share the
// store's bounded pool of open files with the thread that writes, the final flush waits on
// several files at once, a whole download from a seed of our own checks its pieces on them and
// flushes every file (or fails naming the one that cannot be), and a run stopped while checks
// are in flight ends with every thread joined. scripts/test runs this file and the peer-wire
// tests once more under ThreadSanitizer.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/support.h"
#include "flush_record.h"
#include "local_seed.h"
#include "meta_support.h"
#include "run_config.h"
#include "torrent/store/hash_pool.h"
#include "torrent/torrent_run.h"
#include "v1_torrent.h"

using qmt::hash_pool;
using qmt::hash_result;

namespace {

constexpr uint64_t kPiece = 16384;

// Every result of `pool` until nothing is pending.
std::vector<hash_result> drain(hash_pool& pool) {
  std::vector<hash_result> got;
  for (int i = 0; i < 1200 && pool.pending() > 0; ++i) {
    pool.wait(100);
    hash_result r[16];
    while (size_t n = pool.take(r, 16)) got.insert(got.end(), r, r + n);
  }
  EXPECT_EQ(pool.pending(), 0u);
  return got;
}

// Threads of this process now.
int threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace

// Pieces of files and padding (one piece wholly padding, several ending in it), some of them
// damaged, each checked six times over on one thread and on four: every check of a piece
// gets a result, in whatever order they end, and it is that piece's.
TEST(HashPool, EachResultReachesItsPiece) {
  std::vector<FileSpec> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back({qmtest::cat("f", std::to_string(i)), bytes(2000 + 3001 * size_t(i), i)});
    uint64_t end = 0;
    for (const auto& f : files) end += f.data.size();
    // Up to the next piece boundary; after file 5 a whole piece more.
    uint64_t pad = (kPiece - end % kPiece) % kPiece + (i == 5 ? kPiece : 0);
    if (i % 2 == 1 && pad > 0)
      files.push_back({qmtest::cat(".pad/", std::to_string(i)), std::string(pad, '\0'), true});
  }
  ReadTorrent t(make_v1("t", files, kPiece));
  ASSERT_EQ(t.result, 0);
  std::string all;
  for (const auto& f : files) all += f.data;
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    qmtest::TempDir dir;
    qm_tstore s{};
    ASSERT_EQ(qm_tstore_open(&s, dir.path().c_str(), &t.m, false), 0);
    std::map<uint32_t, bool> want;
    for (uint32_t p = 0; p < s.piece_count; ++p) {
      std::string piece = all.substr(p * kPiece, kPiece);
      bool only_padding = piece.find_first_not_of('\0') == std::string::npos;
      // Every third piece that holds real bytes gets its first real byte changed.
      bool damage = !only_padding && p % 3 == 1;
      if (damage) piece[piece.find_first_not_of('\0')] ^= 1;
      ASSERT_EQ(qm_tstore_write(&s, p, 0, piece.data(), uint32_t(piece.size())), 0);
      want[p] = !damage;
    }
    ASSERT_TRUE(std::any_of(want.begin(), want.end(), [](auto& w) { return !w.second; }));
    const uint32_t kRounds = 6;
    std::vector<qm_tstore_check> checks(size_t(s.piece_count) * kRounds);
    for (size_t i = 0; i < checks.size(); ++i)
      ASSERT_TRUE(qm_tstore_check_prepare(&s, uint32_t(i % s.piece_count), &checks[i]));
    hash_pool pool(&s, threads, nullptr, nullptr);
    ASSERT_EQ(pool.submit(checks.data(), checks.size()), checks.size());
    EXPECT_LE(pool.started_threads(), threads);
    std::map<uint32_t, uint32_t> seen;
    for (const hash_result& r : drain(pool)) {
      seen[r.piece] += 1;
      EXPECT_EQ(r.outcome == QM_TSTORE_MATCH, want[r.piece]) << r.piece;
    }
    EXPECT_EQ(seen.size(), size_t(s.piece_count));
    for (const auto& [piece, count] : seen) EXPECT_EQ(count, kRounds) << piece;
    EXPECT_EQ(s.verified_count, 0u);  // results are recorded by the caller, not the pool
    pool.stop();
    EXPECT_EQ(pool.started_threads(), 0u);
    qm_tstore_close(&s);
  }
}

// A store that keeps at most three files open: checks on four threads read files while this
// thread writes others, each side opening and closing files of the pool. No file is closed
// under a read or a write: every check matches and every write lands.
TEST(HashPool, ChecksShareTheBoundedPoolOfOpenFiles) {
  qmtest::TempDir dir;
  std::vector<FileSpec> files;
  for (int i = 0; i < 40; ++i)
    files.push_back({qmtest::cat("d/f", std::to_string(i)), bytes(40000 + 511 * size_t(i), i)});
  ReadTorrent t(make_v1("t", files, kPiece));
  ASSERT_EQ(t.result, 0);
  std::string all;
  for (const auto& f : files) all += f.data;
  qm_tstore s{};
  ASSERT_EQ(qm_tstore_open_bounded(&s, dir.path().c_str(), &t.m, false, 3), 0);
  uint32_t half = s.piece_count / 2;
  for (uint32_t p = 0; p < half; ++p) {
    std::string piece = all.substr(p * kPiece, kPiece);
    ASSERT_EQ(qm_tstore_write(&s, p, 0, piece.data(), uint32_t(piece.size())), 0);
  }
  // Sixteen rounds over the first half: work enough for every thread at once.
  std::vector<qm_tstore_check> checks(size_t(half) * 16);
  for (size_t i = 0; i < checks.size(); ++i)
    ASSERT_TRUE(qm_tstore_check_prepare(&s, uint32_t(i % half), &checks[i]));
  hash_pool pool(&s, 4, nullptr, nullptr);
  ASSERT_EQ(pool.submit(checks.data(), checks.size()), checks.size());
  EXPECT_EQ(pool.started_threads(), 4u);
  // The other half written meanwhile, block by block, in reverse.
  for (uint32_t p = s.piece_count; p-- > half;) {
    std::string piece = all.substr(p * kPiece, kPiece);
    for (uint32_t off = 0; off < piece.size(); off += 1000) {
      uint32_t n = uint32_t(std::min<size_t>(1000, piece.size() - off));
      ASSERT_EQ(qm_tstore_write(&s, p, off, piece.data() + off, n), 0) << p;
    }
  }
  auto results = drain(pool);
  EXPECT_EQ(results.size(), checks.size());
  EXPECT_TRUE(std::all_of(results.begin(), results.end(),
                          [](const hash_result& r) { return r.outcome == QM_TSTORE_MATCH; }));
  pool.stop();
  for (uint32_t p = 0; p < s.piece_count; ++p) EXPECT_TRUE(qm_tstore_verify(&s, p)) << p;
  qm_tstore_close(&s);
}

// The final flush: every file and every folder that holds one (the destination too, never
// padding) reaches the disk, flushed on this thread alone or with the pool's threads too, files
// that the pool of open files closed included. A file or folder whose flush fails is the
// failure named, and every other one is still flushed.
TEST(HashPool, FlushReachesEveryFileAndFolderAndNamesAFailure) {
  const std::vector<FileSpec> files = {{"a/one", bytes(20000, 1)},
                                       {"a/deep/two", bytes(1, 2)},
                                       {".pad/12767", std::string(12767, '\0'), true},
                                       {"three", bytes(30000, 3)}};
  ReadTorrent t(make_v1("t", files, kPiece));
  ASSERT_EQ(t.result, 0);
  const char* const kept[] = {"t/a/one", "t/a/deep/two", "t/three", "", "t", "t/a", "t/a/deep"};
  // threads 0: qm_tstore_sync on this thread; bound 1: one file open, the others reopened.
  const struct {
    uint32_t threads, bound;
  } modes[] = {{0, 0}, {0, 1}, {4, 0}, {4, 1}};
  for (const char* failing : {"", "t/a/deep/two", "t/a"}) {
    for (const auto [threads, bound] : modes) {
      SCOPED_TRACE(qmtest::cat("failing '", failing, "', threads ", std::to_string(threads),
                               ", bound ", std::to_string(bound)));
      qmtest::TempDir dir;
      const std::string root = std::filesystem::canonical(dir.path());
      qm_tstore s{};
      ASSERT_EQ(qm_tstore_open_bounded(&s, dir.path().c_str(), &t.m, false, bound), 0);
      FlushRecord rec(*failing ? root + "/" + failing : "");
      uint32_t failed = 0xFFFFFFFFu;
      if (threads == 0) {
        EXPECT_EQ(qm_tstore_sync(&s, &failed), *failing ? 2 : 0);
      } else {
        hash_pool pool(&s, threads, nullptr, nullptr);
        ASSERT_EQ(qm_tstore_extend(&s, &failed), 0);
        failed = pool.flush_all(threads);
        EXPECT_LE(pool.started_threads(), threads);
      }
      std::set<FlushRecord::id> want;
      for (const char* k : kept)
        if (!*failing || strcmp(k, failing) != 0)
          want.insert(FlushRecord::of(root + (*k ? "/" : "") + k));
      EXPECT_EQ(rec.flushed(), want);
      // The failing file is marked lost; the others are not.
      for (uint32_t i = 0; i < s.file_count; ++i)
        EXPECT_EQ(s.files[i].sync_failed != 0, i == 1 && strcmp(failing, "t/a/deep/two") == 0)
            << i;
      if (!*failing) {
        EXPECT_EQ(failed, 0xFFFFFFFFu);
      } else {
        const char* name = nullptr;
        size_t length = 0;
        qm_tstore_target_name(&s, failed, &name, &length);
        EXPECT_EQ(std::string(name, length), std::string(failing));
      }
      for (const auto& f : files) {
        if (f.pad) continue;
        EXPECT_EQ(std::filesystem::file_size(dir / ("t/" + f.path)), f.data.size()) << f.path;
      }
      qm_tstore_close(&s);
    }
  }
}

namespace {

std::vector<FileSpec> five_files() {
  std::vector<FileSpec> files;
  for (int i = 0; i < 5; ++i)
    files.push_back({qmtest::cat("d/f", std::to_string(i)), bytes(300000 + 123457 * size_t(i), i)});
  return files;
}

}  // namespace

// A whole download from a seed of our own on loopback, both runs in this process: the seed
// rechecks its files on its hashing threads, and the leecher checks the pieces it receives on
// its own while its loop writes others. The files arrive whole, and the seed, cancelled, ends
// "ok".
TEST(HashingRun, DownloadsFromALocalSeed) {
  qmtest::TempDir leech;
  LocalSeed seed(five_files(), 4 * kPiece);
  ASSERT_TRUE(accepting(seed.port));
  qm_torrent_config get = seed.leecher(leech.path());
  qm_torrent_snapshot got{};
  const uint32_t status = qm_torrent_run(&get, nullptr, nullptr, nullptr, &got);
  seed.end();
  EXPECT_EQ(status, uint32_t(QM_TORRENT_OK));
  EXPECT_EQ(seed.status, uint32_t(QM_TORRENT_OK));
  EXPECT_EQ(got.hashfail_bytes, 0u);
  for (const auto& f : seed.files)
    EXPECT_EQ(qmtest::read_file(leech / ("t/" + f.path)), f.data) << f.path;
}

// Before a run reports "ok", every file it fetched and every folder holding them is flushed
// to the disk, and the writeback of every byte was started as its piece verified. Every file
// whose flush fails is lost, and so is the folder that holds it with all it holds, and the
// folders above that the run made (the failure may have been theirs): the run ends "io"
// naming the outermost of them and counting the files, none of their pieces verified, the
// others still flushed, and what the run made in them removed.
TEST(HashingRun, FlushesEveryFileOrFailsNamingIt) {
  FlushRecord rec;  // before the seed, whose own start flushes its files too
  LocalSeed seed(five_files(), 4 * kPiece);
  ASSERT_TRUE(accepting(seed.port));
  const std::vector<std::vector<std::string>> cases = {{}, {"t/d/f3"}, {"t/d/f1", "t/d/f4"}};
  for (const auto& failing : cases) {
    SCOPED_TRACE(failing.empty() ? "" : failing[0]);
    qmtest::TempDir leech;
    const std::string root = std::filesystem::canonical(leech.path());
    std::set<std::string> paths;
    for (const auto& f : failing) paths.insert(root + "/" + f);
    rec.fail(paths);
    rec.clear();  // the last iteration's files are gone, and their inode numbers free again
    qm_torrent_config get = seed.leecher(leech.path());
    qm_torrent_snapshot got{};
    const uint32_t status = qm_torrent_run(&get, nullptr, nullptr, nullptr, &got);
    qm_torrent_file_report lost{};
    qm_torrent_file_report_take(&lost);
    std::map<FlushRecord::id, uint64_t> started;  // bytes of each file handed to writeback
    for (const auto& r : rec.started()) started[r.file] += r.length;
    const std::set<FlushRecord::id> flushed = rec.flushed();
    EXPECT_TRUE(flushed.count(FlushRecord::of(root)));
    if (failing.empty()) {
      std::set<FlushRecord::id> want;
      for (const char* k : {"/t", "/t/d"}) want.insert(FlushRecord::of(root + k));
      for (const auto& f : seed.files) {
        const std::string rel = "t/" + f.path;
        EXPECT_EQ(qmtest::read_file(leech / rel), f.data) << rel;
        const FlushRecord::id id = FlushRecord::of(leech / rel);
        want.insert(id);
        EXPECT_EQ(started[id], f.data.size()) << rel;
      }
      EXPECT_TRUE(std::includes(flushed.begin(), flushed.end(), want.begin(), want.end()));
    } else {
      // A failure in t/d loses t/d and t, which the run made: nothing of them is left. The
      // files are known by what their writeback was started on: each one whole, and every one
      // but the failing ones flushed.
      EXPECT_FALSE(std::filesystem::exists(leech / "t"));
      std::multiset<uint64_t> sizes, want_sizes;
      size_t unflushed = 0;
      for (const auto& [id, bytes] : started) {
        sizes.insert(bytes);
        unflushed += flushed.count(id) == 0;
      }
      for (const auto& f : seed.files) want_sizes.insert(f.data.size());
      EXPECT_EQ(sizes, want_sizes);
      EXPECT_EQ(unflushed, failing.size());
    }
    if (!failing.empty()) {
      EXPECT_EQ(status, uint32_t(QM_TORRENT_IO));
      EXPECT_EQ(lost.kind, uint32_t(QM_TORRENT_FILE_LOST));
      EXPECT_STREQ(lost.path, "t");
      EXPECT_EQ(lost.count, seed.files.size());
      EXPECT_STREQ(lost.why,
                   "a flush in it failed, so its entries may not be on the disk; what the run "
                   "made there was removed");
      // None of a lost file's pieces counts.
      EXPECT_EQ(got.verified_bytes, 0u);
    } else {
      EXPECT_EQ(status, uint32_t(QM_TORRENT_OK));
      EXPECT_EQ(lost.kind, uint32_t(QM_TORRENT_FILE_NONE));
    }
  }
}

// A run that adopts a large file and is cancelled while its pieces are being checked ends as
// cancelled, with every hashing thread joined before it returns.
TEST(HashingRun, CancelledWhileChecksRunJoinsEveryThread) {
  qmtest::TempDir dir, dest;
  const uint64_t piece = 4 << 20, length = uint64_t(1) << 30;
  // Made-up piece hashes: nothing verifies, so every piece is checked. The file is sparse.
  std::string pieces(size_t(length / piece) * 20, '\x01');
  qmtest::write_file(dir / "t.torrent",
                     qmtest::cat("d4:infod6:length", bint(length), "4:name4:big0",
                                 "12:piece length", bint(piece), "6:pieces", bstr(pieces), "ee"));
  int fd = open((dest / "big0").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(length)), 0);
  close(fd);
  qm_torrent_config c = config_for(dir / "t.torrent", dest.path());
  // Should the checks end first, the run waits for peers until it is cancelled.
  snprintf(c.listen, sizeof c.listen, "127.0.0.1:%u", unsigned(qmtest::free_port()));
  c.use_existing = 1;
  const int before = threads();
  volatile uint8_t cancel = 0;
  std::atomic<bool> done{false};
  // Cancels once the run has started threads of its own (its first check is under way).
  std::thread canceller([&] {
    while (!done.load() && threads() <= before + 1) std::this_thread::yield();
    __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE);
  });
  qm_torrent_snapshot snap{};
  uint32_t status = qm_torrent_run(&c, &cancel, nullptr, nullptr, &snap);
  done.store(true);
  canceller.join();
  EXPECT_EQ(status, uint32_t(QM_TORRENT_CANCELLED));
  EXPECT_EQ(snap.phase, uint32_t(QM_TORRENT_PHASE_DONE));
  EXPECT_EQ(threads(), before);
}
