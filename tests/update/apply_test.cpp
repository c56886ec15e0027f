// The Linux apply step with a recording runner: the exact programs of each step, what the
// staged programs are run from (a tree nobody but the caller may change), the clean-up after a
// failure at every step, and the path checks that run nothing. No other program is looked at.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/support.h"
#include "common/update_fixture.h"
#include "platform/raii.h"
#include "update/internal.h"

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

const char* kMessage =
    "The update could not be mounted, verified or staged. Check signing and folder permissions.";

// Forwards to the real runner, except that it records every call, can fail one of them, can
// replace mktemp's answer, and never starts the swap script (its helper's run-script step): a
// process that only waits takes the script's place as the holder of the installation.
struct Recorder {
  std::vector<Argv> calls;
  std::vector<int> detach;
  std::vector<uint32_t> limits;
  int fail_call = -1;
  int fail_status = 1;
  std::string mktemp_output;
  std::string stage;
  // What others than the caller could change in the staged tree when its programs ran.
  std::vector<std::string> open_to_others;
  pid_t script = -1;
  ~Recorder() {
    if (script > 0) {
      kill(script, SIGKILL);
      waitpid(script, nullptr, 0);
    }
  }
};

// Everything from `root` down that is not the caller's or that others may write.
void others_may_change(const std::string& root, std::vector<std::string>* out) {
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) return;
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) out->push_back(root);
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string& name : qmtest::dir_entries(root))
    others_may_change(root + "/" + name, out);
}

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
  if (a.size() > 2 && a[1] == "update-step" && a[2] == "run-script") {
    r->script = fork();
    if (r->script == 0) {
      for (;;) pause();
    }
    qm::unique_fd stage(open(r->stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    qm::update::state_change(stage.get(), [r](qm::update::update_state& s) {
      s.holders.push_back(qm::update::holder_of(r->script));
    });
    return 0;
  }
  if (a.size() == 2 && a[1] == "version" && a[0].find("/.quaymarten-update.") != std::string::npos)
    others_may_change(r->stage, &r->open_to_others);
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
  // A group shares the installation: its folder is the group's and the group may write it.
  ASSERT_EQ(chown(prefix_.c_str(), geteuid(), getegid()), 0);
  ASSERT_EQ(chmod(prefix_.c_str(), 02775), 0);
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
                               "60", "60", "5"}));
  EXPECT_EQ(r.detach[11], 1);
  // The staged programs ran from a tree that nobody but the caller could change: the
  // installation's group and mode are not the staged tree's; they are recorded for the script,
  // which gives them once it has accepted the new version.
  EXPECT_EQ(r.open_to_others, std::vector<std::string>{});
  EXPECT_EQ(qmtest::read_file(stage + "/quaymarten/share/quaymarten/version"), "1.0.7");
  struct stat st {};
  ASSERT_EQ(stat((stage + "/quaymarten").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(stage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  ASSERT_EQ(stat((stage + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  qm::update::update_state record;
  ASSERT_TRUE(qm::update::state_read(stage, &record));
  EXPECT_EQ(record.top.mode, 02775u);
  EXPECT_EQ(record.top.gid, getegid());
  EXPECT_EQ(record.work, work_);
  EXPECT_EQ(record.word, "starting");
  // The record, which every user may read, says the update holds the installation.
  EXPECT_EQ(qm_update_hold(prefix_.c_str(), nullptr, 0), QM_UPDATE_HELD);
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

}  // namespace
