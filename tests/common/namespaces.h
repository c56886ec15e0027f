// Network namespaces made by a test: unique names per run, removed at destruction even when
// the test fails. Code runs inside one on a thread of its own (setns affects one thread).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qmtest {

class NetNamespace {
 public:
  // `tag` (a few letters) makes the name readable; the pid and a counter make it unique.
  explicit NetNamespace(const std::string& tag);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs `ip ARGS` inside the namespace ("ip -n NAME ..."); true on exit status 0.
  bool ip(const std::vector<std::string>& args) const;
  // argv prefixed with "ip netns exec NAME", for starting programs inside.
  std::vector<std::string> exec(const std::vector<std::string>& argv) const;
  // Runs `fn` on a new thread that has entered the namespace, and waits for it.
  bool run_inside(const std::function<void()>& fn) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Joins `a` and `b` with a veth pair: `a_if` in `a` holding `a_cidr`, `b_if` in `b` holding
// `b_cidr` (e.g. "203.0.113.1/24"); both ends up, IPv6 off so nothing changes afterwards.
bool veth_link(const NetNamespace& a, const std::string& a_if, const std::string& a_cidr,
               const NetNamespace& b, const std::string& b_if, const std::string& b_cidr);

// A counter of /sys/class/net/IF/statistics/NAME inside the namespace, -1 when unreadable.
long long link_counter(const NetNamespace& ns, const std::string& ifname, const std::string& name);

}  // namespace qmtest
