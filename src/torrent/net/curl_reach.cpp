/*
 * Confines a libcurl transfer to permitted addresses and runs it so that a stop byte can end it.
 * The caller's `qm_curl_reach` carries the policy in and the outcome back: libcurl hands it to the
 * socket callback, which updates it at each socket request. The limit must therefore be installed
 * on the handle before the transfer is performed.
 */
#include "torrent/net/curl_reach.h"

#include <sys/socket.h>

#include <cstring>

#include "platform/raii.h"
#include "torrent/net/peer_address.h"

namespace {

curl_socket_t reach_socket(void* data, curlsocktype purpose, curl_sockaddr* a) {
  auto* r = static_cast<qm_curl_reach*>(data);
  // The length check also bounds the copy below into the 128-byte `addr`. This exit leaves
  // `refused` unchanged.
  if (purpose != CURLSOCKTYPE_IPCXN || !a || a->addrlen > sizeof(qm_peer_address::addr))
    return CURL_SOCKET_BAD;
  qm_peer_address p{};
  memcpy(p.addr, &a->addr, a->addrlen);
  p.addr_len = a->addrlen;
  if (qm_peer_address_is_public(&p)) {
    r->reached_public = 1;
  } else if (r->public_only || !r->local_ok || r->reached_public) {
    // Only the first refusal is kept. For example, with `local_ok` 1 and `public_only` 0, a local
    // address passes until a public one sets `reached_public`; the next local one gives
    // QM_REACH_REDIRECT.
    if (r->refused == QM_REACH_OK)
      r->refused = r->reached_public && !r->public_only ? QM_REACH_REDIRECT : QM_REACH_LOCAL;
    return CURL_SOCKET_BAD;
  }
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

bool stopped(const volatile uint8_t* stop) {
  return stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace

void qm_curl_limit_reach(CURL* easy, qm_curl_reach* reach) {
  if (!easy || !reach) return;
  // A second check, on the address actually connected to; it also covers a reused connection, for
  // which no socket is opened.
  if (reach->public_only) curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, qm_tracker_prereq_public);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, reach_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, reach);
}

CURLcode qm_curl_perform_stoppable(CURL* easy, const volatile uint8_t* stop) {
  if (!easy) return CURLE_BAD_FUNCTION_ARGUMENT;
  // Removing the handle while its lookup runs would otherwise wait for the resolver's thread.
  qm::curl_quick_exit(easy);
  qm::curl_multi_ptr multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  // Stands if the loop ends through `stop`, even before the first step; the other exits overwrite
  // it.
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  for (bool done = false; !done && !stopped(stop);) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        rc = m->data.result;
        done = true;
      }
    }
    if (done) break;
    // Nothing is running and no result was delivered, so further waiting could not finish.
    if (running == 0) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    // The stop byte cannot wake the wait: it is looked at every 50 ms.
    if (curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return rc;
}
