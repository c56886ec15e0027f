/*
 * Creates and removes network namespaces through the ip tool, and joins them with veth pairs. The
 * constructor adds a namespace and configures it, and the destructor deletes it only if that add
 * succeeded. Programs enter through an "ip netns exec" prefix, while code of this process enters
 * on a short-lived thread.
 */
#include "common/namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/support.h"

namespace qmtest {
namespace {
// Tells apart namespaces made by one process; the pid in the name tells processes apart.
std::atomic<int> counter{0};
}

NetNamespace::NetNamespace(const std::string& tag)
    : name_("qm" + tag + std::to_string(getpid()) + "_" + std::to_string(counter++)) {
  ok_ = run({"ip", "netns", "add", name_}).status == 0;
  if (ok_) {
    ip({"link", "set", "lo", "up"});
    // The "default" settings are inherited by interfaces added later, such as veth ends. With
    // rp_filter off, packets aren't dropped for arriving on another interface than the route back
    // would use.
    run({"ip", "netns", "exec", name_, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
         "net.ipv6.conf.default.disable_ipv6=1", "net.ipv4.conf.all.rp_filter=0",
         "net.ipv4.conf.default.rp_filter=0"});
  }
}

NetNamespace::~NetNamespace() {
  if (ok_) run({"ip", "netns", "del", name_});
}

bool NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv).status == 0;
}

std::vector<std::string> NetNamespace::exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> out{"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool NetNamespace::run_inside(const std::function<void()>& fn) const {
  bool entered = false;
  // The thread ends after fn, so nothing has to switch back and the caller's own namespace stays
  // as it was. fn may capture locals by reference because of the join.
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

bool veth_link(const NetNamespace& a, const std::string& a_if, const std::string& a_cidr,
               const NetNamespace& b, const std::string& b_if, const std::string& b_cidr) {
  // Created directly inside both namespaces, so the names never meet in the host's.
  if (run({"ip", "link", "add", "name", a_if, "netns", a.name(), "type", "veth", "peer", "name",
           b_if, "netns", b.name()})
          .status != 0)
    return false;
  // Stops at the first command that fails; what was already set up stays until the namespaces go.
  return a.ip({"addr", "add", a_cidr, "dev", a_if}) && a.ip({"link", "set", a_if, "up"}) &&
         b.ip({"addr", "add", b_cidr, "dev", b_if}) && b.ip({"link", "set", b_if, "up"});
}

long long link_counter(const NetNamespace& ns, const std::string& ifname, const std::string& name) {
  auto r = run(ns.exec({"cat", "/sys/class/net/" + ifname + "/statistics/" + name}));
  if (r.status != 0 || r.out.empty()) return -1;
  // stoll stops at the newline that ends the file.
  return std::stoll(r.out);
}

}  // namespace qmtest
