// Waiting on libcurl multi handles with poll on the download's own thread. A wait object owns
// one multi handle, records the sockets and the timer libcurl asks it to watch, and dispatches
// their events back; qm_multi_wait polls up to 16 of them together for at most 20 ms.
//
// Wait objects belong to the thread that made them: each thread keeps its own registry (at most
// 16 live objects, 128 watched sockets), so downloads on different threads never meet.
#pragma once

#include <curl/curl.h>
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
}  // namespace qm::dl
