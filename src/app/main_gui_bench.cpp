// qm-gui-bench: the median time to render and present one frame of each tab in a real SDL
// window, beside a plain frame fill and blit (the floor). Run it under a display (bench/gui).
#include <SDL2/SDL.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "app/canvas.h"
#include "app/sdl_input.h"

namespace {

// Milliseconds with a fraction, from the monotonic clock, so that setting the system time does not
// disturb a measurement.
double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The least a Canvas needs from its host: it is visible and has a size. Requests to redraw, close
// or stop do nothing, since the loops in main decide when a frame is drawn.
class BenchHost : public CanvasHost {
 public:
  SDL_Window* window = nullptr;
  bool visible() override { return true; }
  // The scale is surface pixels per window unit: a 1040-wide window with a 2080-wide surface gives
  // 2.0. A width of 0 is refused before the division.
  bool bounds(double* w, double* h, double* s) override {
    int ww = 0, wh = 0;
    SDL_GetWindowSize(window, &ww, &wh);
    SDL_Surface* ws = SDL_GetWindowSurface(window);
    if (!ws || ww <= 0) return false;
    *w = ww;
    *h = wh;
    *s = static_cast<double>(ws->w) / ww;
    return true;
  }
  void set_needs_display() override {}
  void terminate() override {}
  void close_window() override {}
  void stop_loop() override {}
  void reply_terminate(bool) override {}
  std::string clipboard_text() override { return {}; }
  void set_clipboard_text(const std::string&) override {}
  void unhandled_key(const qm_key_event&) override {}
};

// Sorts its own copy. With an even count it takes the upper of the two middle values: v[100] of
// 200.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? atoi(argv[1]) : 200;
  // atoi gives 0 for text that is no number, so that also ends up as 200 rounds.
  if (reps < 1) reps = 200;
  // The window surface is plain memory blitted by the X server (no GL renderer behind it, which
  // would also recreate the window once it is shown).
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    fprintf(stderr, "qm-gui-bench: %s\n", SDL_GetError());
    return 1;
  }
  BenchHost host;
  host.window = SDL_CreateWindow("Quaymarten bench", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                 1040, 760, SDL_WINDOW_SHOWN);
  auto queue = std::make_shared<MainQueue>();
  auto canvas = host.window ? Canvas::create(&host, queue) : nullptr;
  if (!canvas || canvas->failed) {
    fprintf(stderr, "qm-gui-bench: no canvas\n");
    return 1;
  }
  // Wraps the canvas's pixels without copying them, so whatever is drawn into the frame is what
  // gets presented. A row is 1040 * 4 = 4160 bytes, and the frame must outlive this surface.
  SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(canvas->frame, 1040, 760, 32, 1040 * 4,
                                                           SDL_PIXELFORMAT_RGBA32);
  SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
  qm_viewport v;
  if (!canvas->viewport(&v)) return 1;
  SDL_Event e;
  // Clears the events of opening the window before any timing starts.
  while (SDL_PollEvent(&e)) {
  }

  std::vector<double> floor_ms;
  for (int i = 0; i < reps; ++i) {
    double t0 = now_ms();
    // Two alternating colours, so that consecutive frames differ.
    qm_frame_fill(canvas->frame, 0, 0, 1040, 760, i & 1 ? 0x0A101B : 0x101B2B);
    qm_sdl_present(host.window, source, &v);
    floor_ms.push_back(now_ms() - t0);
  }
  double floor = median(floor_ms);
  printf("%-10s %10s %8s\n", "frame", "median_ms", "x_floor");
  printf("%-10s %10.3f %8.2f\n", "floor", floor, 1.0);
  // Indexed by tab number, so it needs a name for each of the QM_TAB_COUNT tabs, in their order.
  static const char* names[] = {"monitor", "download", "upload", "wlan", "traffic", "diagnose", "settings"};
  double worst = 0;
  for (int tab = 0; tab < QM_TAB_COUNT; ++tab) {
    canvas->selectTab(tab);
    std::vector<double> ms;
    for (int i = 0; i < reps; ++i) {
      canvas->hasRasterTab = false;  // draw even when nothing changed
      double t0 = now_ms();
      canvas->renderFrame();
      qm_sdl_present(host.window, source, &v);
      ms.push_back(now_ms() - t0);
      // Outside the timed span, so event handling does not count towards the frame.
      while (SDL_PollEvent(&e)) {
      }
    }
    double m = median(ms);
    // With a floor of 1.5 ms, a tab at 2.7 ms gives 1.80.
    worst = std::max(worst, m / floor);
    printf("%-10s %10.3f %8.2f\n", names[tab], m, m / floor);
  }
  // The verdict is only printed; the exit status is 0 either way.
  printf("worst_ratio=%.2f target=2.00 %s\n", worst, worst <= 2.0 ? "met" : "MISSED");
  // The surface goes first because it points into the canvas's frame.
  SDL_FreeSurface(source);
  canvas.reset();
  SDL_DestroyWindow(host.window);
  SDL_Quit();
  return 0;
}
