/*
 * Builds a list of internet sockets with the processes that hold them, and finds the interface
 * that carries a given address. The kernel's socket table is read first, into a map keyed by
 * inode; then /proc is walked, and each descriptor link that names a socket is looked up in that
 * map. A match becomes one record for the caller's callback, which can end the walk. The interface
 * lookup shares no state with the walk and compares address text in the form the walk writes it.
 */
#include "platform/proc_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unordered_map>

#include "platform/raii.h"

namespace {

// One row of the kernel's table. An IPv4 address fills only the first four bytes of src and dst,
// the rest staying zero; ports are in host byte order.
struct sock_entry {
  bool tcp;
  int family;
  uint8_t state;
  in6_addr src;
  in6_addr dst;
  uint16_t sport;
  uint16_t dport;
};

// Address text: IPv4, IPv4-mapped IPv6 as dotted, other IPv6 compressed.
void address_text(int family, const in6_addr& a, char out[46], bool* mapped) {
  *mapped = false;
  // inet_ntop reads just the first four bytes here, which is where dump puts an IPv4 address.
  if (family == AF_INET) {
    inet_ntop(AF_INET, &a, out, 46);
    return;
  }
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    *mapped = true;
    inet_ntop(AF_INET, &a.s6_addr[12], out, 46);
    return;
  }
  inet_ntop(AF_INET6, &a, out, 46);
}

// One dump of the kernel's table for a family and protocol into map (inode -> socket).
bool dump(int nl, int family, int protocol, std::unordered_map<uint64_t, sock_entry>* map) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = static_cast<uint8_t>(protocol);
  // One bit per socket state: all set, so listening and unconnected sockets are listed as well as
  // connected ones.
  msg.req.idiag_states = ~0u;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return false;
  alignas(nlmsghdr) char buf[32768];
  // A dump can span several datagrams, each with several messages, so reading goes on until
  // NLMSG_DONE. A receive timeout ends it with false, and rows already stored stay in the map.
  for (;;) {
    const ssize_t n = recv(nl, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t len = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      // A message too short to hold an inet_diag_msg is skipped before its fields are read.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      sock_entry e{};
      e.tcp = protocol == IPPROTO_TCP;
      e.family = d->idiag_family;
      e.state = d->idiag_state;
      memcpy(&e.src, d->id.idiag_src, family == AF_INET ? 4 : 16);
      memcpy(&e.dst, d->id.idiag_dst, family == AF_INET ? 4 : 16);
      e.sport = ntohs(d->id.idiag_sport);
      e.dport = ntohs(d->id.idiag_dport);
      (*map)[d->idiag_inode] = e;
    }
  }
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

bool qm_proc_sockets(const std::function<bool(const qm_proc_socket&)>& each, uint64_t* unreadable) {
  if (unreadable) *unreadable = 0;
  std::unordered_map<uint64_t, sock_entry> table;
  {
    qm::unique_fd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl) return false;
    timeval tv{5, 0};  // the kernel answers at once; never hang on a stuck socket
    setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int family : {AF_INET, AF_INET6})
      for (int proto : {IPPROTO_TCP, IPPROTO_UDP}) dump(nl.get(), family, proto, &table);
  }
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool go_on = true;
  while (go_on) {
    dirent* de = readdir(proc);
    if (!de) break;
    if (!all_digits(de->d_name)) continue;
    const uint32_t pid = static_cast<uint32_t>(strtoul(de->d_name, nullptr, 10));
    if (pid == 0) continue;
    const std::string base = std::string("/proc/") + de->d_name;
    // Kernel threads have no executable and hold no sockets of their own.
    char exe[8];
    // Only failure matters, so a link cut to 8 bytes is fine. ENOENT alone does not prove a kernel
    // thread, as a process that has ended can give it too; hence the look at the flags below.
    if (readlink((base + "/exe").c_str(), exe, sizeof exe) < 0 && errno == ENOENT) {
      char stat_buf[512];
      qm::unique_fd sf(open((base + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
      if (sf) {
        const ssize_t n = read(sf.get(), stat_buf, sizeof stat_buf - 1);
        if (n > 0) {
          stat_buf[n] = '\0';
          // The flags field (9th) holds PF_KTHREAD (0x00200000).
          const char* p = strrchr(stat_buf, ')');
          // The search starts at the last ')' because a process name may itself hold spaces and
          // parentheses. After it, the six skipped items are fields 3 to 8, and %lu takes field 9.
          unsigned long flags = 0;
          if (p && sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) == 1 &&
              (flags & 0x00200000))
            continue;
        }
      }
    }
    DIR* fds = opendir((base + "/fd").c_str());
    if (!fds) {
      if (errno != ENOENT && unreadable) ++*unreadable;  // ENOENT: the process has ended
      continue;
    }
    // Holds what all sockets of this process share; each record below starts as a copy of it.
    // Zeroed, so comm stays empty when it cannot be read.
    qm_proc_socket s{};
    s.pid = pid;
    {
      qm::unique_fd cf(open((base + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
      if (cf) {
        const ssize_t n = read(cf.get(), s.comm, sizeof s.comm - 1);
        if (n > 0) {
          s.comm[n] = '\0';
          char* nl = strchr(s.comm, '\n');
          if (nl) *nl = '\0';
        }
      }
    }
    const std::string fd_dir = base + "/fd/";
    while (go_on) {
      dirent* fe = readdir(fds);
      if (!fe) break;
      if (fe->d_name[0] == '.') continue;
      // Room enough for a socket link: "socket:[" (8), at most 20 digits and "]" make 29
      // characters. Longer links are cut, but those are file paths and do not match the pattern.
      char link[64];
      const ssize_t n = readlink((fd_dir + fe->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      unsigned long long ino = 0;
      if (sscanf(link, "socket:[%llu]", &ino) != 1) continue;
      const auto it = table.find(ino);
      // Not an internet socket (a Unix one, say), or one opened after the table was read.
      if (it == table.end()) continue;
      const sock_entry& e = it->second;
      qm_proc_socket r = s;
      bool lmapped = false, rmapped = false;
      r.tcp = e.tcp;
      address_text(e.family, e.src, r.local, &lmapped);
      address_text(e.family, e.dst, r.remote, &rmapped);
      r.ipv6 = e.family == AF_INET6 && !lmapped && !rmapped;
      // The protocol is tested too because a connected UDP socket also carries the TCP_ESTABLISHED
      // state value.
      r.listening = e.tcp && e.state == TCP_LISTEN;
      r.established = e.tcp && e.state == TCP_ESTABLISHED;
      r.local_port = e.sport;
      r.remote_port = e.dport;
      // False ends both loops, yet both folders are still closed. A socket open under two
      // descriptors is passed on twice.
      go_on = each(r);
    }
    closedir(fds);
  }
  closedir(proc);
  return true;
}

bool qm_interface_of_address(const char* address, char* name, size_t name_size) {
  if (name_size) name[0] = '\0';
  ifaddrs* list = nullptr;
  if (!address || getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (!i->ifa_addr || !i->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = "";
    if (i->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    else if (i->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                sizeof text);
    else
      continue;
    // Text is compared, so the address must be spelled as inet_ntop writes it.
    if (strcmp(text, address) == 0) {
      snprintf(name, name_size, "%s", i->ifa_name);
      found = true;
    }
  }
  freeifaddrs(list);
  return found;
}
