/*
 * Turns text into socket addresses, classifies them as local or public, and ties sockets or
 * libcurl transfers to an interface. Parsing splits the text strictly, passes host and port to
 * `qm_name_lookup`, and keeps the first usable answer. Both classifiers read the record through
 * `raw` and share the local range tables. The libcurl callback chains the two halves, parsing the
 * connected address and then requiring it to be public.
 */
#include "torrent/net/peer_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/bound_if.h"
#include "torrent/net/name_lookup.h"

namespace {

// Takes the four address bytes in network order. Ranges narrower than a first byte look at the
// second: 172.20.x.x is local because 20 lies in 16..31, while 172.32.x.x is not. From 224 up,
// multicast, reserved and broadcast addresses count as local too.
bool v4_local(const unsigned char* b) {
  switch (b[0]) {
    case 0: case 10: case 127: return true;
    case 100: return b[1] >= 64 && b[1] <= 127;
    case 169: return b[1] == 254;
    case 172: return b[1] >= 16 && b[1] <= 31;
    case 192: return b[1] == 168;
    default: return b[0] >= 224;
  }
}

bool v6_mapped(const unsigned char* b) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(b, prefix, 12) == 0;
}

bool v6_local(const unsigned char* b) {
  // An IPv4 address in mapped form is judged by its last four bytes, so writing it as IPv6 cannot
  // change the verdict.
  if (v6_mapped(b)) return v4_local(b + 12);
  static const unsigned char zero[16] = {};
  if (memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if (b[0] == 0xfc || b[0] == 0xfd) return true;
  // fe80::/10, link-local: the second byte runs from 0x80 to 0xbf.
  if (b[0] == 0xfe && b[1] >= 0x80 && b[1] <= 0xbf) return true;
  return b[0] == 0xff;
}

// Family and raw address bytes of a record; false for anything but IPv4/IPv6.
bool raw(const qm_peer_address* a, int* family, const unsigned char** bytes) {
  if (!a || a->addr_len < sizeof(sa_family_t)) return false;
  sa_family_t f;
  // `addr` is a plain byte array with no alignment promise, so the family is copied out rather
  // than read through a cast pointer.
  memcpy(&f, a->addr, sizeof f);
  if (f == AF_INET && a->addr_len >= sizeof(sockaddr_in)) {
    *bytes = a->addr + offsetof(sockaddr_in, sin_addr);
  } else if (f == AF_INET6 && a->addr_len >= sizeof(sockaddr_in6)) {
    *bytes = a->addr + offsetof(sockaddr_in6, sin6_addr);
  } else {
    return false;
  }
  *family = f;
  return true;
}

}  // namespace

namespace {

// Splits "host:port" or "[host]:port" into its host and its port (digits, 1..65535).
bool split_host_port(const char* text, char (&host)[301], char (&port)[6]) {
  // Scanning stops at 302 bytes, enough to tell an overlong text from one of the permitted 300.
  // That limit also lets each host copy below fit its 301-byte buffer before the host length
  // itself is checked.
  size_t len = strnlen(text, 302);
  if (len < 1 || len > 300) return false;
  const char* digits_at;
  size_t host_len;
  if (text[0] == '[') {
    const char* close = strchr(text, ']');
    if (!close || close[1] != ':') return false;
    host_len = size_t(close - text - 1);
    memcpy(host, text + 1, host_len);
    digits_at = close + 2;
  } else {
    const char* colon = strchr(text, ':');
    // A second colon means a bare IPv6 address, whose port would be ambiguous; such addresses need
    // brackets.
    if (!colon || strchr(colon + 1, ':')) return false;
    host_len = size_t(colon - text);
    memcpy(host, text, host_len);
    digits_at = colon + 1;
  }
  host[host_len] = '\0';
  if (host_len < 1 || host_len > 255) return false;
  size_t digits = strlen(digits_at);
  // `strspn` rules out signs, spaces and trailing text that `strtol` would accept. Five digits
  // give at most 99999, which cannot overflow, and the range check then rejects values such as
  // 70000.
  if (digits < 1 || digits > 5 || strspn(digits_at, "0123456789") != digits) return false;
  long value = strtol(digits_at, nullptr, 10);
  if (value < 1 || value > 65535) return false;
  memcpy(port, digits_at, digits + 1);
  return true;
}

// The first IPv4 or IPv6 address of a lookup's answer (then freed).
bool take_first(addrinfo* res, qm_peer_address* out) {
  bool ok = false;
  for (addrinfo* r = res; r; r = r->ai_next) {
    // Entries of other families or too large for the record are skipped, not treated as failure;
    // false means that no entry fitted.
    if ((r->ai_family == AF_INET || r->ai_family == AF_INET6) &&
        r->ai_addrlen <= sizeof out->addr) {
      memcpy(out->addr, r->ai_addr, r->ai_addrlen);
      out->addr_len = uint32_t(r->ai_addrlen);
      ok = true;
      break;
    }
  }
  freeaddrinfo(res);
  return ok;
}

addrinfo stream_hints() {
  addrinfo hints{};
  // Naming one socket type keeps the resolver from repeating each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  return hints;
}

}  // namespace

bool qm_peer_address_parse(const char* text, qm_peer_address* out) {
  return qm_peer_address_resolve(text, out, nullptr, 0);
}

bool qm_peer_address_resolve(const char* text, qm_peer_address* out, const volatile uint8_t* stop,
                             uint32_t timeout_ms) {
  if (!text || !out) return false;
  // Cleared before any check of the text, so a failed call leaves an empty record, which the
  // classifiers treat as local and not public.
  memset(out, 0, sizeof *out);
  char host[301], port[6];
  if (!split_host_port(text, host, port)) return false;
  addrinfo hints = stream_hints();
  addrinfo* res = nullptr;
  if (qm_name_lookup(host, port, &hints, &res, stop, timeout_ms) != 0) return false;
  return take_first(res, out);
}

// Not the exact opposite of `qm_peer_address_is_public`: 2001:db8::/32, for instance, is neither
// local nor public. Code that must admit only public addresses has to ask the other function.
bool qm_peer_address_is_local(const qm_peer_address* a) {
  int family;
  const unsigned char* b;
  if (!raw(a, &family, &b)) return true;
  return family == AF_INET ? v4_local(b) : v6_local(b);
}

bool qm_peer_address_is_public(const qm_peer_address* a) {
  int family;
  const unsigned char* b;
  if (!raw(a, &family, &b)) return false;
  if (family == AF_INET) return !v4_local(b);
  if (v6_local(b)) return false;
  // Local mapped addresses were rejected just above, so what is left embeds a public IPv4 address.
  // This must come before the first-byte test, which would refuse the leading zero.
  if (v6_mapped(b)) return true;
  // Only 2000::/3 can pass; the tests below cut special ranges out of it.
  if (b[0] < 0x20 || b[0] > 0x3f) return false;
  if (b[0] == 0x3f && b[1] > 0xef) return false;        // 3ff0::/12
  if (b[0] == 0x20 && b[1] == 0x02) return false;       // 2002::/16
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;     // 2001::/32
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

int qm_tracker_prereq_public(void*, char* conn_primary_ip, char*, int conn_primary_port, int) {
  if (!conn_primary_ip) return 1;
  char text[80];
  // An IPv6 address gets the brackets that `split_host_port` demands.
  const char* fmt = strchr(conn_primary_ip, ':') ? "[%s]:%d" : "%s:%d";
  int n = snprintf(text, sizeof text, fmt, conn_primary_ip, conn_primary_port);
  // A truncated text could parse as a different address or port, so it refuses the connection.
  if (n < 0 || size_t(n) >= sizeof text) return 1;
  qm_peer_address a;
  // A numeric address is parsed without any name lookup.
  return qm_peer_address_parse(text, &a) && qm_peer_address_is_public(&a) ? 0 : 1;
}

int qm_bind_interface(int fd, int family, const char* name) {
  if (!name || !*name) return 0;
  unsigned index = if_nametoindex(name);
  if (index == 0) return 6;
  return qm::platform::bind_socket_to_interface(fd, family, index, name);
}

void qm_curl_bind_interface(CURL* easy, const char* name) {
  if (!easy || !name || !*name) return;
  // libcurl copies the text; a name no interface can have still goes through, so that the
  // transfer fails to bind instead of leaving on the default route.
  char opt[272];
  // At most 3 + 260 characters and the terminator, 264 bytes, so the text fits `opt`.
  snprintf(opt, sizeof opt, "if!%.260s", name);
  curl_easy_setopt(easy, CURLOPT_INTERFACE, opt);
}
