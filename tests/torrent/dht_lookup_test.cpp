// DHT lookups: swarms on a virtual network, and single-node cases scripted by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/support.h"
#include "dht_fixture.h"

using namespace dhtt;

namespace {

// The pointer borrows b's storage, so U(hash_of(1)) is good until the end of the full expression:
// fine as a call argument, dangling if kept.
const uint8_t* U(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

// Repeatable 20-byte values: the same i gives the same bytes on every run. The product is computed
// in unsigned arithmetic, which wraps by definition, and the cast keeps the low byte of the
// shifted result.
Bytes hash_of(int i) {
  Bytes h(20, '\0');
  for (int k = 0; k < 20; ++k) h[size_t(k)] = char((i * 131 + k * 17 + 7) * 2654435761u >> 13);
  return h;
}

// Who holds a stored peer for `hash` at `peer` ("ip:port").
std::set<int> holders(Net& net, const Bytes& hash, const std::string& peer) {
  std::set<int> out;
  for (auto& n : net.nodes) {
    // Reads the nodes' stores directly instead of asking over the network, so checking neither
    // sends datagrams nor moves the clock.
    for (auto& s : n->dht->store) {
      if (s.count == 0 || memcmp(s.info_hash, hash.data(), 20) != 0) continue;
      for (int i = 0; i < s.count; ++i)
        if (str(qmdht::to_peer(s.peers[i].addr)) == peer) out.insert(n->index);
    }
  }
  return out;
}

// The k nodes closest to `hash`, leaving out `except`.
std::set<int> closest_nodes(Net& net, const Bytes& hash, size_t k, std::set<int> except) {
  // Brute-force reference: ranks every node of the network by true XOR distance, to be compared
  // with what the nodes found by talking to each other.
  std::vector<int> idx;
  for (auto& n : net.nodes)
    if (!except.count(n->index)) idx.push_back(n->index);
  std::sort(idx.begin(), idx.end(), [&](int a, int b) {
    return qm_dht_xor_cmp(U(hash), net.dht(a)->id, net.dht(b)->id) < 0;
  });
  // Without the min, a network with fewer than k candidates would be padded with zeros, which
  // would read as node 0.
  idx.resize(std::min(k, idx.size()));
  return {idx.begin(), idx.end()};
}

// Node i is at 198.51.100.(i+1) or 2001:db8::(i+1), port 6881.
std::string host_of(int i, bool ipv6) {
  // In the IPv6 form the decimal digits are read as a hex group: i = 9 gives "2001:db8::10", whose
  // last group is 0x10. Addresses stay distinct, and the text equals what str() prints for them.
  return ipv6 ? "2001:db8::" + std::to_string(i + 1) : "198.51.100." + std::to_string(i + 1);
}

// Creates all nodes first, then lets them join one by one through node 0, so that the address a
// joining node contacts already exists. Each node runs a single address family.
void build_swarm(Net& net, int count, bool ipv6 = false) {
  for (int i = 0; i < count; ++i) {  // fixed ids: the same swarm on every run
    std::string h = host_of(i, ipv6);
    net.add(ipv6 ? v6(h.c_str(), 6881) : v4(h.c_str(), 6881), hash_of(1000 + i), !ipv6, ipv6);
  }
  for (int i = 1; i < count; ++i) {
    // Node 0 is the common contact and joins nobody itself. The 200 ms after each join deliver its
    // first exchanges before the next node arrives.
    qm_dht_add_node(net.dht(i), &net.nodes[0]->addr, net.now);
    net.run(200 * kMs);
  }
  // Time for the join lookups and pings still under way to settle before a test looks at the
  // tables.
  net.run(30 * kSec);
}

// Runs until node i has finished `done` lookups; returns the virtual time it took.
uint64_t run_until_done(Net& net, int i, uint32_t done, uint64_t limit = 120 * kSec) {
  // `done` is the value the node's counter must reach, not a number of further lookups; if it is
  // there already the result is 0. Reaching `limit` reports no failure here, so callers must check
  // the time or the outcome. The result moves in steps of 100 ms.
  uint64_t start = net.now;
  while (net.stats(i).lookups_done < done && net.now - start < limit) net.run(100 * kMs);
  return net.now - start;
}

TEST(DhtSwarm, LookupsConvergeAndAnnouncesLandAtTheClosestNodes) {
  struct Case {
    int size;
    bool ipv6;
  } cases[] = {{10, false}, {24, false}, {16, true}};
  for (auto& c : cases) {
    const int size = c.size;
    const bool ipv6 = c.ipv6;
    Net net;
    build_swarm(net, size, ipv6);
    for (int i = 0; i < size; ++i) {
      auto st = net.stats(i);
      // A lower bound, since a table may know more: with 10 nodes min(9, 8) asks for 8 good ones.
      EXPECT_GE(ipv6 ? st.good_v6 : st.good_v4, uint32_t(std::min(size - 1, 8))) << i;
      EXPECT_EQ(ipv6 ? st.good_v4 : st.good_v6, 0u);
    }

    // b is node 8, 22 or 14 in the three cases, so it is never the announcing node.
    const int a = 3, b = size - 2;
    Bytes hash = hash_of(size);
    qm_dht_search(net.dht(a), U(hash), 7000, 0, net.now);
    EXPECT_LT(run_until_done(net, a, 1), 10 * kSec);
    auto at = [&](int i, int port) {
      // Must match str() character for character, brackets included, because holders() and the
      // found list compare text.
      return ipv6 ? qmtest::cat("[", host_of(i, true), "]:", std::to_string(port))
                  : host_of(i, false) + ":" + std::to_string(port);
    };
    std::string peer_a = at(a, 7000);
    // Set equality catches both a missing holder and a surplus one. The announcing node is left
    // out of the reference: in the swarm of 10, eight of the other nine must hold the peer.
    EXPECT_EQ(holders(net, hash, peer_a), closest_nodes(net, hash, 8, {a})) << size;

    // Another node finds it; it listens nowhere, so it announces nothing.
    qm_dht_search(net.dht(b), U(hash), 0, 0, net.now);
    EXPECT_LT(run_until_done(net, b, 1), 10 * kSec);
    std::set<std::string> found;
    for (auto& [target, p] : net.nodes[size_t(b)]->found) {
      EXPECT_EQ(target, hash);
      found.insert(p);
    }
    // Several holders report the same peer, so the set folds the repeats before comparing.
    EXPECT_EQ(found, std::set<std::string>{peer_a}) << size;
    EXPECT_GE(net.stats(b).peers_found, 1u);
    // 6881 is the port b itself uses, the one an unwanted announce would most plausibly carry.
    EXPECT_TRUE(holders(net, hash, at(b, 6881)).empty());
    for (auto& o : net.outside) ADD_FAILURE() << "datagram to unknown address " << o.to;
  }
}

TEST(DhtSwarm, LostRepliesDoNotStallALookup) {
  Net net;
  build_swarm(net, 30);
  const int a = 2, b = 20;
  Bytes hash = hash_of(77);
  qm_dht_search(net.dht(a), U(hash), 7100, 0, net.now);
  run_until_done(net, a, 1);
  // The four nodes closest to the hash never get their answers through to b.
  auto near = closest_nodes(net, hash, 4, {a, b});
  // Loss is one-way: b's queries still reach these nodes, but whatever they send to b vanishes, so
  // b sees pure silence.
  for (int n : near) net.lost.insert({n, b});
  qm_dht_search(net.dht(b), U(hash), 0, 0, net.now);
  uint64_t took = run_until_done(net, b, 1);
  EXPECT_LT(took, 20 * kSec);  // two tries of 2 s each, not the 60 s time-out
  bool found = false;
  for (auto& [target, p] : net.nodes[size_t(b)]->found)
    found |= p == "198.51.100." + std::to_string(a + 1) + ":7100";
  EXPECT_TRUE(found);
  // Each silent node was asked exactly twice by b's lookup and then given up.
  const qm_dht_lookup* l = nullptr;
  // The slot is found by target after the lookup has finished; this relies on it staying active
  // with its candidates still in place.
  for (auto& s : net.dht(b)->lookups)
    if (s.active && memcmp(s.target, hash.data(), 20) == 0) l = &s;
  ASSERT_NE(l, nullptr);
  for (int i = 0; i < l->cand_count[0]; ++i) {
    const qm_dht_candidate& c = l->cands[0][i];
    if (near.count(int(c.addr.ip[3]) - 1)) {
      EXPECT_EQ(c.state, qmdht::cFailed);
      EXPECT_EQ(c.tries, 2);
    }
  }
}

TEST(DhtLookup, EmptyTableGivesUpAfterFiveSeconds) {
  Single n;
  qm_dht_search(n.dht, U(hash_of(1)), 7000, 0, n.now);
  EXPECT_EQ(n.stats().lookups_running, 1u);
  // One jump and one tick, to 100 ms before the limit; the next advance lands on exactly 5 s.
  n.advance(4900 * kMs);
  EXPECT_EQ(n.stats().lookups_running, 1u);
  n.advance(100 * kMs);
  EXPECT_EQ(n.stats().lookups_running, 0u);
  EXPECT_EQ(n.stats().lookups_done, 1u);
  EXPECT_TRUE(n.sent.empty());
}

TEST(DhtLookup, AtMostThreeQueriesInFlightPerFamily) {
  Single n;
  std::vector<qm_peer_address> nodes;
  for (int i = 0; i < 10; ++i) {
    nodes.push_back(v4(("198.51.100." + std::to_string(10 + i)).c_str(), 6881));
    // These ids all share bucket 0, which holds eight nodes. The last two introductions therefore
    // get no ping and leave the table unchanged; the checks below use nodes 0 to 3.
    n.introduce(nodes.back(), id_of(uint8_t(0x80 + i)));
  }
  size_t before = n.sent.size();
  // The target equals the id of nodes[0], so the first bytes of the distances are simply 0, 1, 2,
  // 3 and so on, in node order.
  qm_dht_search(n.dht, U(id_of(0x80, 0, 0)), 0, 0, n.now);
  EXPECT_EQ(n.count_queries("get_peers"), 3u);
  // Nodes 0x80..0x82 are the closest three.
  for (size_t i = before; i < n.sent.size(); ++i) {
    Bytes to = n.sent[i].to;
    EXPECT_TRUE(to == str(nodes[0]) || to == str(nodes[1]) || to == str(nodes[2])) << to;
  }
  // One answer frees one place in flight, and it goes to the next closest node, nodes[3] with
  // distance byte 3.
  n.answer(nodes[1], id_of(0x81), {{"token", S("tk")}}, "get_peers");
  EXPECT_EQ(n.count_queries("get_peers"), 4u);
  EXPECT_NE(n.query_to(nodes[3], "get_peers"), nullptr);
  // A time-out puts the silent ones back: they are asked once more.
  n.advance(2 * kSec);
  EXPECT_EQ(n.count_queries("get_peers", str(nodes[0])), 2u);
}

TEST(DhtLookup, SearchRestartsItsSlotAndIgnoresTheOldRun) {
  Single n;
  auto a = v4("198.51.100.10", 6881);
  n.introduce(a, id_of(0x80));
  Bytes h = hash_of(5);
  qm_dht_search(n.dht, U(h), 0, 0, n.now);
  // Copied out as a string, because query_to() points into n.sent and later sends may move its
  // elements.
  Bytes old_tid = n.query_to(a, "get_peers")->msg["t"].s;
  uint32_t gen = n.dht->lookups[0].generation;
  qm_dht_search(n.dht, U(h), 0, 0, n.now);
  // Same hash, same slot: the generation goes up by one, which sets the new run apart from queries
  // of the old one.
  EXPECT_EQ(n.dht->lookups[0].generation, gen + 1);
  EXPECT_FALSE(n.dht->lookups[1].active);
  // The answer to the first run's query feeds nothing into the new run.
  n.input(a, D({{"r", D({{"id", S(id_of(0x80))}, {"token", S("old")}})}, {"t", S(old_tid)}, {"y", S("r")}}));
  // The late answer still matches its transaction and is counted as a response, although the
  // lookup ignores its content.
  EXPECT_EQ(n.stats().responses, 2u);  // the introduction's ping, then this one
  // The new run has already queried this node itself, so its candidate must still be waiting, with
  // the token "old" not taken over.
  EXPECT_EQ(n.dht->lookups[0].cands[0][0].state, qmdht::cQueried);
  EXPECT_EQ(n.dht->lookups[0].cands[0][0].token_len, 0);

  // Eight running lookups: a ninth hash replaces the one started longest ago.
  for (int i = 1; i < 8; ++i) {
    // Distinct start times make "started longest ago" unambiguous: slot 0 is the oldest, then
    // slots 1 to 7 in order.
    n.now += kMs;
    qm_dht_search(n.dht, U(hash_of(10 + i)), 0, 0, n.now);
  }
  EXPECT_EQ(n.stats().lookups_running, 8u);
  n.now += kMs;
  qm_dht_search(n.dht, U(hash_of(99)), 0, 0, n.now);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(n.dht->lookups[0].target), 20), hash_of(99));
  for (int i = 1; i < 8; ++i)
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(n.dht->lookups[i].target), 20), hash_of(10 + i));
}

TEST(DhtLookup, AnnouncesGoToAnsweredNodesWithUsableTokens) {
  struct Case {
    uint16_t port;
    uint8_t implied;
    // Two of the three nodes give a usable token, so 2 when there is a port or implied_port is
    // set, and 0 when there is neither.
    size_t announces;
  } cases[] = {{7000, 0, 2}, {0, 1, 2}, {0, 0, 0}};
  for (auto& c : cases) {
    Single n;
    qm_peer_address a[3] = {v4("198.51.100.10", 6881), v4("198.51.100.11", 6881), v4("198.51.100.12", 6881)};
    Bytes ids[3] = {id_of(0x80), id_of(0x81), id_of(0x82)};
    for (int i = 0; i < 3; ++i) n.introduce(a[i], ids[i]);
    Bytes h = id_of(0x80, 0, 1);
    qm_dht_search(n.dht, U(h), c.port, c.implied, n.now);
    n.answer(a[0], ids[0], {{"token", S("tok-0")}}, "get_peers");
    // One byte over the longest accepted token; the next answer, with 32 bytes, sits exactly on
    // the limit.
    n.answer(a[1], ids[1], {{"token", S(Bytes(33, 'x'))}}, "get_peers");
    n.answer(a[2], ids[2], {{"token", S(Bytes(32, 'y'))}}, "get_peers");
    EXPECT_EQ(n.stats().lookups_done, 1u);
    EXPECT_EQ(n.count_queries("announce_peer"), c.announces);
    if (!c.announces) continue;
    // A reference into n.sent, valid as long as the node sends nothing more; the calls that follow
    // only read.
    const Value& q0 = n.query_to(a[0], "announce_peer")->msg["a"];
    EXPECT_EQ(q0["token"].s, "tok-0");
    EXPECT_EQ(q0["info_hash"].s, h);
    // With implied_port set and no port given, the query still carries a port field, filled with
    // 6881.
    EXPECT_EQ(q0["port"].i, c.port ? c.port : 6881);
    EXPECT_EQ(q0.has("implied_port"), c.implied != 0);
    EXPECT_EQ(n.query_to(a[1], "announce_peer"), nullptr);  // its token was too long
    EXPECT_EQ(n.query_to(a[2], "announce_peer")->msg["a"]["token"].s, Bytes(32, 'y'));
  }
}

TEST(DhtLookup, ValuesReachThePeersCallbackInBatches) {
  Single n;
  auto a = v4("198.51.100.10", 6881);
  n.introduce(a, id_of(0x80));
  qm_dht_search(n.dht, U(hash_of(3)), 0, 0, n.now);
  std::vector<Bytes> values;
  for (int i = 0; i < 70; ++i) values.push_back(S(compact(v4(("203.0.113." + std::to_string(i + 1)).c_str(), 5000))));
  values.push_back(S(compact(v4("203.0.113.200", 0))));   // port 0
  values.push_back(S(compact(v4("224.0.0.1", 5000))));    // multicast
  values.push_back(S("12345"));                              // wrong length
  values.push_back(I(7));                                    // not a string
  values.push_back(S(compact(v6("2001:db8::5", 5000))));     // IPv6 peers are reported too
  n.answer(a, id_of(0x80), {{"token", S("t")}, {"values", L(values)}}, "get_peers");
  // 70 IPv4 peers and one IPv6 peer survive the four bad entries: 71 = 32 + 32 + 7. The last batch
  // holds six IPv4 peers and then the IPv6 one, at index 6.
  ASSERT_EQ(n.peer_calls.size(), 3u);
  EXPECT_EQ(n.peer_calls[0].size(), 32u);
  EXPECT_EQ(n.peer_calls[1].size(), 32u);
  EXPECT_EQ(n.peer_calls[2].size(), 7u);
  EXPECT_EQ(n.peer_calls[0][0], "203.0.113.1:5000");
  EXPECT_EQ(n.peer_calls[2][6], "[2001:db8::5]:5000");
  EXPECT_EQ(n.stats().peers_found, 71u);

  // Answers to internal lookups never report peers, even with "values".
  Single m;
  auto b = v4("198.51.100.20", 6881);
  qm_dht_add_node(m.dht, &b, m.now);
  // m has started no search, so these values arrive in answer to the find_node sent to a new
  // contact.
  m.answer(b, id_of(0x90), {{"nodes", S("")}, {"values", L({S(compact(v4("203.0.113.1", 5000)))})}});
  EXPECT_TRUE(m.peer_calls.empty());
  EXPECT_EQ(m.stats().peers_found, 0u);
}

TEST(DhtLookup, BootstrapAnswerStartsOneInternalLookupAndTeachesNodes) {
  Single n;
  auto boot = v4("198.51.100.10", 6881);
  auto named = v4("198.51.100.11", 6881);
  qm_dht_add_node(n.dht, &boot, n.now);
  n.answer(boot, id_of(0x80), {{"nodes", S(nodes_of({{id_of(0x40), named}}))}});
  // The bootstrap lookup for our own id runs in an internal slot and asks the named node.
  EXPECT_TRUE(n.dht->lookups[8].active);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(n.dht->lookups[8].target), 20), n.id());
  EXPECT_NE(n.query_to(named, "find_node"), nullptr);
  // A second bootstrap contact joins it rather than starting another.
  auto boot2 = v4("198.51.100.12", 6881);
  qm_dht_add_node(n.dht, &boot2, n.now);
  n.answer(boot2, id_of(0x81), {{"nodes", S("")}});
  EXPECT_FALSE(n.dht->lookups[9].active);

  // With every internal slot busy on other targets, no lookup starts; named nodes are learned.
  Single m;
  // Slots 8 to 11 serve internal lookups, while searches use 0 to 7. Marking them by hand fills
  // them without any traffic.
  for (int s = 8; s < 12; ++s) {
    m.dht->lookups[s].active = 1;
    m.dht->lookups[s].internal = 1;
    // Each slot gets its own fill byte, 0x78 for slot 8 up to 0x7b for slot 11, so the check below
    // shows that none was overwritten.
    memset(m.dht->lookups[s].target, 0x70 + s, 20);
  }
  qm_dht_add_node(m.dht, &boot, m.now);
  m.answer(boot, id_of(0x80), {{"nodes", S(nodes_of({{id_of(0x40), named}}))}});
  for (int s = 8; s < 12; ++s) EXPECT_EQ(m.dht->lookups[s].target[0], 0x70 + s);
  // A ping without a find_node shows the named node was contacted to be learned, not as a lookup
  // candidate.
  EXPECT_NE(m.query_to(named, "ping"), nullptr);
  EXPECT_EQ(m.query_to(named, "find_node"), nullptr);
}

TEST(DhtLookup, LocalNodesNamedByARemoteNodeAreIgnored) {
  struct Case {
    qm_peer_address sender;
    bool local_followed;
  } cases[] = {{v4("198.51.100.10", 6881), false}, {v4("10.1.2.3", 6881), true}};
  for (auto& c : cases) {
    // Both families are on, so that the entries in "nodes6" can be followed as well.
    Single n(1, 1);
    qm_peer_address locals[] = {v4("127.0.0.1", 80), v4("192.168.1.1", 53), v4("10.0.0.1", 22)};
    auto local6 = v6("fe80::1", 6881);
    auto remote = v4("203.0.113.9", 6881);
    auto remote6 = v6("2001:db8::9", 6881);
    qm_dht_add_node(n.dht, &c.sender, n.now);
    n.answer(c.sender, id_of(0x80),
             {{"nodes", S(nodes_of({{id_of(0x41), locals[0]}, {id_of(0x42), locals[1]},
                                     {id_of(0x43), locals[2]}, {id_of(0x44), remote}}))},
              {"nodes6", S(nodes_of({{id_of(0x45), local6}, {id_of(0x46), remote6}}))}});
    std::set<std::string> queried;
    // Destinations are collected whatever the method, so a ping to a local address counts just as
    // a lookup query does.
    for (auto& s : n.sent) queried.insert(s.to);
    EXPECT_TRUE(queried.count(str(remote)));
    EXPECT_TRUE(queried.count(str(remote6)));
    for (auto& l : locals) EXPECT_EQ(queried.count(str(l)) != 0, c.local_followed) << str(l);
    EXPECT_EQ(queried.count(str(local6)) != 0, c.local_followed);
  }
}

TEST(DhtLookup, DualStackLookupRunsBothFamilies) {
  Single n(1, 1);
  auto a4 = v4("198.51.100.10", 6881);
  auto a6 = v6("2001:db8::10", 6881);
  n.introduce(a4, id_of(0x80));
  n.introduce(a6, id_of(0x81));
  qm_dht_search(n.dht, U(hash_of(8)), 7000, 0, n.now);
  // Both pointers lead into n.sent, so their last use comes before the next answer, which can make
  // the node send and move the elements.
  const Sent* q4 = n.query_to(a4, "get_peers");
  const Sent* q6 = n.query_to(a6, "get_peers");
  ASSERT_TRUE(q4 && q6);
  EXPECT_EQ(q4->msg["a"]["want"].list.size(), 2u);
  n.answer(a4, id_of(0x80), {{"token", S("t4")}}, "get_peers");
  // Each family finishes on its own, but the lookup counts as done only once both have.
  EXPECT_EQ(n.stats().lookups_running, 1u);  // IPv6 still open
  EXPECT_TRUE(n.dht->lookups[0].v4_done);
  n.answer(a6, id_of(0x81), {{"token", S("t6")}}, "get_peers");
  EXPECT_EQ(n.stats().lookups_done, 1u);
  // Tokens belong to the node that issued them, so each announce must return the one from its own
  // family's node.
  EXPECT_EQ(n.query_to(a4, "announce_peer")->msg["a"]["token"].s, "t4");
  EXPECT_EQ(n.query_to(a6, "announce_peer")->msg["a"]["token"].s, "t6");
}

TEST(DhtLookup, TimeOutEndsALookupThatNeverConvergesAndStillAnnounces) {
  Single n;
  auto a = v4("198.51.100.10", 6881);
  n.introduce(a, id_of(0x80));
  Bytes h = id_of(0x01);
  qm_dht_search(n.dht, U(h), 7000, 0, n.now);
  uint64_t started = n.now;
  // The one node that answers names 63 closer nodes that never do.
  std::vector<std::pair<Bytes, qm_peer_address>> silent;
  // These ids share the target's first byte, while the answering node is at distance byte 0x81, so
  // all 63 rank ahead of it. Two tries of 2 s each at three in flight would take 126 / 3 * 2 = 84
  // s, well past the 60 s limit.
  for (int k = 1; k <= 63; ++k)
    silent.push_back({id_of(0x01, uint8_t(k)), v4(("203.0.113." + std::to_string(k)).c_str(), 6881)});
  n.answer(a, id_of(0x80), {{"token", S("tokA")}, {"nodes", S(nodes_of(silent))}}, "get_peers");
  // 63 named nodes plus the one that answered.
  EXPECT_EQ(n.dht->lookups[0].cand_count[0], 64);
  while (n.now - started < 59900 * kMs) n.advance(100 * kMs);
  EXPECT_EQ(n.stats().lookups_running, 1u);
  // From 59.9 s to exactly 60 s after the start, the first tick at which the time-out applies.
  n.advance(100 * kMs);
  EXPECT_EQ(n.stats().lookups_done, 1u);
  // Never more than 3 in flight; each silent node asked at most twice.
  for (auto& [id, addr] : silent) EXPECT_LE(n.count_queries("get_peers", str(addr)), 2u);
  // The announce still goes to the node that answered with a token.
  EXPECT_EQ(n.count_queries("announce_peer"), 1u);
  ASSERT_NE(n.query_to(a, "announce_peer"), nullptr);
  EXPECT_EQ(n.query_to(a, "announce_peer")->msg["a"]["token"].s, "tokA");
}

}  // namespace
