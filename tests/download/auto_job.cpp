/*
 * Turns an AutoJob's settings into version 5 records, runs one automatic download and leaves the
 * outcome in the job; it also computes hex digests. The options hold raw pointers to the job and
 * its strings, so neither may move or change until run returns. A progress hook that answers true
 * sets cancel_now, which the cancel hook reports when it is next polled.
 */
#include "auto_job.h"

#include <openssl/evp.h>

namespace streamtest {

std::string sha256_hex(const std::string& data) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : out) s += d[c >> 4], s += d[c & 15];
  return s;
}

uint32_t AutoJob::run(qm_download_auto_session* session) {
  o = {};
  o.struct_size = sizeof o;
  o.version = 5;
  o.base.struct_size = sizeof o.base;
  o.base.version = 2;
  qm_download_options& b = o.base.base;
  b.url = url.c_str();
  b.destination = dest.c_str();
  b.ca_file = ca.empty() ? nullptr : ca.c_str();
  b.integrity = QM_INTEGRITY_ORIGIN;
  b.path_count = interfaces.size();
  // A path with no generation of its own gets its index plus one: two interfaces with generations
  // {7} run as 7 and 2.
  for (size_t i = 0; i < interfaces.size(); i++)
    b.paths[i] = {interfaces[i].c_str(), i < generations.size() ? generations[i] : i + 1,
                  path_budget};
  b.max_object_bytes = max_object;
  b.body_budget_bytes = budget;
  b.timeout_s = 30;
  b.cancel = [](void* a) { return static_cast<AutoJob*>(a)->cancel_now ? 1 : 0; };
  b.cancel_arg = this;
  o.base.max_active_ranges = uint32_t(b.path_count);
  o.base.progress = [](void* a, const qm_download_result_v2* copy) {
    auto* j = static_cast<AutoJob*>(a);
    j->progress_reports++;
    if (j->phases.empty() || j->phases.back() != copy->phase) j->phases.push_back(copy->phase);
    if (j->on_progress && j->on_progress(*copy)) j->cancel_now = true;
  };
  o.base.progress_arg = this;
  if (allowed) {
    o.base.path_allowed = [](void* a, uint64_t path, uint64_t generation) {
      return static_cast<AutoJob*>(a)->allowed(path, generation);
    };
    o.base.path_allowed_arg = this;
  }
  o.max_streams = max_streams;
  o.use_priors = use_priors;
  // Cleared with the phases and the result so that one job can run again.
  cancel_now = false;
  phases.clear();
  progress_reports = 0;
  r = {};
  r.struct_size = sizeof r;
  r.version = 5;
  return session ? qm_download_auto_session_run(session, &o, &r) : qm_download_auto(&o, &r);
}

}  // namespace streamtest
