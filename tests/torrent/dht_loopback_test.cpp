// The DHT node on a real UDP socket on 127.0.0.1: hand-made datagrams from a raw socket script,
// and a real libtorrent DHT.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/support.h"
#include "dht_udp.h"

using namespace dhtt;
using namespace std::chrono_literals;

namespace {

const char* kPython = "/usr/bin/python3";

std::string fixture(const std::string& name) {
  return std::string(QM_SOURCE_DIR) + "/tests/fixtures/dht/" + name;
}

// Reads two digits per byte, so a last odd digit is ignored: "0aff7" gives the two bytes 0x0a and
// 0xff. Text that is not hex makes std::stoi throw, which fails the test.
Bytes unhex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up shift to an index of 8 to 15; a
  // signed char would index before the table.
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Lines of a log that start with `word`.
std::vector<std::string> lines_with(const std::string& path, const std::string& word) {
  std::vector<std::string> out;
  // The file is read afresh on every call, which is what lets the pump_until conditions below
  // notice lines the script has added since.
  std::istringstream in(qmtest::read_file(path));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(word + " ", 0) == 0 || line == word) out.push_back(line);
  return out;
}

TEST(DhtLoopback, MalformedQueriesFromARawSocket) {
  QM_REQUIRE(access(kPython, X_OK) == 0, kPython);
  UdpNode node;
  ASSERT_NE(node.dht, nullptr);
  qmtest::TempDir tmp;
  std::string log = tmp / "raw.log";
  qmtest::Process script({kPython, fixture("raw_queries.py"), std::to_string(node.port())}, {}, log);
  // Queries are answered only while pump_until runs on this thread. The checks below read the log
  // without pumping, so every other name must already be logged when "huge" appears.
  ASSERT_TRUE(node.pump_until([&] { return !lines_with(log, "huge").empty(); }, 60s))
      << qmtest::read_file(log);

  // Each name must have exactly one line, holding either the answer in hex or NONE. NONE becomes
  // an empty Value, which the checks recognise by kind None.
  auto reply = [&](const std::string& name) {
    auto l = lines_with(log, name);
    EXPECT_EQ(l.size(), 1u) << name;
    std::string rest = l.empty() ? "NONE" : l[0].substr(name.size() + 1);
    return rest == "NONE" ? Value{} : decode(unhex(rest));
  };
  Value ping = reply("ping");
  EXPECT_EQ(ping["y"].s, "r");
  EXPECT_EQ(ping["t"].s, "p1");
  EXPECT_EQ(ping["r"]["id"].s, Bytes(reinterpret_cast<char*>(node.dht->id), 20));
  EXPECT_EQ(reply("deep16")["t"].s, "d6");
  EXPECT_EQ(reply("deep17").kind, Value::None);
  EXPECT_EQ(reply("empty_t").kind, Value::None);
  Value id16 = reply("id16");
  ASSERT_EQ(id16["e"].list.size(), 2u);
  EXPECT_EQ(id16["e"].list[0].i, 203);
  EXPECT_EQ(id16["e"].list[1].s, "protocol error");
  Value unknown = reply("unknown");
  ASSERT_EQ(unknown["e"].list.size(), 2u);
  EXPECT_EQ(unknown["e"].list[0].i, 204);
  EXPECT_EQ(unknown["e"].list[1].s, "method unknown");
  EXPECT_EQ(unknown["t"].s, "un");
  EXPECT_EQ(reply("truncated").kind, Value::None);
  EXPECT_EQ(reply("big")["t"].s, "bg");  // the largest datagram a node takes, over real UDP
  EXPECT_EQ(reply("huge").kind, Value::None);
  // The four are deep17, empty_t, truncated and huge, the same names that got no answer above.
  EXPECT_EQ(node.stats().dropped, 4u);
  // ping, deep16 and big. The two error answers, id16 and unknown, are not part of this count.
  EXPECT_EQ(node.stats().replies, 3u);
}

TEST(InteropDht, LibtorrentNodesAnswerAnnounceAndFindOurPeers) {
  QM_REQUIRE(access(kPython, X_OK) == 0, kPython);
  QM_REQUIRE(qmtest::run({kPython, "-c", "import libtorrent"}).status == 0, "python3-libtorrent");
  UdpNode node;
  ASSERT_NE(node.dht, nullptr);
  // hash_a is the torrent libtorrent announces and we look up; hash_b is the one we store a peer
  // for and libtorrent looks up. Keeping them apart means neither direction can succeed through
  // the other's peer.
  Bytes hash_a = id_of(0x3c, 0xa1, 0x01), hash_b = id_of(0xc3, 0xb2, 0x02);
  const uint16_t port_b = 7777;

  // A peer announced into our store from 127.0.0.1:5555 for port 7777: token, then announce.
  auto announcer = v4("127.0.0.1", 5555);
  auto ask = [&](const Bytes& q) {
    qm_dht_input(node.dht, &announcer, reinterpret_cast<const uint8_t*>(q.data()), q.size(), mono_ns());
  };
  // The token our node would hand 127.0.0.1 in a get_peers answer.
  qm_dht_addr announcer_addr;
  qmdht::from_peer(&announcer, &announcer_addr);
  uint8_t t[8];
  ASSERT_TRUE(qmdht::mktoken(node.dht, 0, announcer_addr, t));
  Bytes token(reinterpret_cast<char*>(t), 8);
  ask(D({{"a", D({{"id", S(id_of(0x11))}, {"info_hash", S(hash_b)}, {"port", I(port_b)}, {"token", S(token)}})},
         {"q", S("announce_peer")}, {"t", S("an")}, {"y", S("q")}}));
  const qm_dht_stored_peer* stored[50];
  // Checked before the script starts, so a refused announce fails here and not as a 90 second wait
  // for FOUND.
  ASSERT_EQ(qmdht::store_get(node.dht, reinterpret_cast<const uint8_t*>(hash_b.data()), 1, stored), 1u);

  qmtest::TempDir tmp;
  std::string log = tmp / "lt.log", done = tmp / "done";
  // The order of these arguments is a contract with the script: our port, both hashes in hex, the
  // stored peer's port, the done file, the work directory.
  qmtest::Process script({kPython, fixture("libtorrent_peers.py"), std::to_string(node.port()),
                          hex(hash_a), hex(hash_b), std::to_string(port_b), done, tmp.path()},
                         {}, log);
  ASSERT_TRUE(node.pump_until([&] { return !lines_with(log, "PORTS").empty(); }, 30s))
      << qmtest::read_file(log);
  // 6 skips "PORTS ", leaving two decimal ports separated by a space. A missing or unreadable
  // number leaves a zero, which the assertion below catches.
  std::istringstream ports(lines_with(log, "PORTS")[0].substr(6));
  uint16_t p1 = 0, p2 = 0;
  ports >> p1 >> p2;
  ASSERT_TRUE(p1 && p2);

  // Our node contacts both libtorrent nodes and they answer.
  auto a1 = v4("127.0.0.1", p1), a2 = v4("127.0.0.1", p2);
  qm_dht_add_node(node.dht, &a1, mono_ns());
  qm_dht_add_node(node.dht, &a2, mono_ns());
  EXPECT_TRUE(node.pump_until([&] { return node.stats().good_v4 >= 2; }, 30s))
      << "good nodes: " << node.stats().good_v4 << "\n" << qmtest::read_file(log);
  EXPECT_GE(node.stats().responses, 2u);

  // libtorrent announces its torrent; our lookup then reports that peer.
  ASSERT_TRUE(node.pump_until([&] { return !lines_with(log, "ANNOUNCED").empty(); }, 120s))
      << qmtest::read_file(log);
  std::string announced = lines_with(log, "ANNOUNCED")[0].substr(10);
  std::string expect_peer = "127.0.0.1:" + announced;
  // Started only after ANNOUNCED, since an earlier lookup could end before there was a peer to
  // find. Results arrive through on_peers in node.found while the node is pumped.
  qm_dht_search(node.dht, reinterpret_cast<const uint8_t*>(hash_a.data()), 0, 0, mono_ns());
  auto found_a = [&] {
    // A lookup may report several peers, so both the target and the address have to match.
    for (auto& [t, p] : node.found)
      if (t == hash_a && p == expect_peer) return true;
    return false;
  };
  EXPECT_TRUE(node.pump_until(found_a, 60s)) << "peers found: " << node.found.size();
  // libtorrent announced to our node too: it took our token and our node stored the peer.
  auto stored_a = [&] {
    const qm_dht_stored_peer* got[50];
    // Looks directly into our own store, so this passes only if a peer was stored here, whatever
    // our lookup learned from the other nodes.
    size_t n = qmdht::store_get(node.dht, reinterpret_cast<const uint8_t*>(hash_a.data()), 1, got);
    for (size_t i = 0; i < n; ++i)
      if (str(qmdht::to_peer(got[i]->addr)) == expect_peer) return true;
    return false;
  };
  EXPECT_TRUE(node.pump_until(stored_a, 60s));

  // libtorrent's own lookup finds the peer stored with our node.
  EXPECT_TRUE(node.pump_until([&] { return !lines_with(log, "FOUND").empty(); }, 90s))
      << qmtest::read_file(log);
  // The script was given this path at the start; the file is created only once all lookup checks
  // have run.
  qmtest::write_file(done, "");
  // Goes on serving the script while it finishes. The result is ignored because the exit status
  // below decides.
  node.pump_until([&] { return !lines_with(log, "END").empty(); }, 20s);
  EXPECT_EQ(script.wait(20s), 0) << qmtest::read_file(log);
}

}  // namespace
