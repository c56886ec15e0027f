// What a libcurl transfer whose URL came from outside (a tracker, a .torrent link, a redirect)
// may reach, and a transfer that a stop byte ends at once.
#pragma once

#include <curl/curl.h>
#include <stdint.h>

enum qm_reach_refusal : uint8_t {
  QM_REACH_OK = 0,
  QM_REACH_LOCAL = 1,     // a local address where this URL may not go (or no local address at all)
  QM_REACH_REDIRECT = 2,  // a local address after the transfer had reached a public one
};

// Filled by the caller, then read after the transfer. A connection to a local (not public)
// address is refused when `public_only` is set, when `local_ok` is not (the URL as named may not
// lead to a local service), or when the transfer already connected to a public address: a
// public server never steers us into the local network by a redirect.
struct qm_curl_reach {
  uint8_t public_only;
  uint8_t local_ok;
  uint8_t reached_public;  // set by the transfer
  uint8_t refused;         // the first refusal, a qm_reach_refusal
};

// Installs the check on every address before a socket is made for it (redirect hops included),
// so that no connection and no request reaches a refused address. `reach` must outlive the
// transfer.
void qm_curl_limit_reach(CURL* easy, qm_curl_reach* reach);

// Runs the transfer until it ends or `stop` (may be null) is set, which ends it within about
// 50 ms whatever name lookup, connect or TLS handshake is pending; a lookup still running is
// left to end on its own. Returns libcurl's result, CURLE_ABORTED_BY_CALLBACK when stopped.
CURLcode qm_curl_perform_stoppable(CURL* easy, const volatile uint8_t* stop);
