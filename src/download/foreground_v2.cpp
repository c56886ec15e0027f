// Version-2 foreground session: one download over one to four links, each checked against a
// fresh link observation at open and held to its captured configuration while the download
// runs; plain (cell scheduler) or automatic (streaming engine).

#include <openssl/crypto.h>
#include <string.h>

#include <cmath>
#include <cstdlib>

#include "download/foreground.h"
#include "download/foreground_internal.h"
#include "download/foreground_seams.h"
#include "download/result_detail.h"

namespace {

// Runs one download over up to four network links and keeps checking that those links are still
// the ones it began with. Opening builds a version-1 session for the clock and deadline, records
// each link's generation and index, captures its configuration and observes again. The run passes
// three callbacks to the engine, for stopping, for permission to use a path and for progress, and
// all of them work on the same session. Each progress report must pass the accounting checks
// before it reaches the snapshot that is published. A session allows one run, and the automatic
// form adds its own options and a second snapshot for stream and transport figures.
qm_foreground_v2_session* open_v2 = nullptr;

constexpr uint64_t mib = 1048576;
// These are 16 MiB and 80 MiB, the two memory policies that can be chosen besides 0.
constexpr uint64_t memory_small = 16777216, memory_large = 83886080;

// The handle is compared before it is read, so a closed session's pointer is refused without
// touching its memory.
bool bad(const qm_foreground_v2_session* s) { return !s || s != open_v2; }

// Accepted stream depths per path. 20 on each of four paths gives the 80 streams used as the
// overall limit below.
bool stream_count_ok(uint32_t n) {
  return n == 1 || n == 2 || n == 4 || n == 8 || n == 12 || n == 16 || n == 20;
}

bool contains(const char* text, const char* what) { return strstr(text, what) != nullptr; }

// Recording at open; checking at open and before a run; checking during a run, where a link
// that is gone, down, without its address family or of another generation is one event: it
// changed during the download (`*changed` names the path; the sentence comes at the end).
enum { mode_record, mode_check, mode_run };

// Takes one inventory of the links and checks each configured path against it. The first problem
// ends the check and, in most cases, leaves a sentence for the user. In record mode it also stores
// generation and index, which the other modes compare with.
qm_result_code observe(qm_foreground_v2_session* s, int mode, uint64_t* changed = nullptr) {
  auto during_run = [&](uint64_t path) {
    if (changed) *changed = path;
    return QM_RESULT_CONFLICT;
  };
  qm_observation obs;
  memset(&obs, 0, sizeof obs);
  if (!qm_fg_seams_get().observe(&s->registry, &obs)) {
    qm_result_detail_set("local network interface inventory is unavailable on this build/platform");
    return QM_RESULT_UNAVAILABLE;
  }
  // A truncated list could lack a configured link and make it look gone, so it is refused. The
  // count limit also bounds the search loop below.
  if (obs.count > 32 || obs.ns == 0 || obs.truncated) {
    qm_result_detail_set("local network interface inventory returned an invalid snapshot");
    return QM_RESULT_UNAVAILABLE;
  }
  // Skipped on the first observation, when no earlier time is stored. Equal times are accepted.
  if (s->observation_ns && obs.ns < s->observation_ns) {
    qm_result_detail_set("local network interface inventory clock went backwards");
    return QM_RESULT_IO;
  }
  if (obs.count == 0) {
    qm_result_detail_set("no network interface was found");
    return QM_RESULT_CONFLICT;
  }
  for (uint64_t i = 0; i < s->config.path_count; ++i) {
    const qm_foreground_v2_path& want = s->config.paths[i];
    const qm_observation_path* p = nullptr;
    for (uint64_t k = 0; k < obs.count && !p; ++k) {
      const qm_observation_path& c = obs.paths[k];
      // The name must contain a terminator before strcmp may read it. The first match ends the
      // search.
      if (memchr(c.name, 0, sizeof c.name) && strcmp(c.name, want.interface) == 0) p = &c;
    }
    // During a run no sentence is set here. The path index is handed back, and
    // qm_fg_v2_stale_detail writes the message once the engine has finished.
    if (mode == mode_run && (!p || p->generation != s->snapshot.generation[i] ||
                             p->index != s->snapshot.interface_index[i] || !p->up ||
                             !p->running))
      return during_run(i);
    if (!p) {
      qm_result_detail_set_fmt(
          "--path %s: no network interface has that name (quaymarten interfaces list shows them)",
          want.interface);
      return QM_RESULT_CONFLICT;
    }
    // A zero generation or index cannot identify a link, so it is treated like a link that is
    // down.
    if (p->generation == 0 || p->index == 0 || !p->up || !p->running) {
      qm_result_detail_set_fmt("--path %s: the link is down", want.interface);
      return QM_RESULT_CONFLICT;
    }
    // Family 0 accepts a link with either kind of address, while 4 and 6 require that kind.
    uint32_t family = s->config.ip_family;
    if ((family == 6 && !p->ipv6) || (family == 4 && !p->ipv4) ||
        (family == 0 && !p->ipv4 && !p->ipv6)) {
      if (mode == mode_run) return during_run(i);
      qm_result_detail_set_fmt("--path %s: the link has no %s address", want.interface,
                               family == 6 ? "IPv6" : family == 4 ? "IPv4" : "IPv4 or IPv6");
      return QM_RESULT_CONFLICT;
    }
    if (!memchr(p->label, 0, sizeof p->label)) return QM_RESULT_INTEGRITY;
    // Mobile words are tested first, so a label such as "USB Ethernet" counts as mobile. A label
    // with none of the known words is refused too, unless the path allows cellular.
    const char* cls = nullptr;
    if (contains(p->label, "iPhone") || contains(p->label, "iPad") || contains(p->label, "USB") ||
        contains(p->label, "Android"))
      cls = "observed mobile";
    else if (!contains(p->label, "Wi-Fi") && !contains(p->label, "WLAN") &&
             !contains(p->label, "Ethernet"))
      cls = "not a known local Wi-Fi/Ethernet";
    if (cls && !want.cellular_allowed) {
      qm_result_detail_set_fmt(
          "--path %s refused: %s link; add :cellular-allowed (not :local) to that --path to allow it",
          want.interface, cls);
      return QM_RESULT_DENIED;
    }
    // The first observation fills the snapshot. Later ones must find the same generation and
    // index, otherwise the name now belongs to a changed link.
    if (mode == mode_record) {
      s->snapshot.generation[i] = p->generation;
      s->snapshot.interface_index[i] = p->index;
    } else if (s->snapshot.generation[i] != p->generation ||
               s->snapshot.interface_index[i] != p->index) {
      qm_result_detail_set_fmt("--path %s: the link changed while the session started; try again",
                               want.interface);
      return QM_RESULT_CONFLICT;
    }
    // Compares indexes, not names, so one interface reached under two names is found as well. Only
    // earlier paths need a look, because their indexes are already recorded.
    for (uint64_t k = 0; k < i; ++k) {
      if (s->snapshot.interface_index[k] == p->index) {
        qm_result_detail_set_fmt(
            "--path %s is the same interface as --path %s; give each --path a different interface",
            want.interface, s->config.paths[k].interface);
        return QM_RESULT_INVALID;
      }
    }
  }
  // Stored only when all paths have passed, so a failed check does not move the time that later
  // observations are compared with.
  s->observation_ns = obs.ns;
  return QM_RESULT_OK;
}

// Undoes a partly finished open. The ordinary close cannot do this, since it accepts only the
// registered session. The base must be closed, or its slot would stay taken and later opens would
// end in a conflict.
void discard(qm_foreground_v2_session* s, qm_foreground_v2_session** keep) {
  qm_foreground_close(&s->base);
  explicit_bzero(s, sizeof *s);
  free(s);
  if (keep) *keep = nullptr;
}

bool prior_zero(const qm_auto_prior& p) {
  return p.generation == 0 && p.bytes == 0 && p.duration_ns == 0 && p.age_ns == 0 &&
         p.streams == 0 && p.rate == 0.0;
}

// Checks the caller's options as a whole: without priors, the stream limit and all four prior
// slots must be zero, so stray values are refused instead of ignored.
bool auto_options_ok(const qm_foreground_auto_options& o, uint64_t path_count) {
  if (o.use_priors > 1) return false;
  // With priors the stream limit is 1 to 80; without them it must be 0.
  if (o.use_priors == 1 ? (o.max_streams < 1 || o.max_streams > 80) : o.max_streams != 0)
    return false;
  if (o.memory_policy != 0 && o.memory_policy != memory_small && o.memory_policy != memory_large)
    return false;
  if (o.transport_explicit > 1 || o.http2 > 1) return false;
  // An explicit transport choice can only be HTTP/2. The http2 flag may also be set without being
  // explicit.
  if (o.transport_explicit == 1 && o.http2 != 1) return false;
  for (uint64_t i = 0; i < 4; ++i) {
    const qm_auto_prior& p = o.priors[i];
    // Generation 0 marks an empty slot, and the rest of that slot must be empty too.
    if (p.generation == 0 || o.use_priors == 0) {
      if (!prior_zero(p)) return false;
      continue;
    }
    // A prior in slot 2 needs at least three paths, because slots and paths share their index.
    if (i >= path_count) return false;
    // A prior must rest on at least 8 MiB (8388608 bytes), be no older than 30 seconds and have a
    // finite rate above zero. NaN fails the isfinite test.
    if (p.bytes < 8 * mib || p.duration_ns == 0 || p.age_ns > 30000000000ull ||
        !stream_count_ok(p.streams) || !std::isfinite(p.rate) || !(p.rate > 0))
      return false;
  }
  return true;
}

// Runs one download on an open session; shared by the flag and stop-byte forms.
qm_result_code run(qm_foreground_v2_session* s, const qm_foreground_request* request,
                   const volatile int* stop_flag, const std::atomic<uint8_t>* stop_byte,
                   qm_foreground_publish_fn publish, void* publish_context,
                   qm_foreground_v2_snapshot* out) {
  if (bad(s) || !request || !out || qm_fg_overlaps(out, sizeof *out, s, sizeof *s))
    return QM_RESULT_INVALID;
  // `ran` is not cleared again, so a session carries out one run. It is set only after the checks
  // below, so a refused request does not use the session up.
  if (s->running || s->ran) return QM_RESULT_CONFLICT;
  qm_foreground_request req;
  memcpy(&req, request, sizeof req);
  // The copy is erased on every way out of this function, early refusals included.
  struct Wipe {
    qm_foreground_request& r;
    ~Wipe() { OPENSSL_cleanse(&r, sizeof r); }
  } wipe{req};
  size_t url_len = strnlen(req.url, sizeof req.url);
  // Strings must end inside their arrays. This form takes no expected digest, so both the digest
  // flag and the integrity field must be 0.
  if (url_len == 0 || url_len == sizeof req.url || req.destination[0] == 0 ||
      !memchr(req.destination, 0, sizeof req.destination) ||
      !memchr(req.ca_file, 0, sizeof req.ca_file) || req.has_expected_sha256 != 0 ||
      req.integrity != 0)
    return QM_RESULT_INVALID;
  for (size_t i = 0; i < url_len; ++i) {
    unsigned char c = static_cast<unsigned char>(req.url[i]);
    if (c < 0x21 || c == 0x7f) return QM_RESULT_INVALID;
  }
  uint64_t left;
  qm_result_code rc = qm_foreground_check_time(s->base, &left);
  if (rc != QM_RESULT_OK) return rc;
  rc = qm_fg_backend_prepare(&s->backend_ready, req.url);
  if (rc != QM_RESULT_OK) return rc;
  // The links may have changed between open and this call, so they are compared with the recorded
  // ones once more before anything starts.
  rc = observe(s, mode_check);
  if (rc != QM_RESULT_OK) return rc;

  s->running = 1;
  s->stale_at = 0;
  s->disk = qm_download_disk_failure{};
  s->ran = 1;
  s->stop_flag = stop_flag;
  s->stop_byte = stop_byte;
  s->publish = publish;
  s->publish_context = publish_context;
  qm_foreground_v2_snapshot& snap = s->snapshot;
  snap.state = QM_FG_RUNNING;
  // A bad start reading sets the stop code. The stop check further down then sees it and the
  // engine is not started.
  uint64_t now = qm_fg_seams_get().now_ns();
  if (now == 0 || now < s->last_ns) {
    s->stop_code = QM_RESULT_IO;
    snap.start_ns = 0;
  } else {
    s->last_ns = snap.start_ns = now;
  }

  qm_download_result_v2 r2;
  memset(&r2, 0, sizeof r2);
  // Size and version describe the layout to the engine, and qm_fg_v2_account compares both again
  // when the result comes back.
  r2.struct_size = sizeof r2;
  r2.version = 2;
  uint32_t engine;
  bool auto_refused = false;
  // A stop that is already due ends the run here, with a cancelled code and an empty result.
  if (qm_fg_v2_stopped(s)) {
    engine = QM_DL_CANCELLED;
  } else if (s->auto_mode) {
    // The automatic result is held on the heap for the length of the call, and failing to get the
    // memory counts as an I/O error.
    auto* ar = static_cast<qm_download_auto_result*>(calloc(1, sizeof(qm_download_auto_result)));
    if (!ar) {
      engine = QM_DL_IO;
    } else {
      ar->struct_size = sizeof *ar;
      ar->version = 5;
      engine = qm_fg_v2_backend_auto_run(&s->config, &s->auto_options, &req, snap.generation,
                                         qm_fg_v2_stopped, qm_fg_v2_fresh, qm_fg_v2_progress, s, ar);
      // The version-2 part is copied out before the block is freed, since the shared checks below
      // work on it in both modes.
      r2 = ar->base.base;
      auto_refused = !qm_fg_v2_auto_account(s, *ar);
      free(ar);
    }
  } else {
    engine = qm_fg_v2_backend_run(&s->config, &req, snap.generation, qm_fg_v2_stopped,
                                  qm_fg_v2_fresh, qm_fg_v2_progress, s, &r2);
  }
  qm_download_disk_failure_take(&s->disk);
  snap.result = qm_fg_v2_map(engine, s->stop_code);
  snap.engine_status = int32_t(engine);
  // Phase NONE means the engine reported nothing, as when the run was stopped before it began, so
  // there is nothing to account for.
  if (r2.phase != QM_PHASE_NONE && !qm_fg_v2_account(s, r2)) s->invalid = 1;
  // An OK from the engine is not enough: the result must also show a complete, hashed and durable
  // file.
  if (engine == QM_DL_OK && !qm_fg_v2_success_complete(r2)) s->invalid = 1;
  // If any check failed, the counters are marked unknown and the automatic figures are cleared, so
  // callers do not build on them.
  if (s->invalid || auto_refused) {
    snap.result = QM_RESULT_INTEGRITY;
    snap.accounting_known = 0;
    qm_fg_v2_reset_auto_snapshot(&s->auto_snapshot);
  }
  now = qm_fg_seams_get().now_ns();
  if (now != 0 && now >= s->last_ns) {
    s->last_ns = snap.end_ns = now;
  } else {
    s->stop_code = QM_RESULT_IO;
    // A successful download keeps its result when the end time cannot be read; other endings
    // become an I/O failure.
    if (engine != QM_DL_OK) snap.result = QM_RESULT_IO;
  }
  // The engine code is tested first, because an uncertain commit maps to an I/O result and would
  // otherwise read as failed.
  snap.state = engine == QM_DL_COMMIT_UNCERTAIN ? QM_FG_COMMIT_UNCERTAIN
               : snap.result == QM_RESULT_OK    ? QM_FG_SUCCEEDED
               : (snap.result == QM_RESULT_INTERRUPTED || snap.result == QM_RESULT_TIMEOUT)
                   ? QM_FG_CANCELLED
                   : QM_FG_FAILED;
  snap.revision++;
  if (publish) {
    // The callback gets a copy, so it cannot alter the session's own state. The session still
    // counts as running here, so closing it from the callback is refused.
    qm_foreground_v2_snapshot copy = snap;
    publish(publish_context, &copy);
  }
  s->running = 0;
  s->stop_flag = nullptr;
  s->stop_byte = nullptr;
  // Set near the end, so the sentence about a changed link or a disk error is not replaced by an
  // earlier step's message.
  qm_fg_v2_stale_detail(s);
  *out = snap;
  return snap.result;
}

}  // namespace

// Called by the engine with running totals. It checks the links when the phase changes, then the
// numbers and the clock, and publishes only if numbers and clock are good.
void qm_fg_v2_progress(void* arg, const qm_download_result_v2* r) {
  auto* s = static_cast<qm_foreground_v2_session*>(arg);
  if (!r) return;
  // The links are observed when a new phase begins and not on each report. The finished phase is
  // left out, since no path is needed any more.
  if (r->phase != QM_PHASE_FINISHED && int32_t(r->phase) != s->snapshot.phase) {
    // All bits set means that no path was named. That value fails the path_count comparison below,
    // so no path gets the blame.
    uint64_t changed = ~uint64_t{0};
    qm_result_code rc = observe(s, mode_run, &changed);
    // An earlier stop reason wins: after a user's stop, a link that changes too does not alter the
    // outcome.
    if (rc != QM_RESULT_OK && s->stop_code == 0) {
      s->snapshot.stale_path = 1;
      s->stop_code = rc;
      // Stored one higher than the index so that 0 can mean none: path index 2 is kept as 3.
      if (changed < s->config.path_count) s->stale_at = uint32_t(changed + 1);
    }
  }
  if (!qm_fg_v2_account(s, *r)) {
    // Contradictory numbers replace even an earlier stop code, and the invalid mark makes the
    // whole run an integrity failure at the end.
    s->invalid = 1;
    s->stop_code = QM_RESULT_INTEGRITY;
    return;
  }
  uint64_t now = qm_fg_seams_get().now_ns();
  if (now == 0 || now < s->last_ns) {
    s->stop_code = QM_RESULT_IO;
    return;
  }
  // The end time moves with each report, so a published snapshot shows the time covered so far.
  s->last_ns = s->snapshot.end_ns = now;
  s->snapshot.revision++;
  if (s->publish) {
    qm_foreground_v2_snapshot copy = s->snapshot;
    s->publish(s->publish_context, &copy);
  }
}

namespace {

// Stop request, then the session's deadline and clock; a stop code once set stays.
bool stop_now(qm_foreground_v2_session* s) {
  if (s->stop_code) return true;
  // The stop request is asked before the time, so an interruption is not reported as a timeout
  // when both hold.
  if (qm_fg_stop_requested(s->stop_flag, s->stop_byte)) {
    s->stop_code = QM_RESULT_INTERRUPTED;
    return true;
  }
  uint64_t left;
  // The base session holds the deadline. Its own run is not used here, so this call is not refused
  // as busy while the engine works.
  qm_result_code rc = qm_foreground_check_time(s->base, &left);
  if (rc != QM_RESULT_OK) {
    s->stop_code = rc;
    return true;
  }
  return false;
}

}  // namespace

qm_foreground_v2_session* qm_fg_v2_open_session() { return open_v2; }

int qm_fg_v2_stopped(void* arg) { return stop_now(static_cast<qm_foreground_v2_session*>(arg)); }

// The engine asks this about a path and its generation. It returns 1 only while nothing has
// stopped the run and the link still has the configuration captured at open; a refusal also sets
// the stop code, which ends the run.
int qm_fg_v2_fresh(void* arg, uint64_t path, uint64_t generation) {
  auto* s = static_cast<qm_foreground_v2_session*>(arg);
  if (stop_now(s)) return 0;
  // The range test comes first, because the path is used as an index right after it.
  if (path >= s->config.path_count || generation != s->snapshot.generation[path]) {
    // A path the session never checked: the run must not end as if the user interrupted it.
    s->stop_code = QM_RESULT_INTEGRITY;
    return 0;
  }
  if (!qm_fg_seams_get().pc_current(&s->path_configs[path])) {
    s->snapshot.stale_path = 1;
    s->stop_code = QM_RESULT_CONFLICT;
    s->stale_at = uint32_t(path + 1);  // stop_now above: nothing had stopped the run before
    return 0;
  }
  // Checked again, because a stop or the deadline may have arrived while the configuration was
  // being compared.
  return stop_now(s) ? 0 : 1;
}

qm_result_code qm_fg_v2_observe_check(qm_foreground_v2_session* s) { return observe(s, mode_check); }

// Chooses the one sentence the user sees after a run. A changed link comes first, a disk error is
// used if no link was named, and otherwise the present text stays.
void qm_fg_v2_stale_detail(const qm_foreground_v2_session* s) {
  if (s->stale_at == 0 || s->stale_at > s->config.path_count) {
    if (s->disk.error == 0) return;
    char words[160];
    qm_download_disk_failure_words(s->disk.file, s->disk.error, words, sizeof words);
    qm_result_detail_set_fmt("%s", words);
    return;
  }
  qm_result_detail_set_fmt("--path %s: the link changed during the download (its address or "
                           "state is no longer what the run began with); try again",
                           s->config.paths[s->stale_at - 1].interface);
}

// Differs from the version-1 mapping in two ways: the stop code already is a result code and is
// returned as it is, and codes not listed become I/O errors instead of integrity failures.
int32_t qm_fg_v2_map(uint32_t engine, int32_t stop_code) {
  switch (engine) {
    case QM_DL_OK: return QM_RESULT_OK;
    case QM_DL_ARGUMENT: return QM_RESULT_INVALID;
    case QM_DL_PROTOCOL: case QM_DL_INTEGRITY: case QM_DL_RESTART_REQUIRED: return QM_RESULT_INTEGRITY;
    case QM_DL_BUDGET: return QM_RESULT_BUDGET;
    // A cancelled engine without a recorded reason counts as interrupted, so it cannot come out as
    // OK.
    case QM_DL_CANCELLED: return stop_code ? stop_code : QM_RESULT_INTERRUPTED;
    case QM_DL_EXISTS: case QM_DL_RESUME_BUSY: return QM_RESULT_CONFLICT;
    default: return QM_RESULT_IO;
  }
}

// Total, hashed and committed bytes must all be equal: a total of 1000 with 990 hashed is not
// complete. The outcome must be a computed digest, since these runs have no reference to match.
bool qm_fg_v2_success_complete(const qm_download_result_v2& r) {
  const qm_download_result& b = r.base;
  return b.total_known == 1 && b.integrity == QM_OUTCOME_COMPUTED && b.durable == 1 &&
         b.digest_valid == 1 && b.total_bytes == r.hashed_bytes &&
         b.total_bytes == b.committed_bytes;
}

// Compares a report with the limits, with itself and with the previous snapshot. Nothing is
// written until all checks have passed, so a refused report leaves the last good snapshot
// untouched.
bool qm_fg_v2_account(qm_foreground_v2_session* s, const qm_download_result_v2& r) {
  const qm_download_result& b = r.base;
  qm_foreground_v2_snapshot& snap = s->snapshot;
  const uint64_t limit = s->config.max_object_bytes;
  if (r.struct_size != sizeof r || r.version != 2 || r.phase < QM_PHASE_START ||
      r.phase > QM_PHASE_FINISHED)
    return false;
  if (b.total_bytes > limit || r.assembled_bytes > limit || r.hashed_bytes > limit ||
      b.computed_bytes > limit || b.committed_bytes > limit)
    return false;
  // These runs have no expected digest, so a claim of verified bytes cannot be right.
  if (b.verified_bytes != 0 || b.integrity > 2) return false;
  if (b.digest_valid > 1 || b.durable > 1 || b.total_known > 1 || b.single_path_fallback > 1)
    return false;
  uint64_t body_sum = 0, assembled_sum = 0;
  for (uint64_t i = 0; i < s->config.path_count; ++i) {
    // Counters may stay or grow but not fall: after 500 body bytes on a path, a report of 400 is
    // refused.
    if (b.path_body_bytes[i] < snap.body[i] || r.path_assembled_bytes[i] < snap.assembled[i] ||
        r.completed_ranges[i] < snap.completed_ranges[i])
      return false;
    if (!std::isfinite(r.rate_bps[i]) || r.rate_bps[i] < 0) return false;
    // Generation 0 means the engine has not filled it in. Any other value must be the one recorded
    // at open.
    if (b.path_generation[i] != 0 && b.path_generation[i] != snap.generation[i]) return false;
    if (__builtin_add_overflow(body_sum, b.path_body_bytes[i], &body_sum) ||
        __builtin_add_overflow(assembled_sum, r.path_assembled_bytes[i], &assembled_sum))
      return false;
  }
  // The per-path numbers must add up to the totals: 300 and 200 bytes on two paths need a total of
  // 500.
  if (body_sum != b.received_body_bytes || assembled_sum != r.assembled_bytes) return false;
  // The totals follow the same rule as the paths, and no more bytes can be assembled than were
  // received.
  if (b.received_body_bytes < snap.body_bytes || r.assembled_bytes < snap.assembled_bytes ||
      r.hashed_bytes < snap.hashed_bytes || b.computed_bytes < snap.computed_bytes ||
      b.committed_bytes < snap.committed_bytes || r.assembled_bytes > b.received_body_bytes)
    return false;
  snap.accounting_known = 1;
  snap.phase = int32_t(r.phase);
  snap.total_known = uint8_t(b.total_known);
  snap.total_bytes = b.total_bytes;
  snap.body_bytes = b.received_body_bytes;
  snap.assembled_bytes = r.assembled_bytes;
  snap.hashed_bytes = r.hashed_bytes;
  snap.computed_bytes = b.computed_bytes;
  snap.committed_bytes = b.committed_bytes;
  snap.digest_valid = uint8_t(b.digest_valid);
  snap.durable = uint8_t(b.durable);
  snap.single_path_fallback = uint8_t(b.single_path_fallback);
  memcpy(snap.digest, b.digest, sizeof snap.digest);
  for (uint64_t i = 0; i < s->config.path_count; ++i) {
    snap.body[i] = b.path_body_bytes[i];
    snap.assembled[i] = r.path_assembled_bytes[i];
    snap.completed_ranges[i] = r.completed_ranges[i];
  }
  return true;
}

void qm_fg_v2_reset_auto_snapshot(qm_auto_snapshot* a) {
  memset(a, 0, sizeof *a);
  a->struct_size = sizeof *a;
  a->schema_version = 1;
  // In libcurl 0 means success, so -1 is used to say that there is no curl code.
  a->failure.curl_code = -1;
}

// Checks the automatic engine's extra figures against the options and limits the session gave it,
// then rebuilds the automatic snapshot. On a refusal the old snapshot stays here, and the run
// clears it afterwards.
bool qm_fg_v2_auto_account(qm_foreground_v2_session* s, const qm_download_auto_result& r) {
  const qm_download_result_v3& r3 = r.base;
  const qm_download_result_v2& r2 = r3.base;
  const qm_download_result& b = r2.base;
  const qm_foreground_v2_config& c = s->config;
  const qm_foreground_auto_options& o = s->auto_options;
  // The result nests three layouts, versions 5, 3 and 2, and each must carry its own size and
  // version before its fields are used.
  if (r.struct_size != sizeof r || r.version != 5 || r3.struct_size != sizeof r3 ||
      r3.version != 3 || r2.struct_size != sizeof r2 || r2.version != 2)
    return false;
  if (r.runtime_http2_supported > 1 || b.received_body_bytes > c.body_budget_bytes ||
      b.integrity == QM_OUTCOME_REFERENCE)
    return false;
  if (r.source_limit_known > 1 || r.accepted_highwater_known > 1) return false;
  // The overall stream request is 80 when the automatic engine got going and 0 when it did not.
  // The checks below depend on which one it is.
  if (r.requested_global != 0 && r.requested_global != 80) return false;
  // Accepted streams cannot exceed admitted ones, and an unknown accepted count must be left at 0.
  if (r.admitted_highwater > 80 || r.accepted_highwater > 80 ||
      r.accepted_highwater > r.admitted_highwater ||
      (!r.accepted_highwater_known && r.accepted_highwater != 0))
    return false;
  if (r.response_body_lease_highwater_bytes > memory_large ||
      (o.memory_policy && r.response_body_lease_highwater_bytes > o.memory_policy))
    return false;
  const bool ran = r.requested_global == 80;
  if (ran) {
    if (r.effective_source_cap < 1 || r.effective_source_cap > 80) return false;
    // The source limit is known exactly when the caller supplied priors, and the effective limit
    // must then be the caller's max_streams.
    if (r.source_limit_known != o.use_priors) return false;
    if (o.use_priors && (r.effective_source_cap != o.max_streams ||
                         r.admitted_highwater > o.max_streams))
      return false;
  } else if (r.source_limit_known || r.effective_source_cap || r.admitted_highwater ||
             r.transitions || r.rollbacks || r.response_body_lease_highwater_bytes ||
             r.accepted_highwater_known || r.accepted_highwater) {
    return false;
  }
  uint64_t peak_sum = 0;
  // All four slots are visited, so figures in a slot without a configured path are found and
  // refused.
  for (uint64_t i = 0; i < 4; ++i) {
    const qm_transport_observation& t = r.transport[i];
    if (t.known > 1) return false;
    uint64_t sum;
    // Requests sorted by protocol cannot outnumber the observed ones, and the additions are
    // checked for overflow.
    if (__builtin_add_overflow(t.http1_requests, t.http2_requests, &sum) ||
        __builtin_add_overflow(sum, t.other_requests, &sum) || sum > t.observed_requests)
      return false;
    // Known means that each observed request has a protocol: 3 over HTTP/1 and 5 over HTTP/2 need
    // exactly 8 observed.
    if (t.known && (t.observed_requests == 0 || t.observed_requests != sum)) return false;
    if (i < c.path_count) {
      if (b.path_body_bytes[i] > c.paths[i].body_budget_bytes) return false;
      // If the engine got going, the depth must be one of the accepted steps and the peak at most
      // 20; otherwise both must be 0.
      if (ran ? (!stream_count_ok(r.requested_depth[i]) || r.path_peak_streams[i] > 20)
              : (r.requested_depth[i] != 0 || r.path_peak_streams[i] != 0))
        return false;
    } else if (r.requested_depth[i] || r.path_peak_streams[i] || t.http1_requests ||
               t.http2_requests || t.other_requests || t.observed_requests || t.known ||
               t.new_connections || b.path_body_bytes[i] || b.path_generation[i] ||
               r2.path_assembled_bytes[i] || r2.completed_ranges[i] || r2.busy_ns[i] ||
               r2.rate_bps[i] != 0.0) {
      return false;
    }
    peak_sum += r.path_peak_streams[i];
  }
  // At the busiest moment each path had no more streams than its own peak, so the peaks must add
  // up to at least the overall high-water mark. Peaks of 12 and 16 give 28 and cannot explain a
  // mark of 30.
  if (peak_sum < r.admitted_highwater) return false;
  const qm_download_failure& f = r3.failure;
  if (f.reason > 7 || f.origin_rate_limited > 1 || f.curl_code < -1) return false;
  if (f.reason) {
    // A range count of 0 is read as the maximum of 65536 cells.
    uint64_t cells = c.max_range_count ? c.max_range_count : 65536;
    // The start is tested before the subtraction, so it cannot wrap: with 100 cells and a first
    // cell of 90, at most 10 cells may follow.
    if (f.lane >= c.path_count || f.first_cell > cells || f.cells > cells - f.first_cell ||
        f.start > c.max_object_bytes || f.length > c.max_object_bytes - f.start ||
        f.received > c.body_budget_bytes)
      return false;
  } else if (f.origin_rate_limited || f.http_status || f.lane || f.first_cell || f.cells ||
             f.start || f.length || f.received) {
    return false;
  }
  qm_auto_snapshot& a = s->auto_snapshot;
  // The snapshot is rebuilt from a clean state, so nothing from an earlier account stays in fields
  // that are not set below.
  qm_fg_v2_reset_auto_snapshot(&a);
  a.automatic_known = ran;
  a.source_limit_known = r.source_limit_known;
  a.effective_source_cap = r.effective_source_cap;
  a.requested_global = r.requested_global;
  a.admitted_highwater = r.admitted_highwater;
  a.transitions = r.transitions;
  a.rollbacks = r.rollbacks;
  memcpy(a.requested_depth, r.requested_depth, sizeof a.requested_depth);
  memcpy(a.path_peak_streams, r.path_peak_streams, sizeof a.path_peak_streams);
  a.response_body_lease_highwater_bytes = r.response_body_lease_highwater_bytes;
  a.accepted_highwater_known = r.accepted_highwater_known;
  a.accepted_highwater = r.accepted_highwater;
  a.runtime_http2_supported = r.runtime_http2_supported;
  memcpy(a.transport, r.transport, sizeof a.transport);
  a.failure.reason = f.reason;
  a.failure.origin_rate_limited = f.origin_rate_limited;
  a.failure.curl_code = f.curl_code;
  a.failure.http_status = f.http_status;
  a.failure.lane = f.lane;
  a.failure.first_cell = f.first_cell;
  a.failure.cells = f.cells;
  a.failure.start = f.start;
  a.failure.length = f.length;
  a.failure.received = f.received;
  return true;
}

// Builds the session in steps and registers it only at the end. Each failure after the base
// session is opened goes through discard, so a failed open leaves neither version's slot taken.
qm_result_code qm_foreground_v2_open(const qm_foreground_v2_config* config,
                                     qm_foreground_v2_session** out) {
  if (open_v2) {
    qm_result_detail_set("a foreground session is already open in this process");
    return QM_RESULT_CONFLICT;
  }
  if (!config || !out) {
    qm_result_detail_set(
        "open called with a null config or output pointer (internal API misuse, not a CLI input)");
    return QM_RESULT_INVALID;
  }
  qm_foreground_v2_config c;
  // Later checks and the session use this copy, not the caller's memory.
  memcpy(&c, config, sizeof c);
  if (c.schema_version != 2) {
    qm_result_detail_set("config schema_version must be 2 (internal API misuse, not a CLI input)");
    return QM_RESULT_INVALID;
  }
  if (c.path_count < 1 || c.path_count > 4) {
    qm_result_detail_set_fmt("%llu --path options given; need 1..4",
                             static_cast<unsigned long long>(c.path_count));
    return QM_RESULT_INVALID;
  }
  // No more ranges can be active than there are paths: with two paths, 1 or 2 is accepted.
  if (c.max_active_ranges == 0 || c.max_active_ranges > c.path_count) {
    qm_result_detail_set_fmt("--max-active-ranges %u: need 1..%u (at most the --path count)",
                             c.max_active_ranges, unsigned(c.path_count));
    return QM_RESULT_INVALID;
  }
  for (uint64_t i = 0; i < c.path_count; ++i) {
    const qm_foreground_v2_path& p = c.paths[i];
    // The name must be terminated before it is printed in the messages below or compared with
    // strcmp.
    if (!memchr(p.interface, 0, sizeof p.interface)) {
      qm_result_detail_set_fmt(
          "--path #%u: interface name is not a terminated string within 32 bytes", unsigned(i + 1));
      return QM_RESULT_INVALID;
    }
    if (p.body_budget_bytes == 0) {
      qm_result_detail_set_fmt("--path %s: body budget must be greater than 0", p.interface);
      return QM_RESULT_INVALID;
    }
    if (p.cellular == 1 && p.cellular_allowed == 0) {
      qm_result_detail_set_fmt(
          "--path %s: cellular requested without cellular_allowed (internal API misuse, not a CLI "
          "input)",
          p.interface);
      return QM_RESULT_DENIED;
    }
  }
  // The base session supplies the clock guard, the deadline and the checks on timeout, sizes and
  // address family. It gets the first path's name and budget, since its configuration has room for
  // one link.
  qm_foreground_config base{};
  base.schema_version = 1;
  base.timeout_ms = c.timeout_ms;
  base.max_range_count = c.max_range_count;
  memcpy(base.interface, c.paths[0].interface, sizeof base.interface);
  // The base configuration refuses generation 0, so 1 is given. The real generations are kept per
  // path in this session's snapshot.
  base.selected_generation = 1;
  base.max_object_bytes = c.max_object_bytes;
  base.body_budget_bytes = c.body_budget_bytes;
  base.path_body_budget_bytes = c.paths[0].body_budget_bytes;
  base.ip_family = c.ip_family;

  auto* s = static_cast<qm_foreground_v2_session*>(calloc(1, sizeof(qm_foreground_v2_session)));
  if (!s) return QM_RESULT_IO;
  s->config = c;
  // This also keeps the two versions apart: while a version-1 session is open the call returns a
  // conflict, and the reverse holds as well.
  qm_result_code rc = qm_foreground_open(&base, &s->base);
  if (rc != QM_RESULT_OK) {
    free(s);
    return rc;
  }
  s->snapshot.schema_version = 2;
  s->snapshot.revision = 1;
  s->snapshot.engine_status = -1;
  s->snapshot.path_count = c.path_count;
  qm_fg_v2_reset_auto_snapshot(&s->auto_snapshot);
  rc = observe(s, mode_record);
  if (rc != QM_RESULT_OK) {
    discard(s, nullptr);
    return rc;
  }
  // The configuration is read by name and by the index just recorded, and is later the yardstick
  // for qm_fg_v2_fresh.
  for (uint64_t i = 0; i < c.path_count; ++i) {
    if (!qm_fg_seams_get().pc_capture(c.paths[i].interface, s->snapshot.interface_index[i],
                                      &s->path_configs[i])) {
      qm_result_detail_set_fmt("--path %s: the link's configuration could not be read",
                               c.paths[i].interface);
      discard(s, nullptr);
      return QM_RESULT_CONFLICT;
    }
  }
  // The second observation must match the first. This ties the captured configurations to the
  // recorded generations, because a link that changed in between is refused.
  rc = observe(s, mode_check);
  if (rc != QM_RESULT_OK) {
    discard(s, nullptr);
    return rc;
  }
  open_v2 = s;
  *out = s;
  return QM_RESULT_OK;
}

// Opens an ordinary session and then switches it to automatic mode. *out is written only on
// success.
qm_result_code qm_foreground_v2_open_auto(const qm_foreground_v2_config* config,
                                          const qm_foreground_auto_options* options,
                                          qm_foreground_v2_session** out) {
  if (!config || !out) {
    qm_result_detail_set(
        "open_auto called with a null config or output pointer (internal API misuse, not a CLI "
        "input)");
    return QM_RESULT_INVALID;
  }
  uint64_t path_count = config->path_count;
  if (path_count < 1 || path_count > 4) {
    qm_result_detail_set_fmt("%llu --path options given; need 1..%d for download run-auto",
                             static_cast<unsigned long long>(path_count), 4);
    return QM_RESULT_INVALID;
  }
  // With null options these defaults apply: no priors, no stream limit and memory policy 0.
  qm_foreground_auto_options o{};
  o.struct_size = sizeof o;
  o.schema_version = 1;
  if (options) {
    // Size and version are read before the copy, so a struct of another layout is not taken over.
    if (options->struct_size != sizeof o || options->schema_version != 1) {
      qm_result_detail_set(
          "auto options struct_size/schema_version mismatch (internal API misuse, not a CLI input)");
      return QM_RESULT_INVALID;
    }
    memcpy(&o, options, sizeof o);
    if (!auto_options_ok(o, path_count)) {
      qm_result_detail_set("auto options failed validation (internal API misuse, not a CLI input)");
      return QM_RESULT_INVALID;
    }
  }
  qm_foreground_v2_session* s = nullptr;
  qm_result_code rc = qm_foreground_v2_open(config, &s);
  if (rc != QM_RESULT_OK) return rc;
  for (uint64_t i = 0; i < path_count; ++i) {
    // A prior was measured on one generation of a link. If the link has a different one now, the
    // figures do not apply, and the session is closed again with a conflict.
    if (o.priors[i].generation != 0 && o.priors[i].generation != s->snapshot.generation[i]) {
      rc = qm_foreground_v2_close(&s);
      return rc != QM_RESULT_OK ? rc : QM_RESULT_CONFLICT;
    }
  }
  s->auto_mode = 1;
  s->auto_options = o;
  qm_fg_v2_reset_auto_snapshot(&s->auto_snapshot);
  *out = s;
  return QM_RESULT_OK;
}

qm_result_code qm_foreground_v2_run(qm_foreground_v2_session* s,
                                    const qm_foreground_request* request,
                                    const volatile int* stop_flag, qm_foreground_publish_fn publish,
                                    void* publish_context, qm_foreground_v2_snapshot* out) {
  return run(s, request, stop_flag, nullptr, publish, publish_context, out);
}

// Same run as above, but stopped by an atomic byte with the value 1 instead of an int flag.
qm_result_code qm_foreground_v2_run_atomic(qm_foreground_v2_session* s,
                                           const qm_foreground_request* request,
                                           const std::atomic<uint8_t>* stop_byte,
                                           qm_foreground_publish_fn publish, void* publish_context,
                                           qm_foreground_v2_snapshot* out) {
  return run(s, request, nullptr, stop_byte, publish, publish_context, out);
}

qm_result_code qm_foreground_v2_auto_snapshot(qm_foreground_v2_session* s, qm_auto_snapshot* io) {
  if (bad(s) || !io || qm_fg_overlaps(io, sizeof *io, s, sizeof *s)) return QM_RESULT_INVALID;
  // The caller fills in size and version beforehand, which shows that its struct has the layout
  // about to be written.
  if (io->struct_size != sizeof *io || io->schema_version != 1) return QM_RESULT_INVALID;
  if (!s->auto_mode) return QM_RESULT_UNAVAILABLE;
  // The figures are final only after the one run has ended, so earlier calls get a conflict.
  if (s->running || !s->ran) return QM_RESULT_CONFLICT;
  *io = s->auto_snapshot;
  // The embedded snapshot is added after the struct copy, which would otherwise overwrite it with
  // the unfilled one kept in auto_snapshot.
  io->snapshot = s->snapshot;
  return QM_RESULT_OK;
}

// Passes on the base session's answer, which can also be a timeout or a clock failure.
qm_result_code qm_foreground_v2_check_time(qm_foreground_v2_session* s, uint64_t* left_ns) {
  if (bad(s) || !left_ns || qm_fg_overlaps(left_ns, 8, s, sizeof *s)) return QM_RESULT_INVALID;
  if (s->running) return QM_RESULT_CONFLICT;
  return qm_foreground_check_time(s->base, left_ns);
}

qm_result_code qm_foreground_v2_close(qm_foreground_v2_session** ps) {
  if (!ps || (open_v2 && qm_fg_overlaps(ps, sizeof *ps, open_v2, sizeof *open_v2)))
    return QM_RESULT_INVALID;
  qm_foreground_v2_session* s = *ps;
  if (bad(s)) return QM_RESULT_INVALID;
  if (s->running) return QM_RESULT_CONFLICT;
  if (s->backend_ready) qm_fg_backend_cleanup();
  // If the base cannot be closed, this session stays registered and intact, so the caller can try
  // again.
  qm_result_code rc = qm_foreground_close(&s->base);
  if (rc != QM_RESULT_OK) return rc;
  explicit_bzero(s, sizeof *s);
  free(s);
  open_v2 = nullptr;
  *ps = nullptr;
  return QM_RESULT_OK;
}

// The options borrow the strings from the request, so it must outlive the engine call. Paths,
// callbacks and the active range limit are filled in separately.
void qm_fg_v2_fill_options(const qm_foreground_v2_config* c, const qm_foreground_request* req,
                           qm_download_options_v2* o) {
  memset(o, 0, sizeof *o);
  o->struct_size = sizeof *o;
  o->version = 2;
  qm_download_options& b = o->base;
  b.url = req->url;
  b.destination = req->destination;
  b.ca_file = req->ca_file[0] ? req->ca_file : nullptr;
  b.integrity = QM_INTEGRITY_ORIGIN;
  b.max_range_count = c->max_range_count;
  b.max_object_bytes = c->max_object_bytes;
  b.body_budget_bytes = c->body_budget_bytes;
  // The engine's own limit in seconds; the session's deadline works through the cancel callback
  // instead.
  b.timeout_s = 3600;
  b.ip_family = c->ip_family;
}

namespace {

// The generations are those recorded at open. The engine hands them back to qm_fg_v2_fresh, which
// compares them with the snapshot.
void fill_paths(const qm_foreground_v2_config* c, const uint64_t generations[4],
                qm_download_options_v2* o) {
  for (uint64_t i = 0; i < c->path_count && i < 4; ++i) {
    o->base.paths[i].interface = c->paths[i].interface;
    o->base.paths[i].generation = generations[i];
    o->base.paths[i].body_budget_bytes = c->paths[i].body_budget_bytes;
  }
  o->base.path_count = c->path_count;
  o->max_active_ranges = c->max_active_ranges;
}

}  // namespace

// Runs the plain engine. The three callbacks share one argument, the session, and are called while
// this function is still on the stack.
qm_download_status qm_fg_v2_backend_run(const qm_foreground_v2_config* c,
                                        const qm_foreground_request* req,
                                        const uint64_t generations[4],
                                        qm_download_cancel_fn cancel,
                                        qm_download_path_allowed_fn path_allowed,
                                        qm_download_progress_fn progress_fn, void* arg,
                                        qm_download_result_v2* out) {
  if (!c || !req || !generations || !out) return QM_DL_ARGUMENT;
  qm_download_options_v2 o;
  qm_fg_v2_fill_options(c, req, &o);
  fill_paths(c, generations, &o);
  o.base.cancel = cancel;
  o.base.cancel_arg = arg;
  o.path_allowed = path_allowed;
  o.path_allowed_arg = arg;
  o.progress = progress_fn;
  o.progress_arg = arg;
  return qm_fg_seams_get().download_v2(&o, out);
}

// Builds the same base options as the plain form and adds the stream limit, memory policy,
// transport choice and priors, so both modes treat paths and limits alike.
qm_download_status qm_fg_v2_backend_auto_run(const qm_foreground_v2_config* c,
                                             const qm_foreground_auto_options* ao,
                                             const qm_foreground_request* req,
                                             const uint64_t generations[4],
                                             qm_download_cancel_fn cancel,
                                             qm_download_path_allowed_fn path_allowed,
                                             qm_download_progress_fn progress_fn, void* arg,
                                             qm_download_auto_result* out) {
  if (!c || !ao || !req || !generations || !out) return QM_DL_ARGUMENT;
  qm_download_auto_options o;
  memset(&o, 0, sizeof o);
  o.struct_size = sizeof o;
  o.version = 5;
  qm_fg_v2_fill_options(c, req, &o.base);
  fill_paths(c, generations, &o.base);
  o.base.base.cancel = cancel;
  o.base.base.cancel_arg = arg;
  o.base.path_allowed = path_allowed;
  o.base.path_allowed_arg = arg;
  o.base.progress = progress_fn;
  o.base.progress_arg = arg;
  o.max_streams = ao->max_streams;
  o.use_priors = ao->use_priors;
  o.memory_policy = ao->memory_policy;
  o.transport_explicit = ao->transport_explicit == 1;
  o.http2 = ao->http2;
  // All four slots are copied; an empty one keeps its generation of 0.
  for (int i = 0; i < 4; ++i) {
    o.priors[i].generation = ao->priors[i].generation;
    o.priors[i].bytes = ao->priors[i].bytes;
    o.priors[i].duration_ns = ao->priors[i].duration_ns;
    o.priors[i].age_ns = ao->priors[i].age_ns;
    o.priors[i].streams = ao->priors[i].streams;
    o.priors[i].rate = ao->priors[i].rate;
  }
  return qm_fg_seams_get().download_auto(&o, out);
}
