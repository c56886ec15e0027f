// `quaymarten update check` and `update install`: ask the release feed whether a newer
// version is published, and verify and install it.
#include "cli/update_cmd.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cli/frontend.h"
#include "platform/paths.h"
#include "update/update.h"

namespace {

constexpr const char* kRunning = QM_UPDATE_RUNNING_VERSION;
constexpr size_t kMaxFeed = 512;
constexpr size_t kPathSize = 4096;
constexpr size_t kMessageSize = 16384;
constexpr size_t kMaxAnswer = 31;

enum class Sub { none, check, install };

struct Args {
  Sub sub = Sub::none;
  const char* feed = nullptr;
  bool json = false;
  bool yes = false;
};

bool eq(const char* a, const char* b) { return strcmp(a, b) == 0; }

int usage(bool json) {
  if (json)
    fputs("{\"schema_version\":1,\"error\":\"usage\",\"exit_code\":2}\n", stderr);
  else
    fputs(
        "quaymarten: usage (update check|install [--yes] [--feed https://...] [--format "
        "text|json])\n",
        stderr);
  return QM_INVALID;
}

bool feed_ok(const char* url) {
  const size_t n = strnlen(url, kMaxFeed + 1);
  if (n > kMaxFeed || strncmp(url, "https://", 8) != 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Reads the words and options; false on a usage error (a.json tells the form of the line).
bool parse(int argc, char** argv, Args& a) {
  bool update = false, format = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (eq(arg, "--feed") || eq(arg, "--format")) {
      if (i + 1 >= argc) return false;
      const char* value = argv[++i];
      if (eq(arg, "--feed")) {
        if (a.feed || !feed_ok(value)) return false;
        a.feed = value;
      } else {
        if (format || (!eq(value, "json") && !eq(value, "text"))) return false;
        format = true;
        a.json = eq(value, "json");
      }
    } else if (eq(arg, "--yes")) {
      if (a.yes) return false;
      a.yes = true;
    } else if (!update && eq(arg, "update")) {
      update = true;
    } else if (update && a.sub == Sub::none && (eq(arg, "check") || eq(arg, "install"))) {
      a.sub = eq(arg, "check") ? Sub::check : Sub::install;
    } else {
      return false;
    }
  }
  return a.sub != Sub::none && !(a.yes && a.sub != Sub::install);
}

// The install prefix: the folder above "bin/" in the running executable's real path, never "/".
const char* bundle_path(char* out) {
  if (!qm_platform_exe_prefix(out, kPathSize) || strcmp(out, "/") == 0) return nullptr;
  return out;
}

// SIGINT, SIGTERM and SIGHUP during the install stop it: what the attempt made is removed.
volatile sig_atomic_t g_stopped = 0;

void on_stop(int) {
  g_stopped = 1;
  qm_update_stop();
}

// One answer line: only "y", "Y" or "yes" and a line feed confirm.
bool confirmed(const char* version) {
  fprintf(stderr, "Install Quaymarten %s (current %s)? [y/N] ", version, kRunning);
  fflush(stderr);
  char line[kMaxAnswer + 1];
  size_t n = 0;
  bool newline = false;
  while (n < kMaxAnswer) {
    char c;
    const ssize_t r = read(STDIN_FILENO, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (c == '\n') {
      newline = true;
      break;
    }
    line[n++] = c;
  }
  line[n] = '\0';
  return newline && (eq(line, "y") || eq(line, "Y") || eq(line, "yes"));
}

void json_string(const char* s) {
  putchar('"');
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p == '"' || *p == '\\')
      printf("\\%c", *p);
    else if (*p < 0x20)
      printf("\\u%04x", *p);
    else
      putchar(*p);
  }
  putchar('"');
}

struct Outcome {
  int check;         // qm_update_status
  const char* word;  // the report's status word
  int exit_code;
  const char* message;
};

void report(const Args& a, const char* feed, const qm_update_release& r, const Outcome& o) {
  const bool has_release = o.check == QM_UPDATE_CURRENT || o.check == QM_UPDATE_AVAILABLE;
  const char* command = a.sub == Sub::check ? "check" : "install";
  if (a.json) {
    printf("{\"schema_version\":1,\"command\":\"update.%s\",\"current\":\"%s\",\"feed\":", command,
           kRunning);
    json_string(feed);
    printf(",\"status\":\"%s\",\"latest\":", o.word);
    if (has_release)
      printf(
          "{\"version\":\"%s\",\"url\":\"%s\",\"sha256\":\"%s\",\"minimum_macos\":\"%s\","
          "\"requires\":\"%s\",\"size\":%llu}",
          r.version, r.url, r.sha256, r.minimum_os, r.requires_,
          static_cast<unsigned long long>(r.size));
    else
      fputs("null", stdout);
    if (a.sub == Sub::install) {
      printf(",\"exit_code\":%d,\"message\":", o.exit_code);
      json_string(o.message);
    }
    fputs("}\n", stdout);
    return;
  }
  printf("current %s\nfeed %s\nstatus %s\n", kRunning, feed, o.word);
  if (has_release) {
    printf("latest %s\nurl %s\nsha256 %s\n", r.version, r.url, r.sha256);
    if (r.minimum_os[0]) printf("minimum_macos %s\n", r.minimum_os);
    if (r.requires_[0]) printf("requires %s\n", r.requires_);
  }
  if (o.message[0]) printf("%s\n", o.message);
}

int check_exit(int status) {
  switch (status) {
    case QM_UPDATE_CURRENT:
    case QM_UPDATE_AVAILABLE:
    case QM_UPDATE_NONE_PUBLISHED:
      return QM_OK;
    case QM_UPDATE_UNREACHABLE:
      return QM_UNAVAILABLE;
    default:
      return QM_INTEGRITY;
  }
}

int install_exit(int status) {
  switch (status) {
    case QM_UPDATE_INSTALLER_STARTED:
      return QM_OK;
    case QM_UPDATE_INSTALL_INVALID:
      return QM_INTEGRITY;
    case QM_UPDATE_INSTALL_IO_ERROR:
      return QM_IO;
    default:
      return QM_UNAVAILABLE;
  }
}

// A notice of the update, each line said once: the install sweeps again what the command swept
// at its start, and what it left is named by both.
void notice_once(const char* text, void* program) {
  static std::set<std::string> told;
  if (!text) return;
  std::string fresh;
  for (const char* at = text; *at;) {
    const char* end = strchr(at, '\n');
    const std::string line(at, end ? static_cast<size_t>(end - at) : strlen(at));
    if (!line.empty() && told.insert(line).second) fresh += line + "\n";
    at = end ? end + 1 : at + line.size();
  }
  qm_update_print_notice(fresh.c_str(), program);
}

// What an interrupted update left is put right before the feed is asked, whatever it says (an
// update killed past its exchange leaves the unchecked version in place, which may well be
// the newest). When that rolled the installation back, this program is the rejected version:
// the command goes on as the version installed now.
void sweep_first(const char* installed, int argc, char** argv) {
  char state[kPathSize];
  const char* base = qm_platform_state_dir(state, sizeof state) ? state : nullptr;
  static char notes[kMessageSize];
  const bool rolled_back = qm_update_sweep_rolled_back(installed, base, notes, sizeof notes);
  notice_once(notes, const_cast<char*>("quaymarten"));
  if (!rolled_back || !installed) return;
  std::string program = std::string(installed) + "/bin/quaymarten";
  std::vector<char*> args = {program.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  fflush(stdout);
  fflush(stderr);
  execv(program.c_str(), args.data());
  fprintf(stderr, "quaymarten: %s cannot be started (%s): this program goes on\n",
          program.c_str(), strerror(errno));
}

// The install after a successful check.
void install(const Args& a, const qm_update_release& r, const char* installed, Outcome& o,
             char* message) {
  if (o.check == QM_UPDATE_NONE_PUBLISHED) return;
  o.exit_code = QM_INTEGRITY;
  o.word = "invalid";
  if (o.check == QM_UPDATE_CURRENT) {
    o.message = "Installation requires a newer version.";
    return;
  }
  if (!qm_update_verify_signature(&r, "linux")) {
    o.message = "The update signature or artifact metadata is invalid.";
    return;
  }
  if (!a.yes && !confirmed(r.version)) {
    o.word = "cancelled";
    o.exit_code = QM_INTERRUPTED;
    return;
  }
  char state[kPathSize];
  std::string why;
  if (!qm_platform_state_dir_made(state, kPathSize, &why)) {
    o.word = qm_update_install_status_name(QM_UPDATE_INSTALL_IO_ERROR);
    o.exit_code = QM_IO;
    snprintf(message, kMessageSize, "The state folder cannot be used (%s).", why.c_str());
    o.message = message;
    return;
  }
  // No window is asked anything: each one sees its installation change and restarts itself.
  qm_update_install_options options{};
  options.notice = notice_once;
  options.notice_ctx = const_cast<char*>("quaymarten");
  const int stops[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction stop {}, saved[3];
  stop.sa_handler = on_stop;
  sigemptyset(&stop.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(stops[i], &stop, &saved[i]);
  const int st = qm_update_install_with(&r, kRunning, state, installed, nullptr, nullptr, &options,
                                        message, kMessageSize);
  for (int i = 0; i < 3; ++i) sigaction(stops[i], &saved[i], nullptr);
  o.word = qm_update_install_status_name(st);
  o.exit_code = install_exit(st);
  // The message may quote a program's output or a folder's name: nothing in it acts on a
  // terminal.
  qm_update_printable(message);
  o.message = message;
  if (g_stopped && st != QM_UPDATE_INSTALLER_STARTED) {
    o.word = "cancelled";
    o.exit_code = QM_INTERRUPTED;
  }
}

}  // namespace

int qm_cli_update(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a)) return usage(a.json);
  const char* feed = a.feed ? a.feed : qm_update_default_feed();
  // Where this program is installed, found before the sweep: a roll-back moves the rejected
  // version's files away.
  char prefix[kPathSize];
  const char* installed = bundle_path(prefix);
  sweep_first(installed, argc, argv);
  static char message[kMessageSize];
  memset(message, 0, sizeof message);
  qm_update_release release;
  Outcome o{};
  o.check = qm_update_check(feed, kRunning, &release);
  o.word = qm_update_status_name(o.check);
  o.exit_code = check_exit(o.check);
  o.message = "";
  if (a.sub == Sub::install && o.exit_code == QM_OK) install(a, release, installed, o, message);
  report(a, feed, release, o);
  if (fflush(stdout) != 0 || ferror(stdout)) return QM_IO;
  return o.exit_code;
}

int qm_cli_update_step(int argc, char** argv) {
  return qm_update_script_step(argc, argv);
}
