// The endpoint: private directory check, lock file, socket file, and the client's connect.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc/ipc_internal.h"
#include "platform/path_rules.h"
#include "platform/raii.h"

namespace qm_ipc_detail {

int unix_socket() {
  // Linux has no SO_NOSIGPIPE: every send of this library passes MSG_NOSIGNAL instead.
  return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int64_t peer_uid(int fd) {
#ifdef QM_IPC_TEST_HOOKS
  if (qm_ipc_test_peer_uid != -1) return qm_ipc_test_peer_uid;
#endif
  // The peer's effective uid when it connected (or, seen from a client, when the server
  // called listen).
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
  return static_cast<int64_t>(cred.uid);
}

bool private_dir_ok(int dir_fd, uid_t owner) {
  struct stat st{};
  if (fstat(dir_fd, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == owner && qm_path_private_mode(st, 0700);
}

bool endpoint_path(char* out, size_t cap, size_t max, const char* dir, const char* name,
                   const char* suffix) {
  int n = snprintf(out, cap, "%s/%s%s", dir, name, suffix);
  return n >= 1 && static_cast<size_t>(n) <= max && static_cast<size_t>(n) < cap;
}

}  // namespace qm_ipc_detail

using namespace qm_ipc_detail;

namespace {

bool socket_of(const struct stat& st, uid_t owner) {
  return S_ISSOCK(st.st_mode) && st.st_uid == owner;
}
bool own_socket(const struct stat& st) { return socket_of(st, geteuid()); }

// The address of `name` in the held folder `dir_fd`: the kernel resolves "/proc/self/fd/N"
// to the folder itself, so the bind and the connect reach that folder and no other, and the
// address stays short whatever the folder's path.
bool address_at(int dir_fd, const char* name, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  int n = snprintf(addr->sun_path, sizeof addr->sun_path, "/proc/self/fd/%d/%s", dir_fd, name);
  return n >= 1 && static_cast<size_t>(n) < sizeof addr->sun_path;
}

// The folder at `dir` (its last component no link), for the calls that take a path.
int open_folder(const char* dir) {
  return open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The name checks every endpoint call makes: a valid name, a socket path within the limit.
bool names_ok(const char* dir, const char* name) {
  char path[QM_IPC_LOCK_PATH_MAX + 1];
  return dir && name && qm_ipc__name_ok(name) && strlen(name) <= QM_IPC_NAME_MAX &&
         endpoint_path(path, sizeof path, QM_IPC_SOCKET_PATH_MAX, dir, name, ".sock") &&
         endpoint_path(path, sizeof path, QM_IPC_LOCK_PATH_MAX, dir, name, ".lock");
}

// Undoes a half-made endpoint: the socket is removed only while it is still ours.
void release_endpoint(qm_ipc_server* s, bool bound) {
  if (s->listen_fd >= 0) close(s->listen_fd);
  s->listen_fd = -1;
  if (bound && s->dir_fd >= 0) {
    struct stat st{};
    if (fstatat(s->dir_fd, s->socket_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == s->socket_dev && st.st_ino == s->socket_ino)
      unlinkat(s->dir_fd, s->socket_name, 0);
  }
  if (s->lock_fd >= 0) close(s->lock_fd);  // releases the lock; the lock file stays
  s->lock_fd = -1;
  if (s->dir_fd >= 0) close(s->dir_fd);
  s->dir_fd = -1;
}

qm_ipc_error open_endpoint(qm_ipc_server* s, int dir_fd, const char* name) {
  s->dir_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (s->dir_fd < 0) return QM_IPC_SYSTEM;
  if (!private_dir_ok(s->dir_fd, geteuid())) return QM_IPC_DIRECTORY;
  char lock_name[QM_IPC_NAME_MAX + sizeof ".lock"];
  snprintf(lock_name, sizeof lock_name, "%s.lock", name);
  snprintf(s->socket_name, sizeof s->socket_name, "%s.sock", name);

  s->lock_fd = openat(s->dir_fd, lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (s->lock_fd < 0) return errno == ELOOP ? QM_IPC_UNTRUSTED : QM_IPC_SYSTEM;
  struct stat st{};
  if (fstat(s->lock_fd, &st) != 0) return QM_IPC_SYSTEM;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) return QM_IPC_UNTRUSTED;
  if (flock(s->lock_fd, LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? QM_IPC_RUNNING : QM_IPC_SYSTEM;

  // A socket left by a dead server.
  if (fstatat(s->dir_fd, s->socket_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!own_socket(st)) return QM_IPC_UNTRUSTED;
    if (unlinkat(s->dir_fd, s->socket_name, 0) != 0) return QM_IPC_SYSTEM;
  } else if (errno != ENOENT) {
    return QM_IPC_SYSTEM;
  }

  sockaddr_un addr;
  if (!address_at(s->dir_fd, s->socket_name, &addr)) return QM_IPC_INVALID;
  s->listen_fd = unix_socket();
  if (s->listen_fd < 0) return QM_IPC_SYSTEM;
  mode_t old = umask(077);
  int rc = bind(s->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0) return QM_IPC_SYSTEM;
  if (fstatat(s->dir_fd, s->socket_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !own_socket(st) ||
      (st.st_mode & 077) != 0) {
    // Whatever stands there now is not ours to remove.
    close(s->listen_fd);
    s->listen_fd = -1;
    return QM_IPC_UNTRUSTED;
  }
  s->socket_dev = st.st_dev;
  s->socket_ino = st.st_ino;
  if (listen(s->listen_fd, QM_IPC_LISTEN_BACKLOG) != 0) return QM_IPC_SYSTEM;
  int flags = fcntl(s->listen_fd, F_GETFL);
  if (flags < 0 || fcntl(s->listen_fd, F_SETFL, flags | O_NONBLOCK) != 0) return QM_IPC_SYSTEM;
  return QM_IPC_OK;
}

bool config_ok(const qm_ipc_config* config) {
  return config && config->handler && config->max_clients >= 1 &&
         config->max_clients <= QM_IPC_MAX_CLIENTS &&
         config->max_queue_bytes >= QM_IPC_RESYNC_ROOM && config->frame_timeout_ms != 0;
}

}  // namespace

qm_ipc_error qm_ipc_server_open_at(int dir_fd, const char* dir, const char* name,
                                   const qm_ipc_config* config, qm_ipc_server** server_out) {
  if (!config_ok(config) || dir_fd < 0 || !names_ok(dir, name) || !server_out)
    return QM_IPC_INVALID;
  *server_out = nullptr;
  qm_ipc_server* s = qm_ipc__server_alloc(config);
  if (!s) return QM_IPC_NO_MEMORY;
  qm_ipc_error rc = open_endpoint(s, dir_fd, name);
  if (rc != QM_IPC_OK) {
    release_endpoint(s, s->socket_ino != 0);
    qm_ipc__server_free(s);
    return rc;
  }
  *server_out = s;
  return QM_IPC_OK;
}

qm_ipc_error qm_ipc_server_open(const char* dir, const char* name, const qm_ipc_config* config,
                                qm_ipc_server** server_out) {
  if (!config_ok(config) || !names_ok(dir, name) || !server_out) return QM_IPC_INVALID;
  *server_out = nullptr;
  qm::unique_fd folder(open_folder(dir));
  if (!folder) return QM_IPC_DIRECTORY;
  return qm_ipc_server_open_at(folder.get(), dir, name, config, server_out);
}

void qm_ipc_server_close(qm_ipc_server* server) {
  if (!server) return;
  for (uint64_t i = 0; i < server->client_count; ++i) qm_ipc__client_free(server->clients[i]);
  server->client_count = 0;
  release_endpoint(server, server->socket_ino != 0);
  qm_ipc__server_free(server);
}

qm_ipc_error qm_ipc_client_connect(const char* dir, const char* name, int* fd_out) {
  return qm_ipc_client_connect_to(dir, name, geteuid(), fd_out);
}

qm_ipc_error qm_ipc_client_connect_to(const char* dir, const char* name, uint32_t owner,
                                      int* fd_out) {
  if (!fd_out) return QM_IPC_INVALID;
  *fd_out = -1;
  if (!names_ok(dir, name)) return QM_IPC_INVALID;
  qm::unique_fd folder(open_folder(dir));
  if (!folder) return QM_IPC_DIRECTORY;
  return qm_ipc_client_connect_at(folder.get(), dir, name, owner, fd_out);
}

qm_ipc_error qm_ipc_client_connect_at(int dir_fd, const char* dir, const char* name,
                                      uint32_t owner, int* fd_out) {
  if (!fd_out) return QM_IPC_INVALID;
  *fd_out = -1;
  if (dir_fd < 0 || !names_ok(dir, name)) return QM_IPC_INVALID;
  if (!private_dir_ok(dir_fd, owner)) return QM_IPC_DIRECTORY;
  char socket_name[QM_IPC_NAME_MAX + sizeof ".sock"];
  snprintf(socket_name, sizeof socket_name, "%s.sock", name);
  struct stat st{};
  if (fstatat(dir_fd, socket_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !socket_of(st, owner))
    return QM_IPC_UNTRUSTED;
  sockaddr_un addr;
  if (!address_at(dir_fd, socket_name, &addr)) return QM_IPC_INVALID;

  // Non-blocking before connect: on Linux a blocking connect waits for as long as the
  // server's backlog stays full, and a hung controller must not hang its clients.
  qm::unique_fd fd(unix_socket());
  if (!fd) return QM_IPC_SYSTEM;
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return QM_IPC_SYSTEM;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return errno == ECONNREFUSED ? QM_IPC_UNTRUSTED : QM_IPC_SYSTEM;
  // Whatever the folder holds by now, nothing is sent to anyone but its owner.
  if (peer_uid(fd.get()) != static_cast<int64_t>(owner)) return QM_IPC_PEER;
  *fd_out = fd.release();
  return QM_IPC_OK;
}
