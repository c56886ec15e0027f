// The batch list: which lists run (every item, in list order, into its own file of the folder)
// and which are refused as a whole.
#include "cli/batch_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/support.h"

namespace {

// Drives the batch list parser with in-memory lists and compares what it fills in. The accepting
// and refusing tests go through one helper, which turns the parser's output array into destination
// and URL pairs and checks the fields taken from the template on the way. The last test calls the
// parser directly, because it also needs the message buffer.
struct Parsed {
  // 0 for an accepted list; the refusals tested here give 2 and leave the items empty.
  int rc;
  std::vector<std::pair<std::string, std::string>> items;  // destination, URL
  std::string ca;
};

Parsed parse(const std::string& list, const std::string& folder = "/dl") {
  std::vector<qm_foreground_request> items(64);
  qm_foreground_request tmpl{};
  strcpy(tmpl.ca_file, "/ca.pem");
  // Starts at a value no case produces, so a refusal passes only if the parser itself resets the
  // count to 0.
  size_t count = 99;
  Parsed p{};
  p.rc = qm_cli_batch_parse(list.data(), list.size(), tmpl, folder.c_str(), items.data(), 64, &count);
  if (p.rc != 0) {
    EXPECT_EQ(count, 0u);
    return p;
  }
  // Each item must carry the template's CA path, while the checksum fields stay zero as in the
  // template.
  for (size_t i = 0; i < count; ++i) {
    p.items.emplace_back(items[i].destination, items[i].url);
    EXPECT_STREQ(items[i].ca_file, "/ca.pem");
    EXPECT_EQ(items[i].integrity, 0u);
    EXPECT_EQ(items[i].has_expected_sha256, 0);
  }
  return p;
}

using Items = std::vector<std::pair<std::string, std::string>>;

TEST(CliBatchList, Accepted) {
  // CR LF and LF both end a line, blank lines yield no item, a CR just before c_-9 is skipped, and
  // the last line needs no newline.
  EXPECT_EQ(parse("a https://h/1\nb.iso https://h/2\r\n\r\n\n\rc_-9 https://h/3").items,
            (Items{{"/dl/a", "https://h/1"}, {"/dl/b.iso", "https://h/2"}, {"/dl/c_-9", "https://h/3"}}));
  const std::string name255(255, 'n');
  EXPECT_EQ(parse(name255 + " https://h/x\n").items, (Items{{"/dl/" + name255, "https://h/x"}}));
  EXPECT_EQ(parse("x " + std::string(8192, 'u') + "\n").items.size(), 1u);
  // Bytes above 0x7f pass in a URL; 0x7f itself and 0x01 are refused below.
  EXPECT_EQ(parse("a https://h/\xc3\xa9\n").items, (Items{{"/dl/a", "https://h/\xc3\xa9"}}));
  std::string list;
  for (int i = 0; i < 64; ++i)
    list += qmtest::cat("f", std::to_string(i), " https://h/", std::to_string(i), "\n");
  const Parsed full = parse(list);
  // Stops the test on a wrong size, since the loop indexes 64 entries.
  ASSERT_EQ(full.items.size(), 64u);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(full.items[i].first, "/dl/f" + std::to_string(i));
    EXPECT_EQ(full.items[i].second, "https://h/" + std::to_string(i));
  }
  // The destination "FOLDER/NAME" may take all 4,096 bytes.
  const std::string folder(4096 - 2, 'd');
  // 4094 folder bytes plus "/n" make exactly 4096; the two-letter name in the refusal test makes
  // 4097.
  EXPECT_EQ(parse("n https://h/x\n", folder).items, (Items{{folder + "/n", "https://h/x"}}));
}

TEST(CliBatchList, Refused) {
  std::string list65;
  for (int i = 0; i < 65; ++i) list65 += qmtest::cat("f", std::to_string(i), " https://h/\n");
  const char* cases[] = {
      "",
      "\n\r\n",
      "name\n",
      "name \n",
      " https://h/x\n",
      "a https://h/x y\n",      // a second space falls in the URL
      "a  https://h/x\n",
      ". https://h/x\n",
      ".. https://h/x\n",
      "a/b https://h/x\n",
      "a\tb https://h/x\n",
      "ok https://h/1\nbad! https://h/2\n",  // one bad line: nothing runs
      "a https://h/\x7f\n",
      "a https://h/\x01\n",
      "a https://h/x\r\r\n",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(parse(c).rc, 2);
  }
  EXPECT_EQ(parse(std::string("a https://h/\0x\n", 15)).rc, 2);
  EXPECT_EQ(parse(std::string(256, 'n') + " https://h/x\n").rc, 2);
  EXPECT_EQ(parse("x " + std::string(8193, 'u') + "\n").rc, 2);
  EXPECT_EQ(parse(list65).rc, 2);
  EXPECT_EQ(parse("nn https://h/x\n", std::string(4096 - 2, 'd')).rc, 2);
}

// A refused list says which line and what is wrong (the name when it is the repeated one),
// counting every line of the input, empty ones too; no URL is ever quoted.
TEST(CliBatchList, RefusalsNameTheLine) {
  // Numbering from 1 makes each name match its line, so f65 is the one over the limit.
  std::string list65;
  for (int i = 1; i <= 65; ++i)
    list65 += qmtest::cat("f", std::to_string(i), " https://h/secret\n");
  struct Case {
    std::string list;
    const char* why;
  } cases[] = {
      {list65, "line 65: more than 64 items; a batch holds at most 64"},
      {"a.iso https://h/1\n\nb https://h/2\r\na.iso https://h/secret\n",
       "lines 1 and 4 both name \"a.iso\""},
      {"ok https://h/1\n\nbad! https://h/secret\n",
       "line 3: NAME must be 1..255 letters, digits, '-', '.' or '_' (not . or ..)"},
      {"ok https://h/1\nnospace\n", "line 2: expected NAME, one space and the URL"},
      {"a https://h/secret x\n",
       "line 1: the URL must be 1..8192 bytes without spaces or control characters"},
      {"\n\r\n", "the batch list holds no item"},
  };
  for (const auto& c : cases) {
    std::vector<qm_foreground_request> items(64);
    qm_foreground_request tmpl{};
    size_t count = 0;
    // Prefilled so that a parser that writes no message fails the comparison.
    char why[256] = "stale";
    EXPECT_EQ(qm_cli_batch_parse(c.list.data(), c.list.size(), tmpl, "/dl", items.data(), 64,
                                 &count, why, sizeof why),
              2);
    EXPECT_STREQ(why, c.why);
    EXPECT_EQ(std::string(why).find("secret"), std::string::npos);
  }
}

}  // namespace
