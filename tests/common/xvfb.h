// A virtual X server for window tests: Xvfb on a display number nobody uses, stopped by its pid
// at destruction, and small helpers around xdotool and ImageMagick's import.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/support.h"

namespace qmtest {

class Xvfb {
 public:
  // Starts `Xvfb :N -screen 0 WxHx24` on a display number no other test process uses; ok()
  // tells whether it runs.
  Xvfb(int width, int height);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return ok_; }
  // ":N"
  const std::string& display() const { return display_; }
  // The environment for programs on this display (DISPLAY set).
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const;
  // Runs xdotool with these arguments on this display; its standard output, or empty.
  std::string xdotool(const std::vector<std::string>& args) const;
  // Presses keys (xdotool's "ctrl+q" form) as a keyboard does: gives `window` the input focus,
  // waiting until it has it, then sends them through XTEST (`xdotool key` without --window),
  // which reaches the window as real key presses do. (Events sent to a window with --window
  // are synthetic, and a program may drop them.) True when both steps succeeded.
  bool key(const std::string& window, const std::string& keys) const;
  // The id of the first visible window named exactly `name`, waiting up to `seconds`; "" if none.
  std::string wait_window(const std::string& name, double seconds) const;
  // After a wait_window that found nothing: the server's log, how the last search ended and the
  // server's window tree (xwininfo, when installed), to tell an unmapped or unnamed window from
  // a failed search.
  std::string windows_report() const;
  // For a window of `program` that did not show: what the program wrote to `log`, the
  // windows_report() and the backtraces of the program's threads (what it waits for instead).
  std::string missing_window_report(const std::string& program, const std::string& log) const;
  // The whole screen, or the rectangle w x h at (x, y) of it when w > 0, as a PNG file, taken
  // with `import -window root` (a per-window import grabs the server and can wait forever for
  // an expose event that never comes). True when the file was written.
  bool screenshot(const std::string& path, int x = 0, int y = 0, int w = 0, int h = 0) const;

 private:
  TempDir dir_;
  Process server_;
  std::string display_;
  bool ok_ = false;
  mutable RunResult last_search_;
};

// True when Xvfb, xdotool and import are installed.
bool have_x_tools();
// <build>/artifacts/gui, made when missing: where window tests keep the pictures they take.
std::string gui_artifacts();

}  // namespace qmtest
