// A seed of our own on loopback for whole downloads in this process: the engine seeding a
// torrent made from files of the test's own, beside the leechers the tests run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/support.h"
#include "run_config.h"
#include "torrent/torrent_run.h"
#include "v1_torrent.h"

// True once something accepts TCP connections on 127.0.0.1:`port` (within 30 s).
inline bool accepting(uint16_t port) {
  for (int i = 0; i < 600; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline qm_torrent_config run_config(const std::string& torrent, const std::string& dest) {
  qm_torrent_config c = config_for(torrent, dest);
  c.no_utp = c.no_pex = 1;
  c.timeout_ms = 120000;
  return c;
}

// A seed of our own on loopback, run on a thread of this process over `files` of torrent
// "t.torrent", until it is destroyed; `status` then holds how it ended.
struct LocalSeed {
  qmtest::TempDir dir, seeds;
  std::vector<FileSpec> files;
  qm_torrent_config config{};
  uint16_t port = 0;
  volatile uint8_t stop = 0;
  uint32_t status = 99;
  std::thread thread;
  explicit LocalSeed(std::vector<FileSpec> payload, uint64_t piece) : files(std::move(payload)) {
    qmtest::write_file(dir / "t.torrent", make_v1("t", files, piece));
    for (const auto& f : files) {
      const std::filesystem::path at = seeds / ("t/" + f.path);
      std::filesystem::create_directories(at.parent_path());
      qmtest::write_file(at, f.data);
    }
    port = qmtest::free_port();
    config = run_config(dir / "t.torrent", seeds.path());
    config.seed = config.use_existing = 1;
    snprintf(config.listen, sizeof config.listen, "127.0.0.1:%u", unsigned(port));
    thread = std::thread(
        [this] { status = qm_torrent_run(&config, &stop, nullptr, nullptr, nullptr); });
  }
  ~LocalSeed() { end(); }
  void end() {
    __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
    if (thread.joinable()) thread.join();
  }
  // A leecher's configuration: the torrent, into `dest`, from this seed alone.
  qm_torrent_config leecher(const std::string& dest) const {
    qm_torrent_config c = run_config(dir / "t.torrent", dest);
    c.peer_count = 1;
    snprintf(c.peers[0], sizeof c.peers[0], "127.0.0.1:%u", unsigned(port));
    return c;
  }
};
