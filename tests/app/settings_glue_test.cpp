// The settings glue: a setting saved and applied, the login item as an XDG autostart entry,
// the update check against a local HTTPS feed and the install through the installer hook.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "app/diag.h"
#include "app/system_fixture.h"
#include "app/system_glue.h"
#include "common/update_fixture.h"
#include "platform/login_item.h"
#include "ui/core/catalog.h"
#include "ui/upload/upload_request.h"
#include "platform/raii.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include "ui/settings/settings.h"

using namespace qmtest;

namespace {

class SettingsGlueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<CanvasRig>();
    setenv("XDG_CONFIG_HOME", (config_ / "cfg").c_str(), 1);
    qm_canvas_system_hooks().exe_path = "/opt/my app 100%/bin/quaymarten-gui";
  }
  void TearDown() override {
    rig_.reset();
    unsetenv("XDG_CONFIG_HOME");
  }
  void make() {
    rig_->make();
    canvas_ = rig_->canvas.get();
  }
  bool pump(const std::function<bool()>& done, int limit_ms = 8000) { return rig_->pump(done, limit_ms); }

  TempDir config_;
  std::unique_ptr<CanvasRig> rig_;
  Canvas* canvas_ = nullptr;
};

TEST_F(SettingsGlueTest, ChangedSettingIsSavedAndApplied) {
  make();
  snprintf(canvas_->settings.status, sizeof canvas_->settings.status, "OLD");
  canvas_->settings.s.mobile_limit_mb = 250;
  canvas_->settings.s.locale = QM_LOCALE_DE;
  canvas_->settingsCommand(QM_SETTINGS_CHANGED);
  EXPECT_STREQ(canvas_->settings.status, "");  // every command clears the status line first
  EXPECT_EQ(canvas_->download.mobile_limit_bytes, 250000000u);
  EXPECT_EQ(canvas_->upload.mobile_limit_bytes, 250000000u);
  qm_settings back{};
  qm_settings_defaults(&back, "en");
  ASSERT_TRUE(qm_settings_load(&back, (rig_->state / "settings.txt").c_str()));
  EXPECT_EQ(back.mobile_limit_mb, 250u);
  EXPECT_EQ(back.locale, QM_LOCALE_DE);
  qm_ui_set_locale(QM_LOCALE_EN);
}

TEST_F(SettingsGlueTest, LoginItemOnAndOffWithSpaceAndPercentInThePrefix) {
  make();
  canvas_->settings.s.start_at_login = true;
  canvas_->settingsCommand(QM_SETTINGS_LOGIN_TOGGLED);
  EXPECT_EQ(canvas_->settings.login, QM_LOGIN_ON);
  EXPECT_STREQ(canvas_->settings.status, "");
  const std::string entry = config_ / "cfg/autostart/quaymarten.desktop";
  const std::string text = read_file(entry);
  ASSERT_NE(text.find("[Desktop Entry]"), std::string::npos);
  const size_t at = text.find("\nExec=");
  ASSERT_NE(at, std::string::npos);
  const std::string exec = text.substr(at + 6, text.find('\n', at + 1) - at - 6);
  EXPECT_EQ(exec, "\"/opt/my app 100%%/bin/quaymarten-gui\"");
  EXPECT_EQ(qm_login_item_parse_exec(exec), "/opt/my app 100%/bin/quaymarten-gui");
  // Hidden=true counts as off; refreshing the state follows it into the settings.
  write_file(entry, text + "Hidden=true\n");
  canvas_->refreshLogin();
  EXPECT_EQ(canvas_->settings.login, QM_LOGIN_OFF);
  EXPECT_FALSE(canvas_->settings.s.start_at_login);
  canvas_->settings.s.start_at_login = true;
  canvas_->settingsCommand(QM_SETTINGS_LOGIN_TOGGLED);
  EXPECT_EQ(canvas_->settings.login, QM_LOGIN_ON);
  canvas_->settings.s.start_at_login = false;
  canvas_->settingsCommand(QM_SETTINGS_LOGIN_TOGGLED);
  EXPECT_EQ(canvas_->settings.login, QM_LOGIN_OFF);
  EXPECT_NE(access(entry.c_str(), F_OK), 0);
}

// A settings.txt that is there but refused (no regular file: a FIFO) is kept as it is: opening
// the tab, which finds the autostart entry on, does not write the defaults over it, and the
// update check at launch, which such a file may have switched off, does not run. The status
// line says so until a setting is changed on purpose; that change replaces the file.
TEST_F(SettingsGlueTest, RefusedFileIsKeptAndNothingItMayHaveSwitchedOffRuns) {
  const std::string path = rig_->state / "settings.txt";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto kept = [&path] {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  };
  ASSERT_EQ(qm_login_item_set(true, "/usr/bin/quaymarten-gui"), 0);
  make();
  EXPECT_TRUE(canvas_->settingsUnreadable);
  EXPECT_FALSE(canvas_->settings.s.check_at_launch);
  EXPECT_FALSE(canvas_->updateRunning);
  EXPECT_EQ(canvas_->settings.update, QM_UPDATE_UI_IDLE);
  EXPECT_STREQ(canvas_->settings.status, QM_TEXT_SETTINGS_UNREADABLE);
  canvas_->selectTab(QM_TAB_SETTINGS);
  canvas_->refreshExtension();
  EXPECT_EQ(canvas_->settings.login, QM_LOGIN_ON);
  EXPECT_TRUE(canvas_->settings.s.start_at_login);
  EXPECT_TRUE(kept());
  canvas_->settingsCommand(QM_SETTINGS_NOTHING);  // moving along the rows
  EXPECT_STREQ(canvas_->settings.status, QM_TEXT_SETTINGS_UNREADABLE);
  EXPECT_TRUE(kept());

  canvas_->settings.s.locale = QM_LOCALE_EN;
  canvas_->settings.s.start_fullscreen = false;
  canvas_->settingsCommand(QM_SETTINGS_CHANGED);
  EXPECT_FALSE(canvas_->settingsUnreadable);
  EXPECT_STREQ(canvas_->settings.status, "");
  EXPECT_EQ(read_file(path),
            "language=en\nmobile_limit_mb=0\nstart_at_login=1\nkeep_in_menu_bar=1\n"
            "start_fullscreen=0\ncheck_at_launch=0\n");
  canvas_->settingsCommand(QM_SETTINGS_NOTHING);
  EXPECT_STREQ(canvas_->settings.status, "");
}

TEST(LoginItem, ExecQuotingRoundTripsAndUnwritableIsNotAvailable) {
  for (const char* p : {"/usr/bin/q", "/a b/c", "/x%y/%%/z", "/q\"u`o$t\\e/bin/app"}) {
    const std::string exec = qm_login_item_exec(p);
    EXPECT_EQ(qm_login_item_parse_exec(exec), p) << exec;
  }
  EXPECT_EQ(qm_login_item_parse_exec("/no/quotes"), "");
  TempDir dir;
  write_file(dir / "file", "x");
  setenv("XDG_CONFIG_HOME", (dir / "file/sub").c_str(), 1);
  EXPECT_EQ(qm_login_item_state(), 3);
  EXPECT_EQ(qm_login_item_set(true, "/usr/bin/q"), 3);
  unsetenv("XDG_CONFIG_HOME");
}

// As root the autostart entry goes only into an autostart folder of root's own: not into the
// config folder of a user whose XDG_CONFIG_HOME root was started with, not through a name that
// another user planted in a shared folder, and not into (or out of) a folder of theirs that a
// link leads to. Root's own folder and its own link still serve.
TEST(LoginItem, AsRootTheEntryGoesOnlyIntoAnAutostartFolderOfRootsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's files";
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  auto mkdir_of = [](const std::string& path, mode_t mode, uid_t owner) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  auto owner_of = [](const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
  };
  mkdir_of(dir / "home", 0755, kNobody);
  setenv("XDG_CONFIG_HOME", (dir / "home/.config").c_str(), 1);
  EXPECT_EQ(qm_login_item_path().rfind(dir / "home", 0), std::string::npos)
      << qm_login_item_path();

  setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  mkdir_of(dir / "cfg", 0755, 0);
  const std::string entry = dir / "cfg/autostart/quaymarten.desktop";
  // A shared autostart folder: nobody put a second name for a file of theirs where an entry's
  // temporary file would go.
  mkdir_of(dir / "cfg/autostart", 01777, 0);
  write_file(dir / "their-file", "theirs", 0666);
  ASSERT_EQ(chown((dir / "their-file").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::link((dir / "their-file").c_str(), (entry + ".tmp").c_str()), 0);
  ASSERT_EQ(qm_login_item_set(true, "/usr/bin/quaymarten-gui"), 0);
  EXPECT_EQ(owner_of(entry), 0u);
  EXPECT_NE(read_file(entry).find("Exec="), std::string::npos);
  EXPECT_EQ(read_file(dir / "their-file"), "theirs");
  EXPECT_EQ(qm_login_item_state(), 1);
  ASSERT_EQ(qm_login_item_set(false, "/usr/bin/quaymarten-gui"), 0);
  EXPECT_EQ(owner_of(entry), uid_t(-1));
  ASSERT_EQ(unlink((entry + ".tmp").c_str()), 0);
  ASSERT_EQ(rmdir((dir / "cfg/autostart").c_str()), 0);

  // Root's own link to a folder of theirs: nothing is written there, nothing of theirs removed.
  mkdir_of(dir / "their-autostart", 0755, kNobody);
  write_file(dir / "their-autostart/quaymarten.desktop", "their entry", 0644);
  ASSERT_EQ(symlink((dir / "their-autostart").c_str(), (dir / "cfg/autostart").c_str()), 0);
  std::string why;
  EXPECT_EQ(qm_login_item_set(true, "/usr/bin/quaymarten-gui", &why), 3);
  EXPECT_NE(why.find("a folder of user nobody"), std::string::npos) << why;
  EXPECT_EQ(qm_login_item_set(false, "/usr/bin/quaymarten-gui", &why), 3);
  EXPECT_EQ(read_file(dir / "their-autostart/quaymarten.desktop"), "their entry");
  EXPECT_EQ(qm_login_item_state(), 3);

  // Root's own link to a folder of root's own serves as before.
  ASSERT_EQ(unlink((dir / "cfg/autostart").c_str()), 0);
  mkdir_of(dir / "mine", 0700, 0);
  ASSERT_EQ(symlink((dir / "mine").c_str(), (dir / "cfg/autostart").c_str()), 0);
  EXPECT_EQ(qm_login_item_set(true, "/usr/bin/quaymarten-gui"), 0);
  EXPECT_EQ(qm_login_item_state(), 1);
  EXPECT_EQ(qmtest::dir_entries(dir / "mine"), std::set<std::string>{"quaymarten.desktop"});
  unsetenv("XDG_CONFIG_HOME");
}

// The update row against nginx over HTTPS with a test key.
class UpdateGlueTest : public SettingsGlueTest {
 protected:
  static void SetUpTestSuite() { SuiteNginx::start(); }
  static void TearDownTestSuite() { SuiteNginx::stop(); }
  void SetUp() override {
    SettingsGlueTest::SetUp();
    nginx_ = SuiteNginx::get();
    if (!nginx_) GTEST_SKIP() << SuiteNginx::why();
    ASSERT_TRUE(signer_.make(keys_.path()));
    hook_ = std::make_unique<UpdateHook>(nginx_->url("/"), nginx_->ca_file(), signer_.public_key());
    std::filesystem::create_directories(nginx_->root() + "/releases");
    write_file(nginx_->root() + "/releases/q.deb", "not really a package");
    qm_update_release r;
    sign_release(signer_, "linux", "1.0.7", nginx_->url("/releases/q.deb"),
                 nginx_->root() + "/releases/q.deb", &r);
    write_file(nginx_->root() + "/releases/linux.json", feed_json(&r));
    auto& h = qm_canvas_system_hooks();
    h.feed_url = nginx_->url("/releases/linux.json");
    h.version = "1.0.6";
    h.install = [this](const qm_update_release& rel, qm_update_progress_fn progress, void* ctx) {
      installs_.push_back(rel.version);
      progress(5, 10, ctx);
      return install_result_;
    };
    h.needs_root = [this] { return needs_root_; };
  }
  void check() {
    canvas_->startUpdateCheck();
    ASSERT_TRUE(pump([&] { return !canvas_->updateRunning; }));
  }

  Nginx* nginx_ = nullptr;
  TempDir keys_;
  TestSigner signer_;
  std::unique_ptr<UpdateHook> hook_;
  std::vector<std::string> installs_;
  int install_result_ = QM_UPDATE_INSTALLER_STARTED;
  bool needs_root_ = false;
};

TEST_F(UpdateGlueTest, FoundOnTheFeedAndInstalledThroughTheHook) {
  make();
  check();
  EXPECT_EQ(canvas_->settings.update, QM_UPDATE_UI_AVAILABLE);
  EXPECT_STREQ(canvas_->settings.update_version, "1.0.7");
  canvas_->settingsCommand(QM_SETTINGS_INSTALL_UPDATE);
  EXPECT_TRUE(canvas_->installing);
  EXPECT_EQ(canvas_->settings.update, QM_UPDATE_UI_DOWNLOADING);
  ASSERT_TRUE(pump([&] { return rig_->host.stops == 1; }));
  EXPECT_EQ(installs_, std::vector<std::string>{"1.0.7"});
}

TEST_F(UpdateGlueTest, EqualVersionIsRefusedAndAFailedInstallShowsItsText) {
  make();
  check();
  ASSERT_EQ(canvas_->settings.update, QM_UPDATE_UI_AVAILABLE);
  qm_canvas_hooks(*canvas_).version = "1.0.7";  // now the running version equals the release
  canvas_->settingsCommand(QM_SETTINGS_INSTALL_UPDATE);
  EXPECT_EQ(canvas_->settings.update, QM_UPDATE_UI_INSTALL_FAILED);
  EXPECT_STREQ(canvas_->settings.status,
               qm_tr("THIS UPDATE COULD NOT BE VERIFIED - OPEN THE PAGE TO INSTALL BY HAND"));
  EXPECT_TRUE(installs_.empty());
  EXPECT_FALSE(canvas_->installing);
  // From "install failed" a newer-than-running release may be tried again; it fails on disk.
  qm_canvas_hooks(*canvas_).version = "1.0.6";
  install_result_ = QM_UPDATE_INSTALL_IO_ERROR;
  canvas_->settingsCommand(QM_SETTINGS_INSTALL_UPDATE);
  ASSERT_TRUE(pump([&] { return !canvas_->installing; }));
  EXPECT_EQ(canvas_->settings.update, QM_UPDATE_UI_INSTALL_FAILED);
  EXPECT_STREQ(canvas_->settings.status, qm_tr("COULD NOT WRITE THE UPDATE TO DISK"));
  EXPECT_EQ(rig_->host.stops, 0);
}

// The package manager's installation, and a user who is not root: the row says who installs the
// release and how, and offers no install. Known at the check, or only once the install refused.
TEST_F(UpdateGlueTest, OnlyRootMayInstallIsShownAndNoInstallOffered) {
  needs_root_ = true;
  make();
  check();
  EXPECT_EQ(canvas_->settings.update, QM_UPDATE_UI_NEEDS_ROOT);
  EXPECT_STREQ(canvas_->settings.update_version, "1.0.7");
  canvas_->settingsCommand(QM_SETTINGS_INSTALL_UPDATE);
  EXPECT_FALSE(canvas_->installing);
  EXPECT_TRUE(installs_.empty());

  needs_root_ = false;
  check();
  ASSERT_EQ(canvas_->settings.update, QM_UPDATE_UI_AVAILABLE);
  install_result_ = QM_UPDATE_MANUAL_INSTALL_REQUIRED;
  canvas_->settingsCommand(QM_SETTINGS_INSTALL_UPDATE);
  ASSERT_TRUE(pump([&] { return !canvas_->installing; }));
  EXPECT_EQ(canvas_->settings.update, QM_UPDATE_UI_NEEDS_ROOT);
  EXPECT_STREQ(canvas_->settings.status, "");
  canvas_->settingsCommand(QM_SETTINGS_INSTALL_UPDATE);
  EXPECT_FALSE(canvas_->installing);
  EXPECT_EQ(installs_, std::vector<std::string>{"1.0.7"});
  EXPECT_EQ(rig_->host.stops, 0);
}

TEST_F(UpdateGlueTest, InstallDuringAnUploadPausesItAndBeginsAfterItsWorkerEnds) {
  // A server that takes the connection and never answers keeps the upload busy.
  qm::unique_fd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(server.get(), 8), 0);
  socklen_t len = sizeof a;
  getsockname(server.get(), reinterpret_cast<sockaddr*>(&a), &len);
  TempDir job;
  write_file(job / "source.bin", std::string(1 << 20, 'x'), 0600);
  write_file(job / "creds", "access_key=AKIDEXAMPLE\nsecret_key=secret\n", 0600);
  const std::string journal = job / "state", creds = job / "creds";
  qm_upload_request r{};
  snprintf(r.source, sizeof r.source, "%s", (job / "source.bin").c_str());
  snprintf(r.endpoint, sizeof r.endpoint, "http://127.0.0.1:%u", ntohs(a.sin_port));
  snprintf(r.region, sizeof r.region, "us-east-1");
  snprintf(r.bucket, sizeof r.bucket, "bucket");
  snprintf(r.key, sizeof r.key, "obj.bin");
  snprintf(r.profile, sizeof r.profile, "work");
  r.part_size = 5u << 20;
  r.journal_dir = journal.c_str();
  r.credentials_file = creds.c_str();
  r.timeout_s = 2;
  r.max_attempts = 1;
  bool confirmed = false;
  qm_canvas_system_hooks().confirm = [&confirmed](const char*, const char*, const char*, const char*) {
    confirmed = true;
    return true;
  };
  make();
  check();
  ASSERT_EQ(canvas_->settings.update, QM_UPDATE_UI_AVAILABLE);
  canvas_->upNotify = canvas_->makeNotify(1);
  ASSERT_TRUE(qm_gui_upload_worker_start(&r, Canvas::notifyThunk, canvas_->upNotify.get(),
                                         &canvas_->upWorker));
  canvas_->settingsCommand(QM_SETTINGS_INSTALL_UPDATE);
  EXPECT_TRUE(confirmed);
  EXPECT_TRUE(canvas_->installing);
  EXPECT_STREQ(canvas_->settings.status, qm_tr("STOPPING TRANSFERS BEFORE INSTALLING"));
  EXPECT_TRUE(installs_.empty());  // the upload still runs
  ASSERT_TRUE(pump([&] { return !installs_.empty(); }, 15000));
  EXPECT_EQ(canvas_->upWorker, nullptr);
  EXPECT_NE(canvas_->upload.outcome, 0);  // the upload reported its end (paused or failed)
  ASSERT_TRUE(pump([&] { return rig_->host.stops == 1; }));
}

// A diagnose run pressed during the update check starts at the check's end; an install
// confirmed during that run cancels it and begins once its worker is gone.
TEST_F(UpdateGlueTest, DiagnoseQueuedDuringTheCheckStartsThenAnInstallWaitsForIt) {
  // Nothing answers on the discard port: the run pings loopback and then fails its transfer.
  ASSERT_TRUE(qm_diag_set_targets("127.0.0.1", "http://127.0.0.1:9", nullptr));
  struct Reset {
    ~Reset() { qm_diag_set_targets(nullptr, nullptr, nullptr); }
  } reset;
  qm_canvas_system_hooks().confirm = [](const char*, const char*, const char*, const char*) {
    return true;
  };
  make();
  ASSERT_TRUE(pump([&] { return !canvas_->updateRunning; }));  // the check at launch
  canvas_->observation.count = 1;
  qm_observation_path& lo = canvas_->observation.paths[0];
  memset(&lo, 0, sizeof lo);
  snprintf(lo.name, sizeof lo.name, "lo");
  lo.physical = lo.up = lo.running = lo.ipv4 = 1;

  canvas_->startUpdateCheck();
  ASSERT_TRUE(canvas_->updateRunning);
  canvas_->diagCommand(QM_DIAG_START);
  EXPECT_TRUE(canvas_->diagQueued);
  EXPECT_EQ(canvas_->diagWorker, nullptr);
  ASSERT_TRUE(pump([&] { return !canvas_->updateRunning; }));
  EXPECT_FALSE(canvas_->diagQueued);
  ASSERT_NE(canvas_->diagWorker, nullptr);
  EXPECT_TRUE(canvas_->diag->report.running);
  ASSERT_EQ(canvas_->settings.update, QM_UPDATE_UI_AVAILABLE);

  canvas_->settingsCommand(QM_SETTINGS_INSTALL_UPDATE);
  EXPECT_TRUE(canvas_->installing);
  EXPECT_TRUE(installs_.empty());  // the run still holds the install back
  ASSERT_TRUE(pump([&] { return !installs_.empty(); }, 15000));
  EXPECT_EQ(canvas_->diagWorker, nullptr);
  EXPECT_FALSE(canvas_->diag->report.running);
  ASSERT_TRUE(pump([&] { return rig_->host.stops == 1; }));
}

}  // namespace
