#include "common/xvfb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
  // The server picks a free display number itself, taking its lock file atomically, and
  // writes the number on its standard output once it listens: two test processes that chose
  // the same number by looking first would share one server.
  const std::string log = dir_ / "xvfb.log";
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  server_ = Process({xvfb, "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"}, {}, log);
  for (int i = 0; i < 400 && server_.running(); ++i) {
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        display_ = ":" + line;
        ok_ = true;
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  server_.stop();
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
  std::string report = "last search: status " + std::to_string(last_search_.status) + " " +
                       last_search_.out + last_search_.err + "\n";
  const std::string xwininfo = which("xwininfo");
  if (!xwininfo.empty()) report += run({xwininfo, "-root", "-tree"}, {}, env()).out;
  return report;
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
