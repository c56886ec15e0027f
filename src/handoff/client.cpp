// The runtime directory and the client side of the hand-off: one request, one reply.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <string>

#include "handoff/handoff.h"
#include "ipc/ipc.h"
#include "platform/path_rules.h"
#include "platform/raii.h"
#include "platform/xdg_paths.h"

#ifndef QM_APP_GROUP
#define QM_APP_GROUP "group.org.quaymarten"
#endif

namespace {

thread_local std::string t_why;
thread_local std::string t_note;

// What a user whose runtime folder was passed over can do.
constexpr char kAdvice[] =
    "set XDG_RUNTIME_DIR or QM_RUNTIME_DIR to a private folder, or use a home folder of the "
    "user's own";

// Why `st`, standing at `path`, cannot hold the endpoints of `uid`; "" when it can: the user's
// own folder that nobody else may enter. `made_here` says that the name is one the user's own
// folder is made under, so that another user's folder there was made first.
std::string refusal(const std::string& path, const struct stat& st, uid_t uid, bool made_here) {
  if (S_ISDIR(st.st_mode) && st.st_uid == uid && qm_path_private_mode(st, 0700)) return {};
  const std::string owner = qm_path_owner_name(st.st_uid);
  if (!S_ISDIR(st.st_mode))
    return path + ": " + (S_ISLNK(st.st_mode) ? "a symbolic link" : "a file") + " of " + owner +
           "; passed over (" + kAdvice + ")";
  if (st.st_uid != uid)
    return path + ": a folder of " + owner +
           (made_here ? ", made there before this user's own" : ", not this user's own") +
           "; passed over (" + kAdvice + ")";
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return path + ": a folder of " + owner + " with mode " + mode +
         ", which others may use; passed over (make it private with chmod 700, or " + kAdvice +
         ")";
}

// The runtime folder `name` in the held folder `parent` (`path` names it for messages): made
// (mode 0700) with `create`, then opened without following, and kept only when it is the user's
// own private folder. Without `create` a missing folder is no refusal (nothing serves there).
bool held_private(int parent, const std::string& path, const char* name, uid_t uid, bool create,
                  bool made_here, qm::unique_fd* held) {
  if (create && mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
    t_why = path + ": " + strerror(errno);
    return false;
  }
  qm::unique_fd fd(openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!fd || fstat(fd.get(), &st) != 0) {
    if (!create && errno == ENOENT) return true;
    t_why = path + ": " + strerror(errno);
    return false;
  }
  t_why = refusal(path, st, uid, made_here);
  if (!t_why.empty()) return false;
  if (held) *held = std::move(fd);
  return true;
}

// Makes the folder at `path` (mode 0700) in the folder that holds it, reached under the path
// rules so that no other user's link or folder leads the endpoint's folder into someone else's,
// and holds it: the endpoint is opened through that descriptor, never by its path again. The
// folder that holds it must be root's or the user's: another user could rename the runtime
// folder away there, or has made it a way into a folder that is not the user's (".." after a
// folder that was missing, or a file, when it was judged). `made_here` says that the path is a
// name made inside a folder a variable names (XDG_RUNTIME_DIR).
bool make_private(const char* path, uid_t uid, bool made_here, qm::unique_fd* held) {
  qm_path_pinned pin;
  if (!qm_path_pin(path, qm_path_end::may_be_made, &pin, &t_why)) return false;
  if (pin.name.empty()) {
    t_why = std::string(path) + ": not a folder for the endpoint; passed over (" + kAdvice + ")";
    return false;
  }
  struct stat st{};
  if (fstat(pin.dir.get(), &st) != 0) {
    t_why = pin.path + ": " + strerror(errno);
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != uid) {
    const size_t cut = pin.path.rfind('/');
    const std::string holder = cut == 0 || cut == std::string::npos ? "/" : pin.path.substr(0, cut);
    t_why = holder + ": a folder of " + qm_path_owner_name(st.st_uid) +
            "; the runtime folder is not made in another user's folder; passed over (" +
            kAdvice + ")";
    return false;
  }
  return held_private(pin.dir.get(), path, pin.name.c_str(), uid, true, made_here, held);
}

// Formats "<a><b>" into buffer; false when it is empty or needs `size` bytes or more.
bool join(char* buffer, size_t size, const char* a, const char* b) {
  if (!buffer || size == 0) return false;
  int n = snprintf(buffer, size, "%s%s", a, b);
  return n >= 1 && static_cast<size_t>(n) < size;
}

void put_reply(char* reply, size_t size, const char* text) {
  if (!reply || size == 0) return;
  snprintf(reply, size, "%s", text);
}

// The application group container's "run" folder (see qm_handoff_group_dir), held when made.
bool group_dir(const char* home, const char* group, char* buffer, size_t size, bool create,
               qm::unique_fd* held) {
  if (!home || home[0] != '/' || !group || !group[0] || strchr(group, '/')) return false;
  char container[1024];
  int n = snprintf(container, sizeof container, "%s/Library/Group Containers/%s", home, group);
  if (n < 1 || static_cast<size_t>(n) >= sizeof container) return false;
  struct stat st{};
  if (stat(container, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  char run[QM_HANDOFF_GROUP_DIR_MAX + 1];
  if (!join(run, sizeof run, container, "/run")) return false;
  if (!join(buffer, size, run, "")) return false;
  return !create || make_private(buffer, geteuid(), false, held);
}

}  // namespace

bool qm_handoff_group_dir(const char* home, const char* group, char* buffer, size_t size,
                          bool create) {
  return group_dir(home, group, buffer, size, create, nullptr);
}

namespace {

// The longest name below the runtime folder: "/", a window's endpoint, ".sock".
constexpr size_t kLongestEndpoint = sizeof "/window-0123456789abcdef.sock" - 1;

std::string passwd_home(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char pwbuf[4096];
  if (getpwuid_r(uid, &pw, pwbuf, sizeof pwbuf, &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

// QM_HANDOFF_HOME_RUN below `home` when the home is a folder of `uid` (reached under the path
// rules) and every socket's path fits below it; with `create` made (mode 0700), held, and then
// the user's own private folder. Nobody but the user (and root) can make a folder in the user's
// own home.
bool home_runtime(uid_t uid, const std::string& home, char* buffer, size_t size, bool create,
                  qm::unique_fd* held) {
  if (home.empty() || home[0] != '/') return false;
  const std::string run = (home == "/" ? std::string() : home) + QM_HANDOFF_HOME_RUN;
  if (run.size() + kLongestEndpoint > QM_IPC_SOCKET_PATH_MAX) return false;
  std::string why;
  qm::unique_fd dir = qm_path_open_dir(home.c_str(), &why);
  struct stat st{};
  if (!dir || fstat(dir.get(), &st) != 0 || st.st_uid != uid) return false;
  if (create) {
    qm::unique_fd made = qm_path_make_dir(run.c_str(), 0700, &why, nullptr, true);
    if (!made || fstat(made.get(), &st) != 0) {
      t_why = why;
      return false;
    }
    t_why = refusal(run, st, uid, false);
    if (!t_why.empty()) return false;
    if (held) *held = std::move(made);
  }
  return join(buffer, size, run.c_str(), "");
}

// "/tmp/quaymarten-<uid>": anyone may make it first in the shared /tmp, so one that is not a
// private folder of the user's own is passed over, with its owner named.
bool tmp_runtime(uid_t uid, char* buffer, size_t size, bool create, qm::unique_fd* held) {
  char name[64];
  snprintf(name, sizeof name, "quaymarten-%u", static_cast<unsigned>(uid));
  const std::string tmp = std::string("/tmp/") + name;
  if (!join(buffer, size, tmp.c_str(), "")) return false;
  std::string why;
  qm::unique_fd at = qm_path_open_dir("/tmp", &why);
  if (!at) {
    t_why = why;
  } else if (held_private(at.get(), tmp, name, uid, create, true, held)) {
    return true;
  }
  buffer[0] = '\0';
  return false;
}

// The runtime directory of user `uid` (the real user's home for the group container, the
// effective one for the fallbacks; `home` is the effective user's) with the given variables.
bool runtime_dir(uid_t real, uid_t effective, const std::string& home, const char* qm_runtime_dir,
                 const char* xdg_runtime_dir, char* buffer, size_t size, bool create,
                 qm::unique_fd* held) {
  t_why.clear();
  if (!buffer || size == 0) return false;
  if (qm_runtime_dir && qm_runtime_dir[0] == '/') {
    if (!join(buffer, size, qm_runtime_dir, "")) return false;
    return !create || make_private(buffer, effective, false, held);
  }
  // The application group container, found from the real user's home folder.
  const std::string real_home = passwd_home(real);
  if (!real_home.empty() && group_dir(real_home.c_str(), QM_APP_GROUP, buffer, size, create, held))
    return true;
  if (xdg_runtime_dir && xdg_runtime_dir[0] == '/') {
    if (!join(buffer, size, xdg_runtime_dir, "/quaymarten")) return false;
    return !create || make_private(buffer, effective, true, held);
  }
  // No session folder: one that no other user can make first.
  return home_runtime(effective, home, buffer, size, create, held) ||
         (t_why.empty() && tmp_runtime(effective, buffer, size, create, held));
}

// A variable of root's environment names a folder root may keep its endpoint in only when no
// other user could change the way to it (sudo -E leaves the user's values): else it is passed
// over, whatever kept it from being judged (a refusal, a folder missing on the way, a file
// where a folder should be), with a note, as root passes over such a HOME or XDG_* folder.
const char* counts(const char* name) {
  const char* v = getenv(name);
  if (!v || v[0] != '/' || geteuid() != 0) return v;
  std::string why;
  // Nor is one the walk cannot follow to its folder (a file on the way, ".." after it); one whose
  // folders are still missing is kept, as nothing can be made there.
  qm_path_pinned pin;
  if (qm_path_dir_trusted(v, &why) &&
      (qm_path_pin(v, qm_path_end::may_be_made, &pin, &why) || errno == ENOENT))
    return v;
  t_note += std::string(name) + "=" + v + " is not used by root (" + why +
            "); root's own runtime folder is used instead\n";
  return nullptr;
}

}  // namespace

qm::unique_fd qm_handoff_dir_held(char* buffer, size_t size) {
  t_note.clear();
  const char* qm_runtime_dir = counts("QM_RUNTIME_DIR");
  const char* xdg_runtime_dir = counts("XDG_RUNTIME_DIR");
  qm::unique_fd held;
  if (!runtime_dir(getuid(), geteuid(), qm_home_dir(), qm_runtime_dir, xdg_runtime_dir, buffer,
                   size, true, &held))
    return {};
  return held;
}

bool qm_handoff_dir(char* buffer, size_t size, bool create) {
  if (create) return bool(qm_handoff_dir_held(buffer, size));
  t_note.clear();
  const char* qm_runtime_dir = counts("QM_RUNTIME_DIR");
  const char* xdg_runtime_dir = counts("XDG_RUNTIME_DIR");
  return runtime_dir(getuid(), geteuid(), qm_home_dir(), qm_runtime_dir, xdg_runtime_dir, buffer,
                     size, false, nullptr);
}

const char* qm_handoff_dir_note() { return t_note.c_str(); }

std::string qm_handoff_dir_note_of(const char* program) {
  std::string out;
  for (size_t start = 0, end; start < t_note.size(); start = end + 1) {
    end = t_note.find('\n', start);
    if (end == std::string::npos) end = t_note.size();
    out += std::string(program) + ": " + t_note.substr(start, end - start) + "\n";
  }
  return out;
}

const char* qm_handoff_dir_why() { return t_why.c_str(); }

namespace {

// The runtime folder at `dir` for a client, reached under the path rules as the server's was
// and held: the check of the folder and of its socket and the connect all go through it.
qm::unique_fd runtime_folder(const char* dir) {
  qm_path_pinned pin;
  std::string why;
  if (!dir || !qm_path_pin(dir, qm_path_end::existing, &pin, &why) || pin.name.empty()) return {};
  return qm::unique_fd(openat(pin.dir.get(), pin.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// One request to the endpoint `name` of user `owner` and its one reply (see
// qm_handoff_request).
bool exchange(const char* dir, const char* name, uid_t owner, const char* verb, const char* text,
              uint64_t request_id, uint32_t timeout_ms, char* reply, size_t reply_size) {
  static uint8_t payload[QM_HANDOFF_MAX_VERB + 1 + QM_HANDOFF_MAX_TEXT];
  static uint8_t answer[QM_HANDOFF_LIST_BYTES];
  put_reply(reply, reply_size, "err app_not_running");
  if (!reply || reply_size == 0 || !dir) return false;
  int raw = -1;
  qm::unique_fd folder = runtime_folder(dir);
  if (!folder || qm_ipc_client_connect_at(folder.get(), dir, name, owner, &raw) != QM_IPC_OK)
    return false;
  qm::unique_fd fd(raw);

  size_t verb_length = verb ? strnlen(verb, QM_HANDOFF_MAX_VERB + 1) : QM_HANDOFF_MAX_VERB + 1;
  size_t text_length = text ? strnlen(text, QM_HANDOFF_MAX_TEXT + 1) : QM_HANDOFF_MAX_TEXT + 1;
  if (verb_length > QM_HANDOFF_MAX_VERB || text_length > QM_HANDOFF_MAX_TEXT) {
    put_reply(reply, reply_size, "err bad_request");
    return true;
  }
  memcpy(payload, verb, verb_length);
  payload[verb_length] = '\n';
  memcpy(payload + verb_length + 1, text, text_length);
  uint64_t id = request_id ? request_id : 1;
  int timeout =
      timeout_ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeout_ms);

  qm_ipc_header h{};
  bool ok = qm_ipc_send(fd.get(), QM_IPC_REQUEST, id, timeout_ms, payload,
                        verb_length + 1 + text_length, timeout) == QM_IPC_OK &&
            qm_ipc_recv(fd.get(), timeout, &h, answer, sizeof answer) == QM_IPC_OK &&
            h.type == QM_IPC_REPLY && h.request_id == id && h.status == QM_IPC_STATUS_OK &&
            h.length < QM_IPC_MAX_PAYLOAD && h.length < reply_size &&
            !memchr(answer, 0, h.length);
  if (ok) {
    memcpy(reply, answer, h.length);
    reply[h.length] = 0;
  } else {
    put_reply(reply, reply_size, "err controller_error");
  }
  return true;
}

}  // namespace

bool qm_handoff_request(const char* dir, const char* verb, const char* text, uint64_t request_id,
                        uint32_t timeout_ms, char* reply, size_t reply_size) {
  return exchange(dir, QM_HANDOFF_ENDPOINT, geteuid(), verb, text, request_id, timeout_ms, reply,
                  reply_size);
}

bool qm_handoff_torrent_add(const char* dir, const char* text, uint64_t request_id,
                            uint32_t timeout_ms, char* reply, size_t reply_size) {
  return qm_handoff_request(dir, QM_HANDOFF_TORRENT_ADD, text, request_id, timeout_ms, reply,
                            reply_size);
}

bool qm_handoff_endpoint_open(const char* dir, const char* name) {
  int raw = -1;
  qm::unique_fd folder = runtime_folder(dir);
  if (!folder || qm_ipc_client_connect_at(folder.get(), dir, name, geteuid(), &raw) != QM_IPC_OK)
    return false;
  close(raw);
  return true;
}

bool qm_handoff_window_endpoint(const char* prefix, char* name, size_t size) {
  if (!prefix || !name || size == 0) return false;
  uint8_t key[20];
  url_key_bytes(reinterpret_cast<const uint8_t*>(prefix), strlen(prefix), key);
  int n = snprintf(name, size, "window-");
  for (int i = 0; i < 8 && n > 0 && static_cast<size_t>(n) < size; ++i)
    n += snprintf(name + n, size - static_cast<size_t>(n), "%02x", key[i]);
  return n == 23 && static_cast<size_t>(n) < size;
}

bool qm_handoff_window_request(const char* dir, const char* prefix, const char* verb,
                               uint32_t timeout_ms, char* reply, size_t reply_size) {
  char name[32];
  if (!qm_handoff_window_endpoint(prefix, name, sizeof name)) {
    put_reply(reply, reply_size, "err app_not_running");
    return false;
  }
  return exchange(dir, name, geteuid(), verb, "-", 1, timeout_ms, reply, reply_size);
}
