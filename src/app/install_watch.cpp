#include "app/install_watch.h"

#include <SDL2/SDL.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "app/canvas.h"
#include "app/wait_notice.h"
#include "ui/core/catalog.h"
#include "ui/settings/settings.h"
#include "update/update.h"

extern char** environ;

namespace {

// How often a window that waits for an update looks again, and how long the window it starts
// when it restarts may take to say it is up (a slower one runs on all the same).
constexpr useconds_t kWaitLookUs = 500000;
constexpr int kUpMs = 60000;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool read_at(int fd, char* buf, size_t n, off_t at) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = pread(fd, buf + done, n - done, at + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The two open files hold the same bytes.
bool same_bytes(int a, int b, off_t size) {
  static char x[1 << 16], y[1 << 16];
  for (off_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(sizeof x, size - at));
    if (!read_at(a, x, n, at) || !read_at(b, y, n, at) || memcmp(x, y, n) != 0) return false;
    at += static_cast<off_t>(n);
  }
  return true;
}

// The interface language of this user, for what is shown after the window has gone.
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

bool InstallWatch::open(const std::string& prefix, const char* own) {
  gui_.path = prefix + "/bin/quaymarten-gui";
  cli_.path = prefix + "/bin/quaymarten";
  gui_.fd.reset(::open(own, O_RDONLY | O_CLOEXEC));
  cli_.fd.reset(::open(cli_.path.c_str(), O_RDONLY | O_CLOEXEC));
  // What the window runs is its own version, even when the file at its path was replaced
  // before it got here.
  for (Program* p : {&gui_, &cli_})
    if (p->fd && fstat(p->fd.get(), &p->at) != 0) p->fd.reset();
  return gui_.fd && cli_.fd;
}

qm_install_change InstallWatch::look_at(Program& p) {
  if (!p.fd) return qm_install_change::none;
  struct stat now {};
  if (stat(p.path.c_str(), &now) != 0)
    return errno == ENOENT || errno == ENOTDIR ? qm_install_change::removed
                                               : qm_install_change::none;
  if (same_file(now, p.at)) return qm_install_change::none;
  // Looked at every second while the window waits to restart: a program found to differ is
  // not compared again while it stays as it was.
  if (same_file(now, p.differs)) return qm_install_change::updated;
  qm::unique_fd there(::open(p.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (there && now.st_size == p.at.st_size && same_bytes(there.get(), p.fd.get(), now.st_size)) {
    p.at = now;  // the same program again (a roll-back, a reinstall of the same version)
    return qm_install_change::none;
  }
  if (there) p.differs = now;
  return qm_install_change::updated;
}

qm_install_change InstallWatch::look() {
  const qm_install_change gui = look_at(gui_), cli = look_at(cli_);
  if (gui == qm_install_change::removed || cli == qm_install_change::removed)
    return qm_install_change::removed;
  if (gui == qm_install_change::updated || cli == qm_install_change::updated)
    return qm_install_change::updated;
  return qm_install_change::none;
}

bool qm_restart_tick(qm_restart_watch* w, const qm_restart_input& in) {
  if (in.change == qm_install_change::none) {
    w->notice = qm_restart_notice::none;
    w->idle_since_ms = 0;
    return false;
  }
  const qm_restart_notice notice = in.change == qm_install_change::removed
                                       ? qm_restart_notice::removed
                                       : qm_restart_notice::updated;
  // While an update or the package manager works on the installation, what stands there may
  // still be rolled back: nothing is said or done until it is over.
  if (w->notice != notice) {
    if (in.held && in.held()) {
      w->idle_since_ms = 0;
      return false;
    }
    w->notice = notice;
    w->idle_since_ms = 0;
  }
  // Removed: nothing to restart into; the window runs on until its user quits it.
  if (notice == qm_restart_notice::removed) return false;
  bool go = in.asked;
  if (!go && in.busy) {
    w->idle_since_ms = 0;
    return false;
  }
  if (!go) {
    if (w->idle_since_ms == 0) w->idle_since_ms = in.now_ms ? in.now_ms : 1;
    go = in.now_ms - w->idle_since_ms >= QM_RESTART_IDLE_MS;
  }
  // Another update may have begun since.
  if (go && in.held && in.held()) {
    w->idle_since_ms = 0;
    return false;
  }
  return go;
}

void qm_gui_wait_while_held(const std::string& prefix, const std::string& state_dir, FILE* log) {
  // Started by the update's script or by a window that restarts: that one waits for it.
  if (getenv(QM_UPDATE_READY_ENV) || prefix.empty()) return;
  std::string said, noted;
  bool rolled_back = false;
  // What the wait is for, on the display too (a user who started the window from a menu sees
  // no log), until a bound; closing it ends the wait.
  WaitNotice notice;
  timespec began{};
  clock_gettime(CLOCK_MONOTONIC, &began);
  for (;;) {
    // An update of this user's that stopped half-way is put right first (the previous
    // installation put back when it had not been checked); what this user cannot put right is
    // said (once).
    char notes[4096];
    rolled_back |=
        qm_update_sweep_rolled_back(prefix.c_str(), state_dir.c_str(), notes, sizeof notes);
    if (noted != notes) qm_update_print_notice(notes, const_cast<char*>("quaymarten-gui"));
    noted = notes;
    char why[1024];
    const qm_update_hold_state held = qm_update_hold(prefix.c_str(), why, sizeof why);
    if (held == QM_UPDATE_FREE) break;
    if (said != why) {
      if (said.empty()) load_locale();
      said = why;
      fprintf(log, "quaymarten-gui: %s: the window starts once that is over\n", why);
      fflush(log);
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t waited_ms = uint64_t(now.tv_sec - began.tv_sec) * 1000 +
                               uint64_t(now.tv_nsec / 1000000) - uint64_t(began.tv_nsec / 1000000);
    if (!notice.tick(held, waited_ms, log)) {
      notice.close();
      exit(1);
    }
    usleep(kWaitLookUs);
  }
  notice.close();
  if (said.empty() && !rolled_back) return;
  // The installation may hold another version now (this process may even be the version that
  // was rolled back): the window that starts is the one installed (nothing of this process has
  // started yet). When it cannot run, this one does.
  const std::string program = prefix + "/bin/quaymarten-gui";
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  execve(program.c_str(), argv, environ);
  fprintf(log, "quaymarten-gui: %s cannot be started (%s): this window starts instead\n",
          program.c_str(), strerror(errno));
}

int qm_gui_restart(const std::string& prefix, FILE* log) {
  if (prefix.empty()) return 1;
  // The window of the version installed now, with its start report on a pipe; everything the
  // child needs is made before the fork (other threads of this process may hold locks).
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  qm::unique_fd report(fds[0]);
  qm::unique_fd write_end(fds[1]);
  qm::unique_fd open_across_exec(fcntl(write_end.get(), F_DUPFD, 3));
  if (!open_across_exec) return 1;
  const int report_fd = open_across_exec.get();
  const std::string program = prefix + "/bin/quaymarten-gui";
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, QM_UPDATE_READY_ENV "=", strlen(QM_UPDATE_READY_ENV) + 1) != 0)
      env_text.push_back(*e);
  // On descriptor 3 in the new window: a shell (a wrapper before the program) takes one digit.
  env_text.push_back(std::string(QM_UPDATE_READY_ENV) + "=3");
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Started by its path, as a shell starts it.
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    // Async-signal-safe calls only.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != report_fd) close(fd);
    if (report_fd != 3 && (dup2(report_fd, 3) != 3 || close(report_fd) != 0)) _exit(127);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  open_across_exec.reset();
  write_end.reset();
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
