// quaymarten-native-host over a pipe pair: request frames in, the exact reply frames out, with
// no controller running.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/support.h"

namespace {

// Starts the real host program and checks its replies, exit status and error output. Requests are
// packed into length-prefixed frames and joined into one input, and the output is split back into
// replies that are compared in order. The first table sends good and bad messages through a single
// run, so a refused message must leave the host ready for the next. The second gives each input
// its own run, because a framing error ends the program.
const std::string kHost = std::string(QM_BINARY_DIR) + "/bin/quaymarten-native-host";

std::string frame_of(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out(4, '\0');
  // A ping of 30 bytes gets the prefix 1e 00 00 00. An empty body gives four zero bytes and
  // nothing more, which is the "length 0" case.
  memcpy(out.data(), &n, 4);  // native byte order, little-endian here
  return out + body;
}

// Splits the host's output into replies; anything that is not a whole frame fails the test.
std::vector<std::string> replies_of(const std::string& out) {
  std::vector<std::string> r;
  size_t at = 0;
  while (at < out.size()) {
    EXPECT_GE(out.size() - at, 4u) << "partial length prefix";
    // EXPECT_GE records the failure but lets the function go on, so this break keeps the memcpy
    // below from reading past the end.
    if (out.size() - at < 4) break;
    uint32_t n;
    memcpy(&n, out.data() + at, 4);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 8192u);
    EXPECT_LE(at + 4 + n, out.size()) << "partial reply";
    r.push_back(out.substr(at + 4, n));
    at += 4 + n;
  }
  return r;
}

class HostTable : public ::testing::Test {
 protected:
  // The first argument has the form Chromium passes to a native host, the calling extension's
  // origin. The folder "run" is not created, so requests that need the controller end in
  // app_not_running.
  qmtest::RunResult host(const std::string& input) {
    // A runtime folder with no controller in it.
    return qmtest::run({kHost, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, input,
                       {{"QM_RUNTIME_DIR", dir / "run"}});
  }
  qmtest::TempDir dir;
};

// The id is empty when a member's value is refused, even if a good id came before it: "job 0" has
// id "a" and still gets an empty one. Members that are good in themselves but do not suit the type
// give a reply with the id, as in "pause with uri".
std::string fail(const std::string& id, const std::string& word) {
  return R"({"v":1,"id":")" + id + R"(","ok":false,"error":")" + word + R"("})";
}

// s must not be longer than n, or the unsigned difference wraps and the string constructor throws.
// The largest request has 32 bytes of JSON, so 16,352 spaces bring it to 16,384; JSON allows white
// space after the object.
std::string padded(std::string s, size_t n) { return s + std::string(n - s.size(), ' '); }

const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

TEST_F(HostTable, RequestsAndReplies) {
  // Several cases sit on both sides of a limit. A version of six digits is read and refused as
  // unsupported, one of seven is a bad request; an id may have 64 bytes but not 65; a job number
  // may have nine digits but not ten.
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"length 0", "", fail("", "bad_json")},
      {"ping", R"({"v":1,"id":"a","type":"ping"})",
       R"({"v":1,"id":"a","ok":true,"type":"pong","host":"quaymarten-native-host","slice":1})"},
      {"ping with whitespace and escapes in names",
       " \t\r\n{ \"\\u0076\" : 1 , \"id\":\"a\\u005f-Z9\",\"type\":\"p\\u0069ng\" }\n ",
       R"({"v":1,"id":"a_-Z9","ok":true,"type":"pong","host":"quaymarten-native-host","slice":1})"},
      {"v 2", R"({"v":2,"id":"a","type":"ping"})", fail("a", "unsupported_version")},
      {"v 01", R"({"v":01,"id":"a","type":"ping"})", fail("", "bad_json")},
      {"v as a string", R"({"v":"1","id":"a","type":"ping"})", fail("", "bad_request")},
      {"v with a fraction", R"({"v":1.0,"id":"a","type":"ping"})", fail("", "bad_json")},
      {"v of seven digits", R"({"v":1000000,"id":"a","type":"ping"})", fail("", "bad_request")},
      {"v of six digits", R"({"v":100000,"id":"a","type":"ping"})", fail("a", "unsupported_version")},
      {"v missing", R"({"id":"a","type":"ping"})", fail("a", "bad_request")},
      {"id missing", R"({"v":1,"type":"ping"})", fail("", "bad_request")},
      {"empty object", "{}", fail("", "bad_request")},
      {"not an object", "[1]", fail("", "bad_json")},
      {"trailing bytes", R"({"v":1,"id":"a","type":"ping"}x)", fail("", "bad_json")},
      {"trailing comma", R"({"v":1,"id":"a","type":"ping",})", fail("", "bad_json")},
      {"unterminated", R"({"v":1,"id":"a","type":"ping")", fail("", "bad_json")},
      {"sixth member", R"({"v":1,"id":"a","type":"pause","job":1,"uri":"x","more":1})", fail("", "bad_request")},
      {"duplicated member", R"({"v":1,"id":"a","id":"a","type":"ping"})", fail("", "bad_request")},
      {"id of 65 bytes", R"({"v":1,"id":")" + std::string(65, 'i') + R"(","type":"ping"})", fail("", "bad_request")},
      {"id of 64 bytes", R"({"v":1,"id":")" + std::string(64, 'i') + R"(","type":"pong"})", fail(std::string(64, 'i'), "unknown_type")},
      {"id with a dot", R"({"v":1,"id":"a.b","type":"ping"})", fail("", "bad_request")},
      {"empty id", R"({"v":1,"id":"","type":"ping"})", fail("", "bad_request")},
      {"member name of 16 bytes", R"({"v":1,"id":"a","abcdefghijklmnop":1})", fail("", "bad_json")},
      {"pause with uri", R"({"v":1,"id":"p","type":"pause","job":3,"uri":"x"})", fail("p", "bad_request")},
      {"pause without job", R"({"v":1,"id":"p","type":"pause"})", fail("p", "bad_request")},
      {"jobs with job", R"({"v":1,"id":"j","type":"jobs","job":3})", fail("j", "bad_request")},
      {"ping with uri", R"({"v":1,"id":"j","type":"ping","uri":"x"})", fail("j", "bad_request")},
      {"download without uri", R"({"v":1,"id":"d","type":"download"})", fail("d", "bad_request")},
      {"type pong", R"({"v":1,"id":"t","type":"pong"})", fail("t", "unknown_type")},
      {"type missing", R"({"v":1,"id":"t"})", fail("t", "unknown_type")},
      {"job of ten digits", R"({"v":1,"id":"a","type":"pause","job":1234567890})", fail("", "bad_request")},
      {"job 0", R"({"v":1,"id":"a","type":"pause","job":0})", fail("", "bad_request")},
      {"job negative", R"({"v":1,"id":"a","type":"pause","job":-1})", fail("", "bad_request")},
      {"uri with a lone low surrogate", R"({"v":1,"id":"u","type":"download","uri":"https://h/\udc00"})", fail("", "bad_request")},
      {"uri with a lone high surrogate", R"({"v":1,"id":"u","type":"download","uri":"https://h/\ud800x"})", fail("", "bad_request")},
      {"uri with \\u0000", R"({"v":1,"id":"u","type":"download","uri":"https://h/\u0000"})", fail("", "bad_request")},
      {"uri with a raw control byte", "{\"v\":1,\"id\":\"u\",\"type\":\"download\",\"uri\":\"https://h/\x01\"}", fail("", "bad_request")},
      {"uri with an overlong form", "{\"v\":1,\"id\":\"u\",\"type\":\"download\",\"uri\":\"https://h/\xc0\xaf\"}", fail("", "bad_request")},
      {"uri with invalid UTF-8", "{\"v\":1,\"id\":\"u\",\"type\":\"download\",\"uri\":\"https://h/\xff\"}", fail("", "bad_request")},
      {"uri with an encoded surrogate", "{\"v\":1,\"id\":\"u\",\"type\":\"download\",\"uri\":\"https://h/\xed\xa0\x80\"}", fail("", "bad_request")},
      {"uri with a bad escape", R"({"v":1,"id":"u","type":"download","uri":"https://h/\x41"})", fail("", "bad_request")},
      {"uri with a surrogate pair is decoded (and refused as a link)", R"({"v":1,"id":"u","type":"download","uri":"https://h/\ud83d\ude00"})", fail("u", "invalid_url")},
      {"download, no controller", R"({"v":1,"id":"one","type":"download","uri":"https://127.0.0.1/d/f.bin"})",
       R"({"v":1,"id":"one","ok":true,"type":"download","accepted":false,"reason":"app_not_running"})"},
      {"download of a folder", R"({"v":1,"id":"d","type":"download","uri":"https:\/\/host\/dir\/"})", fail("d", "invalid_url")},
      {"torrent_url that is not one", R"({"v":1,"id":"t","type":"torrent_url","uri":"https://host/.torrent"})", fail("t", "invalid_url")},
      {"torrent_url, no controller", R"({"v":1,"id":"t","type":"torrent_url","uri":"https://host/a.TORRENT?x=1"})",
       R"({"v":1,"id":"t","ok":true,"type":"torrent_url","accepted":false,"reason":"app_not_running"})"},
      {"magnet of an unsupported hash kind", R"({"v":1,"id":"m","type":"magnet","uri":"magnet:?xt=urn:btmh:1114)" + kHash + R"("})", fail("m", "unsupported_magnet")},
      {"magnet with tab and line feed escapes in an unknown parameter", R"({"v":1,"id":"m","type":"magnet","uri":"magnet:?xt=urn:btih:)" + kHash + R"(&x.q=a\tb\nc"})", fail("m", "invalid_magnet")},
      {"magnet whose name holds a raw space and UTF-8", R"({"v":1,"id":"m","type":"magnet","uri":"magnet:?xt=urn:btih:)" + kHash + "&dn=My Caf\xc3\xa9\"}",
       R"({"v":1,"id":"m","ok":true,"type":"magnet","infohash":")" + kHash + "\",\"name\":\"My Caf\xc3\xa9\",\"trackers\":0,\"accepted\":false,\"reason\":\"app_not_running\"}"},
      {"magnet, no controller", R"({"v":1,"id":"m","type":"magnet","uri":"magnet:?xt=urn:btih:)" + kHash + R"(&dn=a%FFb%22c&tr=http://t.example/announce"})",
       R"({"v":1,"id":"m","ok":true,"type":"magnet","infohash":")" + kHash + R"(","name":"a\ufffdb\"c","trackers":1,"accepted":false,"reason":"app_not_running"})"},
      {"jobs, no controller", R"({"v":1,"id":"j","type":"jobs"})",
       R"({"v":1,"id":"j","ok":true,"type":"jobs","accepted":false,"reason":"app_not_running"})"},
      {"resume, no controller", R"({"v":1,"id":"r","type":"resume","job":999999999})",
       R"({"v":1,"id":"r","ok":true,"type":"resume","accepted":false,"reason":"app_not_running"})"},
      {"largest request", padded(R"({"v":1,"id":"big","type":"ping"})", 16384),
       R"({"v":1,"id":"big","ok":true,"type":"pong","host":"quaymarten-native-host","slice":1})"},
  };
  std::string input;
  for (const Case& c : cases) input += frame_of(c.request);
  qmtest::RunResult r = host(input);
  // Refusing a message is not a failure of the host: input that ends at a frame boundary still
  // gives status 0 and nothing on the error output.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> got = replies_of(r.out);
  // Replies are matched to cases by position, so a missing or extra one would shift the rest or
  // take the loop past the end of cases.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].reply) << cases[i].name;
}

TEST_F(HostTable, FramingErrorsEndTheHost) {
  const std::string ping = frame_of(R"({"v":1,"id":"a","type":"ping"})");
  const std::string pong =
      R"({"v":1,"id":"a","ok":true,"type":"pong","host":"quaymarten-native-host","slice":1})";
  // The bytes 01 40 00 00 are 0x4001, or 16,385, one above the largest request accepted in the
  // other test. The spaces behind them get no reply, so the host does not look for another frame.
  // The prefix for 4 GiB - 1 has no body, yet the answer is too large, not truncated: the length
  // is judged first.
  struct Case {
    const char* name;
    // Prefixes with zero bytes need an explicit size, or the string would end at the first zero.
    // Cutting the frame of {"v":1} to 8 bytes leaves the prefix and 4 of the 7 body bytes.
    std::string input;
    int status;
    std::vector<std::string> replies;
    std::string err;
  } cases[] = {
      {"no input", "", 0, {}, ""},
      {"end at a frame boundary", ping + ping, 0, {pong, pong}, ""},
      {"length 16,385", ping + std::string("\x01\x40\x00\x00", 4) + std::string(16385, ' '), 1,
       {pong, fail("", "frame_too_large")}, "quaymarten-native-host: framing error 2\n"},
      {"length of 4 GiB - 1", std::string("\xff\xff\xff\xff", 4), 1,
       {fail("", "frame_too_large")}, "quaymarten-native-host: framing error 2\n"},
      {"input ends inside the length", ping + std::string("\x05\x00", 2), 1,
       {pong, fail("", "frame_truncated")}, "quaymarten-native-host: framing error 3\n"},
      {"input ends inside the message", frame_of("{\"v\":1}").substr(0, 8), 1,
       {fail("", "frame_truncated")}, "quaymarten-native-host: framing error 3\n"},
  };
  for (const Case& c : cases) {
    qmtest::RunResult r = host(c.input);
    // A framing error has to show in three places: status 1, a last reply with an empty id, and a
    // line with its number on the error output.
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(replies_of(r.out), c.replies) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

}  // namespace
