// A window without a display, for the update's tests: copied into an installation as
// bin/quaymarten-gui, it holds the window's own endpoint of that installation through the
// window's channel (the same code, the same peers let in) and answers "window.quit" as the
// window would, then ends. It says "ready" to the swap script as the window does, and appends
// one line to $HOME/fake-window.log at its start and at its end:
//   "up uid=<uid> display=<DISPLAY> runtime=<XDG_RUNTIME_DIR> pid=<pid>" and "quit pid=<pid>".
// With the file $HOME/fake-window.refuse present it refuses to quit (as a window that installs
// an update itself does). "--snapshot" ends at once with 0, as the window's does.
#include <signal.h>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--snapshot") == 0) return 0;
  qm_gui_start_report_take();
  char prefix[4096];
  if (!qm_platform_exe_prefix(prefix, sizeof prefix)) return 1;
  signal(SIGTERM, on_term);
  WindowChannel channel;
  if (channel.open(prefix, stderr) != WindowChannel::Start::owner) {
    qm_gui_start_report(QM_UPDATE_READY_ELSEWHERE);
    return 1;
  }
  auto queue = std::make_shared<MainQueue>();
  const bool refuse = access((env("HOME") + "/fake-window.refuse").c_str(), F_OK) == 0;
  channel.serve(queue, [refuse](const std::string& verb) {
    return qm_window_answer(
        verb, [] {},
        [refuse] {
          if (!refuse) g_end = true;
          return !refuse;
        });
  });
  note("up uid=" + std::to_string(geteuid()) + " display=" + env("DISPLAY") +
       " runtime=" + env("XDG_RUNTIME_DIR") + " pid=" + std::to_string(getpid()));
  qm_gui_start_report(QM_UPDATE_READY_UP);
  while (!g_end) {
    queue->drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ending as the window does: the answer has gone out, then the endpoint goes last.
  queue->drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  channel.close();
  note("quit pid=" + std::to_string(getpid()));
  return 0;
}
