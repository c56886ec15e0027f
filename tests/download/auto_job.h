// An automatic download for the streaming tests: options and result records built from a few
// settings and run through qm_download_auto or an automatic session, with progress, cancel and
// path-permission hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "download/download.h"

namespace streamtest {

struct AutoJob {
  std::string url, dest, ca;
  std::vector<std::string> interfaces = {"lo"};
  std::vector<uint64_t> generations;  // default 1, 2, 3, 4
  uint64_t max_object = 1ull << 30;
  uint64_t budget = 1ull << 32;
  uint64_t path_budget = 1ull << 32;
  uint32_t max_streams = 0;  // with use_priors 1: the stream cap
  uint32_t use_priors = 0;
  // Answers the permission question (path, generation); null allows every path.
  std::function<int(uint64_t, uint64_t)> allowed;
  // Called with every progress copy; answering true cancels at the next poll.
  std::function<bool(const qm_download_result_v2&)> on_progress;

  qm_download_auto_options o{};
  qm_download_auto_result r{};
  qm_download_result_v2& r2 = r.base.base;
  qm_download_result& res = r.base.base.base;
  bool cancel_now = false;
  std::vector<uint32_t> phases;
  uint32_t progress_reports = 0;

  // Through qm_download_auto, or through the session when one is given.
  uint32_t run(qm_download_auto_session* session = nullptr);
};

// SHA-256 of bytes as 64 hex digits.
std::string sha256_hex(const std::string& data);

}  // namespace streamtest
