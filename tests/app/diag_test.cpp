// The diagnose worker: its log ring, argument checks, the echo-reply check and a run with no
// testable link (no network), then real runs in a two-link lab whose server answers pings and
// speed tests, with echo requests dropped by nftables and a run cancelled mid-transfer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/diag.h"
#include "app/worker_support.h"  // tests/app
#include "common/netlab.h"
#include "common/support.h"

using namespace qmtest;
using apptest::Notes;
using apptest::wait_until;

namespace {

// A log line without its "HH:MM:SS " clock time.
std::string text_of(const char* line) { return strlen(line) >= 9 ? std::string(line + 9) : ""; }

std::vector<std::string> log_of(const qm_diag_report& r) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < r.log_count; ++i) out.push_back(text_of(r.log[i]));
  return out;
}

bool has_line(const qm_diag_report& r, const std::string& line) {
  for (const std::string& l : log_of(r))
    if (l == line) return true;
  return false;
}

std::string joined(const qm_diag_report& r) {
  std::string s;
  for (const std::string& l : log_of(r)) s += l + "\n";
  return s;
}

qm_diag_link link(const std::string& name, bool ipv4 = true) {
  qm_diag_link l{};
  snprintf(l.name, sizeof l.name, "%s", name.c_str());
  snprintf(l.label, sizeof l.label, "Ethernet");
  l.ipv4 = ipv4;
  return l;
}

}  // namespace

TEST(DiagLog, SixtyFifthLineDropsTheFirst) {
  qm_diag_report r{};
  for (int i = 1; i <= 65; ++i) qm_diag_log_append(&r, ("line " + std::to_string(i)).c_str());
  EXPECT_EQ(64u, r.log_count);
  EXPECT_EQ("line 2", text_of(r.log[0]));
  EXPECT_EQ("line 65", text_of(r.log[63]));
  // The clock time leads every line; a long text is cut to 127 bytes in all.
  EXPECT_EQ(':', r.log[0][2]);
  EXPECT_EQ(' ', r.log[0][8]);
  qm_diag_log_append(&r, std::string(300, 'x').c_str());
  EXPECT_EQ(127u, strlen(r.log[63]));
  EXPECT_EQ("line 3", text_of(r.log[0]));
}

TEST(DiagEcho, ReplyCheck) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint16_t sequence;
    bool match;
  };
  std::vector<uint8_t> ip(20, 0);
  ip[0] = 0x45;
  auto with_ip = [&](std::vector<uint8_t> icmp) {
    std::vector<uint8_t> v = ip;
    v.insert(v.end(), icmp.begin(), icmp.end());
    return v;
  };
  const Case cases[] = {
      {"echo reply", {0, 0, 0, 0, 0x12, 0x34, 0, 7}, 7, true},
      {"any identifier", {0, 0, 0xFF, 0xFF, 0xAB, 0xCD, 0x01, 0x02}, 0x0102, true},
      {"other sequence", {0, 0, 0, 0, 0x51, 0x4D, 0, 8}, 7, false},
      {"echo request", {8, 0, 0, 0, 0x51, 0x4D, 0, 7}, 7, false},
      {"seven bytes", {0, 0, 0, 0, 0x51, 0x4D, 0}, 0, false},
      {"after an IPv4 header", with_ip({0, 0, 0, 0, 0x51, 0x4D, 0, 20}), 20, true},
      {"IPv4 header, too short after it", with_ip({0, 0, 0, 0, 0x51, 0x4D, 0}), 0, false},
      {"header length past the end", {0x4F, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false},
      {"header length zero", {0x40, 0, 0, 0, 0, 0, 0, 0}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy of exactly the datagram's size, so ASan sees any read past it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
    memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(c.match, qm_diag_echo_reply_matches(exact.get(), c.bytes.size(), c.sequence));
  }
  EXPECT_FALSE(qm_diag_echo_reply_matches(nullptr, 8, 0));
}

TEST(DiagWorker, StartChecksItsArguments) {
  qm_diag_link links[5] = {link("a"), link("b"), link("c"), link("d"), link("e")};
  qm_diag_worker* w = nullptr;
  EXPECT_EQ(2, qm_diag_start(links, 0, 0, 0, nullptr, nullptr, &w));
  EXPECT_EQ(2, qm_diag_start(links, 5, 0, 0, nullptr, nullptr, &w));
  EXPECT_EQ(2, qm_diag_start(nullptr, 1, 0, 0, nullptr, nullptr, &w));
  EXPECT_EQ(2, qm_diag_start(links, 1, 0, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(2, qm_diag_start(links, 2, 3, 2, nullptr, nullptr, &w));
  EXPECT_EQ(nullptr, w);
  EXPECT_FALSE(qm_diag_take(nullptr, nullptr));
  EXPECT_EQ(2, qm_diag_destroy(nullptr));
  EXPECT_EQ(2, qm_diag_destroy(&w));
  qm_diag_cancel(nullptr);
  EXPECT_FALSE(qm_diag_set_targets("not-an-address", nullptr, nullptr));
}

// The only link is a phone link with mobile data off: skipped, never tested, and the run ends
// right after its start line. The other links stay untouched in mode 3.
TEST(DiagWorker, MobileLinkWithDataOffIsSkipped) {
  qm_diag_link links[2] = {link("qm-none0"), link("qm-none1")};
  links[0].mobile = true;
  links[0].status = QM_DIAG_DONE;  // left over from an earlier run: reset at the start
  snprintf(links[0].message, sizeof links[0].message, "OLD");
  links[1].ping_sent = 9;
  Notes notes;
  qm_diag_worker* w = nullptr;
  ASSERT_EQ(0, qm_diag_start(links, 2, QM_DIAG_ONE_LINK, 0, Notes::fn, &notes, &w));
  qm_diag_report r{};
  ASSERT_TRUE(wait_until([&] { return qm_diag_take(w, &r) && !r.running; }, 10));
  EXPECT_EQ(0, qm_diag_destroy(&w));
  EXPECT_EQ(nullptr, w);
  EXPECT_EQ(2, qm_diag_destroy(&w));
  EXPECT_EQ((std::vector<std::string>{"diagnose started (one link)",
                                      "qm-none0: skipped, mobile data is switched off",
                                      "diagnose finished"}),
            log_of(r));
  EXPECT_EQ(QM_DIAG_SKIPPED, r.links[0].status);
  EXPECT_STREQ("MOBILE DATA OFF", r.links[0].message);
  EXPECT_EQ(QM_DIAG_READY, r.links[1].status);
  EXPECT_EQ(9u, r.links[1].ping_sent);
  EXPECT_EQ(2u, r.count);
  EXPECT_GE(notes.count.load(), 1);
  EXPECT_GE(r.sequence, 4u);
}

namespace {

bool lab_tools_present() {
  return can_use_netns() && !which("nginx").empty() && !which("tc").empty() &&
         !which("nft").empty();
}

double mbit(double bytes_per_s) { return bytes_per_s * 8 / 1e6; }

class NetnsDiag : public ::testing::Test {
 protected:
  virtual std::vector<std::string> rates() const { return {"40mbit", "20mbit"}; }
  void SetUp() override {
    QM_REQUIRE(lab_tools_present(), "root, network namespaces, nginx, tc and nft");
    lab = std::make_unique<Netlab>(rates());
    ASSERT_TRUE(lab->ok()) << lab->error();
    lab->make_file("__down", 25'000'000, 5);
    // Unprivileged ICMP sockets only in the client namespace, where the worker runs.
    RunResult s = lab->client_run({"sysctl", "-w", "net.ipv4.ping_group_range=0 2147483647"});
    ASSERT_EQ(0, s.status) << s.err;
    std::string base = "https://" + lab->server_addr() + ":" + std::to_string(lab->https_port());
    ASSERT_TRUE(qm_diag_set_targets(lab->server_addr().c_str(), base.c_str(), lab->ca_file().c_str()));
  }
  void TearDown() override { qm_diag_set_targets(nullptr, nullptr, nullptr); }

  std::vector<qm_diag_link> links(size_t n) const {
    std::vector<qm_diag_link> v;
    for (size_t i = 0; i < n; ++i) v.push_back(link(lab->links()[i].dev));
    return v;
  }
  // Runs the worker from a thread inside the client namespace to its end; `during` sees each
  // report taken on the way and may act on the worker.
  qm_diag_report run(std::vector<qm_diag_link> l, int32_t mode, uint64_t index = 0,
                     const std::function<void(qm_diag_worker*, const qm_diag_report&)>& during = {}) {
    qm_diag_report r{};
    bool entered = in_client(*lab, [&] {
      qm_diag_worker* w = nullptr;
      ASSERT_EQ(0, qm_diag_start(l.data(), l.size(), mode, index, Notes::fn, &notes, &w));
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
      while (qm_diag_take(w, &r) && r.running && std::chrono::steady_clock::now() < end) {
        if (during) during(w, r);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_FALSE(r.running);
      ASSERT_TRUE(wait_until([&] { return qm_diag_destroy(&w) == 0; }, 5));
    });
    EXPECT_TRUE(entered);
    return r;
  }
  std::string access_log() const { return read_file(lab->vars().at("NETLAB_STATE") + "/speed-access.log"); }
  void nft(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = lab->server_run(argv);
    ASSERT_EQ(0, r.status) << r.err;
  }
  void drop_echo_requests(const std::vector<std::string>& match) {
    nft({"add", "table", "inet", "qmtest"});
    nft({"add", "chain", "inet", "qmtest", "in", "{ type filter hook input priority 0 ; }"});
    nft({"flush", "chain", "inet", "qmtest", "in"});
    std::vector<std::string> rule = {"add", "rule", "inet", "qmtest", "in", "icmp", "type", "echo-request"};
    rule.insert(rule.end(), match.begin(), match.end());
    rule.push_back("drop");
    nft(rule);
  }
  // A measured rate never exceeds what the shaped links can carry, and is of their order: a
  // busy machine may fall short of the shaping, so the floor is half of it, not near it.
  void expect_rate(double bytes_per_s, uint64_t rate_bps, const char* what) {
    EXPECT_LE(mbit(bytes_per_s), double(rate_bps) / 1e6 * 1.15) << what;
    EXPECT_GE(mbit(bytes_per_s), double(rate_bps) / 1e6 * 0.5) << what;
  }

  std::unique_ptr<Netlab> lab;
  Notes notes;
};

}  // namespace

// Each link in turn: 20 of 20 echoes answered, then download and upload at the link's rate.
TEST_F(NetnsDiag, EachLinkPingsAndMeasuresBothWays) {
  qm_diag_report r = run(links(2), QM_DIAG_EACH_LINK);
  SCOPED_TRACE(joined(r));
  EXPECT_EQ("diagnose started (each link)", log_of(r).front());
  EXPECT_EQ("diagnose finished", log_of(r).back());
  for (size_t i = 0; i < 2; ++i) {
    const qm_diag_link& l = r.links[i];
    const NetlabLink& nl = lab->links()[i];
    SCOPED_TRACE(nl.dev);
    EXPECT_EQ(QM_DIAG_DONE, l.status);
    EXPECT_TRUE(l.ping_done);
    EXPECT_EQ(20u, l.ping_sent);
    EXPECT_EQ(20u, l.ping_received);
    EXPECT_TRUE(has_line(r, nl.dev + ": ping " + lab->server_addr() + " 20/20 replies"));
    EXPECT_GT(l.ping_min_ms, 0.0);
    EXPECT_LE(l.ping_min_ms, l.ping_avg_ms);
    EXPECT_LE(l.ping_avg_ms, l.ping_max_ms);
    EXPECT_GE(l.jitter_ms, 0.0);
    EXPECT_TRUE(l.download_done);
    EXPECT_TRUE(l.upload_done);
    expect_rate(l.download_rate, nl.rate_bps, "download");
    expect_rate(l.upload_rate, nl.rate_bps, "upload");
    EXPECT_EQ(10'000'000u, l.upload_bytes);
    EXPECT_GT(l.download_bytes, 0u);
    EXPECT_LE(l.download_bytes, 25'000'000u);
    EXPECT_EQ(0u, l.live_bytes);
  }
  EXPECT_FALSE(r.combined_download);
  EXPECT_FALSE(r.combined_upload);
  EXPECT_GE(notes.count.load(), 1);
}

// Ping only: every tenth echo request dropped gives 18 of 20 per link, no suffix, and no
// HTTP request at all; with all dropped, "(all lost)" and FAILED.
TEST_F(NetnsDiag, PingOnlyCountsLostEchoes) {
  drop_echo_requests({"numgen", "inc", "mod", "10", "==", "0"});
  qm_diag_report r = run(links(2), QM_DIAG_PING_ONLY);
  SCOPED_TRACE(joined(r));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(20u, r.links[i].ping_sent);
    EXPECT_EQ(18u, r.links[i].ping_received);
    EXPECT_EQ(QM_DIAG_DONE, r.links[i].status);
    EXPECT_FALSE(r.links[i].download_done);
    EXPECT_TRUE(has_line(r, lab->links()[i].dev + ": ping " + lab->server_addr() + " 18/20 replies"));
  }
  EXPECT_EQ("diagnose started (ping only)", log_of(r).front());
  EXPECT_EQ("", access_log());

  drop_echo_requests({});
  r = run(links(1), QM_DIAG_PING_ONLY);
  SCOPED_TRACE(joined(r));
  EXPECT_EQ(20u, r.links[0].ping_sent);
  EXPECT_EQ(0u, r.links[0].ping_received);
  EXPECT_TRUE(r.links[0].ping_done);
  EXPECT_EQ(QM_DIAG_FAILED, r.links[0].status);
  EXPECT_TRUE(has_line(r, lab->links()[0].dev + ": ping " + lab->server_addr() + " 0/20 replies (all lost)"));
  EXPECT_EQ("", access_log());
}

// All links at once: the combined rates are of the sum of the links' rates, never above it.
TEST_F(NetnsDiag, BundledSumsTheLinks) {
  qm_diag_report r = run(links(2), QM_DIAG_BUNDLED);
  SCOPED_TRACE(joined(r));
  EXPECT_EQ("diagnose started (bundled)", log_of(r).front());
  uint64_t sum = lab->links()[0].rate_bps + lab->links()[1].rate_bps;
  EXPECT_TRUE(r.combined_download);
  EXPECT_TRUE(r.combined_upload);
  expect_rate(r.combined_download_rate, sum, "combined download");
  expect_rate(r.combined_upload_rate, sum, "combined upload");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(r.links[i].ping_done);
    EXPECT_EQ(QM_DIAG_DONE, r.links[i].status);
  }
  bool found = false;
  for (const std::string& l : log_of(r))
    found |= l.rfind("all links together: download ", 0) == 0 &&
             l.find("Mbit/s (sum of the links running at the same time)") != std::string::npos;
  EXPECT_TRUE(found);
}

// A link without IPv4 skips its ping but is measured; a phone link with data off is skipped;
// with one usable link a bundled run sets no combined result; mobile bytes are reported.
TEST_F(NetnsDiag, NoIpv4MobileOffAndOneUsableLink) {
  std::vector<qm_diag_link> l = links(2);
  l[0].ipv4 = false;
  l[0].mobile = true;
  l[0].mobile_allowed = true;
  l[1].mobile = true;
  qm_diag_report r = run(l, QM_DIAG_EACH_LINK);
  SCOPED_TRACE(joined(r));
  const std::string a = lab->links()[0].dev, b = lab->links()[1].dev;
  EXPECT_TRUE(has_line(r, a + ": ping skipped, no IPv4 address"));
  EXPECT_FALSE(r.links[0].ping_done);
  EXPECT_TRUE(r.links[0].download_done);
  EXPECT_TRUE(r.links[0].upload_done);
  EXPECT_EQ(QM_DIAG_DONE, r.links[0].status);
  EXPECT_EQ(QM_DIAG_SKIPPED, r.links[1].status);
  EXPECT_STREQ("MOBILE DATA OFF", r.links[1].message);
  EXPECT_TRUE(has_line(r, b + ": skipped, mobile data is switched off"));
  EXPECT_FALSE(r.links[1].ping_done);
  char used[64];
  snprintf(used, sizeof used, "mobile data used: %.1f MB",
           double(r.links[0].download_bytes + r.links[0].upload_bytes) / 1e6);
  EXPECT_EQ(used, log_of(r).back());

  l = links(2);
  l[1].mobile = true;
  r = run(l, QM_DIAG_BUNDLED);
  SCOPED_TRACE(joined(r));
  EXPECT_TRUE(r.links[0].download_done);
  EXPECT_FALSE(r.combined_download);
  EXPECT_FALSE(r.combined_upload);
  for (const std::string& line : log_of(r)) EXPECT_EQ(std::string::npos, line.find("all links together"));
}

// Cancelled during the first download: that transfer's failure line says "stopped", every
// selected link ends STOPPED, and the worker can be destroyed within two seconds.
TEST_F(NetnsDiag, CancelDuringATransfer) {
  std::chrono::steady_clock::time_point cancelled_at{};
  qm_diag_report r = run(links(2), QM_DIAG_EACH_LINK, 0, [&](qm_diag_worker* w, const qm_diag_report& now) {
    if (cancelled_at.time_since_epoch().count() == 0 && now.links[0].status == QM_DIAG_DOWNLOAD_TEST &&
        now.links[0].live_bytes > 0) {
      cancelled_at = std::chrono::steady_clock::now();
      qm_diag_cancel(w);
    }
  });
  auto took = std::chrono::steady_clock::now() - cancelled_at;
  SCOPED_TRACE(joined(r));
  ASSERT_NE(0, cancelled_at.time_since_epoch().count());
  EXPECT_LT(took, std::chrono::seconds(2));
  const std::string a = lab->links()[0].dev;
  bool stopped_line = false;
  for (const std::string& l : log_of(r)) stopped_line |= l.rfind(a + ": download failed (stopped, HTTP ", 0) == 0;
  EXPECT_TRUE(stopped_line);
  EXPECT_EQ(QM_DIAG_STOPPED, r.links[0].status);
  EXPECT_EQ(QM_DIAG_STOPPED, r.links[1].status);
  EXPECT_FALSE(r.links[1].ping_done);
  EXPECT_EQ("diagnose stopped", log_of(r).back());
}

// An 8 mbit link cannot move 25 MB in the 10 s window: the download is cut there and still
// measured, marked ", time window".
class SlowNetnsDiag : public NetnsDiag {
  std::vector<std::string> rates() const override { return {"8mbit"}; }
};

TEST_F(SlowNetnsDiag, DownloadEndsAtTheTimeWindow) {
  auto t0 = std::chrono::steady_clock::now();
  qm_diag_report r = run(links(1), QM_DIAG_ONE_LINK, 0);
  SCOPED_TRACE(joined(r));
  const qm_diag_link& l = r.links[0];
  EXPECT_TRUE(l.download_done);
  EXPECT_LT(l.download_bytes, 25'000'000u);
  expect_rate(l.download_rate, lab->links()[0].rate_bps, "download");
  bool window = false;
  for (const std::string& line : log_of(r))
    window |= line.rfind(lab->links()[0].dev + ": download ", 0) == 0 &&
              line.find(" s, time window)") != std::string::npos;
  EXPECT_TRUE(window);
  EXPECT_EQ(QM_DIAG_DONE, l.status);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(40));
}
