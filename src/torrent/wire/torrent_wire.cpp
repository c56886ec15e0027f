// The peer wire protocol on one connection: handshakes (plain or inside message stream
// encryption), framing, and the messages the run acts on.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>
#include <vector>

#include "torrent/formats/merkle.h"
#include "torrent/run/torrent_engine.h"

#include "torrent/utp/utp.h"

namespace qmt {
namespace {

const char kProtocol[] = "\x13" "BitTorrent protocol";

// Message ids of the fast extension.
constexpr uint8_t kSuggest = 13, kHaveAll = 14, kHaveNone = 15, kReject = 16, kAllowedFast = 17;

// Hash requests answered per second and peer; a peer refused this many times is closed.
constexpr uint32_t kHashRequestsPerSecond = 64;
constexpr uint32_t kHashRefusalsToClose = 64;

void close_peer(peer* p) { p->state = peer_state::closing; }

bool grow_to(byte_buf* b, uint64_t need) {
  if (need <= b->cap) return true;
  uint64_t cap = b->cap ? b->cap : 4096;
  while (cap < need) {
    if (cap > (uint64_t(1) << 40)) return false;
    cap *= 2;
  }
  auto* d = static_cast<uint8_t*>(realloc(b->data, cap));
  if (!d) return false;
  b->data = d;
  b->cap = cap;
  return true;
}

void compact(byte_buf* b) {
  if (b->pos == 0) return;
  if (b->pos >= b->len) {
    b->pos = b->len = 0;
    return;
  }
  memmove(b->data, b->data + b->pos, b->len - b->pos);
  b->len -= b->pos;
  b->pos = 0;
}

void build_handshake(const engine* e, const peer* p, uint8_t out[68]) {
  memcpy(out, kProtocol, 20);
  memset(out + 20, 0, 8);
  out[25] |= 0x10;
  out[27] |= 0x04;  // fast extension
  if (e->dht_on) out[27] |= 0x01;
  if (e->v2_upgrade) out[27] |= 0x10;
  memcpy(out + 28, p->v2_hash ? e->info_hash_v2_20 : e->info_hash, 20);
  memcpy(out + 48, e->peer_id, 20);
}

bool mse_flush(peer* p) {
  const unsigned char* out = nullptr;
  size_t n = qm_mse_output(p->mse, &out);
  if (n == 0) return true;
  if (!buf_add(&p->out, out, n, ~uint64_t(0))) return false;
  qm_mse_output_done(p->mse, n);
  return true;
}

// Receives into the buffer; false when the peer must stop being read this call.
bool receive_some(engine*, peer* p) {
  if (p->out.unread() > kReadPause - 1) return false;
  compact(&p->in);
  if (!grow_to(&p->in, p->in.len + 65536)) {
    close_peer(p);
    return false;
  }
  uint8_t* dst = p->in.data + p->in.len;
  uint64_t room = p->in.cap - p->in.len;
  uint64_t got = 0;
  if (p->utp) {
    size_t n = qm_utp_read(p->utp, dst, room, now_ns());
    if (n == 0) {
      if (qm_utp_get_state(p->utp) > QM_UTP_CONNECTED) close_peer(p);
      return false;
    }
    got = n;
  }
  if (!p->utp) {
    ssize_t n = recv(p->fd, dst, room, MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_peer(p);
      return false;
    }
    if (n == 0) {
      close_peer(p);
      return false;
    }
    got = uint64_t(n);
  }
  if (p->encrypted) qm_rc4_apply(&p->rc4_in, dst, got);
  p->in.len += got;
  p->last_recv_at = now_ns();
  return true;
}

void set_peer_bit(engine* e, peer* p, uint32_t i) {
  if (bit_get(p->bitfield, i)) return;
  p->bitfield[i >> 3] |= uint8_t(0x80 >> (i & 7));
  p->have_count += 1;
  if (e->have_metainfo && p->avail_counted && e->availability[i] < 0xFFFF) e->availability[i] += 1;
}

bool ensure_bitfield(peer* p, uint32_t bytes) {
  if (bytes <= p->bitfield_len) return true;
  auto* b = static_cast<uint8_t*>(realloc(p->bitfield, bytes));
  if (!b) return false;
  memset(b + p->bitfield_len, 0, bytes - p->bitfield_len);
  p->bitfield = b;
  p->bitfield_len = bytes;
  return true;
}

void on_have(engine* e, peer* p, const uint8_t* pl, uint64_t n) {
  if (n != 4) return close_peer(p);
  uint32_t i = be32(pl);
  uint32_t want;
  if (e->have_metainfo) {
    if (i >= e->store.piece_count) return close_peer(p);
    want = (e->store.piece_count + 7) / 8;
  } else {
    if (i >= kMaxPieces) return close_peer(p);
    if (i >= 1048576) {
      p->too_many_pieces = 1;
      update_interest(e, p);
      return;
    }
    want = std::min<uint32_t>(2 * (i / 8) + 2, 131072);
  }
  if (i / 8 >= p->bitfield_len && !ensure_bitfield(p, std::max(i / 8 + 1, want)))
    return close_peer(p);
  set_peer_bit(e, p, i);
  update_interest(e, p);
}

// A BITFIELD after the first: aria2c sends one in place of twenty or more HAVE messages, and
// other clients take it so. A well-formed one adds its pieces as HAVEs would; false when it
// does not fit the torrent.
bool later_bitfield(engine* e, peer* p, const uint8_t* pl, uint64_t n) {
  uint32_t pieces = e->store.piece_count;
  if (n != (uint64_t(pieces) + 7) / 8 || !ensure_bitfield(p, uint32_t(n))) return false;
  if (pieces % 8 && (pl[n - 1] & uint8_t(0xFF >> (pieces % 8)))) return false;
  for (uint32_t i = 0; i < pieces; ++i)
    if (bit_get(pl, i)) set_peer_bit(e, p, i);
  return true;
}

void on_bitfield(engine* e, peer* p, const uint8_t* pl, uint64_t n) {
  if (n == 0) return close_peer(p);
  if (p->bitfield_received) {
    if (!e->have_metainfo || !later_bitfield(e, p, pl, n)) return close_peer(p);
    update_interest(e, p);
    return;
  }
  p->bitfield_received = 1;
  if (!e->have_metainfo) {
    if (n > 131072) {
      p->too_many_pieces = 1;
      return;
    }
  } else if (n != (uint64_t(e->store.piece_count) + 7) / 8) {
    return close_peer(p);
  }
  // Counts added for earlier HAVE messages come off first; validation counts every bit once.
  uncount_availability(e, p);
  uint32_t old_len = p->bitfield_len;
  uint8_t* old = p->bitfield;
  auto* b = static_cast<uint8_t*>(malloc(std::max<uint64_t>(n, old_len)));
  if (!b) return close_peer(p);
  memset(b, 0, std::max<uint64_t>(n, old_len));
  memcpy(b, pl, n);
  for (uint32_t k = 0; k < old_len; ++k) b[k] |= old[k];
  free(old);
  p->bitfield = b;
  p->bitfield_len = uint32_t(std::max<uint64_t>(n, old_len));
  p->have_count = 0;
  for (uint32_t k = 0; k < p->bitfield_len; ++k) p->have_count += uint32_t(__builtin_popcount(b[k]));
  if (!e->have_metainfo) return;
  if (!validate_bitfield(e, p)) return close_peer(p);
  update_interest(e, p);
}

uint64_t request_piece_size(const engine* e, uint32_t piece) {
  return e->store.meta_version == 2 ? e->store.piece_length : qm_tstore_piece_size(&e->store, piece);
}

// A request that is not queued is refused (with REJECT where the peer speaks the fast
// extension): one we choke, one for a piece we do not hold (or no longer hold: a file someone
// changed cost it its bit), one outside its piece.
void on_request(engine* e, peer* p, const uint8_t* pl, uint64_t n) {
  if (n != 12) return close_peer(p);
  uint32_t index = be32(pl), begin = be32(pl + 4), length = be32(pl + 8);
  auto refuse = [&] { send_reject(e, p, index, begin, length); };
  if (p->am_choking || !e->have_metainfo) return refuse();
  if (length < 1 || length > 32768 || index >= e->store.piece_count) return refuse();
  if (!qm_tstore_has(&e->store, index)) return refuse();
  uint64_t size = request_piece_size(e, index);
  if (begin > size || uint64_t(begin) + length > size) return refuse();
  // A full queue is served first: a peer that asks for more than our reqq at once (aria2c
  // does) is slowed by the 256 KiB output rule instead of being dropped. Only a queue that
  // nothing can drain closes the connection.
  if (p->peer_request_count >= kMaxPeerRequests && can_serve(e, p)) serve_uploads(e, p);
  if (p->peer_request_count >= kMaxPeerRequests) return close_peer(p);
  p->peer_requests[p->peer_request_count++] = block_request{index, begin, length, now_ns()};
}

// Each sender of the piece's blocks kept that many bytes for us (padding, sender 0, aside).
void credit_senders(engine* e, const partial_piece& pp) {
  const uint64_t now = now_ns();
  peer* last = nullptr;
  for (uint32_t b = 0; b < pp.block_count; ++b) {
    const uint32_t serial = pp.contributors[b];
    if (serial == 0 || pp.received[b] != kBlockWritten) continue;
    if (!last || last->serial != serial) last = by_serial(e, serial);
    if (last) kept_note(last, wanted_span(e, pp.piece, b).length, now);
  }
}

void piece_verified(engine* e, uint32_t piece, uint32_t slot) {
  credit_senders(e, e->partials[slot]);
  free_partial(e, slot);
  e->verified_bytes += piece_real_bytes(&e->store, piece);
  for (uint32_t i = 0; i < e->peer_count; ++i)
    if (e->peers[i]->state == peer_state::active) send_have(e, e->peers[i], piece);
  if (e->store.verified_count == e->store.piece_count) {
    finish_download(e);
    return;
  }
  for (uint32_t i = 0; i < e->peer_count; ++i) update_interest(e, e->peers[i]);
}

void piece_failed(engine* e, partial_piece& pp) {
  e->snapshot.hashfail_bytes += qm_tstore_piece_size(&e->store, pp.piece);
  blame_failed_copy(e, pp);
  restart_partial(e, pp, false);
}

// A piece's check ended: a match is recorded and announced, a mismatch fetched again. A check
// that could not read the piece says nothing of its senders: it is tried once more here, and
// when that cannot read it either, the run fails "io" (naming a file that went).
void piece_checked(engine* e, uint32_t slot, qm_tstore_outcome outcome) {
  partial_piece& pp = e->partials[slot];
  if (outcome == QM_TSTORE_READ_ERROR) outcome = qm_tstore_check_now(&e->store, pp.piece);
  // Someone else changed the piece's file while it was checked: the check may have read the
  // bytes from before the change, and only the bytes there now may be counted verified.
  if (pp.local_damage && outcome == QM_TSTORE_MATCH)
    outcome = qm_tstore_check_now(&e->store, pp.piece);
  pp.hashing = 0;
  if (outcome == QM_TSTORE_READ_ERROR) {
    if (files_in_place(e)) e->snapshot.status = QM_TORRENT_IO;
    return;
  }
  if (outcome == QM_TSTORE_MISMATCH) return piece_failed(e, pp);
  blame_passed_copy(e, pp);
  qm_tstore_mark_verified(&e->store, pp.piece);
  piece_verified(e, pp.piece, slot);
}

void mark_budget(engine* e, peer* p, uint64_t n) {
  if (p->path < 0 || p->path >= 4) return;
  qm_torrent_path& path = e->snapshot.paths[p->path];
  path.received_bytes += n;
  uint64_t budget = e->config.interface_budgets[p->path];
  if (!budget || path.exhausted || path.received_bytes < budget) return;
  path.exhausted = 1;
  for (uint32_t i = 0; i < e->peer_count; ++i)
    if (e->peers[i]->path == p->path) close_peer(e->peers[i]);
  bool any_left = false;
  for (uint64_t i = 0; i < e->config.interface_count; ++i) any_left |= !e->snapshot.paths[i].exhausted;
  if (!any_left) e->snapshot.status = QM_TORRENT_BUDGET;
}

void on_piece(engine* e, peer* p, const uint8_t* pl, uint64_t n) {
  if (n < 8) return close_peer(p);
  uint32_t index = be32(pl), begin = be32(pl + 4);
  const uint8_t* data = pl + 8;
  uint64_t len = n - 8;
  qm_torrent_snapshot& s = e->snapshot;
  uint64_t now = now_ns();
  s.payload_received_bytes += len;
  p->downloaded += len;
  p->round_downloaded += len;
  mark_budget(e, p, len);
  if (e->config.body_budget_bytes && s.payload_received_bytes > e->config.body_budget_bytes) {
    s.status = QM_TORRENT_BUDGET;
    return;
  }
  uint32_t found = p->request_count;
  for (uint32_t i = 0; i < p->request_count; ++i)
    if (p->requests[i].piece == index && p->requests[i].offset == begin) {
      found = i;
      break;
    }
  if (found == p->request_count) {
    s.duplicate_bytes += len;
    return;
  }
  p->requests[found] = p->requests[--p->request_count];
  // Only an answer to a request we still hold shows the peer serves us: a peer that sends old
  // or unasked blocks now and then stays snubbed.
  p->last_piece_at = now;
  p->snubbed = 0;
  if (!e->have_metainfo || index >= e->store.piece_count || qm_tstore_has(&e->store, index) ||
      e->partial_of[index] < 0) {
    s.duplicate_bytes += len;
    return;
  }
  uint32_t slot = uint32_t(e->partial_of[index]);
  partial_piece& pp = e->partials[slot];
  uint32_t b = begin / kBlock;
  if (b >= pp.block_count) {
    s.duplicate_bytes += len;
    return;
  }
  unrequest_block(pp, b);
  block_span want = wanted_span(e, index, b);
  if (begin != want.offset || len != want.length || pp.received[b]) {
    s.duplicate_bytes += len;
    return;
  }
  if (qm_tstore_write(&e->store, index, begin, data, uint32_t(len)) != 0) {
    s.status = QM_TORRENT_IO;
    return;
  }
  pp.received[b] = kBlockWritten;
  pp.received_count += 1;
  pp.contributors[b] = p->serial;
  if (hooks().written) hooks().written(hooks().arg, index, begin);
  // Only bytes of real files count as useful: a span may still hold padding between files.
  uint64_t at = uint64_t(index) * e->store.piece_length + begin;
  s.useful_received_bytes += e->has_padding ? range_real_bytes(&e->store, at, at + len) : len;
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    peer* q = e->peers[i];
    if (q == p) continue;
    for (uint32_t r = 0; r < q->request_count; ++r) {
      if (q->requests[r].piece != index || q->requests[r].offset != begin) continue;
      q->requests[r] = q->requests[--q->request_count];
      unrequest_block(pp, b);
      send_request(e, q, 8, index, begin, uint32_t(len));
      break;
    }
  }
  if (pp.received_count < pp.block_count) return;
  piece_complete(e, slot);
}


// With the fast extension a cancelled request still gets its one answer: a REJECT.
void on_cancel(engine* e, peer* p, const uint8_t* pl, uint64_t n) {
  if (n != 12) return;
  uint32_t index = be32(pl), begin = be32(pl + 4);
  for (uint32_t i = 0; i < p->peer_request_count; ++i) {
    if (p->peer_requests[i].piece != index || p->peer_requests[i].offset != begin) continue;
    const uint32_t length = p->peer_requests[i].length;
    memmove(&p->peer_requests[i], &p->peer_requests[i + 1],
            sizeof(block_request) * (p->peer_request_count - i - 1));
    p->peer_request_count -= 1;
    send_reject(e, p, index, begin, length);
    return;
  }
}

// HAVE ALL: every piece, as a full BITFIELD would say. Before the piece count is known it is
// noted and turned into a bitfield once the metadata arrives (validate_bitfield).
void on_have_all(engine* e, peer* p) {
  if (!e->have_metainfo) {
    if (p->bitfield_received) return close_peer(p);
    p->bitfield_received = 1;
    p->have_all = 1;
    return;
  }
  const uint32_t pieces = e->store.piece_count;
  if (pieces == 0) return;
  std::vector<uint8_t> bits((uint64_t(pieces) + 7) / 8, 0xFF);
  if (pieces % 8) bits.back() = uint8_t(0xFF << (8 - pieces % 8));
  on_bitfield(e, p, bits.data(), bits.size());
}

// HAVE NONE: the peer holds nothing yet; later HAVEs say what it gets.
void on_have_none(engine* e, peer* p) {
  if (p->bitfield_received) {
    if (!e->have_metainfo) close_peer(p);  // as a second BITFIELD would
    return;
  }
  p->bitfield_received = 1;
}

// REJECT: the peer will not send the block, which is given back to be asked again (of this
// peer or another). A refusal says nothing lasting about the piece: libtorrent refuses, while
// it unchokes us, blocks of pieces it holds.
void on_reject(engine* e, peer* p, const uint8_t* pl, uint64_t n) {
  if (n != 12) return;
  const uint32_t index = be32(pl), begin = be32(pl + 4), length = be32(pl + 8);
  uint32_t found = p->request_count;
  for (uint32_t i = 0; i < p->request_count && found == p->request_count; ++i)
    if (p->requests[i].piece == index && p->requests[i].offset == begin &&
        p->requests[i].length == length)
      found = i;
  if (found == p->request_count) return;
  p->requests[found] = p->requests[--p->request_count];
  if (!e->have_metainfo || index >= e->store.piece_count) return;
  if (int32_t slot = e->partial_of[index]; slot >= 0) {
    partial_piece& pp = e->partials[slot];
    if (begin / kBlock < pp.block_count) unrequest_block(pp, begin / kBlock);
  }
}

// Length of the bencoded value at the front, or 0 when it is malformed or incomplete.
uint64_t bencode_span(const uint8_t* d, uint64_t n) {
  uint64_t i = 0;
  int depth = 0;
  do {
    if (i >= n) return 0;
    uint8_t c = d[i];
    if (c == 'd' || c == 'l') {
      if (++depth > 16) return 0;
      ++i;
    } else if (c == 'e') {
      if (depth == 0) return 0;
      --depth;
      ++i;
    } else if (c == 'i') {
      const void* end = memchr(d + i, 'e', n - i);
      if (!end) return 0;
      i = uint64_t(static_cast<const uint8_t*>(end) - d) + 1;
    } else if (c >= '0' && c <= '9') {
      uint64_t len = 0;
      while (i < n && d[i] >= '0' && d[i] <= '9') {
        if (len > 1048576) return 0;
        len = len * 10 + (d[i] - '0');
        ++i;
      }
      if (i >= n || d[i] != ':' || n - i - 1 < len) return 0;
      i += 1 + len;
    } else {
      return 0;
    }
  } while (depth > 0);
  return i;
}

int64_t dict_int(const qm_benc* d, uint32_t dict, const char* key, int64_t dflt) {
  uint32_t v = qm_benc_dict_find(d, dict, key);
  const qm_benc_token* t = v == QM_BENC_NONE ? nullptr : qm_benc_get(d, v);
  return (t && t->type == QM_BENC_INTEGER) ? t->integer : dflt;
}

void on_extended(engine* e, peer* p, const uint8_t* pl, uint64_t n) {
  if (!p->peer_ext || n < 1) return;
  uint8_t ext = pl[0];
  uint64_t span = bencode_span(pl + 1, n - 1);
  if (span == 0) return close_peer(p);
  qm_benc d{};
  qm_benc_limits l{65536, 65536, 512, 16};
  bool ok = qm_benc_init(&d, l) == 0 && qm_benc_feed(&d, pl + 1, span, true) == QM_BENC_COMPLETE;
  const qm_benc_token* root = ok ? qm_benc_get(&d, 0) : nullptr;
  if (!root || root->type != QM_BENC_DICT) {
    qm_benc_destroy(&d);
    return close_peer(p);
  }
  if (ext == 0) {
    uint32_t m = qm_benc_dict_find(&d, 0, "m");
    const qm_benc_token* mt = m == QM_BENC_NONE ? nullptr : qm_benc_get(&d, m);
    if (mt && mt->type == QM_BENC_DICT) {
      int64_t md = dict_int(&d, m, "ut_metadata", 0);
      p->metadata_id = (md >= 1 && md <= 255) ? uint8_t(md) : 0;
      uint64_t soon = now_ns() + 3 * kSecond;
      if (p->metadata_retry_at > soon) p->metadata_retry_at = soon;
      int64_t px = dict_int(&d, m, "ut_pex", 0);
      p->pex_id = (px >= 1 && px <= 255 && e->pex_on) ? uint8_t(px) : 0;
    }
    int64_t port = dict_int(&d, 0, "p", 0);
    if (port >= 1 && port <= 65535) p->listen_port = uint16_t(port);
    int64_t ms = dict_int(&d, 0, "metadata_size", 0);
    if (ms >= 1 && ms <= 16777216) p->metadata_size = uint32_t(ms);
    int64_t reqq = dict_int(&d, 0, "reqq", 0);
    if (reqq > 0) p->reqq = uint32_t(std::min<int64_t>(reqq, 512));
    ext_handshake_seen(e, p, now_ns());
  } else if (ext == 1) {
    on_ut_metadata(e, p, &d, pl + 1 + span, n - 1 - span);
  } else if (ext == 2) {
    on_ut_pex(e, p, &d);
  }
  qm_benc_destroy(&d);
}

// The v2 file whose pieces root is `root`, or -1.
int32_t file_by_root(const engine* e, const uint8_t* root) {
  if (!e->store_open) return -1;
  for (uint32_t i = 0; i < e->store.file_count; ++i) {
    const qm_tstore_file& f = e->store.files[i];
    if (f.has_root && !f.pad && memcmp(f.pieces_root, root, 32) == 0) return int32_t(i);
  }
  return -1;
}

// The kept levels of a file's tree over its complete layer, built at its first request; null
// for a layer too small to need them. False without memory.
bool kept_levels(engine* e, uint32_t file, const unsigned char* layer, uint32_t count,
                 const qm_merkle_levels** out) {
  *out = nullptr;
  if (count <= (1u << QM_MERKLE_KEPT_FLOOR)) return true;
  if (!e->kept_levels) {
    e->kept_levels.reset(new (std::nothrow) std::unique_ptr<qm_merkle_levels>[e->store.file_count]);
    if (!e->kept_levels) return false;
  }
  std::unique_ptr<qm_merkle_levels>& slot = e->kept_levels[file];
  if (!slot) {
    std::unique_ptr<qm_merkle_levels> built(new (std::nothrow) qm_merkle_levels);
    if (!built || !qm_merkle_levels_build(layer, count, e->store.piece_length, built.get()))
      return false;
    slot = std::move(built);
  }
  *out = slot.get();
  return true;
}

// The run's hash-answer budget, as the time at which each of its two meters (answer bytes and
// answers) would be empty again: an answer is allowed while neither runs more than one second
// (the burst) ahead of now. False when it does not hold one answer of `bytes`.
uint64_t hash_bytes_cost(uint64_t bytes) { return bytes * kSecond / kHashAnswerBytesPerSecond; }

bool take_hash_budget(engine* e, uint64_t at, uint64_t bytes) {
  const uint64_t bytes_due = std::max(e->hash_bytes_due, at) + hash_bytes_cost(bytes);
  const uint64_t answers_due = std::max(e->hash_answers_due, at) + kSecond / kHashAnswersPerSecond;
  if (bytes_due - at > kSecond || answers_due - at > kSecond) return false;
  e->hash_bytes_due = bytes_due;
  e->hash_answers_due = answers_due;
  return true;
}

// What an answer did not use of the bytes it took goes back to the budget.
void return_hash_budget(engine* e, uint64_t bytes) {
  const uint64_t cost = hash_bytes_cost(bytes);
  e->hash_bytes_due = e->hash_bytes_due > cost ? e->hash_bytes_due - cost : 0;
}

void on_hash_request(engine* e, peer* p, const uint8_t* pl, uint64_t n) {
  if (n != 48) return close_peer(p);
  int32_t file = file_by_root(e, pl);
  // Counted by arrival (the read that brought the request), so that a pass slowed down by
  // anything cannot stretch the window; a peer that keeps asking past it is closed.
  const uint64_t at = p->last_recv_at;
  bool reject = false;
  if (p->hash_window_at != 0 && at - p->hash_window_at <= kSecond) {
    p->hash_window_count += 1;
    reject = p->hash_window_count > kHashRequestsPerSecond;
  } else {
    p->hash_window_at = at;
    p->hash_window_count = 1;
  }
  if (reject && ++p->hash_refused >= kHashRefusalsToClose) return close_peer(p);
  uint32_t base = be32(pl + 32), index = be32(pl + 36), length = be32(pl + 40), proofs = be32(pl + 44);
  const unsigned char* layer = nullptr;
  int32_t count = 0;
  const qm_merkle_levels* kept = nullptr;
  if (!reject)
    reject = file < 0 || base != e->store.layer_base || length < 1 || length > 512 ||
             (length & (length - 1)) != 0 || index % length != 0 || proofs > 32 ||
             !qm_tstore_get_piece_layer(&e->store, uint32_t(file), &layer, &count) ||
             !kept_levels(e, uint32_t(file), layer, uint32_t(count), &kept);
  // The run's budget, shared by every peer, is taken for the largest answer this request may
  // get; what the answer did not use goes back.
  const uint64_t most = 48 + uint64_t(std::min<uint32_t>(length + proofs, 576)) * 32;
  if (!reject) reject = !take_hash_budget(e, at, most);
  uint8_t* msg = nullptr;
  uint64_t built = 0;
  if (!reject) {
    msg = static_cast<uint8_t*>(malloc(48 + 576 * 32));
    if (msg)
      built = qm_merkle_hashes_build(layer, uint32_t(count), e->store.piece_length, index, length,
                                     proofs, msg + 48, 576, kept);
  }
  if (!msg || built == 0) {
    if (!reject) return_hash_budget(e, most);
    free(msg);
    send_message(e, p, 23, pl, 48);
    return;
  }
  return_hash_budget(e, most - (48 + built * 32));
  memcpy(msg, pl, 48);
  send_message(e, p, 22, msg, 48 + built * 32);
  free(msg);
}

void on_hashes(engine* e, peer* p, const uint8_t* pl, uint64_t n) {
  if (!e->store_open || n < 48 || (n - 48) % 32 != 0) return;
  int32_t file = file_by_root(e, pl);
  if (file < 0 || be32(pl + 32) != e->store.layer_base) return;
  uint32_t index = be32(pl + 36);
  // Only the answer to our own request counts as kept: hashes a peer sends unasked (already
  // known ones check out too) must not buy it a slot.
  const bool asked = e->hash_req_peer == p->serial && e->hash_req_file == uint32_t(file) &&
                     e->hash_req_index == index;
  if (asked) e->hash_req_peer = 0;
  if (qm_tstore_add_piece_hashes(&e->store, uint32_t(file), index, be32(pl + 40), be32(pl + 44),
                                 pl + 48, (n - 48) / 32)) {
    if (asked) kept_note(p, n - 48, p->last_recv_at);
    for (uint32_t i = 0; i < e->peer_count; ++i) update_interest(e, e->peers[i]);
  } else if (++p->strikes >= 3) {
    close_peer(p);
  }
}

void on_message(engine* e, peer* p, uint8_t id, const uint8_t* pl, uint64_t n) {
  switch (id) {
    case 0:
      p->peer_choking = 1;
      give_back_requests(e, p);
      break;
    case 1: p->peer_choking = 0; break;
    case 2:
      p->peer_interested = 1;
      rechoke_if_slot_free(e);
      break;
    case 3: p->peer_interested = 0; break;
    case 4: on_have(e, p, pl, n); break;
    case 5: on_bitfield(e, p, pl, n); break;
    case 6: on_request(e, p, pl, n); break;
    case 7: on_piece(e, p, pl, n); break;
    case 8: on_cancel(e, p, pl, n); break;
    case 9: on_port(e, p, pl, n); break;
    case 20: on_extended(e, p, pl, n); break;
    case 21: on_hash_request(e, p, pl, n); break;
    case 22: on_hashes(e, p, pl, n); break;
    case 23:
      if (n == 48 && e->hash_req_peer == p->serial) {
        e->hash_req_peer = 0;
        p->hash_rejected = 1;
      }
      break;
    // The fast extension's messages count only where both sides enabled it. We ask for
    // nothing while choked, so allowed-fast pieces and suggestions change nothing.
    case kHaveAll:
      if (p->fast) on_have_all(e, p);
      break;
    case kHaveNone:
      if (p->fast) on_have_none(e, p);
      break;
    case kReject:
      if (p->fast) on_reject(e, p, pl, n);
      break;
    case kSuggest:
    case kAllowedFast:
    default: break;
  }
}

// Handles buffered input by state; false when more bytes are needed or the peer closed.
bool process(engine* e, peer* p) {
  byte_buf& in = p->in;
  if (p->state == peer_state::handshaking && p->incoming && !p->plain_seen) {
    if (in.unread() < 20) return false;
    if (memcmp(in.data + in.pos, kProtocol, 20) == 0) {
      if (e->config.encryption == QM_TORRENT_ENC_REQUIRE) return close_peer(p), false;
      p->plain_seen = 1;
      return true;
    }
    if (e->config.encryption == QM_TORRENT_ENC_OFF) return close_peer(p), false;
    uint8_t hashes[40];
    memcpy(hashes, e->info_hash, 20);
    memcpy(hashes + 20, e->info_hash_v2_20, 20);
    uint32_t accept = e->config.encryption == QM_TORRENT_ENC_REQUIRE ? QM_MSE_RC4 : QM_MSE_RC4 | QM_MSE_PLAINTEXT;
    p->mse = qm_mse_responder(hashes, e->second_hash ? 2 : 1, accept);
    if (!p->mse) return close_peer(p), false;
    p->state = peer_state::encrypting;
    return true;
  }
  if (p->state == peer_state::encrypting) {
    size_t used = 0;
    int r = qm_mse_input(p->mse, in.data + in.pos, in.unread(), &used);
    in.pos += used;
    if (!mse_flush(p)) return close_peer(p), false;
    if (r == QM_MSE_MORE) return false;
    if (r != QM_MSE_FINISHED) return close_peer(p), false;
    uint32_t sel = qm_mse_selected(p->mse);
    if (sel == QM_MSE_RC4) {
      qm_mse_ciphers(p->mse, &p->rc4_out, &p->rc4_in);
      p->encrypted = 1;
      qm_rc4_apply(&p->rc4_in, in.data + in.pos, in.unread());
    } else if (e->config.encryption == QM_TORRENT_ENC_REQUIRE) {
      return close_peer(p), false;
    }
    if (p->incoming) {
      const unsigned char* ia = nullptr;
      size_t ia_len = qm_mse_initial_payload(p->mse, &ia);
      if (ia_len > 0) {
        uint64_t total = ia_len + in.unread();
        uint64_t cap = 4096;
        while (cap < total + 1) cap *= 2;
        auto* d = static_cast<uint8_t*>(malloc(cap));
        if (!d) return close_peer(p), false;
        memcpy(d, ia, ia_len);
        memcpy(d + ia_len, in.data + in.pos, in.unread());
        free(in.data);
        in.data = d;
        in.cap = cap;
        in.len = total;
        in.pos = 0;
      }
    }
    qm_mse_free(p->mse);
    p->mse = nullptr;
    p->plain_seen = 1;
    p->state = peer_state::handshaking;
    return true;
  }
  if (p->state == peer_state::handshaking) {
    if (in.unread() < 68) return false;
    const uint8_t* h = in.data + in.pos;
    if (memcmp(h, kProtocol, 20) != 0) return close_peer(p), false;
    if (memcmp(h + 28, e->info_hash, 20) != 0) {
      if (e->second_hash && memcmp(h + 28, e->info_hash_v2_20, 20) == 0)
        p->v2_hash = 1;
      else
        return close_peer(p), false;
    }
    if (memcmp(h + 48, e->peer_id, 20) == 0) {
      if (p->known >= 0) e->known_peers[p->known].banned = 1;
      return close_peer(p), false;
    }
    uint8_t reserved[8];
    memcpy(reserved, h + 20, 8);
    in.pos += 68;
    if (p->incoming) {
      uint8_t ours[68];
      build_handshake(e, p, ours);
      queue_raw(e, p, ours, 68);
      if (p->state == peer_state::closing) return false;
    }
    p->peer_ext = (reserved[5] & 0x10) != 0;
    p->peer_dht = (reserved[7] & 0x01) != 0;
    p->peer_v2 = (reserved[7] & 0x10) != 0;
    p->fast = (reserved[7] & 0x04) != 0;
    p->state = peer_state::active;
    p->handshake_done = 1;
    // A seed offers a free slot at once: the peer's first requests can then go out with its
    // INTERESTED instead of waiting for our UNCHOKE (transmission sends both once a second).
    if (e->have_metainfo && e->store_open && e->store.verified_count == e->store.piece_count)
      rechoke_if_slot_free(e);
    p->avail_counted = e->have_metainfo;
    const bool any_held = e->store_open && e->store.verified_count > 0;
    // With the fast extension what we hold is said first, and always (HAVE NONE for nothing).
    if (p->fast && any_held)
      send_message(e, p, 5, e->store.have, (uint64_t(e->store.piece_count) + 7) / 8);
    else if (p->fast)
      send_message(e, p, kHaveNone, nullptr, 0);
    if (p->peer_ext) {
      char ext[256];
      size_t n = make_ext_handshake(e, ext, sizeof ext);
      uint8_t msg[257];
      msg[0] = 0;
      memcpy(msg + 1, ext, n);
      send_message(e, p, 20, msg, n + 1);
    }
    if (!p->fast && any_held)
      send_message(e, p, 5, e->store.have, (uint64_t(e->store.piece_count) + 7) / 8);
    send_port(e, p);
    if (p->known >= 0) e->known_peers[p->known].failures = 0;
    return p->state != peer_state::closing;
  }
  if (p->state == peer_state::active) {
    if (p->out.unread() > kReadPause - 1) return false;
    if (in.unread() < 4) return false;
    uint64_t len = be32(in.data + in.pos);
    if (len > e->frame_limit) return close_peer(p), false;
    if (in.unread() < 4 + len) {
      compact(&in);
      if (!grow_to(&in, 4 + len)) close_peer(p);
      return false;
    }
    const uint8_t* frame = in.data + in.pos + 4;
    in.pos += 4 + len;
    if (len > 0) on_message(e, p, frame[0], frame + 1, len - 1);
    return p->state != peer_state::closing && e->snapshot.status == QM_TORRENT_RUNNING;
  }
  return false;
}

}  // namespace

void piece_complete(engine* e, uint32_t slot) {
  partial_piece& pp = e->partials[slot];
  if (pp.hashing) return;
  qm_tstore_check c;
  if (!qm_tstore_check_prepare(&e->store, pp.piece, &c))
    return piece_checked(e, slot, QM_TSTORE_READ_ERROR);
  if (e->hashes && e->check_count < kPartialMax) {
    e->checks[e->check_count++] = c;  // one slot, one check at a time: at most kPartialMax
    pp.hashing = 1;
    return;
  }
  piece_checked(e, slot, qm_tstore_check_piece(&e->store, &c, nullptr));
}

void flush_checks(engine* e) {
  uint32_t n = e->check_count;
  if (n == 0) return;
  e->check_count = 0;
  size_t handed = e->hashes ? e->hashes->submit(e->checks, n) : 0;
  for (size_t i = handed; i < n && e->snapshot.status == QM_TORRENT_RUNNING; ++i) {
    const qm_tstore_check& c = e->checks[i];
    int32_t slot = e->partial_of[c.piece];
    if (slot >= 0 && e->partials[slot].hashing)
      piece_checked(e, uint32_t(slot), qm_tstore_check_piece(&e->store, &c, nullptr));
  }
}

void take_hash_results(engine* e) {
  flush_checks(e);
  if (!e->hashes) return;
  hash_result done[64];
  size_t n;
  while (e->snapshot.status == QM_TORRENT_RUNNING && (n = e->hashes->take(done, 64)) > 0) {
    for (size_t i = 0; i < n && e->snapshot.status == QM_TORRENT_RUNNING; ++i) {
      uint32_t piece = done[i].piece;
      if (!e->store_open || !e->partial_of || piece >= e->store.piece_count) continue;
      int32_t slot = e->partial_of[piece];
      if (slot >= 0 && e->partials[slot].hashing) piece_checked(e, uint32_t(slot), done[i].outcome);
    }
  }
}

bool buf_add(byte_buf* b, const void* bytes, uint64_t n, uint64_t limit) {
  if (b->unread() + n > limit) return false;
  if (b->pos >= b->len) b->pos = b->len = 0;
  if (b->len + n > b->cap) compact(b);
  if (!grow_to(b, b->len + n)) return false;
  memcpy(b->data + b->len, bytes, n);
  b->len += n;
  return true;
}

bool queue_raw(engine* e, peer* p, const void* bytes, uint64_t n) {
  if (!buf_add(&p->out, bytes, n, e->queue_limit)) {
    close_peer(p);
    return false;
  }
  if (p->encrypted) qm_rc4_apply(&p->rc4_out, p->out.data + p->out.len - n, n);
  return true;
}

void send_message(engine* e, peer* p, uint8_t id, const void* payload, uint64_t n) {
  if (p->out.unread() + 5 + n > e->queue_limit) return close_peer(p);
  uint8_t head[5];
  put32(head, uint32_t(n + 1));
  head[4] = id;
  // A peer already closing still gets whole messages (CANCELs reach every peer).
  if (queue_raw(e, p, head, 5) && n > 0) queue_raw(e, p, payload, n);
}

void send_request(engine* e, peer* p, uint8_t id, uint32_t index, uint32_t begin, uint32_t length) {
  uint8_t pl[12];
  put32(pl, index);
  put32(pl + 4, begin);
  put32(pl + 8, length);
  send_message(e, p, id, pl, 12);
}

void send_have(engine* e, peer* p, uint32_t index) {
  uint8_t pl[4];
  put32(pl, index);
  send_message(e, p, 4, pl, 4);
}

void send_reject(engine* e, peer* p, uint32_t index, uint32_t begin, uint32_t length) {
  if (p->fast) send_request(e, p, kReject, index, begin, length);
}

size_t make_ext_handshake(const engine* e, char* out, size_t cap) {
  char md[48] = "", port[24] = "";
  if (e->have_metainfo) snprintf(md, sizeof md, "13:metadata_sizei%llue", (unsigned long long)e->meta.info_len);
  if (e->listen_port) snprintf(port, sizeof port, "1:pi%ue", unsigned(e->listen_port));
  int n = snprintf(out, cap, "d%s1:md11:ut_metadatai%ue%se%s%s4:reqqi%ue1:v14:Quaymarten 0.1e",
                   e->config.encryption != QM_TORRENT_ENC_OFF ? "1:ei1e" : "", 1u,
                   e->pex_on ? "6:ut_pexi2e" : "", md, port, kMaxPeerRequests);
  return n < 0 ? 0 : std::min<size_t>(size_t(n), cap - 1);
}

void start_session(engine* e, peer* p, uint64_t now) {
  p->session_started = 1;
  p->state = peer_state::handshaking;
  p->started_at = now;
  uint8_t hs[68];
  build_handshake(e, p, hs);
  if (p->try_mse) {
    uint32_t provide = e->config.encryption == QM_TORRENT_ENC_REQUIRE ? QM_MSE_RC4 : QM_MSE_RC4 | QM_MSE_PLAINTEXT;
    p->mse = qm_mse_initiator(p->v2_hash ? e->info_hash_v2_20 : e->info_hash, provide, hs, sizeof hs);
    if (!p->mse) return close_peer(p);
    p->state = peer_state::encrypting;
    if (!mse_flush(p)) close_peer(p);
    return;
  }
  queue_raw(e, p, hs, sizeof hs);
}

void read_peer(engine* e, peer* p) {
  for (int round = 0; round < 8; ++round) {
    if (round > 0 || p->in.unread() == 0) {
      if (!receive_some(e, p)) {
        // Bytes already buffered may still complete a message.
        while (p->state != peer_state::closing && e->snapshot.status == QM_TORRENT_RUNNING &&
               process(e, p)) {
        }
        return;
      }
    }
    while (p->state != peer_state::closing && e->snapshot.status == QM_TORRENT_RUNNING &&
           process(e, p)) {
    }
    if (p->state == peer_state::closing || e->snapshot.status != QM_TORRENT_RUNNING) return;
    if (p->in.pos >= p->in.len) p->in.pos = p->in.len = 0;
  }
}

bool validate_bitfield(engine* e, peer* p) {
  uint32_t pieces = e->store.piece_count;
  uint32_t b = (pieces + 7) / 8;
  if (p->have_all) {  // HAVE ALL came before the piece count was known
    p->have_all = 0;
    if (!ensure_bitfield(p, b)) return false;
    memset(p->bitfield, 0xFF, b);
    if (pieces % 8 && b > 0) p->bitfield[b - 1] = uint8_t(0xFF << (8 - pieces % 8));
  }
  if (p->bitfield_len < b) {
    if (!ensure_bitfield(p, b)) return false;
  } else {
    for (uint32_t i = b; i < p->bitfield_len; ++i)
      if (p->bitfield[i]) return false;
  }
  if (pieces % 8 && b > 0 && (p->bitfield[b - 1] & uint8_t(0xFF >> (pieces % 8)))) return false;
  p->bitfield_len = b;
  p->have_count = 0;
  for (uint32_t i = 0; i < pieces; ++i) {
    if (!bit_get(p->bitfield, i)) continue;
    p->have_count += 1;
    if (e->availability[i] < 0xFFFF) e->availability[i] += 1;
  }
  p->avail_counted = 1;
  return true;
}

}  // namespace qmt
