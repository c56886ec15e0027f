// qm_torrent_run without peers: configuration check, names, the local source, budgets and
// a torrent already complete on disk.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/support.h"
#include "torrent/torrent_run.h"
#include "loopback_socket.h"
#include "run_config.h"

using namespace qmtest;

namespace {

// A single-file v1 torrent over `data` with 16 KiB pieces; `comment` pads the file.
std::string make_torrent(const std::string& data, const std::string& name, size_t comment = 0,
                         const std::string& announce = {}) {
  // One 20-byte SHA-1 goes in per piece, the last one over whatever is left: 40000 bytes make
  // pieces of 16384, 16384 and 7232, so 60 bytes of hashes.
  std::string pieces;
  for (size_t off = 0; off < data.size(); off += 16384) {
    unsigned char h[20];
    std::string part = data.substr(off, 16384);
    SHA1(reinterpret_cast<const unsigned char*>(part.data()), part.size(), h);
    pieces.append(reinterpret_cast<char*>(h), 20);
  }
  // Bencoded dictionaries need their keys in sorted order, so announce, comment and info must be
  // appended in this sequence, as must the keys inside info.
  std::string t = "d";
  if (!announce.empty()) t += "8:announce" + std::to_string(announce.size()) + ":" + announce;
  if (comment) t += "7:comment" + std::to_string(comment) + ":" + std::string(comment, 'x');
  t += "4:infod6:lengthi" + std::to_string(data.size()) + "e4:name" + std::to_string(name.size()) +
       ":" + name + "12:piece lengthi16384e6:pieces" + std::to_string(pieces.size()) + ":" + pieces +
       "ee";
  return t;
}

// This compares raw bytes, padding included, so a snapshot passes only when the whole struct was
// cleared.
bool all_zero(const qm_torrent_snapshot& s) {
  static const qm_torrent_snapshot zero{};
  return memcmp(&s, &zero, sizeof s) == 0;
}

TEST(TorrentRun, ConfigurationRefusals) {
  TempDir dir;
  qm_torrent_snapshot s;
  // The fill makes a call that leaves the snapshot untouched fail the zero check; it is repeated
  // before each case because a refusal clears the struct.
  memset(&s, 0xAB, sizeof s);
  EXPECT_EQ(1u, qm_torrent_run(nullptr, nullptr, nullptr, nullptr, &s));
  EXPECT_TRUE(all_zero(s));
  struct Bad {
    const char* why;
    void (*edit)(qm_torrent_config&);
  } cases[] = {
      {"version 1", [](qm_torrent_config& c) { c.version = 1; }},
      {"empty source", [](qm_torrent_config& c) { c.source[0] = 0; }},
      {"empty destination", [](qm_torrent_config& c) { c.destination[0] = 0; }},
      {"unterminated source", [](qm_torrent_config& c) { memset(c.source, 'a', sizeof c.source); }},
      {"five interfaces", [](qm_torrent_config& c) { c.interface_count = 5; }},
      {"empty interface name", [](qm_torrent_config& c) { c.interface_count = 1; }},
      {"seventeen peers", [](qm_torrent_config& c) { c.peer_count = 17; }},
      {"nine bootstrap nodes", [](qm_torrent_config& c) { c.dht_bootstrap_count = 9; }},
      {"unterminated listen", [](qm_torrent_config& c) { memset(c.listen, '1', sizeof c.listen); }},
  };
  // No x.torrent is ever written. A missing source ends with 2 (see LocalSourceLimits), so getting
  // 1 here also shows that the configuration is judged before the source is opened.
  for (const auto& b : cases) {
    auto c = config_for(dir / "x.torrent", dir.path());
    b.edit(c);
    memset(&s, 0xAB, sizeof s);
    EXPECT_EQ(1u, qm_torrent_run(&c, nullptr, nullptr, nullptr, &s)) << b.why;
    EXPECT_TRUE(all_zero(s)) << b.why;
  }
}

TEST(TorrentRun, Names) {
  // The numbers sit at the edges of each table: 12 and 5 are the last values with a name, and one
  // more gives "unknown".
  EXPECT_STREQ("ok", qm_torrent_status_name(0));
  EXPECT_STREQ("budget", qm_torrent_status_name(11));
  EXPECT_STREQ("running", qm_torrent_status_name(12));
  EXPECT_STREQ("unknown", qm_torrent_status_name(13));
  EXPECT_STREQ("source", qm_torrent_phase_name(0));
  EXPECT_STREQ("done", qm_torrent_phase_name(5));
  EXPECT_STREQ("unknown", qm_torrent_phase_name(6));
  // Scheme and suffix match in either case, and the suffix is looked for before the query and
  // fragment, but it must end the path: "a.torrentx" fails.
  struct {
    const char* text;
    bool expect;
  } cases[] = {{nullptr, false},
               {"", false},
               {"MAGNET:?xt=urn:btih:x", true},
               {"https://h/a.TORRENT?x=1#f", true},
               {".torrent", true},
               {"a.torrentx", false},
               {"/tmp/file.txt", false}};
  for (const auto& c : cases) EXPECT_EQ(c.expect, qm_torrent_source_is_torrent(c.text)) << (c.text ? c.text : "null");
  // The suffix is right, but 8200 characters are too long to be accepted.
  std::string longname(8192, 'a');
  EXPECT_FALSE(qm_torrent_source_is_torrent((longname + ".torrent").c_str()));
}

TEST(TorrentRun, LocalSourceLimits) {
  TempDir dir;
  std::string data(40000, 'q');
  std::string small = make_torrent(data, "f");
  // The small torrent is 127 bytes, so the comment for the exact limit is 4194304 - 127 - 17 =
  // 4194160 bytes, a seven-digit length as the 17 assumes. Subtracting 16 instead gives a file one
  // byte over.
  const size_t limit = 4194304;
  // Exactly 4 MiB is read and understood: with no way to find peers the run ends "unsupported".
  // "7:comment" + 7 digits + ":" + the comment itself.
  write_file(dir / "max.torrent", make_torrent(data, "f", limit - small.size() - 17));
  ASSERT_EQ(limit, read_file(dir / "max.torrent").size());
  write_file(dir / "over.torrent", make_torrent(data, "f", limit - small.size() - 16));
  write_file(dir / "empty.torrent", "");
  // Nothing ever opens the writing end, so a plain blocking open for reading would hang here; the
  // run has to end with 2 instead.
  ASSERT_EQ(0, mkfifo((dir / "fifo.torrent").c_str(), 0600));
  ASSERT_EQ(0, mkdir((dir / "d.torrent").c_str(), 0700));
  struct {
    const char* file;
    uint32_t status;
  } cases[] = {{"max.torrent", 6}, {"over.torrent", 5}, {"empty.torrent", 2},
               {"d.torrent", 2},   {"fifo.torrent", 2}, {"missing.torrent", 2}};
  for (const auto& c : cases) {
    TempDir dest;
    auto cfg = config_for(dir / c.file, dest.path());
    qm_torrent_snapshot s{};
    EXPECT_EQ(c.status, qm_torrent_run(&cfg, nullptr, nullptr, nullptr, &s)) << c.file;
    // A failed run also finishes: phase 5 is "done", whatever the status, and the snapshot carries
    // the same status as the return value.
    EXPECT_EQ(1, s.finished);
    EXPECT_EQ(5u, s.phase);
    EXPECT_EQ(c.status, s.status);
  }
}

// The listen address is read as every peer address is: port 0 is refused like a bad port.
TEST(TorrentRun, ListenAddressParsesLikeAPeer) {
  TempDir dir;
  write_file(dir / "t.torrent", make_torrent(std::string(20000, 'l'), "l"));
  const std::string free = "127.0.0.1:" + std::to_string(free_port());
  struct {
    std::string listen;
    uint32_t status;
  } cases[] = {{"127.0.0.1:0", 1}, {"127.0.0.1", 1}, {"127.0.0.1:65536", 1}, {free, 8}};
  // Status 1 is the configuration refusal. The usable address gets past it, and because the run
  // can now be reached by peers it waits out its 200 ms and ends with 8, not with 6 at once.
  for (const auto& k : cases) {
    TempDir dest;
    auto c = config_for(dir / "t.torrent", dest.path());
    snprintf(c.listen, sizeof c.listen, "%s", k.listen.c_str());
    c.timeout_ms = 200;
    qm_torrent_snapshot s{};
    EXPECT_EQ(k.status, qm_torrent_run(&c, nullptr, nullptr, nullptr, &s)) << k.listen;
    EXPECT_EQ(k.status, s.status) << k.listen;
  }
}

TEST(TorrentRun, TotalSizeLimitCreatesNothing) {
  TempDir dir, dest;
  write_file(dir / "t.torrent", make_torrent(std::string(50000, 'z'), "big"));
  auto c = config_for(dir / "t.torrent", dest.path());
  // The limit is one byte below the torrent's 50000. The total is still reported, so the metadata
  // was read before the refusal, yet no file may appear.
  c.max_total_bytes = 49999;
  qm_torrent_snapshot s{};
  EXPECT_EQ(11u, qm_torrent_run(&c, nullptr, nullptr, nullptr, &s));
  EXPECT_NE(0, access((dest / "big").c_str(), F_OK));
  EXPECT_EQ(50000u, s.total_bytes);
}

TEST(TorrentRun, MagnetWithoutAnyWayToPeersIsUnsupported) {
  TempDir dest;
  // The link carries no tracker and no peer address. Its dn value is still reported as the name,
  // although no metadata ever arrives.
  auto c = config_for("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x", dest.path());
  qm_torrent_snapshot s{};
  EXPECT_EQ(6u, qm_torrent_run(&c, nullptr, nullptr, nullptr, &s));
  EXPECT_STREQ("x", s.name);
}

struct Seen {
  int count = 0;
  uint64_t last_sequence = 0;
  bool ordered = true;
  int finished = 0;
};

// Sequences must start at 1 and rise by one. The &= makes a gap stick: 1, 2, 4 leaves ordered
// false even if later numbers follow on. Adding up finished lets the test demand exactly one final
// snapshot.
void observe(void* user, const qm_torrent_snapshot* s) {
  auto* seen = static_cast<Seen*>(user);
  seen->count += 1;
  seen->ordered &= s->sequence == seen->last_sequence + 1;
  seen->last_sequence = s->sequence;
  seen->finished += s->finished;
}

TEST(TorrentRun, CompleteOnDiskEndsWithoutPeers) {
  TempDir dir, dest;
  std::string data(70000, 0);
  // 16384 is a multiple of 256, so i * 7 alone would make all full pieces identical. The i / 300
  // term sets them apart (byte 0 is 0, byte 16384 is 54), so data at the wrong piece offset fails
  // its hash.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 300);
  write_file(dir / "t.torrent", make_torrent(data, "done.bin"));
  write_file(dest / "done.bin", data);
  auto c = config_for(dir / "t.torrent", dest.path());
  // With this set, the file already in the destination is checked against the hashes and adopted,
  // so the run needs no peers and ends with 0.
  c.use_existing = 1;
  Seen seen;
  qm_torrent_snapshot s{};
  EXPECT_EQ(0u, qm_torrent_run(&c, nullptr, observe, &seen, &s));
  EXPECT_EQ(70000u, s.adopted_bytes);
  EXPECT_EQ(70000u, s.verified_bytes);
  EXPECT_EQ(70000u, s.total_bytes);
  // Four full pieces cover 65536 bytes and a fifth holds the remaining 4464.
  EXPECT_EQ(5u, s.pieces_verified);
  EXPECT_EQ(1u, s.meta_version);
  EXPECT_STREQ("done.bin", s.name);
  EXPECT_TRUE(seen.ordered);
  EXPECT_EQ(1, seen.finished);
  // The caller's snapshot is the last one the observer saw, with none numbered after it.
  EXPECT_EQ(seen.last_sequence, s.sequence);
  EXPECT_EQ(data, read_file(dest / "done.bin"));
}

// Trackers that accept and never answer: the announces made when the run ends share one
// short deadline instead of two seconds each.
TEST(TorrentRun, FinalAnnouncesAreBounded) {
  TempDir dir, dest;
  std::vector<int> silent;
  std::string announce;
  std::vector<std::string> urls;
  for (int i = 0; i < 6; ++i) {  // two seconds each would take twelve
    sockaddr_in a;
    int fd = loopback_socket(SOCK_STREAM, &a);
    ASSERT_GE(fd, 0);
    // The sockets stay open until the run is over, so a tracker connection meets silence and not a
    // quick refusal, which would end the wait early.
    silent.push_back(fd);
    urls.push_back("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/announce");
  }
  // Each URL gets an inner list of its own, which makes six tiers of one tracker each.
  std::string list = "l";
  for (const auto& u : urls) list += qmtest::cat("l", std::to_string(u.size()), ":", u, "e");
  list += "e";
  std::string t = make_torrent(std::string(20000, 'a'), "x", 0, urls[0]);
  // The key has to land after announce and before comment or info to keep the dictionary sorted.
  // Both lie outside the info dictionary, so the info hash does not change.
  t.insert(t.find("7:comment") == std::string::npos ? t.find("4:info") : t.find("7:comment"),
           "13:announce-list" + list);
  write_file(dir / "t.torrent", t);
  auto c = config_for(dir / "t.torrent", dest.path());
  c.no_trackers = 0;
  c.timeout_ms = 300;
  auto start = std::chrono::steady_clock::now();
  qm_torrent_snapshot s{};
  EXPECT_EQ(8u, qm_torrent_run(&c, nullptr, nullptr, nullptr, &s));
  auto took = std::chrono::steady_clock::now() - start;
  // Six waits of two seconds in turn would take over 12 s with the 300 ms run, so 7 s tells them
  // from one shared deadline and leaves room for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(7000));
  for (int fd : silent) close(fd);
}

}  // namespace

namespace {

// A magnet link's peers are outside input: under public_only a loopback peer is never dialled.
TEST(TorrentRun, PublicOnlyMagnetNeverDialsLocalPeers) {
  // The pass with public_only off is the control: it shows that the link's peer is dialled at all,
  // without which the missing connection in the second pass would prove nothing.
  for (int public_only = 0; public_only < 2; ++public_only) {
    TempDir dest;
    sockaddr_in a;
    // Non-blocking, so that the accept after the run returns -1 at once when nobody connected.
    int fd = loopback_socket(SOCK_STREAM | SOCK_NONBLOCK, &a);
    ASSERT_GE(fd, 0);
    std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&x.pe=127.0.0.1:" +
                         std::to_string(ntohs(a.sin_port));
    auto c = config_for(magnet, dest.path());
    c.public_only = uint8_t(public_only);
    // Without uTP the peer can only be dialled over TCP, which is what this listener sees.
    c.no_utp = 1;
    c.timeout_ms = 700;
    qm_torrent_snapshot s{};
    uint32_t st = qm_torrent_run(&c, nullptr, nullptr, nullptr, &s);
    int accepted = accept(fd, nullptr, nullptr);
    if (public_only) {
      EXPECT_EQ(6u, st);  // nothing left to find peers with
      EXPECT_EQ(1u, s.peers_local_dropped);
      EXPECT_LT(accepted, 0);
    } else {
      // The peer was dialled but never answers, so the run lasts until its 700 ms are up.
      EXPECT_EQ(8u, st);
      EXPECT_GE(accepted, 0);
    }
    if (accepted >= 0) close(accepted);
    close(fd);
  }
}

}  // namespace
