// Discovery start-up of a run: the UDP sockets shared by uTP and the DHT, the uTP context,
// the DHT node with its bootstrap resolver thread, local service discovery, and the loop
// steps that feed what they find into the known-peer table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "torrent/dht/dht.h"
#include "torrent/run/torrent_engine.h"
#include "torrent/utp/utp.h"

// Built-in DHT bootstrap hosts, used only when a run names none. Builds for closed networks
// (and tests) replace them with -DQM_DHT_BOOTSTRAP_1=... and so on.
#ifndef QM_DHT_BOOTSTRAP_1
#define QM_DHT_BOOTSTRAP_1 "router.bittorrent.com:6881"
#endif
#ifndef QM_DHT_BOOTSTRAP_2
#define QM_DHT_BOOTSTRAP_2 "dht.transmissionbt.com:6881"
#endif
#ifndef QM_DHT_BOOTSTRAP_3
#define QM_DHT_BOOTSTRAP_3 "router.utorrent.com:6881"
#endif
#ifndef QM_DHT_BOOTSTRAP_4
#define QM_DHT_BOOTSTRAP_4 "dht.libtorrent.org:25401"
#endif

namespace qmt {
namespace {

const char* const kBuiltinBootstrap[4] = {QM_DHT_BOOTSTRAP_1, QM_DHT_BOOTSTRAP_2,
                                          QM_DHT_BOOTSTRAP_3, QM_DHT_BOOTSTRAP_4};

int family_of(const qm_peer_address* a) {
  return reinterpret_cast<const sockaddr*>(a->addr)->sa_family;
}

// Returns the new socket's index in e->routes, or -1 with nothing left open. A negative path
// leaves the socket untied to an interface; otherwise path indexes config.interfaces and is stored
// with the route.
int open_udp(engine* e, int family, const qm_peer_address* bind_to, int path) {
  if (e->route_count >= kMaxRoutes) return -1;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1, size = 1048576;
  // V6ONLY keeps IPv4 traffic off the IPv6 socket, so the two families stay on separate routes.
  bool ok = family != AF_INET6 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
  ok = ok && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0 &&
       setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
  if (ok && path >= 0) ok = qm_bind_interface(fd, family, e->config.interfaces[path]) == 0;
  if (ok) {
    // A zeroed address is the wildcard with port 0, so without bind_to the kernel picks a free
    // port.
    sockaddr_storage any{};
    any.ss_family = sa_family_t(family);
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    ok = bind_to ? bind(fd, reinterpret_cast<const sockaddr*>(bind_to->addr), bind_to->addr_len) == 0
                 : bind(fd, reinterpret_cast<sockaddr*>(&any), len) == 0;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  e->routes[e->route_count] = route{fd, family, path};
  return int(e->route_count++);
}

// The part of a bootstrap entry that must be an address literal: inside the brackets, or
// before the last ':'; true when it is one of `family` and at most 63 bytes.
bool literal_part(const char* entry, int family) {
  char host[64];
  const char* start = entry;
  const char* end;
  if (entry[0] == '[') {
    start = entry + 1;
    end = strchr(start, ']');
  } else {
    end = strrchr(entry, ':');
  }
  // 63 bytes plus the terminating zero fill host exactly. An entry with no closing bracket or no
  // colon has no end and is rejected here.
  if (!end || end - start > 63) return false;
  memcpy(host, start, size_t(end - start));
  host[end - start] = 0;
  unsigned char buf[16];
  // inet_pton accepts only address literals and does no lookup: "[::1]:6881" is tested as "::1",
  // while a host name gives false.
  return inet_pton(family, host, buf) == 1;
}

// The literal test comes first, so a host name counts as not local without being resolved.
bool bootstrap_entry_local(const char* entry) {
  if (!literal_part(entry, entry[0] == '[' ? AF_INET6 : AF_INET)) return false;
  qm_peer_address a;
  return qm_peer_address_parse(entry, &a) && qm_peer_address_is_local(&a);
}

// Runs on its own thread and never touches the DHT node: addresses go into e->resolved, and
// take_resolved hands them to the node.
void resolver_main(engine* e) {
  // The run's stop ends a lookup in progress at once (the lookup itself is left to end on its
  // own), so the run's join never waits for a resolver that does not answer.
  const volatile uint8_t* stop = reinterpret_cast<const volatile uint8_t*>(&e->stop);
  for (uint64_t i = 0; i < e->bootstrap_count && e->stop.load() != 1; ++i) {
    qm_peer_address a;
    if (!qm_peer_address_resolve(e->bootstrap[i], &a, stop, 0)) continue;
    // Taken only after the lookup, so a slow resolver does not hold up take_resolved, which needs
    // the same lock.
    std::lock_guard<std::mutex> g(e->lock);
    // The limit of eight matches the array take_resolved copies into; further addresses are
    // dropped until it has emptied the list.
    if (e->resolved_count < 8) e->resolved[e->resolved_count++] = a;
    wake_loop(e);
  }
}

// Chooses the socket by the destination's family. A datagram for a family without a route, or one
// the kernel will not take at once, is simply lost; the caller is not told.
void dht_send_cb(void* user, const qm_peer_address* to, const uint8_t* data, size_t len) {
  auto* e = static_cast<engine*>(user);
  if (!e->dht_on) return;
  int32_t r = family_of(to) == AF_INET6 ? e->dht_route_v6 : e->dht_route_v4;
  if (r < 0 || uint32_t(r) >= e->route_count) return;
  (void)!sendto(e->routes[r].fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(to->addr), to->addr_len);
}

void lsd_found(void* ctx, const sockaddr* addr, socklen_t len, uint16_t) {
  auto* e = static_cast<engine*>(ctx);
  qm_peer_address a{};
  if (len > sizeof a.addr) return;
  memcpy(a.addr, addr, len);
  a.addr_len = len;
  add_known(e, &a, &e->snapshot.peers_from_lsd, true);
}

}  // namespace

// Accepts results for either of the torrent's hashes and ignores those for any other target.
void dht_peers_cb(void* user, const uint8_t* target, const qm_peer_address* peers, size_t count) {
  auto* e = static_cast<engine*>(user);
  if (!e->dht_on || count == 0) return;
  bool v1 = memcmp(target, e->info_hash, 20) == 0;
  bool v2 = e->second_hash && memcmp(target, e->info_hash_v2_20, 20) == 0;
  if (!v1 && !v2) return;
  qm_torrent_snapshot& s = e->snapshot;
  for (size_t i = 0; i < count; ++i) {
    // Local addresses count only when every configured bootstrap entry is itself a local literal,
    // as in a closed network; otherwise they are counted as dropped.
    if (!e->bootstrap_local && qm_peer_address_is_local(&peers[i])) {
      s.peers_local_dropped += 1;
      continue;
    }
    // add_known gets a pointer to this counter, so comparing it before and after shows whether
    // this call was counted as a DHT find. An entry for which it did not move keeps its v2_swarm
    // as it was.
    uint64_t before = s.peers_from_dht;
    known_peer* k = add_known(e, &peers[i], &s.peers_from_dht, true);
    // A peer met only in the v2 swarm knows the torrent by that hash: it refuses the v1 one.
    if (k && !v1 && s.peers_from_dht != before) k->v2_swarm = 1;
  }
}

// Order matters: the sockets come first because uTP needs at least one route and the DHT needs a
// route index for its family. While the metadata is not valid the torrent is treated as not
// private; dht_step checks again later.
void start_discovery(engine* e) {
  const qm_torrent_config& c = e->config;
  bool is_private = e->meta_valid && e->meta.is_private;
  e->pex_on = c.no_pex ? 0 : 1;
  e->dht_route_v4 = e->dht_route_v6 = -1;
  if (!(c.no_utp && c.no_dht)) {
    qm_peer_address la;
    bool listen = c.listen[0] && qm_peer_address_resolve(c.listen, &la, e->cancel, 0);
    if (listen) {
      // The UDP socket shares the TCP listener's port.
      int fam = family_of(&la);
      if (fam == AF_INET)
        reinterpret_cast<sockaddr_in*>(la.addr)->sin_port = htons(e->listen_port);
      else
        reinterpret_cast<sockaddr_in6*>(la.addr)->sin6_port = htons(e->listen_port);
      // With interfaces configured, the listening address is tied to the first one.
      int r = open_udp(e, fam, &la, c.interface_count ? 0 : -1);
      if (r >= 0) (fam == AF_INET6 ? e->dht_route_v6 : e->dht_route_v4) = r;
    }
    if (c.interface_count) {
      // All IPv4 sockets are opened before any IPv6 one, so IPv4 gets the places first if
      // kMaxRoutes runs short. The DHT keeps the first route of each family: with two interfaces,
      // no listen address and every open succeeding, routes 0 and 1 are IPv4, 2 and 3 are IPv6,
      // and the DHT uses 0 and 2.
      for (uint64_t p = 0; p < c.interface_count; ++p) {
        int r = open_udp(e, AF_INET, nullptr, int(p));
        if (r >= 0 && e->dht_route_v4 < 0) e->dht_route_v4 = r;
      }
      for (uint64_t p = 0; p < c.interface_count; ++p) {
        int r = open_udp(e, AF_INET6, nullptr, int(p));
        if (r >= 0 && e->dht_route_v6 < 0) e->dht_route_v6 = r;
      }
    } else if (!listen) {
      e->dht_route_v4 = open_udp(e, AF_INET, nullptr, -1);
      e->dht_route_v6 = open_udp(e, AF_INET6, nullptr, -1);
    }
  }
  if (!c.no_utp && e->route_count > 0) e->utp = qm_utp_create(utp_send_cb, e, e->listen_port != 0);
  if (!c.no_dht && !is_private && (e->dht_route_v4 >= 0 || e->dht_route_v6 >= 0)) {
    qm_dht_config dc{};
    dc.read_only = e->listen_port == 0;
    dc.ipv4 = e->dht_route_v4 >= 0;
    dc.ipv6 = e->dht_route_v6 >= 0;
    dc.node_id = nullptr;
    dc.send = dht_send_cb;
    dc.peers = dht_peers_cb;
    dc.user = e;
    e->dht = qm_dht_create(&dc);
    if (e->dht) {
      e->dht_on = 1;
      if (c.dht_bootstrap_count > 0) {
        // Starts as true and is cleared by the first entry that is not a local literal, so one
        // public host among several is enough.
        e->bootstrap_local = 1;
        for (uint64_t i = 0; i < c.dht_bootstrap_count && i < 8; ++i) {
          memcpy(e->bootstrap_hosts[i], c.dht_bootstrap[i], 64);
          e->bootstrap_hosts[i][63] = 0;
          if (!bootstrap_entry_local(e->bootstrap_hosts[i])) e->bootstrap_local = 0;
        }
        e->bootstrap_count = c.dht_bootstrap_count;
      } else {
        for (int i = 0; i < 4; ++i) {
          strncpy(e->bootstrap_hosts[i], kBuiltinBootstrap[i], 63);
          e->bootstrap_hosts[i][63] = 0;
        }
        e->bootstrap_local = 0;
        e->bootstrap_count = 4;
      }
      e->bootstrap = e->bootstrap_hosts;
      try {
        // Started after the host list and its count are filled in, because resolver_main reads
        // both without the lock.
        e->resolver_thread = std::thread(resolver_main, e);
        // Set only once the thread exists, since stop_resolver joins on the strength of this flag.
        e->resolver_running = 1;
      } catch (...) {
        // Without the resolver the DHT still learns nodes from peers (PORT messages).
      }
    }
  }
  if (c.lsd && e->listen_port != 0 && !is_private) {
    qm_lsd_open(&e->lsd, c.interface_count ? c.interfaces[0] : nullptr);
    e->lsd_on = e->lsd.on;
  }
  if (is_private) {
    e->dht_on = e->pex_on = e->lsd_on = 0;
    qm_lsd_close(&e->lsd);
    // Peers may already be connected, so the extension id stored for each is cleared as well as
    // the run's own switch.
    for (uint32_t i = 0; i < e->peer_count; ++i) e->peers[i]->pex_id = 0;
  }
}

// Empties the list under the lock and adds the nodes after releasing it, so the resolver does not
// wait for the DHT.
void take_resolved(engine* e, uint64_t now) {
  if (!e->dht) return;
  qm_peer_address taken[8];
  uint64_t n;
  {
    std::lock_guard<std::mutex> g(e->lock);
    n = e->resolved_count;
    memcpy(taken, e->resolved, n * sizeof(qm_peer_address));
    e->resolved_count = 0;
  }
  for (uint64_t i = 0; i < n; ++i) qm_dht_add_node(e->dht, &taken[i], now);
  // Replaces whatever time dht_step had set, so a search follows one second after new nodes arrive
  // rather than after the full wait.
  if (n > 0) e->next_dht_search_at = now + kSecond;
}

void dht_datagram(engine* e, const qm_peer_address* from, const uint8_t* data, size_t n, uint64_t now) {
  if (e->dht && e->dht_on) qm_dht_input(e->dht, from, data, n, now);
}

void dht_step(engine* e, uint64_t now) {
  if (!e->dht) return;
  // Covers a run whose metadata arrived after start_discovery and turned out to be private: the
  // node is destroyed for good.
  if (e->meta_valid && e->meta.is_private) {
    qm_dht_destroy(e->dht);
    e->dht = nullptr;
    e->dht_on = 0;
    return;
  }
  // The tick runs on every step; only the searches below wait for their time.
  qm_dht_tick(e->dht, now);
  if (!e->dht_on || now < e->next_dht_search_at) return;
  qm_dht_search(e->dht, e->info_hash, e->listen_port, 0, now);
  if (e->second_hash) qm_dht_search(e->dht, e->info_hash_v2_20, e->listen_port, 0, now);
  qm_dht_stats st{};
  qm_dht_stats_get(e->dht, &st);
  uint32_t active = 0;
  for (uint32_t i = 0; i < e->peer_count; ++i) active += e->peers[i]->state == peer_state::active;
  uint64_t wait;
  // The first match wins, so a thin routing table outranks a finished download: 3 IPv4 and 4 IPv6
  // nodes make 7, and the next search comes in 5 seconds. With 8 or more, a complete torrent waits
  // 900, one with 4 active peers 60, and one with 5 waits 300.
  if (st.good_v4 + st.good_v6 < 8)
    wait = 5;
  else if (e->have_metainfo && e->store.verified_count == e->store.piece_count)
    wait = 900;
  else if (active < 5)
    wait = 60;
  else
    wait = 300;
  e->next_dht_search_at = now + wait * kSecond;
}

uint32_t dht_good_nodes(const engine* e) {
  if (!e->dht) return 0;
  qm_dht_stats st{};
  qm_dht_stats_get(e->dht, &st);
  return st.good_v4 + st.good_v6;
}

void on_port(engine* e, peer* p, const uint8_t* pl, uint64_t n) {
  if (n != 2 || !e->dht || !e->dht_on || !p->peer_dht) return;
  // The port is big-endian: bytes 0x1A 0xE1 give 6881.
  uint16_t port = uint16_t(pl[0] << 8 | pl[1]);
  if (port == 0) return;
  // Works on a copy, so the peer's own address keeps its connection port while the node gets the
  // announced UDP port.
  qm_peer_address a = p->address;
  normalise(&a);
  if (family_of(&a) == AF_INET)
    reinterpret_cast<sockaddr_in*>(a.addr)->sin_port = htons(port);
  else
    reinterpret_cast<sockaddr_in6*>(a.addr)->sin6_port = htons(port);
  qm_dht_add_node(e->dht, &a, now_ns());
}

void send_port(engine* e, peer* p) {
  if (!p->peer_dht || !e->dht_on || e->listen_port == 0) return;
  uint8_t pl[2] = {uint8_t(e->listen_port >> 8), uint8_t(e->listen_port)};
  send_message(e, p, 9, pl, 2);
}

void lsd_read(engine* e) {
  if (!e->lsd_on || !e->pfds) return;
  // The poll array holds the TCP listener if open, then the routes, then the two discovery
  // sockets. With a listener and two routes, base is 3: IPv4 is entry 3 and IPv6 entry 4, even
  // when the IPv4 socket is not open.
  uint32_t base = (e->listen_fd >= 0 ? 1 : 0) + e->route_count;
  int fds[2] = {e->lsd.fd_v4, e->lsd.fd_v6};
  for (int i = 0; i < 2; ++i)
    if (fds[i] >= 0 && (e->pfds[base + i].revents & POLLIN))
      qm_lsd_receive(&e->lsd, fds[i], e->info_hash, lsd_found, e);
}

void lsd_step(engine* e, uint64_t now) {
  if (e->lsd_on) qm_lsd_announce(&e->lsd, now, e->info_hash, e->listen_port);
}

void stop_resolver(engine* e) {
  if (!e->resolver_running) return;
  // This is the run's own stop flag, not one for the resolver alone, so the call belongs at the
  // end of a run. It must be set before the join, or the join would wait for every remaining
  // lookup.
  e->stop.exchange(1);
  e->resolver_thread.join();
  e->resolver_running = 0;
}

// The resolver is joined first because it still uses the engine. Cleared pointers and flags let a
// second call skip the join and the destroy. The sockets in e->routes and the uTP context are not
// released here.
void close_discovery(engine* e) {
  stop_resolver(e);
  if (e->dht) qm_dht_destroy(e->dht);
  e->dht = nullptr;
  e->dht_on = 0;
  qm_lsd_close(&e->lsd);
  e->lsd_on = 0;
}

}  // namespace qmt
