// UDP tracker announces (BEP 15): a connect exchange, then an announce exchange, each sent up
// to three times. The whole announce runs against one monotonic deadline, so a slow tracker
// costs at most the caller's budget however the two exchanges share it.
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/raii.h"
#include "torrent/discovery/tracker_detail.h"
#include "torrent/net/name_lookup.h"

namespace qm::tracker_detail {
namespace {

constexpr uint64_t kProtocolId = 0x41727101980ull;
constexpr uint32_t kActionConnect = 0, kActionAnnounce = 1, kActionError = 3;
constexpr int64_t kPollSliceMs = 200;

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void put32(unsigned char* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}
void put64(unsigned char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}
uint32_t get32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool fresh_id(uint32_t* id) { return RAND_bytes(reinterpret_cast<unsigned char*>(id), 4) == 1; }

// Host and port of "udp://host:port[/...]" or "udp://[v6]:port[/...]".
bool split_url(const char* url, char* host, size_t host_cap, char* port, size_t port_cap) {
  const char* p = url + 6;
  const char* h;
  size_t hlen;
  if (*p == '[') {
    const char* close = strchr(p, ']');
    if (!close || close[1] != ':') return false;
    h = p + 1;
    hlen = size_t(close - h);
    p = close + 2;
  } else {
    const char* colon = strchr(p, ':');
    if (!colon) return false;
    h = p;
    hlen = size_t(colon - p);
    p = colon + 1;
  }
  if (hlen < 1 || hlen > 255 || hlen >= host_cap) return false;
  size_t digits = strspn(p, "0123456789");
  if (digits < 1 || digits > 5 || digits >= port_cap) return false;
  if (p[digits] != '\0' && p[digits] != '/' && p[digits] != '?') return false;
  unsigned value = 0;
  for (size_t i = 0; i < digits; ++i) value = value * 10 + unsigned(p[i] - '0');
  if (value < 1 || value > 65535) return false;
  memcpy(host, h, hlen);
  host[hlen] = '\0';
  memcpy(port, p, digits);
  port[digits] = '\0';
  return true;
}

// Opens, pins and connects a datagram socket to the first usable resolved address. The name
// lookup ends with the announce (its time, or a stop), whether or not the resolver answered.
int open_socket(const char* host, const char* port, const qm_announce& req, uint32_t budget_ms,
                const volatile uint8_t* stop, unique_fd* out, int* family) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (qm_name_lookup(host, port, &hints, &res, stop, budget_ms) != 0)
    return stopped(stop) ? QM_TRACKER_STOPPED : QM_TRACKER_NETWORK;
  int rc = QM_TRACKER_NETWORK;
  for (addrinfo* r = res; r; r = r->ai_next) {
    if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
    if (r->ai_addrlen > sizeof(qm_peer_address::addr)) continue;
    if (req.public_only) {
      qm_peer_address a{};
      memcpy(a.addr, r->ai_addr, r->ai_addrlen);
      a.addr_len = uint32_t(r->ai_addrlen);
      if (!qm_peer_address_is_public(&a)) continue;
    }
    unique_fd fd(socket(r->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) continue;
    if (qm_bind_interface(fd.get(), r->ai_family, req.interface) != 0) continue;
    if (connect(fd.get(), r->ai_addr, r->ai_addrlen) != 0) continue;
    *out = std::move(fd);
    *family = r->ai_family;
    rc = QM_TRACKER_OK;
    break;
  }
  freeaddrinfo(res);
  return rc;
}

struct exchange_clock {
  int64_t deadline_ms;  // end of the whole announce
  int64_t first_wait_ms;  // wait after the first send; doubled after each resend
};

// Sends `request` (up to three times) and waits for the reply carrying `txid` with action
// `expect`. Returns 0 with the reply in `reply`/`reply_len`, or a result code.
int exchange(int fd, const unsigned char* request, size_t request_len, uint32_t txid,
             uint32_t expect, const exchange_clock& clock, const volatile uint8_t* stop,
             unsigned char* reply, size_t* reply_len) {
  int64_t wait = clock.first_wait_ms;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (stopped(stop)) return QM_TRACKER_STOPPED;
    int64_t now = now_ms();
    if (now >= clock.deadline_ms) break;
    ssize_t sent = send(fd, request, request_len, MSG_NOSIGNAL);
    // A refused earlier datagram may surface here as an error; the next send will tell.
    if (sent < 0 && errno == ECONNREFUSED) sent = send(fd, request, request_len, MSG_NOSIGNAL);
    if (sent != ssize_t(request_len)) return QM_TRACKER_NETWORK;
    int64_t until = std::min(now + wait, clock.deadline_ms);
    for (;;) {
      if (stopped(stop)) return QM_TRACKER_STOPPED;
      now = now_ms();
      if (now >= until) break;
      pollfd p{fd, POLLIN, 0};
      int n = poll(&p, 1, int(std::min(until - now, kPollSliceMs)));
      if (n <= 0) continue;
      for (;;) {
        ssize_t got = recv(fd, reply, 1500, MSG_DONTWAIT);
        if (got < 0) {
          // ICMP errors (port unreachable) are reported here; the tracker may still come up,
          // so they count as silence, not as failure.
          if (errno == EINTR || errno == ECONNREFUSED) continue;
          break;
        }
        if (got < 8 || get32(reply + 4) != txid) continue;
        uint32_t action = get32(reply);
        if (action == kActionError) return QM_TRACKER_REFUSED;
        if (action == expect) {
          *reply_len = size_t(got);
          return QM_TRACKER_OK;
        }
      }
    }
    wait *= 2;
  }
  return QM_TRACKER_NETWORK;
}

}  // namespace

int announce_udp(const char* url, const qm_announce& req, peer_sink& out, int32_t* interval_s,
                 const volatile uint8_t* stop) {
  int64_t start = now_ms();
  char host[256], port[6];
  if (!split_url(url, host, sizeof host, port, sizeof port)) return QM_TRACKER_BAD_ARGUMENT;

  uint32_t budget = req.timeout_ms ? req.timeout_ms : qm_tracker_udp_default_ms;
  unique_fd fd;
  int family = 0;
  int rc = open_socket(host, port, req, budget, stop, &fd, &family);
  if (rc != QM_TRACKER_OK) return rc;

  exchange_clock clock{start + int64_t(budget),
                       req.timeout_ms ? int64_t(req.timeout_ms / 8 + 1) : 2000};
  unsigned char reply[1500];
  size_t reply_len = 0;

  uint32_t txid;
  if (!fresh_id(&txid)) return QM_TRACKER_NETWORK;
  unsigned char conn_req[16];
  put64(conn_req, kProtocolId);
  put32(conn_req + 8, kActionConnect);
  memcpy(conn_req + 12, &txid, 4);  // echoed back as sent: byte order does not matter
  uint32_t wire_txid = get32(conn_req + 12);
  rc = exchange(fd.get(), conn_req, sizeof conn_req, wire_txid, kActionConnect, clock, stop,
                reply, &reply_len);
  if (rc != QM_TRACKER_OK) return rc;
  if (reply_len < 16) return QM_TRACKER_MALFORMED;

  unsigned char ann[98] = {};
  memcpy(ann, reply + 8, 8);  // connection id
  put32(ann + 8, kActionAnnounce);
  if (!fresh_id(&txid)) return QM_TRACKER_NETWORK;
  memcpy(ann + 12, &txid, 4);
  wire_txid = get32(ann + 12);
  memcpy(ann + 16, req.info_hash, 20);
  memcpy(ann + 36, req.peer_id, 20);
  put64(ann + 56, req.downloaded);
  put64(ann + 64, req.left);
  put64(ann + 72, req.uploaded);
  // The wire numbers completed 1 and started 2, unlike qm_announce_event.
  uint32_t event = req.event == QM_ANNOUNCE_STARTED     ? 2
                   : req.event == QM_ANNOUNCE_COMPLETED ? 1
                   : req.event == QM_ANNOUNCE_STOPPED   ? 3
                                                        : 0;
  put32(ann + 80, event);
  put32(ann + 84, 0);
  put32(ann + 88, req.key);
  put32(ann + 92, req.numwant);
  ann[96] = static_cast<unsigned char>(req.port >> 8);
  ann[97] = static_cast<unsigned char>(req.port);
  rc = exchange(fd.get(), ann, sizeof ann, wire_txid, kActionAnnounce, clock, stop, reply,
                &reply_len);
  if (rc != QM_TRACKER_OK) return rc;
  if (reply_len < 20) return QM_TRACKER_MALFORMED;

  uint32_t interval = get32(reply + 8);
  *interval_s = int32_t(interval == 0 ? 1800 : std::min<uint32_t>(interval, 86400));
  size_t entry = family == AF_INET ? 6 : 18, addr_size = entry - 2;
  for (size_t off = 20; off + entry <= reply_len && !out.full(); off += entry)
    out.add(reply + off, addr_size, reply + off + addr_size);
  return QM_TRACKER_OK;
}

}  // namespace qm::tracker_detail
