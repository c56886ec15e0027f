// DHT node core: metric, message validation, query format, answer matching, routing table,
// time-outs and node lists.
#include <gtest/gtest.h>

#include <set>

#include "dht_fixture.h"

using namespace dhtt;

namespace {

const uint8_t* U(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

TEST(DhtCore, XorMetricAndBucketIndex) {
  Bytes zero(20, '\0');
  struct Case {
    Bytes other;
    int bucket;
  } cases[] = {
      {id_of(0x80), 0},        {id_of(0x40), 1},           {id_of(0x01), 7},
      {id_of(0, 0, 1), 159},   {Bytes(20, '\0'), -1},      {id_of(0x00, 0x00, 0x80), 152},
  };
  for (auto& c : cases) EXPECT_EQ(qm_dht_bucket_index(U(zero), U(c.other)), c.bucket);

  Bytes target = id_of(0x0f);
  EXPECT_EQ(qm_dht_xor_cmp(U(target), U(id_of(0x0e)), U(id_of(0x1f))), -1);
  EXPECT_EQ(qm_dht_xor_cmp(U(target), U(id_of(0x1f)), U(id_of(0x0e))), 1);
  EXPECT_EQ(qm_dht_xor_cmp(U(target), U(id_of(0x0f, 1)), U(id_of(0x0f, 2))), -1);
  EXPECT_EQ(qm_dht_xor_cmp(U(target), U(id_of(0x33)), U(id_of(0x33))), 0);
}

TEST(DhtCore, ValidatorRules) {
  auto nest = [](int depth) { return Bytes(size_t(depth), 'l') + Bytes(size_t(depth), 'e'); };
  struct Case {
    Bytes in;
    size_t end;  // 0 = invalid
  } cases[] = {
      {"i0e", 3},          {"i-12e", 5},        {"i-0e", 0},         {"i012e", 0},
      {"ie", 0},           {"i-e", 0},          {"i1234567890123456789e", 21},
      {"i12345678901234567890e", 0},             {"0:", 2},           {"00004:abcd", 10},
      {"000004:abcd", 0},  {"4:abc", 0},        {"4abcd", 0},        {"de", 2},
      {"d1:ae", 0},        {"di1e1:ae", 0},     {"d1:a1:be", 8},     {"l1:ai1ee", 8},
      {"le", 2},           {"x", 0},            {"e", 0},            {"d1:ad", 0},
      {nest(16), 32},      {nest(17), 0},       {"d1:a" + nest(15) + "e", 35},
      {"d1:a" + nest(16) + "e", 0},
  };
  for (auto& c : cases)
    EXPECT_EQ(qmdht::bskip(U(c.in), c.in.size(), 0), c.end) << c.in;
  // Stopping inside the buffer: one value, whatever follows.
  Bytes two = "i1ei2e";
  EXPECT_EQ(qmdht::bskip(U(two), two.size(), 3), 6u);
}

TEST(DhtCore, InputGateDropsWhatIsNotOneValidMessage) {
  Single n;
  auto from = v4("198.51.100.7", 4000);
  auto ping = [&](const Bytes& t, std::map<std::string, Bytes> extra_a = {}) {
    extra_a["id"] = S(id_of(0x55));
    return D({{"a", D(extra_a)}, {"q", S("ping")}, {"t", S(t)}, {"y", S("q")}});
  };
  // 17 containers in all: the outer dictionary, "a", and 15 nested lists.
  Bytes deep16 = ping("t1", {{"x", Bytes(14, 'l') + Bytes(14, 'e')}});
  Bytes deep17 = ping("t1", {{"x", Bytes(15, 'l') + Bytes(15, 'e')}});
  Bytes big = ping("t1", {{"pad", S(Bytes(4096 - ping("t1").size() - 10, 'p'))}});
  ASSERT_EQ(big.size(), 4096u);
  Bytes too_big = ping("t1", {{"pad", S(Bytes(4097 - ping("t1").size() - 10, 'p'))}});
  ASSERT_EQ(too_big.size(), 4097u);

  struct Case {
    const char* what;
    qm_peer_address from;
    Bytes bytes;
    bool answered;
  } cases[] = {
      {"plain ping", from, ping("t1"), true},
      {"16 deep", from, deep16, true},
      {"17 deep", from, deep17, false},
      {"4096 bytes", from, big, true},
      {"4097 bytes", from, too_big, false},
      {"empty t", from, ping(""), false},
      {"32-byte t", from, ping(Bytes(32, 'T')), true},
      {"33-byte t", from, ping(Bytes(33, 'T')), false},
      {"two-byte y", from, D({{"a", D({{"id", S(id_of(1))}})}, {"q", S("ping")}, {"t", S("t1")}, {"y", S("qq")}}), false},
      {"unknown y", from, D({{"t", S("t1")}, {"y", S("x")}}), false},
      {"trailing byte", from, ping("t1") + "e", false},
      {"sender port 0", v4("198.51.100.7", 0), ping("t1"), false},
      {"IPv6 sender, IPv6 off", v6("2001:db8::1", 4000), ping("t1"), false},
      {"IPv4-mapped sender", v6("::ffff:198.51.100.9", 4001), ping("t1"), true},
  };
  uint64_t dropped = 0;
  for (auto& c : cases) {
    n.now += kSec;  // keep the rate limit out of the way
    size_t before = n.sent.size();
    EXPECT_TRUE(n.input(c.from, c.bytes)) << c.what;
    bool replied = false;
    for (size_t i = before; i < n.sent.size(); ++i)
      replied |= n.sent[i].msg["y"].s == "r";
    EXPECT_EQ(replied, c.answered) << c.what;
    if (!c.answered) ++dropped;
    EXPECT_EQ(n.stats().dropped, dropped) << c.what;
  }
  // The mapped sender is answered at its IPv4 address.
  EXPECT_EQ(n.sent.back().to, "198.51.100.9:4001");
  // Not a DHT datagram at all: returned to the caller, nothing counted.
  EXPECT_FALSE(n.input(from, "x1:a"));
  EXPECT_FALSE(qm_dht_input(n.dht, &from, nullptr, 0, n.now));
  EXPECT_EQ(n.stats().dropped, dropped);
}

TEST(DhtCore, QueriesAreCanonicalWithWantListsPerFamily) {
  struct Case {
    uint8_t ipv4, ipv6, ro;
    Bytes want;  // encoded "want" entry, empty when absent
  } cases[] = {
      {1, 0, 0, ""},
      {0, 1, 0, "4:wantl2:n6e"},
      {1, 1, 0, "4:wantl2:n42:n6e"},
      {1, 0, 1, ""},
  };
  for (auto& c : cases) {
    Single n(c.ipv4, c.ipv6, c.ro, id_of(0x12, 0x34));
    auto to = c.ipv4 ? v4("198.51.100.2", 6881) : v6("2001:db8::2", 6881);
    qm_dht_add_node(n.dht, &to, n.now);
    ASSERT_EQ(n.sent.size(), 1u);
    const Sent& s = n.sent[0];
    EXPECT_EQ(s.to, str(to));
    Bytes tid = s.msg["t"].s;
    ASSERT_EQ(tid.size(), 4u);
    Bytes expect = "d1:ad2:id20:" + n.id() + "6:target20:" + n.id() + c.want + "e1:q9:find_node" +
                   (c.ro ? "2:roi1e" : "") + "1:t4:" + tid + "1:y1:qe";
    EXPECT_EQ(s.bytes, expect);
    EXPECT_EQ(n.stats().queries_sent, 1u);
    // A second contact with the same address while the query is outstanding sends nothing.
    qm_dht_add_node(n.dht, &to, n.now);
    EXPECT_EQ(n.sent.size(), 1u);
  }
}

TEST(DhtCore, AnswersMustMatchTransactionAndAddress) {
  Single n;
  auto peer = v4("198.51.100.3", 7000);
  qm_dht_add_node(n.dht, &peer, n.now);
  Bytes tid = n.sent.at(0).msg["t"].s;
  Bytes body = D({{"id", S(id_of(0x81))}});
  auto answer = [&](const qm_peer_address& from, const Bytes& t) {
    n.input(from, D({{"r", body}, {"t", S(t)}, {"y", S("r")}}));
  };
  answer(peer, tid.substr(0, 3));
  answer(v4("198.51.100.3", 7001), tid);
  answer(peer, "zzzz");
  EXPECT_EQ(n.stats().dropped, 3u);
  EXPECT_EQ(n.stats().responses, 0u);
  // The query is still outstanding: the right answer is taken.
  n.now += 1900 * kMs;
  n.tick();
  EXPECT_EQ(n.stats().timeouts, 0u);
  answer(peer, tid);
  EXPECT_EQ(n.stats().responses, 1u);
  EXPECT_EQ(n.stats().good_v4, 1u);
  // A replayed answer no longer matches.
  answer(peer, tid);
  EXPECT_EQ(n.stats().dropped, 4u);

  // An error answer is counted as such; an answer without a 20-byte id is dropped.
  auto other = v4("198.51.100.4", 7000);
  qm_dht_add_node(n.dht, &other, n.now);
  n.input(other, D({{"e", L({I(201), S("oops")})}, {"t", S(n.query_to(other)->msg["t"].s)}, {"y", S("e")}}));
  EXPECT_EQ(n.stats().errors, 1u);
  qm_dht_add_node(n.dht, &other, n.now);
  n.input(other, D({{"r", D({{"id", S("short")}})}, {"t", S(n.query_to(other)->msg["t"].s)}, {"y", S("r")}}));
  EXPECT_EQ(n.stats().dropped, 5u);
  EXPECT_EQ(n.stats().responses, 1u);
}

TEST(DhtCore, FullTransactionTableRefusesUntilTimeouts) {
  Single n;
  for (int i = 0; i < 257; ++i) {
    auto a = v4(("198.51." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)).c_str(), 6881);
    qm_dht_add_node(n.dht, &a, n.now);
  }
  EXPECT_EQ(n.sent.size(), 256u);
  n.now += 1999 * kMs;
  n.tick();
  EXPECT_EQ(n.stats().timeouts, 0u);
  n.now += kMs;
  n.tick();
  EXPECT_EQ(n.stats().timeouts, 256u);
  auto a = v4("198.51.200.1", 6881);
  qm_dht_add_node(n.dht, &a, n.now);
  EXPECT_EQ(n.sent.size(), 257u);
}

TEST(DhtCore, FullBucketKeepsGoodNodesAndReplacesFailingOnes) {
  Single n;
  auto addr = [](int i) { return v4(("198.51.100." + std::to_string(10 + i)).c_str(), 6881); };
  // Node 0 is known first and then falls silent; nodes 1..7 stay fresh.
  n.introduce(addr(0), id_of(0x80, 0, 0));
  n.now += 900 * kSec;
  for (int i = 1; i < 8; ++i) n.introduce(addr(i), id_of(uint8_t(0x80 + i)));
  qm_dht_bucket& b = n.bucket(0, id_of(0x80));
  ASSERT_EQ(b.count, 8);
  EXPECT_EQ(n.stats().good_v4, 7u);

  // A full bucket of nodes with at most one failure: a ninth node is not even pinged...
  n.ask(addr(8), "ping", {{"id", S(id_of(0x88))}});
  EXPECT_EQ(n.query_to(addr(8)), nullptr);
  // ...but when it answers a query, it becomes a spare and the questionable node 0 is pinged.
  size_t pings_before = n.count_queries("ping", str(addr(0)));
  n.ping(addr(8));
  n.answer(addr(8), id_of(0x88));
  EXPECT_EQ(b.count, 8);
  ASSERT_EQ(b.spare_count, 1);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(b.spares[0].id), 20), id_of(0x88));
  EXPECT_EQ(n.count_queries("ping", str(addr(0))), pings_before + 1);
  // Another answer of the spare within 10 s pings nobody again and keeps one spare.
  n.now += 5 * kSec;
  n.ping(addr(8));
  n.answer(addr(8), id_of(0x88));
  EXPECT_EQ(b.spare_count, 1);
  EXPECT_EQ(n.count_queries("ping", str(addr(0))), pings_before + 1);

  // First silence: one failure, node 0 stays.
  n.advance(2 * kSec);
  EXPECT_EQ(b.nodes[0].fails, 1);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(b.nodes[0].id), 20), id_of(0x80));
  // The tick pings it again a minute later; the second silence hands its place to the spare.
  n.advance(61 * kSec);
  EXPECT_EQ(n.count_queries("ping", str(addr(0))), pings_before + 2);
  n.advance(2 * kSec);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(b.nodes[0].id), 20), id_of(0x88));
  EXPECT_EQ(b.spare_count, 0);
  EXPECT_EQ(b.count, 8);
}

TEST(DhtCore, NodeWithoutSparesIsRemovedAtItsFifthFailure) {
  Single n;
  auto lone = v4("198.51.100.99", 6881);
  n.introduce(lone, id_of(0x40));
  qm_dht_bucket& b = n.bucket(0, id_of(0x40));
  ASSERT_EQ(b.count, 1);
  // Two silences while it is still good; from then on the tick pings it once a minute.
  n.ping(lone);
  n.advance(2 * kSec);
  EXPECT_EQ(b.nodes[0].fails, 1);
  n.ping(lone);
  n.advance(2 * kSec);
  EXPECT_EQ(b.nodes[0].fails, 2);
  EXPECT_EQ(n.count_queries("ping", str(lone)), 4u);  // the tick pinged the questionable node
  n.advance(2 * kSec);
  EXPECT_EQ(b.nodes[0].fails, 3);
  n.advance(61 * kSec);
  n.advance(2 * kSec);
  ASSERT_EQ(b.count, 1);
  EXPECT_EQ(b.nodes[0].fails, 4);
  n.advance(61 * kSec);
  n.advance(2 * kSec);
  EXPECT_EQ(b.count, 0);
  EXPECT_EQ(n.stats().timeouts, 5u);
}

TEST(DhtCore, TickPingsAtMostFourQuestionableNodesOncePerMinute) {
  Single n;
  for (int i = 0; i < 6; ++i)
    n.introduce(v4(("198.51.100." + std::to_string(20 + i)).c_str(), 6881), id_of(uint8_t(0x80 + i)));
  n.now += 901 * kSec;
  n.introduce(v4("198.51.100.30", 6881), id_of(0x90));  // keeps the bucket from being stale
  auto pings_in = [&](auto&& action) {
    size_t before = n.sent.size();
    action();
    std::set<std::string> to;
    for (size_t i = before; i < n.sent.size(); ++i) {
      EXPECT_EQ(n.sent[i].msg["q"].s, "ping");
      to.insert(n.sent[i].to);
    }
    return to;
  };
  auto first = pings_in([&] { n.tick(); });
  EXPECT_EQ(first.size(), 4u);
  auto second = pings_in([&] { n.advance(kSec); });
  EXPECT_EQ(second.size(), 2u);
  for (auto& a : second) EXPECT_EQ(first.count(a), 0u) << a;
  EXPECT_EQ(pings_in([&] { n.advance(30 * kSec); }).size(), 0u);
  EXPECT_EQ(pings_in([&] { n.advance(30 * kSec); }).size(), 4u);
}

TEST(DhtCore, TickRefreshesOneStaleBucketPerTick) {
  Single n;
  n.introduce(v4("198.51.100.21", 6881), id_of(0x10));  // bucket 3
  n.introduce(v4("198.51.100.22", 6881), id_of(0x04));  // bucket 5
  n.now += 901 * kSec;
  auto targets_in = [&](auto&& action) {
    size_t before = n.sent.size();
    action();
    std::set<int> buckets;
    for (size_t i = before; i < n.sent.size(); ++i)
      if (n.sent[i].msg["q"].s == "find_node")
        buckets.insert(qm_dht_bucket_index(U(n.id()), U(n.sent[i].msg["a"]["target"].s)));
    return buckets;
  };
  EXPECT_EQ(targets_in([&] { n.tick(); }), std::set<int>{3});
  EXPECT_EQ(targets_in([&] { n.advance(kSec); }), std::set<int>{5});
  // Both buckets were refreshed: no further refresh lookup starts (their queries may repeat).
  n.advance(kSec);
  int internal = 0;
  for (int s = 8; s < 12; ++s) internal += n.dht->lookups[s].active;
  EXPECT_EQ(internal, 2);
}

TEST(DhtCore, OwnIdIsNeverStored) {
  Single n;
  auto a = v4("198.51.100.30", 6881);
  // A querier with our id is not pinged.
  Value r = n.ask(a, "ping", {{"id", S(n.id())}});
  EXPECT_EQ(r["y"].s, "r");
  EXPECT_EQ(n.count_queries("ping"), 0u);
  // An answer carrying our id updates no bucket.
  qm_dht_add_node(n.dht, &a, n.now);
  n.answer(a, n.id());
  EXPECT_EQ(n.stats().responses, 1u);
  EXPECT_EQ(n.stats().good_v4, 0u);
}

TEST(DhtCore, SaveAndLoadNodeLists) {
  Single n(1, 1);
  auto a4 = v4("198.51.100.40", 6881);
  auto a6 = v6("2001:db8::40", 6882);
  n.introduce(a6, id_of(0x90));
  n.introduce(a4, id_of(0xa0));
  uint8_t buf[200];
  EXPECT_EQ(qm_dht_save_nodes(n.dht, buf, 26), 0u);
  ASSERT_EQ(qm_dht_save_nodes(n.dht, buf, 27), 27u);
  ASSERT_EQ(qm_dht_save_nodes(n.dht, buf, sizeof buf), 66u);
  Bytes list(reinterpret_cast<char*>(buf), 66);
  EXPECT_EQ(list.substr(0, 27), "\x04" + id_of(0xa0) + compact(a4));
  EXPECT_EQ(list.substr(27), "\x06" + id_of(0x90) + compact(a6));

  // Ten records whose tenth has type 5: nine read, eight bootstrap queries and one ping.
  Single m;
  Bytes in;
  for (int i = 0; i < 10; ++i) {
    auto a = v4(("198.51.100." + std::to_string(50 + i)).c_str(), 6881);
    in += Bytes(1, i == 9 ? '\x05' : '\x04') + id_of(uint8_t(i + 1)) + compact(a);
  }
  EXPECT_EQ(qm_dht_load_nodes(m.dht, U(in), in.size(), m.now), 9u);
  EXPECT_EQ(m.count_queries("find_node"), 8u);
  EXPECT_EQ(m.count_queries("ping"), 1u);
  EXPECT_EQ(m.query_to(v4("198.51.100.58", 6881))->msg["q"].s, "ping");
  // A record cut short ends the list.
  EXPECT_EQ(qm_dht_load_nodes(m.dht, U(in), 26, m.now), 0u);
}

TEST(DhtCore, CreateRefusesBadConfigurations) {
  qm_dht_config c{};
  EXPECT_EQ(qm_dht_create(nullptr), nullptr);
  c.ipv4 = 1;
  EXPECT_EQ(qm_dht_create(&c), nullptr);  // no send callback
  c.send = [](void*, const qm_peer_address*, const uint8_t*, size_t) {};
  c.ipv4 = 0;
  c.ipv6 = 0;
  EXPECT_EQ(qm_dht_create(&c), nullptr);
  c.ipv6 = 1;
  qm_dht* d = qm_dht_create(&c);
  ASSERT_NE(d, nullptr);
  qm_dht_stats s{};
  qm_dht_stats_get(d, &s);
  EXPECT_EQ(s.queries_sent, 0u);
  qm_dht_destroy(d);
  qm_dht_destroy(nullptr);
  qm_dht_tick(nullptr, 1);
}

}  // namespace
