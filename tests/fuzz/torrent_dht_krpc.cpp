#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "torrent/dht/dht.h"

// One node receives the input as a datagram from a known node, once before and once after it
// starts a lookup. The bytes "TTTT" in the input are replaced by the transaction id of the node's
// latest query to that sender (a ping first, then the lookup's get_peers), so answers reach the
// answer and lookup paths too, and the peers a lookup hands back are parsed.
namespace {

struct Out {
  uint8_t tid[4];
  bool have = false;
};

qm_peer_address sender() {
  qm_peer_address p{};
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(6881);
  s.sin_addr.s_addr = htonl(0xC6336401);  // 198.51.100.1
  memcpy(p.addr, &s, sizeof s);
  p.addr_len = sizeof s;
  return p;
}

void on_send(void* user, const qm_peer_address*, const uint8_t* data, size_t len) {
  Out* o = static_cast<Out*>(user);
  std::string m(reinterpret_cast<const char*>(data), len);
  size_t t = m.find("1:t4:");
  if (t != std::string::npos && t + 9 <= len) {
    memcpy(o->tid, data + t + 5, 4);
    o->have = true;
  }
}

void on_peers(void*, const uint8_t*, const qm_peer_address*, size_t count) {
  if (count == 0 || count > 32) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Out out;
  uint8_t id[20] = {0x80};
  qm_dht_config c{};
  c.ipv4 = 1;
  c.ipv6 = 1;
  c.node_id = id;
  c.send = on_send;
  c.peers = on_peers;
  c.user = &out;
  qm_dht* d = qm_dht_create(&c);
  if (!d) return 0;
  uint64_t now = 1000000000000ull;
  qm_peer_address from = sender();
  qm_dht_add_node(d, &from, now);
  auto answer = [&](uint64_t at) {
    std::string m(reinterpret_cast<const char*>(data), size);
    for (size_t p = m.find("TTTT"); out.have && p != std::string::npos; p = m.find("TTTT", p + 4))
      memcpy(&m[p], out.tid, 4);
    qm_dht_input(d, &from, reinterpret_cast<const uint8_t*>(m.data()), m.size(), at);
  };
  answer(now);
  uint8_t hash[20] = {0x81};
  qm_dht_search(d, hash, 7000, 0, now);
  answer(now + 1);
  qm_dht_tick(d, now + 3000000000ull);
  uint8_t saved[4096];
  size_t n = qm_dht_save_nodes(d, saved, sizeof saved);
  qm_dht_load_nodes(d, saved, n, now + 4000000000ull);
  qm_dht_load_nodes(d, data, size, now + 4000000000ull);
  qm_dht_destroy(d);
  return 0;
}
