// The run's loop wakes when another thread hands it peers, instead of at its poll time-out.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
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

}  // namespace
