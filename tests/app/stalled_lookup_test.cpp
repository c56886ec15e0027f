// A stop while a name lookup hangs: inside a namespace of the test's own whose name server
// (reached over a link that swallows everything) never answers, a cancelled web download
// and a stopped diagnose run end at once instead of when the lookup gives up; so does a torrent
// run whose tracker lookup or connect hangs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/diag.h"
#include "app/gui_worker.h"
#include "app/loopback_link.h"   // tests/app
#include "app/worker_support.h"  // tests/app
#include "common/netns.h"
#include "common/support.h"

using namespace qmtest;
using apptest::wait_until;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

class NetnsStalledLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(can_use_netns(), "root and network namespaces");
    ns_ = std::make_unique<NetNs>("lk");
    ASSERT_TRUE(ns_->ok());
    // The name server sits behind a link whose far end takes nothing (a fixed neighbour entry
    // with a foreign address): queries leave and nothing ever comes back, not even an error.
    ASSERT_TRUE(ns_->ip({"link", "add", "lk0", "type", "veth", "peer", "name", "lk1"}));
    ASSERT_TRUE(ns_->ip({"addr", "add", "198.18.0.1/24", "dev", "lk0"}));
    ASSERT_TRUE(ns_->ip({"link", "set", "lk0", "up"}));
    ASSERT_TRUE(ns_->ip({"link", "set", "lk1", "up"}));
    ASSERT_TRUE(ns_->ip({"neigh", "add", "198.18.0.53", "lladdr", "02:00:00:00:00:53", "dev",
                         "lk0", "nud", "permanent"}));
    write_file(dir_ / "resolv.conf", "nameserver 198.18.0.53\noptions timeout:5 attempts:2\n");
  }
  // Runs `body` in a child inside the namespace that sees our resolv.conf; "" = all held.
  std::string in_ns(const std::function<std::string()>& body) {
    const std::string conf = dir_ / "resolv.conf";
    auto out = ns_->run([&] {
      if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return std::string("cannot mount resolv.conf: ") + strerror(errno);
      return body();
    });
    return out ? *out : std::string("child failed");
  }
  TempDir dir_;
  std::unique_ptr<NetNs> ns_;
};

}  // namespace

TEST_F(NetnsStalledLookup, CancelledWebDownloadEndsAtOnce) {
  const std::string dest = dir_ / "file.bin";
  std::string verdict = in_ns([&] {
    apptest::LoopbackLink link;
    qm_foreground_v2_config c = apptest::web_config("lo");
    qm_foreground_request r = apptest::web_request("https://stall.quaymarten.test/file.bin", dest);
    qm_gui_download_worker* w = nullptr;
    if (qm_gui_worker_start_auto(&c, &r, nullptr, nullptr, nullptr, &w) != 0)
      return std::string("no worker");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    qm_gui_worker_message m{};
    if (qm_gui_worker_take(w, &m) && m.finished)
      return std::string("ended before the cancel: the lookup did not hang");
    auto cancelled_at = clock_type::now();
    qm_gui_worker_cancel(w);
    bool ended = wait_until([&] { return qm_gui_worker_take(w, &m) && m.finished; }, 30);
    double took = seconds_since(cancelled_at);
    qm_gui_worker_destroy(&w);
    if (!ended) return std::string("never ended");
    if (took >= 2.0) return "the cancel waited " + std::to_string(took) + " s for the lookup";
    if (m.result != 130) return "result " + std::to_string(m.result) + ", not cancelled";
    return std::string();
  });
  EXPECT_EQ(verdict, "");
  EXPECT_TRUE(dir_entries(dir_.path()) == std::set<std::string>{"resolv.conf"})
      << "the cancelled download left its staging folder or a file behind";
}

TEST_F(NetnsStalledLookup, StoppedDiagnoseRunEndsAtOnce) {
  std::string verdict = in_ns([&] {
    qm_diag_set_targets("198.18.0.99", "https://stall.quaymarten.test", nullptr);
    qm_diag_link link{};
    snprintf(link.name, sizeof link.name, "lk0");
    snprintf(link.label, sizeof link.label, "Ethernet");
    link.ipv4 = true;
    qm_diag_worker* w = nullptr;
    if (qm_diag_start(&link, 1, QM_DIAG_BUNDLED, 0, nullptr, nullptr, &w) != 0)
      return std::string("no worker");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    qm_diag_report r{};
    qm_diag_take(w, &r);
    if (!r.running || r.links[0].status != QM_DIAG_DOWNLOAD_TEST)
      return std::string("not inside the download test's lookup");
    auto stopped_at = clock_type::now();
    qm_diag_cancel(w);
    bool ended = wait_until([&] { return qm_diag_take(w, &r) && !r.running; }, 30);
    double took = seconds_since(stopped_at);
    if (!ended) return std::string("never ended");
    while (qm_diag_destroy(&w) == 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (took >= 2.0) return "the stop waited " + std::to_string(took) + " s for the lookup";
    std::string log;
    for (uint64_t i = 0; i < r.log_count; ++i) log += std::string(r.log[i] + 9) + "\n";
    if (log.find("lk0: download failed (stopped, HTTP 0)\n") == std::string::npos ||
        log.find("diagnose stopped\n") == std::string::npos)
      return "log:\n" + log;
    return std::string();
  });
  EXPECT_EQ(verdict, "");
}

// The window's torrent worker: a stop while its trackers' announces are pending (one named by a
// host name that never resolves, one whose TCP connect never completes) publishes the cancelled
// end at once, instead of when the announces give up.
TEST_F(NetnsStalledLookup, CancelledTorrentEndsAtOnce) {
  const std::string dest = dir_ / "torrent";
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  ASSERT_TRUE(ns_->ip({"neigh", "add", "198.18.0.99", "lladdr", "02:00:00:00:00:53", "dev", "lk0",
                       "nud", "permanent"}));
  const struct {
    const char* name;
    const char* tracker;
  } cases[] = {
      {"name never resolves", "http%3A%2F%2Ftracker.stall.quaymarten.test%3A6969%2Fannounce"},
      {"connect hangs", "http%3A%2F%2F198.18.0.99%3A6969%2Fannounce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string verdict = in_ns([&] {
      // Trackers alone: no DHT bootstrap lookups beside them.
      qm_gui_worker_set_torrent_tuner([](qm_torrent_config* t) { t->no_dht = 1; });
      qm_foreground_v2_config cfg = apptest::web_config("lo");
      cfg.path_count = 0;
      qm_foreground_request r = apptest::web_request(
          std::string("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&tr=") +
              c.tracker,
          dest);
      qm_gui_download_worker* w = nullptr;
      if (qm_gui_worker_start_auto(&cfg, &r, nullptr, nullptr, nullptr, &w) != 0)
        return std::string("no worker");
      qm_gui_worker_message m{};
      // Running and asking for metadata: the announce is under way.
      if (!wait_until([&] { return qm_gui_worker_take(w, &m) && m.torrent.phase == 1; }, 30))
        return std::string("never reached the metadata phase");
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      if (qm_gui_worker_take(w, &m) && m.finished)
        return std::string("ended before the cancel");
      auto cancelled_at = clock_type::now();
      qm_gui_worker_cancel(w);
      bool ended = wait_until([&] { return qm_gui_worker_take(w, &m) && m.finished; }, 30);
      double took = seconds_since(cancelled_at);
      qm_gui_worker_destroy(&w);
      if (!ended) return std::string("never ended");
      // The announce alone would take 10 s (lookup) or 15 s (connect); a final "stopped" to the
      // pending tracker 2 s more.
      if (took >= 2.0) return "the cancel waited " + std::to_string(took) + " s for the tracker";
      if (m.result != 130 || m.torrent.status != 7)
        return "result " + std::to_string(m.result) + ", not cancelled";
      return std::string();
    });
    EXPECT_EQ(verdict, "");
  }
}
