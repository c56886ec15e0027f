// Frame exchange on a socket pair, signals, other users and resource exhaustion.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ipc_rig.h"

namespace ipctest {
namespace {

class IpcExchange : public IpcRig {
 protected:
  void SetUp() override {
    IpcRig::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fds.push_back(pair[0]);
    fds.push_back(pair[1]);
  }
  int pair[2] = {-1, -1};
};

// Runs `body` in a forked child and returns its exit status (128 + signal when killed).
template <typename F>
int in_child(F body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST_F(IpcExchange, SendThenReceiveOneFrame) {
  ASSERT_EQ(qm_ipc_send(pair[0], QM_IPC_REQUEST, 42, 7, "hello", 5, 1000), QM_IPC_OK);
  qm_ipc_header h{};
  char buf[5];
  ASSERT_EQ(qm_ipc_recv(pair[1], 1000, &h, buf, sizeof buf), QM_IPC_OK);
  EXPECT_EQ(h.type, QM_IPC_REQUEST);
  EXPECT_EQ(h.request_id, 42u);
  EXPECT_EQ(h.deadline_ms, 7u);
  EXPECT_EQ(h.status, 0u);
  EXPECT_EQ(std::string(buf, h.length), "hello");
}

TEST_F(IpcExchange, ArgumentsAndFramesTable) {
  qm_ipc_header h{};
  char buf[16];
  EXPECT_EQ(qm_ipc_send(-1, 1, 1, 0, "", 0, 10), QM_IPC_INVALID);
  EXPECT_EQ(qm_ipc_send(pair[0], 1, 1, 0, nullptr, 1, 10), QM_IPC_INVALID);
  EXPECT_EQ(qm_ipc_send(pair[0], 1, 1, 0, buf, 65537, 10), QM_IPC_INVALID);
  EXPECT_EQ(qm_ipc_send(pair[0], 1, 1, 0, "", 0, -1), QM_IPC_INVALID);
  EXPECT_EQ(qm_ipc_recv(pair[1], 10, nullptr, buf, sizeof buf), QM_IPC_INVALID);
  EXPECT_EQ(qm_ipc_recv(-1, 10, &h, buf, sizeof buf), QM_IPC_INVALID);
  EXPECT_EQ(qm_ipc_recv(pair[1], -1, &h, buf, sizeof buf), QM_IPC_INVALID);

  // A payload longer than the capacity is refused before it is read.
  send_all(pair[0], wire(QM_IPC_REPLY, 1, 0, "0123456789"));
  EXPECT_EQ(qm_ipc_recv(pair[1], 1000, &h, buf, 9), QM_IPC_BAD_FRAME);
  EXPECT_EQ(h.length, 10u);
  EXPECT_EQ(drain(pair[1]).bytes, "0123456789");

  send_all(pair[0], "QMI2" + wire(QM_IPC_REPLY, 1, 0, "").substr(4));
  EXPECT_EQ(qm_ipc_recv(pair[1], 1000, &h, buf, sizeof buf), QM_IPC_BAD_FRAME);
}

TEST_F(IpcExchange, PeerClosingMidFrameIsClosed) {
  send_all(pair[0], wire(QM_IPC_REPLY, 1, 0, "0123456789").substr(0, 33));
  close(pair[0]);
  fds.erase(fds.begin());
  qm_ipc_header h{};
  char buf[16];
  EXPECT_EQ(qm_ipc_recv(pair[1], 1000, &h, buf, sizeof buf), QM_IPC_CLOSED);
}

TEST_F(IpcExchange, TimeOutCoversHeaderAndPayloadTogether) {
  // Every clock reading moves 60 ms on: the header arrives in time, the payload (already
  // waiting) is past the end of the one shared time-out.
  std::string frame = wire(QM_IPC_REPLY, 1, 0, "abc");
  qm_ipc_header h{};
  char buf[16];
  VirtualClock::step = 60;
  send_all(pair[0], frame);
  EXPECT_EQ(qm_ipc_recv(pair[1], 100, &h, buf, sizeof buf), QM_IPC_TIMED_OUT);
  drain(pair[1]);
  send_all(pair[0], frame);
  EXPECT_EQ(qm_ipc_recv(pair[1], 200, &h, buf, sizeof buf), QM_IPC_OK);
  VirtualClock::step = 0;
  // Nothing arrives at all.
  EXPECT_EQ(qm_ipc_recv(pair[1], 20, &h, buf, sizeof buf), QM_IPC_TIMED_OUT);
  EXPECT_EQ(qm_ipc_recv(pair[1], 0, &h, buf, sizeof buf), QM_IPC_TIMED_OUT);
}

TEST_F(IpcExchange, SendTimesOutWhenThePeerReadsNothing) {
  int small = 4096;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string payload(65536, 'p');
  qm_ipc_error rc = QM_IPC_OK;
  for (int i = 0; i < 64 && rc == QM_IPC_OK; ++i)
    rc = qm_ipc_send(pair[0], QM_IPC_REQUEST, 1, 0, payload.data(), payload.size(), 20);
  EXPECT_EQ(rc, QM_IPC_TIMED_OUT);
}

TEST_F(IpcExchange, VanishedPeerRaisesNoSigpipe) {
  std::string folder = dir.path();
  int status = in_child([&] {
    signal(SIGPIPE, SIG_DFL);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 10;
    close(sv[1]);
    if (qm_ipc_send(sv[0], QM_IPC_REQUEST, 1, 0, "x", 1, 100) != QM_IPC_SYSTEM) return 11;
    // The server answers a client that already left: the server_full frame to a closed peer.
    qm_ipc_config c;
    qm_ipc_defaults(&c);
    c.max_clients = 1;
    c.handler = Handler::handle;
    Handler handler;
    c.ctx = &handler;
    qm_ipc_server* s = nullptr;
    if (qm_ipc_server_open(folder.c_str(), "pipe", &c, &s) != QM_IPC_OK) return 12;
    int a = -1, b = -1;
    if (qm_ipc_client_connect(folder.c_str(), "pipe", &a) != QM_IPC_OK) return 13;
    if (qm_ipc_client_connect(folder.c_str(), "pipe", &b) != QM_IPC_OK) return 14;
    close(b);
    if (qm_ipc_send(a, QM_IPC_REQUEST, 1, 0, "x", 1, 100) != QM_IPC_OK) return 15;
    qm_ipc_server_poll(s, 0);
    close(a);
    for (int i = 0; i < 4; ++i) qm_ipc_server_poll(s, 0);
    qm_ipc_stats st{};
    qm_ipc_server_stats(s, &st);
    uint64_t clients = qm_ipc_server_clients(s);
    qm_ipc_server_close(s);
    return st.rejected_full == 1 && clients == 0 ? 0 : 16;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(IpcRig, AcceptPausesFor100msWhenOutOfDescriptors) {
  ASSERT_EQ(open(defaults()), QM_IPC_OK);
  int status = in_child([&] {
    int client = -1;
    if (qm_ipc_client_connect(dir.path().c_str(), "ctl", &client) != QM_IPC_OK) return 10;
    rlimit lim{256, 256};
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    lim.rlim_max = old.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 11;
    std::vector<int> filler;
    for (int fd; (fd = dup(client)) >= 0;) filler.push_back(fd);
    qm_ipc_server_poll(server, 0);  // accept fails: no descriptor left
    for (int fd : filler) close(fd);
    qm_ipc_stats st{};
    qm_ipc_server_poll(server, 0);
    VirtualClock::now += 99;
    qm_ipc_server_poll(server, 0);
    qm_ipc_server_stats(server, &st);
    if (st.accepted != 0) return 12;
    VirtualClock::now += 1;
    qm_ipc_server_poll(server, 0);
    qm_ipc_server_stats(server, &st);
    return st.accepted == 1 ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
}

// Real user switches: only root can make a process of another user.
class IpcOtherUser : public IpcRig {
 protected:
  void SetUp() override {
    IpcRig::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    passwd* pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "needs the user nobody";
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  // A child process that becomes the other user, runs `setup` (false: it ends), tells the test
  // it is ready, then runs `then` and ends. Returns once it is ready (-1 when it ended before).
  pid_t as_other_user(const std::function<bool()>& setup, const std::function<void()>& then) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      if (setgid(gid) != 0 || setuid(uid) != 0 || !setup()) _exit(10);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(11);
      then();
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    const bool up = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return up ? pid : -1;
  }
  uid_t uid = 0;
  gid_t gid = 0;
};

TEST_F(IpcOtherUser, ServerClosesAnotherUsersConnectionWithoutAFrame) {
  ASSERT_EQ(open(defaults()), QM_IPC_OK);
  // Widen everything so that only the credential check stands in the way.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "ctl.sock").c_str(), 0777), 0);
  std::string path = dir / "ctl.sock";
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(10);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
    std::string req = wire(QM_IPC_REQUEST, 1, 0, "hello");
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) _exit(12);
    char c;
    ssize_t n = read(fd, &c, 1);
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
  }
  int status = -1;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(qm_ipc_server_poll(server, 50), QM_IPC_OK);
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_stats(stats(), {.rejected_peer = 1});
  EXPECT_EQ(handler.calls, 0u);
}

TEST_F(IpcOtherUser, ClientRefusesAServerOfAnotherUser) {
  std::string path = dir / "ctl.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  fds.push_back(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The listener's credentials are those of the process that calls listen.
  const pid_t pid = as_other_user([&] { return listen(fd, 4) == 0; }, [] { pause(); });
  ASSERT_GT(pid, 0);
  int client = -1;
  EXPECT_EQ(qm_ipc_client_connect(dir.path().c_str(), "ctl", &client), QM_IPC_PEER);
  EXPECT_EQ(client, -1);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A server of another user (a user's window): the client checks that the folder, the socket
// and the peer are all that user's, and the server lets nobody but its own user in, root
// neither.
qm_ipc_server* g_child_server = nullptr;

uint32_t peer_echo(void*, const uint8_t*, uint64_t, uint8_t* out, uint64_t* out_n) {
  const int n = snprintf(reinterpret_cast<char*>(out), 32, "peer %lld",
                         static_cast<long long>(qm_ipc_server_peer_uid(g_child_server)));
  *out_n = static_cast<uint64_t>(n);
  return QM_IPC_STATUS_OK;
}

TEST_F(IpcOtherUser, AnotherUsersServerLetsOnlyItsOwnUserIn) {
  qm_ipc_now_ms = saved_clock;  // real time: two processes talk
  {
    const std::string folder = dir / "user";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const pid_t pid = as_other_user(
        [&] {
          qm_ipc_config cfg;
          qm_ipc_defaults(&cfg);
          cfg.handler = peer_echo;
          return qm_ipc_server_open(folder.c_str(), "win", &cfg, &g_child_server) == QM_IPC_OK;
        },
        [] {
          for (int i = 0; i < 400; ++i) qm_ipc_server_poll(g_child_server, 50);
        });
    ASSERT_GT(pid, 0);
    int fd = -1;
    EXPECT_EQ(qm_ipc_client_connect(folder.c_str(), "win", &fd), QM_IPC_DIRECTORY)
        << "not root's folder";
    ASSERT_EQ(qm_ipc_client_connect_to(folder.c_str(), "win", uid, &fd), QM_IPC_OK);
    fds.push_back(fd);
    // The server has closed the connection, which the request or its reply finds.
    qm_ipc_header h{};
    char reply[64] = {};
    const bool answered = qm_ipc_send(fd, QM_IPC_REQUEST, 7, 0, "quit", 4, 5000) == QM_IPC_OK &&
                          qm_ipc_recv(fd, 5000, &h, reply, sizeof reply - 1) == QM_IPC_OK;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_FALSE(answered) << std::string(reply, h.length);
  }
  // A socket of that user's name in that user's folder, but root listens on it: nothing is sent.
  const std::string folder = dir / "swapped";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  fds.push_back(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, (folder + "/win.sock").c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(chown((folder + "/win.sock").c_str(), uid, gid), 0);
  ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
  int client = -1;
  EXPECT_EQ(qm_ipc_client_connect_to(folder.c_str(), "win", uid, &client), QM_IPC_PEER);
  EXPECT_EQ(client, -1);
}

TEST(IpcShipped, ProgramsCarryNoPeerUidOverride) {
  std::string nm = qmtest::which("nm");
  QM_REQUIRE(!nm.empty(), "nm");
  // This test program is built with the override, so the check can see it where it is.
  char self_path[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self_path, sizeof self_path - 1), 0);
  qmtest::RunResult self = qmtest::run({nm, self_path});
  ASSERT_EQ(self.status, 0);
  EXPECT_NE(self.out.find("qm_ipc_test_peer_uid"), std::string::npos);
  // The shipped library itself, which every program links.
  qmtest::RunResult lib = qmtest::run({nm, std::string(QM_BINARY_DIR) + "/src/ipc/libqm_ipc.a"});
  ASSERT_EQ(lib.status, 0) << "build qm_ipc first";
  EXPECT_NE(lib.out.find("qm_ipc_server_open"), std::string::npos);
  EXPECT_EQ(lib.out.find("qm_ipc_test_peer_uid"), std::string::npos);
  for (const char* program : {"/bin/quaymarten", "/bin/quaymarten-native-host"}) {
    std::string path = std::string(QM_BINARY_DIR) + program;
    if (access(path.c_str(), F_OK) != 0) {
      EXPECT_NE(std::string(program), "/bin/quaymarten") << "build quaymarten first";
      continue;
    }
    qmtest::RunResult r = qmtest::run({nm, path});
    ASSERT_EQ(r.status, 0) << path;
    EXPECT_EQ(r.out.find("qm_ipc_test_peer_uid"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace ipctest
