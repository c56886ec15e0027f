// Tab glue shared by the Wi-Fi, traffic and settings tabs (canvas_wlan.cpp, canvas_traffic.cpp,
// canvas_settings.cpp): the glue's state on the canvas and its hooks, the work threads, and the
// provider-host runs that the blocklist push and the extension share.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/canvas_system.h"
#include "platform/login_item.h"
#include "platform/proc_sockets.h"
#include "platform/raii.h"
#include "platform/utf8.h"
#include "ui/core/catalog.h"
#include "ui/core/platform_texts.h"

extern char** environ;

namespace canvas_glue {

void copy_text(char* out, size_t size, const std::string& s) {
  const size_t n = std::min(size - 1, s.size());
  memcpy(out, s.data(), n);
  out[n] = '\0';
}

void set_status(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text); }

bool verify_default(const void* data, size_t length, const char* sig, size_t sig_length) {
  return qm_update_verify_detached(data, length, sig, sig_length);
}

void open_url_default(const std::string& url) {
  // By argv, never through a shell; the child is reaped on a thread of its own.
  const std::string opener = "/usr/bin/xdg-open";
  char* argv[] = {const_cast<char*>(opener.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, opener.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

// Work that holds nothing of the canvas but copies and weak references (network checks,
// the socket collection, the install) runs on a thread of its own, so quitting never waits
// for a slow server.
void run_detached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

int32_t arrow_index(uint16_t c) {
  switch (c) {
    case QM_KEY_UP: return 0;
    case QM_KEY_DOWN: return 1;
    case QM_KEY_LEFT: return 2;
    case QM_KEY_RIGHT: return 3;
    case QM_KEY_RETURN:
    case QM_KEY_ENTER:
    case QM_KEY_LINEFEED:
    case QM_KEY_SPACE: return 4;
    case QM_KEY_ESCAPE: return 5;
    default: return -1;
  }
}

}  // namespace canvas_glue

// ----- the glue's state -----

CanvasSystemHooks& qm_canvas_system_hooks() {
  static CanvasSystemHooks hooks;
  return hooks;
}

CanvasSystemHooks& qm_canvas_hooks(Canvas& canvas) { return canvas.sys().hooks; }
bool qm_canvas_provider_busy(Canvas& canvas) { return canvas.sys().guard->held(); }
void qm_canvas_blocklist_wait(Canvas& canvas) {
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> done = reached->get_future();
  canvas.sys().blocklistQueue->post([reached] { reached->set_value(); });
  done.wait();
}
bool qm_canvas_activation_running(Canvas& canvas) { return canvas.sys().activationRunning; }

CanvasSystem& Canvas::sys() {
  if (!system) {
    system = std::make_shared<CanvasSystem>();
    system->hooks = qm_canvas_system_hooks();
  }
  return *system;
}

// ----- provider host -----

namespace canvas_glue {

// Opens, verifies and runs the provider host with "blocklist" (blocklist queue). The guard is
// held by the caller.
push_outcome push_blocklist(const CanvasSystem* s, const std::string& path) {
  qm::unique_fd fd;
  const auto st = qm_provider_open(path.c_str(), s->verify(), &fd);
  if (st == qm_provider_open_status::unverified) return push_outcome::unverified;
  if (st != qm_provider_open_status::ok) return push_outcome::none;
  qm_provider_run(fd.get(), "blocklist", s->hooks.provider_timeout_ms, nullptr, &s->stopping);
  return push_outcome::sent;
}

void report_push(const std::weak_ptr<Canvas>& weak, const std::shared_ptr<MainQueue>& q,
                 push_outcome o, bool retry) {
  post_main(weak, q, [o, retry](Canvas& c) {
    if (o == push_outcome::unverified) {
      set_status(c.traffic->status, sizeof c.traffic->status,
                 "THE PROVIDER HOST SIGNATURE COULD NOT BE VERIFIED; BLOCKLIST NOT SENT TO IT");
      c.traffic->status_error = true;
    } else if (o == push_outcome::busy) {
      set_status(c.traffic->status, sizeof c.traffic->status,
                 "THE PROVIDER HOST WAS BUSY; THE BLOCKLIST WILL BE SENT TO IT SHORTLY");
      c.traffic->status_error = false;
    } else if (retry && o == push_outcome::sent) {
      set_status(c.traffic->status, sizeof c.traffic->status, QM_TEXT_BLOCK_SAVED);
      c.traffic->status_error = false;
    }
    c.renderFrame();
  });
}

void retry_push(CanvasSystem* s, const std::weak_ptr<Canvas>& weak,
                const std::shared_ptr<MainQueue>& q) {
  const std::string path = s->providerPath();
  if (path.empty()) return;
  if (s->guard->acquire_for_push() != qm_provider_guard::push::now) return;
  const push_outcome o = push_blocklist(s, path);
  release_provider(s, weak, q);
  report_push(weak, q, o, true);
}

// The queues are joined before the rest of the state goes, so a task may hold the state by
// plain pointer.
void release_provider(CanvasSystem* s, const std::weak_ptr<Canvas>& weak,
                      const std::shared_ptr<MainQueue>& q) {
  if (s->guard->release()) s->blocklistQueue->post([s, weak, q] { retry_push(s, weak, q); });
}

}  // namespace canvas_glue
