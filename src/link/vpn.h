// VPN detection: does a tunnel carry the default route right now?
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int32_t qm_vpn_kind;  // 0 ordinary, 1 loopback, 2 virtual bridge/container, 3 tunnel

struct qm_vpn_result {
  uint8_t present;     // a VPN carries the default route
  uint32_t kind;       // 0 none, 1 tunnel, 2 recognised VPN adapter that is no tunnel
  char interface[32];  // the egress interface judged a VPN; empty when none
};

struct qm_vpn_interface {
  char name[32];
  qm_vpn_kind kind;
  uint8_t up;
  uint8_t vpn_hint;
  uint8_t ignored;
};

// 0 when detection ran (answer in *out), 1 for a null pointer, 2 when the interface list
// cannot be read (*out zeroed).
int32_t qm_vpn_detect(qm_vpn_result* out);
bool qm_vpn_present(void);
const char* qm_vpn_message(void);
// Judges the egress names against the interface rows; 1 for bad arguments (out untouched).
int32_t qm_vpn_classify(const qm_vpn_interface* rows, uint64_t row_count, const char* const* names,
                        uint64_t name_count, qm_vpn_result* out);
qm_vpn_kind qm_vpn_kind_for_name(const char* name);

// Helpers for the builds of other systems.
qm_vpn_kind qm_vpn_kind_for_sysfs(const char* name, uint64_t hardware_type, uint32_t flags);
bool qm_vpn_win_tunnel_is_vpn(uint64_t tunnel_type, bool flag);
bool qm_vpn_win_desc_is_vpn(const char* description, uint64_t if_type, uint64_t tunnel_type);
