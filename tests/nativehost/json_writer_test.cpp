// The reply writer's JSON strings: what each kind of byte becomes, and a reply that does not fit.
#include <gtest/gtest.h>

#include <string>

#include "nativehost/json.h"

namespace {

// Pins the exact bytes of the reply writer's JSON strings and the results of the four-digit hex
// parser. Each string goes through a new writer over a zero-filled buffer of the given capacity,
// and the writer's ok flag decides whether the text or the marker <full> comes back.
std::string written(const std::string& bytes, size_t capacity = 256) {
  std::string out(capacity, '\0');
  qm_nm::writer w{out.data(), capacity, 0, true};
  qm_nm::str(&w, bytes.data(), bytes.size());
  return w.ok ? out.substr(0, w.length) : "<full>";
}

TEST(NmJsonString, EachKindOfByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain/text", "\"plain/text\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a\tb", "\"a\\u0009b\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\\u007f\""},
      {"a\xff" "b", "\"a\\ufffdb\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},          // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},          // cut short
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.in), c.out) << c.in;
  // The capacity has to hold the quotes too: abc takes 3 + 2 = 5 bytes.
  EXPECT_EQ(written("abc", 5), "\"abc\"");
  EXPECT_EQ(written("abc", 4), "<full>");
  // The tab grows to a six-byte escape, so the string needs 1 + 1 + 6 + 1 + 1 = 10 bytes.
  EXPECT_EQ(written("a\tb", 8), "<full>");
}

TEST(NmJsonString, Hex4) {
  EXPECT_EQ(qm_nm::hex4(reinterpret_cast<const uint8_t*>("00aF")), 0xAF);
  EXPECT_EQ(qm_nm::hex4(reinterpret_cast<const uint8_t*>("FFFF")), 0xFFFF);
  EXPECT_EQ(qm_nm::hex4(reinterpret_cast<const uint8_t*>("12g4")), -1);
}

}  // namespace
