/*
 * Turns the command line into a mode, runs the two modes that need no window, and looks after the
 * controller process of the windowed one. Both window-less modes go through observe_pair, which
 * takes two observations about 250 ms apart and has qm_account fill a snapshot from them; they
 * print the same report, and the render mode also writes a PNG. For the controller,
 * qm_controller_watch_tick decides when to reap and start again, working only through the
 * callbacks it is handed. The start report passes through one file-scope descriptor, which has to
 * be taken before a word can be sent.
 */
#include "app/lifecycle.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "app/shell_files.h"
#include "platform/path_rules.h"
#include "ui/core/ui_state.h"
#include "update/update.h"
#include "ui/monitor/monitor.h"

extern char** environ;

const char* const qm_gui_usage_text =
    "Usage: quaymarten-gui [--snapshot | --render PATH.png [monitor|download] | --smoke SECONDS]\n";
// States the limits that qm_gui_parse_args checks, so the two have to change together.
const char* const qm_gui_smoke_text = "smoke duration must be 0.2..60 seconds\n";

// The mode starts as usage, so an unknown option or a wrong number of arguments falls through to
// the end and returns that. argc counts the program name: "--smoke 5" is argc 3.
qm_gui_args qm_gui_parse_args(int argc, const char* const* argv) {
  qm_gui_args a;
  if (argc <= 1) {
    a.mode = qm_gui_mode::window;
    return a;
  }
  std::string first = argv[1];
  if (first == "--smoke" && argc == 3) {
    const char* text = argv[2];
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // A plain decimal number: no hex, no "inf"/"nan", nothing after it.
    bool plain = *text && end && *end == 0 && !strpbrk(text, "xXiInN");
    // Both ends are accepted. "1e999" overflows to infinity and is refused here, "5s" fails
    // earlier because end stops at the "s", and "1e1" passes as 10.
    if (!plain || !isfinite(v) || v < 0.2 || v > 60) {
      a.mode = qm_gui_mode::bad_smoke;
      return a;
    }
    a.mode = qm_gui_mode::smoke;
    a.smoke_seconds = v;
    return a;
  }
  if (first == "--snapshot" && argc == 2) {
    a.mode = qm_gui_mode::snapshot;
    return a;
  }
  if (first == "--render" && (argc == 3 || argc == 4)) {
    a.mode = qm_gui_mode::render;
    a.png_path = argv[2];
    // Not checked here; qm_gui_render_main refuses an unknown state with status 2.
    if (argc == 4) a.render_state = argv[3];
    return a;
  }
  return a;
}

namespace {

// Length of a valid UTF-8 sequence at s (at most n bytes), or 0.
size_t utf8_len(const unsigned char* s, size_t n) {
  unsigned char c = s[0];
  size_t len;
  uint32_t cp;
  // C0 and C1 are left out because they could only begin an overlong form, so two-byte sequences
  // need no range check further down.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Refuses overlong forms (E0 80 80), UTF-16 surrogates, and values past the last code point (F4
  // 90 80 80 would be 0x110000).
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

const char* yn(bool v) { return v ? "yes" : "no"; }

bool sleep_250ms() {
  timespec ts{0, 250000000L};
  // nanosleep writes the time still left back into ts, so after a signal the loop sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Both observations share one registry, and qm_account compares them. The working data is static,
// so two threads must not be in here at once. False means that a step failed and the snapshot is
// not to be used.
bool observe_pair(qm_observation* second, qm_snapshot* snapshot) {
  static qm_observation_registry registry;
  static qm_observation first;
  // Static storage starts zeroed only once; this gives a later call an empty registry too.
  memset(&registry, 0, sizeof registry);
  if (!qm_observe(&registry, &first)) return false;
  if (!sleep_250ms()) return false;
  if (!qm_observe(&registry, second)) return false;
  return qm_account(&first, second, snapshot);
}

}  // namespace

void qm_gui_report_text(FILE* out, const char* text, size_t max_len) {
  const auto* s = reinterpret_cast<const unsigned char*>(text ? text : "");
  // Bounded by max_len, so a name that fills its array without a terminating NUL is not read past
  // its end.
  size_t n = strnlen(text ? text : "", max_len);
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c > 0x20 && c < 0x7F && c != '=' && c != '\\') {
      fputc(c, out);
      ++i;
      continue;
    }
    // Only the bytes left in the field are offered, so a character cut off by the field's end
    // counts as invalid and is escaped.
    size_t len = c >= 0x80 ? utf8_len(s + i, n - i) : 0;
    if (len) {
      fwrite(s + i, 1, len, out);
      i += len;
      continue;
    }
    // "a b" becomes a\x20b. Moving on by a single byte lets a valid character right after a bad
    // one still be recognised.
    fprintf(out, "\\x%02X", c);
    ++i;
  }
}

void qm_gui_print_report(FILE* out, const qm_observation* o, const qm_snapshot* s) {
  fputs("scope=OS_interface_bytes_including_observed_overhead approximate_rates=yes "
        "counter_quantum_bytes=1024 nonplatform_counter_bits=32 useful_application_goodput=unknown "
        "internet_validation=unknown routing=enforcement_pending\n",
        out);
  fprintf(out, "interval_ns=%llu truncated=%s incomplete=%s usb_phone_present=%s tether_ready=unknown\n",
          static_cast<unsigned long long>(s->end_ns - s->start_ns), yn(o->truncated),
          yn(s->incomplete), yn(o->usb_phone_present));
  for (uint64_t i = 0; i < o->count && i < 32; ++i) {
    const qm_observation_path& p = o->paths[i];
    // Path i is paired with lane i, so both lists must be in the same order. A path without a lane
    // prints rate_valid=no and zero rates.
    const qm_snapshot_lane* lane = i < s->count ? &s->lanes[i] : nullptr;
    fputs("interface=", out);
    qm_gui_report_text(out, p.name, sizeof p.name);
    fputs(" label=", out);
    qm_gui_report_text(out, p.label, sizeof p.label);
    fprintf(out,
            " index=%u generation=%llu physical=%s admin_up=%s running_flag=%s ip4=%s ip6=%s "
            "internet=unknown rx_bytes=%llu tx_bytes=%llu rate_valid=%s RX_MB/s=%.6f TX_MB/s=%.6f\n",
            p.index, static_cast<unsigned long long>(p.generation), yn(p.physical), yn(p.up),
            yn(p.running), yn(p.ipv4), yn(p.ipv6), static_cast<unsigned long long>(p.rx),
            static_cast<unsigned long long>(p.tx), yn(lane && lane->valid),
            lane ? lane->rx_bps / 1e6 : 0.0, lane ? lane->tx_bps / 1e6 : 0.0);
  }
  // Rates are bytes per second in decimal units: 2500000 prints as 2.5 MB/s and 20 Mbit/s.
  fprintf(out,
          "physical_total_RX_MB/s=%.6f TX_MB/s=%.6f RX_Mbit/s=%.6f TX_Mbit/s=%.6f "
          "virtual_tunnels_excluded=yes\n",
          s->rx_bps / 1e6, s->tx_bps / 1e6, s->rx_bps * 8 / 1e6, s->tx_bps * 8 / 1e6);
}

int qm_gui_snapshot_main(FILE* out, FILE* err) {
  (void)err;
  static qm_observation second;
  static qm_snapshot snapshot;
  if (!observe_pair(&second, &snapshot)) return 1;
  qm_gui_print_report(out, &second, &snapshot);
  fflush(out);
  return 0;
}

// Returns 0 when the PNG is written, 2 for an unknown state, and 1 when observing, allocating or
// writing fails. The report goes out before the state is looked at, so it appears even with status
// 2.
int qm_gui_render_main(const char* path, const char* state, FILE* out, FILE* err) {
  static qm_observation second;
  static qm_snapshot snapshot;
  if (!observe_pair(&second, &snapshot)) return 1;
  qm_gui_print_report(out, &second, &snapshot);
  fflush(out);
  // Frame, UI state and logo are all released at the single exit below; free accepts null, so a
  // failed allocation needs no path of its own.
  auto* frame = static_cast<qm_frame*>(malloc(sizeof(qm_frame)));
  auto* ui = static_cast<qm_ui_state*>(malloc(sizeof(qm_ui_state)));
  uint32_t lw = 0, lh = 0;
  qm_logo* logo = qm_load_logo(&lw, &lh);
  int rc = 1;
  std::string st = state ? state : "";
  if (!frame || !ui) {
    rc = 1;
  } else if (!st.empty() && st != "monitor" && st != "download") {
    fputs("invalid UI render state\n", err);
    rc = 2;
  } else {
    qm_ui_init(ui);
    qm_speed_push(&ui->speed, &snapshot);
    if (st == "download") ui->tab = 1;
    qm_render_ui(frame, &second, &snapshot, ui, logo, lw, lh);
    std::string why;
    bool written = qm_write_png(path, frame, &why);
    // The hash covers the frame in memory, not the file, so it is printed even when the PNG could
    // not be written.
    uint64_t h = qm_frame_hash(frame, sizeof(qm_frame));
    fprintf(out, "frame_hash=%016llx png=%s\n", static_cast<unsigned long long>(h),
            written ? path : "FAILED");
    if (!written) fprintf(err, "quaymarten-gui: cannot write %s: %s\n", path, why.c_str());
    rc = written ? 0 : 1;
  }
  free(frame);
  free(ui);
  free(logo);
  return rc;
}

bool qm_download_dir_ready(const std::string& dir) {
  if (dir.empty()) return false;
  // Made as a file manager would make it, in the folder that the path rules lead to; a folder
  // that is there stays as it is.
  qm_path_pinned pin;
  if (!qm_path_pin(dir.c_str(), qm_path_end::may_be_made, &pin, nullptr)) return false;
  // Made relative to the pinned folder, so the path is not walked a second time. EEXIST is no
  // failure yet: the check below decides whether what is there is a folder.
  if (!pin.name.empty() && mkdirat(pin.dir.get(), pin.name.c_str(), 0755) != 0 && errno != EEXIST)
    return false;
  struct stat st {};
  // An empty name means the pinned folder itself. A symbolic link in the last place is not
  // followed and so does not count as a folder.
  return fstatat(pin.dir.get(), pin.name.empty() ? "." : pin.name.c_str(), &st,
                 AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

pid_t qm_browser_controller_start(const std::string& program, const std::string& downloads,
                                  int program_fd) {
  if (program.empty() || downloads.empty() ||
      (program_fd < 0 && access(program.c_str(), X_OK) != 0))
    return -1;
  char resolved[4096];
  // An absolute path where one can be resolved; otherwise the path goes on as given.
  std::string dest = realpath(downloads.c_str(), resolved) ? std::string(resolved) : downloads;
  // Built before the fork, because allocating memory in the child is not async-signal-safe. The
  // pointers refer to program and dest, which live until exec.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("controller"),
                             const_cast<char*>("serve"), const_cast<char*>("--destination"),
                             dest.data(), nullptr};
  // Taken before the fork: a parent that died before prctl took effect would send no death signal,
  // and the child notices that by a changed getppid.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid > 0 ? pid : -1;
  // The child, up to exec: only async-signal-safe calls. It ends with the window however the
  // window ends (the death signal follows the thread that forked: the window's main thread,
  // which lives as long as the window), and not at all when the window died before that.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
  // The signal mask survives exec; without this, a SIGTERM blocked in the forking thread would
  // stay blocked in the controller.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) _exit(127);
  for (int fd = 0; fd < 3; ++fd)
    if (dup2(null_fd, fd) < 0) _exit(127);
  // When a standard stream was closed, open may return 0, 1 or 2; null_fd is then one of the three
  // and must stay open.
  if (null_fd > 2) close(null_fd);
  if (program_fd < 0) {
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  // Runs the opened file itself, whatever its path now leads to. It returns only on failure.
  execveat(program_fd, "", argv.data(), environ, AT_EMPTY_PATH);
  // A script is run by its interpreter through /dev/fd/N, which a descriptor closed on exec
  // does not outlive: it stays open for that.
  if (errno == ENOENT && fcntl(program_fd, F_SETFD, 0) == 0)
    execveat(program_fd, "", argv.data(), environ, AT_EMPTY_PATH);
  _exit(127);
}

bool qm_browser_controller_reap(pid_t* pid, FILE* log) {
  if (!pid || *pid <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(*pid, &status, WNOHANG);
  // An interrupted wait counts as still running and is looked at again next time. Other errors,
  // such as ECHILD, end the watch on this pid without a log line.
  if (r == 0 || (r < 0 && errno == EINTR)) return false;
  // Ended (or no longer ours to wait for): nothing is shown but this line.
  if (log && r == *pid) {
    if (WIFEXITED(status))
      fprintf(log, "quaymarten-gui: controller exited with status %d\n", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
      fprintf(log, "quaymarten-gui: controller ended by signal %d\n", WTERMSIG(status));
    fflush(log);
  }
  *pid = -1;
  return true;
}

// Blocks the caller for up to about grace_ms, looking every 10 ms. With a grace of 0 the loop is
// skipped and SIGKILL follows SIGTERM at once.
void qm_browser_controller_stop(pid_t pid, int grace_ms) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Bounded: a child that ignores the request is killed after the grace period.
  for (int waited = 0; waited < grace_ms; waited += 10) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    timespec ts{0, 10000000L};
    nanosleep(&ts, nullptr);
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait needs no limit; it also keeps the child from
  // staying a zombie.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

namespace {

constexpr uint64_t kQuickEndMs = 10000;
constexpr uint32_t kMaxQuickEnds = 5;
constexpr uint64_t kServedLookMs = 2000;

// A child that ended right after its start, or could not be started: the next start waits 1, 2,
// 4 and 8 s, and the fifth in a row ends the tries.
void quick_end(qm_controller_watch* w, uint64_t now_ms, FILE* log) {
  w->quick_ends += 1;
  // The count is raised first, so the shift starts at 0: the first quick end gives 1000 ms, the
  // fourth 8000 ms.
  w->next_ms = now_ms + (uint64_t{1000} << (w->quick_ends - 1));
  if (w->quick_ends < kMaxQuickEnds) return;
  w->given_up = true;
  if (log) {
    fprintf(log, "quaymarten-gui: the controller ended %u times in a row right after its "
                 "start; it is not started again\n", w->quick_ends);
    fflush(log);
  }
}

}  // namespace

// Each call does at most one thing, a reap or a start, so a replacement comes at a later tick at
// the earliest. now_ms must not run backwards, since the differences are unsigned.
void qm_controller_watch_tick(qm_controller_watch* w, uint64_t now_ms, bool may_start,
                              const qm_controller_ops& ops, FILE* log) {
  if (w->pid > 0) {
    if (!ops.reap(&w->pid)) return;
    w->pid = -1;
    // Measured to the tick that notices the end: started at 5000, an end seen at 14999 is quick,
    // one seen at 15000 is not.
    if (now_ms - w->started_ms < kQuickEndMs) {
      quick_end(w, now_ms, log);
    } else {
      w->quick_ends = 0;
      w->next_ms = now_ms + 1000;
    }
    return;
  }
  // given_up is not cleared here, so once set it stops further starts for this watch.
  if (!may_start || w->given_up || now_ms < w->next_ms) return;
  // Ends caused by another controller holding the endpoint are not the child's failures.
  if (ops.served()) {
    w->quick_ends = 0;
    w->next_ms = now_ms + kServedLookMs;
    return;
  }
  w->pid = ops.start();
  w->started_ms = now_ms;
  if (w->pid <= 0) {
    w->pid = -1;
    quick_end(w, now_ms, log);  // not even started
    return;
  }
  if (log) {
    fprintf(log, "quaymarten-gui: controller started again\n");
    fflush(log);
  }
}

namespace {

// The descriptor waiting for its word; -1 when no report is wanted or it was already given.
int g_report_fd = -1;

}  // namespace

void qm_gui_start_report_take() {
  const char* text = getenv(QM_UPDATE_READY_ENV);
  char* end = nullptr;
  // end stays null when the variable is missing or empty, and stops at the first odd character
  // otherwise ("5x"); the check below refuses both.
  const long fd = text && *text ? strtol(text, &end, 10) : -1;
  // Comes after the parsing, because text points into the environment.
  unsetenv(QM_UPDATE_READY_ENV);
  // Only a descriptor the starter left open beside the standard three; no child inherits it.
  if (end && !*end && fd > 2 && fd < 1024 && fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) == 0)
    g_report_fd = static_cast<int>(fd);
}

bool qm_gui_start_report_wanted() { return g_report_fd >= 0; }

void qm_gui_start_report(const char* word) {
  if (g_report_fd < 0) return;
  // One write: the reader sees the word and its line feed whole, or not yet.
  const std::string line = std::string(word) + "\n";
  // A failed write is let go: the descriptor is closed all the same, and later calls do nothing.
  const ssize_t w = write(g_report_fd, line.data(), line.size());
  (void)w;
  close(g_report_fd);
  g_report_fd = -1;
}
