/*
 * Works out which interfaces outgoing traffic would use and judges whether one of them is a VPN.
 * qm_vpn_detect() takes the address list, has egress_iface() name the IPv4 and IPv6 egress, builds
 * one row per interface with a kind drawn from its name and flags, and leaves the verdict to
 * qm_vpn_classify(), which works on its arguments alone. qm_vpn_kind_for_sysfs() builds on the
 * same name table, while the two qm_vpn_win helpers judge values supplied by the caller. No state
 * is kept between calls.
 */
#include "link/vpn.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <initializer_list>

#include "platform/netif.h"
#include "platform/raii.h"

namespace {

// Sizes the row array in qm_vpn_detect() and is also the limit qm_vpn_classify() accepts, so a
// full array still passes its check.
constexpr size_t kMaxRows = 64;
constexpr size_t kEgressLen = 17;

bool starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool any_prefix(const char* s, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes)
    if (starts_with(s, p)) return true;
  return false;
}

bool contains_any(const char* s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (strstr(s, w)) return true;
  return false;
}

bool transition_tunnel(uint64_t t) { return t == 11 || t == 13 || t == 14 || t == 15; }

void copy_name(char* dst, size_t cap, const char* src) {
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Name of the interface that holds the local address the system picks towards `address`.
// Connecting a UDP socket sends nothing; it only makes the kernel choose route and source.
bool egress_iface(const struct ifaddrs* list, int family, const char* address, char out[kEgressLen]) {
  // Owns the socket, so the early returns below need no close().
  qm::unique_fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_storage dst{};
  socklen_t dst_len = 0;
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&dst);
    s->sin_family = AF_INET;
    s->sin_port = htons(53);
    if (inet_pton(AF_INET, address, &s->sin_addr) != 1) return false;
    dst_len = sizeof(sockaddr_in);
  } else if (family == AF_INET6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&dst);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(53);
    if (inet_pton(AF_INET6, address, &s->sin6_addr) != 1) return false;
    dst_len = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), dst_len) != 0) return false;
  alignas(sockaddr_storage) unsigned char local[128] = {};
  socklen_t local_len = sizeof local;
  if (!list || getsockname(fd.get(), reinterpret_cast<sockaddr*>(local), &local_len) != 0)
    return false;
  const int lfam = reinterpret_cast<sockaddr*>(local)->sa_family;
  // The list has an entry per address, and some entries carry no address at all. The first
  // interface holding the chosen source address wins; `out` is written only then.
  for (const struct ifaddrs* e = list; e; e = e->ifa_next) {
    if (!e->ifa_name || !e->ifa_addr || e->ifa_addr->sa_family != lfam) continue;
    bool same = false;
    if (lfam == AF_INET)
      same = memcmp(&reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr,
                    &reinterpret_cast<const sockaddr_in*>(local)->sin_addr, 4) == 0;
    else if (lfam == AF_INET6)
      same = memcmp(&reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr,
                    &reinterpret_cast<const sockaddr_in6*>(local)->sin6_addr, 16) == 0;
    if (!same) continue;
    copy_name(out, kEgressLen, e->ifa_name);
    return true;
  }
  return false;
}

}  // namespace

// Loopback names are compared whole, the rest by case-sensitive prefix: "br-5f" gives 2, "br0"
// gives 0, "wg0" gives 3. A null or empty name gives 0, the same answer as an ordinary interface.
qm_vpn_kind qm_vpn_kind_for_name(const char* name) {
  if (!name || !name[0]) return 0;
  if (strcmp(name, "lo") == 0 || strcmp(name, "lo0") == 0) return 1;
  if (any_prefix(name, {"docker", "br-"})) return 2;
  if (strcmp(name, "bridge") == 0 ||
      any_prefix(name, {"bridge", "veth", "virbr", "vboxnet", "vmnet", "vnic", "cni", "flannel",
                        "kube"}))
    return 2;
  if (any_prefix(name, {"utun", "tun", "tap", "wg", "ipsec", "vti", "gpd", "nordlynx", "proton",
                        "tailscale", "zt", "wintun"}))
    return 3;
  return 0;
}

// A kind found by name wins; type and flags are consulted only when the name says nothing. With
// type 65534, flags 0x1 give 3, but 0x10001 gives 0 because the 0x10000 bit vetoes it.
qm_vpn_kind qm_vpn_kind_for_sysfs(const char* name, uint64_t hardware_type, uint32_t flags) {
  qm_vpn_kind k = qm_vpn_kind_for_name(name);
  if (k != 0) return k;
  if (hardware_type == 65534 && !(flags & 0x10000) && (flags & 0x101)) return 3;
  return 0;
}

bool qm_vpn_win_tunnel_is_vpn(uint64_t tunnel_type, bool flag) {
  return flag && !transition_tunnel(tunnel_type);
}

// A product word decides first, whatever the interface type, except for type 131 with a transition
// tunnel type. Without such a word, only type 23 can still qualify, through a protocol name.
bool qm_vpn_win_desc_is_vpn(const char* description, uint64_t if_type, uint64_t tunnel_type) {
  if (!description) return false;
  if (contains_any(description, {"WireGuard", "wintun", "Wintun", "OpenVPN", "TAP-Windows", "TAP-",
                                 "Cisco AnyConnect", "AnyConnect", "GlobalProtect", "NordLynx",
                                 "Nord", "ExpressVPN", "VPN"}))
    return !(if_type == 131 && transition_tunnel(tunnel_type));
  if (if_type == 23) {
    // Tested before the protocol names, so a description holding both "PPPoE" and "L2TP" is
    // refused.
    if (contains_any(description, {"PPPOE", "PPPoE"})) return false;
    return contains_any(description, {"L2TP", "PPTP", "IKEv2", "SSTP"});
  }
  return false;
}

int32_t qm_vpn_classify(const qm_vpn_interface* rows, uint64_t row_count, const char* const* names,
                        uint64_t name_count, qm_vpn_result* out) {
  if (row_count > kMaxRows || !out || name_count > 2 || (!rows && row_count != 0) ||
      (!names && name_count != 0))
    return 1;
  memset(out, 0, sizeof *out);
  if (row_count == 0 || name_count == 0) return 0;
  // Row order decides, not name order: the first live row that is both an egress and a VPN is
  // reported. With en0 (kind 0) and utun3 (kind 3) both up and both named, the result is utun3
  // with kind 1.
  for (uint64_t i = 0; i < row_count; ++i) {
    const qm_vpn_interface& r = rows[i];
    if (r.ignored || r.up != 1) continue;
    for (uint64_t j = 0; j < name_count; ++j) {
      if (!names[j] || strncmp(r.name, names[j], sizeof r.name) != 0) continue;
      if (r.kind == 3 || r.vpn_hint) {
        out->present = 1;
        // A tunnel kind outranks the hint, so 2 means that the hint alone made the match.
        out->kind = r.kind == 3 ? 1 : 2;
        copy_name(out->interface, sizeof out->interface, r.name);
        return 0;
      }
      break;
    }
  }
  return 0;
}

int32_t qm_vpn_detect(qm_vpn_result* out) {
  if (!out) return 1;
  memset(out, 0, sizeof *out);
  const qm_netif_platform* plat = qm_platform_netif();
  struct ifaddrs* list = nullptr;
  if (plat->get_ifaddrs(&list) != 0) return 2;

  char egress[2][kEgressLen] = {};
  const char* names[2] = {};
  uint64_t name_count = 0;
  char v6[kEgressLen] = {};
  // IPv4 and IPv6 may leave by different interfaces, and a tunnel may carry just one of them, so
  // both are asked. The same name is stored once. With no egress at all, name_count stays 0 and
  // the verdict is "no VPN".
  if (egress_iface(list, AF_INET, "1.1.1.1", egress[0])) {
    names[name_count++] = egress[0];
    if (egress_iface(list, AF_INET6, "2606:4700:4700::1111", v6) && strcmp(v6, egress[0]) != 0) {
      memcpy(egress[1], v6, sizeof v6);
      names[name_count++] = egress[1];
    }
  } else if (egress_iface(list, AF_INET6, "2606:4700:4700::1111", egress[0])) {
    names[name_count++] = egress[0];
  }

  qm_vpn_interface rows[kMaxRows];
  uint64_t row_count = 0;
  for (const struct ifaddrs* e = list; e && row_count < kMaxRows; e = e->ifa_next) {
    if (!e->ifa_name) continue;
    bool dup = false;
    // An interface recurs once per address; its first entry makes the row. Comparing 31 characters
    // matches what copy_name() keeps.
    for (uint64_t i = 0; i < row_count && !dup; ++i)
      dup = strncmp(rows[i].name, e->ifa_name, sizeof rows[i].name - 1) == 0;
    if (dup) continue;
    qm_vpn_interface& r = rows[row_count++];
    memset(&r, 0, sizeof r);
    copy_name(r.name, sizeof r.name, e->ifa_name);
    r.kind = qm_vpn_kind_for_name(r.name);
    // An unrecognised point-to-point interface counts as a tunnel, unless it is a ppp link.
    if (r.kind == 0 && (e->ifa_flags & IFF_POINTOPOINT) && !starts_with(r.name, "ppp")) r.kind = 3;
    r.up = (e->ifa_flags & IFF_UP) ? 1 : 0;
  }
  // Rows and egress names are copies, so the list can go before the verdict. Any return added
  // above this line must free it too.
  plat->free_ifaddrs(list);
  return qm_vpn_classify(rows, row_count, names, name_count, out);
}

// A failed detection also answers false, so false does not prove that no VPN is there.
bool qm_vpn_present(void) {
  qm_vpn_result r;
  return qm_vpn_detect(&r) == 0 && r.present == 1;
}

const char* qm_vpn_message(void) {
  return "VPN detected. Quaymarten multi-link transfers are not compatible with VPNs. Turn the "
         "VPN off for full speed.";
}
