// Named secrets in the user's keyring (on the original platform: generic-password items of the
// Keychain). An item is found by service and account; it carries a label and a secret. Linux:
// the Secret Service over the session bus (libsecret). Tests install the in-memory fake.
#pragma once

#include <cstddef>
#include <string>

namespace qm::platform {

enum class keyring_status : int {
  ok = 0,
  not_found = 1,
  unavailable = 2,  // no session bus, or no Secret Service on it
  denied = 3,       // the collection is locked, or the unlock prompt was dismissed or impossible
  error = 4,        // anything else
};

struct keyring_ops {
  // True when a session bus answers and a Secret Service is present on it.
  bool (*available)();
  // Copies the item's secret into out (at most cap bytes); *len receives its full length, which
  // may exceed cap (nothing is copied then).
  keyring_status (*lookup)(const char* service, const char* account, char* out, size_t cap,
                           size_t* len);
  // Replaces the secret of the existing item; not_found when there is none.
  keyring_status (*update)(const char* service, const char* account, const char* data,
                           size_t len);
  // Creates the item in the default collection.
  keyring_status (*add)(const char* service, const char* account, const char* label,
                        const char* data, size_t len);
  keyring_status (*remove)(const char* service, const char* account);
};

// The installed keyring: the fake when a test set one, else the Secret Service.
const keyring_ops& keyring();

// The in-memory fake: items live in this process only.
const keyring_ops* keyring_fake();
void keyring_fake_reset();
// Every following call answers `st` (ok: behave normally again); available() answers false
// while `st` is unavailable.
void keyring_fake_fail(keyring_status st);
// The label of the fake's item, or "" when there is none.
std::string keyring_fake_label(const char* service, const char* account);

}  // namespace qm::platform

// Installs a keyring (null: the Secret Service again), as tests install the fake.
void qm_platform_set_keyring(const qm::platform::keyring_ops* ops);
