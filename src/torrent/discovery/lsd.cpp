/*
 * Announces a torrent on the local network by UDP multicast and picks up other clients'
 * announcements of the same info hash. A qm_lsd must be initialised before it is first opened,
 * because opening starts by closing whatever descriptors it holds. Opening makes one socket per IP
 * family and draws a random cookie, which goes into each outgoing message. Received datagrams pass
 * through the parser, which uses that cookie to drop our own looped-back messages, and each match
 * reaches the caller's callback as the sender's IP with the announced port.
 */
#include "torrent/discovery/lsd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>

#include "torrent/net/peer_address.h"

namespace {

constexpr uint16_t lsd_port = 6771;
constexpr const char* group_v4 = "239.192.152.143";
constexpr const char* group_v6 = "ff15::efc0:988f";
constexpr uint64_t interval_ns = 300ull * 1000000000ull;

int on = 1;

bool set(int fd, int level, int opt, const void* v, socklen_t n) {
  return setsockopt(fd, level, opt, v, n) == 0;
}

int make_socket(int family, const char* interface) {
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The reuse options must be set before the callers bind, so that several programs on this host
  // can share the port. IPV6_V6ONLY keeps the IPv6 socket off IPv4, so that both families can bind
  // the same port number.
  bool ok = set(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) &&
            set(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) &&
            (family != AF_INET6 || set(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on)) &&
            qm_bind_interface(fd, family, interface) == 0;
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Joins the group and sends through the interface the socket is bound to: without both, the
// kernel would use its default interface and the announcements would leave by another link.
int open_v4(const char* interface, unsigned index) {
  int fd = make_socket(AF_INET, interface);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(lsd_port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreqn m{};
  inet_pton(AF_INET, group_v4, &m.imr_multiaddr);
  m.imr_ifindex = int(index);
  ip_mreqn out{};
  out.imr_ifindex = int(index);
  // A TTL of 1 keeps announcements on the local link. Loopback stays on so that other clients on
  // this host hear them, which also returns our own. Clearing IP_MULTICAST_ALL limits delivery to
  // groups this socket joined, not those joined by other programs.
  int ttl = 1, loop = 1, all = 0;
  // Any failure gives up this family only. With index 0 the kernel chooses the interface, so
  // IP_MULTICAST_IF is left alone.
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            set(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) &&
            (index == 0 || set(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out)) &&
            set(fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all) &&
            set(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) &&
            set(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Follows the same steps as open_v4, except that the IPv6 options take a plain interface index
// where IPv4 uses an ip_mreqn.
int open_v6(const char* interface, unsigned index) {
  int fd = make_socket(AF_INET6, interface);
  if (fd < 0) return -1;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(lsd_port);
  a.sin6_addr = in6addr_any;
  ipv6_mreq m{};
  inet_pton(AF_INET6, group_v6, &m.ipv6mr_multiaddr);
  m.ipv6mr_interface = index;
  int hops = 1, loop = 1, all = 0;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            set(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) &&
            (index == 0 || set(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index)) &&
            set(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &all, sizeof all) &&
            set(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) &&
            set(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// A family whose socket did not open has descriptor -1 and is skipped. The result of sendto is
// ignored, so a lost announcement waits for the next interval.
void send_to(int fd, bool ipv6, const char* text, size_t n) {
  if (fd < 0) return;
  if (ipv6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(lsd_port);
    inet_pton(AF_INET6, group_v6, &to.sin6_addr);
    sendto(fd, text, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(lsd_port);
    inet_pton(AF_INET, group_v4, &to.sin_addr);
    sendto(fd, text, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

// A header line "Name:" of at least `min` characters, name compared without case.
const char* header_value(const char* line, size_t len, const char* name, size_t min) {
  size_t n = strlen(name);
  // Callers pass the name's length plus one as `min`, 5 for "Port", so the colon tested here lies
  // within the line.
  if (len < min || strncasecmp(line, name, n) != 0 || line[n] != ':') return nullptr;
  // The returned value is not cut at the end of its line, so callers look for the '\r' themselves.
  const char* v = line + n + 1;
  while (*v == ' ') ++v;
  return v;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void qm_lsd_init(qm_lsd* lsd) {
  memset(lsd, 0, sizeof *lsd);
  // Zero is a valid descriptor, so the cleared fields must become -1 or qm_lsd_close would close
  // descriptor 0.
  lsd->fd_v4 = lsd->fd_v6 = -1;
}

// Can be called again to move to another interface, since the old sockets are closed first. One
// working family is enough to turn announcing on.
void qm_lsd_open(qm_lsd* lsd, const char* interface) {
  qm_lsd_close(lsd);
  unsigned index = 0;
  if (interface && *interface) {
    index = if_nametoindex(interface);
    if (index == 0) return;  // the link is gone: announcing elsewhere would leak the torrent
  }
  lsd->fd_v4 = open_v4(interface, index);
  lsd->fd_v6 = open_v6(interface, index);
  lsd->on = lsd->fd_v4 >= 0 || lsd->fd_v6 >= 0;
  unsigned char r[8];
  // Without a fresh cookie our own looped-back announcements could not be told apart, so both
  // sockets are closed again.
  if (RAND_bytes(r, sizeof r) != 1) {
    qm_lsd_close(lsd);
    return;
  }
  // Each call writes two digits and a terminator that the next one overwrites; the eighth ends at
  // index 16, which fills the 17-byte cookie exactly.
  for (int i = 0; i < 8; ++i) snprintf(lsd->cookie + 2 * i, 3, "%02x", r[i]);
  // Makes the first announcement after opening due at once.
  lsd->next_at = 0;
}

void qm_lsd_close(qm_lsd* lsd) {
  if (lsd->fd_v4 >= 0) close(lsd->fd_v4);
  if (lsd->fd_v6 >= 0) close(lsd->fd_v6);
  lsd->fd_v4 = lsd->fd_v6 = -1;
  lsd->on = 0;
}

// Returns the message length, or 0 if it does not fit in `cap` together with its terminator.
size_t qm_lsd_format(char* out, size_t cap, bool ipv6, uint16_t listen_port,
                     const uint8_t info_hash[20], const char cookie[17]) {
  char hash[41];
  for (int i = 0; i < 20; ++i) snprintf(hash + 2 * i, 3, "%02x", info_hash[i]);
  int n = snprintf(out, cap,
                   "BT-SEARCH * HTTP/1.1\r\nHost: %s:%d\r\nPort: %u\r\nInfohash: %s\r\ncookie: "
                   "%s\r\n\r\n\r\n",
                   ipv6 ? "[ff15::efc0:988f]" : group_v4, int(lsd_port), unsigned(listen_port), hash,
                   cookie);
  return n > 0 && size_t(n) < cap ? size_t(n) : 0;
}

// Sends on both families at most once per five minutes. The next time is set before sending, so a
// failed send also waits the full interval, and true means that an attempt was due, not that
// anything was delivered.
bool qm_lsd_announce(qm_lsd* lsd, uint64_t now_ns, const uint8_t info_hash[20],
                     uint16_t listen_port) {
  if (!lsd->on || now_ns < lsd->next_at) return false;
  lsd->next_at = now_ns + interval_ns;
  char text[256];
  size_t n = qm_lsd_format(text, sizeof text, false, listen_port, info_hash, lsd->cookie);
  if (n) send_to(lsd->fd_v4, false, text, n);
  n = qm_lsd_format(text, sizeof text, true, listen_port, info_hash, lsd->cookie);
  if (n) send_to(lsd->fd_v6, true, text, n);
  return true;
}

// Accepts a message only if it has the right start line, does not carry our cookie, has a valid
// port and names our info hash. `*port` is written only on success.
bool qm_lsd_parse(const char* data, size_t len, const char cookie[17], const uint8_t info_hash[20],
                  uint16_t* port) {
  static const char start[] = "BT-SEARCH * HTTP/1.1\r\n";
  if (len < sizeof start - 1 || memcmp(data, start, sizeof start - 1) != 0) return false;
  // Work on a NUL-terminated copy so value scans stop at the end.
  char text[1501];
  if (len > sizeof text - 1) return false;
  memcpy(text, data, len);
  text[len] = '\0';
  bool cookie_seen = false, port_seen = false;
  long announced = -1;
  const char* line = text;
  const char* end = text + len;
  struct Line { const char* p; size_t n; };
  // Only the first 64 lines are looked at; a header past them (a port or an infohash after 64
  // lines) is not seen, so such an announcement is ignored without a word. Real ones have
  // about six lines; the bound keeps the three scans below small for a datagram of blank lines.
  constexpr size_t max_lines = 64;
  Line lines[max_lines];
  size_t count = 0;
  while (line < end && count < max_lines) {
    const char* cr = strstr(line, "\r\n");
    // A last line without a line break takes whatever text remains.
    size_t n = cr ? size_t(cr - line) : size_t(end - line);
    lines[count++] = {line, n};
    if (!cr) break;
    line = cr + 2;
  }
  for (size_t i = 0; i < count; ++i) {
    const char* v;
    if (!cookie_seen && (v = header_value(lines[i].p, lines[i].n, "cookie", 7))) {
      cookie_seen = true;
      // Only the first cookie header counts. The '\r' test makes the match exact, so a longer
      // cookie that merely begins with ours is still accepted as foreign.
      if (strncmp(v, cookie, 16) == 0 && v[16] == '\r') return false;  // our own
    }
  }
  for (size_t i = 0; i < count && !port_seen; ++i) {
    const char* v = header_value(lines[i].p, lines[i].n, "Port", 5);
    if (!v) continue;
    port_seen = true;
    char* after = nullptr;
    // strtol would also accept a sign or leading white space, so the first character must be a
    // digit.
    if (*v < '0' || *v > '9') return false;
    announced = strtol(v, &after, 10);
    // strtol clamps a number too large for a long, so the range check catches that as well. The
    // first Port header decides, and a bad one rejects the whole message.
    if (announced < 1 || announced > 65535 || *after != '\r') return false;
  }
  if (!port_seen) return false;
  // A message may list several info hashes, and one match is enough. A malformed one is skipped,
  // not treated as an error.
  for (size_t i = 0; i < count; ++i) {
    const char* v = header_value(lines[i].p, lines[i].n, "Infohash", 9);
    if (!v) continue;
    const char* cr = strchr(v, '\r');
    if (!cr || cr - v != 40) continue;
    uint8_t bytes[20];
    bool ok = true;
    for (int k = 0; k < 20 && ok; ++k) {
      int hi = hex(v[2 * k]), lo = hex(v[2 * k + 1]);
      ok = hi >= 0 && lo >= 0;
      bytes[k] = uint8_t(hi << 4 | lo);
    }
    if (ok && memcmp(bytes, info_hash, 20) == 0) {
      *port = uint16_t(announced);
      return true;
    }
  }
  return false;
}

// Handles at most 64 datagrams per call, so a busy network cannot hold the caller here; the rest
// stay queued on the socket. Returns how many were reported through `found`.
int qm_lsd_receive(const qm_lsd* lsd, int fd, const uint8_t info_hash[20],
                   void (*found)(void*, const sockaddr*, socklen_t, uint16_t), void* ctx) {
  int hits = 0;
  for (int i = 0; i < 64; ++i) {
    char buf[1501];  // one spare byte: a full 1,500-byte datagram still ends inside the buffer
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's real length even when it exceeds 1500 bytes,
    // which is how the check below notices a cut message.
    ssize_t n = recvfrom(fd, buf, 1500, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    // The sockets are non-blocking, so an empty queue also ends the loop here.
    if (n < 0) break;
    if (n > 1500) continue;  // cut short: not a whole announcement
    uint16_t port;
    if (!qm_lsd_parse(buf, size_t(n), lsd->cookie, info_hash, &port)) continue;
    // The source port belongs to the sender's discovery socket, so it is replaced by the announced
    // port, where the peer takes connections.
    if (from.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&from)->sin_port = htons(port);
    else if (from.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&from)->sin6_port = htons(port);
    else continue;
    found(ctx, reinterpret_cast<sockaddr*>(&from), from_len, port);
    ++hits;
  }
  return hits;
}
