/*
 * Shows a small SDL notice while an update holds the installation. Each tick() compares the time
 * waited with the bound, lets show() create the window on the first try and paint it, then lets
 * closed_by_user() drain the display's events. Where no window can be made, ticks still return
 * true until the bound passes, so the wait goes on without a display. The drawn pixels stay in
 * frame_, from which blit() repaints without rendering again.
 */
#include "app/wait_notice.h"

#include "ui/core/catalog.h"
#include "update/update.h"

namespace {

uint32_t g_bound_s = QM_UPDATE_WAIT_BOUND_S;

}  // namespace

// Zero restores the default, so the bound is never 0 and a first tick cannot give up at once.
void qm_gui_set_wait_bound(uint32_t seconds) { g_bound_s = seconds ? seconds : QM_UPDATE_WAIT_BOUND_S; }
uint32_t qm_gui_wait_bound() { return g_bound_s; }

WaitNotice::~WaitNotice() { close(); }

// tried_ and window_ are reset, so the destructor's call after an explicit close() does nothing
// more.
void WaitNotice::close() {
  if (window_) SDL_DestroyWindow(window_);
  window_ = nullptr;
  if (tried_) SDL_Quit();
  tried_ = false;
}

void WaitNotice::blit() {
  SDL_Surface* ws = window_ ? SDL_GetWindowSurface(window_) : nullptr;
  // The surface borrows the pixels of frame_, so freeing it below leaves the picture intact for
  // the next repaint.
  SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(
      frame_->px, QM_UPDATE_WAIT_WIDTH, QM_UPDATE_WAIT_HEIGHT, 32,
      static_cast<int>(QM_FRAME_STRIDE), SDL_PIXELFORMAT_RGBA32);
  if (ws && source && SDL_BlitSurface(source, nullptr, ws, nullptr) == 0)
    SDL_UpdateWindowSurface(window_);
  if (source) SDL_FreeSurface(source);
}

bool WaitNotice::show(const qm_update_wait_view& view) {
  if (!tried_) {
    // Asked once: a display that cannot show a window now will not later in this wait.
    tried_ = true;
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
    window_ = SDL_CreateWindow("", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                               QM_UPDATE_WAIT_WIDTH, QM_UPDATE_WAIT_HEIGHT, SDL_WINDOW_SHOWN);
    if (!window_) return false;
    frame_ = std::make_unique<qm_frame>();
    // Drawn once the display shows it (what is drawn before may be lost), within a bound.
    SDL_Event e;
    for (int i = 0; i < 20 && SDL_WaitEventTimeout(&e, 100);)
      if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_EXPOSED) break;
  }
  if (!window_) return false;
  // Only the reason decides whether to render again; a view that differs only in its minutes keeps
  // the old picture.
  const bool changed = !drawn_ || shown_.reason != view.reason;
  if (changed) qm_render_update_wait(frame_.get(), &view);
  blit();
  // Named after it is drawn: whoever finds it by its name finds it drawn.
  if (changed)
    SDL_SetWindowTitle(window_, qm_tr(view.reason == qm_update_wait_reason::gave_up
                                          ? QM_TEXT_WAIT_GAVE_UP_TITLE
                                          : QM_TEXT_WAIT_TITLE));
  shown_ = view;
  drawn_ = true;
  return true;
}

bool WaitNotice::closed_by_user(int wait_ms) {
  if (!window_) return false;
  SDL_Event e;
  while (SDL_WaitEventTimeout(&e, wait_ms)) {
    wait_ms = 0;  // then only what is already there
    if (e.type == SDL_QUIT) return true;
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) return true;
    if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_ESCAPE) return true;
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_EXPOSED) blit();
  }
  return false;
}

bool WaitNotice::tick(int hold_state, uint64_t waited_ms, FILE* log) {
  const uint32_t bound_s = qm_gui_wait_bound();
  // Widened before the multiplication: 5,000,000 s would give 5,000,000,000 ms, more than 32 bits
  // hold.
  if (waited_ms >= uint64_t(bound_s) * 1000) {
    fprintf(log,
            "quaymarten-gui: the update did not end within %u s: the window does not start "
            "(run `sudo quaymarten update install` or start it again later)\n",
            bound_s);
    fflush(log);
    // Minutes are rounded up: 1800 s gives 30, 61 s gives 2.
    const qm_update_wait_view gave_up{qm_update_wait_reason::gave_up, (bound_s + 59) / 60};
    if (show(gave_up))
      while (!closed_by_user(500)) {
      }
    return false;
  }
  const qm_update_wait_view view{hold_state == QM_UPDATE_INTERRUPTED
                                     ? qm_update_wait_reason::interrupted
                                     : qm_update_wait_reason::under_way,
                                 (bound_s + 59) / 60};
  // A wait of 0 takes just the events already queued, so the caller sets the pace of the ticks.
  if (show(view) && closed_by_user(0)) {
    fprintf(log, "quaymarten-gui: the wait for the update was closed: the window does not start\n");
    fflush(log);
    return false;
  }
  return true;
}
