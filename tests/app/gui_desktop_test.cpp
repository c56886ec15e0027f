// quaymarten-gui in daily use under a virtual X server, driven with xdotool as a user would:
// the controller child it starts (and how it ends), text typed at xdotool's own speed, a quit
// while a diagnose run waits for a name server, a close without a tray host, and a download
// cut off by a killed window.
//
// Every window runs in a network namespace of the test's own (a fresh one, or the client side
// of tools/netlab), with the update check at launch off and no session bus, so no tray host
// answers; the X server and the controller socket are reached through their socket files,
// which work across namespaces. Pictures taken on the way are kept under
// <build>/artifacts/gui.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "common/netlab.h"
#include "common/netns.h"
#include "common/support.h"
#include "common/xvfb.h"
#include "handoff/handoff.h"
#include "platform/png.h"
#include "ui/core/frame.h"
#include "ui/upload/upload.h"

using namespace qmtest;
using clock_type = std::chrono::steady_clock;

namespace {

bool wait_for(const std::function<bool()>& done, double seconds) {
  auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (clock_type::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

std::string real(const std::string& path) {
  char buf[4096];
  return realpath(path.c_str(), buf) ? buf : path;
}

// Fields of /proc/PID/stat after the command name: state is [0], the parent [1].
std::vector<std::string> stat_fields(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> out;
  size_t at = s.rfind(')');
  if (at == std::string::npos) return out;
  std::istringstream in(s.substr(at + 2));
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Running (not zombie) `quaymarten controller serve --destination DEST` processes.
std::vector<pid_t> controllers(const std::string& dest) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string cmd = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
    std::vector<std::string> argv;
    for (size_t at = 0; at < cmd.size();) {
      size_t nul = cmd.find('\0', at);
      if (nul == std::string::npos) nul = cmd.size();
      argv.push_back(cmd.substr(at, nul - at));
      at = nul + 1;
    }
    if (argv.size() == 5 && argv[0].size() >= 11 &&
        argv[0].compare(argv[0].size() - 11, 11, "/quaymarten") == 0 && argv[1] == "controller" &&
        argv[2] == "serve" && argv[4] == dest) {
      auto f = stat_fields(pid_t(pid));
      if (!f.empty() && f[0] != "Z") out.push_back(pid_t(pid));
    }
  }
  closedir(d);
  return out;
}

// Children of `parent` that ended and were not reaped.
int zombies_of(pid_t parent) {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    auto f = stat_fields(pid_t(pid));
    if (f.size() > 1 && f[0] == "Z" && f[1] == std::to_string(parent)) ++n;
  }
  closedir(d);
  return n;
}

uint64_t screen_hash(const Xvfb& x, const std::string& path) {
  std::vector<uint8_t> px;
  uint32_t w = 0, h = 0;
  if (!x.screenshot(path) || !qm_png_read_rgba(path.c_str(), 8192, &px, &w, &h)) return 0;
  return qm_frame_hash(px.data(), px.size());
}

// A link the window lists: the veth pair <name>0 and <name>1 in `ns`, both up, the first named
// by `alias` and holding 198.18.0.1/24.
bool add_link(const NetNs& ns, const std::string& name, const std::string& alias) {
  const std::string a = name + "0", b = name + "1";
  return ns.ip({"link", "add", a, "type", "veth", "peer", "name", b}) &&
         ns.ip({"link", "set", a, "alias", alias}) &&
         ns.ip({"addr", "add", "198.18.0.1/24", "dev", a}) &&
         ns.ip({"link", "set", a, "up"}) && ns.ip({"link", "set", b, "up"});
}

class InteropGuiDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_x_tools()) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    QM_REQUIRE(can_use_netns(), "root and network namespaces");
    x_ = std::make_unique<Xvfb>(1040, 760);
    ASSERT_TRUE(x_->ok());
    settings("");
  }
  void settings(const std::string& more) {
    std::ofstream(state_.path() + "/settings.txt") << "check_at_launch=0\n" << more;
  }
  // The window's environment: a home without Downloads, no session bus (so no tray host) and
  // the controller's socket in a folder of the test's own.
  std::map<std::string, std::string> env() const {
    return x_->env({{"ASAN_OPTIONS", "detect_leaks=0"},
                    {"QUAYMARTEN_STATE_DIR", state_.path()},
                    {"HOME", home_.path()},
                    {"XDG_CONFIG_HOME", home_ / ".config"},
                    {"XDG_DOWNLOAD_DIR", ""},
                    {"QM_RUNTIME_DIR", run_.path()},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_ / "no-bus"},
                    {"LANGUAGE", "en"}});
  }
  // quaymarten-gui ARGS inside the namespace NS; its standard error in `log_`.
  Process gui(const std::string& ns, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, QM_GUI_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process(argv, env(), log_);
  }
  std::string window() {
    std::string win = x_->wait_window("Quaymarten", 60);
    if (win.empty()) ADD_FAILURE() << x_->missing_window_report(QM_GUI_PROGRAM, log_);
    if (!win.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));  // drawn
    return win;
  }
  void key(const std::string& win, const std::string& k) { EXPECT_TRUE(x_->key(win, k)) << k; }
  // A click at a frame pixel (the window fills this screen 1:1), which also gives it the focus.
  void click(const std::string& win, int x, int y) {
    x_->xdotool({"mousemove", "--window", win, std::to_string(x), std::to_string(y), "click", "1"});
  }
  // Types through XTEST at xdotool's default speed, Shift and all, into the focused window.
  void type(const std::string& text) { x_->xdotool({"type", text}); }
  // Types a link and a folder into the download tab and presses START, all with the pointer
  // and the keyboard of the X server.
  void start_download(const std::string& win, const std::string& link, const std::string& folder) {
    key(win, "ctrl+2");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    click(win, 100, 190);  // the link field
    type(link);
    click(win, 100, 260);  // the destination field
    type(folder);
    click(win, 100, 320);  // START
  }
  // One phone link, ph0, and a mobile-data-off.txt holding `text`: the window shows the download
  // tab (picture `shot`) and leaves the file as it is; a click on the phone's mobile-data box
  // (ticked off: its mobile data is off) allows it, and the file then reads `after`.
  void phone_box_click(const std::string& text, const std::string& shot, const std::string& after) {
    NetNs ns("gx");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(add_link(ns, "ph", "iPhone USB"));
    const std::string file = state_ / "mobile-data-off.txt";
    write_file(file, text);
    Process g = gui(ns.name(), {"--smoke", "60"});
    std::string win = window();
    ASSERT_FALSE(win.empty());
    click(win, 500, 700);  // focus, on an empty spot
    x_->xdotool({"key", "ctrl+2"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    x_->screenshot(gui_artifacts() + "/" + shot);
    EXPECT_EQ(read_file(file), text) << "start-up leaves the file alone";
    click(win, 800, 396);  // the phone's mobile-data box
    EXPECT_TRUE(wait_for([&] { return read_file(file) == after; }, 10))
        << read_file(file).substr(0, 80);
    x_->xdotool({"key", "ctrl+q"});
    EXPECT_EQ(g.wait(std::chrono::seconds(10)), 0);
  }
  // The controller socket answers the job list (asked as the native host asks it).
  bool controller_answers() {
    char reply[4096];
    return qm_handoff_request(run_.path().c_str(), QM_HANDOFF_JOBS_LIST, "-", 1, 2000, reply,
                              sizeof reply) &&
           strncmp(reply, "ok", 2) == 0;
  }

  // A file that programs started with `ip netns exec NS` see as /etc/FILE (the convention of
  // ip-netns: /etc/netns/NS/X is mounted over /etc/X); removed when the test ends.
  void etc_file(const std::string& ns, const std::string& file, const std::string& text) {
    const std::string dir = "/etc/netns/" + ns;
    etc_dirs_.push_back(dir);
    const std::string path = dir + "/" + file;
    ASSERT_EQ(run({"mkdir", "-p", path.substr(0, path.rfind('/'))}).status, 0);
    write_file(path, text);
  }
  // Inside NS, the system's trust store holds only the lab's CA.
  void trust_only(const std::string& ns, const std::string& ca_file) {
    etc_file(ns, "ssl/openssl.cnf", read_file("/etc/ssl/openssl.cnf"));
    etc_file(ns, "ssl/certs/ca-certificates.crt", read_file(ca_file));
  }
  void TearDown() override {
    for (const auto& d : etc_dirs_) run({"rm", "-rf", d});
  }

  TempDir state_, home_, run_, work_;
  std::string log_ = work_ / "gui.log";
  std::unique_ptr<Xvfb> x_;
  std::vector<std::string> etc_dirs_;
};

}  // namespace

// The window starts the controller with a Downloads folder it makes; killed, it takes the
// controller with it; the next window starts its own, and quitting ends that one too.
TEST_F(InteropGuiDesktop, ControllerChildLivesAndEndsWithItsWindow) {
  const std::string downloads = home_ / "Downloads";
  NetNs ns1("gd");
  ASSERT_TRUE(ns1.ok());
  Process first = gui(ns1.name());
  ASSERT_FALSE(window().empty());
  ASSERT_TRUE(wait_for([&] { return controller_answers(); }, 15)) << read_file(log_);
  struct stat st {};
  ASSERT_EQ(stat(downloads.c_str(), &st), 0) << "the missing Downloads folder was made";
  const mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  const std::string dest = real(downloads);
  auto kids = controllers(dest);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(stat_fields(kids[0]).at(1), std::to_string(first.pid())) << "the window's own child";

  auto killed_at = clock_type::now();
  first.stop(SIGKILL);
  EXPECT_TRUE(wait_for([&] { return controllers(dest).empty(); }, 2.0))
      << "a controller outlived its window by " << seconds_since(killed_at) << " s";
  EXPECT_FALSE(controller_answers());

  NetNs ns2("gd");
  ASSERT_TRUE(ns2.ok());
  Process second = gui(ns2.name());
  std::string win = window();
  ASSERT_FALSE(win.empty());
  ASSERT_TRUE(wait_for([&] { return controller_answers(); }, 15)) << read_file(log_);
  kids = controllers(dest);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(stat_fields(kids[0]).at(1), std::to_string(second.pid()));
  key(win, "ctrl+q");
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(controllers(dest).empty()) << "quitting stops the window's controller";
}

// A controller the user runs by hand serves already: the window's own child ends at once, is
// reaped and logged, and the window leaves the user's controller running when it quits.
TEST_F(InteropGuiDesktop, ControllerStartedByHandIsLeftAlone) {
  const std::string downloads = home_ / "Downloads";
  ASSERT_EQ(mkdir(downloads.c_str(), 0755), 0);
  const std::string gui_program = QM_GUI_PROGRAM;
  const std::string cli = gui_program.substr(0, gui_program.rfind('/')) + "/quaymarten";
  Process by_hand({cli, "controller", "serve", "--destination", downloads},
                  {{"QM_RUNTIME_DIR", run_.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_TRUE(wait_for([&] { return controller_answers(); }, 15));
  NetNs ns("gd");
  ASSERT_TRUE(ns.ok());
  Process g = gui(ns.name());
  std::string win = window();
  ASSERT_FALSE(win.empty());
  auto logged = [&](const std::string& text) {
    return read_file(log_).find(text) != std::string::npos;
  };
  ASSERT_TRUE(wait_for([&] { return logged("controller exited"); }, 10));
  EXPECT_TRUE(logged("quaymarten-gui: controller exited with status 5\n")) << read_file(log_);
  EXPECT_EQ(zombies_of(g.pid()), 0) << "the child that ended was reaped";
  key(win, "ctrl+q");
  EXPECT_EQ(g.wait(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(by_hand.running());
  EXPECT_TRUE(controller_answers()) << "the user's controller still serves";
}

// The window started a second time, as from the menu again: the second start shows the first
// window (hidden meanwhile, as a window manager hides a minimised one) and ends with 0; one
// window, one controller. The controller child, killed, is started again by its window: the
// browser is served for as long as the window runs.
TEST_F(InteropGuiDesktop, SecondStartShowsTheFirstWindowThatKeepsTheBrowserServed) {
  NetNs ns("gs");
  ASSERT_TRUE(ns.ok());
  Process first = gui(ns.name());
  const std::string win = window();
  ASSERT_FALSE(win.empty());
  ASSERT_TRUE(wait_for([&] { return controller_answers(); }, 15)) << read_file(log_);
  const std::string dest = real(home_ / "Downloads");
  const auto kids = controllers(dest);
  ASSERT_EQ(kids.size(), 1u);

  x_->xdotool({"windowunmap", "--sync", win});
  ASSERT_TRUE(x_->wait_window("Quaymarten", 0.2).empty()) << "hidden";
  const std::string second_log = work_ / "second.log";
  Process second({"ip", "netns", "exec", ns.name(), QM_GUI_PROGRAM}, env(), second_log);
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 0) << read_file(second_log);
  EXPECT_EQ(x_->wait_window("Quaymarten", 10), win) << "the first window is shown again";
  x_->screenshot(gui_artifacts() + "/second_start_shown.png");
  EXPECT_TRUE(first.running());
  EXPECT_EQ(controllers(dest), kids) << "still the first window's one controller";
  EXPECT_TRUE(controller_answers());

  kill(kids[0], SIGKILL);
  ASSERT_TRUE(wait_for(
      [&] {
        const auto now = controllers(dest);
        return now.size() == 1 && now[0] != kids[0] && controller_answers();
      },
      20))
      << read_file(log_);
  EXPECT_EQ(stat_fields(controllers(dest)[0]).at(1), std::to_string(first.pid()));
  EXPECT_NE(read_file(log_).find("quaymarten-gui: controller ended by signal 9\n"
                                 "quaymarten-gui: controller started again\n"),
            std::string::npos)
      << read_file(log_);

  key(win, "ctrl+q");
  EXPECT_EQ(first.wait(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(controllers(dest).empty());
}

// Text typed at xdotool's own speed, Shift pressed close before each capital: a link with
// mixed case and punctuation and the folder for it in the download tab (the download of that
// very name arrives, so every byte of both was right), and a bucket name in the upload form
// (read back from upload.txt).
TEST_F(InteropGuiDesktop, TypedTextArrivesByteForByte) {
  Netlab lab({"200mbit"});
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  const std::string name = "Qm-Typed_File.v2~(A+b=C,d;e@f!g$h').BIN";
  const std::string sha = lab.make_file(name, 300000, 5);
  const std::string folder = work_ / "Saved-Here_2";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string link = "https://" + lab.server_addr() + ":" + std::to_string(lab.https_port()) +
                           "/" + name + "?Token=XyZ-09&n=1";
  trust_only(lab.client_ns(), lab.ca_file());
  Process g = gui(lab.client_ns(), {"--smoke", "60"});
  std::string win = window();
  ASSERT_FALSE(win.empty());
  start_download(win, link, folder + "/");
  const std::string saved = folder + "/" + name;
  EXPECT_TRUE(wait_for([&] { return sha256sum(saved) == sha; }, 30))
      << "files: " << [&] {
           std::string s;
           for (const auto& n : dir_entries(folder)) s += n + " ";
           return s;
         }();
  x_->screenshot(gui_artifacts() + "/typed_download.png");

  const std::string bucket = "Qm-Bucket.Typed_2024-ABCdefGHIjk";
  key(win, "ctrl+3");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int32_t bx = 0, by = 0, bw = 0, bh = 0;
  ASSERT_TRUE(qm_gui_upload_rect(QM_UP_BUCKET, &bx, &by, &bw, &bh));
  click(win, bx + bw / 2, by + bh / 2);
  type(bucket);
  key(win, "Return");  // editing ends: the form is saved
  const std::string form = state_ / "upload.txt";
  EXPECT_TRUE(wait_for(
      [&] { return read_file(form).find("\nbucket=" + bucket + "\n") != std::string::npos; }, 5))
      << read_file(form);
  x_->screenshot(gui_artifacts() + "/typed_upload.png");
  key(win, "ctrl+q");
  EXPECT_EQ(g.wait(std::chrono::seconds(10)), 0);
}

// mobile-data-off.txt kept as a link into a dotfile folder: the window reads the phone as off
// through it, and a click on the phone's mobile-data box on the download tab (allowing it)
// writes the file the link leads to. The link stays a link.
TEST_F(InteropGuiDesktop, PhoneSwitchedOffInALinkedFileStaysOff) {
  NetNs ns("gm");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(add_link(ns, "ph", "iPhone USB"));
  TempDir dots;
  const std::string real = dots / "mobile-data-off.txt", link = state_ / "mobile-data-off.txt";
  write_file(real, "ph0\n");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  Process g = gui(ns.name(), {"--smoke", "60"});
  std::string win = window();
  ASSERT_FALSE(win.empty());
  key(win, "ctrl+2");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  x_->screenshot(gui_artifacts() + "/phone_off_linked.png");
  click(win, 800, 396);  // the mobile-data box of the first (and only) link: allowed now
  EXPECT_TRUE(wait_for([&] { return read_file(real).empty(); }, 10)) << read_file(real);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x_->screenshot(gui_artifacts() + "/phone_allowed_linked.png");
  click(win, 800, 396);  // and off again
  EXPECT_TRUE(wait_for([&] { return read_file(real) == "ph0\n"; }, 10)) << read_file(real);
  struct stat st{};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(dir_entries(dots.path()), std::set<std::string>{"mobile-data-off.txt"});
  key(win, "ctrl+q");
  EXPECT_EQ(g.wait(std::chrono::seconds(10)), 0);
}

// A settings.txt the window refuses (no regular file: a FIFO) stays as it is when the settings
// tab opens, the tab's status line says so, and the first setting changed on purpose (a click
// on START IN FULL SCREEN) replaces it, keeping the update check at launch off.
TEST_F(InteropGuiDesktop, RefusedSettingsFileIsKeptUntilASettingChanges) {
  const std::string path = state_ / "settings.txt";
  unlink(path.c_str());  // the fixture's own
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto kept = [&path] {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  };
  NetNs ns("gs");
  ASSERT_TRUE(ns.ok());
  Process g = gui(ns.name(), {"--smoke", "60"});
  std::string win = window();
  ASSERT_FALSE(win.empty());
  key(win, "ctrl+7");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  x_->screenshot(gui_artifacts() + "/settings_file_refused.png");
  EXPECT_TRUE(kept()) << "opening the tab rewrote the refused file";
  click(win, 800, 156 + 58 * 5 + 20);  // START IN FULL SCREEN: on to off
  EXPECT_TRUE(wait_for([&] { return !kept(); }, 10));
  const std::string saved = read_file(path);
  EXPECT_NE(saved.find("\nstart_fullscreen=0\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\ncheck_at_launch=0\n"), std::string::npos) << saved;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x_->screenshot(gui_artifacts() + "/settings_file_replaced.png");
  key(win, "ctrl+q");
  EXPECT_EQ(g.wait(std::chrono::seconds(10)), 0);
}

// A mobile-data-off.txt whose line after the phone's name is not UTF-8: the phone stays off (a
// click on its mobile-data box allows it, which empties the file) and the download tab says
// that a line was skipped (phone_off_skipped_line.png).
TEST_F(InteropGuiDesktop, PhoneStaysOffPastALineThatIsNotUtf8) {
  phone_box_click("ph0\n\xff\n", "phone_off_skipped_line.png", "");
}

// A mobile-data-off.txt over 64 KiB, saved by another editor (a byte-order mark, lines ended
// by CR LF), that names the phone first and another phone past its first 64 KiB: the phone
// stays off, the download tab says that only the start of the file was read
// (phone_off_file_over_64k.png), and a click that allows the phone keeps every other name of
// the file, the unread ones included.
TEST_F(InteropGuiDesktop, PhoneStaysOffInAFileOver64KiB) {
  std::string text = "\xEF\xBB\xBFph0\r\nen5\r\n";
  while (text.size() < 70000) text += std::string(98, '#') + "\r\n";
  text += "usb9\r\n";
  const std::string unread = text.substr(text.rfind('\n', 64 * 1024 - 1) + 1);
  phone_box_click(text, "phone_off_file_over_64k.png", "en5\n" + unread);
}

// A diagnose run waits for a name server that never answers (one in the namespace that takes
// the query and keeps quiet): Ctrl+Q still ends the window at once.
TEST_F(InteropGuiDesktop, QuitDuringADiagnoseNameLookup) {
  NetNs ns("gq");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(add_link(ns, "dg", "Ethernet"));
  ASSERT_TRUE(ns.ip({"addr", "add", "198.18.0.53/24", "dev", "dg1"}));
  etc_file(ns.name(), "resolv.conf", "nameserver 198.18.0.53\noptions timeout:5 attempts:2\n");
  const std::string queries = work_ / "queries";
  Process silent({"ip", "netns", "exec", ns.name(), "/usr/bin/python3", "-c",
                  "import socket\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.bind(('198.18.0.53', 53))\n"
                  "while True:\n"
                  "    q, _ = s.recvfrom(512)\n"
                  "    print(q.hex(), flush=True)\n"},
                 {}, queries);
  Process g = gui(ns.name(), {"--smoke", "60"});
  std::string win = window();
  ASSERT_FALSE(win.empty());
  key(win, "ctrl+6");
  key(win, "Down");
  key(win, "Right");   // ALL LINKS AT ONCE: straight to the speed test, no ping
  key(win, "Return");
  ASSERT_TRUE(wait_for([&] { return !read_file(queries).empty(); }, 10))
      << "the speed test never asked the name server";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x_->screenshot(gui_artifacts() + "/diagnose_lookup.png");
  auto quit_at = clock_type::now();
  key(win, "ctrl+q");
  EXPECT_EQ(g.wait(std::chrono::seconds(20)), 0);
  // The resolver waits 5 s per attempt: a quit that waited for the lookup takes at least that.
  EXPECT_LT(seconds_since(quit_at), 4.5) << "quitting waited for the name lookup";
}

// "Keep running" is on and no tray host is there: the close button asks for the window to be
// minimised, which no window manager does here, so it stays on screen and stays live.
TEST_F(InteropGuiDesktop, CloseWithoutATrayHostKeepsThePictureLive) {
  settings("keep_in_menu_bar=1\n");
  NetNs ns("gc");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(add_link(ns, "ct", "Ethernet"));
  // Traffic on the link, so that the monitor's figures and graph move with every tick.
  ASSERT_TRUE(ns.ip({"neigh", "add", "198.18.0.9", "lladdr", "02:00:00:00:00:09", "dev", "ct0",
                     "nud", "permanent"}));
  Process traffic({"ip", "netns", "exec", ns.name(), "/usr/bin/python3", "-c",
                   "import socket, time\n"
                   "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                   "while True:\n"
                   "    s.sendto(b'q' * 1200, ('198.18.0.9', 9))\n"
                   "    time.sleep(0.05)\n"});
  Process g = gui(ns.name());
  std::string win = window();
  ASSERT_FALSE(win.empty());
  const std::string a = gui_artifacts() + "/close_live_a.png";
  const std::string b = gui_artifacts() + "/close_live_b.png";
  auto changes = [&] {
    uint64_t before = screen_hash(*x_, a);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    uint64_t after = screen_hash(*x_, b);
    return before != 0 && after != 0 && before != after;
  };
  ASSERT_TRUE(changes()) << "the picture does not move even before the close";
  ASSERT_TRUE(traffic.running());
  key(win, "ctrl+w");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(x_->wait_window("Quaymarten", 2), win) << "the window stays on screen";
  EXPECT_TRUE(changes()) << "the picture froze after the close";
  EXPECT_TRUE(g.running());
  key(win, "ctrl+q");
  EXPECT_EQ(g.wait(std::chrono::seconds(10)), 0);
}

// A window killed during a download leaves its staging folder with a part of the payload; the
// next window removes it before anything else.
TEST_F(InteropGuiDesktop, StagingFolderOfAKilledWindowGoesAtTheNextStart) {
  Netlab lab({"4mbit"});
  if (!lab.ok()) GTEST_SKIP() << lab.error();
  lab.make_file("big.bin", 16 << 20, 7);  // half a minute at this rate
  const std::string folder = work_ / "in";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  trust_only(lab.client_ns(), lab.ca_file());
  Process g = gui(lab.client_ns(), {"--smoke", "60"});
  std::string win = window();
  ASSERT_FALSE(win.empty());
  start_download(win, lab.url("big.bin"), folder);
  std::string stage;
  const bool under_way = wait_for(
      [&] {
        for (const auto& n : dir_entries(folder))
          if (n.rfind(".qm-stage-", 0) == 0) stage = folder + "/" + n;
        struct stat st {};
        return !stage.empty() && stat((stage + "/payload").c_str(), &st) == 0 && st.st_blocks > 0;
      },
      30);
  x_->screenshot(gui_artifacts() + "/staging_download.png");
  ASSERT_TRUE(under_way) << "no download under way (see staging_download.png)";
  g.stop(SIGKILL);
  ASSERT_EQ(access(stage.c_str(), F_OK), 0) << "the killed window left its folder";
  EXPECT_EQ(read_file(state_ / "download-stage.txt"), stage + "\n");
  Process next = gui(lab.client_ns(), {"--smoke", "60"});
  std::string win2 = window();
  ASSERT_FALSE(win2.empty());
  EXPECT_NE(access(stage.c_str(), F_OK), 0) << "the next window removed it";
  EXPECT_NE(access((state_ / "download-stage.txt").c_str(), F_OK), 0);
  EXPECT_TRUE(dir_entries(folder).empty());
  key(win2, "ctrl+q");
  EXPECT_EQ(next.wait(std::chrono::seconds(10)), 0);
}
