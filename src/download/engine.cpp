// Entry points of the download engine: record checks and stamping, the argument rules, the URL
// rule, the automatic entry and sessions, phases and progress reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "download/file_calls.h"
#include "download/multi_wait.h"
#include "download/resume.h"
#include "download/run.h"
#include "platform/raii.h"
#include "platform/utf8.h"

namespace qm::dl {
// Gives the memory figure an automatic run uses when its memory_policy is 0.
uint64_t auto_memory();
}

namespace {

using namespace qm::dl;

constexpr uint64_t mib = 1048576;
// Equals 65536 ranges of 1 MiB, the largest max_range_count check_options accepts, so the two
// limits agree at their top.
constexpr uint64_t max_object = 68719476736ull;  // 64 GiB

// Nanoseconds on the monotonic clock, which wall-clock changes don't move: 2 s and 5 ns give
// 2000000005. A failed read gives 0, so callers must cope with time that seems to run backwards.
uint64_t real_clock() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec < 0) return 0;
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
// Shared by all threads, not per run; set_clock replaces it, and monotonic_ns reads whatever is
// installed at that moment.
clock_fn engine_clock = real_clock;

// The first failed request of the last version-2 call on this thread (qm_download_failure_take).
thread_local qm_download_failure last_failure{QM_FAIL_NONE, 0, -1, 0, 0, 0, 0, 0, 0, 0};
// The file and the disk's error of the last run on this thread that ended for the disk
// (qm_download_disk_failure_take); error 0 when it did not.
thread_local qm_download_disk_failure last_disk{};

bool http2_available() {
  if (!qm::curl_global_once()) return false;
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  return v && (v->features & CURL_VERSION_HTTP2);
}

// Size and version must match exactly, so a record with another layout is refused before its later
// fields are read. A null record is simply false.
template <class R>
bool header_is(const R* r, uint64_t size, uint32_t version) {
  return r && r->struct_size == size && r->version == version;
}

// Stamping: sizes and versions of every level written, everything else zero, the non-zero
// empty values set.
void stamp_v2(qm_download_result_v2* r) {
  memset(r, 0, sizeof *r);
  r->struct_size = sizeof *r;
  r->version = 2;
  // Zero is a valid path index, so "no request yet" needs a value no path can have.
  r->last_path = ~uint32_t{0};
}
void stamp_v3(qm_download_result_v3* r) {
  memset(r, 0, sizeof *r);
  // Must follow the memset, which would otherwise wipe the inner size, version and last_path.
  stamp_v2(&r->base);
  r->struct_size = sizeof *r;
  r->version = 3;
  // Zero is libcurl's success code, so "not known" has to be set apart from it.
  r->failure.curl_code = -1;
}

bool path_ok(const qm_download_path& p) {
  return p.interface && p.interface[0] && p.generation != 0 && p.body_budget_bytes != 0;
}

// Every rule of the common body; 0 when the options may run.
uint32_t check_options(const qm_download_options* o, const qm_download_run* run) {
  if (!o || !o->url || !o->destination) return QM_DL_ARGUMENT;
  switch (o->integrity) {
    // Reference mode compares against a caller's digest and so needs one; the other two modes
    // refuse one, so a digest is never passed in and silently ignored.
    case QM_INTEGRITY_REFERENCE:
      if (!o->expected_sha256) return QM_DL_ARGUMENT;
      break;
    case QM_INTEGRITY_COMPUTED:
      if (o->expected_sha256 || o->resume_dir) return QM_DL_ARGUMENT;
      break;
    case QM_INTEGRITY_ORIGIN:
      // A null run means the plain qm_download entry, which has no version-2 record; origin mode
      // is open only to the later entries.
      if (!run || o->expected_sha256) return QM_DL_ARGUMENT;
      break;
    default:
      return QM_DL_ARGUMENT;
  }
  if (o->path_count < 1 || o->path_count > 4) return QM_DL_ARGUMENT;
  if (o->max_object_bytes < 1 || o->max_object_bytes > max_object) return QM_DL_ARGUMENT;
  if (o->max_range_count > 65536) return QM_DL_ARGUMENT;
  // Each range stands for 1 MiB of object: max_range_count 16 caps max_object_bytes at 16777216.
  // Zero means no range limit, leaving the 64 GiB ceiling. The widening to 64 bits matters, since
  // 65536 * 1048576 overflows 32 bits.
  uint64_t cap = o->max_range_count ? uint64_t(o->max_range_count) * mib : max_object;
  if (o->max_object_bytes > cap) return QM_DL_ARGUMENT;
  if (o->body_budget_bytes == 0) return QM_DL_ARGUMENT;
  // A resume directory and a non-zero generation come together or not at all; this line and the
  // next refuse either one alone.
  if (o->resume_dir && (!o->resume_dir[0] || o->resume_generation == 0)) return QM_DL_ARGUMENT;
  if (!o->resume_dir && o->resume_generation != 0) return QM_DL_ARGUMENT;
  if (o->ca_file && !o->ca_file[0]) return QM_DL_ARGUMENT;
  if (o->ip_family != 0 && o->ip_family != 4 && o->ip_family != 6) return QM_DL_ARGUMENT;
  if (o->timeout_s < 1 || o->timeout_s > 3600) return QM_DL_ARGUMENT;
  if (o->max_redirects > 10) return QM_DL_ARGUMENT;
  // Redirects are accepted in computed mode only; the other modes must name the final URL
  // directly.
  if (o->max_redirects && o->integrity != QM_INTEGRITY_COMPUTED) return QM_DL_ARGUMENT;
  if (!url_allowed(o->url, o->allow_loopback_http)) return QM_DL_ARGUMENT;
  for (uint64_t i = 0; i < o->path_count; i++)
    if (!path_ok(o->paths[i])) return QM_DL_ARGUMENT;
  return 0;
}

uint32_t body(const qm_download_options* o, qm_download_result* res, qm_download_run* run);

// A run that ends "io" or "commit_uncertain" after a write to the disk failed names the file
// (the destination's own name: its stage and resume folders are beside it) and the error.
uint32_t common_body(const qm_download_options* o, qm_download_result* res, qm_download_run* run) {
  last_disk = qm_download_disk_failure{};
  // The result is dropped on purpose: an error left by earlier work on this thread must not be
  // blamed on this run.
  take_disk_error();
  const uint32_t status = body(o, res, run);
  const int error = take_disk_error();
  // The destination may be read here because both statuses can arise only after check_options has
  // found the options and destination non-null. An error recorded during a run that ended
  // otherwise is discarded.
  if (error != 0 && (status == QM_DL_IO || status == QM_DL_COMMIT_UNCERTAIN)) {
    // "/data/in/file.iso" is reported as "file.iso"; a destination without a slash is used whole.
    // snprintf cuts it to fit the record and still terminates it.
    const char* slash = strrchr(o->destination, '/');
    snprintf(last_disk.file, sizeof last_disk.file, "%s", slash ? slash + 1 : o->destination);
    last_disk.error = error;
  }
  return status;
}

// Takes the checks from cheapest to dearest: arguments, the caller's cancel, then the destination,
// and only then the transfer in resume_download. The result is zeroed first, so a refused run
// reports no stale figures. In later versions this clears just the innermost record; the outer
// sizes and versions stay stamped.
uint32_t body(const qm_download_options* o, qm_download_result* res, qm_download_run* run) {
  if (!res) return QM_DL_ARGUMENT;
  memset(res, 0, sizeof *res);
  if (uint32_t s = check_options(o, run)) return s;
  for (uint64_t i = 0; i < o->path_count; i++) res->path_generation[i] = o->paths[i].generation;
  if (o->cancel && o->cancel(o->cancel_arg)) return QM_DL_CANCELLED;
  // One process-wide set-up of libcurl, never torn down while other threads may use it.
  if (!qm::curl_global_once()) return QM_DL_NETWORK;

  auto* dest = static_cast<qm_pinned_path*>(malloc(sizeof(qm_pinned_path)));
  if (!dest) return QM_DL_IO;
  uint32_t status = pin_destination(o->destination, dest);
  if (status == 0) {
    struct stat st;
    // Looks the name up in the pinned directory rather than through the path again. Links aren't
    // followed, so even a dangling symbolic link counts as existing. Only ENOENT lets the run go
    // on; any other error leaves the state of the name unknown and ends it with QM_DL_IO.
    if (fstatat(dest->dir_fd, dest->leaf, &st, AT_SYMLINK_NOFOLLOW) == 0)
      status = QM_DL_EXISTS;
    else if (errno != ENOENT)
      status = QM_DL_IO;
    else
      status = resume_download(o, res, dest, run);
  }
  // Reached on success and failure alike, so pin_destination must leave the record fit for unpin
  // even when it fails.
  unpin(dest);
  free(dest);
  return status;
}

// Version-2 and later runs: range policy initialised, common body, phase 5 reported.
uint32_t run_with_record(qm_download_run* run) {
  qm_range_policy_init(&run->policy, run->options->base.path_count);
  uint32_t status = common_body(&run->options->base, &run->result->base, run);
  // Sent whatever the status, so a progress callback also sees the finished phase for a failed or
  // refused run.
  report_phase(run, QM_PHASE_FINISHED);
  return status;
}

uint32_t v3_checked(const qm_download_options_v3* o, qm_download_result_v3* r, uint32_t http2,
                    qm_transport_observation* transport) {
  if (!header_is(o, 320, 3) || !header_is(&o->base, 288, 2)) return QM_DL_ARGUMENT;
  const qm_download_options& b = o->base.base;
  // The request must fit the paths: with 2 paths and depth 2, up to 4 active ranges pass. The
  // inner version-2 figure must equal the smaller of path count and active ranges, so 3 ranges on
  // 2 paths need 2 there. Resume isn't offered by this entry.
  if (o->max_active_ranges < 1 || o->max_active_ranges > 4 || o->depth < 1 || o->depth > 2 ||
      b.path_count < 1 || b.path_count > 4 || b.path_count * o->depth < o->max_active_ranges ||
      (b.path_count < o->max_active_ranges ? b.path_count : o->max_active_ranges) !=
          o->base.max_active_ranges ||
      (o->memory_budget != 16777216u && o->memory_budget != 4194304u) || b.resume_dir)
    return QM_DL_ARGUMENT;
  qm_download_run run{};
  run.options = &o->base;
  run.result = &r->base;
  run.options_v3 = o;
  run.failure = &r->failure;
  run.http2 = http2;
  run.transport = transport;
  return run_with_record(&run);
}

void copy_figures(qm_download_auto_result* r, const qm_auto& c) {
  // Read from the controller after the run, so these figures are filled in for failed runs too.
  r->effective_source_cap = c.stream_cap;
  // The same 80 that auto_entry puts in the internal record's max_active_ranges.
  r->requested_global = 80;
  r->admitted_highwater = c.peak_streams;
  for (uint32_t i = 0; i < c.path_count && i < 4; i++) {
    r->requested_depth[i] = c.paths[i].target;
    r->path_peak_streams[i] = c.paths[i].peak;
  }
  r->transitions = c.transitions;
  r->rollbacks = c.rollbacks;
}

// A prior counts only if it was measured on the same interface generation, is at most 30 s old,
// covers at least 8 MiB and has a finite, positive rate. Its stream count must be one of the
// listed steps, because auto_entry takes it over as the path's target.
bool prior_usable(const qm_auto_prior& p, uint64_t generation) {
  bool streams_ok = p.streams == 1 || p.streams == 2 || p.streams == 4 || p.streams == 8 ||
                    p.streams == 12 || p.streams == 16 || p.streams == 20;
  return p.generation != 0 && p.generation == generation && p.age_ns <= 30000000000ull &&
         p.bytes >= 8388608u && p.duration_ns != 0 && std::isfinite(p.rate) && p.rate > 0 &&
         streams_ok;
}

// Null gives false, which matters because callers ask before check_options has looked at the URL.
bool starts_https(const char* url) { return url && strncmp(url, "https://", 8) == 0; }

// Shared by the one-off and session entries; a null session means nothing is kept. The result is
// checked and stamped before the options, so a refusal still leaves a readable record with
// runtime_http2_supported set.
uint32_t auto_entry(const qm_download_auto_options* o, qm_download_auto_result* r,
                    qm_download_auto_session* session) {
  if (!header_is(r, 1264, 5)) return QM_DL_ARGUMENT;
  bool h2 = http2_available();
  memset(r, 0, sizeof *r);
  stamp_v3(&r->base);
  r->struct_size = sizeof *r;
  r->version = 5;
  r->runtime_http2_supported = h2;

  if (!header_is(o, 520, 5) || !header_is(&o->base, 288, 2)) return QM_DL_ARGUMENT;
  const qm_download_options& b = o->base.base;
  if (o->base.max_active_ranges < 1 || o->base.max_active_ranges > 4 || b.path_count < 1 ||
      b.path_count > 4 || b.resume_dir || o->use_priors > 1 || o->max_streams > 80 ||
      (o->use_priors == 1 && o->max_streams == 0) ||
      (o->memory_policy != 0 && o->memory_policy != 16777216u && o->memory_policy != 83886080u) ||
      o->transport_explicit > 1 || o->http2 > 1)
    return QM_DL_ARGUMENT;
  bool explicit_h2 = o->transport_explicit == 1 && o->http2 == 1;
  // An explicit HTTP/2 request that can't be met is refused here, whereas a session's preference
  // further down is dropped quietly when the library or URL doesn't allow it.
  if (explicit_h2 && (!h2 || !starts_https(b.url))) return QM_DL_ARGUMENT;
  // Every automatic caller asks for origin-consistent integrity; computed mode (whole object,
  // redirects, one path) is not what this entry is for.
  if (b.integrity == QM_INTEGRITY_COMPUTED) return QM_DL_ARGUMENT;

  uint64_t memory = o->memory_policy ? o->memory_policy : auto_memory();
  // The run code reads its limits from a version-3 record, so one is built here. It lives on this
  // stack frame, which is enough because the whole run ends before the function returns.
  qm_download_options_v3 internal{};
  internal.struct_size = sizeof internal;
  internal.version = 3;
  internal.base = o->base;
  internal.max_active_ranges = 80;
  internal.depth = 20;
  internal.memory_budget = memory;

  qm_download_run run{};
  run.options = &o->base;
  run.result = &r->base.base;
  run.options_v3 = &internal;
  run.failure = &r->base.failure;
  run.http2 = explicit_h2 || (session && session->prefer_http2 && h2 && starts_https(b.url));
  run.transport = r->transport;
  run.auto_options = o;
  run.figures = r;
  run.session = session;

  uint64_t now = monotonic_ns();
  // With priors the caller's max_streams is the stream cap; without them it is 4. Memory is passed
  // in MiB, so a policy of 83886080 becomes 80.
  if (!qm_auto_init(&run.controller, uint32_t(b.path_count),
                    o->use_priors == 1 ? o->max_streams : 4, uint32_t(memory / mib), 1, now))
    return QM_DL_ARGUMENT;
  if (o->use_priors == 1) {
    for (uint32_t i = 0; i < run.controller.path_count; i++) {
      const qm_auto_prior& p = o->priors[i];
      // An unusable prior is skipped without failing the run; that path keeps the controller's own
      // starting values.
      if (!prior_usable(p, b.paths[i].generation)) continue;
      auto& cp = run.controller.paths[i];
      cp.target = cp.base_target = p.streams;
      cp.rate = p.rate;
    }
  }
  qm_range_policy_init(&run.policy, b.path_count);
  uint32_t status = common_body(&b, &r->base.base.base, &run);
  copy_figures(r, run.controller);
  r->source_limit_known = o->use_priors;
  report_phase(&run, QM_PHASE_FINISHED);
  return status;
}

// Returns a session to its cold state but keeps prefer_http2 and busy, so it can be used again at
// once. Nulling each waiter keeps a later clear or destroy from releasing it twice.
void session_clear(qm_download_auto_session* s) {
  for (int i = 0; i < 4; i++) {
    qm_multi_wait_destroy(s->waiters[i]);
    s->waiters[i] = nullptr;
    memset(s->interfaces[i], 0, sizeof s->interfaces[i]);
    s->generations[i] = 0;
    s->rates[i] = 0;
    s->latencies_ns[i] = 0;
    s->saved_ns[i] = 0;
  }
}

}  // namespace

namespace qm::dl {

uint64_t monotonic_ns() { return engine_clock(); }
void set_clock(clock_fn fn) { engine_clock = fn ? fn : real_clock; }

// Records the phase even without a callback. The callback gets a copy, so it can't alter the live
// result, and the report time is updated so that the next periodic report waits its full interval.
void report_phase(qm_download_run* run, qm_download_phase phase) {
  if (!run) return;
  run->result->phase = phase;
  if (!run->options->progress) return;
  run->last_report_ns = monotonic_ns();
  qm_download_result_v2 copy = *run->result;
  run->options->progress(run->options->progress_arg, &copy);
}

void report_progress(qm_download_run* run, bool forced) {
  if (!run || !run->options->progress) return;
  uint64_t now = monotonic_ns();
  // At most one unforced report per 250 ms: 200 ms after the last one is skipped, 250 ms is sent.
  // If the clock went backwards the report is sent, since the unsigned subtraction would wrap.
  if (!forced && now >= run->last_report_ns && now - run->last_report_ns < 250000000u) return;
  run->last_report_ns = now;
  qm_download_result_v2 copy = *run->result;
  run->options->progress(run->options->progress_arg, &copy);
}

// Lets libcurl's own parser split the URL, so the rule judges the same parts libcurl would use.
// Credentials and fragments are refused. https passes for any host; http passes only with the
// caller's flag and a literal loopback address, so "localhost" is refused.
int url_allowed(const char* url, uint32_t allow_loopback_http) {
  if (!url || !qm::curl_global_once()) return 0;
  qm::curl_url_ptr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return 0;
  // A part the URL lacks makes curl_url_get fail and gives an empty pointer, which tests as false.
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    return curl_url_get(u.get(), which, &text, 0) == CURLUE_OK ? qm::curl_string_ptr(text)
                                                               : qm::curl_string_ptr();
  };
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD) || part(CURLUPART_FRAGMENT)) return 0;
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return 0;
  if (!strcmp(scheme.get(), "https")) return 1;
  // libcurl returns an IPv6 host with its brackets, hence "[::1]".
  if (!strcmp(scheme.get(), "http") && allow_loopback_http &&
      (!strcmp(host.get(), "127.0.0.1") || !strcmp(host.get(), "[::1]")))
    return 1;
  return 0;
}

}  // namespace qm::dl

qm_download_status qm_download(const qm_download_options* options, qm_download_result* result) {
  return common_body(options, result, nullptr);
}

qm_download_status qm_download_v2(const qm_download_options_v2* options,
                                  qm_download_result_v2* result) {
  // Done before any check, so a call refused for its arguments can't leave an older call's failure
  // to be taken.
  qm_download_failure_take(nullptr);
  if (!header_is(result, 888, 2)) return QM_DL_ARGUMENT;
  stamp_v2(result);
  if (!header_is(options, 288, 2) || options->max_active_ranges < 1 ||
      options->max_active_ranges > 4)
    return QM_DL_ARGUMENT;
  qm_download_run run{};
  run.options = options;
  run.result = result;
  run.failure = &last_failure;
  return run_with_record(&run);
}

bool qm_download_disk_failure_take(qm_download_disk_failure* out) {
  const bool known = last_disk.error != 0;
  if (out) *out = last_disk;
  last_disk = qm_download_disk_failure{};
  return known;
}

void qm_download_disk_failure_words(const char* file, int error, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!file || error == 0) return;
  // The name is the user's or a server's: characters that could break the line or steer a
  // terminal are written as escapes.
  std::string name;
  const size_t n = strlen(file);
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t len = qm_utf8_decode(reinterpret_cast<const unsigned char*>(file) + i, n - i, &cp);
    char esc[16];
    if (len == 0) {
      name += "\\ufffd";
      ++i;
      continue;
    }
    if (qm_utf8_unsafe(cp)) {
      snprintf(esc, sizeof esc, "\\u%04x", unsigned(cp));
      name += esc;
    } else {
      name.append(file + i, len);
    }
    i += len;
  }
  snprintf(out, size, "could not write %s: %s", name.c_str(), strerror(error));
}

void qm_download_failure_take(qm_download_failure* out) {
  if (out) *out = last_failure;
  last_failure = qm_download_failure{};
  last_failure.curl_code = -1;
}

qm_download_status qm_download_v3(const qm_download_options_v3* options,
                                  qm_download_result_v3* result) {
  if (!header_is(result, 976, 3)) return QM_DL_ARGUMENT;
  stamp_v3(result);
  return v3_checked(options, result, 0, nullptr);
}

qm_download_status qm_download_transport(const qm_download_transport_options* options,
                                         qm_download_transport_result* result) {
  if (!header_is(result, 1192, 4)) return QM_DL_ARGUMENT;
  bool h2 = http2_available();
  memset(result, 0, sizeof *result);
  stamp_v3(&result->base);
  result->struct_size = sizeof *result;
  result->version = 4;
  result->http2_supported = h2;
  if (!header_is(options, 344, 4) || options->transport > 1) return QM_DL_ARGUMENT;
  // HTTP/2 needs both library support and an https URL; otherwise the call is refused rather than
  // run over HTTP/1.1.
  if (options->transport == 1 && (!h2 || !starts_https(options->base.base.base.url)))
    return QM_DL_ARGUMENT;
  return v3_checked(&options->base, &result->base, options->transport, result->transport);
}

qm_download_status qm_download_auto(const qm_download_auto_options* options,
                                    qm_download_auto_result* result) {
  return auto_entry(options, result, nullptr);
}

qm_download_auto_session* qm_download_auto_session_create(int prefer_http2) {
  // Zeroed memory is the cold state session_clear also produces: null waiters and generation 0.
  auto* s = static_cast<qm_download_auto_session*>(calloc(1, sizeof(qm_download_auto_session)));
  if (s) s->prefer_http2 = prefer_http2 ? 1 : 0;
  return s;
}

void qm_download_auto_session_destroy(qm_download_auto_session* session) {
  if (!session) return;
  session_clear(session);
  free(session);
}

qm_download_status qm_download_auto_session_run(qm_download_auto_session* session,
                                                const qm_download_auto_options* options,
                                                qm_download_auto_result* result) {
  // A callback that starts another run on the session it is running in is refused here, with its
  // result untouched.
  if (!session || session->busy) return QM_DL_ARGUMENT;
  session->busy = 1;
  uint32_t status = auto_entry(options, result, session);
  // A failed run may leave connections in an unknown state: start cold next time.
  if (status != 0) session_clear(session);
  session->busy = 0;
  return status;
}

const char* qm_download_status_name(uint32_t status) {
  // Indexed by status value, so the order must follow the QM_DL_ constants; a new status needs its
  // name added at the same position.
  static const char* const names[] = {"ok",        "argument",  "network",          "protocol",
                                      "budget",    "cancelled", "integrity",        "io",
                                      "exists",    "restart_required", "resume_busy",
                                      "commit_uncertain"};
  return status < sizeof names / sizeof names[0] ? names[status] : "unknown";
}

int qm_download_http2_supported(void) { return http2_available() ? 1 : 0; }
