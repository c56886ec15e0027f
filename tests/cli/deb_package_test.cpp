// The package as a user installs it: `apt-get install ./quaymarten_VERSION_ARCH.deb` puts the
// three programs on PATH and the menu entry where desktops look, all as files of the package,
// and `apt-get remove quaymarten` takes every one of them away again. `quaymarten update
// install` of that installation goes through the package manager: root's update leaves dpkg's
// record true (a file the new version adds is the package's, `dpkg -V` finds nothing, and
// `apt remove` leaves nothing), also after a roll-back and after an update killed at any step;
// anyone else is told how to update. It
// installs for real (/opt/quaymarten and /usr, as root), so it runs only where no quaymarten is
// installed, and purges what it installed whatever happens.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "common/nginx.h"
#include "common/support.h"
#include "common/update_fixture.h"
#include "platform/raii.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;

const char* const kPrograms[] = {"quaymarten", "quaymarten-gui", "quaymarten-native-host"};
const std::string kEntry = "/usr/share/applications/quaymarten.desktop";
const std::map<std::string, std::string> kAptEnv = {{"DEBIAN_FRONTEND", "noninteractive"}};

bool lexists(const std::string& p) {
  return fs::symlink_status(p).type() != fs::file_type::not_found;
}

// What the package could have put on this machine.
std::vector<std::string> footprint() {
  std::vector<std::string> found;
  for (const char* p : kPrograms)
    if (lexists(std::string("/usr/bin/") + p)) found.push_back(std::string("/usr/bin/") + p);
  for (const std::string& p : {kEntry, std::string("/opt/quaymarten")})
    if (lexists(p)) found.push_back(p);
  return found;
}

// dpkg's record of the package: "ii " once installed, empty when dpkg knows of none.
std::string package_state() {
  return qmtest::run({"dpkg-query", "-W", "-f=${db:Status-Abbrev}", "quaymarten"}).out;
}

// apt-get with no package sources (`sources` holds only an empty sources.list) and no cache
// files written: it knows the given file and what is installed already, so a missing
// dependency fails instead of being fetched.
qmtest::RunResult apt(const std::string& sources, std::vector<std::string> args) {
  args.insert(args.begin(),
              {"apt-get", "-y", "-o", "Dir::Etc::SourceList=" + sources + "/sources.list", "-o",
               "Dir::Etc::SourceParts=" + sources, "-o", "Dir::Cache::pkgcache=", "-o",
               "Dir::Cache::srcpkgcache=", "-o", "DPkg::Lock::Timeout=300"});
  return qmtest::run(args, {}, kAptEnv);
}

// Whatever the test ends with, a program held on the FIFO goes on.
struct FifoRelease {
  std::string fifo;
  ~FifoRelease() {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && write(fd, "x\n", 2) >= 0) close(fd);
    else if (fd >= 0) close(fd);
  }
};

// The power goes: everything of the update ends at once, the program `held` (which the update
// runs) and every process of the script's, with what they started. Only the update of the
// machine's installation: other tests beside this one run update scripts of their own prefixes.
void cut_power(pid_t held) {
  kill(-getpgid(held), SIGKILL);
  for (const std::string& name : qmtest::dir_entries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = qmtest::read_file("/proc/" + name + "/cmdline");
    if (cmdline.find("quaymarten-update") == std::string::npos) continue;
    bool ours = false;
    for (size_t at = 0; at < cmdline.size();) {
      const size_t end = std::min(cmdline.find('\0', at), cmdline.size());
      const std::string arg = cmdline.substr(at, end - at);
      ours |= arg == "/opt/quaymarten" || arg.rfind("/opt/.quaymarten-update.", 0) == 0;
      at = end + 1;
    }
    if (ours) kill(-getpgid(std::stoi(name)), SIGKILL);
  }
}

class InteropDebPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE(qmtest::is_root(), "root");
    for (const char* tool : {"cpack", "apt-get", "dpkg-query", "dpkg-deb", "dpkg-shlibdeps"})
      QM_REQUIRE(!qmtest::which(tool).empty(), tool);
    QM_REQUIRE(footprint().empty() && package_state().empty(), "a machine without quaymarten");
    ASSERT_TRUE(signer_.make(dir_ / "key"));
    fs::create_directories(sources_);
    qmtest::write_file(sources_ + "/sources.list", "");
  }
  void TearDown() override {
    if (touched_ && !package_state().empty()) {
      qmtest::run({"apt-mark", "unhold", "quaymarten"});
      apt(sources_, {"purge", "quaymarten"});
    }
    // What an update that a test cut short left beside the installation.
    for (const std::string& name : qmtest::dir_entries("/opt"))
      if (name.rfind(".quaymarten-update.", 0) == 0) fs::remove_all("/opt/" + name);
  }

  // cpack's package of this build at `version`, unpacked raw, with the test-hooked `quaymarten`
  // (it trusts the test's key and server), `window` as its window when given, and `change` made
  // to the installation, `preinst` and `postinst` its maintainer scripts when given; its
  // MANIFEST signed and its md5sums made anew. Its path.
  std::string repack(const std::string& version, const std::string& window = {},
                     const std::function<void(const std::string& prefix)>& change = {},
                     const std::string& preinst = {}, const std::string& postinst = {}) {
    if (cpacked_.empty()) {
      std::string why;
      cpacked_ = qmtest::cpack_deb(dir_ / "package", signer_.key_file(), "", &why);
      EXPECT_FALSE(cpacked_.empty()) << why;
    }
    const std::string raw = dir_ / ("raw-" + version);
    const std::string prefix = raw + "/opt/quaymarten";
    EXPECT_EQ(qmtest::run({"dpkg-deb", "-R", cpacked_, raw}).status, 0);
    fs::copy_file(std::string(QM_BINARY_DIR) + "/tests/quaymarten_hooked",
                  prefix + "/bin/quaymarten", fs::copy_options::overwrite_existing);
    if (!window.empty())
      fs::copy_file(window, prefix + "/bin/quaymarten-gui", fs::copy_options::overwrite_existing);
    if (change) change(prefix);
    if (!preinst.empty()) qmtest::write_file(raw + "/DEBIAN/preinst", preinst, 0755);
    if (!postinst.empty()) qmtest::write_file(raw + "/DEBIAN/postinst", postinst, 0755);
    EXPECT_TRUE(signer_.sign_tree(prefix));
    std::string control = qmtest::read_file(raw + "/DEBIAN/control");
    const size_t at = control.find("\nVersion: ") + 10;
    control.replace(at, control.find('\n', at) - at, version);
    qmtest::write_file(raw + "/DEBIAN/control", control);
    std::string sums;
    for (const std::string& rel : qmtest::files_under(raw))
      if (rel.rfind("DEBIAN/", 0) != 0)
        sums += qmtest::run({"md5sum", raw + "/" + rel}).out.substr(0, 32) + "  " + rel + "\n";
    qmtest::write_file(raw + "/DEBIAN/md5sums", sums);
    const std::string out = dir_ / ("quaymarten_" + version + ".deb");
    const qmtest::RunResult built =
        qmtest::run({"dpkg-deb", "--root-owner-group", "-Zgzip", "-b", raw, out});
    EXPECT_EQ(built.status, 0) << built.err;
    return out;
  }
  // `deb` published as the next release on a server of the test's own.
  void publish(const std::string& deb, const std::string& version) {
    ASSERT_TRUE(nginx_.start()) << nginx_.why();
    fs::create_directories(nginx_.root() + "/releases");
    fs::copy_file(deb, nginx_.root() + "/releases/quaymarten_" + version + ".deb");
    qm_update_release r;
    qmtest::sign_release(signer_, "linux", version,
                         nginx_.url("/releases/quaymarten_" + version + ".deb"), deb, &r);
    qmtest::write_file(nginx_.root() + "/releases/linux.json", qmtest::feed_json(&r));
    // Where another user's update reads it too.
    fs::copy_file(nginx_.ca_file(), ca_);
    chmod(ca_.c_str(), 0644);
    qmtest::open_path(dir_.path(), dir_.path());
  }
  // This build as the installed package (with `window` as its window when given), and 1.0.7,
  // which adds a file, published as the next release (with `next_window`).
  void install_and_publish(const std::string& window = {}, const std::string& next_window = {},
                           const std::function<void(const std::string& prefix)>& next_change = {},
                           const std::string& next_preinst = {},
                           const std::string& next_postinst = {}) {
    const std::string base = repack(QM_VERSION, window);
    const std::string next = repack(
        "1.0.7", next_window,
        [&](const std::string& prefix) {
          qmtest::write_file(prefix + "/share/quaymarten/added.txt", "new in 1.0.7\n");
          if (next_change) next_change(prefix);
        },
        next_preinst, next_postinst);
    publish(next, "1.0.7");
    touched_ = true;
    const qmtest::RunResult in = apt(sources_, {"install", base});
    ASSERT_EQ(in.status, 0) << in.out << in.err;
  }
  // A session of the user nobody, which the package's programs can reach.
  qmtest::Session user_session() {
    qmtest::Session user = qmtest::make_session(dir_ / "user", 65534, 65534);
    qmtest::open_path(dir_.path(), user.home);
    return user;
  }
  // `quaymarten update install` of the installed package, as the session's user, with `extra`
  // in its environment.
  qmtest::RunResult update(const qmtest::Session& s,
                           std::map<std::string, std::string> extra = {}) {
    extra.insert({{"QM_TEST_UPDATE_VENDOR", nginx_.url("/")},
                  {"QM_TEST_UPDATE_CA", ca_},
                  {"QM_TEST_UPDATE_KEY", qmtest::hex_lower(signer_.public_key(), 32)}});
    return qmtest::run(
        qmtest::as_user(s, {"/opt/quaymarten/bin/quaymarten", "update", "install", "--yes",
                            "--feed", nginx_.url("/releases/linux.json"), "--format", "json"}),
        {}, s.env(extra));
  }
  // Once the update's script has ended (it removes the attempt folder last): its log.
  std::string script_log(const qmtest::Session& s) {
    const std::string updates = s.home + "/state/updates";
    EXPECT_TRUE(qmtest::wait_until(
        [&] { return qmtest::dir_entries(updates) == std::set<std::string>{"apply.log"}; },
        std::chrono::seconds(120)));
    return qmtest::read_file(updates + "/apply.log");
  }
  std::string installed_version() {
    return qmtest::run({"dpkg-query", "-W", "-f=${Version}", "quaymarten"}).out;
  }
  // `dpkg -V`: dpkg's record of every installed file holds.
  void expect_records_true() {
    const qmtest::RunResult v = qmtest::run({"dpkg", "-V", "quaymarten"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out + v.err, "");
  }
  // Root's update, held while dpkg unpacks the new version; then a window started meanwhile, or
  // a power cut (the tests below).
  void held_while_dpkg_unpacks(bool power_cut);
  // Root's update with dpkg killed while it runs the new version's `script` (the tests below).
  void dpkg_killed_in(const char* script);
  // Nothing of an update is left beside the installation or in root's folder, and every window
  // may start.
  void expect_no_update_left(const qmtest::Session& root) {
    for (const std::string& entry : qmtest::dir_entries("/opt"))
      EXPECT_EQ(entry.find(".quaymarten-update."), std::string::npos) << entry;
    EXPECT_EQ(qmtest::dir_entries(root.home + "/state/updates"),
              std::set<std::string>{"apply.log"});
    char why[1024] = "";
    EXPECT_EQ(qm_update_hold("/opt/quaymarten", why, sizeof why), QM_UPDATE_FREE) << why;
  }
  void remove_and_expect_nothing_left() {
    const qmtest::RunResult out = apt(sources_, {"remove", "quaymarten"});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(footprint(), std::vector<std::string>{});
    EXPECT_EQ(package_state(), "");
  }

  // The package is installed machine-wide: one test at a time does so (these, and any other
  // test that looks at /opt/quaymarten).
  qmtest::MachineLock lock_{"opt-quaymarten"};
  qmtest::TempDir dir_;
  const std::string sources_ = dir_ / "apt-sources";
  qmtest::TestSigner signer_;
  qmtest::Nginx nginx_;
  const std::string ca_ = dir_ / "ca.pem";
  std::string cpacked_;
  bool touched_ = false;
};

TEST_F(InteropDebPackage, AptInstallPutsTheProgramsOnPathAndRemoveLeavesNothing) {
  std::string why;
  const std::string deb = qmtest::cpack_deb(dir_ / "package", signer_.key_file(), "", &why);
  ASSERT_FALSE(deb.empty()) << why;
  // One version: the package's is the one the programs report.
  EXPECT_EQ(qmtest::run({"dpkg-deb", "-f", deb, "Version"}).out, std::string(QM_VERSION) + "\n");

  touched_ = true;
  const qmtest::RunResult in = apt(sources_, {"install", deb});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  ASSERT_EQ(package_state(), "ii ");
  for (const char* p : kPrograms) {
    const std::string link = std::string("/usr/bin/") + p;
    SCOPED_TRACE(link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::canonical(link), std::string("/opt/quaymarten/bin/") + p);
    EXPECT_EQ(qmtest::run({"dpkg-query", "-S", link}).out, "quaymarten: " + link + "\n");
  }
  // On the PATH a login shell has, started by name.
  const std::map<std::string, std::string> user = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", dir_ / "home"},
      {"QUAYMARTEN_STATE_DIR", dir_ / "state"},
      {"ASAN_OPTIONS", "detect_leaks=0"}};
  const qmtest::RunResult version =
      qmtest::run({"/bin/sh", "-c", "command -v quaymarten && quaymarten version"}, {}, user);
  EXPECT_EQ(version.out, "/usr/bin/quaymarten\nQuaymarten " QM_VERSION " CLI0\n") << version.err;
  // The menu entry is the installation's own (whose Exec names /opt/quaymarten/bin).
  EXPECT_EQ(qmtest::run({"dpkg-query", "-S", kEntry}).out, "quaymarten: " + kEntry + "\n");
  EXPECT_EQ(fs::canonical(kEntry), "/opt/quaymarten/share/applications/quaymarten.desktop");

  const qmtest::RunResult out = apt(sources_, {"remove", "quaymarten"});
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(footprint(), std::vector<std::string>{});
  // No configuration files and no scripts: dpkg keeps no record of the package at all.
  EXPECT_EQ(package_state(), "");
}

// Root's update of the package's installation to a version that adds a file: the package
// manager installs it, so its record holds and removing the package leaves nothing. Anyone else
// is told how to update, before anything is downloaded.
TEST_F(InteropDebPackage, UpdateThroughThePackageManagerAndRemove) {
  ASSERT_NO_FATAL_FAILURE(install_and_publish());
  const qmtest::Session user = user_session();
  qmtest::RunResult r = update(user);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("\"status\":\"manual_install_required\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"message\":\"Quaymarten was installed by the package manager: run "
                       "`sudo quaymarten update install` to update it.\""),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(user.home + "/state/updates")) << "nothing was downloaded";
  EXPECT_EQ(installed_version(), QM_VERSION);

  const qmtest::Session root = qmtest::make_session(dir_ / "root", 0, 0);
  r = update(root);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"status\":\"installer_started\""), std::string::npos) << r.out;
  const std::string log = script_log(root);
  EXPECT_NE(log.find("done"), std::string::npos) << log;
  EXPECT_EQ(installed_version(), "1.0.7") << log;
  expect_records_true();
  EXPECT_EQ(qmtest::run({"dpkg-query", "-S", "/opt/quaymarten/share/quaymarten/added.txt"}).out,
            "quaymarten: /opt/quaymarten/share/quaymarten/added.txt\n");
  EXPECT_TRUE(qmtest::dir_entries("/opt").count("quaymarten"));
  for (const std::string& entry : qmtest::dir_entries("/opt"))
    EXPECT_EQ(entry.find(".quaymarten-update."), std::string::npos) << entry;
  remove_and_expect_nothing_left();
}

// A user's window runs from the package's installation; root updates it, and the new version's
// command fails where it is installed. The package manager installs the previous version
// again, rebuilt from its own record, so the record holds. The user's window is never touched:
// it runs on, and since the installation holds its own version's programs again, it has
// nothing to restart for.
TEST_F(InteropDebPackage, RollBackThroughThePackageManager) {
  QM_REQUIRE(!qmtest::which("setpriv").empty(), "setpriv");
  ASSERT_NO_FATAL_FAILURE(install_and_publish(
      qmtest::fake_window_program(), qmtest::fake_window_program(), [](const std::string& prefix) {
        qmtest::write_file(prefix + "/bin/quaymarten",
                           "#!/bin/sh\ncase $0 in /opt/quaymarten/*) exit 1 ;; esac\n", 0755);
      }));
  const qmtest::Session user = user_session();
  qmtest::Process window(qmtest::as_user(user, {"/opt/quaymarten/bin/quaymarten-gui"}),
                         user.env({{"DISPLAY", ":42"}}), dir_ / "window.log");
  ASSERT_TRUE(qmtest::wait_until([&] { return user.log().find("up ") != std::string::npos; },
                                 std::chrono::seconds(30)))
      << qmtest::read_file(dir_ / "window.log");

  const qmtest::Session root = qmtest::make_session(dir_ / "root", 0, 0);
  const qmtest::RunResult r = update(root);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string log = script_log(root);
  EXPECT_NE(log.find("the new version's programs did not run at /opt/quaymarten"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("installing the previous version again"), std::string::npos) << log;
  EXPECT_EQ(installed_version(), QM_VERSION);
  expect_records_true();
  EXPECT_FALSE(fs::exists("/opt/quaymarten/share/quaymarten/added.txt"));
  // The window that ran throughout runs on.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(window.running());
  EXPECT_EQ(user.log().find("updated"), std::string::npos) << user.log();
  EXPECT_EQ(user.log().find("restart"), std::string::npos) << user.log();
  // Ended as a session ends it: the window ends its controller first.
  kill(window.pid(), SIGTERM);
  EXPECT_EQ(window.wait(std::chrono::seconds(30)), 0);
  remove_and_expect_nothing_left();
}

// Root's update killed (SIGKILL to the script and what it runs) once the package manager has
// installed the new version and while its command is checked where it is installed: dpkg's
// record is of a complete installation of the unchecked version. Until it is put right, a
// user's window that starts waits; the sweep (root's next update or window) installs the kept
// previous package again, says so, and the window that waited comes up on that version.
TEST_F(InteropDebPackage, KilledWhileTheInstalledVersionIsCheckedIsRolledBackByTheSweep) {
  QM_REQUIRE(!qmtest::which("setpriv").empty(), "setpriv");
  const std::string fifo = dir_ / "check", held = dir_ / "checking";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const FifoRelease release{fifo};
  ASSERT_NO_FATAL_FAILURE(install_and_publish(
      qmtest::fake_window_program(), qmtest::fake_window_program(), [&](const std::string& prefix) {
        qmtest::write_file(prefix + "/bin/quaymarten",
                           "#!/bin/sh\ncase $0 in /opt/quaymarten/*) echo $$ > " + held +
                               "; read x < " + fifo + " ;; esac\nexit 0\n",
                           0755);
      }));
  const qmtest::Session root = qmtest::make_session(dir_ / "root", 0, 0);
  const qmtest::RunResult r = update(root);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(qmtest::wait_until([&] { return !qmtest::read_file(held).empty(); },
                                 std::chrono::seconds(120)))
      << qmtest::read_file(root.home + "/state/updates/apply.log");
  ASSERT_EQ(installed_version(), "1.0.7");
  ASSERT_EQ(package_state(), "ii ");
  cut_power(std::stoi(qmtest::read_file(held)));
  ASSERT_TRUE(qmtest::wait_until([] { return qm_update_hold("/opt/quaymarten", nullptr, 0) ==
                                             QM_UPDATE_INTERRUPTED; },
                                 std::chrono::seconds(10)));

  const qmtest::Session user = user_session();
  qmtest::Process started(qmtest::as_user(user, {"/opt/quaymarten/bin/quaymarten-gui"}),
                          user.env({{"DISPLAY", ":42"}}), dir_ / "window.log");
  ASSERT_TRUE(qmtest::wait_until(
      [&] {
        return qmtest::read_file(dir_ / "window.log")
                   .find("an update of /opt/quaymarten by root was interrupted before it was "
                         "checked") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << qmtest::read_file(dir_ / "window.log");
  EXPECT_NE(qmtest::read_file(dir_ / "window.log")
                .find("it is put right when root starts Quaymarten or runs `quaymarten update "
                      "install` again"),
            std::string::npos)
      << qmtest::read_file(dir_ / "window.log");
  EXPECT_EQ(user.log(), "") << "nothing of the unchecked version started";

  char notes[4096];
  qm_update_sweep_report("/opt/quaymarten", (root.home + "/state").c_str(), notes, sizeof notes);
  EXPECT_EQ(std::string(notes), "An interrupted update of /opt/quaymarten had not been checked: "
                                "the previous version is installed again.\n");
  EXPECT_EQ(installed_version(), QM_VERSION);
  EXPECT_EQ(package_state(), "ii ");
  expect_records_true();
  EXPECT_EQ(qmtest::dir_entries(root.home + "/state/updates"), std::set<std::string>{"apply.log"});
  ASSERT_TRUE(qmtest::wait_until(
      [&] { return user.log().find("up uid=65534") != std::string::npos; },
      std::chrono::seconds(30)))
      << qmtest::read_file(dir_ / "window.log");
  // Ended as a session ends it: the window ends its controller first.
  kill(started.pid(), SIGTERM);
  EXPECT_EQ(started.wait(std::chrono::seconds(30)), 0);
  remove_and_expect_nothing_left();
}

// Root's update through the package manager, held while dpkg unpacks the new version (its
// preinst waits for the test). A user starts a window meanwhile: it waits for the update to end
// instead of running the version dpkg is replacing, and then comes up on the new one (the same
// process, now running the installed program). Or the
// power goes at that moment (SIGKILL to everything the script runs): dpkg's record is left
// half-installed, and root's next update mends it with the kept previous package, says so,
// and installs.
void InteropDebPackage::held_while_dpkg_unpacks(bool power_cut) {
  {
    const std::string hold = dir_ / "hold", held = dir_ / "held";
    fs::remove(hold);
    fs::remove(held);
    ASSERT_EQ(mkfifo(hold.c_str(), 0600), 0);
    // However the test ends, a preinst still held goes on (else dpkg's lock stays taken).
    const FifoRelease release{hold};
    ASSERT_NO_FATAL_FAILURE(install_and_publish(
        qmtest::fake_window_program(), qmtest::fake_window_program(), {},
        "#!/bin/sh\nif [ -p " + hold + " ]; then echo $$ > " + held + "; read x < " + hold +
            "; fi\nexit 0\n"));
    const qmtest::Session root =
        qmtest::make_session(dir_ / ("root-" + std::to_string(power_cut)), 0, 0);
    qmtest::RunResult r = update(root);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(qmtest::wait_until([&] { return !qmtest::read_file(held).empty(); },
                                   std::chrono::seconds(120)))
        << qmtest::read_file(root.home + "/state/updates/apply.log");
    const pid_t preinst = std::stoi(qmtest::read_file(held));

    if (!power_cut) {
      const qmtest::Session user = user_session();
      qmtest::Process started(qmtest::as_user(user, {"/opt/quaymarten/bin/quaymarten-gui"}),
                              user.env({{"DISPLAY", ":42"}}), dir_ / "window.log");
      ASSERT_TRUE(qmtest::wait_until(
          [&] {
            return qmtest::read_file(dir_ / "window.log")
                       .find("an update of /opt/quaymarten by root is under way: the window "
                             "starts once that is over") != std::string::npos;
          },
          std::chrono::seconds(20)))
          << qmtest::read_file(dir_ / "window.log");
      EXPECT_EQ(user.log(), "") << "nothing of the installation started";
      qmtest::write_file(hold, "go\n");
      const std::string log = script_log(root);
      EXPECT_NE(log.find(": done\n"), std::string::npos) << log;
      EXPECT_EQ(installed_version(), "1.0.7");
      expect_records_true();
      // It comes up once the update is over, of the version installed, from its installed file.
      ASSERT_TRUE(qmtest::wait_until(
          [&] { return user.log().find("up uid=65534") != std::string::npos; },
          std::chrono::seconds(30)))
          << qmtest::read_file(dir_ / "window.log");
      char exe[4096] = {};
      ASSERT_GT(readlink(("/proc/" + std::to_string(started.pid()) + "/exe").c_str(), exe,
                         sizeof exe - 1),
                0);
      EXPECT_STREQ(exe, "/opt/quaymarten/bin/quaymarten-gui")
          << "the installed file, not a deleted one";
      // Ended as a session ends it: the window ends its controller first.
      kill(started.pid(), SIGTERM);
      EXPECT_EQ(started.wait(std::chrono::seconds(30)), 0);
      remove_and_expect_nothing_left();
      return;
    }

    // The power goes, dpkg and its preinst with everything else of the update.
    cut_power(preinst);
    fs::remove(hold);
    ASSERT_TRUE(qmtest::wait_until(
        [&] { return package_state() == "iHR"; }, std::chrono::seconds(30)))
        << package_state();

    r = update(root);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("dpkg's record of quaymarten was half-installed after an interrupted "
                         "update: the previous version is installed again."),
              std::string::npos)
        << r.err;
    const std::string log = script_log(root);
    EXPECT_NE(log.find(": done\n"), std::string::npos) << log;
    EXPECT_EQ(installed_version(), "1.0.7");
    EXPECT_EQ(package_state(), "ii ");
    expect_records_true();
    remove_and_expect_nothing_left();
  }
}

TEST_F(InteropDebPackage, WindowStartedWhileDpkgUnpacksWaits) {
  QM_REQUIRE(!qmtest::which("setpriv").empty(), "setpriv");
  held_while_dpkg_unpacks(false);
}

TEST_F(InteropDebPackage, PowerCutWhileDpkgUnpacksIsMendedByTheNextUpdate) {
  held_while_dpkg_unpacks(true);
}

// dpkg alone is killed (the script lives on) while it runs the new version's preinst, which
// leaves dpkg's record half-installed, or its postinst, which leaves it half-configured.
// apt-get then refuses to do anything until dpkg is mended: the script has dpkg itself install
// the kept previous package, which mends the record, and the update ends rolled back with
// nothing left that holds a window.
void InteropDebPackage::dpkg_killed_in(const char* script) {
  const std::string hold = dir_ / "hold", held = dir_ / "held";
  ASSERT_EQ(mkfifo(hold.c_str(), 0600), 0);
  const FifoRelease release{hold};
  // The maintainer script's parent is dpkg.
  const std::string wait = "#!/bin/sh\nif [ -p " + hold + " ]; then echo $PPID > " + held +
                           "; read x < " + hold + "; fi\nexit 0\n";
  const bool pre = std::string(script) == "preinst";
  ASSERT_NO_FATAL_FAILURE(install_and_publish(qmtest::fake_window_program(),
                                              qmtest::fake_window_program(), {},
                                              pre ? wait : "", pre ? "" : wait));
  const qmtest::Session root = qmtest::make_session(dir_ / "root", 0, 0);
  const qmtest::RunResult r = update(root);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(qmtest::wait_until([&] { return !qmtest::read_file(held).empty(); },
                                 std::chrono::seconds(120)))
      << qmtest::read_file(root.home + "/state/updates/apply.log");
  const pid_t dpkg = std::stoi(qmtest::read_file(held));
  ASSERT_NE(qmtest::read_file("/proc/" + std::to_string(dpkg) + "/cmdline").find("dpkg"),
            std::string::npos);
  ASSERT_EQ(kill(dpkg, SIGKILL), 0);
  // Its script goes on and ends; no later run of it waits.
  { const FifoRelease go{hold}; }
  fs::remove(hold);

  const std::string log = script_log(root);
  EXPECT_NE(log.find("the package manager did not install the update"), std::string::npos) << log;
  EXPECT_NE(log.find("apt-get did not install it: dpkg installs it"), std::string::npos) << log;
  EXPECT_EQ(log.find("could not be installed again"), std::string::npos) << log;
  EXPECT_EQ(installed_version(), QM_VERSION) << log;
  EXPECT_EQ(package_state(), "ii ");
  expect_records_true();
  EXPECT_FALSE(fs::exists("/opt/quaymarten/share/quaymarten/added.txt"));
  expect_no_update_left(root);
  remove_and_expect_nothing_left();
}

TEST_F(InteropDebPackage, DpkgKilledInThePreinstIsRolledBackByTheScript) {
  dpkg_killed_in("preinst");
}

TEST_F(InteropDebPackage, DpkgKilledInThePostinstIsRolledBackByTheScript) {
  dpkg_killed_in("postinst");
}

// Another program keeps dpkg's lock (an administrator's apt-get at its question) for longer than
// the script waits: apt-get never began, so nothing changed. The update ends as not started and
// says why, dpkg's record is as it was, no window waits, and once the lock is free the next
// update goes through, its helper found as an installation finds it (beside its program).
TEST_F(InteropDebPackage, DpkgLockTakenThroughoutChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(install_and_publish());
  const qmtest::Session root = qmtest::make_session(dir_ / "root", 0, 0);
  {
    // apt-get's and dpkg's own kind of lock (fcntl), on the file apt-get takes first.
    qm::unique_fd lock(open("/var/lib/dpkg/lock-frontend", O_RDWR | O_CREAT | O_CLOEXEC, 0640));
    ASSERT_TRUE(lock);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_TRUE(qmtest::wait_until([&] { return fcntl(lock.get(), F_SETLK, &whole) == 0; },
                                   std::chrono::seconds(60)));
    const qmtest::RunResult r = update(root, {{"QM_TEST_UPDATE_LIMITS", "6,0,0,0"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string log = script_log(root);
    EXPECT_NE(log.find("the package manager's lock stayed taken by another program for 6 s: "
                       "nothing was changed"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("previous version"), std::string::npos) << log;
    EXPECT_EQ(installed_version(), QM_VERSION);
    EXPECT_EQ(package_state(), "ii ");
    expect_no_update_left(root);
  }
  const qmtest::RunResult r = update(root, {{"QM_TEST_UPDATE_HELPER", ""}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string log = script_log(root);
  EXPECT_NE(log.find(": done\n"), std::string::npos) << log;
  EXPECT_EQ(installed_version(), "1.0.7");
  expect_records_true();
  expect_no_update_left(root);
  remove_and_expect_nothing_left();
}

// An administrator holds the package at its version (`apt-mark hold`): dpkg's record says "hold
// ok installed", which is an installed package like any other. A window starts at once, and
// root's update is refused, saying why, before anything changes.
TEST_F(InteropDebPackage, HeldPackageIsInstalledAndItsUpdateRefused) {
  QM_REQUIRE(!qmtest::which("setpriv").empty(), "setpriv");
  ASSERT_NO_FATAL_FAILURE(
      install_and_publish(qmtest::fake_window_program(), qmtest::fake_window_program()));
  ASSERT_EQ(qmtest::run({"apt-mark", "hold", "quaymarten"}).status, 0);
  ASSERT_EQ(package_state(), "hi ");
  char why[1024] = "";
  EXPECT_EQ(qm_update_hold("/opt/quaymarten", why, sizeof why), QM_UPDATE_FREE) << why;

  const qmtest::Session user = user_session();
  qmtest::Process window(qmtest::as_user(user, {"/opt/quaymarten/bin/quaymarten-gui"}),
                         user.env({{"DISPLAY", ":42"}}), dir_ / "window.log");
  EXPECT_TRUE(qmtest::wait_until([&] { return user.log().find("up uid=65534") != std::string::npos; },
                                 std::chrono::seconds(30)))
      << qmtest::read_file(dir_ / "window.log");

  const qmtest::Session root = qmtest::make_session(dir_ / "root", 0, 0);
  const qmtest::RunResult r = update(root);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("\"status\":\"apply_failed\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("quaymarten is held at its installed version in the package manager "
                       "(`apt-mark hold`). Run `sudo apt-mark unhold quaymarten`"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(installed_version(), QM_VERSION);
  EXPECT_EQ(package_state(), "hi ");
  for (const std::string& entry : qmtest::dir_entries("/opt"))
    EXPECT_EQ(entry.find(".quaymarten-update."), std::string::npos) << entry;
  kill(window.pid(), SIGTERM);
  EXPECT_EQ(window.wait(std::chrono::seconds(30)), 0);
  ASSERT_EQ(qmtest::run({"apt-mark", "unhold", "quaymarten"}).status, 0);
  remove_and_expect_nothing_left();
}

// The next version's package has a folder its group may write: dpkg would install it so, and
// the group could then change what root runs. Refused before anything changes, naming the
// folder and why.
TEST_F(InteropDebPackage, GroupWritableFolderIsRefusedNamingIt) {
  ASSERT_NO_FATAL_FAILURE(install_and_publish({}, {}, [](const std::string& prefix) {
    ASSERT_EQ(chmod((prefix + "/share/quaymarten").c_str(), 0775), 0);
  }));
  const qmtest::Session root = qmtest::make_session(dir_ / "root", 0, 0);
  const qmtest::RunResult r = update(root);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("The update was refused: in the new version, its folder "
                       "/opt/quaymarten/share/quaymarten/ may be written by others than its owner "
                       "(mode 0775), and the package manager would install it so."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(installed_version(), QM_VERSION);
  expect_records_true();
  for (const std::string& entry : qmtest::dir_entries("/opt"))
    EXPECT_EQ(entry.find(".quaymarten-update."), std::string::npos) << entry;
  remove_and_expect_nothing_left();
}

}  // namespace
