/*
 * Answers whether a default route exists and repeats the answer whenever the kernel announces a
 * change. The content of a notice is never parsed: the monitor's thread drains its socket and
 * takes a fresh dump through qm_route_status_now, which asks for IPv4 and then IPv6 on separate
 * sockets. The monitor's own socket and eventfd are made before its thread starts and closed after
 * the thread has been joined.
 */
#include "platform/route_monitor.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <thread>
#include <vector>

#include "platform/raii.h"

namespace {

// Reads one RTM_GETROUTE dump of one family; true with *found when a main-table default route
// (destination length 0, unicast) exists.
bool dump_has_default(int family, bool* found) {
  qm::unique_fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return false;
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req{};
  req.nh.nlmsg_len = sizeof(req);
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = static_cast<unsigned char>(family);
  if (send(fd.get(), &req, sizeof(req), MSG_NOSIGNAL) < 0) return false;
  std::vector<char> buf(65536);
  // A route table is small; bound the reads so a misbehaving socket cannot keep us here.
  for (int reads = 0; reads < 4096; ++reads) {
    ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t len = static_cast<size_t>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len);
         nh = NLMSG_NEXT(nh, len)) {
      // Only this message proves the dump complete. The other exits return false, though *found
      // may already be set by then.
      if (nh->nlmsg_type == NLMSG_DONE) return true;
      if (nh->nlmsg_type == NLMSG_ERROR) return false;
      if (nh->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(nh));
      if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
      // RTN_UNICAST leaves out default entries of the unreachable or blackhole kind. *found is
      // never cleared here, so the IPv6 dump cannot undo an IPv4 hit.
      if (rt->rtm_dst_len == 0 && rt->rtm_type == RTN_UNICAST && rt->rtm_table == RT_TABLE_MAIN)
        *found = true;
    }
  }
  return false;
}

}  // namespace

int32_t qm_route_status_now(void) {
  bool found = false;
  bool ok4 = dump_has_default(AF_INET, &found);
  bool ok6 = dump_has_default(AF_INET6, &found);
  // A hit counts even if its dump broke off later. Without one, a single complete dump is enough
  // for offline: IPv4 read without a default and IPv6 failed gives 2, both failed gives 0.
  if (found) return 1;
  return ok4 || ok6 ? 2 : 0;
}

struct qm_route_monitor {
  qm::unique_fd sock;
  qm::unique_fd wake;
  qm_route_status_fn fn = nullptr;
  void* context = nullptr;
  std::thread thread;

  void run() {
    // The socket is already bound at this point, so a change during the first dump waits in its
    // queue and brings another report.
    fn(context, qm_route_status_now());
    std::vector<char> buf(65536);
    for (;;) {
      pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int r = poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
      // Drain everything pending (an overrun, ENOBUFS, also means "something changed").
      while (recv(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
      }
      // The dump has to follow the drain: it covers a change that lands in between, and a later
      // one wakes poll again.
      fn(context, qm_route_status_now());
    }
  }
};

qm_route_monitor* qm_route_monitor_start(qm_route_status_fn fn, void* context) {
  if (!fn) return nullptr;
  auto* m = new (std::nothrow) qm_route_monitor;
  if (!m) return nullptr;
  m->fn = fn;
  m->context = context;
  m->sock.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  m->wake.reset(eventfd(0, EFD_CLOEXEC));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR |
                 RTMGRP_IPV6_IFADDR;
  if (!m->sock || !m->wake ||
      bind(m->sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    delete m;
    return nullptr;
  }
  try {
    m->thread = std::thread([m] { m->run(); });
  } catch (...) {
    delete m;
    return nullptr;
  }
  return m;
}

void qm_route_monitor_stop(qm_route_monitor* monitor) {
  if (!monitor) return;
  uint64_t one = 1;
  if (write(monitor->wake.get(), &one, sizeof(one)) < 0) {
    // eventfd writes fail only on overflow; the thread is woken either way.
  }
  // The join comes before delete because run still uses the descriptors and fields. fn must not
  // call this function, since the thread would then be joining itself.
  if (monitor->thread.joinable()) monitor->thread.join();
  delete monitor;
}
