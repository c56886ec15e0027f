/*
 * Routes the argument vector to the command that handles it and turns the outcome into an exit
 * status. qm_cli_main first hands the larger commands (upload, update, torrent, controller, the
 * two newer download forms) to their own entry points and returns what they return. What is left
 * is parsed into one qm_cli_command on the stack, by parse or by the download parser, and then
 * dispatched on its kind. Failures meet in error, which prints one line on standard error in the
 * format and language the command holds. The small validators at the top of the public part (copy,
 * interface_id, digits, decimal) leave their output untouched when they refuse.
 */
#include "cli/frontend.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "cli/controller.h"
#include "cli/download_cmd.h"
#include "cli/escape.h"
#include "cli/observe.h"
#include "cli/update_cmd.h"
#include "cli/upload_cmd.h"
#include "cli/torrent.h"

// sig_atomic_t is the type the language lets a signal handler store in one piece, and volatile
// makes a loop that polls it read memory again each time.
volatile sig_atomic_t qm_cli_cancelled = 0;
volatile int qm_cli_wake_write = -1;

namespace qm::cli {
namespace {

constexpr size_t kMaxArgLen = 512;
// JSON help passes this text through qm_cli_string, which replaces a text holding '?', '@' or
// "://" with "[redacted]", so new commands listed here must avoid those.
constexpr const char* kCommands = "version | capabilities | status | interfaces list | interfaces show ID";
constexpr const char* kRunV2 =
    "download run-v2 --url-stdin --destination PATH --path ID:local|cellular-allowed:BODY_BUDGET "
    "(repeat max4) --max-object-bytes N --body-budget-bytes N [--max-active-ranges 1..4 --timeout "
    "MILLISECONDS --ca-file PATH --ip-family auto|4|6 --format text|json]";
constexpr const char* kRunAuto =
    "download run-auto (--url-stdin --destination PATH | --batch-stdin --destination-dir DIR) "
    "--path ID:local|cellular-allowed:BODY_BUDGET (repeat max4) --max-object-bytes N "
    "--body-budget-bytes N [--timeout MILLISECONDS --ca-file PATH --ip-family auto|4|6 --format "
    "text|json]";
constexpr const char* kConfigValidate =
    "config validate --interface ID --max-object-bytes N --body-budget-bytes N "
    "--path-body-budget-bytes N [--max-range-count N --timeout MILLISECONDS --ip-family auto|4|6 "
    "--format text|json]";
// Holds line feeds for the text help. A raw line feed is not allowed inside a JSON string, so the
// JSON branch of help carries its own one-line copy; a change of options has to be made in both.
constexpr const char* kDownloadRun =
    "download run --url-stdin --destination PATH --interface ID --integrity "
    "computed|reference-sha256 [--expected-sha256 HEX64]\n--max-object-bytes N "
    "--body-budget-bytes N --path-body-budget-bytes N\n--max-range-count N --ca-file PATH "
    "--ip-family auto|4|6\n--timeout MILLISECONDS (foreground:1..3600000,default3600000)";
constexpr const char* kTorrentRun =
    "torrent run (SOURCE | --source-stdin) --destination DIR [--peer HOST:PORT (max16)] "
    "[--interface ID[:PATH_BUDGET_BYTES] (max4)] [--max-total-bytes N] [--body-budget-bytes N] "
    "[--listen ADDR:PORT] [--seed] [--use-existing] [--no-upload] [--no-trackers] [--no-dht] "
    "[--dht-bootstrap HOST:PORT (max8)] [--no-pex] [--no-utp] [--lsd] [--encryption "
    "prefer|off|require] [--max-peers N] [--timeout MILLISECONDS] [--progress] [--format "
    "text|json|ndjson]";
// Contains "://", so it would come out redacted through qm_cli_string. The JSON help prints it
// directly instead, which works as long as it has no double quote, backslash or control character.
constexpr const char* kUpdateCheck = "update check [--feed https://...] [--format text|json]";
constexpr const char* kUpdateInstall = "update install [--yes] [--format text|json]";
// The text help spells this usage out again in its own list, so the two must be changed together.
constexpr const char* kUploadRun =
    "upload run --source FILE --endpoint URL --region R --bucket B [--key KEY] (--profile NAME | "
    "--credentials-file PATH) [--interface ID] [--part-size BYTES] [--budget-bytes N] [--journal "
    "PATH] [--ca-file PEM] [--format text|json|ndjson]";
constexpr const char* kUploadAbort = "upload abort (same options)";
constexpr const char* kUploadCredentials = "upload credentials set|delete --profile NAME";

// A null on either side compares unequal, even to another null, so callers can test optional words
// without checking first.
bool eq(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

bool one_of(const char* w, std::initializer_list<const char*> set) {
  for (const char* s : set)
    if (eq(w, s)) return true;
  return false;
}

// The reserved-word forms: commands of this program that this build does not offer.
bool reserved(const char* const* w, size_t n) {
  // Missing words become empty strings, so the comparisons below need no length check for the
  // first two. A third word is read only after n has been compared, since the entries of w past n
  // are not set.
  const char* a = n > 0 ? w[0] : "";
  const char* b = n > 1 ? w[1] : "";
  if (eq(a, "events")) return n == 1;
  if (eq(a, "policy"))
    return (n == 2 && eq(b, "show")) || (n == 3 && eq(b, "set") && one_of(w[2], {"auto", "call", "vod"}));
  if (eq(a, "budget"))
    return (n == 2 && one_of(b, {"show", "clear"})) || (eq(b, "set") && n >= 3 && n <= 5);
  if (eq(a, "config"))
    return (n == 2 && one_of(b, {"show", "validate"})) || (n == 3 && eq(b, "unset")) ||
           (n == 4 && eq(b, "set"));
  if (eq(a, "jobs"))
    return (n == 2 && eq(b, "list")) ||
           (n == 3 && one_of(b, {"show", "pause", "resume", "cancel", "remove"}));
  // Only whole words match: "download add" is reserved, while "download run-v2" is not and would
  // be a usage error if it came this far.
  if (eq(a, "download") || eq(a, "upload")) return n >= 2 && n <= 5 && one_of(b, {"add", "run"});
  if (eq(a, "torrent"))
    return (n >= 2 && n <= 5 && one_of(b, {"add", "run"})) ||
           (n == 3 && one_of(b, {"files", "priorities", "seed"}));
  if (eq(a, "engine")) return n == 2 && one_of(b, {"status", "serve", "stop"});
  if (eq(a, "provider")) return n == 2 && one_of(b, {"status", "validate", "enable", "disable"});
  return false;
}

// The same numeric code has two meanings depending on the kind: 5 is "job_conflict" for a download
// run and "interface_not_found" otherwise, and 7 splits the same way. These words are also printed
// in the text form, so they stay the same in every locale.
const char* json_word(int code, uint32_t kind) {
  switch (code) {
    case 2: return "usage";
    case 3: return "capability_unavailable";
    case 4: return "permission_denied";
    case 5: return kind == QM_CLI_DOWNLOAD_RUN ? "job_conflict" : "interface_not_found";
    case 6: return "io_failure";
    case 7: return kind == QM_CLI_DOWNLOAD_RUN ? "integrity_failure" : "invalid_observation";
    case 8: return "budget_exhausted";
    case 9: return "timeout";
    case 130: return "interrupted";
    default: return "unknown_error";
  }
}

// Translated counterpart of json_word, with the same split of 5 and 7 by kind. The catalog must
// not be null; error_line sees to that.
const char* catalog_text(int code, uint32_t kind, const qm_cli_catalog* c) {
  switch (code) {
    case 2: return c->invalid_command;
    case 3: return c->capability;
    case 5: return kind == QM_CLI_DOWNLOAD_RUN ? c->download_conflict : c->interface_missing;
    case 7: return kind == QM_CLI_DOWNLOAD_RUN ? c->download_integrity : c->invalid_observation;
    case 9: return c->deadline;
    case 130: return c->interrupted;
    default: return c->io;
  }
}

// Leaves a command that error_line can already use: text format, a catalog that is not null, and a
// defined kind. That is why parse calls it before its first check.
void reset(qm_cli_command* c) {
  memset(c, 0, sizeof *c);
  c->kind = QM_CLI_HELP;
  c->timeout_ms = 5000;
  c->catalog = qm_catalog_english();
}

// An adjacent pair of arguments anywhere in the vector.
bool has_pair(int argc, char** argv, const char* first, std::initializer_list<const char*> second) {
  // Starts at 1 to skip the program name and finds the pair at any position, so options may stand
  // before the command: "--format json upload run" still matches "upload" with "run". The bound i
  // + 1 keeps the second word inside the vector.
  for (int i = 1; i + 1 < argc; ++i)
    if (eq(argv[i], first) && one_of(argv[i + 1], second)) return true;
  return false;
}

}  // namespace

// Copies the whole text or nothing: empty text and text that does not fit with its NUL are
// refused, never cut. With cap 4, "abc" is copied as four bytes and "abcd" is refused.
bool copy(char* dst, size_t cap, const char* text) {
  if (!dst || !text || cap == 0) return false;
  // strnlen stops at cap, so a result equal to cap means that no NUL was found within the room
  // available.
  const size_t n = strnlen(text, cap);
  if (n == 0 || n >= cap) return false;
  memcpy(dst, text, n + 1);
  return true;
}

// Accepts 1 to 31 characters from a fixed ASCII set; null and empty text are refused.
bool interface_id(const char* text) {
  if (!text) return false;
  size_t n = 0;
  for (; text[n]; ++n) {
    // Reached only for a character that is not the NUL, so index 31 means a 32nd character and the
    // ID is too long.
    if (n >= 31) return false;
    const char ch = text[n];
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '-' || ch == '.' || ch == ':' || ch == '_';
    if (!ok) return false;
  }
  return n >= 1;
}

// Accumulates from the left and refuses before a step would pass the maximum. Leading zeros are
// allowed, so "007" gives 7.
bool digits(const char* text, uint64_t maximum, uint64_t* out) {
  if (!text || !text[0] || !out) return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t d = uint64_t(*p - '0');
    // The first test keeps maximum - d from wrapping below zero. The second is v * 10 + d <=
    // maximum rearranged so that nothing can overflow: with maximum 60000, "60000" reaches v =
    // 6000, d = 0 and 6000 is not above 6000, while "60001" compares 6000 with 59999 / 10 = 5999
    // and is refused.
    if (d > maximum || v > (maximum - d) / 10) return false;  // beyond the maximum, checked before it can wrap
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// The digits rule with zero refused as well, for values where 0 would make no sense, such as a
// time-out.
bool decimal(const char* text, uint64_t maximum, uint64_t* out) {
  uint64_t v = 0;
  if (!digits(text, maximum, &v) || v < 1) return false;
  *out = v;
  return true;
}

// Runs as a signal handler, so it may use only async-signal-safe operations: a flag store and
// write, no stdio and no allocation.
void cancel(int) {
  // The flag is set before the wake byte goes out, so whoever wakes on the pipe already finds it
  // set.
  qm_cli_cancelled = 1;
  // Read once into a local, so the test and the write use the same descriptor even if the global
  // changes in between.
  const int fd = qm_cli_wake_write;
  if (fd >= 0) {
    // write may change errno, and the interrupted code may be about to read its own value.
    const int saved = errno;
    const char zero = 0;
    ssize_t r = write(fd, &zero, 1);
    (void)r;
    errno = saved;
  }
}

// Splits the arguments into options, handled at once, and up to five words, matched as a whole
// afterwards. Options may therefore stand before, between or after the words. On failure the
// command keeps what was read so far: "bogus --format json" reports its error as JSON, but "-x
// --format json" stops at -x and reports it as text.
int parse(int argc, char** argv, qm_cli_command* c) {
  reset(c);
  if (argc < 2 || argc > 32) return 2;
  const char* words[5];
  size_t nwords = 0;
  bool seen_format = false, seen_timeout = false, seen_instance = false, seen_locale = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Measuring one byte past the limit tells 512 bytes, which pass, from anything longer without
    // walking the whole text.
    if (!a || strnlen(a, kMaxArgLen + 1) > kMaxArgLen) return 2;
    // The pointer does two jobs: it is the duplicate flag of the option, and its address tells the
    // branches below which option was met. Null means the argument is no option with a value.
    bool* seen = eq(a, "--format")     ? &seen_format
                 : eq(a, "--timeout")  ? &seen_timeout
                 : eq(a, "--instance") ? &seen_instance
                 : eq(a, "--locale")   ? &seen_locale
                                       : nullptr;
    if (seen) {
      if (i + 1 >= argc) return 2;
      const char* v = argv[++i];
      // A repeated option is a usage error rather than the last one winning. The value is taken as
      // it stands, even if it begins with '-'.
      if (!v || strnlen(v, kMaxArgLen + 1) > kMaxArgLen || *seen) return 2;
      *seen = true;
      if (seen == &seen_format) {
        if (eq(v, "json")) {
          c->json = 1;
        } else if (eq(v, "ndjson")) {
          // ndjson sets json too, so code that only looks at json, such as error_line, still
          // prints JSON.
          c->json = 1;
          c->ndjson = 1;
        } else if (!eq(v, "text")) {
          return 2;
        }
      } else if (seen == &seen_timeout) {
        uint64_t ms = 0;
        if (!decimal(v, 60000, &ms)) return 2;
        c->timeout_ms = uint32_t(ms);
      } else if (seen == &seen_instance) {
        if (!interface_id(v)) return 2;
        c->instance = v;
      } else {
        const qm_cli_catalog* cat = qm_catalog_find(v);
        // The catalog is set before the refusal, so the error about an unknown locale comes out in
        // English.
        c->catalog = cat ? cat : qm_catalog_english();
        if (!cat) return 2;
      }
      continue;
    }
    // The array holds five words; a sixth is refused before it could be stored.
    if (nwords == 5) return 2;
    // --help and --version count as words, not options, so they are valid only when they are the
    // single word: "status --help" ends as a usage error.
    if (a[0] == '-' && !eq(a, "--help") && !eq(a, "--version")) return 2;
    words[nwords++] = a;
  }
  if (nwords == 0) return 2;

  bool front = true;  // one of kinds 0-5
  if (nwords == 1 && eq(words[0], "--help")) {
    c->kind = QM_CLI_HELP;
  } else if (nwords == 1 && (eq(words[0], "version") || eq(words[0], "--version"))) {
    c->kind = QM_CLI_VERSION;
  } else if (nwords == 1 && eq(words[0], "capabilities")) {
    c->kind = QM_CLI_CAPABILITIES;
  } else if (nwords == 1 && eq(words[0], "status")) {
    c->kind = QM_CLI_STATUS;
  } else if (nwords == 2 && eq(words[0], "interfaces") && eq(words[1], "list")) {
    c->kind = QM_CLI_INTERFACES_LIST;
  } else if (nwords == 3 && eq(words[0], "interfaces") && eq(words[1], "show") &&
             interface_id(words[2])) {
    // The ID was checked in the condition; a malformed one matches no later branch either and ends
    // as a usage error, not as a missing interface.
    c->kind = QM_CLI_INTERFACES_SHOW;
    c->interface = words[2];
  } else if (nwords > 1 && eq(words[0], "events")) {
    return 2;
  } else if (reserved(words, nwords)) {
    c->kind = QM_CLI_RESERVED;
    front = false;
  } else {
    return 2;
  }
  // Among the commands parsed here only "events" may ask for ndjson, and it is itself reserved.
  // "status --format ndjson" is therefore 2, while "events --format ndjson" goes on to 3.
  if (c->ndjson && !(nwords == 1 && eq(words[0], "events"))) return 2;
  // Tested last, so a malformed command line is reported as 2 even when it also has --instance.
  if (c->instance) return 3;
  return front ? 0 : 3;
}

// Accepts a null command, which gives the English text form. snprintf cuts the line to cap and
// always ends it with a NUL when cap is not 0.
void error_line(int code, const qm_cli_command* c, char* buf, size_t cap) {
  const uint32_t kind = c ? c->kind : QM_CLI_HELP;
  const qm_cli_catalog* cat = c && c->catalog ? c->catalog : qm_catalog_english();
  if (c && c->json)
    snprintf(buf, cap, "{\"schema_version\":1,\"error\":\"%s\",\"exit_code\":%d}\n",
             json_word(code, kind), code);
  else
    snprintf(buf, cap, "quaymarten: %s (%s)\n", json_word(code, kind), catalog_text(code, kind, cat));
}

// Returns the code it was given, so a caller can print and leave in one statement. A line over 255
// bytes is cut, and its line feed is lost with the rest.
int error(int code, const qm_cli_command* c) {
  char line[256];
  error_line(code, c, line, sizeof line);
  fputs(line, stderr);
  fflush(stderr);
  return code;
}

// The version is joined to its neighbours as adjacent string literals, so QM_VERSION has to be a
// string literal macro.
void version(const qm_cli_command* c) {
  if (c->json)
    fputs("{\"schema_version\":1,\"command\":\"version\",\"version\":\"" QM_VERSION
          "\",\"packet\":\"CLI0\"}\n",
          stdout);
  else
    fputs("Quaymarten " QM_VERSION " CLI0\n", stdout);
}

void help(bool json, const qm_cli_catalog* cat) {
  if (!cat) cat = qm_catalog_english();
  if (!json) {
    printf("Quaymarten " QM_VERSION " CLI0\n%s: quaymarten %s\n--help | --version\n"
           "--format text|json --timeout MILLISECONDS (CLI0:1..60000,default5000)\n"
           "--instance ID: unavailable\n--locale en|de|fr|es|it|pt-PT|nl|pl|sv\n",
           cat->usage, kCommands);
    const char* lines[] = {
        kRunV2, kRunAuto, kConfigValidate, kDownloadRun, kTorrentRun, kUpdateCheck, kUpdateInstall,
        "upload run --source FILE --endpoint URL --region R --bucket B [--key KEY] (--profile NAME "
        "| --credentials-file PATH) [--interface ID] [--part-size BYTES] [--budget-bytes N] "
        "[--journal PATH] [--ca-file PEM] [--format text|json|ndjson]\nupload abort (same "
        "options) | upload credentials set|delete --profile NAME",
        "config.validate scope=ephemeral_foreground; stored config: unavailable",
        "policy budget stored-config jobs torrent events engine provider download.add resume "
        "pause attach: unavailable",
    };
    for (const char* l : lines) printf("%s\n", l);
    return;
  }
  // The object is built piece by piece: each later print begins with its own comma, and the last
  // one closes the brace and ends the line. A new member belongs between them in the same manner.
  fputs("{\"schema_version\":1,\"command\":\"help\",\"commands\":", stdout);
  qm_cli_string(stdout, kCommands, strlen(kCommands), true);
  fputs(",\"options\":[\"--format text|json\",\"--timeout MILLISECONDS "
        "(CLI0:1..60000,default5000)\",\"--instance ID (unavailable)\",\"--locale "
        "en|de|fr|es|it|pt-PT|nl|pl|sv\"],\"packet\":\"CLI0\"",
        stdout);
  printf(",\"config_validate_foreground\":\"%s\"",
         "config validate --interface ID --max-object-bytes N --body-budget-bytes N "
         "--path-body-budget-bytes N [--max-range-count N --timeout MILLISECONDS --ip-family "
         "auto|4|6]");
  printf(",\"download_run\":\"%s\"",
         "download run --url-stdin --destination PATH --interface ID --integrity "
         "computed|reference-sha256 [--expected-sha256 HEX64] --max-object-bytes N "
         "--body-budget-bytes N --path-body-budget-bytes N [--max-range-count N] [--ca-file PATH] "
         "[--ip-family auto|4|6]");
  fputs(",\"foreground_timeout_ms\":{\"minimum\":1,\"maximum\":3600000,\"default\":3600000}", stdout);
  printf(",\"download_run_auto\":\"%s\",\"torrent_run\":\"%s\",\"upload_run\":\"%s\"", kRunAuto,
         kTorrentRun, kUploadRun);
  printf(",\"upload_abort\":\"%s\",\"upload_credentials\":\"%s\"", kUploadAbort, kUploadCredentials);
  printf(",\"update_check\":\"%s\",\"update_install\":\"%s\"}\n", kUpdateCheck, kUpdateInstall);
}

// Only local_observation is asked at run time; the other values are fixed text. JSON and text are
// written separately, so a changed capability has to be edited in both.
void capabilities(const qm_cli_command* c) {
  const char* local = qm_controller_observation_available() ? "available" : "unavailable";
  if (c->json) {
    printf("{\"schema_version\":1,\"command\":\"capabilities\",\"packet\":\"CLI0\",\"capabilities\":{"
           "\"local_observation\":\"%s\",\"policy_mutation\":\"unavailable\",\"classifier\":"
           "\"unavailable\",\"provider\":\"unavailable\",\"jobs\":\"unavailable\",\"download\":"
           "\"unavailable\",\"upload\":\"available\",\"torrent\":\"unavailable\",\"config\":"
           "\"unavailable\",\"budget\":\"unavailable\",\"engine\":\"unavailable\",\"ipc\":"
           "\"unavailable\",\"events\":\"unavailable\",\"download_foreground\":\"available\","
           "\"torrent_foreground\":\"available\",\"ephemeral_run_configuration\":\"available\","
           "\"download_add\":\"unavailable\",\"download_resume\":\"unavailable\",\"attach\":"
           "\"unavailable\",\"pause\":\"unavailable\",\"devicewide_enforcement\":\"unavailable\","
           "\"foreground_max_paths\":1,\"download_integrity_modes\":[\"computed\","
           "\"reference_sha256\"],\"download_foreground_v2\":\"available\",\"v2_max_paths\":4,"
           "\"v2_integrity\":\"origin_consistent_computed_hash\",\"download_foreground_auto\":"
           "\"available\",\"auto_max_paths\":4,\"config_validate_foreground\":\"available\"}}\n",
           local);
    return;
  }
  printf("config_validate_foreground=%s\n", "available");
  printf("packet=CLI0 local_observation=%s\npolicy_mutation=unavailable classifier=unavailable "
         "provider=unavailable\njobs=unavailable download=unavailable upload=%s "
         "torrent=unavailable\nconfig=unavailable budget=unavailable engine=unavailable "
         "ipc=unavailable events=unavailable\ndownload_foreground=%s torrent_foreground=%s "
         "ephemeral_run_configuration=%s foreground_max_paths=%u\ndownload_add=unavailable "
         "download_resume=unavailable attach=unavailable pause=unavailable "
         "devicewide_enforcement=unavailable\n",
         local, "available", "available", "available", "available", 1u);
  printf("download_foreground_auto=available auto_max_paths=4\n");
}

}  // namespace qm::cli

// Takes no kind, so 5 and 7 get one general wording here, unlike in json_word.
const char* qm_cli_reason(int code) {
  switch (code) {
    case 0: return "ok";
    case 2: return "invalid arguments";
    case 3: return "capability unavailable";
    case 4: return "permission denied";
    case 5: return "conflict";
    case 6: return "I/O failure";
    case 7: return "integrity check failed";
    case 8: return "budget exhausted";
    case 9: return "timed out";
    case 130: return "interrupted";
    default: return "failed";
  }
}

// The order of the tests is the routing rule. Commands handed on in the first block return
// directly, so the parser, the SIGPIPE setting and the final flush check below do not apply to
// them.
int qm_cli_main(int argc, char** argv) {
  using namespace qm::cli;
  // The steps of the update's swap script (internal: not in the usage text).
  if (argc >= 3 && eq(argv[1], "update-step")) return qm_cli_update_step(argc - 2, argv + 2);
  if (argc >= 3) {
    if (has_pair(argc, argv, "upload", {"run", "abort", "credentials"})) return qm_cli_upload(argc, argv);
    if (has_pair(argc, argv, "update", {"check", "install"})) return qm_cli_update(argc, argv);
    if (has_pair(argc, argv, "torrent", {"run"})) return qm_cli_torrent(argc, argv);
    // Matched only as the first argument, unlike the pairs around it, so options cannot stand
    // before "controller".
    if (eq(argv[1], "controller") && one_of(argv[2], {"serve", "pause", "resume", "stop"}))
      return qm_cli_controller(argc, argv);
    if (has_pair(argc, argv, "download", {"run-auto"})) {
      vpn_notice();
      return qm_cli_download_auto(argc, argv);
    }
    if (has_pair(argc, argv, "download", {"run-v2"})) {
      vpn_notice();
      return qm_cli_download_v2(argc, argv);
    }
  }
  // Not initialised here: whichever parser runs must fill it even when it fails, because error
  // reads its json, kind and catalog.
  qm_cli_command cmd;
  int rc;
  if (has_pair(argc, argv, "download", {"run"}) || has_pair(argc, argv, "config", {"validate"}))
    rc = qm_cli_download_run(argc, argv, has_pair(argc, argv, "config", {"validate"}), &cmd);
  else
    rc = parse(argc, argv, &cmd);
  if (rc != 0) return error(rc, &cmd);

  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of ending the process,
  // so the flush check below can turn it into an exit code.
  signal(SIGPIPE, SIG_IGN);
  switch (cmd.kind) {
    case QM_CLI_HELP: help(cmd.json, cmd.catalog); break;
    case QM_CLI_VERSION: version(&cmd); break;
    case QM_CLI_CAPABILITIES: capabilities(&cmd); break;
    case QM_CLI_STATUS:
    case QM_CLI_INTERFACES_LIST:
    case QM_CLI_INTERFACES_SHOW: {
      // Installed only for the commands that observe; help, version and capabilities keep the
      // signals' existing action.
      struct sigaction sa {};
      sa.sa_handler = cancel;
      sigemptyset(&sa.sa_mask);
      // Interrupted reads and writes are restarted instead of failing with EINTR, so a cancel
      // shows through qm_cli_cancelled and not through a failed call.
      sa.sa_flags = SA_RESTART;
      sigaction(SIGINT, &sa, nullptr);
      sigaction(SIGTERM, &sa, nullptr);
      rc = observation(&cmd);
      // Left out when the observation failed, and for the interfaces commands.
      if (rc == 0 && cmd.kind == QM_CLI_STATUS) vpn_notice();
      break;
    }
    case QM_CLI_DOWNLOAD_RUN: rc = qm_cli_download_foreground(&cmd); break;
    case QM_CLI_CONFIG_VALIDATE: qm_cli_config_validate_print(&cmd); break;
    default: rc = QM_UNAVAILABLE; break;
  }
  // A failed flush of the output is news the command's own line did not give.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    // Replaces whatever code the command had. Output is often buffered until the flush, so
    // "version" sent to a full disk can look successful until this point and then exits with 6.
    rc = QM_IO;
    cmd.reported = 0;
  }
  // Skipped when the command has printed its own line, which keeps it to one error message per
  // failure.
  if (rc != 0 && !cmd.reported) error(rc, &cmd);
  return rc;
}
