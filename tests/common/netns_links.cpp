/*
 * Builds on NetNs to join two namespaces with a veth pair, prepare commands for one and run
 * callbacks inside one. Callbacks run on a short-lived thread that is joined before the helper
 * returns, so they can fill the caller's variables by reference.
 */
#include "common/netns_links.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "common/support.h"

namespace qmtest {

bool netns_quiet(const NetNs& ns) {
  return ns.exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                  "net.ipv6.conf.default.disable_ipv6=1", "net.ipv4.conf.all.rp_filter=0",
                  "net.ipv4.conf.default.rp_filter=0"})
      .has_value();
}

std::vector<std::string> netns_argv(const NetNs& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> out{"ip", "netns", "exec", ns.name()};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool netns_thread(const NetNs& ns, const std::function<void()>& fn) {
  return netns_thread_at("/run/netns/" + ns.name(), fn);
}

bool netns_thread_at(const std::string& handle, const std::function<void()>& fn) {
  // Written by the thread and read after join, which orders the two accesses. It stays false if
  // the handle cannot be opened or entered, and then fn does not run.
  bool entered = false;
  std::thread t([&] {
    int fd = open(handle.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

bool veth_link(const NetNs& a, const std::string& a_if, const std::string& a_cidr,
               const NetNs& b, const std::string& b_if, const std::string& b_cidr) {
  if (run({"ip", "link", "add", "name", a_if, "netns", a.name(), "type", "veth", "peer", "name",
           b_if, "netns", b.name()})
          .status != 0)
    return false;
  // Stops at the first failing step; the interfaces already made are left in their namespaces.
  return a.ip({"addr", "add", a_cidr, "dev", a_if}) && a.ip({"link", "set", a_if, "up"}) &&
         b.ip({"addr", "add", b_cidr, "dev", b_if}) && b.ip({"link", "set", b_if, "up"});
}

long long link_counter(const NetNs& ns, const std::string& ifname, const std::string& name) {
  auto out = ns.exec({"cat", "/sys/class/net/" + ifname + "/statistics/" + name});
  if (!out || out->empty()) return -1;
  // stoll ignores the newline that ends the sysfs value, so "1500\n" gives 1500.
  return std::stoll(*out);
}

}  // namespace qmtest
