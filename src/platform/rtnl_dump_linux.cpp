/*
 * Fetches the kernel's interface table as raw netlink messages. rtnl_getlink_once sends one dump
 * request and appends the replies to the caller's vector; collect_interface_table drives it, or
 * another function of the same shape, clearing the vector before each try and repeating
 * interrupted dumps. Only message headers and error replies are decoded here.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/raii.h"
#include "platform/rtnl_dump.h"

namespace qm::platform {

int collect_interface_table(std::vector<uint8_t>& out, dump_fn once) {
  // The kernel flags a dump whose table changed while it was read; such a dump may list an
  // interface twice or not at all, so it is read again.
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    out.clear();
    dump_attempt r = once(out);
    if (r.error != 0) {
      out.clear();
      return r.error;
    }
    if (!r.interrupted) return 0;
  }
  out.clear();
  return EAGAIN;
}

dump_attempt rtnl_getlink_once(std::vector<uint8_t>& out) {
  dump_attempt r;
  unique_fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return {errno, false};
  timeval tv{5, 0};  // the kernel answers at once; never hang on a stuck socket
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // errno is copied into the result before the destructor of fd runs, so closing the socket cannot
  // overwrite it.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {errno, false};
  socklen_t alen = sizeof local;
  // Reads back the port id the kernel chose at bind, where nl_pid was left 0; replies are matched
  // against it below.
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &alen) != 0) return {errno, false};

  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.i.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return {errno, false};

  std::vector<uint8_t> buf(65536);
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = recvmsg(fd.get(), &mh, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, false};
    if (n == 0) return {EIO, false};
    if (mh.msg_flags & MSG_TRUNC) return {EMSGSIZE, false};
    if (from.nl_pid != 0) continue;  // only the kernel speaks here
    size_t left = size_t(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != req.h.nlmsg_seq || h->nlmsg_pid != local.nl_pid) continue;
      // Looked at before the NLMSG_DONE test, so a flag on the final message counts too.
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) r.interrupted = true;
      if (h->nlmsg_type == NLMSG_DONE) return r;
      if (h->nlmsg_type == NLMSG_ERROR) {
        int err = EIO;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          // The kernel sends errno values negated, so -1 becomes 1. A reply that is too short or
          // has no negative code stays EIO.
          if (e->error < 0) err = -e->error;
        }
        return {err, false};
      }
      // Padding is copied too, so the messages in out stay aligned for NLMSG_NEXT: a length of
      // 1438 takes 1440 bytes, unless only 1438 are left in the buffer.
      const size_t take = std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
      const auto* p = reinterpret_cast<const uint8_t*>(h);
      out.insert(out.end(), p, p + take);
      if (out.size() > kIfTableReadLimit) return r;  // too large to be used; its size says so
    }
  }
}

}  // namespace qm::platform
