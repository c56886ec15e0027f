// A server in a private folder, driven pass by pass on a virtual clock, and raw clients.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/support.h"
#include "ipc/ipc.h"

namespace ipctest {

// The virtual clock: every reading returns `now`, then advances it by `step`.
struct VirtualClock {
  static inline uint64_t now = 1000000;
  static inline uint64_t step = 0;
  static uint64_t read() {
    uint64_t t = now;
    now += step;
    return t;
  }
};

struct Frame {
  uint16_t type = 0;
  uint64_t id = 0;
  uint32_t status = 0;
  std::string payload;
  bool operator==(const Frame&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Frame& f);

// The wire bytes of one frame as a client would send it (status 0 unless given).
std::string wire(uint16_t type, uint64_t id, uint32_t deadline_ms, const std::string& payload,
                 uint32_t status = 0);
// Splits received bytes into frames; trailing partial bytes are reported in `rest`.
std::vector<Frame> split(const std::string& bytes, std::string* rest = nullptr);

// What a non-blocking client socket holds right now, and whether the server closed it.
struct Drained {
  std::string bytes;
  bool eof = false;
};
Drained drain(int fd);
void send_all(int fd, const std::string& bytes);

// The handler of the test server: "<call number>:<payload>", with a few special requests:
// "slow" advances the virtual clock by 50 ms, "big" reports 70,000 output bytes, "huge"
// answers 65,536 bytes.
struct Handler {
  uint64_t calls = 0;
  uint64_t snapshots = 0;
  static uint32_t handle(void* ctx, const uint8_t* p, uint64_t n, uint8_t* out, uint64_t* out_n);
  static void snapshot(void* ctx, uint8_t* out, uint64_t* out_n);
};

class IpcRig : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens the server "ctl" in dir with the defaults and the tweaks in `config`.
  qm_ipc_error open(qm_ipc_config config);
  qm_ipc_config defaults();
  // Connects a client (and lets the server accept it); -1 on failure.
  int connect_client();
  void pump(int passes = 4);
  qm_ipc_stats stats();

  qmtest::TempDir dir;
  Handler handler;
  qm_ipc_server* server = nullptr;
  std::vector<int> fds;
  uint64_t (*saved_clock)(void) = nullptr;
};

void expect_stats(const qm_ipc_stats& got, const qm_ipc_stats& want);

}  // namespace ipctest
