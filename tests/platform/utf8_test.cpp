/*
 * Runs a table of byte strings through the validity check: well-formed sequences of one to four
 * bytes must pass, while truncated, overlong, surrogate, out-of-range and stray bytes must fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

TEST(Utf8, StrictValidity) {
  struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"gr\xc3\xbc\xc3\x9f", true},          // ü ß
      {"\xe2\x82\xac", true},                // €
      {"\xf0\x9f\x98\x80", true},            // an emoji
      {"\xff", false},
      {"\xc3", false},                       // cut short
      {"\xc0\xaf", false},                   // overlong
      {"\xe0\x80\xaf", false},               // overlong
      {"\xed\xa0\x80", false},               // surrogate
      {"\xf4\x90\x80\x80", false},           // above U+10FFFF
      {"ok\x80", false},                     // stray continuation byte
  };
  // The length is passed explicitly, so the empty case is a zero-length input.
  for (const auto& c : cases) EXPECT_EQ(qm_utf8_valid(c.text.data(), c.text.size()), c.valid) << c.text;
}
