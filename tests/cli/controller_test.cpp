// `quaymarten controller`: the command forms and their exits, the job list read at start
// (trusted files only, bad lines skipped and counted), web jobs from nginx (also into a
// destination behind a symbolic link), torrents from a libtorrent seed (also jobs that wait for
// descriptors, and a file deleted or changed under a job), pause and resume, and restarts after
// a stop or a SIGKILL. Every test runs the real program with a private runtime directory and
// reads its NDJSON events back.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/controller_fixture.h"
#include "common/opentracker.h"
#include "common/owner_steps.h"
#include "common/torrent_peers.h"

namespace {

using namespace ctltest;
using qmtest::TempDir;

const std::string kServeUsage =
    "usage: quaymarten controller serve --destination DIR [--max-jobs 1..8] [--timeout MS] "
    "[--no-dht] [--allow-private-urls] [--ca-file PEM] [--max-download-bytes N] "
    "[--exit-after N]\n";
const std::string kJobUsage = "usage: quaymarten controller pause|resume JOB\n";
const std::string kNoDestination = "controller: --destination must be an existing directory\n";

// ---------------------------------------------------------------------------------------

TEST(ControllerCommand, FormsAndExits) {
  TempDir rt, dest;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"controller", "pause", "0"}, 2, "", kJobUsage},
      {{"controller", "pause", "12x"}, 2, "", kJobUsage},
      {{"controller", "pause", "4294967296"}, 2, "", kJobUsage},
      {{"controller", "resume", "-4294967295"}, 2, "", kJobUsage},
      // Any other word count reads serve options; only "serve" may start a controller.
      {{"controller", "resume", "1", "2"}, 2, "", kServeUsage},
      {{"controller", "pause"}, 2, "", kNoDestination},
      {{"controller", "resume"}, 2, "", kNoDestination},
      {{"controller", "stop"}, 3, "err app_not_running\n", ""},
      {{"controller", "pause", "7"}, 3, "err app_not_running\n", ""},
      {{"controller", "stop", "--destination", dest.path()}, 2, "", kServeUsage},
      {{"controller", "pause", "--destination", dest.path()}, 2, "", kServeUsage},
      {{"controller", "stop", "--destination", dest / "missing"}, 2, "", kNoDestination},
      {{"controller", "serve"}, 2, "", kNoDestination},
      {{"controller", "serve", "--destination", dest / "missing"}, 2, "", kNoDestination},
      {{"controller", "serve", "--destination", dest.path(), "--max-jobs", "9"}, 2, "", ""},
      {{"controller", "serve", "--destination", dest.path(), "--max-jobs", "0"}, 2, "", ""},
      {{"controller", "serve", "--destination", dest.path(), "--exit-after", "0"}, 2, "", ""},
      {{"controller", "serve", "--destination", dest.path(), "--timeout", "86400001"}, 2, "", ""},
      {{"controller", "serve", "--destination", dest.path(), "--max-download-bytes",
        "68719476737"},
       2, "", ""},
      {{"controller", "serve", "--destination", dest.path(), "--ca-file", ""}, 2, "", kServeUsage},
      {{"controller", "serve", "--destination", dest.path(), "--max-jobs"}, 2, "", kServeUsage},
      {{"controller", "serve", "--destination", dest.path(), "--bogus"}, 2, "", kServeUsage},
      {{"controller", "serve", "--destination", std::string(4097, 'a')}, 2, "", kServeUsage},
  };
  for (const Case& c : cases) {
    auto r = cli(rt.path(), c.args);
    std::string what = c.args.size() > 2 ? c.args[2] + " " + (c.args.size() > 3 ? c.args[3] : "") : "";
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
  // Neither `stop --destination D` nor `pause --destination D` started a controller.
  EXPECT_EQ(access((rt / "controller.sock").c_str(), F_OK), -1);
  // A folder of another user is refused, whatever path leads to it.
  if (geteuid() == 0) {
    TempDir theirs;
    ASSERT_EQ(chown(theirs.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(theirs.path().c_str(), (rt / "theirs").c_str()), 0);
    for (const std::string& path : {theirs.path(), rt / "theirs"}) {
      auto r = cli(rt.path(), {"controller", "serve", "--destination", path});
      EXPECT_EQ(r.status, 2) << path;
      EXPECT_EQ(r.err, "controller: --destination must be a directory of this user\n") << path;
    }
    // Nor is a folder of root's (or a third user's) that a user's link leads to: no job list
    // and no .qm-jobs.lock appear there.
    qmtest::OwnerSteps steps(rt / "steps");
    for (const qmtest::OwnerStep& c : steps.cases()) {
      auto r = cli(rt.path(), {"controller", "serve", "--destination", c.folder});
      EXPECT_EQ(r.status, 2) << c.what;
      EXPECT_EQ(r.err.rfind("controller: --destination ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    }
    EXPECT_TRUE(steps.untouched());
  }
}

TEST(ControllerCommand, OneControllerPerRuntimeDirAndPerDestination) {
  TempDir rt, rt2, dest;
  // A paused job keeps a job list; a second controller must not touch it.
  qmtest::write_file(dest / ".qm-jobs",
                     job_list_line(3, 'h', 'p', "keep.bin", "https://127.0.0.1:1/keep.bin"), 0600);
  Controller c(rt.path(), dest.path());
  ASSERT_TRUE(c.listening()) << c.text();
  // Job 7 does not exist; the reply is printed and the exit is 5.
  auto r = cli(rt.path(), {"controller", "pause", "7"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "err unknown_job\n");
  r = cli(rt.path(), {"controller", "resume", "0007"});
  EXPECT_EQ(r.out, "err unknown_job\n");
  ASSERT_FALSE(c.wait_for({"\"jobs.loaded\"", "\"restored\":1"}).empty()) << c.text();
  const std::string before = qmtest::read_file(dest / ".qm-jobs");

  r = cli(rt.path(), {"controller", "serve", "--destination", dest.path()});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "controller: cannot open endpoint (3): already running\n");
  EXPECT_EQ(r.out, "");

  r = cli(rt2.path(), {"controller", "serve", "--destination", dest.path()});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "controller: destination in use by another controller\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(qmtest::read_file(dest / ".qm-jobs"), before);
  EXPECT_EQ(access((rt2 / "controller.sock").c_str(), F_OK), -1);

  r = cli(rt.path(), {"controller", "stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ok stopping\n");
  EXPECT_EQ(c.proc.wait(10s), 0);
  expect_well_formed(c.events());
}

// Without XDG_RUNTIME_DIR (su, ssh, cron) another user may have made /tmp/quaymarten-UID
// first. A fresh user's controller serves from below the user's own home all the same, and its
// clients reach it there; without a home of its own the planted folder is named with its owner
// and never used.
TEST(ControllerCommand, AFreshUserServesWhateverAnotherUserMadeInTmpFirst) {
  if (geteuid() != 0 || qmtest::which("setpriv").empty())
    GTEST_SKIP() << "runs the program as a fresh user (root and setpriv)";
  const uid_t kFresh = qmtest::fresh_uid();
  TempDir base;
  ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
  const std::string home = base / "home", dest = home + "/Downloads";
  const std::string planted = "/tmp/quaymarten-" + std::to_string(kFresh);
  qmtest::dir_of(home, 0700, kFresh);
  qmtest::dir_of(dest, 0700, kFresh);
  qmtest::dir_of(planted, 0700, 65534);
  const std::vector<std::string> as = {"setpriv", "--reuid=" + std::to_string(kFresh),
                                       "--regid=" + std::to_string(kFresh), "--clear-groups", kBin};
  auto with = [&as](std::vector<std::string> words) {
    words.insert(words.begin(), as.begin(), as.end());
    return words;
  };
  std::map<std::string, std::string> env = {
      {"HOME", home}, {"QM_RUNTIME_DIR", ""}, {"XDG_RUNTIME_DIR", ""}};
  {
    qmtest::Process serve(with({"controller", "serve", "--destination", dest}), env,
                          base / "ctl.log");
    ASSERT_TRUE(qmtest::wait_until(
        [&] { return contains(qmtest::read_file(base / "ctl.log"), "controller.listening"); }, 30s))
        << qmtest::read_file(base / "ctl.log");
    struct stat st {};
    EXPECT_EQ(lstat((home + QM_HANDOFF_HOME_RUN + "/controller.sock").c_str(), &st), 0);
    const auto r = qmtest::run(with({"controller", "stop"}), "", env);
    EXPECT_EQ(r.out, "ok stopping\n") << r.err;
    EXPECT_EQ(serve.wait(10s), 0) << qmtest::read_file(base / "ctl.log");
  }
  env["HOME"] = "";
  // A controller that served after all would never end: it is waited for a bounded time.
  qmtest::Process refused(with({"controller", "serve", "--destination", dest}), env,
                          base / "refused.log");
  EXPECT_EQ(refused.wait(30s), 6);
  EXPECT_EQ(qmtest::read_file(base / "refused.log"),
            "controller: no runtime folder for the endpoint: " + planted +
                ": a folder of user nobody, made there before this user's own; passed over "
                "(set XDG_RUNTIME_DIR or QM_RUNTIME_DIR to a private folder, or use a home "
                "folder of the user's own)\n");
  EXPECT_TRUE(qmtest::dir_entries(planted).empty());
  EXPECT_EQ(rmdir(planted.c_str()), 0);
}

// Root run with a user's QM_RUNTIME_DIR that it cannot judge (".." after a folder that is
// missing, which the user may make at any moment) passes it over, says so, and serves from its
// own runtime folder, where its clients with the same environment reach it; nothing is made
// where the value led.
TEST(ControllerCommand, RootPassesOverARuntimeValueItCannotJudge) {
  if (geteuid() != 0) GTEST_SKIP() << "root's own rule";
  TempDir base;
  const std::string home = base / "home", dest = base / "dest";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dest.c_str(), 0700), 0);
  const std::string value = base / "nx/../rt";
  const std::map<std::string, std::string> env = {
      {"HOME", home}, {"QM_RUNTIME_DIR", value}, {"XDG_RUNTIME_DIR", ""}};
  qmtest::Process serve({kBin, "controller", "serve", "--destination", dest}, env,
                        base / "ctl.log");
  ASSERT_TRUE(qmtest::wait_until(
      [&] { return contains(qmtest::read_file(base / "ctl.log"), "controller.listening"); }, 30s))
      << qmtest::read_file(base / "ctl.log");
  const auto r = qmtest::run({kBin, "controller", "stop"}, "", env);
  EXPECT_EQ(r.out, "ok stopping\n") << r.err;
  EXPECT_EQ(serve.wait(10s), 0);
  EXPECT_EQ(lines_of(qmtest::read_file(base / "ctl.log"))[0],
            "controller: QM_RUNTIME_DIR=" + value + " is not used by root (" + base.path() +
                "/nx: no such folder); root's own runtime folder is used instead");
  EXPECT_EQ(qmtest::dir_entries(home + QM_HANDOFF_HOME_RUN),
            std::set<std::string>({"controller.lock"}));
  EXPECT_EQ(qmtest::dir_entries(base.path()), std::set<std::string>({"home", "dest", "ctl.log"}));
}

// A runtime folder the controller cannot use is named with its owner or mode and what to do:
// the user's own folder that others may enter, a folder another user made where the user's own
// belongs in a shared (1777) folder, a folder of another user that XDG_RUNTIME_DIR names (the
// user's folder is not made in it), another user's symbolic link, another user's folder, and a
// link in the lock's place inside a private folder. Nothing is made in another user's folder.
TEST(ControllerCommand, ARuntimeFolderItCannotUseIsNamedWithWhatToDo) {
  if (geteuid() != 0 || qmtest::which("setpriv").empty())
    GTEST_SKIP() << "runs the program as a fresh user (root and setpriv)";
  const uid_t kFresh = qmtest::fresh_uid();
  const std::string me = "uid " + std::to_string(kFresh);
  TempDir base;
  ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
  const std::string dest = base / "dest", open = base / "open", shared = base / "shared",
                    theirs = base / "theirs", link = base / "link", priv = base / "private";
  qmtest::dir_of(dest, 0700, kFresh);
  qmtest::dir_of(open, 0755, kFresh);
  qmtest::dir_of(shared, 01777, 0);
  qmtest::dir_of(shared + "/quaymarten", 0700, 65534);
  qmtest::dir_of(theirs, 0777, 65534);
  qmtest::dir_of(priv, 0700, kFresh);
  qmtest::dir_of(base / "private2", 0700, kFresh);
  ASSERT_EQ(symlink((base / "private2").c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  const std::string lock = priv + "/controller.lock";
  ASSERT_EQ(symlink((base / "elsewhere").c_str(), lock.c_str()), 0);
  ASSERT_EQ(lchown(lock.c_str(), kFresh, kFresh), 0);
  const std::string advice =
      "(set XDG_RUNTIME_DIR or QM_RUNTIME_DIR to a private folder, or use a home folder of the "
      "user's own)";
  const std::string none = "controller: no runtime folder for the endpoint: ";
  struct Case {
    const char* what;
    const char* var;
    std::string value, err;
  } cases[] = {
      {"the user's own folder with mode 0755", "QM_RUNTIME_DIR", open,
       none + open + ": a folder of " + me + " with mode 0755, which others may use; passed "
       "over (make it private with chmod 700, or " + advice.substr(1)},
      {"another user made it first in a shared folder", "XDG_RUNTIME_DIR", shared,
       none + shared + "/quaymarten: a folder of user nobody, made there before this user's "
       "own; passed over " + advice},
      {"XDG_RUNTIME_DIR names another user's folder", "XDG_RUNTIME_DIR", theirs,
       none + theirs + ": a folder of user nobody; the runtime folder is not made in another "
       "user's folder; passed over " + advice},
      {"another user's symbolic link", "QM_RUNTIME_DIR", link,
       none + link + ": a symbolic link of user nobody in a folder of user root: not followed; "
       "it leads to " + base / "private2"},
      {"another user's folder", "QM_RUNTIME_DIR", shared + "/quaymarten",
       none + shared + "/quaymarten: a folder of user nobody, not this user's own; passed over " +
       advice},
      {"a link in the lock's place", "QM_RUNTIME_DIR", priv,
       "controller: cannot open endpoint (4): " + lock + " or " + priv + "/controller.sock is "
       "not a file of the controller's own (a link, another user's, or a second name): remove "
       "it, or set QM_RUNTIME_DIR to another private folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> env = {
        {"HOME", ""}, {"QM_RUNTIME_DIR", ""}, {"XDG_RUNTIME_DIR", ""}};
    env[c.var] = c.value;
    const std::string log = base / "refused.log";
    unlink(log.c_str());
    // A controller that served after all would never end: it is waited for a bounded time.
    qmtest::Process refused({"setpriv", "--reuid=" + std::to_string(kFresh),
                             "--regid=" + std::to_string(kFresh), "--clear-groups", kBin,
                             "controller", "serve", "--destination", dest},
                            env, log);
    EXPECT_EQ(refused.wait(30s), 6);
    EXPECT_EQ(qmtest::read_file(log), c.err + "\n");
  }
  EXPECT_EQ(qmtest::dir_entries(shared), std::set<std::string>({"quaymarten"}));
  EXPECT_TRUE(qmtest::dir_entries(shared + "/quaymarten").empty());
  EXPECT_TRUE(qmtest::dir_entries(theirs).empty());
  EXPECT_EQ(qmtest::dir_entries(priv), std::set<std::string>({"controller.lock"}));
  EXPECT_EQ(access((base / "elsewhere").c_str(), F_OK), -1);
}

// The destination's lock is the controller's own file: one left there by an earlier
// controller of this user is taken again, but whatever else holds its name in a folder others
// may write to (another user's file, locked or not, a link, a FIFO) is neither adopted nor
// locked. The controller refuses to start, says whose it is, and leaves it as it was.
TEST(ControllerCommand, ALockThatIsNotItsOwnIsNeverTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "plants files of another user (nobody)";
  struct Case {
    const char* what;
    std::function<void(const std::string& lock)> plant;
    bool held;  // its owner holds a lock on it
    std::string why;
  };
  const auto of_nobody = [](const std::string& lock) {
    qmtest::write_file(lock, "", 0644);
    ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
  };
  const std::vector<Case> cases = {
      {"another user's file", of_nobody, false,
       ": a file of user nobody, not of user root; it is not taken as the controller's own lock"},
      {"another user's file, locked", of_nobody, true,
       ": a file of user nobody, not of user root; it is not taken as the controller's own lock"},
      {"another user's link to a file of ours",
       [](const std::string& lock) {
         qmtest::write_file(lock + ".target", "", 0600);
         ASSERT_EQ(symlink((lock + ".target").c_str(), lock.c_str()), 0);
         ASSERT_EQ(lchown(lock.c_str(), 65534, 65534), 0);
       },
       false, ": a symbolic link of user nobody, not the controller's own lock"},
      {"a FIFO", [](const std::string& lock) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, false,
       ": not a regular file; it is not taken as the controller's own lock"},
      // A second name for root's own file elsewhere (anyone may link a file they can write):
      // one rule with the piece store, which adopts no file with a second link either.
      {"a hard link to a root file elsewhere",
       [](const std::string& lock) {
         qmtest::write_file(lock + ".elsewhere", "", 0666);
         ASSERT_EQ(link((lock + ".elsewhere").c_str(), lock.c_str()), 0);
       },
       false,
       ": a file with 2 names (a hard link), which another name could stand for; it is not taken "
       "as the controller's own lock"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir rt, dest;
    ASSERT_EQ(chmod(dest.path().c_str(), 01777), 0);  // a folder others may write to
    const std::string lock = dest / ".qm-jobs.lock";
    k.plant(lock);
    int holder = -1;
    if (k.held) {
      holder = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    struct stat before {};
    ASSERT_EQ(lstat(lock.c_str(), &before), 0);
    Controller c(rt.path(), dest.path());
    EXPECT_EQ(c.proc.wait(20s), 5) << c.text();
    char real[PATH_MAX];
    ASSERT_NE(realpath(dest.path().c_str(), real), nullptr);
    EXPECT_EQ(c.text(), "controller: " + std::string(real) + "/.qm-jobs.lock" + k.why + "\n");
    struct stat after {};
    ASSERT_EQ(lstat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(qmtest::dir_entries(dest.path()).count(".qm-jobs"), 0u);
    if (holder >= 0) close(holder);
  }
  // Its own lock, left by an earlier controller, beside another user's files: taken again.
  TempDir rt, dest;
  ASSERT_EQ(chmod(dest.path().c_str(), 01777), 0);
  qmtest::write_file(dest / ".qm-jobs.lock", "", 0600);
  of_nobody(dest / "theirs.bin");
  struct stat before {};
  ASSERT_EQ(stat((dest / ".qm-jobs.lock").c_str(), &before), 0);
  Controller c(rt.path(), dest.path());
  ASSERT_TRUE(c.listening()) << c.text();
  EXPECT_EQ(c.stop(), 0);
  struct stat after {};
  ASSERT_EQ(stat((dest / ".qm-jobs.lock").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Lines of the job list: which are restored, which are ignored, and what is left afterwards.
TEST(ControllerJobList, LinesRestoredOrIgnored) {
  TempDir rt, dest;
  const std::string src = "https://example.invalid/";
  std::string file =
      job_list_line(7, 'h', 'p', "report.pdf", src + "report.pdf") +
      job_list_line(9, 't', 'p', "-", "magnet:?xt=urn:btih:" + std::string(40, 'a')) +
      "QMJ1 \t10\th\tp\ta.bin\t" + src + "a.bin\n" +            // magic
      job_list_line(0, 'h', 'p', "b.bin", src + "b.bin") +      // number 0
      "QMJ1\t4294967296\th\tp\tb.bin\t" + src + "b.bin\n" +     // number too large
      "QMJ1\t11\thh\tp\tc.bin\t" + src + "c.bin\n" +            // kind
      job_list_line(12, 'h', 'x', "d.bin", src + "d.bin") +     // state
      job_list_line(13, 'h', 'p', ".hidden", src + "e.bin") +   // leading dot
      job_list_line(14, 'h', 'p', "a/b", src + "f.bin") +       // slash
      job_list_line(15, 't', 'p', "x", "magnet:?xt=urn:btih:" + std::string(40, 'b')) +
      job_list_line(7, 'h', 'p', "other.pdf", src + "other.pdf") +   // same number
      job_list_line(16, 'h', 'p', "again.pdf", src + "report.pdf") + // same source
      job_list_line(17, 'h', 'p', "REPORT.PDF", src + "x.pdf") +     // same name, other case
      "QMJ1\t18\th\tp\tg.bin\n" +                                     // five fields
      job_list_line(19, 'h', 'p', "h.bin", "ftp://example.invalid/h.bin") +  // refused link
      "QMJ1\t20\th\tp\tlast.bin\t" + src + "last.bin";                // no line feed
  qmtest::write_file(dest / ".qm-jobs", file, 0600);
  // Resume directories: one orphan of a valid name, two with names no job could have.
  for (const char* d : {".qm-resume-.x", ".qm-resume-a b"})
    ASSERT_EQ(mkdir((dest / d).c_str(), 0700), 0);
  Controller c(rt.path(), dest.path());
  ASSERT_FALSE(c.wait_for({"\"jobs.loaded\""}).empty()) << c.text();
  auto ev = c.events();
  ASSERT_EQ(ev.size(), 4u) << c.text();
  EXPECT_EQ(ev[0], "{\"schema_version\":1,\"event\":\"controller.listening\"}");
  EXPECT_EQ(ev[1], "{\"schema_version\":1,\"event\":\"job.restored\",\"job\":7,\"source\":"
                   "\"download\",\"name\":\"report.pdf\",\"paused\":true}");
  EXPECT_EQ(ev[2], "{\"schema_version\":1,\"event\":\"job.restored\",\"job\":9,\"source\":"
                   "\"torrent\",\"name\":\"\",\"paused\":true}");
  EXPECT_EQ(ev[3], "{\"schema_version\":1,\"event\":\"jobs.loaded\",\"restored\":2,\"ignored\":14}");
  EXPECT_EQ(c.list(), "ok\n7 d paused 0 0 report.pdf\n9 t paused 0 0 -\n");
  // The closing save dropped the ignored lines.
  EXPECT_EQ(qmtest::read_file(dest / ".qm-jobs"),
            job_list_line(7, 'h', 'p', "report.pdf", src + "report.pdf") +
                job_list_line(9, 't', 'p', "-", "magnet:?xt=urn:btih:" + std::string(40, 'a')));
  struct stat st;
  ASSERT_EQ(stat((dest / ".qm-jobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(access((dest / ".qm-resume-.x").c_str(), F_OK), 0);
  EXPECT_EQ(access((dest / ".qm-resume-a b").c_str(), F_OK), 0);
  // The registry knows the restored numbers and sources: a restored source is a duplicate,
  // and the next job gets the number after the highest restored one.
  EXPECT_EQ(c.request("download.add", src + "report.pdf"), "ok 7 duplicate");
  EXPECT_EQ(c.request("download.add", "https://127.0.0.1:1/new.bin"), "ok 10 started");
  EXPECT_EQ(c.request("job.pause", "7"), "ok 7 paused");
  EXPECT_EQ(c.request("job.resume", "9x"), "err unknown_job");
  EXPECT_EQ(c.request("job.resume", "123456789012"), "err bad_request");
  EXPECT_EQ(c.stop(), 0);
}

TEST(ControllerJobList, UntrustedFilesAreNotRead) {
  const std::string line =
      job_list_line(7, 'h', 'p', "report.pdf", "https://example.invalid/report.pdf");
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& dir)> make;
  };
  const std::vector<Case> cases = {
      {"mode 0644", [&](const std::string& p, const std::string&) { qmtest::write_file(p, line, 0644); }},
      {"other owner",
       [&](const std::string& p, const std::string&) {
         qmtest::write_file(p, line, 0600);
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       }},
      {"symlink",
       [&](const std::string& p, const std::string& dir) {
         qmtest::write_file(dir + "/real", line, 0600);
         ASSERT_EQ(symlink((dir + "/real").c_str(), p.c_str()), 0);
       }},
      {"fifo", [&](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"275,201 bytes",
       [&](const std::string& p, const std::string&) {
         std::string big = line;
         while (big.size() < 275201) big += "#" + std::string(99, 'x') + "\n";
         big.resize(275201);
         qmtest::write_file(p, big, 0600);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (std::string(k.what) == "other owner" && geteuid() != 0) continue;
    TempDir rt, dest;
    k.make(dest / ".qm-jobs", dest.path());
    Controller c(rt.path(), dest.path());
    ASSERT_FALSE(c.wait_for({"\"jobs.loaded\""}, 10s).empty()) << c.text();
    auto ev = c.events();
    ASSERT_EQ(ev.size(), 3u) << c.text();
    EXPECT_EQ(ev[1], "{\"schema_version\":1,\"event\":\"jobs.untrusted\"}");
    EXPECT_EQ(ev[2], "{\"schema_version\":1,\"event\":\"jobs.loaded\",\"restored\":0,\"ignored\":0}");
    EXPECT_EQ(c.list(), "ok\n");
    // With no job, the closing save removes the refused list (a link, not its target).
    struct stat st;
    EXPECT_EQ(lstat((dest / ".qm-jobs").c_str(), &st), -1);
    EXPECT_EQ(c.stop(), 0);
  }
}

// ---------------------------------------------------------------------------------------
// Web jobs from nginx on loopback.

TEST(InteropControllerWeb, DownloadsNamesAndRefusedLinks) {
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  Web w;
  ASSERT_TRUE(w.start()) << w.nginx.why();
  const std::string a = qmtest::random_bytes(3 * 1048576 + 17, 1);
  const std::string b = qmtest::random_bytes(200000, 2);
  ASSERT_EQ(mkdir((w.nginx.root() + "/sub").c_str(), 0755), 0);
  qmtest::write_file(w.nginx.root() + "/report.pdf", a);
  qmtest::write_file(w.nginx.root() + "/sub/report.pdf", b);
  Controller c(w.rt.path(), w.dest.path(), w.args({"--max-jobs", "8"}));
  ASSERT_TRUE(c.listening()) << c.text();
  // The first held mid-download through the relay until it has reported progress.
  w.relay.hold_after(1048576 + 262144);
  EXPECT_EQ(c.request("download.add", w.held_url("/report.pdf")), "ok 1 started");
  EXPECT_EQ(c.request("download.add", w.nginx.url("/sub/report.pdf?x=1")), "ok 2 started");
  EXPECT_EQ(c.request("download.add", w.held_url("/report.pdf")), "ok 1 duplicate");
  EXPECT_FALSE(c.wait_for({"\"job.progress\"", "\"job\":1,"}).empty()) << c.text();
  w.relay.release();
  const std::string e1 = c.wait_for({"\"job.finished\"", "\"job\":1,"}, 60s);
  const std::string e2 = c.wait_for({"\"job.finished\"", "\"job\":2,"}, 60s);
  ASSERT_FALSE(e1.empty() || e2.empty()) << c.text();
  EXPECT_EQ(e1, "{\"schema_version\":1,\"event\":\"job.finished\",\"job\":1,\"source\":\"download\","
                "\"status\":\"ok\",\"name\":\"report.pdf\",\"committed_bytes\":\"" +
                    std::to_string(a.size()) + "\",\"sha256\":\"" +
                    qmtest::sha256sum(w.nginx.root() + "/report.pdf") + "\"}");
  EXPECT_EQ(field(e2, "name"), "report-1.pdf");
  EXPECT_EQ(field(e2, "status"), "ok");
  EXPECT_EQ(field(e2, "committed_bytes"), std::to_string(b.size()));
  EXPECT_EQ(field(e2, "sha256"), qmtest::sha256sum(w.nginx.root() + "/sub/report.pdf"));
  EXPECT_EQ(qmtest::read_file(w.dest / "report.pdf"), a);
  EXPECT_EQ(qmtest::read_file(w.dest / "report-1.pdf"), b);
  EXPECT_FALSE(c.wait_for({"\"job.started\"", "\"job\":1,", "\"name\":\"report.pdf\""}).empty());

  // Names made safe; the jobs themselves fail (nothing is served there), the names stay.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"/%20", "_20"}, {"/dir/CON.txt", "_CON.txt"}, {"/..hidden..", "hidden"}, {"/x/...", "download"},
      {"/lpt1", "_lpt1"}, {"/COM12.txt", "COM12.txt"}};
  uint32_t id = 3;
  for (auto& [path, name] : names) {
    EXPECT_EQ(c.request("download.add", w.nginx.url(path)), "ok " + std::to_string(id) + " started");
    EXPECT_FALSE(c.wait_for({"\"job.started\"", "\"job\":" + std::to_string(id) + ",",
                             "\"name\":\"" + name + "\""}, 5s).empty())
        << path;
    ++id;
  }
  // Plain http to a public address is refused by the engine, not by the hand-off.
  EXPECT_EQ(c.request("download.add", "http://203.0.113.1/f"), "ok 9 started");
  const std::string e9 = c.wait_for({"\"job.finished\"", "\"job\":9,"});
  EXPECT_EQ(field(e9, "status"), "argument") << c.text();
  for (uint32_t j = 3; j < 9; ++j)
    EXPECT_FALSE(c.wait_for({"\"job.finished\"", "\"job\":" + std::to_string(j) + ","}).empty());
  // Finished and failed jobs leave no job list behind.
  EXPECT_EQ(access((w.dest / ".qm-jobs").c_str(), F_OK), -1);
  EXPECT_EQ(c.stop(), 0);
  expect_well_formed(c.events());
}

TEST(InteropControllerWeb, PauseAndResumeContinueTheDownload) {
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  Web w;
  ASSERT_TRUE(w.start()) << w.nginx.why();
  const uint64_t size = 6 * 1048576 + 999;
  const std::string data = qmtest::random_bytes(size, 3);
  qmtest::write_file(w.nginx.root() + "/movie.mkv", data);
  Controller c(w.rt.path(), w.dest.path(), w.args());
  ASSERT_TRUE(c.listening()) << c.text();
  // Held after two cells, so that the pause lands mid-download.
  w.relay.hold_after(2 * 1048576 + 262144);
  const std::string url = w.held_url("/movie.mkv");
  ASSERT_EQ(c.request("download.add", url), "ok 1 started");
  ASSERT_TRUE(w.relay.wait_held()) << c.text();
  ASSERT_TRUE(c.wait_bytes(1, 2 * 1048576)) << c.list() << c.text();
  EXPECT_EQ(c.request("job.pause", "1"), "ok 1 pausing");
  const std::string paused = c.wait_for({"\"job.paused\""});
  ASSERT_FALSE(paused.empty()) << c.text();
  EXPECT_EQ(field(paused, "resumable"), "true");
  EXPECT_TRUE(contains(c.list(), "1 d paused ")) << c.list();
  EXPECT_EQ(qmtest::read_file(w.dest / ".qm-jobs"), job_list_line(1, 'h', 'p', "movie.mkv", url));
  EXPECT_EQ(c.request("job.pause", "1"), "ok 1 paused");
  w.relay.release();
  const size_t mark = w.log_lines();
  EXPECT_EQ(c.request("job.resume", "1"), "ok 1 resumed");
  EXPECT_EQ(c.request("job.resume", "1"), "err not_paused");
  EXPECT_FALSE(c.wait_for({"\"job.resumed\"", "\"job\":1}"}).empty());
  const std::string done = c.wait_for({"\"job.finished\""}, 60s);
  ASSERT_FALSE(done.empty()) << c.text();
  EXPECT_EQ(field(done, "status"), "ok");
  EXPECT_EQ(field(done, "committed_bytes"), std::to_string(size));
  EXPECT_EQ(qmtest::read_file(w.dest / "movie.mkv"), data);
  const uint64_t after = w.sent("/movie.mkv", mark);
  EXPECT_GT(after, 0u);
  EXPECT_LT(after, size) << "the resumed run fetched the whole file again";
  EXPECT_EQ(c.request("job.pause", "1"), "err not_running");
  EXPECT_EQ(access((w.dest / ".qm-resume-movie.mkv").c_str(), F_OK), -1);
  EXPECT_EQ(access((w.dest / ".qm-jobs").c_str(), F_OK), -1);
  EXPECT_EQ(c.stop(), 0);
  expect_well_formed(c.events());
}

// A job whose server cannot be reached (its port refuses) is paused for the network and kept
// in the list to run again, a download as a .torrent link; one whose server answers with an
// error ends as before, saying why beside its status. A pause asked for afterwards makes it
// the user's own.
TEST(InteropControllerWeb, OnlyAServerOutOfReachPausesTheJob) {
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  Web w;
  ASSERT_TRUE(w.start()) << w.nginx.why();
  const std::string closed = "https://127.0.0.1:" + std::to_string(qmtest::free_port());
  const std::string refused = closed + "/gone.bin";
  // A server whose certificate no authority the controller knows has signed.
  qmtest::Nginx stranger;
  ASSERT_TRUE(stranger.start()) << stranger.why();
  qmtest::write_file(stranger.root() + "/s.bin", "s");
  struct Case {
    const char* what;
    const char* verb;
    std::string url;
    const char* event;
    const char* status;  // job.finished's, or job.paused's reason
    const char* cause;   // job.finished's
  };
  const std::vector<Case> cases = {
      {"refused", "download.add", refused, "job.paused", "network", nullptr},
      {"not found", "download.add", w.nginx.url("/missing.bin"), "job.finished", "protocol",
       "the server answered 404"},
      {".torrent refused", "torrent.add", closed + "/t.torrent", "job.paused", "network", nullptr},
      {".torrent not found", "torrent.add", w.nginx.url("/t.torrent"), "job.finished", "network",
       "the server answered with an error"},
      {"untrusted", "download.add", stranger.url("/s.bin"), "job.finished", "network",
       "the server's certificate is not trusted (its authority can be given with --ca-file)"},
      {"plain http", "download.add", "http://198.51.100.7/f.bin", "job.finished", "argument",
       "a plain http:// link is refused: only https:// reaches a server (http:// only this "
       "computer, with --allow-private-urls)"},
  };
  Controller c(w.rt.path(), w.dest.path(), w.args({"--max-jobs", "4", "--no-dht"}));
  ASSERT_TRUE(c.listening()) << c.text();
  uint32_t id = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string job = "\"job\":" + std::to_string(id) + ",";
    ASSERT_EQ(c.request(k.verb, k.url), "ok " + std::to_string(id) + " started");
    const std::string e = c.wait_for({std::string("\"") + k.event + "\"", job}, 60s);
    ASSERT_FALSE(e.empty()) << c.text();
    EXPECT_EQ(field(e, k.event == std::string("job.paused") ? "reason" : "status"), k.status) << e;
    EXPECT_EQ(field(e, "cause"), k.cause ? k.cause : "MISSING") << e;
    ++id;
  }
  // A .torrent link over HTTPS from a server of the private authority --ca-file names is
  // fetched and read (its info hash is known; with no tracker and no DHT it finds no peers)
  // rather than ending "network" for the certificate.
  const std::string info = "d6:lengthi5e4:name5:x.bin12:piece lengthi16384e6:pieces20:" +
                           std::string(20, 'p') + "e";
  qmtest::write_file(w.nginx.root() + "/x.torrent", "d4:info" + info + "e");
  ASSERT_EQ(c.request("torrent.add", w.nginx.url("/x.torrent")),
            "ok " + std::to_string(id) + " started");
  const std::string fetched =
      c.wait_for({"\"job.finished\"", "\"job\":" + std::to_string(id) + ","}, 60s);
  EXPECT_NE(field(fetched, "status"), "network") << fetched;
  EXPECT_EQ(field(fetched, "infohash").size(), 40u) << fetched;
  EXPECT_TRUE(contains(c.list(), "\n1 d paused ")) << c.list();
  EXPECT_TRUE(contains(c.list(), "\n3 t paused ")) << c.list();
  const std::string torrent = job_list_line(3, 't', 'r', "-", closed + "/t.torrent");
  EXPECT_EQ(qmtest::read_file(w.dest / ".qm-jobs"),
            job_list_line(1, 'h', 'r', "gone.bin", refused) + torrent);
  EXPECT_EQ(cli(w.rt.path(), {"controller", "pause", "1"}).out, "ok 1 paused\n");
  EXPECT_EQ(qmtest::read_file(w.dest / ".qm-jobs"),
            job_list_line(1, 'h', 'p', "gone.bin", refused) + torrent);
  EXPECT_EQ(c.stop(), 0);
  expect_well_formed(c.events());
}

// Every moment that must fall mid-download (a SIGKILL, a stop) is held there by the relay in
// front of nginx, never left to a rate: the server's bytes stop at a mark until the test lets
// them go.
TEST(InteropControllerWeb, SigkillStopAndQueuedRestart) {
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  Web w;
  ASSERT_TRUE(w.start()) << w.nginx.why();
  const uint64_t size = 5 * 1048576 + 321;
  const std::string one = qmtest::random_bytes(size, 4), two = qmtest::random_bytes(size, 5);
  qmtest::write_file(w.nginx.root() + "/one.bin", one);
  qmtest::write_file(w.nginx.root() + "/two.bin", two);

  // SIGKILL mid-download: the next controller restores the job and continues it.
  {
    Controller c(w.rt.path(), w.dest.path(), w.args(), "a");
    ASSERT_TRUE(c.listening()) << c.text();
    w.relay.hold_after(2 * 1048576 + 65536);
    ASSERT_EQ(c.request("download.add", w.held_url("/one.bin")), "ok 1 started");
    ASSERT_TRUE(w.relay.wait_held()) << c.text();
    ASSERT_TRUE(c.wait_bytes(1, 1048576)) << c.text();
    kill(c.proc.pid(), SIGKILL);
    c.proc.wait(10s);
  }
  w.relay.release();
  size_t mark = w.log_lines();
  {
    Controller c(w.rt.path(), w.dest.path(), w.args({"--exit-after", "1"}), "b");
    EXPECT_FALSE(c.wait_for({"\"job.restored\"", "\"job\":1,", "\"name\":\"one.bin\"",
                             "\"paused\":false"}).empty())
        << c.text();
    EXPECT_FALSE(c.wait_for({"\"job.resumed\"", "\"job\":1}"}).empty());
    EXPECT_EQ(c.proc.wait(60s), 0) << c.text();
    EXPECT_EQ(field(c.wait_for({"\"job.finished\""}), "status"), "ok");
    EXPECT_EQ(qmtest::read_file(w.dest / "one.bin"), one);
    EXPECT_LT(w.sent("/one.bin", mark), size);
    expect_well_formed(c.events());
  }

  // An orphaned resume directory left by an engine run (its job list gone) is reclaimed.
  {
    Controller c(w.rt.path(), w.dest.path(), w.args(), "c");
    ASSERT_TRUE(c.listening());
    w.relay.hold_after(1048576 + 65536);
    ASSERT_EQ(c.request("download.add", w.held_url("/two.bin")), "ok 1 started");
    ASSERT_TRUE(w.relay.wait_held()) << c.text();
    ASSERT_TRUE(c.wait_bytes(1, 1048576)) << c.text();
    kill(c.proc.pid(), SIGKILL);
    c.proc.wait(10s);
    ASSERT_EQ(unlink((w.dest / ".qm-jobs").c_str()), 0);
    ASSERT_EQ(access((w.dest / ".qm-resume-two.bin").c_str(), F_OK), 0);
  }
  {
    Controller c(w.rt.path(), w.dest.path(), w.args(), "d");
    EXPECT_EQ(c.wait_for({"\"resume.reclaimed\""}),
              "{\"schema_version\":1,\"event\":\"resume.reclaimed\",\"name\":\"two.bin\","
              "\"status\":\"ok\"}")
        << c.text();
    EXPECT_EQ(access((w.dest / ".qm-resume-two.bin").c_str(), F_OK), -1);
    // controller.stop while both jobs are held mid-download: both are kept to run again.
    w.relay.hold_after(1048576);
    ASSERT_EQ(c.request("download.add", w.held_url("/two.bin")), "ok 1 started");
    ASSERT_EQ(c.request("download.add", w.held_url("/one.bin?again")), "ok 2 started");
    ASSERT_TRUE(w.relay.wait_held()) << c.text();
    EXPECT_EQ(c.request("controller.stop", "now"), "ok stopping");
    EXPECT_EQ(c.proc.wait(20s), 0);
    EXPECT_TRUE(c.wait_for({"\"job.finished\""}, 100ms).empty());
    EXPECT_EQ(qmtest::read_file(w.dest / ".qm-jobs"),
              job_list_line(1, 'h', 'r', "two.bin", w.held_url("/two.bin")) +
                  job_list_line(2, 'h', 'r', "one-1.bin", w.held_url("/one.bin?again")));
  }
  w.relay.release();
  {
    // One running slot: the second restored job waits for the first; the controller exits
    // after both finished.
    Controller c(w.rt.path(), w.dest.path(), w.args({"--max-jobs", "1", "--exit-after", "2"}), "e");
    EXPECT_EQ(c.proc.wait(90s), 0) << c.text();
    auto ev = c.events();
    std::vector<std::string> kinds;
    for (auto& e : ev) {
      std::string k = field(e, "event");
      if (k == "job.progress") continue;
      kinds.push_back(k + (k.rfind("job.", 0) == 0 ? " " + field(e, "job") : ""));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"controller.listening", "job.restored 1",
                                               "job.restored 2", "job.resumed 1", "jobs.loaded",
                                               "job.finished 1", "job.resumed 2", "job.finished 2"}))
        << c.text();
    EXPECT_EQ(qmtest::read_file(w.dest / "two.bin"), two);
    EXPECT_EQ(qmtest::read_file(w.dest / "one-1.bin"), one);
    EXPECT_EQ(access((w.dest / ".qm-jobs").c_str(), F_OK), -1);
    expect_well_formed(ev);
  }
}

// A destination reached through a symbolic link (a Downloads folder moved to another disk):
// web jobs land in the folder it leads to, as torrents do.
TEST(InteropControllerWeb, DestinationThroughASymbolicLink) {
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  Web w;
  ASSERT_TRUE(w.start()) << w.nginx.why();
  const std::string data = qmtest::random_bytes(2 * 1048576 + 5, 61);
  qmtest::write_file(w.nginx.root() + "/moved.bin", data);
  const std::string link = w.rt / "Downloads";
  ASSERT_EQ(symlink(w.dest.path().c_str(), link.c_str()), 0);
  Controller c(w.rt.path(), link, w.args({"--exit-after", "1"}));
  ASSERT_TRUE(c.listening()) << c.text();
  ASSERT_EQ(c.request("download.add", w.nginx.url("/moved.bin")), "ok 1 started");
  EXPECT_EQ(c.proc.wait(60s), 0) << c.text();
  const std::string done = c.wait_for({"\"job.finished\""});
  EXPECT_EQ(field(done, "status"), "ok") << c.text();
  EXPECT_EQ(field(done, "committed_bytes"), std::to_string(data.size()));
  EXPECT_EQ(qmtest::read_file(w.dest / "moved.bin"), data);
  expect_well_formed(c.events());
}

// Member B of a project folder serves B's own folder inside member A's folder: the controller
// accepts it and its web job lands there, in a folder with the set-group-ID bit. Root is
// refused that folder when it starts (A's folder does not lead root into B's), not job by job.
TEST(InteropControllerWeb, AMembersOwnFolderInsideAnotherMembersFolderIsServed) {
  QM_REQUIRE(!qmtest::which("nginx").empty(), "nginx");
  QM_REQUIRE(qmtest::is_root() && !qmtest::which("setpriv").empty(), "root and setpriv");
  Web w;
  ASSERT_TRUE(w.start()) << w.nginx.why();
  const std::string data = qmtest::random_bytes(1048576 + 17, 62);
  qmtest::write_file(w.nginx.root() + "/shared.bin", data);
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  qmtest::GroupFolders g(t / "proj");
  const std::string rt = g.bhome + "/rt", ca = t / "ca.pem";
  qmtest::dir_of(rt, 0700, g.b());
  qmtest::write_file(ca, qmtest::read_file(w.nginx.ca_file()), 0644);
  Launch as_b;
  as_b.program = g.program;
  as_b.prefix = g.as_b();
  as_b.prefix.push_back("QM_RUNTIME_DIR=" + rt);
  Controller c(rt, g.bwork, {"--allow-private-urls", "--ca-file", ca, "--exit-after", "1"}, "ctl",
               as_b);
  ASSERT_TRUE(c.listening()) << c.text();
  const std::string url = w.nginx.url("/shared.bin");
  EXPECT_EQ(qmtest::as_user(g.b(), [&] { return c.request("download.add", url); }),
            "ok 1 started");
  EXPECT_EQ(c.proc.wait(60s), 0) << c.text();
  const std::string done = c.wait_for({"\"job.finished\""});
  EXPECT_EQ(field(done, "status"), "ok") << c.text();
  EXPECT_EQ(qmtest::read_file(g.bwork + "/shared.bin"), data);
  for (const std::string& e : qmtest::dir_entries(g.bwork)) {
    EXPECT_NE(e.rfind(".qm-stage-", 0), 0u) << e;
    EXPECT_NE(e.rfind(".qm-resume-", 0), 0u) << e;
  }

  TempDir root_rt;
  Controller root(root_rt.path(), g.bwork, w.args(), "root");
  EXPECT_EQ(root.proc.wait(30s), 2) << root.text();
  char real[PATH_MAX];
  ASSERT_NE(realpath(g.bwork.c_str(), real), nullptr);
  EXPECT_EQ(root.text(), std::string("controller: --destination ") + real + ": a folder of uid " +
                             std::to_string(g.b()) + " in a folder of uid 4242: not entered\n");
}

// ---------------------------------------------------------------------------------------
// Torrents from a libtorrent seed.

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

uint64_t seed_uploaded(const std::string& stats) {
  std::string s = qmtest::read_file(stats);
  return s.empty() ? 0 : std::stoull(s);
}

TEST(InteropControllerTorrent, MagnetAndTorrentUrlWithPauseResumeAndSigkill) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  QM_REQUIRE(!qmtest::which("opentracker").empty(), "opentracker");
  const long size = 4 * 1048576 + 4321;
  TempDir probe, tdir, rt, dest, dest2, www;
  ASSERT_TRUE(qmtest::make_lt_torrent(probe.path(), "v1", size));
  const std::string hash = info_hash_hex(probe / "t.torrent");
  ASSERT_EQ(hash.size(), 40u);
  qmtest::OpenTracker tracker({unhex(hash)});
  ASSERT_TRUE(tracker.ok());
  ASSERT_TRUE(qmtest::make_lt_torrent(tdir.path(), "v1", size, tracker.http_url()));
  ASSERT_EQ(info_hash_hex(tdir / "t.torrent"), hash);
  qmtest::write_file(www / "t.torrent", qmtest::read_file(tdir / "t.torrent"));
  const uint16_t http_port = qmtest::free_port();
  qmtest::Process http({"/usr/bin/python3", "-m", "http.server", std::to_string(http_port),
                        "--bind", "127.0.0.1", "--directory", www.path()});
  ASSERT_TRUE(qmtest::wait_for_tcp("127.0.0.1", http_port));

  // The seed reached through a relay that holds the download mid-way for the pause.
  const uint16_t port = qmtest::free_port();
  auto seed = std::make_unique<qmtest::LtPeer>();
  ASSERT_TRUE(seed->start("seed", tdir / "t.torrent", tdir / "payload", port, {}));
  ASSERT_TRUE(seed->wait_ready());
  qmtest::HeldRelay relay;
  ASSERT_TRUE(relay.start("127.0.0.1", port));
  const std::string magnet = "magnet:?xt=urn:btih:" + hash + "&dn=data&x.pe=127.0.0.1:" +
                             std::to_string(relay.port());
  {
    Controller c(rt.path(), dest.path(), {"--no-dht", "--allow-private-urls"}, "a");
    ASSERT_TRUE(c.listening());
    relay.hold_after(1048576 + 524288);
    ASSERT_EQ(c.request("torrent.add", magnet), "ok 1 started");
    EXPECT_EQ(c.wait_for({"\"job.started\""}),
              "{\"schema_version\":1,\"event\":\"job.started\",\"job\":1,\"source\":\"magnet\","
              "\"infohash\":\"" + hash + "\"}");
    ASSERT_TRUE(relay.wait_held()) << c.text();
    ASSERT_TRUE(c.wait_bytes(1, 1048576, 60s)) << c.text();
    EXPECT_TRUE(contains(c.list(), "1 t running ")) << c.list();
    EXPECT_TRUE(contains(c.list(), " " + std::to_string(size) + " data\n")) << c.list();
    EXPECT_EQ(c.request("job.pause", "1"), "ok 1 pausing");
    const std::string p = c.wait_for({"\"job.paused\""});
    EXPECT_EQ(field(p, "resumable"), "true") << c.text();
    EXPECT_TRUE(contains(c.list(), "1 t paused ")) << c.list();
    EXPECT_EQ(qmtest::read_file(dest / ".qm-jobs"), job_list_line(1, 't', 'p', "-", magnet));

    // A fresh seed: what it uploads after the resume is what was still missing.
    seed.reset();
    seed = std::make_unique<qmtest::LtPeer>();
    ASSERT_TRUE(seed->start("seed", tdir / "t.torrent", tdir / "payload", port,
                            {"--stats", rt / "stats"}));
    ASSERT_TRUE(seed->wait_ready());
    relay.release();
    EXPECT_EQ(c.request("job.resume", "1"), "ok 1 resumed");
    const std::string done = c.wait_for({"\"job.finished\""}, 90s);
    ASSERT_FALSE(done.empty()) << c.text();
    EXPECT_EQ(done, "{\"schema_version\":1,\"event\":\"job.finished\",\"job\":1,\"status\":\"ok\","
                    "\"infohash\":\"" + hash + "\",\"verified_bytes\":\"" + std::to_string(size) +
                        "\"}");
    EXPECT_TRUE(qmtest::same_tree(tdir / "payload/data", dest / "data"));
    EXPECT_GT(seed_uploaded(rt / "stats"), 0u);
    EXPECT_LT(seed_uploaded(rt / "stats"), uint64_t(size));
    EXPECT_EQ(access((dest / ".qm-jobs").c_str(), F_OK), -1);

    EXPECT_EQ(c.stop(), 0);
    expect_well_formed(c.events());
  }

  // A .torrent link over plain http on loopback, peers from the tracker; SIGKILL mid-way, and
  // the next controller picks the job up again from what is on disk.
  seed.reset();
  seed = std::make_unique<qmtest::LtPeer>();
  ASSERT_TRUE(seed->start("seed", tdir / "t.torrent", tdir / "payload", port, {"--rate", "700000"}));
  ASSERT_TRUE(seed->wait_ready());
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port) + "/t.torrent";
  {
    Controller c(rt.path(), dest2.path(), {"--no-dht", "--allow-private-urls"}, "b");
    ASSERT_TRUE(c.listening());
    ASSERT_EQ(c.request("torrent.add", url), "ok 1 started");
    EXPECT_EQ(c.wait_for({"\"job.started\""}),
              "{\"schema_version\":1,\"event\":\"job.started\",\"job\":1,\"source\":"
              "\"torrent_url\",\"infohash\":\"\"}");
    ASSERT_TRUE(c.wait_bytes(1, 1048576, 60s)) << c.text();
    kill(c.proc.pid(), SIGKILL);
    c.proc.wait(10s);
    EXPECT_EQ(qmtest::read_file(dest2 / ".qm-jobs"), job_list_line(1, 't', 'r', "-", url));
  }
  seed.reset();
  seed = std::make_unique<qmtest::LtPeer>();
  ASSERT_TRUE(seed->start("seed", tdir / "t.torrent", tdir / "payload", port,
                          {"--stats", rt / "stats2"}));
  ASSERT_TRUE(seed->wait_ready());
  {
    Controller c(rt.path(), dest2.path(), {"--no-dht", "--allow-private-urls", "--exit-after", "1"},
                 "c");
    EXPECT_FALSE(c.wait_for({"\"job.restored\"", "\"source\":\"torrent\"", "\"paused\":false"})
                     .empty())
        << c.text();
    EXPECT_FALSE(c.wait_for({"\"job.resumed\""}).empty());
    EXPECT_EQ(c.proc.wait(90s), 0) << c.text();
    const std::string done = c.wait_for({"\"job.finished\""});
    EXPECT_EQ(field(done, "status"), "ok") << c.text();
    EXPECT_EQ(field(done, "infohash"), hash);
    EXPECT_EQ(field(done, "verified_bytes"), std::to_string(size));
    EXPECT_TRUE(qmtest::same_tree(tdir / "payload/data", dest2 / "data"));
    EXPECT_GT(seed_uploaded(rt / "stats2"), 0u);
    EXPECT_LT(seed_uploaded(rt / "stats2"), uint64_t(size));
    expect_well_formed(c.events());
  }
}

// The job list is read on the main thread while the job thread publishes the torrent's name
// and counters; asked every millisecond, it must always show a whole name or "-", and a build
// with ThreadSanitizer reports nothing in the controller's log (asked every 10 ms, the moment
// the name becomes final is too often missed for a plain flag to be reported).
TEST(InteropControllerTorrent, JobListAskedWhileTheNameArrives) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  const long size = 3 * 1048576 + 5;
  TempDir tdir, rt, dest;
  // One file whose name the job list must make safe.
  const std::string name = "My Data (1).bin";
  ASSERT_TRUE(make_single_file_torrent(tdir.path(), name, size));
  const std::string hash = info_hash_hex(tdir / "t.torrent");
  const uint16_t port = qmtest::free_port();
  qmtest::LtPeer seed;
  ASSERT_TRUE(seed.start("seed", tdir / "t.torrent", tdir / "payload", port, {"--rate", "1500000"}));
  ASSERT_TRUE(seed.wait_ready());
  Controller c(rt.path(), dest.path(), {"--no-dht", "--allow-private-urls", "--exit-after", "1"});
  ASSERT_TRUE(c.listening());
  ASSERT_EQ(c.request("torrent.add", "magnet:?xt=urn:btih:" + hash + "&x.pe=127.0.0.1:" +
                                         std::to_string(port)),
            "ok 1 started");
  std::set<std::string> names;
  size_t asked = 0;
  while (c.proc.running() && asked < 20000) {
    for (auto& l : lines_of(c.list())) {
      if (l.empty() || l[0] < '1' || l[0] > '9') continue;  // "ok", or no controller any more
      names.insert(l.substr(l.rfind(' ') + 1));
    }
    ++asked;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(c.proc.wait(30s), 0) << c.text();
  EXPECT_EQ(field(c.wait_for({"\"job.finished\""}), "status"), "ok") << c.text();
  EXPECT_GT(asked, 20u);
  for (auto& n : names) EXPECT_TRUE(n == "-" || n == "My_Data__1_.bin") << n;
  EXPECT_TRUE(names.count("My_Data__1_.bin"));
  EXPECT_EQ(qmtest::read_file(dest / name), qmtest::read_file(tdir / ("payload/" + name)));
  EXPECT_FALSE(contains(c.text(), "ThreadSanitizer")) << c.text();
}

std::string magnet_of(const std::string& torrent, uint16_t port) {
  return "magnet:?xt=urn:btih:" + info_hash_hex(torrent) + "&x.pe=127.0.0.1:" + std::to_string(port);
}

// A torrent job that no number of descriptors the process may open could ever hold (the
// limit leaves none beside the process's own) ends "io" at once, and says which limit: what it
// needs and what the limit is.
TEST(ControllerTorrent, AJobThatCanNeverFitTheOpenFileLimitSaysWhy) {
  QM_REQUIRE(!qmtest::which("prlimit").empty(), "prlimit");
  TempDir rt, dest;
  Launch limited{kBin, {qmtest::which("prlimit"), "--nofile=64:64", "--"}, {}};
  Controller c(rt.path(), dest.path(), {"--no-dht", "--allow-private-urls"}, "ctl", limited);
  ASSERT_TRUE(c.listening()) << c.text();
  ASSERT_EQ(c.request("torrent.add", "magnet:?xt=urn:btih:" + std::string(40, 'a') +
                                         "&x.pe=127.0.0.1:1"),
            "ok 1 started");
  const std::string done = c.wait_for({"\"job.finished\""});
  EXPECT_EQ(field(done, "status"), "io") << c.text();
  // Refused before any metadata came: the hash is the magnet link's, as "job.started" showed.
  EXPECT_EQ(field(done, "infohash"), std::string(40, 'a'));
  // 64 for the process, 40 peers, two UDP sockets, the tracker thread's three and six more.
  EXPECT_TRUE(contains(done, ",\"limit\":{\"name\":\"open_files\",\"count\":\"115\","
                             "\"maximum\":\"64\"}}"))
      << done;
  EXPECT_EQ(c.stop(), 0);
  expect_well_formed(c.events());
}

// Too few descriptors for two torrent runs at once (150 leave room for one of 40 peers): the
// second job waits in the queue, says why, can be paused and resumed like any job, and runs
// once the first has ended; neither fails for it.
TEST(InteropControllerTorrent, JobsShortOfDescriptorsWaitInTheQueue) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  QM_REQUIRE(!qmtest::which("prlimit").empty(), "prlimit");
  const long size = 3 * 1048576 + 11;
  TempDir ta, tb, rt, dest;
  ASSERT_TRUE(make_single_file_torrent(ta.path(), "a.bin", size));
  ASSERT_TRUE(make_single_file_torrent(tb.path(), "b.bin", size + 1));
  const uint16_t pa = qmtest::free_port(), pb = qmtest::free_port();
  qmtest::LtPeer sa, sb;
  ASSERT_TRUE(sa.start("seed", ta / "t.torrent", ta / "payload", pa, {}));
  ASSERT_TRUE(sb.start("seed", tb / "t.torrent", tb / "payload", pb, {}));
  ASSERT_TRUE(sa.wait_ready() && sb.wait_ready());
  // The first job's seed through a relay that holds it mid-way: it runs until let go.
  qmtest::HeldRelay relay;
  ASSERT_TRUE(relay.start("127.0.0.1", pa));
  relay.hold_after(1048576);
  Launch limited{kBin, {qmtest::which("prlimit"), "--nofile=150:150", "--"}, {}};
  Controller c(rt.path(), dest.path(), {"--no-dht", "--allow-private-urls"}, "ctl", limited);
  ASSERT_TRUE(c.listening()) << c.text();
  ASSERT_EQ(c.request("torrent.add", magnet_of(ta / "t.torrent", relay.port())), "ok 1 started");
  ASSERT_EQ(c.request("torrent.add", magnet_of(tb / "t.torrent", pb)), "ok 2 started");
  EXPECT_EQ(c.wait_for({"\"job.waiting\""}),
            "{\"schema_version\":1,\"event\":\"job.waiting\",\"job\":2,\"reason\":\"open_files\"}")
      << c.text();
  EXPECT_TRUE(contains(c.list(), "\n2 t queued ")) << c.list();
  EXPECT_EQ(c.request("job.pause", "2"), "ok 2 pausing");
  EXPECT_EQ(field(c.wait_for({"\"job.paused\"", "\"job\":2,"}), "resumable"), "true") << c.text();
  EXPECT_EQ(c.request("job.resume", "2"), "ok 2 resumed");
  EXPECT_TRUE(contains(c.list(), "1 t running ")) << c.list();
  relay.release();
  const std::string one = c.wait_for({"\"job.finished\"", "\"job\":1,"}, 90s);
  const std::string two = c.wait_for({"\"job.finished\"", "\"job\":2,"}, 90s);
  EXPECT_EQ(field(one, "status"), "ok") << c.text();
  EXPECT_EQ(field(two, "status"), "ok") << c.text();
  EXPECT_EQ(field(two, "verified_bytes"), std::to_string(size + 1));
  EXPECT_EQ(qmtest::read_file(dest / "a.bin"), qmtest::read_file(ta / "payload/a.bin"));
  EXPECT_EQ(qmtest::read_file(dest / "b.bin"), qmtest::read_file(tb / "payload/b.bin"));
  EXPECT_EQ(c.stop(), 0);
  expect_well_formed(c.events());
}

// A torrent's file changed under a job, held at a known point: the seed (a small one of our
// tests, one-block pieces) stalls after 24 blocks until the job has verified all of them.
// Deleted while the job writes it through its descriptor: the job does not end "ok" with the
// file gone; it fails "io", names the file, and counts none of it verified. Overwritten in place
// (same inode and size, a new modification time): what the change cost is fetched again and
// the job ends "ok" with the torrent's bytes, never with the other ones.
TEST(InteropControllerTorrent, AFileChangedUnderAJobIsNeverReportedCompleteWithOtherBytes) {
  QM_REQUIRE(have_libtorrent(), "python3-libtorrent");
  const long size = 3 * 1048576 + 13;
  TempDir tdir;
  const std::string make = std::string(QM_SOURCE_DIR) + "/tests/fixtures/lt_peer.py";
  ASSERT_EQ(qmtest::run({"/usr/bin/python3", make, "make-files", tdir.path(), "v1", "0", "0", "0",
                         std::to_string(size), "16384"})
                .status,
            0);
  const std::string file = "data/big.bin";
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "deleted" : "overwritten in place");
    TempDir rt, dest;
    const uint16_t port = qmtest::free_port();
    qmtest::WirePeer seed;
    ASSERT_TRUE(seed.start(tdir / "t.torrent", tdir / "payload", port, {"--hold-after", "24"}));
    ASSERT_TRUE(seed.wait_ready()) << qmtest::read_file(seed.log);
    Controller c(rt.path(), dest.path(), {"--no-dht", "--allow-private-urls"});
    ASSERT_TRUE(c.listening()) << c.text();
    ASSERT_EQ(c.request("torrent.add", magnet_of(tdir / "t.torrent", port)), "ok 1 started");
    const long sent = seed.held_bytes();
    ASSERT_GT(sent, 0) << qmtest::read_file(seed.log) << c.text();
    ASSERT_TRUE(c.wait_bytes(1, uint64_t(sent), 60s)) << c.text();
    const std::string path = dest / file;
    if (deleted) {
      ASSERT_EQ(unlink(path.c_str()), 0);
    } else {
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      ASSERT_TRUE(qmtest::rewrite_in_place(path, qmtest::random_bytes(size_t(st.st_size), 9)));
    }
    seed.let_go();
    const std::string done = c.wait_for({"\"job.finished\""}, 90s);
    if (deleted) {
      EXPECT_EQ(field(done, "status"), "io") << c.text();
      EXPECT_EQ(field(done, "lost_file"), file);
      EXPECT_EQ(field(done, "cause"), "deleted or replaced while the run had it");
      EXPECT_EQ(field(done, "verified_bytes"), "0");
    } else {
      EXPECT_EQ(field(done, "status"), "ok") << c.text();
      EXPECT_EQ(field(done, "verified_bytes"), std::to_string(size));
      EXPECT_EQ(qmtest::read_file(path), qmtest::read_file(tdir / ("payload/" + file)));
    }
    EXPECT_EQ(c.stop(), 0);
    expect_well_formed(c.events());
  }
}

}  // namespace
