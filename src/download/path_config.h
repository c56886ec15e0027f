// Fingerprint of one network interface's configuration at the moment a download path is
// opened, so that a path whose interface changed (down, replaced, other addresses, other link
// layer) is no longer used.
#pragma once

#include <ifaddrs.h>
#include <stdint.h>

struct qm_path_address {
  uint32_t family;  // 4 or 6
  uint32_t scope;   // IPv6 scope id; 0 for IPv4
  uint8_t address[16];
};
static_assert(sizeof(qm_path_address) == 24);

struct qm_path_config {
  char name[32];
  uint32_t index;
  uint32_t flags;      // IFF_UP | IFF_RUNNING in every captured record
  uint32_t link_type;  // hardware type of the link-layer address
  uint64_t link_length;
  uint64_t address_count;
  uint8_t link_address[32];
  qm_path_address addresses[32];
};
static_assert(sizeof(qm_path_config) == 32 + 4 * 3 + 4 /* padding */ + 8 * 2 + 32 + 32 * 24);

// Builds the record of interface `name`/`index` from an interface list; writes `out` only on success.
bool qm_pc_parse(const struct ifaddrs* list, const char* name, uint32_t index, qm_path_config* out);
// Reads the system's interface list and parses it, the index checked before and after.
bool qm_pc_capture(const char* name, uint32_t index, qm_path_config* out);
bool qm_pc_equal(const qm_path_config* a, const qm_path_config* b);
// True when a fresh capture of the same name and index equals `pc`.
bool qm_pc_current(const qm_path_config* pc);
