// `torrent run` against a hostile torrent or tracker, inside namespaces of the test's own: no
// torrent, tracker or .torrent link steers the run into local services (a decoy on loopback
// hears nothing, while a LAN tracker named for its announce goes on working), and a stop ends
// the run at once whatever tracker lookup, connect or handshake is pending.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/netns.h"
#include "common/netns_links.h"
#include "common/scripted_http.h"
#include "common/support.h"

namespace {

using clock_type = std::chrono::steady_clock;

const std::string kBin = std::string(QM_BINARY_DIR) + "/bin/quaymarten";
const std::string kNoPeers = "d8:intervali1800e5:peers0:e";

std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A one-file torrent whose trackers are `urls`, each a tier of its own.
std::string torrent_with(const std::vector<std::string>& urls) {
  std::string list = "l";
  for (const std::string& u : urls) list += "l" + bstr(u) + "e";
  return "d13:announce-list" + list + "e4:infod6:lengthi65536e4:name6:orphan12:piece lengthi32768e" +
         "6:pieces40:" + std::string(40, 'z') + "ee";
}

std::string percent(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string magnet_with(const std::vector<std::string>& urls) {
  std::string m = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  for (const std::string& u : urls) m += "&tr=" + percent(u);
  return m;
}

bool heard(qmtest::ScriptedHttp& s, const std::string& what) {
  for (const qmtest::HttpRequest& r : s.requests())
    if (r.target.find(what) != std::string::npos) return true;
  return false;
}

// A TCP listener on 127.0.0.1 that takes connections and never says a word (a TLS handshake
// stalls on it); closed at destruction.
struct Silent {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Silent() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), l) == 0 && listen(fd, 16) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0)
      port = ntohs(a.sin_port);
  }
  ~Silent() { close(fd); }
};

}  // namespace

// A decoy on loopback hears nothing from: a torrent's (or a magnet's) local tracker whose URL
// has a query and a path of its own, a tracker on a public address that redirects to loopback,
// and a .torrent link on a public address that redirects there; a tracker on loopback named by
// its announce path is still announced to. The report names what was passed over and why.
TEST(NetnsCliTorrentReach, NoTorrentOrServerSteersTheRunIntoTheLocalNetwork) {
  QM_REQUIRE(qmtest::can_use_netns(), "network namespaces (root)");
  qmtest::NetNs ns("rch");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(qmtest::netns_quiet(ns));
  ASSERT_TRUE(ns.ip({"addr", "add", "203.0.113.7/32", "dev", "lo"}));
  qmtest::TempDir dir;
  ASSERT_TRUE(qmtest::netns_thread(ns, [&] {
    qmtest::ScriptedHttp decoy, lan, outside;
    ASSERT_TRUE(decoy.start([](const qmtest::HttpRequest&) {
      qmtest::HttpReply r;
      r.body = kNoPeers;
      return r;
    }));
    ASSERT_TRUE(lan.start([](const qmtest::HttpRequest&) {
      qmtest::HttpReply r;
      r.body = kNoPeers;
      return r;
    }));
    const std::string decoy_at = decoy.endpoint();
    // Reports name where a URL led by its host and port alone.
    const std::string decoy_where = "127.0.0.1:" + std::to_string(decoy.port());
    ASSERT_TRUE(outside.start(
        [&](const qmtest::HttpRequest& q) {
          qmtest::HttpReply r;
          r.status = 302;
          r.headers = {{"Location", q.path() == "/t.torrent"
                                        ? decoy_at + "/fetched-torrent?secret=1"
                                        : decoy_at + "/admin/delete?id=8"}};
          return r;
        },
        "203.0.113.7"));
    const std::string outside_where = "203.0.113.7:" + std::to_string(outside.port());
    const std::vector<std::string> trackers = {decoy_at + "/admin/delete?id=7",
                                               outside.endpoint() + "/announce",
                                               lan.endpoint() + "/announce"};
    const std::string passed_trackers =
        "{\"kind\":\"tracker\",\"reason\":\"local_not_announce\",\"where\":\"" +
        decoy_where + "\"},{\"kind\":\"tracker\",\"reason\":\"redirect_to_local\",\"where\":\"" +
        outside_where + "\"}";
    qmtest::write_file(dir / "t.torrent", torrent_with(trackers));
    const struct {
      const char* name;
      std::string source;
      int exit_code;
      std::string passed;
    } cases[] = {
        {"torrent file", dir / "t.torrent", 9, passed_trackers},
        {"magnet", magnet_with(trackers), 9, passed_trackers},
        {".torrent link", outside.endpoint() + "/t.torrent", 6,
         "{\"kind\":\"source\",\"reason\":\"redirect_to_local\",\"where\":\"" +
             outside_where + "\"}"},
    };
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string dst = dir / ("d" + std::to_string(n++));
      ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
      const size_t lan_before = lan.requests().size();
      const qmtest::RunResult r = qmtest::run(qmtest::netns_argv(
          ns, {kBin, "torrent", "run", c.source, "--destination", dst, "--no-dht", "--timeout",
               "4000", "--format", "json"}));
      EXPECT_EQ(r.status, c.exit_code) << r.out << r.err;
      EXPECT_NE(r.out.find("\"passed_over\":[" + c.passed + "],"), std::string::npos) << r.out;
      if (c.exit_code == 9) {
        // The LAN tracker heard the run start and stop.
        const std::vector<qmtest::HttpRequest> got = lan.requests();
        ASSERT_GE(got.size(), lan_before + 2);
        EXPECT_NE(got[lan_before].target.find("&event=started"), std::string::npos);
        EXPECT_NE(got.back().target.find("&event=stopped"), std::string::npos);
      }
    }
    // The text report says the same.
    ASSERT_EQ(mkdir((dir / "text").c_str(), 0755), 0);
    const qmtest::RunResult t = qmtest::run(qmtest::netns_argv(
        ns, {kBin, "torrent", "run", dir / "t.torrent", "--destination", dir / "text", "--no-dht",
             "--timeout", "2000"}));
    EXPECT_NE(t.out.find("\npassed_over=tracker reason=local_not_announce where=" + decoy_where +
                         "\npassed_over=tracker reason=redirect_to_local where=" +
                         outside_where + "\n"),
              std::string::npos)
        << t.out;
    for (const qmtest::HttpRequest& q : decoy.requests()) ADD_FAILURE() << "decoy heard " << q.raw;
  }));
}

// SIGINT while a tracker's announce is pending (its name never resolves, its TCP connect never
// completes, or its TLS handshake stalls), or the .torrent link's lookup, ends the run
// "cancelled" at once, not when the announce or the lookup gives up; the tracker that answered this run is told "stopped", one that refused
// every announce is not.
TEST(NetnsCliTorrentReach, StopEndsPromptlyWhateverTrackerIsPending) {
  QM_REQUIRE(qmtest::can_use_netns(), "network namespaces (root)");
  const struct {
    const char* name;
    std::string tracker;  // "PORT" stands for the silent listener's port
    std::string link;     // a .torrent link to fetch instead of the torrent file
  } cases[] = {
      {"name never resolves", "http://tracker.unanswered.test:6969/announce", ""},
      {"connect hangs", "http://198.18.0.99:6969/announce", ""},
      {"TLS handshake stalls", "https://127.0.0.1:PORT/announce", ""},
      {".torrent link's name never resolves", "", "http://files.unanswered.test/t.torrent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::NetNs ns("stp");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(qmtest::netns_quiet(ns));
    // The name server and the tracker sit behind a link whose far end takes nothing (fixed
    // neighbour entries with a foreign address): nothing ever comes back, not even an error.
    ASSERT_TRUE(ns.ip({"link", "add", "stp0", "type", "veth", "peer", "name", "stp1"}));
    ASSERT_TRUE(ns.ip({"addr", "add", "198.18.0.1/24", "dev", "stp0"}));
    ASSERT_TRUE(ns.ip({"link", "set", "stp0", "up"}));
    ASSERT_TRUE(ns.ip({"link", "set", "stp1", "up"}));
    for (const char* host : {"198.18.0.53", "198.18.0.99"})
      ASSERT_TRUE(ns.ip({"neigh", "add", host, "lladdr", "02:00:00:00:00:53", "dev", "stp0",
                         "nud", "permanent"}));
    // `ip netns exec` puts this file in place of /etc/resolv.conf.
    struct EtcNetns {
      std::string dir;
      ~EtcNetns() { std::filesystem::remove_all(dir); }
    } etc{"/etc/netns/" + ns.name()};
    std::filesystem::create_directories(etc.dir);
    qmtest::write_file(etc.dir + "/resolv.conf",
                       "nameserver 198.18.0.53\noptions timeout:5 attempts:2\n");
    qmtest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
    ASSERT_TRUE(qmtest::netns_thread(ns, [&] {
      qmtest::ScriptedHttp lan;
      ASSERT_TRUE(lan.start([](const qmtest::HttpRequest&) {
        qmtest::HttpReply r;
        r.body = kNoPeers;
        return r;
      }));
      qmtest::ScriptedHttp refusing;  // answers, but never as a tracker
      ASSERT_TRUE(refusing.start([](const qmtest::HttpRequest&) {
        qmtest::HttpReply r;
        r.status = 404;
        return r;
      }));
      Silent silent;
      ASSERT_NE(silent.port, 0);
      std::string stalled = c.tracker;
      if (size_t at = stalled.find("PORT"); at != std::string::npos)
        stalled.replace(at, 4, std::to_string(silent.port));
      // Announces go in this order: once the LAN tracker has answered, the stalled one's is
      // under way.
      qmtest::write_file(dir / "t.torrent", torrent_with({refusing.endpoint() + "/announce",
                                                          lan.endpoint() + "/announce", stalled}));
      const std::string log = dir / "log";
      const bool fetch = !c.link.empty();
      qmtest::Process run(
          qmtest::netns_argv(ns, {kBin, "torrent", "run", fetch ? c.link : dir / "t.torrent",
                                  "--destination", dir / "dst", "--no-dht", "--format", "ndjson"}),
          {}, log);
      ASSERT_TRUE(qmtest::wait_until(
          [&] {
            return fetch ? qmtest::read_file(log).find("torrent.progress") != std::string::npos
                         : heard(lan, "&event=started");
          },
          std::chrono::seconds(30)));
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the other announce is pending
      ASSERT_EQ(kill(run.pid(), SIGINT), 0);
      const auto stopped = clock_type::now();
      const int st = run.wait(std::chrono::seconds(60));
      const auto took = clock_type::now() - stopped;
      const std::string out = qmtest::read_file(log);
      EXPECT_EQ(st, 130) << out;
      // The announce alone would take 10 s (lookup) or 15 s (connect, handshake); a final
      // "stopped" to the pending tracker, 2 s more. The stop itself takes well under half a second.
      EXPECT_LT(took, std::chrono::seconds(2));
      EXPECT_NE(out.find("\"command\":\"torrent.run\",\"exit_code\":130,"), std::string::npos)
          << out;
      if (fetch) return;
      EXPECT_TRUE(heard(lan, "&event=stopped"));
      // Only trackers that answered are told.
      EXPECT_TRUE(heard(refusing, "&event=started"));
      EXPECT_FALSE(heard(refusing, "&event=stopped"));
    }));
  }
}
