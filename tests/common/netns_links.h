// Helpers over NetNs for tests that need links between namespaces, programs started inside
// one, and code run inside one on a thread of this process (setns affects only that thread).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/netns.h"

namespace qmtest {

// Turns IPv6 off (so no address appears later) and source-address filtering off.
bool netns_quiet(const NetNs& ns);
// argv prefixed with "ip netns exec NAME", for starting a Process inside the namespace.
std::vector<std::string> netns_argv(const NetNs& ns, const std::vector<std::string>& argv);
// Runs `fn` on a new thread that has entered the namespace, and waits for it. Unlike
// NetNs::run it shares memory with the test, so results come back in captured variables.
bool netns_thread(const NetNs& ns, const std::function<void()>& fn);
// The same for a namespace named by its handle's path (e.g. "/run/netns/NAME").
bool netns_thread_at(const std::string& handle, const std::function<void()>& fn);
// Joins `a` and `b` with a veth pair: `a_if` in `a` holding `a_cidr`, `b_if` in `b` holding
// `b_cidr` (e.g. "203.0.113.1/24"), both up. The pair is made inside the two namespaces, so its
// names never meet the host's.
bool veth_link(const NetNs& a, const std::string& a_if, const std::string& a_cidr,
               const NetNs& b, const std::string& b_if, const std::string& b_cidr);
// /sys/class/net/IF/statistics/NAME inside the namespace, -1 when unreadable.
long long link_counter(const NetNs& ns, const std::string& ifname, const std::string& name);

}  // namespace qmtest
