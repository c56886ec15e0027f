// The internet-route monitor in a namespace of the test's own: no default route is offline,
// adding one reports online, removing it offline again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/netns.h"
#include "common/support.h"
#include "platform/route_monitor.h"

namespace {

// Polls up to 300 times, 10 ms apart, so it gives up after about three seconds. A status that
// comes and goes between two polls is missed.
bool wait_for(const std::atomic<int32_t>& v, int32_t want) {
  for (int i = 0; i < 300; ++i) {
    if (v.load() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(NetnsRouteMonitor, DefaultRouteComesAndGoes) {
  if (!qmtest::can_use_netns()) GTEST_SKIP() << "needs network namespaces";
  qmtest::NetNs ns("route");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.ip({"link", "add", "qmr0", "type", "veth", "peer", "name", "qmr1"}));
  ASSERT_TRUE(ns.ip({"addr", "add", "198.18.5.1/24", "dev", "qmr0"}));
  ASSERT_TRUE(ns.ip({"link", "set", "qmr0", "up"}));
  // A veth end has carrier only while its peer is up too, so both ends are raised before the route
  // is added.
  ASSERT_TRUE(ns.ip({"link", "set", "qmr1", "up"}));
  std::string name = ns.name();
  auto out = ns.run([name]() -> std::string {
    // -1 is neither status waited for below, so the first wait can end only through a callback.
    std::atomic<int32_t> status{-1};
    std::atomic<int> reports{0};
    struct Ctx {
      std::atomic<int32_t>* status;
      std::atomic<int>* reports;
    } ctx{&status, &reports};
    // Captures nothing; the test's state arrives through the context pointer.
    auto fn = [](void* c, int32_t s) {
      auto* x = static_cast<Ctx*>(c);
      x->status->store(s);
      x->reports->fetch_add(1);
    };
    // Failed steps add a word each, so one run can show several of them in the final comparison.
    std::string r;
    if (qm_route_status_now() != 2) r += "now-not-offline ";
    qm_route_monitor* m = qm_route_monitor_start(fn, &ctx);
    if (!m) return "no monitor";
    if (!wait_for(status, 2)) r += "start-not-offline ";
    qmtest::run({"/usr/sbin/ip", "route", "add", "default", "via", "198.18.5.2", "dev", "qmr0"});
    if (!wait_for(status, 1)) r += "no-online ";
    if (qm_route_status_now() != 1) r += "now-not-online ";
    qmtest::run({"/usr/sbin/ip", "route", "del", "default"});
    if (!wait_for(status, 2)) r += "no-offline-again ";
    qm_route_monitor_stop(m);
    // Counted once stop has returned: a later report would use ctx, which dies with this lambda.
    int after = reports.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (reports.load() != after) r += "report-after-stop ";
    return r.empty() ? "ok" : r;
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "ok");
}

// Without a callback no monitor is made, and stopping a null monitor is accepted.
TEST(RouteMonitor, NeedsACallback) { EXPECT_EQ(qm_route_monitor_start(nullptr, nullptr), nullptr); qm_route_monitor_stop(nullptr); }
