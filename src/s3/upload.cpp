// The resumable multipart upload and its abort. Every decision is made durable in the journal
// before it is acted on: the intent before the upload is created, each initiation attempt's
// server time before its request, the upload id before any part, the byte total before every
// part attempt, and each part once acknowledged.
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/raii.h"
#include "s3/s3.h"
#include "s3/s3_internal.h"

using namespace qm::s3;

namespace {

constexpr uint64_t kMaxParts = 10000;
constexpr size_t kResponseBuffer = 1u << 20;
constexpr size_t kPartAnswer = 4096;
// First pause between completion attempts (then doubled): 1 s and 2 s with three attempts.
constexpr int64_t kCompletionBackoffMs = 1000;

// A heap buffer wiped before it is freed (part data; answers that may echo the token).
struct wiped {
  char* p = nullptr;
  size_t cap = 0;
  explicit wiped(size_t n) : p(static_cast<char*>(malloc(n ? n : 1))), cap(n ? n : 1) {
    if (p) p[0] = 0;
  }
  ~wiped() {
    if (p) qm_wipe(p, cap);
    free(p);
  }
};

void job_close(ctx* c) {
  if (c->source_fd >= 0) close(c->source_fd);
  c->source_fd = -1;
  if (c->journal_fd >= 0) close(c->journal_fd);  // releases the journal's lock
  c->journal_fd = -1;
  if (c->journal_dir >= 0) close(c->journal_dir);
  c->journal_dir = -1;
  free(c->parts);
  c->parts = nullptr;
  qm_wipe(c->upload_id, sizeof c->upload_id);
  c->excluded.clear();
  c->initiations.clear();
}

qm_s3_status job_open(ctx* c, const qm_s3_job* j, qm_s3_result* result, bool abort_mode) {
  *result = qm_s3_result{};
  c->job = j;
  c->result = result;
  if (!j || !j->creds || !j->region || !j->source_path || !j->journal_path) return QM_S3_INVALID;
  if (!valid_bucket(j->bucket) || !valid_key(j->key)) return QM_S3_INVALID;
  if (j->part_size < QM_S3_PART_SIZE_MIN || j->part_size > QM_S3_PART_SIZE_MAX) return QM_S3_INVALID;
  if (!j->endpoint || strnlen(j->endpoint, 300) > 299 ||
      !parse_endpoint(j->endpoint, c->scheme, c->host))
    return QM_S3_INVALID;
  if (j->interface) {
    size_t n = strnlen(j->interface, 16);
    if (n < 1 || n > 15 || if_nametoindex(j->interface) == 0) return QM_S3_INVALID;
  }
  c->source_fd = open(j->source_path, O_RDONLY | O_CLOEXEC);
  bool source_ok = c->source_fd >= 0 && fstat(c->source_fd, &c->source_stat) == 0 &&
                   S_ISREG(c->source_stat.st_mode);
  if (!source_ok && !abort_mode) return QM_S3_IO;
  if (source_ok) {
    c->total = uint64_t(c->source_stat.st_size);
    c->part_count = c->total == 0 ? 1 : (c->total + j->part_size - 1) / j->part_size;
    if (c->part_count > kMaxParts) return QM_S3_INVALID;
  } else {
    c->total = 0;  // an abort does not need the source: one empty part stands in
    c->part_count = 1;
  }
  result->part_count = uint32_t(c->part_count);
  c->parts = static_cast<part*>(calloc(c->part_count, sizeof(part)));
  if (!c->parts) return QM_S3_NOMEM;
  for (uint64_t i = 0; i < c->part_count; i++)
    c->parts[i].size = i + 1 < c->part_count ? j->part_size : c->total - i * j->part_size;
  return QM_S3_OK;
}

void report(ctx* c) {
  const qm_s3_job* j = c->job;
  c->last_report_ms = now_ms();
  if (j->progress)
    j->progress(j->progress_ctx, c->progress_base < c->total ? c->progress_base : c->total,
                c->total);
}

bool read_part(ctx* c, uint64_t index, char* buf) {
  uint64_t size = c->parts[index].size;
  uint64_t off = index * c->job->part_size;
  uint64_t got = 0;
  while (got < size) {
    ssize_t r = pread(c->source_fd, buf + got, size - got, off_t(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += uint64_t(r);
  }
  return true;
}

enum class verdict { same, changed, unreadable };

// Reads part i again in chunks and compares its SHA-256 with the one recorded for it.
verdict check_part(const ctx* c, uint64_t i, char* chunk, size_t chunk_size) {
  qm::evp_md_ctx_ptr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return verdict::unreadable;
  uint64_t off = i * c->job->part_size, left = c->parts[i].size;
  while (left > 0) {
    size_t want = left < chunk_size ? size_t(left) : chunk_size;
    ssize_t r = pread(c->source_fd, chunk, want, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || EVP_DigestUpdate(md.get(), chunk, size_t(r)) != 1) return verdict::unreadable;
    off += uint64_t(r);
    left -= uint64_t(r);
  }
  unsigned char d[32];
  unsigned dl = 0;
  if (EVP_DigestFinal_ex(md.get(), d, &dl) != 1 || dl != 32) return verdict::unreadable;
  static const char hexd[] = "0123456789abcdef";
  char sha[65];
  for (int k = 0; k < 32; k++) {
    sha[2 * k] = hexd[d[k] >> 4];
    sha[2 * k + 1] = hexd[d[k] & 15];
  }
  sha[64] = 0;
  return strcmp(sha, c->parts[i].sha256) == 0 ? verdict::same : verdict::changed;
}

// Every part read again and compared before completion. The parts are checked on a few threads
// at once (the link idles meanwhile); the verdict is that of the first part in order that fails,
// as if they had been checked one after another.
verdict verify_parts(const ctx* c) {
  constexpr size_t kChunk = 1u << 20;
  std::vector<verdict> verdicts;
  try {
    verdicts.assign(c->part_count, verdict::same);
  } catch (...) {
    return verdict::unreadable;
  }
  std::atomic<uint64_t> next{0};
  auto work = [&] {
    wiped chunk(kChunk);
    for (uint64_t i; (i = next.fetch_add(1)) < c->part_count;)
      verdicts[i] = chunk.p ? check_part(c, i, chunk.p, chunk.cap) : verdict::unreadable;
  };
  unsigned hw = std::thread::hardware_concurrency();
  uint64_t helpers = std::min<uint64_t>({hw > 1 ? hw - 1 : 0, 3, c->part_count - 1});
  std::vector<std::jthread> threads;
  try {
    for (uint64_t k = 0; k < helpers; k++) threads.emplace_back(work);
  } catch (...) {
    // Fewer threads: this one takes what is left.
  }
  work();
  threads.clear();  // joins
  for (verdict v : verdicts)
    if (v != verdict::same) return v;
  return verdict::same;
}

bool same_source(ctx* c) {
  struct stat a, b;
  if (fstat(c->source_fd, &a) != 0 || stat(c->job->source_path, &b) != 0) return false;
  const struct stat& s = c->source_stat;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_dev == s.st_dev &&
         a.st_ino == s.st_ino && b.st_size == s.st_size &&
         b.st_mtim.tv_sec == s.st_mtim.tv_sec && b.st_mtim.tv_nsec == s.st_mtim.tv_nsec;
}

}  // namespace

void qm::s3::read_ahead(ctx* c) {
  uint64_t n = c->next_part;
  c->clobbered = 1;  // from here on the buffer no longer holds the part in flight
  if (!read_part(c, n, c->part_buffer)) return;
  qm_sha256_hex(c->part_buffer, c->parts[n].size, c->ahead_sha256);
  c->ahead = n;
}

outcome qm::s3::restore_inflight(ctx* c, const char* sha256) {
  c->ahead = ctx::kNoPart;
  if (!read_part(c, c->inflight, c->part_buffer)) return outcome::io;
  char sha[65];
  qm_sha256_hex(c->part_buffer, c->parts[c->inflight].size, sha);
  if (!sha256 || strcmp(sha, sha256) != 0) return outcome::changed;
  c->clobbered = 0;
  return outcome::ok;
}

namespace {

// Escapes an ETag for the completion body; stops before a piece that would pass 767 chars.
void xml_escape(const char* in, std::string* out) {
  size_t start = out->size();
  for (; *in; in++) {
    const char* piece;
    char one[2] = {*in, 0};
    switch (*in) {
      case '"': piece = "&quot;"; break;
      case '&': piece = "&amp;"; break;
      case '<': piece = "&lt;"; break;
      case '>': piece = "&gt;"; break;
      default: piece = one;
    }
    if (out->size() - start + strlen(piece) > 767) break;
    out->append(piece);
  }
}

// Aborts the journal's upload and the orphans of its intent, then removes the journal. A failed
// abort keeps the journal, so a later run can find the upload again.
qm_s3_status do_abort(ctx* c) {
  if (c->upload_id[0]) {
    qm_s3_status st = abort_id(c, c->upload_id);
    if (st != QM_S3_OK) return st;
    c->result->aborted = 1;
  }
  if (c->intent_journal) {
    qm_s3_status st = uploads_walk(c, true);
    if (st != QM_S3_OK) {
      c->result->aborted = 0;
      return st;
    }
    if (!c->upload_id[0]) c->result->aborted = 1;
  }
  remove_journal(c);
  return QM_S3_OK;
}

// Clean-up after a refused request keeps that request's status in last_http, so the caller can
// tell what was refused (a 403) rather than how the clean-up went.
qm_s3_status abort_after_refusal(ctx* c) {
  int64_t refused = c->result->last_http;
  qm_s3_status st = do_abort(c);
  c->result->last_http = refused;
  return st;
}

// Runs fn with a copy of the job whose cancel flag is gone, so clean-up cannot be cancelled.
template <typename F>
qm_s3_status uncancellable(ctx* c, F fn) {
  const qm_s3_job* orig = c->job;
  qm_s3_job copy = *orig;
  copy.cancel = nullptr;
  c->job = &copy;
  qm_s3_status st = fn();
  c->job = orig;
  return st;
}

qm_s3_status cancel_path(ctx* c) {
  uncancellable(c, [c] { return do_abort(c); });
  return QM_S3_CANCELLED;
}

int64_t local_seconds(const qm_s3_job* j) { return j->clock ? j->clock() : int64_t(time(nullptr)); }

qm_s3_status initiate(ctx* c, char* buf, size_t cap) {
  const qm_s3_job* j = c->job;
  uint32_t n = attempts(j);
  bool any_retryable = false, prev_retryable = false;
  for (uint32_t attempt = 1;; attempt++) {
    if (attempt > 1) {
      c->result->retries++;
      sleep_ms(backoff_ms(j, attempt - 2));
      if (prev_retryable) {
        qm_s3_status st = uploads_walk(c, true);
        if (st != QM_S3_OK) return st;
      }
    }
    // The attempt's server time goes on disk first: only uploads initiated around a recorded
    // time are ever taken for ours.
    int64_t t = server_now(c);
    if (t <= 0) t = local_seconds(j);
    char line[40];
    snprintf(line, sizeof line, "I %" PRId64 "\n", t);
    if (!jwrite(c, line)) return QM_S3_IO;
    c->initiations.push_back(t);

    response r;
    r.body = buf;
    r.capacity = cap;
    long code = 0;
    outcome o = http_retry_n(c, "POST", j->key, "uploads", nullptr, 0, &code, &r, false, 1);
    if (o == outcome::ok) {
      size_t cur = 0;
      if (!xml_next(r.body, r.length, &cur, "UploadId", c->upload_id, sizeof c->upload_id) ||
          !c->upload_id[0]) {
        c->upload_id[0] = 0;
        return QM_S3_PROTOCOL;
      }
      if (j->on_upload_id) j->on_upload_id(j->hook_ctx);
      char uline[1700];
      if (!id_line('U', c->upload_id, uline, sizeof uline) || !jwrite(c, uline)) {
        if (abort_id(c, c->upload_id) == QM_S3_OK && uploads_walk(c, true) == QM_S3_OK)
          remove_journal(c);
        return QM_S3_IO;
      }
      if (any_retryable) {
        qm_s3_status st = uploads_walk(c, true);
        if (st != QM_S3_OK) {
          if (abort_id(c, c->upload_id) == QM_S3_OK && uploads_walk(c, true) == QM_S3_OK)
            remove_journal(c);
          return st;
        }
      }
      return QM_S3_OK;
    }
    if (o == outcome::retryable && attempt < n) {
      any_retryable = prev_retryable = true;
      continue;
    }
    if (o == outcome::cancelled || o == outcome::retryable) {
      qm_s3_status st = uncancellable(c, [c] { return uploads_walk(c, true); });
      qm_s3_status mapped = o == outcome::cancelled ? QM_S3_CANCELLED : QM_S3_RETRY_EXHAUSTED;
      if (st == QM_S3_OK && o == outcome::cancelled) remove_journal(c);
      return mapped;
    }
    // Permanent: nothing was created by this attempt. An earlier attempt whose answer was lost
    // may have created one; the journal goes only once those are aborted.
    int64_t refused = c->result->last_http;
    if (!any_retryable || uploads_walk(c, true) == QM_S3_OK) remove_journal(c);
    c->result->last_http = refused;
    return outcome_status(o);
  }
}

qm_s3_status send_parts(ctx* c, char* partbuf) {
  const qm_s3_job* j = c->job;
  char coded[1600];
  if (!pct(c->upload_id, strlen(c->upload_id), coded, sizeof coded)) return QM_S3_INVALID;
  for (uint64_t i = 0; i < c->part_count; i++) {
    part& p = c->parts[i];
    if (p.done) {
      c->result->parts_reused++;
      c->progress_base += p.size;
      report(c);
      continue;
    }
    if (flag_set(j->cancel)) return cancel_path(c);
    if (flag_set(j->pause)) return QM_S3_PAUSED;
    char sha[65];
    if (c->ahead == i) {
      memcpy(sha, c->ahead_sha256, sizeof sha);  // read while the previous part was answered
    } else {
      if (!read_part(c, i, partbuf)) return QM_S3_IO;
      qm_sha256_hex(partbuf, p.size, sha);
    }
    c->ahead = ctx::kNoPart;
    c->clobbered = 0;
    c->inflight = i;
    c->next_part = ctx::kNoPart;
    for (uint64_t n = i + 1; n < c->part_count; n++)
      if (!c->parts[n].done) {
        c->next_part = n;
        break;
      }
    char query[1700];
    snprintf(query, sizeof query, "partNumber=%" PRIu64 "&uploadId=%s", i + 1, coded);
    // A small answer buffer: error codes decide retries (RequestTimeout, SlowDown).
    wiped answer(kPartAnswer);
    if (!answer.p) return QM_S3_NOMEM;
    response r;
    r.body = answer.p;
    r.capacity = answer.cap;
    long code = 0;
    c->in_part = 1;
    outcome o = http_retry_n(c, "PUT", j->key, query, partbuf, p.size, &code, &r, true,
                             attempts(j), sha);
    c->in_part = 0;
    if (o == outcome::cancelled) return cancel_path(c);
    if (o == outcome::permanent) {
      abort_after_refusal(c);
      return QM_S3_HTTP;
    }
    if (o == outcome::changed) {
      do_abort(c);
      return QM_S3_SOURCE_CHANGED;
    }
    if (o != outcome::ok) return outcome_status(o);
    if (!r.etag[0]) return QM_S3_PROTOCOL;
    if (j->on_part) j->on_part(j->hook_ctx, uint32_t(i + 1));
    char etag[400];
    char line[600];
    if (!pct(r.etag, strlen(r.etag), etag, sizeof etag)) return QM_S3_PROTOCOL;
    snprintf(line, sizeof line, "P %" PRIu64 " %" PRIu64 " %s %s\n", i + 1, p.size, sha, etag);
    if (!jwrite(c, line)) return QM_S3_IO;
    memcpy(p.sha256, sha, sizeof sha);
    strcpy(p.etag, r.etag);
    p.done = 1;
    c->result->parts_uploaded++;
    c->progress_base += p.size;
    report(c);
  }
  return QM_S3_OK;
}

// The object at the key is this journal's file. What may be left is the journal's own upload:
// when an identical object stood at the key already (an earlier run, another machine) and no
// completion of ours took effect, the upload and its parts stay on the server, billed, with
// nothing to find them by once the journal is gone. So the upload must be gone, or be aborted
// now; when that fails the journal stays for a later run or an abort, and the status says why
// (the result's etag tells that the object itself is in place).
qm_s3_status settle_confirmed(ctx* c, char* buf, size_t cap) {
  qm_s3_status st = uncancellable(
      c, [&] { return upload_gone(c, buf, cap) ? QM_S3_OK : abort_id(c, c->upload_id); });
  if (st != QM_S3_OK) return st;
  remove_journal(c);
  return QM_S3_OK;
}

qm_s3_status complete(ctx* c, char* buf, size_t cap) {
  const qm_s3_job* j = c->job;
  if (!same_source(c)) {
    do_abort(c);
    return QM_S3_SOURCE_CHANGED;
  }
  switch (verify_parts(c)) {
    case verdict::same: break;
    case verdict::changed: do_abort(c); return QM_S3_SOURCE_CHANGED;
    case verdict::unreadable: return QM_S3_IO;
  }
  std::string body;
  try {
    body.reserve(64 + 832 * c->part_count);
    body = "<CompleteMultipartUpload>";
    for (uint64_t i = 0; i < c->part_count; i++) {
      body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>";
      xml_escape(c->parts[i].etag, &body);
      body += "</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
  } catch (...) {
    return QM_S3_NOMEM;
  }
  char coded[1600], query[1700];
  if (!pct(c->upload_id, strlen(c->upload_id), coded, sizeof coded)) return QM_S3_INVALID;
  snprintf(query, sizeof query, "uploadId=%s", coded);
  uint64_t retries_before = c->result->retries;
  response r;
  r.body = buf;
  r.capacity = cap;
  long code = 0;
  // A server still assembling the object (a completion of a killed run, or of an attempt whose
  // answer was lost) answers a completion with errors until it is done: its retries wait seconds.
  outcome o = http_retry_n(c, "POST", j->key, query, body.data(), body.size(), &code, &r, false,
                           attempts(j), nullptr, kCompletionBackoffMs);
  if (o == outcome::ok) {
    char etag[128];
    size_t cur = 0;
    if (!xml_next(r.body, r.length, &cur, "ETag", etag, sizeof etag)) return QM_S3_PROTOCOL;
    snprintf(c->result->etag, sizeof c->result->etag, "%s", etag);
    remove_journal(c);
    return QM_S3_OK;
  }
  if (o == outcome::cancelled) return cancel_path(c);
  // A completion whose answers were all lost (server errors, dropped connections), or whose
  // retry finds the upload gone, may have succeeded: the object itself tells.
  const bool gone = o == outcome::permanent && code == 404 && c->result->retries > retries_before;
  if (o == outcome::retryable || gone) {
    const int64_t answered = c->result->last_http;
    if (confirm_completed(c)) return settle_confirmed(c, buf, cap);
    c->result->last_http = answered;
  }
  if (o == outcome::permanent) {
    abort_after_refusal(c);
    return QM_S3_HTTP;
  }
  return outcome_status(o);
}

qm_s3_status run_upload(ctx* c, char* partbuf, char* buf, size_t cap) {
  int fd = open_journal(c);
  if (fd == -2) return QM_S3_INVALID;
  qm_s3_status st;
  if (fd == -1) {
    if ((st = uploads_walk(c, false)) != QM_S3_OK) return st;
    c->intent_journal = 1;
    if ((st = publish_intent(c)) != QM_S3_OK) return st;
    if ((st = initiate(c, buf, cap)) != QM_S3_OK) return st;
  } else {
    c->journal_fd = fd;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? QM_S3_BUSY : QM_S3_IO;
    if ((st = load_journal(c, false)) != QM_S3_OK) return st;
    c->result->resumed = 1;
    if (lseek(fd, 0, SEEK_END) < 0) return QM_S3_IO;
    if (c->upload_id[0]) {
      st = reconcile(c, buf, cap);
      if (st == QM_S3_RESTART_REQUIRED) {
        if (!confirm_completed(c)) return QM_S3_RESTART_REQUIRED;
        remove_journal(c);
        return QM_S3_OK;
      }
      if (st != QM_S3_OK) return st;
    } else {
      if ((st = uploads_walk(c, true)) != QM_S3_OK) return st;
      if ((st = initiate(c, buf, cap)) != QM_S3_OK) return st;
    }
  }
  if ((st = send_parts(c, partbuf)) != QM_S3_OK) return st;
  return complete(c, buf, cap);
}

}  // namespace

qm_s3_status qm_s3_upload(const qm_s3_job* job, qm_s3_result* result) {
  qm_s3_result local;
  if (!result) result = &local;
  ctx c;
  qm_s3_status st = job_open(&c, job, result, false);
  if (st == QM_S3_OK) {
    uint64_t part_cap = c.part_count == 1 ? c.parts[0].size + 1 : job->part_size;
    wiped partbuf(part_cap);
    wiped answers(kResponseBuffer);
    c.part_buffer = partbuf.p;
    if (!partbuf.p || !answers.p)
      st = QM_S3_NOMEM;
    else
      st = run_upload(&c, partbuf.p, answers.p, answers.cap);
    // A cancel seen by any request (a listing, the reconciliation) still aborts what the
    // journal holds, not only one seen between parts.
    if (st == QM_S3_CANCELLED && c.journal_fd >= 0) st = cancel_path(&c);
  }
  job_close(&c);
  return st;
}

qm_s3_status qm_s3_abort(const qm_s3_job* job, qm_s3_result* result) {
  qm_s3_result local;
  if (!result) result = &local;
  ctx c;
  qm_s3_status st = job_open(&c, job, result, true);
  if (st != QM_S3_OK) {
    job_close(&c);
    return st;
  }
  int fd = open_journal(&c);
  if (fd == -1) {
    st = QM_S3_OK;  // nothing to abort
  } else if (fd == -2) {
    st = QM_S3_INVALID;
  } else {
    c.journal_fd = fd;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
      st = errno == EWOULDBLOCK ? QM_S3_BUSY : QM_S3_IO;
    else
      st = load_journal(&c, true);
    if (st == QM_S3_OK) st = do_abort(&c);
  }
  job_close(&c);
  return st;
}
