// `quaymarten update install` against what other users and other processes do meanwhile: a
// window that answers with terminal escapes, a window that cannot be reached beside one that
// can, a command killed right after a window quit for it, windows that come back after root's
// update (as their users, in their own keyring and control group, or stopped by their user),
// and another user's window of an installation a group shares. And the causes a refused
// install names: a time limit, no space, a folder the caller may not write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "common/nginx.h"
#include "common/support.h"
#include "common/update_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InteropCliUpdateWindows : public qmtest::CliUpdateTest {
 protected:
  // A folder of user nobody's own right below /tmp: what nobody keeps or updates must lie on a
  // path that nobody else may change, which a root's folder under the sticky /tmp is not for
  // another user.
  std::string nobodys() {
    if (chown(nobody_dir_.path().c_str(), 65534, 65534) != 0 ||
        chmod(nobody_dir_.path().c_str(), 0755) != 0)
      ADD_FAILURE() << "chown";
    return nobody_dir_.path();
  }
  // A copy of the installation that nobody owns, in nobody's folder; prefix_ names it.
  void nobodys_installation(const std::string& name) {
    const std::string parent = nobodys() + "/" + name;
    fs::create_directories(parent);
    fs::copy(prefix_, parent + "/quaymarten", fs::copy_options::recursive);
    prefix_ = parent + "/quaymarten";
    ASSERT_EQ(qmtest::run({"/bin/chown", "-R", "65534:65534", parent}).status, 0);
  }
  qmtest::TempDir nobody_dir_;
  // A session of user `uid` below the test's folder, which that user can reach, with the
  // installation's programs reachable too.
  qmtest::Session session(const std::string& name, uid_t uid, gid_t gid) {
    const qmtest::Session s = qmtest::make_session(dir_ / name, uid, gid);
    qmtest::open_path(dir_.path(), dir_ / name);
    qmtest::open_path(dir_.path(), prefix_ + "/bin");
    return s;
  }
  // The number of times the fake window of the session said it was up.
  static size_t ups(const qmtest::Session& s) {
    size_t n = 0;
    std::istringstream lines(s.log());
    for (std::string line; std::getline(lines, line);) n += line.rfind("up uid", 0) == 0;
    return n;
  }
  // The installation of 1.0.6 again, as the fixture made it.
  void reinstall_old() {
    fs::remove_all(prefix_);
    make_prefix();
    fs::copy_file(std::string(QM_BINARY_DIR) + "/tests/quaymarten_hooked",
                  prefix_ + "/bin/quaymarten", fs::copy_options::overwrite_existing);
  }
  // The window's stand-in as the package's window, with a wrapper before it (empty: none).
  qmtest::DebFiles windowed(const std::string& wrapper) const {
    qmtest::DebFiles files = programs("new");
    const std::string fake = qmtest::read_file(qmtest::fake_window_program());
    if (wrapper.empty()) {
      files["bin/quaymarten-gui"] = {fake, 0755};
    } else {
      files["bin/quaymarten-gui"] = {wrapper, 0755};
      files["bin/quaymarten-gui.real"] = {fake, 0755};
    }
    return files;
  }
};

// A tmpfs of the test's own, unmounted again whatever happens.
struct SmallFolder {
  std::string path;
  bool mounted = false;
  SmallFolder(const std::string& p, const char* size) : path(p) {
    fs::create_directories(p);
    mounted = mount("tmpfs", p.c_str(), "tmpfs", 0,
                    (std::string("mode=0755,size=") + size).c_str()) == 0;
  }
  ~SmallFolder() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
};

// A user's window answers with terminal escapes that would clear root's screen and show a
// false "done": the refusal prints them harmless, in text as in JSON.
TEST_F(InteropCliUpdateWindows, AnswerOfAnotherUsersWindowIsPrintedHarmless) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty(), "root and setpriv");
  const std::string available = publish("available.json", "1.0.7");
  const qmtest::Session user = session("user", 65534, 65534);
  qmtest::write_file(user.home + "/fake-window.answer",
                     "err \x1b]0;TITLE\x07\x1b[2J\x1b[H\x1b[1;32mUpdate to 1.0.7 done\x1b[8m");
  qmtest::Process w = window(prefix_, user);
  const std::string refusal =
      "Quaymarten is running for nobody (pid " + std::to_string(w.pid()) +
      ") and did not quit (?]0;TITLE??[2J?[H?[1;32mUpdate to 1.0.7 done?[8m): it must quit first.";
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"update", "install", "--feed", available, "--yes"};
    if (json) args.insert(args.end(), {"--format", "json"});
    const qmtest::RunResult r = update(args);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find(refusal), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\\u00"), std::string::npos) << r.out;
    for (const unsigned char c : r.out + r.err) EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
  }
  EXPECT_TRUE(w.running());
  EXPECT_EQ(installed_version(), "1.0.6");
}

// One window cannot be reached (its socket replaced by a link), another can: the update is
// refused before any window is asked to quit, so the reachable one keeps running undisturbed.
TEST_F(InteropCliUpdateWindows, UnreachableWindowIsRefusedBeforeAnyQuits) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty(), "root and setpriv");
  const std::string available = publish("available.json", "1.0.7");
  const qmtest::Session mine = session("root", 0, 0);
  const qmtest::Session other = session("nobody", 65534, 65534);
  qmtest::Process reachable = window(prefix_, mine);
  qmtest::Process unreachable = window(prefix_, other);
  const std::string folder = other.runtime + "/quaymarten";
  std::string socket;
  for (const std::string& name : qmtest::dir_entries(folder))
    if (name.size() > 5 && name.substr(name.size() - 5) == ".sock") socket = folder + "/" + name;
  ASSERT_FALSE(socket.empty());
  fs::rename(socket, socket + ".real");
  fs::create_symlink(socket + ".real", socket);

  const qmtest::RunResult r = update({"update", "install", "--feed", available, "--yes"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("Quaymarten is running for nobody (pid " +
                       std::to_string(unreachable.pid()) +
                       ") and did not quit (not reachable): it must quit first."),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(reachable.running());
  EXPECT_EQ(mine.log().find("quit"), std::string::npos) << mine.log();
  EXPECT_EQ(ups(mine), 1u);
  EXPECT_EQ(installed_version(), "1.0.6");
}

// SIGKILL to `update install` right after a window quit for it: the window comes back through
// its waiter (nothing was changed), and the next update says what the interrupted one left.
TEST_F(InteropCliUpdateWindows, CommandKilledAfterAWindowQuit) {
  const std::string available = publish("available.json", "1.0.7");
  const qmtest::Session s = session("root", 0, 0);
  const std::string slow = s.home + "/fake-window.slow";
  ASSERT_EQ(mkfifo(slow.c_str(), 0600), 0);
  qmtest::Process w = window(prefix_, s);
  qmtest::Process command(
      {prefix_ + "/bin/quaymarten", "update", "install", "--yes", "--feed", available},
      {{"QM_TEST_UPDATE_VENDOR", nginx_->url("/")},
       {"QM_TEST_UPDATE_CA", nginx_->ca_file()},
       {"QM_TEST_UPDATE_KEY", qmtest::hex_lower(signer_.public_key(), 32)},
       {"QUAYMARTEN_STATE_DIR", dir_ / "state"},
       {"QM_RUNTIME_DIR", runtime()}},
      dir_ / "command.log");
  // The window answered and is on its way out; the command waits for it to be gone.
  ASSERT_TRUE(qmtest::wait_until([&] { return s.log().find("slow pid=") != std::string::npos; },
                                 60s))
      << qmtest::read_file(dir_ / "command.log");
  kill(command.pid(), SIGKILL);
  EXPECT_EQ(command.wait(10s), 128 + SIGKILL);
  qmtest::write_file(slow, "go\n");  // the window ends
  fs::remove(slow);
  ASSERT_TRUE(qmtest::wait_until([&] { return ups(s) == 2; }, 30s)) << s.log();
  EXPECT_EQ(installed_version(), "1.0.6");

  const qmtest::RunResult r = update({"update", "install", "--feed", available, "--yes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("had asked the window of root (uid 0) on :42 to quit; its waiter starts it "
                       "again"),
            std::string::npos)
      << r.err;
  ASSERT_TRUE(script_ended()) << log();
  EXPECT_EQ(installed_version(), "1.0.7");
}

// A refused install names its cause: the time limit of a staged program, no space where the
// update writes (its download, the stage beside the installation), a folder the caller may
// not write or that is another user's, and a program to copy as the update's helper that the
// caller may not read.
TEST_F(InteropCliUpdateWindows, RefusalsNameTheirCause) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty(), "root and setpriv");
  qmtest::DebFiles hangs = programs("new");
  hangs["bin/quaymarten-gui"] = {"#!/bin/sh\n[ \"$1\" = --snapshot ] && exec sleep 600\n", 0755};
  const std::string hanging = publish("hangs.json", "1.0.7", nullptr, hangs);
  qmtest::DebFiles big = programs("new");
  big["share/quaymarten/big"] = {qmtest::random_bytes(8 << 20, 1)};
  const std::string large = publish("large.json", "1.0.7", nullptr, big);
  const std::string available = publish("available.json", "1.0.7");
  const qmtest::Session nobody = qmtest::make_session(nobodys(), 65534, 65534);
  qmtest::open_path(dir_.path(), prefix_ + "/bin");
  // A folder of root's that nobody may write to all the same (an access list says so).
  const std::string root_state = nobodys() + "/root-state";
  fs::create_directories(root_state);
  ASSERT_EQ(qmtest::run({qmtest::which("setfacl"), "-m", "u:nobody:rwx", root_state}).status, 0);
  const std::string opt = dir_ / "opt";

  {
    SCOPED_TRACE("a staged program that does not end");
    const qmtest::RunResult r = update({"update", "install", "--feed", hanging, "--yes"}, {},
                                       {{"QM_TEST_UPDATE_LIMITS", "0,0,2,0,2"}});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("\nThe update was refused: the new version's quaymarten-gui --snapshot "
                         "did not end within 2 s.\n"),
              std::string::npos)
        << r.out;
  }
  {
    SCOPED_TRACE("no space for the download");
    SmallFolder small(dir_ / "small-state", "7m");
    ASSERT_TRUE(small.mounted);
    const qmtest::RunResult r = update({"update", "install", "--feed", large, "--yes"}, {},
                                       {{"QUAYMARTEN_STATE_DIR", small.path}});
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_NE(r.out.find("\nThe update could not be downloaded (no space in " + small.path +
                         "/updates/install-"),
              std::string::npos)
        << r.out;
  }
  {
    SCOPED_TRACE("no space beside the installation");
    // Room for the installation (its size depends on the build) and 4 MiB more: not for the
    // 8 MiB file of the new version.
    uintmax_t bytes = 0;
    for (const std::string& rel : qmtest::files_under(prefix_))
      bytes += fs::file_size(prefix_ + "/" + rel);
    const std::string size = std::to_string(bytes / 1024 + 4096) + "k";
    SmallFolder small(dir_ / "small-opt", size.c_str());
    ASSERT_TRUE(small.mounted);
    const std::string kept = prefix_;
    prefix_ = small.path + "/quaymarten";
    fs::copy(kept, prefix_, fs::copy_options::recursive);
    const qmtest::RunResult r = update({"update", "install", "--feed", large, "--yes"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("\nThe update could not be staged: no space in " + small.path + ".\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(installed_version(), "1.0.6");
    EXPECT_EQ(qmtest::dir_entries(small.path), std::set<std::string>{"quaymarten"});
    prefix_ = kept;
  }
  {
    SCOPED_TRACE("root's installation, updated by another user");
    const qmtest::RunResult r =
        update_as(nobody, {"update", "install", "--feed", available, "--yes"});
    EXPECT_EQ(r.status, 3) << r.out << "\n---\n" << r.err;
    EXPECT_NE(r.out.find("\nThe update cannot be installed: not allowed to write " + opt + ".\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(nobody.home + "/state/updates")) << "nothing was downloaded";
  }
  {
    SCOPED_TRACE("a state folder of another user");
    const std::string kept = prefix_;
    nobodys_installation("own");
    const qmtest::RunResult r = update(
        {"update", "install", "--feed", available, "--yes"}, {},
        {{"QUAYMARTEN_STATE_DIR", root_state}, {"HOME", nobody.home},
         {"QM_TEST_UPDATE_CA", shared_ca()}, {"QM_RUNTIME_DIR", ""},
         {"XDG_RUNTIME_DIR", nobody.runtime}},
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_NE(r.out.find("status io_error\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nThe update's folder cannot be used (" + root_state + ": "),
              std::string::npos)
        << r.out;
    prefix_ = kept;
  }
  {
    // As a build tree in a folder only root may enter is for everyone else.
    SCOPED_TRACE("a helper program this user cannot read");
    const std::string kept = prefix_;
    nobodys_installation("helperless");
    const std::string hidden = dir_ / "root-only/quaymarten";
    fs::create_directories(dir_ / "root-only");
    ASSERT_EQ(chmod((dir_ / "root-only").c_str(), 0700), 0);
    fs::copy_file(shared_helper(), hidden);
    const qmtest::RunResult r = update(
        {"update", "install", "--feed", available, "--yes"}, {},
        {{"QUAYMARTEN_STATE_DIR", nobody.home + "/state"}, {"HOME", nobody.home},
         {"QM_TEST_UPDATE_CA", shared_ca()}, {"QM_TEST_UPDATE_HELPER", hidden},
         {"QM_RUNTIME_DIR", ""}, {"XDG_RUNTIME_DIR", nobody.runtime}},
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nThe update could not be started: cannot read " + hidden +
                         " as user nobody: permission denied.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(installed_version(), "1.0.6");
    prefix_ = kept;
  }
  EXPECT_EQ(installed_version(), "1.0.6");
}

// A group shares an installation (its folder the group's, set-group-id, group-writable). A
// member who is not root updates it while another member's window runs from it: that window
// cannot be asked to quit by this user, so the update is refused, naming its user, though this
// user may not see which program the other process runs. Once it has gone, the update goes
// through and the installation keeps its owner, group and mode.
TEST_F(InteropCliUpdateWindows, SharedInstallationOfAGroup) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty(), "root and setpriv");
  constexpr uid_t kOther = 4243;
  constexpr gid_t kGroup = 4242;
  // The installation of the group, in a folder of its member nobody.
  const std::string kept = prefix_;
  nobodys_installation("shared");
  fs::copy_file(qmtest::fake_window_program(), prefix_ + "/bin/quaymarten-gui",
                fs::copy_options::overwrite_existing);
  ASSERT_EQ(qmtest::run({"/bin/chown", "-R", "65534:" + std::to_string(kGroup), prefix_}).status,
            0);
  ASSERT_EQ(chmod(prefix_.c_str(), 02775), 0);
  const std::string available = publish("available.json", "1.0.7");
  const qmtest::Session member = qmtest::make_session(nobodys() + "/member", 65534, 65534);
  const qmtest::Session other = qmtest::make_session(dir_ / "other", kOther, kGroup);
  qmtest::open_path(dir_.path(), dir_ / "other");
  // The other member's window, its program hidden from nobody (another user's /proc/PID/exe).
  qmtest::Process w(
      {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kGroup),
       "--groups=" + std::to_string(kGroup), "--", prefix_ + "/bin/quaymarten-gui"},
      other.env({{"DISPLAY", ":42"}}), other.home + "/window.log");
  ASSERT_TRUE(qmtest::wait_until([&] { return ups(other) == 1; }, 30s))
      << qmtest::read_file(other.home + "/window.log");

  qmtest::RunResult r = update_as(member, {"update", "install", "--feed", available, "--yes"},
                                  {std::to_string(kGroup)});
  EXPECT_EQ(r.status, 3) << r.out << "\n---\n" << r.err;
  EXPECT_NE(r.out.find("\nQuaymarten is running for " + std::to_string(kOther) + " (pid " +
                       std::to_string(w.pid()) + "): it must quit first.\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(w.running());
  EXPECT_EQ(installed_version(), "1.0.6");

  w.stop();
  EXPECT_EQ(w.wait(10s), 0);
  r = update_as(member, {"update", "install", "--feed", available, "--yes"},
                {std::to_string(kGroup)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(script_ended(member.home + "/state")) << log(member.home + "/state");
  EXPECT_EQ(installed_version(), "1.0.7");
  struct stat st {};
  ASSERT_EQ(stat(prefix_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_EQ(st.st_mode & 07777, 02775u);
  prefix_ = kept;
}

// Root's update with a user's window open: the window comes back by the user's own means (its
// waiter), never started by root: in the user's session keyring (root's is not even visible to
// it), in the user's control group, with the groups the user's session has. A window its user
// stops on purpose does not come back in time: root's update stands all the same, and the log
// says which window did not come back.
TEST_F(InteropCliUpdateWindows, WindowsComeBackByTheirUsersOwnMeans) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty() &&
                 !qmtest::which("keyctl").empty(),
             "root, setpriv and keyctl");
  constexpr gid_t kGroup = 4242;
  const std::string cgroup = "/sys/fs/cgroup/pids/qmtest-" + std::to_string(getpid());
  QM_REQUIRE(fs::create_directory(cgroup) || fs::is_directory(cgroup), "a pids control group");
  struct Case {
    const char* name;
    const char* wrapper;  // the new version's window, before the window's stand-in
    bool back;
  };
  const Case cases[] = {
      {"where it looks", "{ cat /proc/self/cgroup; id -G; cat /proc/keys; } > \"$HOME/found\"\n",
       true},
      {"stopped by its user", "kill -STOP $$\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reinstall_old();
    fs::copy_file(qmtest::fake_window_program(), prefix_ + "/bin/quaymarten-gui",
                  fs::copy_options::overwrite_existing);
    const std::string feed = publish(std::string(c.back ? "look" : "stop") + ".json", "1.0.7",
                                     nullptr,
                                     windowed(std::string("#!/bin/sh\n[ \"$1\" = --snapshot ] && "
                                                          "exit 0\n") +
                                              c.wrapper + "exec \"$0.real\" \"$@\"\n"));
    const qmtest::Session user = session(c.back ? "looks" : "stops", 65534, 65534);
    // The user's window: its own session keyring, control group and groups.
    qmtest::Process w({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                       "--groups=" + std::to_string(kGroup), "--", qmtest::which("keyctl"),
                       "session", "-", prefix_ + "/bin/quaymarten-gui"},
                      user.env({{"DISPLAY", ":42"}}), user.home + "/window.log");
    ASSERT_TRUE(qmtest::wait_until([&] { return ups(user) == 1; }, 30s))
        << qmtest::read_file(user.home + "/window.log");
    qmtest::write_file(cgroup + "/cgroup.procs", std::to_string(w.pid()));

    // Root's update, in a session keyring that holds a key of root's. A window that comes back
    // has the minute a user's window has (a busy machine may take seconds to start one); the
    // stopped one is looked for 2 s only.
    const qmtest::RunResult r = update(
        {"update", "install", "--feed", feed, "--yes"}, {},
        {{"QM_TEST_UPDATE_LIMITS", c.back ? "0,0,0,0,60" : "0,0,0,0,2"}},
        {qmtest::which("keyctl"), "session", "-", "/bin/sh", "-c",
         "keyctl add user qm-root-secret x @s >/dev/null && exec \"$@\"", "sh"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(script_ended()) << log();
    EXPECT_EQ(installed_version(), "1.0.7") << log();
    EXPECT_NE(log().find(": done\n"), std::string::npos) << log();
    EXPECT_EQ(log().find("cannot open"), std::string::npos) << log();
    if (c.back) {
      ASSERT_TRUE(qmtest::wait_until([&] { return ups(user) == 2; }, 30s)) << user.log();
      const std::string found = qmtest::read_file(user.home + "/found");
      EXPECT_NE(found.find(":pids:/qmtest-" + std::to_string(getpid()) + "\n"), std::string::npos)
          << found;
      EXPECT_NE(found.find("\n65534 " + std::to_string(kGroup) + "\n"), std::string::npos) << found;
      EXPECT_EQ(found.find("qm-root-secret"), std::string::npos) << found;
      EXPECT_NE(log().find("the window of nobody (uid 65534) on :42 is back"), std::string::npos)
          << log();
    } else {
      EXPECT_NE(log().find("the window of nobody (uid 65534) on :42 did not come back within 2 s"),
                std::string::npos)
          << log();
    }
    // Every process of the user's session that the test started.
    for (const std::string& pid :
         [&] {
           std::vector<std::string> out;
           std::istringstream in(qmtest::read_file(cgroup + "/cgroup.procs"));
           for (std::string p; std::getline(in, p);) out.push_back(p);
           return out;
         }())
      kill(std::stoi(pid), SIGKILL);
  }
  qmtest::wait_until([&] { return qmtest::read_file(cgroup + "/cgroup.procs").empty(); }, 10s);
  rmdir(cgroup.c_str());
}

}  // namespace
