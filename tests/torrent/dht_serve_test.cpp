// DHT served queries: rate limits, tokens, answers and errors, the announced-peer store.
#include <gtest/gtest.h>

#include <algorithm>

#include "dht_fixture.h"

using namespace dhtt;

namespace {

const Bytes kHash = id_of(0x5a, 0x11);

qm_peer_address host(int i, uint16_t port = 6881) {
  return v4(("198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250 + 1)).c_str(), port);
}

// Costs the source one query of its rate limit. The hash is there because get_peers without one is
// answered with an error.
Bytes token_for(Single& n, const qm_peer_address& from, const Bytes& hash = kHash) {
  Value r = n.ask(from, "get_peers", {{"id", S(id_of(0x77))}, {"info_hash", S(hash)}}, "gp");
  return r["r"]["token"].s;
}

// The arguments are taken by value, so adding the sender id leaves the caller's map, often a row
// of a case table, unchanged.
Value announce(Single& n, const qm_peer_address& from, std::map<std::string, Bytes> a) {
  a["id"] = S(id_of(0x77));
  return n.ask(from, "announce_peer", a, "an");
}

// Sends two queries, get_peers and then announce_peer, so it uses two credits of the source and
// two of the global limit.
Value announce_ok(Single& n, const qm_peer_address& from, uint16_t port, const Bytes& hash = kHash) {
  return announce(n, from, {{"info_hash", S(hash)}, {"port", I(port)}, {"token", S(token_for(n, from, hash))}});
}

TEST(DhtServe, PerSourceRateLimitAndSlotTakeOver) {
  Single n;
  auto a = host(1);
  int answered = 0;
  // The clock stands still during the burst, so nothing is refilled: 40 queries use up the credit
  // and the 41st is dropped.
  for (int i = 0; i < 41; ++i) answered += n.ask(a, "ping", {{"id", S(id_of(1))}}).has("r");
  EXPECT_EQ(answered, 40);
  EXPECT_EQ(n.stats().dropped, 1u);
  // 49 ms earn only 980 of the 1,000 units a query costs. The refused query must not throw them
  // away, or the extra millisecond below would not be enough.
  n.now += 49 * kMs;
  EXPECT_FALSE(n.ask(a, "ping", {{"id", S(id_of(1))}}).has("r"));
  n.now += 1 * kMs;  // 50 ms since the last refill: 1,000 units
  EXPECT_TRUE(n.ask(a, "ping", {{"id", S(id_of(1))}}).has("r"));
  EXPECT_FALSE(n.ask(a, "ping", {{"id", S(id_of(1))}}).has("r"));

  // Another source whose address falls into the same limiter slot starts with full credit.
  auto slot_of = [&](const qm_peer_address& p) {
    qm_dht_addr x;
    qmdht::from_peer(&p, &x);
    for (int i = 0; i < 256; ++i)
      if (n.dht->limiters[i].used && memcmp(n.dht->limiters[i].addr.ip, x.ip, 16) == 0) return i;
    return -1;
  };
  int slot = slot_of(a);
  ASSERT_GE(slot, 0);
  qm_peer_address b{};
  // Each probe creates an entry for its host, and the search ends when that entry sits where the
  // first source's was. No b is set if 4,998 probes find no such host.
  for (int i = 2; i < 5000; ++i) {
    n.now += 2 * kMs;  // keeps the global limit out of the way
    n.ask(host(i), "ping", {{"id", S(id_of(1))}});
    if (slot_of(host(i)) == slot) {
      // Same address with another port: the 39 below also shows that the probe and the burst share
      // one credit.
      b = host(i, 7000);
      break;
    }
  }
  ASSERT_NE(b.addr_len, 0u);
  answered = 0;
  for (int i = 0; i < 41; ++i) answered += n.ask(b, "ping", {{"id", S(id_of(2))}}).has("r");
  EXPECT_EQ(answered, 39);  // one credit went on the probe that found the slot
  // And the first source, back in its old slot, has full credit again.
  answered = 0;
  for (int i = 0; i < 41; ++i) answered += n.ask(a, "ping", {{"id", S(id_of(1))}}).has("r");
  EXPECT_EQ(answered, 40);
}

TEST(DhtServe, GlobalRateLimit) {
  Single n;
  int answered = 0;
  // Every query comes from a different address, so no source reaches its own limit of 40 and only
  // the global credit of 1,000 can run out.
  for (int i = 0; i < 1001; ++i) answered += n.ask(host(i), "ping", {{"id", S(id_of(1))}}).has("r");
  EXPECT_EQ(answered, 1000);
  n.now += 2 * kMs;  // 1,000 units at 500,000 per second
  EXPECT_TRUE(n.ask(host(2000), "ping", {{"id", S(id_of(1))}}).has("r"));
  EXPECT_FALSE(n.ask(host(2001), "ping", {{"id", S(id_of(1))}}).has("r"));
  // 1,000 from the burst and one after the refill; the two drops are the 1,001st query and the
  // last one.
  EXPECT_EQ(n.stats().replies, 1001u);
  EXPECT_EQ(n.stats().dropped, 2u);
}

TEST(DhtServe, ReadOnlyNodeAnswersNothing) {
  // The third argument makes the node read-only. It sends nothing at all, so the sender gets
  // neither an error nor a ping.
  Single n(1, 0, 1);
  EXPECT_FALSE(n.ask(host(1), "ping", {{"id", S(id_of(1))}}).has("y"));
  EXPECT_TRUE(n.sent.empty());
  EXPECT_EQ(n.stats().dropped, 1u);
}

TEST(DhtServe, MalformedQueriesGetTheirErrors) {
  Single n;
  // One row per bad query: the method and its arguments, then the error code and text the answer
  // must carry.
  struct Case {
    const char* what;
    std::string method;
    std::map<std::string, Bytes> a;
    int code;
    const char* message;
  } cases[] = {
      {"16-byte id", "ping", {{"id", S(Bytes(16, 'i'))}}, 203, "protocol error"},
      {"no id", "ping", {}, 203, "protocol error"},
      {"unknown method", "vote", {{"id", S(id_of(0x44))}}, 204, "method unknown"},
      {"find_node without target", "find_node", {{"id", S(id_of(1))}, {"target", S("x")}}, 203, "bad target"},
      {"get_peers without hash", "get_peers", {{"id", S(id_of(1))}}, 203, "bad info_hash"},
      {"announce without hash", "announce_peer", {{"id", S(id_of(1))}, {"port", I(1)}, {"token", S("12345678")}}, 203, "bad token"},
      {"announce with a wrong token", "announce_peer", {{"id", S(id_of(1))}, {"info_hash", S(kHash)}, {"port", I(1)}, {"token", S("12345678")}}, 203, "bad token"},
  };
  // The announce without a hash carries a bad token as well, and the answer names the token. All
  // seven rows come from one host, well inside its burst of 40.
  for (auto& c : cases) {
    Value r = n.ask(host(5), c.method, c.a, "er");
    ASSERT_EQ(r["y"].s, "e") << c.what;
    ASSERT_EQ(r["e"].list.size(), 2u) << c.what;
    EXPECT_EQ(r["e"].list[0].i, c.code) << c.what;
    EXPECT_EQ(r["e"].list[1].s, c.message) << c.what;
    EXPECT_EQ(r["t"].s, "er");
  }
  // "a" that is not a dictionary.
  Bytes q = D({{"a", L({})}, {"q", S("ping")}, {"t", S("xy")}, {"y", S("q")}});
  // Sent as raw bytes because the ask helper takes its arguments as a dictionary; the answer is
  // then the last message sent.
  n.input(host(6), q);
  EXPECT_EQ(n.sent.back().msg["e"].list[1].s, "protocol error");
  // The sender of an unknown method is still considered for the routing table: it is pinged.
  EXPECT_NE(n.query_to(host(5), "ping"), nullptr);
  EXPECT_EQ(n.stats().replies, 0u);  // errors are not counted as replies
}

TEST(DhtServe, AnnouncePortsAndTokens) {
  Single n;
  n.tick();  // first rotation
  auto a = host(7, 5555);
  Bytes tok = token_for(n, a);
  ASSERT_EQ(tok.size(), 8u);
  // Rows with a null error must be stored under stored_port. In the first row implied_port wins
  // over port 0 and the sender's 5555 is taken; in the third implied_port is 0, so port 0 counts
  // and is refused.
  struct Case {
    const char* what;
    std::map<std::string, Bytes> a;
    const char* error;  // null: stored
    uint16_t stored_port;
  } cases[] = {
      {"implied port", {{"implied_port", I(1)}, {"port", I(0)}, {"info_hash", S(kHash)}, {"token", S(tok)}}, nullptr, 5555},
      {"explicit port", {{"port", I(6999)}, {"info_hash", S(kHash)}, {"token", S(tok)}}, nullptr, 6999},
      {"port 0", {{"implied_port", I(0)}, {"port", I(0)}, {"info_hash", S(kHash)}, {"token", S(tok)}}, "bad port", 0},
      {"no port", {{"info_hash", S(kHash)}, {"token", S(tok)}}, "bad port", 0},
      {"port 65536", {{"port", I(65536)}, {"info_hash", S(kHash)}, {"token", S(tok)}}, "bad port", 0},
      {"negative port", {{"port", I(-1)}, {"info_hash", S(kHash)}, {"token", S(tok)}}, "bad port", 0},
      {"short token", {{"port", I(1)}, {"info_hash", S(kHash)}, {"token", S(tok.substr(0, 7))}}, "bad token", 0},
      {"no token", {{"port", I(1)}, {"info_hash", S(kHash)}}, "bad token", 0},
  };
  for (auto& c : cases) {
    n.now += kSec;
    Value r = announce(n, a, c.a);
    if (c.error) {
      EXPECT_EQ(r["y"].s, "e") << c.what;
      EXPECT_EQ(r["e"].list.at(1).s, c.error) << c.what;
      continue;
    }
    EXPECT_EQ(r["y"].s, "r") << c.what;
    EXPECT_EQ(r["r"].dict.size(), 1u) << c.what;  // only "id"
    // Reads the store back through a second host. The two stored rows use different ports, so a
    // peer left by one cannot satisfy the check of the other.
    Value g = n.ask(host(8), "get_peers", {{"id", S(id_of(1))}, {"info_hash", S(kHash)}});
    bool found = false;
    for (auto& v : g["r"]["values"].list) found |= v.s == compact(v4("198.51.100.8", c.stored_port));
    EXPECT_TRUE(found) << c.what;
  }
  // The token belongs to the address, not the port.
  EXPECT_EQ(announce(n, host(7, 1234), {{"port", I(1)}, {"info_hash", S(kHash)}, {"token", S(tok)}})["y"].s, "r");
  // Another address cannot use it.
  EXPECT_EQ(announce(n, host(9), {{"port", I(1)}, {"info_hash", S(kHash)}, {"token", S(tok)}})["y"].s, "e");

  // Survives one rotation, not two.
  n.advance(300 * kSec);
  EXPECT_EQ(announce(n, a, {{"port", I(1)}, {"info_hash", S(kHash)}, {"token", S(tok)}})["y"].s, "r");
  // The 300 s step brought the first rotation since the token was issued. 299 s more fall just
  // short of the next one, and the final second reaches it.
  n.advance(299 * kSec);
  EXPECT_EQ(announce(n, a, {{"port", I(1)}, {"info_hash", S(kHash)}, {"token", S(tok)}})["y"].s, "r");
  n.advance(1 * kSec);
  Value late = announce(n, a, {{"port", I(1)}, {"info_hash", S(kHash)}, {"token", S(tok)}});
  EXPECT_EQ(late["e"].list.at(1).s, "bad token");
}

TEST(DhtServe, StoreKeepsHundredPeersAndAnswersFifty) {
  Single n;
  for (int i = 0; i < 120; ++i) {
    // One millisecond apart gives every peer a distinct age, so which ones are the oldest is never
    // a tie.
    n.now += kMs;
    ASSERT_EQ(announce_ok(n, host(i), uint16_t(10000 + i))["y"].s, "r") << i;
  }
  Value g = n.ask(host(200), "get_peers", {{"id", S(id_of(1))}, {"info_hash", S(kHash)}});
  const Value& r = g["r"];
  ASSERT_EQ(r["values"].list.size(), 50u);
  EXPECT_FALSE(r.has("nodes"));
  EXPECT_EQ(r["token"].s.size(), 8u);
  // Peers 100..119 replaced the oldest ones (0..19) in place; the store then lists 20..49.
  for (int k = 0; k < 50; ++k) {
    // With room for 100, peer 100 takes the place of peer 0 and so on up to 119 in place 19. So k
    // = 0 expects host 100, k = 19 host 119, k = 20 host 20 and k = 49 host 49.
    int i = k < 20 ? 100 + k : k;
    EXPECT_EQ(r["values"].list[size_t(k)].s, compact(host(i, uint16_t(10000 + i)))) << k;
  }
  // A repeated announce refreshes, it does not duplicate.
  announce_ok(n, host(119), 10119);
  int stored = 0;
  for (auto& s : n.dht->store) stored += s.count;
  EXPECT_EQ(stored, 100);
}

TEST(DhtServe, StoreEvictsTheStalestInfoHashAndExpiresPeers) {
  Single n;
  n.tick();
  // Each announce costs two queries, 2,000 units, while its millisecond refills 500. The 256
  // rounds thus use 384 of the 1,000 global credits, and no host sends more than four queries.
  for (int h = 0; h < 256; ++h) {
    n.now += kMs;
    announce_ok(n, host(h % 200), 7000, id_of(0x10, uint8_t(h)));
  }
  // Refresh the first hash so that the second becomes the stalest.
  n.now += kMs;
  // Port 7001 differs from the first announce's 7000, so this adds a second peer and the hash is
  // later expected to list two.
  announce_ok(n, host(0), 7001, id_of(0x10, 0));
  n.now += kMs;
  // The 257th hash: the store is full with 256, so hash 1, now the one longest without an
  // announce, has to make way.
  announce_ok(n, host(3), 7000, id_of(0x20));
  auto values = [&](const Bytes& hash) {
    // 100 ms earn the asking host two credits, so repeated calls never meet its limit. These steps
    // also count towards the expiry below.
    n.now += 100 * kMs;
    return n.ask(host(240), "get_peers", {{"id", S(id_of(1))}, {"info_hash", S(hash)}})["r"]["values"].list.size();
  };
  EXPECT_EQ(values(id_of(0x10, 1)), 0u);
  EXPECT_EQ(values(id_of(0x10, 0)), 2u);
  EXPECT_EQ(values(id_of(0x10, 2)), 1u);
  EXPECT_EQ(values(id_of(0x20)), 1u);

  // Thirty minutes after their last announce peers are gone, and the sweep frees their slots.
  n.now += 1800 * kSec - 2 * kMs;
  // Asked before the tick, so an expired peer must already be missing from answers while its slot
  // may still be in use.
  EXPECT_EQ(values(id_of(0x20)), 0u);
  n.tick();
  int used = 0;
  // A slot is free only when its count is zero and its peer array is gone, so the sweep has to
  // release the memory too.
  for (auto& s : n.dht->store) used += s.count != 0 || s.peers != nullptr;
  EXPECT_EQ(used, 0);
}

TEST(DhtServe, WantedFamiliesShapeTheAnswer) {
  Single n(1, 1);
  n.introduce(host(1), id_of(0x81));
  n.introduce(v6("2001:db8::1", 6881), id_of(0x82));
  // Takes the map by value and fills in id and target, so each call states only what differs, here
  // "want".
  auto ask = [&](std::map<std::string, Bytes> extra, const qm_peer_address& from) {
    extra["id"] = S(id_of(1));
    extra["target"] = S(id_of(0x80));
    n.now += kSec;
    return n.ask(from, "find_node", extra)["r"];
  };
  // Without "want" the sender's own address family decides: "nodes" for an IPv4 sender, "nodes6"
  // for an IPv6 one.
  Value r = ask({}, host(2));
  // The exact match also means that the asking host itself must not be listed.
  EXPECT_EQ(r["nodes"].s, id_of(0x81) + compact(host(1)));
  EXPECT_FALSE(r.has("nodes6"));
  r = ask({}, v6("2001:db8::9", 1));
  EXPECT_FALSE(r.has("nodes"));
  EXPECT_EQ(r["nodes6"].s, id_of(0x82) + compact(v6("2001:db8::1", 6881)));
  // Both families are given to an IPv4 sender; the unknown "xx" and the number 4 must be skipped
  // without spoiling the query.
  r = ask({{"want", L({S("n4"), S("n6"), S("xx"), I(4)})}}, host(2));
  EXPECT_TRUE(r.has("nodes") && r.has("nodes6"));

  // A node without IPv6 asked only for "n6": id and token, nothing else.
  Single v4only;
  // The node does know an IPv4 contact, so leaving out "nodes" is due to the request and not to an
  // empty table.
  v4only.introduce(host(1), id_of(0x81));
  Value g = v4only.ask(host(3), "get_peers",
                       {{"id", S(id_of(1))}, {"info_hash", S(kHash)}, {"want", L({S("n6")})}})["r"];
  EXPECT_EQ(g.dict.size(), 2u);
  EXPECT_TRUE(g.has("id") && g.has("token"));
}

TEST(DhtServe, FindNodeAnswersTheEightClosest) {
  Single n;
  std::vector<Bytes> ids;
  for (int i = 0; i < 12; ++i) {
    // Six leading values, 0x80 down to 0x04, are used twice each, and i keeps the two ids apart,
    // as with 0 and 6 under 0x80.
    ids.push_back(id_of(uint8_t(0x80 >> (i % 6)), uint8_t(i)));
    n.introduce(host(i), ids.back());
  }
  // XOR with 0x20 turns the leading values 0x20, 0x04, 0x08 and 0x10 into 0x00, 0x24, 0x28 and
  // 0x30. Those eight ids are expected; 0x40 and 0x80 give 0x60 and 0xa0 and are left out.
  Bytes target = id_of(0x20, 0x05);
  Value r = n.ask(host(50), "find_node", {{"id", S(id_of(1))}, {"target", S(target)}})["r"];
  // 26 bytes per node: a 20-byte id, a 4-byte address and a 2-byte port.
  ASSERT_EQ(r["nodes"].s.size(), 8u * 26);
  std::vector<Bytes> got;
  for (size_t i = 0; i < 8; ++i) got.push_back(r["nodes"].s.substr(i * 26, 20));
  std::vector<Bytes> want = ids;
  std::sort(want.begin(), want.end(), [&](const Bytes& x, const Bytes& y) {
    return qm_dht_xor_cmp(reinterpret_cast<const uint8_t*>(target.data()),
                          reinterpret_cast<const uint8_t*>(x.data()),
                          reinterpret_cast<const uint8_t*>(y.data())) < 0;
  });
  want.resize(8);
  // Compares the order as well as the set: the closest id must come first.
  EXPECT_EQ(got, want);
}

}  // namespace
