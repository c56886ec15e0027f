// The diagnose tab's glue against real links: veth pairs in a namespace of the test's own, one
// of them named like a phone ("iPhone USB"). The canvas runs in a child inside the namespace
// and reports what it saw as text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/canvas_fixture.h"    // tests/app
#include "app/diag.h"
#include "app/transfer_support.h"  // tests/app
#include "common/netns.h"
#include "common/support.h"

using namespace qmtest;
using apptest::pump;

namespace {

class NetnsCanvasDiag : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(getuid() == 0, "root");
    ns_ = std::make_unique<NetNs>("dg");
    ASSERT_TRUE(ns_->ok());
    ns_->exec({"sysctl", "-w", "net.ipv4.ping_group_range=0 2147483647"});
    ASSERT_TRUE(ns_->ip({"link", "set", "lo", "up"}));
    add_pair("ph1", "ph1p", 1, "iPhone USB");
    add_pair("et1", "et1p", 2, "Ethernet");
  }
  // A veth pair, both ends up, addressed and named, with a default route through the first
  // end so that the unanswered echo requests leave through it.
  void add_pair(const std::string& a, const std::string& b, int net, const std::string& alias) {
    ASSERT_TRUE(ns_->ip({"link", "add", a, "type", "veth", "peer", "name", b}));
    // A veth end counts as a link only when an alias names it one: both ends do here.
    ASSERT_TRUE(ns_->ip({"link", "set", a, "alias", alias}));
    ASSERT_TRUE(ns_->ip({"link", "set", b, "alias", "Ethernet"}));
    const std::string p = "198.18." + std::to_string(net) + ".";
    ASSERT_TRUE(ns_->ip({"addr", "add", p + "1/24", "dev", a}));
    ASSERT_TRUE(ns_->ip({"addr", "add", p + "2/24", "dev", b}));
    ASSERT_TRUE(ns_->ip({"link", "set", a, "up"}));
    ASSERT_TRUE(ns_->ip({"link", "set", b, "up"}));
    ASSERT_TRUE(ns_->ip({"route", "add", "default", "dev", a, "metric", std::to_string(100 + net)}));
  }
  // Runs `body` with a fresh canvas on the diagnose tab inside the namespace; the text it
  // returns is the child's verdict ("" = all held).
  std::string in_ns(const std::function<std::string(Canvas&, MainQueue&, FakeHost&)>& body) {
    auto out = ns_->run([&] {
      TempDir state;
      setenv("QUAYMARTEN_STATE_DIR", state.path().c_str(), 1);
      // Echo requests to a neighbour that never answers: a second per request and link.
      qm_diag_set_targets("198.18.99.99", "https://198.18.99.99:9", nullptr);
      FakeHost host;
      auto q = std::make_shared<MainQueue>();
      auto c = Canvas::create(&host, q);
      if (!c || c->failed) return std::string("no canvas");
      // The update check at launch (refused on loopback) ends first: a start during it waits.
      pump(*q, [&] { return !c->updateRunning; }, 5);
      if (c->updateRunning) return std::string("update check at launch did not end");
      c->selectTab(QM_TAB_DIAGNOSE);
      c->refresh();
      std::string verdict = body(*c, *q, host);
      c.reset();
      return verdict;
    });
    return out ? *out : std::string("child failed");
  }
  std::unique_ptr<NetNs> ns_;
};

int64_t index_of(const Canvas& c, const char* name) {
  for (uint64_t i = 0; i < c.diag->report.count; ++i)
    if (strcmp(c.diag->report.links[i].name, name) == 0) return int64_t(i);
  return -1;
}

// Starts a ping-only test and waits until it really runs.
std::string start_test(Canvas& c, MainQueue& q) {
  c.diag->action = QM_DIAG_PING_ONLY;
  c.diagCommand(QM_DIAG_START);
  if (!c.diagWorker || !c.diag->report.running) return "test did not start; ";
  pump(q, [] { return false; }, 0.3);
  return c.diag->report.running ? "" : "test ended by itself; ";
}

// Seconds until the running test has ended and its worker is gone.
double seconds_to_end(Canvas& c, MainQueue& q, double limit) {
  auto t0 = std::chrono::steady_clock::now();
  pump(q, [&] { return !c.diagWorker; }, limit);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(NetnsCanvasDiag, PhoneLosingMobileDataOrUnpluggedCancelsTheTest) {
  std::string verdict = in_ns([&](Canvas& c, MainQueue& q, FakeHost&) {
    std::string v;
    int64_t phone = index_of(c, "ph1");
    if (phone < 0 || !c.diag->report.links[phone].mobile || !c.diag->report.links[phone].mobile_allowed)
      return std::string("phone link not listed as mobile with consent");
    if (index_of(c, "et1") < 0) return std::string("ethernet link not listed");

    // Mobile data switched off on the download tab: the next tick cancels.
    v += start_test(c, q);
    if (!apptest::shot(c, QM_TAB_DIAGNOSE, "diagnose-running")) v += "no picture; ";
    c.selectTab(QM_TAB_DIAGNOSE);
    snprintf(c.download.mobile_off[c.download.mobile_off_count++], 32, "ph1");
    ++c.download.mobile_off_revision;
    c.refresh();
    // The upload tab marks the phone within the same tick.
    bool marked = false;
    for (uint64_t i = 0; i < c.upload.link_count; ++i)
      if (strcmp(c.upload.links[i].name, "ph1") == 0) marked = c.upload.links[i].mobile_off;
    if (!marked) v += "upload tab does not mark the phone; ";
    double s = seconds_to_end(c, q, 10);
    if (s > 1.5) v += "switch-off cancel took " + std::to_string(s) + " s; ";

    // Consent back, then the phone unplugged during a test.
    c.download.mobile_off_count = 0;
    ++c.download.mobile_off_revision;
    c.refresh();
    v += start_test(c, q);
    run({"ip", "link", "del", "ph1"});
    c.refresh();
    s = seconds_to_end(c, q, 10);
    if (s > 1.5) v += "unplug cancel took " + std::to_string(s) + " s; ";
    return v;
  });
  EXPECT_EQ("", verdict);
}

TEST_F(NetnsCanvasDiag, EthernetOnlyTestIsNeverCancelledSo) {
  std::string verdict = in_ns([&](Canvas& c, MainQueue& q, FakeHost&) {
    run({"ip", "link", "del", "ph1"});
    c.refresh();
    std::string v = start_test(c, q);
    // Names on the mobile-data-off list that are not phones change nothing.
    snprintf(c.download.mobile_off[c.download.mobile_off_count++], 32, "et1");
    snprintf(c.download.mobile_off[c.download.mobile_off_count++], 32, "et1p");
    ++c.download.mobile_off_revision;
    // A control for the cancel bounds above: untouched, a test runs on for seconds.
    for (int i = 0; i < 12; ++i) {
      c.refresh();
      pump(q, [] { return false; }, 0.25);
    }
    if (!c.diagWorker || !c.diag->report.running) v += "ethernet-only test was cancelled; ";
    c.diagCommand(QM_DIAG_STOP);
    if (seconds_to_end(c, q, 10) > 5) v += "stop did not end the test; ";
    return v;
  });
  EXPECT_EQ("", verdict);
}

TEST_F(NetnsCanvasDiag, OneLinkStartFollowsItsInterfaceOrDoesNotStart) {
  std::string verdict = in_ns([&](Canvas& c, MainQueue& q, FakeHost&) {
    std::string v;
    int64_t last = index_of(c, "et1p");
    if (last < 2) return std::string("expected et1p behind two links, at ") + std::to_string(last);
    // The phone pair goes away between the press and the start (a start queued behind the
    // update check, with another tab shown meanwhile): the test runs on et1p at its new place.
    c.diag->action = QM_DIAG_ONE_LINK;
    c.diag->action_link = uint64_t(last);
    c.selectTab(QM_TAB_DOWNLOAD);
    run({"ip", "link", "del", "ph1"});
    c.refresh();
    c.diagCommand(QM_DIAG_START);
    if (!c.diagWorker) return v + "one-link test did not start";
    if (strcmp(c.diag->report.links[c.diag->action_link].name, "et1p") != 0)
      v += std::string("started on ") + c.diag->report.links[c.diag->action_link].name + "; ";
    c.diagCommand(QM_DIAG_STOP);
    seconds_to_end(c, q, 10);

    // Gone altogether: nothing starts.
    c.diag->action = QM_DIAG_ONE_LINK;
    c.diag->action_link = uint64_t(index_of(c, "et1p"));
    run({"ip", "link", "del", "et1"});
    c.refresh();
    c.diagCommand(QM_DIAG_START);
    if (c.diagWorker) v += "started on a vanished link; ";
    return v;
  });
  EXPECT_EQ("", verdict);
}

}  // namespace
