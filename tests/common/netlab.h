// A shaped multi-link lab for tests: tools/netlab brought up in the constructor and removed in
// the destructor (and by its own watcher should this process die first). The client
// namespace reaches an nginx (HTTP and HTTPS, HTTP/1.1 and HTTP/2) in the server namespace over
// 1..4 veth links, each shaped with tbf; a socket pinned to a link's device leaves through it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/support.h"

namespace qmtest {

struct NetlabLink {
  std::string dev;      // client-side interface (inside the client namespace)
  std::string peer;     // server-side interface (inside the server namespace)
  std::string addr;     // client-side IPv4 address of the link
  uint64_t rate_bps = 0;
};

struct IfCounters {
  bool ok = false;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};

class Netlab {
 public:
  // rates: tc rates such as "40mbit", one per link (1..4).
  explicit Netlab(const std::vector<std::string>& rates);
  ~Netlab();
  Netlab(const Netlab&) = delete;
  Netlab& operator=(const Netlab&) = delete;

  // False when the lab could not be brought up; error() says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  const std::string& client_ns() const { return client_ns_; }
  const std::string& server_ns() const { return server_ns_; }
  const std::vector<NetlabLink>& links() const { return links_; }
  const std::string& server_addr() const { return server_addr_; }
  uint16_t https_port() const { return https_port_; }
  uint16_t http_port() const { return http_port_; }
  const std::string& ca_file() const { return ca_file_; }
  // A tmpfs folder that nginx serves; files written here are downloadable at once.
  const std::string& docroot() const { return docroot_; }
  // URL of a file of the document root, over HTTPS (default) or plain HTTP.
  std::string url(const std::string& name, bool https = true) const;
  // Every NETLAB_* value the tool printed.
  const std::map<std::string, std::string>& vars() const { return vars_; }

  // Writes `size` pseudo-random bytes (from `seed`) to docroot/name; returns their SHA-256.
  std::string make_file(const std::string& name, uint64_t size, uint32_t seed = 1) const;

  // Runs argv inside the client (or server) namespace, to completion.
  RunResult client_run(const std::vector<std::string>& argv, const std::string& input = {}) const;
  RunResult server_run(const std::vector<std::string>& argv, const std::string& input = {}) const;
  // Starts argv inside the client namespace; stopped by pid when the Process goes away.
  Process client_spawn(const std::vector<std::string>& argv, const std::string& log_path = {}) const;

  // Byte counters of an interface as seen inside the client namespace (or server namespace).
  IfCounters counters(const std::string& dev, bool server_side = false) const;
  // Path of the namespace handle for setns(2), e.g. to pin a thread into the client namespace.
  std::string client_ns_path() const { return "/run/netns/" + client_ns_; }

 private:
  bool ok_ = false;
  std::string error_;
  std::string state_;
  std::map<std::string, std::string> vars_;
  std::string client_ns_, server_ns_, server_addr_, ca_file_, docroot_;
  uint16_t https_port_ = 0, http_port_ = 0;
  std::vector<NetlabLink> links_;
};

// Path of the tools/netlab script of this source tree.
std::string netlab_tool();

// Runs fn on a thread of its own that entered the lab's client namespace (the caller's threads
// stay where they are); false when the namespace could not be entered.
bool in_client(const Netlab& lab, const std::function<void()>& fn);

}  // namespace qmtest
