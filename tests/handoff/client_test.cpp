// The runtime directory and the controller client against a real IPC server and a scripted
// peer.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/owner_steps.h"
#include "common/support.h"
#include "handoff/handoff.h"
#include "ipc/ipc.h"

namespace {

using qmtest::TempDir;

struct DirResult {
  DirResult(bool ok = false, std::string path = {}, std::string note = {})
      : ok(ok), path(std::move(path)), note(std::move(note)) {}
  bool ok;
  std::string path;  // or why it failed
  std::string note;  // what was passed over all the same
};

// qm_handoff_dir in a child with exactly the given runtime variables.
DirResult dir_in_child(const std::map<std::string, std::string>& env, size_t size, bool create) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    unsetenv("QM_RUNTIME_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (env.count("uid") && (setegid(std::stoul(env.at("uid"))) != 0 ||
                             seteuid(std::stoul(env.at("uid"))) != 0))
      _exit(1);
    std::string buf(size, '\0');
    bool ok = qm_handoff_dir(buf.data(), size, create);
    std::string out = (ok ? "1" : "0") + (ok ? std::string(buf.c_str()) : qm_handoff_dir_why()) +
                      '\0' + qm_handoff_dir_note();
    ssize_t w = write(fds[1], out.data(), out.size());
    _exit(w == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string got;
  char b[4096];
  for (ssize_t n; (n = read(fds[0], b, sizeof b)) > 0;) got.append(b, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  const size_t cut = got.find('\0');
  if (got.empty() || cut == std::string::npos) return {};
  return {got[0] == '1', got.substr(1, cut - 1), got.substr(cut + 1)};
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(HandoffDir, RulesTable) {
  TempDir t;
  std::string xdg = t / "xdg";
  ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
  std::string tmp_rule = "/tmp/quaymarten-" + std::to_string(geteuid());
  const std::string home = t / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  const std::string home_rule = home + QM_HANDOFF_HOME_RUN;
  // A home whose sockets' paths would not fit sun_path, and a home of another user's.
  const std::string long_home = t / std::string(50, 'h');
  ASSERT_EQ(mkdir(long_home.c_str(), 0700), 0);
  const std::string theirs = t / "theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  if (geteuid() == 0) { ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0); }
  // Root passes over a value it cannot judge, a name too long for the file system among them:
  // the length rule is seen as a user meets it.
  std::map<std::string, std::string> a_user;
  if (geteuid() == 0) a_user["uid"] = std::to_string(qmtest::fresh_uid());
  const auto of_user = [&a_user](std::map<std::string, std::string> env) {
    env.insert(a_user.begin(), a_user.end());
    return env;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    size_t size;
    bool create;
    DirResult want;
  } cases[] = {
      {"absolute QM_RUNTIME_DIR as it is", {{"QM_RUNTIME_DIR", t / "rt//x"}, {"XDG_RUNTIME_DIR", xdg}}, 1024, false, {true, t / "rt//x"}},
      {"relative QM_RUNTIME_DIR ignored", {{"QM_RUNTIME_DIR", "rt"}, {"XDG_RUNTIME_DIR", xdg}}, 1024, false, {true, xdg + "/quaymarten"}},
      {"XDG_RUNTIME_DIR", {{"XDG_RUNTIME_DIR", xdg}}, 1024, true, {true, xdg + "/quaymarten"}},
      {"relative XDG_RUNTIME_DIR ignored", {{"XDG_RUNTIME_DIR", "run/user"}, {"HOME", home}}, 1024, false, {true, home_rule}},
      {"neither: below the home", {{"HOME", home}}, 1024, false, {true, home_rule}},
      {"neither: below the home, made", {{"HOME", home}}, 1024, true, {true, home_rule}},
      {"a home too long for the sockets", {{"HOME", long_home}}, 1024, false, {true, tmp_rule}},
      {"QM_RUNTIME_DIR made on request", {{"QM_RUNTIME_DIR", t / "made"}}, 1024, true, {true, t / "made"}},
      {"parent missing", {{"QM_RUNTIME_DIR", t / "no/such"}}, 1024, true, {false, ""}},
      {"too long for the buffer", of_user({{"QM_RUNTIME_DIR", "/" + std::string(1023, 'a')}}), 1024, false, {false, ""}},
      {"exactly size - 1 bytes", of_user({{"QM_RUNTIME_DIR", "/" + std::string(1022, 'a')}}), 1024, false, {true, "/" + std::string(1022, 'a')}},
  };
  for (const Case& c : cases) {
    DirResult got = dir_in_child(c.env, c.size, c.create);
    EXPECT_EQ(got.ok, c.want.ok) << c.name;
    if (c.want.ok) { EXPECT_EQ(got.path, c.want.path) << c.name; }
  }
  if (geteuid() == 0) {
    // Root never keeps its endpoint in a home of another user's (sudo -E): its own, from the
    // user database, is used.
    const DirResult got = dir_in_child({{"HOME", theirs}}, 1024, false);
    EXPECT_EQ(got.path, std::string(getpwuid(0)->pw_dir) + QM_HANDOFF_HOME_RUN);
  }
  EXPECT_EQ(mode_of(home_rule), 0700u);
  EXPECT_EQ(mode_of(xdg + "/quaymarten"), 0700u);
  EXPECT_EQ(mode_of(t / "made"), 0700u);
  EXPECT_EQ(mode_of(t / "rt"), 0u);  // not made without `create`
}

// Without XDG_RUNTIME_DIR (su, ssh, cron) the runtime folder is one no other user can make
// first: a fresh user (no entry in the user database) whose /tmp/quaymarten-UID nobody made
// first keeps its endpoint below its home; without a home of its own the planted folder is passed
// over and named with its owner, never used.
TEST(HandoffDir, AFolderAnotherUserMadeFirstIsPassedOverAndNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "plants a folder of another user (nobody)";
  const uid_t kFresh = qmtest::fresh_uid();
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  const std::string home = t / "home", planted = "/tmp/quaymarten-" + std::to_string(kFresh);
  qmtest::dir_of(home, 0700, kFresh);
  qmtest::dir_of(planted, 0700, 65534);
  const std::string uid = std::to_string(kFresh);
  DirResult got = dir_in_child({{"HOME", home}, {"uid", uid}}, 1024, true);
  EXPECT_TRUE(got.ok) << got.path;
  EXPECT_EQ(got.path, home + QM_HANDOFF_HOME_RUN);
  struct stat st{};
  ASSERT_EQ(stat(got.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kFresh);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (bool create : {true, false}) {
    got = dir_in_child({{"HOME", ""}, {"uid", uid}}, 1024, create);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.path, planted + ": a folder of user nobody, made there before this user's own; "
                                  "passed over (set XDG_RUNTIME_DIR or QM_RUNTIME_DIR to a private "
                                  "folder, or use a home folder of the user's own)");
  }
  ASSERT_EQ(stat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);  // left as it is
  EXPECT_EQ(rmdir(planted.c_str()), 0);
}

// Root's endpoint folder is never made where a user's link (or root's own link in a user's
// folder, or ".." after a user's link) leads: such a variable is passed over.
TEST(HandoffDir, RootPassesOverAFolderAUserLeadsTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's links";
  TempDir t;
  qmtest::OwnerSteps steps(t / "steps");
  const std::string home = t / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  for (const qmtest::OwnerStep& c : steps.cases()) {
    SCOPED_TRACE(c.what);
    for (const char* var : {"QM_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
      const DirResult got = dir_in_child({{var, c.folder}, {"HOME", home}}, 1024, true);
      EXPECT_EQ(got.path, home + QM_HANDOFF_HOME_RUN) << var;
    }
  }
  EXPECT_TRUE(steps.untouched());
}

// Root passes over a runtime value it cannot judge trusted whatever kept it from being judged:
// ".." after a folder that is missing (a user may make it between the check and the use) or
// after a file. It says so and serves from its own runtime folder; nothing is
// made where the value led.
TEST(HandoffDir, RootPassesOverAValueItCannotJudgeAndSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "root's own rule";
  TempDir t;
  const std::string home = t / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  qmtest::write_file(t / "file", "", 0600);
  struct Case {
    const char* what;
    std::string value;
    const char* why;
  } cases[] = {
      {"\"..\" after a missing folder", t / "nx/../rt", "no such"},
      {"\"..\" after a file", t / "file/../rt", "not a folder"},
  };
  for (const Case& c : cases) {
    for (const char* var : {"QM_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + var);
      for (bool create : {true, false}) {
        const DirResult got = dir_in_child({{var, c.value}, {"HOME", home}}, 1024, create);
        EXPECT_TRUE(got.ok) << got.path;
        EXPECT_EQ(got.path, home + QM_HANDOFF_HOME_RUN);
        EXPECT_EQ(got.note.rfind(std::string(var) + "=" + c.value + " is not used by root (", 0), 0u)
            << got.note;
        EXPECT_NE(got.note.find(c.why), std::string::npos) << got.note;
        EXPECT_NE(got.note.find("); root's own runtime folder is used instead\n"), std::string::npos)
            << got.note;
      }
    }
  }
  EXPECT_EQ(qmtest::dir_entries(t.path()), std::set<std::string>({"home", "file"}));
}

// The runtime folder is held from the moment it is made: a folder swapped in under its name
// afterwards gets neither the lock nor the socket, and the server removes its socket from the
// folder it holds.
// A hand-off endpoint that answers nothing, served from the held runtime folder `fd`.
qm_ipc_server* serve_at(int fd, const char* dir) {
  qm_ipc_config c;
  qm_ipc_defaults(&c);
  c.handler = [](void*, const uint8_t*, uint64_t, uint8_t*, uint64_t* n) -> uint32_t {
    *n = 0;
    return 0;
  };
  qm_ipc_server* server = nullptr;
  return qm_ipc_server_open_at(fd, dir, QM_HANDOFF_ENDPOINT, &c, &server) == QM_IPC_OK ? server
                                                                                    : nullptr;
}

TEST(HandoffDir, TheEndpointStaysInTheFolderThatWasMade) {
  TempDir t;
  const std::string rt = t / "rt";
  // In a child: the variable and the umask the server sets are the process's own.
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QM_RUNTIME_DIR", rt.c_str(), 1);
    char dir[1024];
    qm::unique_fd held = qm_handoff_dir_held(dir, sizeof dir);
    if (!held || rename(rt.c_str(), (t / "made").c_str()) != 0 || mkdir(rt.c_str(), 0700) != 0)
      _exit(2);
    qm_ipc_server* server = serve_at(held.get(), dir);
    if (!server) _exit(3);
    const bool by_name = qm_handoff_endpoint_open(dir, QM_HANDOFF_ENDPOINT);
    const bool moved = qm_handoff_endpoint_open((t / "made").c_str(), QM_HANDOFF_ENDPOINT);
    qm_ipc_server_close(server);
    _exit(!by_name && moved ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(qmtest::dir_entries(rt).empty());
  EXPECT_EQ(qmtest::dir_entries(t / "made"), std::set<std::string>({"controller.lock"}));
}

// A runtime folder made inside a group's set-group-ID folder inherits the bit; it lets no one
// else in, so the folder is used and the endpoint opens there.
TEST(HandoffDir, ASetGroupIdParentIsNoRefusal) {
  TempDir t;
  ASSERT_EQ(mkdir((t / "grp").c_str(), 0755), 0);
  ASSERT_EQ(chmod((t / "grp").c_str(), 02755), 0);
  const std::string rt = t / "grp/rt";
  DirResult r = dir_in_child({{"QM_RUNTIME_DIR", rt}}, 1024, true);
  ASSERT_TRUE(r.ok) << r.path;
  EXPECT_EQ(mode_of(rt), mode_t(02700)) << r.path;
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QM_RUNTIME_DIR", rt.c_str(), 1);
    char dir[1024];
    qm::unique_fd held = qm_handoff_dir_held(dir, sizeof dir);
    if (!held) _exit(2);
    qm_ipc_server* server = serve_at(held.get(), dir);
    if (!server) _exit(3);
    const bool reached = qm_handoff_endpoint_open(dir, QM_HANDOFF_ENDPOINT);
    qm_ipc_server_close(server);
    _exit(reached ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(HandoffDir, GroupContainer) {
  TempDir t;
  char buf[256];
  std::string home = t / "home";
  EXPECT_FALSE(qm_handoff_group_dir(home.c_str(), "grp", buf, sizeof buf, false));  // no container
  // Pad the home folder so that ".../<group>/run" lands on 87 and 88 bytes.
  std::string middle = "/Library/Group Containers/";
  size_t base = home.size() + middle.size() + strlen("/run");
  ASSERT_LT(base + 2, 87u);
  std::string g87(87 - base, 'g'), g88(88 - base, 'h');
  for (const std::string& g : {g87, g88})
    ASSERT_TRUE(std::filesystem::create_directories(home + middle + g));
  EXPECT_TRUE(qm_handoff_group_dir(home.c_str(), g87.c_str(), buf, sizeof buf, true));
  EXPECT_EQ(std::string(buf), home + middle + g87 + "/run");
  EXPECT_EQ(strlen(buf), 87u);
  EXPECT_EQ(mode_of(buf), 0700u);
  EXPECT_FALSE(qm_handoff_group_dir(home.c_str(), g88.c_str(), buf, sizeof buf, false));
  EXPECT_FALSE(qm_handoff_group_dir(home.c_str(), g87.c_str(), buf, 87, false));  // buffer
  EXPECT_FALSE(qm_handoff_group_dir("relative", g87.c_str(), buf, sizeof buf, false));
  EXPECT_FALSE(qm_handoff_group_dir(home.c_str(), "", buf, sizeof buf, false));
  EXPECT_FALSE(qm_handoff_group_dir(home.c_str(), "a/b", buf, sizeof buf, false));
}

// A real IPC server on its own thread whose handler answers what the test scripted.
class HandoffClient : public ::testing::Test {
 protected:
  struct Script {
    std::string reply;
    uint32_t status = 0;
    std::string seen;  // the last request payload
  };
  static uint32_t handle(void* ctx, const uint8_t* p, uint64_t n, uint8_t* out, uint64_t* out_n) {
    auto* s = static_cast<Script*>(ctx);
    s->seen.assign(reinterpret_cast<const char*>(p), n);
    memcpy(out, s->reply.data(), s->reply.size());
    *out_n = s->reply.size();
    return s->status;
  }
  void start_server() {
    qm_ipc_config c;
    qm_ipc_defaults(&c);
    c.handler = handle;
    c.ctx = &script;
    ASSERT_EQ(qm_ipc_server_open(dir.path().c_str(), "controller", &c, &server), QM_IPC_OK);
    serving = std::thread([this] {
      while (!stop) qm_ipc_server_poll(server, 10);
    });
  }
  void TearDown() override {
    stop = true;
    if (serving.joinable()) serving.join();
    qm_ipc_server_close(server);
  }
  std::string request(const std::string& verb, const std::string& text, size_t size = 96,
                      bool* reached = nullptr, uint64_t id = 1) {
    std::string reply(size, '#');
    bool ok = qm_handoff_request(dir.path().c_str(), verb.c_str(), text.c_str(), id, 2000,
                                 reply.data(), size);
    if (reached) *reached = ok;
    return reply.c_str();
  }

  TempDir dir;
  Script script;
  qm_ipc_server* server = nullptr;
  std::thread serving;
  std::atomic<bool> stop{false};
};

TEST_F(HandoffClient, RepliesTable) {
  start_server();
  struct Case {
    const char* name;
    std::string reply;
    uint32_t status;
    size_t reply_size;
    std::string want;
  } cases[] = {
      {"reply", "ok 3 started", 0, 96, "ok 3 started"},
      {"job list", "ok\n1 d running 5 10 f\n", 0, 96, "ok\n1 d running 5 10 f\n"},
      {"non-zero status", "ok 3 started", 4, 96, "err controller_error"},
      {"handler status passed on", "", 77, 96, "err controller_error"},
      {"NUL in the payload", std::string("ok\0x", 4), 0, 96, "err controller_error"},
      {"reply of reply_size bytes", std::string(96, 'r'), 0, 96, "err controller_error"},
      {"reply one byte shorter", std::string(95, 'r'), 0, 96, std::string(95, 'r')},
      {"largest reply the buffer takes", std::string(65535, 'l'), 0, 65536, std::string(65535, 'l')},
  };
  for (const Case& c : cases) {
    script.reply = c.reply;
    script.status = c.status;
    bool reached = false;
    EXPECT_EQ(request("download.add", "https://h/f", c.reply_size, &reached), c.want) << c.name;
    EXPECT_TRUE(reached) << c.name;
  }
  EXPECT_EQ(script.seen, "download.add\nhttps://h/f");
}

TEST_F(HandoffClient, LocalLimits) {
  start_server();
  script.reply = "ok";
  bool reached = false;
  EXPECT_EQ(request(std::string(33, 'v'), "x", 96, &reached), "err bad_request");
  EXPECT_TRUE(reached);
  EXPECT_EQ(request("torrent.add", std::string(8193, 't'), 96, &reached), "err bad_request");
  EXPECT_TRUE(reached);
  EXPECT_EQ(script.seen, "");  // nothing was sent
  EXPECT_EQ(request(std::string(32, 'v'), std::string(8192, 't'), 96, &reached), "ok");
  EXPECT_EQ(script.seen, std::string(32, 'v') + "\n" + std::string(8192, 't'));
  char small[8];
  EXPECT_TRUE(qm_handoff_torrent_add(dir.path().c_str(), "magnet:?x", 1, 1000, small, sizeof small));
  EXPECT_STREQ(small, "ok");
  EXPECT_EQ(script.seen, "torrent.add\nmagnet:?x");
}

TEST_F(HandoffClient, ControllerNotReached) {
  bool reached = true;
  // No server, then a socket left behind by a dead one, then no folder at all.
  EXPECT_EQ(request("jobs.list", "-", 96, &reached), "err app_not_running");
  EXPECT_FALSE(reached);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/controller.sock", dir.path().c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  reached = true;
  EXPECT_EQ(request("jobs.list", "-", 96, &reached), "err app_not_running");
  EXPECT_FALSE(reached);
  char reply[32];
  EXPECT_FALSE(qm_handoff_request((dir / "none").c_str(), "jobs.list", "-", 1, 100, reply, sizeof reply));
  EXPECT_STREQ(reply, "err app_not_running");
  EXPECT_FALSE(qm_handoff_request(nullptr, "jobs.list", "-", 1, 100, reply, sizeof reply));
  EXPECT_STREQ(reply, "err app_not_running");
}

// The whole road of a link: client, IPC server, registry, reply.
TEST(HandoffRoad, ClientThroughServerToRegistry) {
  TempDir dir;
  static qm_handoff_registry reg;
  static std::string started;
  qm_handoff_controller_init(&reg, 2, [](void*, uint32_t id, const char* text) {
    started = std::to_string(id) + " " + text;
    return true;
  }, nullptr);
  qm_ipc_config c;
  qm_ipc_defaults(&c);
  c.handler = [](void*, const uint8_t* p, uint64_t n, uint8_t* out, uint64_t* out_n) -> uint32_t {
    *out_n = qm_handoff_handle(&reg, p, n, reinterpret_cast<char*>(out), QM_HANDOFF_REPLY_BYTES);
    return *out_n ? QM_IPC_STATUS_OK : QM_IPC_STATUS_FAILED;
  };
  qm_ipc_server* server = nullptr;
  ASSERT_EQ(qm_ipc_server_open(dir.path().c_str(), QM_HANDOFF_ENDPOINT, &c, &server), QM_IPC_OK);
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    while (!stop) qm_ipc_server_poll(server, 10);
  });
  const std::string link = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  char reply[QM_HANDOFF_REPLY_BYTES];
  std::string replies;
  for (const char* text : {link.c_str(), link.c_str(), "magnet:?x=\tbad"}) {
    EXPECT_TRUE(qm_handoff_torrent_add(dir.path().c_str(), text, 0, 2000, reply, sizeof reply));
    replies += std::string(reply) + ";";
  }
  stop = true;
  serving.join();
  qm_ipc_server_close(server);
  EXPECT_EQ(replies, "ok 1 started;ok 1 duplicate;err invalid_magnet;");
  EXPECT_EQ(started, "1 " + link);
}

// A peer that reads one request and answers with bytes the test chose.
class HandoffScriptedPeer : public HandoffClient {
 protected:
  void serve_once(std::function<std::string(const qm_ipc_header&)> answer) {
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/controller.sock", dir.path().c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    serving = std::thread([this, answer] {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      qm_ipc_header h{};
      std::string payload(65536, '\0');
      if (qm_ipc_recv(fd, 2000, &h, payload.data(), payload.size()) == QM_IPC_OK) {
        got = h;
        std::string out = answer(h);
        ssize_t ignored = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        (void)ignored;
        shutdown(fd, SHUT_WR);  // a cut-short answer ends here, not at the time-out
      }
      char c;
      ssize_t ignored = read(fd, &c, 1);  // until the client closes
      (void)ignored;
      close(fd);
    });
  }
  void TearDown() override {
    HandoffClient::TearDown();
    if (listener >= 0) close(listener);
  }
  static std::string frame(uint16_t type, uint64_t id, uint32_t status, const std::string& p) {
    qm_ipc_header h{1, type, static_cast<uint32_t>(p.size()), id, 0, status};
    uint8_t raw[QM_IPC_HEADER_BYTES];
    qm_ipc_encode_header(raw, &h);
    return std::string(reinterpret_cast<char*>(raw), sizeof raw) + p;
  }
  int listener = -1;
  qm_ipc_header got{};
};

TEST_F(HandoffScriptedPeer, RequestIdZeroIsSentAsOne) {
  serve_once([](const qm_ipc_header& h) { return frame(QM_IPC_REPLY, h.request_id, 0, "ok 1 started"); });
  EXPECT_EQ(request("torrent.add", "magnet:?x", 96, nullptr, 0), "ok 1 started");
  EXPECT_EQ(got.request_id, 1u);
  EXPECT_EQ(got.type, QM_IPC_REQUEST);
  EXPECT_EQ(got.deadline_ms, 2000u);
}

TEST_F(HandoffScriptedPeer, WrongRequestId) {
  serve_once([](const qm_ipc_header& h) { return frame(QM_IPC_REPLY, h.request_id + 1, 0, "ok"); });
  bool reached = false;
  EXPECT_EQ(request("jobs.list", "-", 96, &reached, 7), "err controller_error");
  EXPECT_TRUE(reached);
  EXPECT_EQ(got.request_id, 7u);
}

TEST_F(HandoffScriptedPeer, FrameThatIsNotAReply) {
  serve_once([](const qm_ipc_header& h) { return frame(QM_IPC_EVENT, h.request_id, 0, "ok"); });
  EXPECT_EQ(request("jobs.list", "-"), "err controller_error");
}

TEST_F(HandoffScriptedPeer, ConnectionClosedWithoutReply) {
  serve_once([](const qm_ipc_header&) { return std::string("QMI1"); });
  EXPECT_EQ(request("jobs.list", "-"), "err controller_error");
}

}  // namespace
