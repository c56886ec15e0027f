// Listing and reconciliation against a scripted server: paging, orphans, part confirmation and
// the completed-object check.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "common/scripted_http.h"
#include "common/support.h"
#include "s3/s3.h"
#include "s3/s3_internal.h"

namespace {

using namespace qm::s3;

// Turns the ampersand, the quote and the less-than sign into entities, so that a quoted ETag
// survives inside an element and the scanner has to decode it again.
std::string xml_text(const std::string& s) {
  std::string o;
  for (char ch : s) {
    if (ch == '&') o += "&amp;";
    else if (ch == '"') o += "&quot;";
    else if (ch == '<') o += "&lt;";
    else o += ch;
  }
  return o;
}

struct Up {
  std::string key, id;
  int64_t initiated;
};

// Builds one listing page. A truncated page carries both marker elements even when they are empty,
// which one paging case relies on. The upload id is written without escaping, so ids passed here
// must be plain text.
std::string page(const std::vector<Up>& ups, bool truncated, const std::string& nk = {},
                 const std::string& ni = {}) {
  std::string b = "<?xml version=\"1.0\"?><ListMultipartUploadsResult><Bucket>bucket</Bucket>";
  b += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
  if (truncated)
    b += "<NextKeyMarker>" + xml_text(nk) + "</NextKeyMarker><NextUploadIdMarker>" + ni +
         "</NextUploadIdMarker>";
  for (auto& u : ups)
    b += "<Upload><Key>" + xml_text(u.key) + "</Key><UploadId>" + u.id +
         "</UploadId><Initiated>" + qmtest::s3_time(u.initiated) + "</Initiated></Upload>";
  return b + "</ListMultipartUploadsResult>";
}

// Runs a scripted server and a ctx wired to it. A test fills pages, calls the code under test,
// then reads c, result, aborted and the server's request log. A second script within one test
// needs served set back to 0, or it starts partway through.
class S3Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    strcpy(creds.access_key, "AK");
    strcpy(creds.secret_key, "SK");
    ASSERT_TRUE(srv.start([this](const qmtest::HttpRequest& r) { return handle(r); }));
    ep = srv.endpoint();
    job.endpoint = ep.c_str();
    job.region = "us-east-1";
    job.bucket = "bucket";
    job.key = "a";
    job.creds = &creds;
    job.part_size = 5 << 20;
    job.retry_base_ms = 1;
    c.job = &job;
    c.result = &result;
    ASSERT_TRUE(parse_endpoint(ep.c_str(), c.scheme, c.host));
  }
  void TearDown() override { free(c.parts); }
  qmtest::HttpReply handle(const qmtest::HttpRequest& r) {
    qmtest::HttpReply rep;
    // Aborts are logged and do not advance served, so a DELETE in the middle of a walk leaves the
    // order of the listing pages as scripted.
    if (r.method == "DELETE") {
      aborted.push_back(r.query());
      rep.status = gone ? 404 : 204;
      return rep;
    }
    if (pages.empty()) return rep;
    // The last page answers all requests past the end of the script. With one page, six requests
    // get index 0 six times while served climbs to 6.
    size_t i = std::min(served++, pages.size() - 1);
    rep = pages[i];
    rep.headers.emplace_back("Date", qmtest::http_date(server_time));
    return rep;
  }
  // calloc leaves done at 0 and the ETags empty, so a test sets just what it needs. TearDown frees
  // the table; call this at most once per test, as a second table would replace the first without
  // freeing it.
  void parts(uint64_t n, uint64_t size) {
    c.part_count = n;
    c.total = n * size;
    c.parts = static_cast<part*>(calloc(n, sizeof(part)));
    for (uint64_t i = 0; i < n; i++) c.parts[i].size = size;
  }
  qmtest::HttpReply body(const std::string& b) {
    qmtest::HttpReply r;
    r.body = b;
    return r;
  }
  qmtest::ScriptedHttp srv;
  std::vector<qmtest::HttpReply> pages;
  size_t served = 0;
  std::vector<std::string> aborted;
  bool gone = false;
  int64_t server_time = 1797412500;
  std::string ep;
  qm_s3_creds creds{};
  qm_s3_job job{};
  qm_s3_result result{};
  ctx c;
};

TEST_F(S3Listing, RecordingWalkTakesOnlyTheKeyAndTheServerClock) {
  // The prefix a also matches key ab, so the walk has to compare whole keys. id-a1 comes back on
  // the second page and must be held once.
  pages = {body(page({{"a", "id-a1", 1}, {"ab", "id-ab", 1}, {"a", "id-a2", 1}}, true, "ab", "id-ab")),
           body(page({{"a", "id-a1", 1}}, false))};
  ASSERT_EQ(uploads_walk(&c, false), QM_S3_OK);
  EXPECT_EQ(c.excluded, (std::vector<std::string>{"id-a1", "id-a2"}));
  EXPECT_EQ(c.intent_time, server_time);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/bucket/?max-uploads=250&prefix=a&uploads");
  EXPECT_EQ(reqs[1].target,
            "/bucket/?key-marker=ab&max-uploads=250&prefix=a&upload-id-marker=id-ab&uploads");
}

TEST_F(S3Listing, OrphanWalkAbortsOnlyUploadsOfOurAttempts) {
  int64_t t = server_time;
  c.initiations = {t};
  c.excluded = {"listed-in-x"};
  // All four have our key. The first lies 1 s after the attempt at t but is excluded, the second
  // is 60 s too early and the fourth, at 200 s, too late. That leaves ours-lost at t + 1.
  pages = {body(page({{"a", "listed-in-x", t + 1},
                      {"a", "a-minute-before", t - 60},
                      {"a", "ours-lost", t + 1},
                      {"a", "other-client-later", t + 200}},
                     false))};
  ASSERT_EQ(uploads_walk(&c, true), QM_S3_OK);
  EXPECT_EQ(aborted, (std::vector<std::string>{"uploadId=ours-lost"}));
  EXPECT_EQ(result.orphans_aborted, 1u);
  // The journal's own upload is never aborted; once it is known, the attempt that granted it
  // (the last) no longer opens a window, the earlier one still does.
  aborted.clear();
  served = 0;
  result.orphans_aborted = 0;
  strcpy(c.upload_id, "ours-lost");
  c.initiations = {t, t + 1000};
  // near-last is 1 s after the attempt at t + 1000, the one that no longer counts, so it stays.
  // lost-first at t + 3 falls to the attempt at t.
  pages = {body(page({{"a", "ours-lost", t + 1}, {"a", "lost-first", t + 3}, {"a", "near-last", t + 1001}},
                     false))};
  ASSERT_EQ(uploads_walk(&c, true), QM_S3_OK);
  EXPECT_EQ(aborted, (std::vector<std::string>{"uploadId=lost-first"}));
  // An unreadable Initiated fails the walk.
  served = 0;
  c.upload_id[0] = 0;
  pages = {body("<IsTruncated>false</IsTruncated><Upload><Key>a</Key><UploadId>x</UploadId>"
                "<Initiated>yesterday</Initiated></Upload>")};
  EXPECT_EQ(uploads_walk(&c, true), QM_S3_PROTOCOL);
}

TEST_F(S3Listing, PagingFailures) {
  // requests pins how soon a walk stops: 1 when a page is bad by itself, 2 when the trouble shows
  // only by comparing a page's markers with the ones before.
  struct Case {
    const char* name;
    std::vector<qmtest::HttpReply> pages;
    qm_s3_status expect;
    size_t requests;
  } cases[] = {
      {"same markers again", {body(page({}, true, "a", "m")), body(page({}, true, "a", "m"))},
       QM_S3_PROTOCOL, 2},
      {"no IsTruncated", {body("<ListMultipartUploadsResult></ListMultipartUploadsResult>")},
       QM_S3_PROTOCOL, 1},
      {"truncated without marker", {body(page({}, true, "", ""))}, QM_S3_PROTOCOL, 1},
      {"block without end", {body("<IsTruncated>false</IsTruncated><Upload><Key>a</Key>")},
       QM_S3_PROTOCOL, 1},
      {"block without id", {body(page({{"a", "", 1}}, false))}, QM_S3_PROTOCOL, 1},
      {"body over the buffer", {body(std::string(3 << 20, ' ') + page({}, false))},
       QM_S3_PROTOCOL, 1},
  };
  for (auto& k : cases) {
    size_t before = srv.requests().size();
    pages = k.pages;
    served = 0;
    c.excluded.clear();
    EXPECT_EQ(uploads_walk(&c, false), k.expect) << k.name;
    EXPECT_EQ(srv.requests().size() - before, k.requests) << k.name;
  }
  // Markers that keep advancing: 40 pages, then the walk gives up.
  pages.clear();
  // Each page has its own marker, m0 to m40, so the repeated-marker check stays quiet. One page
  // more than the limit is scripted, and the count of 40 shows that the last was not fetched.
  for (int i = 0; i < 41; i++)
    pages.push_back(body(page({}, true, "a", qmtest::cat("m", std::to_string(i)))));
  served = 0;
  size_t before = srv.requests().size();
  EXPECT_EQ(uploads_walk(&c, false), QM_S3_PROTOCOL);
  EXPECT_EQ(srv.requests().size() - before, 40u);
}

TEST_F(S3Listing, FullPageOfLongestKeysFits) {
  // 250 uploads of 1,024-byte keys whose every byte is escaped as "&quot;" (6 bytes).
  std::string key(1024, '"');
  job.key = key.c_str();
  std::vector<Up> ups;
  for (int i = 0; i < 250; i++) ups.push_back({key, "id" + std::to_string(i), 1});
  std::string b = page(ups, false);
  // The keys alone take 250 * 1,024 * 6 = 1,536,000 bytes. The listing buffer must hold this page,
  // while the 3 MiB of padding in PagingFailures must overflow it.
  ASSERT_GT(b.size(), 1500000u);
  pages = {body(b)};
  ASSERT_EQ(uploads_walk(&c, false), QM_S3_OK);
  EXPECT_EQ(c.excluded.size(), 250u);
  // The prefix goes out percent-coded: three bytes for each quote.
  EXPECT_NE(srv.requests().back().target.find("prefix=%22%22%22"), std::string::npos);
}

std::string md5_etag(const std::string& data) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string("\"") + hex + "\"";
}

TEST_F(S3Listing, ReconcileTrustsOnlyListedParts) {
  parts(3, 100);
  strcpy(c.upload_id, "u1");
  for (int i = 0; i < 3; i++) {
    c.parts[i].done = 1;
    snprintf(c.parts[i].etag, sizeof c.parts[i].etag, "\"e%d\"", i + 1);
  }
  // Part 3 keeps an ETag that matches the listing, so its cleared flag alone decides. Reconciling
  // may clear done but must not set it.
  c.parts[2].done = 0;
  auto part_xml = [](int n, const std::string& etag, int size) {
    return "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + xml_text(etag) +
           "</ETag><Size>" + std::to_string(size) + "</Size></Part>";
  };
  // Part 1 comes on the first page, the rest on the second. Part 9 lies beyond the three-entry
  // table and must be passed over without an index into it.
  pages = {body("<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>1</NextPartNumberMarker>" +
                part_xml(1, "\"e1\"", 100) + "</ListPartsResult>"),
           body("<ListPartsResult><IsTruncated>false</IsTruncated>" + part_xml(2, "\"other\"", 100) +
                part_xml(3, "\"e3\"", 100) + part_xml(9, "\"e9\"", 100) + "</ListPartsResult>")};
  std::vector<char> buf(1 << 20);
  ASSERT_EQ(reconcile(&c, buf.data(), buf.size()), QM_S3_OK);
  EXPECT_TRUE(c.parts[0].done);
  EXPECT_FALSE(c.parts[1].done);  // listed with another ETag
  EXPECT_FALSE(c.parts[2].done);  // never journalled: ignored though listed
  EXPECT_EQ(srv.requests()[1].query(), "max-parts=1000&part-number-marker=1&uploadId=u1");
  // A marker that does not grow, and an upload that is gone.
  served = 0;
  pages = {body("<IsTruncated>true</IsTruncated><NextPartNumberMarker>0</NextPartNumberMarker>")};
  EXPECT_EQ(reconcile(&c, buf.data(), buf.size()), QM_S3_PROTOCOL);
  served = 0;
  qmtest::HttpReply nf;
  nf.status = 404;
  nf.body = "<Error><Code>NoSuchUpload</Code></Error>";
  pages = {nf};
  EXPECT_EQ(reconcile(&c, buf.data(), buf.size()), QM_S3_RESTART_REQUIRED);
}

TEST_F(S3Listing, ConfirmCompletedAndAbortId) {
  std::string p1(100, 'x'), p2(50, 'y');
  parts(2, 100);
  c.parts[1].size = 50;
  c.total = 150;
  strcpy(c.parts[0].etag, md5_etag(p1).c_str());
  strcpy(c.parts[1].etag, md5_etag(p2).c_str());
  c.parts[0].done = c.parts[1].done = 1;
  // Expected: MD5 over the two 16-byte digests, then "-2".
  unsigned char d1[16], d2[16], all[16];
  unsigned int n;
  EVP_Digest(p1.data(), p1.size(), d1, &n, EVP_md5(), nullptr);
  EVP_Digest(p2.data(), p2.size(), d2, &n, EVP_md5(), nullptr);
  // The raw digests are joined, 32 bytes in all, not their hex text.
  std::string cat(reinterpret_cast<char*>(d1), 16);
  cat.append(reinterpret_cast<char*>(d2), 16);
  EVP_Digest(cat.data(), cat.size(), all, &n, EVP_md5(), nullptr);
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", all[i]);
  std::string expected = std::string("\"") + hex + "-2\"";
  qmtest::HttpReply head;
  head.headers = {{"ETag", expected}, {"Content-Length", "150"}};
  pages = {head};
  ASSERT_TRUE(confirm_completed(&c));
  EXPECT_EQ(std::string(result.etag), expected);
  // The object may show late (the server still finishing the completion): no object, another
  // one or a passing failure is looked at again; a refusal ends the look at once.
  qmtest::HttpReply missing, older = head, busy, refused, longer = head;
  missing.status = 404;
  older.headers = {{"ETag", "\"" + std::string(32, '0') + "-2\""}, {"Content-Length", "150"}};
  busy.status = 503;
  refused.status = 403;
  longer.headers = {{"ETag", expected}, {"Content-Length", "151"}};
  // requests shows the limit of the look: a match on the fourth try ends it at 4, an answer that
  // stays wrong is asked for 6 times, and a 403 ends it at 1 even though the next reply would
  // match.
  struct Case {
    const char* name;
    std::vector<qmtest::HttpReply> heads;
    bool ours;
    size_t requests;
  } const cases[] = {
      {"shown late", {missing, older, busy, head}, true, 4},
      {"another object", {older}, false, 6},
      {"another size", {longer}, false, 6},
      {"refused", {refused, head}, false, 1},
  };
  for (const Case& k : cases) {
    served = 0;
    pages = k.heads;
    const size_t before = srv.requests().size();
    EXPECT_EQ(confirm_completed(&c), k.ours) << k.name;
    EXPECT_EQ(srv.requests().size() - before, k.requests) << k.name;
  }
  std::string unquoted = c.parts[0].etag;
  // The quotes are cut off, leaving 32 hex digits. served stands at 1 after the refused case, so a
  // request now would get the matching reply; the false answer comes from the form of the stored
  // ETag.
  strcpy(c.parts[0].etag, unquoted.substr(1, 32).c_str());
  EXPECT_FALSE(confirm_completed(&c));

  gone = true;
  // Slash and space inside the id must be percent-coded, or the query would not name the same
  // upload. The 404 that gone brings still counts as success, since there is nothing left to
  // abort.
  EXPECT_EQ(abort_id(&c, "id/with space"), QM_S3_OK);
  EXPECT_EQ(aborted.back(), "uploadId=id%2Fwith%20space");
  EXPECT_TRUE(result.abort_attempted);
}

}  // namespace
