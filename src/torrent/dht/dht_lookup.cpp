// DHT lookups: iterative searches for info hashes ("get_peers", then "announce_peer") and the
// internal "find_node" searches that fill the routing table (bootstrap and bucket refresh).
#include <cstring>

#include "torrent/dht/dht_impl.h"

using namespace qmdht;

namespace {

constexpr int kCands = 64;
constexpr int kWindow = 8;
constexpr int kInFlight = 3;
constexpr int kSeed = 16;
constexpr uint64_t kGiveUp = 5 * kSecond;

bool family_on(const qm_dht* d, int family) {
  return family ? d->config.ipv6 != 0 : d->config.ipv4 != 0;
}

// Copies the routing table's nearest nodes into the lookup; cand_add does the filtering and
// ordering.
void seed(qm_dht* d, qm_dht_lookup* l, int family) {
  const qm_dht_node* near[kSeed];
  size_t k = closest(d, family, l->target, near, kSeed);
  for (size_t i = 0; i < k; ++i) cand_add(d, l, near[i]->id, near[i]->addr);
}

// Feeds the compact node list `key` of an answer to the lookup and, for find_node answers, to the
// routing table. Local addresses named by a non-local node are ignored: a remote node must not
// steer us into querying services on our own machine or network.
void take_nodes(qm_dht* d, const uint8_t* m, size_t n, size_t r, bool v6, bool local_sender,
                int slot, bool learn_them) {
  const uint8_t* s;
  size_t len;
  // An entry is a 20-byte id, the IP and a 2-byte port: 20 + 4 + 2 = 26 for IPv4 and 20 + 16 + 2 =
  // 38 for IPv6.
  size_t entry = v6 ? 38 : 26;
  if (!bgets(m, n, bget(m, n, r, v6 ? "nodes6" : "nodes"), &s, &len)) return;
  // A list that is not a whole number of entries, or has more than 64, is dropped entirely rather
  // than read in part.
  if (len == 0 || len % entry != 0 || len / entry > kCands) return;
  for (size_t off = 0; off < len; off += entry) {
    const uint8_t* e = s + off;
    qm_dht_addr a{};
    a.is_v6 = v6;
    size_t iplen = v6 ? 16 : 4;
    memcpy(a.ip, e + 20, iplen);
    // The port is big-endian on the wire: bytes 0x1A 0xE1 become 0x1AE1, which is 6881.
    a.port = uint16_t(e[20 + iplen] << 8 | e[21 + iplen]);
    if (!local_sender && is_local(a)) continue;
    if (slot >= 0) cand_add(d, &d->lookups[slot], e, a);
    if (learn_them) learn(d, e, a);
  }
}

}  // namespace

namespace qmdht {

// A slot can be reused while queries of its earlier lookup are still out. Comparing the generation
// keeps such a late answer from being credited to the new lookup.
bool lookup_live(const qm_dht* d, int slot, uint32_t generation) {
  if (slot < 0 || slot >= 12) return false;
  const qm_dht_lookup& l = d->lookups[slot];
  return l.active && !l.done && l.generation == generation;
}

qm_dht_candidate* cand_find(qm_dht_lookup* l, const qm_dht_addr& a, uint8_t state) {
  int fam = a.is_v6;
  for (int i = 0; i < l->cand_count[fam]; ++i) {
    qm_dht_candidate& c = l->cands[fam][i];
    if (c.state == state && caeq(c.addr, a)) return &c;
  }
  return nullptr;
}

// Keeps each family's candidates sorted by XOR distance to the target, closest first, with no id
// or address listed twice. Insertion shifts later entries, so a candidate pointer held across this
// call may end up naming a different node.
void cand_add(qm_dht* d, qm_dht_lookup* l, const uint8_t* id, const qm_dht_addr& a) {
  if (!usable(d, a) || memcmp(id, d->id, 20) == 0) return;
  int fam = a.is_v6;
  int count = l->cand_count[fam];
  qm_dht_candidate* c = l->cands[fam];
  for (int i = 0; i < count; ++i)
    if (memcmp(c[i].id, id, 20) == 0 || caeq(c[i].addr, a)) return;
  int pos = count;
  while (pos > 0 && qm_dht_xor_cmp(l->target, id, c[pos - 1].id) < 0) --pos;
  // The list is full and every entry in it is at least as close.
  if (pos >= kCands) return;
  // In a full list the farthest entry is overwritten: with 64 entries and `pos` 10, entries 10 to
  // 62 move to 11 to 63 and the old entry 63 is gone.
  int last = count < kCands ? count : kCands - 1;
  memmove(&c[pos + 1], &c[pos], size_t(last - pos) * sizeof(qm_dht_candidate));
  c[pos] = qm_dht_candidate{};
  memcpy(c[pos].id, id, 20);
  c[pos].addr = a;
  c[pos].state = cNew;
  if (count < kCands) l->cand_count[fam] = uint8_t(count + 1);
}

// Resets the slot, gives it a new generation, seeds the families in use and sends the first
// queries through step. Whatever lookup held the slot before is forgotten.
void start(qm_dht* d, int slot, const uint8_t* target, uint16_t port, uint8_t implied_port,
           uint8_t internal) {
  qm_dht_lookup* l = &d->lookups[slot];
  uint8_t t[20];
  memcpy(t, target, 20);  // the target may live in the slot being cleared
  memset(l, 0, sizeof *l);
  l->active = 1;
  l->internal = internal;
  l->implied_port = implied_port;
  memcpy(l->target, t, 20);
  l->port = port;
  l->started_at = d->now;
  if (++d->generation == 0) ++d->generation;  // 0 marks queries of no lookup
  l->generation = d->generation;
  for (int fam = 0; fam < 2; ++fam)
    if (family_on(d, fam)) seed(d, l, fam);
  step(d, slot);
}

// Advances a lookup as far as it can go now: tops up the queries in flight for each family and
// calls finish once both are complete. A disabled family counts as complete. It does nothing on a
// finished lookup, so repeated calls are harmless.
void step(qm_dht* d, int slot) {
  qm_dht_lookup* l = &d->lookups[slot];
  if (!l->active || l->done) return;
  bool finished[2];
  for (int fam = 0; fam < 2; ++fam) {
    uint8_t* fdone = fam ? &l->v6_done : &l->v4_done;
    finished[fam] = !family_on(d, fam) || *fdone;
    if (finished[fam]) continue;
    // With no candidates yet, the routing table is asked again on each step, since it may have
    // gained nodes since the start. The family is abandoned only after five seconds without any.
    if (l->cand_count[fam] == 0) {
      seed(d, l, fam);
      if (l->cand_count[fam] == 0) {
        uint64_t age = d->now > l->started_at ? d->now - l->started_at : 0;
        if (age >= kGiveUp) *fdone = 1;
        finished[fam] = *fdone;
        continue;
      }
    }
    int in_flight = 0;
    // Counted over the whole list, because closer nodes found later can push a queried candidate
    // out of the window.
    for (int i = 0; i < l->cand_count[fam]; ++i) in_flight += l->cands[fam][i].state == cQueried;
    int examined = 0;
    bool all_answered = true;
    // Looks at the eight closest candidates that have not failed; failed ones take no place, so
    // the window slides outward past them. The family is complete when all of these have answered,
    // which also holds when every candidate has failed.
    for (int i = 0; i < l->cand_count[fam] && examined < kWindow; ++i) {
      qm_dht_candidate& c = l->cands[fam][i];
      if (c.state == cFailed) continue;
      ++examined;
      // If the query cannot be sent, the candidate stays cNew and a later step may try it again.
      if (c.state == cNew && in_flight < kInFlight &&
          query(d, c.addr, l->internal ? kFindNode : kGetPeers, slot, l->target, nullptr, 0, 0,
                false)) {
        c.state = cQueried;
        ++c.tries;
        ++in_flight;
      }
      if (c.state != cAnswered) all_answered = false;
    }
    if (all_answered) *fdone = 1;
    finished[fam] = *fdone;
  }
  if (finished[0] && finished[1]) finish(d, slot);
}

// Closes the lookup but leaves `active` set, so its slot still holds the target until start reuses
// it. A lookup for an info hash then announces us to the closest nodes, unless both the port and
// `implied_port` are zero, which asks for a search only.
void finish(qm_dht* d, int slot) {
  qm_dht_lookup* l = &d->lookups[slot];
  l->done = 1;
  l->finished_at = d->now;
  if (l->internal) return;
  ++d->lookups_done;
  if (l->port == 0 && l->implied_port == 0) return;
  for (int fam = 0; fam < 2; ++fam) {
    int sent = 0;
    for (int i = 0; i < l->cand_count[fam] && sent < 8; ++i) {
      const qm_dht_candidate& c = l->cands[fam][i];
      // An announce must carry the token that same node handed out, so nodes that gave none are
      // passed over.
      if (c.state != cAnswered || c.token_len == 0) continue;
      // Slot -1 ties the announce to no lookup, as this one is already done. Only queries that
      // were really sent count towards the eight per family.
      sent += query(d, c.addr, kAnnounce, -1, l->target, c.token, c.token_len, l->port,
                    l->implied_port != 0);
    }
  }
}

// Picks among slots 8 to 11, which are kept for internal lookups. An unfinished lookup for the
// same target is returned with `*running` set, so that the caller joins it instead of restarting
// it; otherwise a free or finished slot is returned, or -1 if all are busy.
int internal_slot(qm_dht* d, const uint8_t* target, bool* running) {
  *running = false;
  for (int s = kInternalFirst; s < 12; ++s) {
    const qm_dht_lookup& l = d->lookups[s];
    if (l.active && !l.done && memcmp(l.target, target, 20) == 0) {
      *running = true;
      return s;
    }
  }
  for (int s = kInternalFirst; s < 12; ++s)
    if (!(d->lookups[s].active && !d->lookups[s].done)) return s;
  return -1;
}

// Hands the peers in an answer's "values" list to the configured callback in batches of up to 32,
// so one answer can cause several calls. An entry of the wrong size or with an unusable address is
// skipped without ending the scan.
void report(qm_dht* d, const uint8_t* target, const uint8_t* m, size_t n, size_t values) {
  if (!d->config.peers || values == 0 || m[values] != 'l') return;
  qm_peer_address batch[32];
  size_t k = 0;
  auto flush = [&] {
    if (k == 0) return;
    d->config.peers(d->config.user, target, batch, k);
    d->peers_found += k;
    k = 0;
  };
  size_t p = values + 1;
  while (p < n && m[p] != 'e') {
    size_t end = bskip(m, n, p);
    if (!end) break;
    const uint8_t* s;
    size_t len;
    if (bgets(m, n, p, &s, &len) && (len == 6 || len == 18)) {
      qm_dht_addr a{};
      a.is_v6 = len == 18;
      memcpy(a.ip, s, len - 2);
      a.port = uint16_t(s[len - 2] << 8 | s[len - 1]);
      if (usable_addr(a)) {
        batch[k++] = to_peer(a);
        if (k == 32) flush();
      }
    }
    p = end;
  }
  flush();
}

void lookup_answer(qm_dht* d, const qm_dht_addr& from, const uint8_t* m, size_t n, size_t r,
                   const uint8_t* id, uint8_t kind, int slot, qm_dht_candidate* cand) {
  // This must come before take_nodes: adding candidates can shift the array and leave `cand`
  // pointing at another entry.
  if (cand) {
    if (memcmp(cand->id, id, 20) == 0) {
      cand->state = cAnswered;
      const uint8_t* tok;
      size_t tlen;
      if (bgets(m, n, bget(m, n, r, "token"), &tok, &tlen) && tlen >= 1 && tlen <= 32) {
        memcpy(cand->token, tok, tlen);
        cand->token_len = uint8_t(tlen);
      }
    } else {
      // The candidate was ranked by the id it was listed under, so a node answering with a
      // different id does not count as that candidate.
      cand->state = cFailed;
    }
  }
  // A bootstrap answer that belongs to no lookup starts a search for our own id, or joins the one
  // running, so that the nodes it names are followed up at once.
  if (kind == kBootstrap && slot < 0) {
    bool running = false;
    int s = internal_slot(d, d->id, &running);
    if (s >= 0) {
      if (!running) start(d, s, d->id, 0, 0, 1);
      slot = s;
    }
  }
  bool learn_them = kind == kFindNode || kind == kBootstrap;
  bool local_sender = is_local(from);
  take_nodes(d, m, n, r, false, local_sender, slot, learn_them);
  take_nodes(d, m, n, r, true, local_sender, slot, learn_them);
  if (slot >= 0 && !d->lookups[slot].internal) report(d, d->lookups[slot].target, m, n, bget(m, n, r, "values"));
  // Stepping comes last so that the choice of the next queries takes in the nodes just learned.
  if (slot >= 0) step(d, slot);
}

}  // namespace qmdht

// Chooses a slot from 0 to 7 in this order: one already holding this info hash, which restarts
// that search; one never used; the one that finished longest ago; and last, the running one that
// started first. Late answers to a replaced search fail the generation check in lookup_live.
void qm_dht_search(qm_dht* d, const uint8_t* info_hash, uint16_t port, uint8_t implied_port,
                   uint64_t now) {
  if (!d || !info_hash) return;
  d->now = now;
  int slot = -1;
  for (int s = 0; s < kInternalFirst && slot < 0; ++s)
    if (d->lookups[s].active && memcmp(d->lookups[s].target, info_hash, 20) == 0) slot = s;
  for (int s = 0; s < kInternalFirst && slot < 0; ++s)
    if (!d->lookups[s].active) slot = s;
  if (slot < 0) {
    for (int s = 0; s < kInternalFirst; ++s) {
      const qm_dht_lookup& l = d->lookups[s];
      if (l.done && (slot < 0 || l.finished_at < d->lookups[slot].finished_at)) slot = s;
    }
  }
  if (slot < 0) {
    slot = 0;
    for (int s = 1; s < kInternalFirst; ++s)
      if (d->lookups[s].started_at < d->lookups[slot].started_at) slot = s;
  }
  start(d, slot, info_hash, port, implied_port, 0);
}
