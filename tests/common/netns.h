// Network namespaces made by a test: a uniquely named namespace removed at destruction, and a
// way to run test code inside it in a child process with a sysfs of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qmtest {

class NetNs {
 public:
  // Creates "qm<tag><pid><n>"; ok() tells whether that worked.
  explicit NetNs(const std::string& tag);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs `ip -n NAME ARGS...`; true on exit status 0. Failures are printed to stderr.
  bool ip(const std::vector<std::string>& args) const;
  // Runs a program inside the namespace (ip netns exec); returns its standard output, or
  // nothing when it failed.
  std::optional<std::string> exec(const std::vector<std::string>& argv) const;
  // Runs `fn` in a forked child that entered this namespace and mounted its own sysfs (so that
  // /sys/class/net shows this namespace's interfaces). Returns the bytes `fn` returned, or
  // nothing when the child could not enter the namespace or died.
  std::optional<std::string> run(const std::function<std::string()>& fn) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// NetNs::run for a namespace made elsewhere (such as the lab's client namespace), by name.
std::optional<std::string> run_in_netns(const std::string& name,
                                        const std::function<std::string()>& fn);

}  // namespace qmtest
