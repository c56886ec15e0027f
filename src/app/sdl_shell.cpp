// The windowed run over SDL2: the window and its surface, the letterboxed nearest-neighbour
// blit of the frame, the 0.25 s tick, the main queue, and the close and quit decisions.
#include <SDL2/SDL.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <thread>

#include "app/canvas.h"
#include "app/lifecycle.h"
#include "app/sdl_input.h"
#include "app/shell_files.h"
#include "app/install_watch.h"
#include "app/stage_record.h"
#include "app/window_channel.h"
#include "handoff/handoff.h"
#include "nativehost/registration.h"
#include "platform/status_item.h"
#include "platform/xdg_paths.h"
#include "update/update.h"

namespace {

uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

class SdlHost : public CanvasHost {
 public:
  SDL_Window* window = nullptr;
  SDL_Surface* source = nullptr;  // wraps the canvas frame, no copy
  Uint32 wake_event = 0;
  bool smoke = false;
  bool loop_running = true;
  bool terminate_now = false;  // the terminate path ends the process
  bool restart_asked = false;  // the user asked to restart into the new version
  bool restart = false;        // the terminate path restarts the window instead of ending it
  bool hidden = false;
  qm_status_item* item = nullptr;  // the menu-bar item; null without a watcher
  bool ticking = true;
  bool needs_display = true;
  std::weak_ptr<Canvas> canvas;

  bool visible() override {
    if (!window || hidden) return false;
    Uint32 f = SDL_GetWindowFlags(window);
    return (f & SDL_WINDOW_SHOWN) && !(f & SDL_WINDOW_MINIMIZED) && !(f & SDL_WINDOW_HIDDEN);
  }
  bool bounds(double* w, double* h, double* s) override {
    if (!window) return false;
    int ww = 0, wh = 0;
    SDL_GetWindowSize(window, &ww, &wh);
    SDL_Surface* ws = SDL_GetWindowSurface(window);
    if (!ws || ww <= 0) return false;
    *w = ww;
    *h = wh;
    *s = static_cast<double>(ws->w) / ww;
    return true;
  }
  void set_needs_display() override { needs_display = true; }
  void terminate() override { request_terminate(); }
  void close_window() override { window_close(); }
  void stop_loop() override {
    loop_running = false;
    SDL_Event e{};
    e.type = wake_event;
    SDL_PushEvent(&e);
  }
  void reply_terminate(bool yes) override {
    if (yes) {
      terminate_now = true;
      stop_loop();
    }
  }
  std::string clipboard_text() override {
    char* t = SDL_GetClipboardText();
    std::string s = t ? t : "";
    SDL_free(t);
    return s;
  }
  void set_clipboard_text(const std::string& text) override { SDL_SetClipboardText(text.c_str()); }
  void unhandled_key(const qm_key_event&) override {}
  void restart_for_update() override { restart_asked = true; }

  // Ends the window in order (transfers pause or are cancelled first) and starts the version
  // installed now in its place.
  void restart_now() {
    restart = true;
    if (request_terminate() == qm_terminate_reply::cancel) restart = false;
  }

  qm_terminate_reply request_terminate() {
    auto c = canvas.lock();
    if (!c) return qm_terminate_reply::cancel;
    ticking = false;
    const qm_terminate_reply r = c->shouldTerminate();
    switch (r) {
      case qm_terminate_reply::cancel: ticking = true; break;
      case qm_terminate_reply::later: break;  // closeIfIdle answers
      case qm_terminate_reply::now: reply_terminate(true); break;
    }
    return r;
  }

  void window_close() {
    auto c = canvas.lock();
    if (!c) return;
    if (smoke) {
      if (c->requestClose()) ticking = false;
      return;
    }
    if (!c->settings.s.keep_in_menu_bar) {
      request_terminate();
      return;
    }
    hide_window();
  }

  // Hides the window to the menu-bar item; without one to bring it back, asks for it to be
  // minimised. The tick stops when the window events report it hidden or minimised, not here:
  // a tiling window manager, or none, leaves the window on screen, and then it stays live.
  void hide_window() {
    // Leave full screen first, so the window comes back as a window.
    if (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP) SDL_SetWindowFullscreen(window, 0);
    if (item) {
      hidden = true;
      SDL_HideWindow(window);
    } else {
      SDL_MinimizeWindow(window);
    }
  }

  void show_window() {
    auto c = canvas.lock();
    if (!c) return;
    hidden = false;
    SDL_ShowWindow(window);
    SDL_RestoreWindow(window);
    SDL_RaiseWindow(window);
    if (c->settings.s.start_fullscreen &&
        !(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP))
      SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
    c->refresh();
    ticking = !c->terminating;
    needs_display = true;
  }

  bool present(Canvas* c) {
    qm_viewport v;
    return source && c->viewport(&v) && qm_sdl_present(window, source, &v);
  }
};

void print_summary(Canvas& c) {
  size_t physical = 0;
  for (uint64_t i = 0; i < c.observation.count && i < 32; ++i)
    if (c.observation.paths[i].physical) ++physical;
  const char* route = c.ui.route == 1 ? "online" : c.ui.route == 2 ? "offline" : "unknown";
  printf("native_window=created frames_presented=%u observations=%u observed_interfaces=%zu "
         "physical_interfaces=%zu frame_hash=%016llx source_frame=%dx%d traffic_class=automatic "
         "route=%s interval_ns=%llu usb_phone_present=%s\n",
         c.frames, c.samples, static_cast<size_t>(c.observation.count), physical,
         static_cast<unsigned long long>(c.frameHash()), 1040, 760, route,
         static_cast<unsigned long long>(c.snapshot.end_ns - c.snapshot.start_ns),
         c.observation.usb_phone_present ? "yes" : "no");
  fflush(stdout);
}

}  // namespace

bool qm_sdl_present(SDL_Window* window, SDL_Surface* source, const qm_viewport* v) {
  SDL_Surface* ws = window ? SDL_GetWindowSurface(window) : nullptr;
  if (!ws || !source || !v) return false;
  SDL_FillRect(ws, nullptr, SDL_MapRGB(ws->format, 10, 16, 27));
  SDL_Rect dest{v->offset_x, v->offset_y, v->dest_w, v->dest_h};
  // SDL's software scaler samples the nearest source pixel: the pixels stay sharp.
  if (SDL_BlitScaled(source, nullptr, ws, &dest) != 0) return false;
  return SDL_UpdateWindowSurface(window) == 0;
}

namespace {

// The menu-bar item's reports come on its own thread: they become tasks of the main queue.
struct ItemContext {
  std::weak_ptr<MainQueue> queue;
  SdlHost* host;
};

void item_open(void* context) {
  auto* ic = static_cast<ItemContext*>(context);
  if (auto q = ic->queue.lock()) q->post([h = ic->host] { h->show_window(); });
}

void item_quit(void* context) {
  auto* ic = static_cast<ItemContext*>(context);
  if (auto q = ic->queue.lock()) q->post([h = ic->host] { h->request_terminate(); });
}

// The controller endpoint answers (this window's child or any other controller of this user).
bool controller_served() {
  char dir[1024];
  return qm_handoff_dir(dir, sizeof dir, false) &&
         qm_handoff_endpoint_open(dir, QM_HANDOFF_ENDPOINT);
}

uint64_t mono_ms() { return mono_ns() / 1000000ull; }

// The controller runs a browser job's transfer now (it is asked; one that does not answer has
// none to lose).
bool controller_transfers_run() {
  char dir[1024];
  static char reply[QM_HANDOFF_LIST_BYTES];
  if (!qm_handoff_dir(dir, sizeof dir, false) ||
      !qm_handoff_request(dir, QM_HANDOFF_JOBS_LIST, "-", 1, 2000, reply, sizeof reply) ||
      strncmp(reply, "ok\n", 3) != 0)
    return false;
  // One line a job: "ID KIND STATE BYTES TOTAL NAME".
  for (const char* line = reply + 3; *line;) {
    const char* end = strchr(line, '\n');
    const std::string l(line, end ? static_cast<size_t>(end - line) : strlen(line));
    const size_t a = l.find(' '), b = a == std::string::npos ? a : l.find(' ', a + 1);
    const size_t c = b == std::string::npos ? b : l.find(' ', b + 1);
    if (c != std::string::npos) {
      const std::string state = l.substr(b + 1, c - b - 1);
      if (state == "running" || state == "pausing") return true;
    }
    if (!end) break;
    line = end + 1;
  }
  return false;
}

// The controller's answer, taken off the main thread (it may take up to its time-out).
struct ControllerLook {
  std::atomic<bool> asking{false};
  std::atomic<bool> answered{false};  // since the window last needed to know
  std::atomic<bool> transfers{false};
  void ask(const std::shared_ptr<ControllerLook>& self) {
    if (asking.exchange(true)) return;
    std::thread([self] {
      self->transfers = controller_transfers_run();
      self->answered = true;
      self->asking = false;
    }).detach();
  }
};

}  // namespace

int qm_native_run(double smoke_seconds) {
  bool smoke = smoke_seconds > 0;
  // The installation this window belongs to, also once an update has moved its program.
  const std::string start_prefix = qm_install_prefix();
  // While an update holds the installation this start waits for its end, and then starts the
  // installed window in its place.
  if (!smoke) qm_gui_wait_while_held(start_prefix, qm_state_dir(), stderr);
  // The window's own program and the command-line program beside it, held from here on: the
  // window's controller is always of the window's version, and the window sees its
  // installation change.
  InstallWatch install;
  const bool watching = !smoke && !start_prefix.empty() && install.open(start_prefix);
  qm_gui_start_report_take();
  // One window per installation: a second start shows the first and ends. Smoke runs stand
  // apart (tests run many at once).
  WindowChannel channel;
  if (!smoke) {
    switch (channel.open(start_prefix, stderr)) {
      case WindowChannel::Start::other_window:
        qm_gui_start_report(QM_UPDATE_READY_ELSEWHERE);
        return 0;
      case WindowChannel::Start::other_silent:
        fputs("quaymarten-gui: Quaymarten is already running but does not answer\n", stderr);
        return 1;
      case WindowChannel::Start::owner:
      case WindowChannel::Start::unavailable: break;
    }
  }
  if (!smoke) qm_native_host_register_all();
  // The window surface is plain memory blitted by the X server (no GL renderer behind it, which
  // would also recreate the window once it is shown).
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  // Closing the window is a decision of ours (hide, close or quit), not an automatic quit.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
    // No video driver at all: a matter of this system, as for any version of the program.
    fprintf(stderr, "quaymarten-gui: %s\n", SDL_GetError());
    qm_gui_start_report(QM_UPDATE_READY_NO_DISPLAY);
    fputs("native initialization failed\n", stderr);
    return 1;
  }
  // When no display answers, SDL falls back to a driver that draws into memory: the window
  // would run where nobody can see or close it. That driver serves only when asked for by name.
  const char* asked = getenv("SDL_VIDEODRIVER");
  const char* driver = SDL_GetCurrentVideoDriver();
  if ((!asked || !*asked) &&
      (!driver || strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0)) {
    const char* display = getenv("DISPLAY");
    fprintf(stderr, "quaymarten-gui: no display to show the window on (DISPLAY=%s)\n",
            display ? display : "");
    qm_gui_start_report(QM_UPDATE_READY_NO_DISPLAY);
    SDL_Quit();
    fputs("native initialization failed\n", stderr);
    return 1;
  }
  // Game controllers are optional: a machine without the subsystem still runs the window.
  SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);
  SdlHost host;
  host.smoke = smoke;
  host.wake_event = SDL_RegisterEvents(1);
  auto queue = std::make_shared<MainQueue>();
  Uint32 wake = host.wake_event;
  queue->set_waker([wake] {
    SDL_Event e{};
    e.type = wake;
    SDL_PushEvent(&e);
  });
  // A download of a window that died left its staging folder: gone before anything starts.
  const std::string stage_note = qm_state_path("download-stage.txt");
  qm_stage_record_sweep(stage_note);
  qm_stage_record_start(stage_note);
  host.window = SDL_CreateWindow("Quaymarten", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1040,
                                 760, SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  std::shared_ptr<Canvas> canvas = host.window ? Canvas::create(&host, queue) : nullptr;
  if (!canvas || canvas->failed) {
    fputs("native initialization failed\n", stderr);
    canvas.reset();
    qm_stage_record_stop();
    if (host.window) SDL_DestroyWindow(host.window);
    SDL_Quit();
    return 1;
  }
  host.canvas = canvas;
  // Tab hints name Ctrl here, not the Command key.
  qm_ui_set_tab_hint_ctrl(1);
  host.source = SDL_CreateRGBSurfaceWithFormatFrom(canvas->frame, 1040, 760, 32, 1040 * 4,
                                                   SDL_PIXELFORMAT_RGBA32);
  if (host.source) SDL_SetSurfaceBlendMode(host.source, SDL_BLENDMODE_NONE);

  channel.serve(queue, [&host](const std::string& verb) {
    return qm_window_answer(verb, [&host] { host.show_window(); });
  });

  qm_controller_watch watch;
  watch.given_up = true;  // a smoke run starts no controller
  qm_controller_ops ops;
  ops.served = controller_served;
  ops.reap = [](pid_t* pid) { return qm_browser_controller_reap(pid, stderr); };
  if (!smoke) {
    const std::string prefix = qm_install_prefix();
    // The chooser's Downloads folder, made when a new account has none yet: the controller
    // refuses a destination that is not there.
    std::string downloads = qm_download_dir();
    const std::string program = prefix.empty() ? "" : prefix + "/bin/quaymarten";
    const int program_fd = watching ? install.cli_fd() : -1;
    if (qm_download_dir_ready(downloads))
      watch.pid = qm_browser_controller_start(program, downloads, program_fd);
    watch.started_ms = mono_ms();
    // Nothing to start (no installation, no Downloads folder): nothing to keep serving either.
    watch.given_up = watch.pid <= 0;
    ops.start = [program, downloads, program_fd] {
      return qm_browser_controller_start(program, downloads, program_fd);
    };
    SDL_Rect usable;
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
      SDL_SetWindowPosition(host.window, usable.x, usable.y);
      SDL_SetWindowSize(host.window, usable.w, usable.h);
    }
  }
  SDL_ShowWindow(host.window);
  SDL_RaiseWindow(host.window);
  SDL_StartTextInput();
  canvas->focusChanged(true);
  ItemContext item_context{queue, &host};
  if (!smoke) {
    host.item = qm_status_item_create(canvas->logo, canvas->logoW, canvas->logoH, "Open Quaymarten",
                                      "Quit Quaymarten", {item_open, item_quit, &item_context});
    if (canvas->settings.s.start_fullscreen)
      SDL_SetWindowFullscreen(host.window, SDL_WINDOW_FULLSCREEN_DESKTOP);
  }

  const uint64_t tick_ns = 250000000ull;
  uint64_t next_tick = mono_ns() + tick_ns;
  // The installation is looked at once a second.
  uint32_t ticks = 0;
  qm_restart_watch restart_watch;
  auto controller_look = std::make_shared<ControllerLook>();
  uint64_t smoke_end = smoke ? mono_ns() + static_cast<uint64_t>(smoke_seconds * 1e9) : 0;
  bool smoke_fired = false;
  while (host.loop_running) {
    uint64_t now = mono_ns();
    uint64_t due = next_tick;
    if (smoke && !smoke_fired && smoke_end < due) due = smoke_end;
    int wait_ms = due > now ? static_cast<int>((due - now) / 1000000ull) + 1 : 0;
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, wait_ms)) {
      do {
        if (e.type == SDL_QUIT) {
          // SIGINT or SIGTERM: the quit path (transfers end in order first).
          host.request_terminate();
        } else if (e.type == SDL_WINDOWEVENT) {
          switch (e.window.event) {
            case SDL_WINDOWEVENT_CLOSE: host.window_close(); break;
            case SDL_WINDOWEVENT_FOCUS_GAINED:
              canvas->dispatch(QM_UI_FOCUS_IN, 0, 0);
              // The extension may have been switched on elsewhere meanwhile.
              if (canvas->ui.tab == QM_TAB_SETTINGS) canvas->refreshExtension();
              break;
            case SDL_WINDOWEVENT_FOCUS_LOST: canvas->dispatch(QM_UI_FOCUS_OUT, 0, 0); break;
            case SDL_WINDOWEVENT_RESTORED:
              canvas->refresh();
              host.ticking = !canvas->terminating;
              host.needs_display = true;
              break;
            case SDL_WINDOWEVENT_SHOWN: host.ticking = !canvas->terminating; break;
            case SDL_WINDOWEVENT_MINIMIZED:
            case SDL_WINDOWEVENT_HIDDEN: host.ticking = false; break;
            case SDL_WINDOWEVENT_EXPOSED:
            case SDL_WINDOWEVENT_SIZE_CHANGED:
            case SDL_WINDOWEVENT_RESIZED: host.needs_display = true; break;
            default: break;
          }
        } else {
          qm_sdl_route_event(canvas.get(), e);
        }
      } while (host.loop_running && SDL_PollEvent(&e));
    }
    queue->drain();
    now = mono_ns();
    if (smoke && !smoke_fired && now >= smoke_end) {
      smoke_fired = true;
      if (canvas->requestClose()) host.ticking = false;
    }
    if (now >= next_tick) {
      if (host.ticking && !canvas->terminating) canvas->refresh();
      // A controller that ended is reaped (never left a zombie) and, while the window runs and
      // no other serves, started again.
      qm_controller_watch_tick(&watch, mono_ms(), !canvas->closing, ops, stderr);
      if (watching && ++ticks % 4 == 0 && !canvas->closing) {
        if (canvas->installing) {
          host.restart_asked = false;  // its own update ends and starts this window anyway
        } else {
          qm_restart_input in{};
          in.now_ms = mono_ms();
          in.change = install.look();
          in.held = [&start_prefix] {
            return qm_update_hold(start_prefix.c_str(), nullptr, 0) != QM_UPDATE_FREE;
          };
          const bool working = canvas->anyWorker() || canvas->diag->report.running;
          // The controller's browser jobs are transfers too: asked once the window is idle.
          if (restart_watch.notice == qm_restart_notice::updated && !working)
            controller_look->ask(controller_look);
          else
            controller_look->answered = false;
          in.busy = working || !controller_look->answered || controller_look->transfers;
          in.asked = host.restart_asked;
          host.restart_asked = false;
          const qm_restart_notice before = restart_watch.notice;
          const bool go = qm_restart_tick(&restart_watch, in);
          if (restart_watch.notice != before) {
            if (restart_watch.notice != qm_restart_notice::none)
              fprintf(stderr, "quaymarten-gui: %s\n",
                      restart_watch.notice == qm_restart_notice::updated
                          ? "another version of Quaymarten was installed: the window restarts "
                            "into it once no transfer runs"
                          : "Quaymarten was removed: the window runs on until it is quit");
            canvas->ui.notice = static_cast<int32_t>(restart_watch.notice);
            canvas->renderFrame();
          }
          if (go) host.restart_now();
        }
      }
      next_tick += tick_ns;
      if (next_tick < now) next_tick = now + tick_ns;
    }
    if (host.needs_display && host.loop_running) {
      host.needs_display = false;
      if (host.present(canvas.get())) ++canvas->frames;
    }
    // Up, for whoever started this window and waits: a frame is shown and its controller
    // serves the browser (or there is none to start).
    if (canvas->frames > 0 && qm_gui_start_report_wanted() &&
        (watch.given_up || controller_served()))
      qm_gui_start_report(QM_UPDATE_READY_UP);
  }

  channel.stop_answering();
  qm_browser_controller_stop(watch.pid);
  qm_status_item_destroy(host.item);
  host.item = nullptr;
  if (host.terminate_now) {
    // The terminate path: the process ends here without the summary line.
    canvas.reset();
    qm_stage_record_stop();
    if (host.source) SDL_FreeSurface(host.source);
    SDL_DestroyWindow(host.window);
    SDL_Quit();
    fflush(stdout);
    // The endpoint goes last: whoever waits for this window to be gone sees it gone now.
    channel.close();
    if (!host.restart) _exit(0);
    fprintf(stderr, "quaymarten-gui: restarting into the version installed now\n");
    fflush(stderr);
    _exit(qm_gui_restart(start_prefix, stderr));
  }
  print_summary(*canvas);
  int rc = canvas->failed ? 1 : canvas->frames == 0 ? 1 : 0;
  SDL_HideWindow(host.window);
  canvas.reset();
  qm_stage_record_stop();
  if (host.source) SDL_FreeSurface(host.source);
  SDL_DestroyWindow(host.window);
  SDL_Quit();
  channel.close();
  return rc;
}
