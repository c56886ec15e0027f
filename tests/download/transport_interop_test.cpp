// Requests of the range transport against real servers on loopback: nginx (HTTP/1.1 and HTTP/2
// over TLS), lighttpd, and the project's fault server for answers real servers will not give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fault_server.h"
#include "common/nginx.h"
#include "common/support.h"
#include "download/range_request.h"
#include "download/run.h"

namespace {

using namespace qm::dl;

using qmtest::random_bytes;

// One request slot with its options, result and (for HTTP/2 and counters) a run record.
struct Req {
  std::string url_text, ca_text;
  qm_download_options_v2 o2{};
  qm_download_options& o = o2.base;
  qm_download_result_v2 r2{};
  qm_download_result& res = r2.base;
  qm_transport_observation transport[4]{};
  qm_download_failure failure{};
  qm_download_auto_options auto_options{};
  qm_download_run run{};
  qm_range_request r{};
  std::vector<uint8_t> buf;

  Req(const std::string& url, const std::string& ca, uint64_t limit) : url_text(url), ca_text(ca) {
    o.url = url_text.c_str();
    o.ca_file = ca_text.c_str();
    o.paths[0] = {"*", 1, 1ull << 30};
    o.path_count = 1;
    o.max_object_bytes = 1ull << 30;
    o.body_budget_bytes = 1ull << 30;
    o.timeout_s = 20;
    o2.struct_size = sizeof o2;
    o2.version = 2;
    o2.max_active_ranges = 1;
    run.options = &o2;
    run.result = &r2;
    run.transport = transport;
    run.failure = &failure;
    failure.curl_code = -1;
    buf.resize(limit ? limit : 1);
    reset_keep_connection(&r);
    r.download_run = &run;
    r.options = &o;
    r.result = &res;
    r.buffer = buf.data();
    r.limit = limit;
  }
  ~Req() { destroy(&r); }
  uint32_t go(const char* range = nullptr, const char* validator = nullptr) {
    if (uint32_t s = initialize(&r, range, validator)) return s;
    return run_request();
  }
  uint32_t run_request() { return qm::dl::run(&r); }
  std::string got() const { return std::string(reinterpret_cast<const char*>(buf.data()), r.written); }
  // The next request on the same slot, keeping the connection.
  void again(uint64_t limit) {
    resume_finish(&r);
    reset_keep_connection(&r);
    r.download_run = &run;
    r.options = &o;
    r.result = &res;
    buf.assign(limit ? limit : 1, 0);
    r.buffer = buf.data();
    r.limit = limit;
  }
};

class InteropNginx : public ::testing::Test {
 protected:
  qmtest::Nginx nginx;
  std::string data = random_bytes(300000, 7);
  void SetUp() override {
    ASSERT_TRUE(nginx.start()) << nginx.why();
    qmtest::write_file(nginx.root() + "/obj.bin", data);
  }

  // Probe, ranged fetch with If-Range, then the file changes and If-Range answers 200.
  void range_round(bool http2) {
    Req q(nginx.url("/obj.bin"), nginx.ca_file(), 1);
    q.run.http2 = http2;
    ASSERT_EQ(q.go("0-0"), 0u);
    EXPECT_EQ(q.r.status, 206);
    EXPECT_EQ(q.r.range_total, data.size());
    EXPECT_EQ(q.r.http_major, http2 ? 2u : 1u);
    ASSERT_EQ(q.r.etag_count, 1u);
    std::string etag = q.r.etag;

    q.again(100000);
    ASSERT_EQ(q.go("1000-100999", etag.c_str()), 0u);
    EXPECT_EQ(q.r.status, 206);
    EXPECT_EQ(acceptable(&q.r), 1);
    EXPECT_EQ(q.got(), data.substr(1000, 100000));
    EXPECT_STREQ(q.r.etag, etag.c_str());

    // The file changes: the condition fails and the server sends the whole new object, which
    // overflows the range's buffer.
    qmtest::write_file(nginx.root() + "/obj.bin", data + "more");
    q.again(100000);
    EXPECT_EQ(q.go("1000-100999", etag.c_str()), QM_DL_PROTOCOL);
    EXPECT_EQ(q.r.status, 200);
    EXPECT_EQ(q.r.error, QM_DL_PROTOCOL);
    resume_finish(&q.r);
    EXPECT_EQ(q.res.requests, 3u);
    EXPECT_STREQ(q.res.remote_address[0], "127.0.0.1");
    EXPECT_STREQ(q.res.local_address[0], "127.0.0.1");
    EXPECT_EQ(q.transport[0].observed_requests, 3u);
    EXPECT_EQ(q.transport[0].known, 1u);
    EXPECT_EQ(http2 ? q.transport[0].http2_requests : q.transport[0].http1_requests, 3u);
    EXPECT_EQ(q.transport[0].new_connections, 1u);  // one connection for all three
  }
};

TEST_F(InteropNginx, RangeWithIfRangeOverHttp1) { range_round(false); }

TEST_F(InteropNginx, RangeWithIfRangeOverHttp2) {
  QM_REQUIRE(qm_download_http2_supported(), "libcurl with HTTP/2");
  range_round(true);
}

TEST_F(InteropNginx, WholeObjectToFileAndBudgets) {
  qmtest::TempDir dir;
  std::string path = dir / "payload";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    Req q(nginx.url("/obj.bin"), nginx.ca_file(), 1ull << 30);
    q.r.to_file = 1;
    q.r.fd = fd;
    ASSERT_EQ(q.go(), 0u);
    EXPECT_EQ(acceptable(&q.r), 1);
    EXPECT_EQ(qmtest::read_file(path), data);
    EXPECT_EQ(q.res.received_body_bytes, data.size());
    EXPECT_EQ(q.res.path_body_bytes[0], data.size());
  }
  for (bool path_budget : {true, false}) {
    Req q(nginx.url("/obj.bin"), nginx.ca_file(), 1ull << 30);
    (path_budget ? q.o.paths[0].body_budget_bytes : q.o.body_budget_bytes) = 50000;
    q.r.to_file = 1;
    q.r.fd = fd;
    EXPECT_EQ(q.go(), QM_DL_BUDGET) << path_budget;
    EXPECT_LE(q.r.written, 50000u);
  }
  {  // the object is larger than the request may deliver
    Req q(nginx.url("/obj.bin"), nginx.ca_file(), 1000);
    q.r.to_file = 1;
    q.r.fd = fd;
    EXPECT_EQ(q.go(), QM_DL_BUDGET);
  }
  close(fd);
}

TEST_F(InteropNginx, CancelStopsWithinOnePoll) {
  qmtest::write_file(nginx.root() + "/big.bin", random_bytes(4 << 20, 3));
  static std::atomic<bool> flag;
  flag = false;
  Req q(nginx.url("/slow/big.bin"), nginx.ca_file(), 4 << 20);
  q.o.cancel = [](void*) { return flag.load() ? 1 : 0; };
  std::chrono::steady_clock::time_point set_at;
  std::thread t([&] {
    while (q.res.received_body_bytes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    set_at = std::chrono::steady_clock::now();
    flag = true;
  });
  EXPECT_EQ(q.go(), QM_DL_CANCELLED);
  auto took = std::chrono::steady_clock::now() - set_at;
  t.join();
  EXPECT_EQ(q.r.error, QM_DL_CANCELLED);
  EXPECT_LT(q.r.written, uint64_t(4 << 20));
  // Generous for a loaded 2-core machine; the wait itself is capped at 20 ms.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

TEST_F(InteropNginx, InterfaceBindingAndProxyEnvironment) {
  {
    Req q(nginx.url("/obj.bin"), nginx.ca_file(), 1);
    q.o.paths[0].interface = "lo";
    EXPECT_EQ(q.go("0-0"), 0u);
    EXPECT_EQ(q.r.interface_option, std::string("if!lo"));
  }
  for (const char* name : {"abcdefghijklmnop", "qmnosuchif0"}) {
    Req q(nginx.url("/obj.bin"), nginx.ca_file(), 1);
    q.o.paths[0].interface = name;
    EXPECT_EQ(q.go("0-0"), QM_DL_NETWORK) << name;
    EXPECT_EQ(q.res.requests, 0u) << name;  // refused before any connection
  }
  {  // proxies named by the environment are never used
    const char* vars[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    for (auto* v : vars) setenv(v, "http://127.0.0.1:1", 1);
    Req q(nginx.url("/obj.bin"), nginx.ca_file(), 1);
    uint32_t s = q.go("0-0");
    for (auto* v : vars) unsetenv(v);
    EXPECT_EQ(s, 0u);
  }
  {  // the certificate must chain to the given CA
    Req q(nginx.url("/obj.bin"), "/etc/ssl/certs/ca-certificates.crt", 1);
    EXPECT_EQ(q.go("0-0"), QM_DL_NETWORK);
    EXPECT_NE(q.r.curl_code, 0);
  }
}

TEST(InteropLighttpd, RangeWithIfRange) {
  qmtest::Lighttpd server;
  ASSERT_TRUE(server.start()) << server.why();
  std::string data = random_bytes(200000, 11);
  qmtest::write_file(server.root() + "/obj.bin", data);
  Req q(server.url("/obj.bin"), server.ca_file(), 1);
  ASSERT_EQ(q.go("0-0"), 0u);
  ASSERT_EQ(q.r.status, 206);
  ASSERT_EQ(q.r.etag_count, 1u);
  std::string etag = q.r.etag;
  q.again(5000);
  ASSERT_EQ(q.go("195000-199999", etag.c_str()), 0u);
  EXPECT_EQ(acceptable(&q.r), 1);
  EXPECT_EQ(q.got(), data.substr(195000));
  qmtest::write_file(server.root() + "/obj.bin", data + "x");
  q.again(5000);
  EXPECT_EQ(q.go("195000-199999", etag.c_str()), QM_DL_PROTOCOL);
  EXPECT_EQ(q.r.status, 200);
}

class InteropFaultServer : public ::testing::Test {
 protected:
  qmtest::FaultServer server;
  void SetUp() override { ASSERT_TRUE(server.start(true)) << server.why(); }
};

// What the scheduler makes of a finished request: its run status, else 3 when the answer is
// not whole.
uint32_t outcome(Req& q, uint32_t run_status) {
  if (run_status) return run_status;
  return acceptable(&q.r) ? QM_DL_OK : QM_DL_PROTOCOL;
}

TEST_F(InteropFaultServer, EveryFaultEndsWithItsStatus) {
  const std::string object = qmtest::FaultServer::object();
  struct C {
    const char* path;
    const char* range;  // null: the whole object into a file
    uint32_t want;
  };
  const C cases[] = {
      {"/ok", "0-99", 0},
      {"/header-4096", "0-99", 0},
      {"/header-4097", "0-99", QM_DL_PROTOCOL},
      {"/dup-etag", "0-99", QM_DL_PROTOCOL},
      {"/weak-206", "0-99", QM_DL_PROTOCOL},
      {"/gzip", "0-99", QM_DL_PROTOCOL},
      {"/bad-range", "0-99", QM_DL_PROTOCOL},
      {"/extra-body", "0-99", QM_DL_PROTOCOL},
      {"/ok", nullptr, 0},
      {"/chunked", nullptr, 0},
      {"/cut-close", nullptr, QM_DL_PROTOCOL},  // a length-less body cut short is never whole
      {"/cut-length", nullptr, QM_DL_NETWORK},
  };
  qmtest::TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir / "payload";
    unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    Req q(server.url(c.path), server.ca_file(), c.range ? 100 : 1ull << 20);
    q.o.integrity = QM_INTEGRITY_REFERENCE;
    if (!c.range) {
      q.r.to_file = 1;
      q.r.fd = fd;
    }
    uint32_t s = outcome(q, q.go(c.range));
    EXPECT_EQ(s, c.want) << c.path;
    if (s == 0) {
      EXPECT_EQ(c.range ? q.got() : qmtest::read_file(path), c.range ? object.substr(0, 100) : object)
          << c.path;
    }
    close(fd);
  }
}

TEST_F(InteropFaultServer, RateLimitedProbe) {
  {  // automatic mode: the header parser stops the request and flags the origin
    Req q(server.url("/429-probe"), server.ca_file(), 1);
    q.run.auto_options = &q.auto_options;
    EXPECT_EQ(q.go("0-0"), QM_DL_PROTOCOL);
    EXPECT_EQ(q.run.controller.rate_limited, 1u);
    reject(&q.r, q.r.curl_code, QM_FAIL_HTTP_STATUS);
    EXPECT_EQ(q.failure.reason, QM_FAIL_HTTP_STATUS);
    EXPECT_EQ(q.failure.http_status, 429);
    EXPECT_EQ(q.failure.origin_rate_limited, 1u);
    reject(&q.r, 7, QM_FAIL_TRANSFER);  // only the first failure is kept
    EXPECT_EQ(q.failure.reason, QM_FAIL_HTTP_STATUS);
  }
  {  // otherwise it is an answer that is not whole; ranges after the probe are served
    Req q(server.url("/429-probe"), server.ca_file(), 1);
    EXPECT_EQ(outcome(q, q.go("0-0")), QM_DL_PROTOCOL);
    EXPECT_EQ(q.r.status, 429);
    q.again(10);
    EXPECT_EQ(outcome(q, q.go("0-9")), 0u);
  }
}

TEST_F(InteropFaultServer, RedirectHopsFollowTheUrlRule) {
  const std::string object = qmtest::FaultServer::object();
  auto fetch = [&](const std::string& target, uint32_t loopback) {
    auto q = std::make_unique<Req>(server.url("/redirect?" + target), server.ca_file(), 1 << 20);
    q->o.integrity = QM_INTEGRITY_COMPUTED;
    q->o.max_redirects = 3;
    q->o.allow_loopback_http = loopback;
    q->go();
    return q;
  };
  std::string port = std::to_string(server.http_port());
  {
    auto q = fetch("http://127.0.0.1:" + port + "/ok", 1);
    EXPECT_EQ(q->r.error, 0u);
    EXPECT_EQ(q->r.status, 200);
    EXPECT_EQ(q->got(), object);
  }
  {  // plain http to a named host: refused before the request is sent
    auto q = fetch("http://localhost:" + port + "/ok", 1);
    EXPECT_EQ(q->r.error, QM_DL_PROTOCOL);
    EXPECT_EQ(q->r.written, 0u);
  }
  {  // without loopback http no hop may use http at all
    auto q = fetch("http://127.0.0.1:" + port + "/ok", 0);
    EXPECT_NE(q->r.curl_code, 0);
    EXPECT_EQ(q->r.written, 0u);
  }
  {
    auto q = fetch(server.url("/ok"), 0);
    EXPECT_EQ(q->r.curl_code, 0);
    EXPECT_EQ(q->got(), object);
  }
}

}  // namespace
