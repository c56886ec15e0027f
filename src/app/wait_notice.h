// What a window that waits at its start for an update of its installation shows on its display
// meanwhile: a small window of its own, drawn with the interface's pixels, that says what it
// waits for and that closing it stops the wait; and once the wait has lasted its bound, that
// the window does not start. Without a display it is said on the log alone.
#pragma once

#include <SDL2/SDL.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>

#include "ui/core/frame.h"
#include "ui/settings/update_wait.h"

// How long a window waits for an update to end before it gives up.
inline constexpr uint32_t QM_UPDATE_WAIT_BOUND_S = 30 * 60;

class WaitNotice {
 public:
  WaitNotice() = default;
  ~WaitNotice();
  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

  // One look of the wait: `hold_state` is qm_update_hold's answer (not free), `waited_ms` how
  // long the wait has lasted. Shows or redraws the notice and handles the display's events.
  // False when the wait is to end without a window: its user closed the notice, or the bound
  // passed (said on `log`, and shown until the user closes it).
  bool tick(int hold_state, uint64_t waited_ms, FILE* log);
  // The window goes (the one installed starts in this process's place).
  void close();

 private:
  bool show(const qm_update_wait_view& view);
  bool closed_by_user(int wait_ms);
  void blit();

  bool tried_ = false;  // a window was asked of the display (once)
  SDL_Window* window_ = nullptr;
  std::unique_ptr<qm_frame> frame_;
  qm_update_wait_view shown_{qm_update_wait_reason::under_way, 0};
  bool drawn_ = false;
};

// The bound of the wait (tests shorten it); QM_UPDATE_WAIT_BOUND_S unless set.
void qm_gui_set_wait_bound(uint32_t seconds);
uint32_t qm_gui_wait_bound();
