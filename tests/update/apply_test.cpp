// The Linux apply step with a recording runner: the exact programs of each step, the clean-up
// after a failure at every step, the path checks that run nothing, and what becomes of the
// programs that run from the installation (a window of this user or of another asked to quit
// and recorded to be started again as that user, anything else refused with nothing changed).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "common/support.h"
#include "common/update_fixture.h"
#include "handoff/handoff.h"

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

const char* kMessage =
    "The update could not be mounted, verified or staged. Check signing and folder permissions.";

// Forwards to the real runner, except that it records every call, can fail one of them, can
// replace mktemp's answer, and never starts the swap script.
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
  if (a[0] == "/bin/sh") return 0;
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
  ASSERT_EQ(r.calls.size(), 11u);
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
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.calls[i], want[i].first) << "step " << i;
    EXPECT_EQ(r.limits[i], want[i].second) << "step " << i;
    EXPECT_EQ(r.detach[i], 0) << "step " << i;
  }
  const Argv& script = r.calls[10];
  ASSERT_EQ(script.size(), 10u);
  EXPECT_EQ(script[0], "/bin/sh");
  EXPECT_EQ(script[1], "-c");
  EXPECT_NE(script[2].find("apply.log"), std::string::npos);
  const Argv tail(script.begin() + 3, script.end());
  EXPECT_EQ(tail, (Argv{"quaymarten-update", std::to_string(getpid()), stage, prefix_, mount(),
                        work_, "swap"}));
  EXPECT_EQ(r.detach[10], 1);
  // The stage holds a verified copy for the script; no window quit, so none is to be started.
  EXPECT_EQ(qmtest::read_file(stage + "/quaymarten/share/quaymarten/version"), "1.0.7");
  EXPECT_FALSE(fs::exists(work_ + "/windows"));
}

TEST_F(InteropUpdateApply, FailureAtEachStepCleansUp) {
  for (int fail = 1; fail < 11; ++fail) {
    SCOPED_TRACE("failing call " + std::to_string(fail));
    fs::remove_all(mount());
    for (const std::string& s : stages()) fs::remove_all(dir_ / ("opt/" + s));
    Recorder r;
    r.fail_call = fail;
    r.fail_status = fail == 10 ? -1 : 1;
    char msg[256];
    ASSERT_EQ(apply(r, prefix_.c_str(), msg, sizeof msg), 4);
    EXPECT_STREQ(msg, kMessage);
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

}  // namespace

// Windows of the installation while it is applied: this user's, another user's (asked by root,
// whom the window's endpoint lets in for that), and one an earlier update left running from
// under its stage. Each quits through its own endpoint and is recorded to be started again as
// its user, with its session's variables and nothing else of its environment.
TEST_F(InteropUpdateApply, WindowsQuitAndAreRecordedToStartAgainAsTheirUsers) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty(), "root and setpriv");
  struct Case {
    const char* name;
    uid_t uid;
    bool under_stage;
  };
  const Case cases[] = {{"root's window", 0, false},
                        {"nobody's window, asked by root", 65534, false},
                        {"a window left under an earlier stage", 0, true}};
  const qm_update_install_options options{qm_handoff_window_quit, 0};
  const mode_t mask = umask(022);
  umask(mask);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prefix_);
    fs::remove_all(work_ + "/windows");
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
    ASSERT_TRUE(qmtest::wait_until([&] { return s.log().find("up ") != std::string::npos; },
                                   std::chrono::seconds(30)))
        << qmtest::read_file(dir_ / "window.log");
    if (c.under_stage) {
      // What the swap of an earlier version did to a window it left running.
      fs::create_directories(dir_ / "opt/.quaymarten-update.Ab12Cd");
      fs::rename(prefix_, dir_ / "opt/.quaymarten-update.Ab12Cd/previous.app");
      qmtest::write_tree(prefix_, {{"share/quaymarten/version", {"1.0.6"}}});
    }

    Recorder r;
    char msg[256] = "x";
    const pid_t pid = window.pid();
    ASSERT_EQ(apply(r, prefix_.c_str(), msg, sizeof msg, "1.0.7", &options), 0) << msg;
    EXPECT_EQ(window.wait(std::chrono::seconds(0)), 0) << "gone before the script starts";
    EXPECT_NE(s.log().find("quit pid=" + std::to_string(pid)), std::string::npos) << s.log();
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.back().back(), "swap");

    std::istringstream lines(qmtest::read_file(work_ + "/windows/001"));
    Argv got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got[0], (c.uid ? "nobody (uid 65534)" : "root (uid 0)") + std::string(" on :42"));
    char want_mask[8];
    snprintf(want_mask, sizeof want_mask, "%04o", static_cast<unsigned>(mask));
    EXPECT_EQ(got[1], want_mask);
    Argv head = {"/usr/bin/env", "-i"};
    if (c.uid)
      head = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
              "/usr/bin/env", "-i"};
    EXPECT_EQ(Argv(got.begin() + 2, got.begin() + 2 + static_cast<long>(head.size())), head);
    EXPECT_EQ(got[got.size() - 2], "QUAYMARTEN_READY_FD=3");
    EXPECT_EQ(got.back(), prefix_ + "/bin/quaymarten-gui") << "the installation's window";
    const std::set<std::string> vars(got.begin() + 2 + static_cast<long>(head.size()),
                                     got.end() - 2);
    for (const std::string& v :
         {std::string("DISPLAY=:42"), "HOME=" + s.home, "XDG_RUNTIME_DIR=" + s.runtime,
          "QUAYMARTEN_STATE_DIR=" + s.home + "/state"})
      EXPECT_EQ(vars.count(v), 1u) << v;
    for (const std::string& v : vars)
      EXPECT_TRUE(v.rfind("QM_TEST_OTHER=", 0) && v.rfind("ASAN_OPTIONS=", 0)) << v;
  }
}

// What cannot be asked to quit stops the install before anything changes: a window when no way
// to ask is given, a window that refuses (it installs an update itself), a program of the
// installation that is no window (the window running beside it is not even asked), and a
// window that refuses after another one quit (that one is started again).
TEST_F(InteropUpdateApply, ProgramsThatDoNotQuitRefuseTheInstall) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty(), "root and setpriv");
  const qm_update_install_options ask{qm_handoff_window_quit, 0};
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
    // Only the window that quit is started again, by the script, whatever it was.
    std::vector<Argv> scripts;
    for (const Argv& call : r.calls)
      if (call[0] == "/bin/sh") scripts.push_back(call);
    if (c.first_quits) {
      ASSERT_EQ(scripts.size(), 1u);
      EXPECT_EQ(scripts[0][5], "") << "no stage";
      EXPECT_EQ(scripts[0].back(), "restart");
      EXPECT_EQ(qmtest::dir_entries(work_ + "/windows"), std::set<std::string>{"001"});
      EXPECT_EQ(first.wait(std::chrono::seconds(0)), 0);
    } else {
      EXPECT_TRUE(scripts.empty());
    }
    if (c.program) kill(culprit, SIGKILL);
  }
}
