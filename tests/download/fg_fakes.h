// Fakes behind the foreground sessions' seams: a settable clock, a scripted link observation,
// path captures that can go stale, and an engine whose answers each test writes.
#pragma once

#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "download/foreground.h"
#include "download/foreground_seams.h"

namespace fgfake {

struct Link {
  std::string name;
  std::string label = "Ethernet";
  uint32_t index = 0;
  uint64_t generation = 1;
  bool up = true, running = true, ipv4 = true, ipv6 = false;
};

struct World {
  std::atomic<uint64_t> now{1000000000000ull};  // rules read 0 as "no clock"
  std::vector<Link> links;
  bool observe_fails = false;
  std::atomic<bool> stale{false};
  std::mutex engine_lock;
  int engine_calls = 0;
  // Called for every engine run; a path count of 1 names one link.
  std::function<uint32_t(const qm_download_options_v2& o, qm_download_result_v2& r,
                          qm_download_auto_result* ar)>
      engine;
  uint64_t observation_ns = 0;  // 0: take the clock
};

World& world();
// Installs the fakes over a fresh world with links eth0..ethN-1 (labels "Ethernet").
void install(int links = 2);
void uninstall();

// Fills a result as a successful whole download of `total` bytes spread over the option's paths.
void succeed(const qm_download_options_v2& o, qm_download_result_v2& r, qm_download_auto_result* ar,
             uint64_t total);

qm_foreground_v2_config config(int paths);
qm_foreground_request request(const std::string& url = "https://example.test/file",
                              const std::string& dest = "/tmp/qm-fg-none/file");

}  // namespace fgfake
