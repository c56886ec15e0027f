/*
 * Checks the bencode decoder through its feed calls, which return 0 while more input may follow, 1
 * for a complete value, 2 for malformed text, 3 for a limit passed and 5 for a bad call. A decoder
 * is initialised with limits, fed in one or more pieces and ended by a feed marked final; only
 * then can its tape of tokens be read by index. The tests compare whole and split feeding, then
 * look at token spans, dictionary lookup, errors that persist and the exact edge of each limit.
 */
#include "torrent/formats/bencode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/support.h"

namespace {

// Ties init and destroy to a scope. The constructor cannot return a status, so it is kept in init
// for the test to check.
struct Decoder {
  qm_benc d{};
  explicit Decoder(qm_benc_limits lim = defaults()) { init = qm_benc_init(&d, lim); }
  ~Decoder() { qm_benc_destroy(&d); }
  static qm_benc_limits defaults() {
    qm_benc_limits l;
    // The dereference copies the limits out before the local they live in goes away.
    return *qm_benc_defaults(&l);
  }
  int init;
};

int feed_whole(qm_benc* d, const std::string& s) { return qm_benc_feed(d, s.data(), s.size(), true); }

// Stops at the first nonzero status, so an error is reported at the byte that caused it. The
// closing empty feed marks the end, which is where cut-off text such as "li1e" turns from 0 into
// 2.
int feed_bytes(qm_benc* d, const std::string& s) {
  for (char c : s) {
    int r = qm_benc_feed(d, &c, 1, false);
    if (r != 0) return r;
  }
  return qm_benc_feed(d, nullptr, 0, true);
}

// A missing token and an empty string both give "", so use this only where the expected text is
// not empty.
std::string str(const qm_benc* d, uint32_t i) {
  const qm_benc_token* t = qm_benc_get(d, i);
  return t ? std::string(reinterpret_cast<const char*>(qm_benc_str(d, t)), t->str_length) : "";
}

struct Case {
  const char* text;
  int result;
  uint64_t error_offset;  // checked for failures
};

// Every case is fed whole and one byte at a time; both must give the same status, error
// offset and tape.
TEST(Bencode, CasesWholeAndByteByByte) {
  // Offsets name the byte at which the text became wrong: in "i9223372036854775808e" that is 19,
  // the last digit, where the value passes INT64_MAX. Cut-off text reports its length, as "4:spa"
  // gives 5. Key order is judged once a key is complete, so "d1:b1:x1:a1:ye" fails at 10, just
  // past the "a"; an equal key fails there too.
  const std::vector<Case> cases = {
      {"i0e", 1, 0}, {"i-0e", 2, 3}, {"i03e", 2, 2}, {"i-03e", 2, 3}, {"ie", 2, 1},
      {"i-e", 2, 2}, {"i--1e", 2, 2}, {"i1-e", 2, 2}, {"i+1e", 2, 1},
      {"i9223372036854775807e", 1, 0}, {"i-9223372036854775808e", 1, 0},
      {"i9223372036854775808e", 2, 19}, {"i-9223372036854775809e", 2, 20},
      {"0:", 1, 0}, {"00:", 2, 1}, {"01:a", 2, 1}, {"4:spam", 1, 0}, {"4:spa", 2, 5},
      {"-1:a", 2, 0}, {"1-:a", 2, 1}, {"le", 1, 0}, {"de", 1, 0}, {"e", 2, 0}, {"", 2, 0},
      {"d1:a1:x2:aa1:ye", 1, 0}, {"d1:b1:x1:a1:ye", 2, 10}, {"d1:a1:x1:a1:ye", 2, 10},
      {"d2:ab1:x1:a1:ye", 2, 11}, {"di1e1:xe", 2, 1}, {"d1:ae", 2, 4}, {"dle1:ae", 2, 1},
      {"i1ei2e", 2, 3}, {"l", 2, 1}, {"li1e", 2, 4}, {"ld1:a", 2, 5}, {"x", 2, 0},
      {"l4:spami42ee", 1, 0}, {"d0:i1e1:ali2eee", 1, 0}, {"i1e ", 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Decoder whole, bytes;
    ASSERT_EQ(whole.init, 0);
    ASSERT_EQ(bytes.init, 0);
    EXPECT_EQ(feed_whole(&whole.d, c.text), c.result);
    EXPECT_EQ(feed_bytes(&bytes.d, c.text), c.result);
    if (c.result != 1) {
      EXPECT_EQ(whole.d.error_offset, c.error_offset);
      EXPECT_EQ(bytes.d.error_offset, c.error_offset);
      // A failed decode gives out no tokens, not even those read before the error.
      EXPECT_EQ(qm_benc_get(&whole.d, 0), nullptr);
      continue;
    }
    // Must stop the test on a mismatch, since the loop uses one count to index both tapes and
    // dereferences what it gets.
    ASSERT_EQ(whole.d.token_count, bytes.d.token_count);
    for (uint32_t i = 0; i < whole.d.token_count; ++i) {
      const qm_benc_token *a = qm_benc_get(&whole.d, i), *b = qm_benc_get(&bytes.d, i);
      EXPECT_EQ(a->type, b->type);
      EXPECT_EQ(a->start, b->start);
      EXPECT_EQ(a->end, b->end);
      EXPECT_EQ(a->str_offset, b->str_offset);
      EXPECT_EQ(a->str_length, b->str_length);
      EXPECT_EQ(a->integer, b->integer);
      EXPECT_EQ(a->first_child, b->first_child);
      EXPECT_EQ(a->next_sibling, b->next_sibling);
    }
    const qm_benc_token* root = qm_benc_get(&whole.d, 0);
    EXPECT_EQ(root->start, 0u);
    EXPECT_EQ(root->end, strlen(c.text));
  }
}

TEST(Bencode, TokenValuesAndSpans) {
  {
    Decoder d;
    ASSERT_EQ(feed_whole(&d.d, "4:spam"), 1);
    const qm_benc_token* t = qm_benc_get(&d.d, 0);
    EXPECT_EQ(t->type, QM_BENC_STRING);
    EXPECT_EQ(t->start, 0u);
    EXPECT_EQ(t->end, 6u);
    // The token spans its length prefix as well, bytes 0 to 6 with the end excluded, while
    // str_offset points past the colon.
    EXPECT_EQ(t->str_offset, 2u);
    EXPECT_EQ(t->str_length, 4u);
    EXPECT_EQ(str(&d.d, 0), "spam");
  }
  {
    Decoder d;
    ASSERT_EQ(feed_whole(&d.d, "i-9223372036854775808e"), 1);
    // The magnitude of this value does not fit in int64_t, so reading it as a positive number and
    // negating it would overflow.
    EXPECT_EQ(qm_benc_get(&d.d, 0)->integer, INT64_MIN);
  }
  {
    Decoder d;
    ASSERT_EQ(feed_whole(&d.d, "le"), 1);
    EXPECT_EQ(qm_benc_get(&d.d, 0)->first_child, QM_BENC_NONE);
  }
  {
    // d 4:info d 1:x i7e e 3:zzz l 0: e e: the info span is exactly "d1:xi7ee".
    std::string text = "d4:infod1:xi7ee3:zzzl0:ee";
    Decoder d;
    ASSERT_EQ(feed_whole(&d.d, text), 1);
    // The lookup returns the index of the value, not of the key. Here the value starts at 7 and
    // ends before 15; a torrent's info hash is taken over exactly these original bytes, so the
    // span may not be off by one.
    uint32_t info = qm_benc_dict_find(&d.d, 0, "info");
    const qm_benc_token* t = qm_benc_get(&d.d, info);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(text.substr(t->start, t->end - t->start), "d1:xi7ee");
    EXPECT_EQ(qm_benc_get(&d.d, qm_benc_dict_find(&d.d, info, "x"))->integer, 7);
    EXPECT_EQ(qm_benc_dict_find(&d.d, info, "y"), QM_BENC_NONE);
    // "zz" is a prefix of the key "zzz", so a match has to compare lengths too.
    EXPECT_EQ(qm_benc_dict_find(&d.d, 0, "zz"), QM_BENC_NONE);
    uint32_t list = qm_benc_dict_find(&d.d, 0, "zzz");
    EXPECT_EQ(qm_benc_get(&d.d, list)->type, QM_BENC_LIST);
    EXPECT_EQ(qm_benc_dict_find(&d.d, list, "x"), QM_BENC_NONE);  // not a dictionary
    EXPECT_EQ(qm_benc_dict_find(&d.d, 0, nullptr), QM_BENC_NONE);
    EXPECT_EQ(qm_benc_get(&d.d, QM_BENC_NONE), nullptr);
  }
}

TEST(Bencode, IncrementalFeedingAndCompletion) {
  Decoder d;
  EXPECT_EQ(qm_benc_feed(&d.d, "d1:a", 4, false), 0);
  EXPECT_EQ(qm_benc_dict_find(&d.d, 0, "a"), QM_BENC_NONE);  // not complete yet
  EXPECT_EQ(qm_benc_feed(&d.d, "10:01234", 8, false), 0);     // string spans feeds
  EXPECT_EQ(qm_benc_feed(&d.d, "56789", 5, false), 0);
  EXPECT_EQ(qm_benc_feed(&d.d, "e", 1, false), 0);            // complete, but not final
  // An empty final feed is enough to turn a finished value into status 1.
  EXPECT_EQ(qm_benc_feed(&d.d, nullptr, 0, true), 1);
  EXPECT_EQ(str(&d.d, qm_benc_dict_find(&d.d, 0, "a")), "0123456789");
  EXPECT_EQ(qm_benc_feed(&d.d, "x", 1, true), 5);  // more bytes after completion
  // The refused call leaves the finished result as it was.
  EXPECT_EQ(d.d.status, 1u);
  EXPECT_EQ(qm_benc_feed(&d.d, nullptr, 0, false), 1);

  Decoder e;
  EXPECT_EQ(qm_benc_feed(&e.d, "i1e", 3, false), 0);
  EXPECT_EQ(qm_benc_feed(&e.d, "i", 1, false), 2);  // trailing data
  EXPECT_EQ(e.d.error_offset, 3u);
  EXPECT_EQ(qm_benc_feed(&e.d, "e", 1, true), 2);   // sticky
  // A null pointer with a nonzero length gives 5 even on a decoder that has already failed with 2:
  // bad arguments outrank the stored error.
  EXPECT_EQ(qm_benc_feed(&e.d, nullptr, 5, true), 5);
  EXPECT_EQ(qm_benc_feed(nullptr, "e", 1, true), 5);
}

TEST(Bencode, LimitsAndInitRanges) {
  qm_benc_limits def = Decoder::defaults();
  EXPECT_EQ(def.max_input, 4u << 20);
  EXPECT_EQ(def.max_string, 4u << 20);
  EXPECT_EQ(def.max_depth, 64u);
  EXPECT_EQ(def.max_tokens, 1048576u);  // max_input / 2, within the accepted range
  {
    Decoder d;
    std::string ok = std::string(64, 'l') + std::string(64, 'e');
    EXPECT_EQ(feed_whole(&d.d, ok), 1);
    Decoder e;
    std::string deep = std::string(65, 'l') + std::string(65, 'e');
    EXPECT_EQ(feed_whole(&e.d, deep), 3);
    // The 65th "l", at offset 64, is the first to exceed the depth.
    EXPECT_EQ(e.d.error_offset, 64u);
  }
  {
    qm_benc_limits l = def;
    // The list itself counts, so four integers fill the five tokens. In the second text the sixth
    // token would start at offset 13, at "i5e".
    l.max_tokens = 5;
    Decoder d(l), e(l);
    EXPECT_EQ(feed_whole(&d.d, "li1ei2ei3ei4ee"), 1);
    EXPECT_EQ(feed_whole(&e.d, "li1ei2ei3ei4ei5ee"), 3);
    EXPECT_EQ(e.d.error_offset, 13u);
  }
  {
    // The default tape holds the densest text the input limit admits.
    qm_benc_limits l = def;
    l.max_input = 1 << 16;
    l.max_string = 1 << 16;
    l.max_tokens = static_cast<uint32_t>(l.max_input / 2);
    std::string dense = qmtest::cat("l", std::string((l.max_input - 2) / 2 * 2, '\0'), "e");
    // Fills the outer list with "le" pairs, as no value is shorter than two bytes. 65,536 bytes
    // give 32,767 inner lists plus the outer one, 32,768 tokens, which is exactly half the input
    // size.
    for (size_t i = 1; i + 1 < dense.size(); i += 2) dense[i] = 'l', dense[i + 1] = 'e';
    ASSERT_EQ(dense.size(), l.max_input);
    Decoder d(l);
    EXPECT_EQ(feed_whole(&d.d, dense), 1);
    EXPECT_EQ(d.d.token_count, l.max_input / 2);
  }
  {
    qm_benc_limits l = def;
    l.max_input = 100;
    l.max_string = 10;
    Decoder a(l), b(l), c(l);
    EXPECT_EQ(feed_whole(&a.d, "10:0123456789"), 1);
    EXPECT_EQ(feed_whole(&b.d, "11:01234567890"), 3);
    // Refused at the second digit, where the length reaches 11, without waiting for the colon.
    EXPECT_EQ(b.d.error_offset, 1u);
    std::string prefix = "l";
    for (int i = 0; i < 30; ++i) prefix += "i0e";  // 91 bytes
    std::string fits = prefix + "7:";                // 7 bytes left after the colon
    EXPECT_EQ(qm_benc_feed(&c.d, fits.data(), fits.size(), false), 0);
    Decoder e(l);
    std::string over = prefix + "8:";
    // After 93 bytes only 7 remain of the 100 allowed, so a string of 8 can never fit. It is
    // refused as soon as its length is known, before any of its content arrives.
    EXPECT_EQ(qm_benc_feed(&e.d, over.data(), over.size(), false), 3);
    EXPECT_EQ(e.d.error_offset, 93u);
    Decoder f(l);
    std::string big(101, 'x');
    EXPECT_EQ(qm_benc_feed(&f.d, big.data(), big.size(), false), 3);
    // A feed larger than the input limit is turned away whole: nothing is consumed, and the result
    // is 3 although "x" is also malformed.
    EXPECT_EQ(f.d.fed, 0u);
    EXPECT_EQ(f.d.cursor, 0u);
  }
  auto bad = [&](auto change) {
    qm_benc_limits l = def;
    change(l);
    // Left uninitialised on purpose: the null pointers and status 5 must come from the failing
    // init itself, and destroy must then cope with that state.
    qm_benc d;
    int r = qm_benc_init(&d, l);
    bool zeroed = d.input == nullptr && d.tokens == nullptr && d.status == 5;
    qm_benc_destroy(&d);
    return r == 5 && zeroed;
  };
  EXPECT_TRUE(bad([](qm_benc_limits& l) { l.max_string = l.max_input + 1; }));
  EXPECT_TRUE(bad([](qm_benc_limits& l) { l.max_input = 0; }));
  // Both limits are raised together, so that the rule of max_string staying within max_input is
  // not what refuses them.
  EXPECT_TRUE(bad([](qm_benc_limits& l) { l.max_input = l.max_string = (64u << 20) + 1; }));
  EXPECT_TRUE(bad([](qm_benc_limits& l) { l.max_tokens = 0; }));
  EXPECT_TRUE(bad([](qm_benc_limits& l) { l.max_tokens = 1048577; }));
  {
    qm_benc_limits l = def;
    // The largest accepted tape, one below the refused value above.
    l.max_tokens = 1048576;
    Decoder d(l);
    EXPECT_EQ(d.d.status, 0u);
  }
  EXPECT_TRUE(bad([](qm_benc_limits& l) { l.max_depth = 0; }));
  EXPECT_TRUE(bad([](qm_benc_limits& l) { l.max_depth = 65; }));
  EXPECT_EQ(qm_benc_init(nullptr, def), 5);
}

}  // namespace
