// Link observation: one inventory of the computer's network interfaces with their flags,
// labels, addresses and 64-bit byte counters, and a registry that gives each interface a
// generation number that changes whenever the interface changes or comes back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/netif.h"

struct qm_observation_path {
  uint32_t index;       // interface index (0 when the name has none)
  uint64_t generation;  // from the registry; 0 = untracked
  char name[32];        // interface name, NUL-terminated
  char label[80];       // display name in UTF-8, NUL-terminated
  uint8_t physical;     // counts as a physical uplink
  uint8_t up;           // IFF_UP
  uint8_t running;      // IFF_RUNNING
  uint8_t ipv4;         // holds a usable IPv4 address
  uint8_t ipv6;         // holds a usable IPv6 address
  uint64_t rx;          // bytes received (kernel 64-bit counter)
  uint64_t tx;          // bytes sent
};
static_assert(sizeof(qm_observation_path) == 152);

struct qm_observation {
  uint64_t ns;                // CLOCK_MONOTONIC after the counters were read; 0 = clock failed
  uint64_t count;             // paths in use, 0..32
  uint8_t truncated;          // an interface was left out, or got no generation
  uint8_t usb_phone_present;  // a USB device named "iPhone"/"iPad" is attached
  uint32_t counter_quantum;   // always 1024
  uint32_t counter_bits;      // always 32
  qm_observation_path paths[32];
};
static_assert(sizeof(qm_observation) == 4896);

struct qm_observation_registry_entry {
  uint32_t index;
  char name[32];
  uint64_t fingerprint;  // of the interface when its current generation was handed out
  uint64_t generation;
  uint8_t seen;  // listed in the latest observation made with this registry
};
static_assert(sizeof(qm_observation_registry_entry) == 64);

struct qm_observation_registry {
  uint64_t next_generation;  // the last generation handed out
  uint64_t count;            // entries in use, 0..32
  qm_observation_registry_entry entries[32];
};
static_assert(sizeof(qm_observation_registry) == 2064);

// Takes one observation. False for a null pointer (nothing written), an unreadable address
// list, an incomplete interface table or an unreadable clock; the observation then holds what
// was gathered and is to be discarded.
bool qm_observe(qm_observation_registry* registry, qm_observation* out);

// True when `name` is non-empty, 1..64 rows are given and one row for that exact name has a
// router.
bool qm_macos_bridge_is_routed(const char* name, const qm_ipv4_service_row* rows, size_t count);

// Whether a transfer could leave the computer: an interface other than loopback (as the
// platform's interface list tells) is up and running with a usable address (loopback and
// link-local addresses do not count), and `route_status` (qm_route_status_now: 1 a default
// route exists, 2 none, 0 unknown) is not 2.
bool qm_link_usable(const qm_observation* observation, int32_t route_status);

// CLOCK_MONOTONIC in nanoseconds; 0 when the clock cannot be read.
uint64_t qm_now_ns(void);
