// qm-fetch: one automatic download over the named interfaces, for labs and benchmarks.
//
//   qm-fetch --url URL --dest PATH [--ca FILE] --if DEV [--if DEV ...]
//            [--max-object-bytes N] [--timeout S] [--sha256 HEX] [--timeline]
//
// Prints the status, the wall time, the object's size and SHA-256, and per link the body
// bytes, finished streams and busy time. Exit status 0 only when the file was published.
// --timeline adds what each link did when (requests sent, first and last bytes, pauses,
// steals, new connections) and the time of each step after the transfer.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "download/download.h"
#include "download/timeline.h"

namespace {

// Returns 2 so that main can pass it straight on as the exit status: 2 means a bad command line, 1
// a download that failed.
int usage() {
  fprintf(stderr,
          "usage: qm-fetch --url URL --dest PATH [--ca FILE] --if DEV [--if DEV ...]\n"
          "                [--max-object-bytes N] [--timeout S] [--sha256 HEX]\n");
  return 2;
}

// Accepts a whole decimal string only. A null pointer is an expected input: main passes one when
// the flag is the last argument, and the false sent back ends in usage(). On failure *out keeps
// its earlier value.
bool parse_u64(const char* s, uint64_t* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  unsigned long long v = strtoull(s, &end, 10);
  // strtoull stops at the first character that isn't a digit, so "10s" leaves *end at 's' and is
  // refused. It would also take "-1" and wrap it to a huge number, hence the check for the sign.
  if (*end || s[0] == '-') return false;
  *out = v;
  return true;
}

// Needs exactly 64 characters, two for each of the 32 bytes. The bytes are stored as they are
// read, so out may be partly written when this returns false.
bool parse_hex(const char* s, uint8_t out[32]) {
  if (!s || strlen(s) != 64) return false;
  for (int i = 0; i < 32; i++) {
    unsigned v = 0;
    if (sscanf(s + 2 * i, "%2x", &v) != 1) return false;
    out[i] = uint8_t(v);
  }
  return true;
}

// The monotonic clock doesn't jump when the system time is set, so differences between two calls
// are true durations.
double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct steal_event {
  uint64_t ns, thief, victim, start, end;
};
struct mark_event {
  uint64_t ns;
  qm::dl::timeline_mark what;
  uint64_t bytes;
};
// Filled by the sink callbacks in main while the download runs, and read by print_timeline after
// it has returned.
struct recorder {
  std::vector<qm::dl::timeline_request> requests;
  std::vector<steal_event> steals;
  std::vector<mark_event> marks;
  uint64_t t0_ns = 0;
  // Seconds since t0_ns. The subtraction is unsigned and would wrap for a stamp before the start
  // or one left at 0, so those give 0.0. With t0_ns at 5000000000, a stamp of 7500000000 gives
  // 2.5.
  double at(uint64_t ns) const { return ns > t0_ns ? double(ns - t0_ns) / 1e9 : 0.0; }
};

const char* mark_name(qm::dl::timeline_mark m) {
  switch (m) {
    case qm::dl::timeline_mark::transfer_end: return "transfer end";
    case qm::dl::timeline_mark::flush_end: return "flushed";
    case qm::dl::timeline_mark::hash_end: return "hashed";
    case qm::dl::timeline_mark::publish_end: return "published";
  }
  return "?";
}

// Per link: each request in order, with the idle time before it (since the link's previous
// transfer ended); then the steals and the steps after the transfer, each with its duration.
void print_timeline(const recorder& rec, const std::vector<std::string>& ifs, double secs) {
  printf("timeline (s from the start of the download)\n");
  for (size_t i = 0; i < ifs.size(); i++) {
    // -1 stands for "nothing seen yet", since 0 is a valid time on this scale.
    double busy_end = -1, idle = 0, first = -1, last = 0;
    uint64_t reconnects = 0;
    for (const auto& r : rec.requests) {
      if (r.path != i) continue;
      // A stamp of 0 means the event was not recorded. It is shown as -1, because at() would turn
      // it into 0.000, which reads as the very start.
      double sent = r.sent_ns ? rec.at(r.sent_ns) : -1, fb = r.first_byte_ns ? rec.at(r.first_byte_ns) : -1;
      double lb = rec.at(r.last_byte_ns);
      // If the link's previous request ended at 2.000 and this one was sent at 2.300, the gap is
      // 0.300. The first request has no predecessor and gets 0. A request sent before the previous
      // one ended gives a negative gap, which is printed but not added to idle.
      double gap_before = busy_end >= 0 && sent >= 0 ? sent - busy_end : 0;
      if (gap_before > 0) idle += gap_before;
      if (r.new_connections) reconnects += r.new_connections;
      // Probes don't count here, so the summary shows when the first stream began to deliver.
      if (first < 0 && !r.probe && fb >= 0) first = fb;
      if (lb > last) last = lb;
      busy_end = lb;
      printf("  link %zu %-6s %s %llu+%llu  added %.3f sent %.3f first %.3f last %.3f  bytes %llu"
             "  idle before %.3f  longest pause %.3f (ending %.3f)  new conn %llu%s\n",
             i, ifs[i].c_str(), r.probe ? "probe " : "stream", (unsigned long long)r.start,
             (unsigned long long)r.length, rec.at(r.added_ns), sent, fb, lb,
             (unsigned long long)r.written, gap_before, double(r.gap_ns) / 1e9, rec.at(r.gap_at_ns),
             (unsigned long long)r.new_connections, r.shortened ? "  shortened by a steal" : "");
    }
    // A link with no requests still gets this line, with first byte -1.000 and the whole run as
    // its silence at the end.
    printf("  link %zu %-6s first byte %.3f  last byte %.3f  idle between requests %.3f  "
           "silent at the end %.3f  connections %llu\n",
           i, ifs[i].c_str(), first, last, idle, secs - last, (unsigned long long)reconnects);
  }
  for (const auto& s : rec.steals)
    printf("  steal %.3f: link %llu takes %llu-%llu (%llu bytes) from link %llu\n", rec.at(s.ns),
           (unsigned long long)s.thief, (unsigned long long)s.start, (unsigned long long)s.end,
           (unsigned long long)(s.end - s.start), (unsigned long long)s.victim);
  // Each step's duration is the distance to the mark before it; the first mark has none and is
  // printed without one.
  double prev = -1;
  for (const auto& m : rec.marks) {
    double t = rec.at(m.ns);
    if (prev < 0) printf("  %-12s %.3f", mark_name(m.what), t);
    else printf("  %-12s %.3f  (+%.3f)", mark_name(m.what), t, t - prev);
    if (m.what == qm::dl::timeline_mark::hash_end)
      printf("  %llu bytes hashed after the transfer", (unsigned long long)m.bytes);
    printf("\n");
    prev = t;
  }
  // Covers the time from the last mark until the download call returned; skipped when no marks
  // were recorded.
  if (prev >= 0) printf("  %-12s %.3f  (+%.3f)\n", "returned", secs, secs - prev);
}

}  // namespace

int main(int argc, char** argv) {
  const char *url = nullptr, *dest = nullptr, *ca = nullptr;
  std::vector<std::string> ifs;
  // The default object limit is 64 GiB (64 * 2^30).
  uint64_t max_object = 68719476736ull, timeout_s = 60;
  uint8_t want[32];
  bool check = false, timeline = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Peeks at the next argument without consuming it. Each branch advances i only once its value
    // is accepted, so a missing or malformed value falls through to usage().
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--url" && v) url = argv[++i];
    else if (a == "--dest" && v) dest = argv[++i];
    else if (a == "--ca" && v) ca = argv[++i];
    else if (a == "--if" && v) ifs.push_back(argv[++i]);
    else if (a == "--timeline") timeline = true;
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
  // Allows as many active ranges as there are links.
  o.base.max_active_ranges = uint32_t(ifs.size());
  qm_download_options& b = o.base.base;
  b.url = url;
  b.destination = dest;
  b.ca_file = ca;
  b.integrity = check ? QM_INTEGRITY_REFERENCE : QM_INTEGRITY_ORIGIN;
  b.expected_sha256 = check ? want : nullptr;
  b.path_count = ifs.size();
  b.max_object_bytes = max_object;
  // The budget is four times the object limit, so 64 GiB gives 256 GiB. Where the product would
  // overflow 64 bits, it becomes the largest value instead.
  b.body_budget_bytes = max_object > ~uint64_t{0} / 4 ? ~uint64_t{0} : max_object * 4;
  b.timeout_s = uint32_t(timeout_s);
  // The paths borrow the name pointers held by ifs, so ifs must stay unchanged until the download
  // returns. Ids start at 1, while the printed link numbers start at 0.
  for (size_t i = 0; i < ifs.size(); i++)
    b.paths[i] = {ifs[i].c_str(), i + 1, b.body_budget_bytes};

  qm_download_auto_result r{};
  r.struct_size = sizeof r;
  r.version = 5;
  recorder rec;
  qm::dl::timeline_sink sink{
      [](void* arg, const qm::dl::timeline_request& t) {
        static_cast<recorder*>(arg)->requests.push_back(t);
      },
      [](void* arg, uint64_t ns, uint64_t thief, uint64_t victim, uint64_t start, uint64_t end) {
        static_cast<recorder*>(arg)->steals.push_back({ns, thief, victim, start, end});
      },
      [](void* arg, uint64_t ns, qm::dl::timeline_mark what, uint64_t bytes) {
        static_cast<recorder*>(arg)->marks.push_back({ns, what, bytes});
      },
      &rec};
  // Must come before the download call, or its events would not reach rec.
  if (timeline) qm::dl::timeline_install(&sink);
  double t0 = now_s();
  // Event stamps are measured against this value, taken from the same reading as t0 so that the
  // timeline and the total seconds share one origin.
  rec.t0_ns = uint64_t(t0 * 1e9);
  uint32_t status = qm_download_auto(&o, &r);
  double secs = now_s() - t0;
  // The sink and rec are locals of main, so the pointer is withdrawn once the call is over.
  qm::dl::timeline_install(nullptr);
  const qm_download_result_v2& v2 = r.base.base;
  const qm_download_result& res = v2.base;
  printf("status %s\nseconds %.3f\nbytes %llu\n", qm_download_status_name(status), secs,
         static_cast<unsigned long long>(res.total_bytes));
  // Avoids dividing by zero. 125000000 bytes in 10 s give 100.00 Mbit/s.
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
  if (timeline) print_timeline(rec, ifs, secs);
  return status == 0 ? 0 : 1;
}
