// The provider host: a small compiled fake signed by a test key. Opening, the signature check
// from the opened descriptor, fexecve of that descriptor, the bounded run, the launch guard and
// the traffic and settings glue that drive it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/canvas.h"
#include "app/system_glue.h"
#include "app/system_fixture.h"
#include "common/update_fixture.h"
#include "platform/provider_host.h"
#include "ui/settings/settings.h"

using namespace qmtest;

namespace {

// Lines of the fake's log.
std::vector<std::string> log_lines(const std::string& path) {
  std::vector<std::string> out;
  std::string text = read_file(path), line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

class ProviderHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signer_.make(dir_ / "key"));
    hook_ = std::make_unique<UpdateHook>("https://127.0.0.1:1/", "", signer_.public_key());
    exe_ = dir_ / "quaymarten-provider-host";
    ASSERT_TRUE(compile("good", exe_));
    sign(exe_);
    log_ = dir_ / "log";
    setenv("FAKE_LOG", log_.c_str(), 1);
    unsetenv("FAKE_MODE");
    unsetenv("FAKE_STATUS");
    qm_provider_forget_verdict();
  }
  void TearDown() override {
    unsetenv("FAKE_LOG");
    unsetenv("FAKE_MODE");
    unsetenv("FAKE_STATUS");
    unsetenv("FAKE_GATE");
  }
  bool compile(const std::string& tag, const std::string& out) {
    const auto r = run({"/usr/bin/cc", "-O1", "-DTAG=\"" + tag + "\"", "-o", out,
                        std::string(QM_SOURCE_DIR) +
                            "/tests/fixtures/provider_host/fake_provider_host.c"});
    return r.status == 0;
  }
  void sign(const std::string& path) {
    write_file(path + ".sig", signer_.sign(read_file(path)) + "\n");
  }
  static qm_provider_verify_fn verify() {
    return [](const void* d, size_t n, const char* s, size_t sn) {
      return qm_update_verify_detached(d, n, s, sn);
    };
  }

  TempDir dir_;
  TestSigner signer_;
  std::unique_ptr<UpdateHook> hook_;
  std::string exe_, log_;
};

TEST_F(ProviderHostTest, SignedRunsOnceAndTheVerdictIsKeptForTheSameFile) {
  qm::unique_fd fd;
  ASSERT_EQ(qm_provider_open(exe_.c_str(), verify(), &fd), qm_provider_open_status::ok);
  const auto r = qm_provider_run(fd.get(), "blocklist", 5000, nullptr);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(log_lines(log_), std::vector<std::string>{"good blocklist"});
  const uint64_t checks = qm_provider_checks();
  qm::unique_fd again;
  ASSERT_EQ(qm_provider_open(exe_.c_str(), verify(), &again), qm_provider_open_status::ok);
  EXPECT_EQ(qm_provider_checks(), checks);  // unchanged file: no second full check
  // A new file at the path (new inode) is checked again.
  ASSERT_TRUE(compile("good", dir_ / "copy"));
  ASSERT_EQ(rename((dir_ / "copy").c_str(), exe_.c_str()), 0);
  sign(exe_);
  ASSERT_EQ(qm_provider_open(exe_.c_str(), verify(), &again), qm_provider_open_status::ok);
  EXPECT_EQ(qm_provider_checks(), checks + 1);
}

TEST_F(ProviderHostTest, UnsignedOrAlteredIsRefusedAndNotRun) {
  qm::unique_fd fd;
  // Altered after signing: one byte near the end flipped.
  std::string bytes = read_file(exe_);
  bytes[bytes.size() - 3] ^= 1;
  write_file(exe_, bytes, 0755);
  EXPECT_EQ(qm_provider_open(exe_.c_str(), verify(), &fd), qm_provider_open_status::unverified);
  EXPECT_FALSE(fd);
  // No signature file at all.
  ASSERT_EQ(unlink((exe_ + ".sig").c_str()), 0);
  EXPECT_EQ(qm_provider_open(exe_.c_str(), verify(), &fd), qm_provider_open_status::unverified);
  // Signed by another key.
  TestSigner other;
  ASSERT_TRUE(other.make(dir_ / "other"));
  ASSERT_TRUE(compile("good", exe_));
  write_file(exe_ + ".sig", other.sign(read_file(exe_)));
  EXPECT_EQ(qm_provider_open(exe_.c_str(), verify(), &fd), qm_provider_open_status::unverified);
  EXPECT_EQ(read_file(log_), "");
  // Not there at all.
  EXPECT_EQ(qm_provider_open((dir_ / "none").c_str(), verify(), &fd),
            qm_provider_open_status::missing);
}

TEST_F(ProviderHostTest, SwapAfterTheCheckStillRunsTheVerifiedBytes) {
  qm::unique_fd fd;
  ASSERT_EQ(qm_provider_open(exe_.c_str(), verify(), &fd), qm_provider_open_status::ok);
  // Between check and start another program takes the path.
  ASSERT_TRUE(compile("evil", dir_ / "evil"));
  ASSERT_EQ(rename((dir_ / "evil").c_str(), exe_.c_str()), 0);
  const auto r = qm_provider_run(fd.get(), "blocklist", 5000, nullptr);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(log_lines(log_), std::vector<std::string>{"good blocklist"});
  // And the swapped-in file itself does not pass.
  qm::unique_fd fd2;
  EXPECT_EQ(qm_provider_open(exe_.c_str(), verify(), &fd2), qm_provider_open_status::unverified);
}

TEST_F(ProviderHostTest, HungRunIsKilledAtTheBound) {
  setenv("FAKE_MODE", "hang", 1);
  qm::unique_fd fd;
  ASSERT_EQ(qm_provider_open(exe_.c_str(), verify(), &fd), qm_provider_open_status::ok);
  const auto t0 = std::chrono::steady_clock::now();
  std::string out;
  const auto r = qm_provider_run(fd.get(), "status", 300,
                                 [&out](const char* d, size_t n) { out.append(d, n); });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_GE(ms, 280);
  EXPECT_LT(ms, 3000);
}

TEST_F(ProviderHostTest, StatusOutputGivesTheLastKnownState) {
  setenv("FAKE_STATUS", "enabled", 1);
  qm::unique_fd fd;
  ASSERT_EQ(qm_provider_open(exe_.c_str(), verify(), &fd), qm_provider_open_status::ok);
  std::string out;
  const auto r = qm_provider_run(fd.get(), "status", 5000,
                                 [&out](const char* d, size_t n) { out.append(d, n); });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(qm_provider_status_from_output(out, qm_extension_from_json), QM_EXTENSION_ENABLED);
  struct {
    const char* text;
    int32_t state;
  } cases[] = {
      {"{\"extension\":\"missing\"}\n{\"extension\":\"enabled\"}\nnoise\n", QM_EXTENSION_ENABLED},
      {"{\"extension\":\"enabled\"}\n{\"extension\":\"bogus\"}", QM_EXTENSION_ENABLED},
      {"", 0},
      {"{\"extension\":\"failed\"}\xff\n", 0},  // not UTF-8: counts as empty
  };
  for (const auto& c : cases)
    EXPECT_EQ(qm_provider_status_from_output(c.text, qm_extension_from_json), c.state) << c.text;
}

TEST(ProviderLines, SplitsCompleteLinesAndKeepsTheRest) {
  std::string buffer;
  std::vector<std::string> lines;
  auto take = [&lines](const std::string& l) { lines.push_back(l); };
  EXPECT_EQ(qm_provider_split_lines(&buffer, "ab", 2, take), 0u);
  EXPECT_EQ(qm_provider_split_lines(&buffer, "c\r\nd\n\ne", 7, take), 3u);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "d", ""}));
  EXPECT_EQ(buffer, "e");
  // A line over 64 KiB is dropped whole; the next one arrives intact.
  lines.clear();
  buffer.clear();
  const std::string big(70000, 'x');
  qm_provider_split_lines(&buffer, big.data(), big.size(), take);
  EXPECT_EQ(qm_provider_split_lines(&buffer, "\nok\n", 4, take), 1u);
  EXPECT_EQ(lines, std::vector<std::string>{"ok"});
}

TEST(ProviderGuard, PushesWaitingForTheHolderGiveExactlyOneRetry) {
  qm_provider_guard g;
  ASSERT_TRUE(g.acquire());  // a status query runs
  EXPECT_EQ(g.acquire_for_push(), qm_provider_guard::push::busy);
  EXPECT_EQ(g.acquire_for_push(), qm_provider_guard::push::busy);
  EXPECT_TRUE(g.release());   // one retry is due
  EXPECT_FALSE(g.held());
  EXPECT_EQ(g.acquire_for_push(), qm_provider_guard::push::now);  // the retry itself
  EXPECT_FALSE(g.release());  // nothing more pending
}

// The glue: a canvas whose provider host is the fake.
class ProviderCanvasTest : public ProviderHostTest {
 protected:
  void SetUp() override {
    ProviderHostTest::SetUp();
    rig_ = std::make_unique<CanvasRig>();
    auto& h = qm_canvas_system_hooks();
    h.provider = [p = exe_] { return p; };
    // Long enough that a fake host starting late on a loaded machine is not taken for one
    // that hangs.
    h.provider_timeout_ms = 1500;
    h.collect = [](qm_traffic_row*, size_t, uint64_t* u) {
      *u = 0;
      return size_t{0};
    };
  }
  void TearDown() override {
    rig_.reset();
    unsetenv("QUAYMARTEN_NO_ACTIVATE");
    ProviderHostTest::TearDown();
  }
  void make() {
    rig_->make();
    canvas_ = rig_->canvas.get();
  }
  bool pump(const std::function<bool()>& done, int limit_ms = 5000) { return rig_->pump(done, limit_ms); }
  void change_blocklist() { canvas_->trafficCommand(QM_TRAFFIC_CHANGED); }
  std::string state(const char* name) const { return rig_->state / name; }

  std::unique_ptr<CanvasRig> rig_;
  Canvas* canvas_ = nullptr;
};

TEST_F(ProviderCanvasTest, SaveRunsTheProviderHostOnceWithBlocklist) {
  make();
  change_blocklist();
  ASSERT_TRUE(pump([&] { return count(log_lines(log_), "good blocklist") == 1; }));
  EXPECT_EQ(access((state("blocklist.txt")).c_str(), F_OK), 0);
  EXPECT_FALSE(canvas_->traffic->status_error);
}

TEST_F(ProviderCanvasTest, UnsignedHostShowsTheSignatureTextAndDoesNotRun) {
  ASSERT_EQ(unlink((exe_ + ".sig").c_str()), 0);
  make();
  change_blocklist();
  ASSERT_TRUE(pump([&] { return canvas_->traffic->status_error; }));
  EXPECT_STREQ(canvas_->traffic->status,
               "THE PROVIDER HOST SIGNATURE COULD NOT BE VERIFIED; BLOCKLIST NOT SENT TO IT");
  EXPECT_EQ(access((state("blocklist.txt")).c_str(), F_OK), 0);  // saved all the same
  EXPECT_EQ(read_file(log_), "");
}

TEST_F(ProviderCanvasTest, HungHostIsKilledAndTheNextSavePushes) {
  setenv("FAKE_MODE", "hang", 1);
  make();
  change_blocklist();
  ASSERT_TRUE(pump([&] { return count(log_lines(log_), "good blocklist") == 1; }));
  unsetenv("FAKE_MODE");
  // The bound (1.5 s here) frees the queue and the guard: the next save runs the host again.
  change_blocklist();
  ASSERT_TRUE(pump([&] {
    return count(log_lines(log_), "good blocklist") == 2 && !qm_canvas_provider_busy(*canvas_);
  }));
}

TEST_F(ProviderCanvasTest, TwoSavesDuringStatusGiveExactlyOneRetry) {
  const std::string gate = dir_ / "status-may-end";
  setenv("FAKE_MODE", "slow", 1);
  setenv("FAKE_GATE", gate.c_str(), 1);
  setenv("FAKE_STATUS", "enabled", 1);
  qm_canvas_system_hooks().provider_timeout_ms = 30000;
  make();
  canvas_->refreshExtension();  // holds the guard until the gate opens
  ASSERT_TRUE(pump([&] { return count(log_lines(log_), "good status") == 1; }));
  change_blocklist();
  change_blocklist();
  qm_canvas_blocklist_wait(*canvas_);  // both saves found the guard held
  EXPECT_EQ(count(log_lines(log_), "good blocklist"), 0u);
  write_file(gate, "");
  ASSERT_TRUE(pump([&] { return canvas_->settings.extension == QM_EXTENSION_ENABLED; }));
  ASSERT_TRUE(pump([&] {
    return count(log_lines(log_), "good blocklist") == 1 && !qm_canvas_provider_busy(*canvas_);
  }));
  qm_canvas_blocklist_wait(*canvas_);
  rig_->queue->drain();
  EXPECT_EQ(count(log_lines(log_), "good blocklist"), 1u);
  EXPECT_STREQ(canvas_->traffic->status, "SAVED: ENFORCED BY THE PROVIDER HOST WHEN ONE IS INSTALLED");
}

TEST_F(ProviderCanvasTest, ActivationAwaitingApprovalThenExitOneShowsFour) {
  make();
  canvas_->settingsCommand(QM_SETTINGS_SETUP_EXTENSION);
  EXPECT_EQ(canvas_->settings.extension, QM_EXTENSION_ACTIVATING);
  // The activation reports awaiting_approval and exits with 1; the refresh after it reads
  // nothing, so the approval is still awaited.
  ASSERT_TRUE(pump([&] {
    return count(log_lines(log_), "good status") == 1 && !qm_canvas_activation_running(*canvas_) &&
           !qm_canvas_provider_busy(*canvas_);
  }));
  pump([] { return false; }, 200);  // let late reports arrive
  EXPECT_EQ(count(log_lines(log_), "good activate"), 1u);
  EXPECT_EQ(canvas_->settings.extension, QM_EXTENSION_AWAITING_APPROVAL);
  EXPECT_STREQ(canvas_->settings.status, "");
}

// The settings row and the activation's status lines name the provider host, which is what is
// activated here (the same page offers the browser extension).
TEST_F(ProviderCanvasTest, ActivationTextsNameTheProviderHost) {
  EXPECT_STREQ(qm_settings_row_title(1), "PROVIDER HOST");
  setenv("FAKE_MODE", "fail3", 1);
  make();
  canvas_->settingsCommand(QM_SETTINGS_SETUP_EXTENSION);
  ASSERT_TRUE(pump([&] {
    return count(log_lines(log_), "good status") == 1 && !qm_canvas_activation_running(*canvas_) &&
           !qm_canvas_provider_busy(*canvas_);
  }));
  pump([] { return false; }, 200);
  EXPECT_EQ(canvas_->settings.extension, QM_EXTENSION_FAILED);
  EXPECT_STREQ(canvas_->settings.status, "THE PROVIDER HOST COULD NOT BE ACTIVATED (CODE 3)");

  unsetenv("FAKE_MODE");
  ASSERT_EQ(unlink((exe_ + ".sig").c_str()), 0);
  qm_provider_forget_verdict();
  canvas_->settingsCommand(QM_SETTINGS_SETUP_EXTENSION);
  EXPECT_STREQ(canvas_->settings.status,
               "THE PROVIDER HOST SIGNATURE COULD NOT BE VERIFIED; IT WAS NOT ACTIVATED");
  EXPECT_EQ(count(log_lines(log_), "good activate"), 1u);
}

TEST_F(ProviderCanvasTest, NoActivateEnvironmentStartsNone) {
  setenv("QUAYMARTEN_NO_ACTIVATE", "1", 1);
  setenv("FAKE_STATUS", "missing", 1);
  make();
  canvas_->refreshExtension();
  ASSERT_TRUE(pump([&] { return canvas_->settings.extension == QM_EXTENSION_MISSING; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rig_->queue->drain();
  EXPECT_EQ(count(log_lines(log_), "good activate"), 0u);
}

TEST_F(ProviderCanvasTest, UnreadableBlocklistIsNotOverwritten) {
  // A folder where the file belongs cannot be read as a blocklist.
  ASSERT_EQ(mkdir((state("blocklist.txt")).c_str(), 0700), 0);
  write_file(state("blocklist.txt") + "/keep", "x");
  make();
  ASSERT_TRUE(canvas_->blocklistUnreadable);
  change_blocklist();
  EXPECT_STREQ(canvas_->traffic->status, "THE SAVED BLOCKLIST COULD NOT BE READ; NOT OVERWRITING IT");
  EXPECT_TRUE(canvas_->traffic->status_error);
  pump([] { return false; }, 200);
  EXPECT_EQ(read_file(state("blocklist.txt") + "/keep"), "x");
  EXPECT_EQ(read_file(log_), "");
}

}  // namespace
