// Peer connections of a run: the known-peer table, dialling over TCP or uTP, accepting,
// the poll set, writing send queues, time-outs, bans and reaping closed connections.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "torrent/run/torrent_engine.h"

#include "torrent/utp/utp.h"

namespace qmt {
namespace {

// Keeps the engine's open connections and its table of known addresses in step. dial_peers turns
// known entries into peers, while accept_tcp and utp_tick_accept add incoming ones; each is made
// by create_peer. A connection is ended here by setting its state to closing, and reap_peers later
// returns its requests, updates its known entry and frees it, so loops over e->peers can end a
// peer without moving the array. peer.known is an index into known_peers, so the entry of a
// connected peer must stay in place. poll_all lays out pfds in a fixed order that accept_tcp and
// read_routes rely on.
int family_of(const qm_peer_address* a) {
  return reinterpret_cast<const sockaddr*>(a->addr)->sa_family;
}

// Compares raw bytes, port included, so both addresses must be normalised and their padding zeroed
// for equal ones to match.
bool same_address(const qm_peer_address* a, const qm_peer_address* b) {
  return a->addr_len == b->addr_len && memcmp(a->addr, b->addr, a->addr_len) == 0;
}

// The same host: the same IP address, whatever the ports (both normalised).
bool same_host(const qm_peer_address* a, const qm_peer_address* b) {
  int fam = family_of(a);
  if (fam != family_of(b)) return false;
  if (fam == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a->addr)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b->addr)->sin_addr.s_addr;
  if (fam == AF_INET6)
    return memcmp(&reinterpret_cast<const sockaddr_in6*>(a->addr)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6*>(b->addr)->sin6_addr, 16) == 0;
  return false;
}

// Connections (in any state but closing) with the host of `a` that count against its share:
// those that deliver leave room for its other addresses.
uint32_t host_connections(const engine* e, const qm_peer_address* a, uint64_t now) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    const peer* p = e->peers[i];
    if (p->state != peer_state::closing && same_host(&p->address, a) && !delivers(p, now)) n += 1;
  }
  return n;
}

// A known entry the dial step would take now (slots allowing).
bool dialable(const engine* e, const known_peer* k, uint64_t now) {
  // These tests match those of dial_peers. If they drifted apart, turn_over_peers could close
  // peers for the sake of addresses that are then not dialled.
  if (k->connected || k->banned || k->next_attempt_at > now) return false;
  if (ip_list_has(e->ban_list, e->ban_count, &k->address)) return false;
  return k->named || host_connections(e, &k->address, now) < kConnectionsPerHost;
}

// The address with port 0, as the ban ring stores it.
qm_peer_address without_port(const qm_peer_address* a) {
  qm_peer_address c = *a;
  // Normalising first gives an IPv4-mapped IPv6 address and its plain IPv4 form the same bytes.
  normalise(&c);
  if (family_of(&c) == AF_INET)
    reinterpret_cast<sockaddr_in*>(c.addr)->sin_port = 0;
  else if (family_of(&c) == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(c.addr)->sin6_port = 0;
  return c;
}

// A banned known entry matches only with its port, while the ban list matches the host on any
// port. The first comparison needs an address that is already normalised.
bool address_banned(const engine* e, const qm_peer_address* a) {
  for (uint32_t i = 0; i < e->known_count; ++i)
    if (e->known_peers[i].banned && same_address(&e->known_peers[i].address, a)) return true;
  return ip_list_has(e->ban_list, e->ban_count, a);
}

// Returns null when the table is full or memory runs out; the caller then still owns its socket
// and must close it. On success the caller fills in the transport, path and state.
peer* create_peer(engine* e, const qm_peer_address* a, uint64_t now) {
  if (e->peer_count >= kMaxPeers) return nullptr;
  peer* p = new (std::nothrow) peer();
  if (!p) return nullptr;
  // Incremented before use, so a counter at 0 gives 1 first; by_serial and md_source take 0 to
  // mean no peer.
  p->serial = ++e->next_serial;
  p->started_at = p->last_recv_at = p->last_send_at = now;
  p->kept_bucket = now / kKeptBucket;
  p->address = *a;
  p->try_mse = e->config.encryption != QM_TORRENT_ENC_OFF;
  e->peers[e->peer_count++] = p;
  return p;
}

void tune_socket(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Picks the path with the lowest score, bind failures plus four per connection: 3 failures and 1
// connection score 7 and beat 2 connections at 8. A tie goes to the lower index. A result of -1
// means dialling unbound when no interface is configured, but not dialling at all when
// all_exhausted is set.
int choose_path(engine* e, bool* all_exhausted) {
  *all_exhausted = false;
  uint32_t n = uint32_t(e->config.interface_count);
  if (n == 0) return -1;
  // Sized for four paths, so interface_count must not be larger.
  uint32_t conns[4] = {0, 0, 0, 0};
  for (uint32_t i = 0; i < e->peer_count; ++i)
    if (e->peers[i]->path >= 0 && e->peers[i]->path < 4) conns[e->peers[i]->path] += 1;
  int best = -1;
  uint64_t best_score = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const qm_torrent_path& p = e->snapshot.paths[i];
    if (p.exhausted) continue;
    uint64_t score = uint64_t(p.bind_failures) + 4ull * conns[i];
    if (best < 0 || score < best_score) {
      best = int(i);
      best_score = score;
    }
  }
  if (best < 0) *all_exhausted = true;
  return best;
}

// A route on another interface is accepted only when path is negative. Otherwise the result is -1
// and dial_peers uses TCP on the chosen path, so traffic does not leave by the wrong interface.
int find_route(const engine* e, int family, int path) {
  for (uint32_t i = 0; i < e->route_count; ++i)
    if (e->routes[i].family == family && e->routes[i].path == path) return int(i);
  if (path < 0)
    for (uint32_t i = 0; i < e->route_count; ++i)
      if (e->routes[i].family == family) return int(i);
  return -1;
}

// The wait grows by 30 seconds with each failure: 30, 60, 90, 120. The fifth failure bans the
// entry.
void dial_failed(known_peer* k, uint64_t now) {
  k->failures += 1;
  k->next_attempt_at = now + uint64_t(k->failures) * 30 * kSecond;
  if (k->failures >= 5) k->banned = 1;
}

void close_peer(peer* p) { p->state = peer_state::closing; }

}  // namespace

void normalise(qm_peer_address* a) {
  if (family_of(a) != AF_INET6) return;
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(a->addr);
  if (!IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) return;
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = s6->sin6_port;
  memcpy(&s4.sin_addr, s6->sin6_addr.s6_addr + 12, 4);
  // s6 points into a->addr, so the port and the last four address bytes must be in s4 before this
  // clears them.
  memset(a->addr, 0, sizeof a->addr);
  memcpy(a->addr, &s4, sizeof s4);
  a->addr_len = sizeof s4;
}

// Entries are stored with port 0 and the port of `a` is cleared too, so one entry covers every
// port of a host.
bool ip_list_has(const qm_peer_address* ring, uint32_t count, const qm_peer_address* a) {
  qm_peer_address c = without_port(a);
  for (uint32_t i = 0; i < count; ++i)
    if (same_address(&ring[i], &c)) return true;
  return false;
}

// The ring must have 64 slots. A host already listed is not added twice; once the ring is full,
// next points at the oldest entry, which is overwritten.
void ip_list_add(qm_peer_address* ring, uint32_t* count, uint32_t* next, const qm_peer_address* a) {
  qm_peer_address c = without_port(a);
  if (ip_list_has(ring, *count, &c)) return;
  ring[*next] = c;
  *next = (*next + 1) % 64;
  if (*count < 64) *count += 1;
}

// Returns the existing entry for an address already in the table, without raising counter, and
// null when the address is refused or no slot can be had. from_outside applies the limits on
// addresses that were not given by name.
known_peer* add_known(engine* e, const qm_peer_address* in, uint64_t* counter, bool from_outside) {
  qm_peer_address a = *in;
  int fam = family_of(&a);
  if (fam != AF_INET && fam != AF_INET6) return nullptr;
  normalise(&a);
  uint16_t port = family_of(&a) == AF_INET ? reinterpret_cast<sockaddr_in*>(a.addr)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(a.addr)->sin6_port;
  if (port == 0) return nullptr;
  // Addresses learnt from the network (trackers, links, the DHT, peer exchange) must not
  // make a public-only run connect to services on this machine or its local network.
  if (from_outside && e->config.public_only && !qm_peer_address_is_public(&a)) {
    e->snapshot.peers_local_dropped += 1;
    return nullptr;
  }
  uint32_t same_host_entries = 0;
  for (uint32_t i = 0; i < e->known_count; ++i) {
    if (same_address(&e->known_peers[i].address, &a)) return &e->known_peers[i];
    same_host_entries += same_host(&e->known_peers[i].address, &a);
  }
  // One host's addresses beyond a few are another port of the same machine, or someone
  // filling the table (and then the slots) with listeners that never send anything.
  if (from_outside && same_host_entries >= kKnownPerHost) return nullptr;
  known_peer* k = nullptr;
  if (e->known_count < kKnownMax) {
    k = &e->known_peers[e->known_count++];
  } else {
    for (uint32_t i = 0; i < kKnownMax && !k; ++i) {
      known_peer& c = e->known_peers[i];
      // Only an idle entry with two or more failures may give up its slot. A connected one is
      // referred to by index from its peer, and a banned or blamed one is itself the record of
      // that verdict, which would be lost with it.
      if (!c.connected && !c.banned && !c.metadata_blamed && c.failures >= 2) k = &c;
    }
    if (!k) return nullptr;
    e->snapshot.peers_replaced += 1;
  }
  *k = known_peer{};
  k->address = a;
  k->named = !from_outside;
  if (counter) *counter += 1;
  return k;
}

void ban_peer(engine* e, peer* p) {
  // With banned set, reap_peers skips the quick redial and the fallback attempts for this entry.
  if (p->known >= 0) e->known_peers[p->known].banned = 1;
  // The same host would come back from another port: ban the address as well.
  ip_list_add(e->ban_list, &e->ban_count, &e->ban_next, &p->address);
  close_peer(p);
}

// A serial can be kept across calls where a pointer or index cannot: once the peer has been
// reaped, the lookup gives null instead of some other peer.
peer* by_serial(engine* e, uint32_t serial) {
  if (serial == 0) return nullptr;
  for (uint32_t i = 0; i < e->peer_count; ++i)
    if (e->peers[i]->serial == serial) return e->peers[i];
  return nullptr;
}

void give_back_requests(engine* e, peer* p) {
  if (e->have_metainfo && e->partial_of) {
    for (uint32_t i = 0; i < p->request_count; ++i) {
      const block_request& r = p->requests[i];
      if (r.piece >= e->store.piece_count) continue;
      int32_t slot = e->partial_of[r.piece];
      // A negative slot means the piece has no partial entry at present, so there is no request
      // mark to take back.
      if (slot < 0) continue;
      uint32_t b = r.offset / kBlock;
      partial_piece& pp = e->partials[slot];
      if (b < pp.block_count) unrequest_block(pp, b);
    }
  }
  p->request_count = 0;
  release_sole(e, p->serial);
}

void uncount_availability(engine* e, peer* p) {
  if (!e->have_metainfo || !p->avail_counted || !p->bitfield) return;
  uint32_t pieces = e->store.piece_count;
  for (uint32_t i = 0; i < pieces && (i >> 3) < p->bitfield_len; ++i)
    if (bit_get(p->bitfield, i) && e->availability[i] > 0) e->availability[i] -= 1;
  // Clearing the flag makes a second call do nothing, so the same bitfield is not subtracted
  // twice.
  p->avail_counted = 0;
}

// Sends until the queue is empty or the transport takes no more. A partial write only advances
// out.pos; the buffer is rewound once everything has gone. On failure the peer is marked closing
// and stays valid for the caller.
void write_peer(engine* e, peer* p) {
  (void)e;
  while (true) {
    if (p->out.pos >= p->out.len) {
      p->out.pos = p->out.len = 0;
      return;
    }
    const uint8_t* data = p->out.data + p->out.pos;
    uint64_t n = p->out.len - p->out.pos;
    uint64_t now = now_ns();
    if (p->utp) {
      uint32_t s = qm_utp_get_state(p->utp);
      // While the uTP connection is being set up, the queued bytes stay where they are for a later
      // call.
      if (s == QM_UTP_CONNECTING) return;
      if (s != QM_UTP_CONNECTED) {
        close_peer(p);
        return;
      }
      size_t w = qm_utp_write(p->utp, data, n, now);
      if (w == 0) return;
      p->out.pos += w;
      p->last_send_at = now;
      continue;
    }
    if (p->fd < 0) {
      close_peer(p);
      return;
    }
    // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the caller's process.
    ssize_t w = send(p->fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      close_peer(p);
      return;
    }
    // n is above zero here, so a send of 0 made no progress and repeating it could loop without
    // end.
    if (w == 0) {
      close_peer(p);
      return;
    }
    p->out.pos += uint64_t(w);
    p->last_send_at = now;
  }
}

// Closes whichever transport the peer has and wipes the RC4 states before the memory is released.
// The entry in e->peers is not touched; reap_peers overwrites it straight afterwards.
void free_peer(engine* e, peer* p) {
  if (!p) return;
  if (p->fd >= 0) close(p->fd);
  if (p->utp) qm_utp_close(p->utp, now_ns());
  (void)e;
  qm_mse_free(p->mse);
  OPENSSL_cleanse(&p->rc4_out, sizeof p->rc4_out);
  OPENSSL_cleanse(&p->rc4_in, sizeof p->rc4_in);
  free(p->bitfield);
  free(p->pex_last);
  free(p->in.data);
  free(p->out.data);
  delete p;
}

void dial_peers(engine* e, uint64_t now) {
  if (e->known_count == 0) return;
  uint32_t half_open = 0;
  for (uint32_t i = 0; i < e->peer_count; ++i)
    if (e->peers[i]->state == peer_state::connecting) half_open += 1;
  for (uint32_t i = 0; i < e->known_count; ++i) {
    // Tested again for every entry because each dial below raises both counts. At most 8
    // connections may be in the connecting state at once.
    if (e->peer_count >= e->config.max_peers || e->peer_count >= kMaxPeers || half_open >= 8) return;
    known_peer* k = &e->known_peers[i];
    if (k->connected || k->banned || k->next_attempt_at > now) continue;
    // The list ignores ports, so another port of a banned host is caught here and marked, and
    // later passes skip it on the flag alone.
    if (ip_list_has(e->ban_list, e->ban_count, &k->address)) {
      k->banned = 1;
      continue;
    }
    if (!k->named && host_connections(e, &k->address, now) >= kConnectionsPerHost) continue;
    bool exhausted = false;
    int path = choose_path(e, &exhausted);
    // The choice of path does not depend on the address, so no later entry could be dialled
    // either.
    if (exhausted) return;
    int fam = family_of(&k->address);
    peer* p = nullptr;
    if (k->use_utp && e->utp && e->route_count > 0) {
      int r = find_route(e, fam, path);
      if (r >= 0) {
        qm_utp_socket* u = qm_utp_connect(e->utp, uint32_t(r), &k->address, now);
        // The entry is turned back to TCP for a later pass, without counting a failure.
        if (!u) {
          k->use_utp = 0;
          continue;
        }
        p = create_peer(e, &k->address, now);
        if (!p) {
          qm_utp_close(u, now);
          return;
        }
        p->utp = u;
      }
    }
    if (!p) {
      int fd = socket(fam, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      tune_socket(fd);
      // The binding has to come before connect, which is what picks the way out. A failed binding
      // also raises the path's score in choose_path, so other paths are preferred, and the entry
      // waits a flat 30 seconds.
      if (path >= 0 && qm_bind_interface(fd, fam, e->config.interfaces[path]) != 0) {
        e->snapshot.paths[path].bind_failures += 1;
        close(fd);
        k->failures += 1;
        k->next_attempt_at = now + 30 * kSecond;
        if (k->failures >= 5) k->banned = 1;
        continue;
      }
      int rc = connect(fd, reinterpret_cast<const sockaddr*>(k->address.addr), k->address.addr_len);
      // A non-blocking connect normally reports EINPROGRESS; service_peers learns the outcome
      // later from SO_ERROR.
      if (rc != 0 && errno != EINPROGRESS) {
        close(fd);
        dial_failed(k, now);
        continue;
      }
      p = create_peer(e, &k->address, now);
      if (!p) {
        close(fd);
        return;
      }
      p->fd = fd;
    }
    p->path = path;
    p->known = int32_t(i);
    p->state = peer_state::connecting;
    p->v2_hash = k->v2_swarm;
    // An earlier encrypted attempt failed and reap_peers noted it, so this one goes out in plain
    // form.
    if (e->config.encryption == QM_TORRENT_ENC_PREFER && k->plain_fallback) p->try_mse = 0;
    k->connected = 1;
    half_open += 1;
  }
}

uint32_t poll_all(engine* e, uint32_t* nfds) {
  pollfd* f = e->pfds;
  uint32_t n = 0;
  if (e->listen_fd >= 0) f[n++] = pollfd{e->listen_fd, POLLIN, 0};
  for (uint32_t i = 0; i < e->route_count; ++i) f[n++] = pollfd{e->routes[i].fd, POLLIN, 0};
  // These entries are added whether or not the sockets are open: poll ignores a negative
  // descriptor, and the positions after it stay fixed.
  f[n++] = pollfd{e->lsd.fd_v4, POLLIN, 0};
  f[n++] = pollfd{e->lsd.fd_v6, POLLIN, 0};
  f[n++] = pollfd{e->wake_fd, POLLIN, 0};
  uint32_t first_peer = n;
  bool any_utp = false;
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    peer* p = e->peers[i];
    short ev = 0;
    uint64_t unsent = p->out.unread();
    if (p->state == peer_state::connecting) {
      ev = POLLOUT;
    } else {
      // Reading stops while kReadPause or more bytes are unsent, so a peer that does not take our
      // answers cannot make the queue grow by asking for more.
      if (unsent < kReadPause) ev |= POLLIN;
      // Requests waiting to be served: wake as soon as the socket has room for the answers.
      if (unsent > 0 || can_serve(e, p)) ev |= POLLOUT;
    }
    if (p->utp) {
      any_utp = true;
      // These bytes have already been taken from the route's socket, so poll would not wake for
      // them. A wait of 0 makes it return at once.
      if (qm_utp_readable(p->utp) > 0 && unsent < kReadPause) e->utp_wait = 0;
      // Over uTP only with nothing queued: queued bytes wait for the window, not for us.
      if (unsent == 0 && can_serve(e, p)) e->utp_wait = 0;
    }
    // Marks the peers this poll covers. Those accepted or dialled afterwards have no events yet,
    // and service_peers passes over them.
    p->polled = 1;
    p->revents = 0;
    // uTP peers get an entry too, so that entry first_peer + i belongs to e->peers[i].
    f[n++] = pollfd{p->fd, ev, 0};
  }
  int timeout = 200;
  // utp_wait is in nanoseconds: 35,000,000 gives a timeout of 35 ms. Without uTP peers the wait
  // stays at 200 ms.
  if (any_utp && e->utp_wait / 1000000ull < 200) timeout = int(e->utp_wait / 1000000ull);
  int r = poll(f, n, timeout);
  // An interrupted poll counts as one without events, and the peers' revents become 0 below.
  if (r < 0 && errno != EINTR) {
    e->snapshot.status = QM_TORRENT_IO;
    return first_peer;
  }
  for (uint32_t i = 0; i < e->peer_count; ++i) e->peers[i]->revents = r > 0 ? f[first_peer + i].revents : 0;
  // The wake descriptor sits just before the first peer. Its counter has to be read, or it would
  // stay readable and end every later poll at once.
  if (r > 0 && (f[first_peer - 1].revents & POLLIN)) {
    uint64_t count;
    (void)!read(e->wake_fd, &count, sizeof count);
  }
  *nfds = n;
  return first_peer;
}

// Makes wake_fd readable, which ends a wait in poll_all early.
void wake_loop(engine* e) {
  if (e->wake_fd < 0) return;
  uint64_t one = 1;
  (void)!write(e->wake_fd, &one, sizeof one);
}

void accept_tcp(engine* e, uint64_t now) {
  if (e->listen_fd < 0 || !(e->pfds[0].revents & POLLIN)) return;
  // At most 16 are taken per call, so a burst cannot hold up the other peers; the rest stay in the
  // backlog and poll reports them again.
  for (int i = 0; i < 16; ++i) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    int fd = accept4(e->listen_fd, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Connections beyond the limit are accepted and closed, since leaving them in the backlog
    // would keep the listener readable.
    if (e->peer_count >= kMaxPeers || e->peer_count >= e->config.max_peers) {
      close(fd);
      continue;
    }
    tune_socket(fd);
    qm_peer_address a{};
    memcpy(a.addr, &ss, sl < sizeof a.addr ? sl : sizeof a.addr);
    a.addr_len = sl;
    // An IPv4 peer can arrive in mapped form on an IPv6 listener; without this it would not match
    // a ban or its host's other connections.
    normalise(&a);
    if (address_banned(e, &a) || host_connections(e, &a, now) >= kConnectionsPerHost) {
      close(fd);
      continue;
    }
    peer* p = create_peer(e, &a, now);
    if (!p) {
      close(fd);
      return;
    }
    p->fd = fd;
    // The listener is bound to the first interface, so its connections use that link and
    // its budget.
    p->path = e->config.interface_count > 0 ? 0 : -1;
    // An incoming peer has no known entry, so reap_peers has no redial to plan for it.
    p->known = -1;
    p->incoming = 1;
    p->session_started = 1;
    p->state = peer_state::handshaking;
  }
}

void read_routes(engine* e) {
  // Matches the layout of poll_all, where the listener takes the first entry only if it is open.
  uint32_t base = e->listen_fd >= 0 ? 1 : 0;
  uint8_t buf[kDatagramMax];
  for (uint32_t r = 0; r < e->route_count; ++r) {
    if (!(e->pfds[base + r].revents & POLLIN)) continue;
    uint64_t now = now_ns();
    // Bounded so that one busy route cannot starve the other routes and the peers.
    for (int i = 0; i < 512; ++i) {
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      // MSG_TRUNC gives the datagram's real length: a longer one than the buffer would be
      // handed on cut short, as if it were whole.
      ssize_t n = recvfrom(e->routes[r].fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&ss), &sl);
      if (n < 0) break;
      if (n == 0) continue;
      if (size_t(n) > sizeof buf) {
        e->datagrams_too_long += 1;
        continue;
      }
      qm_peer_address from{};
      memcpy(from.addr, &ss, sl < sizeof from.addr ? sl : sizeof from.addr);
      from.addr_len = sl;
      // 'd' opens a bencoded dictionary, as DHT messages do. It is 0x64, whose low four bits are
      // not 1, so it cannot be a uTP packet that parse accepts.
      if (buf[0] == 'd') {
        dht_datagram(e, &from, buf, size_t(n), now);
        continue;
      }
      if (e->utp) qm_utp_input(e->utp, r, &from, buf, size_t(n), now);
    }
  }
}

// A failed send is ignored: to uTP it looks like a lost datagram, which the protocol has to cope
// with anyway.
void utp_send_cb(void* user, uint32_t r, const qm_peer_address* to, const uint8_t* data, size_t len) {
  auto* e = static_cast<engine*>(user);
  if (r >= e->route_count) return;
  (void)!sendto(e->routes[r].fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(to->addr), to->addr_len);
}

void utp_tick_accept(engine* e, uint64_t now) {
  if (!e->utp) return;
  // The returned wait sets the next poll timeout, which poll_all may still cut to 0.
  e->utp_wait = qm_utp_tick(e->utp, now);
  // Runs until the accept queue is empty; refused connections are closed so that they do not stay
  // in it.
  while (qm_utp_socket* u = qm_utp_accept(e->utp)) {
    qm_peer_address a = *qm_utp_remote(u);
    normalise(&a);
    if (e->peer_count >= kMaxPeers || e->peer_count >= e->config.max_peers ||
        address_banned(e, &a) || host_connections(e, &a, now) >= kConnectionsPerHost) {
      qm_utp_close(u, now);
      continue;
    }
    peer* p = create_peer(e, &a, now);
    if (!p) {
      qm_utp_close(u, now);
      return;
    }
    p->utp = u;
    p->incoming = 1;
    p->session_started = 1;
    p->state = peer_state::handshaking;
    int64_t r = qm_utp_route(u);
    // Taking the path from the route makes choose_path count this connection on the interface it
    // arrived by.
    p->path = (r >= 0 && r < int64_t(e->route_count)) ? e->routes[r].path : -1;
  }
}

void service_peers(engine* e, uint32_t) {
  uint32_t n = e->peer_count;
  // The status is tested before each peer because handling one can end the run.
  for (uint32_t i = 0; i < n && i < e->peer_count && e->snapshot.status == QM_TORRENT_RUNNING; ++i) {
    peer* p = e->peers[i];
    if (!p->polled || p->state == peer_state::closing) continue;
    if (p->utp) {
      uint32_t s = qm_utp_get_state(p->utp);
      if (p->state == peer_state::connecting) {
        if (s == QM_UTP_CONNECTED)
          start_session(e, p, now_ns());
        else if (s > QM_UTP_CONNECTED)
          close_peer(p);
        continue;
      }
      if (qm_utp_readable(p->utp) > 0) {
        // With too much unsent, the data is left in the uTP buffer. Once the socket is no longer
        // connected it is read regardless, so what arrived before the end is not held back.
        if (!(s == QM_UTP_CONNECTED && p->out.unread() >= kReadPause)) read_peer(e, p);
      } else if (s != QM_UTP_CONNECTED) {
        read_peer(e, p);
      }
      continue;
    }
    short rev = p->revents;
    if (p->state == peer_state::connecting) {
      // A socket becomes writable or reports an error when a connect ends, whether well or badly;
      // only SO_ERROR tells which.
      if (rev & (POLLOUT | POLLERR | POLLHUP)) {
        int err = 0;
        socklen_t el = sizeof err;
        if (getsockopt(p->fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
        if (err == 0)
          start_session(e, p, now_ns());
        else
          close_peer(p);
      }
      continue;
    }
    // poll reports POLLERR and POLLHUP even if they were not asked for, so a peer whose reading is
    // paused can still get here.
    if (rev & (POLLIN | POLLERR | POLLHUP)) read_peer(e, p);
  }
  for (uint32_t i = 0; i < e->peer_count; ++i) e->peers[i]->polled = 0;
}

void peer_timers(engine* e, uint64_t now) {
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    peer* p = e->peers[i];
    if (p->state == peer_state::connecting && now - p->started_at > 10 * kSecond) close_peer(p);
    if ((p->state == peer_state::encrypting || p->state == peer_state::handshaking) &&
        now - p->started_at > 15 * kSecond)
      close_peer(p);
    if (p->state == peer_state::active) {
      if (now - p->last_recv_at > 150 * kSecond) {
        // The two limits work together: an idle link gets a keep-alive, a zero length prefix,
        // after 90 seconds without sending, well before the 150 seconds of silence that end it
        // here. The empty-queue condition keeps keep-alives from piling up behind unsent data.
        close_peer(p);
      } else if (now - p->last_send_at > 90 * kSecond && p->out.unread() == 0) {
        static const uint8_t zero[4] = {0, 0, 0, 0};
        queue_raw(e, p, zero, 4);
      }
    }
  }
}

// Counts bytes in a ring of time buckets. Going from bucket 100 to 103 clears the slots of 101,
// 102 and 103 before the new bytes are added; after a long gap the loop stops after one full lap.
void kept_note(peer* p, uint64_t bytes, uint64_t now) {
  const uint64_t bucket = now / kKeptBucket;
  if (bucket > p->kept_bucket) {
    // Buckets that fell out of the minute are emptied as the newest moves on.
    for (uint64_t b = p->kept_bucket + 1; b <= bucket && b <= p->kept_bucket + kKeptBuckets; ++b)
      p->kept[b % kKeptBuckets] = 0;
    p->kept_bucket = bucket;
  }
  // A time slightly behind the newest bucket still counts in its own slot, while one older than
  // the whole ring is dropped.
  if (bucket + kKeptBuckets > p->kept_bucket) p->kept[bucket % kKeptBuckets] += bytes;
}

uint64_t kept_last_minute(const peer* p, uint64_t now) {
  const uint64_t bucket = now / kKeptBucket;
  uint64_t sum = 0;
  // The min keeps the start from wrapping below zero: with kept_bucket 2 and more than three
  // buckets, b starts at 0. Only kept_note clears slots, so buckets that are too old by now are
  // left out by the test inside the loop.
  for (uint64_t b = p->kept_bucket + 1 - std::min<uint64_t>(p->kept_bucket + 1, kKeptBuckets);
       b <= p->kept_bucket; ++b)
    if (b + kKeptBuckets > bucket) sum += p->kept[b % kKeptBuckets];
  return sum;
}

void turn_over_peers(engine* e, uint64_t now) {
  // With a free slot dial_peers can take new addresses by itself, so no peer has to go.
  if (e->peer_count < std::min<uint32_t>(e->config.max_peers, kMaxPeers)) return;
  if (now < e->next_turnover_at) return;
  uint32_t waiting = 0;
  // Counting stops at kTurnoverMax, which therefore also caps how many peers are closed below.
  for (uint32_t i = 0; i < e->known_count && waiting < kTurnoverMax; ++i)
    waiting += dialable(e, &e->known_peers[i], now);
  if (waiting == 0) return;
  struct candidate {
    peer* p;
    uint64_t kept;
  };
  candidate c[kMaxPeers];
  uint32_t n = 0;
  for (uint32_t i = 0; i < e->peer_count; ++i) {
    peer* p = e->peers[i];
    // A new peer gets kTurnoverGrace to show what it delivers before it can be chosen.
    if (p->state != peer_state::active || now - p->started_at < kTurnoverGrace) continue;
    uint64_t kept = kept_last_minute(p, now);
    if (kept < kDelivers) c[n++] = candidate{p, kept};
  }
  if (n == 0) return;
  // The least kept first; among equals the one connected longest (it had the most time), then
  // the one made first.
  std::sort(c, c + n, [](const candidate& a, const candidate& b) {
    if (a.kept != b.kept) return a.kept < b.kept;
    if (a.p->started_at != b.p->started_at) return a.p->started_at < b.p->started_at;
    return a.p->serial < b.p->serial;
  });
  for (uint32_t i = 0; i < n && i < waiting; ++i) {
    c[i].p->turned_over = 1;
    close_peer(c[i].p);
  }
  e->next_turnover_at = now + kTurnoverEvery;
}

// Removes the closing peers and decides when each known address may be dialled again. This is the
// only place here that takes entries out of e->peers, so it must not run inside a loop over that
// array.
void reap_peers(engine* e, uint64_t now) {
  for (uint32_t i = 0; i < e->peer_count;) {
    peer* p = e->peers[i];
    if (p->state != peer_state::closing) {
      ++i;
      continue;
    }
    // These steps need the peer's requests, serial and bitfield, so they come before free_peer.
    give_back_requests(e, p);
    drop_metadata_source(e, p);
    uncount_availability(e, p);
    if (p->known >= 0 && uint32_t(p->known) < e->known_count) {
      known_peer* k = &e->known_peers[p->known];
      k->connected = 0;
      bool decided = false;
      if (p->turned_over) {
        // It held a slot and gave too little: the addresses waiting go first.
        if (k->turnovers < kTurnoverBackoffMax) k->turnovers += 1;
        // The wait grows with each turnover up to a cap, but no failure is counted: the address
        // did answer.
        k->next_attempt_at = now + uint64_t(k->turnovers) * kTurnoverGrace;
        decided = true;
      } else if (p->redial_soon && !k->banned) {
        k->next_attempt_at = now + kSecond / 2;
        // A dial that never got through the handshake tries other ways first, half a second apart.
        // With encryption preferred and sessions that start but fail, TCP is followed by plain
        // TCP, uTP, plain uTP, then TCP and plain TCP once more. By then both transport flags are
        // set, so the next result counts as a failure and the chain ends.
        decided = true;
      } else if (!p->handshake_done && !k->banned) {
        if (p->session_started && p->try_mse && e->config.encryption == QM_TORRENT_ENC_PREFER &&
            !k->plain_fallback) {
          k->plain_fallback = 1;
          decided = true;
        } else if (p->utp && !k->tcp_fallback) {
          k->use_utp = 0;
          k->tcp_fallback = 1;
          k->plain_fallback = 0;
          decided = true;
        } else if (!p->utp && e->utp && !k->utp_fallback) {
          k->use_utp = 1;
          k->utp_fallback = 1;
          k->plain_fallback = 0;
          decided = true;
        }
        if (decided) k->next_attempt_at = now + kSecond / 2;
      }
      if (!decided) {
        // A peer that delivered data is tried again after 10 seconds. Otherwise the failures add
        // up: the third means a wait of 90 seconds, and the fifth bans the entry below.
        if (p->handshake_done && p->downloaded > 0) {
          k->next_attempt_at = now + 10 * kSecond;
        } else {
          if (k->failures < 255) k->failures += 1;
          k->next_attempt_at = now + uint64_t(k->failures) * 30 * kSecond;
        }
      }
      if (k->failures >= 5) k->banned = 1;
    }
    free_peer(e, p);
    // The last peer moves into the gap and i stays put, so that the moved peer is examined next.
    e->peers[i] = e->peers[--e->peer_count];
    e->peers[e->peer_count] = nullptr;
  }
}

}  // namespace qmt
