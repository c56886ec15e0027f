// A private session bus with gnome-keyring's Secret Service on it, its "login" collection
// created and unlocked, for keyring integration tests. Both daemons are stopped by pid.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "common/support.h"

namespace qmtest {

class KeyringSession {
 public:
  KeyringSession() = default;
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // Starts dbus-daemon and gnome-keyring-daemon; false with the reason in why().
  bool start();
  const std::string& why() const { return why_; }
  // DBUS_SESSION_BUS_ADDRESS of the bus.
  const std::string& bus_address() const { return address_; }
  // Environment for programs that talk to this keyring (secret-tool).
  std::map<std::string, std::string> env() const;

 private:
  TempDir dir_;
  std::string address_, why_;
  Process bus_;
  pid_t keyring_ = -1;
};

}  // namespace qmtest
