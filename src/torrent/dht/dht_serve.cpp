// DHT served queries: rate limits, announce tokens, the answers to the four KRPC queries and the
// store of peers announced to us.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "torrent/dht/dht_impl.h"

using namespace qmdht;

namespace {

// Credits are counted in units, and a query costs 1000. One source earns a unit per 50,000 ns,
// which makes a query every 50 ms, or 20 a second, with bursts of 40. All sources together get a
// query every 2 ms, or 500 a second, with bursts of 1000.
constexpr uint64_t kSourceMax = 40000, kSourceNsPerUnit = 50000;
constexpr uint64_t kGlobalMax = 1000000, kGlobalNsPerUnit = 2000;
constexpr uint64_t kCost = 1000;
// Ten seconds is more than either bucket needs to fill from empty (2 seconds each), so the cap
// withholds no usable credit and keeps the sum small.
constexpr uint64_t kRefillCap = 10 * kSecond;
constexpr uint64_t kPeerLife = 1800 * kSecond;
constexpr size_t kValuesMax = 50;

// Refills a credit bucket and spends one query from it; false when the credit is short.
bool spend(uint64_t* tokens, uint64_t* refilled_at, uint64_t now, uint64_t max, uint64_t ns_per_unit) {
  // A clock that has not advanced earns nothing; the unsigned difference would otherwise wrap to a
  // huge time.
  uint64_t elapsed = now > *refilled_at ? now - *refilled_at : 0;
  if (elapsed > kRefillCap) elapsed = kRefillCap;
  uint64_t credit = *tokens + elapsed / ns_per_unit;
  *tokens = credit < max ? credit : max;
  *refilled_at = now;
  if (credit < kCost) return false;
  *tokens -= kCost;
  return true;
}

// Charges a query to its source address first and then to the shared bucket, so a query refused at
// the source spends no global credit. The seeded hash picks one of 256 entries, and an entry
// tracks a single address at a time.
bool admit(qm_dht* d, const qm_dht_addr& from) {
  uint64_t h = 0x14650FB0739D0383ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 0x100000001B3ull;
    }
  };
  mix(d->hash_seed, sizeof d->hash_seed);
  mix(from.ip, from.is_v6 ? 16 : 4);
  mix(&from.is_v6, 1);
  qm_dht_limiter& l = d->limiters[h & 0xff];
  // All 16 bytes are compared for IPv4 too, which relies on the unused 12 being zero. The port is
  // left out, so all ports of one host share its credit.
  if (!l.used || l.addr.is_v6 != from.is_v6 || memcmp(l.addr.ip, from.ip, 16) != 0) {
    l.addr = from;
    l.addr.port = 0;
    l.used = 1;
    l.tokens = kSourceMax;
    l.refilled_at = d->now;
  }
  if (!spend(&l.tokens, &l.refilled_at, d->now, kSourceMax, kSourceNsPerUnit)) return false;
  return spend(&d->global_tokens, &d->global_refilled_at, d->now, kGlobalMax, kGlobalNsPerUnit);
}

bool same(const uint8_t* s, size_t len, const char* text) {
  return len == strlen(text) && memcmp(s, text, len) == 0;
}

// Families the querier wants (bit 0 IPv4, bit 1 IPv6): its "want" list, else its own family.
int wanted(const uint8_t* m, size_t n, size_t a, const qm_dht_addr& from) {
  int mask = 0;
  size_t w = bget(m, n, a, "want");
  if (w && m[w] == 'l') {
    size_t p = w + 1;
    while (p < n && m[p] != 'e') {
      size_t end = bskip(m, n, p);
      if (!end) break;
      const uint8_t* s;
      size_t len;
      if (bgets(m, n, p, &s, &len)) {
        if (same(s, len, "n4")) mask |= 1;
        if (same(s, len, "n6")) mask |= 2;
      }
      p = end;
    }
  }
  // A list that names neither "n4" nor "n6" leaves the mask at 0 and gets the same default as no
  // list.
  return mask ? mask : (from.is_v6 ? 2 : 1);
}

// Expects the writer to be inside the "r" dictionary, which the first "e" closes. The keys then
// follow as "t" and "y" because bencoded dictionaries are sorted. A reply that overflowed the
// buffer is neither sent nor counted.
void close_reply(qm_dht* d, const qm_dht_addr& to, qm_dht_writer* w, const uint8_t* tid,
                 size_t tid_len) {
  wraw(w, "e", 1);
  wkey(w, "t");
  wstr(w, tid, tid_len);
  wkey(w, "y");
  wkey(w, "r");
  wraw(w, "e", 1);
  if (w->overflow) return;
  emit(d, to, *w);
  ++d->replies;
}

void touch_querier(qm_dht* d, const qm_dht_addr& from, const uint8_t* id) {
  // This check must come first, because bucket_for returns null for our own id.
  if (memcmp(id, d->id, 20) == 0) return;
  qm_dht_bucket* b = bucket_for(d, from.is_v6, id);
  if (qm_dht_node* e = find_id(b, id)) {
    // A known id seen at another address neither refreshes nor replaces the entry, so a query
    // cannot move a node that is already listed.
    if (caeq(e->addr, from) && e->fails <= 1) e->last_seen = d->now;
    return;
  }
  learn(d, id, from);
}

}  // namespace

namespace qmdht {

void handle_query(qm_dht* d, const qm_dht_addr& from, const uint8_t* m, size_t n,
                  const uint8_t* tid, size_t tid_len) {
  // The order matters: a read-only node and a zero source port are turned away before admit spends
  // any credit.
  if (d->config.read_only || from.port == 0 || !admit(d, from)) {
    ++d->dropped;
    return;
  }
  size_t a = bget(m, n, 0, "a");
  const uint8_t *q, *id;
  size_t qlen;
  if (a == 0 || m[a] != 'd' || !bgets(m, n, bget(m, n, 0, "q"), &q, &qlen) ||
      !bgetid(m, n, bget(m, n, a, "id"), &id)) {
    send_error(d, from, tid, tid_len, 203, "protocol error");
    return;
  }
  int64_t ro = 0;
  bint(m, n, bget(m, n, 0, "ro"), &ro);
  // A sender that marks itself with "ro" set to 1 is not offered to the routing table. A missing
  // or malformed value leaves 0 and counts as an ordinary node.
  if (ro != 1) touch_querier(d, from, id);
  int mask = wanted(m, n, a, from);

  // Every successful reply begins with the same "r" dictionary and our id, so it is started here;
  // the error paths simply leave this buffer unsent.
  uint8_t buf[1500];
  qm_dht_writer w{buf, 0, sizeof buf, 0};
  wraw(&w, "d", 1);
  wkey(&w, "r");
  wraw(&w, "d", 1);
  wkey(&w, "id");
  wstr(&w, d->id, 20);

  if (same(q, qlen, "ping")) {
    close_reply(d, from, &w, tid, tid_len);
    return;
  }
  bool find = same(q, qlen, "find_node"), get = same(q, qlen, "get_peers");
  if (find || get) {
    int in_use = (d->config.ipv4 ? 1 : 0) | (d->config.ipv6 ? 2 : 0);
    // The mask can become 0, for example when only "n6" is wanted and IPv6 is off; the reply then
    // carries neither nodes nor peers.
    mask &= in_use;
    const uint8_t* target;
    if (!bgetid(m, n, bget(m, n, a, find ? "target" : "info_hash"), &target)) {
      send_error(d, from, tid, tid_len, 203, find ? "bad target" : "bad info_hash");
      return;
    }
    const qm_dht_stored_peer* peers[kValuesMax];
    // The results point into the store, so they must be written out before anything changes it.
    size_t count = get ? store_get(d, target, mask, peers) : 0;
    if (count == 0) {
      if (mask & 1) put_nodes(d, &w, 0, target);
      if (mask & 2) put_nodes(d, &w, 1, target);
    }
    if (get) {
      uint8_t token[8];
      // Without a token the querier could not announce later, so no reply is sent at all.
      if (!mktoken(d, 0, from, token)) {
        ++d->dropped;
        return;
      }
      wkey(&w, "token");
      wstr(&w, token, sizeof token);
      if (count) {
        wkey(&w, "values");
        wraw(&w, "l", 1);
        for (size_t i = 0; i < count; ++i) {
          uint8_t c[18];
          wstr(&w, c, enc_addr(peers[i]->addr, c));
        }
        wraw(&w, "e", 1);
      }
    }
    close_reply(d, from, &w, tid, tid_len);
    return;
  }
  if (same(q, qlen, "announce_peer")) {
    // The port starts at 0, so a missing or malformed one fails the range check below.
    int64_t implied = 0, port = 0;
    bint(m, n, bget(m, n, a, "implied_port"), &implied);
    bint(m, n, bget(m, n, a, "port"), &port);
    const uint8_t *info_hash, *token;
    size_t token_len;
    if (!bgetid(m, n, bget(m, n, a, "info_hash"), &info_hash) ||
        !bgets(m, n, bget(m, n, a, "token"), &token, &token_len) ||
        !token_ok(d, from, token, token_len)) {
      send_error(d, from, tid, tid_len, 203, "bad token");
      return;
    }
    // The stored IP is always the datagram's source; the message can change only the port, and not
    // even that when `implied_port` is 1.
    qm_dht_addr peer = from;
    if (implied != 1) {
      if (port < 1 || port > 65535) {
        send_error(d, from, tid, tid_len, 203, "bad port");
        return;
      }
      peer.port = uint16_t(port);
    }
    store_add(d, info_hash, peer);
    close_reply(d, from, &w, tid, tid_len);
    return;
  }
  send_error(d, from, tid, tid_len, 204, "method unknown");
}

// The token is the first 8 bytes of SHA-1 over the 16-byte secret and the IP, so nothing has to be
// remembered per querier. The port is not hashed, so a token stays valid if the same host sends
// from another port.
bool mktoken(const qm_dht* d, int secret, const qm_dht_addr& a, uint8_t* token) {
  uint8_t input[32];
  size_t iplen = a.is_v6 ? 16 : 4;
  memcpy(input, d->secret[secret], 16);
  memcpy(input + 16, a.ip, iplen);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  bool ok = EVP_Digest(input, 16 + iplen, md, &mdlen, EVP_sha1(), nullptr) == 1 && mdlen >= 8;
  if (ok) memcpy(token, md, 8);
  OPENSSL_cleanse(input, sizeof input);
  OPENSSL_cleanse(md, sizeof md);
  return ok;
}

bool token_ok(const qm_dht* d, const qm_dht_addr& a, const uint8_t* token, size_t len) {
  if (len != 8) return false;
  uint8_t expect[8];
  bool ok = false;
  // Secret 1 is the previous one, so a token outlives one rotation and expires with the second.
  for (int s = 0; s < 2 && !ok; ++s)
    ok = mktoken(d, s, a, expect) && CRYPTO_memcmp(expect, token, 8) == 0;
  OPENSSL_cleanse(expect, sizeof expect);
  return ok;
}

void rotate_secret(qm_dht* d) {
  memcpy(d->secret[1], d->secret[0], 16);
  uint8_t fresh[16];
  // If no random bytes can be drawn, the current secret stays in use and tokens already given out
  // keep working.
  if (draw(fresh, sizeof fresh)) memcpy(d->secret[0], fresh, 16);
  OPENSSL_cleanse(fresh, sizeof fresh);
  d->secret_rotated_at = d->now ? d->now : 1;
}

// Refreshes a peer already listed, appends a new one, or replaces the peer seen longest ago once
// the hash has 100. An unknown hash takes a free slot, or else the slot updated longest ago, whose
// peers are discarded and whose array is reused.
void store_add(qm_dht* d, const uint8_t* info_hash, const qm_dht_addr& peer) {
  for (qm_dht_store_slot& s : d->store) {
    if (s.count == 0 || memcmp(s.info_hash, info_hash, 20) != 0) continue;
    s.updated_at = d->now;
    for (int i = 0; i < s.count; ++i) {
      if (caeq(s.peers[i].addr, peer)) {
        s.peers[i].seen_at = d->now;
        return;
      }
    }
    if (s.count < kStorePeers) {
      s.peers[s.count++] = {peer, d->now};
      return;
    }
    int oldest = 0;
    for (int i = 1; i < s.count; ++i)
      if (s.peers[i].seen_at < s.peers[oldest].seen_at) oldest = i;
    s.peers[oldest] = {peer, d->now};
    return;
  }
  qm_dht_store_slot* slot = nullptr;
  for (qm_dht_store_slot& s : d->store) {
    if (s.count == 0) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    slot = &d->store[0];
    for (qm_dht_store_slot& s : d->store)
      if (s.updated_at < slot->updated_at) slot = &s;
  }
  if (!slot->peers) {
    slot->peers = static_cast<qm_dht_stored_peer*>(calloc(kStorePeers, sizeof(qm_dht_stored_peer)));
    // The slot's count is still 0 here, so a failed allocation leaves it free.
    if (!slot->peers) return;
  }
  memcpy(slot->info_hash, info_hash, 20);
  slot->updated_at = d->now;
  slot->peers[0] = {peer, d->now};
  slot->count = 1;
}

// Returns at most 50 pointers into the store, limited to the families in `mask`. Peers of 30
// minutes or older are skipped, though they stay stored until store_sweep removes them.
size_t store_get(qm_dht* d, const uint8_t* info_hash, int mask, const qm_dht_stored_peer** out) {
  for (const qm_dht_store_slot& s : d->store) {
    if (s.count == 0 || memcmp(s.info_hash, info_hash, 20) != 0) continue;
    size_t k = 0;
    for (int i = 0; i < s.count && k < kValuesMax; ++i) {
      const qm_dht_stored_peer& p = s.peers[i];
      bool fresh = (d->now > p.seen_at ? d->now - p.seen_at : 0) < kPeerLife;
      if ((mask & (p.addr.is_v6 ? 2 : 1)) && fresh) out[k++] = &p;
    }
    return k;
  }
  return 0;
}

void store_sweep(qm_dht* d) {
  for (qm_dht_store_slot& s : d->store) {
    int kept = 0;
    for (int i = 0; i < s.count; ++i) {
      uint64_t age = d->now > s.peers[i].seen_at ? d->now - s.peers[i].seen_at : 0;
      // Survivors are packed towards the front; `kept` never exceeds `i`, so no entry is
      // overwritten before it has been read.
      if (age < kPeerLife) s.peers[kept++] = s.peers[i];
    }
    s.count = uint16_t(kept);
    // An emptied slot gives its array back, and store_add allocates a new one when it next takes
    // the slot.
    if (kept == 0) {
      free(s.peers);
      s.peers = nullptr;
    }
  }
}

}  // namespace qmdht
