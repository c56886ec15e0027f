/*
 * Runs a private D-Bus daemon and a gnome-keyring-daemon out of a temporary directory, so tests
 * get a Secret Service apart from the user's own. start() brings the bus up first, because the
 * keyring daemon finds it through the address that env() hands out, and then polls the bus until
 * the service name has an owner. env() depends on the address set by start(), so call it
 * afterwards. The keyring is spawned by hand to feed its standard input, which is why the
 * destructor signals and reaps it itself.
 */
#include "common/keyring.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace qmtest {

KeyringSession::~KeyringSession() {
  if (keyring_ > 0) {
    kill(keyring_, SIGTERM);
    int st = 0;
    // Allows about two seconds (100 times 20 ms) for a normal exit. Once a poll has reaped the
    // child, the next waitpid returns -1 rather than 0, so SIGKILL goes only to a child still
    // running.
    for (int i = 0; i < 100 && waitpid(keyring_, &st, WNOHANG) == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(keyring_, &st, WNOHANG) == 0) {
      kill(keyring_, SIGKILL);
      waitpid(keyring_, &st, 0);
    }
  }
}

std::map<std::string, std::string> KeyringSession::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_},
          {"HOME", dir_ / "home"},
          {"XDG_RUNTIME_DIR", dir_ / "rt"}};
}

bool KeyringSession::start() {
  std::string dbus = which("dbus-daemon"), gk = which("gnome-keyring-daemon");
  if (dbus.empty() || gk.empty()) {
    why_ = "dbus-daemon and gnome-keyring-daemon";
    return false;
  }
  mkdir((dir_ / "home").c_str(), 0700);
  mkdir((dir_ / "rt").c_str(), 0700);
  std::string sock = dir_ / "rt/bus";
  address_ = "unix:path=" + sock;
  bus_ = Process({dbus, "--session", "--nofork", "--address=" + address_}, {},
                 dir_ / "dbus.log");
  struct stat st;
  // The socket file appearing means the bus is listening; waits up to about five seconds.
  for (int i = 0; i < 250 && stat(sock.c_str(), &st) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (stat(sock.c_str(), &st) != 0) {
    why_ = "dbus-daemon did not start";
    return false;
  }
  // The daemon reads the login password from standard input and creates the collection.
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) {
    std::string s = *e;
    // rfind(prefix, 0) is 0 only when the string begins with the prefix, so this keeps every
    // variable except the three that env() supplies below.
    if (s.rfind("HOME=", 0) && s.rfind("XDG_RUNTIME_DIR=", 0) &&
        s.rfind("DBUS_SESSION_BUS_ADDRESS=", 0))
      envs.push_back(s);
  }
  for (auto& [k, v] : env()) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into envs, which must not change again before the spawn.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {gk, "--foreground", "--unlock", "--components=secrets"};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string log = dir_ / "keyring.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  // The child must not keep the write end, or it would never see end of input on its own pipe.
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&keyring_, gk.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    // Keeps the destructor from signalling a pid that was never started.
    keyring_ = -1;
    why_ = "gnome-keyring-daemon did not start";
    return false;
  }
  ssize_t w = write(fds[1], "test", 4);
  (void)w;
  close(fds[1]);
  // Ready once the Secret Service owns its name on the bus.
  std::string send = which("dbus-send");
  for (int i = 0; i < 200; i++) {
    auto r = run({send, "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                  "string:org.freedesktop.secrets"},
                 {}, env());
    if (r.out.find("boolean true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_ = "gnome-keyring did not answer: " + read_file(log);
  return false;
}

}  // namespace qmtest
