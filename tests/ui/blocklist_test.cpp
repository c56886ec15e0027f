// Blocklist rules, matching, blocklist.txt and the provider tables.
#include "ui/traffic/blocklist.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/support.h"
#include "ui/core/state_file.h"

namespace {

std::unique_ptr<qm_blocklist> make_list() {
  auto l = std::make_unique<qm_blocklist>();
  memset(l.get(), 0, sizeof *l);
  return l;
}

std::string canon(const std::string& text) {
  char out[QM_BLOCK_TEXT];
  return qm_block_rule(text.c_str(), out, sizeof out) ? std::string(out) : "<refused>";
}

TEST(BlockRule, CanonicalFormsAndRefusals) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  host:Nas.LAN  ", "host:nas.lan"},
      {"\thost:nas.lan\r\n", "host:nas.lan"},
      {"host:nas.lan.", nullptr},
      {"host:.nas.lan", nullptr},
      {"host:a..b.lan", nullptr},
      {"host:-a.lan", nullptr},
      {"host:a-.lan", nullptr},
      {"host:10.0.0.1", nullptr},
      {"host:", nullptr},
      {"HOST:nas.lan", nullptr},
      {"host:n\xC3\xA4s.lan", nullptr},
      {"host:a_b.lan", nullptr},
      {"ip:192.168.1.77/24", "ip:192.168.1.0/24"},
      {"ip:10.1.2.3/32", "ip:10.1.2.3"},
      {"ip:2001:DB8:0:0::1", "ip:2001:db8::1"},
      {"ip:2001:db8::1/128", "ip:2001:db8::1"},
      {"ip:2001:db8:ffff::1/33", "ip:2001:db8:8000::/33"},
      {"ip:10.0.0.0/ 8", "ip:10.0.0.0/8"},
      {"ip:10.0.0.0/+8", "ip:10.0.0.0/8"},
      {"ip:10.9.9.9/0", "ip:0.0.0.0/0"},
      {"ip:10.0.0.0/33", nullptr},
      {"ip:10.0.0.0/", nullptr},
      {"ip:10.0.0.0/8x", nullptr},
      {"ip:10.0.0.0/-1", nullptr},
      {"ip: 10.0.0.0", nullptr},
      {"ip:10.0.0", nullptr},
      {"ip:010.0.0.1", nullptr},
      {"ip:::1/129", nullptr},
      {"ip:", nullptr},
      {"app:org.demo.Mail", "app:org.demo.Mail"},
      {"app:", nullptr},
      {"app:org demo", nullptr},
      {"app:org/demo", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"nas.lan", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.in), c.out ? c.out : "<refused>") << c.in;

  // Label and name lengths: 63 bytes a label, 253 a name; rules stop at 159 bytes.
  const std::string l63(63, 'a'), l64(64, 'a');
  EXPECT_EQ(canon("host:" + l63 + ".lan"), "host:" + l63 + ".lan");
  EXPECT_EQ(canon("host:" + l64 + ".lan"), "<refused>");
  std::string name154 = l63 + "." + l63 + "." + std::string(26, 'b');  // 154 bytes
  EXPECT_EQ(canon("host:" + name154), "host:" + name154);
  EXPECT_EQ(canon("host:" + name154 + "c"), "<refused>");

  // Null arguments, capacity too small: refused, out untouched.
  char out[8] = "keep";
  EXPECT_FALSE(qm_block_rule(nullptr, out, sizeof out));
  EXPECT_FALSE(qm_block_rule("host:a.lan", nullptr, 10));
  EXPECT_FALSE(qm_block_rule("host:a.lan", out, 0));
  EXPECT_FALSE(qm_block_rule("host:a.lan", out, sizeof out));
  EXPECT_STREQ(out, "keep");
  char fits[11];
  EXPECT_TRUE(qm_block_rule("host:a.lan", fits, sizeof fits));
}

// Canonical forms and prefix matches against Python's ipaddress over generated IPv4, IPv6 and
// IPv4-mapped addresses.
TEST(BlockRule, AgreesWithPythonIpaddress) {
  const std::string py = "/usr/bin/python3";
  if (access(py.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << py;
  std::mt19937 rng(30);
  std::vector<std::string> nets, probes;
  char buf[128];
  for (int i = 0; i < 400; ++i) {
    const int kind = i % 4;
    int bits;
    if (kind == 0) {
      bits = static_cast<int>(rng() % 33);
      snprintf(buf, sizeof buf, "%u.%u.%u.%u/%d", unsigned(rng() % 256), unsigned(rng() % 256), unsigned(rng() % 256),
               unsigned(rng() % 256), bits);
    } else {
      uint16_t w[8];
      for (uint16_t& x : w) x = rng() % 3 == 0 ? 0 : static_cast<uint16_t>(rng());
      if (kind == 2) {  // IPv4-mapped
        w[0] = w[1] = w[2] = w[3] = w[4] = 0;
        w[5] = 0xffff;
      }
      if (kind == 3) w[2] = w[3] = w[4] = 0;  // a run of zeros to compress
      bits = static_cast<int>(rng() % 129);
      snprintf(buf, sizeof buf, "%x:%x:%x:%x:%x:%x:%x:%x/%d", w[0], w[1], w[2], w[3], w[4], w[5],
               w[6], w[7], bits);
    }
    nets.push_back(buf);
    // A probe inside (the address itself) and one with a bit flipped just past or inside the
    // prefix.
    std::string addr = buf;
    addr = addr.substr(0, addr.find('/'));
    probes.push_back(addr);
  }
  // Odd nets are probed with their own address (inside), even ones with another net's.
  auto probe_of = [&](size_t i) -> const std::string& {
    return probes[i % 2 ? i : (i * 7) % probes.size()];
  };
  std::ostringstream in;
  for (size_t i = 0; i < nets.size(); ++i) in << nets[i] << " " << probe_of(i) << "\n";
  const char* script =
      "import ipaddress, sys\n"
      "for line in sys.stdin:\n"
      "    net, probe = line.split()\n"
      "    n = ipaddress.ip_network(net, strict=False)\n"
      "    p = ipaddress.ip_address(probe)\n"
      "    full = n.prefixlen == n.max_prefixlen\n"
      "    print(n.network_address.exploded, n.prefixlen, int(full), int(p.version == n.version and p in n))\n";
  qmtest::RunResult r = qmtest::run({py, "-c", script}, in.str());
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream out(r.out);
  auto list = make_list();
  int hits = 0;
  for (size_t i = 0; i < nets.size(); ++i) {
    std::string exploded;
    int prefix, full, inside;
    ASSERT_TRUE(out >> exploded >> prefix >> full >> inside);
    char rule[QM_BLOCK_TEXT];
    ASSERT_TRUE(qm_block_rule(("ip:" + nets[i]).c_str(), rule, sizeof rule)) << nets[i];
    // Same network: our canonical text parses back to Python's network address and prefix.
    std::string body = std::string(rule + 3);
    const size_t slash = body.find('/');
    EXPECT_EQ(slash == std::string::npos, full == 1) << rule;
    uint8_t ours[16], theirs[16];
    int fam, bits, fam2, bits2;
    ASSERT_TRUE(cidr(body.c_str(), ours, &fam, &bits)) << rule;
    ASSERT_TRUE(cidr(exploded.c_str(), theirs, &fam2, &bits2)) << exploded;
    EXPECT_EQ(bits, prefix) << rule;
    EXPECT_EQ(0, memcmp(ours, theirs, fam == 4 ? 4 : 16)) << rule << " vs " << exploded;
    // The text itself is the one inet_ntop gives; a canonical form maps to itself.
    EXPECT_EQ(canon(rule), rule);
    // Prefix match.
    list->count = 0;
    ASSERT_TRUE(qm_blocklist_add(list.get(), rule));
    const std::string& probe = probe_of(i);
    hits += inside;
    EXPECT_EQ(qm_blocklist_matches(list.get(), nullptr, probe.c_str()), inside == 1)
        << rule << " probe " << probe;
  }
  EXPECT_GT(hits, 200);   // every own address, and some others
  EXPECT_LT(hits, 400);
  // Python prints the same compressed text as ours outside the embedded-IPv4 forms.
  qmtest::RunResult r2 = qmtest::run(
      {py, "-c", "import ipaddress;print(ipaddress.ip_address('2001:0db8:0000:0000:0001:0000:0000:0001'))"});
  EXPECT_EQ(canon("ip:2001:0db8:0000:0000:0001:0000:0000:0001"), "ip:" + r2.out.substr(0, r2.out.size() - 1));
}

TEST(Blocklist, AddRemoveContainsAndMatch) {
  auto l = make_list();
  EXPECT_TRUE(qm_blocklist_add(l.get(), "host:Nas.lan"));
  EXPECT_FALSE(qm_blocklist_add(l.get(), "host:NAS.lan"));
  EXPECT_FALSE(qm_blocklist_add(l.get(), "HOST:x.lan"));
  EXPECT_TRUE(qm_blocklist_contains(l.get(), " host:nas.LAN "));
  EXPECT_FALSE(qm_blocklist_contains(l.get(), "nas.lan"));
  EXPECT_TRUE(qm_blocklist_matches(l.get(), "BACKUP.NAS.LAN.", nullptr));
  EXPECT_TRUE(qm_blocklist_matches(l.get(), "nas.lan", ""));
  EXPECT_FALSE(qm_blocklist_matches(l.get(), "mynas.lan", nullptr));
  EXPECT_FALSE(qm_blocklist_matches(l.get(), "nas.lan.evil", nullptr));
  EXPECT_FALSE(qm_blocklist_matches(l.get(), nullptr, nullptr));
  EXPECT_TRUE(qm_blocklist_add(l.get(), "ip:10.0.0.0/8"));
  EXPECT_TRUE(qm_blocklist_matches(l.get(), "", "10.255.0.1"));
  EXPECT_FALSE(qm_blocklist_matches(l.get(), "", "::ffff:10.0.0.1"));
  EXPECT_FALSE(qm_blocklist_matches(l.get(), "", "11.0.0.1"));
  EXPECT_FALSE(qm_blocklist_matches(l.get(), "", "not an address"));
  EXPECT_TRUE(qm_blocklist_add(l.get(), "ip:2001:db8::/33"));
  EXPECT_TRUE(qm_blocklist_matches(l.get(), nullptr, "2001:db8:7fff::1"));
  EXPECT_FALSE(qm_blocklist_matches(l.get(), nullptr, "2001:db8:8000::1"));

  // Removal moves the later rules up; an index past the end is refused.
  EXPECT_TRUE(qm_blocklist_remove(l.get(), 0));
  EXPECT_EQ(l->count, 2u);
  EXPECT_STREQ(l->rules[0], "ip:10.0.0.0/8");
  EXPECT_FALSE(qm_blocklist_remove(l.get(), 2));
  EXPECT_FALSE(qm_blocklist_matches(l.get(), "nas.lan", nullptr));

  auto apps = make_list();
  qm_blocklist_add(apps.get(), "app:org.demo.Mail");
  EXPECT_FALSE(qm_blocklist_matches(apps.get(), "org.demo.mail", "10.0.0.1"));

  // Full at 4,096 rules.
  auto full = make_list();
  for (int i = 0; i < 4096; ++i) {
    char rule[32];
    snprintf(rule, sizeof rule, "ip:10.%d.%d.0/24", i / 256, i % 256);
    ASSERT_TRUE(qm_blocklist_add(full.get(), rule));
  }
  EXPECT_FALSE(qm_blocklist_add(full.get(), "host:one.more"));
  EXPECT_EQ(full->count, 4096u);

  // The parsed rules the matcher keeps give the same answers as the texts, after adds and
  // removals; a list whose rules were written directly is matched from the texts.
  auto mixed = make_list();
  for (const char* r : {"ip:10.0.0.0/8", "host:a.lan", "ip:2001:db8::/32", "ip:192.168.1.7",
                        "app:x", "ip:0.0.0.0/0", "ip:::/0"})
    ASSERT_TRUE(qm_blocklist_add(mixed.get(), r));
  ASSERT_TRUE(qm_blocklist_remove(mixed.get(), 5));  // ip:0.0.0.0/0
  ASSERT_EQ(mixed->parsed, mixed->count);
  auto texts_only = std::make_unique<qm_blocklist>(*mixed);
  texts_only->parsed = UINT64_MAX;
  for (const char* a : {"10.1.2.3", "11.0.0.1", "2001:db8::5", "2001:db9::5", "192.168.1.7",
                        "192.168.1.8", "::1", "fe80::1", "::ffff:10.0.0.1"}) {
    EXPECT_EQ(qm_blocklist_matches(mixed.get(), nullptr, a),
              qm_blocklist_matches(texts_only.get(), nullptr, a)) << a;
  }
  EXPECT_TRUE(qm_blocklist_matches(mixed.get(), nullptr, "192.168.1.7"));
  snprintf(mixed->rules[3], QM_BLOCK_TEXT, "ip:192.168.1.8");
  mixed->parsed = 0;  // written directly: stale, so the texts count
  EXPECT_FALSE(qm_blocklist_matches(mixed.get(), nullptr, "192.168.1.7"));
  EXPECT_TRUE(qm_blocklist_matches(mixed.get(), nullptr, "192.168.1.8"));
  EXPECT_TRUE(qm_blocklist_matches(mixed.get(), nullptr, "fe80::1"));  // ip:::/0
  EXPECT_FALSE(qm_blocklist_matches(mixed.get(), nullptr, "11.0.0.1"));

  // Equality compares the counts and the texts in use.
  auto a = make_list(), b = make_list();
  EXPECT_TRUE(qm_blocklist_equal(a.get(), b.get()));
  EXPECT_TRUE(qm_blocklist_equal(nullptr, nullptr));
  EXPECT_FALSE(qm_blocklist_equal(a.get(), nullptr));
  qm_blocklist_add(a.get(), "host:x.lan");
  EXPECT_FALSE(qm_blocklist_equal(a.get(), b.get()));
  qm_blocklist_add(b.get(), "host:y.lan");
  EXPECT_FALSE(qm_blocklist_equal(a.get(), b.get()));
  b->count = 0;
  qm_blocklist_add(b.get(), "host:x.lan");
  EXPECT_TRUE(qm_blocklist_equal(a.get(), b.get()));
  b->dropped = 1;
  EXPECT_FALSE(qm_blocklist_equal(a.get(), b.get()));
}

TEST(Blocklist, LoadSaveRoundTrip) {
  qmtest::TempDir dir;
  const std::string path = dir / "blocklist.txt";
  auto l = make_list();
  EXPECT_TRUE(qm_blocklist_load(l.get(), path.c_str()));  // missing: empty, true
  EXPECT_EQ(l->count, 0u);

  qmtest::write_file(path,
                     "# my rules\n"
                     "\n"
                     "host:nas.lan  # work\n"
                     "  host:Nas.lan\n"
                     "HOST:nas.lan\n"
                     "ip:192.168.1.77/24\r\n"
                     "app:org.demo.Mail\n"
                     "HOST:nas.lan\n"
                     "   # invalid (not used): HOST:nas.lan   \n"
                     "# invalid (not used): \n"
                     "block everything");
  ASSERT_TRUE(qm_blocklist_load(l.get(), path.c_str()));
  ASSERT_EQ(l->count, 3u);
  EXPECT_STREQ(l->rules[0], "host:nas.lan");
  EXPECT_STREQ(l->rules[1], "ip:192.168.1.0/24");
  EXPECT_STREQ(l->rules[2], "app:org.demo.Mail");
  ASSERT_EQ(l->invalid_count, 2u);
  EXPECT_STREQ(l->invalid[0], "HOST:nas.lan");
  EXPECT_STREQ(l->invalid[1], "block everything");
  EXPECT_EQ(l->dropped, 0u);

  ASSERT_TRUE(qm_blocklist_save(l.get(), path.c_str()));
  EXPECT_EQ(qmtest::read_file(path),
            "# Quaymarten blocklist: host:NAME, ip:ADDR[/BITS], app:BUNDLE-ID-PREFIX\n"
            "host:nas.lan\nip:192.168.1.0/24\napp:org.demo.Mail\n"
            "# invalid (not used): HOST:nas.lan\n# invalid (not used): block everything\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = make_list();
  ASSERT_TRUE(qm_blocklist_load(again.get(), path.c_str()));
  EXPECT_TRUE(qm_blocklist_equal(l.get(), again.get()));
  EXPECT_EQ(qmtest::dir_entries(dir.path()).size(), 1u);  // no temporary file left

  // A NUL byte ends a line's text: such lines are kept once, as they will be written back.
  qmtest::write_file(path, std::string("bad\0one\nbad\0two\nhost:a.lan\0junk\n", 32));
  ASSERT_TRUE(qm_blocklist_load(l.get(), path.c_str()));
  ASSERT_EQ(l->invalid_count, 1u);
  EXPECT_STREQ(l->invalid[0], "bad");
  ASSERT_EQ(l->count, 1u);
  EXPECT_STREQ(l->rules[0], "host:a.lan");
}

TEST(Blocklist, OverlongLinesAndRulesPastTheLimitAreCounted) {
  qmtest::TempDir dir;
  const std::string path = dir / "blocklist.txt";
  std::string text;
  for (int i = 0; i < 4096; ++i) text += "ip:10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
  text += "host:after.the.limit\n";         // a rule with no room: counted
  // Rules already held, as written or in another form of the same rule: nothing is lost.
  text += "ip:10.0.0.0/24\nip:10.0.0.77/24  # again\nip:10.15.255.0/24\n";
  text += std::string(223, 'x') + "\n";     // over 222 bytes: counted, not kept
  // Over-long comments are comments all the same: neither kept nor counted.
  text += "# " + std::string(221, 'y') + "\n";
  text += " \t# " + std::string(400, 'y') + "\n";
  text += "# invalid (not used): " + std::string(201, 'y') + "\n";
  text += "still read after all that\n";    // an invalid line past the limit is still kept
  text += std::string(222, 'z') + "\n";     // 222 bytes: read; too long to keep: counted
  text += "# invalid (not used): " + std::string(160, 'w') + "\n";  // over 159: counted
  text += std::string(300, 'v');            // over-long last line without a line feed
  qmtest::write_file(path, text);
  auto l = make_list();
  ASSERT_TRUE(qm_blocklist_load(l.get(), path.c_str()));
  EXPECT_EQ(l->count, 4096u);
  ASSERT_EQ(l->invalid_count, 1u);
  EXPECT_STREQ(l->invalid[0], "still read after all that");
  EXPECT_EQ(l->dropped, 5u) << "the held rules are no loss";

  // More than 64 distinct invalid lines: the rest are counted.
  std::string many;
  for (int i = 0; i < 70; ++i) many += "bad line " + std::to_string(i) + "\n";
  many += "bad line 3\n";  // a duplicate is kept once and not counted
  qmtest::write_file(path, many);
  ASSERT_TRUE(qm_blocklist_load(l.get(), path.c_str()));
  EXPECT_EQ(l->count, 0u);
  EXPECT_EQ(l->invalid_count, 64u);
  EXPECT_EQ(l->dropped, 6u);
}

// A line of the invalid-line prefix followed by blanks only (what a CRLF file makes of the
// prefix written with nothing after it) holds no line: it is neither warned about nor written
// back, so it cannot live on for ever.
TEST(Blocklist, BlankAfterTheInvalidPrefixIsNoLine) {
  qmtest::TempDir dir;
  const std::string path = dir / "blocklist.txt";
  qmtest::write_file(path,
                     "# Quaymarten blocklist\r\n"
                     "host:nas.lan\r\n"
                     "# invalid (not used): \r\n"
                     "# invalid (not used): \t  \r\n"
                     "# invalid (not used):  kept as written \r\n"
                     "no rule at all\r\n");
  auto l = make_list();
  ASSERT_TRUE(qm_blocklist_load(l.get(), path.c_str()));
  ASSERT_EQ(l->count, 1u);
  ASSERT_EQ(l->invalid_count, 2u);
  EXPECT_STREQ(l->invalid[0], " kept as written");
  EXPECT_STREQ(l->invalid[1], "no rule at all");
  EXPECT_EQ(l->dropped, 0u);
  ASSERT_TRUE(qm_blocklist_save(l.get(), path.c_str()));
  EXPECT_EQ(qmtest::read_file(path),
            "# Quaymarten blocklist: host:NAME, ip:ADDR[/BITS], app:BUNDLE-ID-PREFIX\n"
            "host:nas.lan\n"
            "# invalid (not used):  kept as written\n"
            "# invalid (not used): no rule at all\n");
}

// A file of the largest size read, full of distinct rules: the first 4,096 are taken in file
// order and every later rule line that is not held is counted for the warning.
TEST(Blocklist, OneMebibyteOfRulesStopsTakingAt4096) {
  qmtest::TempDir dir;
  const std::string path = dir / "blocklist.txt";
  const std::string held = "host:h0.example.lan\n";
  std::string text;
  size_t lines = 0;
  for (;;) {
    const std::string line = "host:h" + std::to_string(lines) + ".example.lan\n";
    if (text.size() + line.size() + held.size() > QM_BLOCK_FILE_MAX) break;
    text += line;
    ++lines;
  }
  text += held;
  text.resize(QM_BLOCK_FILE_MAX, '\n');  // empty lines up to the limit
  qmtest::write_file(path, text);
  auto l = make_list();
  ASSERT_TRUE(qm_blocklist_load(l.get(), path.c_str()));
  ASSERT_EQ(l->count, 4096u);
  EXPECT_STREQ(l->rules[0], "host:h0.example.lan");
  EXPECT_STREQ(l->rules[4095], "host:h4095.example.lan");
  EXPECT_EQ(l->invalid_count, 0u);
  EXPECT_EQ(l->dropped, lines - 4096) << "the held rule at the end is no loss";
  EXPECT_GT(l->dropped, 40000u);
  ASSERT_TRUE(qm_blocklist_save(l.get(), path.c_str()));
  auto again = make_list();
  ASSERT_TRUE(qm_blocklist_load(again.get(), path.c_str()));
  EXPECT_EQ(again->count, 4096u);
  EXPECT_EQ(again->dropped, 0u);
}

// Rules that share one slot of the load's table (found by trying names under a fixed key) load
// exactly as any others: each once, in file order, and the same under another key. Rules made
// to share one slot under an unkeyed FNV-1a spread over the keyed table.
TEST(Blocklist, RulesSharingOneSlotLoadLikeAnyOthers) {
  constexpr uint64_t kSlots = 8191;
  qm_blocklist_set_hash_key(0x0123456789abcdefull, 0xfedcba9876543210ull);
  std::vector<std::string> rules;
  for (unsigned n = 0; rules.size() < 48; ++n) {
    const std::string r = "host:r" + std::to_string(n) + ".lan";
    if ((qm_blocklist_hash(r.c_str()) & kSlots) == 0) rules.push_back(r);
  }
  std::string text;
  for (size_t i = 0; i < rules.size(); ++i) {
    text += rules[i] + "\n";
    std::string upper = rules[i];
    for (size_t k = 5; k < upper.size(); ++k) upper[k] = static_cast<char>(toupper(upper[k]));
    text += (i % 2 ? upper : rules[i / 2]) + "  # again\n";  // each rule once more, later
  }
  qmtest::TempDir dir;
  const std::string path = dir / "blocklist.txt";
  qmtest::write_file(path, text);
  auto l = make_list();
  ASSERT_TRUE(qm_blocklist_load(l.get(), path.c_str()));
  ASSERT_EQ(l->count, rules.size());
  for (size_t i = 0; i < rules.size(); ++i) EXPECT_EQ(l->rules[i], rules[i]) << i;
  EXPECT_EQ(l->invalid_count, 0u);
  EXPECT_EQ(l->dropped, 0u);
  qm_blocklist_set_hash_key(42, 43);
  auto again = make_list();
  ASSERT_TRUE(qm_blocklist_load(again.get(), path.c_str()));
  EXPECT_TRUE(qm_blocklist_equal(l.get(), again.get()));

  // The same 13-bit slot under FNV-1a (32 bits): many slots under the keyed hash.
  auto fnv = [](const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h & kSlots;
  };
  std::set<uint64_t> slots;
  size_t found = 0;
  for (unsigned n = 0; found < 48; ++n) {
    const std::string r = "host:f" + std::to_string(n) + ".lan";
    if (fnv(r) != 0) continue;
    ++found;
    slots.insert(qm_blocklist_hash(r.c_str()) & kSlots);
  }
  EXPECT_GT(slots.size(), 40u);
}

// The key of the load's table is drawn anew in every process: two processes started alike
// hash one rule differently (with a fixed or unseeded key they would agree, and a file could be
// written for every process at once).
TEST(Blocklist, EachProcessKeysTheLoadsTableAnew) {
  std::set<std::string> hashes;
  for (int i = 0; i < 2; ++i) {
    const qmtest::RunResult r = qmtest::run({QM_BLOCKLIST_HASH_PROGRAM, "host:nas.lan"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 17u) << r.out;
    hashes.insert(r.out);
  }
  EXPECT_EQ(hashes.size(), 2u);
}

TEST(Blocklist, LoadRefusesLinksDirectoriesAndLargeFiles) {
  qmtest::TempDir dir;
  auto l = make_list();
  const std::string real = dir / "real.txt", link = dir / "blocklist.txt";
  qmtest::write_file(real, "host:nas.lan\n");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  EXPECT_FALSE(qm_blocklist_load(l.get(), link.c_str()));
  EXPECT_FALSE(qm_blocklist_load(l.get(), dir.path().c_str()));
  const std::string big = dir / "big.txt";
  qmtest::write_file(big, std::string(1048577, '#'));
  EXPECT_FALSE(qm_blocklist_load(l.get(), big.c_str()));
  qmtest::write_file(big, "host:a.lan\n" + std::string(1048576 - 11, '#'));
  EXPECT_TRUE(qm_blocklist_load(l.get(), big.c_str()));
  EXPECT_EQ(l->count, 1u);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(qm_blocklist_load(l.get(), fifo.c_str()));  // refused, without blocking
}

qm_state_step g_fail_at;
int fail_step(qm_state_step step) { return step == g_fail_at ? EIO : 0; }

TEST(Blocklist, FailedSaveKeepsTheOldFile) {
  qmtest::TempDir dir;
  const std::string path = dir / "blocklist.txt";
  qmtest::write_file(path, "old\n");
  auto l = make_list();
  qm_blocklist_add(l.get(), "host:new.lan");
  for (qm_state_step step : {qm_state_step::create, qm_state_step::write, qm_state_step::fsync,
                             qm_state_step::close, qm_state_step::rename}) {
    g_fail_at = step;
    qm_state_file_set_fault(fail_step);
    EXPECT_FALSE(qm_blocklist_save(l.get(), path.c_str())) << static_cast<int>(step);
    qm_state_file_set_fault(nullptr);
    EXPECT_EQ(qmtest::read_file(path), "old\n");
    EXPECT_EQ(qmtest::dir_entries(dir.path()).size(), 1u) << static_cast<int>(step);
  }
  // A name too long for the temporary file, a folder that does not exist.
  EXPECT_FALSE(qm_blocklist_save(l.get(), (dir.path() + "/" + std::string(4090, 'a')).c_str()));
  EXPECT_FALSE(qm_blocklist_save(l.get(), (dir / "missing/blocklist.txt").c_str()));
  EXPECT_TRUE(qm_blocklist_save(l.get(), path.c_str()));
}

TEST(ProviderTables, AddressesAndHostsPerRow) {
  // Every address row: its first address and its last, plus a miss just past it.
  for (const qm_provider_row& row : qm_provider_ip_rows) {
    uint8_t net[16];
    int fam, bits;
    ASSERT_TRUE(cidr(row.key, net, &fam, &bits)) << row.key;
    char text[64];
    inet_ntop(fam == 4 ? AF_INET : AF_INET6, net, text, sizeof text);
    EXPECT_STREQ(qm_traffic_provider_from_ip(text), row.label) << row.key;
  }
  const struct {
    const char* addr;
    const char* label;
  } ips[] = {{"1.1.1.1", "CLOUDFLARE"},       {"2606:4700:4700::1111", "CLOUDFLARE"},
             {"8.8.8.8", "GOOGLE"},           {"17.1.2.3", "APPLE"},
             {"104.23.255.255", "CLOUDFLARE"}, {"104.24.0.0", nullptr},
             {"2a06:98c7:ffff::1", "CLOUDFLARE"}, {"2a06:98c8::1", nullptr},
             {"151.101.1.1", "FASTLY"},       {"192.168.1.1", nullptr},
             {"::ffff:8.8.8.8", nullptr},     {"example", nullptr},
             {"", nullptr}};
  for (const auto& c : ips) {
    const char* got = qm_traffic_provider_from_ip(c.addr);
    EXPECT_STREQ(got ? got : "(null)", c.label ? c.label : "(null)") << c.addr;
  }
  EXPECT_EQ(qm_traffic_provider_from_ip(nullptr), nullptr);

  // Every host row: the domain itself and a sub-domain, upper case and a trailing dot.
  for (const qm_provider_row& row : qm_provider_host_rows) {
    EXPECT_STREQ(qm_traffic_provider_from_host(row.key), row.label) << row.key;
    std::string sub = "WWW." + std::string(row.key) + ".";
    for (char& c : sub) c = static_cast<char>(toupper(c));
    EXPECT_STREQ(qm_traffic_provider_from_host(sub.c_str()), row.label) << sub;
    EXPECT_EQ(qm_traffic_provider_from_host(("my" + std::string(row.key)).c_str()), nullptr);
  }
  EXPECT_STREQ(qm_traffic_provider_from_host("lhr25s34-in-f14.1e100.net"), "GOOGLE");
  EXPECT_STREQ(qm_traffic_provider_from_host("static.1.2.3.4.clients.your-server.de"), "HETZNER");
  EXPECT_EQ(qm_traffic_provider_from_host("nas.lan"), nullptr);
  EXPECT_EQ(qm_traffic_provider_from_host(""), nullptr);
  EXPECT_EQ(qm_traffic_provider_from_host(nullptr), nullptr);
  EXPECT_EQ(qm_traffic_provider_from_host((std::string(252, 'a') + ".google.com").c_str()),
            nullptr);  // 256 bytes or more
}

}  // namespace
