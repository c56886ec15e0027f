// `quaymarten controller` after crashes and against clashes: a controller killed at random
// moments leaves neither partial downloads nor work folders behind, a download cut by a crash
// waits for the network and keeps its bytes until its server answers, a download published just
// before a crash is known as finished (and a different file of its name never is), a web job
// and a torrent never take one name, what holds a run record's name without being one is
// never touched, and a job without --allow-private-urls never connects to a private address,
// however its link names it, not even after a redirect from a public one.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/controller_fixture.h"
#include "common/fault_server.h"
#include "common/netns.h"
#include "common/netns_links.h"
#include "common/torrent_peers.h"

namespace {

using namespace ctltest;
using qmtest::TempDir;

// Entries of the folder that the controller made for its own work (the lock file aside).
std::set<std::string> work_entries(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : qmtest::dir_entries(dir))
    if (e.rfind(".qm-", 0) == 0 && e != ".qm-jobs.lock") out.insert(e);
  return out;
}

size_t count_prefix(const std::string& dir, const std::string& prefix) {
  size_t n = 0;
  for (auto& e : qmtest::dir_entries(dir)) n += e.rfind(prefix, 0) == 0;
  return n;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Crashes.

// Two downloads from a server that ignores ranges, so every run starts again from the first
// byte in a fresh staging folder; the controller is killed at random moments and started again
// until both are done. No staging folder outlives the start after the crash that left it.
TEST(SlowControllerKillLoop, WebJobsWithoutRangesLeaveNothingBehind) {
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  Web w;
  ASSERT_TRUE(w.start(2 * 1048576, "max_ranges 0;")) << w.nginx.why();
  const std::string one = qmtest::random_bytes(5 * 1048576 + 11, 21);
  const std::string two = qmtest::random_bytes(3 * 1048576 + 5, 22);
  qmtest::write_file(w.nginx.root() + "/one.bin", one);
  qmtest::write_file(w.nginx.root() + "/two.bin", two);
  // Another program's crashed download of this user (the desktop window's, say) is tidied by
  // the first run into the folder, as every run tidies what killed runs left there; another
  // user's is not this user's to remove.
  const bool root = geteuid() == 0;
  const std::string crashed = ".qm-stage-" + std::string(32, 'e');
  const std::string foreign = ".qm-stage-" + std::string(32, 'f');
  for (const std::string& name : {crashed, foreign}) {
    if (name == foreign && !root) continue;
    ASSERT_EQ(mkdir((w.dest / name).c_str(), 0700), 0);
    qmtest::write_file(w.dest / (name + "/owner.lock"), "", 0600);
    qmtest::write_file(w.dest / (name + "/payload"), "partial", 0600);
    if (name == foreign) {
      for (const std::string& f : {name + "/owner.lock", name + "/payload", name}) {
        ASSERT_EQ(chown((w.dest / f).c_str(), 65534, 65534), 0);
      }
    }
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> life_ms(0, 3000);
  // Every "job.finished" of any round: the whole file, as published, under its own name.
  const std::map<std::string, std::string> want = {
      {"1", "{\"schema_version\":1,\"event\":\"job.finished\",\"job\":1,\"source\":\"download\","
            "\"status\":\"ok\",\"name\":\"one.bin\",\"committed_bytes\":\"" +
                std::to_string(one.size()) + "\",\"sha256\":\"" +
                qmtest::sha256sum(w.nginx.root() + "/one.bin") + "\"}"},
      {"2", "{\"schema_version\":1,\"event\":\"job.finished\",\"job\":2,\"source\":\"download\","
            "\"status\":\"ok\",\"name\":\"two.bin\",\"committed_bytes\":\"" +
                std::to_string(two.size()) + "\",\"sha256\":\"" +
                qmtest::sha256sum(w.nginx.root() + "/two.bin") + "\"}"}};
  std::set<std::string> finished;
  auto check_finished = [&](const Controller& c, const std::string& round) {
    const auto events = c.events();
    for (auto& e : events) {
      if (field(e, "event") != "job.finished") continue;
      const std::string job = field(e, "job");
      EXPECT_TRUE(want.count(job) && e == want.at(job)) << round << ": " << e;
      finished.insert(job);
    }
    expect_well_formed(events);
  };
  for (int round = 0; round < 14; ++round) {
    Controller c(w.rt.path(), w.dest.path(), w.args(), qmtest::cat("k", std::to_string(round)));
    if (round == 0) {
      ASSERT_TRUE(c.listening()) << c.text();
      ASSERT_EQ(c.request("download.add", w.nginx.url("/slow/one.bin")), "ok 1 started");
      ASSERT_EQ(c.request("download.add", w.nginx.url("/slow/two.bin")), "ok 2 started");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(life_ms(rng)));
    kill(c.proc.pid(), SIGKILL);
    c.proc.wait(10s);
    // At most the folders of the two runs the last crash cut short, and another user's.
    EXPECT_LE(count_prefix(w.dest.path(), ".qm-stage-"), 3u) << "round " << round;
    check_finished(c, qmtest::cat("round ", std::to_string(round)));
  }
  {
    Controller c(w.rt.path(), w.dest.path(), w.args(), "end");
    ASSERT_TRUE(c.listening()) << c.text();
    EXPECT_TRUE(wait_until(
        [&] {
          return access((w.dest / ".qm-jobs").c_str(), F_OK) != 0 &&
                 access((w.dest / "one.bin").c_str(), F_OK) == 0 &&
                 access((w.dest / "two.bin").c_str(), F_OK) == 0;
        },
        60s))
        << c.text();
    EXPECT_EQ(c.stop(), 0);
    check_finished(c, "end");
  }
  // Each job reported its end at least once (again after a crash before its list was saved).
  EXPECT_EQ(finished, (std::set<std::string>{"1", "2"}));
  EXPECT_EQ(qmtest::read_file(w.dest / "one.bin"), one);
  EXPECT_EQ(qmtest::read_file(w.dest / "two.bin"), two);
  std::set<std::string> left = {"one.bin", "two.bin", ".qm-jobs.lock"};
  if (root) left.insert(foreign);
  EXPECT_EQ(qmtest::dir_entries(w.dest.path()), left);
  if (root) {
    EXPECT_EQ(qmtest::read_file(w.dest / (foreign + "/payload")), "partial");
  }
}

// The controller dies right after a download was published, before its job list records the
// end: the next controller runs the job again, which must end finished with the file as it
// stands, or, when another file has taken that name meanwhile, as "exists" without touching it.
TEST(InteropControllerCrash, KilledBetweenPublicationAndTheJobListSave) {
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  struct Case {
    const char* what;
    bool ranges;    // the server answers ranges: the job runs with its resume folder
    bool replaced;  // another file of the same size takes the name after the crash
  };
  const std::vector<Case> cases = {
      {"resume folder, file as published", true, false},
      {"staging folder, file as published", false, false},
      {"resume folder, another file of that name", true, true},
      {"staging folder, another file of that name", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Web w;
    ASSERT_TRUE(w.start(1048576, k.ranges ? "" : "max_ranges 0;")) << w.nginx.why();
    const std::string data = qmtest::random_bytes(2 * 1048576 + 7, 31);
    qmtest::write_file(w.nginx.root() + "/f.bin", data);
    const std::string sha = qmtest::sha256sum(w.nginx.root() + "/f.bin");
    const std::string url = w.nginx.url("/f.bin");
    {
      Launch hooked{kHookedBin, {}, {{"QM_TEST_KILL_AFTER_PUBLISH", "1"}}};
      Controller c(w.rt.path(), w.dest.path(), w.args(), "a", hooked);
      ASSERT_TRUE(c.listening()) << c.text();
      ASSERT_EQ(c.request("download.add", url), "ok 1 started");
      EXPECT_EQ(c.proc.wait(60s), 128 + SIGKILL) << c.text();
    }
    ASSERT_EQ(qmtest::read_file(w.dest / "f.bin"), data);
    EXPECT_EQ(qmtest::read_file(w.dest / ".qm-jobs"), job_list_line(1, 'h', 'r', "f.bin", url));
    std::string other = data;
    other[data.size() / 2] ^= 1;
    if (k.replaced) {
      ASSERT_EQ(unlink((w.dest / "f.bin").c_str()), 0);
      qmtest::write_file(w.dest / "f.bin", other);
    }
    struct stat before {};
    ASSERT_EQ(stat((w.dest / "f.bin").c_str(), &before), 0);
    const size_t mark = w.log_lines();

    Controller c(w.rt.path(), w.dest.path(), w.args({"--exit-after", "1"}), "b");
    EXPECT_EQ(c.proc.wait(60s), 0) << c.text();
    const std::string done = c.wait_for({"\"job.finished\""});
    if (k.replaced) {
      EXPECT_EQ(field(done, "status"), "exists") << c.text();
      EXPECT_EQ(field(done, "sha256"), "");
    } else {
      EXPECT_EQ(done, "{\"schema_version\":1,\"event\":\"job.finished\",\"job\":1,\"source\":"
                      "\"download\",\"status\":\"ok\",\"name\":\"f.bin\",\"committed_bytes\":\"" +
                          std::to_string(data.size()) + "\",\"sha256\":\"" + sha + "\"}")
          << c.text();
    }
    struct stat after {};
    ASSERT_EQ(stat((w.dest / "f.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(qmtest::read_file(w.dest / "f.bin"), k.replaced ? other : data);
    // Nothing was fetched again.
    EXPECT_EQ(w.sent("/f.bin", mark), 0u) << qmtest::read_file(w.log);
    EXPECT_EQ(work_entries(w.dest.path()), std::set<std::string>{});
    expect_well_formed(c.events());
  }
}

// The destination folder is moved away while a download runs and a link to another folder takes
// its name (a Downloads folder moved to another disk and linked back): the job's bytes stay in
// the folder it began in, and so does everything the controller keeps for the job, which it
// tidies there as usual; nothing goes through the link. Killed right after the publication, the
// next controller on that folder knows the file as the job's own.
TEST(InteropControllerCrash, DestinationReplacedByALinkWhileADownloadRuns) {
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed right after the publication" : "runs to its end");
    Web w;
    ASSERT_TRUE(w.start()) << w.nginx.why();
    qmtest::write_file(w.nginx.root() + "/f.bin", qmtest::random_bytes(8 * 1048576 + 3, 71));
    const std::string sha = qmtest::sha256sum(w.nginx.root() + "/f.bin");
    const std::string folder = w.dest / "Downloads", moved = w.dest / "moved",
                      other = w.dest / "other";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    Launch launch;
    if (killed) launch = Launch{kHookedBin, {}, {{"QM_TEST_KILL_AFTER_PUBLISH", "1"}}};
    {
      Controller c(w.rt.path(), folder, w.args(), "a", launch);
      ASSERT_TRUE(c.listening()) << c.text();
      // Held mid-download while the folder is moved and the link takes its name.
      w.relay.hold_after(1048576 + 262144);
      ASSERT_EQ(c.request("download.add", w.held_url("/f.bin")), "ok 1 started");
      ASSERT_TRUE(w.relay.wait_held()) << c.text();
      ASSERT_TRUE(c.wait_bytes(1, 1048576)) << c.text();
      ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
      ASSERT_EQ(symlink("other", folder.c_str()), 0);
      w.relay.release();
      if (killed) {
        EXPECT_EQ(c.proc.wait(60s), 128 + SIGKILL) << c.text();
      } else {
        EXPECT_EQ(field(c.wait_for({"\"job.finished\""}, 60s), "status"), "ok") << c.text();
        EXPECT_TRUE(contains(c.list(), "1 d done ")) << c.list();
        EXPECT_EQ(work_entries(moved), std::set<std::string>{});
        EXPECT_EQ(c.stop(), 0);
      }
    }
    EXPECT_EQ(qmtest::sha256sum(moved + "/f.bin"), sha);
    EXPECT_EQ(qmtest::dir_entries(other), std::set<std::string>{}) << "written through the link";

    Controller c(w.rt.path(), moved, w.args({"--exit-after", "1"}), "b");
    if (killed) {
      EXPECT_EQ(c.proc.wait(60s), 0) << c.text();
      const std::string done = c.wait_for({"\"job.finished\""});
      EXPECT_EQ(field(done, "status"), "ok") << c.text();
      EXPECT_EQ(field(done, "sha256"), sha);
    } else {
      EXPECT_EQ(c.wait_for({"\"jobs.loaded\""}),
                "{\"schema_version\":1,\"event\":\"jobs.loaded\",\"restored\":0,\"ignored\":0}")
          << c.text();
      EXPECT_EQ(c.stop(), 0);
    }
    EXPECT_EQ(qmtest::sha256sum(moved + "/f.bin"), sha);
    EXPECT_EQ(work_entries(moved), std::set<std::string>{});
    expect_well_formed(c.events());
  }
}

// ---------------------------------------------------------------------------------------
// A web job and a torrent of one name.

// A browser download cut by a crash while the computer's network is not up when the
// controller comes back (started at login, before the network): the restored job waits for a
// usable link instead of failing; with the link up but its server out of reach it keeps its
// bytes and is paused for the network, saved to run again; the next controller, with the
// server reachable, goes on from those bytes.
TEST(NetnsControllerCrash, ADownloadCutByACrashWaitsForTheNetwork) {
  QM_REQUIRE(qmtest::can_use_netns(), "root and network namespaces");
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  qmtest::NetNs server("ctlns"), client("ctlnc");
  ASSERT_TRUE(server.ok() && client.ok());
  ASSERT_TRUE(qmtest::netns_quiet(server) && qmtest::netns_quiet(client));
  const std::string host = "198.18.7.1";
  ASSERT_TRUE(qmtest::veth_link(server, "s0", host + "/24", client, "c0", "198.18.7.2/24"));
  // The way out that a network's router gives (no one answers there; the server is on-link).
  auto route_out = [&] {
    return client.ip({"route", "replace", "default", "via", "198.18.7.254"});
  };
  ASSERT_TRUE(route_out());
  TempDir rt, dest;
  const std::string access_log = rt / "access.log";
  qmtest::NginxConfig cfg;
  cfg.address = host;
  cfg.port = 8443;
  cfg.slow_rate = 2 * 1048576;
  cfg.extra_server = "    access_log " + access_log + ";\n";
  cfg.exec_prefix = qmtest::netns_argv(server, {});
  cfg.ready = [&] {
    bool up = false;
    return qmtest::netns_thread(client, [&] { up = qmtest::wait_for_tcp(host, 8443, 200ms); }) &&
           up;
  };
  qmtest::Nginx nginx;
  ASSERT_TRUE(nginx.start(cfg)) << nginx.why();
  const std::string data = qmtest::random_bytes(16 * 1048576 + 5, 71);
  qmtest::write_file(nginx.root() + "/big.bin", data);
  const std::string sha = qmtest::sha256sum(nginx.root() + "/big.bin");
  const std::string url = nginx.url("/slow/big.bin");
  // Body bytes nginx sent, from access-log line `from` on.
  auto sent = [&](size_t from) {
    uint64_t total = 0;
    const auto ls = lines_of(qmtest::read_file(access_log));
    for (size_t i = from; i < ls.size(); ++i) {
      std::istringstream in(ls[i].substr(ls[i].find("\" ", ls[i].find("GET ")) + 2));
      int code = 0;
      uint64_t bytes = 0;
      if (in >> code >> bytes) total += bytes;
    }
    return total;
  };
  auto log_lines = [&] { return lines_of(qmtest::read_file(access_log)).size(); };
  const Launch in_client{kBin, qmtest::netns_argv(client, {}), {}};
  const std::vector<std::string> args = {"--allow-private-urls", "--ca-file", nginx.ca_file()};
  const std::string listed = job_list_line(1, 'h', 'r', "big.bin", url);
  const std::string resume_dir = dest / ".qm-resume-big.bin";

  uint64_t cut = 0;
  {
    Controller c(rt.path(), dest.path(), args, "a", in_client);
    ASSERT_TRUE(c.listening()) << c.text();
    ASSERT_EQ(c.request("download.add", url), "ok 1 started");
    ASSERT_TRUE(c.wait_bytes(1, 4 * 1048576, 60s)) << c.text();
    cut = c.bytes_of(1);
    kill(c.proc.pid(), SIGKILL);
    c.proc.wait(10s);
  }
  ASSERT_EQ(qmtest::read_file(dest / ".qm-jobs"), listed);
  ASSERT_EQ(access(resume_dir.c_str(), F_OK), 0);

  // The network is not up yet: the job waits, and tries nothing.
  ASSERT_TRUE(client.ip({"link", "set", "c0", "down"}));
  const size_t before = log_lines();
  {
    Controller c(rt.path(), dest.path(), args, "b", in_client);
    EXPECT_EQ(c.wait_for({"\"job.waiting\""}),
              "{\"schema_version\":1,\"event\":\"job.waiting\",\"job\":1,\"reason\":\"network\"}")
        << c.text();
    EXPECT_TRUE(contains(c.list(), "\n1 d queued ")) << c.list();
    // Before it runs again it shows what its resume folder holds, not 0 of an unknown size:
    // whole cells of what it had, and the size it knew.
    uint64_t held = 0, total = 0;
    for (const std::string& l : lines_of(c.list()))
      if (l.rfind("1 d queued ", 0) == 0) std::istringstream(l.substr(11)) >> held >> total;
    EXPECT_EQ(total, data.size()) << c.list();
    EXPECT_GE(held, 1048576u) << c.list();
    EXPECT_LE(held, cut) << c.list();
    EXPECT_EQ(held % 1048576, 0u) << c.list();
    // Through at least one more look at the links.
    EXPECT_TRUE(c.wait_for({"\"job.resumed\""}, 1500ms).empty()) << c.text();

    // The link comes up, but the server cannot be reached from it.
    ASSERT_TRUE(client.ip({"route", "add", "unreachable", host + "/32"}));
    ASSERT_TRUE(client.ip({"link", "set", "c0", "up"}));
    ASSERT_TRUE(route_out());
    const std::string paused = c.wait_for({"\"job.paused\""}, 30s);
    EXPECT_EQ(field(paused, "reason"), "network") << c.text();
    EXPECT_EQ(field(paused, "resumable"), "true");
    EXPECT_FALSE(c.wait_for({"\"job.resumed\""}, 0ms).empty());
    EXPECT_TRUE(contains(c.list(), "\n1 d paused ")) << c.list();
    EXPECT_EQ(qmtest::read_file(dest / ".qm-jobs"), listed);
    EXPECT_EQ(access(resume_dir.c_str(), F_OK), 0);

    // A resume asked for while the server is still out of reach pauses it again, as it was.
    EXPECT_EQ(cli(rt.path(), {"controller", "resume", "1"}).out, "ok 1 resumed\n");
    auto pauses = [&] {
      size_t n = 0;
      for (const std::string& e : c.events()) n += contains(e, "\"job.paused\"");
      return n;
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (pauses() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pauses(), 2u) << c.text();
    EXPECT_TRUE(c.wait_for({"\"job.finished\""}, 0ms).empty()) << c.text();
    EXPECT_EQ(c.stop(), 0);
    expect_well_formed(c.events());
  }
  EXPECT_EQ(log_lines(), before);
  EXPECT_EQ(qmtest::read_file(dest / ".qm-jobs"), listed);
  EXPECT_EQ(access(resume_dir.c_str(), F_OK), 0);

  // The server is reachable again: the next controller goes on from the bytes the job has.
  ASSERT_TRUE(client.ip({"route", "del", "unreachable", host + "/32"}));
  {
    std::vector<std::string> once = args;
    once.insert(once.end(), {"--exit-after", "1"});
    Controller c(rt.path(), dest.path(), once, "c", in_client);
    EXPECT_EQ(c.proc.wait(120s), 0) << c.text();
    EXPECT_TRUE(c.wait_for({"\"job.waiting\""}, 0ms).empty()) << c.text();
    const std::string done = c.wait_for({"\"job.finished\""}, 0ms);
    EXPECT_EQ(field(done, "status"), "ok") << c.text();
    EXPECT_EQ(field(done, "committed_bytes"), std::to_string(data.size()));
    EXPECT_EQ(field(done, "sha256"), sha);
    expect_well_formed(c.events());
  }
  EXPECT_EQ(qmtest::read_file(dest / "big.bin"), data);
  EXPECT_LE(sent(before), data.size() - cut + 1048576) << "cut at " << cut;
  EXPECT_EQ(qmtest::dir_entries(dest.path()), (std::set<std::string>{"big.bin", ".qm-jobs.lock"}));
}

// Whichever takes the name first keeps it: a download that comes second gets the next free
// name, a torrent that comes second is refused before it makes any file, so a running
// download never finds a torrent's file in its way.
TEST(InteropControllerTorrent, WebAndTorrentJobsOfOneName) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  const long size = 3 * 1048576 + 3;
  TempDir tdir, rt2, dest2;
  ASSERT_TRUE(make_single_file_torrent(tdir.path(), "f1.bin", size));
  const std::string torrent_data = qmtest::read_file(tdir / "payload/f1.bin");
  const std::string hash = info_hash_hex(tdir / "t.torrent");
  ASSERT_EQ(hash.size(), 40u);
  const uint16_t port = qmtest::free_port();
  qmtest::LtPeer seed;
  ASSERT_TRUE(seed.start("seed", tdir / "t.torrent", tdir / "payload", port, {"--rate", "1500000"}));
  ASSERT_TRUE(seed.wait_ready());
  const std::string magnet =
      "magnet:?xt=urn:btih:" + hash + "&x.pe=127.0.0.1:" + std::to_string(port);

  Web w;
  ASSERT_TRUE(w.start()) << w.nginx.why();
  const std::string web_data = qmtest::random_bytes(size, 41);
  qmtest::write_file(w.nginx.root() + "/f1.bin", web_data);
  const std::string url = w.held_url("/f1.bin");

  {
    SCOPED_TRACE("the download first");
    Controller c(w.rt.path(), w.dest.path(), w.args({"--no-dht"}), "web-first");
    ASSERT_TRUE(c.listening()) << c.text();
    // The download is held mid-way until the torrent's metadata has come and it was refused.
    w.relay.hold_after(1048576);
    ASSERT_EQ(c.request("download.add", url), "ok 1 started");
    ASSERT_TRUE(w.relay.wait_held()) << c.text();
    ASSERT_EQ(c.request("torrent.add", magnet), "ok 2 started");
    const std::string refused = c.wait_for({"\"job.finished\"", "\"job\":2,"}, 60s);
    EXPECT_EQ(field(refused, "status"), "conflict") << c.text();
    EXPECT_EQ(field(refused, "verified_bytes"), "0");
    EXPECT_EQ(field(refused, "reason"), "MISSING") << "a real clash is no reserved name";
    EXPECT_EQ(field(refused, "refused_file"), "f1.bin") << refused;
    EXPECT_EQ(field(refused, "cause"), "another job downloads under that name") << refused;
    EXPECT_TRUE(contains(c.list(), "1 d running ")) << c.list();
    EXPECT_EQ(access((w.dest / "f1.bin").c_str(), F_OK), -1) << "the torrent made a file";
    w.relay.release();
    const std::string done = c.wait_for({"\"job.finished\"", "\"job\":1,"}, 60s);
    EXPECT_EQ(field(done, "status"), "ok") << c.text();
    EXPECT_EQ(field(done, "name"), "f1.bin");
    EXPECT_EQ(qmtest::read_file(w.dest / "f1.bin"), web_data);
    EXPECT_EQ(qmtest::dir_entries(w.dest.path()), (std::set<std::string>{"f1.bin", ".qm-jobs.lock"}));
    EXPECT_EQ(c.stop(), 0);
    expect_well_formed(c.events());
  }
  {
    SCOPED_TRACE("the torrent first");
    Controller c(rt2.path(), dest2.path(), w.args({"--no-dht"}), "torrent-first");
    ASSERT_TRUE(c.listening()) << c.text();
    ASSERT_EQ(c.request("torrent.add", magnet), "ok 1 started");
    // The job list names the torrent once its files are there.
    ASSERT_TRUE(wait_until([&] { return contains(c.list(), " f1.bin\n"); }, 60s)) << c.text();
    ASSERT_EQ(c.request("download.add", url), "ok 2 started");
    EXPECT_FALSE(c.wait_for({"\"job.started\"", "\"job\":2,", "\"name\":\"f1-1.bin\""}).empty())
        << c.text();
    const std::string t = c.wait_for({"\"job.finished\"", "\"job\":1,"}, 60s);
    const std::string d = c.wait_for({"\"job.finished\"", "\"job\":2,"}, 60s);
    EXPECT_EQ(field(t, "status"), "ok") << c.text();
    EXPECT_EQ(field(d, "status"), "ok") << c.text();
    EXPECT_EQ(qmtest::read_file(dest2 / "f1.bin"), torrent_data);
    EXPECT_EQ(qmtest::read_file(dest2 / "f1-1.bin"), web_data);
    EXPECT_EQ(work_entries(dest2.path()), std::set<std::string>{});
    EXPECT_EQ(c.stop(), 0);
    expect_well_formed(c.events());
  }
}

// A run record's name held by something that is not a record is someone else's: a user's
// file, a FIFO, a large binary. The controller never removes or writes it, not at its start and
// not when the job of that number starts, writes its record (its download runs without ranges,
// so through a staging folder) or ends; that job runs without a record. A torrent named like a
// record is refused ("conflict") and takes nothing.
TEST(InteropControllerTorrent, RecordNamesHeldByOtherFilesAreLeftAlone) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  Web w;
  ASSERT_TRUE(w.start(4 * 1048576, "max_ranges 0;")) << w.nginx.why();
  const std::string a = qmtest::random_bytes(1048576 + 3, 51), b = qmtest::random_bytes(700001, 52);
  qmtest::write_file(w.nginx.root() + "/a.bin", a);
  qmtest::write_file(w.nginx.root() + "/b.bin", b);
  const std::string note = "the user's own notes\n", theirs = "someone else's file\n";
  const std::string binary = qmtest::random_bytes(2 * 1048576, 53);
  qmtest::write_file(w.dest / ".qm-run-3", theirs, 0644);
  qmtest::write_file(w.dest / ".qm-run-7", note, 0644);
  ASSERT_EQ(mkfifo((w.dest / ".qm-run-8").c_str(), 0600), 0);
  qmtest::write_file(w.dest / ".qm-run-9", binary, 0600);

  TempDir tdir;
  ASSERT_TRUE(make_single_file_torrent(tdir.path(), ".qm-run-3", 1048576 + 7));
  const std::string hash = info_hash_hex(tdir / "t.torrent");
  const uint16_t port = qmtest::free_port();
  qmtest::LtPeer seed;
  ASSERT_TRUE(seed.start("seed", tdir / "t.torrent", tdir / "payload", port, {}));
  ASSERT_TRUE(seed.wait_ready());

  auto untouched = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(qmtest::read_file(w.dest / ".qm-run-3"), theirs);
    EXPECT_EQ(qmtest::read_file(w.dest / ".qm-run-7"), note);
    EXPECT_EQ(qmtest::read_file(w.dest / ".qm-run-9"), binary);
    struct stat st {};
    EXPECT_EQ(lstat((w.dest / ".qm-run-8").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  };
  {
    Controller c(w.rt.path(), w.dest.path(), w.args({"--no-dht", "--max-jobs", "4"}), "a");
    ASSERT_FALSE(c.wait_for({"\"jobs.loaded\""}).empty()) << c.text();
    untouched("after the start");
    ASSERT_EQ(c.request("torrent.add", "magnet:?xt=urn:btih:" + hash +
                                           "&x.pe=127.0.0.1:" + std::to_string(port)),
              "ok 1 started");
    EXPECT_EQ(field(c.wait_for({"\"job.finished\"", "\"job\":1,"}, 60s), "status"), "conflict")
        << c.text();
    untouched("after the torrent");
    ASSERT_EQ(c.request("download.add", w.nginx.url("/a.bin")), "ok 2 started");
    ASSERT_EQ(c.request("download.add", w.nginx.url("/b.bin")), "ok 3 started");
    EXPECT_EQ(field(c.wait_for({"\"job.finished\"", "\"job\":2,"}, 60s), "status"), "ok")
        << c.text();
    EXPECT_EQ(field(c.wait_for({"\"job.finished\"", "\"job\":3,"}, 60s), "status"), "ok")
        << c.text();
    EXPECT_EQ(qmtest::read_file(w.dest / "a.bin"), a);
    EXPECT_EQ(qmtest::read_file(w.dest / "b.bin"), b);
    EXPECT_EQ(c.stop(), 0);
    expect_well_formed(c.events());
  }
  {
    Controller c(w.rt.path(), w.dest.path(), w.args(), "b");
    ASSERT_FALSE(c.wait_for({"\"jobs.loaded\""}).empty()) << c.text();
    EXPECT_EQ(c.stop(), 0);
  }
  untouched("after a second start");
  EXPECT_EQ(count_prefix(w.dest.path(), ".qm-stage-"), 0u);
}

// A torrent named like the controller's own job list (or its lock or its temporary file), a
// download's resume or staging folder, or a job's run record is a conflict: its data would be
// replaced or removed by the next save of the list, or by a later start's clean-up.
TEST(InteropControllerTorrent, NamesOfTheControllersOwnFilesAreNotTaken) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  for (const char* name : {".qm-jobs", ".QM-JOBS.new", ".qm-resume-x", ".Qm-Stage-0123456789abcdef",
                           ".qm-run-7"}) {
    SCOPED_TRACE(name);
    TempDir rt, dest, tdir;
    ASSERT_TRUE(make_single_file_torrent(tdir.path(), name, 300007));
    const uint16_t port = qmtest::free_port();
    qmtest::LtPeer seed;
    ASSERT_TRUE(seed.start("seed", tdir / "t.torrent", tdir / "payload", port, {}));
    ASSERT_TRUE(seed.wait_ready());
    Controller c(rt.path(), dest.path(), {"--no-dht", "--allow-private-urls"}, "own-names");
    ASSERT_TRUE(c.listening()) << c.text();
    ASSERT_EQ(c.request("torrent.add", "magnet:?xt=urn:btih:" + info_hash_hex(tdir / "t.torrent") +
                                           "&x.pe=127.0.0.1:" + std::to_string(port)),
              "ok 1 started");
    const std::string refused = c.wait_for({"\"job.finished\"", "\"job\":1,"}, 60s);
    EXPECT_EQ(field(refused, "status"), "conflict") << c.text();
    EXPECT_EQ(field(refused, "verified_bytes"), "0");
    // Not a clash with another job or file: the event says the name is kept for its own files.
    EXPECT_EQ(field(refused, "reason"), "reserved_name") << refused;
    EXPECT_EQ(field(refused, "cause"), "a name the controller keeps for its own files");
    EXPECT_NE(field(refused, "refused_file"), "MISSING") << refused;
    EXPECT_EQ(c.stop(), 0);
    expect_well_formed(c.events());
    EXPECT_EQ(qmtest::dir_entries(dest.path()), (std::set<std::string>{".qm-jobs.lock"}));
  }
}

// ---------------------------------------------------------------------------------------
// Private addresses.

// The same URL with another host, "https://HOST:PORT/..." -> "https://NEW:PORT/...".
std::string with_host(const std::string& url, const std::string& host) {
  const size_t from = url.find("://") + 3;
  const size_t port = url.rfind(':', url.find('/', from));
  return url.substr(0, from) + host + url.substr(port);
}

// Without --allow-private-urls a link to a loopback TLS server is refused before any TCP
// connection is made, for a download as for a .torrent link, whether the link names the address
// or a host name that resolves to it, or writes it as IPv6 (a mapped IPv4 address included):
// the check is of the address connected to, not of the link's text. With the permission the
// same links do connect (and the one the certificate names downloads).
TEST(InteropControllerPrivate, NoConnectionToALoopbackServerWithoutPermission) {
  qmtest::FaultServer tls, tls6;
  ASSERT_TRUE(tls.start()) << tls.why();
  qmtest::FaultServer::Place v6;
  v6.address = "::1";
  ASSERT_TRUE(tls6.start(v6)) << tls6.why();
  TempDir rt, dest;
  const std::string ca = rt / "ca.pem";
  qmtest::write_file(ca, qmtest::read_file(tls.ca_file()) + qmtest::read_file(tls6.ca_file()));
  struct Host {
    std::string url;  // of "/ok"
    const qmtest::FaultServer* server;
  };
  const std::vector<Host> hosts = {
      {tls.url("/ok"), &tls},
      {with_host(tls.url("/ok"), "localhost"), &tls},
      {tls6.url("/ok"), &tls6},
      {with_host(tls.url("/ok"), "[::ffff:127.0.0.1]"), &tls},
  };
  {
    Controller c(rt.path(), dest.path(), {"--ca-file", ca, "--max-jobs", "8"}, "public-only");
    ASSERT_TRUE(c.listening()) << c.text();
    uint32_t id = 1;
    for (const Host& h : hosts) {
      SCOPED_TRACE(h.url);
      const std::string torrent = h.url.substr(0, h.url.size() - 3) + "/t.torrent";
      ASSERT_EQ(c.request("download.add", h.url), "ok " + std::to_string(id) + " started");
      ASSERT_EQ(c.request("torrent.add", torrent), "ok " + std::to_string(id + 1) + " started");
      const std::string d = c.wait_for({"\"job.finished\"", "\"job\":" + std::to_string(id) + ","});
      const std::string t = c.wait_for({"\"job.finished\"", "\"job\":" + std::to_string(id + 1) + ","});
      EXPECT_EQ(field(d, "status"), "network") << c.text();
      EXPECT_EQ(field(t, "status"), "network") << c.text();
      id += 2;
    }
    EXPECT_EQ(tls.connections(), 0u);
    EXPECT_EQ(tls6.connections(), 0u);
    EXPECT_EQ(c.stop(), 0);
  }
  {
    Controller c(rt.path(), dest.path(), {"--ca-file", ca, "--allow-private-urls"}, "private");
    ASSERT_TRUE(c.listening()) << c.text();
    uint32_t id = 1;
    for (const Host& h : hosts) {
      SCOPED_TRACE(h.url);
      const size_t before = h.server->connections();
      ASSERT_EQ(c.request("download.add", h.url), "ok " + std::to_string(id) + " started");
      const std::string d = c.wait_for({"\"job.finished\"", "\"job\":" + std::to_string(id) + ","});
      EXPECT_GT(h.server->connections(), before) << c.text();
      if (id == 1) {
        EXPECT_EQ(field(d, "status"), "ok") << c.text();
      }
      ++id;
    }
    EXPECT_EQ(qmtest::read_file(dest / "ok"), qmtest::FaultServer::object());
    EXPECT_EQ(c.stop(), 0);
  }
}

// A host that looks public (203.0.113.2, in a namespace of the test's own) redirects to a TLS
// server on the namespace's loopback: the redirect is followed only as far as the check of the
// address, which refuses it before a socket is made.
TEST(NetnsControllerPrivate, RedirectFromAPublicHostToLoopbackIsNeverConnected) {
  QM_REQUIRE(qmtest::can_use_netns(), "network namespaces (root)");
  qmtest::NetNs ns("ctlpriv");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(qmtest::netns_quiet(ns));
  ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ns.ip({"addr", "add", "203.0.113.2/32", "dev", "lo"}));
  qmtest::FaultServer::Place place;
  place.exec_prefix = qmtest::netns_argv(ns, {});
  place.wait_tcp = [&](const std::string& address, uint16_t port) {
    bool ok = false;
    return qmtest::netns_thread(ns, [&] { ok = qmtest::wait_for_tcp(address, port, 15s); }) && ok;
  };
  qmtest::FaultServer loopback, outside;
  ASSERT_TRUE(loopback.start(place)) << loopback.why();
  place.address = "203.0.113.2";
  ASSERT_TRUE(outside.start(place)) << outside.why();
  TempDir rt, dest;
  const std::string ca = rt / "ca.pem";
  qmtest::write_file(ca, qmtest::read_file(outside.ca_file()) + qmtest::read_file(loopback.ca_file()));
  const std::string url = outside.url("/redirect?" + loopback.url("/ok"));
  Launch in_ns;
  in_ns.prefix = qmtest::netns_argv(ns, {});
  {
    Controller c(rt.path(), dest.path(), {"--ca-file", ca}, "public-only", in_ns);
    ASSERT_TRUE(c.listening()) << c.text();
    ASSERT_EQ(c.request("download.add", url), "ok 1 started");
    EXPECT_EQ(field(c.wait_for({"\"job.finished\""}), "status"), "network") << c.text();
    EXPECT_GT(outside.connections(), 0u);
    EXPECT_EQ(loopback.connections(), 0u);
    EXPECT_EQ(c.stop(), 0);
  }
  {
    Controller c(rt.path(), dest.path(), {"--ca-file", ca, "--allow-private-urls"}, "private",
                 in_ns);
    ASSERT_TRUE(c.listening()) << c.text();
    ASSERT_EQ(c.request("download.add", url), "ok 1 started");
    EXPECT_EQ(field(c.wait_for({"\"job.finished\""}), "status"), "ok") << c.text();
    EXPECT_GT(loopback.connections(), 0u);
    EXPECT_EQ(qmtest::read_file(dest / "redirect"), qmtest::FaultServer::object());
    EXPECT_EQ(c.stop(), 0);
  }
}

}  // namespace
