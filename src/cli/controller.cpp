#include "cli/controller.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "cli/escape.h"
#include "cli/job_list.h"
#include "cli/run_record.h"
#include "cli/torrent.h"
#include "download/download.h"
#include "handoff/handoff.h"
#include "ipc/ipc.h"
#include "link/observation.h"
#include "platform/path_rules.h"
#include "platform/raii.h"
#include "platform/route_monitor.h"
#include "torrent/net/peer_address.h"
#include "torrent/torrent_run.h"

namespace {

constexpr size_t kMaxJobs = 32;
constexpr uint64_t kDefaultMaxDownload = 68719476736ull;  // 2^36
constexpr uint64_t kMiB = 1048576;
constexpr char kServeUsage[] =
    "usage: quaymarten controller serve --destination DIR [--max-jobs 1..8] [--timeout MS] "
    "[--no-dht] [--allow-private-urls] [--ca-file PEM] [--max-download-bytes N] "
    "[--exit-after N]\n";
constexpr char kJobUsage[] = "usage: quaymarten controller pause|resume JOB\n";
constexpr char kNoDestination[] = "controller: --destination must be an existing directory\n";
constexpr char kNotOwnDestination[] = "controller: --destination must be a directory of this user\n";
constexpr char kResumePrefix[] = ".qm-resume-";
constexpr char kJobList[] = ".qm-jobs";
constexpr char kJobListNew[] = ".qm-jobs.new";
constexpr char kJobListLock[] = ".qm-jobs.lock";

// Set by SIGINT, SIGTERM and "controller.stop"; read by every job thread.
std::atomic<uint8_t> stop_flag{0};
static_assert(std::atomic<uint8_t>::is_always_lock_free, "the signal handler stores into it");

struct qm_controller;

struct qm_controller_job {
  std::thread thread;
  uint32_t id = 0;
  qm_torrent_config torrent{};
  qm_torrent_snapshot final{};
  uint32_t torrent_status = 0;
  std::atomic<uint8_t> ended{0};
  std::atomic<uint8_t> joined{0};
  qm_controller* owner = nullptr;
  uint8_t http = 0;
  char* source = nullptr;  // HTTP: the URL, wiped before it is freed
  char file_path[4357]{};
  char file_name[256]{};
  uint32_t http_status = 0;
  uint64_t committed_bytes = 0;
  char sha256[65]{};
  // The torrent engine polls this byte through a plain pointer; it reads it atomically.
  std::atomic<uint8_t> cancel{0};
  std::atomic<uint8_t> pause_requested{0};
  uint8_t paused = 0;
  uint8_t keep_resume = 0;
  uint8_t use_resume = 0;
  uint8_t queued = 0;
  uint8_t succeeded = 0;
  char resume_dir[4377]{};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> total_bytes{0};
  char torrent_name[96]{};
  // Release-stored once `torrent_name` is final (never written after); the main thread
  // acquire-loads it before reading the name.
  std::atomic<uint8_t> torrent_name_known{0};
  uint64_t reported_bytes = 0;
  uint8_t reported = 0;
  // The name this job keeps other jobs from using in the destination: a download's
  // `file_name`, or `claimed`, the top-level name its torrent took. Both, and `holds_name`, are
  // guarded by the controller's `names` lock.
  uint8_t holds_name = 0;
  char claimed[256]{};
  // HTTP: what the last run was about to publish (from its run record), so that a rerun after
  // a crash between publication and the job-list save knows its own file.
  uint8_t publish_known = 0;
  uint64_t publish_size = 0;
  uint8_t publish_sha256[32]{};
  // Set by the reaper when it joined the thread: what the run left is tidied after the save.
  uint8_t forget_record = 0;
  // Torrent: the run waits for descriptors that other runs hold (set by the job thread), and
  // whether the main thread has reported that wait.
  std::atomic<uint8_t> fd_waiting{0};
  uint8_t wait_reported = 0;
  // Torrent: the file at which the run ended, written before `ended`.
  qm_torrent_file_report file{};
  // Torrent: the limit that refused the run, written before `ended`.
  qm_torrent_refusal refusal{};
  // Torrent: its name was refused as one of the controller's own in the destination (set by
  // the job thread before `ended`).
  uint8_t reserved_name = 0;
  // The run ended for want of the network (its server never reached, or lost): the job keeps
  // what it has and is paused, and saved to run again. Set by the job thread as it ends; the
  // main thread's saves read it while the job runs.
  std::atomic<uint8_t> no_network{0};
  // Restored to run again: its first try waits for a link that can reach the network.
  uint8_t wait_link = 0;
  // Why the job ended as it did, for its "job.finished" (empty when ok or nothing is known),
  // and, for a download the disk refused, the file it could not write (empty otherwise).
  // Written by the job thread before `ended`.
  char cause[192]{};
  char failed_file[256]{};
};
static_assert(sizeof(std::atomic<uint8_t>) == 1 && alignof(std::atomic<uint8_t>) == 1);

struct qm_controller {
  qm_handoff_registry registry{};
  qm_controller_job* jobs[kMaxJobs]{};
  uint64_t job_count = 0;
  char destination[4097]{};
  // The destination folder, pinned at start: the controller's own files there (job list, its
  // lock, run records, resume folders) are reached through it, so a folder replaced under a
  // running controller (by a link to another, say) is never written through. The engines are
  // handed `destination` and pin it themselves for each run.
  int dest_fd = -1;
  uint8_t no_dht = 0;
  uint8_t allow_private_urls = 0;
  uint32_t timeout_ms = 0;
  std::atomic<uint8_t> stopping{0};
  char ca_file[1024]{};
  uint64_t max_download_bytes = kDefaultMaxDownload;
  // Torrent threads check names against the job table: the main thread changes the table, and
  // every job's name reservation, only while holding it.
  std::mutex names;
};

uint64_t qm_now_ms() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void on_signal(int) { stop_flag.store(1); }

// Events: one line each, flushed at once (the desktop application reads them through a pipe).
void event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void event(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

const char* boolean(bool b) { return b ? "true" : "false"; }

// A transfer that ended because its server could not be reached or was lost: no route or
// host unreachable and refused connections (a failed connect), a name that could not be looked
// up, a time-out, a connection reset. Anything the server said ends the job as before.
bool network_wanting(int curl_code) {
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

void hex(const uint8_t* bytes, size_t n, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * n] = '\0';
}

// The info hash a torrent job's source names: a magnet link's, as 40 hex digits; "" for a
// .torrent link (its hash is known only once the file is fetched) or a source that names none.
void source_infohash(const char* text, char out[41]) {
  out[0] = '\0';
  if (!text || strncmp(text, "http://", 7) == 0 || strncmp(text, "https://", 8) == 0) return;
  static qm_magnet magnet;  // large: kept out of the stack; main thread only
  if (qm_handoff_magnet_parse(text, &magnet) == 0) hex(magnet.info_hash_v1, 20, out);
}

void wipe_source(qm_controller_job* job) {
  if (!job->source) return;
  explicit_bzero(job->source, strlen(job->source));
  free(job->source);
  job->source = nullptr;
}

void free_job(qm_controller_job* job) {
  if (!job) return;
  wipe_source(job);
  delete job;
}

// A job whose slot may be given to a new one: it ended, was reaped and is not paused.
bool reusable(const qm_controller_job* job) { return job->joined.load() && !job->paused; }

const char* state_word(const qm_controller_job* job) {
  if (job->paused) return qm_job_state_word(job->queued ? QM_JOB_QUEUED : QM_JOB_PAUSED);
  if (job->joined.load()) return qm_job_state_word(job->succeeded ? QM_JOB_DONE : QM_JOB_FAILED);
  if (job->pause_requested.load()) return qm_job_state_word(QM_JOB_PAUSING);
  // Started, but waiting in the queue for descriptors.
  return qm_job_state_word(job->fd_waiting.load() ? QM_JOB_QUEUED : QM_JOB_RUNNING);
}

// Index of the slot a new job takes: the end of the table, or the first ended job's slot;
// kMaxJobs when the table is full of jobs that still matter.
size_t free_slot(const qm_controller* c) {
  if (c->job_count < kMaxJobs) return size_t(c->job_count);
  for (size_t i = 0; i < kMaxJobs; ++i)
    if (reusable(c->jobs[i])) return i;
  return kMaxJobs;
}

void place(qm_controller* c, size_t slot, qm_controller_job* job) {
  if (slot == c->job_count) {
    c->jobs[c->job_count++] = job;
    return;
  }
  free_job(c->jobs[slot]);
  c->jobs[slot] = job;
}

// ----- job list -----

bool job_kept(const qm_controller_job* job) {
  const char* src = job->http ? job->source : job->torrent.source;
  if (!src || !src[0]) return false;
  if (job->paused) return true;
  // The thread's results are read only once it was joined.
  if (!job->joined.load()) return true;
  if (job->no_network) return true;
  if (job->http) return job->keep_resume;
  return job->torrent_status == QM_TORRENT_CANCELLED && job->cancel.load();
}

void save_jobs(qm_controller* c) {
  bool any = false;
  for (uint64_t i = 0; i < c->job_count; ++i) any = any || job_kept(c->jobs[i]);
  if (!any) {
    unlinkat(c->dest_fd, kJobList, 0);
    return;
  }
  unlinkat(c->dest_fd, kJobListNew, 0);
  int fd = openat(c->dest_fd, kJobListNew, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) {
    fputs("controller: cannot save job list\n", stderr);
    return;
  }
  FILE* f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    unlinkat(c->dest_fd, kJobListNew, 0);
    return;
  }
  for (uint64_t i = 0; i < c->job_count; ++i) {
    const qm_controller_job* job = c->jobs[i];
    if (!job_kept(job)) continue;
    const bool run_again =
        job->queued || job->no_network || (!job->paused && !job->pause_requested.load());
    fprintf(f, "%s\t%u\t%c\t%c\t%s\t%s\n", QM_JOB_LIST_MAGIC, job->id, job->http ? 'h' : 't',
            run_again ? 'r' : 'p', job->http ? job->file_name : "-",
            job->http ? job->source : job->torrent.source);
  }
  bool ok = !ferror(f) && fflush(f) == 0;
  ok = ok && fsync(fileno(f)) == 0;
  ok = fclose(f) == 0 && ok;
  ok = ok && renameat(c->dest_fd, kJobListNew, c->dest_fd, kJobList) == 0;
  if (!ok) {
    unlinkat(c->dest_fd, kJobListNew, 0);
    fputs("controller: cannot save job list\n", stderr);
  }
}

// ----- job threads -----

int http_cancelled(void* arg) {
  auto* job = static_cast<qm_controller_job*>(arg);
  return job->cancel.load() ? 1 : stop_flag.load();
}

bool http_stop(void* arg) { return http_cancelled(arg) != 0; }

void http_progress(void* arg, const qm_download_result_v2* r) {
  auto* job = static_cast<qm_controller_job*>(arg);
  job->bytes.exchange(job->use_resume ? r->assembled_bytes : r->base.received_body_bytes);
  job->total_bytes.exchange(r->base.total_known ? r->base.total_bytes : 0);
  if (r->phase == QM_PHASE_PUBLISHING && r->base.digest_valid) {
    // Reported before the file gets its name: a crash after the link but before the job list
    // is saved leaves the job to run again, and this lets that run know the file as its own.
    // Without the record the file is still published; only that rerun would fail to know it.
    job->publish_size = r->base.computed_bytes;
    memcpy(job->publish_sha256, r->base.digest, 32);
    job->publish_known = qm_run_record_publish(job->owner->dest_fd, job->id, job->file_name,
                                               job->publish_size, job->publish_sha256);
  }
}

// Every staging folder a run of this job makes is noted in its run record before it exists.
int note_stage(void* arg, const char* path) {
  auto* job = static_cast<qm_controller_job*>(arg);
  char hex[33];
  if (!qm_download_stage_name(path, hex)) return 1;
  if (qm_run_record_stage(job->owner->dest_fd, job->id, hex)) return 0;
  // Something else holds the record's name (a torrent's file of that name): it is neither
  // written nor removed, and the run goes on without a record, as one outside the controller.
  return qm_run_record_foreign(job->owner->dest_fd, job->id) ? 0 : 1;
}

// The job's resume folder as a name in the destination folder.
const char* resume_leaf(const qm_controller_job* job) { return strrchr(job->resume_dir, '/') + 1; }

void discard_resume(const qm_controller_job* job) {
  qm_download_resume_discard_at(job->owner->dest_fd, resume_leaf(job));
}

// Why a transfer library call failed, in words for the job's "job.finished".
void curl_cause(int curl_code, char* out, size_t size) {
  if (curl_code == CURLE_HTTP_RETURNED_ERROR)
    snprintf(out, size, "the server answered with an error");
  else if (curl_code == CURLE_PEER_FAILED_VERIFICATION)
    snprintf(out, size, "the server's certificate is not trusted (its authority can be given "
                        "with --ca-file)");
  else if (curl_code > 0)
    snprintf(out, size, "%s", curl_easy_strerror(CURLcode(curl_code)));
}

// Why a download ended other than ok: the file and the disk's words, the server's answer, the
// link refused, or what the transfer library said.
void http_cause(qm_controller_job* job, uint32_t status, const qm_download_failure& failure,
                const qm_download_disk_failure* disk) {
  char* out = job->cause;
  const size_t size = sizeof job->cause;
  out[0] = '\0';
  job->failed_file[0] = '\0';
  if (status == QM_DL_OK || status == QM_DL_CANCELLED) return;
  if (disk) {
    snprintf(job->failed_file, sizeof job->failed_file, "%s", job->file_name);
    snprintf(out, size, "%s", strerror(disk->error));
  } else if (status == QM_DL_ARGUMENT && strncmp(job->source, "http://", 7) == 0) {
    snprintf(out, size, "a plain http:// link is refused: only https:// reaches a server (http:// "
                        "only this computer, with --allow-private-urls)");
  } else if (failure.reason == QM_FAIL_HTTP_STATUS && failure.http_status > 0) {
    snprintf(out, size, "the server answered %lld", (long long)failure.http_status);
  } else if (failure.reason == QM_FAIL_VALIDATOR) {
    snprintf(out, size, "the file changed on the server");
  } else if (failure.reason == QM_FAIL_OWN_STATUS && status == QM_DL_NETWORK) {
    snprintf(out, size, "the server's address is a private one (refused without "
                        "--allow-private-urls)");
  } else {
    curl_cause(failure.curl_code, out, size);
  }
}

extern "C" {
// Weak: null unless a test program defines it; called once a download has been published.
void qm_controller_test_published(void) __attribute__((weak));
}

void run_http(qm_controller_job* job) {
  const qm_controller* c = job->owner;
  const uint64_t m = c->max_download_bytes;
  const uint64_t budget = m + m / 4 + kMiB;
  qm_download_options_v2 o{};
  o.struct_size = sizeof o;
  o.version = 2;
  o.base.url = job->source;
  o.base.destination = job->file_path;
  o.base.ca_file = c->ca_file[0] ? c->ca_file : nullptr;
  o.base.paths[0] = {"*", 1, budget};
  o.base.path_count = 1;
  o.base.max_object_bytes = m;
  o.base.body_budget_bytes = budget;
  o.base.timeout_s = 60;
  o.base.allow_loopback_http = c->allow_private_urls;
  o.base.cancel = http_cancelled;
  o.base.cancel_arg = job;
  o.base.prereq = c->allow_private_urls ? nullptr : qm_tracker_prereq_public;
  o.max_active_ranges = 1;
  o.progress = http_progress;
  o.progress_arg = job;

  auto* r = new (std::nothrow) qm_download_result_v2{};
  uint32_t status = QM_DL_RESTART_REQUIRED;
  qm_download_failure failure{};
  failure.curl_code = -1;
  qm_download_disk_failure disk{};
  bool disk_failed = false;
  qm_published_file earlier = qm_published_file::other;
  if (r && job->publish_known)
    earlier = qm_published_file_check(c->dest_fd, job->file_name, job->publish_size,
                                      job->publish_sha256, http_stop, job);
  qm_download_set_staging_hook(note_stage, job);
  if (!r) {
    status = QM_DL_IO;
  } else if (earlier == qm_published_file::same) {
    // An earlier run published exactly this file; its job list was not saved after that.
    status = QM_DL_OK;
    r->base.committed_bytes = job->publish_size;
    r->base.digest_valid = 1;
    memcpy(r->base.digest, job->publish_sha256, 32);
    job->bytes.exchange(job->publish_size);
    job->total_bytes.exchange(job->publish_size);
  } else if (earlier == qm_published_file::stopped) {
    status = QM_DL_CANCELLED;
  } else {
    r->struct_size = sizeof *r;
    r->version = 2;
    if (job->use_resume) {
      // The checkpoint records the generation it was made under; a constant one lets every
      // later run (and the next controller) continue it.
      o.base.resume_dir = job->resume_dir;
      o.base.resume_generation = 1;
      o.base.integrity = QM_INTEGRITY_ORIGIN;
      status = qm_download_v2(&o, r);
      qm_download_failure_take(&failure);
      disk_failed = qm_download_disk_failure_take(&disk);
    }
    if ((status == QM_DL_RESTART_REQUIRED || status == QM_DL_PROTOCOL) && !job->cancel.load()) {
      discard_resume(job);
      job->use_resume = 0;
      job->bytes.exchange(0);
      o.base.resume_dir = nullptr;
      o.base.resume_generation = 0;
      o.base.integrity = QM_INTEGRITY_COMPUTED;
      o.base.max_redirects = 5;
      r->struct_size = sizeof *r;
      r->version = 2;
      status = qm_download_v2(&o, r);
      qm_download_failure_take(&failure);
      disk_failed = qm_download_disk_failure_take(&disk);
    }
    if (status == QM_DL_OK && qm_controller_test_published) qm_controller_test_published();
  }
  qm_download_set_staging_hook(nullptr, nullptr);
  job->http_status = status;
  http_cause(job, status, failure, disk_failed ? &disk : nullptr);
  job->committed_bytes = r ? r->base.committed_bytes : 0;
  if (status == QM_DL_OK && r && r->base.digest_valid) hex(r->base.digest, 32, job->sha256);
  // An address the run refused to connect to (private, without --allow-private-urls) is no
  // want of the network.
  job->no_network = status == QM_DL_NETWORK && failure.reason != QM_FAIL_OWN_STATUS &&
                    network_wanting(failure.curl_code);
  if (job->no_network) {
    // What the run has stays for the next try (a fresh run without a resume folder has none).
    job->keep_resume = job->use_resume;
  } else if (status != QM_DL_CANCELLED) {
    job->keep_resume = 0;
    discard_resume(job);
  } else if (job->pause_requested.load() || stop_flag.load()) {
    job->keep_resume = 1;
  } else {
    // Cancelled without a pause or a stop: only a shutdown keeps the checkpoint.
    job->keep_resume = c->stopping.load();
    if (!job->keep_resume) discard_resume(job);
  }
  delete r;
  job->ended.exchange(1);
}

bool name_byte(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '_';
}

void observe_torrent(void* user, const qm_torrent_snapshot* s) {
  auto* job = static_cast<qm_controller_job*>(user);
  if (!job->torrent_name_known.load(std::memory_order_acquire) && s->metadata_known == 1 &&
      s->name[0]) {
    size_t n = 0;
    for (; n < sizeof job->torrent_name - 1 && s->name[n]; ++n)
      job->torrent_name[n] = name_byte(s->name[n]) || s->name[n] == '.' ? s->name[n] : '_';
    while (n > 0 && job->torrent_name[n - 1] == '.') --n;
    job->torrent_name[n] = '\0';
    // A name that begins with '.' is taken again from the next snapshot.
    if (n > 0 && job->torrent_name[0] != '.')
      job->torrent_name_known.store(1, std::memory_order_release);
  }
  job->bytes.exchange(s->verified_bytes);
  job->total_bytes.exchange(s->metadata_known == 1 ? s->total_bytes : 0);
}

bool exists_at(int dir, const char* name) {
  struct stat st;
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// A torrent takes its top-level name only when no other job of this controller holds it (a
// download still running would otherwise find its name taken by the torrent's files when it
// publishes). A resumed torrent adopts what stands under that name only when the name was its
// own before; anything else there belongs to someone else.
// Notes why the job's name was refused, for its "job.finished": the name and the reason.
int refuse_name(qm_controller_job* job, const char* top, const char* why) {
  job->file = qm_torrent_file_report{};
  job->file.kind = QM_TORRENT_FILE_REFUSED;
  job->file.count = 1;
  snprintf(job->file.path, sizeof job->file.path, "%s", top);
  snprintf(job->file.why, sizeof job->file.why, "%s", why);
  return 1;
}

int claim_name(void* arg, const char* top, uint8_t use_existing) {
  auto* job = static_cast<qm_controller_job*>(arg);
  qm_controller* c = job->owner;
  // The job list and its lock, the downloads' resume and staging folders and the jobs' run
  // records are the controller's own names in the destination: it replaces and removes them by
  // name, so a torrent named like them would lose its data to a save or a start-up's clean-up.
  bool own_name = false;
  for (const char* own : {kJobList, kJobListNew, kJobListLock})
    own_name = own_name || strcasecmp(top, own) == 0;
  for (const char* own : {kResumePrefix, ".qm-stage-", QM_RUN_RECORD_PREFIX})
    own_name = own_name || strncasecmp(top, own, strlen(own)) == 0;
  if (own_name) {
    job->reserved_name = 1;
    return refuse_name(job, top, "a name the controller keeps for its own files");
  }
  std::lock_guard<std::mutex> lock(c->names);
  for (uint64_t i = 0; i < c->job_count; ++i) {
    const qm_controller_job* o = c->jobs[i];
    if (o != job && o->holds_name && strcasecmp(o->http ? o->file_name : o->claimed, top) == 0)
      return refuse_name(job, top, "another job downloads under that name");
  }
  if (job->holds_name && strcmp(job->claimed, top) == 0) return 0;
  if (use_existing && exists_at(c->dest_fd, top))
    return refuse_name(job, top, "already there, and not this job's own");
  snprintf(job->claimed, sizeof job->claimed, "%s", top);
  job->holds_name = 1;
  // Without the record a restart would not know the files as this job's and refuse to adopt
  // them: nothing is lost, the job then ends as a conflict.
  qm_run_record_claim(c->dest_fd, job->id, top);
  return 0;
}

void on_descriptor_wait(void* arg, int waiting) {
  static_cast<qm_controller_job*>(arg)->fd_waiting.exchange(waiting ? 1 : 0);
}

void run_job(qm_controller_job* job) {
  qm_torrent_set_storage_hook(claim_name, job);
  // HTTPS .torrent links and trackers are checked against the authorities web jobs are.
  qm_torrent_set_ca_file(job->owner->ca_file);
  // An accepted job never fails for descriptors that other jobs hold: it waits for them.
  qm_torrent_set_descriptor_wait(on_descriptor_wait, job);
  // The engine polls the job's cancel byte through a plain pointer and loads it atomically.
  job->torrent_status =
      qm_torrent_run(&job->torrent, reinterpret_cast<const volatile uint8_t*>(&job->cancel),
                     observe_torrent, job, &job->final);
  qm_torrent_set_descriptor_wait(nullptr, nullptr);
  qm_torrent_set_storage_hook(nullptr, nullptr);
  qm_torrent_set_ca_file(nullptr);
  // A report of the run's own, if it made one; else the refusal of its name, if any.
  qm_torrent_file_report file;
  if (qm_torrent_file_report_take(&file)) job->file = file;
  qm_torrent_refusal_take(&job->refusal);
  const int fetch_error = qm_torrent_fetch_error_take();
  job->no_network = job->torrent_status == QM_TORRENT_NETWORK && network_wanting(fetch_error);
  // The .torrent link's server, when the fetch of it ended the run.
  job->cause[0] = '\0';
  if (job->torrent_status == QM_TORRENT_NETWORK)
    curl_cause(fetch_error, job->cause, sizeof job->cause);
  job->ended.exchange(1);
}

bool start_thread(qm_controller_job* job) {
  try {
    job->thread = job->http ? std::thread(run_http, job) : std::thread(run_job, job);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// ----- starting jobs -----

void torrent_config(const qm_controller* c, const char* source, qm_torrent_config* t) {
  memset(t, 0, sizeof *t);
  t->version = 2;
  t->timeout_ms = c->timeout_ms;
  t->no_dht = c->no_dht;
  t->public_only = !c->allow_private_urls;
  snprintf(t->source, sizeof t->source, "%s", source);
  snprintf(t->destination, sizeof t->destination, "%s", c->destination);
}

bool controller_start(void* ctx, uint32_t id, const char* text) {
  auto* c = static_cast<qm_controller*>(ctx);
  const size_t slot = free_slot(c);
  if (slot == kMaxJobs || strlen(text) > QM_HANDOFF_MAX_TEXT) return false;
  auto* job = new (std::nothrow) qm_controller_job{};
  if (!job) return false;
  job->id = id;
  job->owner = c;
  torrent_config(c, text, &job->torrent);
  // A record left under this number by an earlier job is not this one's.
  qm_run_record_clear(c->dest_fd, id, true);
  if (!start_thread(job)) {
    free_job(job);
    return false;
  }
  std::lock_guard<std::mutex> lock(c->names);
  place(c, slot, job);
  return true;
}

// Another job that is running or paused already holds this name (compared without case, as
// the folders of the desktop platforms compare them): a download's file name, or the name a
// torrent took. The caller holds `names`.
bool name_taken(const qm_controller* c, const char* name) {
  for (uint64_t i = 0; i < c->job_count; ++i) {
    const qm_controller_job* j = c->jobs[i];
    if (j->holds_name && strcasecmp(j->http ? j->file_name : j->claimed, name) == 0) return true;
  }
  return false;
}

bool set_paths(const qm_controller* c, qm_controller_job* job, const char* name) {
  snprintf(job->file_name, sizeof job->file_name, "%s", name);
  int a = snprintf(job->file_path, sizeof job->file_path, "%s/%s", c->destination, name);
  int b = snprintf(job->resume_dir, sizeof job->resume_dir, "%s/%s%s", c->destination,
                   kResumePrefix, name);
  return a > 0 && size_t(a) < sizeof job->file_path && b > 0 && size_t(b) < sizeof job->resume_dir;
}

bool reserved_device(const char* name) {
  size_t stem = strcspn(name, ".");
  if (stem == 3)
    for (const char* r : {"CON", "PRN", "AUX", "NUL"})
      if (strncasecmp(name, r, 3) == 0) return true;
  if (stem == 4 && (strncasecmp(name, "COM", 3) == 0 || strncasecmp(name, "LPT", 3) == 0) &&
      name[3] >= '0' && name[3] <= '9')
    return true;
  return false;
}

// The file name of a download: the URL's last path segment made safe, then the first of
// "name", "stem-1.ext" ... "stem-99.ext" that no job and no file or resume directory holds.
bool choose_name(const qm_controller* c, const char* url, qm_controller_job* job) {
  size_t path_start = 0;
  const char* scheme = strstr(url, "://");
  if (!scheme) return false;
  const char* slash = strchr(scheme + 3, '/');
  if (!slash) return false;
  path_start = size_t(slash - url);
  size_t path_end = path_start + strcspn(url + path_start, "?#");
  size_t seg = path_start;
  for (size_t i = path_start; i < path_end; ++i)
    if (url[i] == '/') seg = i + 1;
  char base[202];
  size_t n = 0;
  for (size_t i = seg; i < path_end && n < 200; ++i) {
    char ch = url[i];
    if (ch == '.' && n == 0) continue;
    base[n++] = name_byte(ch) || ch == '.' ? ch : '_';
  }
  while (n > 0 && base[n - 1] == '.') --n;
  base[n] = '\0';
  if (n == 0) snprintf(base, sizeof base, "download");
  char name[256];
  if (reserved_device(base))
    snprintf(name, sizeof name, "_%.199s", base);
  else
    snprintf(name, sizeof name, "%s", base);
  const char* dot = strrchr(name, '.');
  if (dot == name) dot = nullptr;
  const int stem = dot ? int(dot - name) : int(strlen(name));
  const char* ext = dot ? dot : "";
  char candidate[256];
  for (int k = 0; k < 100; ++k) {
    if (k == 0)
      snprintf(candidate, sizeof candidate, "%s", name);
    else
      snprintf(candidate, sizeof candidate, "%.*s-%d%s", stem, name, k, ext);
    if (name_taken(c, candidate)) continue;
    if (!set_paths(c, job, candidate)) return false;
    if (exists_at(c->dest_fd, job->file_name) || exists_at(c->dest_fd, resume_leaf(job))) continue;
    return true;
  }
  return false;
}

bool start_http(void* ctx, uint32_t id, const char* text) {
  auto* c = static_cast<qm_controller*>(ctx);
  const size_t slot = free_slot(c);
  if (slot == kMaxJobs) return false;
  auto* job = new (std::nothrow) qm_controller_job{};
  if (!job) return false;
  job->id = id;
  job->owner = c;
  job->http = 1;
  job->source = strdup(text);
  // The name is chosen and the job put into the table in one step, so that a torrent thread
  // looking at the table meanwhile sees either neither or both.
  std::lock_guard<std::mutex> lock(c->names);
  if (!job->source || !choose_name(c, text, job)) {
    free_job(job);
    return false;
  }
  job->use_resume = 1;
  job->holds_name = 1;
  qm_run_record_clear(c->dest_fd, id, true);
  if (!start_thread(job)) {
    free_job(job);
    return false;
  }
  place(c, slot, job);
  return true;
}

bool resume_job(qm_controller* c, qm_controller_job* job, const char** reason) {
  if (!qm_handoff_job_resume(&c->registry, job->id)) {
    *reason = QM_HANDOFF_BUSY;
    return false;
  }
  job->pause_requested.exchange(0);
  job->cancel.exchange(0);
  job->ended.exchange(0);
  job->joined.exchange(0);
  job->paused = 0;
  job->keep_resume = 0;
  job->reported = 0;
  job->queued = 0;
  job->fd_waiting.exchange(0);
  job->wait_reported = 0;
  job->reserved_name = 0;
  job->file = qm_torrent_file_report{};
  job->no_network = 0;
  job->wait_link = 0;
  if (!job->http) job->torrent.use_existing = 1;
  if (!start_thread(job)) {
    job->joined.exchange(1);
    job->paused = 1;
    qm_handoff_job_pause(&c->registry, job->id);
    *reason = QM_HANDOFF_START_FAILED;
    return false;
  }
  event("{\"schema_version\":1,\"event\":\"job.resumed\",\"job\":%u}\n", job->id);
  return true;
}

void start_queued(qm_controller* c) {
  for (uint64_t i = 0; i < c->job_count; ++i) {
    qm_controller_job* job = c->jobs[i];
    if (!job->paused || !job->queued || job->wait_link) continue;
    if (qm_handoff_running(&c->registry) >= c->registry.max_running) break;
    const char* reason = nullptr;
    resume_job(c, job, &reason);
  }
}

// ----- waiting for the network -----

// Whether a link names this machine itself (a loopback address, or "localhost"): fetching it
// needs no network.
bool on_this_machine(const char* url) {
  if (!url || (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) ||
      !qm::curl_global_once())
    return false;
  qm::curl_url_ptr u(curl_url());
  char* text = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &text, 0) != CURLUE_OK)
    return false;
  qm::curl_string_ptr owned(text);
  std::string host = text;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  uint8_t a[16];
  if (inet_pton(AF_INET, host.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), a) != 1) return false;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(a, one, 16) == 0 || (memcmp(a, mapped, 12) == 0 && a[12] == 127);
}

// Whether a transfer could leave the computer now. An observation that fails holds no job back.
bool link_up() {
  static qm_observation_registry registry;  // main thread only
  static qm_observation observation;
  if (!qm_observe(&registry, &observation)) return true;
  return qm_link_usable(&observation, qm_route_status_now());
}

// A job waiting to run again whose source is not on this machine.
bool needs_link(const qm_controller_job* job) {
  return job->paused && job->queued &&
         !on_this_machine(job->http ? job->source : job->torrent.source);
}

// Restored jobs that are to run again wait for a usable link before their first try: a
// computer started again may start the controller before its network is up, and every try then
// would only fail. A job whose source is on this machine needs none.
void hold_for_link(qm_controller* c) {
  bool any = false;
  for (uint64_t i = 0; i < c->job_count; ++i) any = any || needs_link(c->jobs[i]);
  if (!any || link_up()) return;
  for (uint64_t i = 0; i < c->job_count; ++i) {
    qm_controller_job* job = c->jobs[i];
    if (!needs_link(job)) continue;
    job->wait_link = 1;
    event("{\"schema_version\":1,\"event\":\"job.waiting\",\"job\":%u,\"reason\":\"network\"}\n",
          job->id);
  }
}

// Lets the jobs that wait for a link go once one is usable.
void release_link_waits(qm_controller* c) {
  bool waiting = false;
  for (uint64_t i = 0; i < c->job_count; ++i) waiting = waiting || c->jobs[i]->wait_link;
  if (!waiting || !link_up()) return;
  for (uint64_t i = 0; i < c->job_count; ++i) c->jobs[i]->wait_link = 0;
  start_queued(c);
  save_jobs(c);
}

// ----- main loop -----

// Removes what the runs of jobs whose threads were just joined left beside their files: their
// staging folders and, for a job the saved list no longer names, its run record. Called after
// the save, so that a crash in between leaves a record whose job is gone (removed at the next
// start) rather than a listed job whose record is gone.
void forget_records(qm_controller* c) {
  for (uint64_t i = 0; i < c->job_count; ++i) {
    qm_controller_job* job = c->jobs[i];
    if (!job->forget_record) continue;
    job->forget_record = 0;
    qm_run_record_clear(c->dest_fd, job->id, !job_kept(job));
  }
}

// The job's cause beside its status, when one is known.
void cause_json(const qm_controller_job* job) {
  if (!job->cause[0]) return;
  fputs(",\"cause\":", stdout);
  qm_cli_json_string(stdout, job->cause);
}

size_t reap(qm_controller* c) {
  size_t finished = 0, joined = 0;
  for (uint64_t i = 0; i < c->job_count; ++i) {
    qm_controller_job* job = c->jobs[i];
    if (!job->ended.load() || job->joined.load()) continue;
    job->thread.join();
    job->joined.exchange(1);
    job->forget_record = 1;
    ++joined;
    const bool interrupted =
        job->http ? job->keep_resume != 0 : job->torrent_status == QM_TORRENT_CANCELLED;
    const bool by_request = job->pause_requested.load() && interrupted && !c->stopping.load() &&
                            !stop_flag.load();
    // A run that ended for want of the network is kept, whenever it ended.
    if (by_request || job->no_network) {
      // A pause asked for stands as the user's own, even when the network also failed.
      if (job->pause_requested.load()) job->no_network = 0;
      job->paused = 1;
      qm_handoff_job_pause(&c->registry, job->id);
      event("{\"schema_version\":1,\"event\":\"job.paused\",\"job\":%u,\"bytes\":\"%llu\","
            "\"resumable\":%s%s}\n",
            job->id, (unsigned long long)job->bytes.load(),
            boolean(!job->http || job->use_resume),
            job->no_network ? ",\"reason\":\"network\"" : "");
      continue;
    }
    const bool ok = job->http ? job->http_status == QM_DL_OK : job->torrent_status == QM_TORRENT_OK;
    qm_handoff_job_done(&c->registry, job->id, ok);
    job->succeeded = ok;
    {
      // Its file (or torrent) is in place or failed: the name is free for other jobs again.
      std::lock_guard<std::mutex> lock(c->names);
      job->holds_name = 0;
    }
    if (job->http) {
      wipe_source(job);
      printf("{\"schema_version\":1,\"event\":\"job.finished\",\"job\":%u,\"source\":\"download\","
             "\"status\":\"%s\",\"name\":\"%s\",\"committed_bytes\":\"%llu\",\"sha256\":\"%s\"",
             job->id, qm_download_status_name(job->http_status), job->file_name,
             (unsigned long long)job->committed_bytes, job->sha256);
      // As a torrent job names a file it could not write: the file, then the system's words.
      if (job->failed_file[0]) {
        fputs(",\"failed_file\":", stdout);
        qm_cli_json_string(stdout, job->failed_file);
      }
      cause_json(job);
      event("}\n");
    } else {
      // A run that ended before the metadata came (refused at its start, say) still names
      // the hash its magnet link gave, as "job.started" did.
      char infohash[41] = "";
      if (job->final.metadata_known) hex(job->final.infohash, 20, infohash);
      else source_infohash(job->torrent.source, infohash);
      printf("{\"schema_version\":1,\"event\":\"job.finished\",\"job\":%u,\"status\":\"%s\","
             "\"infohash\":\"%s\",\"verified_bytes\":\"%llu\"",
             job->id, qm_torrent_status_name(job->torrent_status), infohash,
             (unsigned long long)job->final.verified_bytes);
      if (job->file.kind != QM_TORRENT_FILE_NONE) {
        // The file the job ended at (lost, refused, a write that failed): named, as escaped
        // text.
        fputc(',', stdout);
        qm::cli::torrent_file_json(stdout, job->file);
      } else {
        cause_json(job);
      }
      if (const qm_torrent_refusal& why = job->refusal; why.limit != QM_TORRENT_LIMIT_NONE)
        printf(",\"limit\":{\"name\":\"%s\",\"count\":\"%llu\",\"maximum\":\"%llu\"}",
               qm_torrent_limit_name(why.limit), (unsigned long long)why.count,
               (unsigned long long)why.maximum);
      // A conflict with no other job or file: the name is kept for the controller's own files.
      if (job->reserved_name && job->torrent_status == QM_TORRENT_CONFLICT)
        fputs(",\"reason\":\"reserved_name\"", stdout);
      event("}\n");
    }
    ++finished;
  }
  if (joined) {
    start_queued(c);
    save_jobs(c);
    forget_records(c);
  }
  return finished;
}

// A torrent job that waits in the queue for descriptors says so, and says when it goes on.
void report_waits(qm_controller* c) {
  for (uint64_t i = 0; i < c->job_count; ++i) {
    qm_controller_job* job = c->jobs[i];
    if (job->joined.load() || job->ended.load()) continue;
    const uint8_t waiting = job->fd_waiting.load();
    if (waiting == job->wait_reported) continue;
    job->wait_reported = waiting;
    if (waiting)
      event("{\"schema_version\":1,\"event\":\"job.waiting\",\"job\":%u,\"reason\":\"%s\"}\n",
            job->id, qm_torrent_limit_name(QM_TORRENT_LIMIT_OPEN_FILES));
    else
      event("{\"schema_version\":1,\"event\":\"job.resumed\",\"job\":%u}\n", job->id);
  }
}

void controller_progress(qm_controller* c) {
  for (uint64_t i = 0; i < c->job_count; ++i) {
    qm_controller_job* job = c->jobs[i];
    if (job->joined.load() || job->ended.load()) continue;
    const uint64_t bytes = job->bytes.load();
    if (job->reported && bytes == job->reported_bytes) continue;
    event("{\"schema_version\":1,\"event\":\"job.progress\",\"job\":%u,\"bytes\":\"%llu\","
          "\"total_bytes\":\"%llu\"}\n",
          job->id, (unsigned long long)bytes, (unsigned long long)job->total_bytes.load());
    job->reported_bytes = bytes;
    job->reported = 1;
  }
}

// ----- requests -----

bool starts_with(const uint8_t* p, uint64_t n, const char* prefix) {
  size_t k = strlen(prefix);
  return n >= k && memcmp(p, prefix, k) == 0;
}

size_t jobs_list(const qm_controller* c, char* out, size_t capacity) {
  size_t len = size_t(snprintf(out, capacity, "ok\n"));
  for (uint64_t i = 0; i < c->job_count; ++i) {
    const qm_controller_job* job = c->jobs[i];
    const char* name = "-";
    if (job->http) {
      if (job->file_name[0]) name = job->file_name;
    } else if (job->torrent_name_known.load(std::memory_order_acquire)) {
      name = job->torrent_name;
    }
    char line[256];
    int n = snprintf(line, sizeof line, "%u %c %s %llu %llu %.80s\n", job->id,
                     job->http ? 'd' : 't', state_word(job),
                     (unsigned long long)job->bytes.load(),
                     (unsigned long long)job->total_bytes.load(), name);
    if (n < 0 || len + size_t(n) > QM_HANDOFF_LIST_BYTES || len + size_t(n) >= capacity) break;
    memcpy(out + len, line, size_t(n));
    len += size_t(n);
  }
  return len;
}

// "job.pause" and "job.resume"; the reply goes into `reply` (96 bytes).
int pause_or_resume(qm_controller* c, bool pause, const char* text, size_t n, char* reply) {
  const size_t cap = QM_HANDOFF_REPLY_BYTES;
  if (n > 11) return snprintf(reply, cap, "err %s", QM_HANDOFF_BAD_REQUEST);
  uint32_t id = 0;
  qm_controller_job* job = nullptr;
  if (qm_job_number_parse(text, n, &id))
    for (uint64_t i = 0; i < c->job_count && !job; ++i)
      if (c->jobs[i]->id == id) job = c->jobs[i];
  if (!job) return snprintf(reply, cap, "err %s", QM_HANDOFF_UNKNOWN_JOB);
  if (pause) {
    if (job->paused) {
      // Waiting for a slot, a link or the network: from now on paused by the user.
      if (job->queued || job->no_network) {
        job->queued = 0;
        job->no_network = 0;
        job->wait_link = 0;
        save_jobs(c);
      }
      return snprintf(reply, cap, "ok %u paused", id);
    }
    if (job->joined.load() || job->ended.load())
      return snprintf(reply, cap, "err %s", QM_HANDOFF_NOT_RUNNING);
    job->pause_requested.exchange(1);
    job->cancel.exchange(1);
    save_jobs(c);
    return snprintf(reply, cap, "ok %u pausing", id);
  }
  if (!job->paused) return snprintf(reply, cap, "err %s", QM_HANDOFF_NOT_PAUSED);
  const char* reason = nullptr;
  if (!resume_job(c, job, &reason)) return snprintf(reply, cap, "err %s", reason);
  save_jobs(c);
  return snprintf(reply, cap, "ok %u resumed", id);
}

void announce_start(qm_controller* c, const uint8_t* payload, uint64_t length, uint32_t id) {
  if (starts_with(payload, length, "download.add\n")) {
    const char* name = "";
    for (uint64_t i = 0; i < c->job_count; ++i)
      if (c->jobs[i]->id == id && c->jobs[i]->http && !c->jobs[i]->joined.load())
        name = c->jobs[i]->file_name;
    event("{\"schema_version\":1,\"event\":\"job.started\",\"job\":%u,\"source\":\"download\","
          "\"name\":\"%s\"}\n",
          id, name);
    return;
  }
  const char* text = nullptr;
  for (uint64_t i = 0; i < c->job_count; ++i)
    if (c->jobs[i]->id == id && !c->jobs[i]->http) text = c->jobs[i]->torrent.source;
  const bool url = text && (strncmp(text, "http://", 7) == 0 || strncmp(text, "https://", 8) == 0);
  char infohash[41];
  source_infohash(text, infohash);
  event("{\"schema_version\":1,\"event\":\"job.started\",\"job\":%u,\"source\":\"%s\","
        "\"infohash\":\"%s\"}\n",
        id, url ? "torrent_url" : "magnet", infohash);
}

uint32_t handle(void* ctx, const uint8_t* payload, uint64_t length, uint8_t* out,
                uint64_t* out_length) {
  auto* c = static_cast<qm_controller*>(ctx);
  char* reply = reinterpret_cast<char*>(out);
  if (length >= 17 && length <= 24 && starts_with(payload, length, "controller.stop\n")) {
    stop_flag.exchange(1);
    *out_length = size_t(snprintf(reply, QM_HANDOFF_REPLY_BYTES, "ok stopping"));
    return QM_IPC_STATUS_OK;
  }
  if (length >= 11 && length <= 18 && starts_with(payload, length, "jobs.list\n")) {
    *out_length = jobs_list(c, reply, QM_IPC_MAX_PAYLOAD);
    return QM_IPC_STATUS_OK;
  }
  const bool pause = length >= 11 && starts_with(payload, length, "job.pause\n");
  const bool resume = length >= 12 && starts_with(payload, length, "job.resume\n");
  if (pause || resume) {
    const size_t skip = pause ? 10 : 11;
    char word[12] = "";
    const size_t n = size_t(length) - skip;
    if (n <= 11) memcpy(word, payload + skip, n);
    int r = pause_or_resume(c, pause, word, n, reply);
    if (r < 0 || size_t(r) >= QM_HANDOFF_REPLY_BYTES) return QM_IPC_STATUS_FAILED;
    *out_length = uint64_t(r);
    return QM_IPC_STATUS_OK;
  }
  char buf[QM_HANDOFF_REPLY_BYTES];
  size_t n = qm_handoff_handle(&c->registry, payload, size_t(length), buf, sizeof buf);
  if (n == 0) return QM_IPC_STATUS_FAILED;
  memcpy(out, buf, n);
  *out_length = n;
  uint32_t id = 0;
  const char* sp = static_cast<const char*>(memchr(buf + 3, ' ', n > 3 ? n - 3 : 0));
  if (n > 3 && memcmp(buf, "ok ", 3) == 0 && sp && size_t(buf + n - sp) == 8 &&
      memcmp(sp, " started", 8) == 0 && qm_job_number_parse(buf + 3, size_t(sp - buf - 3), &id)) {
    save_jobs(c);
    announce_start(c, payload, length, id);
  }
  return QM_IPC_STATUS_OK;
}

// ----- loading the job list -----

struct loader {
  qm_controller* c;
  size_t restored;
};

bool restore_line(void* ctx, const qm_job_line* line) {
  auto* l = static_cast<loader*>(ctx);
  qm_controller* c = l->c;
  if (c->job_count >= kMaxJobs) return false;
  if (line->http)
    for (uint64_t i = 0; i < c->job_count; ++i)
      if (c->jobs[i]->http && strcasecmp(c->jobs[i]->file_name, line->name) == 0) return false;
  if (!qm_handoff_job_restore(&c->registry, line->id, line->http, line->source)) return false;
  auto* job = new (std::nothrow) qm_controller_job{};
  if (job && line->http) {
    job->source = strdup(line->source);
    job->http = 1;
  }
  if (!job || (line->http && (!job->source || !set_paths(c, job, line->name)))) {
    free_job(job);
    qm_handoff_job_done(&c->registry, line->id, false);
    return false;
  }
  job->id = line->id;
  job->owner = c;
  job->paused = 1;
  job->joined.store(1);
  job->queued = !line->paused;
  if (line->http) {
    job->use_resume = 1;
    // Shown in the job list before the job runs again: what its resume folder holds.
    uint64_t have = 0, size = 0;
    if (qm_download_resume_progress_at(c->dest_fd, resume_leaf(job), &have, &size)) {
      job->bytes.store(have);
      job->total_bytes.store(size);
    }
  } else
    torrent_config(c, line->source, &job->torrent);
  std::lock_guard<std::mutex> lock(c->names);
  job->holds_name = line->http;
  c->jobs[c->job_count++] = job;
  ++l->restored;
  event("{\"schema_version\":1,\"event\":\"job.restored\",\"job\":%u,\"source\":\"%s\","
        "\"name\":\"%s\",\"paused\":%s}\n",
        job->id, line->http ? "download" : "torrent", line->http ? job->file_name : "",
        boolean(line->paused));
  return true;
}

// Opens the job list when it is the user's own private regular file; null otherwise, with
// `*untrusted` set when a file was there but refused.
FILE* open_trusted(int dir, bool* untrusted) {
  *untrusted = false;
  int fd = openat(dir, kJobList, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *untrusted = errno == ELOOP;
    return nullptr;
  }
  struct stat a, b;
  bool ok = fstat(fd, &a) == 0 && S_ISREG(a.st_mode) && uint64_t(a.st_size) <= QM_JOB_LIST_MAX_FILE &&
            fstat(fd, &b) == 0 && S_ISREG(b.st_mode) && b.st_uid == geteuid() &&
            (b.st_mode & 077) == 0;
  int flags = ok ? fcntl(fd, F_GETFL) : -1;
  ok = ok && flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  FILE* f = ok ? fdopen(fd, "r") : nullptr;
  if (!f) {
    close(fd);
    *untrusted = true;
  }
  return f;
}

void reclaim(qm_controller* c) {
  // The listing takes a descriptor of its own; it starts at the folder's first entry.
  const int fd = openat(c->dest_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return;
  }
  const size_t prefix = strlen(kResumePrefix);
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, kResumePrefix, prefix) != 0) continue;
    const char* rest = e->d_name + prefix;
    bool owned = false;
    for (uint64_t i = 0; i < c->job_count && !owned; ++i)
      owned = c->jobs[i]->http && strcmp(c->jobs[i]->file_name, rest) == 0;
    if (owned || !qm_job_file_name_ok(rest, strlen(rest))) continue;
    const uint32_t status = qm_download_resume_discard_at(c->dest_fd, e->d_name);
    event("{\"schema_version\":1,\"event\":\"resume.reclaimed\",\"name\":\"%s\",\"status\":\"%s\"}\n",
          rest, qm_download_status_name(status));
  }
  closedir(d);
}

// The run records in the destination: a restored job takes back what its record says (the file
// it was publishing, the name its torrent took); every staging folder a record names was left
// by a run that a crash ended and is removed; the records of jobs that are gone are removed.
// Runs before any job thread starts, under the destination's lock.
void load_records(qm_controller* c) {
  for (uint32_t id : qm_run_record_list(c->dest_fd)) {
    qm_controller_job* job = nullptr;
    for (uint64_t i = 0; i < c->job_count && !job; ++i)
      if (c->jobs[i]->id == id) job = c->jobs[i];
    qm_run_record record;
    const bool read = job && qm_run_record_read(c->dest_fd, id, &record);
    qm_run_record_clear(c->dest_fd, id, !job);
    if (!read) continue;
    if (job->http && record.published && record.file_name == job->file_name) {
      job->publish_known = 1;
      job->publish_size = record.size;
      memcpy(job->publish_sha256, record.sha256, 32);
    } else if (!job->http && !record.claim.empty()) {
      std::lock_guard<std::mutex> lock(c->names);
      snprintf(job->claimed, sizeof job->claimed, "%s", record.claim.c_str());
      job->holds_name = 1;
    }
  }
}

void load_jobs(qm_controller* c) {
  size_t restored = 0, ignored = 0;
  bool untrusted = false;
  if (FILE* f = open_trusted(c->dest_fd, &untrusted)) {
    static char line[QM_JOB_LIST_LINE_BUFFER];  // sources are links the user handed over
    loader l{c, 0};
    ignored = qm_job_list_read(f, line, restore_line, &l, nullptr);
    restored = l.restored;
    explicit_bzero(line, sizeof line);
    fclose(f);
  } else if (untrusted) {
    event("{\"schema_version\":1,\"event\":\"jobs.untrusted\"}\n");
  }
  load_records(c);
  hold_for_link(c);
  start_queued(c);
  reclaim(c);
  event("{\"schema_version\":1,\"event\":\"jobs.loaded\",\"restored\":%zu,\"ignored\":%zu}\n",
        restored, ignored);
  save_jobs(c);
}

// ----- command line -----

bool whole_number(const char* text, uint64_t min, uint64_t max, uint64_t* out) {
  if (!text || !text[0] || strlen(text) > 20) return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + uint64_t(*p - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

struct serve_options {
  const char* destination = nullptr;
  // The destination resolved by the path rules (the download engine reaches its files without
  // following any link), and the folder itself, open.
  std::string resolved;
  qm::unique_fd folder;
  uint64_t max_jobs = 2;
  uint64_t timeout_ms = 0;
  uint8_t no_dht = 0;
  uint8_t allow_private_urls = 0;
  const char* ca_file = nullptr;
  uint64_t max_download_bytes = kDefaultMaxDownload;
  uint64_t exit_after = 0;
};

// 0 when the options are good; otherwise the exit status (a message printed where one is due).
int parse_serve(int argc, char** argv, serve_options* o) {
  auto usage = [] {
    fputs(kServeUsage, stderr);
    return 2;
  };
  for (int i = 3; i < argc; ++i) {
    const char* w = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!strcmp(w, "--no-dht")) {
      o->no_dht = 1;
    } else if (!strcmp(w, "--allow-private-urls")) {
      o->allow_private_urls = 1;
    } else if (!v) {
      return usage();
    } else if (!strcmp(w, "--destination")) {
      if (strlen(v) > 4096) return usage();
      o->destination = v;
      ++i;
    } else if (!strcmp(w, "--ca-file")) {
      if (!v[0] || strlen(v) > 1023) return usage();
      o->ca_file = v;
      ++i;
    } else if (!strcmp(w, "--max-jobs")) {
      if (!whole_number(v, 1, 8, &o->max_jobs)) return 2;
      ++i;
    } else if (!strcmp(w, "--timeout")) {
      if (!whole_number(v, 0, 86400000, &o->timeout_ms)) return 2;
      ++i;
    } else if (!strcmp(w, "--max-download-bytes")) {
      if (!whole_number(v, 1, kDefaultMaxDownload, &o->max_download_bytes)) return 2;
      ++i;
    } else if (!strcmp(w, "--exit-after")) {
      if (!whole_number(v, 1, 1000, &o->exit_after)) return 2;
      ++i;
    } else {
      return usage();
    }
  }
  // Links on the way are followed only where the kernel would follow them in a sticky folder:
  // another user's link never leads the controller (root, say) into a folder of its choice.
  std::string why, resolved;
  struct stat st;
  if (!o->destination) {
    fputs(kNoDestination, stderr);
    return 2;
  }
  // The folder itself is entered and judged as every job's walk to its files will judge it, so
  // that a folder the controller accepts is one its jobs may use.
  o->folder = qm_path_open_dir(o->destination, &why, &resolved, O_RDONLY);
  if (!o->folder) {
    // A folder there that only a refused link or step leads to is named with the reason.
    if (stat(o->destination, &st) == 0 && S_ISDIR(st.st_mode))
      fprintf(stderr, "controller: --destination %s\n", why.c_str());
    else
      fputs(kNoDestination, stderr);
    return 2;
  }
  if (resolved.size() > 4096) {
    fputs(kNoDestination, stderr);
    return 2;
  }
  if (!qm_path_dir_is_own(o->folder.get(), resolved.c_str(), &why)) {
    fputs(kNotOwnDestination, stderr);
    return 2;
  }
  o->resolved = resolved;
  return 0;
}

// What lock_destination answers besides a descriptor.
constexpr int kLockHeld = -1;     // another controller holds it
constexpr int kLockNone = -2;     // no lock file can be made there (nor the job list written)
constexpr int kLockForeign = -3;  // its name holds what is not the user's own regular file

// Holds the destination's job list against a second controller serving it from another
// runtime directory: both would run the same jobs and overwrite each other's list. Returns the
// descriptor (kept open while serving) or one of the answers above. Another user's file in a
// folder others may write to is never locked or adopted: `why` then says whose it is.
int lock_destination(int destination, const std::string& folder, std::string* why) {
  const std::string path = folder + (folder == "/" ? "" : "/") + kJobListLock;
  qm::unique_fd fd(openat(destination, kJobListLock,
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd && errno == EEXIST) {
    // Left by an earlier controller of this user, or put there by someone else.
    fd.reset(openat(destination, kJobListLock, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && (errno == ELOOP || errno == EACCES || errno == EPERM)) {
      const int error = errno;
      struct stat st;
      *why = fstatat(destination, kJobListLock, &st, AT_SYMLINK_NOFOLLOW) == 0
                 ? path + ": " + (S_ISLNK(st.st_mode) ? "a symbolic link" : "a file") + " of " +
                       qm_path_owner_name(st.st_uid) + ", not the controller's own lock"
                 : path + ": " + strerror(error);
      return kLockForeign;
    }
    // The same rule as every file a program adopts: the user's own regular file with one name.
    if (fd && !qm_path_file_adoptable(fd.get(), path.c_str(), why)) {
      *why += "; it is not taken as the controller's own lock";
      return kLockForeign;
    }
  }
  if (!fd) return kLockNone;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? kLockHeld : kLockNone;
  return fd.release();
}

// What the controller says when its endpoint cannot be opened in the runtime folder `dir`.
std::string endpoint_refusal(qm_ipc_error err, const char* dir) {
  const std::string at = std::string(dir) + "/" + QM_HANDOFF_ENDPOINT;
  switch (err) {
    case QM_IPC_RUNNING: return ": already running";
    case QM_IPC_INVALID:
      return ": runtime dir path too long for a socket (set QM_RUNTIME_DIR to a shorter private "
             "dir)";
    case QM_IPC_DIRECTORY:
      return std::string(": ") + dir + " is no longer a private folder of " +
             qm_path_owner_name(geteuid()) + " (set QM_RUNTIME_DIR to a private folder)";
    case QM_IPC_UNTRUSTED:
      return ": " + at + ".lock or " + at + ".sock is not a file of the controller's own (a "
             "link, another user's, or a second name): remove it, or set QM_RUNTIME_DIR to "
             "another private folder";
    default: return "";
  }
}

int serve(const serve_options& o) {
  char dir[1024];
  const qm::unique_fd held = qm_handoff_dir_held(dir, sizeof dir);
  fputs(qm_handoff_dir_note_of("controller").c_str(), stderr);
  if (!held) {
    const std::string why = qm_handoff_dir_why();
    fprintf(stderr, "controller: no runtime folder for the endpoint%s%s\n", why.empty() ? "" : ": ",
            why.c_str());
    return 6;
  }
  auto* c = new (std::nothrow) qm_controller{};
  if (!c) return 6;
  qm_handoff_controller_init(&c->registry, o.max_jobs, controller_start, c);
  snprintf(c->destination, sizeof c->destination, "%s", o.resolved.c_str());
  c->dest_fd = o.folder.get();
  c->no_dht = o.no_dht;
  c->allow_private_urls = o.allow_private_urls;
  c->timeout_ms = uint32_t(o.timeout_ms);
  if (o.ca_file) snprintf(c->ca_file, sizeof c->ca_file, "%s", o.ca_file);
  c->max_download_bytes = o.max_download_bytes;
  // libcurl is set up once for the process and left up: job threads may still be inside it.
  if (!qm::curl_global_once()) {
    delete c;
    return 6;
  }
  c->registry.start_http = start_http;

  qm_ipc_config cfg;
  qm_ipc_defaults(&cfg);
  cfg.handler = handle;
  cfg.ctx = c;
  qm_ipc_server* server = nullptr;
  qm_ipc_error err = qm_ipc_server_open_at(held.get(), dir, QM_HANDOFF_ENDPOINT, &cfg, &server);
  if (err != QM_IPC_OK) {
    fprintf(stderr, "controller: cannot open endpoint (%d)%s\n", int(err),
            endpoint_refusal(err, dir).c_str());
    delete c;
    return err == QM_IPC_RUNNING ? 5 : 6;
  }
  std::string why;
  const int lock_fd = lock_destination(c->dest_fd, c->destination, &why);
  if (lock_fd == kLockHeld || lock_fd == kLockForeign) {
    if (lock_fd == kLockHeld) fputs("controller: destination in use by another controller\n", stderr);
    else fprintf(stderr, "controller: %s\n", why.c_str());
    qm_ipc_server_close(server);
    delete c;
    return 5;
  }

  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  event("{\"schema_version\":1,\"event\":\"controller.listening\"}\n");
  load_jobs(c);

  uint64_t finished = 0;
  uint64_t last_progress = qm_now_ms();
  while (!stop_flag.load()) {
    if (qm_ipc_server_poll(server, 200) != QM_IPC_OK) break;
    finished += reap(c);
    report_waits(c);
    const uint64_t now = qm_now_ms();
    if (now - last_progress >= 1000) {
      controller_progress(c);
      release_link_waits(c);
      last_progress = now;
    }
    if (o.exit_after && finished >= o.exit_after) break;
  }

  c->stopping.exchange(1);
  for (uint64_t i = 0; i < c->job_count; ++i) c->jobs[i]->cancel.exchange(1);
  for (uint64_t i = 0; i < c->job_count; ++i) {
    qm_controller_job* job = c->jobs[i];
    if (job->joined.load()) continue;
    if (job->thread.joinable()) job->thread.join();
    job->joined.exchange(1);
  }
  save_jobs(c);
  for (uint64_t i = 0; i < c->job_count; ++i) free_job(c->jobs[i]);
  qm_ipc_server_close(server);
  if (lock_fd >= 0) close(lock_fd);
  delete c;
  return 0;
}

// pause, resume and stop: one request to the running controller, its reply printed.
int send_request(const char* verb, const char* text) {
  char dir[1024];
  char reply[QM_HANDOFF_REPLY_BYTES];
  if (!qm_handoff_dir(dir, sizeof dir, false) ||
      !qm_handoff_request(dir, verb, text, 1, 5000, reply, sizeof reply)) {
    printf("err %s\n", QM_HANDOFF_APP_NOT_RUNNING);
    return 3;
  }
  printf("%s\n", reply);
  return strncmp(reply, "ok ", 3) == 0 ? 0 : 5;
}

}  // namespace

int qm_cli_controller(int argc, char** argv) {
  // Two words: only "stop" is a request; every other word lacks the destination serve needs.
  if (argc < 4) {
    if (argc == 3 && !strcmp(argv[2], "stop"))
      return send_request(QM_HANDOFF_CONTROLLER_STOP, "now");
    fputs(kNoDestination, stderr);
    return 2;
  }
  const char* word = argv[2];
  const bool pause = !strcmp(word, "pause");
  if (argc == 4 && (pause || !strcmp(word, "resume"))) {
    if (!qm_job_number_parse(argv[3], strlen(argv[3]), nullptr)) {
      fputs(kJobUsage, stderr);
      return 2;
    }
    return send_request(pause ? QM_HANDOFF_JOB_PAUSE : QM_HANDOFF_JOB_RESUME, argv[3]);
  }
  // Every other form reads serve options, but only "serve" starts a controller: a request to
  // stop, pause or resume with more words is a usage error, never a new controller.
  serve_options o;
  if (int rc = parse_serve(argc, argv, &o)) return rc;
  if (strcmp(word, "serve") != 0) {
    fputs(kServeUsage, stderr);
    return 2;
  }
  return serve(o);
}
