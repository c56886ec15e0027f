// Name lookups that a caller can give up on: the resolver cannot be interrupted, so each
// lookup runs in a thread of its own that the caller never waits for; an answer that comes
// after the caller gave up is dropped by that thread.
#pragma once

#include <netdb.h>
#include <stdint.h>

// getaddrinfo(host, port, hints) that returns as soon as `stop` (may be null) is set or
// `timeout_ms` (0: none) has passed, with EAI_AGAIN then. An address literal is converted at
// once; without a stop or a time-out the lookup is made on the caller's thread. On 0 the
// caller frees `*res` with freeaddrinfo. At most a few dozen lookups may be left running at
// once in the process; past that the call fails with EAI_AGAIN at once.
int qm_name_lookup(const char* host, const char* port, const addrinfo* hints, addrinfo** res,
                   const volatile uint8_t* stop, uint32_t timeout_ms);
