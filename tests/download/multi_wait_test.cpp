#include "download/multi_wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "platform/raii.h"

namespace {

using clk = std::chrono::steady_clock;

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
  // Count 0 sleeps; a long time-out is capped at 20 ms.
  auto t0 = clk::now();
  EXPECT_EQ(qm_multi_wait(ws.data(), 0, 1000), 1);
  EXPECT_EQ(qm_multi_wait(ws.data(), 16, 1000), 1);
  EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(500));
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

}  // namespace
