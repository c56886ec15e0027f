// `quaymarten upload run|abort`: one local file to S3-compatible storage as a resumable
// multipart upload, or the abort of such an upload, through the S3 engine; the argument reader
// shared with `upload credentials`.
#include "cli/upload_cmd.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/escape.h"
#include "cli/frontend.h"
#include "cli/upload_internal.h"
#include "download/download.h"
#include "platform/paths.h"
#include "s3/s3.h"

namespace qm::cli::upload {
namespace {

constexpr size_t kJournalPathSize = 4200;
// 16 MiB (16 * 1024 * 1024), used when "--part-size" is not given.
constexpr uint64_t kDefaultPartSize = 16777216;
constexpr uint64_t kMaxNumber = 18446744073709551609ull;

// The pause flag of the one upload a process runs; set by on_signal, never cleared.
std::atomic<uint8_t> stop_flag{0};
// A lock-based atomic could deadlock if the signal arrived while the interrupted thread held the
// lock, so the build stops on a platform that would need one.
static_assert(std::atomic<uint8_t>::is_always_lock_free, "the signal handler needs a lock-free flag");
// The report format, for the progress callback.
Format g_fmt = Format::text;

// Sets the flag and does nothing else, since only async-signal-safe work is allowed here. The
// engine gets the same flag as job.pause; a second signal finds it already 1 and changes nothing.
void on_signal(int) { stop_flag.exchange(1); }

bool eq(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Non-empty ASCII digits of a value up to kMaxNumber (0 allowed).
bool number(const char* text, uint64_t* out) { return digits(text, kMaxNumber, out); }

// Handed to the engine as job.progress. It reads g_fmt because the job is given no context for it,
// so the format must be settled before the transfer starts.
void cli_upload_progress(void*, uint64_t done, uint64_t total) {
  if (g_fmt != Format::ndjson) return;
  printf("{\"schema_version\":1,\"event\":\"progress\",\"bytes_done\":%llu,\"total_bytes\":%llu}\n",
         static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
  // Stdout is fully buffered when it is a pipe, so without the flush a reader would get the events
  // in late blocks instead of as they happen.
  fflush(stdout);
}

// Folds the engine's status into the command's exit code. `last_http` counts only for QM_S3_HTTP:
// a 403 gives QM_DENIED and a 500 gives QM_UNAVAILABLE, while exhausted retries give
// QM_UNAVAILABLE whatever the last answer was. A status not listed falls to QM_IO, so a new one
// needs its own case to be told apart.
int exit_for(int status, int64_t last_http) {
  switch (status) {
    case QM_S3_OK: return QM_OK;
    case QM_S3_INVALID: return QM_INVALID;
    case QM_S3_IO:
    case QM_S3_NOMEM: return QM_IO;
    case QM_S3_HTTP: return last_http == 401 || last_http == 403 ? QM_DENIED : QM_UNAVAILABLE;
    case QM_S3_RETRY_EXHAUSTED: return QM_UNAVAILABLE;
    case QM_S3_BUDGET: return QM_BUDGET;
    case QM_S3_CANCELLED:
    case QM_S3_PAUSED: return QM_INTERRUPTED;
    case QM_S3_SOURCE_CHANGED:
    case QM_S3_PROTOCOL: return QM_INTEGRITY;
    case QM_S3_RESTART_REQUIRED:
    case QM_S3_BUSY: return QM_CONFLICT;
    default: return QM_IO;
  }
}

// The options of `upload run` and `upload abort`.
struct Options {
  // The text fields point into argv, or, for a journal path that was not given, into a buffer of
  // transfer(). Null means the option was not given, and parse_options relies on that to find
  // repeats.
  const char* source = nullptr;
  const char* endpoint = nullptr;
  const char* region = nullptr;
  const char* bucket = nullptr;
  const char* key = nullptr;
  const char* profile = nullptr;
  const char* credentials_file = nullptr;
  const char* interface = nullptr;
  const char* journal = nullptr;
  const char* ca_file = nullptr;
  uint64_t part_size = kDefaultPartSize;
  uint64_t budget_bytes = 0;
};

// Reads the option pairs that follow the sub-command; false on a usage error.
bool parse_options(int argc, char** args, Options& o) {
  // Ties each text option to the field it fills. The field itself records whether the option was
  // seen, so a new text option needs only a field and a row here.
  struct Once {
    const char* name;
    const char** field;
  } const once[] = {
      {"--source", &o.source},       {"--endpoint", &o.endpoint},
      {"--region", &o.region},       {"--bucket", &o.bucket},
      {"--key", &o.key},             {"--profile", &o.profile},
      {"--credentials-file", &o.credentials_file},
      {"--interface", &o.interface}, {"--journal", &o.journal},
      {"--ca-file", &o.ca_file},
  };
  // Arguments are taken strictly as name and value. The value is not looked at for a leading "--",
  // so "--key --region" sets the key to "--region", and a name left alone at the end is a usage
  // error.
  for (int i = 0; i < argc; i += 2) {
    const char* name = args[i];
    if (i + 1 >= argc) return false;
    const char* value = args[i + 1];
    // Already read and checked by qm_cli_upload before this runs; here the pair is only stepped
    // over.
    if (eq(name, "--format")) continue;
    if (eq(name, "--part-size")) {
      if (!number(value, &o.part_size)) return false;
      continue;
    }
    if (eq(name, "--budget-bytes")) {
      if (!number(value, &o.budget_bytes)) return false;
      continue;
    }
    bool known = false;
    for (const Once& opt : once) {
      if (!eq(name, opt.name)) continue;
      // The field is filled already, so this is a second use of the option: "--region a --region
      // b" is refused rather than letting one win.
      if (*opt.field) return false;
      *opt.field = value;
      known = true;
    }
    if (!known) return false;
  }
  if (!o.source || !o.endpoint || !o.region || !o.bucket) return false;
  // Exactly one source of keys must be named. With neither, both sides are false and equal; with
  // both, both are true and equal; either way it is a usage error.
  if ((o.profile != nullptr) == (o.credentials_file != nullptr)) return false;
  if (o.profile && !qm_s3_profile_valid(o.profile)) return false;
  if (!o.key) {
    // The object key defaults to the file name: "/data/a/b.iso" gives "b.iso", and a source
    // without a slash is used whole. The result points into the source argument, so nothing needs
    // freeing.
    const char* slash = strrchr(o.source, '/');
    o.key = slash ? slash + 1 : o.source;
  }
  return true;
}

// Loads the keys from the file or the keyring profile; 0, or the exit code after the error line.
int load_creds(const Options& o, bool json, qm_s3_creds* creds) {
  // parse_options let exactly one of the two through, so without a file the profile is set and the
  // store below can be asked for it.
  if (o.credentials_file) {
    const int st = qm_s3_creds_load_file(o.credentials_file, creds);
    if (st == 0) return 0;
    // Only status 2 becomes an I/O exit; the other failures are reported as denied. The text
    // covers them all, so the exit code is what tells them apart.
    return fail(json, "credentials", st == 2 ? QM_IO : QM_DENIED,
                "credentials file unreadable, not private (0600, own user) or malformed");
  }
  const int st = qm_s3_store_get(QM_S3_DEFAULT_SERVICE, o.profile, creds);
  switch (st) {
    case QM_S3_STORE_OK: return 0;
    case QM_S3_STORE_NOT_FOUND:
      return fail(json, "credentials", QM_CONFLICT,
                  "no credentials stored for this profile (upload credentials set)");
    case QM_S3_STORE_UNAVAILABLE:
      return fail(json, "unavailable", QM_UNAVAILABLE,
                  "no credential store on this platform; use --credentials-file");
    case QM_S3_STORE_DENIED:
      return fail(json, "permission", QM_DENIED, kKeyringRefused);
    default: return fail(json, "credentials", QM_IO, qm_s3_store_status_name(st));
  }
}

// Writes the one result line to stdout, as JSON for json and ndjson or as key=value words for
// text. It runs after the engine has returned, for failed runs as well as good ones.
void report(bool abort, const char* command, const Options& o, const qm_s3_job& job, int status,
            int code, const qm_s3_result& r) {
  struct stat st;
  // Taken from the disk after the run, not from the engine's result, so it tells whether the path
  // can be found now. A journal that was there before an early failure therefore counts as kept.
  const bool kept = stat(job.journal_path, &st) == 0;
  const char* status_name = qm_s3_status_name(status);
  if (g_fmt != Format::text) {
    // The command and status name go in unescaped and must stay plain words; bucket, key and other
    // outside text go through jstr. Only ndjson gets the "event" member, which sets this line
    // apart from the progress lines.
    printf("{\"schema_version\":1,%s\"command\":\"%s\",\"status\":\"%s\",\"exit_code\":%d,\"bucket\":",
           g_fmt == Format::ndjson ? "\"event\":\"result\"," : "", command, status_name, code);
    jstr(stdout, o.bucket);
    fputs(",\"key\":", stdout);
    jstr(stdout, o.key);
    fputs(",\"interface\":", stdout);
    if (o.interface) jstr(stdout, o.interface);
    else fputs("null", stdout);
    printf(
        ",\"resumed\":%s,\"part_count\":%u,\"parts_uploaded\":%u,\"parts_reused\":%u,"
        "\"bytes_sent\":%llu,\"retries\":%llu,\"last_http\":%ld,\"journal_kept\":%s,",
        r.resumed ? "true" : "false", r.part_count, r.parts_uploaded, r.parts_reused,
        static_cast<unsigned long long>(r.bytes_sent), static_cast<unsigned long long>(r.retries),
        static_cast<long>(r.last_http), kept ? "true" : "false");
    // An abort that found no journal is "ok" too: this tells it from one that aborted.
    if (abort) printf("\"aborted\":%s,", r.aborted ? "true" : "false");
    // As the other writers name a file they could not write.
    if (status == QM_S3_IO && r.journal_error) {
      // These optional members each end with their own comma. That works because "etag" always
      // follows and closes the object.
      fputs("\"failed_file\":", stdout);
      jstr(stdout, job.journal_path);
      fputs(",\"cause\":", stdout);
      jstr(stdout, strerror(r.journal_error));
      fputc(',', stdout);
    }
    fputs("\"etag\":", stdout);
    if (r.etag[0]) jstr(stdout, r.etag);
    else fputs("null", stdout);
    fputs("}\n", stdout);
    return;
  }
  printf("%s status=%s exit_code=%d bucket=%s key=", command, status_name, code, o.bucket);
  // The key may be any text, including a file name taken from the source path, so it is written
  // through the escaping helper rather than with %s.
  qm_cli_string(stdout, o.key, strlen(o.key), false);
  printf(
      " interface=%s resumed=%s parts=%u uploaded=%u reused=%u bytes_sent=%llu retries=%llu "
      "last_http=%ld journal_kept=%s",
      o.interface ? o.interface : "default", r.resumed ? "yes" : "no", r.part_count,
      r.parts_uploaded, r.parts_reused, static_cast<unsigned long long>(r.bytes_sent),
      static_cast<unsigned long long>(r.retries), static_cast<long>(r.last_http),
      kept ? "yes" : "no");
  // The ETag is the server's text: its control bytes could drive the terminal.
  if (r.etag[0]) {
    fputs(" etag=", stdout);
    qm_cli_string_plain(stdout, r.etag, sizeof r.etag);
  }
  fputc('\n', stdout);
}

// What the status alone leaves unclear about the journal, on standard error: a file that did
// not load as a journal (a restart is required before anything was resumed), an abort that
// found no journal to act on, and a run whose object is in place while its own upload, parts
// and all, is still on the server, or may be (the journal kept to remove it).
void note_journal(bool abort, const char* command, const char* path, int status,
                  const qm_s3_result& r) {
  // The order of the tests matters: this case also meets the next condition, which claims the
  // parts are still on the server. Testing leftover_unknown first keeps that claim for runs where
  // it is known.
  if (!abort && status != QM_S3_OK && r.etag[0] && r.leftover_unknown) {
    fprintf(stderr,
            "quaymarten: %s: the object is in place, but whether this run's upload and its "
            "parts are still on the server could not be told (neither the listing of its parts "
            "nor its abort was answered); journal kept: run the same command again to look "
            "(it removes them if they are there), or `upload abort` with the same options: ",
            command);
  } else if (!abort && status != QM_S3_OK && r.etag[0]) {
    fprintf(stderr,
            "quaymarten: %s: the object is in place, but this run's upload and its parts are "
            "still on the server; journal kept (run the same command to finish or `upload "
            "abort` to remove them): ",
            command);
  } else if (status == QM_S3_RESTART_REQUIRED && !r.resumed) {
    fprintf(stderr, "quaymarten: %s: not an upload journal, or a damaged one (left unchanged): ",
            command);
  } else if (abort && status == QM_S3_OK && !r.aborted) {
    fprintf(stderr, "quaymarten: %s: no journal found, nothing was aborted: ", command);
  } else {
    return;
  }
  // Each message above ends in ": " and is completed here with the journal's path. The last branch
  // has returned already, so a path is never printed without its message.
  qm_cli_string_plain(stderr, path, strlen(path));
  fputc('\n', stderr);
}

// `upload run` or `upload abort`: args are the arguments after the sub-command.
int transfer(bool abort, int argc, char** args) {
  // Both json and ndjson count as JSON for the error lines on stderr.
  const bool json = g_fmt != Format::text;
  Options o;
  if (!parse_options(argc, args, o)) return usage(json);
  qm_s3_creds creds;
  memset(&creds, 0, sizeof creds);
  if (const int rc = load_creds(o, json, &creds)) {
    // Wiped on failure too, since a load that failed part way may already have written some of the
    // keys.
    qm_s3_creds_wipe(&creds);
    return rc;
  }
  char journal[kJournalPathSize];
  if (!o.journal) {
    // Where the folder cannot be used, the message names it.
    char state[kJournalPathSize];
    std::string why;
    // The path is derived from endpoint, bucket, key and source, so the same command finds its
    // journal again and can resume or abort. `why` doubles as the failure mark: filled for either
    // failing step, empty when `journal` is ready.
    if (qm_platform_state_dir_made(state, sizeof state, &why) &&
        !qm_s3_journal_path(state, o.endpoint, o.bucket, o.key, o.source, journal, sizeof journal))
      why = std::string("in ") + state;
    if (!why.empty()) {
      qm_s3_creds_wipe(&creds);
      why = "cannot create the upload journal directory: " + why;
      return fail(json, "io", QM_IO, why.c_str());
    }
    // `journal` is declared outside this block because the job, the report and the notes use this
    // pointer until the function ends.
    o.journal = journal;
  }

  // The job only borrows: its strings, credentials and flag belong to this function, its arguments
  // or the process, and must outlive the engine call. That is why the keys are wiped only after it
  // returns.
  qm_s3_job job{};
  job.endpoint = o.endpoint;
  job.region = o.region;
  job.bucket = o.bucket;
  job.key = o.key;
  job.creds = &creds;
  job.source_path = o.source;
  job.journal_path = o.journal;
  job.part_size = o.part_size;
  job.budget_bytes = o.budget_bytes;
  job.ca_file = o.ca_file;
  job.pause = &stop_flag;
  job.interface = o.interface;
  job.progress = cli_upload_progress;

  // Installed only around the engine call, so a signal while the keys are loaded still has its
  // earlier effect. sa_flags stays 0, without SA_RESTART, so a blocking system call can return
  // with EINTR instead of being restarted unseen.
  struct sigaction sa {}, old_int{}, old_term{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  qm_s3_result result;
  // Zeroed because the exit code, report and notes read the result whatever the status, even when
  // the engine stops before filling it.
  memset(&result, 0, sizeof result);
  const char* command = abort ? "upload.abort" : "upload.run";
  const int status = abort ? qm_s3_abort(&job, &result) : qm_s3_upload(&job, &result);
  // The earlier handlers return before anything is reported. From here the flag would have no one
  // to read it, and an interrupt should act on the process as it did before.
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  qm_s3_creds_wipe(&creds);

  const int code = exit_for(status, result.last_http);
  report(abort, command, o, job, status, code, result);
  // The report went to stdout; these lines go to stderr, so machine output stays parseable. A
  // pause is tested first because it also has a non-zero exit code and would otherwise get the
  // bare status line.
  if (status == QM_S3_PAUSED)
    fprintf(stderr,
            "quaymarten: %s: paused, journal kept (run the same command to resume or `upload "
            "abort` to delete)\n",
            command);
  else if (status == QM_S3_IO && result.journal_error) {
    // Room for the path plus 256 bytes of wording. The string is filled as a plain buffer, so it
    // is printed through c_str(), which ends at the first zero byte and not at size().
    std::string words(strlen(job.journal_path) + 256, '\0');
    qm_download_disk_failure_words(job.journal_path, result.journal_error, words.data(),
                                   words.size());
    fprintf(stderr, "quaymarten: %s: %s: %s\n", command, qm_s3_status_name(status), words.c_str());
  } else if (code != QM_OK)
    fprintf(stderr, "quaymarten: %s: %s\n", command, qm_s3_status_name(status));
  note_journal(abort, command, job.journal_path, status, result);
  // A report that could not be written, to a full disk or a closed pipe for example, turns even a
  // finished upload into QM_IO, as the caller did not get the result.
  if (fflush(stdout) != 0 || ferror(stdout)) return QM_IO;
  return code;
}

}  // namespace

void jstr(FILE* stream, const char* text) { qm_cli_json_string(stream, text); }

// Returns `code`, so a caller can print and leave in one statement. The JSON form drops `text`,
// and `word` is not escaped there, so pass a plain literal.
int fail(bool json, const char* word, int code, const char* text) {
  if (json) fprintf(stderr, "{\"schema_version\":1,\"error\":\"%s\",\"exit_code\":%d}\n", word, code);
  else fprintf(stderr, "quaymarten: %s (%s)\n", word, text);
  return code;
}

int usage(bool json) {
  if (json) {
    fputs("{\"schema_version\":1,\"error\":\"usage\",\"exit_code\":2}\n", stderr);
  } else {
    fputs(
        "quaymarten: usage\n upload run --source FILE --endpoint URL --region R --bucket B [--key "
        "KEY] (--profile NAME | --credentials-file PATH)\n  [--interface ID] [--part-size BYTES] "
        "[--budget-bytes N] [--journal PATH] [--ca-file PEM] [--format text|json|ndjson]\n upload "
        "abort (same options as run)\n upload credentials set --profile NAME   (stdin: access key, "
        "secret key[, session token], one per line)\n upload credentials delete --profile NAME\n",
        stderr);
  }
  return QM_INVALID;
}

}  // namespace qm::cli::upload

int qm_cli_upload(int argc, char** argv) {
  using namespace qm::cli::upload;
  // A reader that closes the pipe would otherwise kill the process in mid-transfer. Ignored, the
  // write fails instead, and transfer() sees it at its final flush.
  signal(SIGPIPE, SIG_IGN);
  int at = 1;
  while (at < argc && strcmp(argv[at], "upload") != 0) ++at;
  // The search skips whatever stands before "upload". If the word is missing, `at` equals argc and
  // `sub` lies beyond it, so the check below covers that case as well as an absent sub-command.
  const int sub = at + 1;
  if (sub >= argc) return usage(false);
  // The format is read first, so that every later usage error speaks it.
  for (int i = sub + 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--format") != 0) continue;
    const char* v = argv[i + 1];
    if (strcmp(v, "json") == 0) g_fmt = Format::json;
    else if (strcmp(v, "ndjson") == 0) g_fmt = Format::ndjson;
    else if (strcmp(v, "text") == 0) g_fmt = Format::text;
    else return usage(false);
  }
  const char* word = argv[sub];
  char** rest = argv + sub + 1;
  // For "quaymarten upload run --source f" argc is 5 and sub is 2, so rest starts at argv[3] and
  // count is 2: just the option pairs.
  const int count = argc - sub - 1;
  if (strcmp(word, "run") == 0) return transfer(false, count, rest);
  if (strcmp(word, "abort") == 0) return transfer(true, count, rest);
  if (strcmp(word, "credentials") == 0) return credentials(count, rest, g_fmt);
  return usage(g_fmt != Format::text);
}
