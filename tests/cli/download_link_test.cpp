// The download commands into folders reached through symbolic links (a Downloads folder moved
// to another disk and linked back): the installed quaymarten inside a namespace of the test's
// own fetches from nginx in another, joined by one veth link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/netns.h"
#include "common/netns_links.h"
#include "common/nginx.h"
#include "common/support.h"

namespace {

using namespace std::chrono_literals;
using qmtest::cat;

const std::string kBin = std::string(QM_BINARY_DIR) + "/bin/quaymarten";
constexpr char kServer[] = "198.18.9.1";

class NetnsDownloadLinks : public ::testing::Test {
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
  }

  qmtest::RunResult quaymarten(std::vector<std::string> args, const std::string& input) const {
    args.insert(args.begin(), kBin);
    return qmtest::run(qmtest::netns_argv(*client_, args), input);
  }

  std::unique_ptr<qmtest::NetNs> server_, client_;
  qmtest::Nginx nginx_;
};

bool is_link(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Every download command, into a folder below a link (as ~/Downloads may be one), lands the
// file in the folder the link leads to; a destination whose own name is a link is refused with
// a message that says so, and nothing is written through the link.
TEST_F(NetnsDownloadLinks, FoldersBehindLinksAndLinksAsNames) {
  qmtest::write_file(nginx_.root() + "/f.bin", qmtest::random_bytes(1048576 + 7, 41));
  const std::string sha = qmtest::sha256sum(nginx_.root() + "/f.bin");
  const std::string url = cat("https://", kServer, ":8443/f.bin");
  qmtest::TempDir t;
  const std::string real = t / "disk", link = t / "Downloads";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((real + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  const std::string limits = "1073741824";
  const std::vector<std::string> path = {"--path", "c0:local:" + limits, "--max-object-bytes",
                                         limits, "--body-budget-bytes", limits, "--ca-file",
                                         nginx_.ca_file()};

  struct Case {
    const char* what;
    std::vector<std::string> args;  // after the command's words; NAME stands for the file
    bool batch;
  };
  std::vector<Case> cases = {
      {"run", {"download", "run", "--url-stdin", "--interface", "c0", "--integrity", "computed",
               "--max-object-bytes", limits, "--body-budget-bytes", limits,
               "--path-body-budget-bytes", limits, "--ca-file", nginx_.ca_file(),
               "--destination"}, false},
      {"run-v2", {"download", "run-v2", "--url-stdin", "--destination"}, false},
      {"run-auto", {"download", "run-auto", "--url-stdin", "--destination"}, false},
      {"batch", {"download", "run-auto", "--batch-stdin", "--destination-dir", link + "/sub"}, true},
  };
  for (Case& k : cases) {
    if (k.args[1] != "run") k.args.insert(k.args.end(), path.begin(), path.end());
    for (const bool leaf_link : {false, true}) {
      SCOPED_TRACE(cat(k.what, leaf_link ? ", the name itself a link" : ", a folder above a link"));
      const std::string name = cat(k.what, leaf_link ? "-link.bin" : ".bin");
      const std::string target = cat(real, "/", k.what, "-target.bin");
      if (leaf_link) {
        ASSERT_EQ(symlink(target.c_str(), (real + "/sub/" + name).c_str()), 0);
      }
      std::vector<std::string> args = k.args;
      if (!k.batch) {
        // The destination's value follows its option at the end of the list, before --path.
        const auto at = std::find(args.begin(), args.end(), "--destination") + 1;
        args.insert(at, link + "/sub/" + name);
      }
      const auto r = quaymarten(args, k.batch ? cat(name, " ", url, "\n") : url + "\n");
      if (leaf_link) {
        EXPECT_NE(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("is a symbolic link"), std::string::npos) << r.err;
        EXPECT_TRUE(is_link(real + "/sub/" + name));
        EXPECT_NE(access(target.c_str(), F_OK), 0) << "written through the link";
      } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(qmtest::sha256sum(real + "/sub/" + name), sha);
      }
      // No staging folder is left beside the files.
      for (const std::string& e : qmtest::dir_entries(real + "/sub"))
        EXPECT_NE(e.rfind(".qm-", 0), 0u) << e;
    }
  }
}

}  // namespace
