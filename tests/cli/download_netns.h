// What the download-command tests in namespaces share: quaymarten (the installed layout of the
// build tree) inside a client namespace of the test's own, fetching from nginx in a server
// namespace over one veth link whose client end is labelled an Ethernet link, and a relay in
// the server namespace that holds a download mid-way where a test must act while it runs.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/held_relay.h"
#include "common/netns.h"
#include "common/netns_links.h"
#include "common/nginx.h"
#include "common/support.h"

namespace dlns {

using namespace std::chrono_literals;
using qmtest::cat;

inline const std::string kBin = std::string(QM_BINARY_DIR) + "/bin/quaymarten";
inline constexpr char kServer[] = "198.18.9.1";

class DownloadNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(qmtest::can_use_netns(), "root and network namespaces");
    QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
    server_ = std::make_unique<qmtest::NetNs>("dls");
    client_ = std::make_unique<qmtest::NetNs>("dlc");
    ASSERT_TRUE(server_->ok() && client_->ok());
    ASSERT_TRUE(qmtest::netns_quiet(*server_) && qmtest::netns_quiet(*client_));
    ASSERT_TRUE(qmtest::veth_link(*server_, "s0", cat(kServer, "/24"), *client_, "c0",
                                  "198.18.9.2/24"));
    // A veth end counts as a link only when an alias names it one.
    ASSERT_TRUE(client_->ip({"link", "set", "c0", "alias", "Ethernet"}));
    qmtest::NginxConfig cfg;
    cfg.address = kServer;
    cfg.port = 8443;
    cfg.exec_prefix = qmtest::netns_argv(*server_, {});
    cfg.ready = [this] {
      bool up = false;
      return qmtest::netns_thread(*client_, [&] { up = qmtest::wait_for_tcp(kServer, 8443, 200ms); }) &&
             up;
    };
    ASSERT_TRUE(nginx_.start(cfg)) << nginx_.why();
    ASSERT_TRUE(relay_.start(kServer, 8443, kServer, "/run/netns/" + server_->name()));
  }

  std::string url(const std::string& name) const { return cat("https://", kServer, ":8443/", name); }
  // The same file through the relay.
  std::string held_url(const std::string& name) const { return relay_.via(url(name)); }

  // quaymarten (or `program`) inside the client namespace, to its end; `as` prefixes its argv
  // (setpriv, say).
  qmtest::RunResult quaymarten(std::vector<std::string> args, const std::string& input,
                               const std::vector<std::string>& as = {},
                               const std::string& program = kBin) const {
    args.insert(args.begin(), program);
    args.insert(args.begin(), as.begin(), as.end());
    return qmtest::run(qmtest::netns_argv(*client_, args), input);
  }

  // The options every --path command needs after its words, with `ca` as the CA file.
  std::vector<std::string> path_options(const std::string& ca) const {
    const std::string limits = "1073741824";
    return {"--path", "c0:local:" + limits, "--max-object-bytes", limits, "--body-budget-bytes",
            limits, "--ca-file", ca, "--timeout", "240000"};
  }

  std::unique_ptr<qmtest::NetNs> server_, client_;
  qmtest::Nginx nginx_;
  qmtest::HeldRelay relay_;
};

// The four download commands as the tests give them: their words and the option that
// names the destination (a folder for the batch), before the --path options.
struct Command {
  const char* what;
  std::vector<std::string> words;
  const char* option;
  bool batch;
  std::string name;  // as the error lines name the command
};

inline std::vector<Command> commands() {
  return {{"run", {"download", "run", "--url-stdin", "--interface", "c0", "--integrity", "computed"},
           "--destination", false, "download.run"},
          {"run-v2", {"download", "run-v2", "--url-stdin"}, "--destination", false,
           "download.run-v2"},
          {"run-auto", {"download", "run-auto", "--url-stdin"}, "--destination", false,
           "download.run-auto"},
          {"batch", {"download", "run-auto", "--batch-stdin"}, "--destination-dir", true,
           "download.run-auto"}};
}

// Its arguments with `where` as the destination (a folder for the batch, which fetches NAME).
inline std::vector<std::string> arguments(const Command& k, const std::string& where,
                                   const std::vector<std::string>& path_options) {
  std::vector<std::string> a = k.words;
  a.insert(a.end(), {k.option, where});
  if (k.words[1] == "run") {
    const std::string limits = "1073741824";
    a.insert(a.end(), {"--max-object-bytes", limits, "--body-budget-bytes", limits,
                       "--path-body-budget-bytes", limits, "--ca-file",
                       path_options[std::find(path_options.begin(), path_options.end(),
                                              "--ca-file") - path_options.begin() + 1]});
  } else {
    a.insert(a.end(), path_options.begin(), path_options.end());
  }
  return a;
}

inline bool is_link(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace dlns
