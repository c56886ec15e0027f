// `quaymarten update install` on a machine that several users share: the windows of other
// users run through root's update, and through a member's update of an installation a group
// shares, untouched, then restart themselves into the new version (their controllers of their
// own version until then); what a member does to the stage meanwhile never makes root run
// anything of that member's; a record of an update that another user plants beside an
// installation holds up nobody's window. And the causes a refused install names: a time limit,
// no space, a folder the caller may not write, a prefix that cannot be exchanged.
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
// write or that is another user's, and a prefix that cannot be exchanged in one step.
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
    if (!c.by_root) ASSERT_EQ(chown(parent.c_str(), 65534, 65534), 0);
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

}  // namespace
