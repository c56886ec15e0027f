// The source stage of a run (magnet link, .torrent URL or local .torrent), reading the
// metainfo, opening the piece store, and completing the download.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "torrent/run/torrent_engine.h"
#include "torrent/net/curl_reach.h"
#include "torrent/store/fd_budget.h"

namespace qmt {
namespace {

constexpr uint64_t kSourceMax = 4194304;

thread_local qm_torrent_storage_fn storage_hook = nullptr;
thread_local void* storage_hook_arg = nullptr;

// The caller's say on the top-level name before the store creates anything under it.
bool storage_name_allowed(const engine* e, const qm_metainfo& m) {
  if (!storage_hook || m.file_count == 0 || !m.files[0].path) return true;
  const char* p = m.files[0].path;
  size_t n = strcspn(p, "/");
  char top[256];
  if (n == 0 || n >= sizeof top) return false;
  memcpy(top, p, n);
  top[n] = '\0';
  return storage_hook(storage_hook_arg, top, e->config.use_existing) == 0;
}

struct fetch_record {
  uint8_t* buffer;
  uint64_t length;
  uint8_t overflow;
  const volatile uint8_t* cancel;
};

size_t fetch_write(char* data, size_t size, size_t count, void* user) {
  auto* f = static_cast<fetch_record*>(user);
  uint64_t n = uint64_t(size) * count;
  if (f->length + n > kSourceMax) {
    f->overflow = 1;
    return 0;
  }
  auto* grown = static_cast<uint8_t*>(realloc(f->buffer, f->length + n + 1));
  if (!grown) return 0;
  f->buffer = grown;
  memcpy(f->buffer + f->length, data, n);
  f->length += n;
  return n;
}

int fetch_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* f = static_cast<fetch_record*>(user);
  return cancel_set(f->cancel) ? 1 : 0;
}

uint32_t fetch_url(engine* e) {
  qm::curl_easy_ptr easy(curl_easy_init());
  if (!easy) return QM_TORRENT_NOMEM;
  CURL* c = easy.get();
  fetch_record f{nullptr, 0, 0, e->cancel};
  // The user named this URL, wherever it is; a server that answers it from a public address
  // does not redirect us into the local network.
  qm_curl_reach reach{};
  reach.public_only = e->config.public_only;
  reach.local_ok = 1;
  bool https = strncmp(e->config.source, "https://", 8) == 0;
  curl_easy_setopt(c, CURLOPT_URL, e->config.source);
  if (curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https") != CURLE_OK)
    return QM_TORRENT_NETWORK;
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, fetch_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, fetch_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &f);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  qm_curl_limit_reach(c, &reach);
  if (!e->ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, e->ca_file.c_str());
  if (e->config.interface_count > 0) qm_curl_bind_interface(c, e->config.interfaces[0]);
  CURLcode rc = qm_curl_perform_stoppable(c, e->cancel);
  easy.reset();
  uint32_t st = QM_TORRENT_RUNNING;
  if (cancel_set(e->cancel))
    st = QM_TORRENT_CANCELLED;
  else if (f.overflow)
    st = QM_TORRENT_PROTOCOL;
  else if (rc != CURLE_OK || f.length == 0)
    st = QM_TORRENT_NETWORK;
  if (rc != CURLE_OK && reach.refused == QM_REACH_OK) e->fetch_error = int32_t(rc);
  if (rc != CURLE_OK && reach.refused == QM_REACH_REDIRECT) e->fetch_redirect_refused = 1;
  if (st != QM_TORRENT_RUNNING) {
    free(f.buffer);
    return st;
  }
  e->source_buf = f.buffer;
  e->source_len = f.length;
  return st;
}

// A FIFO or device given as the source must not block the run: open without blocking and
// take only regular files.
uint32_t read_local(engine* e) {
  int fd = open(e->config.source, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return QM_TORRENT_IO;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    close(fd);
    return QM_TORRENT_IO;
  }
  if (uint64_t(st.st_size) > kSourceMax) {
    close(fd);
    return QM_TORRENT_PROTOCOL;
  }
  uint64_t size = uint64_t(st.st_size);
  auto* buf = static_cast<uint8_t*>(malloc(size));
  if (!buf) {
    close(fd);
    return QM_TORRENT_NOMEM;
  }
  uint64_t got = 0;
  while (got < size) {
    ssize_t r = read(fd, buf + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += uint64_t(r);
  }
  close(fd);
  if (got < size) {
    OPENSSL_cleanse(buf, size);
    free(buf);
    return QM_TORRENT_IO;
  }
  e->source_buf = buf;
  e->source_len = size;
  return QM_TORRENT_RUNNING;
}

// One rule for magnet links and .torrent files: nothing to dial, nobody to ask, and nobody
// who could find us (peers reach a listening run through trackers, the DHT, LSD or by hand).
bool no_way_to_find_peers(const engine* e) {
  bool trackers = !e->config.no_trackers && e->tracker_count > 0;
  return e->known_count == 0 && !trackers && !e->dht_on && !e->lsd_on && e->listen_port == 0;
}

uint32_t magnet_stage(engine* e) {
  int r = qm_magnet_parse(e->config.source, &e->magnet);
  if (r == QM_MAGNET_UNSUPPORTED) return QM_TORRENT_UNSUPPORTED;
  if (r != QM_MAGNET_OK) return QM_TORRENT_ARGUMENT;
  memcpy(e->info_hash, e->magnet.info_hash_v1, 20);
  memcpy(e->snapshot.infohash, e->magnet.info_hash_v1, 20);
  if (e->magnet.has_v2) {
    e->v2_upgrade = 1;
    memcpy(e->info_hash_v2, e->magnet.info_hash_v2, 32);
    if (e->magnet.has_v1) {
      e->second_hash = 1;
      memcpy(e->info_hash_v2_20, e->magnet.info_hash_v2, 20);
    }
  }
  snprintf(e->snapshot.name, sizeof e->snapshot.name, "%s", e->magnet.name);
  for (uint64_t i = 0; i < e->magnet.peer_count; ++i) {
    qm_peer_address a;
    if (qm_peer_address_resolve(e->magnet.peers[i], &a, e->cancel, 0))
      add_known(e, &a, nullptr, true);
  }
  if (cancel_set(e->cancel)) return QM_TORRENT_CANCELLED;  // a lookup was given up for it
  collect_trackers(e);
  start_discovery(e);
  if (no_way_to_find_peers(e)) return QM_TORRENT_UNSUPPORTED;
  set_phase(e, QM_TORRENT_PHASE_METADATA);
  start_trackers(e);
  return QM_TORRENT_RUNNING;
}

// Peers that connected while only a magnet link was known (their metadata arrived).
void adopt_live_peers(engine* e) {
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    peer* p = e->peers[i];
    if (p->state != peer_state::active) continue;
    if (p->too_many_pieces) {
      if (!p->incoming) {
        p->redial_soon = 1;
        p->state = peer_state::closing;
        continue;
      }
      if (p->listen_port) {
        qm_peer_address a = p->address;
        auto* sa = reinterpret_cast<sockaddr*>(a.addr);
        if (sa->sa_family == AF_INET)
          reinterpret_cast<sockaddr_in*>(a.addr)->sin_port = htons(p->listen_port);
        else
          reinterpret_cast<sockaddr_in6*>(a.addr)->sin6_port = htons(p->listen_port);
        known_peer* k = add_known(e, &a, nullptr, true);
        if (k && !k->connected && !k->banned) {
          k->next_attempt_at = 0;
          p->redial_soon = 1;
          p->state = peer_state::closing;
          continue;
        }
      }
      p->too_many_pieces = 0;
    }
    if (p->bitfield_received || p->bitfield) {
      if (!validate_bitfield(e, p)) {
        p->state = peer_state::closing;
        continue;
      }
    } else {
      p->avail_counted = 1;
    }
    if (e->store.verified_count > 0)
      send_message(e, p, 5, e->store.have, (uint64_t(e->store.piece_count) + 7) / 8);
    update_interest(e, p);
  }
}

void wake(void* arg) { wake_loop(static_cast<engine*>(arg)); }

void mark_rechecked(engine* e) {
  hash_result done[64];
  while (size_t n = e->hashes->take(done, 64))
    for (size_t i = 0; i < n; ++i)
      if (done[i].outcome == QM_TSTORE_MATCH) qm_tstore_mark_verified(&e->store, done[i].piece);
}

// The recheck of adopted files, its pieces checked on the hashing threads a few at a time.
// Cancelling leaves checks in flight: the run stops them when it ends.
void recheck(engine* e) {
  hash_pool* pool = e->hashes.get();
  if (!pool) {
    qm_tstore_recheck(&e->store, e->cancel);
    return;
  }
  qm_tstore_recheck_each(&e->store, e->cancel, [](void* arg, uint32_t piece) {
    auto* e = static_cast<engine*>(arg);
    hash_pool* pool = e->hashes.get();
    qm_tstore_check c;
    if (!qm_tstore_check_prepare(&e->store, piece, &c)) return true;
    while (pool->pending() >= 2 * pool->max_threads()) {
      if (cancel_set(e->cancel)) return false;
      pool->wait(50);
      mark_rechecked(e);
    }
    if (!pool->submit(c) && qm_tstore_check_run(&e->store, &c, nullptr))
      qm_tstore_mark_verified(&e->store, piece);
    return true;
  }, e);
  while (pool->pending() > 0 && !cancel_set(e->cancel)) {
    pool->wait(50);
    mark_rechecked(e);
  }
}

// A torrent the reader refused still names itself in the report: the hash of its info
// dictionary (SHA-1, or the first 20 bytes of SHA-256 for a v2-only torrent).
void name_refused(engine* e) {
  const qm_benc* d = &e->meta_parser;
  if (d->status != QM_BENC_COMPLETE) return;
  uint32_t info = qm_benc_dict_find(d, 0, "info");
  const qm_benc_token* t = qm_benc_get(d, info);
  if (!t || t->type != QM_BENC_DICT) return;
  bool v2_only = qm_benc_dict_find(d, info, "meta version") != QM_BENC_NONE &&
                 qm_benc_dict_find(d, info, "pieces") == QM_BENC_NONE;
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  const EVP_MD* kind = v2_only ? EVP_sha256() : EVP_sha1();
  if (EVP_Digest(d->input + t->start, t->end - t->start, md, &n, kind, nullptr) != 1 || n < 20)
    return;
  memcpy(e->info_hash, md, 20);
  memcpy(e->snapshot.infohash, md, 20);
}

uint32_t meta_limit(uint32_t kind) {
  switch (kind) {
    case QM_META_LIMIT_FILES: return QM_TORRENT_LIMIT_FILES;
    case QM_META_LIMIT_PADDING_FILES: return QM_TORRENT_LIMIT_PADDING_FILES;
    case QM_META_LIMIT_PATH_DEPTH: return QM_TORRENT_LIMIT_PATH_DEPTH;
    case QM_META_LIMIT_PATH_BYTES: return QM_TORRENT_LIMIT_PATH_BYTES;
    default: return QM_TORRENT_LIMIT_NONE;
  }
}

}  // namespace

void refuse_limit(engine* e, uint32_t limit, uint64_t count, uint64_t maximum) {
  if (e->refusal.limit == QM_TORRENT_LIMIT_NONE)
    e->refusal = qm_torrent_refusal{limit, count, maximum, 0};
}

uint32_t parse_metainfo(engine* e, const uint8_t* bytes, uint64_t length) {
  qm_benc_limits bl;
  qm_benc_defaults(&bl);
  if (length > bl.max_input) bl.max_input = bl.max_string = std::max<uint64_t>(length, 16777280);
  int r = qm_benc_init(&e->meta_parser, bl);
  e->parsed = 1;
  if (r != 0) return QM_TORRENT_NOMEM;
  if (qm_benc_feed(&e->meta_parser, bytes, length, true) != QM_BENC_COMPLETE)
    return QM_TORRENT_PROTOCOL;
  qm_meta_limits ml;
  qm_meta_defaults(&ml);
  qm_meta_refusal why;
  r = qm_metainfo_read_why(&e->meta, &e->meta_parser, ml, &why);
  if (r == QM_META_OK) {
    e->meta_valid = 1;
    if (e->meta.piece_count <= kMaxPieces) return QM_TORRENT_RUNNING;
    refuse_limit(e, QM_TORRENT_LIMIT_PIECES, e->meta.piece_count, kMaxPieces);
    return QM_TORRENT_UNSUPPORTED;
  }
  if (r == QM_META_LIMIT && meta_limit(why.limit) != QM_TORRENT_LIMIT_NONE)
    refuse_limit(e, meta_limit(why.limit), why.count, why.maximum);
  if (r == QM_META_UNSUPPORTED) return QM_TORRENT_UNSUPPORTED;
  if (r == QM_META_NOMEM) return QM_TORRENT_NOMEM;
  return QM_TORRENT_PROTOCOL;
}

uint64_t range_real_bytes(const qm_tstore* s, uint64_t begin, uint64_t end) {
  if (end <= begin || !s->files || s->piece_length == 0) return 0;
  uint32_t f = qm_tstore_piece_file(s, uint32_t(begin / s->piece_length));
  if (f == 0xFFFFFFFFu) return end - begin;
  uint64_t total = 0;
  for (; f < s->file_count && s->files[f].offset < end; ++f) {
    const qm_tstore_file& file = s->files[f];
    if (file.pad) continue;
    uint64_t lo = std::max(begin, file.offset), hi = std::min(end, file.offset + file.length);
    if (hi > lo) total += hi - lo;
  }
  return total;
}

uint64_t piece_real_bytes(const qm_tstore* s, uint32_t piece) {
  uint64_t size = qm_tstore_piece_size(s, piece);
  uint64_t begin = uint64_t(piece) * s->piece_length;
  if (qm_tstore_piece_file(s, piece) == 0xFFFFFFFFu) return size;
  return range_real_bytes(s, begin, begin + size);
}

block_span wanted_span(const engine* e, uint32_t piece, uint32_t block) {
  const qm_tstore* s = &e->store;
  uint64_t size = qm_tstore_piece_size(s, piece);
  uint64_t off = uint64_t(block) * kBlock;
  if (off >= size) return {uint32_t(off), 0};
  uint32_t len = uint32_t(std::min<uint64_t>(kBlock, size - off));
  uint32_t f = qm_tstore_piece_file(s, piece);
  if (!e->has_padding || f == 0xFFFFFFFFu) return {uint32_t(off), len};
  uint64_t base = uint64_t(piece) * s->piece_length, a = base + off, b = a + len;
  uint64_t lo = b, hi = a;
  for (; f < s->file_count && s->files[f].offset < b; ++f) {
    const qm_tstore_file& file = s->files[f];
    if (file.pad) continue;
    uint64_t x = std::max(a, file.offset), y = std::min(b, file.offset + file.length);
    if (y <= x) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, y);
  }
  if (hi <= lo) return {uint32_t(off), 0};
  return {uint32_t(lo - base), uint32_t(hi - lo)};
}

void size_limits(engine* e, uint32_t pieces) {
  // A bitfield message is 1 + (pieces + 7) / 8 bytes: frames and our send queue must hold
  // one, or a torrent with many pieces could never be exchanged.
  uint64_t bitfield_frame = 1 + (uint64_t(pieces) + 7) / 8;
  e->frame_limit = std::max<uint64_t>(kBaseLimit, bitfield_frame);
  e->queue_limit = std::max<uint64_t>(kBaseLimit, bitfield_frame + 4 + kBaseLimit / 2);
}

uint32_t open_storage(engine* e) {
  qm_torrent_snapshot& s = e->snapshot;
  const qm_metainfo& m = e->meta;
  s.metadata_known = 1;
  s.private_ = m.is_private;
  s.meta_version = m.meta_version;
  s.file_count = m.file_count;
  if (m.meta_version & 2) {
    e->v2_upgrade = 1;
    memcpy(e->info_hash_v2, m.info_hash_v2, 32);
    if (m.meta_version & 1) {
      e->second_hash = 1;
      memcpy(e->info_hash_v2_20, m.info_hash_v2, 20);
    }
  }
  s.total_bytes = m.total_length;
  s.piece_length = m.piece_length;
  s.piece_count = uint32_t(m.piece_count);
  if (m.file_count > 0) {
    const char* p = m.files[0].path;
    size_t n = strcspn(p, "/");
    if (n > 255) n = 255;
    memcpy(s.name, p, n);
    s.name[n] = 0;
  }
  if (e->config.max_total_bytes && e->config.max_total_bytes < m.total_length)
    return QM_TORRENT_BUDGET;
  if (!storage_name_allowed(e, m)) return QM_TORRENT_CONFLICT;
  // Every file stays open when the descriptor budget allows it, else a pool of them.
  uint64_t pool = fd_grant_files(m.real_file_count, &e->fd_held);
  uint32_t cap = pool >= m.real_file_count ? 0 : uint32_t(pool);
  qm_tstore_refusal refusal;
  int r = qm_tstore_open_bounded(&e->store, e->config.destination, &m, e->config.use_existing != 0,
                                 cap, &refusal);
  if ((r == QM_TSTORE_CONFLICT || r == QM_TSTORE_IO) && !refusal.why.empty()) {
    // The file (or the destination) and why, for the caller to name.
    e->file_kind = r == QM_TSTORE_CONFLICT ? QM_TORRENT_FILE_REFUSED : QM_TORRENT_FILE_FAILED;
    const qm_meta_file* f = refusal.file < m.file_count ? &m.files[refusal.file] : nullptr;
    e->file_path = f ? std::string(f->path, size_t(f->path_length)) : std::string(".");
    e->file_count = 1;
    e->file_why = refusal.why;
  }
  switch (r) {
    case QM_TSTORE_OK: break;
    case QM_TSTORE_NO_MEMORY: return QM_TORRENT_NOMEM;
    case QM_TSTORE_CONFLICT: return QM_TORRENT_CONFLICT;
    case QM_TSTORE_LIMIT: return QM_TORRENT_UNSUPPORTED;
    case QM_TSTORE_INTEGRITY: return QM_TORRENT_PROTOCOL;
    default: return QM_TORRENT_IO;
  }
  e->store_open = 1;
  for (uint32_t i = 0; i < m.file_count && !e->has_padding; ++i) e->has_padding = m.files[i].pad;
  uint32_t pieces = e->store.piece_count;
  size_limits(e, pieces);
  e->availability = static_cast<uint16_t*>(calloc(pieces ? pieces : 1, sizeof(uint16_t)));
  e->partial_of = static_cast<int32_t*>(malloc(sizeof(int32_t) * (pieces ? pieces : 1)));
  if (!e->availability || !e->partial_of) return QM_TORRENT_NOMEM;
  for (uint32_t i = 0; i < pieces; ++i) e->partial_of[i] = -1;
  // Pieces are checked on threads of the run's own; without them, on the loop's thread.
  e->hashes.reset(new (std::nothrow) hash_pool(&e->store, hash_threads_for_machine(), wake, e));
  set_phase(e, QM_TORRENT_PHASE_CHECKING);
  recheck(e);
  if (cancel_set(e->cancel)) return QM_TORRENT_CANCELLED;
  for (uint32_t i = 0; i < pieces; ++i)
    if (qm_tstore_has(&e->store, i)) e->verified_bytes += piece_real_bytes(&e->store, i);
  s.verified_bytes = e->verified_bytes;
  torrent_emit(e, true);
  s.adopted_bytes = s.verified_bytes;
  e->have_metainfo = 1;
  adopt_live_peers(e);
  bool complete = e->store.verified_count == pieces;
  set_phase(e, complete ? QM_TORRENT_PHASE_SEEDING : QM_TORRENT_PHASE_DOWNLOADING);
  if (complete) finish_download(e);
  return QM_TORRENT_RUNNING;
}

namespace {

// The pieces that hold bytes of file `f`.
struct piece_range {
  uint64_t first, end;
};
piece_range pieces_of(const qm_tstore& st, const qm_tstore_file& f) {
  if (f.length == 0) return {0, 0};
  const uint64_t last = (f.offset + f.length - 1) / st.piece_length;
  return {f.offset / st.piece_length, std::min<uint64_t>(last + 1, st.piece_count)};
}

void unverify(engine* e, uint32_t piece) {
  e->verified_bytes -= piece_real_bytes(&e->store, piece);
  qm_tstore_unverify(&e->store, piece);
}

constexpr char kWentWhy[] = "deleted or replaced while the run had it";

// The run fails "io" naming the file or folder (`name`, empty: the destination), or counting
// one more after the first it named.
void name_lost(engine* e, const char* name, size_t length, const std::string& why) {
  e->snapshot.status = QM_TORRENT_IO;
  if (e->file_kind == QM_TORRENT_FILE_LOST) {
    e->file_count += 1;
    return;
  }
  e->file_kind = QM_TORRENT_FILE_LOST;
  e->file_path = length > 0 ? std::string(name, length) : std::string(".");
  e->file_count = 1;
  e->file_why = why;
}

// The run fails "io" naming file `i`, whose bytes are no longer what it verified; none of its
// pieces counts as verified any more.
bool lose_file(engine* e, uint32_t i, const std::string& why = kWentWhy) {
  qm_tstore& st = e->store;
  const qm_tstore_file& f = st.files[i];
  name_lost(e, f.path, size_t(f.path_length), why);
  const piece_range r = pieces_of(st, f);
  for (uint64_t p = r.first; p < r.end; ++p)
    if (qm_tstore_has(&st, uint32_t(p))) unverify(e, uint32_t(p));
  return false;
}

constexpr char kFolderWhy[] = "its entries were not written to the disk";

// Why file `f` could not be made whole on the disk.
std::string sync_why(const qm_tstore_file& f) {
  if (f.folder_lost) return "in a folder whose entries were not written to the disk";
  // A file the pool closed is reopened for its flush only while its name leads to it.
  if (f.sync_error == ESTALE || f.sync_error == ENOENT) return kWentWhy;
  return std::string("not written to the disk (") + strerror(f.sync_error) + ")";
}

// Every file extended to its length and flushed to the disk with the folders that hold them,
// the flushes waiting together on the hashing threads. Every file that cannot be is lost (none
// of its pieces verified), and so is a folder whose flush failed or that holds such a file,
// with all it holds: the disk may lack its entries while the system shows them, and what the
// run made there is removed, so that no later run adopts from it. The run fails "io" naming
// the outermost lost folder (".": the destination), else the first lost file, and counting
// the files lost.
bool flush_files(engine* e) {
  qm_tstore& st = e->store;
  uint32_t failed = 0xFFFFFFFFu;
  if (e->hashes) {
    qm_tstore_extend(&st, &failed);
    failed = std::min(failed, e->hashes->flush_all());
  } else {
    qm_tstore_sync(&st, &failed);
  }
  if (failed == 0xFFFFFFFFu) return true;
  const uint32_t folder = qm_tstore_lose_folders(&st);
  if (folder != 0xFFFFFFFFu) {
    const char* name;
    size_t length;
    qm_tstore_target_name(&st, folder, &name, &length);
    // Its own flush failed, or it holds what failed (and its entries may not be on the disk).
    name_lost(e, name, length,
              st.folders[folder - st.file_count].sync_failed
                  ? "its entries were not written to the disk; what the run made there was removed"
                  : "a flush in it failed, so its entries may not be on the disk; what the run "
                    "made there was removed");
    e->file_count = 0;  // the folder is named; what is counted are the files lost
  }
  for (uint32_t i = 0; i < st.file_count; ++i)
    if (st.files[i].sync_failed) lose_file(e, i, sync_why(st.files[i]));
  if (e->file_kind != QM_TORRENT_FILE_LOST) {
    const char* name;
    size_t length;
    qm_tstore_target_name(&st, failed, &name, &length);
    name_lost(e, name, length, kFolderWhy);
  }
  return false;
}

}  // namespace

bool files_in_place(engine* e) {
  const bool lost = e->file_kind == QM_TORRENT_FILE_LOST;
  if (!e->store_open || lost) return !lost;
  const uint32_t i = qm_tstore_lost_file(&e->store);
  return i == 0xFFFFFFFFu || lose_file(e, i);
}

void name_failed_transfer(engine* e) {
  const qm_tstore& st = e->store;
  if (!e->store_open || e->file_kind != QM_TORRENT_FILE_NONE || st.failed_file >= st.file_count)
    return;
  const qm_tstore_file& f = st.files[st.failed_file];
  e->file_kind = QM_TORRENT_FILE_FAILED;
  e->file_path.assign(f.path, size_t(f.path_length));
  e->file_count = 1;
  e->file_why = st.failed_error ? strerror(st.failed_error) : "nothing could be written";
}

bool settle_changed_files(engine* e) {
  const bool lost = e->file_kind == QM_TORRENT_FILE_LOST;
  if (!e->store_open || lost) return !lost;
  qm_tstore& st = e->store;
  uint32_t damaged = 0xFFFFFFFFu;  // the first file that lost verified pieces
  for (uint32_t i = 0; i < st.file_count && st.changed_count > 0; ++i) {
    const qm_tstore_file& f = st.files[i];
    if (f.pad || !f.changed) continue;
    uint64_t size = 0;
    if (!qm_tstore_settle(&st, i, &size)) return lose_file(e, i);
    if (size > f.length)
      return lose_file(e, i, "made longer than the torrent's file by someone else");
    const piece_range r = pieces_of(st, f);
    for (uint64_t p = r.first; p < r.end; ++p) {
      const uint32_t piece = uint32_t(p);
      if (qm_tstore_has(&st, piece)) {
        if (qm_tstore_check_now(&st, piece) == QM_TSTORE_MATCH) continue;
        unverify(e, piece);
        if (damaged == 0xFFFFFFFFu) damaged = i;
      } else if (e->partial_of[piece] >= 0) {
        // Blocks written before the change may be gone: none of them is anyone's fault.
        partial_piece& pp = e->partials[e->partial_of[piece]];
        if (pp.hashing)
          pp.local_damage = 1;
        else
          restart_partial(e, pp, true);
      }
    }
  }
  if (damaged == 0xFFFFFFFFu) return true;
  // A completed run fetches nothing more: what it reported verified is not there.
  if (e->completed.load())
    return lose_file(e, damaged, "changed by someone else after the run verified it");
  for (uint32_t i = 0; i < e->peer_count; ++i) update_interest(e, e->peers[i]);
  return true;
}

bool watch_files(engine* e) {
  if (!e->store_open || !e->have_metainfo || e->store.file_count == 0) return true;
  qm_tstore& st = e->store;
  const uint32_t n = std::min(st.file_count, kWatchPerPass);
  const uint32_t changed = qm_tstore_detect_changes_in(&st, e->watch_next, n);
  e->watch_next = uint32_t((uint64_t(e->watch_next) + n) % st.file_count);
  return changed == 0 || settle_changed_files(e);
}

bool block_changed(engine* e, uint32_t piece, uint32_t offset, uint32_t length) {
  qm_tstore& st = e->store;
  const uint64_t begin = uint64_t(piece) * st.piece_length + offset, end = begin + length;
  uint32_t f = qm_tstore_piece_file(&st, piece);
  if (f == 0xFFFFFFFFu) return false;
  bool changed = false;
  for (; f < st.file_count && st.files[f].offset < end; ++f) {
    const qm_tstore_file& file = st.files[f];
    if (file.pad || file.offset + file.length <= begin) continue;
    qm_tstore_detect_changes_in(&st, f, 1);
    changed |= file.changed != 0;
  }
  return changed;
}

void stop_hashing(engine* e) {
  if (!e->hashes) return;
  e->hashes->stop();
  e->hashes.reset();
}

void finish_download(engine* e) {
  // Every piece was verified, but a file someone changed meanwhile may no longer hold them:
  // those are fetched again first.
  qm_tstore_detect_changes(&e->store);
  if (!settle_changed_files(e) || e->store.verified_count != e->store.piece_count) return;
  if (!flush_files(e)) return;
  // The data went through descriptors: only the names show that the files are still there.
  if (!files_in_place(e)) return;
  // The tracker thread announces "completed" as soon as it sees the flag: with what is left
  // as of now (0), not as of the last snapshot, or the tracker does not count the completion.
  publish_tracker_counters(e);
  e->completed.exchange(1);
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    peer* p = e->peers[i];
    give_back_requests(e, p);
    if (p->state == peer_state::active && p->am_interested) {
      p->am_interested = 0;
      send_message(e, p, 3, nullptr, 0);
    }
  }
  if (e->config.seed) {
    e->next_rechoke_at = 0;
    set_phase(e, QM_TORRENT_PHASE_SEEDING);
  } else {
    e->snapshot.status = QM_TORRENT_OK;
  }
}

uint32_t source_stage(engine* e) {
  const char* src = e->config.source;
  if (qm_magnet_is(src)) return magnet_stage(e);
  uint32_t st;
  if (strncmp(src, "http://", 7) == 0 || strncmp(src, "https://", 8) == 0)
    st = fetch_url(e);
  else
    st = read_local(e);
  if (st != QM_TORRENT_RUNNING) return st;
  st = parse_metainfo(e, e->source_buf, e->source_len);
  if (st != QM_TORRENT_RUNNING) {
    if (!e->meta_valid) name_refused(e);
    return st;
  }
  memcpy(e->info_hash, e->meta.info_hash_v1, 20);
  memcpy(e->snapshot.infohash, e->meta.info_hash_v1, 20);
  collect_trackers(e);
  st = open_storage(e);
  if (st != QM_TORRENT_RUNNING) return st;
  if (e->snapshot.status != QM_TORRENT_RUNNING) return e->snapshot.status;
  start_discovery(e);
  if (no_way_to_find_peers(e)) return QM_TORRENT_UNSUPPORTED;
  start_trackers(e);
  return QM_TORRENT_RUNNING;
}

}  // namespace qmt

void qm_torrent_set_storage_hook(qm_torrent_storage_fn hook, void* arg) {
  qmt::storage_hook = hook;
  qmt::storage_hook_arg = hook ? arg : nullptr;
}
