// Shared pieces of the DHT tests: a small independent bencode reader for checking what a node
// sends, message builders, and an in-memory network of nodes on a virtual clock.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/support.h"
#include "torrent/dht/dht.h"
#include "torrent/dht/dht_impl.h"

namespace dhtt {

using Bytes = std::string;

// Virtual clock start: far from 0, which several timers read as "never".
constexpr uint64_t kT0 = 1000000000000ull;
constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kSec = 1000000000ull;

struct Value {
  enum Kind { None, Int, Str, List, Dict } kind = None;
  int64_t i = 0;
  std::string s;
  std::vector<Value> list;
  std::map<std::string, Value> dict;

  const Value& operator[](const std::string& k) const {
    static const Value none;
    auto it = dict.find(k);
    return it == dict.end() ? none : it->second;
  }
  bool has(const std::string& k) const { return dict.count(k) != 0; }
};

// Strict enough for what our node writes; returns kind None on anything malformed.
inline Value decode(const std::string& b, size_t& p) {
  Value v;
  if (p >= b.size()) return v;
  char c = b[p];
  if (c == 'i') {
    size_t e = b.find('e', p);
    if (e == std::string::npos) return v;
    v.kind = Value::Int;
    v.i = std::stoll(b.substr(p + 1, e - p - 1));
    p = e + 1;
  } else if (c >= '0' && c <= '9') {
    size_t colon = b.find(':', p);
    if (colon == std::string::npos) return v;
    size_t len = std::stoul(b.substr(p, colon - p));
    if (colon + 1 + len > b.size()) return v;
    v.kind = Value::Str;
    v.s = b.substr(colon + 1, len);
    p = colon + 1 + len;
  } else if (c == 'l' || c == 'd') {
    ++p;
    Value out;
    out.kind = c == 'l' ? Value::List : Value::Dict;
    std::string last_key;
    bool first = true;
    while (p < b.size() && b[p] != 'e') {
      if (c == 'l') {
        Value item = decode(b, p);
        if (item.kind == Value::None) return v;
        out.list.push_back(item);
      } else {
        Value key = decode(b, p);
        if (key.kind != Value::Str) return v;
        if (!first && !(last_key < key.s)) return v;  // our output must have sorted keys
        first = false;
        last_key = key.s;
        Value item = decode(b, p);
        if (item.kind == Value::None) return v;
        out.dict[key.s] = item;
      }
    }
    if (p >= b.size()) return v;
    ++p;
    v = out;
  }
  return v;
}

inline Value decode(const std::string& b) {
  size_t p = 0;
  Value v = decode(b, p);
  return p == b.size() ? v : Value{};
}

// Writers for messages the tests send.
inline Bytes S(const Bytes& s) { return std::to_string(s.size()) + ":" + s; }
inline Bytes I(int64_t v) { return qmtest::cat("i", std::to_string(v), "e"); }
// A dictionary from key/value pairs already encoded; keys are sorted here.
inline Bytes D(std::map<std::string, Bytes> kv) {
  Bytes out = "d";
  for (auto& [k, v] : kv) out += S(k) + v;
  return out + "e";
}
inline Bytes L(std::vector<Bytes> items) {
  Bytes out = "l";
  for (auto& v : items) out += v;
  return out + "e";
}

inline Bytes id_of(uint8_t first, uint8_t fill = 0, uint8_t last = 0) {
  Bytes id(20, char(fill));
  id[0] = char(first);
  id[19] = char(last);
  return id;
}

inline qm_peer_address v4(const char* ip, uint16_t port) {
  qm_peer_address p{};
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  inet_pton(AF_INET, ip, &s.sin_addr);
  memcpy(p.addr, &s, sizeof s);
  p.addr_len = sizeof s;
  return p;
}

inline qm_peer_address v6(const char* ip, uint16_t port) {
  qm_peer_address p{};
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &s.sin6_addr);
  memcpy(p.addr, &s, sizeof s);
  p.addr_len = sizeof s;
  return p;
}

// "a.b.c.d:port" or "[v6]:port" of a socket address, for keys and messages.
inline std::string str(const qm_peer_address& p) {
  char ip[64] = "?";
  sa_family_t f;
  memcpy(&f, p.addr, sizeof f);
  if (f == AF_INET) {
    sockaddr_in s;
    memcpy(&s, p.addr, sizeof s);
    inet_ntop(AF_INET, &s.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(s.sin_port));
  }
  sockaddr_in6 s;
  memcpy(&s, p.addr, sizeof s);
  inet_ntop(AF_INET6, &s.sin6_addr, ip, sizeof ip);
  return qmtest::cat("[", ip, "]:", std::to_string(ntohs(s.sin6_port)));
}

// Compact peer info (address bytes then big-endian port) of a socket address.
inline Bytes compact(const qm_peer_address& p) {
  qm_dht_addr a;
  qmdht::from_peer(&p, &a);
  uint8_t out[18];
  size_t n = qmdht::enc_addr(a, out);
  return Bytes(reinterpret_cast<char*>(out), n);
}

struct Sent {
  std::string to;  // str() of the destination
  Bytes bytes;
  Value msg;
};

// Datagrams between nodes: node i is at 198.51.100.(i+1):6881 (or base + i). Every datagram
// goes through the queue; `lost` holds (from, to) pairs whose datagrams vanish.
class Net {
 public:
  struct Node {
    Net* net;
    int index;
    qm_peer_address addr;
    qm_dht* dht = nullptr;
    std::vector<std::pair<Bytes, std::string>> found;  // (target, peer address)
  };

  uint64_t now = kT0;
  std::vector<std::unique_ptr<Node>> nodes;
  std::set<std::pair<int, int>> lost;
  std::vector<Sent> outside;  // datagrams to addresses that are no node of the network
  std::function<bool(int from, int to, const Value& msg)> filter;  // false drops

  ~Net() {
    for (auto& n : nodes) qm_dht_destroy(n->dht);
  }

  int add(qm_peer_address addr, const Bytes& id = {}, uint8_t ipv4 = 1, uint8_t ipv6 = 0,
          uint8_t read_only = 0) {
    auto n = std::make_unique<Node>();
    n->net = this;
    n->index = int(nodes.size());
    n->addr = addr;
    qm_dht_config c{};
    c.read_only = read_only;
    c.ipv4 = ipv4;
    c.ipv6 = ipv6;
    c.node_id = id.empty() ? nullptr : reinterpret_cast<const uint8_t*>(id.data());
    c.send = &Net::on_send;
    c.peers = &Net::on_peers;
    c.user = n.get();
    n->dht = qm_dht_create(&c);
    by_addr_[str(addr)] = n->index;
    nodes.push_back(std::move(n));
    return int(nodes.size()) - 1;
  }

  int add_public(int host) {
    std::string ip = "198.51.100." + std::to_string(host % 250 + 1);
    return add(v4(ip.c_str(), uint16_t(6881 + host / 250)));
  }

  qm_dht* dht(int i) { return nodes[size_t(i)]->dht; }
  qm_dht_stats stats(int i) {
    qm_dht_stats s{};
    qm_dht_stats_get(dht(i), &s);
    return s;
  }

  // Delivers queued datagrams until none is left.
  void pump() {
    while (!queue_.empty()) {
      auto [from, to, bytes] = queue_.front();
      queue_.pop_front();
      if (lost.count({from, to})) continue;
      if (filter && !filter(from, to, decode(bytes))) continue;
      qm_dht_input(dht(to), &nodes[size_t(from)]->addr, reinterpret_cast<const uint8_t*>(bytes.data()),
                   bytes.size(), now);
      ++delivered;
    }
  }

  // Moves the clock in steps, ticking every node and delivering everything in between.
  void run(uint64_t duration, uint64_t step = 100 * kMs) {
    uint64_t end = now + duration;
    pump();
    while (now < end) {
      now += step;
      for (auto& n : nodes) qm_dht_tick(n->dht, now);
      pump();
    }
  }

  uint64_t delivered = 0;

 private:
  static void on_send(void* user, const qm_peer_address* to, const uint8_t* data, size_t len) {
    Node* n = static_cast<Node*>(user);
    Net* net = n->net;
    Bytes bytes(reinterpret_cast<const char*>(data), len);
    auto it = net->by_addr_.find(str(*to));
    if (it == net->by_addr_.end()) {
      net->outside.push_back({str(*to), bytes, decode(bytes)});
      return;
    }
    net->queue_.push_back({n->index, it->second, bytes});
  }
  static void on_peers(void* user, const uint8_t* target, const qm_peer_address* peers, size_t count) {
    Node* n = static_cast<Node*>(user);
    for (size_t i = 0; i < count; ++i)
      n->found.push_back({Bytes(reinterpret_cast<const char*>(target), 20), str(peers[i])});
  }

  struct Q {
    int from, to;
    Bytes bytes;
  };
  std::deque<Q> queue_;
  std::map<std::string, int> by_addr_;
};

// One node under test and a scripted outside world: the test sends messages from any address
// and answers the node's queries by hand.
class Single {
 public:
  explicit Single(uint8_t ipv4 = 1, uint8_t ipv6 = 0, uint8_t read_only = 0,
                  Bytes id = Bytes(20, '\0')) : id_(id) {
    qm_dht_config c{};
    c.read_only = read_only;
    c.ipv4 = ipv4;
    c.ipv6 = ipv6;
    c.node_id = reinterpret_cast<const uint8_t*>(id_.data());
    c.send = &Single::on_send;
    c.peers = &Single::on_peers;
    c.user = this;
    dht = qm_dht_create(&c);
  }
  ~Single() { qm_dht_destroy(dht); }
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  qm_dht* dht;
  uint64_t now = kT0;
  std::vector<Sent> sent;
  std::vector<std::vector<std::string>> peer_calls;

  qm_dht_stats stats() {
    qm_dht_stats s{};
    qm_dht_stats_get(dht, &s);
    return s;
  }
  const Bytes& id() const { return id_; }

  bool input(const qm_peer_address& from, const Bytes& bytes) {
    return qm_dht_input(dht, &from, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now);
  }
  void tick() { qm_dht_tick(dht, now); }
  void advance(uint64_t ns) {
    now += ns;
    tick();
  }

  // Sends a query; returns what the node sent back to `from` (None when nothing).
  Value ask(const qm_peer_address& from, const std::string& method, std::map<std::string, Bytes> a,
            const Bytes& tid = "aa", std::map<std::string, Bytes> top = {}) {
    top["a"] = D(a);
    top["q"] = S(method);
    top["t"] = S(tid);
    top["y"] = S("q");
    size_t before = sent.size();
    input(from, D(top));
    for (size_t i = before; i < sent.size(); ++i)
      if (sent[i].to == str(from) && sent[i].msg["t"].s == tid) return sent[i].msg;
    return {};
  }

  // The latest query the node sent to `to` of the given method ("" = any), or null.
  const Sent* query_to(const qm_peer_address& to, const std::string& method = "") const {
    for (size_t i = sent.size(); i-- > 0;) {
      const Sent& s = sent[i];
      if (s.to == str(to) && s.msg["y"].s == "q" && (method.empty() || s.msg["q"].s == method))
        return &s;
    }
    return nullptr;
  }
  size_t count_queries(const std::string& method, const std::string& to = "") const {
    size_t n = 0;
    for (const Sent& s : sent)
      if (s.msg["y"].s == "q" && s.msg["q"].s == method && (to.empty() || s.to == to)) ++n;
    return n;
  }

  // Answers the latest query sent to `from` with id and extra "r" keys; false when there is none.
  bool answer(const qm_peer_address& from, const Bytes& id, std::map<std::string, Bytes> r = {},
              const std::string& method = "") {
    const Sent* q = query_to(from, method);
    if (!q) return false;
    r["id"] = S(id);
    input(from, D({{"r", D(r)}, {"t", S(q->msg["t"].s)}, {"y", S("r")}}));
    return true;
  }

  // Sends a ping from our node (as its tick or a spare would).
  void ping(const qm_peer_address& to) {
    qm_dht_addr a;
    qmdht::from_peer(&to, &a);
    qmdht::query(dht, a, qmdht::kPing, -1, nullptr, nullptr, 0, 0, false);
  }

  // Makes a node known: it queries us, we ping it, it answers.
  void introduce(const qm_peer_address& from, const Bytes& id) {
    ask(from, "ping", {{"id", S(id)}}, "in");
    answer(from, id, {}, "ping");
  }

  qm_dht_bucket& bucket(int family, const Bytes& id) {
    return dht->tables[family][qm_dht_bucket_index(dht->id, reinterpret_cast<const uint8_t*>(id.data()))];
  }

 private:
  static void on_send(void* user, const qm_peer_address* to, const uint8_t* data, size_t len) {
    Single* s = static_cast<Single*>(user);
    Bytes bytes(reinterpret_cast<const char*>(data), len);
    s->sent.push_back({str(*to), bytes, decode(bytes)});
  }
  static void on_peers(void* user, const uint8_t*, const qm_peer_address* peers, size_t count) {
    Single* s = static_cast<Single*>(user);
    std::vector<std::string> call;
    for (size_t i = 0; i < count; ++i) call.push_back(str(peers[i]));
    s->peer_calls.push_back(call);
  }
  Bytes id_;
};

// Compact node infos ("nodes" / "nodes6") of (id, address) pairs.
inline Bytes nodes_of(const std::vector<std::pair<Bytes, qm_peer_address>>& list) {
  Bytes out;
  for (auto& [id, a] : list) out += id + compact(a);
  return out;
}

}  // namespace dhtt
