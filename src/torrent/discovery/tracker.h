// One announce to one HTTP(S) or UDP tracker: the peers it returned and the re-announce
// interval. Blocks until done, failed, timed out or stopped.
#pragma once

#include <stdint.h>

#include "torrent/net/peer_address.h"

enum qm_announce_event : uint32_t {
  QM_ANNOUNCE_NONE = 0,  // periodic announce
  QM_ANNOUNCE_STARTED = 1,
  QM_ANNOUNCE_COMPLETED = 2,
  QM_ANNOUNCE_STOPPED = 3,
};

struct qm_announce {
  unsigned char info_hash[20];  // v1 info hash, or the first 20 bytes of the v2 hash
  unsigned char peer_id[20];
  uint16_t port;                // listening port announced to the tracker
  uint64_t uploaded;
  uint64_t downloaded;
  uint64_t left;
  uint32_t event;               // a qm_announce_event
  uint32_t numwant;
  uint32_t key;
  const char* interface;        // interface to leave through; null or empty for any
  uint32_t timeout_ms;          // budget of the whole announce; 0 selects the default
  uint8_t public_only;          // 1: contact only public tracker addresses
  const char* ca_file;          // CA bundle for HTTPS trackers; null or empty: the system's
};

enum qm_tracker_result : int {
  QM_TRACKER_OK = 0,
  QM_TRACKER_BAD_ARGUMENT = 1,  // bad argument or unusable URL
  QM_TRACKER_NETWORK = 2,       // resolution, socket, connection, transfer, time-out, reply over 1 MiB
  QM_TRACKER_MALFORMED = 3,
  QM_TRACKER_REFUSED = 4,       // HTTP status other than 200, "failure reason", UDP error action
  QM_TRACKER_STOPPED = 5,
  // Passed over, nothing sent (not under public_only, which reports these as 2): the tracker's
  // address is local and its URL is not a plain announce path (see qm_tracker_announce) ...
  QM_TRACKER_LOCAL_REFUSED = 6,
  // ... or it redirected from a public address to a local one.
  QM_TRACKER_REDIRECT_REFUSED = 7,
};

// Default budgets when timeout_ms is 0.
inline constexpr uint32_t qm_tracker_http_default_ms = 15000;
inline constexpr uint32_t qm_tracker_udp_default_ms = 16000;
inline constexpr uint32_t qm_tracker_max_reply = 1048576;

// Announces `req` to `url` ("http://", "https://" or "udp://", any case). The count is set to 0
// and the interval to 1,800 before anything else; null outputs, request or URL return 1.
// `stop`, when given, is read (never written); a non-zero byte ends the call with 5 at once,
// whatever lookup, connect or handshake is pending.
// An HTTP(S) tracker on a local address (loopback, private, link-local, whatever its name
// resolves to) is contacted only when its URL's path ends in "/announce" with no query and no
// user name of its own, as LAN trackers are named; no redirect leads from a public address to
// a local one. A UDP tracker sends nothing of its URL's path, and is contacted wherever it is.
int qm_tracker_announce(const char* url, const qm_announce* req, qm_peer_address* peers,
                        uint64_t capacity, uint64_t* count, int32_t* interval_s,
                        const volatile uint8_t* stop);

// Reads a bencoded HTTP tracker reply: 0 success, 3 malformed, 4 "failure reason".
int qm_tracker_parse_http(const void* reply, uint64_t length, qm_peer_address* peers,
                          uint64_t capacity, uint64_t* count, int32_t* interval_s);
