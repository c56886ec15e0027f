// The run's loop wakes when another thread hands it peers, instead of at its poll time-out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "torrent/run/torrent_engine.h"
#include "loopback_socket.h"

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

// A peer whose requests wait to be served asks the poll for room to write even with nothing
// queued, so serving resumes as soon as the socket drains instead of at the poll time-out.
TEST(TorrentLoop, QueuedRequestsWaitForRoomToWrite) {
  for (int choked = 0; choked < 2; ++choked) {
    auto* e = new engine();
    e->snapshot.status = QM_TORRENT_RUNNING;
    e->have_metainfo = 1;
    e->pfds = static_cast<pollfd*>(calloc(1 + kMaxRoutes + 3 + kMaxPeers, sizeof(pollfd)));
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    auto* p = new peer();
    p->fd = sv[0];
    p->state = peer_state::active;
    p->am_choking = uint8_t(choked);
    p->peer_requests[0] = block_request{0, 0, 16384, 1};
    p->peer_request_count = 1;
    e->peers[e->peer_count++] = p;
    uint32_t nfds = 0;
    auto start = std::chrono::steady_clock::now();
    uint32_t first_peer = poll_all(e, &nfds);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(choked == 0, (e->pfds[first_peer].events & POLLOUT) != 0) << choked;
    EXPECT_EQ(choked == 0, (p->revents & POLLOUT) != 0) << choked;
    if (!choked) { EXPECT_LT(took, std::chrono::milliseconds(100)); }
    free_peer(e, p);
    close(sv[1]);
    free(e->pfds);
    delete e;
  }
}

// A run that ends before its tracker thread begins makes no announce at all.
TEST(TorrentLoop, TrackerThreadStoppedBeforeItBeginsAnnouncesNothing) {
  sockaddr_in a;
  int fd = loopback_socket(SOCK_STREAM | SOCK_NONBLOCK, &a);
  ASSERT_GE(fd, 0);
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
