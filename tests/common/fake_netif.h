// A fake of the interface sources of the link observation: interfaces, addresses, the
// system's interface list, IPv4 services, USB products, the kernel's interface table and the
// clock, all set by the test.
#pragma once

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/netif.h"

// The defaults describe an Ethernet interface that is up and known to every source; a test changes
// just what it wants to differ.
struct FakeIf {
  std::string name;
  uint32_t index = 0;
  unsigned flags = IFF_UP | IFF_RUNNING;
  int32_t type = QM_NETIF_ETHERNET;
  std::string display = "Ethernet";
  bool listed = true;                // the system's interface list holds it
  std::vector<std::string> addrs;    // numeric IPv4 or IPv6 texts
  uint64_t rx = 0, tx = 0;
  bool in_table = true;              // the kernel's interface table has a message for it
};

// Installs itself as the platform's interface source for as long as it lives. The callbacks are
// static functions without a context argument, so they find the test's settings through self().
// That pointer is shared by all instances, so two must not be alive at once. Changes to the public
// fields show at the next callback.
class FakeNet {
 public:
  std::vector<FakeIf> ifs;
  bool ifaddrs_fail = false;
  bool list_present = true;
  bool usb_ok = true;
  std::vector<std::string> usb;
  std::vector<qm_ipv4_service_row> rows;
  std::string table_tail;              // raw bytes appended to the table
  std::optional<size_t> table_size;    // pad the table with no-op messages to this size
  bool table_fetch_fails = false;      // the table grew between size query and fetch
  bool clock_fails = false;
  unsigned delay_ms = 0;               // the address list takes this long to read
  uint64_t clock_ns = 1'000'000'000;

  FakeNet() {
    // Set before the table is installed, because the callbacks dereference it without a check.
    self() = this;
    // Static, so the table outlives the constructor whose address of it is handed to the platform.
    static const qm_netif_platform table = {get_ifaddrs, free_ifaddrs, name_to_index,
                                            list_present_fn, describe, ipv4_services,
                                            usb_products, interface_table, monotonic};
    qm_platform_set_netif(&table);
  }
  ~FakeNet() {
    // The table goes first, so that the platform has let go of the callbacks before self() turns
    // null.
    qm_platform_set_netif(nullptr);
    self() = nullptr;
  }
  FakeNet(const FakeNet&) = delete;
  FakeNet& operator=(const FakeNet&) = delete;

  // The reference points into `ifs`, so a later add() may move the element and leave it dangling;
  // finish setting up one interface before adding the next.
  FakeIf& add(const std::string& name, uint32_t index, std::vector<std::string> addrs = {}) {
    FakeIf f;
    f.name = name;
    f.index = index;
    f.addrs = std::move(addrs);
    ifs.push_back(f);
    return ifs.back();
  }
  FakeIf* find(const std::string& name) {
    for (auto& f : ifs)
      if (f.name == name) return &f;
    return nullptr;
  }

  // The interface table as the kernel would give it: one RTM_NEWLINK per interface with an
  // IFLA_IFNAME and an IFLA_STATS64 attribute.
  std::string table() const {
    std::string out;
    for (const auto& f : ifs) {
      if (!f.in_table) continue;
      std::string msg(NLMSG_LENGTH(sizeof(ifinfomsg)), '\0');
      auto* ifi = reinterpret_cast<ifinfomsg*>(msg.data() + NLMSG_HDRLEN);
      // Written before any attribute is added: add_attr() grows the string, which may move it and
      // leave `ifi` dangling.
      ifi->ifi_index = int(f.index);
      add_attr(msg, IFLA_IFNAME, f.name.c_str(), f.name.size() + 1);
      rtnl_link_stats64 st{};
      st.rx_bytes = f.rx;
      st.tx_bytes = f.tx;
      add_attr(msg, IFLA_STATS64, &st, sizeof st);
      // Taken only now, when the message has its final size and place.
      auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
      h->nlmsg_len = uint32_t(msg.size());
      h->nlmsg_type = RTM_NEWLINK;
      out += msg;
    }
    // One no-op message fills the gap, provided a header fits. With 200 bytes of messages, a tail
    // of 10 and a wanted size of 4096, the pad is 3886 bytes. A wanted size below the real one
    // cuts nothing off.
    if (table_size && *table_size > out.size() + NLMSG_HDRLEN) {
      std::string pad(*table_size - out.size() - table_tail.size(), '\0');
      auto* h = reinterpret_cast<nlmsghdr*>(pad.data());
      h->nlmsg_len = uint32_t(pad.size());
      h->nlmsg_type = NLMSG_NOOP;
      out += pad;
    }
    return out + table_tail;
  }

 private:
  static FakeNet*& self() {
    static FakeNet* p = nullptr;
    return p;
  }

  // Appends one attribute. Its length field counts header and data but not the padding that brings
  // the next attribute to a 4-byte boundary: "eth0" with its zero byte is 5 bytes, so the length
  // is 9 and 3 zeros follow.
  static void add_attr(std::string& msg, unsigned short type, const void* data, size_t len) {
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    a.rta_type = type;
    msg.append(reinterpret_cast<const char*>(&a), sizeof a);
    msg.append(static_cast<const char*>(data), len);
    msg.append(RTA_ALIGN(len) - len, '\0');
  }

  // One allocation holds an entry together with the name, address and counters its pointers lead
  // to, so deleting the node releases them all.
  struct Node {
    struct ifaddrs ifa;  // first: the list links these
    sockaddr_storage addr;
    char name[64];
    uint64_t stats;
  };

  static Node* node(const FakeIf& f) {
    // The braces zero everything, so `ifa_next` and the counters start out null and 0.
    auto* n = new Node{};
    snprintf(n->name, sizeof n->name, "%s", f.name.c_str());
    n->ifa.ifa_name = n->name;
    n->ifa.ifa_flags = f.flags;
    n->ifa.ifa_addr = reinterpret_cast<sockaddr*>(&n->addr);
    return n;
  }

  // Like Linux: every link-layer entry first, then the addresses, interface by interface.
  static int get_ifaddrs(struct ifaddrs** out) {
    FakeNet* s = self();
    if (s->delay_ms) usleep(s->delay_ms * 1000);
    if (s->ifaddrs_fail) return -1;
    std::vector<Node*> nodes;
    for (const auto& f : s->ifs) {
      Node* n = node(f);
      auto* ll = reinterpret_cast<sockaddr_ll*>(&n->addr);
      ll->sll_family = AF_PACKET;
      ll->sll_ifindex = int(f.index);
      // Link-layer entries alone carry counters, and these stay 0 here; `rx` and `tx` appear in
      // table() instead.
      n->ifa.ifa_data = &n->stats;
      nodes.push_back(n);
    }
    // Each text is tried once per family and its node is dropped when it does not parse, so all
    // IPv4 entries precede the IPv6 ones and a text that is neither appears nowhere.
    for (int fam : {AF_INET, AF_INET6})
      for (const auto& f : s->ifs)
        for (const auto& a : f.addrs) {
          Node* n = node(f);
          if (fam == AF_INET && inet_pton(AF_INET, a.c_str(),
                                          &reinterpret_cast<sockaddr_in*>(&n->addr)->sin_addr) == 1) {
            n->addr.ss_family = AF_INET;
          } else if (fam == AF_INET6 &&
                     inet_pton(AF_INET6, a.c_str(),
                               &reinterpret_cast<sockaddr_in6*>(&n->addr)->sin6_addr) == 1) {
            n->addr.ss_family = AF_INET6;
          } else {
            delete n;
            continue;
          }
          nodes.push_back(n);
        }
    // Linked once all nodes exist; the last one keeps its null `ifa_next`, which ends the list.
    for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i]->ifa.ifa_next = &nodes[i + 1]->ifa;
    *out = nodes.empty() ? nullptr : &nodes[0]->ifa;
    return 0;
  }
  static void free_ifaddrs(struct ifaddrs* list) {
    while (list) {
      struct ifaddrs* next = list->ifa_next;
      // The cast back to Node holds because `ifa` is its first member; `next` was read before, as
      // the delete takes the link with it.
      delete reinterpret_cast<Node*>(list);
      list = next;
    }
  }
  static unsigned name_to_index(const char* name) {
    FakeIf* f = self()->find(name);
    // 0 stands for an unknown name, as with if_nametoindex.
    return f ? f->index : 0;
  }
  static bool list_present_fn() { return self()->list_present; }
  static bool describe(const char* name, qm_netif_info* out) {
    FakeIf* f = self()->find(name);
    if (!f || !f->listed) return false;
    memset(out, 0, sizeof *out);
    out->type = f->type;
    snprintf(out->display, sizeof out->display, "%s", f->display.c_str());
    return true;
  }
  // Returns the number of rows copied, so rows beyond `cap` are dropped without notice.
  static size_t ipv4_services(qm_ipv4_service_row* rows, size_t cap) {
    size_t n = 0;
    for (const auto& r : self()->rows)
      if (n < cap) rows[n++] = r;
    return n;
  }
  static bool usb_products(qm_netif_product_fn fn, void* ctx) {
    if (!self()->usb_ok) return false;
    for (const auto& p : self()->usb) fn(ctx, p.c_str());
    return true;
  }
  // Called twice: a null `buf` asks for the size, then `*len` brings in the room and takes out the
  // bytes written. A `table_size` below the real size makes the query answer too little, so a
  // fetch with just that room ends in ENOMEM.
  static int interface_table(void* buf, size_t* len) {
    FakeNet* s = self();
    std::string t = s->table();
    if (!buf) {
      *len = s->table_size ? *s->table_size : t.size();
      return 0;
    }
    if (s->table_fetch_fails || t.size() > *len) return ENOMEM;
    memcpy(buf, t.data(), t.size());
    *len = t.size();
    return 0;
  }
  static int monotonic(struct timespec* ts) {
    FakeNet* s = self();
    if (s->clock_fails) return -1;
    // 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
    ts->tv_sec = time_t(s->clock_ns / 1000000000);
    ts->tv_nsec = long(s->clock_ns % 1000000000);
    return 0;
  }
};

// Texts too long for their fields are cut but stay terminated; the other fields are zero.
inline qm_ipv4_service_row service_row(const char* name, const char* router) {
  qm_ipv4_service_row r{};
  snprintf(r.name, sizeof r.name, "%s", name);
  snprintf(r.router, sizeof r.router, "%s", router);
  return r;
}
