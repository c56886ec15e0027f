// One rtnetlink RTM_GETLINK dump, the Linux form of the kernel's interface table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::platform {

// A dump larger than this is not worth reading further: callers refuse tables above 4 MiB.
inline constexpr size_t kIfTableReadLimit = (size_t(4) << 20) + 65536;

// Result of one dump attempt: 0 and the messages (NLMSG_DONE left out), or an errno value.
// `interrupted` tells that the kernel flagged the dump NLM_F_DUMP_INTR (the table changed
// while it was read, so the messages may mix two states).
struct dump_attempt {
  int error = 0;
  bool interrupted = false;
};
using dump_fn = dump_attempt (*)(std::vector<uint8_t>& out);

inline constexpr int kDumpAttempts = 5;

// Runs `once` until a dump comes back whole and uninterrupted, at most kDumpAttempts times.
// 0 with the messages in `out`; EAGAIN when every attempt was interrupted; else the error.
int collect_interface_table(std::vector<uint8_t>& out, dump_fn once);

// One dump from the kernel over a fresh NETLINK_ROUTE socket.
dump_attempt rtnl_getlink_once(std::vector<uint8_t>& out);

}  // namespace qm::platform
