// A real Chromium hands a link to a real controller through quaymarten-native-host: the
// registration writes the browser's manifest, a fixture extension sends one download twice by
// one-shot messages and lists the jobs over a port, and reports every reply to this test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/nginx.h"
#include "common/support.h"
#include "nativehost/registration.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qmtest::TempDir;

const std::string kHost = std::string(QM_BINARY_DIR) + "/bin/quaymarten-native-host";
const std::string kQuaymarten = std::string(QM_BINARY_DIR) + "/bin/quaymarten";
const std::string kExtension = std::string(QM_SOURCE_DIR) + "/tests/fixtures/nativehost_extension";

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

uint64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The extension's reports: POST /<name> with the reply as the body. A request for /wait is
// answered only once the test releases it, so that the job list is asked at a known moment.
class ReportListener {
 public:
  ReportListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReportListener() {
    stop_ = true;
    release();
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  void release() {
    std::lock_guard<std::mutex> l(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until every name in `names` (or "error") has been reported.
  std::map<std::string, std::string> wait_for(const std::vector<std::string>& names,
                                              std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, limit, [&] {
      if (reports_.count("error")) return true;
      for (const auto& n : names)
        if (!reports_.count(n)) return false;
      return true;
    });
    return reports_;
  }
  bool asked_to_wait() {
    std::lock_guard<std::mutex> l(m_);
    return waiting_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) answer(c);
    }
  }
  void answer(int c) {
    std::string in;
    char buf[4096];
    size_t body_at = std::string::npos, length = 0;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && in.size() < 65536) {
      if (body_at != std::string::npos && in.size() >= body_at + length) break;
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, size_t(n));
      if (body_at == std::string::npos && (body_at = in.find("\r\n\r\n")) != std::string::npos) {
        body_at += 4;
        std::string head = in.substr(0, body_at);
        for (auto& ch : head) ch = char(tolower(ch));
        size_t cl = head.find("content-length:");
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 15));
      }
    }
    std::string method = in.substr(0, in.find(' '));
    size_t path_at = in.find(' ') + 1;
    std::string path = in.substr(path_at, in.find(' ', path_at) - path_at);
    if (method == "POST" && path == "/wait") {
      std::unique_lock<std::mutex> l(m_);
      waiting_ = true;
      cv_.wait_for(l, 60s, [&] { return released_; });
    } else if (method == "POST" && body_at != std::string::npos && path.size() > 1) {
      std::lock_guard<std::mutex> l(m_);
      reports_[path.substr(1)] = in.substr(body_at, length);
      cv_.notify_all();
    }
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nAccess-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Methods: POST\r\nConnection: close\r\n\r\n";
    ssize_t ignored = send(c, out.data(), out.size(), MSG_NOSIGNAL);
    (void)ignored;
    close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::string> reports_;
  bool released_ = false, waiting_ = false;
};

// The extension's identifier from its manifest's "key": the first 32 hex digits of the SHA-256
// of the DER key, each written 'a' + its value.
std::string extension_id() {
  auto r = qmtest::run({"/usr/bin/python3", "-c",
                        "import base64,hashlib,json,sys\n"
                        "k=json.load(open(sys.argv[1]))['key']\n"
                        "h=hashlib.sha256(base64.b64decode(k)).hexdigest()[:32]\n"
                        "print(''.join(chr(97+int(c,16)) for c in h))",
                        kExtension + "/manifest.json"});
  return r.status == 0 ? r.out.substr(0, 32) : "";
}

// Processes still carrying `marker` on their command line (helpers left behind by a browser).
std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = qmtest::read_file(e.path().string() + "/cmdline");
    if (contains(cmd, marker)) out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

class InteropChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(!qmtest::which("chromium").empty(), "chromium");
    QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
    id = extension_id();
    ASSERT_EQ(id.size(), 32u);
    // The install prefix: the host program stands in as a small launcher that notes when and
    // with what arguments the browser started it, then becomes the real host.
    prefix = t / "prefix";
    fs::create_directories(prefix + "/bin");
    fs::create_directories(prefix + "/share/quaymarten");
    starts = t / "host-starts";
    qmtest::write_file(prefix + "/bin/quaymarten-native-host",
                       "#!/bin/sh\nprintf '%s %s\\n' \"$(date +%s%N)\" \"$1\" >> '" + starts +
                           "'\nexec '" + kHost + "' \"$@\"\n",
                       0755);
    ASSERT_TRUE(nginx.start()) << nginx.why();
    payload = qmtest::random_bytes(2 * 1048576 + 5, 25);
    qmtest::write_file(nginx.root() + "/file.bin", payload);
  }

  void start_controller() {
    controller_log = t / "controller.log";
    controller = qmtest::Process({kQuaymarten, "controller", "serve", "--destination", dest.path(),
                                  "--allow-private-urls", "--ca-file", nginx.ca_file()},
                                 {{"QM_RUNTIME_DIR", rt.path()}}, controller_log);
    ASSERT_TRUE(wait_log("\"controller.listening\"", 20s)) << qmtest::read_file(controller_log);
  }

  bool wait_log(const std::string& piece, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    do {
      if (contains(qmtest::read_file(controller_log), piece)) return true;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  struct BrowserRun {
    std::map<std::string, std::string> reports;
    uint64_t launched_ns = 0;
  };

  // One browser run with a fresh home and profile whose manifest allows `allowed_id`.
  // `during` runs while the browser is up, after the reports named in `wanted` arrived.
  BrowserRun run_browser(const std::string& allowed_id, ReportListener& listener,
                         const std::vector<std::string>& wanted,
                         const std::function<void()>& during = {}) {
    BrowserRun out;
    auto home = std::make_unique<TempDir>();
    std::string profile = home->path() + "/.config/chromium";
    fs::create_directories(profile);
    qm_nh_layout layout{prefix.c_str(), home->path().c_str(), nullptr,
                        {allowed_id.c_str(), nullptr, nullptr}};
    EXPECT_EQ(qm_nh_register_all_in(&layout), 1);
    EXPECT_TRUE(fs::exists(profile + "/NativeMessagingHosts/com.quaymarten.native_host.json"));

    std::string ext = home->path() + "/extension";
    fs::create_directories(ext);
    for (const char* f : {"manifest.json", "background.js"})
      fs::copy_file(kExtension + "/" + f, ext + "/" + f);
    qmtest::write_file(ext + "/config.js",
                       "const CONFIG = {report: \"http://127.0.0.1:" +
                           std::to_string(listener.port()) + "/\", url: \"" +
                           nginx.url("/file.bin") + "\"};\n");

    out.launched_ns = realtime_ns();
    qmtest::Process browser(
        {"chromium", "--headless=new", "--no-sandbox", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-gpu",
         "--user-data-dir=" + profile, "--load-extension=" + ext, "about:blank"},
        {{"HOME", home->path()}, {"QM_RUNTIME_DIR", rt.path()}}, home->path() + "/browser.log");
    out.reports = listener.wait_for(wanted, 60s);
    if (during) during();
    // Chromium never ends by itself: stop it by its pid; its helpers end with it.
    browser.stop(SIGTERM);
    EXPECT_GE(browser.wait(20s), 0) << "browser did not end";
    for (int i = 0; i < 50 && !processes_with(profile).empty(); ++i)
      std::this_thread::sleep_for(100ms);
    for (pid_t left : processes_with(profile)) kill(left, SIGKILL);
    if (::testing::Test::HasFailure())
      std::cerr << "browser log:\n" << qmtest::read_file(home->path() + "/browser.log");
    return out;
  }

  TempDir t, rt, dest;
  qmtest::Nginx nginx;
  qmtest::Process controller;
  std::string id, prefix, starts, payload, controller_log;
};

TEST_F(InteropChromium, HandsALinkToTheController) {
  start_controller();
  ReportListener listener;
  std::map<std::string, std::string> reports;
  BrowserRun run = run_browser(id, listener, {"first", "second"}, [&] {
    // The job list is asked once the download has finished, so that it is known exactly.
    EXPECT_TRUE(wait_log("\"job.finished\"", 60s)) << qmtest::read_file(controller_log);
    listener.release();
    reports = listener.wait_for({"first", "second", "jobs"}, 30s);
  });
  EXPECT_EQ(reports.count("error"), 0u) << reports["error"];
  EXPECT_EQ(reports["first"],
            R"({"v":1,"id":"first","ok":true,"type":"download","accepted":true,"job":1,"duplicate":false})");
  EXPECT_EQ(reports["second"],
            R"({"v":1,"id":"second","ok":true,"type":"download","accepted":true,"job":1,"duplicate":true})");
  const std::string size = std::to_string(payload.size());
  EXPECT_EQ(reports["jobs"],
            R"({"v":1,"id":"list","ok":true,"type":"jobs","accepted":true,"jobs":[{"job":1,"kind":"download","state":"done","bytes":")" +
                size + R"(","total":")" + size + R"(","name":"file.bin"}]})");
  EXPECT_EQ(qmtest::read_file(dest / "file.bin"), payload);

  // Every start of the host: the extension's origin as its first argument, soon after launch.
  std::vector<std::string> lines;
  std::istringstream in(qmtest::read_file(starts));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);  // two one-shot messages and one port
  for (const auto& l : lines) EXPECT_EQ(l.substr(l.find(' ') + 1), "chrome-extension://" + id + "/");
  uint64_t first_start = std::stoull(lines[0].substr(0, lines[0].find(' ')));
  double after_ms = double(first_start - run.launched_ns) / 1e6;
  std::cout << "host first started " << after_ms << " ms after the browser was launched\n";
  EXPECT_LT(after_ms, 30000.0);
  controller.stop(SIGTERM);
}

TEST_F(InteropChromium, HostNeverStartsForAnotherExtension) {
  start_controller();
  ReportListener listener;
  // A valid identifier, but not the fixture extension's.
  std::string other(32, 'a');
  ASSERT_NE(other, id);
  BrowserRun run = run_browser(other, listener, {"error"});
  ASSERT_EQ(run.reports.count("error"), 1u) << "no refusal reported";
  EXPECT_TRUE(contains(run.reports["error"], "forbidden")) << run.reports["error"];
  EXPECT_FALSE(fs::exists(starts));
  EXPECT_FALSE(fs::exists(dest / "file.bin"));
  controller.stop(SIGTERM);
}

}  // namespace
