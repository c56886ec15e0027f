// Socket rows from real sockets of this test process and its children, and the reverse-name
// cache of the traffic glue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "app/canvas_system.h"
#include "app/system_fixture.h"
#include "app/system_glue.h"
#include "platform/raii.h"

namespace {

qm::unique_fd tcp_listen(const char* address, uint16_t* port) {
  qm::unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.get(), 8) != 0)
    return {};
  socklen_t len = sizeof a;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

qm::unique_fd tcp_connect(const char* to, uint16_t port, const char* from = nullptr) {
  qm::unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (from) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, from, &b.sin_addr);
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return {};
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, to, &a.sin_addr);
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return s;
}

std::vector<qm_traffic_row> collect(uint64_t* unreadable = nullptr) {
  std::vector<qm_traffic_row> rows(256);
  uint64_t u = 0;
  rows.resize(qm_traffic_collect(rows.data(), rows.size(), &u));
  if (unreadable) *unreadable = u;
  return rows;
}

const qm_traffic_row* find(const std::vector<qm_traffic_row>& rows, uint32_t pid, int dir,
                           const char* remote, uint16_t port, bool by_remote_port) {
  for (const auto& r : rows) {
    if (r.pid != pid || r.direction != dir || strcmp(r.remote, remote) != 0) continue;
    if (by_remote_port ? r.remote_port == port : r.local_port == port) return &r;
  }
  return nullptr;
}

std::string own_comm() {
  std::string c = qmtest::read_file("/proc/self/comm");
  if (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

TEST(TrafficRows, ListenersConnectionsAndLoopbackRules) {
  const uint32_t me = static_cast<uint32_t>(getpid());
  uint16_t any_port = 0, lo_port = 0, peer_port = 0;
  auto any = tcp_listen("0.0.0.0", &any_port);
  auto lo = tcp_listen("127.0.0.1", &lo_port);
  auto peer = tcp_listen("0.0.0.0", &peer_port);
  ASSERT_TRUE(any && lo && peer);
  // To 127.0.0.1: no row on the connecting side. From 127.0.0.2 to our own listener: the
  // accepted side has a remote 127.0.0.2 and is incoming.
  auto to_lo = tcp_connect("127.0.0.1", lo_port);
  auto from2 = tcp_connect("127.0.0.1", any_port, "127.0.0.2");
  auto to2 = tcp_connect("127.0.0.2", peer_port);
  ASSERT_TRUE(to_lo && from2 && to2);
  qm::unique_fd acc1(accept4(any.get(), nullptr, nullptr, SOCK_CLOEXEC));
  qm::unique_fd acc2(accept4(lo.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(acc1 && acc2);

  const auto rows = collect();
  const qm_traffic_row* l = find(rows, me, 2, "*", any_port, false);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->remote_port, 0);
  EXPECT_TRUE(l->tcp);
  EXPECT_STREQ(l->link, "");
  EXPECT_EQ(l->app, own_comm().substr(0, 31));
  EXPECT_FALSE(find(rows, me, 2, "*", lo_port, false));  // a loopback listener: no row
  for (const auto& r : rows)
    if (r.pid == me) { EXPECT_STRNE(r.remote, "127.0.0.1") << r.remote_port; }
  const qm_traffic_row* out = find(rows, me, 0, "127.0.0.2", peer_port, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->connected);
  EXPECT_EQ(out->count, 1u);
  const qm_traffic_row* in = find(rows, me, 1, "127.0.0.2", any_port, false);
  ASSERT_TRUE(in);
  // Sorted by application, then remote.
  for (size_t i = 1; i < rows.size(); ++i) {
    const int c = strcmp(rows[i - 1].app, rows[i].app);
    EXPECT_TRUE(c < 0 || (c == 0 && strcmp(rows[i - 1].remote, rows[i].remote) <= 0));
  }
}

TEST(TrafficRows, MappedPeerIsDottedAndSameNamedProcessesMerge) {
  uint16_t port = 0;
  auto l = tcp_listen("0.0.0.0", &port);
  ASSERT_TRUE(l);
  // An IPv6 socket to ::ffff:127.0.0.2.
  qm::unique_fd v6(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, "::ffff:127.0.0.2", &a.sin6_addr);
  ASSERT_EQ(connect(v6.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto rows = collect();
  const qm_traffic_row* r = find(rows, static_cast<uint32_t>(getpid()), 0, "127.0.0.2", port, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ipv6);
  v6.reset();

  // Two children of the same name, each with its own connection to the same remote and port.
  uint16_t port2 = 0;
  auto l2 = tcp_listen("0.0.0.0", &port2);
  ASSERT_TRUE(l2);
  pid_t kids[2];
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  for (pid_t& k : kids) {
    k = fork();
    ASSERT_GE(k, 0);
    if (k == 0) {
      auto s = tcp_connect("127.0.0.2", port2);
      const char c = s ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
  }
  char c[2] = {};
  ASSERT_EQ(read(ready[0], &c[0], 1), 1);
  ASSERT_EQ(read(ready[0], &c[1], 1), 1);
  close(ready[0]);
  close(ready[1]);
  rows = collect();
  for (pid_t k : kids) {
    kill(k, SIGKILL);
    waitpid(k, nullptr, 0);
  }
  ASSERT_EQ(c[0], 'y');
  ASSERT_EQ(c[1], 'y');
  const qm_traffic_row* merged = nullptr;
  for (const auto& row : rows)
    if (row.direction == 0 && row.remote_port == port2 && !strcmp(row.remote, "127.0.0.2")) merged = &row;
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->count, 2u);
  EXPECT_TRUE(merged->pid == static_cast<uint32_t>(kids[0]) ||
              merged->pid == static_cast<uint32_t>(kids[1]));
}

TEST(TrafficRows, AsNobodyRootsProcessesCountAsUnreadable) {
  if (!qmtest::is_root()) GTEST_SKIP() << "needs root to become nobody";
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t k = fork();
  ASSERT_GE(k, 0);
  if (k == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::vector<qm_traffic_row> rows(256);
    uint64_t u = 0;
    qm_traffic_collect(rows.data(), rows.size(), &u);
    if (write(p[1], &u, sizeof u) != sizeof u) _exit(3);
    _exit(0);
  }
  close(p[1]);
  uint64_t unreadable = 0;
  ASSERT_EQ(read(p[0], &unreadable, sizeof unreadable), static_cast<ssize_t>(sizeof unreadable));
  close(p[0]);
  int status = 0;
  waitpid(k, &status, 0);
  EXPECT_GE(unreadable, 1u);  // this test process at least, owned by root
}

// The glue's reverse names: one lookup per address, none beyond the cache's bound.
class TrafficNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<CanvasRig>();
    auto& h = qm_canvas_system_hooks();
    h.wifi = [] { return qm_wifi_fake(std::make_shared<qm_wifi_fake_state>()); };
    h.provider = [] { return std::string(); };
    h.resolve = [this](const std::string& a) {
      std::lock_guard<std::mutex> lock(mu_);
      looked_up_.push_back(a);
      return a == "198.18.0.1" ? std::string("host.example") : std::string();
    };
    h.collect = [this](qm_traffic_row* rows, size_t max, uint64_t* u) {
      *u = 0;
      size_t n = 0;
      for (; n < max && next_ + n < total_; ++n) {
        const size_t k = next_ + n;
        snprintf(rows[n].app, sizeof rows[n].app, "app");
        snprintf(rows[n].remote, sizeof rows[n].remote, "198.18.%zu.%zu", k / 250, k % 250 + 1);
        rows[n].remote_port = 443;
        rows[n].count = 1;
        rows[n].tcp = true;
      }
      return n;
    };
    rig_->make();
    canvas_ = rig_->canvas.get();
    queue_ = rig_->queue.get();
  }
  void TearDown() override {
    rig_.reset();
  }
  // Drains the main queue until `done` holds; a loaded machine may take long, so the bound is
  // generous and only a fault reaches it.
  template <class F>
  bool drain_until(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      queue_->drain();
    }
    return true;
  }
  // One refresh carried to its end on the main queue. Its end is waited for, not a frame: a
  // refresh that finds what the tab already shows draws nothing.
  void refresh_once() {
    canvas_->trafficRefresh();
    ASSERT_TRUE(drain_until([&] { return !canvas_->sys().trafficBusy; }));
  }
  size_t lookups() {
    std::lock_guard<std::mutex> lock(mu_);
    return looked_up_.size();
  }

  std::unique_ptr<CanvasRig> rig_;
  Canvas* canvas_ = nullptr;
  MainQueue* queue_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> looked_up_;
  size_t next_ = 0, total_ = 1;
};

TEST_F(TrafficNamesTest, EachAddressOnceAndNoneBeyondTheBound) {
  canvas_->selectTab(QM_TAB_TRAFFIC);
  refresh_once();
  // Refreshed until the name has come back from the lookup thread and gone into the row;
  // refreshes while the lookup is under way ask for none again.
  const bool named = drain_until([&] {
    refresh_once();
    return canvas_->traffic->count == 1 &&
           !strcmp(canvas_->traffic->rows[0].host, "host.example");
  });
  EXPECT_TRUE(named);
  EXPECT_EQ(lookups(), 1u);
  ASSERT_EQ(canvas_->traffic->count, 1u);
  EXPECT_STREQ(canvas_->traffic->rows[0].host, "host.example");
  // 4,098 distinct addresses in batches of 256: the 4,098th is never looked up, and a
  // refresh of addresses already tried looks none of them up again.
  total_ = 4098;
  for (next_ = 0; next_ < total_; next_ += 256) refresh_once();
  next_ = 0;
  refresh_once();
  EXPECT_TRUE(drain_until([&] { return lookups() >= 4097; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong 4,098th
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(looked_up_.size(), 4097u);
  std::set<std::string> unique(looked_up_.begin(), looked_up_.end());
  EXPECT_EQ(unique.size(), looked_up_.size());
  EXPECT_EQ(unique.count("198.18.16.98"), 0u);  // address 4,097 counting from 0: the 4,098th
}

}  // namespace
