// Announces to a real opentracker over HTTP and UDP, and over HTTPS through nginx (a CA made
// at test time, trusted in a mount namespace of the test's own).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/nginx.h"
#include "common/opentracker.h"
#include "common/test_ca.h"
#include "torrent/discovery/tracker.h"

namespace {

std::string hash_of(char c) { return std::string(20, c); }

struct Reply {
  int rc = -1;
  int32_t interval = 0;
  std::set<uint16_t> ports;  // ports of the peers returned
  size_t count = 0;
};

qm_announce request(const std::string& hash, char id, uint16_t port, uint32_t event,
                    uint64_t left = 1000, uint8_t public_only = 0) {
  qm_announce a{};
  memcpy(a.info_hash, hash.data(), 20);
  memset(a.peer_id, id, 20);
  a.port = port;
  a.left = left;
  a.event = event;
  a.numwant = 50;
  a.key = 0x1234;
  a.timeout_ms = 5000;
  a.public_only = public_only;
  return a;
}

Reply announce(const std::string& url, const std::string& hash, char id, uint16_t port,
               uint32_t event, uint64_t left = 1000, uint8_t public_only = 0) {
  const qm_announce a = request(hash, id, port, event, left, public_only);
  qm_peer_address peers[64];
  uint64_t count = 0;
  Reply r;
  r.rc = qm_tracker_announce(url.c_str(), &a, peers, 64, &count, &r.interval, nullptr);
  r.count = count;
  for (uint64_t i = 0; i < count; ++i) {
    sockaddr_in sa;
    EXPECT_EQ(peers[i].addr_len, sizeof sa);
    memcpy(&sa, peers[i].addr, sizeof sa);
    EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    r.ports.insert(ntohs(sa.sin_port));
  }
  return r;
}

class InteropTracker : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(!qmtest::which("opentracker").empty(), "opentracker");
    QM_REQUIRE(qmtest::is_root(), "root (opentracker drops to nobody)");
    tracker_ = std::make_unique<qmtest::OpenTracker>(
        std::vector<std::string>{hash_of('h'), hash_of('u'), hash_of('z'), hash_of('y'),
                                 hash_of('s')});
    ASSERT_TRUE(tracker_->ok()) << tracker_->log();
  }
  std::unique_ptr<qmtest::OpenTracker> tracker_;
};

}  // namespace

TEST_F(InteropTracker, LifecycleAndTwoAnnouncersSeeEachOther) {
  struct Transport {
    std::string url, hash;
  } transports[] = {{tracker_->http_url(), hash_of('h')}, {tracker_->udp_url(), hash_of('u')}};
  for (const auto& t : transports) {
    SCOPED_TRACE(t.url);
    Reply a = announce(t.url, t.hash, 'A', 7001, QM_ANNOUNCE_STARTED);
    ASSERT_EQ(a.rc, 0);
    EXPECT_GT(a.interval, 0);
    EXPECT_LE(a.interval, 86400);

    Reply b = announce(t.url, t.hash, 'B', 7002, QM_ANNOUNCE_STARTED);
    ASSERT_EQ(b.rc, 0);
    EXPECT_TRUE(b.ports.count(7001)) << "B does not see A";

    Reply a2 = announce(t.url, t.hash, 'A', 7001, QM_ANNOUNCE_NONE);
    ASSERT_EQ(a2.rc, 0);
    EXPECT_TRUE(a2.ports.count(7002)) << "A does not see B";

    EXPECT_EQ(announce(t.url, t.hash, 'A', 7001, QM_ANNOUNCE_COMPLETED, 0).rc, 0);
    EXPECT_EQ(announce(t.url, t.hash, 'A', 7001, QM_ANNOUNCE_STOPPED, 0).rc, 0);

    Reply b2 = announce(t.url, t.hash, 'B', 7002, QM_ANNOUNCE_NONE);
    ASSERT_EQ(b2.rc, 0);
    EXPECT_FALSE(b2.ports.count(7001)) << "A is still listed after it stopped";
  }
}

TEST_F(InteropTracker, HashNotOnTheWhitelistIsRefused) {
  // Over HTTP the refusal is a "failure reason"; over UDP opentracker answers the announce
  // with a bare 8-byte header, which cannot be a valid announce reply.
  Reply r = announce(tracker_->http_url(), hash_of('x'), 'A', 7001, QM_ANNOUNCE_STARTED);
  EXPECT_EQ(r.rc, 4);
  EXPECT_EQ(r.count, 0u);
  r = announce(tracker_->udp_url(), hash_of('x'), 'A', 7001, QM_ANNOUNCE_STARTED);
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(r.count, 0u);
}

TEST_F(InteropTracker, PortZeroEntriesAreSkipped) {
  for (const auto& url : {tracker_->http_url(), tracker_->udp_url()}) {
    ASSERT_EQ(announce(url, hash_of('z'), 'Z', 0, QM_ANNOUNCE_STARTED).rc, 0) << url;
    Reply r = announce(url, hash_of('z'), 'C', 7003, QM_ANNOUNCE_STARTED);
    ASSERT_EQ(r.rc, 0) << url;
    EXPECT_FALSE(r.ports.count(0)) << url;
    EXPECT_TRUE(r.ports.count(7003)) << url;
    EXPECT_EQ(announce(url, hash_of('z'), 'Z', 0, QM_ANNOUNCE_STOPPED).rc, 0);
    EXPECT_EQ(announce(url, hash_of('z'), 'C', 7003, QM_ANNOUNCE_STOPPED).rc, 0);
  }
}

TEST_F(InteropTracker, PublicOnlyRefusesLoopbackOnBothTransports) {
  for (const auto& url : {tracker_->http_url(), tracker_->udp_url()}) {
    EXPECT_EQ(announce(url, hash_of('y'), 'P', 7004, QM_ANNOUNCE_STARTED, 1000, 1).rc, 2) << url;
    // The refused announce never reached the tracker: nobody else sees its peer.
    Reply r = announce(url, hash_of('y'), 'Q', 7005, QM_ANNOUNCE_STARTED);
    ASSERT_EQ(r.rc, 0) << url;
    EXPECT_FALSE(r.ports.count(7004)) << url;
    EXPECT_EQ(announce(url, hash_of('y'), 'Q', 7005, QM_ANNOUNCE_STOPPED).rc, 0);
  }
}

namespace {

// The CA bundle libcurl reads when a transfer names none (Debian's build: curl-config --ca).
const char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Announces from a child process that sees `bundle` in place of the system's CA bundle (bound
// over it in a mount namespace of its own; nothing outside the child changes), or the system's
// own when `bundle` is empty. Returns the announce's result, 100 when the namespace failed.
int announce_trusting(const std::string& bundle, const std::string& url, uint16_t port) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!bundle.empty() &&
        (unshare(CLONE_NEWNS) != 0 ||
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0))
      _exit(100);
    qm_announce a = request(hash_of('s'), 'S', port, QM_ANNOUNCE_STARTED);
    a.timeout_ms = 10000;
    qm_peer_address peers[64];
    uint64_t count = 0;
    int32_t interval = 0;
    _exit(qm_tracker_announce(url.c_str(), &a, peers, 64, &count, &interval, nullptr));
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

}  // namespace

// HTTPS trackers: the connection is made only to a server whose certificate a trusted CA signed
// for the name in the URL, and an https announce is never redirected to plain http (an http one
// may go on to https). Each announce that is refused never reaches opentracker: a later peer
// does not see its port; each that passes does.
TEST_F(InteropTracker, HttpsAnnouncesCheckTheCertificateAndStayOnHttps) {
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  QM_REQUIRE(access(kSystemBundle, R_OK) == 0, "the system CA bundle");
  const std::string upstream = "http://127.0.0.1:" + std::to_string(tracker_->tcp_port());
  qmtest::NginxConfig nc;
  nc.port = qmtest::free_port();
  nc.names = {};  // the certificate names 127.0.0.1 only
  const uint16_t plain = qmtest::free_port();
  const std::string tls = "https://127.0.0.1:" + std::to_string(nc.port);
  nc.extra_server = "    location /announce { proxy_pass " + upstream + "; }\n" +
                    "    location /to-http/announce { return 302 " + upstream +
                    "/announce$is_args$args; }\n";
  nc.extra_http = "  server {\n    listen 127.0.0.1:" + std::to_string(plain) + ";\n" +
                  "    location /announce { return 302 " + tls + "/announce$is_args$args; }\n" +
                  "  }\n";
  qmtest::Nginx nginx;
  ASSERT_TRUE(nginx.start(nc)) << nginx.why();
  qmtest::TempDir other_dir;
  qmtest::TestCa other;
  ASSERT_TRUE(qmtest::make_test_ca(other_dir.path(), {"127.0.0.1"}, &other));
  const struct {
    const char* name;
    std::string url, bundle;
    int rc;
  } cases[] = {
      {"a trusted CA", tls + "/announce", nginx.ca_file(), 0},
      {"the system's CAs only", tls + "/announce", "", 2},
      {"another CA", tls + "/announce", other.ca_file, 2},
      {"a name the certificate does not hold",
       "https://localhost:" + std::to_string(nc.port) + "/announce", nginx.ca_file(), 2},
      {"redirected from https to http", tls + "/to-http/announce", nginx.ca_file(), 2},
      {"redirected from http to https", "http://127.0.0.1:" + std::to_string(plain) + "/announce",
       nginx.ca_file(), 0},
  };
  uint16_t port = 7100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port += 1;
    EXPECT_EQ(c.rc, announce_trusting(c.bundle, c.url, port));
    Reply later = announce(tracker_->http_url(), hash_of('s'), 'L', 7200, QM_ANNOUNCE_STARTED);
    ASSERT_EQ(later.rc, 0);
    EXPECT_EQ(c.rc == 0, later.ports.count(port) == 1);
  }
}

// The CA bundle a request names (a controller's --ca-file) is trusted for that announce, beside
// the system's own: an HTTPS tracker of a private authority is reached with it.
TEST_F(InteropTracker, HttpsAnnounceTrustsTheBundleItNames) {
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  qmtest::NginxConfig nc;
  nc.port = qmtest::free_port();
  nc.names = {};
  nc.extra_server = "    location /announce { proxy_pass http://127.0.0.1:" +
                    std::to_string(tracker_->tcp_port()) + "; }\n";
  qmtest::Nginx nginx;
  ASSERT_TRUE(nginx.start(nc)) << nginx.why();
  const std::string url = "https://127.0.0.1:" + std::to_string(nc.port) + "/announce";
  const std::string bundle = nginx.ca_file();
  qm_announce a = request(hash_of('s'), 'S', 7301, QM_ANNOUNCE_STARTED);
  a.timeout_ms = 10000;
  a.ca_file = bundle.c_str();
  qm_peer_address peers[64];
  uint64_t count = 0;
  int32_t interval = 0;
  EXPECT_EQ(qm_tracker_announce(url.c_str(), &a, peers, 64, &count, &interval, nullptr), 0);
  Reply later = announce(tracker_->http_url(), hash_of('s'), 'L', 7200, QM_ANNOUNCE_STARTED);
  ASSERT_EQ(later.rc, 0);
  EXPECT_EQ(later.ports.count(7301), 1u);
}
