// qm-fetch: one automatic download over the named interfaces, for labs and benchmarks.
//
//   qm-fetch --url URL --dest PATH [--ca FILE] --if DEV [--if DEV ...]
//            [--max-object-bytes N] [--timeout S] [--sha256 HEX]
//
// Prints the status, the wall time, the object's size and SHA-256, and per link the body
// bytes, finished streams and busy time. Exit status 0 only when the file was published.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "download/download.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: qm-fetch --url URL --dest PATH [--ca FILE] --if DEV [--if DEV ...]\n"
          "                [--max-object-bytes N] [--timeout S] [--sha256 HEX]\n");
  return 2;
}

bool parse_u64(const char* s, uint64_t* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  unsigned long long v = strtoull(s, &end, 10);
  if (*end || s[0] == '-') return false;
  *out = v;
  return true;
}

bool parse_hex(const char* s, uint8_t out[32]) {
  if (!s || strlen(s) != 64) return false;
  for (int i = 0; i < 32; i++) {
    unsigned v = 0;
    if (sscanf(s + 2 * i, "%2x", &v) != 1) return false;
    out[i] = uint8_t(v);
  }
  return true;
}

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const char *url = nullptr, *dest = nullptr, *ca = nullptr;
  std::vector<std::string> ifs;
  uint64_t max_object = 68719476736ull, timeout_s = 60;
  uint8_t want[32];
  bool check = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--url" && v) url = argv[++i];
    else if (a == "--dest" && v) dest = argv[++i];
    else if (a == "--ca" && v) ca = argv[++i];
    else if (a == "--if" && v) ifs.push_back(argv[++i]);
    else if (a == "--max-object-bytes" && parse_u64(v, &max_object)) i++;
    else if (a == "--timeout" && parse_u64(v, &timeout_s)) i++;
    else if (a == "--sha256" && parse_hex(v, want)) {
      check = true;
      i++;
    } else
      return usage();
  }
  if (!url || !dest || ifs.empty() || ifs.size() > 4) return usage();

  qm_download_auto_options o{};
  o.struct_size = sizeof o;
  o.version = 5;
  o.base.struct_size = sizeof o.base;
  o.base.version = 2;
  o.base.max_active_ranges = uint32_t(ifs.size());
  qm_download_options& b = o.base.base;
  b.url = url;
  b.destination = dest;
  b.ca_file = ca;
  b.integrity = check ? QM_INTEGRITY_REFERENCE : QM_INTEGRITY_ORIGIN;
  b.expected_sha256 = check ? want : nullptr;
  b.path_count = ifs.size();
  b.max_object_bytes = max_object;
  b.body_budget_bytes = max_object > ~uint64_t{0} / 4 ? ~uint64_t{0} : max_object * 4;
  b.timeout_s = uint32_t(timeout_s);
  for (size_t i = 0; i < ifs.size(); i++)
    b.paths[i] = {ifs[i].c_str(), i + 1, b.body_budget_bytes};

  qm_download_auto_result r{};
  r.struct_size = sizeof r;
  r.version = 5;
  double t0 = now_s();
  uint32_t status = qm_download_auto(&o, &r);
  double secs = now_s() - t0;
  const qm_download_result_v2& v2 = r.base.base;
  const qm_download_result& res = v2.base;
  printf("status %s\nseconds %.3f\nbytes %llu\n", qm_download_status_name(status), secs,
         static_cast<unsigned long long>(res.total_bytes));
  if (secs > 0)
    printf("goodput_mbit %.2f\n", double(res.total_bytes) * 8 / secs / 1e6);
  if (res.digest_valid) {
    printf("sha256 ");
    for (uint8_t c : res.digest) printf("%02x", c);
    printf("\n");
  }
  printf("peak_streams %u\n", r.admitted_highwater);
  for (size_t i = 0; i < ifs.size(); i++)
    printf("link %s body_bytes %llu assembled %llu streams %llu busy_s %.3f\n", ifs[i].c_str(),
           static_cast<unsigned long long>(res.path_body_bytes[i]),
           static_cast<unsigned long long>(v2.path_assembled_bytes[i]),
           static_cast<unsigned long long>(v2.completed_ranges[i]), double(v2.busy_ns[i]) / 1e9);
  if (status != 0 && r.base.failure.reason)
    printf("failure reason %u http %lld curl %d path %llu\n", r.base.failure.reason,
           static_cast<long long>(r.base.failure.http_status), r.base.failure.curl_code,
           static_cast<unsigned long long>(r.base.failure.lane));
  return status == 0 ? 0 : 1;
}
