// `quaymarten update` against nginx over HTTPS, run as the test-hooked tool so that the feed,
// the release address and the key are the test's own. Installs run the tool from a test
// prefix, so that the prefix above its bin/ is the installation the script swaps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>

#include "common/nginx.h"
#include "common/support.h"
#include "common/update_fixture.h"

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

class InteropCliUpdate : public qmtest::CliUpdateTest {};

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
  // The command has ended: the script swaps the prefix. No window quit for it (none ran), so
  // none is started: the new version's programs decide.
  ASSERT_TRUE(script_ended()) << log();
  EXPECT_EQ(installed_version(), "1.0.7");
  EXPECT_EQ(marker(), "");
  EXPECT_NE(log().find("the new version's programs run at " + prefix_), std::string::npos)
      << log();
}

TEST_F(InteropCliUpdate, ConfirmedAtThePrompt) {
  const std::string available = publish("available.json", "1.0.7");
  const qmtest::RunResult r = update({"update", "install", "--feed", available}, "yes\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("status installer_started\n"), std::string::npos) << r.out;
  ASSERT_TRUE(script_ended()) << log();
  EXPECT_EQ(installed_version(), "1.0.7");
}

}  // namespace

// A window of this installation runs while the command updates it, and a controller started
// by hand: the command asks, stops and waits for neither. The window keeps working on its own
// version (its controller too), shows the notice once the update is over, and restarts itself
// into the new version as soon as no transfer runs; the controller runs on, of its version. A
// window of another installation sees nothing.
TEST_F(InteropCliUpdate, RunningProgramsAreLeftAloneAndTheWindowRestartsItself) {
  const std::string available = publish("available.json", "1.0.7");
  const qmtest::Session session = qmtest::make_session(dir_ / "user", 0, 0);
  const qmtest::Session elsewhere = qmtest::make_session(dir_ / "elsewhere", 0, 0);
  // A transfer runs in the window until the test ends it.
  qmtest::write_file(session.home + "/fake-window.busy", "");
  qmtest::Process mine = window(prefix_, session);
  qmtest::Process other = window(dir_ / "elsewhere/quaymarten", elsewhere);
  fs::create_directories(dir_ / "by-hand-run");
  fs::create_directories(dir_ / "by-hand-downloads");
  chmod((dir_ / "by-hand-run").c_str(), 0700);
  qmtest::Process by_hand({prefix_ + "/bin/quaymarten", "controller", "serve", "--destination",
                           dir_ / "by-hand-downloads"},
                          {{"QM_RUNTIME_DIR", dir_ / "by-hand-run"}}, dir_ / "controller.log");
  ASSERT_TRUE(qmtest::wait_until(
      [&] { return session.log().find("controller pid=") != std::string::npos; },
      std::chrono::seconds(30)))
      << session.log();
  const pid_t controller =
      std::stoi(session.log().substr(session.log().find("controller pid=") + 15));
  struct stat old_cli {};
  ASSERT_EQ(stat((prefix_ + "/bin/quaymarten").c_str(), &old_cli), 0);
  // The programs' own files, as the kernel keeps them for them.
  auto runs = [&](pid_t pid) {
    struct stat st {};
    return stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) == 0 &&
           st.st_ino == old_cli.st_ino && st.st_dev == old_cli.st_dev;
  };
  ASSERT_TRUE(runs(controller));

  const qmtest::RunResult r = update({"update", "install", "--feed", available, "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("status installer_started\n"), std::string::npos) << r.out;
  ASSERT_TRUE(script_ended()) << log();
  EXPECT_EQ(installed_version(), "1.0.7");
  EXPECT_NE(log().find(": done\n"), std::string::npos) << log();
  // Told, and still working on its version while its transfer runs.
  ASSERT_TRUE(qmtest::wait_until(
      [&] { return session.log().find("updated pid=" + std::to_string(mine.pid())) !=
                   std::string::npos; },
      std::chrono::seconds(20)))
      << session.log();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_TRUE(mine.running());
  EXPECT_TRUE(runs(controller)) << "its controller is of the window's version";
  EXPECT_TRUE(by_hand.running() && runs(by_hand.pid()))
      << qmtest::read_file(dir_ / "controller.log");
  EXPECT_EQ(marker(), "");
  // The transfer ends: it restarts into the new version (the stand-in writes "new").
  fs::remove(session.home + "/fake-window.busy");
  ASSERT_TRUE(qmtest::wait_until([&] { return marker() == "new\n"; }, std::chrono::seconds(20)))
      << session.log();
  EXPECT_NE(session.log().find("restart pid=" + std::to_string(mine.pid())), std::string::npos);
  EXPECT_EQ(mine.wait(std::chrono::seconds(10)), 0)
      << qmtest::read_file(session.home + "/window.log");
  EXPECT_TRUE(qmtest::wait_until([&] { return kill(controller, 0) != 0; },
                                 std::chrono::seconds(10)))
      << "the old controller ended with its window";
  EXPECT_TRUE(other.running());
  EXPECT_EQ(elsewhere.log().find("updated"), std::string::npos) << elsewhere.log();
  by_hand.stop();
}

// SIGTERM to the command while a staged program hangs in its check: the program and what it
// started are ended, and nothing of the attempt stays (stage, unpacked package, artifact).
TEST_F(InteropCliUpdate, SignalDuringTheChecksLeavesNothing) {
  const std::string checking = dir_ / "checking";
  qmtest::DebFiles files = programs("new");
  files["bin/quaymarten-gui"] = {
      "#!/bin/sh\n[ \"$1\" = --snapshot ] && { echo $$ > " + checking + "; exec sleep 600; }\n",
      0755};
  files["share/quaymarten/version"] = {"1.0.7"};
  const std::string deb = nginx_->root() + "/releases/quaymarten_1.0.7.deb";
  std::string why;
  ASSERT_TRUE(qmtest::build_deb(dir_ / "build", "1.0.7", files, signer_, deb, {}, &why)) << why;
  qm_update_release rel;
  qmtest::sign_release(signer_, "linux", "1.0.7", nginx_->url("/releases/quaymarten_1.0.7.deb"),
                       deb, &rel);
  qmtest::write_file(nginx_->root() + "/releases/hangs.json", qmtest::feed_json(&rel));
  std::map<std::string, std::string> env = {
      {"QM_TEST_UPDATE_VENDOR", nginx_->url("/")},
      {"QM_TEST_UPDATE_CA", nginx_->ca_file()},
      {"QM_TEST_UPDATE_KEY", qmtest::hex_lower(signer_.public_key(), 32)},
      {"QUAYMARTEN_STATE_DIR", dir_ / "state"}};
  qmtest::Process command({prefix_ + "/bin/quaymarten", "update", "install", "--yes", "--feed",
                           nginx_->url("/releases/hangs.json"), "--format", "json"},
                          env, dir_ / "command.log");
  ASSERT_TRUE(qmtest::wait_until([&] { return !qmtest::read_file(checking).empty(); },
                                 std::chrono::seconds(60)));
  const pid_t check = std::stoi(qmtest::read_file(checking));
  kill(command.pid(), SIGTERM);
  EXPECT_EQ(command.wait(std::chrono::seconds(20)), 130) << qmtest::read_file(dir_ / "command.log");
  EXPECT_NE(qmtest::read_file(dir_ / "command.log").find("\"status\":\"cancelled\""),
            std::string::npos);
  EXPECT_TRUE(qmtest::wait_until([&] { return kill(check, 0) != 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(qmtest::dir_entries(dir_ / "opt"), std::set<std::string>{"quaymarten"});
  EXPECT_EQ(qmtest::dir_entries(dir_ / "state/updates"), std::set<std::string>{});
  EXPECT_EQ(installed_version(), "1.0.6");
}
