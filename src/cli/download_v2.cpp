// `download run-v2` and `download run-auto`: one URL over one to four links in a version-2
// session (plain, or automatic with one stream per link), or a batch of up to 64 URLs in the
// automatic mode, each with its report.
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#include "cli/batch_list.h"
#include "cli/destination.h"
#include "cli/download_cmd.h"
#include "cli/escape.h"
#include "cli/stdin_input.h"
#include "cli/v2_report.h"
#include "download/result_detail.h"

namespace {

using qm::cli::decimal;

// This command's own stop flag and wake pipe, apart from the front end's.
volatile sig_atomic_t interrupted = 0;
// -1 means that there is no pipe to write to, and the handler then only sets the flag.
volatile int wake_write = -1;
// The read end, watched while standard input is read. report() also uses a value of 0 or more as
// the sign that the handlers are armed.
int wake_fd = -1;

// The flag is set before the byte is written, so whoever the pipe wakes already sees it. The
// descriptor is copied once so that the test and the write use the same value. errno is restored
// because the signal may land between a failed call and the code that reads its errno.
void interrupt(int) {
  interrupted = 1;
  const int fd = wake_write;
  if (fd >= 0) {
    const int saved = errno;
    const char one = 1;
    ssize_t r = write(fd, &one, 1);
    (void)r;
    errno = saved;
  }
}

constexpr uint64_t kMaxObject = 68719476736ull;
constexpr size_t kUrlInputCap = 8195;
constexpr size_t kBatchCap = 540864;  // a list of at most 540,863 bytes, plus one
// Size of both arrays in run_batch and the limit handed to the list parser; the two must agree.
constexpr size_t kMaxItems = 64;

// The list is read whole; static so that a large list never sits on the stack.
char batch_buf[kBatchCap];

bool eq(const char* a, const char* b) { return strcmp(a, b) == 0; }

using Command = qm_cli_v2_command;

// Stores the message and returns 2, so that a caller can write `return usage(...)`. Overlong text
// is cut to fit c->detail, and the format attribute lets the compiler check the arguments.
__attribute__((format(printf, 2, 3))) int usage(Command* c, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(c->detail, sizeof c->detail, fmt, ap);
  va_end(ap);
  return 2;
}

// An argument is repeated in a message only when it looks like one of our options.
bool echoable(const char* a) {
  // The first test also ends the check for an empty argument, before a[1] would be read. "--path"
  // passes; "--Path" does not, because of the capital.
  if (a[0] != '-' || a[1] != '-') return false;
  size_t n = 0;
  for (const char* p = a + 2; *p; ++p, ++n) {
    const char ch = *p;
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
  }
  return n >= 1 && n <= 30;
}

const char* echo(const char* a) { return echoable(a) ? a : "argument"; }

// Takes a length because the ID is still part of the whole --path value and ends at a colon, not
// at a terminator.
bool path_id_ok(const char* p, size_t n) {
  if (n < 1 || n > 31) return false;
  for (size_t i = 0; i < n; ++i) {
    const char ch = p[i];
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
          ch == '.' || ch == '_' || ch == '-'))
      return false;
  }
  return true;
}

// A refused path ID came from the command line: shown only through the escaping writer.
void escaped(const char* p, size_t n, char* out, size_t cap) {
  // Leaves an empty string if the stream cannot be opened. n must be at most 127 to fit tmp with
  // its terminator; parse_path ensures that by limiting the whole value.
  out[0] = 0;
  if (FILE* f = fmemopen(out, cap, "w")) {
    char tmp[128];
    memcpy(tmp, p, n);
    tmp[n] = 0;
    qm_cli_string(f, tmp, n, false);
    fclose(f);
  }
  // A stream that fills the buffer may leave no room for its terminator, so one is forced here.
  out[cap - 1] = 0;
}

// Splits ID:type:budget at the first two colons. In "en0:local:5000" they stand at 3 and 9, so the
// ID has 3 bytes, the type 9 - 3 - 1 = 5, and the budget is "5000". The configuration is changed
// only after all parts have passed.
int parse_path(Command* c, const char* v) {
  qm_foreground_v2_config& cfg = c->config;
  if (cfg.path_count == 4) return usage(c, "--path given more than 4 times");
  // Looks one byte past the longest accepted value, so a result of 128 means too long, however
  // long the argument really is.
  const size_t len = strnlen(v, 128);
  if (len < 1 || len > 127) return usage(c, "--path value is empty or too long");
  const char* c1 = static_cast<const char*>(memchr(v, ':', len));
  // The second search covers only what follows the first colon: in the 14-byte example above that
  // is 14 - 4 = 10 bytes.
  const char* c2 = c1 ? static_cast<const char*>(memchr(c1 + 1, ':', len - size_t(c1 + 1 - v))) : nullptr;
  if (!c2) return usage(c, "--path needs ID:local|cellular-allowed:BUDGET");
  const size_t id_len = size_t(c1 - v);
  if (!path_id_ok(v, id_len)) {
    char shown[800];
    escaped(v, id_len, shown, sizeof shown);
    return usage(c, "--path %s: interface id must be 1..31 letters/digits/._- (no ':')", shown);
  }
  // Fits because path_id_ok has limited the ID to 31 bytes.
  char id[32];
  memcpy(id, v, id_len);
  id[id_len] = 0;
  for (uint64_t k = 0; k < cfg.path_count; ++k)
    if (eq(cfg.paths[k].interface, id)) return usage(c, "--path %s given twice", id);
  uint64_t budget = 0;
  if (!decimal(c2 + 1, UINT64_MAX, &budget))
    return usage(c, "--path %s: budget must be a positive integer", id);
  const size_t type_len = size_t(c2 - c1 - 1);
  uint8_t cellular;
  // The length is compared as well as the bytes, since the type is not terminated; this keeps
  // "locals" from matching "local".
  if (type_len == 5 && memcmp(c1 + 1, "local", 5) == 0) cellular = 0;
  else if (type_len == 16 && memcmp(c1 + 1, "cellular-allowed", 16) == 0) cellular = 1;
  else return usage(c, "--path %s: type must be \"local\" or \"cellular-allowed\"", id);
  qm_foreground_v2_path& p = cfg.paths[cfg.path_count++];
  memcpy(p.interface, id, id_len + 1);
  p.body_budget_bytes = budget;
  // One word on the command line sets both fields, so a cellular path is always entered together
  // with its permission.
  p.cellular = cellular;
  p.cellular_allowed = cellular;
  return 0;
}

// Indexes kOptNames and seen, so both lists keep the same order. Only options with one value that
// may be given once belong here; the others are handled earlier in the parser's loop.
enum Opt { kDestination, kCaFile, kMaxObjectBytes, kBodyBudget, kTimeout, kMaxActive, kIpFamily,
           kFormat, kOptCount };
constexpr const char* kOptNames[kOptCount] = {"--destination", "--ca-file", "--max-object-bytes",
                                              "--body-budget-bytes", "--timeout",
                                              "--max-active-ranges", "--ip-family", "--format"};

}  // namespace

// Expects a zeroed command with automatic already set, as report() prepares it. Returns 0, or 2
// with the reason in c->detail.
int qm_cli_v2_parse(qm_cli_v2_command* c, int argc, char** argv) {
  const char* word = c->automatic ? "run-auto" : "run-v2";
  qm_foreground_v2_config& cfg = c->config;
  cfg.schema_version = 2;
  // Default session time in milliseconds: an hour in the automatic mode, ten seconds in the plain
  // one.
  cfg.timeout_ms = c->automatic ? 3600000 : 10000;
  cfg.max_range_count = 65536;
  int words = 0;
  bool input = false, folder = false, seen[kOptCount] = {};
  uint64_t active = 2;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (eq(a, "download") || eq(a, word)) {
      ++words;
      continue;
    }
    if (eq(a, "--url-stdin") || (c->automatic && eq(a, "--batch-stdin"))) {
      // Both input options share one flag, so giving one of each is refused just like giving one
      // twice.
      if (input) return usage(c, "--url-stdin/--batch-stdin given more than once");
      input = true;
      c->batch = eq(a, "--batch-stdin");
      continue;
    }
    if (c->automatic && eq(a, "--destination-dir")) {
      if (i + 1 >= argc) return usage(c, "--destination-dir needs a value");
      if (folder) return usage(c, "--destination-dir given more than once");
      folder = true;
      if (!qm::cli::copy(c->folder, sizeof c->folder, argv[++i]))
        return usage(c, "--destination-dir value is empty or too long");
      continue;
    }
    // At this point the argument may not be an option at all, so echo() repeats it only if it has
    // the form of one.
    if (i + 1 >= argc) return usage(c, "%s needs a value", echo(a));
    const char* v = argv[++i];
    // Handled before the seen check because it may be repeated; parse_path does its own counting
    // and refuses a repeated ID.
    if (eq(a, "--path")) {
      if (const int rc = parse_path(c, v)) return rc;
      continue;
    }
    int o = 0;
    while (o < kOptCount && !eq(a, kOptNames[o])) ++o;
    if (o == kOptCount) {
      if (echoable(a)) return usage(c, "unknown option %s", a);
      return usage(c, "unexpected argument (not echoed)");
    }
    if (seen[o]) return usage(c, "%s given more than once", a);
    seen[o] = true;
    uint64_t n = 0;
    switch (o) {
      case kDestination:
        if (!qm::cli::copy(c->request.destination, sizeof c->request.destination, v))
          return usage(c, "--destination value is empty or too long");
        break;
      case kCaFile:
        if (!qm::cli::copy(c->request.ca_file, sizeof c->request.ca_file, v))
          return usage(c, "--ca-file value is empty or too long");
        break;
      case kMaxObjectBytes:
        if (!decimal(v, kMaxObject, &n)) return usage(c, "--max-object-bytes is not 1..68719476736");
        cfg.max_object_bytes = n;
        break;
      case kBodyBudget:
        if (!decimal(v, UINT64_MAX, &n))
          return usage(c, "--body-budget-bytes is not a positive integer");
        cfg.body_budget_bytes = n;
        break;
      case kTimeout:
        if (!decimal(v, 3600000, &n)) return usage(c, "--timeout is not 1..3600000");
        cfg.timeout_ms = uint32_t(n);
        break;
      case kMaxActive:
        // The automatic mode sets this number itself from the count of paths.
        if (c->automatic) return usage(c, "--max-active-ranges is for download run-v2 only");
        if (!decimal(v, 4, &active)) return usage(c, "--max-active-ranges is not 1..4");
        break;
      case kIpFamily:
        if (eq(v, "auto")) cfg.ip_family = 0;
        else if (eq(v, "4")) cfg.ip_family = 4;
        else if (eq(v, "6")) cfg.ip_family = 6;
        else return usage(c, "--ip-family must be auto, 4 or 6");
        break;
      case kFormat:
        if (eq(v, "json")) c->json = true;
        else if (!eq(v, "text")) return usage(c, "--format must be text or json");
        break;
    }
  }
  // What is missing can be judged only after the loop, because options may come in any order.
  if (words != 2) return usage(c, "expected exactly \"download %s\"", word);
  if (!input)
    return usage(c, "missing %s", c->automatic ? "--url-stdin or --batch-stdin" : "--url-stdin");
  // Each kind of input has its own kind of target: a batch needs a folder, a single URL needs a
  // destination, and the wrong one is refused even beside the right one.
  if (c->batch) {
    if (seen[kDestination])
      return usage(c, "--destination is for --url-stdin; --batch-stdin needs --destination-dir");
    if (!folder) return usage(c, "missing --destination-dir (required with --batch-stdin)");
  } else {
    if (!seen[kDestination]) return usage(c, "missing --destination");
    if (folder) return usage(c, "--destination-dir is for --batch-stdin; --url-stdin needs --destination");
  }
  if (cfg.path_count == 0) return usage(c, "missing --path (repeat up to 4 times)");
  if (!seen[kMaxObjectBytes]) return usage(c, "missing --max-object-bytes");
  if (!seen[kBodyBudget]) return usage(c, "missing --body-budget-bytes");
  // The automatic mode gets one range per path. Otherwise the number asked for is cut to the path
  // count: the default 2 with one path gives 1, and 4 with three paths gives 3.
  cfg.max_active_ranges =
      uint32_t(c->automatic ? cfg.path_count : (active < cfg.path_count ? active : cfg.path_count));
  return 0;
}

namespace {

// Keeps the session's reason text for the code that now stands as the result.
void take_detail(Command* c) {
  // An absent reason clears the old text too, so a message from an earlier step cannot stand
  // beside a later code.
  const char* d = qm_result_detail_take();
  if (d) snprintf(c->detail, sizeof c->detail, "%s", d);
  else c->detail[0] = 0;
}

int time_left(void* session, uint64_t* left) {
  return qm_foreground_v2_check_time(static_cast<qm_foreground_v2_session*>(session), left);
}

// A symbolic link that kept the download out, in front of what the session said.
void link_detail(Command* c, int rc, const char* why) {
  // Call it after take_detail, which would overwrite the text. Other results keep the session's
  // reason alone, because a link does not explain them.
  if (!why || (rc != QM_CONFLICT && rc != QM_IO)) return;
  // Joined in a separate string because c->detail is both a source and the target, and snprintf
  // must not read from the buffer it writes.
  std::string text = why;
  if (c->detail[0]) text.append("; ").append(c->detail);
  snprintf(c->detail, sizeof c->detail, "%s", text.c_str());
}

int protected_stdin(Command* c, bool* regular) {
  const char* detail = nullptr;
  const int rc = qm_cli_stdin_check(regular, &detail);
  if (rc) snprintf(c->detail, sizeof c->detail, "%s", detail ? detail : "");
  return rc;
}

// The steps of qm_cli_read_url for a version-2 session, with the reason for a refused stdin kept
// in c->detail.
int read_url(Command* c, qm_foreground_v2_session* session, char* url) {
  bool regular = false;
  if (const int rc = protected_stdin(c, &regular)) return rc;
  char buf[kUrlInputCap];
  size_t n = 0;
  int rc = qm_cli_stdin_read(buf, sizeof buf, &n, regular, &interrupted, wake_fd, time_left, session);
  if (interrupted) rc = 130;
  if (rc == 0) rc = qm_cli_url_line(buf, n, url);
  explicit_bzero(buf, sizeof buf);
  return rc;
}

// The destination (or folder) resolved by the path rules; a refusal ends the command.
int prepare(Command* c, char* path, size_t cap, bool folder, std::string* why) {
  qm_cli_destination d =
      qm_cli_destination_prepare(path, cap, folder, folder ? "--destination-dir" : "--destination");
  if (d.refused) snprintf(c->detail, sizeof c->detail, "%s", d.why.c_str());
  *why = d.why;
  // 0 does not mean that why is empty: it can still name a link, which the caller keeps for
  // link_detail.
  return d.refused;
}

// The folder and standard input are checked before anything is read. After the read there is one
// way out, so that the buffers are wiped and freed on errors too.
int run_batch(Command* c, qm_foreground_v2_session* session) {
  std::string unreached;
  if (const int rc = prepare(c, c->folder, sizeof c->folder, true, &unreached)) return rc;
  bool regular = false;
  if (const int rc = protected_stdin(c, &regular)) return rc;
  size_t n = 0;
  int rc = qm_cli_stdin_read(batch_buf, sizeof batch_buf, &n, regular, &interrupted, wake_fd,
                             time_left, session);
  if (interrupted) rc = 130;
  // Zeroed memory matters here: a snapshot that is never filled keeps version 0 and is skipped
  // when printing.
  auto* items = static_cast<qm_foreground_request*>(calloc(kMaxItems, sizeof(qm_foreground_request)));
  auto* snaps = static_cast<qm_auto_snapshot*>(calloc(kMaxItems, sizeof(qm_auto_snapshot)));
  // An earlier error is kept; 6 is reported only when the read itself went well.
  if (rc == 0 && (!items || !snaps)) rc = 6;
  size_t count = 0;
  if (rc == 0)
    rc = qm_cli_batch_parse(batch_buf, n, c->request, c->folder, items, kMaxItems, &count,
                            c->detail, sizeof c->detail);
  // The buffer is static, so the URLs would otherwise stay in it until the process ends.
  explicit_bzero(batch_buf, sizeof batch_buf);
  explicit_bzero(c->request.url, sizeof c->request.url);
  if (rc == 0) {
    // The first item that a link keeps out, named by its NAME (looked at before the run, as
    // the single download does).
    char link[sizeof c->detail] = "";
    // Steps over the folder and the separator to reach the NAME: with the folder "/data" this is
    // 6, and "/data/a.bin" is shown as "a.bin".
    const size_t folder_len = strlen(c->folder) + 1;
    // A link in the way of the folder itself goes first; the loop below then finds link filled and
    // looks at no item.
    if (!unreached.empty()) snprintf(link, sizeof link, "%s", unreached.c_str());
    for (size_t k = 0; k < count && !link[0]; ++k)
      if (const char* why = qm_cli_destination_link(items[k].destination))
        snprintf(link, sizeof link, "%s: %s", items[k].destination + folder_len, why);
    for (size_t k = 0; k < count; ++k) {
      // Size and version are filled in before the call, for the items in use only.
      snaps[k].struct_size = sizeof(qm_auto_snapshot);
      snaps[k].schema_version = 1;
    }
    rc = qm_foreground_v2_run_auto_batch(session, items, count, &interrupted, snaps);
    take_detail(c);
    link_detail(c, rc, link[0] ? link : nullptr);
    // Printed whatever rc is, so the items that did finish are reported even when the batch as a
    // whole failed.
    for (size_t k = 0; k < count; ++k)
      if (snaps[k].snapshot.schema_version != 0) qm_cli_print_auto_snapshot(stdout, snaps[k], c->json);
  }
  // The whole array is wiped, not just count entries, because a list refused halfway may have left
  // URLs in it.
  if (items) explicit_bzero(items, kMaxItems * sizeof(qm_foreground_request));
  free(items);
  free(snaps);
  return rc;
}

int run(Command* c, qm_foreground_v2_session* session) {
  if (c->batch) return run_batch(c, session);
  std::string why;
  if (const int rc =
          prepare(c, c->request.destination, sizeof c->request.destination, false, &why))
    return rc;
  // Points into why, which must therefore stay unchanged until link_detail has used it.
  const char* link = why.empty() ? nullptr : why.c_str();
  int rc = read_url(c, session, c->request.url);
  qm_foreground_v2_snapshot snap;
  // Version 0 marks a snapshot that was not filled; the test further down then returns without a
  // report, as it does after a failed read.
  memset(&snap, 0, sizeof snap);
  if (rc == 0) {
    rc = qm_foreground_v2_run(session, &c->request, &interrupted, nullptr, nullptr, &snap);
    take_detail(c);
    link_detail(c, rc, link);
  }
  explicit_bzero(c->request.url, sizeof c->request.url);
  if (snap.schema_version == 0) return rc;
  if (!c->automatic) {
    qm_cli_print_snapshot(stdout, snap, c->json);
    return rc;
  }
  qm_auto_snapshot a;
  memset(&a, 0, sizeof a);
  a.struct_size = sizeof a;
  a.schema_version = 1;
  // Asks the session itself, so it has to happen before report() closes it. If it fails, its code
  // replaces the run's result and nothing is printed.
  const int got = qm_foreground_v2_auto_snapshot(session, &a);
  if (got != 0) {
    take_detail(c);
    return got;
  }
  qm_cli_print_auto_snapshot(stdout, a, c->json);
  return rc;
}

// Owns the command block and the session, and leads every result after the allocation through the
// same flush, error line and wipe. Returns the exit code.
int report(int argc, char** argv, bool automatic) {
  auto* c = static_cast<Command*>(calloc(1, sizeof(Command)));
  if (!c) return 6;
  c->automatic = automatic;
  c->name = automatic ? "download.run-auto" : "download.run-v2";
  qm_result_detail_take();  // nothing from before this command
  int rc = qm_cli_v2_parse(c, argc, argv);
  if (rc == 0) {
    qm_foreground_v2_session* session = nullptr;
    rc = automatic ? qm_foreground_v2_open_auto(&c->config, nullptr, &session)
                   : qm_foreground_v2_open(&c->config, &session);
    if (rc != 0) {
      take_detail(c);
    } else {
      // Cleared before the handlers are armed; clearing it afterwards could lose a signal that had
      // just arrived.
      interrupted = 0;
      qm_cli_signals sig;
      if (!qm_cli_signals_arm(&sig, interrupt, &wake_write)) {
        rc = 6;
        c->detail[0] = 0;
      } else {
        wake_fd = sig.read_fd;
        // A write to a closed pipe or connection now returns an error instead of ending the
        // process before the session is closed and the request wiped.
        signal(SIGPIPE, SIG_IGN);
        rc = run(c, session);
      }
      OPENSSL_cleanse(&c->request, sizeof c->request);
      qm_result_detail_take();
      // As in the version-1 command, a failed close outranks the run's result. The detail belonged
      // to the old code and is dropped with it.
      if (const int closed = qm_foreground_v2_close(&session)) {
        rc = closed;
        c->detail[0] = 0;
      }
      // The handlers stay armed until the session is closed. wake_fd goes back to -1 first, so it
      // does not keep naming a descriptor that is being given up.
      if (wake_fd >= 0) {
        wake_fd = -1;
        qm_cli_signals_disarm(&sig, &wake_write);
      }
    }
  }
  // Output is buffered, so a full disk may show only at the flush. A report that could not be
  // written turns even a successful download into 6.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    rc = 6;
    c->detail[0] = 0;
  }
  if (rc != 0) {
    if (c->detail[0])
      fprintf(stderr, "quaymarten: %s: %s: %s\n", c->name, qm_cli_reason(rc), c->detail);
    else
      fprintf(stderr, "quaymarten: %s: %s\n", c->name, qm_cli_reason(rc));
    fflush(stderr);
  }
  // Comes after the error line, which still reads c->name and c->detail.
  explicit_bzero(c, sizeof *c);
  free(c);
  return rc;
}

}  // namespace

int qm_cli_download_v2(int argc, char** argv) { return report(argc, argv, false); }
int qm_cli_download_auto(int argc, char** argv) { return report(argc, argv, true); }
