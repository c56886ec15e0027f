// `torrent run` at scale, program against libtorrent seeds: more files than the open-file
// limit (set in the child with prlimit), a hybrid of many small padded files, and torrents
// over the file-count cap refused with the limit named, from a .torrent and from a magnet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/support.h"
#include "common/torrent_peers.h"

namespace {

const std::string kBin = std::string(QM_BINARY_DIR) + "/bin/quaymarten";
const std::string kLtPeer = std::string(QM_SOURCE_DIR) + "/tests/fixtures/lt_peer.py";
const char* kPython = "/usr/bin/python3";

bool have_libtorrent() { return qmtest::run({kPython, "-c", "import libtorrent"}).status == 0; }

// The "key=value" words of a text report.
std::map<std::string, std::string> fields(const std::string& report) {
  std::map<std::string, std::string> m;
  std::istringstream in(report);
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    if (eq != std::string::npos) m[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return m;
}

uint64_t num(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? ~0ull : std::stoull(it->second);
}

std::vector<std::string> run_args(const std::string& source, const std::string& dest, uint16_t port,
                                  std::vector<std::string> more = {}) {
  std::vector<std::string> a = {kBin, "torrent", "run", source, "--destination", dest,
                                "--no-trackers", "--no-dht", "--timeout", "120000"};
  if (port) {
    a.push_back("--peer");
    a.push_back("127.0.0.1:" + std::to_string(port));
  }
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The same command with its open-file limit (soft and hard) lowered to `n`.
std::vector<std::string> limited(int n, std::vector<std::string> argv) {
  std::vector<std::string> a = {qmtest::which("prlimit"), "--nofile=" + std::to_string(n) + ":" +
                                                              std::to_string(n), "--"};
  a.insert(a.end(), argv.begin(), argv.end());
  return a;
}

std::string info_hash(const std::string& torrent) {
  auto r = qmtest::run({kPython, "-c",
                        "import libtorrent as lt,sys\n"
                        "print(lt.torrent_info(sys.argv[1]).info_hashes().v1)",
                        torrent});
  return r.out.substr(0, 40);
}

// A torrent of `count` files of 100..3,000 bytes made by mktorrent, seeded by libtorrent.
struct ManyFiles {
  qmtest::TempDir dir;
  qmtest::LtPeer seed;
  uint16_t port = qmtest::free_port();
  bool ready = false;
  explicit ManyFiles(int count) {
    for (int i = 0; i < count; ++i) {
      std::string folder = dir / ("payload/many/d" + std::to_string(i / 50));
      if (i % 50 == 0) qmtest::run({"mkdir", "-p", folder});
      qmtest::write_file(folder + "/f" + std::to_string(i),
                         qmtest::random_bytes(100 + size_t(i * 7919) % 2900, unsigned(i)));
    }
    auto m = qmtest::run({"mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/announce", "-o",
                          dir / "t.torrent", dir / "payload/many"});
    ready = m.status == 0 && seed.start("seed", dir / "t.torrent", dir / "payload", port, {}) &&
            seed.wait_ready(60);
  }
};

TEST(InteropTorrentScale, MoreFilesThanTheOpenFileLimit) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  QM_REQUIRE(!qmtest::which("mktorrent").empty() && !qmtest::which("prlimit").empty(),
             "mktorrent and prlimit");
  ManyFiles t(400);
  ASSERT_TRUE(t.ready) << qmtest::read_file(t.seed.log + ".out");
  qmtest::TempDir out;
  // 400 files, its peer and the rest of the process under 256 descriptors: a pool of files.
  auto r = qmtest::run(limited(256, run_args(t.dir / "t.torrent", out.path(), t.port)));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto f = fields(r.out);
  EXPECT_EQ(f["status"], "ok");
  EXPECT_EQ(f["files"], "400");
  EXPECT_TRUE(qmtest::same_tree(t.dir / "payload", out.path()));
}

// Too low a limit for even the peers and the run's own descriptors: refused before anything is
// created, with the limit named in the text line and the JSON member, and with the option that
// lowers the need when a lower number of peers would fit; a lower --max-peers then runs.
TEST(TorrentScale, OpenFileLimitTooLowIsRefusedFirst) {
  QM_REQUIRE(!qmtest::which("mktorrent").empty() && !qmtest::which("prlimit").empty(),
             "mktorrent and prlimit");
  qmtest::TempDir dir;
  qmtest::run({"mkdir", dir / "data"});
  for (int i = 0; i < 30; ++i) qmtest::write_file(dir / ("data/f" + std::to_string(i)), "x");
  ASSERT_EQ(qmtest::run({"mktorrent", "-a", "http://127.0.0.1:1/a", "-o", dir / "t.torrent",
                         dir / "data"}).status, 0);
  qmtest::TempDir out;
  // 64 for the process, 40 peers, two UDP sockets and six more of the run's own. Under a limit
  // of 64 not even one peer fits (it would need 73): nothing is suggested.
  const struct {
    int limit;
    std::vector<std::string> more;
    const char* line;
  } cases[] = {
      {100, {}, "\nlimit=open_files count=112 maximum=100 lowered_by=--max-peers\n"},
      {64, {}, "\nlimit=open_files count=112 maximum=64\n"},
      {64, {"--max-peers", "1"}, "\nlimit=open_files count=73 maximum=64\n"},
  };
  qmtest::RunResult r;
  for (const auto& c : cases) {
    r = qmtest::run(limited(c.limit, run_args(dir / "t.torrent", out.path(), 0, c.more)));
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_NE(r.out.find(" status=io exit_code=6 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_TRUE(qmtest::dir_entries(out.path()).empty());
  }
  r = qmtest::run(limited(100, run_args(dir / "t.torrent", out.path(), 0, {"--format", "json"})));
  EXPECT_EQ(r.status, 6);
  EXPECT_NE(r.out.find(",\"limit\":{\"name\":\"open_files\",\"count\":\"112\",\"maximum\":"
                       "\"100\",\"lowered_by\":\"--max-peers\"},"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "{\"schema_version\":1,\"error\":\"io\",\"exit_code\":6}\n");
  EXPECT_TRUE(qmtest::dir_entries(out.path()).empty());
  // 20 peers fit: the run goes on (and ends for want of any peer to ask).
  r = qmtest::run(limited(100, run_args(dir / "t.torrent", out.path(), 0, {"--max-peers", "20"})));
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(r.out.find("limit="), std::string::npos) << r.out;
}

// One file needs the run's sockets and that file, not a pool of sixteen: it runs under a limit
// of 128 descriptors.
TEST(InteropTorrentScale, OneFileUnderALowOpenFileLimit) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  QM_REQUIRE(!qmtest::which("prlimit").empty(), "prlimit");
  qmtest::TempDir dir, out;
  ASSERT_EQ(qmtest::run({kPython, "-c",
                         "import libtorrent as lt, os, random, sys\n"
                         "d = sys.argv[1]\n"
                         "os.makedirs(d + '/payload')\n"
                         "open(d + '/payload/one.bin', 'wb').write(random.Random(5).randbytes(2000003))\n"
                         "fs = lt.file_storage()\n"
                         "lt.add_files(fs, d + '/payload/one.bin')\n"
                         "ct = lt.create_torrent(fs, 32768)\n"
                         "lt.set_piece_hashes(ct, d + '/payload')\n"
                         "open(d + '/t.torrent', 'wb').write(lt.bencode(ct.generate()))\n",
                         dir.path()}).status, 0);
  qmtest::LtPeer seed;
  const uint16_t port = qmtest::free_port();
  ASSERT_TRUE(seed.start("seed", dir / "t.torrent", dir / "payload", port, {}));
  ASSERT_TRUE(seed.wait_ready());
  auto r = qmtest::run(limited(128, {kBin, "torrent", "run", dir / "t.torrent", "--destination",
                                     out.path(), "--peer", "127.0.0.1:" + std::to_string(port),
                                     "--no-dht", "--timeout", "120000"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(fields(r.out)["status"], "ok");
  EXPECT_TRUE(qmtest::same_tree(dir / "payload", out.path()));
}

// A hybrid of many small files, each padded to a piece: only the real bytes are fetched.
TEST(InteropTorrentScale, HybridPaddingIsNeverFetched) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  qmtest::TempDir dir;
  const uint64_t piece = 262144;
  ASSERT_EQ(qmtest::run({kPython, kLtPeer, "make-files", dir.path(), "hybrid", "400", "1024",
                         "8192", "2097152", std::to_string(piece)}).status, 0);
  qmtest::LtPeer seed;
  uint16_t port = qmtest::free_port();
  ASSERT_TRUE(seed.start("seed", dir / "t.torrent", dir / "payload", port, {}));
  ASSERT_TRUE(seed.wait_ready(60)) << qmtest::read_file(seed.log + ".out");
  qmtest::TempDir out;
  auto r = qmtest::run(run_args(dir / "t.torrent", out.path(), port));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto f = fields(r.out);
  const uint64_t total = num(f, "total_bytes");
  ASSERT_GT(total, 2097152u);
  EXPECT_GT(num(f, "files"), 800u);  // 401 files and their padding files
  EXPECT_EQ(num(f, "useful_received_bytes"), total);
  EXPECT_EQ(num(f, "verified_bytes"), total);
  // Padding makes the torrent's piece space over 100 MiB; what came over the wire is the real
  // bytes, give or take an endgame block or two.
  EXPECT_LE(num(f, "payload_received_bytes"), total + 2 * piece);
  EXPECT_TRUE(qmtest::same_tree(dir / "payload", out.path()));  // no padding file on disk
}

// The file-count cap: 10,003 files are refused as "protocol" with the limit named, whether the
// metainfo comes from a .torrent or from a libtorrent peer by magnet; nothing is created.
TEST(InteropTorrentScale, TenThousandFilesRefusedWithTheReason) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  qmtest::TempDir dir;
  ASSERT_EQ(qmtest::run({kPython, kLtPeer, "make-listing", dir.path(), "10003"}).status, 0);
  const std::string ih = info_hash(dir / "t.torrent");
  ASSERT_EQ(ih.size(), 40u);
  qmtest::TempDir out;

  auto r = qmtest::run(run_args(dir / "t.torrent", out.path(), 0));
  EXPECT_EQ(r.status, 7) << r.out << r.err;
  EXPECT_NE(r.out.find(" status=protocol exit_code=7 infohash=" + ih + "\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nlimit=files count=10003 maximum=4096\n"), std::string::npos) << r.out;

  qmtest::run({"mkdir", "-p", dir / "empty"});
  qmtest::LtPeer seed;  // has the metadata, not the data
  uint16_t port = qmtest::free_port();
  ASSERT_TRUE(seed.start("seed", dir / "t.torrent", dir / "empty", port, {}));
  ASSERT_TRUE(qmtest::wait_for_tcp("127.0.0.1", port, std::chrono::seconds(30)));
  r = qmtest::run(run_args("magnet:?xt=urn:btih:" + ih, out.path(), port, {"--format", "json"}));
  EXPECT_EQ(r.status, 7) << r.out << r.err;
  EXPECT_NE(r.out.find("\"exit_code\":7,\"limit\":{\"name\":\"files\",\"count\":\"10003\","
                       "\"maximum\":\"4096\"},\"phase\":\"done\",\"status\":\"protocol\","
                       "\"infohash\":\"" + ih + "\""),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\"metadata_bytes\":\"0\""), std::string::npos);  // fetched from the peer
  EXPECT_TRUE(qmtest::dir_entries(out.path()).empty());
}

}  // namespace
