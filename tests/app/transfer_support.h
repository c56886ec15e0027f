// Pieces the canvas transfer tests share: running the main queue until something holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <stdlib.h>

#include <string>

#include "app/canvas.h"
#include "app/shell_files.h"
#include "app/task_queue.h"
#include "ui/core/catalog.h"

namespace apptest {

// Drains `queue` every 10 ms until `done` holds or `seconds` passed; the answer is `done`.
inline bool pump(MainQueue& queue, const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    queue.drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Draws `tab` of the canvas in English and German; with QM_APP_SHOTS_DIR set the frames are
// written there as NAME-en.png and NAME-de.png for a person to look at. True when both drew.
inline bool shot(Canvas& c, int32_t tab, const std::string& name) {
  const char* dir = getenv("QM_APP_SHOTS_DIR");
  c.selectTab(tab);
  bool ok = true;
  for (unsigned locale : {0u, 1u}) {
    qm_ui_set_locale(locale);
    c.hasRasterInputs = false;  // draw even though no view record changed
    uint32_t before = c.renders;
    c.renderFrame();
    ok = ok && c.renders == before + 1;
    if (dir && *dir)
      ok = ok && qm_write_png((std::string(dir) + "/" + name + (locale ? "-de" : "-en") + ".png").c_str(),
                              c.frame);
  }
  qm_ui_set_locale(0);
  return ok;
}

}  // namespace apptest
