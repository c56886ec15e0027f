// Socket addresses of peers, DHT nodes and trackers; local/public classification; pinning a
// socket or a libcurl transfer to one named network interface.
#pragma once

#include <curl/curl.h>
#include <stdint.h>

struct qm_peer_address {
  unsigned char addr[128];  // a sockaddr_in or sockaddr_in6; zeroed record = no address
  uint32_t addr_len;
};
static_assert(sizeof(qm_peer_address) == 132);

// Parses "host:port" or "[host]:port" (resolving host names; may block). Zeroes `out` first.
bool qm_peer_address_parse(const char* text, qm_peer_address* out);
// The same, but false as soon as `stop` (may be null) is set or `timeout_ms` (0: none) passed:
// a host name's lookup is then left to end on its own (name_lookup.h).
bool qm_peer_address_resolve(const char* text, qm_peer_address* out, const volatile uint8_t* stop,
                             uint32_t timeout_ms);
// True for addresses that are not globally reachable, and for any other family.
bool qm_peer_address_is_local(const qm_peer_address* a);
// True for globally routable addresses.
bool qm_peer_address_is_public(const qm_peer_address* a);
// libcurl CURLOPT_PREREQFUNCTION: 0 lets the connection proceed only to a public address.
int qm_tracker_prereq_public(void* clientp, char* conn_primary_ip, char* conn_local_ip,
                             int conn_primary_port, int conn_local_port);
// Pins `fd` to interface `name`: 0 on success or for a null/empty name, 6 for an unknown
// interface (the socket is not touched), else the error number of the socket option.
int qm_bind_interface(int fd, int family, const char* name);
// Makes libcurl bind the transfer to interface `name` ("if!name"); null/empty leaves it alone.
void qm_curl_bind_interface(CURL* easy, const char* name);
