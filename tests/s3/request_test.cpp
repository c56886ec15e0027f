// The request layer: endpoints, the XML scanner, response headers, and the retry loop against a
// scripted server on virtual time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/scripted_http.h"
#include "common/support.h"
#include "s3/s3.h"
#include "s3/s3_internal.h"

namespace {

using namespace qm::s3;

TEST(S3Endpoint, Table) {
  // Plain http passes for the loopback rows and is refused for example.com and 10.0.0.1. https
  // takes other hosts, but not a path, a user, a query or a space; closing slashes are dropped.
  struct Case {
    const char* endpoint;
    const char* scheme;  // null: refused
    const char* host;
  } cases[] = {
      {"http://127.0.0.1:9000", "http", "127.0.0.1:9000"},
      {"http://[::1]:9000/", "http", "[::1]:9000"},
      {"http://localhost", "http", "localhost"},
      {"http://example.com", nullptr, nullptr},
      {"http://10.0.0.1:80", nullptr, nullptr},
      {"http://[::1", nullptr, nullptr},
      {"https://s3.example.com/path", nullptr, nullptr},
      {"https://user@s3.example.com", nullptr, nullptr},
      {"https://s3.example.com///", "https", "s3.example.com"},
      {"https://s3.example.com:8443", "https", "s3.example.com:8443"},
      {"https://", nullptr, nullptr},
      {"ftp://s3.example.com", nullptr, nullptr},
      {"https://a b", nullptr, nullptr},
      {"https://h?x", nullptr, nullptr},
  };
  for (auto& c : cases) {
    char scheme[8] = {}, host[300] = {};
    bool ok = parse_endpoint(c.endpoint, scheme, host);
    EXPECT_EQ(ok, c.scheme != nullptr) << c.endpoint;
    if (ok && c.scheme) {
      EXPECT_STREQ(scheme, c.scheme) << c.endpoint;
      EXPECT_STREQ(host, c.host) << c.endpoint;
    }
  }
  // 300 letters leave no room for the terminator in host, so the endpoint must be refused, not
  // cut.
  std::string long_host = "https://" + std::string(300, 'h');
  char scheme[8], host[300];
  EXPECT_FALSE(parse_endpoint(long_host.c_str(), scheme, host));
}

TEST(S3Xml, Next) {
  char out[16];
  // cur carries the position from one call to the next: the second call goes on behind the first
  // element, the third finds nothing left. Setting it to 0 starts a new text.
  size_t cur = 0;
  const char* t = "<Key>a&amp;b</Key><Key>&quot;&#39;&lt;&gt;&apos;&#34;</Key>";
  ASSERT_TRUE(xml_next(t, strlen(t), &cur, "Key", out, sizeof out));
  EXPECT_STREQ(out, "a&b");
  ASSERT_TRUE(xml_next(t, strlen(t), &cur, "Key", out, sizeof out));
  EXPECT_STREQ(out, "\"'<>'\"");
  EXPECT_FALSE(xml_next(t, strlen(t), &cur, "Key", out, sizeof out));
  cur = 0;
  // XML itself predefines five entities and nbsp is not among them; the element fails instead of
  // passing the text through raw.
  EXPECT_FALSE(xml_next("<Key>a&nbsp;b</Key>", 19, &cur, "Key", out, sizeof out));
  cur = 0;
  EXPECT_FALSE(xml_next("<Key attr=\"1\">x</Key>", 21, &cur, "Key", out, sizeof out));
  cur = 0;
  ASSERT_TRUE(xml_next("<E></E>", 7, &cur, "E", out, sizeof out));
  EXPECT_STREQ(out, "");
  cur = 0;
  // Sixteen characters need 17 bytes with the terminator and out has 16. The value is refused
  // whole, not shortened.
  EXPECT_FALSE(xml_next("<E>0123456789abcdef</E>", 23, &cur, "E", out, sizeof out));
  cur = 0;
  EXPECT_FALSE(xml_next("<E>open", 7, &cur, "E", out, sizeof out));
}

TEST(S3Headers, Parse) {
  // One response takes all the lines, so a bad value has to replace a good one: 1234 followed by
  // -5 gives -1, and the misspelt month sets the date back to 0.
  response r;
  r.reset();
  auto feed = [&](const std::string& l) { parse_header_line(l.data(), l.size(), &r); };
  feed("Content-Length: 1234\r\n");
  EXPECT_EQ(r.content_length, 1234);
  feed("content-length: -5\r\n");
  EXPECT_EQ(r.content_length, -1);
  feed("Content-Length: x\r\n");
  EXPECT_EQ(r.content_length, -1);
  feed("Date: Wed, 16 Dec 2026 09:15:00 GMT\r\n");
  EXPECT_EQ(r.date, 1797412500);
  feed("Date: Wed, 16 Dez 2026 09:15:00 GMT\r\n");
  EXPECT_EQ(r.date, 0);
  feed("Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n");
  EXPECT_EQ(r.date, 0);  // the epoch itself reads as "no date"
  feed("ETag:  \t\"abc\"  \r\n");
  EXPECT_STREQ(r.etag, "\"abc\"");
  // The field holds 127 characters and a terminator. At 128 the tag is dropped whole, since a
  // shortened one could not match the server's.
  feed("ETag: " + std::string(128, 'e') + "\r\n");
  EXPECT_STREQ(r.etag, "");
  feed("ETag: " + std::string(127, 'e') + "\r\n");
  EXPECT_EQ(strlen(r.etag), 127u);
  // Second 60 is a leap second and is counted on into the next minute, which here is 1 March 2028
  // 00:00:00 GMT.
  EXPECT_EQ(parse_http_date("Mon, 29 Feb 2028 23:59:60 GMT"), 1835481600);
}

qmtest::HttpReply reply(int status, std::vector<std::pair<std::string, std::string>> h = {}) {
  qmtest::HttpReply r;
  r.status = status;
  r.headers = std::move(h);
  return r;
}

qmtest::HttpReply dropped() {
  qmtest::HttpReply r;
  r.drop = true;
  return r;
}

// Virtual time for the retry loop: sleeps are recorded, not slept.
std::vector<int64_t> slept;
// The clock moves only through fake_sleep and is not set back between tests, so tests may compare
// differences but not absolute times.
int64_t vnow = 1000;
int64_t fake_now() { return vnow; }
void fake_sleep(int64_t ms) {
  slept.push_back(ms);
  vnow += ms;
}

// Puts the retry loop on virtual time. Each test starts its own server first and then calls bind,
// which needs the endpoint of a running server.
class S3Retry : public ::testing::Test {
 protected:
  void SetUp() override {
    slept.clear();
    set_time_hooks(fake_now, fake_sleep);
    memset(&creds, 0, sizeof creds);
    strcpy(creds.access_key, "AK");
    strcpy(creds.secret_key, "SK");
  }
  // The hooks are not tied to a ctx, so left in place they would reach later tests that expect
  // real time.
  void TearDown() override { set_time_hooks(nullptr, nullptr); }
  void bind(const std::string& endpoint) {
    ep = endpoint;
    job = qm_s3_job{};
    job.endpoint = ep.c_str();
    job.region = "us-east-1";
    job.bucket = "bucket";
    job.key = "a b/c";
    job.creds = &creds;
    job.part_size = 5 << 20;
    c.job = &job;
    c.result = &result;
    ASSERT_TRUE(parse_endpoint(ep.c_str(), c.scheme, c.host));
  }
  std::string ep;
  qm_s3_creds creds;
  qm_s3_job job;
  qm_s3_result result{};
  ctx c;
};

TEST_F(S3Retry, BackOffCountsAndCodes) {
  int calls = 0;
  std::vector<qmtest::HttpReply> script;
  qmtest::ScriptedHttp srv;
  ASSERT_TRUE(srv.start([&](const qmtest::HttpRequest&) {
    // The last reply serves all further calls, so a script of one reply is a server that does not
    // recover.
    qmtest::HttpReply r = script[size_t(calls) < script.size() ? size_t(calls) : script.size() - 1];
    calls++;
    return r;
  }));
  bind(srv.endpoint());
  auto doc = [](int status, const char* code) {
    qmtest::HttpReply r;
    r.status = status;
    r.body = std::string("<Error><Code>") + code + "</Code></Error>";
    return r;
  };
  char buf[256];
  response resp;
  resp.body = buf;
  resp.capacity = sizeof buf;
  long code = 0;

  // Three 500s: three attempts, two retries, sleeps of 200 and 400 ms.
  script = {doc(500, "InternalError")};
  calls = 0;
  EXPECT_EQ(http_retry_n(&c, "GET", nullptr, "uploads", nullptr, 0, &code, &resp, false, 3),
            outcome::retryable);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(result.retries, 2u);
  EXPECT_EQ(slept, (std::vector<int64_t>{200, 400}));
  EXPECT_EQ(result.last_http, 500);

  // Each row allows 3 attempts, so calls separates a retry (2) from giving up at once (1). A 200
  // with an error document is judged by its code: SlowDown is tried again, AccessDenied is final.
  struct Case {
    const char* name;
    std::vector<qmtest::HttpReply> script;
    outcome expect;
    int calls;
  } cases[] = {
      {"200 SlowDown then ok", {doc(200, "SlowDown"), qmtest::HttpReply{}}, outcome::ok, 2},
      {"200 other error", {doc(200, "AccessDenied")}, outcome::permanent, 1},
      {"400 RequestTimeout retried", {doc(400, "RequestTimeout"), qmtest::HttpReply{}},
       outcome::ok, 2},
      {"503 SlowDown", {doc(503, "SlowDown"), qmtest::HttpReply{}}, outcome::ok, 2},
      {"403", {doc(403, "SignatureDoesNotMatch")}, outcome::permanent, 1},
      {"301 not followed", {reply(301, {{"Location", "http://127.0.0.1:1/"}})},
       outcome::permanent, 1},
      {"429", {reply(429), qmtest::HttpReply{}}, outcome::ok, 2},
      {"dropped answer", {dropped(), qmtest::HttpReply{}}, outcome::ok, 2},
  };
  for (auto& k : cases) {
    script = k.script;
    calls = 0;
    EXPECT_EQ(http_retry_n(&c, "GET", nullptr, nullptr, nullptr, 0, &code, &resp, false, 3),
              k.expect)
        << k.name;
    EXPECT_EQ(calls, k.calls) << k.name;
  }
  // The pause flag stops only part uploads: a listing goes on.
  std::atomic<uint8_t> pause{1};
  job.pause = &pause;
  script = {qmtest::HttpReply{}};
  calls = 0;
  EXPECT_EQ(http_retry_n(&c, "GET", nullptr, "uploads", nullptr, 0, &code, &resp, false, 3),
            outcome::ok);
  job.pause = nullptr;
  // Path and signature use the same encoding.
  auto reqs = srv.requests();
  script = {qmtest::HttpReply{}};
  // http makes one attempt without the loop. In the key the space becomes %20 while the slash
  // stays, as it separates path segments.
  ASSERT_EQ(http(&c, "GET", job.key, nullptr, nullptr, 0, &code, &resp), outcome::ok);
  reqs = srv.requests();
  EXPECT_EQ(reqs.back().target, "/bucket/a%20b/c");
  // The comma after x-amz-date closes the list, so a further signed header would break the match.
  EXPECT_NE(reqs.back().headers["authorization"].find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos);
  EXPECT_EQ(reqs.back().headers.count("user-agent"), 0u);
}

TEST_F(S3Retry, BodyEtagAndBudget) {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  qmtest::ScriptedHttp srv;
  ASSERT_TRUE(srv.start([&](const qmtest::HttpRequest&) {
    qmtest::HttpReply r;
    r.body = body;
    r.headers = headers;
    return r;
  }));
  bind(srv.endpoint());
  // Room for 15 bytes and a terminator. A 15-byte body fits; with 16 the length stays 15 and
  // truncated is set, while the outcome is still ok, so callers must look at truncated themselves.
  char buf[16];
  response resp;
  resp.body = buf;
  resp.capacity = sizeof buf;
  long code = 0;
  body = std::string(15, 'x');
  headers = {{"ETag", "\"e1\""}};
  ASSERT_EQ(http_retry_n(&c, "GET", nullptr, nullptr, nullptr, 0, &code, &resp, false, 1), outcome::ok);
  EXPECT_EQ(resp.length, 15u);
  EXPECT_FALSE(resp.truncated);
  EXPECT_STREQ(resp.etag, "\"e1\"");
  body = std::string(16, 'x');
  headers = {};
  ASSERT_EQ(http_retry_n(&c, "GET", nullptr, nullptr, nullptr, 0, &code, &resp, false, 1), outcome::ok);
  EXPECT_EQ(resp.length, 15u);
  EXPECT_TRUE(resp.truncated);
  EXPECT_STREQ(resp.etag, "");  // an earlier attempt's ETag does not linger

  // Budget of 10 MiB with 8 MiB sent: a 5 MiB part is not sent and nothing is journalled.
  qmtest::TempDir dir;
  std::string jp = dir / "j";
  c.journal_fd = open(jp.c_str(), O_WRONLY | O_CREAT, 0600);
  // 8 + 5 = 13 MiB would pass 10, and the check has to come before both the journal write and the
  // request.
  job.budget_bytes = 10 << 20;
  result.bytes_sent = 8 << 20;
  std::string part(5 << 20, 'p');
  size_t before = srv.requests().size();
  EXPECT_EQ(http_retry_n(&c, "PUT", job.key, "partNumber=1&uploadId=x", part.data(), part.size(),
                         &code, &resp, true, 3),
            outcome::budget);
  EXPECT_EQ(srv.requests().size(), before);
  EXPECT_EQ(qmtest::read_file(jp), "");
  // A budget of 0 sets no limit. The journal gets the running total including this part, 100 +
  // 1000 = 1100, not the part's own size.
  job.budget_bytes = 0;
  std::string small(1000, 's');
  result.bytes_sent = 100;
  EXPECT_EQ(http_retry_n(&c, "PUT", job.key, "partNumber=1&uploadId=x", small.data(), small.size(),
                         &code, &resp, true, 3),
            outcome::ok);
  EXPECT_EQ(qmtest::read_file(jp), "B 1100\n");
  EXPECT_EQ(srv.requests().back().body, small);
  // A journal that cannot be written stops the part before it is sent: io, not a failure of
  // the upload.
  close(c.journal_fd);
  // Writing to a read-only descriptor fails, which stands in for a full or broken disk.
  c.journal_fd = open(jp.c_str(), O_RDONLY);
  before = srv.requests().size();
  EXPECT_EQ(http_retry_n(&c, "PUT", job.key, "partNumber=1&uploadId=x", small.data(), small.size(),
                         &code, &resp, true, 3),
            outcome::io);
  EXPECT_EQ(srv.requests().size(), before);
  close(c.journal_fd);
  c.journal_fd = -1;
}

TEST(S3Request, Single) {
  qmtest::ScriptedHttp srv;
  ASSERT_TRUE(srv.start([](const qmtest::HttpRequest& r) {
    qmtest::HttpReply rep;
    // The 404 shows that an HTTP error is still a completed request: the call returns 0 and the
    // status tells the rest.
    rep.status = r.method == "DELETE" ? 404 : 200;
    rep.body = "hello";
    return rep;
  }));
  std::string ep = srv.endpoint();
  qm_s3_creds creds{};
  strcpy(creds.access_key, "AK");
  strcpy(creds.secret_key, "SK");
  qm_s3_job job{};
  job.endpoint = ep.c_str();
  job.region = "us-east-1";
  job.bucket = "bucket";
  job.key = "k";
  job.creds = &creds;
  long status = 0;
  char buf[64];
  size_t len = 0;
  // An empty key addresses the bucket itself, while null further down takes job.key.
  EXPECT_EQ(qm_s3_request(&job, "GET", "", "uploads", nullptr, 0, &status, buf, sizeof buf, &len), 0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(len, 5u);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(srv.requests().back().target, "/bucket/?uploads");
  EXPECT_EQ(qm_s3_request(&job, "DELETE", nullptr, nullptr, nullptr, 0, &status, nullptr, 0, nullptr), 0);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(srv.requests().back().target, "/bucket/k");
  // A buffer with no capacity is refused as a bad argument; a null buffer with size 0 means the
  // body is not wanted.
  EXPECT_EQ(qm_s3_request(&job, "GET", nullptr, nullptr, nullptr, 0, &status, buf, 0, nullptr), 1);
  job.bucket = "Bad_Bucket";
  EXPECT_EQ(qm_s3_request(&job, "GET", nullptr, nullptr, nullptr, 0, &status, nullptr, 0, nullptr), 1);
  job.bucket = "bucket";
  // No server is expected on port 1, so the connection fails: the result is 4, and status must
  // read 0 and not an older value, as no answer came.
  job.endpoint = "http://127.0.0.1:1";
  EXPECT_EQ(qm_s3_request(&job, "GET", nullptr, nullptr, nullptr, 0, &status, nullptr, 0, nullptr), 4);
  EXPECT_EQ(status, 0);
}

}  // namespace
