// `quaymarten upload credentials set|delete --profile NAME`: the S3 keys of a keyring profile.
// The keys are read from standard input only, with the terminal's echo off while they are
// typed; the saved attributes come back on every way out, a fatal signal included.
#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "cli/frontend.h"
#include "cli/upload_internal.h"
#include "s3/s3.h"

namespace qm::cli::upload {
namespace {

constexpr size_t kMaxLine = 2199;
constexpr size_t kMaxKeyLen = 127;
constexpr size_t kMaxTokenLen = 2047;

// Signals that end the process while it waits for the keys; their handlers give the terminal
// its echo back, then let the signal end the process as it would have.
constexpr int kFatal[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct termios g_saved;
volatile sig_atomic_t g_echo_off = 0;

void on_fatal(int sig) {
  const int saved_errno = errno;
  if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  g_echo_off = 0;
  signal(sig, SIG_DFL);
  // Blocked while this handler runs: delivered, with the default action, when it returns.
  raise(sig);
  errno = saved_errno;
}

// Echo off for the life of the guard when standard input is a terminal.
class EchoGuard {
 public:
  EchoGuard() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_fatal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kFatal); ++i) {
      sigaction(kFatal[i], nullptr, &old_[i]);
      // A signal the caller ignores stays ignored: it cannot end the process.
      installed_[i] = old_[i].sa_handler != SIG_IGN && sigaction(kFatal[i], &sa, nullptr) == 0;
    }
    struct termios quiet = g_saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    g_echo_off = 1;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
      g_echo_off = 0;
      restore_handlers();
      return;
    }
    active_ = true;
  }
  ~EchoGuard() {
    if (!active_) return;
    // Input typed ahead of the prompt's end is dropped rather than left for the shell.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    g_echo_off = 0;
    restore_handlers();
  }
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;
  bool active() const { return active_; }

 private:
  void restore_handlers() {
    for (size_t i = 0; i < std::size(kFatal); ++i)
      if (installed_[i]) sigaction(kFatal[i], &old_[i], nullptr);
  }
  struct sigaction old_[std::size(kFatal)] {};
  bool installed_[std::size(kFatal)] = {};
  bool active_ = false;
};

// One line of standard input into buf (kMaxLine + 1 bytes): its length up to the first CR or
// LF, or -1 when it is too long. *ended is set once the input has ended.
long read_line(char* buf, bool* ended) {
  size_t n = 0;
  for (;;) {
    char c;
    const ssize_t r = read(STDIN_FILENO, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *ended = true;
      break;
    }
    if (c == '\n') break;
    if (n == kMaxLine) return -1;
    buf[n++] = c;
  }
  const char* cr = static_cast<const char*>(memchr(buf, '\r', n));
  return cr ? cr - buf : long(n);
}

bool take(char* dst, const char* src, long len, size_t max) {
  if (len < 1 || size_t(len) > max) return false;
  memcpy(dst, src, size_t(len));
  dst[len] = '\0';
  return true;
}

// Reads the access key, the secret key and an optional session token; false when they are
// missing or break a length rule.
bool read_keys(qm_s3_creds* creds) {
  EchoGuard guard;
  if (guard.active())
    fputs("access key, secret key, optional session token (one per line, not shown):\n", stderr);
  char line[kMaxLine + 1];
  bool ended = false, ok = false;
  long n = read_line(line, &ended);
  if (take(creds->access_key, line, n, kMaxKeyLen) && !ended) {
    n = read_line(line, &ended);
    if (take(creds->secret_key, line, n, kMaxKeyLen)) {
      ok = true;
      if (!ended) {
        n = read_line(line, &ended);
        if (n != 0) ok = take(creds->session_token, line, n, kMaxTokenLen);
      }
    }
  }
  qm_wipe(line, sizeof line);
  return ok;
}

}  // namespace

int credentials(int argc, char** args, Format fmt) {
  const bool json = fmt != Format::text;
  const char* action = nullptr;
  const char* profile = nullptr;
  if (argc < 1) return usage(json);
  for (int i = 0; i < argc; ++i) {
    const char* a = args[i];
    if (strcmp(a, "set") == 0 || strcmp(a, "delete") == 0) {
      if (action) return usage(json);
      action = a;
    } else if (strcmp(a, "--profile") == 0 || strcmp(a, "--format") == 0) {
      if (i + 1 >= argc) return usage(json);
      if (a[2] == 'p') {
        if (profile) return usage(json);
        profile = args[i + 1];
      }
      ++i;
    } else {
      return usage(json);
    }
  }
  if (!action || !profile || !qm_s3_profile_valid(profile)) return usage(json);
  if (!qm_s3_store_available())
    return fail(json, "unavailable", QM_UNAVAILABLE,
                "no credential store on this platform; use --credentials-file");

  const bool set = action[0] == 's';
  int st;
  if (set) {
    qm_s3_creds creds;
    memset(&creds, 0, sizeof creds);
    if (!read_keys(&creds)) {
      qm_s3_creds_wipe(&creds);
      return fail(json, "usage", QM_INVALID,
                  "stdin needs the access key and the secret key, one per line");
    }
    st = qm_s3_store_set(QM_S3_DEFAULT_SERVICE, profile, &creds);
    qm_s3_creds_wipe(&creds);
  } else {
    st = qm_s3_store_delete(QM_S3_DEFAULT_SERVICE, profile);
  }
  switch (st) {
    case QM_S3_STORE_OK: break;
    case QM_S3_STORE_DENIED:
      return fail(json, "permission", QM_DENIED, kKeyringRefused);
    case QM_S3_STORE_NOT_FOUND:
      return fail(json, "not_found", QM_CONFLICT, "no credentials stored for this profile");
    default: return fail(json, "io", QM_IO, qm_s3_store_status_name(st));
  }
  if (json) {
    printf("{\"schema_version\":1,\"command\":\"upload.credentials.%s\",\"profile\":", action);
    jstr(stdout, profile);
    fputs(",\"status\":\"ok\"}\n", stdout);
  } else {
    printf("upload.credentials.%s profile=%s status=ok\n", action, profile);
  }
  if (fflush(stdout) != 0 || ferror(stdout)) return QM_IO;
  return QM_OK;
}

}  // namespace qm::cli::upload
