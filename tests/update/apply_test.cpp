// The Linux apply step with a recording runner: the exact programs of each step, the clean-up
// after a failure at every step, the path checks that run nothing, and what becomes of the
// programs that run from the installation (a window of this user or of another asked to quit
// and recorded to be started again as that user, anything else refused with nothing changed).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/support.h"
#include "common/update_fixture.h"
#include "handoff/handoff.h"
#include "platform/raii.h"
#include "update/internal.h"

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

const char* kMessage =
    "The update could not be mounted, verified or staged. Check signing and folder permissions.";

// Forwards to the real runner, except that it records every call, can fail one of them, can
// replace mktemp's answer, and never starts the swap script (its helper's run-script step).
struct Recorder {
  std::vector<Argv> calls;
  std::vector<int> detach;
  std::vector<uint32_t> limits;
  int fail_call = -1;
  int fail_status = 1;
  std::string mktemp_output;
  std::string stage;
};

int record(const char* const* argv, int detach, uint32_t limit_ms, char* out, size_t size,
           void* ctx) {
  auto* r = static_cast<Recorder*>(ctx);
  Argv a;
  for (const char* const* p = argv; *p; ++p) a.push_back(*p);
  r->calls.push_back(a);
  r->detach.push_back(detach);
  r->limits.push_back(limit_ms);
  if (out && size) out[0] = '\0';
  if (static_cast<int>(r->calls.size()) - 1 == r->fail_call) return r->fail_status;
  if (a.size() > 2 && a[1] == "update-step" && a[2] == "run-script") return 0;
  if (a[0] == "/usr/bin/mktemp" && !r->mktemp_output.empty()) {
    snprintf(out, size, "%s", r->mktemp_output.c_str());
    return 0;
  }
  const int status = qm_update_run_for(argv, detach, limit_ms, out, size);
  if (a[0] == "/usr/bin/mktemp") r->stage = std::string(out, strcspn(out, "\n"));
  return status;
}

class InteropUpdateApply : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(!qmtest::which("dpkg-deb").empty(), "dpkg-deb");
    ASSERT_TRUE(signer_.make(dir_ / "key"));
    hook_ = std::make_unique<qmtest::UpdateHook>("https://updates.test/", "", signer_.public_key());
    work_ = dir_ / "state/updates/install-1-0";
    fs::create_directories(work_);
    artifact_ = work_ + "/artifact.deb";
    std::string why;
    ASSERT_TRUE(qmtest::build_deb(dir_ / "build", "1.0.7",
                                  {{"bin/quaymarten-gui", {"#!/bin/sh\n", 0755}},
                                   {"bin/quaymarten", {"#!/bin/sh\n", 0755}},
                                   {"bin/quaymarten-native-host", {"#!/bin/sh\n", 0755}},
                                   {"share/quaymarten/version", {"1.0.7"}}},
                                  signer_, artifact_, {}, &why))
        << why;
    prefix_ = dir_ / "opt/quaymarten";
    qmtest::write_tree(prefix_, {{"share/quaymarten/version", {"1.0.6"}}});
  }
  int apply(Recorder& r, const char* prefix, char* msg, size_t size,
            const char* version = "1.0.7", const qm_update_install_options* options = nullptr) {
    return qm_update_apply_linux(artifact_.c_str(), version, prefix, record, &r, options, msg,
                                 size);
  }
  std::string mount() const { return work_ + "/mount"; }
  // Everything in the prefix's parent folder but the prefix: the stages left behind.
  std::set<std::string> stages() const {
    auto e = qmtest::dir_entries(dir_ / "opt");
    e.erase("quaymarten");
    return e;
  }
  Argv package_query() const {
    return {"/usr/bin/dpkg-deb", "-f", artifact_, "Package", "Version"};
  }
  Argv owner_query() const { return {"/usr/bin/dpkg-query", "-S", prefix_ + "/bin/quaymarten"}; }

  qmtest::TempDir dir_;
  qmtest::TestSigner signer_;
  std::unique_ptr<qmtest::UpdateHook> hook_;
  std::string work_, artifact_, prefix_;
};

TEST_F(InteropUpdateApply, StepsInOrder) {
  Recorder r;
  char msg[256] = "x";
  ASSERT_EQ(apply(r, prefix_.c_str(), msg, sizeof msg), 0);
  EXPECT_STREQ(msg, "");
  ASSERT_EQ(r.calls.size(), 12u);
  const std::string stage = r.stage;
  ASSERT_EQ(stage.rfind(dir_ / "opt/.quaymarten-update.", 0), 0u) << stage;
  constexpr uint32_t kCheck = 60000;
  const std::vector<std::pair<Argv, uint32_t>> want = {
      // Not the package manager's installation: the stage is swapped in.
      {owner_query(), 0},
      {{"/bin/mkdir", "-m", "700", mount()}, 0},
      {{"/usr/bin/dpkg-deb", "-x", artifact_, mount()}, 0},
      {package_query(), 0},
      {{"/usr/bin/mktemp", "-d", dir_ / "opt/.quaymarten-update.XXXXXX"}, 0},
      {{"/bin/cp", "-a", mount() + "/opt/quaymarten", stage + "/quaymarten"}, 0},
      {package_query(), 0},
      // Each staged program runs once, and not for longer than its limit.
      {{stage + "/quaymarten/bin/quaymarten", "version"}, kCheck},
      {{stage + "/quaymarten/bin/quaymarten-gui", "--snapshot"}, kCheck},
      {{stage + "/quaymarten/bin/quaymarten-native-host"}, kCheck},
      // The script's helper, kept in the attempt folder, answers.
      {{work_ + "/helper", "update-step", "version"}, 30000},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.calls[i], want[i].first) << "step " << i;
    EXPECT_EQ(r.limits[i], want[i].second) << "step " << i;
    EXPECT_EQ(r.detach[i], 0) << "step " << i;
  }
  // The script starts detached through its helper, with the limits it keeps.
  EXPECT_EQ(r.calls[11], (Argv{work_ + "/helper", "update-step", "run-script",
                               std::to_string(getpid()), stage, prefix_, work_, "swap", "0", "120",
                               "60", "60", "5", "60"}));
  EXPECT_EQ(r.detach[11], 1);
  // The stage holds a verified copy for the script, with the installation's own top folder,
  // and its record, which every user may read, says the update holds the installation.
  EXPECT_EQ(qmtest::read_file(stage + "/quaymarten/share/quaymarten/version"), "1.0.7");
  struct stat was {}, now {}, st {};
  ASSERT_EQ(stat(prefix_.c_str(), &was), 0);
  ASSERT_EQ(stat((stage + "/quaymarten").c_str(), &now), 0);
  EXPECT_EQ(now.st_mode & 07777, was.st_mode & 07777);
  ASSERT_EQ(stat(stage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  ASSERT_EQ(stat((stage + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(qm_update_running(prefix_.c_str()));
  EXPECT_FALSE(fs::exists(work_ + "/windows"));
}

TEST_F(InteropUpdateApply, FailureAtEachStepCleansUp) {
  for (int fail = 1; fail < 12; ++fail) {
    SCOPED_TRACE("failing call " + std::to_string(fail));
    fs::remove_all(mount());
    for (const std::string& s : stages()) fs::remove_all(dir_ / ("opt/" + s));
    Recorder r;
    r.fail_call = fail;
    r.fail_status = fail == 11 ? -1 : 1;
    char msg[256];
    ASSERT_EQ(apply(r, prefix_.c_str(), msg, sizeof msg), 4);
    const std::string said = fail == 10 ? "The update could not be started: " QM_BINARY_DIR
                                          "/bin/quaymarten is no program this update can run."
                                        : kMessage;
    EXPECT_EQ(std::string(msg), said);
    EXPECT_FALSE(fs::exists(work_ + "/helper"));
    std::vector<Argv> cleanup(r.calls.begin() + fail + 1, r.calls.end());
    std::vector<Argv> want;
    if (fail >= 5) want.push_back({"/bin/rm", "-rf", r.stage});
    if (fail >= 2) want.push_back({"/bin/rm", "-rf", mount()});
    EXPECT_EQ(cleanup, want);
    EXPECT_FALSE(fs::exists(mount()));
    EXPECT_TRUE(stages().empty());
    EXPECT_EQ(qmtest::read_file(prefix_ + "/share/quaymarten/version"), "1.0.6");
  }
}

TEST_F(InteropUpdateApply, UnexpectedStageIsLeftAlone) {
  const std::string elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  Recorder r;
  r.mktemp_output = elsewhere + "\n";
  char msg[256];
  ASSERT_EQ(apply(r, prefix_.c_str(), msg, sizeof msg), 4);
  EXPECT_STREQ(msg, kMessage);
  ASSERT_EQ(r.calls.size(), 6u);
  EXPECT_EQ(r.calls[5], (Argv{"/bin/rm", "-rf", mount()}));
  EXPECT_TRUE(fs::exists(elsewhere));
  // The message is cut to the buffer.
  Recorder r2;
  r2.fail_call = 1;
  char small[8];
  ASSERT_EQ(apply(r2, prefix_.c_str(), small, sizeof small), 4);
  EXPECT_STREQ(small, "The upd");
}

TEST_F(InteropUpdateApply, PathChecksRunNothing) {
  fs::create_directories(dir_ / "real/quaymarten");
  fs::create_directories(dir_ / "links");
  fs::create_directory_symlink(dir_ / "real/quaymarten", dir_ / "links/quaymarten");
  qmtest::write_file(dir_ / "file/quaymarten", "x");
  struct Case {
    const char* name;
    std::string artifact;
    std::string prefix;
    const char* version;
  };
  const Case cases[] = {
      {"relative prefix", artifact_, "quaymarten", "1.0.7"},
      {"prefix not named quaymarten", artifact_, dir_ / "opt", "1.0.7"},
      {"missing prefix", artifact_, dir_ / "missing/quaymarten", "1.0.7"},
      {"linked prefix", artifact_, dir_ / "links/quaymarten", "1.0.7"},
      {"prefix is a file", artifact_, dir_ / "file/quaymarten", "1.0.7"},
      {"artifact without a folder", "artifact.deb", prefix_, "1.0.7"},
      {"artifact path too long", "/" + std::string(4095, 'a'), prefix_, "1.0.7"},
      {"bad release version", artifact_, prefix_, "1.0"},
  };
  for (const Case& c : cases) {
    Recorder r;
    char msg[256] = "x";
    EXPECT_EQ(qm_update_apply_linux(c.artifact.c_str(), c.version, c.prefix.c_str(), record, &r,
                                    nullptr, msg, sizeof msg),
              4)
        << c.name;
    EXPECT_TRUE(r.calls.empty()) << c.name;
    EXPECT_STREQ(msg, "") << c.name;
  }
  // Without a path the default prefix is checked the same way (absent on a test machine, and
  // kept so while the check runs).
  const qmtest::MachineLock opt("opt-quaymarten");
  if (!fs::exists("/opt/quaymarten")) {
    Recorder r;
    EXPECT_EQ(qm_update_apply_linux(artifact_.c_str(), "1.0.7", nullptr, record, &r, nullptr,
                                    nullptr, 0),
              4);
    EXPECT_TRUE(r.calls.empty());
  }
}

// The processes of user `uid` that wait for an update as a window's waiter.
std::vector<pid_t> waiters_of(uid_t uid) {
  std::vector<pid_t> found;
  for (const std::string& name : qmtest::dir_entries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = "/proc/" + name;
    if (qmtest::read_file(dir + "/cmdline").rfind(std::string("quaymarten-gui\0--wait-for-update\0", 33), 0) != 0)
      continue;
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 && st.st_uid == uid) found.push_back(std::stoi(name));
  }
  return found;
}

// The pids of the fake window's "up" lines in its log, in order.
std::vector<pid_t> ups(const qmtest::Session& s) {
  std::vector<pid_t> pids;
  std::istringstream lines(s.log());
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("up ", 0) == 0) pids.push_back(std::stoi(line.substr(line.rfind("pid=") + 4)));
  return pids;
}

}  // namespace

// Windows of the installation while it is applied: this user's, another user's (asked by root,
// whom the window's endpoint lets in for that), and one an earlier update left running from
// under its stage. Each is asked whether it can be reached, then to quit through its own
// endpoint; it leaves a waiter of its own (its user, its session), which starts the window
// again once the update's record has its last word, with the whole environment it had.
TEST_F(InteropUpdateApply, WindowsQuitAndComeBackThroughTheirWaiters) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty(), "root and setpriv");
  struct Case {
    const char* name;
    uid_t uid;
    bool under_stage;
  };
  const Case cases[] = {{"root's window", 0, false},
                        {"nobody's window, asked by root", 65534, false},
                        {"a window left under an earlier stage", 0, true}};
  const qm_update_install_options options{qm_handoff_window_ask, 0, nullptr, nullptr};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prefix_);
    fs::remove_all(work_ + "/windows");
    fs::remove(work_ + "/helper");
    fs::remove_all(mount());
    for (const std::string& s : stages()) fs::remove_all(dir_ / ("opt/" + s));
    qmtest::write_tree(prefix_, {{"share/quaymarten/version", {"1.0.6"}}});
    fs::create_directories(prefix_ + "/bin");
    fs::copy_file(qmtest::fake_window_program(), prefix_ + "/bin/quaymarten-gui");
    qmtest::open_path(dir_.path(), prefix_ + "/bin");
    const qmtest::Session s = qmtest::make_session(dir_ / c.name, c.uid, c.uid ? 65534 : 0);
    qmtest::open_path(dir_.path(), dir_ / c.name);
    qmtest::Process window(qmtest::as_user(s, {prefix_ + "/bin/quaymarten-gui"}),
                           s.env({{"DISPLAY", ":42"}, {"QM_TEST_OTHER", "x"}}), dir_ / "window.log");
    ASSERT_TRUE(qmtest::wait_until([&] { return ups(s).size() == 1; }, std::chrono::seconds(30)))
        << qmtest::read_file(dir_ / "window.log");
    if (c.under_stage) {
      // What the swap of an earlier version did to a window it left running.
      fs::create_directories(dir_ / "opt/.quaymarten-update.Ab12Cd");
      fs::rename(prefix_, dir_ / "opt/.quaymarten-update.Ab12Cd/previous.app");
      qmtest::write_tree(prefix_, {{"share/quaymarten/version", {"1.0.6"}}});
      fs::create_directories(prefix_ + "/bin");
      fs::copy_file(qmtest::fake_window_program(), prefix_ + "/bin/quaymarten-gui");
    }

    Recorder r;
    char msg[256] = "x";
    const pid_t pid = window.pid();
    ASSERT_EQ(apply(r, prefix_.c_str(), msg, sizeof msg, "1.0.7", &options), 0) << msg;
    EXPECT_EQ(window.wait(std::chrono::seconds(0)), 0) << "gone before the script starts";
    EXPECT_NE(s.log().find("quit pid=" + std::to_string(pid)), std::string::npos) << s.log();
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.back()[7], "swap");
    // What the script needs to look for it later: no command line and no environment to start
    // it with, only where its endpoint is.
    EXPECT_EQ(qmtest::read_file(work_ + "/windows/001"),
              (c.uid ? "nobody (uid 65534)" : "root (uid 0)") + std::string(" on :42\n") +
                  std::to_string(c.uid) + "\n\n" + s.runtime + "\n");
    // Its waiter, of its own user, waits while the update holds the installation.
    std::vector<pid_t> waiting;
    ASSERT_TRUE(qmtest::wait_until([&] { return (waiting = waiters_of(c.uid)).size() == 1; },
                                   std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ups(s).size(), 1u) << "nothing starts while the update runs";

    // The update's last word: the waiter starts the installed window in the window's session.
    qm::unique_fd stage(open(r.stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(qm::update::state_change(
        stage.get(), [](qm::update::update_state& st) { st.word = qm::update::kWordDone; }));
    ASSERT_TRUE(qmtest::wait_until([&] { return ups(s).size() == 2; }, std::chrono::seconds(30)))
        << s.log();
    const pid_t back = ups(s).back();
    const std::string proc = "/proc/" + std::to_string(back);
    // Named by its path: to another user a window of a bare name is one of every installation.
    EXPECT_EQ(qmtest::read_file(proc + "/cmdline"), prefix_ + "/bin/quaymarten-gui" + '\0');
    EXPECT_NE(qmtest::read_file(proc + "/status").find("\nUid:\t" + std::to_string(c.uid) + "\t"),
              std::string::npos);
    std::string environ = qmtest::read_file(proc + "/environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    for (const std::string& v : {std::string("DISPLAY=:42"), "HOME=" + s.home,
                                 "XDG_RUNTIME_DIR=" + s.runtime, std::string("QM_TEST_OTHER=x")})
      EXPECT_NE(("\n" + environ).find("\n" + v + "\n"), std::string::npos) << v;
    EXPECT_TRUE(qmtest::wait_until([&] { return waiters_of(c.uid).empty(); },
                                   std::chrono::seconds(10)))
        << "the waiter ends once its window is up";
    kill(back, SIGTERM);
    EXPECT_TRUE(qmtest::wait_until([&] { return kill(back, 0) != 0; }, std::chrono::seconds(10)));
  }
}

namespace {

// What cannot be asked to quit stops the install before anything changes: a window when no way
// to ask is given, a window that refuses (it installs an update itself), a program of the
// installation that is no window (the window running beside it is not even asked), and a
// window that refuses after another one quit (that one comes back through its waiter).
TEST_F(InteropUpdateApply, ProgramsThatDoNotQuitRefuseTheInstall) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty(), "root and setpriv");
  const qm_update_install_options ask{qm_handoff_window_ask, 0, nullptr, nullptr};
  fs::create_directories(prefix_ + "/bin");
  fs::copy_file(qmtest::fake_window_program(), prefix_ + "/bin/quaymarten-gui");
  fs::copy_file("/bin/sleep", prefix_ + "/bin/quaymarten");
  qmtest::open_path(dir_.path(), prefix_ + "/bin");
  const qmtest::Session root = qmtest::make_session(dir_ / "root", 0, 0);
  const qmtest::Session nobody = qmtest::make_session(dir_ / "nobody", 65534, 65534);
  qmtest::open_path(dir_.path(), dir_ / "nobody");
  struct Case {
    const char* name;
    const qm_update_install_options* options;
    bool refusing;    // root's window refuses to quit
    bool program;     // a program that is no window runs
    bool first_quits;  // nobody's window runs first and quits
  };
  const Case cases[] = {{"no way to ask", nullptr, false, false, false},
                        {"a window that refuses", &ask, true, false, false},
                        {"a program that is no window", &ask, false, true, false},
                        {"one quits, the next refuses", &ask, true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const qmtest::Session* s : {&root, &nobody}) fs::remove(s->home + "/fake-window.log");
    fs::remove_all(work_ + "/windows");
    auto start = [&](const qmtest::Session& s) {
      qmtest::Process p(qmtest::as_user(s, {prefix_ + "/bin/quaymarten-gui"}), s.env());
      EXPECT_TRUE(qmtest::wait_until([&] { return s.log().find("up ") != std::string::npos; },
                                     std::chrono::seconds(30)));
      return p;
    };
    qmtest::Process first;
    if (c.first_quits) first = start(nobody);
    if (c.refusing) qmtest::write_file(root.home + "/fake-window.refuse", "");
    qmtest::Process window = start(root);
    fs::remove(root.home + "/fake-window.refuse");
    // Started as by hand: no child of the updating process.
    if (c.program)
      qmtest::Process({"/usr/bin/setsid", "-f", prefix_ + "/bin/quaymarten", "600"}, {},
                      "/dev/null")
          .wait();
    std::vector<qmtest::RunningProcess> programs;
    ASSERT_TRUE(qmtest::wait_until(
        [&] {
          programs = qmtest::processes_running(prefix_ + "/bin/quaymarten");
          return programs.size() == c.program;
        },
        std::chrono::seconds(10)));
    const pid_t culprit = c.program ? programs[0].pid : window.pid();

    Recorder r;
    char msg[256] = "x";
    ASSERT_EQ(apply(r, prefix_.c_str(), msg, sizeof msg, "1.0.7", c.options), 4);
    const std::string want = "Quaymarten is running for root (pid " + std::to_string(culprit) +
                             ")" + (c.refusing ? " and did not quit (installing)" : "") +
                             ": it must quit first.";
    EXPECT_EQ(std::string(msg), want);
    EXPECT_TRUE(window.running());
    EXPECT_EQ(root.log().find("quit "), std::string::npos) << "not asked, or it refused";
    EXPECT_FALSE(fs::exists(mount()));
    EXPECT_TRUE(stages().empty());
    EXPECT_EQ(qmtest::read_file(prefix_ + "/share/quaymarten/version"), "1.0.6");
    // No script starts; the window that quit comes back through its own waiter, as its user.
    for (const Argv& call : r.calls) EXPECT_FALSE(call.size() > 2 && call[2] == "run-script");
    EXPECT_FALSE(fs::exists(work_ + "/windows"));
    if (c.first_quits) {
      EXPECT_EQ(first.wait(std::chrono::seconds(0)), 0);
      std::vector<pid_t> back;
      ASSERT_TRUE(qmtest::wait_until([&] { return (back = ups(nobody)).size() == 2; },
                                     std::chrono::seconds(30)))
          << nobody.log();
      EXPECT_NE(qmtest::read_file("/proc/" + std::to_string(back[1]) + "/status")
                    .find("\nUid:\t65534\t"),
                std::string::npos);
      kill(back[1], SIGTERM);
      EXPECT_TRUE(
          qmtest::wait_until([&] { return kill(back[1], 0) != 0; }, std::chrono::seconds(10)));
    }
    if (c.program) kill(culprit, SIGKILL);
  }
}

}  // namespace
