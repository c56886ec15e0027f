// Internal records and functions shared by the DHT's core, served queries and lookups. Only the
// dht*.cpp files and white-box tests include this.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "torrent/dht/dht.h"

struct qm_dht_addr {
  uint8_t ip[16];  // IPv4 in the first 4 bytes, the rest zero
  uint16_t port;   // host order
  uint8_t is_v6;
};

struct qm_dht_node {
  uint8_t id[20];
  qm_dht_addr addr;
  uint64_t last_seen;
  uint64_t last_pinged;  // 0 = never
  uint8_t fails;         // consecutive unanswered queries, saturating
};

struct qm_dht_bucket {
  qm_dht_node nodes[8];
  qm_dht_node spares[8];  // oldest first
  uint8_t count;
  uint8_t spare_count;
  uint64_t changed_at;
};

struct qm_dht_txn {
  uint32_t tid;  // wire order
  qm_dht_addr addr;
  uint8_t kind;
  uint8_t active;
  int16_t lookup;
  uint32_t generation;
  uint64_t sent_at;
};

struct qm_dht_candidate {
  uint8_t id[20];
  qm_dht_addr addr;
  uint8_t state;
  uint8_t tries;
  uint8_t token_len;
  uint8_t token[32];
};

struct qm_dht_lookup {
  uint8_t active;
  uint8_t done;
  uint8_t internal;
  uint8_t implied_port;
  uint8_t v4_done;
  uint8_t v6_done;
  uint8_t target[20];
  uint16_t port;
  uint64_t started_at;
  uint64_t finished_at;
  uint32_t generation;
  uint8_t cand_count[2];
  qm_dht_candidate cands[2][64];
};

struct qm_dht_limiter {
  qm_dht_addr addr;  // port 0
  uint8_t used;
  uint64_t tokens;
  uint64_t refilled_at;
};

struct qm_dht_stored_peer {
  qm_dht_addr addr;
  uint64_t seen_at;
};

struct qm_dht_store_slot {
  uint8_t info_hash[20];
  uint64_t updated_at;
  uint16_t count;  // 0 = free
  qm_dht_stored_peer* peers;  // 100 entries, owned
};

struct qm_dht {
  qm_dht_config config;
  uint8_t id[20];
  qm_dht_bucket tables[2][160];
  qm_dht_txn txns[256];
  qm_dht_lookup lookups[12];
  qm_dht_store_slot store[256];
  qm_dht_limiter limiters[256];
  uint64_t global_tokens, global_refilled_at;
  uint64_t secret_rotated_at;
  uint64_t store_swept_at;
  uint64_t now;
  uint8_t secret[2][16];
  uint8_t hash_seed[8];
  uint32_t generation;
  uint32_t lookups_done;
  uint64_t queries_sent, responses, errors, timeouts, replies, dropped, peers_found;
};

struct qm_dht_writer {
  uint8_t* data;
  size_t length;
  size_t capacity;
  uint8_t overflow;
};

namespace qmdht {

enum : uint8_t { kPing = 0, kFindNode = 1, kGetPeers = 2, kAnnounce = 3, kBootstrap = 4 };
enum : uint8_t { cNew = 0, cQueried = 1, cAnswered = 2, cFailed = 3 };

constexpr uint64_t kSecond = 1000000000ull;
constexpr size_t kMaxDatagram = qm_dht_max_datagram;
constexpr int kInternalFirst = 8;
constexpr size_t kStorePeers = 100;

// Reading received messages in place (positions are byte offsets; 0 = absent or invalid).
size_t bskip(const uint8_t* m, size_t n, size_t pos);
size_t bget(const uint8_t* m, size_t n, size_t dict, const char* key);
bool bgets(const uint8_t* m, size_t n, size_t pos, const uint8_t** s, size_t* len);
bool bgetid(const uint8_t* m, size_t n, size_t pos, const uint8_t** id);
void bint(const uint8_t* m, size_t n, size_t pos, int64_t* out);

// Writing messages; a write that does not fit sets `overflow` and nothing more is written.
void wraw(qm_dht_writer* w, const void* p, size_t len);
void wstr(qm_dht_writer* w, const void* p, size_t len);
void wkey(qm_dht_writer* w, const char* key);
void wint(qm_dht_writer* w, int64_t v);

// Core helpers.
bool usable_addr(const qm_dht_addr& a);  // whatever families are in use
bool usable(const qm_dht* d, const qm_dht_addr& a);  // and of a family in use
bool caeq(const qm_dht_addr& a, const qm_dht_addr& b);
bool from_peer(const qm_peer_address* p, qm_dht_addr* out);
qm_peer_address to_peer(const qm_dht_addr& a);
bool is_local(const qm_dht_addr& a);
size_t enc_addr(const qm_dht_addr& a, uint8_t* out);
bool pending_to(const qm_dht* d, const qm_dht_addr& a);
qm_dht_node* find_id(qm_dht_bucket* b, const uint8_t* id);
qm_dht_bucket* bucket_for(qm_dht* d, int family, const uint8_t* id);  // null for our own id
bool query(qm_dht* d, const qm_dht_addr& to, uint8_t kind, int lookup, const uint8_t* target,
           const uint8_t* token, size_t token_len, uint16_t port, bool implied_port);
void emit(qm_dht* d, const qm_dht_addr& to, const qm_dht_writer& w);
void send_error(qm_dht* d, const qm_dht_addr& to, const uint8_t* tid, size_t tid_len, int code,
                const char* message);
void learn(qm_dht* d, const uint8_t* id, const qm_dht_addr& a);
size_t closest(qm_dht* d, int family, const uint8_t* target, const qm_dht_node** out, size_t n);
void put_nodes(qm_dht* d, qm_dht_writer* w, int family, const uint8_t* target);
bool draw(void* out, size_t len);  // cryptographically strong random bytes

// Served queries.
void handle_query(qm_dht* d, const qm_dht_addr& from, const uint8_t* m, size_t n,
                  const uint8_t* tid, size_t tid_len);
bool mktoken(const qm_dht* d, int secret, const qm_dht_addr& a, uint8_t* token);
bool token_ok(const qm_dht* d, const qm_dht_addr& a, const uint8_t* token, size_t len);
void store_add(qm_dht* d, const uint8_t* info_hash, const qm_dht_addr& peer);
size_t store_get(qm_dht* d, const uint8_t* info_hash, int mask, const qm_dht_stored_peer** out);
void rotate_secret(qm_dht* d);
void store_sweep(qm_dht* d);

// Lookups.
void start(qm_dht* d, int slot, const uint8_t* target, uint16_t port, uint8_t implied_port,
           uint8_t internal);
void step(qm_dht* d, int slot);
void finish(qm_dht* d, int slot);
int internal_slot(qm_dht* d, const uint8_t* target, bool* running);
void cand_add(qm_dht* d, qm_dht_lookup* l, const uint8_t* id, const qm_dht_addr& a);
qm_dht_candidate* cand_find(qm_dht_lookup* l, const qm_dht_addr& a, uint8_t state);
void report(qm_dht* d, const uint8_t* target, const uint8_t* m, size_t n, size_t values);
bool lookup_live(const qm_dht* d, int slot, uint32_t generation);
// The lookup part of an answer (after the routing table was updated).
void lookup_answer(qm_dht* d, const qm_dht_addr& from, const uint8_t* m, size_t n, size_t r,
                   const uint8_t* id, uint8_t kind, int slot, qm_dht_candidate* cand);

}  // namespace qmdht
