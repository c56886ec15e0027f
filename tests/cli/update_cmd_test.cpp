// `quaymarten update` against nginx over HTTPS, run as the test-hooked tool so that the feed,
// the release address and the key are the test's own. Installs run the tool from a test
// prefix, so that the prefix above its bin/ is the installation the script swaps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/nginx.h"
#include "common/support.h"
#include "common/update_fixture.h"
#include "handoff/handoff.h"
#include "ipc/ipc.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = std::string(QM_BINARY_DIR) + "/bin/quaymarten";
const std::string kHooked = std::string(QM_BINARY_DIR) + "/tests/quaymarten_hooked";
const std::string kUsage =
    "quaymarten: usage (update check|install [--yes] [--feed https://...] [--format "
    "text|json])\n";
const std::string kUsageJson = "{\"schema_version\":1,\"error\":\"usage\",\"exit_code\":2}\n";

TEST(CliUpdate, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"update", "check", "--yes"}, kUsage},
      {{"--format", "json", "update", "check", "--yes"}, kUsageJson},
      // "--yes" is refused once every option is read.
      {{"update", "check", "--yes", "--format", "json"}, kUsageJson},
      {{"update", "check", "--format", "xml", "--format", "json"}, kUsage},
      {{"update", "check", "--feed", "http://127.0.0.1/feed.json"}, kUsage},
      {{"update", "check", "--feed", "https://a b/feed.json"}, kUsage},
      {{"update", "check", "--feed", "https://a/\x7f"}, kUsage},
      {{"update", "check", "--feed", "https://" + std::string(505, 'a')}, kUsage},
      {{"update", "check", "--feed"}, kUsage},
      {{"update", "check", "--format", "xml"}, kUsage},
      {{"update", "check", "--format", "json", "--format", "json"}, kUsageJson},
      {{"update", "install", "--yes", "--yes"}, kUsage},
      {{"update", "check", "now"}, kUsage},
      {{"update", "check", "install"}, kUsage},
      {{"--feed", "https://a/f", "--feed", "https://a/f", "update", "check"}, kUsage},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const qmtest::RunResult r = qmtest::run(argv);
    std::string line;
    for (const auto& a : c.args) line += a.substr(0, 30) + " ";
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_EQ(r.out, "") << line;
  }
}

// The endpoint of a running window of the installation at `prefix`, served by the test: every
// request is answered `reply`; with `ends` the "window" lets its endpoint go a second after it
// answered, as a window that quits does once its transfers have stopped.
class FakeWindow {
 public:
  FakeWindow(const std::string& dir, const std::string& prefix, std::string reply, bool ends)
      : reply_(std::move(reply)), ends_(ends) {
    char name[32];
    EXPECT_TRUE(qm_handoff_window_endpoint(prefix.c_str(), name, sizeof name));
    qm_ipc_config cfg;
    qm_ipc_defaults(&cfg);
    cfg.handler = handle;
    cfg.ctx = this;
    EXPECT_EQ(qm_ipc_server_open(dir.c_str(), name, &cfg, &server_), QM_IPC_OK);
    thread_ = std::thread([this] {
      while (!stop_ && !(answered_ && ends_)) qm_ipc_server_poll(server_, 50);
      if (answered_ && ends_) std::this_thread::sleep_for(std::chrono::seconds(1));
      gone_ = true;  // set first: a command that did not wait can never see it set
      qm_ipc_server_close(server_);
    });
  }
  ~FakeWindow() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }
  bool gone() const { return gone_; }

 private:
  static uint32_t handle(void* ctx, const uint8_t* payload, uint64_t length, uint8_t* out,
                         uint64_t* out_length) {
    auto* w = static_cast<FakeWindow*>(ctx);
    const std::string text(reinterpret_cast<const char*>(payload), size_t(length));
    {
      std::lock_guard<std::mutex> lock(w->mu_);
      w->asked_.push_back(text.substr(0, text.find('\n')));
    }
    memcpy(out, w->reply_.data(), w->reply_.size());
    *out_length = w->reply_.size();
    w->answered_ = true;
    return QM_IPC_STATUS_OK;
  }
  std::string reply_;
  bool ends_;
  qm_ipc_server* server_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false}, answered_{false}, gone_{false};
  std::mutex mu_;
  std::vector<std::string> asked_;
};

class InteropCliUpdate : public qmtest::UpdateServerTest {
 protected:
  void SetUp() override {
    UpdateServerTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) require_dpkg();
    if (IsSkipped() || HasFatalFailure()) return;
    make_prefix();
    fs::copy_file(kHooked, prefix_ + "/bin/quaymarten", fs::copy_options::overwrite_existing);
  }
  // Publishes a feed (and, for a version, a package signed by `by`); returns the feed URL.
  std::string publish(const std::string& name, const char* version,
                      const qmtest::TestSigner* by = nullptr) {
    std::string body = qmtest::feed_json(nullptr);
    if (version) {
      const std::string deb = "quaymarten_" + std::string(version) + ".deb";
      const std::string path = nginx_->root() + "/releases/" + deb;
      std::string why;
      qmtest::DebFiles files = programs("new");
      files["share/quaymarten/version"] = {version};
      EXPECT_TRUE(qmtest::build_deb(dir_ / "build", version, files, signer_, path, {}, &why))
          << why;
      qm_update_release r;
      qmtest::sign_release(by ? *by : signer_, "linux", version, nginx_->url("/releases/" + deb),
                           path, &r);
      body = qmtest::feed_json(&r);
    }
    qmtest::write_file(nginx_->root() + "/releases/" + name, body);
    return nginx_->url("/releases/" + name);
  }
  qmtest::RunResult update(std::vector<std::string> args, const std::string& input = {},
                           std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), prefix_ + "/bin/quaymarten");
    env.insert({"QM_TEST_UPDATE_VENDOR", nginx_->url("/")});
    env.insert({"QM_TEST_UPDATE_CA", nginx_->ca_file()});
    env.insert({"QM_TEST_UPDATE_KEY", qmtest::hex_lower(signer_.public_key(), 32)});
    env.insert({"QUAYMARTEN_STATE_DIR", dir_ / "state"});
    env.insert({"QM_RUNTIME_DIR", runtime()});
    return qmtest::run(args, input, env);
  }
  // The runtime folder of the command and of the windows a test serves.
  std::string runtime() {
    const std::string dir = dir_ / "run";
    mkdir(dir.c_str(), 0700);
    return dir;
  }

};

TEST_F(InteropCliUpdate, CheckOutcomes) {
  const std::string current = publish("current.json", "1.0.6");
  const std::string available = publish("available.json", "1.0.7");
  const std::string none = publish("none.json", nullptr);
  qmtest::write_file(nginx_->root() + "/releases/invalid.json", "{\"schema\":2,\"latest\":null}");
  const std::string invalid = nginx_->url("/releases/invalid.json");
  const std::string missing = nginx_->url("/releases/missing.json");
  struct Case {
    std::string feed;
    int status;
    const char* word;
  };
  const Case cases[] = {
      {current, 0, "current"}, {available, 0, "available"}, {none, 0, "none_published"},
      {invalid, 7, "invalid"}, {missing, 3, "unreachable"},
  };
  for (const Case& c : cases) {
    const qmtest::RunResult r = update({"update", "check", "--feed", c.feed, "--format", "json"});
    EXPECT_EQ(r.status, c.status) << c.word << r.err;
    EXPECT_NE(r.out.find(std::string("\"status\":\"") + c.word + "\""), std::string::npos) << r.out;
  }
  qmtest::RunResult r = update({"--format", "json", "update", "check", "--feed", none});
  EXPECT_EQ(r.out,
            "{\"schema_version\":1,\"command\":\"update.check\",\"current\":\"1.0.6\","
            "\"feed\":\"" +
                none + "\",\"status\":\"none_published\",\"latest\":null}\n");
  r = update({"update", "check", "--feed", available});
  EXPECT_EQ(r.status, 0);
  const std::string head = "current 1.0.6\nfeed " + available +
                           "\nstatus available\nlatest 1.0.7\nurl " +
                           nginx_->url("/releases/quaymarten_1.0.7.deb") + "\nsha256 ";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6);
  r = update({"update", "check", "--feed", available, "--format", "json"});
  EXPECT_NE(r.out.find(",\"latest\":{\"version\":\"1.0.7\",\"url\":\"" +
                       nginx_->url("/releases/quaymarten_1.0.7.deb") + "\",\"sha256\":\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"minimum_macos\":\"\",\"requires\":\"\",\"size\":"), std::string::npos);
}

TEST_F(InteropCliUpdate, InstallRefusals) {
  const std::string current = publish("current.json", "1.0.6");
  const std::string none = publish("none.json", nullptr);
  const std::string forged = publish("forged.json", "1.0.7", &other_);
  const std::string available = publish("available.json", "1.0.7");
  qmtest::RunResult r = update({"update", "install", "--feed", current, "--format", "json"});
  EXPECT_EQ(r.status, 7);
  EXPECT_NE(r.out.find("\"status\":\"invalid\""), std::string::npos);
  EXPECT_NE(r.out.find(",\"exit_code\":7,\"message\":\"Installation requires a newer version.\"}"),
            std::string::npos)
      << r.out;
  r = update({"update", "install", "--feed", none});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "current 1.0.6\nfeed " + none + "\nstatus none_published\n");
  r = update({"update", "install", "--feed", forged, "--yes"});
  EXPECT_EQ(r.status, 7);
  EXPECT_NE(r.out.find("status invalid\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nThe update signature or artifact metadata is invalid.\n"),
            std::string::npos);
  for (const char* answer : {"n\n", "", "y", "yes please\n", "Y"}) {
    r = update({"update", "install", "--feed", available, "--format", "json"}, answer);
    EXPECT_EQ(r.status, 130) << answer;
    EXPECT_NE(r.out.find("\"status\":\"cancelled\""), std::string::npos) << answer;
    EXPECT_EQ(r.err, "Install Quaymarten 1.0.7 (current 1.0.6)? [y/N] ") << answer;
  }
  // No state folder: neither QUAYMARTEN_STATE_DIR, XDG_STATE_HOME nor HOME.
  r = update({"update", "install", "--feed", available, "--yes"}, "",
             {{"QUAYMARTEN_STATE_DIR", ""}, {"XDG_STATE_HOME", ""}, {"HOME", ""}});
  EXPECT_EQ(r.status, 6);
  EXPECT_NE(r.out.find("status io_error\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "state/updates")) << "nothing was downloaded";
  // A relative QUAYMARTEN_STATE_DIR names no folder; a file where the state folder should be
  // is named in the message.
  const std::string file = dir_ / "file";
  qmtest::write_file(file, "not a folder\n");
  r = update({"update", "install", "--feed", available, "--yes"}, "",
             {{"QUAYMARTEN_STATE_DIR", "state"}, {"XDG_STATE_HOME", file}});
  EXPECT_EQ(r.status, 6);
  EXPECT_NE(r.out.find("status io_error\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nThe state folder cannot be used (" + file + ": not a folder).\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(installed_version(), "1.0.6");
}

TEST_F(InteropCliUpdate, InstallSwapsThePrefix) {
  const std::string available = publish("available.json", "1.0.7");
  const qmtest::RunResult r =
      update({"update", "install", "--feed", available, "--yes", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"status\":\"installer_started\""), std::string::npos);
  EXPECT_NE(r.out.find(",\"exit_code\":0,\"message\":\"\"}\n"), std::string::npos) << r.out;
  // The command has ended: the script swaps the prefix and starts the new version.
  qmtest::wait_until([&] { return !marker().empty(); },
                     std::chrono::seconds(20));
  EXPECT_EQ(marker(), "new\n");
  EXPECT_EQ(installed_version(), "1.0.7");
  const auto attempts = qmtest::dir_entries(dir_ / "state/updates");
  ASSERT_EQ(attempts.size(), 1u);
  const std::string work = dir_ / ("state/updates/" + *attempts.begin());
  qmtest::wait_until([&] { return !fs::exists(work + "/mount"); }, std::chrono::seconds(20));
  EXPECT_EQ(qmtest::dir_entries(work), (std::set<std::string>{"apply.log"}));
}

TEST_F(InteropCliUpdate, ConfirmedAtThePrompt) {
  const std::string available = publish("available.json", "1.0.7");
  const qmtest::RunResult r = update({"update", "install", "--feed", available}, "yes\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("status installer_started\n"), std::string::npos) << r.out;
  qmtest::wait_until([&] { return !marker().empty(); },
                     std::chrono::seconds(20));
  EXPECT_EQ(installed_version(), "1.0.7");
}

}  // namespace

// A window of this installation runs: it is asked to quit and the swap waits until it has gone;
// a window of another installation is not asked.
TEST_F(InteropCliUpdate, WindowOfTheInstallationQuitsBeforeTheSwap) {
  const std::string available = publish("available.json", "1.0.7");
  FakeWindow mine(runtime(), prefix_, "ok quitting", true);
  FakeWindow other(runtime(), dir_ / "elsewhere/quaymarten", "ok quitting", true);
  const qmtest::RunResult r = update({"update", "install", "--feed", available, "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("status installer_started\n"), std::string::npos) << r.out;
  EXPECT_EQ(mine.asked(), std::vector<std::string>{"window.quit"});
  EXPECT_TRUE(mine.gone()) << "the command ended before the window had gone";
  EXPECT_TRUE(other.asked().empty());
  ASSERT_TRUE(qmtest::wait_until([&] { return !marker().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(marker(), "new\n");
  EXPECT_EQ(installed_version(), "1.0.7");
}

// A window that cannot quit (it installs an update itself) stops the install: nothing staged,
// nothing moved, nothing started, and the message says what to do.
TEST_F(InteropCliUpdate, WindowThatCannotQuitStopsTheInstall) {
  const std::string available = publish("available.json", "1.0.7");
  FakeWindow mine(runtime(), prefix_, "err installing", false);
  const qmtest::RunResult r =
      update({"update", "install", "--feed", available, "--yes", "--format", "json"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("\"status\":\"apply_failed\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"message\":\"Quaymarten is running and did not quit (installing): quit "
                       "Quaymarten first.\"}"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(mine.asked(), std::vector<std::string>{"window.quit"});
  EXPECT_EQ(qmtest::dir_entries(dir_ / "opt"), std::set<std::string>{"quaymarten"});
  EXPECT_EQ(installed_version(), "1.0.6");
  EXPECT_EQ(marker(), "");
  for (const std::string& attempt : qmtest::dir_entries(dir_ / "state/updates"))
    EXPECT_TRUE(qmtest::dir_entries(dir_ / ("state/updates/" + attempt)).empty()) << attempt;
}
