// `quaymarten update install` on a machine that several users share: the windows of other
// users run through root's update, and through a member's update of an installation a group
// shares, untouched, then restart themselves into the new version (their controllers of their
// own version until then); what a member does to the stage meanwhile never makes root run
// anything of that member's; a record of an update that another user plants beside an
// installation holds up nobody's window. And the causes a refused install names: a time limit,
// no space, a folder the caller may not write, a prefix that cannot be exchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/nginx.h"
#include "common/support.h"
#include "common/update_fixture.h"
#include "update/internal.h"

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
  // The pids of the session's fake window's "up" lines, in order.
  static std::vector<pid_t> up_pids(const qmtest::Session& s) {
    std::vector<pid_t> pids;
    std::istringstream lines(s.log());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("up ", 0) == 0) pids.push_back(std::stoi(line.substr(line.rfind("pid=") + 4)));
    return pids;
  }
  // The file a process runs, as the kernel keeps it for it.
  static bool runs(pid_t pid, const struct stat& file) {
    struct stat st {};
    return stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) == 0 &&
           st.st_dev == file.st_dev && st.st_ino == file.st_ino;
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

// A refused install names its cause: the time limit of a staged program, no space where the
// update writes (its download, the stage beside the installation), a folder the caller may not
// write or that is another user's, a prefix that cannot be exchanged in one step, and a program
// to copy as the update's helper that the caller may not read.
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
                                       {{"QM_TEST_UPDATE_LIMITS", "0,0,2,0"}});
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
    SCOPED_TRACE("a prefix that cannot be exchanged");
    // Its own file system (a tmpfs), or a folder of the same file system mounted there.
    const std::string kept = prefix_;
    const std::set<std::string> attempts = qmtest::dir_entries(dir_ / "state/updates");
    const std::string folder = dir_ / "mounts/quaymarten";
    const std::string source = dir_ / "mounts/source";
    fs::create_directories(source);
    SmallFolder own_fs(folder, "64m");
    ASSERT_TRUE(own_fs.mounted);
    fs::copy(kept, folder, fs::copy_options::recursive);
    prefix_ = folder;
    qmtest::RunResult r = update({"update", "install", "--feed", available, "--yes"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("\nThe update cannot be installed: " + folder + " is on another file "
                         "system than " + dir_ / "mounts" + ", which cannot be exchanged with "
                         "the new version in one step.\n"),
              std::string::npos)
        << r.out;
    umount2(folder.c_str(), MNT_DETACH);
    own_fs.mounted = false;
    fs::copy(kept, source + "/q", fs::copy_options::recursive);
    ASSERT_EQ(mount((source + "/q").c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
    r = update({"update", "install", "--feed", available, "--yes"});
    umount2(folder.c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("\nThe update cannot be installed: " + folder + " is a mount point, "
                         "which cannot be exchanged with the new version in one step.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(qmtest::dir_entries(dir_ / "state/updates"), attempts) << "nothing was downloaded";
    EXPECT_EQ(qmtest::dir_entries(dir_ / "mounts"),
              (std::set<std::string>{"quaymarten", "source"}));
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

// A group shares an installation (its folder the group's, set-group-id, group-writable), and
// another member's window runs from it, with its controller. The installation is updated by
// root, or by the member who owns it: the window is not touched while it runs (a transfer
// runs in it), its controller stays of its version, it is told, and it restarts itself into the
// new version, as its user, once the transfer has ended. The installation keeps its owner,
// group and mode. During root's update a member replaces the stage's programs in a loop as
// fast as it can: root never runs them, and the update stands with its own.
TEST_F(InteropCliUpdateWindows, OtherMembersWindowRunsThroughAndRestartsItself) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty(), "root and setpriv");
  constexpr uid_t kOther = 4243;
  constexpr gid_t kGroup = 4242;
  const std::string fixture = prefix_;
  struct Case {
    const char* name;
    bool by_root;
  };
  for (const Case c : {Case{"root's update", true}, Case{"the owner's update", false}}) {
    SCOPED_TRACE(c.name);
    // Root's update needs a folder only root may change around the installation; the owner's
    // one of the owner's own.
    const std::string parent = c.by_root ? dir_ / "srv" : nobodys() + "/shared";
    fs::create_directories(parent);
    fs::copy(fixture, parent + "/quaymarten", fs::copy_options::recursive);
    prefix_ = parent + "/quaymarten";
    fs::copy_file(qmtest::fake_window_program(), prefix_ + "/bin/quaymarten-gui",
                  fs::copy_options::overwrite_existing);
    const std::string name = std::string("other-") + (c.by_root ? "r" : "o");
    const qmtest::Session other = qmtest::make_session(dir_ / name, kOther, kGroup);
    qmtest::open_path(dir_.path(), dir_ / name);
    if (c.by_root) qmtest::open_path(dir_.path(), prefix_ + "/bin");
    if (!c.by_root) {
      ASSERT_EQ(chown(parent.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(
        qmtest::run({"/bin/chown", "-R", "65534:" + std::to_string(kGroup), prefix_}).status, 0);
    ASSERT_EQ(chmod(prefix_.c_str(), 02775), 0);
    const std::string available =
        publish(std::string(c.by_root ? "root" : "owner") + ".json", "1.0.7", nullptr,
                windowed(""));
    qmtest::write_file(other.home + "/fake-window.busy", "");
    qmtest::Process w({"/usr/bin/setpriv", "--reuid=" + std::to_string(kOther),
                       "--regid=" + std::to_string(kGroup), "--groups=" + std::to_string(kGroup),
                       "--", prefix_ + "/bin/quaymarten-gui"},
                      other.env({{"DISPLAY", ":42"}}), other.home + "/window.log");
    ASSERT_TRUE(qmtest::wait_until(
        [&] { return other.log().find("controller pid=") != std::string::npos; }, 30s))
        << other.log() << qmtest::read_file(other.home + "/window.log");
    const pid_t controller =
        std::stoi(other.log().substr(other.log().find("controller pid=") + 15));
    struct stat old_gui {}, old_cli {};
    ASSERT_EQ(stat((prefix_ + "/bin/quaymarten-gui").c_str(), &old_gui), 0);
    ASSERT_EQ(stat((prefix_ + "/bin/quaymarten").c_str(), &old_cli), 0);
    ASSERT_TRUE(runs(w.pid(), old_gui));
    ASSERT_TRUE(qmtest::wait_until([&] { return runs(controller, old_cli); }, 10s))
        << other.log() << qmtest::read_file(other.home + "/window.log");

    // The member's loop on every stage beside the installation, with a bin of its own.
    const std::string evil = dir_ / "evil", ran = dir_ / "evil-ran", stop = dir_ / "evil-stop";
    qmtest::write_tree(evil, {{"bin/quaymarten", {"#!/bin/sh\nid -u >> " + ran + "\n", 0755}},
                              {"bin/quaymarten-gui", {"#!/bin/sh\nid -u >> " + ran + "\n", 0755}},
                              {"bin/quaymarten-native-host",
                               {"#!/bin/sh\nid -u >> " + ran + "\n", 0755}}});
    qmtest::open_path(dir_.path(), evil + "/bin");
    fs::create_directories(other.home + "/loop");
    ASSERT_EQ(chown((other.home + "/loop").c_str(), kOther, kGroup), 0);
    qmtest::Process loop;
    if (c.by_root)
      loop = qmtest::Process(
          {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOther),
           "--regid=" + std::to_string(kGroup), "--groups=" + std::to_string(kGroup), "--",
           "/bin/sh", "-c",
           "n=0; while [ ! -e \"$3\" ]; do for s in \"$2\"/.quaymarten-update.*; do "
           "[ -d \"$s/quaymarten\" ] || continue; n=$((n+1)); "
           "mv \"$s/quaymarten/bin\" \"$s/quaymarten/.bin$n\" 2>/dev/null && "
           "cp -r \"$1/bin\" \"$s/quaymarten/bin\" 2>/dev/null; done; done; echo $n > \"$4\"",
           "loop", evil, parent, stop, other.home + "/loop/tries"},
          {}, "/dev/null");

    const qmtest::RunResult r =
        c.by_root
            ? update({"update", "install", "--feed", available, "--yes"})
            : update_as(qmtest::make_session(nobodys() + "/member", 65534, 65534),
                        {"update", "install", "--feed", available, "--yes"},
                        {std::to_string(kGroup)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string state = c.by_root ? std::string() : nobodys() + "/member/home-65534/state";
    ASSERT_TRUE(script_ended(state)) << log(state);
    qmtest::write_file(stop, "");
    if (c.by_root) {
      EXPECT_EQ(loop.wait(10s), 0);
      EXPECT_GT(std::stoi("0" + qmtest::read_file(other.home + "/loop/tries")), 10)
          << "the loop found the stage";
      EXPECT_FALSE(fs::exists(ran)) << "root ran the member's program: "
                                    << qmtest::read_file(ran);
    }
    EXPECT_NE(log(state).find(": done\n"), std::string::npos) << log(state);
    EXPECT_EQ(installed_version(), "1.0.7");
    struct stat st {};
    ASSERT_EQ(stat(prefix_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 02775u);

    // Told; untouched while its transfer runs, its controller of its version.
    ASSERT_TRUE(qmtest::wait_until(
        [&] { return other.log().find("updated pid=" + std::to_string(w.pid())) !=
                     std::string::npos; },
        20s))
        << other.log();
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(up_pids(other), std::vector<pid_t>{w.pid()});
    EXPECT_TRUE(runs(w.pid(), old_gui));
    EXPECT_TRUE(runs(controller, old_cli)) << "its controller is of the window's version";
    // The transfer ends: it restarts into the new version, as its user.
    fs::remove(other.home + "/fake-window.busy");
    std::vector<pid_t> ups;
    ASSERT_TRUE(qmtest::wait_until([&] { return (ups = up_pids(other)).size() == 2; }, 30s))
        << other.log() << qmtest::read_file(other.home + "/window.log");
    EXPECT_EQ(w.wait(10s), 0);
    const std::string proc = "/proc/" + std::to_string(ups[1]);
    char exe[4096] = {};
    ASSERT_GT(readlink((proc + "/exe").c_str(), exe, sizeof exe - 1), 0);
    EXPECT_EQ(std::string(exe), prefix_ + "/bin/quaymarten-gui");
    EXPECT_NE(qmtest::read_file(proc + "/status").find("\nUid:\t4243\t"), std::string::npos);
    kill(ups[1], SIGTERM);
    EXPECT_TRUE(qmtest::wait_until([&] { return kill(ups[1], 0) != 0; }, 30s));
  }
  prefix_ = fixture;
}

// Another user plants the record of an update beside root's installation, naming a process of
// theirs that runs, in a parent that every user may write (sticky, as /tmp) or that a group may
// write: no window of the installation waits for it, root's nor another user's.
TEST_F(InteropCliUpdateWindows, PlantedHoldHoldsUpNobody) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty(), "root and setpriv");
  constexpr gid_t kGroup = 4242;
  const std::string fixture = prefix_;
  struct Case {
    const char* name;
    mode_t parent_mode;
  };
  for (const Case c : {Case{"sticky, everyone's", 01777}, Case{"the group's", 02775}}) {
    SCOPED_TRACE(c.name);
    const std::string parent = dir_ / (std::string("parent-") + std::to_string(c.parent_mode));
    fs::create_directories(parent);
    ASSERT_EQ(chown(parent.c_str(), 0, kGroup), 0);
    fs::copy(fixture, parent + "/quaymarten", fs::copy_options::recursive);
    prefix_ = parent + "/quaymarten";
    fs::copy_file(qmtest::fake_window_program(), prefix_ + "/bin/quaymarten-gui",
                  fs::copy_options::overwrite_existing);
    const qmtest::Session root_session = session("root" + std::to_string(c.parent_mode), 0, 0);
    const qmtest::Session user_session =
        session("user" + std::to_string(c.parent_mode), 4243, kGroup);
    ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
    // The planted stage and record: a sleep of user nobody as its live holder.
    qmtest::Process sleeper({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                             "--groups=" + std::to_string(kGroup), "--", "/bin/sleep", "300"},
                            {}, "/dev/null");
    ASSERT_TRUE(qmtest::wait_until([&] { return kill(sleeper.pid(), 0) == 0; }, 5s));
    const std::string stage = parent + "/.quaymarten-update.AbC123";
    const qmtest::RunResult plant = qmtest::run(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
         "--groups=" + std::to_string(kGroup), "--", "/bin/sh", "-c",
         "mkdir -m 711 \"$1\" && printf 'quaymarten-update 1 1\\nmode swap\\nprefix %s\\n"
         "user 65534\\nholder %s %s\\nword checking\\nend 1\\n' \"$2\" \"$3\" \"$4\" > "
         "\"$1/state\"",
         "sh", stage, prefix_, std::to_string(sleeper.pid()),
         std::to_string(qm::update::process_start(sleeper.pid()))});
    ASSERT_EQ(plant.status, 0) << plant.err;
    qm::update::update_state planted;
    ASSERT_TRUE(qm::update::state_read(stage, &planted));
    ASSERT_TRUE(qm::update::holders_alive(planted)) << "the planted record names a live holder";
    EXPECT_EQ(qm_update_hold(prefix_.c_str(), nullptr, 0), QM_UPDATE_FREE);

    // Windows start at once, root's and another user's.
    for (const qmtest::Session* s : {&root_session, &user_session}) {
      qmtest::Process win({"/usr/bin/setpriv", "--reuid=" + std::to_string(s->uid),
                           "--regid=" + std::to_string(s->gid),
                           "--groups=" + std::to_string(kGroup), "--",
                           prefix_ + "/bin/quaymarten-gui"},
                          s->env({{"DISPLAY", ":42"}}), s->home + "/window.log");
      ASSERT_TRUE(qmtest::wait_until([&] { return up_pids(*s).size() == 1; }, 30s))
          << qmtest::read_file(s->home + "/window.log");
      EXPECT_EQ(up_pids(*s), std::vector<pid_t>{win.pid()});
      EXPECT_EQ(qmtest::read_file(s->home + "/window.log").find("the window starts once"),
                std::string::npos);
      // Ended as a session ends it: the window ends its controller first.
      kill(win.pid(), SIGTERM);
      EXPECT_EQ(win.wait(30s), 0);
    }
    sleeper.stop(SIGKILL);
  }
  prefix_ = fixture;
}

// The swap script killed (a power cut) while it checks the new version at its installed place:
// the unchecked version stands there, and windows wait. What runs next from the installation
// puts the previous version back before anything else, whatever the feed says, and goes on as
// that version: `update install` and `update check` against a feed that publishes the version
// this build is (the unchecked version would find itself current and stop there), and a
// window's start, which then runs the restored window rather than the rejected one.
TEST_F(InteropCliUpdateWindows, KilledPastTheExchangeIsPutRightByWhatRunsNext) {
  const std::string marker = dir_ / "marker", held = dir_ / "held.pid", fifo = dir_ / "hold";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string cli = qmtest::read_file(prefix_ + "/bin/quaymarten");  // the hooked one
  // Each version's command notes that it ran, then runs the hooked program beside it.
  const auto noting = [&](const std::string& word) {
    return "#!/bin/sh\necho " + word + " >> " + marker + "\nexec \"$0.real\" \"$@\"\n";
  };
  qmtest::write_tree(prefix_, {{"bin/quaymarten", {noting("old-cli"), 0755}},
                               {"bin/quaymarten.real", {cli, 0755}}});
  // The new version's window holds the script's check where it is installed.
  qmtest::DebFiles files =
      windowed("#!/bin/sh\n[ \"$1\" = --snapshot ] && case $0 in " + prefix_ + "/*) echo $$ >> " +
               held + "; read x < " + fifo + "; exit 0 ;; *) exit 0 ;; esac\n" +
               "exec \"$0.real\" \"$@\"\n");
  files["bin/quaymarten"] = {noting("new-cli"), 0755};
  files["bin/quaymarten.real"] = {cli, 0755};
  const std::string available = publish("killed.json", "1.0.7", nullptr, files);
  const std::string current = publish("current.json", "1.0.6");
  const std::string back = "quaymarten: An interrupted update of " + prefix_ +
                           " had not been checked: the previous installation is back.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // empty: a window's start
    int status;
    const char* reported;
  };
  const Case cases[] = {
      {"update install", {"update", "install", "--yes", "--feed", current}, 7,
       "status invalid\n"},
      {"update check", {"update", "check", "--feed", current}, 0, "status current\n"},
      {"a window's start", {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(held.c_str());
    qmtest::RunResult r = update({"update", "install", "--yes", "--feed", available});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(qmtest::wait_until([&] { return !qmtest::read_file(held).empty(); }, 60s))
        << log();
    // The script, by its arguments (its installing process has ended), and its whole group.
    pid_t script = -1;
    const std::string tail = std::string("\0", 1) + prefix_ + std::string("\0", 1);
    for (const std::string& name : qmtest::dir_entries("/proc")) {
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = qmtest::read_file("/proc/" + name + "/cmdline");
      if (cmdline.find(std::string("\0quaymarten-update\0", 19)) != std::string::npos &&
          cmdline.find(tail) != std::string::npos)
        script = std::stoi(name);
    }
    ASSERT_GT(script, 0);
    ASSERT_EQ(kill(-getpgid(script), SIGKILL), 0);
    ASSERT_TRUE(qmtest::wait_until([&] { return kill(script, 0) != 0; }, 10s));
    // The held check is let go (a writer's open releases the reader waiting in its open).
    const pid_t check = std::stoi(qmtest::read_file(held));
    ASSERT_TRUE(qmtest::wait_until(
        [&] {
          const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) close(fd);
          return fd >= 0 || kill(check, 0) != 0;
        },
        10s));
    ASSERT_EQ(installed_version(), "1.0.7");
    ASSERT_EQ(qm_update_hold(prefix_.c_str(), nullptr, 0), QM_UPDATE_INTERRUPTED);
    qmtest::write_file(marker, "");

    if (!c.args.empty()) {
      r = update(c.args);
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      EXPECT_NE(r.out.find(c.reported), std::string::npos) << r.out;
      EXPECT_NE(r.err.find(back), std::string::npos) << r.err;
      // The rejected version began, and the restored one carried on.
      EXPECT_EQ(qmtest::read_file(marker), "new-cli\nold-cli\n");
    } else {
      const qmtest::Session s = session("window", 0, 0);
      qmtest::Process w({prefix_ + "/bin/quaymarten-gui"}, s.env({{"DISPLAY", ":42"}}),
                        s.home + "/window.log");
      // The window that runs is the installation's own again (its stand-in notes "old"), in
      // the process that was started.
      ASSERT_TRUE(qmtest::wait_until([&] { return qmtest::read_file(marker) == "old\n"; }, 30s))
          << qmtest::read_file(s.home + "/window.log");
      const std::string said = qmtest::read_file(s.home + "/window.log");
      EXPECT_NE(said.find("quaymarten-gui: " + back.substr(12)), std::string::npos) << said;
      EXPECT_EQ(s.log(), "") << "the rejected window came up";
      EXPECT_NE(qmtest::read_file(dir_ / "windows.pid").find(std::to_string(w.pid()) + "\n"),
                std::string::npos);
    }
    EXPECT_EQ(installed_version(), "1.0.6");
    EXPECT_EQ(qm_update_hold(prefix_.c_str(), nullptr, 0), QM_UPDATE_FREE);
    EXPECT_EQ(qmtest::dir_entries(dir_ / "opt"), std::set<std::string>{"quaymarten"});
  }
}

// In a folder that a group may write (root's, set-group-id), member M renames member B's
// private folder and root's to stage names beside root's installation, and plants a stage
// whose record is a FIFO and one whose record is a link. B's window starts at once; root's
// `update install` is refused for that folder before anything is swept, staged or downloaded;
// both name what they leave, and every folder keeps what was in it.
TEST_F(InteropCliUpdateWindows, PlantsBesideTheInstallationAreNamedAndLeft) {
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty(), "root and setpriv");
  constexpr uid_t kB = 4243, kM = 4244;
  constexpr gid_t kGroup = 4242;
  const std::string fixture = prefix_;
  const std::string parent = dir_ / "srv";
  fs::create_directories(parent);
  fs::copy(fixture, parent + "/quaymarten", fs::copy_options::recursive);
  prefix_ = parent + "/quaymarten";
  fs::copy_file(qmtest::fake_window_program(), prefix_ + "/bin/quaymarten-gui",
                fs::copy_options::overwrite_existing);
  const qmtest::Session b = session("b", kB, kGroup);
  ASSERT_EQ(chown(parent.c_str(), 0, kGroup), 0);
  ASSERT_EQ(chmod(parent.c_str(), 02775), 0);
  for (const auto& [folder, owner] :
       {std::pair<std::string, uid_t>{"b-files", kB}, {"root-files", 0}}) {
    fs::create_directories(parent + "/" + folder);
    qmtest::write_file(parent + "/" + folder + "/letter.txt", folder);
    for (const std::string& p : {parent + "/" + folder, parent + "/" + folder + "/letter.txt"})
      ASSERT_EQ(chown(p.c_str(), owner, kGroup), 0);
    ASSERT_EQ(chmod((parent + "/" + folder).c_str(), 0700), 0);
  }
  const std::string stage = parent + "/.quaymarten-update.";
  const qmtest::RunResult plant = qmtest::run(
      {"/usr/bin/setpriv", "--reuid=" + std::to_string(kM), "--regid=" + std::to_string(kGroup),
       "--groups=" + std::to_string(kGroup), "--", "/bin/sh", "-c",
       "cd \"$1\" && mv b-files \"$2BBBB01\" && mv root-files \"$2ROOT01\" && "
       "mkdir -m 711 \"$2FIFO01\" && mkfifo -m 644 \"$2FIFO01/state\" && "
       "mkdir -m 711 \"$2LINK01\" && ln -s /etc/passwd \"$2LINK01/state\"",
       "sh", parent, ".quaymarten-update."});
  ASSERT_EQ(plant.status, 0) << plant.err;
  const std::set<std::string> planted = qmtest::dir_entries(parent);
  // Root's private folder is one that B cannot look into.
  const auto named = [&](const std::string& said, const char* roots) {
    for (const std::string& line :
         {stage + "BBBB01 (uid 4243's) is left as it is: there is no record of an update in it.",
          stage + "ROOT01 (user root's) is left as it is: " + roots + ".",
          stage + "FIFO01 (uid 4244's) is left as it is: its record is a FIFO.",
          stage + "LINK01 (uid 4244's) is left as it is: its record is a symbolic link."})
      EXPECT_NE(said.find(line), std::string::npos) << line << "\n---\n" << said;
  };

  {
    SCOPED_TRACE("B's window");
    qmtest::Process w({"/usr/bin/setpriv", "--reuid=" + std::to_string(kB),
                       "--regid=" + std::to_string(kGroup), "--groups=" + std::to_string(kGroup),
                       "--", prefix_ + "/bin/quaymarten-gui"},
                      b.env({{"DISPLAY", ":42"}}), b.home + "/window.log");
    ASSERT_TRUE(qmtest::wait_until([&] { return up_pids(b).size() == 1; }, 30s))
        << qmtest::read_file(b.home + "/window.log");
    named(qmtest::read_file(b.home + "/window.log"), "it cannot be looked into");
    kill(w.pid(), SIGTERM);
    EXPECT_EQ(w.wait(30s), 0);
  }
  {
    SCOPED_TRACE("root's update");
    const std::set<std::string> attempts = qmtest::dir_entries(dir_ / "state/updates");
    const qmtest::RunResult r =
        update({"update", "install", "--yes", "--feed", publish("plants.json", "1.0.7")});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("\nThe update cannot be staged beside " + prefix_ + " (" + parent +
                         ": other users may write to it).\n"),
              std::string::npos)
        << r.out;
    named(r.err, "there is no record of an update in it");
    EXPECT_EQ(qmtest::dir_entries(dir_ / "state/updates"), attempts) << "nothing was downloaded";
  }
  EXPECT_EQ(qmtest::dir_entries(parent), planted);
  EXPECT_EQ(qmtest::read_file(stage + "BBBB01/letter.txt"), "b-files");
  EXPECT_EQ(qmtest::read_file(stage + "ROOT01/letter.txt"), "root-files");
  struct stat st {};
  EXPECT_TRUE(lstat((stage + "FIFO01/state").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  EXPECT_EQ(installed_version(), "1.0.6");
  prefix_ = fixture;
}

}  // namespace
