#include "download/multi_wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/raii.h"

namespace {

// A loopback listener that never accepts: connections complete in the backlog and then wait.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

TEST(MultiWait, RegistryLimitsAndArguments) {
  std::vector<qm_multi_waiter*> ws;
  for (int i = 0; i < 16; i++) {
    ws.push_back(qm_multi_wait_create());
    ASSERT_NE(ws.back(), nullptr) << i;
  }
  EXPECT_EQ(qm_multi_wait_create(), nullptr);  // the 17th
  qm_multi_wait_destroy(ws.back());
  ws.back() = qm_multi_wait_create();
  EXPECT_NE(ws.back(), nullptr);

  EXPECT_EQ(qm_multi_wait(nullptr, 0, 10), 0);
  EXPECT_EQ(qm_multi_wait(ws.data(), 17, 10), 0);
  EXPECT_EQ(qm_multi_wait(ws.data(), 1, 0), 0);
  qm_multi_waiter* twice[2] = {ws[0], ws[0]};
  EXPECT_EQ(qm_multi_wait(twice, 2, 10), 0);
  // Count 0 sleeps (how long: PollWaitsAtMost20ms).
  EXPECT_EQ(qm_multi_wait(ws.data(), 0, 1000), 1);
  EXPECT_EQ(qm_multi_wait(ws.data(), 16, 1000), 1);
  for (auto* w : ws) qm_multi_wait_destroy(w);
  qm_multi_wait_destroy(nullptr);
  EXPECT_EQ(qm_multi_wait_handle(nullptr), nullptr);
  EXPECT_EQ(qm_multi_wait_service(nullptr), 0);
}

// Another thread has a registry of its own.
TEST(MultiWait, RegistryIsPerThread) {
  std::vector<qm_multi_waiter*> ws;
  for (int i = 0; i < 16; i++) ws.push_back(qm_multi_wait_create());
  qm_multi_waiter* other = nullptr;
  std::thread([&] {
    other = qm_multi_wait_create();
    qm_multi_wait_destroy(other);
  }).join();
  EXPECT_NE(other, nullptr);
  for (auto* w : ws) qm_multi_wait_destroy(w);
}

struct Transfer {
  qm::curl_easy_ptr easy;
  Transfer(uint16_t port) : easy(curl_easy_init()) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  }
};

// The timer libcurl arms at 0 ms when a transfer is added fires at the next service and starts
// the connection; the socket it then watches is counted, and released with the object.
TEST(MultiWait, ZeroTimerStartsTransferAndSocketsAreCounted) {
  ASSERT_TRUE(qm::curl_global_once());
  Listener l;
  qm_multi_waiter* w = qm_multi_wait_create();
  ASSERT_NE(w, nullptr);
  Transfer t(l.port);
  uint64_t before = qm::dl::multi_wait_socket_count();
  ASSERT_EQ(curl_multi_add_handle(qm_multi_wait_handle(w), t.easy.get()), CURLM_OK);
  EXPECT_EQ(qm_multi_wait_service(w), 1);
  for (int i = 0; i < 50 && qm::dl::multi_wait_socket_count() == before; i++)
    ASSERT_EQ(qm_multi_wait(&w, 1, 20), 1);
  EXPECT_EQ(qm::dl::multi_wait_socket_count(), before + 1);
  curl_multi_remove_handle(qm_multi_wait_handle(w), t.easy.get());
  EXPECT_EQ(qm::dl::multi_wait_socket_count(), before);
  qm_multi_wait_destroy(w);
}

// A socket closed behind the library's back makes the wait fail instead of spinning.
TEST(MultiWait, ClosedSocketFailsTheWait) {
  ASSERT_TRUE(qm::curl_global_once());
  Listener l;
  qm_multi_waiter* w = qm_multi_wait_create();
  Transfer t(l.port);
  curl_socket_t fd = CURL_SOCKET_BAD;
  curl_easy_setopt(t.easy.get(), CURLOPT_SOCKOPTFUNCTION,
                   +[](void* p, curl_socket_t s, curlsocktype) {
                     *static_cast<curl_socket_t*>(p) = s;
                     return int(CURL_SOCKOPT_OK);
                   });
  curl_easy_setopt(t.easy.get(), CURLOPT_SOCKOPTDATA, &fd);
  curl_multi_add_handle(qm_multi_wait_handle(w), t.easy.get());
  qm_multi_wait_service(w);
  for (int i = 0; i < 100 && fd == CURL_SOCKET_BAD; i++) ASSERT_EQ(qm_multi_wait(&w, 1, 20), 1);
  ASSERT_NE(fd, CURL_SOCKET_BAD);
  // Wait until the request went out and only reading is watched.
  for (int i = 0; i < 5; i++) qm_multi_wait(&w, 1, 20);
  close(fd);
  EXPECT_EQ(qm_multi_wait(&w, 1, 20), 0);
  curl_multi_remove_handle(qm_multi_wait_handle(w), t.easy.get());
  qm_multi_wait_destroy(w);
}

// ---------------------------------------------------------------------------------------
// What the waits hand to poll and to libcurl, seen through the seams: every watched socket is
// reported ready, and each dispatch is recorded with the object it went to.

struct Seen {
  std::vector<int> poll_timeouts;
  std::vector<std::pair<CURLM*, curl_socket_t>> dispatched;
  std::function<void()> during;  // run once, inside the first dispatch
};
Seen* seen = nullptr;

int ready_poll(pollfd* fds, nfds_t n, int timeout_ms) {
  seen->poll_timeouts.push_back(timeout_ms);
  for (nfds_t i = 0; i < n; i++) fds[i].revents = fds[i].events;
  return int(n);
}

CURLMcode recorded_action(CURLM* multi, curl_socket_t s, int, int* running) {
  *running = 1;
  seen->dispatched.push_back({multi, s});
  if (auto f = std::move(seen->during)) {
    seen->during = nullptr;
    f();
  }
  return CURLM_OK;
}

struct Seams {
  Seen s;
  Seams() {
    seen = &s;
    qm::dl::multi_wait_set_calls(ready_poll, recorded_action);
  }
  ~Seams() {
    qm::dl::multi_wait_set_calls(nullptr, nullptr);
    seen = nullptr;
  }
};

// The poll set is built before any event is handed over; whatever a dispatch changes (a socket
// removed, registered again in its slot or watched for other events, an object destroyed and
// perhaps another made in its place) gets none of the events polled for what was there before.
TEST(MultiWait, DispatchSkipsWhatChangedUnderIt) {
  using qm::dl::multi_wait_socket_event;
  struct Objects {
    qm_multi_waiter *a = nullptr, *b = nullptr, *c = nullptr;
  };
  struct Case {
    const char* what;
    std::function<void(Objects&)> during;  // inside the dispatch of A's first socket
    std::vector<std::pair<char, curl_socket_t>> dispatched;
  };
  const Case cases[] = {
      {"a socket removed", [](Objects& o) { multi_wait_socket_event(o.a, 1002, CURL_POLL_REMOVE); },
       {{'a', 1001}, {'b', 1003}}},
      {"a socket removed and registered again in its slot",
       [](Objects& o) {
         multi_wait_socket_event(o.a, 1002, CURL_POLL_REMOVE);
         multi_wait_socket_event(o.a, 1002, CURL_POLL_IN);
       },
       {{'a', 1001}, {'b', 1003}}},
      {"a socket watched for other events",
       [](Objects& o) { multi_wait_socket_event(o.a, 1002, CURL_POLL_OUT); },
       {{'a', 1001}, {'b', 1003}}},
      {"the other object destroyed",
       [](Objects& o) {
         qm_multi_wait_destroy(o.b);
         o.b = nullptr;
       },
       {{'a', 1001}, {'a', 1002}}},
      {"the other object destroyed and a new one watching its socket",
       [](Objects& o) {
         qm_multi_wait_destroy(o.b);
         o.b = nullptr;
         o.c = qm_multi_wait_create();
         multi_wait_socket_event(o.c, 1003, CURL_POLL_IN);
       },
       {{'a', 1001}, {'a', 1002}}},
      {"the dispatching object destroyed",
       [](Objects& o) {
         qm_multi_wait_destroy(o.a);
         o.a = nullptr;
       },
       {{'a', 1001}, {'b', 1003}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Seams seams;
    const uint64_t base = qm::dl::multi_wait_socket_count();
    Objects o;
    o.a = qm_multi_wait_create();
    o.b = qm_multi_wait_create();
    ASSERT_TRUE(o.a && o.b);
    CURLM* const a = qm_multi_wait_handle(o.a);
    ASSERT_EQ(multi_wait_socket_event(o.a, 1001, CURL_POLL_IN), 0);
    ASSERT_EQ(multi_wait_socket_event(o.a, 1002, CURL_POLL_IN), 0);
    ASSERT_EQ(multi_wait_socket_event(o.b, 1003, CURL_POLL_IN), 0);
    seams.s.during = [&] { k.during(o); };
    qm_multi_waiter* both[2] = {o.a, o.b};
    EXPECT_EQ(qm_multi_wait(both, 2, 10), 1);
    // Anything not handed to A's multi handle counts as B's (an object made on the way may
    // take a destroyed one's address).
    std::vector<std::pair<char, curl_socket_t>> got;
    for (auto& [multi, fd] : seams.s.dispatched) got.push_back({multi == a ? 'a' : 'b', fd});
    EXPECT_EQ(got, k.dispatched);
    for (auto* w : {o.a, o.b, o.c}) qm_multi_wait_destroy(w);
    EXPECT_EQ(qm::dl::multi_wait_socket_count(), base);
  }
}

// A wait never hands poll more than 20 ms, nor more than its own time-out or the time left to
// a timer libcurl armed.
TEST(MultiWait, PollWaitsAtMost20ms) {
  struct Case {
    const char* what;
    uint64_t count;       // objects waited on (0 or 1)
    uint64_t timeout_ms;  // asked of the wait
    long timer_ms;        // libcurl's timer, -1 none
    int most;             // poll's time-out at most
  };
  const Case cases[] = {
      {"no object, a long time-out", 0, 1000, -1, 20},
      {"a long time-out", 1, 3600000, -1, 20},
      {"a short time-out", 1, 5, -1, 5},
      {"a timer due sooner", 1, 1000, 3, 3},
      {"a timer due now", 1, 1000, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Seams seams;
    qm_multi_waiter* w = qm_multi_wait_create();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(qm::dl::multi_wait_socket_event(w, 1001, CURL_POLL_IN), 0);
    if (k.timer_ms >= 0) {
      ASSERT_EQ(qm::dl::multi_wait_timer_event(w, k.timer_ms), 0);
    }
    EXPECT_EQ(qm_multi_wait(&w, k.count, k.timeout_ms), 1);
    ASSERT_EQ(seams.s.poll_timeouts.size(), 1u);
    EXPECT_LE(seams.s.poll_timeouts[0], k.most);
    // Waiting at all: only a due timer makes poll return at once.
    if (k.most > 0) {
      EXPECT_GT(seams.s.poll_timeouts[0], 0);
    }
    qm_multi_wait_destroy(w);
  }
}

// A thread watches at most 128 sockets over all its objects; the object whose registration
// would pass that fails, and a failed object (for that or any callback failure) refuses every
// further wait without polling or handing anything to libcurl.
TEST(MultiWait, SocketLimitAndFailedObjects) {
  using qm::dl::multi_wait_failed;
  using qm::dl::multi_wait_socket_event;
  Seams seams;
  ASSERT_EQ(qm::dl::multi_wait_socket_count(), 0u);
  qm_multi_waiter* a = qm_multi_wait_create();
  qm_multi_waiter* b = qm_multi_wait_create();
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 100; i++) ASSERT_EQ(multi_wait_socket_event(a, 2000 + i, CURL_POLL_IN), 0);
  for (int i = 0; i < 28; i++) ASSERT_EQ(multi_wait_socket_event(b, 3000 + i, CURL_POLL_IN), 0);
  EXPECT_EQ(qm::dl::multi_wait_socket_count(), 128u);
  EXPECT_EQ(multi_wait_socket_event(b, 3100, CURL_POLL_IN), -1);
  EXPECT_TRUE(multi_wait_failed(b));
  EXPECT_FALSE(multi_wait_failed(a));
  EXPECT_EQ(qm::dl::multi_wait_socket_count(), 128u);

  qm_multi_waiter* both[2] = {a, b};
  EXPECT_EQ(qm_multi_wait(&b, 1, 10), 0);
  EXPECT_EQ(qm_multi_wait(both, 2, 10), 0);
  EXPECT_EQ(qm_multi_wait_service(b), 0);
  EXPECT_TRUE(seams.s.poll_timeouts.empty());
  EXPECT_TRUE(seams.s.dispatched.empty());

  // A socket released makes room for another object's.
  EXPECT_EQ(multi_wait_socket_event(a, 2000, CURL_POLL_REMOVE), 0);
  qm_multi_waiter* c = qm_multi_wait_create();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(multi_wait_socket_event(c, 4000, CURL_POLL_IN), 0);
  EXPECT_FALSE(multi_wait_failed(c));
  // An impossible socket, or a timer too far off to represent, fails the object.
  qm_multi_waiter* d = qm_multi_wait_create();
  EXPECT_EQ(multi_wait_socket_event(c, CURL_SOCKET_BAD, CURL_POLL_IN), -1);
  EXPECT_TRUE(multi_wait_failed(c));
  EXPECT_EQ(qm::dl::multi_wait_timer_event(d, LONG_MAX), -1);
  EXPECT_TRUE(multi_wait_failed(d));
  EXPECT_EQ(qm_multi_wait(&d, 1, 10), 0);

  // A callback failure inside a dispatch ends the wait there: A's other 98 ready sockets wait.
  seams.s.during = [&] { multi_wait_socket_event(a, CURL_SOCKET_BAD, CURL_POLL_IN); };
  EXPECT_EQ(qm_multi_wait(&a, 1, 10), 0);
  EXPECT_EQ(seams.s.dispatched.size(), 1u);
  EXPECT_TRUE(multi_wait_failed(a));
  EXPECT_EQ(qm_multi_wait_service(a), 0);
  for (auto* w : {a, b, c, d}) qm_multi_wait_destroy(w);
  EXPECT_EQ(qm::dl::multi_wait_socket_count(), 0u);
}

}  // namespace
