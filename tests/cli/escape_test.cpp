#include "cli/escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

enum class Writer { cli, plain, json };

std::string written(Writer w, const std::string& text, bool quoted = false, size_t max_len = 80) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (w == Writer::cli) qm_cli_string(f, text.c_str(), max_len, quoted);
  else if (w == Writer::plain) qm_cli_string_plain(f, text.c_str(), max_len);
  else qm_cli_json_string(f, text.c_str());
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

std::string escaped(const std::string& text, bool quoted, size_t max_len = 80) {
  return written(Writer::cli, text, quoted, max_len);
}

TEST(CliEscape, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"eth0", "eth0"},
      {"Wi-Fi", "Wi-Fi"},
      {"a/b", "a/b"},                            // a slash inside is no path
      {"/dev/null", "[redacted]"},
      {"~/x", "[redacted]"},
      {"C:\\Users", "[redacted]"},
      {"C:/x", "[redacted]"},
      {"C:x", "C:x"},
      {"home@wan", "[redacted]"},
      {"why?", "[redacted]"},
      {"see https://x", "[redacted]"},
      {"a:/b", "[redacted]"},                    // drive-like
      {"ab:/c", "ab:/c"},                        // ':' not second, no "://"
      {"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/"},
      {"tab\there", "tab\\u0009here"},
      {"del\x7f", "del\\u007f"},
      {"c1\xc2\x85", "c1\\u0085"},              // U+0085, a C1 control
      {"x\xe2\x80\xaey", "x\\u202ey"},         // right-to-left override
      {"\xe2\x80\x8f\xe2\x81\xa6\xd8\x9c", "\\u200f\\u2066\\u061c"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"Ü ß é €", "Ü ß é €"},                    // ordinary characters pass as bytes
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // 4-byte character
      {"bad\xffx", "bad\\ufffdx"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},           // overlong '/'
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xe2\x80", "\\ufffd\\ufffd"},           // cut short
      {"\x80", "\\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.in, false), c.out) << c.in;
    EXPECT_EQ(escaped(c.in, true), "\"" + c.out + "\"") << c.in;
  }
}

TEST(CliEscape, CountsOnlyMaxLenBytes) {
  EXPECT_EQ(escaped("abcdef", false, 3), "abc");
  // A character cut by the length limit is invalid; an '@' past the limit is not seen.
  EXPECT_EQ(escaped("ab\xc3\xa9", false, 3), "ab\\ufffd");
  EXPECT_EQ(escaped("abc@", false, 3), "abc");
  EXPECT_EQ(escaped("abc://", false, 4), "abc:");
}

// The server's texts: the plain writer (text reports) keeps quotes and does not redact, the
// JSON writer escapes only what JSON requires; both turn bytes that are no UTF-8 into \ufffd.
TEST(CliEscape, PlainAndJsonWriters) {
  struct Case {
    std::string in, plain, json;
  } cases[] = {
      {"\"0123-2\"", "\"0123-2\"", "\"\\\"0123-2\\\"\""},
      {"/a@b?", "/a@b?", "\"/a@b?\""},
      {"\x1b[2J\a", "\\u001b[2J\\u0007", "\"\\u001b[2J\\u0007\""},
      {"x\\\x7f", "x\\\\u007f", "\"x\\\\\\u007f\""},
      {"caf\xe9 \xc3\xa9", "caf\\ufffd \xc3\xa9", "\"caf\\ufffd \xc3\xa9\""},
      {"\xc2\x85\xe2\x80\xae", "\\u0085\\u202e", "\"\xc2\x85\xe2\x80\xae\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(Writer::plain, c.in), c.plain) << c.in;
    EXPECT_EQ(written(Writer::json, c.in), c.json) << c.in;
  }
}

}  // namespace
