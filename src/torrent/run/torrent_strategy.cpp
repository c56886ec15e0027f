// What a run asks for and what it gives: interest, rarest-first piece choice with endgame,
// rate-sized pipelines, snubbing, the choker and serving queued requests.
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "torrent/run/torrent_engine.h"

namespace qmt {
namespace {

bool peer_has(const peer* p, uint32_t piece) {
  return p->bitfield && (piece >> 3) < p->bitfield_len && bit_get(p->bitfield, piece);
}

uint32_t random32() {
  uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) r = 0;
  return r;
}

bool already_asked(const peer* p, uint32_t piece, uint32_t offset) {
  for (uint32_t i = 0; i < p->request_count; ++i)
    if (p->requests[i].piece == piece && p->requests[i].offset == offset) return true;
  return false;
}

void request_block(engine* e, peer* p, uint32_t slot, uint32_t block, bool endgame, uint64_t now) {
  partial_piece& pp = e->partials[slot];
  if (pp.received[block]) return;
  // One peer at a time; in endgame one more, so a slow block cannot hold up the end.
  if (pp.requested[block] != 0 && !(endgame && pp.requested[block] == 1)) return;
  block_span want = wanted_span(e, pp.piece, block);
  if (want.length == 0 || already_asked(p, pp.piece, want.offset)) return;
  send_request(e, p, 6, pp.piece, want.offset, want.length);
  if (p->state == peer_state::closing) return;
  pp.requested[block] += 1;
  p->requests[p->request_count++] = block_request{pp.piece, want.offset, want.length, now};
}

void fill_slot(engine* e, peer* p, uint32_t slot, uint32_t depth, bool endgame, uint64_t now) {
  partial_piece& pp = e->partials[slot];
  // After a copy from several senders failed, one peer sends the next copy: its failure is
  // then its own, and a copy that passes tells which of the earlier senders lied.
  if (pp.failed) {
    if (pp.sole == 0) pp.sole = p->serial;
    if (pp.sole != p->serial) return;
  }
  for (uint32_t b = endgame ? 0 : pp.first_open;
       b < pp.block_count && p->request_count < depth && p->state != peer_state::closing; ++b) {
    request_block(e, p, slot, b, endgame, now);
    if (b == pp.first_open && (pp.received[b] || pp.requested[b] != 0)) pp.first_open = b + 1;
  }
}

int32_t pick_piece(engine* e, const peer* p) {
  uint32_t n = e->store.piece_count;
  if (n == 0) return -1;
  uint32_t start = random32() % n;
  int32_t best = -1;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t i = (start + k) % n;
    if (qm_tstore_has(&e->store, i) || e->partial_of[i] >= 0 || !peer_has(p, i) ||
        !qm_tstore_piece_hash_known(&e->store, i))
      continue;
    if (best < 0 || e->availability[i] < e->availability[best]) best = int32_t(i);
    if (e->availability[i] < 2) break;
  }
  return best;
}

bool start_slot(engine* e, uint32_t piece, uint32_t* slot_out) {
  for (uint32_t s = 0; s < kPartialMax; ++s) {
    partial_piece& pp = e->partials[s];
    if (pp.active) continue;
    uint64_t size = qm_tstore_piece_size(&e->store, piece);
    uint32_t blocks = uint32_t((size + kBlock - 1) / kBlock);
    pp.requested = static_cast<uint8_t*>(calloc(blocks ? blocks : 1, 1));
    pp.received = static_cast<uint8_t*>(calloc(blocks ? blocks : 1, 1));
    pp.contributors = static_cast<uint32_t*>(calloc(blocks ? blocks : 1, sizeof(uint32_t)));
    if (!pp.requested || !pp.received || !pp.contributors) {
      free(pp.requested);
      free(pp.received);
      free(pp.contributors);
      pp = partial_piece{};
      return false;
    }
    pp.block_count = blocks;
    pp.received_count = 0;
    pp.first_open = 0;
    pp.piece = piece;
    pp.active = 1;
    e->partial_of[piece] = int32_t(s);
    e->partial_count += 1;
    mark_padding(e, pp);
    *slot_out = s;
    return true;
  }
  return false;
}

// A slot whose blocks may still be asked for (a piece being checked has them all).
bool open_slot(const partial_piece& pp) { return pp.active && !pp.hashing; }

void queue_control(engine* e, peer* p, uint8_t id) { send_message(e, p, id, nullptr, 0); }

}  // namespace

void update_interest(engine* e, peer* p) {
  if (!e->have_metainfo || p->state != peer_state::active) return;
  bool want = false;
  if (e->store.verified_count < e->store.piece_count && p->bitfield) {
    // Byte-wise: spare bits are zero in both bitfields.
    uint32_t bytes = std::min<uint32_t>(p->bitfield_len, (e->store.piece_count + 7) / 8);
    for (uint32_t k = 0; k < bytes && !want; ++k) want = (p->bitfield[k] & ~e->store.have[k]) != 0;
  }
  if (uint8_t(want) == p->am_interested) return;
  p->am_interested = want;
  queue_control(e, p, want ? 2 : 3);
}

void fill_requests(engine* e, peer* p, uint64_t now) {
  if (!e->have_metainfo || p->state != peer_state::active || p->peer_choking || !p->am_interested)
    return;
  if (e->store.verified_count == e->store.piece_count) return;
  // A peer that has not yet sent a block we asked for starts small: a few requests, no second
  // copies in endgame, so that peers which never answer cannot hold every open block between
  // them while one that serves waits.
  const bool proven = p->last_piece_at != 0;
  uint32_t depth = std::min<uint32_t>(p->snubbed ? 1 : p->pipeline, kMaxRequests);
  if (!proven) depth = std::min(depth, kFirstRequests);
  if (p->request_count >= depth) {
    p->queue_full = 1;
    return;
  }
  for (uint32_t s = 0;
       s < kPartialMax && p->request_count < depth && p->state != peer_state::closing; ++s)
    if (open_slot(e->partials[s]) && peer_has(p, e->partials[s].piece))
      fill_slot(e, p, s, depth, false, now);
  // Pieces neither verified nor in progress; with none, there is nothing new to start.
  auto idle = [&] { return e->store.piece_count - e->store.verified_count - e->partial_count; };
  while (idle() > 0 && p->request_count < depth && e->partial_count < kPartialMax &&
         p->state != peer_state::closing) {
    int32_t piece = pick_piece(e, p);
    uint32_t slot;
    if (piece < 0 || !start_slot(e, uint32_t(piece), &slot)) break;
    if (e->partials[slot].received_count == e->partials[slot].block_count) {
      piece_complete(e, slot);  // wholly padding: nothing to ask for
      if (e->snapshot.status != QM_TORRENT_RUNNING) return;
      continue;
    }
    fill_slot(e, p, slot, depth, false, now);
  }
  // Endgame: room left in the pipeline and every piece is verified or in progress. A snubbed or
  // unproven peer takes no part: its second copies would only hold blocks from those that serve.
  if (p->request_count >= depth || p->state == peer_state::closing || p->snubbed || !proven)
    return;
  if (idle() > 0) {
    // Work that is not in progress yet means no endgame; only v2 pieces whose hashes have
    // not arrived can be idle without being work.
    if (e->store.meta_version != 2) return;
    for (uint32_t i = 0; i < e->store.piece_count; ++i)
      if (!qm_tstore_has(&e->store, i) && e->partial_of[i] < 0 && qm_tstore_piece_hash_known(&e->store, i))
        return;
  }
  for (uint32_t s = 0;
       s < kPartialMax && p->request_count < depth && p->state != peer_state::closing; ++s)
    if (open_slot(e->partials[s]) && peer_has(p, e->partials[s].piece))
      fill_slot(e, p, s, depth, true, now);
}

bool can_serve(const engine* e, const peer* p) {
  return p->state == peer_state::active && e->have_metainfo && !p->am_choking &&
         p->peer_request_count > 0 && p->out.unread() < kReadPause;
}

// Requests are served only from pieces still verified, with bytes read after the last look for
// changes by someone else and found unchanged by a look after the read: a piece that a change
// cost its bit is refused, never sent with other bytes.
void serve_uploads(engine* e, peer* p) {
  uint8_t* buf = nullptr;
  uint32_t taken = 0;  // served from the front; the rest moves up once at the end
  const bool seeding = e->store_open && e->store.verified_count == e->store.piece_count;
  while (taken < p->peer_request_count && p->state == peer_state::active &&
         e->snapshot.status == QM_TORRENT_RUNNING) {
    if (p->out.unread() >= kReadPause || p->am_choking) break;
    if (!buf) buf = static_cast<uint8_t*>(malloc(8 + 32768));
    if (!buf) break;
    const block_request r = p->peer_requests[taken];
    if (!qm_tstore_has(&e->store, r.piece)) {
      taken += 1;
      send_reject(e, p, r.piece, r.offset, r.length);
      continue;
    }
    if (hooks().serving) hooks().serving(hooks().arg, r.piece, r.offset);
    uint64_t size = qm_tstore_piece_size(&e->store, r.piece);
    uint32_t n = r.offset >= size ? 0 : uint32_t(std::min<uint64_t>(r.length, size - r.offset));
    memset(buf, 0, 8 + r.length);
    if (n > 0 && qm_tstore_read(&e->store, r.piece, r.offset, buf + 8, n) != 0) {
      taken += 1;
      send_reject(e, p, r.piece, r.offset, r.length);
      continue;
    }
    if (n > 0 && block_changed(e, r.piece, r.offset, n)) {
      // The bytes just read may be someone else's: the file is checked again first, and the
      // request waits at the front for a piece still verified (or a refusal).
      settle_changed_files(e);
      break;
    }
    taken += 1;
    put32(buf, r.piece);
    put32(buf + 4, r.offset);
    send_message(e, p, 7, buf, 8 + r.length);
    if (p->state == peer_state::closing) break;
    p->uploaded += r.length;
    p->round_uploaded += r.length;
    e->snapshot.uploaded_bytes += r.length;
    if (p->path >= 0 && p->path < 4) e->snapshot.paths[p->path].uploaded_bytes += r.length;
    // Once the run seeds nothing is kept from peers: what they take from us is their use.
    if (seeding) kept_note(p, r.length, now_ns());
  }
  if (taken > 0) {
    memmove(&p->peer_requests[0], &p->peer_requests[taken],
            sizeof(block_request) * (p->peer_request_count - taken));
    p->peer_request_count -= taken;
  }
  free(buf);
}

void strategy_timers(engine* e, peer* p, uint64_t now) {
  if (now - p->rate_at >= kSecond || p->rate_at == 0) {
    // The first sample too is taken over the time since rate_at (then 0).
    double secs = double(now - p->rate_at) / 1e9;
    double sample = secs > 0 ? double(p->downloaded - p->rate_bytes) / secs : 0;
    p->rate = p->rate_at ? 0.5 * sample + 0.5 * p->rate : sample;
    p->rate_bytes = p->downloaded;
    p->rate_at = now;
    double depth = p->rate * 3 / kBlock + 32;
    if (p->queue_full) depth = std::max(depth, p->pipeline * 1.5);
    p->queue_full = 0;
    uint32_t cap = std::min<uint32_t>(std::max<uint32_t>(p->reqq, 1), kMaxRequests);
    p->pipeline = depth > cap ? cap : uint32_t(depth);
  }
  if (p->request_count > 0) {
    // A peer that never sent a block we asked for gets less time: until it is snubbed, the
    // copies it was asked for in endgame keep those blocks from the peers that serve.
    // The oldest request: the first place holds whichever moved in last when one was answered.
    uint64_t oldest = p->requests[0].at;
    for (uint32_t i = 1; i < p->request_count; ++i) oldest = std::min(oldest, p->requests[i].at);
    uint64_t since = std::max(p->last_piece_at, oldest);
    if (now - since > (p->last_piece_at ? kSnubAfter : kFirstBlockWithin)) {
      give_back_requests(e, p);
      p->snubbed = 1;
    }
  }
  if (e->have_metainfo && e->store.verified_count == e->store.piece_count &&
      p->have_count == e->store.piece_count)
    p->state = peer_state::closing;
}

int by_score(const peer* a, const peer* b) {
  if (a->score > b->score) return -1;
  if (a->score < b->score) return 1;
  return 0;
}

void rechoke_if_slot_free(engine* e) {
  uint32_t unchoked = 0;
  for (uint32_t i = 0; i < e->peer_count; ++i) unchoked += e->peers[i]->am_choking == 0;
  if (unchoked < 4) e->next_rechoke_at = 0;
}

void choker(engine* e, uint64_t now) {
  if (now < e->next_rechoke_at) return;
  e->next_rechoke_at = now + 10 * kSecond;
  bool complete = e->have_metainfo && e->store_open && e->store.verified_count == e->store.piece_count;
  bool upload = e->have_metainfo && e->store_open && e->store.verified_count > 0 &&
                (complete || !e->config.no_upload);
  peer* cand[kMaxPeers];
  uint32_t nc = 0;
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    peer* p = e->peers[i];
    p->score = complete ? p->round_uploaded : p->round_downloaded;
    if (upload && p->state == peer_state::active && p->peer_interested) cand[nc++] = p;
  }
  std::stable_sort(cand, cand + nc, [](const peer* a, const peer* b) { return by_score(a, b) < 0; });
  if (upload && nc > 0 && (now >= e->next_optimistic_at || e->optimistic_serial == 0)) {
    e->next_optimistic_at = now + 30 * kSecond;
    e->optimistic_serial = cand[random32() % nc]->serial;
  }
  // A seed gives the regular slots no interested peer wants to peers not interested yet, so
  // that their first requests go out together with their INTERESTED.
  for (uint32_t i = 0; complete && upload && nc < 3 && i < e->peer_count; ++i) {
    peer* p = e->peers[i];
    if (p->state == peer_state::active && !p->peer_interested) cand[nc++] = p;
  }
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    peer* p = e->peers[i];
    p->round_downloaded >>= 1;
    p->round_uploaded >>= 1;
    if (p->state != peer_state::active) continue;
    bool unchoke = false;
    for (uint32_t k = 0; k < nc && !unchoke; ++k)
      unchoke = cand[k] == p && (k < 3 || p->serial == e->optimistic_serial);
    if (unchoke && p->am_choking) {
      p->am_choking = 0;
      queue_control(e, p, 1);
    } else if (!unchoke && !p->am_choking) {
      p->am_choking = 1;
      queue_control(e, p, 0);
      // With the fast extension a choke no longer drops the peer's requests by itself.
      for (uint32_t k = 0; k < p->peer_request_count && p->state != peer_state::closing; ++k)
        send_reject(e, p, p->peer_requests[k].piece, p->peer_requests[k].offset,
                    p->peer_requests[k].length);
      p->peer_request_count = 0;
    }
  }
}

void mark_padding(engine* e, partial_piece& pp) {
  if (!e->has_padding) return;
  for (uint32_t b = 0; b < pp.block_count; ++b) {
    if (pp.received[b] || wanted_span(e, pp.piece, b).length != 0) continue;
    pp.received[b] = kBlockPadding;
    pp.received_count += 1;
  }
}

void restart_partial(engine* e, partial_piece& pp, bool forget) {
  memset(pp.received, 0, pp.block_count);
  memset(pp.contributors, 0, sizeof(uint32_t) * pp.block_count);
  pp.received_count = 0;
  pp.first_open = 0;
  pp.local_damage = 0;
  pp.sole = 0;
  if (forget) drop_fail_record(e, pp);
  mark_padding(e, pp);
}

void free_partial(engine* e, uint32_t slot) {
  partial_piece& pp = e->partials[slot];
  if (!pp.active) return;
  if (e->partial_of && pp.piece < e->store.piece_count) e->partial_of[pp.piece] = -1;
  drop_fail_record(e, pp);
  free(pp.requested);
  free(pp.received);
  free(pp.contributors);
  pp = partial_piece{};
  e->partial_count -= 1;
}

}  // namespace qmt
