/*
 * Turns the plain settings of a Job into the engine's option records, runs one download and
 * returns its status. The records hold pointers into the Job's own strings and the Job itself as
 * callback argument, so it must stay in place until run returns. The progress callback may set
 * cancel_now, which the cancel callback then hands to the engine.
 */
#include "dl_job.h"

#include <cstring>

#include "common/support.h"

namespace dltest {

std::string sha256(const std::string& data) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 32);
}

std::string hex(const std::string& raw) { return qmtest::hex_lower(raw); }

uint32_t Job::run() {
  qm_download_options& b = o.base;
  b = {};
  b.url = url.c_str();
  b.destination = dest.c_str();
  b.ca_file = ca.empty() ? nullptr : ca.c_str();
  b.resume_dir = resume_dir.empty() ? nullptr : resume_dir.c_str();
  b.resume_generation = resume_dir.empty() ? 0 : resume_generation;
  b.integrity = integrity;
  // Only exactly 32 raw bytes count; a 64-character hex digest would be passed as null.
  b.expected_sha256 =
      expected.size() == 32 ? reinterpret_cast<const uint8_t*>(expected.data()) : nullptr;
  b.path_count = interfaces.size();
  for (size_t i = 0; i < interfaces.size(); i++)
    b.paths[i] = {interfaces[i].c_str(), i + 1, path_budget};
  b.max_object_bytes = max_object;
  b.body_budget_bytes = budget;
  b.timeout_s = 30;
  b.max_redirects = max_redirects;
  b.cancel = [](void* a) { return static_cast<Job*>(a)->cancel_now ? 1 : 0; };
  b.cancel_arg = this;
  o.struct_size = sizeof o;
  o.version = 2;
  // The smaller of the two wins: the default 4 with one interface gives 1.
  o.max_active_ranges = max_active < b.path_count ? max_active : uint32_t(b.path_count);
  o.progress = [](void* a, const qm_download_result_v2* copy) {
    auto* j = static_cast<Job*>(a);
    if (j->phases.empty() || j->phases.back() != copy->phase) j->phases.push_back(copy->phase);
    if (j->on_progress && j->on_progress(*copy)) j->cancel_now = true;
  };
  o.progress_arg = this;
  cancel_now = false;
  phases.clear();
  if (v3) {
    o3 = {};
    o3.struct_size = sizeof o3;
    o3.version = 3;
    o3.base = o;
    o3.max_active_ranges = o.max_active_ranges;
    o3.depth = depth;
    o3.memory_budget = 16777216;
    r = {};
    r.struct_size = sizeof r;
    r.version = 3;
    return qm_download_v3(&o3, &r);
  }
  // r2 and res refer into r, so this clears them as well and must precede the stamping.
  r = {};
  r2.struct_size = sizeof r2;
  r2.version = 2;
  return qm_download_v2(&o, &r2);
}

}  // namespace dltest
