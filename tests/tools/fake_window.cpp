// A window without a display, for the update's tests: copied into an installation as
// bin/quaymarten-gui, it starts as the window does (it waits while an update holds the
// installation, holds the window's own endpoint of that installation through the window's
// channel, starts its controller from the command-line program it opened at its start) and
// watches its installation as the window does: once another version is installed and no
// transfer runs it restarts itself into it. It says "ready" to whoever started it as the window
// does, and appends one line to $HOME/fake-window.log at each step:
//   "up uid=<uid> display=<DISPLAY> runtime=<XDG_RUNTIME_DIR> pid=<pid>", "controller
//   pid=<pid>", "updated pid=<pid>" (the notice the window shows), "removed pid=<pid>",
//   "restart pid=<pid>" and "quit pid=<pid>" (SIGTERM).
// While the file $HOME/fake-window.busy exists a transfer runs; with the FIFO
// $HOME/fake-window.hold it waits for the test before it says it is up. "--snapshot" ends at
// once with 0, as the window's does. QM_TEST_WAIT_BOUND_S shortens the wait for an update.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/install_watch.h"
#include "app/lifecycle.h"
#include "app/task_queue.h"
#include "app/wait_notice.h"
#include "app/window_channel.h"
#include "platform/paths.h"
#include "update/update.h"

namespace {

std::atomic<bool> g_end{false};

void on_term(int) { g_end = true; }

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

void note(const std::string& line) {
  const std::string home = env("HOME");
  if (home.empty()) return;
  if (FILE* f = fopen((home + "/fake-window.log").c_str(), "a")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// With the FIFO $HOME/fake-window.NAME there, says "NAME pid=<pid>" and waits until the test
// writes to it: a window held at that point.
void hold_at(const char* name) {
  const std::string fifo = env("HOME") + "/fake-window." + name;
  struct stat st {};
  if (stat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  note(std::string(name) + " pid=" + std::to_string(getpid()));
  const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  char c;
  if (fd >= 0 && read(fd, &c, 1) < 0) c = 0;
  if (fd >= 0) close(fd);
}

uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--snapshot") == 0) return 0;
  char prefix[4096];
  if (!qm_platform_exe_prefix(prefix, sizeof prefix)) return 1;
  const std::string state = env("QUAYMARTEN_STATE_DIR");
  // The bound of the wait for an update (seconds), for the test that lets it pass.
  if (const char* bound = getenv("QM_TEST_WAIT_BOUND_S")) qm_gui_set_wait_bound(atoi(bound));
  qm_gui_wait_while_held(prefix, state, stderr);
  InstallWatch install;
  const bool watching = install.open(prefix);
  qm_gui_start_report_take();
  signal(SIGTERM, on_term);
  WindowChannel channel;
  switch (channel.open(prefix, stderr)) {
    case WindowChannel::Start::owner: break;
    case WindowChannel::Start::other_window:
      qm_gui_start_report(QM_UPDATE_READY_ELSEWHERE);
      return 0;
    default:
      qm_gui_start_report(QM_UPDATE_READY_ELSEWHERE);
      return 1;
  }
  auto queue = std::make_shared<MainQueue>();
  channel.serve(queue, [](const std::string& verb) { return qm_window_answer(verb, [] {}); });
  note("up uid=" + std::to_string(geteuid()) + " display=" + env("DISPLAY") +
       " runtime=" + env("XDG_RUNTIME_DIR") + " pid=" + std::to_string(getpid()));
  // Its controller, from the program it opened at its start.
  const std::string downloads = env("HOME") + "/Downloads";
  pid_t controller = -1;
  if (watching && exists(downloads))
    controller = qm_browser_controller_start(install.cli_path(), downloads, install.cli_fd());
  if (controller > 0) note("controller pid=" + std::to_string(controller));
  hold_at("hold");
  qm_gui_start_report(QM_UPDATE_READY_UP);
  qm_restart_watch restart;
  bool go = false;
  for (uint64_t next = now_ms() + 1000; !g_end && !go;) {
    queue->drain();
    qm_browser_controller_reap(&controller, stderr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!watching || now_ms() < next) continue;
    next = now_ms() + 1000;
    qm_restart_input in{};
    in.now_ms = now_ms();
    in.change = install.look();
    in.held = [&prefix] { return qm_update_hold(prefix, nullptr, 0) != QM_UPDATE_FREE; };
    in.busy = exists(env("HOME") + "/fake-window.busy");
    const qm_restart_notice before = restart.notice;
    go = qm_restart_tick(&restart, in);
    if (restart.notice != before && restart.notice != qm_restart_notice::none)
      note(std::string(restart.notice == qm_restart_notice::updated ? "updated" : "removed") +
           " pid=" + std::to_string(getpid()));
  }
  queue->drain();
  qm_browser_controller_stop(controller);
  channel.close();
  if (!go) {
    note("quit pid=" + std::to_string(getpid()));
    return 0;
  }
  note("restart pid=" + std::to_string(getpid()));
  return qm_gui_restart(prefix, stderr);
}
