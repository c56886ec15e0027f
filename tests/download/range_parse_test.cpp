// The response-header parser, the body sinks and the acceptance test, fed line by line and
// piece by piece without a network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/support.h"
#include "download/range_request.h"
#include "download/run.h"

namespace {

using qm::dl::acceptable;
using qm::dl::body;
using qm::dl::headers;

// A request wired by hand to its options and result, so that the callbacks can be called the way
// libcurl would. `r` points into the same object, so a Feed must not be copied or moved once
// built.
struct Feed {
  qm_download_options o{};
  qm_download_result res{};
  qm_range_request r{};
  explicit Feed(uint32_t integrity = 0) {
    // One path and budgets of 1 GiB, far above what the tests feed; a test that is about a budget
    // lowers it first.
    o.paths[0] = {"*", 1, 1ull << 30};
    o.path_count = 1;
    o.body_budget_bytes = 1ull << 30;
    o.integrity = integrity;
    r.options = &o;
    r.result = &res;
    // No file is open by default: a test that writes to one sets the descriptor itself.
    r.fd = -1;
    r.curl_code = -1;
  }
  // Feeds the lines; true when every one was accepted.
  bool lines(const std::vector<std::string>& ls) {
    // Each line is copied because the callback takes a writable buffer. Feeding stops at the first
    // refused line, as a transfer would, so the lines after it have no effect on the request.
    for (auto l : ls)
      if (headers(l.data(), 1, l.size(), &r) != l.size()) return false;
    return true;
  }
  // Returns what the callback returned: the piece's size when it was taken. libcurl ends the
  // transfer on any other count.
  size_t piece(std::string data) { return body(data.data(), 1, data.size(), &r); }
};

// The 9 is the 7 bytes of "X-Pad: " plus the line end, so a total of 4096 gets 4087 letters.
// `total` must be at least 9.
std::string padded_line(size_t total) {  // "X-Pad: xxx...\r\n" of exactly `total` bytes
  return "X-Pad: " + std::string(total - 9, 'x') + "\r\n";
}

// The quotes count towards the limit: quoted(253) is 255 characters long and still accepted as an
// ETag, quoted(254) is not.
std::string quoted(size_t inner) { return qmtest::cat("\"", std::string(inner, 'a'), "\""); }

// One row of the table. `check` also runs when the lines were refused, and sees the request as the
// last line fed left it.
struct HeaderCase {
  const char* name;
  std::vector<std::string> lines;
  bool accepted;
  std::function<void(const qm_range_request&)> check = nullptr;
  // Matters for weak validators: W/"v" on a 206 is refused in mode 0 and taken in mode 2.
  uint32_t integrity = 0;
  // Writing to a file makes a weak validator acceptable only for a whole object (200); a 206 to a
  // file is still refused.
  bool to_file = false;
};

TEST(RangeHeaders, LineTable) {
  const std::string ok206 = "HTTP/1.1 206 Partial Content\r\n";
  // Limits are tested from both sides. 18446744073709551615 is the largest 64-bit length and is
  // taken; one more is refused and does not wrap to 0. Repeated or contradictory framing headers
  // are refused even when their values agree, as with the two equal ranges.
  const std::vector<HeaderCase> cases = {
      {"4096-byte line", {ok206, padded_line(4096)}, true},
      {"4097-byte line", {ok206, padded_line(4097)}, false},
      {"range 0-0/1", {ok206, "Content-Range: bytes 0-0/1\r\n"}, true,
       [](auto& r) {
         // Both ends of a range are inclusive, so 0-0/1 is one byte, the whole object. The last
         // position must stay below the total, which is why 0-10/10 is refused.
         EXPECT_EQ(r.range_first, 0u);
         EXPECT_EQ(r.range_last, 0u);
         EXPECT_EQ(r.range_total, 1u);
       }},
      {"range 5-4/10", {ok206, "Content-Range: bytes 5-4/10\r\n"}, false},
      {"range 0-9/10 then letter", {ok206, "Content-Range: bytes 0-9/10x\r\n"}, false},
      {"range last = total", {ok206, "Content-Range: bytes 0-10/10\r\n"}, false},
      {"range */10", {ok206, "Content-Range: bytes */10\r\n"}, false},
      {"range 0-9/*", {ok206, "Content-Range: bytes 0-9/*\r\n"}, false},
      {"two ranges", {ok206, "Content-Range: bytes 0-0/1\r\n", "content-range: bytes 0-0/1\r\n"}, false},
      {"length 12 and blank", {ok206, "Content-Length: 12 \r\n"}, true,
       [](auto& r) { EXPECT_EQ(r.content_length, 12u); }},
      {"length 1e3", {ok206, "Content-Length: 1e3\r\n"}, false},
      {"length empty", {ok206, "Content-Length:\r\n"}, false},
      {"length 2^64", {ok206, "Content-Length: 18446744073709551616\r\n"}, false},
      {"length 2^64-1", {ok206, "Content-Length:\t18446744073709551615\r\n"}, true},
      {"chunked then length", {ok206, "Transfer-Encoding: chunked\r\n", "Content-Length: 5\r\n"}, false},
      {"length then chunked", {ok206, "Content-Length: 5\r\n", "Transfer-Encoding: chunked\r\n"}, false},
      {"gzip transfer coding", {ok206, "Transfer-Encoding: gzip\r\n"}, false},
      {"etag 253 + quotes", {ok206, "ETag: " + quoted(253) + "\r\n"}, true,
       [](auto& r) { EXPECT_EQ(std::string(r.etag), quoted(253)); }},
      {"etag 254 + quotes", {ok206, "ETag: " + quoted(254) + "\r\n"}, false},
      {"etag unquoted", {ok206, "ETag: abc\r\n"}, false},
      {"etag with blank", {ok206, "ETag: \"a b\"\r\n"}, false},
      {"etag lone quote", {ok206, "ETag: \"\r\n"}, false},
      {"etag starting W", {ok206, "ETag: W\"ab\"\r\n"}, false},
      {"two etags", {ok206, "ETag: \"a\"\r\n", "ETag: \"a\"\r\n"}, false},
      {"weak etag on a range, mode 0", {ok206, "ETag: W/\"v\"\r\n"}, false},
      {"weak etag, mode 2", {ok206, "ETag: W/\"v\"\r\n"}, true,
       [](auto& r) { EXPECT_STREQ(r.etag, "W/\"v\""); }, 2},
      {"weak etag, whole object to file", {"HTTP/1.1 200 OK\r\n", "ETag: W/\"v\"\r\n"}, true,
       nullptr, 0, true},
      {"weak etag, range to file", {ok206, "ETag: W/\"v\"\r\n"}, false, nullptr, 0, true},
      {"gzip", {ok206, "Content-Encoding: gzip\r\n"}, false},
      {"IDENTITY", {ok206, "Content-Encoding: IDENTITY\r\n"}, true},
      {"100 then 206", {"HTTP/1.1 100 Continue\r\n", "\r\n", ok206, "Content-Length: 1\r\n", "\r\n"},
       true,
       [](auto& r) {
         // The interim 100 leaves nothing behind: the status is that of the second answer, and the
         // single length counted is the one after it.
         EXPECT_EQ(r.status, 206);
         EXPECT_EQ(r.complete, 1u);
         EXPECT_EQ(r.content_length_count, 1u);
       }},
      {"302 without redirects, then another answer",
       {"HTTP/1.1 302 Found\r\n", "Location: /x\r\n", "\r\n", ok206}, false},
      {"200 after a finished 200", {"HTTP/1.1 200 OK\r\n", "\r\n", "HTTP/1.1 200 OK\r\n"}, false},
      {"status without number", {"HTTP/1.1 abc\r\n"}, true,  // noted, not aborted yet
       [](auto& r) { EXPECT_EQ(r.bad, 1u); }},
      {"status without number, next line", {"HTTP/1.1 abc\r\n", "X: y\r\n"}, false},
      {"length after the end", {ok206, "\r\n", "Content-Length: 1\r\n"}, false},
      {"other trailer after the end", {ok206, "\r\n", "X-Checksum: 1\r\n"}, true},
      {"no colon, unknown names", {ok206, "garbage line\r\n", "Content-Length : 1\r\n", "\n"}, true,
       [](auto& r) {
         // With a blank before the colon the name is not Content-Length, so nothing is counted. A
         // bare line feed ends the headers just as a full line end does.
         EXPECT_EQ(r.content_length_count, 0u);
         EXPECT_EQ(r.complete, 1u);
       }},
      {"HTTP/2 status line", {"HTTP/2 206 \r\n", "content-length: 3\r\n"}, true,
       [](auto& r) {
         // An HTTP/2 status line has one number as its version and no reason phrase.
         EXPECT_EQ(r.http_major, 2u);
         EXPECT_EQ(r.status, 206);
       }},
  };
  for (const auto& c : cases) {
    Feed f(c.integrity);
    f.r.to_file = c.to_file;
    f.r.limit = 1 << 20;  // room for any body these answers announce
    EXPECT_EQ(f.lines(c.lines), c.accepted) << c.name;
    if (c.check) c.check(f.r);
  }
}

// With redirects allowed, the 302 is a step on the way and the 200 may follow it; without them,
// the same order of lines is refused in the table above.
TEST(RangeHeaders, RedirectsResetTheAnswer) {
  Feed f(1);
  f.o.max_redirects = 2;
  EXPECT_TRUE(f.lines({"HTTP/1.1 302 Found\r\n", "Content-Length: 0\r\n", "ETag: \"old\"\r\n", "\r\n",
                       "HTTP/1.1 200 OK\r\n", "Content-Length: 7\r\n"}));
  EXPECT_EQ(f.r.status, 200);
  // The tag "old" described the redirect's own answer. If it stayed, it would be taken for the
  // validator of the object that follows.
  EXPECT_EQ(f.r.etag_count, 0u);
  EXPECT_STREQ(f.r.etag, "");
  EXPECT_EQ(f.r.content_length, 7u);
  // One and not two: the redirect's Content-Length no longer counts, so the second is not a
  // duplicate.
  EXPECT_EQ(f.r.content_length_count, 1u);
}

// Linking a run that has auto_options to the request is what turns automatic mode on here.
TEST(RangeHeaders, RateLimitedOriginInAutomaticMode) {
  Feed f(2);
  qm_download_options_v2 o2{};
  o2.base = f.o;
  qm_download_auto_options ao{};
  qm_download_result_v2 r2{};
  qm_download_run run{};
  run.options = &o2;
  run.result = &r2;
  run.auto_options = &ao;
  f.r.download_run = &run;
  // The line itself is accepted; the refusal shows in the controller's count and in the request's
  // error.
  EXPECT_TRUE(f.lines({"HTTP/1.1 429 Too Many Requests\r\n"}));
  EXPECT_EQ(run.controller.rate_limited, 1u);
  EXPECT_EQ(f.r.error, QM_DL_PROTOCOL);
  // Outside automatic mode a 503 is only a status.
  Feed g(2);
  EXPECT_TRUE(g.lines({"HTTP/1.1 503 Busy\r\n"}));
  EXPECT_EQ(g.r.error, 0u);
}

TEST(RangeBody, MemorySinkAndBudgets) {
  {  // a probe with a 1-byte buffer that receives 2 bytes
    Feed f;
    uint8_t one[1];
    // A memory sink that overflows is a protocol error, because the server sent more than the
    // range asked for. The file sink below reports its overflow as a budget error.
    f.r.buffer = one;
    f.r.limit = 1;
    EXPECT_EQ(f.piece("ab"), 0u);
    EXPECT_EQ(f.r.error, QM_DL_PROTOCOL);
    EXPECT_EQ(f.res.received_body_bytes, 2u);  // counted before any check
  }
  {  // the total budget: every byte counted, the piece that does not fit stops the request
    Feed f;
    uint8_t buf[64];
    f.r.buffer = buf;
    f.r.limit = sizeof buf;
    // The first piece brings the count to 6 of 10, the second would bring it to 12. The second is
    // refused whole, not cut at 10, so 12 bytes are received but only 6 written.
    f.o.body_budget_bytes = 10;
    EXPECT_EQ(f.piece("123456"), 6u);
    EXPECT_EQ(f.piece("789012"), 0u);
    EXPECT_EQ(f.r.error, QM_DL_BUDGET);
    EXPECT_EQ(f.res.received_body_bytes, 12u);
    EXPECT_EQ(f.r.received, 12u);
    EXPECT_EQ(f.r.written, 6u);
    EXPECT_EQ(memcmp(buf, "123456", 6), 0);
  }
  {  // the path's budget, exactly used up
    Feed f;
    uint8_t buf[64];
    f.r.buffer = buf;
    f.r.limit = sizeof buf;
    // Using up the budget exactly is no error; the fifth byte is, and it is counted although it is
    // refused.
    f.o.paths[0].body_budget_bytes = 4;
    EXPECT_EQ(f.piece("abcd"), 4u);
    EXPECT_EQ(f.piece("e"), 0u);
    EXPECT_EQ(f.r.error, QM_DL_BUDGET);
    EXPECT_EQ(f.res.path_body_bytes[0], 5u);
  }
  {  // cancel stops the piece
    Feed f;
    uint8_t buf[4];
    f.r.buffer = buf;
    f.r.limit = 4;
    // A nonzero return means cancel. The piece would have fitted into the buffer, so the refusal
    // comes from the callback alone.
    f.o.cancel = [](void*) { return 1; };
    EXPECT_EQ(f.piece("ab"), 0u);
    EXPECT_EQ(f.r.error, QM_DL_CANCELLED);
  }
}

TEST(RangeBody, FileSinkWritesAtOffsetsAndOverflowIsBudget) {
  qmtest::TempDir dir;
  std::string path = dir / "payload";
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  Feed f;
  f.r.to_file = 1;
  f.r.fd = fd;
  f.r.limit = 8;
  // Nothing sets an offset, so the bytes go to the start of the file.
  EXPECT_EQ(f.piece("hello "), 6u);
  EXPECT_EQ(f.piece("you"), 0u);  // 9 bytes into 8
  EXPECT_EQ(f.r.error, QM_DL_BUDGET);
  EXPECT_EQ(qmtest::read_file(path), "hello ");
  Feed g;
  g.r.to_file = 1;
  // The one byte is within the limit of 8, so the error can only come from the write.
  g.r.fd = -1;  // a failing write
  g.r.limit = 8;
  EXPECT_EQ(g.piece("x"), 0u);
  EXPECT_EQ(g.r.error, QM_DL_IO);
  close(fd);
}

// A streaming request with a file of its own, in mode 2. The order of the members matters: `path`
// is built from `dir` and `fd` from `path`. The destructor closes the file before the members, and
// with them the directory, are destroyed.
struct Stream {
  qmtest::TempDir dir;
  std::string path = dir / "payload";
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  Feed f{2};
  Stream() {
    f.r.streaming = 1;
    f.r.to_file = 1;
    f.r.fd = fd;
  }
  ~Stream() { close(fd); }
};

// A primary request takes the object's size and validator from its answer. The others are given
// both in advance and their answers have to agree.
TEST(RangeBody, StreamingSinkJudgesTheFirstPiece) {
  {  // the defining request learns size and validator and writes at its offset
    Stream s;
    s.f.r.primary = 1;
    // `expected` is the length this request asks for, `limit` the most it may take; the cases
    // below set them apart.
    s.f.r.limit = s.f.r.expected = 1000;
    ASSERT_TRUE(s.f.lines({"HTTP/1.1 206 P\r\n", "Content-Range: bytes 0-9/10\r\n",
                           "Content-Length: 10\r\n", "ETag: \"v1\"\r\n", "\r\n"}));
    EXPECT_EQ(s.f.r.validated, 0u);  // a good answer is taken with its first body bytes
    EXPECT_EQ(s.f.piece("0123456789"), 10u);
    EXPECT_EQ(s.f.r.object_total, 10u);
    // With the total known, the rest of the object could be fetched by other streams; the chunked
    // answer below gives no total and is marked unsplittable.
    EXPECT_EQ(s.f.r.unsplittable, 0u);
    EXPECT_STREQ(s.f.r.validator, "\"v1\"");
    EXPECT_EQ(qmtest::read_file(s.path), "0123456789");
  }
  // Answers the judgement refuses are refused where their headers end, before any body byte.
  {  // asked for the first 10 bytes of a larger object
    Stream s;
    s.f.r.primary = 1;
    s.f.r.limit = 1000;
    // The total of 50 is within the limit of 1000 but above the 10 bytes asked for, and that alone
    // makes it a budget error.
    s.f.r.expected = 10;
    EXPECT_FALSE(s.f.lines({"HTTP/1.1 206 P\r\n", "Content-Range: bytes 0-9/50\r\n",
                            "Content-Length: 10\r\n", "\r\n"}));
    EXPECT_EQ(s.f.r.error, QM_DL_BUDGET);
  }
  {  // a whole object larger than the limit
    Stream s;
    s.f.r.primary = 1;
    s.f.r.limit = s.f.r.expected = 1000;
    EXPECT_FALSE(s.f.lines({"HTTP/1.1 200 OK\r\n", "Content-Length: 10000000000\r\n", "\r\n"}));
    EXPECT_EQ(s.f.r.error, QM_DL_BUDGET);
  }
  {  // a length-less HTTP/1.1 200 ends at connection close: refused
    Stream s;
    s.f.r.primary = 1;
    s.f.r.limit = s.f.r.expected = 1000;
    // Without a length or chunks, a dropped connection would look the same as the end of the body.
    EXPECT_FALSE(s.f.lines({"HTTP/1.1 200 OK\r\n", "\r\n"}));
    EXPECT_EQ(s.f.r.error, QM_DL_PROTOCOL);
  }
  {  // chunked framing carries its own end: accepted, unsplittable
    Stream s;
    s.f.r.primary = 1;
    s.f.r.limit = s.f.r.expected = 1000;
    ASSERT_TRUE(s.f.lines({"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"}));
    EXPECT_EQ(s.f.piece("abc"), 3u);
    EXPECT_EQ(s.f.r.unsplittable, 1u);
  }
  {  // a length-less answer that fills the length asked for and goes on is too large, whether
     // the length is the object limit or a smaller budget
    for (uint64_t asked : {1000u, 10u}) {
      Stream s;
      s.f.r.primary = 1;
      s.f.r.limit = 1000;
      s.f.r.expected = asked;
      ASSERT_TRUE(s.f.lines({"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"}));
      // For 10 bytes asked, 6 and then 4 fill the length exactly and are taken; the eleventh byte
      // shows that the object is larger.
      EXPECT_EQ(s.f.piece(std::string(asked - 4, 'a')), asked - 4);
      EXPECT_EQ(s.f.piece("bbbb"), 4u);
      EXPECT_EQ(s.f.piece("c"), 0u);
      EXPECT_EQ(s.f.r.error, QM_DL_BUDGET) << asked;
      // `cut` stays 0 because this is a failure, unlike the stream further down that ends early on
      // purpose.
      EXPECT_EQ(s.f.r.cut, 0u);
    }
  }
  {  // a tail that names another validator
    Stream s;
    s.f.r.validator = "\"v1\"";
    s.f.r.object_total = 100;
    // Offset, length and total all match the range in the answer, so only the ETag can be the
    // reason for the refusal.
    s.f.r.offset = 90;
    s.f.r.limit = s.f.r.expected = 10;
    EXPECT_FALSE(s.f.lines({"HTTP/1.1 206 P\r\n", "Content-Range: bytes 90-99/100\r\n",
                            "Content-Length: 10\r\n", "ETag: \"v2\"\r\n", "\r\n"}));
    EXPECT_EQ(s.f.r.error, QM_DL_PROTOCOL);
  }
  {  // a stream whose end was moved earlier stops exactly there
    Stream s;
    s.f.r.validator = "\"v1\"";
    s.f.r.object_total = 100;
    s.f.r.offset = 90;
    s.f.r.limit = 10;
    // The answer still covers all 10 bytes from 90 on, but the stream's end has since moved to 94.
    s.f.r.expected = 4;
    ASSERT_TRUE(s.f.lines({"HTTP/1.1 206 P\r\n", "Content-Range: bytes 90-99/100\r\n",
                           "Content-Length: 10\r\n", "ETag: \"v1\"\r\n", "\r\n"}));
    // Four of the six bytes are written, then the return of 0 ends the transfer. `cut` with no
    // error tells this apart from a failure.
    EXPECT_EQ(s.f.piece("abcdef"), 0u);
    EXPECT_EQ(s.f.r.cut, 1u);
    EXPECT_EQ(s.f.r.error, 0u);
    EXPECT_EQ(s.f.r.written, 4u);
    std::string file = qmtest::read_file(s.path);
    // 90 + 4: the file reaches exactly the new end, and the bytes before the offset are a hole
    // this stream did not write.
    ASSERT_EQ(file.size(), 94u);
    EXPECT_EQ(file.substr(90), "abcd");
  }
}

// A final answer whose Content-Length exceeds what the request may take ends at its headers,
// with the status the body would have met; answers without a length, or not final, go on.
TEST(RangeBody, AnnouncedBodyTooLargeEndsAtTheHeaders) {
  struct C {
    const char* name;
    std::vector<std::string> lines;
    bool to_file;
    uint64_t limit;
    bool accepted;
    uint32_t error;
  };
  // The error depends on the sink: budget for a file, protocol for memory. The 404 passes although
  // its 5000 bytes exceed the limit of 1.
  const std::vector<C> cases = {
      {"200 to file, over the limit", {"HTTP/1.1 200 OK\r\n", "Content-Length: 1001\r\n", "\r\n"}, true, 1000, false, QM_DL_BUDGET},
      {"200 to file, at the limit", {"HTTP/1.1 200 OK\r\n", "Content-Length: 1000\r\n", "\r\n"}, true, 1000, true, 0},
      {"200 to file, chunked", {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"}, true, 1000, true, 0},
      {"206 to memory, over", {"HTTP/1.1 206 P\r\n", "Content-Length: 2\r\n", "\r\n"}, false, 1, false, QM_DL_PROTOCOL},
      {"206 to memory, fits", {"HTTP/1.1 206 P\r\n", "Content-Length: 1\r\n", "\r\n"}, false, 1, true, 0},
      {"404 with a long page", {"HTTP/1.1 404 N\r\n", "Content-Length: 5000\r\n", "\r\n"}, false, 1, true, 0},
  };
  for (const auto& c : cases) {
    Feed f;
    f.r.to_file = c.to_file;
    f.r.limit = c.limit;
    EXPECT_EQ(f.lines(c.lines), c.accepted) << c.name;
    EXPECT_EQ(f.r.error, c.error) << c.name;
    // No body piece was fed, so the errors above come from the headers alone.
    EXPECT_EQ(f.r.received, 0u) << c.name;
  }
}

TEST(RangeBody, AcceptanceNeedsAFramedWholeAnswer) {
  struct C {
    const char* name;
    std::vector<std::string> lines;
    bool to_file;
    uint64_t written;
    int want;
  };
  // A 200 to a file needs an end that can be recognised: a length equal to the bytes written,
  // chunks, or the end of an HTTP/2 stream. It must not carry a Content-Range. A 206 in memory
  // needs an ETag as well as the full length; its range is not looked at here, as the accepted
  // case has none.
  const std::vector<C> cases = {
      {"200 to file, length matches", {"HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n", "\r\n"}, true, 3, 1},
      {"200 to file, length differs", {"HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n", "\r\n"}, true, 2, 0},
      {"200 to file, close-delimited HTTP/1.1", {"HTTP/1.1 200 OK\r\n", "\r\n"}, true, 3, 0},
      {"200 to file, chunked", {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"}, true, 3, 1},
      {"200 to file, HTTP/2 end of stream", {"HTTP/2 200 \r\n", "\r\n"}, true, 3, 1},
      {"200 to file with a range", {"HTTP/1.1 200 OK\r\n", "Content-Range: bytes 0-2/3\r\n", "Content-Length: 3\r\n", "\r\n"}, true, 3, 0},
      {"206 in memory, whole", {"HTTP/1.1 206 P\r\n", "Content-Length: 3\r\n", "ETag: \"a\"\r\n", "\r\n"}, false, 3, 1},
      {"206 in memory, no etag", {"HTTP/1.1 206 P\r\n", "Content-Length: 3\r\n", "\r\n"}, false, 3, 0},
      {"206 in memory, short", {"HTTP/1.1 206 P\r\n", "Content-Length: 3\r\n", "ETag: \"a\"\r\n", "\r\n"}, false, 2, 0},
      {"headers not finished", {"HTTP/1.1 206 P\r\n", "Content-Length: 3\r\n", "ETag: \"a\"\r\n"}, false, 3, 0},
  };
  for (const auto& c : cases) {
    Feed f;
    f.r.to_file = c.to_file;
    // The return value is left aside: the verdict rests on what the parser noted in the request.
    f.lines(c.lines);
    // Set by hand in place of a body, after the headers, so that a short body can be tried without
    // feeding one.
    f.r.written = c.written;
    EXPECT_EQ(acceptable(&f.r), c.want) << c.name;
  }
}

}  // namespace
