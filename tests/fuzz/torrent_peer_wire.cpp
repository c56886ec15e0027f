// Peer wire input of a run: whatever a remote peer sends, from the first handshake byte on
// (plain or stream-encrypted) or on an active connection, with or without the metainfo.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "torrent/run/torrent_engine.h"

using namespace qmt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint8_t mode = data[0];
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return 0;
  const uint32_t pieces = 20;
  engine* e = new engine();
  e->snapshot.status = QM_TORRENT_RUNNING;
  e->config.encryption = (mode >> 2) % 3;
  e->have_metainfo = mode & 1;
  e->store.piece_count = pieces;
  e->store.piece_length = 16384;
  e->store.have = static_cast<unsigned char*>(calloc(pieces / 8 + 1, 1));
  e->store.have[0] = 0xF0;
  e->availability = static_cast<uint16_t*>(calloc(pieces, sizeof(uint16_t)));
  e->partial_of = static_cast<int32_t*>(malloc(sizeof(int32_t) * pieces));
  for (uint32_t i = 0; i < pieces; ++i) e->partial_of[i] = -1;
  memset(e->info_hash, 0x11, 20);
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
    p->avail_counted = e->have_metainfo;
    p->peer_ext = 1;
    p->fast = (mode >> 5) & 1;  // HAVE ALL, HAVE NONE and REJECT count only then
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
  free(e->store.have);
  free(e->availability);
  free(e->partial_of);
  delete e;
  return 0;
}
