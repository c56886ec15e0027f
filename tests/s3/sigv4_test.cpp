// The SigV4 signer against botocore's, its canonical forms and its limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/support.h"
#include "s3/s3.h"
#include "s3/s3_internal.h"

namespace {

// A fixed time in the basic form the signer takes, so that botocore and the signer can be compared
// character by character.
const char* kDate = "20261216T091500Z";

qm_s3_creds make_creds(const std::string& token = {}) {
  qm_s3_creds c{};
  snprintf(c.access_key, sizeof c.access_key, "AKIDEXAMPLE7QUAYMART");
  snprintf(c.secret_key, sizeof c.secret_key, "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  snprintf(c.session_token, sizeof c.session_token, "%s", token.c_str());
  return c;
}

struct Signed {
  int rc = -1;
  std::string auth, canonical;
};

// Signs as the request layer does: host, x-amz-date, x-amz-content-sha256 and the token.
Signed sign(const std::string& method, const std::string& path, const std::string& query,
            const std::string& body, bool unsigned_payload, const std::string& token,
            std::vector<qm_sigv4_header> extra = {}) {
  // The token header points into c, so c must outlive the signing and is wiped after it.
  qm_s3_creds c = make_creds(token);
  char hash[65];
  qm_sha256_hex(body.data(), body.size(), hash);
  const char* payload = unsigned_payload ? "UNSIGNED-PAYLOAD" : hash;
  // Host is given with a capital letter, so lower-casing is exercised in each signature.
  std::vector<qm_sigv4_header> h = {{"Host", "s3.example.test:9000"},
                                    {"x-amz-date", kDate},
                                    {"x-amz-content-sha256", payload}};
  if (!token.empty()) h.push_back({"x-amz-security-token", c.session_token});
  for (auto& e : extra) h.push_back(e);
  qm_sigv4_request r{"us-east-1", "s3", kDate, method.c_str(), path.c_str(), query.c_str(),
                     h.data(), h.size(), payload};
  // Large enough for a listing with two coded keys of 3,072 bytes each or a token of some 1,500.
  std::vector<char> canon(20000);
  qm_sigv4_trace t{canon.data(), canon.size(), nullptr, 0};
  char out[600];
  Signed s;
  s.rc = qm_sigv4_authorization(&c, &r, out, sizeof out, &t);
  // Read after a failure too: the refusal rows expect an empty string here, so the signer has to
  // leave out terminated even when it returns -1.
  s.auth = out;
  s.canonical = canon.data();
  qm_s3_creds_wipe(&c);
  return s;
}

// Covers quotes and backslashes but not control characters or line breaks; paths and bodies are
// sent as hex instead.
std::string json_str(const std::string& s) {
  std::string o = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') o += '\\';
    o += ch;
  }
  return o + "\"";
}

// The listing query's coding of a key (every byte but the unreserved ones as %XX).
std::string pct(const std::string& s) {
  static const char d[] = "0123456789ABCDEF";
  std::string o;
  // The byte has to be unsigned: a negative value is not valid for isalnum and would give a
  // negative index into d. 0xC3 comes out as %C3.
  for (unsigned char ch : s) {
    if (isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      o += char(ch);
    } else {
      o += '%';
      o += d[ch >> 4];
      o += d[ch & 15];
    }
  }
  return o;
}

struct Case {
  const char* name;
  std::string method, path, query, body;
  bool unsigned_payload;
  std::string token;
};

TEST(InteropSigv4, EqualsBotocore) {
  std::string py = qmtest::which("python3");
  QM_REQUIRE(!py.empty(), "python3 with botocore");
  std::string utf8_key;
  while (utf8_key.size() < 1024) utf8_key += "\xc3\xa9";  // 512 x 'é': 1,024 bytes
  std::string long_key = "/bucket/" + utf8_key;
  std::string listing = "key-marker=" + pct(utf8_key) + "&max-uploads=250&prefix=" +
                        pct(utf8_key) + "&upload-id-marker=abc&uploads";
  std::vector<Case> cases = {
      {"get-empty", "GET", "/bucket/key.txt", "", "", false, ""},
      {"put-body", "PUT", "/bucket/key.txt", "", "hello, world\n", false, ""},
      {"unsigned", "PUT", "/bucket/key.txt", "", "payload", true, ""},
      {"uploads", "POST", "/bucket/dir/key", "uploads", "", false, ""},
      {"part", "PUT", "/bucket/dir/key", "partNumber=1&uploadId=2~Zx-9_a.b", "part", false, ""},
      {"listing", "GET", "/bucket/", "max-uploads=250&prefix=dir%2Fkey&uploads", "", false, ""},
      {"token", "GET", "/bucket/key", "", "", false, std::string(1500, 'T') + "/+="},
      {"space-tilde", "GET", "/bucket/my file~.txt", "", "", false, ""},
      {"non-ascii", "PUT", "/bucket/gr\xc3\xbc\xc3\x9f" "e.txt", "", "x", false, ""},
      {"key-1024", "GET", long_key, "", "", false, ""},
      {"listing-1024", "GET", "/bucket/", listing, "", false, ""},
  };
  // All cases go to one python run as a JSON array, and one output line is expected back for each,
  // in the same order.
  std::string in = "[";
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& k = cases[i];
    if (i) in += ",";
    in += "{\"date\":" + json_str(kDate) + ",\"access\":\"AKIDEXAMPLE7QUAYMART\"," +
          "\"secret\":\"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\",\"token\":" + json_str(k.token) +
          ",\"region\":\"us-east-1\",\"method\":" + json_str(k.method) +
          ",\"origin\":\"http://s3.example.test:9000\",\"path\":\"" + qmtest::hex_lower(k.path) +
          "\",\"query\":" + json_str(k.query) + ",\"body\":\"" + qmtest::hex_lower(k.body) +
          "\",\"unsigned\":" + (k.unsigned_payload ? "true" : "false") + "}";
  }
  in += "]";
  auto r = qmtest::run({py, QM_SOURCE_DIR "/tests/s3/botocore_sign.py"}, in);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    lines.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // Checked before the loop, which indexes lines by case number.
  ASSERT_EQ(lines.size(), cases.size()) << r.out;
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& k = cases[i];
    Signed s = sign(k.method, k.path, k.query, k.body, k.unsigned_payload, k.token);
    EXPECT_EQ(s.rc, 0) << k.name;
    EXPECT_EQ(s.auth, lines[i]) << k.name << "\n" << s.canonical;
  }
}

// Canonical query and header forms, read from the trace.
TEST(Sigv4, CanonicalForms) {
  // In the first row the pieces are sorted, the empty one is dropped and c gains its equals sign.
  // A coded tilde is decoded, a plus is a literal plus and becomes %2B, repeated names sort by
  // value, and a broken escape fails the request.
  struct Q {
    const char* raw;
    const char* line;  // null: signing fails
  } qs[] = {{"b=2&a=&&c", "a=&b=2&c="}, {"x=%zz", nullptr}, {"x=%7e", "x=~"},
            {"x=a+b", "x=a%2Bb"},       {"a=2&a=1", "a=1&a=2"}, {"x=%4", nullptr}};
  for (auto& q : qs) {
    Signed s = sign("GET", "/b/k", q.raw, "", false, "");
    if (!q.line) {
      EXPECT_EQ(s.rc, -1) << q.raw;
      EXPECT_EQ(s.auth, "") << q.raw;
      continue;
    }
    ASSERT_EQ(s.rc, 0) << q.raw;
    // Method, path and query are matched as neighbouring lines, so a right query in the wrong
    // place does not pass.
    EXPECT_NE(s.canonical.find(std::string("GET\n/b/k\n") + q.line + "\n"), std::string::npos)
        << s.canonical;
  }
  // X-Test and x-test fold into one lower-case name with the values joined in the order given. The
  // second value loses its outer spaces and keeps one inner space, which gives a,b c. X-Empty
  // keeps its line with no value.
  Signed f = sign("GET", "/bucket/my file.txt", "", "", false, "",
                  {{"X-Test", "a"}, {"x-test", "   b  c "}, {"X-Empty", "   "}});
  ASSERT_EQ(f.rc, 0);
  EXPECT_NE(f.canonical.find("\n/bucket/my%20file.txt\n"), std::string::npos);
  EXPECT_NE(f.canonical.find("\nx-test:a,b c\n"), std::string::npos) << f.canonical;
  EXPECT_NE(f.canonical.find("\nx-empty:\n"), std::string::npos);
  EXPECT_NE(f.canonical.find("host;x-amz-content-sha256;x-amz-date;x-empty;x-test\n"),
            std::string::npos);
}

// Requests that must fail, and the limits of the stores and the output.
TEST(Sigv4, RefusalsAndLimits) {
  qm_s3_creds c = make_creds();
  char hash[65];
  qm_sha256_hex("", 0, hash);
  EXPECT_STREQ(hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Each row passes just what it changes: a null payload stands for the hash of the empty body,
  // and a null outp for a local buffer of 600 bytes.
  auto attempt = [&](std::vector<qm_sigv4_header> h, const char* query = "",
                     const char* payload = nullptr, size_t out_size = 600, char* outp = nullptr) {
    qm_sigv4_request r{"us-east-1", "s3",    kDate,    "GET", "/b/k",
                       query,       h.data(), h.size(), payload ? payload : hash};
    char out[600];
    return qm_sigv4_authorization(&c, &r, outp ? outp : out, out_size, nullptr);
  };
  std::vector<qm_sigv4_header> base = {{"host", "h"}, {"X-Amz-Date", kDate}};
  EXPECT_EQ(attempt(base), 0);
  EXPECT_EQ(attempt({{"x-amz-date", kDate}}), -1);                         // no host
  EXPECT_EQ(attempt({{"host", "h"}, {"x-amz-date", "20261216T091501Z"}}), -1);  // other date
  // A line break inside a value would start a new line in the canonical text, so it is refused.
  EXPECT_EQ(attempt({{"host", "h"}, {"x-amz-date", kDate}, {"x-a", "1\n2"}}), -1);
  EXPECT_EQ(attempt(base, "", "UNSIGNED-PAYLOAD"), 0);
  std::string upper(64, 'A');
  // The length is right and A is a hex digit, so the row fails on letter case alone.
  EXPECT_EQ(attempt(base, "", upper.c_str()), -1);

  // 32 headers and 32 query pieces sign; 33 fail.
  std::vector<std::string> names;
  // All the names are made before their c_str() pointers are taken; growing the vector later could
  // move them.
  for (int i = 0; i < 31; i++) names.push_back("x-h" + std::to_string(i));
  std::vector<qm_sigv4_header> h32 = {{"host", "h"}, {"x-amz-date", kDate}};
  // 2 + 30 = 32 headers, the limit; names[30] is kept for the one too many.
  for (int i = 0; i < 30; i++) h32.push_back({names[size_t(i)].c_str(), "v"});
  EXPECT_EQ(h32.size(), 32u);
  EXPECT_EQ(attempt(h32), 0);
  h32.push_back({names[30].c_str(), "v"});
  EXPECT_EQ(attempt(h32), -1);
  // The header canonicaliser keeps its own bound: 33 distinct names fail there too, while
  // repeats of one name fold into one entry and do not count against it.
  {
    static char lines[16384], list[4096];
    auto canon = [&](const std::vector<qm_sigv4_header>& hs) {
      qm::s3::abuf l{lines, sizeof lines}, s{list, sizeof list};
      return qm::s3::canonical_headers(hs.data(), hs.size(), kDate, l, s);
    };
    EXPECT_FALSE(canon(h32));
    std::vector<qm_sigv4_header> repeats = {{"host", "h"}, {"x-amz-date", kDate}};
    // 42 entries but three names, so the count is taken after folding.
    for (int i = 0; i < 40; i++) repeats.push_back({"x-same", "v"});
    EXPECT_TRUE(canon(repeats));
  }
  std::string q32, q33;
  for (int i = 0; i < 33; i++) (i < 32 ? q32 : q33) += (i ? "&p" : "p") + std::to_string(i);
  q33 = q32 + "&p32";
  EXPECT_EQ(attempt(base, q32.c_str()), 0);
  EXPECT_EQ(attempt(base, q33.c_str()), -1);

  // out_size 63 fails before anything is computed; a too-small out comes back zeroed.
  char small[100];
  memset(small, 'x', sizeof small);
  EXPECT_EQ(attempt(base, "", nullptr, 63, small), -1);
  // Here the first byte is what counts. With 100 bytes the signer gets further, and all of them
  // must be zero so that no part of a result remains.
  EXPECT_EQ(small[0], 0);
  memset(small, 'x', sizeof small);
  EXPECT_EQ(attempt(base, "", nullptr, 100, small), -1);
  for (char ch : small) ASSERT_EQ(ch, 0);

  // A 1,024-byte non-ASCII key, percent-coded, as both listing markers (3,072 bytes each).
  std::string k;
  while (k.size() < 1024) k += "\xe2\x82\xac\x21";
  // The pattern is 4 bytes long and fits 256 times into 1,024, so no character is cut in half.
  k.resize(1024);
  std::string q = "key-marker=" + pct(k) + "&max-uploads=250&prefix=" + pct(k) + "&uploads";
  EXPECT_EQ(attempt(base, q.c_str()), 0);
  // Wiping through a null pointer or over no bytes must do nothing.
  qm_wipe(nullptr, 10);
  qm_wipe(small, 0);
  qm_s3_creds_wipe(nullptr);
  qm_s3_creds_wipe(&c);
  EXPECT_EQ(c.secret_key[0], 0);
}

TEST(S3Status, Names) {
  EXPECT_STREQ(qm_s3_status_name(0), "ok");
  EXPECT_STREQ(qm_s3_status_name(5), "retry_exhausted");
  EXPECT_STREQ(qm_s3_status_name(12), "paused");
  // 12 is the last named status; values on either side of the range give a question mark, not
  // null.
  EXPECT_STREQ(qm_s3_status_name(13), "?");
  EXPECT_STREQ(qm_s3_status_name(-1), "?");
  EXPECT_STREQ(qm_s3_store_status_name(4), "denied");
  EXPECT_STREQ(qm_s3_store_status_name(6), "?");
}

}  // namespace
