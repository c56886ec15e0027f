// The run's loop wakes when another thread hands it peers, instead of at its poll time-out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "torrent/torrent_engine.h"

using namespace qmt;

namespace {

TEST(TorrentLoop, QueuedPeersWakeThePoll) {
  engine* e = new engine();
  e->snapshot.status = QM_TORRENT_RUNNING;
  e->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(e->wake_fd, 0);
  e->pfds = static_cast<pollfd*>(calloc(1 + kMaxRoutes + 3 + kMaxPeers, sizeof(pollfd)));
  // Three wake-ups from another thread before and during the poll: each poll returns with
  // the wake-up seen and leaves nothing pending for the next one.
  for (int round = 0; round < 3; ++round) {
    std::thread other([e] { wake_loop(e); });
    other.join();
    uint32_t nfds = 0;
    uint32_t first_peer = poll_all(e, &nfds);
    ASSERT_EQ(QM_TORRENT_RUNNING, e->snapshot.status);
    ASSERT_GE(first_peer, 1u);
    EXPECT_EQ(e->wake_fd, e->pfds[first_peer - 1].fd);
    EXPECT_TRUE(e->pfds[first_peer - 1].revents & POLLIN);
    uint64_t left = 0;
    EXPECT_EQ(-1, read(e->wake_fd, &left, sizeof left));
  }
  close(e->wake_fd);
  free(e->pfds);
  delete e;
}

// A run that ends before its tracker thread begins makes no announce at all.
TEST(TorrentLoop, TrackerThreadStoppedBeforeItBeginsAnnouncesNothing) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(fd, 8));
  socklen_t l = sizeof a;
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l));
  auto* e = new engine();
  snprintf(e->tracker_urls[0], sizeof e->tracker_urls[0], "http://127.0.0.1:%u/announce",
           unsigned(ntohs(a.sin_port)));
  e->tracker_count = 1;
  e->stop.store(1);
  start_trackers(e);
  ASSERT_EQ(1, e->tracker_running);
  e->tracker_thread.join();
  EXPECT_LT(accept(fd, nullptr, nullptr), 0);  // nobody connected
  close(fd);
  delete e;
}

}  // namespace
