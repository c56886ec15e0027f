// The window's own endpoint in the runtime folder, one per installation: a second start of the
// same installation asks the running window to show itself and ends. Only the window's own user
// reaches it. Requests are answered on the main thread (through the main queue); the endpoint
// is held until the process has done everything else, so "the endpoint is gone" means "the
// window is gone".
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/task_queue.h"

struct qm_ipc_server;

class WindowChannel {
 public:
  enum class Start {
    owner,         // this process holds the endpoint: it is the window of its installation
    other_window,  // another window of this installation answered (and was asked to show)
    other_silent,  // another process holds the endpoint and does not answer
    unavailable,   // no runtime folder or endpoint: the window runs without the channel
  };
  // Answers one verb on the main thread with a reply text.
  using Answer = std::function<std::string(const std::string& verb)>;

  // Bounds of a start that finds the endpoint held: how long a holder may stay unreachable
  // (it is starting) and how long one that answers "closing" may take to let go.
  struct Bounds {
    uint32_t silent_ms = 5000;
    uint32_t closing_ms = 20000;
    uint32_t answer_ms = 5000;  // how long a request waits for the main thread
  };

  WindowChannel() = default;
  explicit WindowChannel(Bounds b) : bounds_(b) {}
  ~WindowChannel();
  WindowChannel(const WindowChannel&) = delete;
  WindowChannel& operator=(const WindowChannel&) = delete;

  // Takes the endpoint of the installation at `prefix` in the runtime folder, or asks the
  // window that holds it to show itself. Lines about anything unusual go to `log`. Open before
  // any thread starts: the endpoint's socket is made under a process-wide umask.
  Start open(const std::string& prefix, FILE* log);
  // Serves requests on a thread of its own; each is answered by `answer` run from `queue`.
  void serve(std::shared_ptr<MainQueue> queue, Answer answer);
  // The window is ending: requests are answered "err closing" from now on.
  void stop_answering();
  // Stops the thread and gives the endpoint up.
  void close();

 private:
  struct Shared;
  static uint32_t handle(void* ctx, const uint8_t* payload, uint64_t length, uint8_t* out,
                         uint64_t* out_length);
  std::string ask(const std::string& verb);

  Bounds bounds_;
  qm_ipc_server* server_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<Shared> shared_;
};

// The window's answer to one request: "window.show" shows it.
std::string qm_window_answer(const std::string& verb, const std::function<void()>& show);
