// The Linux apply step with a recording runner: the exact programs of each step, the clean-up
// after a failure at every step, and the path checks that run nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/support.h"
#include "common/update_fixture.h"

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
  int fail_call = -1;
  int fail_status = 1;
  std::string mktemp_output;
  std::string stage;
};

int record(const char* const* argv, int detach, char* out, size_t size, void* ctx) {
  auto* r = static_cast<Recorder*>(ctx);
  Argv a;
  for (const char* const* p = argv; *p; ++p) a.push_back(*p);
  r->calls.push_back(a);
  r->detach.push_back(detach);
  if (out && size) out[0] = '\0';
  if (static_cast<int>(r->calls.size()) - 1 == r->fail_call) return r->fail_status;
  if (a[0] == "/bin/sh") return 0;
  if (a[0] == "/usr/bin/mktemp" && !r->mktemp_output.empty()) {
    snprintf(out, size, "%s", r->mktemp_output.c_str());
    return 0;
  }
  const int status = qm_update_run(argv, detach, out, size);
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
            const char* version = "1.0.7", qm_update_before_swap_fn before_swap = nullptr,
            void* before_swap_ctx = nullptr) {
    return qm_update_apply_linux(artifact_.c_str(), version, prefix, record, &r, before_swap,
                                 before_swap_ctx, msg, size);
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

  qmtest::TempDir dir_;
  qmtest::TestSigner signer_;
  std::unique_ptr<qmtest::UpdateHook> hook_;
  std::string work_, artifact_, prefix_;
};

// The caller's last word before the swap: it sees every check done and may refuse.
struct LastWord {
  Recorder* recorder;
  size_t calls_before = 0;
  int asked = 0;
  bool allow = true;
};

bool last_word(void* ctx, char* message, size_t size) {
  auto* w = static_cast<LastWord*>(ctx);
  ++w->asked;
  w->calls_before = w->recorder->calls.size();
  if (!w->allow) snprintf(message, size, "quit Quaymarten first");
  return w->allow;
}

TEST_F(InteropUpdateApply, StepsInOrder) {
  Recorder r;
  LastWord word{&r};
  char msg[256] = "x";
  ASSERT_EQ(apply(r, prefix_.c_str(), msg, sizeof msg, "1.0.7", last_word, &word), 0);
  EXPECT_STREQ(msg, "");
  ASSERT_EQ(r.calls.size(), 10u);
  EXPECT_EQ(word.asked, 1);
  EXPECT_EQ(word.calls_before, 9u) << "asked after every check, before the script";
  const std::string stage = r.stage;
  ASSERT_EQ(stage.rfind(dir_ / "opt/.quaymarten-update.", 0), 0u) << stage;
  const std::vector<Argv> want = {
      {"/bin/mkdir", "-m", "700", mount()},
      {"/usr/bin/dpkg-deb", "-x", artifact_, mount()},
      package_query(),
      {"/usr/bin/mktemp", "-d", dir_ / "opt/.quaymarten-update.XXXXXX"},
      {"/bin/cp", "-a", mount() + "/opt/quaymarten", stage + "/quaymarten"},
      package_query(),
      // Each staged program runs once.
      {stage + "/quaymarten/bin/quaymarten", "version"},
      {stage + "/quaymarten/bin/quaymarten-gui", "--snapshot"},
      {stage + "/quaymarten/bin/quaymarten-native-host"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.calls[i], want[i]) << "step " << i;
    EXPECT_EQ(r.detach[i], 0) << "step " << i;
  }
  const Argv& script = r.calls[9];
  ASSERT_EQ(script.size(), 9u);
  EXPECT_EQ(script[0], "/bin/sh");
  EXPECT_EQ(script[1], "-c");
  EXPECT_NE(script[2].find("apply.log"), std::string::npos);
  const Argv tail(script.begin() + 3, script.end());
  EXPECT_EQ(tail,
            (Argv{"quaymarten-update", std::to_string(getpid()), stage, prefix_, mount(), work_}));
  EXPECT_EQ(r.detach[9], 1);
  // The stage holds a verified copy for the script.
  EXPECT_EQ(qmtest::read_file(stage + "/quaymarten/share/quaymarten/version"), "1.0.7");
}

TEST_F(InteropUpdateApply, FailureAtEachStepCleansUp) {
  for (int fail = 0; fail < 10; ++fail) {
    SCOPED_TRACE("failing call " + std::to_string(fail));
    fs::remove_all(mount());
    for (const std::string& s : stages()) fs::remove_all(dir_ / ("opt/" + s));
    Recorder r;
    r.fail_call = fail;
    r.fail_status = fail == 9 ? -1 : 1;
    char msg[256];
    ASSERT_EQ(apply(r, prefix_.c_str(), msg, sizeof msg), 4);
    EXPECT_STREQ(msg, kMessage);
    std::vector<Argv> cleanup(r.calls.begin() + fail + 1, r.calls.end());
    std::vector<Argv> want;
    if (fail >= 4) want.push_back({"/bin/rm", "-rf", r.stage});
    if (fail >= 1) want.push_back({"/bin/rm", "-rf", mount()});
    EXPECT_EQ(cleanup, want);
    EXPECT_FALSE(fs::exists(mount()));
    EXPECT_TRUE(stages().empty());
    EXPECT_EQ(qmtest::read_file(prefix_ + "/share/quaymarten/version"), "1.0.6");
  }
}

// Refused at the last word: everything staged goes, the caller's message stands and no script
// starts.
TEST_F(InteropUpdateApply, RefusedBeforeTheSwapCleansUp) {
  Recorder r;
  LastWord word{&r};
  word.allow = false;
  char msg[256] = "x";
  ASSERT_EQ(apply(r, prefix_.c_str(), msg, sizeof msg, "1.0.7", last_word, &word), 4);
  EXPECT_STREQ(msg, "quit Quaymarten first");
  ASSERT_EQ(r.calls.size(), 11u);
  EXPECT_EQ(r.calls[9], (Argv{"/bin/rm", "-rf", r.stage}));
  EXPECT_EQ(r.calls[10], (Argv{"/bin/rm", "-rf", mount()}));
  EXPECT_FALSE(fs::exists(mount()));
  EXPECT_TRUE(stages().empty());
  EXPECT_EQ(qmtest::read_file(prefix_ + "/share/quaymarten/version"), "1.0.6");
}

TEST_F(InteropUpdateApply, UnexpectedStageIsLeftAlone) {
  const std::string elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  Recorder r;
  r.mktemp_output = elsewhere + "\n";
  char msg[256];
  ASSERT_EQ(apply(r, prefix_.c_str(), msg, sizeof msg), 4);
  EXPECT_STREQ(msg, kMessage);
  ASSERT_EQ(r.calls.size(), 5u);
  EXPECT_EQ(r.calls[4], (Argv{"/bin/rm", "-rf", mount()}));
  EXPECT_TRUE(fs::exists(elsewhere));
  // The message is cut to the buffer.
  Recorder r2;
  r2.fail_call = 0;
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
                                    nullptr, nullptr, msg, sizeof msg),
              4)
        << c.name;
    EXPECT_TRUE(r.calls.empty()) << c.name;
    EXPECT_STREQ(msg, "") << c.name;
  }
  // Without a path the default prefix is checked the same way (absent on a test machine).
  if (!fs::exists("/opt/quaymarten")) {
    Recorder r;
    EXPECT_EQ(qm_update_apply_linux(artifact_.c_str(), "1.0.7", nullptr, record, &r, nullptr,
                                    nullptr, nullptr, 0),
              4);
    EXPECT_TRUE(r.calls.empty());
  }
}

}  // namespace
