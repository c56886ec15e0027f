// Waiting on libcurl multi handles with poll on the download's own thread. A wait object owns
// one multi handle, records the sockets and the timer libcurl asks it to watch, and dispatches
// their events back; qm_multi_wait polls up to 16 of them together for at most 20 ms.
//
// Wait objects belong to the thread that made them: each thread keeps its own registry (at most
// 16 live objects, 128 watched sockets), so downloads on different threads never meet.
#pragma once

#include <curl/curl.h>
#include <poll.h>
#include <stdint.h>

struct qm_multi_waiter;

qm_multi_waiter* qm_multi_wait_create(void);
void qm_multi_wait_destroy(qm_multi_waiter* w);
CURLM* qm_multi_wait_handle(qm_multi_waiter* w);
// Runs libcurl's time-out action when its timer is due. 1 ok, 0 failure.
int qm_multi_wait_service(qm_multi_waiter* w);
// Waits at most min(timeout_ms, 20) ms on the sockets of `count` (0..16) objects and
// dispatches what arrived, then any due timers. 1 ok, 0 failure.
int qm_multi_wait(qm_multi_waiter* const* waiters, uint64_t count, uint64_t timeout_ms);

namespace qm::dl {
// Test view of the calling thread's registry.
uint64_t multi_wait_socket_count();
bool multi_wait_failed(const qm_multi_waiter* w);

// Test seams of the calling thread: the poll call and libcurl's socket action that the waits
// make (null restores the real ones), and libcurl's socket and timer callbacks called as the
// library calls them (0 ok, -1 failure).
using multi_wait_poll_fn = int (*)(pollfd* fds, nfds_t count, int timeout_ms);
using multi_wait_action_fn = CURLMcode (*)(CURLM* multi, curl_socket_t s, int bits, int* running);
void multi_wait_set_calls(multi_wait_poll_fn poll, multi_wait_action_fn action);
int multi_wait_socket_event(qm_multi_waiter* w, curl_socket_t s, int action);
int multi_wait_timer_event(qm_multi_waiter* w, long timeout_ms);
}  // namespace qm::dl
