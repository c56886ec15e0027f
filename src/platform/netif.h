// What the link observation asks of the operating system, one operation per source, behind a
// table of function pointers so that tests can install a fake. The Linux table reads getifaddrs
// (AF_PACKET entries), sysfs, /proc/net/route, the USB device tree and one rtnetlink dump.
#pragma once

#include <ifaddrs.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

// Interface classes as the system's interface list reports them.
enum qm_netif_type : int32_t {
  QM_NETIF_NONE = 0,  // listed without a type
  QM_NETIF_ETHERNET = 1,
  QM_NETIF_WIFI = 2,
  QM_NETIF_BRIDGE = 3,
  QM_NETIF_BOND = 4,
  QM_NETIF_TUNNEL = 5,
  QM_NETIF_OTHER = 6,
  QM_NETIF_LOOPBACK = 7,  // the machine's own loopback interface
};

// One interface of the system's interface list.
struct qm_netif_info {
  int32_t type;       // qm_netif_type
  char display[256];  // display name in UTF-8, NUL-terminated; empty = none
};

// IPv4 state of one network service: the interface it runs on and its router, if any.
struct qm_ipv4_service_row {
  char name[32];    // interface name, NUL-terminated
  char router[64];  // router address as text; empty when the service has none
};
static_assert(sizeof(qm_ipv4_service_row) == 96);

typedef void (*qm_netif_product_fn)(void* ctx, const char* product);

struct qm_netif_platform {
  // The interface address list (getifaddrs/freeifaddrs): 0 on success, -1 on failure.
  int (*get_ifaddrs)(struct ifaddrs** out);
  void (*free_ifaddrs)(struct ifaddrs* list);
  // Index of an interface name, 0 when unknown.
  unsigned (*name_to_index)(const char* name);
  // Whether the system's interface list can be read at all.
  bool (*interface_list_present)(void);
  // Type and display name of one interface; false when the list does not hold it.
  bool (*interface_describe)(const char* name, struct qm_netif_info* out);
  // IPv4 service rows, at most `cap`; returns how many were written (0 when unavailable).
  size_t (*ipv4_services)(struct qm_ipv4_service_row* rows, size_t cap);
  // Calls `fn` with the product name of every attached USB device that has one; false when
  // the device list cannot be read.
  bool (*usb_products)(qm_netif_product_fn fn, void* ctx);
  // The kernel's interface table with 64-bit counters, in the manner of sysctl: with `buf`
  // null, stores the size the table needs in *len; otherwise fills at most *len bytes and
  // stores the size written. 0 on success, else an errno value (ENOMEM: it no longer fits).
  int (*interface_table)(void* buf, size_t* len);
  // CLOCK_MONOTONIC; 0 on success, -1 when the clock cannot be read.
  int (*monotonic)(struct timespec* out);
};

// The table in force (the Linux one unless a test installed another).
const qm_netif_platform* qm_platform_netif(void);
// Installs `p` (kept by pointer, must outlive its use); null restores the Linux table.
void qm_platform_set_netif(const qm_netif_platform* p);
// The Linux table, for fakes that replace only some operations.
const qm_netif_platform* qm_platform_netif_linux(void);
