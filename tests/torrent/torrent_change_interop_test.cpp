// A file of the torrent changed by someone else at a known point of a run (the run is held in
// a hook on its own thread while the test changes the file), with libtorrent on the other end:
// a seed serving a libtorrent leecher never sends the other bytes (the leecher logs no failed
// piece and ends with the torrent's bytes from an honest seed), and a download from a
// libtorrent seed fetches again what a change cost it. v1, v2 and hybrid torrents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/support.h"
#include "common/torrent_peers.h"
#include "run_config.h"
#include "torrent/run/torrent_engine.h"
#include "torrent/torrent_run.h"

using namespace qmtest;

namespace {

constexpr long kSize = 3 * 1024 * 1024 + 777;

enum class Change { other_bytes, truncated, same_bytes };

void change_file(const std::string& path, Change how) {
  std::string now = read_file(path);
  if (how == Change::other_bytes) now = random_bytes(now.size(), 77);
  if (how == Change::truncated) now.clear();
  ASSERT_TRUE(rewrite_in_place(path, now)) << path;
}

bool have_libtorrent() { return run({"/usr/bin/python3", "-c", "import libtorrent"}).status == 0; }

// What the hooks see of the run: the change is made once, on the run's thread, at the
// `at`-th block the chosen hook reports (with `after_download`, only once the run seeds).
struct Hold {
  int at = 1;
  bool after_download = false;
  std::function<void()> change;
  std::atomic<bool> seeding{false}, done{false};
  int seen = 0;
  void block() {
    if (done || (after_download && !seeding)) return;
    if (++seen < at) return;
    change();
    done = true;
  }
};

void on_block(void* arg, uint32_t, uint32_t) { static_cast<Hold*>(arg)->block(); }
void observe(void* arg, const qm_torrent_snapshot* s) {
  if (s->phase == QM_TORRENT_PHASE_SEEDING) static_cast<Hold*>(arg)->seeding = true;
}

qm_torrent_config base_config(const std::string& torrent, const std::string& dest) {
  qm_torrent_config c = config_for(torrent, dest);
  c.no_pex = c.no_utp = 1;
  c.use_existing = 1;
  c.timeout_ms = 120000;
  return c;
}

struct SeedCase {
  const char* name;
  const char* mode;
  bool after_download;  // the run downloads from a libtorrent seed first, then seeds
  const char* file;     // under data/
  Change change;
  const char* lost;     // the file the run names, "" when it goes on seeding
};

void PrintTo(const SeedCase& c, std::ostream* os) { *os << c.name; }

const SeedCase kSeedCases[] = {
    {"V1OverwrittenWhileSeeding", "v1", false, "a.bin", Change::other_bytes, "data/a.bin"},
    {"V2TruncatedWhileSeeding", "v2", false, "a.bin", Change::truncated, "data/a.bin"},
    {"HybridOverwrittenAfterItsDownload", "hybrid", true, "sub/b.bin", Change::other_bytes,
     "data/sub/b.bin"},
    {"V1RewrittenWithTheSameBytes", "v1", false, "a.bin", Change::same_bytes, ""},
};

class InteropTorrentSeedChange : public ::testing::TestWithParam<SeedCase> {};

// Our seed serves a libtorrent leecher; at the 20th block it serves (with `after_download`, at
// the first one once it completed its own download) someone rewrites one of its files. The other
// bytes never reach the leecher: the run checks the file again and, when pieces no longer
// match, ends "io" naming it (a seed cannot take back the pieces it announced); the leecher then
// completes from an honest libtorrent seed, with no failed piece in its log. The same bytes
// rewritten change nothing: the leecher completes from us.
TEST_P(InteropTorrentSeedChange, NeverServesBytesSomeoneElseChanged) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  const SeedCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(make_lt_torrent(dir.path(), c.mode, kSize));
  const std::string ours = dir / "ours";
  if (c.after_download) {
    ASSERT_EQ(0, mkdir(ours.c_str(), 0755));
  } else {
    ASSERT_EQ(0, run({"cp", "-a", dir / "payload", ours}).status);
  }
  ASSERT_EQ(0, mkdir((dir / "out").c_str(), 0755));
  const uint16_t port = free_port(), honest_port = free_port();
  LtPeer first_seed;
  qm_torrent_config cfg = base_config(dir / "t.torrent", ours);
  cfg.seed = 1;
  snprintf(cfg.listen, sizeof cfg.listen, "127.0.0.1:%u", unsigned(port));
  if (c.after_download) {
    const uint16_t p = free_port();
    ASSERT_TRUE(first_seed.start("seed", dir / "t.torrent", dir / "payload", p, {"--tcp-only"}));
    ASSERT_TRUE(first_seed.wait_ready());
    cfg.peer_count = 1;
    snprintf(cfg.peers[0], sizeof cfg.peers[0], "127.0.0.1:%u", unsigned(p));
  }
  // The honest seed is named to the leecher only once it listens: libtorrent stops dialling an
  // address that failed a few times.
  LtPeer leecher;
  const std::string later_peers = dir / "later-peers";
  ASSERT_TRUE(leecher.start("leech", dir / "t.torrent", dir / "out", free_port(),
                            {"--tcp-only", "--peer", "127.0.0.1:" + std::to_string(port),
                             "--peers-file", later_peers}));

  Hold hold;
  hold.at = c.after_download ? 1 : 20;
  hold.after_download = c.after_download;
  hold.change = [&] { change_file(ours + "/data/" + c.file, c.change); };
  qmt::run_hooks hooks;
  hooks.arg = &hold;
  hooks.serving = on_block;
  // A seed that goes on seeding is stopped once the leecher completed.
  volatile uint8_t cancel = 0;
  std::atomic<bool> over{false};
  std::thread watch([&] {
    while (!over && read_file(leecher.log).find("complete\n") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel = 1;
  });
  qm_torrent_snapshot last{};
  const uint32_t status = run_with_hooks(cfg, hooks, &last, &cancel, observe, &hold);
  over = true;
  watch.join();
  qm_torrent_file_report file{};
  qm_torrent_file_report_take(&file);
  const char* lost = file.path;
  first_seed.proc.stop();

  ASSERT_TRUE(hold.done) << "the run never reached the point of the change";
  LtPeer honest;
  if (*c.lost) {
    EXPECT_EQ(uint32_t(QM_TORRENT_IO), status);
    EXPECT_STREQ(c.lost, lost);
    EXPECT_LT(last.pieces_verified, last.piece_count);
    ASSERT_TRUE(
        honest.start("seed", dir / "t.torrent", dir / "payload", honest_port, {"--tcp-only"}));
    ASSERT_TRUE(honest.wait_ready());
    write_file(later_peers, "127.0.0.1:" + std::to_string(honest_port) + "\n");
  } else {
    EXPECT_EQ(uint32_t(QM_TORRENT_OK), status);  // seeding until stopped
    EXPECT_STREQ("", lost);
    EXPECT_GE(last.uploaded_bytes, uint64_t(kSize));
  }
  EXPECT_EQ(0, leecher.proc.wait(std::chrono::seconds(120))) << read_file(leecher.log);
  EXPECT_TRUE(leecher.hash_failures().empty()) << read_file(leecher.log);
  EXPECT_TRUE(same_tree(dir / "payload", dir / "out"));
}

INSTANTIATE_TEST_SUITE_P(Interop, InteropTorrentSeedChange, ::testing::ValuesIn(kSeedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A download whose file someone changes at a written block: in the middle of a v2 or hybrid
// download from a libtorrent seed, and a complete file adopted at the start while the other
// file is still fetched. What the change cost is fetched again (also pieces whose check ran
// while the file changed); the run ends "ok" with the torrent's bytes.
TEST(InteropTorrentDownloadChange, WhatAChangeCostIsFetchedAgain) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  const struct {
    const char* name;
    const char* mode;
    bool first_file_there;  // data/a.bin is complete on disk before the run
    int at;                 // the written block the change comes at
    Change change;
  } cases[] = {
      {"v2, overwritten mid-download", "v2", false, 30, Change::other_bytes},
      {"hybrid, truncated mid-download", "hybrid", false, 30, Change::truncated},
      {"v1, the complete file overwritten while the other is fetched", "v1", true, 1,
       Change::other_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(make_lt_torrent(dir.path(), c.mode, kSize));
    const std::string out = dir / "out";
    ASSERT_EQ(0, mkdir(out.c_str(), 0755));
    if (c.first_file_there) {
      ASSERT_EQ(0, mkdir((out + "/data").c_str(), 0755));
      ASSERT_EQ(0, run({"cp", dir / "payload/data/a.bin", out + "/data/a.bin"}).status);
    }
    // The run announced the first file whole: a libtorrent seed takes us for a seed once the
    // second one is in too, and drops the connection for a while. Our own small seed does not.
    const uint16_t port = free_port();
    LtPeer seed;
    WirePeer plain_seed;
    if (c.first_file_there) {
      ASSERT_TRUE(plain_seed.start(dir / "t.torrent", dir / "payload", port));
      ASSERT_TRUE(plain_seed.wait_ready());
    } else {
      ASSERT_TRUE(seed.start("seed", dir / "t.torrent", dir / "payload", port, {"--tcp-only"}));
      ASSERT_TRUE(seed.wait_ready());
    }
    qm_torrent_config cfg = base_config(dir / "t.torrent", out);
    cfg.peer_count = 1;
    snprintf(cfg.peers[0], sizeof cfg.peers[0], "127.0.0.1:%u", unsigned(port));
    Hold hold;
    hold.at = c.at;
    hold.change = [&] { change_file(out + "/data/a.bin", c.change); };
    qmt::run_hooks hooks;
    hooks.arg = &hold;
    hooks.written = on_block;
    qm_torrent_snapshot last{};
    const uint32_t status = run_with_hooks(cfg, hooks, &last);
    ASSERT_TRUE(hold.done);
    EXPECT_EQ(uint32_t(QM_TORRENT_OK), status);
    EXPECT_EQ(uint64_t(kSize), last.verified_bytes);
    EXPECT_TRUE(same_tree(dir / "payload", out));
    if (c.first_file_there) { EXPECT_GT(last.adopted_bytes, 0u); }
  }
}

}  // namespace
