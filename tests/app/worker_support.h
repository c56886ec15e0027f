// Shared pieces of the worker tests: a counting notify function, waiting for a worker's end,
// and the records of a web download over one link.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "download/foreground.h"

namespace apptest {

// Counts notifications; each worker calls it on its own thread.
struct Notes {
  std::atomic<int> count{0};
  std::function<void()> also;  // runs on the worker thread, after the count
  static void fn(void* context) {
    auto* n = static_cast<Notes*>(context);
    n->count.fetch_add(1);
    if (n->also) n->also();
  }
};

// Polls `done` every 20 ms until it holds or `seconds` passed.
inline bool wait_until(const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A version-2 download over the one link `link`, without limits worth speaking of.
inline qm_foreground_v2_config web_config(const char* link) {
  qm_foreground_v2_config c{};
  c.schema_version = 2;
  c.timeout_ms = 120000;
  c.max_range_count = 65536;
  c.max_active_ranges = 1;
  c.path_count = 1;
  snprintf(c.paths[0].interface, sizeof c.paths[0].interface, "%s", link);
  c.paths[0].body_budget_bytes = UINT64_MAX;
  c.max_object_bytes = 1ull << 32;
  c.body_budget_bytes = UINT64_MAX;
  return c;
}

inline qm_foreground_request web_request(const std::string& url, const std::string& dest,
                                         const std::string& ca = {}) {
  qm_foreground_request r{};
  snprintf(r.url, sizeof r.url, "%s", url.c_str());
  snprintf(r.destination, sizeof r.destination, "%s", dest.c_str());
  snprintf(r.ca_file, sizeof r.ca_file, "%s", ca.c_str());
  return r;
}

}  // namespace apptest
