// DHT node core: creation, routing tables, outstanding queries, input dispatch, timers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "torrent/dht/dht_impl.h"

using namespace qmdht;

namespace {

// Indexed by query kind in query(), which rejects kinds above kBootstrap before using it. The last
// entry repeats find_node because a bootstrap query is a find_node on the wire; the separate kind
// only lets the answer be handled differently.
const char* const kMethods[5] = {"ping", "find_node", "get_peers", "announce_peer", "find_node"};

constexpr uint64_t kGoodFor = 900 * kSecond;
constexpr uint64_t kQueryTimeout = 2 * kSecond;

// Clamps to 0 when t is not in the past; a plain unsigned subtraction would wrap to a huge age and
// expire things at once.
uint64_t age(uint64_t now, uint64_t t) { return now > t ? now - t : 0; }

bool family_on(const qm_dht* d, int family) {
  return family ? d->config.ipv6 != 0 : d->config.ipv4 != 0;
}

// One missed reply is tolerated. An entry stops being good at its second failure in a row or after
// 900 seconds of silence.
bool good(const qm_dht_node& e, uint64_t now) {
  return e.fails <= 1 && age(now, e.last_seen) < kGoodFor;
}

qm_dht_node fresh(const uint8_t* id, const qm_dht_addr& a, uint64_t now) {
  qm_dht_node e{};
  memcpy(e.id, id, 20);
  e.addr = a;
  e.last_seen = now;
  return e;
}

// Closes the gap so nodes[0..count) stays contiguous and in order, then clears the vacated slot.
// With count 8 and i 2, five entries move down. Loops over the bucket must stop or restart their
// index after this call.
void remove_entry(qm_dht_bucket* b, int i) {
  memmove(&b->nodes[i], &b->nodes[i + 1], size_t(b->count - i - 1) * sizeof(qm_dht_node));
  --b->count;
  b->nodes[b->count] = qm_dht_node{};
}

// A routing table entry whose query expired.
void charge(qm_dht* d, qm_dht_bucket* b, int i) {
  qm_dht_node& e = b->nodes[i];
  // Saturates at 255 so the counter can't wrap to 0 and make a dead node look healthy.
  if (e.fails != 255) ++e.fails;
  // With a spare at hand, two failures are enough to lose the place, and the most recently added
  // spare takes it. With no spares the entry stays through failures 2 to 4 and is removed at the
  // fifth, so a short outage doesn't empty the table.
  bool replace = e.fails >= 2 && b->spare_count > 0;
  if (replace) {
    e = b->spares[--b->spare_count];
    b->spares[b->spare_count] = qm_dht_node{};
    b->changed_at = d->now;
  } else if (e.fails == 5 || e.fails == 255) {
    remove_entry(b, i);
  }
}

// Frees queries left unanswered for two seconds, then passes the failure on to the routing entry
// and to the lookup that sent the query.
void expire(qm_dht* d) {
  for (qm_dht_txn& t : d->txns) {
    if (!t.active || age(d->now, t.sent_at) < kQueryTimeout) continue;
    t.active = 0;
    ++d->timeouts;
    bool charged = false;
    for (int i = 0; i < 160 && !charged; ++i) {
      qm_dht_bucket* b = &d->tables[t.addr.is_v6][i];
      for (int j = 0; j < b->count; ++j) {
        // A transaction records the address but not the node id, so the bucket is unknown and the
        // whole family table is searched. The search ends at the first match, which also matters
        // because charge() may shift the entries being walked.
        if (caeq(b->nodes[j].addr, t.addr)) {
          charge(d, b, j);
          charged = true;
          break;
        }
      }
    }
    // The generation tells whether the slot still holds the lookup that sent this query; a reused
    // slot must not have its candidates touched.
    if (t.lookup >= 0 && lookup_live(d, t.lookup, t.generation)) {
      qm_dht_candidate* c = cand_find(&d->lookups[t.lookup], t.addr, cQueried);
      // With fewer than two tries the candidate returns to cNew, which makes it eligible again;
      // otherwise it is given up.
      if (c) c->state = c->tries < 2 ? cNew : cFailed;
    }
  }
}

// A target inside bucket i of our table: shares exactly i leading bits with our id.
void refresh_target(const uint8_t* ours, int i, uint8_t* t) {
  int byte = i / 8, bit = i % 8;
  memcpy(t, ours, size_t(byte));
  uint8_t high = uint8_t(0xff00 >> bit);
  uint8_t flip = uint8_t(0x80 >> bit);
  t[byte] = uint8_t((ours[byte] & high) | (~ours[byte] & flip) | (t[byte] & (flip - 1)));
}

// Keeps the table alive with bounded traffic: at most four pings and one bucket refresh per call,
// both limits shared by the two families.
void maintain(qm_dht* d) {
  int pings = 0;
  bool refreshed = false;
  for (int fam = 0; fam < 2; ++fam) {
    if (!family_on(d, fam)) continue;
    for (int i = 0; i < 160; ++i) {
      qm_dht_bucket* b = &d->tables[fam][i];
      if (b->count == 0) continue;
      for (int j = 0; j < b->count && pings < 4; ++j) {
        qm_dht_node& e = b->nodes[j];
        // Entries that are still good are left alone, and the others are pinged at most once in 60
        // seconds.
        if (good(e, d->now) || age(d->now, e.last_pinged) <= 59999999999ull) continue;
        if (pending_to(d, e.addr)) continue;
        // Set before sending, so an entry whose query could not be sent also waits its turn
        // instead of being retried on the next tick.
        e.last_pinged = d->now;
        if (query(d, e.addr, kPing, -1, nullptr, nullptr, 0, 0, false)) ++pings;
      }
      if (!refreshed && age(d->now, b->changed_at) > 899999999999ull) {
        uint8_t t[20];
        if (!draw(t, sizeof t)) continue;
        refresh_target(d->id, i, t);
        bool running = false;
        int slot = internal_slot(d, t, &running);
        // Stamped even when no slot was free or the lookup was already running, which puts off the
        // next attempt for this bucket by another 900 seconds.
        b->changed_at = d->now;
        if (slot >= 0 && !running) {
          start(d, slot, t, 0, 0, 1);
          refreshed = true;
        }
      }
    }
  }
}

// Routing table update for a node that answered (id known to be 20 bytes).
void table_update(qm_dht* d, const qm_dht_addr& from, const uint8_t* id) {
  // Our own id has to be turned away here: bucket_for() returns null for it and the result is used
  // unchecked below.
  if (!usable(d, from) || memcmp(id, d->id, 20) == 0) return;
  qm_dht_bucket* b = bucket_for(d, from.is_v6, id);
  uint64_t now = d->now;
  if (qm_dht_node* e = find_id(b, id)) {
    if (caeq(e->addr, from)) {
      e->last_seen = now;
      e->fails = 0;
      b->changed_at = now;
    } else if (!good(*e, now)) {
      e->addr = from;
      e->last_seen = now;
      e->fails = 0;
      b->changed_at = now;
    }
    return;
  }
  for (int j = 0; j < b->count; ++j) {
    if (caeq(b->nodes[j].addr, from)) {  // the node at that address has a new id
      b->nodes[j] = fresh(id, from, now);
      b->changed_at = now;
      return;
    }
  }
  if (b->count < 8) {
    b->nodes[b->count++] = fresh(id, from, now);
    b->changed_at = now;
    return;
  }
  // The bucket is full from here on. A node with two or more failures gives up its place directly,
  // without going through the spares.
  for (int j = 0; j < 8; ++j) {
    if (b->nodes[j].fails > 1) {
      b->nodes[j] = fresh(id, from, now);
      b->changed_at = now;
      return;
    }
  }
  // Drops an older spare with the same id or address, so one node can't fill several spare places
  // and the new copy goes in as the most recent.
  for (int j = 0; j < b->spare_count; ++j) {
    if (memcmp(b->spares[j].id, id, 20) == 0 || caeq(b->spares[j].addr, from)) {
      memmove(&b->spares[j], &b->spares[j + 1], size_t(b->spare_count - j - 1) * sizeof(qm_dht_node));
      --b->spare_count;
      break;
    }
  }
  // Spares are ordered from oldest to newest; when all eight places are taken the oldest is
  // discarded.
  if (b->spare_count == 8) {
    memmove(&b->spares[0], &b->spares[1], 7 * sizeof(qm_dht_node));
    --b->spare_count;
  }
  b->spares[b->spare_count++] = fresh(id, from, now);
  // Now that a spare is waiting, one silent entry is probed, unless it was pinged less than 10
  // seconds ago. If it keeps failing, charge() swaps the spare in; if it answers, it keeps its
  // place.
  for (int j = 0; j < 8; ++j) {
    qm_dht_node& e = b->nodes[j];
    bool questionable = e.fails > 1 || age(now, e.last_seen) >= kGoodFor;
    if (questionable && age(now, e.last_pinged) > 9999999999ull) {
      e.last_pinged = now;
      query(d, e.addr, kPing, -1, nullptr, nullptr, 0, 0, false);
      break;
    }
  }
}

void handle_response(qm_dht* d, const qm_dht_addr& from, const uint8_t* m, size_t n,
                     const uint8_t* tid, size_t tid_len, bool is_error) {
  // Our own queries carry four-byte transaction ids, so any other length can't be an answer to one
  // of them.
  if (tid_len != 4) {
    ++d->dropped;
    return;
  }
  uint32_t t;
  memcpy(&t, tid, 4);
  qm_dht_txn* x = nullptr;
  for (qm_dht_txn& e : d->txns) {
    if (e.active && e.tid == t) {
      x = &e;
      break;
    }
  }
  // The answer must come from the address that was asked. On a mismatch the transaction stays
  // active, so the real answer can still arrive.
  if (!x || !caeq(x->addr, from)) {
    ++d->dropped;
    return;
  }
  uint8_t kind = x->kind;
  int slot = x->lookup;
  // Released before the body is checked: a malformed answer or an error also ends the query, and a
  // second copy of the datagram will be counted as dropped.
  x->active = 0;
  // An answer for a lookup that has since ended or been replaced still updates the routing table,
  // but is credited to no lookup.
  if (slot >= 0 && !lookup_live(d, slot, x->generation)) slot = -1;
  qm_dht_candidate* cand = slot >= 0 ? cand_find(&d->lookups[slot], from, cQueried) : nullptr;

  size_t r = is_error ? 0 : bget(m, n, 0, "r");
  const uint8_t* id = nullptr;
  if (is_error || r == 0 || m[r] != 'd' || !bgetid(m, n, bget(m, n, r, "id"), &id)) {
    if (is_error)
      ++d->errors;
    else
      ++d->dropped;
    if (cand) cand->state = cFailed;
    // Lets the lookup move on to another candidate now rather than at the next tick.
    if (slot >= 0) step(d, slot);
    return;
  }
  ++d->responses;
  table_update(d, from, id);
  lookup_answer(d, from, m, n, r, id, kind, slot, cand);
}

}  // namespace

namespace qmdht {

// RAND_bytes returns 1 only on success. On false the buffer must not be used, so callers give up
// the operation.
bool draw(void* out, size_t len) { return RAND_bytes(static_cast<unsigned char*>(out), int(len)) == 1; }

// For IPv4 the first octet must be 1 to 223, which leaves out 0.x.x.x, multicast and the reserved
// range above it. For IPv6, multicast is refused, and of the addresses whose first 12 bytes are
// zero only ::1 passes.
bool usable_addr(const qm_dht_addr& a) {
  if (a.port == 0) return false;
  if (!a.is_v6) return a.ip[0] >= 1 && a.ip[0] <= 223;
  if (a.ip[0] == 0xff) return false;
  static const uint8_t zero[12] = {};
  if (memcmp(a.ip, zero, 12) == 0)
    return a.ip[12] == 0 && a.ip[13] == 0 && a.ip[14] == 0 && a.ip[15] == 1;
  return true;
}

bool usable(const qm_dht* d, const qm_dht_addr& a) { return family_on(d, a.is_v6) && usable_addr(a); }

// Compares all 16 bytes for IPv4 as well, so the 12 unused bytes must be zero. Code that builds a
// qm_dht_addr has to clear it first, as from_peer() does.
bool caeq(const qm_dht_addr& a, const qm_dht_addr& b) {
  return a.is_v6 == b.is_v6 && a.port == b.port && memcmp(a.ip, b.ip, 16) == 0;
}

// Copies through memcpy because p->addr is raw storage that may not be aligned for a sockaddr. The
// length is checked against the structure of each family before it is read.
bool from_peer(const qm_peer_address* p, qm_dht_addr* out) {
  if (!p || p->addr_len < sizeof(sa_family_t)) return false;
  sa_family_t f;
  memcpy(&f, p->addr, sizeof f);
  *out = qm_dht_addr{};
  if (f == AF_INET && p->addr_len >= sizeof(sockaddr_in)) {
    sockaddr_in s;
    memcpy(&s, p->addr, sizeof s);
    memcpy(out->ip, &s.sin_addr, 4);
    out->port = ntohs(s.sin_port);
    return true;
  }
  if (f == AF_INET6 && p->addr_len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 s;
    memcpy(&s, p->addr, sizeof s);
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 sender seen through a dual-stack IPv6 socket arrives as ::ffff:a.b.c.d. Storing it
    // as plain IPv4 makes it equal to the same node learned elsewhere and puts it in the IPv4
    // table.
    if (memcmp(s.sin6_addr.s6_addr, mapped, 12) == 0) {
      memcpy(out->ip, s.sin6_addr.s6_addr + 12, 4);
    } else {
      memcpy(out->ip, s.sin6_addr.s6_addr, 16);
      out->is_v6 = 1;
    }
    out->port = ntohs(s.sin6_port);
    return true;
  }
  return false;
}

qm_peer_address to_peer(const qm_dht_addr& a) {
  qm_peer_address p{};
  if (a.is_v6) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(a.port);
    memcpy(s.sin6_addr.s6_addr, a.ip, 16);
    memcpy(p.addr, &s, sizeof s);
    p.addr_len = sizeof s;
  } else {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    memcpy(&s.sin_addr, a.ip, 4);
    memcpy(p.addr, &s, sizeof s);
    p.addr_len = sizeof s;
  }
  return p;
}

bool is_local(const qm_dht_addr& a) {
  qm_peer_address p = to_peer(a);
  return qm_peer_address_is_local(&p);
}

// Writes the compact form, address then big-endian port, and returns 6 or 18 bytes; the caller
// provides the room. Port 6881 becomes 0x1a 0xe1.
size_t enc_addr(const qm_dht_addr& a, uint8_t* out) {
  size_t n = a.is_v6 ? 16 : 4;
  memcpy(out, a.ip, n);
  out[n] = uint8_t(a.port >> 8);
  out[n + 1] = uint8_t(a.port);
  return n + 2;
}

bool pending_to(const qm_dht* d, const qm_dht_addr& a) {
  for (const qm_dht_txn& t : d->txns)
    if (t.active && caeq(t.addr, a)) return true;
  return false;
}

qm_dht_node* find_id(qm_dht_bucket* b, const uint8_t* id) {
  for (int j = 0; j < b->count; ++j)
    if (memcmp(b->nodes[j].id, id, 20) == 0) return &b->nodes[j];
  return nullptr;
}

// Returns null when id equals our own, so callers compare the ids first.
qm_dht_bucket* bucket_for(qm_dht* d, int family, const uint8_t* id) {
  int i = qm_dht_bucket_index(d->id, id);
  return i < 0 ? nullptr : &d->tables[family][i];
}

// Builds and sends one query and records its transaction. False means nothing was sent and no slot
// was taken: unusable address, no free slot, no random id, or a message that didn't fit. Kinds
// other than ping need a 20-byte target, and an announce also needs the token.
bool query(qm_dht* d, const qm_dht_addr& to, uint8_t kind, int lookup, const uint8_t* target,
           const uint8_t* token, size_t token_len, uint16_t port, bool implied_port) {
  if (!usable(d, to) || kind > kBootstrap) return false;
  qm_dht_txn* x = nullptr;
  for (qm_dht_txn& t : d->txns) {
    if (!t.active) {
      x = &t;
      break;
    }
  }
  if (!x) return false;
  uint32_t tid = 0;
  bool unique = false;
  // Ids must be unique among active transactions, because handle_response() takes the first one
  // that matches. Four draws are tried before giving up.
  for (int attempt = 0; attempt < 4 && !unique; ++attempt) {
    if (!draw(&tid, sizeof tid)) return false;
    unique = true;
    for (const qm_dht_txn& t : d->txns)
      if (t.active && t.tid == tid) unique = false;
  }
  if (!unique) return false;

  uint8_t buf[256];
  qm_dht_writer w{buf, 0, sizeof buf, 0};
  // Bencoded dictionaries need their keys in sorted order, so the order of these writes matters:
  // a, q, ro, t, y outside, and for an announce id, implied_port, info_hash, port, token inside.
  wraw(&w, "d", 1);
  wkey(&w, "a");
  wraw(&w, "d", 1);
  wkey(&w, "id");
  wstr(&w, d->id, 20);
  bool want = false;
  if (kind == kFindNode || kind == kBootstrap) {
    wkey(&w, "target");
    wstr(&w, target, 20);
    want = true;
  } else if (kind == kGetPeers) {
    wkey(&w, "info_hash");
    wstr(&w, target, 20);
    want = true;
  } else if (kind == kAnnounce) {
    if (implied_port) {
      wkey(&w, "implied_port");
      wint(&w, 1);
    }
    wkey(&w, "info_hash");
    wstr(&w, target, 20);
    wkey(&w, "port");
    wint(&w, port ? port : 6881);
    wkey(&w, "token");
    wstr(&w, token, token_len);
  }
  // Sent only when IPv6 is on: n4 and n6 when both families are in use, n6 alone otherwise. An
  // IPv4-only node leaves the key out.
  if (want && d->config.ipv6) {
    wkey(&w, "want");
    wraw(&w, "l", 1);
    if (d->config.ipv4) wkey(&w, "n4");
    wkey(&w, "n6");
    wraw(&w, "e", 1);
  }
  wraw(&w, "e", 1);
  wkey(&w, "q");
  wkey(&w, kMethods[kind]);
  if (d->config.read_only) {
    wkey(&w, "ro");
    wint(&w, 1);
  }
  wkey(&w, "t");
  wstr(&w, &tid, 4);
  wkey(&w, "y");
  wkey(&w, "q");
  wraw(&w, "e", 1);
  // Checked before the slot is filled in, so a message that doesn't fit leaves no active
  // transaction to time out later.
  if (w.overflow) return false;

  x->addr = to;
  x->kind = kind;
  x->active = 1;
  x->lookup = int16_t(lookup);
  x->generation = lookup >= 0 ? d->lookups[lookup].generation : 0;
  x->sent_at = d->now;
  x->tid = tid;
  qm_peer_address p = to_peer(to);
  // The data lies in a buffer on this stack frame, so the callback must send or copy it before
  // returning.
  d->config.send(d->config.user, &p, w.data, w.length);
  ++d->queries_sent;
  return true;
}

void emit(qm_dht* d, const qm_dht_addr& to, const qm_dht_writer& w) {
  // A reply that outgrew its buffer is dropped whole, since a cut-off one would not parse.
  if (w.overflow) return;
  qm_peer_address p = to_peer(to);
  d->config.send(d->config.user, &p, w.data, w.length);
}

void send_error(qm_dht* d, const qm_dht_addr& to, const uint8_t* tid, size_t tid_len, int code,
                const char* message) {
  uint8_t buf[128];
  qm_dht_writer w{buf, 0, sizeof buf, 0};
  wraw(&w, "d", 1);
  wkey(&w, "e");
  wraw(&w, "l", 1);
  wint(&w, code);
  wkey(&w, message);
  wraw(&w, "e", 1);
  wkey(&w, "t");
  wstr(&w, tid, tid_len);
  wkey(&w, "y");
  wkey(&w, "e");
  wraw(&w, "e", 1);
  emit(d, to, w);
}

// Considers a node that was only heard of. It is pinged, not stored; table_update() adds it if it
// answers.
void learn(qm_dht* d, const uint8_t* id, const qm_dht_addr& a) {
  if (!usable(d, a) || memcmp(id, d->id, 20) == 0) return;
  int outstanding = 0;
  for (const qm_dht_txn& t : d->txns) outstanding += t.active;
  // Leaves the remaining transaction slots to lookups and maintenance when many queries are
  // already in flight.
  if (outstanding > 127) return;
  qm_dht_bucket* b = bucket_for(d, a.is_v6, id);
  if (find_id(b, id)) return;
  // A full bucket is worth a ping only if some entry has failed at least twice, because that entry
  // would be replaced by the answer.
  if (b->count == 8) {
    bool full_of_healthy = true;
    for (const qm_dht_node& e : b->nodes) full_of_healthy = full_of_healthy && e.fails <= 1;
    if (full_of_healthy) return;
  }
  if (pending_to(d, a)) return;
  query(d, a, kPing, -1, nullptr, nullptr, 0, 0, false);
}

// Fills out with up to n nodes, nearest first, by insertion into a sorted array while scanning the
// family's table. Nodes with two or more failures are skipped, but silent ones are not. The
// pointers refer to table entries and hold only until the table changes.
size_t closest(qm_dht* d, int family, const uint8_t* target, const qm_dht_node** out, size_t n) {
  size_t count = 0;
  if (n == 0) return 0;
  for (const qm_dht_bucket& b : d->tables[family]) {
    for (int j = 0; j < b.count; ++j) {
      const qm_dht_node* e = &b.nodes[j];
      if (e->fails > 1) continue;
      size_t pos = count;
      while (pos > 0 && qm_dht_xor_cmp(target, e->id, out[pos - 1]->id) < 0) --pos;
      if (pos >= n) continue;
      // While there is room the array grows by one; once full, the farthest entry is overwritten.
      // With n = 8, count = 8 and pos = 3, entries 3 to 6 move to 4 to 7 and the old entry 7 is
      // lost.
      size_t last = count < n ? count : n - 1;
      for (size_t k = last; k > pos; --k) out[k] = out[k - 1];
      out[pos] = e;
      if (count < n) ++count;
    }
  }
  return count;
}

void put_nodes(qm_dht* d, qm_dht_writer* w, int family, const uint8_t* target) {
  const qm_dht_node* near[8];
  size_t k = closest(d, family, target, near, 8);
  // Sized for IPv6 records of 20 + 16 + 2 = 38 bytes; IPv4 records take 26. With no nodes found,
  // the key is still written with an empty string.
  uint8_t buf[8 * 38];
  size_t len = 0;
  for (size_t i = 0; i < k; ++i) {
    memcpy(buf + len, near[i]->id, 20);
    len += 20 + enc_addr(near[i]->addr, buf + len + 20);
  }
  wkey(w, family ? "nodes6" : "nodes");
  wstr(w, buf, len);
}

}  // namespace qmdht

// Equal bytes give equal distances, so the first byte where a and b differ decides. With target
// 0x10, a 0x14 and b 0x01, the distances are 0x04 and 0x11, so a is closer.
int qm_dht_xor_cmp(const uint8_t* target, const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 20; ++i) {
    if (a[i] == b[i]) continue;
    return (a[i] ^ target[i]) < (b[i] ^ target[i]) ? -1 : 1;
  }
  return 0;
}

// Finds the first differing bit through XOR. If byte 0 matches and byte 1 gives 0x10, three shifts
// bring the set bit to the top and the result is 8 + 3 = 11.
int qm_dht_bucket_index(const uint8_t* ours, const uint8_t* other) {
  for (int i = 0; i < 20; ++i) {
    uint8_t x = ours[i] ^ other[i];
    if (!x) continue;
    int bits = 0;
    while (!(x & 0x80)) {
      x = uint8_t(x << 1);
      ++bits;
    }
    return i * 8 + bits;
  }
  return -1;
}

qm_dht* qm_dht_create(const qm_dht_config* config) {
  if (!config || !config->send) return nullptr;
  if (!config->ipv4 && config->ipv6 != 1) return nullptr;
  // Zeroed memory is the valid starting state: no active transactions or lookups, empty buckets,
  // and timestamps of 0.
  qm_dht* d = static_cast<qm_dht*>(calloc(1, sizeof(qm_dht)));
  if (!d) return nullptr;
  d->config = *config;
  // The id is copied into the node below, so the caller's pointer need not outlive this call and
  // is not kept.
  d->config.node_id = nullptr;
  bool ok = true;
  if (config->node_id)
    memcpy(d->id, config->node_id, 20);
  else
    ok = draw(d->id, 20);
  ok = ok && draw(d->secret, sizeof d->secret) && draw(d->hash_seed, sizeof d->hash_seed);
  if (!ok) {
    OPENSSL_cleanse(d, sizeof *d);
    free(d);
    return nullptr;
  }
  return d;
}

void qm_dht_destroy(qm_dht* d) {
  if (!d) return;
  // Peer arrays are separate heap allocations owned by the store slots, so they go before the node
  // itself.
  for (qm_dht_store_slot& s : d->store) free(s.peers);
  // A plain memset just before free() may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(d->secret, sizeof d->secret);
  OPENSSL_cleanse(d->hash_seed, sizeof d->hash_seed);
  free(d);
}

bool qm_dht_input(qm_dht* d, const qm_peer_address* sender, const uint8_t* m, size_t n,
                  uint64_t now) {
  if (!d || !m || n == 0 || m[0] != 'd') return false;
  // Set before any handling, since the code below reads d->now instead of taking the time as a
  // parameter.
  d->now = now;
  qm_dht_addr from;
  if (n > kMaxDatagram || !from_peer(sender, &from) || from.port == 0 ||
      !family_on(d, from.is_v6)) {
    ++d->dropped;
    return true;
  }
  const uint8_t *y, *t;
  size_t ylen = 0, tlen = 0;
  // The outer value must span the whole datagram, so trailing bytes get it dropped. The type must
  // be one character. Transaction ids of 1 to 32 bytes are accepted because the asking node
  // chooses the length of its own.
  if (bskip(m, n, 0) != n || !bgets(m, n, bget(m, n, 0, "y"), &y, &ylen) || ylen != 1 ||
      !bgets(m, n, bget(m, n, 0, "t"), &t, &tlen) || tlen < 1 || tlen > 32) {
    ++d->dropped;
    return true;
  }
  if (y[0] == 'q')
    handle_query(d, from, m, n, t, tlen);
  else if (y[0] == 'r' || y[0] == 'e')
    handle_response(d, from, m, n, t, tlen, y[0] == 'e');
  else
    ++d->dropped;
  return true;
}

void qm_dht_tick(qm_dht* d, uint64_t now) {
  if (!d) return;
  d->now = now;
  // A zero timestamp makes the first tick rotate the secret straight away; after that it happens
  // every 300 seconds.
  if (d->secret_rotated_at == 0 || age(now, d->secret_rotated_at) >= 300 * kSecond) rotate_secret(d);
  // Runs before the lookups are stepped, so the slots it frees and the candidates it returns to
  // cNew can be used in this same pass.
  expire(d);
  for (int s = 0; s < 12; ++s) {
    qm_dht_lookup& l = d->lookups[s];
    if (!l.active || l.done) continue;
    // A lookup still running after 60 seconds is ended with whatever it has found.
    if (age(now, l.started_at) >= 60 * kSecond)
      finish(d, s);
    else
      step(d, s);
  }
  maintain(d);
  if (age(now, d->store_swept_at) > 59999999999ull) {
    store_sweep(d);
    d->store_swept_at = now;
  }
}

void qm_dht_add_node(qm_dht* d, const qm_peer_address* address, uint64_t now) {
  if (!d) return;
  d->now = now;
  qm_dht_addr a;
  if (!from_peer(address, &a) || pending_to(d, a)) return;
  // Asking for our own id brings back nodes near us, which fill the buckets that are hardest to
  // fill otherwise.
  query(d, a, kBootstrap, -1, d->id, nullptr, 0, 0, false);
}

void qm_dht_stats_get(const qm_dht* d, qm_dht_stats* out) {
  if (!d || !out) return;
  *out = qm_dht_stats{};
  out->lookups_done = d->lookups_done;
  out->queries_sent = d->queries_sent;
  out->responses = d->responses;
  out->errors = d->errors;
  out->timeouts = d->timeouts;
  out->replies = d->replies;
  out->dropped = d->dropped;
  out->peers_found = d->peers_found;
  for (int fam = 0; fam < 2; ++fam) {
    uint32_t good_count = 0;
    for (const qm_dht_bucket& b : d->tables[fam])
      for (int j = 0; j < b.count; ++j) good_count += good(b.nodes[j], d->now);
    (fam ? out->good_v6 : out->good_v4) = good_count;
  }
  // Lookups in slots from kInternalFirst upward are left out of the running count.
  for (int s = 0; s < kInternalFirst; ++s)
    out->lookups_running += d->lookups[s].active && !d->lookups[s].done;
}

size_t qm_dht_save_nodes(const qm_dht* d, uint8_t* out, size_t capacity) {
  if (!d || !out) return 0;
  size_t len = 0;
  for (int fam = 0; fam < 2; ++fam) {
    // One type byte, a 20-byte id, the address and a two-byte port: 27 bytes for IPv4, 39 for
    // IPv6.
    size_t rec = fam ? 39 : 27;
    for (const qm_dht_bucket& b : d->tables[fam]) {
      for (int j = 0; j < b.count; ++j) {
        const qm_dht_node& e = b.nodes[j];
        // len never exceeds capacity, so the subtraction can't wrap. IPv4 goes first: 100 bytes
        // hold three IPv4 records, and the 19 left over stay unused.
        if (!good(e, d->now) || capacity - len < rec) continue;
        out[len] = fam ? 6 : 4;
        memcpy(out + len + 1, e.id, 20);
        enc_addr(e.addr, out + len + 21);
        len += rec;
      }
    }
  }
  return len;
}

size_t qm_dht_load_nodes(qm_dht* d, const uint8_t* list, size_t length, uint64_t now) {
  if (!d || !list) return 0;
  d->now = now;
  size_t p = 0, records = 0;
  while (p < length) {
    uint8_t type = list[p];
    size_t rec = type == 4 ? 27 : type == 6 ? 39 : 0;
    // An unknown type gives no record length to skip by, so parsing ends there, as it does at a
    // cut-off record. Records already read still count.
    if (rec == 0 || length - p < rec) break;
    qm_dht_addr a{};
    a.is_v6 = type == 6;
    size_t iplen = a.is_v6 ? 16 : 4;
    memcpy(a.ip, list + p + 21, iplen);
    a.port = uint16_t(list[p + 21 + iplen] << 8 | list[p + 22 + iplen]);
    ++records;
    p += rec;
    if (pending_to(d, a)) continue;
    // The saved id is ignored, and a node returns to the table only by answering. The first eight
    // records are asked for nodes near us, later ones just pinged. Queries that can't be sent are
    // skipped silently, so the result counts records read, not nodes contacted.
    query(d, a, records <= 8 ? kBootstrap : kPing, -1, d->id, nullptr, 0, 0, false);
  }
  return records;
}
