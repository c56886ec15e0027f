// A window without a display, for the update's tests: copied into an installation as
// bin/quaymarten-gui, it holds the window's own endpoint of that installation through the
// window's channel (the same code, the same peers let in) and answers "window.quit" as the
// window would, then ends. It says "ready" to the swap script as the window does, and appends
// one line to $HOME/fake-window.log at its start and at its end:
//   "up uid=<uid> display=<DISPLAY> runtime=<XDG_RUNTIME_DIR> pid=<pid>" and "quit pid=<pid>".
// With the file $HOME/fake-window.refuse present it refuses to quit (as a window that installs
// an update itself does); with $HOME/fake-window.answer it answers every request with that
// file's text; with the FIFO $HOME/fake-window.hold it waits for the test before it says it is
// up, with $HOME/fake-window.slow before it ends after a quit. A quit leaves the window's own
// waiter behind, and a start while an update holds
// the installation waits as the window does. "--snapshot" ends at once with 0, as the window's
// does.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/lifecycle.h"
#include "app/task_queue.h"
#include "app/update_waiter.h"
#include "app/window_channel.h"
#include "platform/paths.h"
#include "platform/small_file.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--snapshot") == 0) return 0;
  char prefix[4096];
  if (!qm_platform_exe_prefix(prefix, sizeof prefix)) return 1;
  // The window's own waiting for an update, as the window does it.
  if (argc == 3 && strcmp(argv[1], QM_UPDATE_WAITER_ARG) == 0)
    return qm_gui_update_waiter_main(argv[2], stderr);
  qm_gui_wait_if_updating(prefix);
  qm_gui_start_report_take();
  signal(SIGTERM, on_term);
  WindowChannel channel;
  if (channel.open(prefix, stderr) != WindowChannel::Start::owner) {
    qm_gui_start_report(QM_UPDATE_READY_ELSEWHERE);
    return 1;
  }
  auto queue = std::make_shared<MainQueue>();
  const bool refuse = access((env("HOME") + "/fake-window.refuse").c_str(), F_OK) == 0;
  // An answer of its own to every request, as a window of another make may give.
  std::string answer;
  const bool answers = qm::platform::read_small_file(env("HOME") + "/fake-window.answer", 4096,
                                                     &answer);
  std::atomic<bool> quit_for_update{false};
  channel.serve(queue, [&](const std::string& verb) {
    if (answers) return answer;
    return qm_window_answer(
        verb, [] {},
        [&] {
          if (!refuse) {
            g_end = true;
            quit_for_update = true;
          }
          return !refuse;
        });
  });
  note("up uid=" + std::to_string(geteuid()) + " display=" + env("DISPLAY") +
       " runtime=" + env("XDG_RUNTIME_DIR") + " pid=" + std::to_string(getpid()));
  hold_at("hold");
  qm_gui_start_report(QM_UPDATE_READY_UP);
  while (!g_end) {
    queue->drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ending as the window does: the answer has gone out, a waiter is left when the quit was an
  // update's, then the endpoint goes last.
  queue->drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (quit_for_update) hold_at("slow");
  if (quit_for_update) qm_gui_leave_update_waiter(prefix);
  channel.close();
  note("quit pid=" + std::to_string(getpid()));
  return 0;
}
