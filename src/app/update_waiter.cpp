#include "app/update_waiter.h"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "app/canvas.h"
#include "platform/raii.h"
#include "ui/core/catalog.h"
#include "ui/settings/settings.h"
#include "update/update.h"

extern char** environ;

namespace {

// How often the waiter looks at the update's record, and how long the window it starts may take
// to say it is up (a window that is slower runs on all the same; the waiter only stops waiting).
constexpr int kLookMs = 250;
constexpr int kUpMs = 60000;

// argv of this program in its waiter form, for the installation at `prefix`; `prefix` must
// outlive its use.
struct waiter_argv {
  explicit waiter_argv(const std::string& prefix) : path(prefix) {}
  char* const* get() {
    argv[0] = name;
    argv[1] = arg;
    argv[2] = path.data();
    argv[3] = nullptr;
    return argv;
  }
  std::string path;
  char name[16] = "quaymarten-gui";
  char arg[sizeof QM_UPDATE_WAITER_ARG] = QM_UPDATE_WAITER_ARG;
  char* argv[4] = {};
};

// Runs in a forked child of a process with threads: only async-signal-safe calls.
[[noreturn]] void exec_waiter(char* const* argv, int keep_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep_fd) close(fd);
  // The very program this process runs, whatever has happened to its file since.
  execve("/proc/self/exe", argv, environ);
  _exit(127);
}

// The interface language of this user, for what the waiter shows.
void load_locale() {
  qm_settings s{};
  qm_settings_defaults(&s, qm_system_language().c_str());
  qm_settings_load(&s, qm_config_path("settings.txt").c_str());
  qm_ui_set_locale(s.locale);
}

void show(FILE* log, const std::string& reason) {
  const std::string text = std::string(qm_tr(QM_TEXT_NOT_BACK_AFTER_UPDATE)) + "\n\n" + reason;
  fprintf(log, "quaymarten-gui: the window could not be started again after the update: %s\n",
          reason.c_str());
  fflush(log);
  // The display's own message box, as the window's alerts are: it needs a window of the
  // display's own (a hidden one) to be shown there rather than through a helper program, and it
  // is centred on that window, which covers the screen.
  bool shown = false;
  if (SDL_Init(SDL_INIT_VIDEO) == 0) {
    SDL_Rect screen{0, 0, 1, 1};
    SDL_GetDisplayBounds(0, &screen);
    SDL_Window* parent = SDL_CreateWindow("Quaymarten", screen.x, screen.y, screen.w, screen.h,
                                          SDL_WINDOW_HIDDEN);
    shown = parent && SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Quaymarten", text.c_str(),
                                               parent) == 0;
    if (parent) SDL_DestroyWindow(parent);
  }
  if (!shown) {
    fprintf(log, "quaymarten-gui: nothing could be shown on the display: %s\n", SDL_GetError());
    fflush(log);
  }
  SDL_Quit();
}

}  // namespace

void qm_gui_wait_if_updating(const std::string& prefix) {
  // Started by the update's script or by a waiter: that one waits for it to come up.
  if (getenv(QM_UPDATE_READY_ENV) || prefix.empty() || !qm_update_running(prefix.c_str())) return;
  fprintf(stderr, "quaymarten-gui: an update of %s is under way: the window starts once it is "
                  "over\n", prefix.c_str());
  fflush(stderr);
  waiter_argv argv(prefix);
  execve("/proc/self/exe", argv.get(), environ);
  // Not even this program could run again: wait here, then start as usual.
  while (qm_update_running(prefix.c_str())) usleep(kLookMs * 1000);
}

void qm_gui_leave_update_waiter(const std::string& prefix) {
  if (prefix.empty()) return;
  waiter_argv argv(prefix);
  char* const* args = argv.get();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    exec_waiter(args, fds[1]);
  }
  close(fds[1]);
  if (pid > 0) {
    // The pipe closes when the waiter runs (or could not): then the window may go.
    char c;
    while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
    }
  }
  close(fds[0]);
}

int qm_gui_update_waiter_main(const std::string& prefix, FILE* log) {
  if (prefix.empty()) return 1;
  while (qm_update_running(prefix.c_str())) usleep(kLookMs * 1000);
  // The window of whatever version is installed now, with its start report on a pipe.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  qm::unique_fd report(fds[0]);
  const std::string program = prefix + "/bin/quaymarten-gui";
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int fd = fcntl(fds[1], F_DUPFD, 3);  // open across exec
    char env[64];
    snprintf(env, sizeof env, "%s=%d", QM_UPDATE_READY_ENV, fd);
    if (fd < 0 || putenv(env) != 0) _exit(127);
    // Started by its path, as a shell starts it: another user, who may not look at which
    // program a process runs, tells the installation by it (a bare name could be any one's).
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execve(program.c_str(), argv, environ);
    _exit(127);
  }
  close(fds[1]);
  std::string word;
  pollfd p{report.get(), POLLIN, 0};
  int waited = 0;
  while (waited < kUpMs) {
    const int ready = poll(&p, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      waited += 1000;
      continue;
    }
    char buf[64];
    const ssize_t n = read(report.get(), buf, sizeof buf - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) word.append(buf, static_cast<size_t>(n));
    if (n <= 0 || word.find('\n') != std::string::npos) break;
  }
  if (!word.empty() && word.back() == '\n') word.pop_back();
  if (word == QM_UPDATE_READY_UP || word == QM_UPDATE_READY_ELSEWHERE) return 0;
  if (word == QM_UPDATE_READY_NO_DISPLAY) {
    fprintf(log, "quaymarten-gui: the window could not be shown after the update: no display\n");
    return 1;
  }
  if (waited >= kUpMs) {
    fprintf(log, "quaymarten-gui: the window was not up %d s after the update; it runs on\n",
            kUpMs / 1000);
    return 0;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  load_locale();
  char reason[160];
  if (code == 127)
    snprintf(reason, sizeof reason, "%s", qm_tr(QM_TEXT_NOT_BACK_MISSING));
  else
    snprintf(reason, sizeof reason, qm_tr(QM_TEXT_NOT_BACK_STATUS), code);
  show(log, reason);
  return 1;
}
