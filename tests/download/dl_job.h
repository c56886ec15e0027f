// A download job for the engine tests: options and result records built from a few settings,
// run through qm_download_v2 (or v3), with progress and cancel hooks.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "download/download.h"

namespace dltest {

struct Job {
  std::string url, dest, ca, resume_dir;
  std::vector<std::string> interfaces = {"*"};
  uint32_t integrity = QM_INTEGRITY_ORIGIN;
  std::string expected;  // 32 raw bytes in mode 0
  uint64_t max_object = 1ull << 30;
  uint64_t budget = 1ull << 32;
  uint64_t path_budget = 1ull << 32;
  uint64_t resume_generation = 1;
  uint32_t max_active = 4;
  uint32_t max_redirects = 0;
  bool v3 = false;
  uint32_t depth = 1;
  // Called with every progress copy; answering true cancels the run at the next poll.
  std::function<bool(const qm_download_result_v2&)> on_progress;

  qm_download_options_v2 o{};
  qm_download_options_v3 o3{};
  qm_download_result_v3 r{};
  qm_download_result_v2& r2 = r.base;
  qm_download_result& res = r.base.base;
  bool cancel_now = false;
  std::vector<uint32_t> phases;

  uint32_t run();
};

// Raw SHA-256 of bytes.
std::string sha256(const std::string& data);
std::string hex(const std::string& raw);

}  // namespace dltest
