// Closing, quitting and destroying the canvas while a diagnose run is inside a transfer: the
// run is cancelled and joined first, never abandoned with its thread inside libcurl.
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "canvas_fixture.h"
#include "worker_support.h"

namespace {

// A loopback server that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class CanvasDiagClose : public CanvasTest {
 protected:
  void SetUp() override {
    CanvasTest::SetUp();
    std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
    ASSERT_TRUE(qm_diag_set_targets("127.0.0.1", base.c_str(), nullptr));
    qm_diag_link link{};
    snprintf(link.name, sizeof link.name, "lo");
    snprintf(link.label, sizeof link.label, "Loopback");
    link.ipv4 = true;
    c().diagContext = c().makeNotify(2);
    ASSERT_EQ(0, qm_diag_start(&link, 1, 1, 0, Canvas::notifyThunk, c().diagContext.get(),
                               &c().diagWorker));
    // Let the run reach its transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  void TearDown() override {
    CanvasTest::TearDown();
    qm_diag_set_targets(nullptr, nullptr, nullptr);
  }
  SilentServer server_;
};

}  // namespace

TEST_F(CanvasDiagClose, CloseCancelsTheRunAndWaitsForItsLastReport) {
  EXPECT_FALSE(c().requestClose());
  EXPECT_TRUE(c().closing);
  EXPECT_EQ(host_.stops, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(apptest::wait_until([&] {
    queue_->drain();
    return host_.stops == 1;
  }, 3.0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(c().diagWorker, nullptr);
  EXPECT_EQ(c().diagContext, nullptr);
}

TEST_F(CanvasDiagClose, QuitAnswersLaterThenTerminates) {
  EXPECT_EQ(c().shouldTerminate(), qm_terminate_reply::later);
  EXPECT_TRUE(c().terminating);
  EXPECT_TRUE(apptest::wait_until([&] {
    queue_->drain();
    return host_.replies == 1;
  }, 3.0));
  EXPECT_EQ(host_.stops, 0);
}

TEST_F(CanvasDiagClose, DestructionJoinsTheRunningWorker) {
  auto start = std::chrono::steady_clock::now();
  canvas_.reset();  // ASan reports any use of the freed notify context
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  queue_->drain();  // news posted during the stop finds no canvas
}
