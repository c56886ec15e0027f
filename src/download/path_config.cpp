/*
 * Turns the system's interface list into a record of one interface that can be compared later.
 * qm_pc_capture fetches the list and lets qm_pc_parse filter, normalise and sort its entries, so
 * that two captures of an unchanged interface agree whatever order the system lists them in.
 * qm_pc_current captures again under the recorded name and index and compares with qm_pc_equal.
 * Doubtful input gives false rather than a partial record, so a capture that fails counts as a
 * changed interface.
 */
#include "download/path_config.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t max_entries = 4096;
constexpr unsigned up_running = IFF_UP | IFF_RUNNING;  // 65

// Accepts 1 to 31 characters, so the name and its terminator fit the 32-byte field. At most 32
// bytes are read, which makes the test usable on a record's name field even if it has no
// terminator.
bool name_ok(const char* name) {
  if (!name) return false;
  size_t n = 0;
  for (; n < 32 && name[n]; ++n) {
    unsigned char c = static_cast<unsigned char>(name[n]);
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return n >= 1 && n <= 31;
}

// Three-way order by family, scope, then address bytes. Zero means the same address, which the
// duplicate test and qm_pc_equal rely on. All 16 bytes are compared, so the unused 12 of an IPv4
// address must be zero.
int order(const qm_path_address& a, const qm_path_address& b) {
  if (a.family != b.family) return a.family < b.family ? -1 : 1;
  if (a.scope != b.scope) return a.scope < b.scope ? -1 : 1;
  int c = memcmp(a.address, b.address, sizeof a.address);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Length of a socket address: Linux carries no length byte, so it follows from the family.
size_t sockaddr_length(const sockaddr* sa) {
  switch (sa->sa_family) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    case AF_PACKET: return sizeof(sockaddr_ll);
    default: return sizeof(sockaddr);
  }
}

}  // namespace

bool qm_pc_parse(const struct ifaddrs* list, const char* name, uint32_t index, qm_path_config* out) {
  if (index == 0 || !list || !out || !name_ok(name)) return false;
  // Zeroed first, so the copied name is terminated and unused address bytes are zero.
  qm_path_config pc{};
  memcpy(pc.name, name, strlen(name));
  pc.index = index;
  bool have_link = false;
  size_t seen = 0;
  for (const ifaddrs* e = list; e; e = e->ifa_next) {
    // Bounds the walk, so even a list that loops back on itself ends, at entry 4097.
    if (++seen > max_entries) return false;
    // Applies to entries of other interfaces too: one unacceptable name anywhere in the list fails
    // the parse.
    if (!name_ok(e->ifa_name)) return false;
    if (strcmp(e->ifa_name, name) != 0) continue;
    if ((e->ifa_flags & up_running) != up_running || !e->ifa_addr) return false;
    // Only these two bits are recorded, so a change in other interface flags does not make records
    // differ.
    pc.flags = up_running;
    qm_path_address cand{};
    const sockaddr* sa = e->ifa_addr;
    switch (sa->sa_family) {
      case AF_INET: {
        sockaddr_in sin;
        memcpy(&sin, sa, sizeof sin);
        cand.family = 4;
        memcpy(cand.address, &sin.sin_addr, 4);
        break;
      }
      case AF_INET6: {
        sockaddr_in6 sin6;
        memcpy(&sin6, sa, sizeof sin6);
        cand.family = 6;
        cand.scope = sin6.sin6_scope_id;
        memcpy(cand.address, &sin6.sin6_addr, 16);
        // Matches fe80::/10, the IPv6 link-local range.
        if (cand.address[0] == 0xfe && (cand.address[1] & 0xc0) == 0x80) {
          // Some stacks embed the scope in bytes 2 and 3 of a link-local address.
          uint32_t embedded = uint32_t(cand.address[2]) << 8 | cand.address[3];
          if (embedded && cand.scope && embedded != cand.scope) return false;
          // The scope moves into its own field and the bytes are cleared, so both forms of an
          // address compare equal: fe80:3::1 with scope 0 becomes fe80::1 with scope 3.
          if (embedded) cand.scope = embedded;
          cand.address[2] = cand.address[3] = 0;
        }
        break;
      }
      case AF_PACKET: {
        sockaddr_ll sll;
        memcpy(&sll, sa, sizeof sll);
        if (sockaddr_length(sa) < 8 || uint32_t(sll.sll_ifindex) != index || sll.sll_hatype == 0 ||
            sll.sll_halen > sizeof sll.sll_addr)
          return false;
        // Several link-layer entries are accepted only if they agree in type, length and address.
        if (have_link && (pc.link_type != sll.sll_hatype || pc.link_length != sll.sll_halen ||
                          memcmp(pc.link_address, sll.sll_addr, sll.sll_halen) != 0))
          return false;
        have_link = true;
        pc.link_type = sll.sll_hatype;
        pc.link_length = sll.sll_halen;
        memcpy(pc.link_address, sll.sll_addr, sll.sll_halen);
        continue;
      }
      default:
        return false;
    }
    bool dup = false;
    for (uint64_t i = 0; i < pc.address_count && !dup; ++i) dup = order(pc.addresses[i], cand) == 0;
    // Duplicates are dropped before the limit is tested, so a repeat does not fail a record that
    // already holds 32 addresses.
    if (dup) continue;
    if (pc.address_count == 32) return false;
    pc.addresses[pc.address_count++] = cand;
  }
  if (pc.address_count == 0 || !have_link) return false;
  // qm_pc_equal compares addresses position by position, which works only if both records are
  // sorted the same way.
  std::sort(pc.addresses, pc.addresses + pc.address_count,
            [](const qm_path_address& a, const qm_path_address& b) { return order(a, b) < 0; });
  *out = pc;
  return true;
}

bool qm_pc_capture(const char* name, uint32_t index, qm_path_config* out) {
  if (!out || index == 0 || !name_ok(name) || if_nametoindex(name) != index) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  qm_path_config pc;
  bool ok = qm_pc_parse(list, name, index, &pc);
  // Released on both outcomes; the record holds copies and no pointers into the list.
  freeifaddrs(list);
  // An interface removed and re-created between the look-ups gets another index.
  if (!ok || if_nametoindex(name) != index) return false;
  *out = pc;
  return true;
}

bool qm_pc_equal(const qm_path_config* a, const qm_path_config* b) {
  if (!a || !b || !name_ok(a->name) || !name_ok(b->name)) return false;
  // The counts bound the comparisons below, so they are checked against the array sizes before
  // use.
  if (a->address_count > 32 || b->address_count > 32 || a->link_length > 32 || b->link_length > 32)
    return false;
  if (strcmp(a->name, b->name) != 0) return false;
  if (a->index != b->index || a->flags != b->flags || a->address_count != b->address_count ||
      a->link_length != b->link_length || a->link_type != b->link_type)
    return false;
  if (memcmp(a->link_address, b->link_address, a->link_length) != 0) return false;
  for (uint64_t i = 0; i < a->address_count; ++i)
    if (order(a->addresses[i], b->addresses[i]) != 0) return false;
  return true;
}

bool qm_pc_current(const qm_path_config* pc) {
  if (!pc) return false;
  char name[32];
  memcpy(name, pc->name, sizeof name);
  if (!name_ok(name)) return false;
  qm_path_config now;
  return qm_pc_capture(name, pc->index, &now) && qm_pc_equal(pc, &now);
}
