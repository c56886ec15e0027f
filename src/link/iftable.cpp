/*
 * Walks a block of rtnetlink messages and copies the 64-bit receive and transmit byte counters
 * into the paths with the same interface index. walk_interface_table steps over the messages and
 * hands each link message to find_stats, which steps over its attributes. Lengths read from the
 * block are checked against the bytes left before they are used. On false, some paths may already
 * have been written.
 */
#include "link/iftable.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

namespace qm::link {
namespace {

template <typename T>
T load(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);  // messages carry no alignment promise for us
  return v;
}

constexpr size_t kHeader = sizeof(nlmsghdr);                    // 16
constexpr size_t kLinkHeader = kHeader + sizeof(ifinfomsg);     // 32
constexpr size_t kStatsRxBytes = offsetof(rtnl_link_stats64, rx_bytes);
constexpr size_t kStatsTxBytes = offsetof(rtnl_link_stats64, tx_bytes);

enum class attrs { ok, none, malformed };

// Finds IFLA_STATS64 among the attributes of one link message.
attrs find_stats(const uint8_t* p, size_t len, uint64_t* rx, uint64_t* tx) {
  size_t off = kLinkHeader;
  attrs found = attrs::none;
  // off starts at kLinkHeader and the caller has checked len against it, so len - off cannot wrap.
  while (len - off >= sizeof(rtattr)) {
    const size_t alen = load<uint16_t>(p + off);
    const unsigned type = load<uint16_t>(p + off + 2) & NLA_TYPE_MASK;
    if (alen < sizeof(rtattr) || alen > len - off) return attrs::malformed;
    const size_t payload = alen - sizeof(rtattr);
    // Only the part up to tx_bytes is required, so a shorter statistics struct is accepted; the
    // first match wins.
    if (type == IFLA_STATS64 && payload >= kStatsTxBytes + 8 && found == attrs::none) {
      *rx = load<uint64_t>(p + off + sizeof(rtattr) + kStatsRxBytes);
      *tx = load<uint64_t>(p + off + sizeof(rtattr) + kStatsTxBytes);
      found = attrs::ok;
    }
    const size_t step = RTA_ALIGN(alen);
    // The last attribute may come without its padding, and stepping past len would make len - off
    // wrap.
    if (step >= len - off) break;
    off += step;
  }
  return found;
}

}  // namespace

bool walk_interface_table(const uint8_t* data, size_t size, qm_observation_path* paths,
                          size_t count) {
  if (count > 32 || (size > 0 && !data)) return false;
  bool counted[32] = {};
  size_t off = 0;
  while (size - off >= 4) {
    const size_t len = load<uint32_t>(data + off);
    if (len < kHeader || len > size - off) return false;
    const uint16_t type = load<uint16_t>(data + off + 4);
    if (len >= kLinkHeader && type == RTM_NEWLINK) {
      const uint32_t index = uint32_t(load<int32_t>(data + off + kHeader + 4));
      uint64_t rx = 0, tx = 0;
      attrs a = find_stats(data + off, len, &rx, &tx);
      if (a == attrs::malformed) return false;
      if (a == attrs::ok) {
        for (size_t i = 0; i < count; ++i) {
          if (paths[i].index != index) continue;
          paths[i].rx = rx;
          paths[i].tx = tx;
          counted[i] = true;
        }
      }
    }
    // Messages are padded to 4 bytes; the last one may end without its padding.
    const size_t step = NLMSG_ALIGN(len);
    // With 33 bytes left and len 33 the aligned step is 36, so off moves by 33 and ends exactly at
    // size.
    off += step <= size - off ? step : size - off;
  }
  if (off != size) return false;  // 1 to 3 stray bytes
  for (size_t i = 0; i < count; ++i)
    if (!counted[i]) return false;
  return true;
}

}  // namespace qm::link
