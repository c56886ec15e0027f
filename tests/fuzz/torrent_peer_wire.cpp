// Peer wire input of a run: whatever a remote peer sends, from the first handshake byte on
// (plain or stream-encrypted) or on an active connection, with or without the metainfo, and with
// a store on disk behind it. The store holds a v2 torrent of one file of 64 pieces of 16 KiB
// (its piece layer known, so hash requests are answered from it and its kept levels); the peer
// holds pieces 0 and 1, which the run asks it for, so a block it sends back is checked and kept.
//
// The first input byte picks the set-up: bit 0 the metainfo without a store, bit 1 an accepted
// connection (handshake or stream encryption first), bits 2-3 the encryption setting, bit 4 our
// choke, bit 5 the fast extension, bit 6 the store (and the metainfo) on disk.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "torrent/formats/merkle.h"
#include "torrent/run/torrent_engine.h"

using namespace qmt;

namespace {

constexpr uint32_t kPieces = 64, kPieceLength = 16384;

// The torrent, built once: piece i holds bytes (i * 7 + k * 13) & 0xFF at offset k.
struct Torrent {
  std::string bytes;
  std::string dir;
  Torrent() {
    std::string layer;
    std::string piece(kPieceLength, 0);
    for (uint32_t i = 0; i < kPieces; ++i) {
      for (uint32_t k = 0; k < kPieceLength; ++k) piece[k] = char((i * 7 + k * 13) & 0xFF);
      unsigned char h[32];
      SHA256(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), h);
      layer.append(reinterpret_cast<char*>(h), 32);
    }
    std::string root(32, 0);
    if (!qm_merkle_root(reinterpret_cast<const uint8_t*>(layer.data()), kPieces, 0,
                        qm_merkle_log2_ceil(kPieces).log2, reinterpret_cast<uint8_t*>(root.data())))
      abort();
    bytes = "d4:infod9:file treed1:ad0:d6:lengthi" + std::to_string(kPieces * kPieceLength) +
            "e11:pieces root32:" + root + "eee12:meta versioni2e4:name1:t12:piece lengthi" +
            std::to_string(kPieceLength) + "ee12:piece layersd32:" + root +
            std::to_string(layer.size()) + ":" + layer + "ee";
    char tmpl[] = "/tmp/qm-fuzz-wire-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
  }
  ~Torrent() { rmdir(dir.c_str()); }  // each run removed the file its store made
};

const Torrent& torrent() {
  static Torrent t;
  return t;
}

// Opens the store under the run's folder, as the run does once it knows the metainfo.
bool open_store(engine* e) {
  const Torrent& t = torrent();
  if (parse_metainfo(e, reinterpret_cast<const uint8_t*>(t.bytes.data()), t.bytes.size()) !=
      QM_TORRENT_RUNNING)
    abort();
  snprintf(e->config.destination, sizeof e->config.destination, "%s", t.dir.c_str());
  if (qm_tstore_open(&e->store, t.dir.c_str(), &e->meta, false) != 0) return false;
  e->store_open = 1;
  e->v2_upgrade = 1;
  memcpy(e->info_hash_v2, e->meta.info_hash_v2, 32);
  return true;
}

void close_store(engine* e) {
  const Torrent& t = torrent();
  qm_tstore_close(&e->store);
  for (uint32_t i = 0; i < e->meta.file_count; ++i) {
    const qm_meta_file& f = e->meta.files[i];
    std::string file = t.dir + "/" + std::string(f.path, size_t(f.path_length));
    unlink(file.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint8_t mode = data[0];
  const bool with_store = mode & 0x40;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return 0;
  engine* e = new engine();
  e->snapshot.status = QM_TORRENT_RUNNING;
  e->config.encryption = (mode >> 2) % 3;
  e->pex_on = 1;
  memset(e->info_hash, 0x11, 20);
  if (with_store) {
    if (!open_store(e)) {
      close(sv[0]);
      close(sv[1]);
      if (e->meta_valid) qm_metainfo_destroy(&e->meta);
      if (e->parsed) qm_benc_destroy(&e->meta_parser);
      delete e;
      return 0;
    }
    e->have_metainfo = 1;
  } else {
    e->have_metainfo = mode & 1;
    e->store.piece_count = 20;
    e->store.piece_length = 16384;
    e->store.have = static_cast<unsigned char*>(calloc(20 / 8 + 1, 1));
    e->store.have[0] = 0xF0;
  }
  const uint32_t pieces = e->store.piece_count;
  e->availability = static_cast<uint16_t*>(calloc(pieces, sizeof(uint16_t)));
  e->partial_of = static_cast<int32_t*>(malloc(sizeof(int32_t) * pieces));
  for (uint32_t i = 0; i < pieces; ++i) e->partial_of[i] = -1;
  size_limits(e, pieces);
  peer* p = new peer();
  p->fd = sv[0];
  p->serial = ++e->next_serial;
  p->am_choking = (mode >> 4) & 1;
  if (mode & 2) {
    p->state =
        peer_state::handshaking;  // an accepted connection: handshake or stream encryption first
    p->incoming = 1;
  } else {
    p->state = peer_state::active;
    p->handshake_done = 1;
    p->peer_ext = 1;
    p->peer_v2 = with_store;
    p->fast = (mode >> 5) & 1;  // HAVE ALL, HAVE NONE and REJECT count only then
    if (with_store) {
      // The peer holds pieces 0 and 1 and has unchoked us: the run asks it for them.
      p->bitfield_len = (pieces + 7) / 8;
      p->bitfield = static_cast<uint8_t*>(calloc(p->bitfield_len, 1));
      p->bitfield[0] = 0xC0;
      e->availability[0] = e->availability[1] = 1;
      p->avail_counted = 1;
      p->peer_choking = 0;
      p->am_interested = 1;
      fill_requests(e, p, now_ns());
    } else {
      p->avail_counted = e->have_metainfo;
    }
  }
  e->peers[e->peer_count++] = p;
  (void)!write(sv[1], data + 1, size - 1);
  close(sv[1]);
  for (int i = 0;
       i < 64 && p->state != peer_state::closing && e->snapshot.status == QM_TORRENT_RUNNING; ++i)
    read_peer(e, p);
  p->state = peer_state::closing;
  reap_peers(e, now_ns());
  for (uint32_t i = 0; i < pieces; ++i)
    if (e->availability[i] != 0) abort();  // every count added was taken away again
  for (uint32_t i = 0; i < kPartialMax; ++i)
    if (e->partials[i].active) free_partial(e, i);
  free_metadata(e);
  if (with_store) {
    close_store(e);
  } else {
    free(e->store.have);
  }
  if (e->meta_valid) qm_metainfo_destroy(&e->meta);
  if (e->parsed) qm_benc_destroy(&e->meta_parser);
  free(e->availability);
  free(e->partial_of);
  delete e;
  return 0;
}
