// Opening and connecting: configuration, paths, the private folder, lock and socket files.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "ipc_rig.h"
#include "platform/raii.h"

namespace ipctest {
namespace {

// Opens servers and connects clients in a private temporary folder, then checks the result codes
// and the files left there. The usual path is to prepare the folder, open a server called "ctl"
// and connect to it by folder and name; "ctl.lock" and "ctl.sock" are the files that both ends
// meet through. Many tests put something wrong in place first, such as a link, a stale socket or a
// swapped folder, and expect a certain refusal. The rig holds the running server and the client
// descriptors, so a test that closes the server itself also clears the pointer.
class IpcEndpoint : public IpcRig {
 protected:
  // A private folder whose "<folder>/ctl.sock" is exactly `length` bytes long.
  std::string folder_for_socket_path(size_t length) {
    // Counts the slash after the temporary folder. With a folder path of 20 bytes and a wanted
    // length of 103, base is 21 and the name gets 103 - 9 - 21 = 73 letters. The subtraction is
    // unsigned, so the temporary path must be short enough to leave at least one letter.
    size_t base = dir.path().size() + 1;
    size_t name = length - strlen("/ctl.sock") - base;
    std::string path = dir.path() + "/" + std::string(name, 'd');
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    return path;
  }
  qm_ipc_error connect_to(const std::string& folder, int* fd) {
    qm_ipc_error rc = qm_ipc_client_connect(folder.c_str(), "ctl", fd);
    // An open descriptor goes into the rig's list, so callers do not close it themselves. This
    // relies on a failed connect setting `*fd` to -1.
    if (*fd >= 0) fds.push_back(*fd);
    return rc;
  }
};

// Leaves a socket file behind as a crashed server would.
void dead_socket(const std::string& path) {
  // Closing a bound socket does not remove its file, so the name stays with nobody listening
  // behind it. The path is copied without a length check and must fit into `sun_path` with its
  // terminating zero. A failed ASSERT leaves only this helper, not the calling test.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

TEST_F(IpcEndpoint, ConfigurationTable) {
  struct Case {
    const char* name;
    // Changes one field of a working configuration, so a refusal can only come from that field.
    // The pairs of rows sit on either side of a limit.
    void (*tweak)(qm_ipc_config&);
    qm_ipc_error want;
  } cases[] = {
      {"defaults", [](qm_ipc_config&) {}, QM_IPC_OK},
      {"max_clients 0", [](qm_ipc_config& c) { c.max_clients = 0; }, QM_IPC_INVALID},
      {"max_clients 1", [](qm_ipc_config& c) { c.max_clients = 1; }, QM_IPC_OK},
      {"max_clients 1,024", [](qm_ipc_config& c) { c.max_clients = 1024; }, QM_IPC_OK},
      {"max_clients 1,025", [](qm_ipc_config& c) { c.max_clients = 1025; }, QM_IPC_INVALID},
      {"max_queue_bytes 65,591", [](qm_ipc_config& c) { c.max_queue_bytes = 65591; }, QM_IPC_INVALID},
      {"max_queue_bytes 65,592", [](qm_ipc_config& c) { c.max_queue_bytes = 65592; }, QM_IPC_OK},
      {"frame_timeout_ms 0", [](qm_ipc_config& c) { c.frame_timeout_ms = 0; }, QM_IPC_INVALID},
      {"no handler", [](qm_ipc_config& c) { c.handler = nullptr; }, QM_IPC_INVALID},
  };
  for (const Case& c : cases) {
    qm_ipc_config config = defaults();
    c.tweak(config);
    EXPECT_EQ(open(config), c.want) << c.name;
    EXPECT_EQ(server != nullptr, c.want == QM_IPC_OK) << c.name;
    // Runs for refused rows as well, with a null pointer. An opened server has to be gone before
    // the next row, which would otherwise find the same name already running.
    qm_ipc_server_close(server);
    server = nullptr;
  }
  qm_ipc_config config = defaults();
  EXPECT_EQ(qm_ipc_server_open(dir.path().c_str(), "ctl", nullptr, &server), QM_IPC_INVALID);
  EXPECT_EQ(qm_ipc_server_open(dir.path().c_str(), "ctl", &config, nullptr), QM_IPC_INVALID);
  // The name becomes part of a file name in the folder, so an empty name, the two dot names and
  // names with a separator are refused at both ends.
  for (const char* name : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(qm_ipc_server_open(dir.path().c_str(), name, &config, &server), QM_IPC_INVALID)
        << name;
    // Starts at a value other than -1, so that the check below proves the failed connect reset it.
    int fd = 5;
    EXPECT_EQ(qm_ipc_client_connect(dir.path().c_str(), name, &fd), QM_IPC_INVALID) << name;
    EXPECT_EQ(fd, -1);
  }
}

// With the terminating zero, 103 bytes become 104, which is still below the 108 that Linux allows
// in `sun_path`. The limit is therefore the library's own, and both ends have to apply the same
// one.
TEST_F(IpcEndpoint, SocketPathOf103BytesFits104DoesNot) {
  std::string fits = folder_for_socket_path(103);
  std::string over = folder_for_socket_path(104);
  qm_ipc_config config = defaults();
  ASSERT_EQ(qm_ipc_server_open(fits.c_str(), "ctl", &config, &server), QM_IPC_OK);
  int fd = -1;
  EXPECT_EQ(connect_to(fits, &fd), QM_IPC_OK);
  qm_ipc_server* other = nullptr;
  EXPECT_EQ(qm_ipc_server_open(over.c_str(), "ctl", &config, &other), QM_IPC_INVALID);
  // `fd` still holds the first connection here. If the refusal left it alone, `connect_to` would
  // list that descriptor a second time.
  EXPECT_EQ(connect_to(over, &fd), QM_IPC_INVALID);
  EXPECT_EQ(fd, -1);
}

TEST_F(IpcEndpoint, FolderMustBePrivate) {
  struct Case {
    const char* name;
    // Makes the folder under `base` and returns its path, or an empty string when the setup itself
    // failed. The mode rows call chmod after mkdir because the umask can take bits away from the
    // mode given to mkdir.
    std::string (*make)(const std::string& base);
    bool needs_root;
  } cases[] = {
      {"mode 0750", [](const std::string& b) { mkdir((b + "/g").c_str(), 0700); chmod((b + "/g").c_str(), 0750); return b + "/g"; }, false},
      {"mode 01700", [](const std::string& b) { mkdir((b + "/s").c_str(), 0700); chmod((b + "/s").c_str(), 01700); return b + "/s"; }, false},
      {"symbolic link to a private folder",
       [](const std::string& b) { mkdir((b + "/real").c_str(), 0700); symlink((b + "/real").c_str(), (b + "/link").c_str()); return b + "/link"; }, false},
      {"missing", [](const std::string& b) { return b + "/none"; }, false},
      {"a file", [](const std::string& b) { qmtest::write_file(b + "/f", "", 0700); return b + "/f"; }, false},
      {"owned by nobody",
       [](const std::string& b) {
         mkdir((b + "/n").c_str(), 0700);
         passwd* pw = getpwnam("nobody");
         if (pw && chown((b + "/n").c_str(), pw->pw_uid, pw->pw_gid) != 0) return std::string();
         return b + "/n";
       }, true},
  };
  qm_ipc_config config = defaults();
  for (const Case& c : cases) {
    // Only root can give a folder to another user. Root could also use that folder freely, so the
    // refusal must come from comparing the owner and not from the kernel.
    if (c.needs_root && geteuid() != 0) continue;
    std::string folder = c.make(dir.path());
    ASSERT_FALSE(folder.empty()) << c.name;
    EXPECT_EQ(qm_ipc_server_open(folder.c_str(), "ctl", &config, &server), QM_IPC_DIRECTORY)
        << c.name;
    int fd = -1;
    // No socket exists in these folders, which alone would give QM_IPC_UNTRUSTED. The folder code
    // shows that the client looks at the folder first.
    EXPECT_EQ(connect_to(folder, &fd), QM_IPC_DIRECTORY) << c.name;
  }
}

TEST_F(IpcEndpoint, LockFileRules) {
  // An ordinary private file, so in the two refusals below the fault lies in how "ctl.lock" leads
  // to it: first a symbolic link, then a second hard link.
  qmtest::write_file(dir / "target", "", 0600);
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "ctl.lock").c_str()), 0);
  EXPECT_EQ(open(defaults()), QM_IPC_UNTRUSTED);
  unlink((dir / "ctl.lock").c_str());
  ASSERT_EQ(link((dir / "target").c_str(), (dir / "ctl.lock").c_str()), 0);  // two links
  EXPECT_EQ(open(defaults()), QM_IPC_UNTRUSTED);
  unlink((dir / "ctl.lock").c_str());

  ASSERT_EQ(open(defaults()), QM_IPC_OK);
  qm_ipc_server* second = nullptr;
  qm_ipc_config config = defaults();
  // The lock held by the first server decides this, and the out pointer stays null.
  EXPECT_EQ(qm_ipc_server_open(dir.path().c_str(), "ctl", &config, &second), QM_IPC_RUNNING);
  EXPECT_EQ(second, nullptr);
  // The refused second server left the running one's socket alone.
  int fd = -1;
  EXPECT_EQ(connect_to(dir.path(), &fd), QM_IPC_OK);
}

TEST_F(IpcEndpoint, StaleSocketRefusedThenReplaced) {
  int fd = -1;
  EXPECT_EQ(connect_to(dir.path(), &fd), QM_IPC_UNTRUSTED);  // no socket at all
  dead_socket(dir / "ctl.sock");
  EXPECT_EQ(connect_to(dir.path(), &fd), QM_IPC_UNTRUSTED);
  EXPECT_EQ(fd, -1);
  // Holding the lock, the new server may replace the dead socket file; the client then gets
  // through under the same name.
  ASSERT_EQ(open(defaults()), QM_IPC_OK);
  EXPECT_EQ(connect_to(dir.path(), &fd), QM_IPC_OK);
  EXPECT_GE(fd, 0);
}

TEST_F(IpcEndpoint, RegularFileAtSocketPath) {
  qmtest::write_file(dir / "ctl.sock", "x", 0600);
  EXPECT_EQ(open(defaults()), QM_IPC_UNTRUSTED);
  int fd = -1;
  EXPECT_EQ(connect_to(dir.path(), &fd), QM_IPC_UNTRUSTED);
  // Unlike a stale socket, a file of another type is neither replaced nor changed by the refused
  // open.
  EXPECT_EQ(qmtest::read_file(dir / "ctl.sock"), "x");
}

TEST_F(IpcEndpoint, SocketHasNoGroupOrOtherBitsWhateverTheUmask) {
  // With a mask of 0 the system takes no bits away, so the modes seen below come from the server's
  // own doing.
  mode_t old = umask(0);
  qm_ipc_error rc = open(defaults());
  // umask returns the mask it replaces, so this one call puts the old mask back and also shows
  // what the open left behind. It stands before the ASSERT so that a failure cannot leave the test
  // process with a mask of 0.
  mode_t during = umask(old);
  ASSERT_EQ(rc, QM_IPC_OK);
  EXPECT_EQ(during, 0u);  // the process umask is restored after the bind
  struct stat st{};
  ASSERT_EQ(lstat((dir / "ctl.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(lstat((dir / "ctl.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IpcEndpoint, CloseLeavesASocketPutInItsPlace) {
  ASSERT_EQ(open(defaults()), QM_IPC_OK);
  ASSERT_EQ(rename((dir / "ctl.sock").c_str(), (dir / "moved.sock").c_str()), 0);
  // The server's socket now has another name and a foreign one sits at its path. Close has to
  // notice that the file there is not its own; it does not go looking for the moved one either.
  dead_socket(dir / "ctl.sock");
  qm_ipc_server_close(server);
  server = nullptr;
  EXPECT_EQ(qmtest::dir_entries(dir.path()),
            std::set<std::string>({"ctl.lock", "ctl.sock", "moved.sock"}));
}

// The endpoint is reached through the folder held when it was opened, never by its name again:
// a folder swapped in under that name afterwards gets neither the lock nor the socket, a client
// holding the folder reaches the server while one going by the name finds nothing, and close
// removes the socket from the held folder.
TEST_F(IpcEndpoint, HeldFolderKeepsTheEndpointWhateverIsSwappedInUnderItsName) {
  const std::string named = dir / "rt", moved = dir / "moved";
  ASSERT_EQ(mkdir(named.c_str(), 0700), 0);
  // The descriptor refers to the folder itself, so the rename below does not affect it, while the
  // path soon leads to a new, empty folder.
  qm::unique_fd held(::open(named.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(rename(named.c_str(), moved.c_str()), 0);
  ASSERT_EQ(mkdir(named.c_str(), 0700), 0);
  qm_ipc_config config = defaults();
  ASSERT_EQ(qm_ipc_server_open_at(held.get(), named.c_str(), "ctl", &config, &server), QM_IPC_OK);
  EXPECT_TRUE(qmtest::dir_entries(named).empty());
  EXPECT_EQ(qmtest::dir_entries(moved), std::set<std::string>({"ctl.lock", "ctl.sock"}));
  int fd = -1;
  // The new folder is private and passes the folder check, but it holds no socket.
  EXPECT_EQ(connect_to(named, &fd), QM_IPC_UNTRUSTED);
  EXPECT_EQ(qm_ipc_client_connect_at(held.get(), named.c_str(), "ctl", geteuid(), &fd), QM_IPC_OK);
  // This connection did not go through `connect_to`, so it is listed by hand.
  if (fd >= 0) fds.push_back(fd);
  qm_ipc_server_close(server);
  server = nullptr;
  // Close removes the socket but leaves the lock file in the folder.
  EXPECT_EQ(qmtest::dir_entries(moved), std::set<std::string>({"ctl.lock"}));
}

TEST_F(IpcEndpoint, ConnectToAServerThatStopsAcceptingDoesNotHang) {
  // A server that never accepts fills its backlog; a blocking connect would then wait
  // forever. The client is told at once and connects again once the server accepts.
  ASSERT_EQ(open(defaults()), QM_IPC_OK);
  qm_ipc_error rc = QM_IPC_OK;
  // The loop ends at the first refusal. Its 64 tries must be more than the backlog takes, or the
  // result would still be QM_IPC_OK.
  for (int i = 0; i < 64 && rc == QM_IPC_OK; ++i) {
    int fd = -1;
    rc = connect_to(dir.path(), &fd);
  }
  EXPECT_EQ(rc, QM_IPC_SYSTEM);
  pump();
  int fd = -1;
  EXPECT_EQ(connect_to(dir.path(), &fd), QM_IPC_OK);
}

TEST_F(IpcEndpoint, TestPeerUidRefusesBothEnds) {
  ASSERT_EQ(open(defaults()), QM_IPC_OK);
  // Client and server run in one process, so this one value makes each see the other as a
  // different user.
  qm_ipc_test_peer_uid = static_cast<int64_t>(geteuid()) + 1;
  int fd = -1;
  qm_ipc_error rc = connect_to(dir.path(), &fd);
  // The kernel completes the connection before the client looks at its peer, so one is waiting for
  // the server although the client gave up. It must be accepted while the false user number is
  // still set, or the server would see the real one.
  pump();
  qm_ipc_test_peer_uid = -1;
  EXPECT_EQ(rc, QM_IPC_PEER);
  EXPECT_EQ(fd, -1);
  expect_stats(stats(), {.rejected_peer = 1});
  EXPECT_EQ(handler.calls, 0u);
}

}  // namespace
}  // namespace ipctest
