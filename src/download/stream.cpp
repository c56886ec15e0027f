// The streaming run: the first path asks for the whole object, the others probe it with one
// byte and then live off the tails of the busiest stream; bytes land at their offset in the
// payload as they arrive.
#include "download/stream.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "download/file_calls.h"
#include "download/multi_wait.h"
#include "download/prefix_digest.h"
#include "download/range_request.h"
#include "download/resume_dir.h"
#include "download/run.h"
#include "download/timeline.h"
#include "platform/writeback.h"

namespace qm::dl {
namespace {

// Age limit for rates remembered from an earlier run. Past 30 seconds only the old connection is
// reused, not its measured speed.
constexpr uint64_t warm_keep_ns = 30000000000ull;
// At least 100 ms lies between two rate samples, so one burst of arriving bytes does not pass for
// a speed.
constexpr uint64_t sample_every_ns = 100000000u;
constexpr uint64_t writeback_step = 8 * 1048576;

// The second byte is read only after a W, so an empty tag ends at the first test. A weak tag does
// not promise identical bytes, which joining ranges from several requests depends on.
bool weak(const char* etag) { return etag[0] == 'W' && etag[1] == '/'; }
uint64_t min64(uint64_t a, uint64_t b) { return a < b ? a : b; }

struct stream_run {
  qm_stream_set s{};
  qm_stream_path paths[4]{};
  qm_range_request* probes = nullptr;
  uint8_t* probe_bytes = nullptr;
  // Set once a path's probe has been accepted. An idle path may ask for a tail in many cycles, but
  // its probe is examined only the first time.
  uint32_t probe_checked[4]{};
  // True once the size has been recorded. Until then dir->total must not be used to decide whether
  // the transfer is complete.
  bool defined = false;
  // Cleared when the first answer has defined the object, which is also the moment the transfer
  // phase is reported.
  bool waiting = true;
  bool probes_dropped = false;
  // Sum of the final lengths of the ended streams. A steal shortens the victim's length by exactly
  // the tail it gives away, so these lengths add up to the object's size without overlap.
  uint64_t finished = 0;
  // Per path: the stream whose bytes are being handed to storage, and how many of them are.
  uint64_t wb_start[4]{};
  uint64_t wb_done[4]{};

  qm_download_run* run() const { return s.download_run; }
  qm_download_result_v2* v2() const { return s.download_run->result; }
  qm_range_request& req(uint64_t i) const { return s.requests[i]; }
  uint64_t n() const { return s.path_count; }

  uint32_t start();
  uint32_t cycle(bool* done);
  uint32_t define_now(const qm_range_request& r, uint64_t size);
  void drop_probes();
  uint32_t serve_probe(uint64_t i);
  uint32_t check_probe(uint64_t i);
  uint32_t serve_stream(uint64_t i, uint64_t now, bool defined_before);
  void sample(uint64_t now);
  void keep_warm(uint64_t now);
  void keep_up();
  void write_back(uint64_t i, bool ended);
  void release();
};

// Starts writing a stream's bytes to storage every few MiB and when it ends, so the flush after
// the transfer has little left to wait for. Nothing waits here; the flush still decides.
void stream_run::write_back(uint64_t i, bool ended) {
  const qm_range_request& r = req(i);
  // A path's slot is reused for later tails, so a changed offset means another stream and the
  // count starts again from zero.
  if (r.offset != wb_start[i]) {
    wb_start[i] = r.offset;
    wb_done[i] = 0;
  }
  // With 8 MiB handed over and 15 MiB written, the 7 MiB in between wait; at 16 MiB they go out as
  // one 8 MiB piece. When the stream ends, a remainder of any size goes out.
  if (r.written <= wb_done[i] || (!ended && r.written - wb_done[i] < writeback_step)) return;
  platform::start_writeback(s.dir->payload_fd, r.offset + wb_done[i], r.written - wb_done[i]);
  wb_done[i] = r.written;
}

// Keeps the work after the transfer small: hands what continues the payload's in-order prefix
// to the digest's worker each cycle, and the streams' bytes to storage as they grow.
void stream_run::keep_up() {
  byte_span live[4];
  size_t count = 0;
  for (uint64_t i = 0; i < n(); i++) {
    if (!paths[i].streaming || !req(i).written) continue;
    live[count++] = {req(i).offset, req(i).offset + req(i).written};
    write_back(i, false);
  }
  // Only running streams are listed here. Those that have ended were reported through
  // prefix_finished() in serve_stream().
  if (s.dir->prefix) prefix_advance(s.dir->prefix, live, count);
}

// Gives each path a wait object, starts the long request on path 0 and sends one-byte probes on
// the others. An early return cleans up nothing itself, because release() runs afterwards whatever
// the status.
uint32_t stream_run::start() {
  qm_download_run* r = run();
  qm_download_auto_session* session = r->session;
  const qm_download_options* o = s.options;
  report_phase(r, QM_PHASE_START);

  uint64_t now = monotonic_ns();
  for (uint64_t i = 0; i < n(); i++) {
    const qm_download_path& p = o->paths[i];
    if (session && session->waiters[i]) {
      // A kept wait object is reused only if both the interface name and its generation match; the
      // same name with a new generation counts as a different link.
      if (strcmp(session->interfaces[i], p.interface) == 0 &&
          session->generations[i] == p.generation) {
        s.waiters[i] = session->waiters[i];
        s.warm[i] = 1;
        // The test that now is not before saved_ns keeps the unsigned subtraction from wrapping to
        // a huge age. A stale rate is ignored while the path still counts as warm.
        if (session->rates[i] > 0 && now >= session->saved_ns[i] &&
            now - session->saved_ns[i] <= warm_keep_ns) {
          s.warm_rates[i] = session->rates[i];
          s.warm_latencies_ns[i] = session->latencies_ns[i];
        }
      } else {
        // Another link or another life of it: its connections are of no use.
        qm_multi_wait_destroy(session->waiters[i]);
        // Clearing the session's entry here lets the block below create a replacement and keeps
        // the destroyed pointer from being used again.
        session->waiters[i] = nullptr;
        session->rates[i] = 0;
      }
    }
    if (!s.waiters[i]) {
      s.waiters[i] = stream_waiter_create();
      if (!s.waiters[i]) return QM_DL_NETWORK;
      // A wait object whose interface name is longer than 15 characters is not stored in the
      // session, so release() destroys it at the end of the run.
      if (session && strlen(p.interface) <= 15) {
        session->waiters[i] = s.waiters[i];
        snprintf(session->interfaces[i], sizeof session->interfaces[i], "%s", p.interface);
        session->generations[i] = p.generation;
      }
    }
  }

  // The first request may not ask for more than the tightest of three limits: the object cap, the
  // budget for all bodies and the budget of path 0.
  uint64_t length = min64(o->max_object_bytes, min64(o->body_budget_bytes,
                                                     o->paths[0].body_budget_bytes));
  if (length == 0) return QM_DL_BUDGET;
  char range[48];
  // When the object cap is the tightest limit the range is left open. Otherwise the end is
  // inclusive, so a length of 1000 gives "0-999".
  if (length == o->max_object_bytes)
    snprintf(range, sizeof range, "0-");
  else
    snprintf(range, sizeof range, "0-%llu", static_cast<unsigned long long>(length - 1));
  qm_range_request& first = req(0);
  reset_keep_connection(&first);
  first.waiter = s.waiters[0];
  first.multi = qm_multi_wait_handle(s.waiters[0]);
  first.shared_waiter = 1;
  first.download_run = r;
  first.options = o;
  first.result = s.result;
  first.path = 0;
  first.fd = s.dir->payload_fd;
  first.streaming = 1;
  first.primary = 1;
  first.offset = 0;
  first.expected = length;
  first.limit = o->max_object_bytes;
  first.started_ns = now;
  first.start = 0;
  first.length = length;
  // Rounds up to whole MiB cells: 1048576 bytes make one cell, 1048577 make two.
  first.cells = (length + 1048575) / 1048576;
  if (uint32_t st = initialize(&first, range, nullptr)) return st;
  paths[0].streaming = paths[0].used = 1;
  s.active = s.peak = 1;

  uint32_t started = 0;
  for (uint64_t i = 1; i < n(); i++) {
    // Path 0 already takes one place under the cap. With a cap of 2, path 1 is probed and path 2
    // is retired; if the probe on path 1 cannot be started it does not count, and path 2 gets the
    // place.
    if (started + 1 >= r->controller.stream_cap) {
      paths[i].retired = 1;
      continue;
    }
    qm_range_request& p = probes[i];
    reset_keep_connection(&p);
    p.waiter = s.waiters[i];
    p.multi = qm_multi_wait_handle(s.waiters[i]);
    p.shared_waiter = 1;
    p.download_run = r;
    p.options = o;
    p.result = s.result;
    p.path = i;
    p.buffer = &probe_bytes[i];
    p.limit = 1;
    // A probe that cannot be started costs only its path. The run goes on with the others.
    if (initialize(&p, "0-0", nullptr) == 0) {
      paths[i].probing = 1;
      started++;
    } else {
      destroy(&p);
      paths[i].retired = 1;
    }
  }

  for (uint64_t i = 0; i < n(); i++) {
    r->controller.paths[i].target = 1;
    r->controller.paths[i].peak = i == 0 ? 1 : 0;
  }
  r->controller.peak_streams = 1;
  report_progress(r, true);
  return 0;
}

// The flag is set only after the size was recorded and the payload sized, so a failure leaves the
// object undefined.
uint32_t stream_run::define_now(const qm_range_request& r, uint64_t size) {
  if (uint32_t st = resume_stream_define(s.result, s.dir, &r, size)) return st;
  defined = true;
  return 0;
}

// Idle paths are dropped as well as probing ones, since an idle path exists only to take tails and
// none will be cut. Path 0 has no probe and is skipped.
void stream_run::drop_probes() {
  for (uint64_t i = 1; i < n(); i++) {
    if (paths[i].probing || paths[i].idle) {
      destroy(&probes[i]);
      paths[i].probing = 0;
      paths[i].idle = 0;
      paths[i].retired = 1;
    }
  }
}

// Drives one probe. A zero return covers three cases: still running, ended well and now idle, or
// failed and its path retired. A non-zero return ends the whole run.
uint32_t stream_run::serve_probe(uint64_t i) {
  qm_range_request& p = probes[i];
  if (stopped(&p)) return p.error ? p.error : QM_DL_CANCELLED;
  if (!qm_multi_wait_service(p.waiter)) return QM_DL_NETWORK;
  int done = take_finished(&p);
  if (done < 0) return QM_DL_PROTOCOL;
  if (!done) return 0;
  paths[i].probing = 0;
  timeline_done(p, true, monotonic_ns());
  // Tested before the general failure case, because a server that answers 503 or 429 ends the run
  // instead of merely costing this path.
  if (p.status == 503 || p.status == 429) {
    reject(&p, p.curl_code, QM_FAIL_HTTP_STATUS);
    return QM_DL_PROTOCOL;
  }
  if (p.error == QM_DL_CANCELLED) return QM_DL_CANCELLED;
  if (p.error || p.curl_code != 0 || p.bad) {
    destroy(&p);
    paths[i].retired = 1;
    return 0;
  }
  paths[i].latency_ns = resume_request_latency(p.easy);
  // The answer's contents are not compared yet. check_probe() needs the object's tag and size,
  // which may not be known at this point.
  paths[i].idle = 1;
  return 0;
}

// Accepts a probe only if it describes the object already defined. For an object of 5000 bytes
// that means a 206 for bytes 0-0 of 5000, one body byte, and a single strong tag equal to the
// recorded one.
uint32_t stream_run::check_probe(uint64_t i) {
  qm_range_request& p = probes[i];
  bool ok = p.complete && p.status == 206 && p.content_range_count == 1 &&
            p.content_length_count == 1 && p.range_first == 0 && p.range_last == 0 &&
            p.content_length == 1 && p.written == 1 && p.etag_count == 1 && !weak(p.etag) &&
            strcmp(p.etag, s.dir->etag) == 0 && p.range_total == s.dir->total;
  if (!ok) {
    // This path sees another version of the object: nothing fetched over it can be trusted.
    reject(&p, p.curl_code, p.status == 206 ? QM_FAIL_VALIDATOR : QM_FAIL_HTTP_STATUS);
    return QM_DL_PROTOCOL;
  }
  resume_finish(&p);
  probe_checked[i] = 1;
  return 0;
}

void stream_run::sample(uint64_t now) {
  for (uint64_t i = 0; i < n(); i++) {
    qm_stream_path& p = paths[i];
    if (!p.streaming) continue;
    uint64_t b = v2()->path_assembled_bytes[i];
    // A zero t0_ns means the window has not begun, so it opens at the first written byte and only
    // with a non-zero clock. It is not restarted for the later tails of the same path.
    if (p.t0_ns == 0) {
      if (req(i).written >= 1 && now) {
        p.t0_ns = p.sample_ns = now;
        p.sample_bytes = b;
        if (p.latency_ns == 0) p.latency_ns = resume_request_latency(req(i).easy);
      }
    } else if (p.sample_ns && now >= p.sample_ns + sample_every_ns) {
      // The previous rate is kept so that the steal plan can tell whether a stream is still
      // speeding up. For example, 5,000,000 bytes in 0.1 s give 50,000,000 bytes per second.
      p.prev_rate = p.rate;
      p.rate = double(b - p.sample_bytes) * 1e9 / double(now - p.sample_ns);
      p.sample_ns = now;
      p.sample_bytes = b;
    }
  }
}

// Drives one stream and, once it has ended, sorts failures from success, lets the primary define
// the object, books the bytes and tries to take a new tail for the path. defined_before is the
// state at the top of the cycle.
uint32_t stream_run::serve_stream(uint64_t i, uint64_t now, bool defined_before) {
  qm_range_request& r = req(i);
  if (stopped(&r)) {
    reject(&r, -1, QM_FAIL_OWN_STATUS);
    return r.error ? r.error : QM_DL_CANCELLED;
  }
  if (!qm_multi_wait_service(r.waiter)) return QM_DL_NETWORK;
  int done = take_finished(&r);
  if (done < 0) return QM_DL_PROTOCOL;
  if (!done) return 0;

  if (r.error == QM_DL_CANCELLED) {
    reject(&r, -1, QM_FAIL_OWN_STATUS);
    return QM_DL_CANCELLED;
  }
  if (r.error) {
    reject(&r, r.curl_code, r.status == 206 ? QM_FAIL_RANGE : QM_FAIL_HTTP_STATUS);
    return r.error;
  }
  if (r.bad) {
    reject(&r, r.curl_code, QM_FAIL_HEADER);
    return QM_DL_PROTOCOL;
  }
  // A refused write is how a stream stops at a split point; anywhere else it is a failure.
  if (r.curl_code != 0 && !(r.curl_code == CURLE_WRITE_ERROR && r.cut)) {
    reject(&r, r.curl_code, QM_FAIL_TRANSFER);
    return QM_DL_NETWORK;
  }

  if (r.primary) {
    uint64_t size = r.object_total;
    if (r.written == 0 && !r.validated) {
      // No body at all: only a plain empty 200 makes an (empty) object.
      if (!r.complete || r.status != 200 || r.content_range_count ||
          (r.content_length_count && r.content_length != 0)) {
        reject(&r, r.curl_code, QM_FAIL_RANGE);
        return QM_DL_PROTOCOL;
      }
      // Marking the request unsplittable keeps its tag from being recorded, and zero lengths let
      // the empty body pass the length check further down.
      r.unsplittable = 1;
      r.expected = r.limit = 0;
      size = 0;
      if (!defined_before) {
        if (uint32_t st = define_now(r, 0)) return st;
      }
    } else if (r.unsplittable && r.content_length_count == 0) {
      // The answer ended on its own: its end defines the object.
      r.expected = r.limit = r.written;
      // If 700 bytes arrived, the expected length, the limit and the total all become 700, so the
      // length check passes and the finished count reaches the total.
      size = r.written;
      if (uint32_t st = define_now(r, size)) return st;
    } else if (!defined_before) {
      if (uint32_t st = define_now(r, size)) return st;
    }
    if (waiting) {
      waiting = false;
      report_phase(run(), QM_PHASE_TRANSFER);
    }
  }

  // A stream is whole when it wrote its length, and that length is the one it was given unless
  // a steal moved its end back and it stopped there.
  if (r.written != r.expected || (!r.cut && r.written != r.limit)) {
    reject(&r, r.curl_code, QM_FAIL_RANGE);
    return QM_DL_PROTOCOL;
  }

  qm_stream_path& p = paths[i];
  uint64_t latency = resume_request_latency(r.easy);
  // An unknown latency comes back as 0 and must not replace an earlier measurement.
  if (latency) p.latency_ns = latency;
  if (r.started_ns < now) v2()->busy_ns[i] += now - r.started_ns;
  v2()->completed_ranges[i]++;
  // Remembered for the next steal, where the plan treats a path whose last stream was cut as a
  // cold start.
  p.truncated = r.cut;
  // In a 10 MiB object cut at 6 MiB, the victim adds 6 MiB here and the thief adds 4 MiB.
  finished += r.expected;
  timeline_done(r, false, now);
  if (s.dir->prefix) prefix_finished(s.dir->prefix, {r.offset, r.offset + r.written});
  write_back(i, true);
  // The latency, timeline, digest and write-back steps above all read the slot, so they come
  // before it is finished.
  resume_finish(&r);
  // Both the flag and the count must be updated before the steal below. Otherwise this path would
  // still fill a place under the stream cap and could be considered as a victim itself.
  p.streaming = 0;
  s.active--;
  v2()->rate_bps[i] = stream_window_rate(&s, i, now);
  report_progress(run(), true);

  if (defined && finished < s.dir->total) {
    uint32_t st = 0;
    // The freed path asks for another tail at once. On 0 it is marked idle, and cycle() asks again
    // for every path but path 0; on -1 it is left without work.
    int got = resume_stream_steal(&s, i, now, &st);
    if (st) return st;
    if (got == 0) p.idle = 1;
  }
  return 0;
}

// One turn of the loop: define the object from the headers if possible, sample rates, serve
// probes, hand out tails, serve streams, then wait for network activity. Probes come before tails
// so that one ending now can lead to a steal in the same turn.
uint32_t stream_run::cycle(bool* done) {
  uint64_t now = monotonic_ns();
  bool defined_before = defined;
  qm_range_request& first = req(0);

  // An answer that cannot be split stays one stream, even while its size is still unknown.
  if (first.validated && first.unsplittable && n() > 1 && !probes_dropped) {
    probes_dropped = true;
    drop_probes();
  }
  // The headers are enough to define the object while its body is still arriving, which lets other
  // paths take tails early. An unsplittable answer without a length has to end first.
  if (!defined && first.validated && paths[0].streaming &&
      !(first.unsplittable && first.content_length_count == 0)) {
    if (uint32_t st = define_now(first, first.object_total)) return st;
    waiting = false;
    report_phase(run(), QM_PHASE_TRANSFER);
  }

  sample(now);

  bool any_stream = false, any_probe = false;
  for (uint64_t i = 0; i < n(); i++) {
    any_stream = any_stream || paths[i].streaming;
    any_probe = any_probe || paths[i].probing;
  }
  if (!any_stream && (n() == 1 || !waiting || !any_probe)) {
    if (waiting) return QM_DL_PROTOCOL;
    if (defined && finished >= s.dir->total) {
      *done = true;
      // More finished bytes than the object holds is an error, not a success.
      return finished == s.dir->total ? 0u : uint32_t(QM_DL_PROTOCOL);
    }
    return QM_DL_PROTOCOL;  // nothing left to bring the missing bytes
  }

  for (uint64_t i = 1; i < n(); i++)
    if (paths[i].probing)
      if (uint32_t st = serve_probe(i)) return st;

  // Tails are handed out only after the object is defined, because each probe is checked against
  // its tag and total.
  if (defined && n() >= 2 && !first.unsplittable) {
    for (uint64_t i = 1; i < n(); i++) {
      qm_stream_path& p = paths[i];
      if (!p.idle || p.streaming || p.retired) continue;
      if (!probe_checked[i])
        if (uint32_t st = check_probe(i)) return st;
      uint32_t st = 0;
      int got = resume_stream_steal(&s, i, now, &st);
      if (st) return st;
      if (got == 1) {
        p.idle = 0;
        // Bytes the path assembled before its first stream are set as the baseline, so they do not
        // count towards its rate.
        if (p.t0_ns == 0) p.bytes0 = v2()->path_assembled_bytes[i];
      } else if (got < 0) {
        p.idle = 0;
        p.retired = 1;
      }
      if (first.unsplittable) break;
    }
  }

  for (uint64_t i = 0; i < n(); i++)
    if (paths[i].streaming)
      if (uint32_t st = serve_stream(i, now, defined_before)) return st;

  if (defined && finished >= s.dir->total && s.active == 0) {
    *done = true;
    return finished == s.dir->total ? 0u : uint32_t(QM_DL_PROTOCOL);
  }

  keep_up();

  qm_multi_waiter* ws[4];
  uint64_t count = 0;
  // Only paths with a request under way are waited on. With none, the wait is skipped and the loop
  // goes round again.
  for (uint64_t i = 0; i < n(); i++)
    if (paths[i].streaming || paths[i].probing) ws[count++] = s.waiters[i];
  if (count && !qm_multi_wait(ws, count, 20)) return QM_DL_NETWORK;
  return 0;
}

// Saves speeds for a later run over the same session. It has to run before release(), which clears
// the wait object pointers compared here.
void stream_run::keep_warm(uint64_t now) {
  qm_download_auto_session* session = run()->session;
  if (!session) return;
  for (uint64_t i = 0; i < n(); i++) {
    if (!s.waiters[i] || session->waiters[i] != s.waiters[i]) continue;
    double rate = stream_window_rate(&s, i, now);
    // The higher of the window average and the last sample is saved. If both are zero, the
    // session's earlier values stay.
    if (paths[i].rate > rate) rate = paths[i].rate;
    if (rate > 0) {
      session->rates[i] = rate;
      session->latencies_ns[i] = paths[i].latency_ns;
      session->saved_ns[i] = now;
    }
  }
}

// Every slot is torn down without touching its wait object; then each wait object the session
// does not hold is destroyed, exactly once.
void stream_run::release() {
  // Goes over all four slots rather than path_count, since resume_stream_open() prepared all four.
  for (uint64_t i = 0; i < 4; i++) {
    req(i).shared_waiter = 1;
    destroy(&req(i));
    probes[i].shared_waiter = 1;
    destroy(&probes[i]);
  }
  qm_download_auto_session* session = run() ? run()->session : nullptr;
  for (uint64_t i = 0; i < 4; i++) {
    if (!s.waiters[i]) continue;
    // A wait object the session still holds keeps its connections for the next run; only this
    // run's pointer to it is cleared.
    if (!session || session->waiters[i] != s.waiters[i]) qm_multi_wait_destroy(s.waiters[i]);
    s.waiters[i] = nullptr;
  }
}

}  // namespace

// Time from sending the request to the first byte of the answer, without connection setup. libcurl
// reports microseconds, so 30000 and 80000 give 50,000,000 ns.
uint64_t resume_request_latency(CURL* easy) {
  if (!easy) return 0;
  curl_off_t start = 0, pre = 0;
  if (curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &start) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre) != CURLE_OK)
    return 0;
  if (start <= pre) return 0;
  return uint64_t(start - pre) * 1000u;
}

// The size cap is tested before anything is changed. The later failures return with the size
// already stored in dir and result.
uint32_t resume_stream_define(qm_download_result* result, qm_resume_dir* dir,
                              const qm_range_request* defining, uint64_t size) {
  if (size > defining->options->max_object_bytes) return QM_DL_BUDGET;
  dir->total = size;
  dir->cells = (size + 1048575) / 1048576;
  if (!defining->unsplittable) snprintf(dir->etag, sizeof dir->etag, "%s", defining->etag);
  result->total_bytes = size;
  result->total_known = 1;
  // A 200 means the server ignored the range and sent the whole object.
  if (defining->status == 200) result->single_path_fallback = 1;
  // space_ok already counts what the payload holds (the first bytes may be in by now).
  if (!space_ok(dir->payload_fd, size)) return QM_DL_IO;
  // Gives the payload its full length now, so that tails can be written far beyond the bytes
  // received so far.
  if (files().ftruncate(dir->payload_fd, off_t(size)) != 0) return QM_DL_IO;
  return 0;
}

uint32_t resume_stream_open(const qm_download_options* options, qm_download_result* result,
                            qm_resume_dir* dir, qm_download_run* run,
                            qm_multi_waiter* waiters[4], qm_range_request* requests,
                            qm_range_request probes[4], uint8_t probe_bytes[4]) {
  if (!options || !result || !dir || !run || !waiters || !requests || !probes || !probe_bytes)
    return QM_DL_ARGUMENT;
  auto* sr = new (std::nothrow) stream_run;
  if (!sr) return QM_DL_IO;
  sr->s.options = options;
  sr->s.result = result;
  sr->s.dir = dir;
  sr->s.download_run = run;
  sr->s.waiters = waiters;
  sr->s.requests = requests;
  sr->s.paths = sr->paths;
  // Four is the size of every per-path array, so further paths in the options are left unused.
  sr->s.path_count = min64(options->path_count, 4);
  sr->probes = probes;
  sr->probe_bytes = probe_bytes;
  for (uint64_t i = 0; i < 4; i++) {
    // Values passed in by the caller are discarded. start() creates a wait object only where it
    // finds null.
    waiters[i] = nullptr;
    for (qm_range_request* r : {&requests[i], &probes[i]}) {
      r->waiter = nullptr;
      r->multi = nullptr;
      reset_keep_connection(r);
      r->shared_waiter = 1;  // the run (or its session) owns the path's wait object
    }
  }

  uint32_t status = sr->start();
  bool done = false;
  while (status == 0 && !done) status = sr->cycle(&done);
  if (status == 0) sr->keep_warm(monotonic_ns());
  sr->release();
  delete sr;
  return status;
}

}  // namespace qm::dl
