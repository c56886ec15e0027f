// Services that ride on the extension protocol: fetching the info dictionary from peers for a
// magnet link (and serving it once known), asking peers for missing v2 piece layers, and
// telling peers about each other (peer exchange).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "torrent/formats/merkle.h"
#include "torrent/run/torrent_engine.h"

namespace qmt {
namespace {

// Runs three exchanges over connected peers. While the metainfo is unknown, pick_metadata_source
// chooses one peer, request_metadata asks it for one piece at a time, and metadata_complete checks
// the whole and opens the storage; md_source holds that peer's serial, with 0 for no fetch.
// send_pex and on_ut_pex trade peer addresses, the latter feeding add_known. hash_request_step
// asks one peer at a time for missing piece hashes. Peers that go silent or refuse are passed over
// for a while, and those whose metadata proves wrong are blamed for good.
constexpr uint32_t kMdPiece = 16384;
constexpr uint64_t kRetryWait = 60 * kSecond;
constexpr uint32_t kPexMax = 200;
constexpr uint32_t kPexList = 50;

// A missing key and a value of another type both give dflt, so callers pass a value that cannot be
// valid, such as -1.
int64_t dict_int(const qm_benc* d, uint32_t dict, const char* key, int64_t dflt) {
  uint32_t v = qm_benc_dict_find(d, dict, key);
  const qm_benc_token* t = v == QM_BENC_NONE ? nullptr : qm_benc_get(d, v);
  return (t && t->type == QM_BENC_INTEGER) ? t->integer : dflt;
}

const qm_benc_token* dict_string(const qm_benc* d, const char* key) {
  uint32_t v = qm_benc_dict_find(d, 0, key);
  const qm_benc_token* t = v == QM_BENC_NONE ? nullptr : qm_benc_get(d, v);
  return (t && t->type == QM_BENC_STRING) ? t : nullptr;
}

bool metainfo_unknown(const engine* e) { return !e->meta_valid && !e->have_metainfo; }

// The id is the first byte of the payload, and tail follows the dictionary without being part of
// it. If memory runs out the message is dropped; for a metadata request, ext_timers then treats
// the missing answer as silence.
void send_extended(engine* e, peer* p, uint8_t id, const char* dict, size_t n, const uint8_t* tail,
                   size_t tail_n) {
  auto* msg = static_cast<uint8_t*>(malloc(1 + n + tail_n));
  if (!msg) return;
  msg[0] = id;
  memcpy(msg + 1, dict, n);
  if (tail_n) memcpy(msg + 1 + n, tail, tail_n);
  send_message(e, p, 20, msg, 1 + n + tail_n);
  free(msg);
}

// Also works with no fetch running, as free accepts null. md_last_source is kept so that the next
// pick moves on to another peer, and resetting the source's metadata_piece is left to the caller.
void end_fetch(engine* e) {
  free(e->md_buf);
  free(e->md_got);
  e->md_buf = nullptr;
  e->md_got = nullptr;
  e->md_size = e->md_pieces = e->md_received = e->md_source = 0;
  e->md_deadline = 0;
  e->md_extended = 0;
}

bool candidate(const engine* e, const peer* p, uint64_t now, bool check_retry) {
  if (p->state != peer_state::active || !p->metadata_id || !p->metadata_size || p->metadata_blamed)
    return false;
  // The blame is looked up by address as well as on the peer itself, so a peer that reconnects
  // does not get a second chance.
  if (p->known >= 0) {
    if (e->known_peers[p->known].metadata_blamed) return false;
  } else if (ip_list_has(e->md_blame_list, e->md_blame_count, &p->address)) {
    return false;
  }
  return !check_retry || p->metadata_retry_at <= now;
}

// Only the last piece is shorter: a size of 40000 gives 16384, 16384 and 7232, and any later index
// gives 0.
uint32_t md_piece_len(uint32_t size, uint32_t piece) {
  uint64_t off = uint64_t(piece) * kMdPiece;
  return off >= size ? 0 : uint32_t(std::min<uint64_t>(kMdPiece, size - off));
}

bool digest(const EVP_MD* md, const uint8_t* data, size_t n, uint8_t* out, unsigned want) {
  unsigned len = 0;
  return EVP_Digest(data, n, out, &len, md, nullptr) == 1 && len == want;
}

void make_private(engine* e) {
  e->dht_on = e->pex_on = e->lsd_on = 0;
  qm_lsd_close(&e->lsd);
  // Peers may have announced peer exchange before the torrent was known to be private; without an
  // id, ext_timers sends them nothing.
  for (uint32_t i = 0; i < e->peer_count; ++i) e->peers[i]->pex_id = 0;
}

void metadata_complete(engine* e, peer* source, uint64_t now) {
  bool ok;
  uint8_t d[32];
  // With a v1 hash in the magnet only that one is checked here. A v2 hash given as well is
  // compared once the dictionary has been parsed.
  if (e->magnet.has_v1)
    ok = digest(EVP_sha1(), e->md_buf, e->md_size, d, 20) && memcmp(d, e->info_hash, 20) == 0;
  else
    ok = e->magnet.has_v2 && digest(EVP_sha256(), e->md_buf, e->md_size, d, 32) &&
         memcmp(d, e->info_hash_v2, 32) == 0;
  if (!ok) {
    e->snapshot.hashfail_bytes += e->md_size;
    // The buffer is thrown away whenever the source changes, so all its pieces came from this peer
    // and the blame falls on the right one.
    blame_metadata(e, source);
    source->metadata_piece = -1;
    // This has to come before the new pick, which returns at once while md_source is set.
    end_fetch(e);
    pick_metadata_source(e, now);
    return;
  }
  // The 8 extra bytes are the 7 of the opening and the final 'e', which wrap the info dictionary
  // in an outer one as parse_metainfo expects.
  uint64_t len = uint64_t(e->md_size) + 8;
  auto* text = static_cast<uint8_t*>(malloc(len));
  if (!text) {
    e->snapshot.status = QM_TORRENT_NOMEM;
    return;
  }
  memcpy(text, "d4:info", 7);
  memcpy(text + 7, e->md_buf, e->md_size);
  text[len - 1] = 'e';
  end_fetch(e);
  uint32_t st = parse_metainfo(e, text, len);
  free(text);  // the decoder keeps its own copy
  if (st != QM_TORRENT_RUNNING) {
    e->snapshot.status = st;
    return;
  }
  if (e->magnet.has_v2 &&
      (!(e->meta.meta_version & 2) || memcmp(e->meta.info_hash_v2, e->info_hash_v2, 32) != 0)) {
    e->snapshot.status = QM_TORRENT_PROTOCOL;
    return;
  }
  // The private flag is first known here, and it is applied before open_storage adopts the
  // connected peers.
  if (e->meta.is_private) make_private(e);
  st = open_storage(e);  // also adopts the peers that are already connected
  if (st != QM_TORRENT_RUNNING) e->snapshot.status = st;
}

void serve_metadata(engine* e, peer* p, int64_t piece) {
  if (!p->metadata_id || piece < 0) return;
  char dict[96];
  if (e->meta_valid && uint64_t(piece) * kMdPiece < e->meta.info_len) {
    uint64_t off = uint64_t(piece) * kMdPiece;
    // The last piece is cut to what is left: with info_len 20000, piece 1 carries 3616 bytes.
    uint64_t n = std::min<uint64_t>(kMdPiece, e->meta.info_len - off);
    int dn = snprintf(dict, sizeof dict, "d8:msg_typei1e5:piecei%llde10:total_sizei%lluee",
                      (long long)piece, (unsigned long long)e->meta.info_len);
    send_extended(e, p, p->metadata_id, dict, size_t(dn),
                  e->meta_parser.input + e->meta.info_offset + off, size_t(n));
    return;
  }
  // Message type 2 refuses the request, for example while our own metainfo is still unknown.
  int dn = snprintf(dict, sizeof dict, "d8:msg_typei2e5:piecei%lldee", (long long)piece);
  send_extended(e, p, p->metadata_id, dict, size_t(dn), nullptr, 0);
}

void receive_metadata(engine* e, peer* p, const qm_benc* d, const uint8_t* tail, uint64_t tail_n,
                      int64_t piece, uint64_t now) {
  // Data counts only from the current source and for the piece it was asked for. Late answers to
  // an abandoned fetch end here, and the index is known to lie within md_got.
  if (!metainfo_unknown(e) || !e->md_buf || p->serial != e->md_source || piece < 0 ||
      piece != p->metadata_piece)
    return;
  uint32_t want = md_piece_len(e->md_size, uint32_t(piece));
  // A wrong length or total size does not fit the buffer laid out from the peer's announced size,
  // so the peer is blamed and the fetch starts afresh with another.
  if (tail_n != want || dict_int(d, 0, "total_size", -1) != int64_t(e->md_size)) {
    blame_metadata(e, p);
    drop_metadata_source(e, p);
    pick_metadata_source(e, now);
    return;
  }
  memcpy(e->md_buf + uint64_t(piece) * kMdPiece, tail, want);
  if (!e->md_got[piece]) {
    e->md_got[piece] = 1;
    e->md_received += 1;
  }
  e->snapshot.metadata_bytes += want;
  kept_note(p, want, now);
  // Cleared before the next request, because request_metadata does nothing while a piece is
  // outstanding.
  p->metadata_piece = -1;
  if (e->md_received == e->md_pieces)
    metadata_complete(e, p, now);
  else
    request_metadata(e, p, now);
}

qm_peer_address with_port(const qm_peer_address& a, uint16_t port) {
  qm_peer_address c = a;
  normalise(&c);
  auto* sa = reinterpret_cast<sockaddr*>(c.addr);
  if (sa->sa_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  else if (sa->sa_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
  return c;
}

bool same(const qm_peer_address& a, const qm_peer_address& b) {
  return a.addr_len == b.addr_len && memcmp(a.addr, b.addr, a.addr_len) == 0;
}

// Compact form of an address: 4 or 16 address bytes and the port, network order.
size_t compact(const qm_peer_address& a, uint8_t* out) {
  const auto* sa = reinterpret_cast<const sockaddr*>(a.addr);
  if (sa->sa_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    memcpy(out, &s4->sin_addr, 4);
    memcpy(out + 4, &s4->sin_port, 2);
    return 6;
  }
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
  memcpy(out, &s6->sin6_addr, 16);
  memcpy(out + 16, &s6->sin6_port, 2);
  return 18;
}

// Each list holds one address family, since the receiver splits bytes by a fixed entry size. The
// buffer is sized for the larger, IPv6 entries; flags[i] belongs to entry i and size counts the
// bytes in use.
struct pex_list {
  uint8_t bytes[kPexList * 18];
  uint8_t flags[kPexList];
  uint32_t count = 0;
  uint32_t size = 0;
};

bool pex_append(pex_list& l, const qm_peer_address& a, uint8_t flag) {
  if (l.count >= kPexList) return false;
  l.size += uint32_t(compact(a, l.bytes + l.size));
  l.flags[l.count++] = flag;
  return true;
}

// Appends a bencoded key and byte string: "added" with 12 bytes becomes 5:added12: followed by
// those bytes.
bool put(byte_buf& b, const char* key, const uint8_t* bytes, uint32_t n) {
  char head[48];
  int hn = snprintf(head, sizeof head, "%zu:%s%u:", strlen(key), key, n);
  return buf_add(&b, head, uint64_t(hn), ~uint64_t(0)) && (n == 0 || buf_add(&b, bytes, n, ~uint64_t(0)));
}

// Sends the peer only what changed since its last message. pex_last holds the addresses it has
// been told of, so an address goes in when announced and out when reported as dropped.
void send_pex(engine* e, peer* p, uint64_t now) {
  if (!p->pex_last) {
    p->pex_last = static_cast<qm_peer_address*>(calloc(kPexMax, sizeof(qm_peer_address)));
    if (!p->pex_last) {
      // Setting the time puts off the next attempt by a minute instead of retrying the allocation
      // at each timer call.
      p->pex_sent_at = now;
      return;
    }
  }
  qm_peer_address cand[kPexMax];
  uint8_t cflag[kPexMax];
  uint32_t nc = 0;
  for (uint32_t i = 0; i < e->peer_count && nc < kPexMax; ++i) {
    const peer* q = e->peers[i];
    if (q == p || q->state != peer_state::active) continue;
    if (!q->incoming && q->known >= 0) {
      cand[nc] = e->known_peers[q->known].address;
    } else if (q->listen_port) {
      cand[nc] = with_port(q->address, q->listen_port);
    } else {
      continue;
    }
    uint8_t f = 0;
    if (q->encrypted) f |= 0x01;
    if (e->have_metainfo && q->have_count == e->store.piece_count) f |= 0x02;
    // This is the bit compact_peers reads to prefer uTP when dialling.
    if (q->utp) f |= 0x04;
    if (!q->incoming) f |= 0x10;
    cflag[nc++] = f;
  }
  pex_list added, added6, dropped, dropped6;
  for (uint32_t i = 0; i < nc; ++i) {
    bool known = false;
    for (uint32_t k = 0; k < p->pex_last_count && !known; ++k) known = same(p->pex_last[k], cand[i]);
    if (known || p->pex_last_count >= kPexMax) continue;
    bool v4 = reinterpret_cast<const sockaddr*>(cand[i].addr)->sa_family == AF_INET;
    // An address that does not fit is not entered in pex_last, so it counts as new again in the
    // next message.
    if (!pex_append(v4 ? added : added6, cand[i], cflag[i])) continue;
    p->pex_last[p->pex_last_count++] = cand[i];
  }
  for (uint32_t k = 0; k < p->pex_last_count;) {
    bool still = false;
    for (uint32_t i = 0; i < nc && !still; ++i) still = same(p->pex_last[k], cand[i]);
    if (still) {
      ++k;
      continue;
    }
    bool v4 = reinterpret_cast<const sockaddr*>(p->pex_last[k].addr)->sa_family == AF_INET;
    // If the list is full, the address stays in pex_last and its removal is reported later.
    // Otherwise the last entry takes its place and k stays put, so that this entry is checked too.
    if (!pex_append(v4 ? dropped : dropped6, p->pex_last[k], 0)) {
      ++k;
      continue;
    }
    p->pex_last[k] = p->pex_last[--p->pex_last_count];
  }
  bool empty = added.count + added6.count + dropped.count + dropped6.count == 0;
  bool sent_before = p->pex_sent_at != 0;
  p->pex_sent_at = now;
  // The first message goes out even when empty; later ones only if there is a change.
  if (empty && sent_before) return;
  byte_buf b;
  uint8_t id = p->pex_id;
  // Bencoding wants dictionary keys in sorted order, so new keys must be put in their place and
  // not at the end.
  bool ok = buf_add(&b, &id, 1, ~uint64_t(0)) && buf_add(&b, "d", 1, ~uint64_t(0)) &&
            put(b, "added", added.bytes, added.size) && put(b, "added.f", added.flags, added.count) &&
            put(b, "added6", added6.bytes, added6.size) &&
            put(b, "added6.f", added6.flags, added6.count) &&
            put(b, "dropped", dropped.bytes, dropped.size) &&
            put(b, "dropped6", dropped6.bytes, dropped6.size) && buf_add(&b, "e", 1, ~uint64_t(0));
  if (ok && b.len <= kBaseLimit) send_message(e, p, 20, b.data, b.len);
  free(b.data);
}

}  // namespace

// A peer with a known entry is blamed there, by address and port. One without goes into a ring
// that ignores ports, since its source port may differ next time.
void blame_metadata(engine* e, peer* p) {
  if (!p->metadata_blamed) e->snapshot.metadata_blamed += 1;
  p->metadata_blamed = 1;
  if (p->known >= 0)
    e->known_peers[p->known].metadata_blamed = 1;
  else
    ip_list_add(e->md_blame_list, &e->md_blame_count, &e->md_blame_next, &p->address);
}

// Does nothing unless the peer is the current source, which lets reap_peers call it for each peer
// it removes. The pieces received so far are lost with the fetch.
void drop_metadata_source(engine* e, peer* p) {
  if (!p || p->serial != e->md_source || e->md_source == 0) return;
  p->metadata_piece = -1;
  end_fetch(e);
}

void free_metadata(engine* e) { end_fetch(e); }

// Asks for the lowest missing piece, and only if the peer is the source and has no piece
// outstanding, so there is one request at a time.
void request_metadata(engine* e, peer* p, uint64_t now) {
  if (!metainfo_unknown(e) || p->serial != e->md_source || !e->md_buf || p->metadata_piece >= 0)
    return;
  uint32_t piece = 0;
  while (piece < e->md_pieces && e->md_got[piece]) ++piece;
  if (piece >= e->md_pieces) return;
  char dict[64];
  int n = snprintf(dict, sizeof dict, "d8:msg_typei0e5:piecei%uee", piece);
  send_extended(e, p, p->metadata_id, dict, size_t(n), nullptr, 0);
  p->metadata_piece = int32_t(piece);
  p->metadata_asked_at = now;
}

void pick_metadata_source(engine* e, uint64_t now) {
  if (!metainfo_unknown(e) || e->md_source != 0 || e->snapshot.status != QM_TORRENT_RUNNING) return;
  peer* above = nullptr;
  peer* lowest = nullptr;
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    peer* p = e->peers[i];
    if (!candidate(e, p, now, true)) continue;
    if (!lowest || p->serial < lowest->serial) lowest = p;
    // Sources are taken in turn by serial: after source 5, candidates 3, 7 and 9 give 7, then 9,
    // and then 3 again through lowest. Without this a slow peer with the lowest serial would be
    // picked each time.
    if (p->serial > e->md_last_source && (!above || p->serial < above->serial)) above = p;
  }
  peer* p = above ? above : lowest;
  if (!p) return;
  e->md_size = p->metadata_size;
  e->md_pieces = (p->metadata_size + kMdPiece - 1) / kMdPiece;
  e->md_buf = static_cast<uint8_t*>(malloc(e->md_size));
  e->md_got = static_cast<uint8_t*>(calloc(e->md_pieces, 1));
  // md_source is still 0 at this point, so a later call can try again.
  if (!e->md_buf || !e->md_got) {
    end_fetch(e);
    return;
  }
  e->md_source = e->md_last_source = p->serial;
  e->md_extended = 0;
  // The whole fetch gets 30 seconds plus half a second per piece: 31.5 seconds for three pieces.
  e->md_deadline = now + 30 * kSecond + uint64_t(e->md_pieces) * (kSecond / 2);
  p->metadata_piece = -1;
  request_metadata(e, p, now);
}

void ext_handshake_seen(engine* e, peer* p, uint64_t now) {
  if (p->serial == e->md_source && e->md_source != 0) {
    // A peer can send this handshake again. The buffer was laid out for the first size, so a
    // change during the fetch is held against it, while withdrawing the id merely ends the fetch.
    if (p->metadata_size != e->md_size) {
      blame_metadata(e, p);
      drop_metadata_source(e, p);
    } else if (!p->metadata_id) {
      drop_metadata_source(e, p);
    }
  }
  pick_metadata_source(e, now);
}

void on_ut_metadata(engine* e, peer* p, const qm_benc* d, const uint8_t* tail, uint64_t tail_n) {
  int64_t type = dict_int(d, 0, "msg_type", -1);
  int64_t piece = dict_int(d, 0, "piece", -1);
  uint64_t now = now_ns();
  if (type == 0) {
    serve_metadata(e, p, piece);
  } else if (type == 1) {
    receive_metadata(e, p, d, tail, tail_n, piece, now);
  } else if (type == 2) {
    if (piece != p->metadata_piece) return;
    // A refusal is not held against the peer for good: it is only left out for kRetryWait while
    // another source is tried.
    p->metadata_retry_at = now + kRetryWait;
    drop_metadata_source(e, p);
    pick_metadata_source(e, now);
  }
}

void compact_peers(engine* e, const peer* from, const qm_benc* d, const char* key, const char* fkey,
                   size_t entry) {
  const qm_benc_token* list = dict_string(d, key);
  // A length that is not a whole number of entries makes the entire list unusable, as the entry
  // boundaries cannot be relied on.
  if (!list || list->str_length == 0 || list->str_length % entry != 0) return;
  uint64_t count = list->str_length / entry;
  const qm_benc_token* ft = dict_string(d, fkey);
  // Flags are used only if there is exactly one per address; otherwise they could not be matched
  // up.
  const uint8_t* flags = (ft && ft->str_length == count) ? qm_benc_str(d, ft) : nullptr;
  const uint8_t* b = qm_benc_str(d, list);
  bool sender_local = qm_peer_address_is_local(&from->address);
  for (uint64_t i = 0; i < count && i < kPexMax; ++i) {
    qm_peer_address a{};
    const uint8_t* x = b + i * entry;
    if (entry == 6) {
      sockaddr_in s4{};
      s4.sin_family = AF_INET;
      memcpy(&s4.sin_addr, x, 4);
      memcpy(&s4.sin_port, x + 4, 2);
      memcpy(a.addr, &s4, sizeof s4);
      a.addr_len = sizeof s4;
    } else {
      sockaddr_in6 s6{};
      s6.sin6_family = AF_INET6;
      memcpy(&s6.sin6_addr, x, 16);
      memcpy(&s6.sin6_port, x + 16, 2);
      memcpy(a.addr, &s6, sizeof s6);
      a.addr_len = sizeof s6;
    }
    // Local addresses are taken only from a peer that is itself local; from elsewhere they would
    // point at machines on our own network.
    if (qm_peer_address_is_local(&a) && !sender_local) {
      e->snapshot.peers_local_dropped += 1;
      continue;
    }
    known_peer* k = add_known(e, &a, &e->snapshot.peers_from_pex, true);
    // add_known may return an entry already in use, so the uTP hint is limited to entries that are
    // not connected and have not had their uTP fallback.
    if (k && flags && (flags[i] & 0x04) && !k->connected && !k->utp_fallback) k->use_utp = 1;
  }
}

void on_ut_pex(engine* e, peer* p, const qm_benc* d) {
  if (!e->pex_on) return;
  uint64_t now = now_ns();
  // Lists that come too soon are ignored, which bounds how fast one peer can fill the table. The
  // 45 seconds leave slack below the 60 that send_pex is run at.
  if (p->pex_received_at != 0 && now - p->pex_received_at < 45 * kSecond) return;
  p->pex_received_at = now;
  compact_peers(e, p, d, "added", "added.f", 6);
  compact_peers(e, p, d, "added6", "added6.f", 18);
}

void ext_timers(engine* e, peer* p, uint64_t now) {
  if (p->state != peer_state::active) return;
  // One unanswered request ends the fetch after 10 seconds, even with time left before the
  // deadline. The wait keeps the next pick from choosing this peer again straight away.
  if (p->metadata_piece >= 0 && now - p->metadata_asked_at > 10 * kSecond) {
    p->metadata_retry_at = now + kRetryWait;
    if (p->serial == e->md_source) drop_metadata_source(e, p);
    p->metadata_piece = -1;
  }
  if (p->serial == e->md_source && e->md_source != 0 && now > e->md_deadline) {
    bool other = false;
    for (uint32_t i = 0; i < e->peer_count && !other; ++i)
      other = e->peers[i] != p && candidate(e, e->peers[i], now, true);
    // Past the deadline the fetch is given up if another peer could take over, if nothing has
    // arrived, or if it was extended before. Otherwise dropping it would only lose pieces, so it
    // gets one more period of the same length.
    if (other || e->md_extended || e->md_received == 0) {
      p->metadata_retry_at = now + kRetryWait;
      drop_metadata_source(e, p);
    } else {
      e->md_extended = 1;
      e->md_deadline = now + 30 * kSecond + uint64_t(e->md_pieces) * (kSecond / 2);
    }
  }
  if (p->pex_id && e->pex_on && (p->pex_sent_at == 0 || now - p->pex_sent_at >= 60 * kSecond) &&
      now - p->started_at >= 5 * kSecond)
    send_pex(e, p, now);
}

// Keeps one request for piece hashes in flight. Each call either waits for the outstanding one or
// looks for the first gap in the files and picks a peer to ask.
void hash_request_step(engine* e, uint64_t now) {
  if (!e->v2_upgrade || !e->have_metainfo || e->store.meta_version != 2) return;
  if (e->hash_req_peer != 0) {
    if (now - e->hash_req_at < 20 * kSecond) return;
    // Silence counts as a refusal: asking the same peer forever would stall the download.
    if (peer* q = by_serial(e, e->hash_req_peer)) q->hash_rejected = 1;
    e->hash_req_peer = 0;
  }
  const qm_tstore& s = e->store;
  uint32_t file = s.file_count;
  for (uint32_t i = 0; i < s.file_count; ++i) {
    const qm_tstore_file& f = s.files[i];
    if (!f.pad && f.has_root && f.piece_count >= 2 && f.known_count < f.piece_count) {
      file = i;
      break;
    }
  }
  if (file == s.file_count) return;
  const qm_tstore_file& f = s.files[file];
  // Hashes are asked for in aligned runs of at most 512. For a file of 1500 pieces k is 11, so
  // length is 512 and proofs is 2, the levels between such a run and the root; a missing piece
  // 1100 gives index 1024. For 5 pieces k is 3, length is 8 and no proofs are needed.
  uint32_t k = qm_merkle_log2_ceil(f.piece_count).log2;
  uint32_t length = 1u << std::min<uint32_t>(k, 9);
  uint32_t proofs = k >= 9 ? k - 9 : 0;
  uint32_t index = 0;
  for (uint32_t start = 0; start < f.piece_count; start += length) {
    bool missing = false;
    for (uint32_t n = start; n < start + length && n < f.piece_count && !missing; ++n)
      missing = !qm_tstore_piece_hash_known(&s, f.first_piece + n);
    if (missing) {
      index = start;
      break;
    }
  }
  // Peers that speak v2 and hold pieces of the file answer; a v1-only peer never would.
  // When every peer has refused or kept silent, they are all asked again after a minute:
  // a peer may have learnt the hashes since, and giving up would stall the download.
  bool any_marked = false;
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    const peer* p = e->peers[i];
    if (p->state != peer_state::active) continue;
    // any_marked ends up true only if there is at least one active peer and all active ones are
    // marked.
    if (!p->hash_rejected) {
      any_marked = false;
      break;
    }
    any_marked = true;
  }
  if (any_marked && now - e->hash_req_at >= 60 * kSecond)
    for (uint32_t i = 0; i < e->peer_count; ++i) e->peers[i]->hash_rejected = 0;
  peer* best = nullptr;
  int best_score = -1;
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    peer* p = e->peers[i];
    if (p->state != peer_state::active || p->hash_rejected) continue;
    bool has = false;
    for (uint32_t n = 0; n < f.piece_count && !has && p->bitfield; ++n) {
      uint32_t piece = f.first_piece + n;
      has = (piece >> 3) < p->bitfield_len && bit_get(p->bitfield, piece);
    }
    // Speaking v2 outweighs holding pieces: 2 against 1, or 3 for both. Since best_score starts at
    // -1, a peer with score 0 is still asked when there is no better one, and a tie keeps the
    // earlier peer.
    int score = (p->peer_v2 ? 2 : 0) + (has ? 1 : 0);
    if (score > best_score) {
      best = p;
      best_score = score;
    }
  }
  if (!best) return;
  uint8_t msg[48];
  // The message is the 32-byte root followed by four 32-bit numbers, 48 bytes in all.
  memcpy(msg, f.pieces_root, 32);
  put32(msg + 32, s.layer_base);
  put32(msg + 36, index);
  put32(msg + 40, length);
  put32(msg + 44, proofs);
  send_message(e, best, 21, msg, sizeof msg);
  e->hash_req_file = file;
  e->hash_req_index = index;
  // The serial is stored, not the pointer, as the peer may be reaped before the 20 seconds are
  // over.
  e->hash_req_peer = best->serial;
  e->hash_req_at = now;
}

}  // namespace qmt
