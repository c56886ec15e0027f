#include "common/xvfb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

namespace qmtest {

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string gui_artifacts() {
  std::string dir = std::string(QM_BINARY_DIR) + "/artifacts";
  mkdir(dir.c_str(), 0755);
  dir += "/gui";
  mkdir(dir.c_str(), 0755);
  return dir;
}

bool have_x_tools() { return !which("Xvfb").empty() && !which("xdotool").empty() && !which("import").empty(); }

Xvfb::Xvfb(int width, int height) {
  std::string xvfb = which("Xvfb");
  if (xvfb.empty()) return;
  // A display number of this test's own. Programs in another network namespace reach the server
  // only through its socket file, which a server starting on the same number removes and makes
  // anew; a server that stops closes its abstract socket before it removes that file. So no two
  // test processes may ever share a number: each takes one reserved for as long as it runs, and
  // one without a lock or socket file of a server started elsewhere. The server writes the
  // number on its standard output once it listens, or ends when the number is taken after all.
  // -noreset: by default the server resets whenever its last client leaves, and a client that
  // connects during that reset is accepted and then dropped. The tests' own clients (each
  // xdotool search is one) come and go all the time, so a window starting in that moment would
  // find no display.
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  const std::string log = dir_ / "xvfb.log";
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  for (int attempt = 0; attempt < 50 && !ok_; ++attempt) {
    const std::string number = std::to_string(100 + rng() % 29900);
    if (exists("/tmp/.X11-unix/X" + number) || exists("/tmp/.X" + number + "-lock") ||
        !reserve_name("qm-test-display/" + number))
      continue;
    write_file(log, "");
    server_ = Process({xvfb, ":" + number, "-noreset", "-displayfd", "1", "-screen", "0", screen,
                       "-nolisten", "tcp"},
                      {}, log);
    for (int i = 0; i < 400 && server_.running(); ++i) {
      std::istringstream lines(read_file(log));
      std::string line;
      while (std::getline(lines, line) && line != number) {
      }
      if (line == number) {
        display_ = ":" + number;
        ok_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server_.stop();
  }
}

Xvfb::~Xvfb() { server_.stop(); }

std::map<std::string, std::string> Xvfb::env(std::map<std::string, std::string> extra) const {
  extra["DISPLAY"] = display_;
  return extra;
}

std::string Xvfb::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {which("xdotool")};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run(argv, {}, env());
  return r.status == 0 ? r.out : std::string();
}

bool Xvfb::key(const std::string& window, const std::string& keys) const {
  const std::string tool = which("xdotool");
  return run({tool, "windowfocus", "--sync", window}, {}, env()).status == 0 &&
         run({tool, "key", keys}, {}, env()).status == 0;
}

std::string Xvfb::wait_window(const std::string& name, double seconds) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    last_search_ = run({which("xdotool"), "search", "--onlyvisible", "--name", "^" + name + "$"}, {}, env());
    const std::string& out = last_search_.out;
    if (last_search_.status == 0 && !out.empty()) return out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return {};
}

std::string Xvfb::windows_report() const {
  std::string report = read_file(dir_ / "xvfb.log") + "last search: status " +
                       std::to_string(last_search_.status) + " " + last_search_.out +
                       last_search_.err + "\n";
  const std::string xwininfo = which("xwininfo");
  if (!xwininfo.empty()) report += run({xwininfo, "-root", "-tree"}, {}, env()).out;
  return report;
}

std::string Xvfb::missing_window_report(const std::string& program,
                                        const std::string& log) const {
  return read_file(log) + windows_report() + stacks_of(program);
}

bool Xvfb::screenshot(const std::string& path, int x, int y, int w, int h) const {
  std::vector<std::string> argv = {which("import"), "-window", "root"};
  if (w > 0 && h > 0) {
    argv.push_back("-crop");
    argv.push_back(std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                   std::to_string(y));
    argv.push_back("+repage");
  }
  argv.push_back(path);
  RunResult r = run(argv, {}, env());
  return r.status == 0 && exists(path);
}

}  // namespace qmtest
