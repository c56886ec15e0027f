// `download run` and `config validate`: one download over one named interface in a version-1
// foreground session, or the check of the same configuration without running anything.
#include <openssl/crypto.h>
#include <string.h>

#include <cinttypes>

#include "cli/destination.h"
#include "cli/download_cmd.h"
#include "cli/escape.h"
#include "cli/observe.h"
#include "cli/stdin_input.h"

namespace {

using qm::cli::copy;
using qm::cli::decimal;
using qm::cli::interface_id;

// Longest argument accepted, not counting the terminator. The scan in qm_cli_download_run looks at
// no more than 4097 bytes, so 4096 passes and 4097 is refused without measuring the rest.
constexpr size_t kMaxArg = 4096;
constexpr uint64_t kMaxObject = 68719476736ull;  // 2^36
constexpr size_t kInputCap = 8195;                // a URL of 8,192 bytes and its CR LF, plus one

bool eq(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Returns -1 for anything that is not a hex digit; both letter cases are accepted, so 'a' and 'A'
// both give 10.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length test comes first so that the loop's reads up to text[63] stay inside the string. Each
// pair makes one byte: "a3" gives 10 << 4 | 3 = 163. On a bad digit the bytes before it are
// already written, so out means something only when the result is true.
bool sha256_hex(const char* text, uint8_t out[32]) {
  if (strlen(text) != 64) return false;
  for (int i = 0; i < 32; ++i) {
    const int hi = hexval(text[2 * i]), lo = hexval(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

// The values index both kOpts and the seen array in the parser, so a new option needs its place
// here and a row at the same position in kOpts.
enum Opt {
  kUrlStdin, kDestination, kInterface, kIntegrity, kExpected, kMaxObjectBytes, kBodyBudget,
  kPathBudget, kMaxRanges, kCaFile, kIpFamily, kTimeout, kFormat, kLocale, kInstance, kOptCount
};

// value says that the option takes the next argument. The two required flags are checked after
// parsing, while validate_refused stops `config validate` at the option itself.
struct OptSpec {
  const char* name;
  bool value;
  bool run_required;
  bool validate_required;
  bool validate_refused;
};

// Rows stand in the order of Opt. The options refused by validate are those that describe one
// download (URL, destination, integrity, digest, CA file); the ones that fill the session
// configuration are accepted in both modes.
constexpr OptSpec kOpts[kOptCount] = {
    {"--url-stdin", false, true, false, true},
    {"--destination", true, true, false, true},
    {"--interface", true, true, true, false},
    {"--integrity", true, true, false, true},
    {"--expected-sha256", true, false, false, true},
    {"--max-object-bytes", true, true, true, false},
    {"--body-budget-bytes", true, true, true, false},
    {"--path-body-budget-bytes", true, true, true, false},
    {"--max-range-count", true, false, false, false},
    {"--ca-file", true, false, false, true},
    {"--ip-family", true, false, false, false},
    {"--timeout", true, false, false, false},
    {"--format", true, false, false, false},
    {"--locale", true, false, false, false},
    {"--instance", true, false, false, false},
};

// Zeroing first means that an option not given reads as 0 or empty, for example integrity 0, which
// is "computed". c->timeout_ms is a separate value from the session's timeout; --timeout changes
// only the latter, whose default is one hour.
void reset(qm_cli_command* c) {
  memset(c, 0, sizeof *c);
  c->kind = QM_CLI_DOWNLOAD_RUN;
  c->timeout_ms = 5000;
  c->catalog = qm_catalog_english();
  qm_foreground_config& f = c->fg_config;
  f.schema_version = 1;
  f.timeout_ms = 3600000;
  f.max_range_count = 65536;
  f.selected_generation = 1;
  f.ip_family = 0;
}

// Stores one option's value; false refuses it.
bool apply(Opt o, const char* v, qm_cli_command* c) {
  qm_foreground_config& f = c->fg_config;
  qm_foreground_request& r = c->fg_request;
  uint64_t n = 0;
  switch (o) {
    case kDestination: return copy(r.destination, sizeof r.destination, v);
    case kCaFile: return copy(r.ca_file, sizeof r.ca_file, v);
    // The name is checked before the copy, so a refused one leaves the configuration untouched.
    case kInterface: return interface_id(v) && copy(f.interface, sizeof f.interface, v);
    case kIntegrity:
      if (eq(v, "computed")) r.integrity = 0;
      else if (eq(v, "reference-sha256")) r.integrity = 1;
      else return false;
      return true;
    case kExpected:
      if (!sha256_hex(v, r.expected_sha256)) return false;
      // The flag is set only after all 32 bytes have been decoded; the parser later compares it
      // with the integrity mode.
      r.has_expected_sha256 = 1;
      return true;
    case kMaxObjectBytes:
      if (!decimal(v, kMaxObject, &n)) return false;
      f.max_object_bytes = n;
      return true;
    case kBodyBudget:
      if (!decimal(v, UINT64_MAX, &n)) return false;
      f.body_budget_bytes = n;
      return true;
    case kPathBudget:
      if (!decimal(v, UINT64_MAX, &n)) return false;
      f.path_body_budget_bytes = n;
      return true;
    case kMaxRanges:
      // The bound of 65536 is what lets the 64-bit result be narrowed to uint32_t without loss.
      if (!decimal(v, 65536, &n)) return false;
      f.max_range_count = uint32_t(n);
      return true;
    case kIpFamily:
      if (eq(v, "auto")) f.ip_family = 0;
      else if (eq(v, "4")) f.ip_family = 4;
      else if (eq(v, "6")) f.ip_family = 6;
      else return false;
      return true;
    case kTimeout:
      if (!decimal(v, 3600000, &n)) return false;
      f.timeout_ms = uint32_t(n);
      return true;
    case kFormat:
      if (eq(v, "json")) c->json = 1;
      else if (!eq(v, "text")) return false;
      return true;
    case kLocale: {
      const qm_cli_catalog* cat = qm_catalog_find(v);
      // An unknown locale is refused, but English is put in place first, so the caller still has a
      // catalog to word the error with.
      c->catalog = cat ? cat : qm_catalog_english();
      return cat != nullptr;
    }
    case kInstance:
      if (!interface_id(v)) return false;
      // The pointer into argv is kept, not a copy, so argv must outlive the command.
      c->instance = v;
      return true;
    default: return false;
  }
}

// Lets the stdin reader ask the session how much time is left, through a plain callback. The void
// pointer must be the qm_foreground_session given to qm_cli_stdin_read beside it.
int time_left(void* session, uint64_t* left) {
  return qm_foreground_check_time(static_cast<qm_foreground_session*>(session), left);
}

// The table is indexed by the state number, so its order is fixed: 2 gives "succeeded". Both ends
// are checked because the number is signed.
const char* state_word(int32_t s) {
  static const char* const w[] = {"accepted", "running", "succeeded", "failed", "cancelled",
                                  "commit_uncertain"};
  return s >= 0 && s <= 5 ? w[s] : "unknown";
}

// -1 is a value of its own, for a job whose engine did not run. Anything else outside 0 to 12
// reads the same as entry 12.
const char* engine_word(int32_t e) {
  static const char* const w[] = {"ok", "argument", "network", "protocol", "budget",
                                  "cancelled", "integrity", "io", "exists", "restart_required",
                                  "resume_busy", "commit_uncertain", "invalid_engine_result"};
  if (e == -1) return "not_run";
  return e >= 0 && e <= 12 ? w[e] : "invalid_engine_result";
}

// The argument is unsigned, so the upper bound is the only check the table needs.
const char* cancellation_word(uint32_t c) {
  static const char* const w[] = {"none", "interrupted", "deadline", "clock_failure"};
  return c <= 3 ? w[c] : "unknown";
}

const char* integrity_word(uint32_t i) {
  static const char* const w[] = {"none", "computed_sha256", "reference_sha256"};
  return i <= 2 ? w[i] : "unknown";
}

// out must hold 2 * n + 1 bytes: two digits for each byte, high half first, and the terminator.
// The byte 163 becomes "a3".
void hex(const uint8_t* p, size_t n, char* out) {
  static const char d[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = d[p[i] >> 4];
    out[2 * i + 1] = d[p[i] & 15];
  }
  out[2 * n] = 0;
}

const char* tf(uint8_t v) { return v ? "true" : "false"; }

// A quoted decimal, or null.
void jnum(FILE* out, const char* key, bool known, uint64_t v) {
  // The number is written as a string because a reader that keeps JSON numbers as doubles would
  // lose digits above 2^53. The leading comma means that a member must already stand before this
  // one.
  if (known) fprintf(out, ",\"%s\":\"%" PRIu64 "\"", key, v);
  else fprintf(out, ",\"%s\":null", key);
}

}  // namespace

// Only parses and checks; nothing is run here. Returns 2 for a malformed command line, 3 when an
// instance is named, and otherwise what qm_foreground_config_validate says of the finished
// configuration.
int qm_cli_download_run(int argc, char** argv, bool validate, qm_cli_command* c) {
  reset(c);
  if (argc < 2 || argc > 64) return 2;
  for (int i = 1; i < argc; ++i)
    if (!argv[i] || strnlen(argv[i], kMaxArg + 1) > kMaxArg) return 2;
  bool seen[kOptCount] = {};
  const char* words[2];
  int nwords = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    int o = 0;
    while (o < kOptCount && !eq(a, kOpts[o].name)) ++o;
    // What is not an option must be one of the two command words. They may stand anywhere between
    // options, but a third word, or an unknown argument with a leading dash, is refused.
    if (o == kOptCount) {
      if (nwords == 2 || a[0] == '-') return 2;
      words[nwords++] = a;
      continue;
    }
    // A repeated option is refused rather than letting the later value win.
    if (seen[o] || (validate && kOpts[o].validate_refused)) return 2;
    seen[o] = true;
    // --url-stdin is the one option without a value; its mark in seen is all that is kept of it,
    // for the required check below.
    if (!kOpts[o].value) continue;
    if (i + 1 >= argc) return 2;
    if (!apply(Opt(o), argv[++i], c)) return 2;
  }
  if (nwords != 2) return 2;
  // The words must come in this order: "run download" is refused.
  if (validate ? !(eq(words[0], "config") && eq(words[1], "validate"))
               : !(eq(words[0], "download") && eq(words[1], "run")))
    return 2;
  // Comes before the check for required options, so a well-formed --instance gives 3 even when
  // other options are missing.
  if (c->instance) return 3;
  for (int o = 0; o < kOptCount; ++o)
    if ((validate ? kOpts[o].validate_required : kOpts[o].run_required) && !seen[o]) return 2;
  // The reference mode and the expected digest must come together: reference-sha256 without a
  // digest is refused, and so is a digest given with "computed".
  if (!validate && (c->fg_request.integrity == 1) != (c->fg_request.has_expected_sha256 == 1))
    return 2;
  if (validate) c->kind = QM_CLI_CONFIG_VALIDATE;
  return qm_foreground_config_validate(&c->fg_config);
}

// The text is fixed and says valid=true without looking at the configuration, so call this only
// after qm_cli_download_run has returned 0 for the same command.
void qm_cli_config_validate_print(const qm_cli_command* c) {
  if (c->json)
    fputs("{\"schema_version\":1,\"command\":\"config.validate\",\"scope\":\"ephemeral_foreground\","
          "\"valid\":true,\"activated\":false}\n",
          stdout);
  else
    fputs("config.validate scope=ephemeral_foreground valid=true activated=false\n", stdout);
}

// Reads the URL line from standard input while the session's clock is already running, so a slow
// writer uses up the session's time. stop may be null.
int qm_cli_read_url(qm_foreground_session* session, const volatile sig_atomic_t* stop,
                    int wake_fd, char* url) {
  if (!session || !url) return 2;
  bool regular = false;
  if (const int rc = qm_cli_stdin_check(&regular, nullptr)) return rc;
  char buf[kInputCap];
  size_t n = 0;
  int rc = qm_cli_stdin_read(buf, sizeof buf, &n, regular, stop, wake_fd, time_left, session);
  // An interrupt outranks the read's own result: even a complete line gives 130, and url is not
  // filled.
  if (stop && *stop) rc = 130;
  if (rc == 0) rc = qm_cli_url_line(buf, n, url);
  // The URL may carry credentials. explicit_bzero is used because a plain memset on a buffer about
  // to go out of scope may be optimized away.
  explicit_bzero(buf, sizeof buf);
  return rc;
}

namespace qm::cli {

// Writes one status as a single JSON object or as a shorter text block. Values that are not known
// appear as null or "unknown", never as a zero that could be taken for a measurement.
void print_run_report(FILE* out, const qm_foreground_status& st, bool json,
                      const qm_cli_catalog* catalog, const qm_download_disk_failure* disk) {
  // Room for the digits of a 16-byte ID and the terminator; a longer session_id would overrun it.
  char session[33];
  hex(st.session_id, sizeof st.session_id, session);
  char digest[65];
  hex(st.digest, sizeof st.digest, digest);
  // One flag covers all the byte counters: they are either all shown or all withheld.
  const bool acc = st.accounting_known != 0;
  if (json) {
    // The object is left open here and closed only by the last fputs of this branch, so each piece
    // between them has to start with a comma.
    fprintf(out,
            "{\"schema_version\":1,\"command\":\"download.run\",\"scope\":"
            "\"foreground_app_response_body\",\"identity_scope\":\"foreground_session\","
            "\"session_id\":\"%s\",\"job_sequence\":\"%" PRIu64 "\",\"controller_revision\":\"%" PRIu64
            "\",\"configuration_revision\":\"%" PRIu64 "\",\"state\":\"%s\",\"exit_code\":%d,"
            "\"engine_status\":\"%s\",\"cancellation_reason\":\"%s\","
            "\"units\":{\"bytes\":\"bytes\",\"time\":\"ns\"},\"accounting_known\":%s",
            session, st.job_sequence, st.controller_revision, st.configuration_revision,
            state_word(st.state), int(st.exit_code), engine_word(st.engine_status),
            cancellation_word(st.cancellation_reason), tf(st.accounting_known));
    // These two members appear only for a disk failure; the text form leaves them out because
    // qm_cli_download_foreground reports the failure on stderr.
    if (disk && disk->error != 0) {
      // As `torrent run` names a file it could not write.
      fputs(",\"failed_file\":", out);
      qm_cli_string(out, disk->file, sizeof disk->file, true);
      fputs(",\"cause\":", out);
      qm_cli_string(out, strerror(disk->error), 160, true);
    }
    jnum(out, "interval_start_ns", st.interval_known, st.interval_start_ns);
    jnum(out, "interval_end_ns", st.interval_known, st.interval_end_ns);
    fprintf(out, ",\"total_known\":%s", tf(st.total_known));
    jnum(out, "total_bytes", st.total_known, st.total_bytes);
    if (st.digest_valid) fprintf(out, ",\"computed_sha256\":\"%s\"", digest);
    else fputs(",\"computed_sha256\":null", out);
    fprintf(out,
            ",\"integrity\":\"%s\",\"published\":%s,\"publication_durable\":%s,"
            "\"selected_generation\":\"%" PRIu64 "\",\"path_identity_scope\":"
            "\"selected_interface_session\",\"requests\":%u,\"single_path_fallback\":%s",
            integrity_word(st.integrity), tf(st.published), tf(st.publication_durable),
            st.selected_generation, st.requests, tf(st.single_path_fallback));
    jnum(out, "received_body_bytes", acc, st.received_body_bytes);
    jnum(out, "verified_bytes", acc, st.verified_bytes);
    jnum(out, "committed_bytes", acc, st.committed_bytes);
    jnum(out, "computed_bytes", acc, st.computed_bytes);
    jnum(out, "reused_bytes", acc, st.reused_bytes);
    jnum(out, "checkpointed_bytes", acc, st.checkpointed_bytes);
    jnum(out, "metadata_bytes", acc, st.metadata_bytes);
    jnum(out, "journal_bytes_written", acc, st.journal_bytes_written);
    jnum(out, "buffer_bytes", acc, st.buffer_bytes);
    jnum(out, "path_body_bytes", acc, st.path_body_bytes);
    fputs(",\"useful_payload_bytes\":null,\"unverified_payload_bytes\":null,\"wire_bytes\":null,"
          "\"carrier_bytes\":null,\"retry_bytes\":null,\"duplicate_bytes\":null,"
          "\"remotely_confirmed_bytes\":null,\"rates\":null,\"internet_validated\":null,"
          "\"dns_isolation\":\"unqualified\"}\n",
          out);
    return;
  }
  fprintf(out,
          "%s command=download.run session=%s job=1 controller_revision=%" PRIu64
          " configuration_revision=%" PRIu64 " state=%s exit_code=%d engine=%s cancellation=%s\n"
          "scope=foreground_app_response_body time=ns bytes=bytes selected_generation=%" PRIu64
          " path_identity_scope=selected_interface_session\npublished=%s durable=%s integrity=%s\n",
          catalog->download_heading, session, st.controller_revision, st.configuration_revision,
          state_word(st.state), int(st.exit_code), engine_word(st.engine_status),
          cancellation_word(st.cancellation_reason), st.selected_generation, tf(st.published),
          tf(st.publication_durable), integrity_word(st.integrity));
  // Without accounting one line replaces all the counters, the request count included.
  if (acc)
    fprintf(out,
            "received_body_bytes=%" PRIu64 " verified_bytes=%" PRIu64 " committed_bytes=%" PRIu64
            " computed_bytes=%" PRIu64 " path_body_bytes=%" PRIu64 " requests=%u\n",
            st.received_body_bytes, st.verified_bytes, st.committed_bytes, st.computed_bytes,
            st.path_body_bytes, st.requests);
  else
    fputs("accounting=unknown\n", out);
  if (st.total_known) fprintf(out, "total_bytes=%" PRIu64 "\n", st.total_bytes);
  else fputs("total_bytes=unknown\n", out);
  fprintf(out,
          "computed_sha256=%s\nuseful_payload=unknown unverified=unknown wire=unknown "
          "carrier=unknown rates=unknown internet=unknown dns_isolation=unqualified\n",
          st.digest_valid ? digest : "unknown");
}

}  // namespace qm::cli

namespace {

// Opens the session, reads the URL, submits, runs, closes and prints, in that order. An error
// before submission gives no report; a run that fails after it is still reported.
int foreground(qm_cli_command* c, int wake_fd, qm_download_disk_failure* disk) {
  qm::cli::vpn_notice();
  qm_foreground_session* session = nullptr;
  int rc = qm_foreground_open(&c->fg_config, &session);
  if (rc != 0) return rc;
  qm_foreground_status st;
  memset(&st, 0, sizeof st);
  rc = qm_cli_read_url(session, &qm_cli_cancelled, wake_fd, c->fg_request.url);
  if (rc == 0) {
    // Catches an interrupt that came after the URL was read, before any job exists.
    if (qm_cli_cancelled) {
      rc = 130;
    } else {
      qm_foreground_job job{};
      job.sequence = 1;
      // Four bytes: the three letters and the terminator.
      memcpy(job.job_id, "run", 4);
      rc = qm_foreground_submit(session, &c->fg_request, &job, &st);
    }
  }
  // Kept apart because rc is reused for the run's result, while the code after the close must
  // still know whether there was a job.
  const bool submitted = rc == 0;
  // From here on the run is given only the session and the ticket, so the URL need not stay in
  // memory during a long download. The destination goes with it.
  OPENSSL_cleanse(&c->fg_request, sizeof c->fg_request);
  if (submitted) {
    const qm_foreground_ticket ticket = qm_foreground_status_ticket(&st);
    rc = qm_foreground_run(session, &ticket, &qm_cli_cancelled, &st);
    // Disk details are taken only after a failed run. In the other cases *disk is cleared, so that
    // a record from elsewhere is not reported as this run's.
    if (rc == 0 || !qm_download_disk_failure_take(disk)) *disk = qm_download_disk_failure{};
  }
  // A failed close outranks the run's result and suppresses the report.
  if (const int closed = qm_foreground_close(&session)) return closed;
  if (!submitted) return rc;
  qm::cli::print_run_report(stdout, st, c->json, c->catalog, disk);
  return rc;
}

}  // namespace

// Runs a command already accepted by qm_cli_download_run and returns its exit code. The request is
// wiped on every way out.
int qm_cli_download_foreground(qm_cli_command* c) {
  qm_foreground_request& r = c->fg_request;
  // Looked at now: the destination is wiped once the job is submitted. A refusal here is the
  // command's error line, alone; what keeps a run out is named on a line before the error line.
  const qm_cli_destination d =
      qm_cli_destination_prepare(r.destination, sizeof r.destination, false, "--destination");
  if (d.refused) {
    OPENSSL_cleanse(&r, sizeof r);
    if (!c->json) {
      fprintf(stderr, "quaymarten: download.run: %s\n", d.why.c_str());
      // Set only when the line was really printed; in JSON mode it stays 0.
      c->reported = 1;
    }
    return d.refused;
  }
  qm_cli_signals sig;
  // Stands as the result if the signal handling cannot be set up, in which case no session is
  // opened.
  int rc = 6;
  qm_download_disk_failure disk{};
  if (qm_cli_signals_begin(&sig)) {
    rc = foreground(c, sig.read_fd, &disk);
    qm_cli_signals_end(&sig);
  }
  // Needed besides the wipe in foreground(), which is not reached when the signals cannot be set
  // up or the session does not open.
  OPENSSL_cleanse(&r, sizeof r);
  // d.why can hold a reason without a refusal. It is shown only for the two results that such an
  // obstacle can explain.
  if (!d.why.empty() && !c->json && (rc == QM_CONFLICT || rc == QM_IO))
    fprintf(stderr, "quaymarten: download.run: %s\n", d.why.c_str());
  if (disk.error != 0 && !c->json && rc != 0) {
    char words[160];
    qm_download_disk_failure_words(disk.file, disk.error, words, sizeof words);
    fprintf(stderr, "quaymarten: download.run: %s\n", words);
  }
  return rc;
}
