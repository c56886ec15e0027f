/*
 * Takes one observation of the network links through a platform table of functions, and answers
 * questions about bridges, usable links and time. qm_observe builds a path for each link entry,
 * sets its class and label, hashes its state with fingerprint, and lets assign_generation turn
 * that hash into a number. The registry carries these numbers from one call to the next, so the
 * same one must be passed each time for generations to be comparable. Counters are read after the
 * paths are complete, and the clock after them.
 */
#include "link/observation.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "link/iftable.h"

namespace {

constexpr char kUnknown[] = "unknown interface";
constexpr size_t kMaxPaths = 32;
constexpr size_t kMaxRows = 64;

// Copies `src` into `dst` of `cap` bytes, NUL-terminated; a text that does not fit is cut at
// a UTF-8 character boundary so that the field never ends in half a character.
void copy_text(char* dst, size_t cap, const char* src) {
  // With cap 4 and the bytes 61 62 C3 A9, n becomes 3; src[3] is a continuation byte, so n drops
  // to 2 and just the two letters are kept.
  size_t n = strnlen(src, cap);
  if (n >= cap) {
    n = cap - 1;
    // src[n] is the first byte left out: when it continues a character, drop that character.
    for (int steps = 0; steps < 3 && n > 0 && (uint8_t(src[n]) & 0xC0) == 0x80; ++steps) --n;
    if ((uint8_t(src[n]) & 0xC0) == 0x80) n = cap - 1;  // not UTF-8 at all: a plain cut
  }
  memcpy(dst, src, n);
  // The zeroed tail lets names be compared over the whole field with memcmp, as link accounting
  // does.
  memset(dst + n, 0, cap - n);
}

bool starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// 64-bit FNV-1a over the bytes added so far; the order of the add calls changes the result.
struct fnv {
  uint64_t h = 0xcbf29ce484222325ull;
  void add(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 0x100000001b3ull;
    }
  }
};

// a holds the address in network byte order; the all-zero address and the loopback and link-local
// ranges do not count.
bool usable_v4(const uint8_t* a) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;
  if (a[0] == 127) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  return true;
}

bool usable_v6(const uint8_t* a) {
  static const uint8_t zero[16] = {};
  if (memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return false;  // :: and ::1
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;                   // fe80::/10
  return true;
}

// Fingerprint of one path over its flags, class and addresses; sets ipv4/ipv6 on the way.
uint64_t fingerprint(const struct ifaddrs* list, const char* name, unsigned flags,
                     qm_observation_path* p) {
  fnv f;
  // Other flags are left out, so a change in them does not start a new generation.
  const uint32_t masked = flags & (IFF_UP | IFF_RUNNING);
  const uint8_t le[4] = {uint8_t(masked), uint8_t(masked >> 8), uint8_t(masked >> 16),
                         uint8_t(masked >> 24)};
  f.add(le, 4);
  f.add(&p->physical, 1);
  // IPv4 and IPv6 addresses are hashed in list order, also those that are not usable, so a new
  // link-local address changes the fingerprint though ipv4 and ipv6 stay the same.
  for (const struct ifaddrs* e = list; e; e = e->ifa_next) {
    if (!e->ifa_name || !e->ifa_addr || strcmp(e->ifa_name, name) != 0) continue;
    if (e->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr);
      f.add(a, 4);
      if (usable_v4(a)) p->ipv4 = 1;
    } else if (e->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr);
      f.add(a, 16);
      if (usable_v6(a)) p->ipv6 = 1;
    }
  }
  return f.h;
}

void assign_generation(qm_observation_registry* reg, qm_observation* obs, qm_observation_path* p,
                       uint64_t fp) {
  qm_observation_registry_entry* e = nullptr;
  const size_t n = reg->count < kMaxPaths ? size_t(reg->count) : kMaxPaths;
  for (size_t i = 0; i < n && !e; ++i)
    if (reg->entries[i].index == p->index &&
        strncmp(reg->entries[i].name, p->name, sizeof p->name) == 0)
      e = &reg->entries[i];
  if (!e) {
    if (n < kMaxPaths) {
      e = &reg->entries[n];
      reg->count = n + 1;
    } else {
      // A long-lived registry sees many links come and go (each re-created veth, tun or USB
      // link gets a new index): an entry whose link was absent last time is free again.
      for (size_t i = 0; i < n && !e; ++i)
        if (!reg->entries[i].seen) e = &reg->entries[i];
      if (!e) {
        // qm_account treats generation 0 as no match, so this path gets no rates.
        p->generation = 0;
        obs->truncated = 1;
        return;
      }
    }
    memset(e, 0, sizeof *e);
    e->index = p->index;
    memcpy(e->name, p->name, sizeof e->name);
  }
  // A link keeps its number only if it was present last time with the same fingerprint. One that
  // was absent from an observation and came back gets a new number, even when nothing else
  // changed.
  if (!(e->seen && e->fingerprint == fp)) {
    // Incremented before use: from a zeroed registry the first number is 1, which leaves 0 for
    // paths without an entry.
    e->generation = ++reg->next_generation;
    e->fingerprint = fp;
  }
  e->seen = 1;
  p->generation = e->generation;
}

struct usb_scan {
  bool phone = false;
};

void usb_product(void* ctx, const char* product) {
  // Product names that would not fit the 128-byte buffer of the device query are not read.
  if (!product || strnlen(product, 128) >= 128) return;
  if (strstr(product, "iPhone") || strstr(product, "iPad")) static_cast<usb_scan*>(ctx)->phone = true;
}

bool read_counters(const qm_netif_platform* plat, qm_observation* obs) {
  size_t size = 0;
  // Two steps: a call without a buffer gives the size, a second one fills the buffer. got may end
  // up smaller than size but not larger.
  if (plat->interface_table(nullptr, &size) != 0) return false;
  if (size == 0 || size > qm::link::kIfTableMax) return false;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
  if (!buf) return false;
  size_t got = size;
  if (plat->interface_table(buf.get(), &got) != 0 || got > size) return false;
  return qm::link::walk_interface_table(buf.get(), got, obs->paths, size_t(obs->count));
}

}  // namespace

bool qm_macos_bridge_is_routed(const char* name, const qm_ipv4_service_row* rows, size_t count) {
  if (!name || name[0] == '\0' || !rows || count < 1 || count > kMaxRows) return false;
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].router[0] == '\0') continue;
    // A name that fills its field has no terminator, and strcmp would read past it.
    if (strnlen(rows[i].name, sizeof rows[i].name) == sizeof rows[i].name) continue;
    if (strcmp(rows[i].name, name) == 0) return true;
  }
  return false;
}

bool qm_link_usable(const qm_observation* obs, int32_t route_status) {
  if (!obs || route_status == 2) return false;
  const qm_netif_platform* plat = qm_platform_netif();
  const uint64_t n = obs->count < kMaxPaths ? obs->count : kMaxPaths;
  for (uint64_t i = 0; i < n; ++i) {
    const qm_observation_path& p = obs->paths[i];
    if (!p.up || !p.running || !(p.ipv4 || p.ipv6)) continue;
    qm_netif_info info;
    // A link that cannot be described is not ruled out here and counts as usable.
    if (plat->interface_describe(p.name, &info) && info.type == QM_NETIF_LOOPBACK) continue;
    return true;
  }
  return false;
}

uint64_t qm_now_ns(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

bool qm_observe(qm_observation_registry* registry, qm_observation* out) {
  if (!registry || !out) return false;
  const qm_netif_platform* plat = qm_platform_netif();
  memset(out, 0, sizeof *out);
  out->counter_quantum = 1024;
  out->counter_bits = 32;

  struct ifaddrs* list = nullptr;
  if (plat->get_ifaddrs(&list) != 0) return false;

  const bool have_list = plat->interface_list_present();

  usb_scan usb;
  plat->usb_products(usb_product, &usb);
  out->usb_phone_present = usb.phone ? 1 : 0;

  qm_ipv4_service_row rows[kMaxRows];
  size_t row_count = plat->ipv4_services(rows, kMaxRows);
  if (row_count > kMaxRows) row_count = 0;

  for (const struct ifaddrs* e = list; e; e = e->ifa_next) {
    // AF_PACKET entries stand for the links themselves; the address entries are picked up by name
    // in fingerprint.
    if (!e->ifa_name || !e->ifa_addr || e->ifa_addr->sa_family != AF_PACKET || !e->ifa_data)
      continue;
    const uint32_t index = plat->name_to_index(e->ifa_name);
    bool dup = false;
    for (size_t i = 0; i < out->count && !dup; ++i) dup = out->paths[i].index == index;
    if (dup) continue;
    if (out->count == kMaxPaths) {
      out->truncated = 1;
      continue;
    }
    qm_observation_path* p = &out->paths[out->count++];
    p->index = index;
    copy_text(p->name, sizeof p->name, e->ifa_name);
    p->up = (e->ifa_flags & IFF_UP) ? 1 : 0;
    p->running = (e->ifa_flags & IFF_RUNNING) ? 1 : 0;
    copy_text(p->label, sizeof p->label, kUnknown);

    if (have_list) {
      qm_netif_info info;
      // info is uninitialised before this call, which is why it is read only where listed is true.
      const bool listed = plat->interface_describe(e->ifa_name, &info);
      if (listed) {
        p->physical = (info.type == QM_NETIF_ETHERNET || info.type == QM_NETIF_WIFI) ? 1 : 0;
        // copy_text is bounded by the size of label, not of display, so the terminator must be in
        // place first.
        info.display[sizeof info.display - 1] = '\0';
        if (info.display[0]) copy_text(p->label, sizeof p->label, info.display);
      }
      // Name rules win over the interface list. A bridge counts only while it is routed.
      if (starts_with(p->name, "bridge") || (listed && info.type == QM_NETIF_BRIDGE))
        p->physical = qm_macos_bridge_is_routed(p->name, rows, row_count) ? 1 : 0;
      else if (starts_with(p->name, "utun") || starts_with(p->name, "bond") ||
               strcmp(p->name, "lo0") == 0)
        p->physical = 0;
    }

    // physical must be final here, since it goes into the hash.
    const uint64_t fp = fingerprint(list, e->ifa_name, e->ifa_flags, p);
    assign_generation(registry, out, p, fp);
  }

  const size_t n = registry->count < kMaxPaths ? size_t(registry->count) : kMaxPaths;
  // Must wait until the paths have their generations: assign_generation reads seen as presence in
  // the previous observation, both to keep a number and to free an entry.
  for (size_t i = 0; i < n; ++i) {
    qm_observation_registry_entry& r = registry->entries[i];
    bool listed = false;
    for (size_t j = 0; j < out->count && !listed; ++j)
      listed = out->paths[j].index == r.index &&
               strncmp(out->paths[j].name, r.name, sizeof r.name) == 0;
    r.seen = listed ? 1 : 0;
  }

  plat->free_ifaddrs(list);

  const bool complete = read_counters(plat, out);

  struct timespec ts;
  if (plat->monotonic(&ts) == 0)
    out->ns = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  // False still leaves the paths gathered so far in out; their counters or the time may be
  // missing.
  return complete && out->ns != 0;
}
