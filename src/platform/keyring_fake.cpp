// In-memory keyring for tests: the same answers as the Secret Service, without a bus.
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/keyring.h"

namespace qm::platform {
namespace {

// Keeps secrets in a process-wide map keyed by the (service, account) pair and serves them through
// a table of keyring operations. One mutex guards both the map and the forced status. Every
// operation in the table consults that status before touching the map, so a test can make them
// fail through keyring_fake_fail and get back an empty, working store through keyring_fake_reset.
struct item {
  std::string label;
  std::string secret;
};

std::mutex mu;
std::map<std::pair<std::string, std::string>, item> items;
keyring_status forced = keyring_status::ok;

// Zeroes the bytes before clear(), which by itself only drops the length and leaves the old secret
// in the buffer.
void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

bool f_available() {
  std::lock_guard<std::mutex> l(mu);
  return forced != keyring_status::unavailable;
}

keyring_status f_lookup(const char* service, const char* account, char* out, size_t cap,
                        size_t* len) {
  std::lock_guard<std::mutex> l(mu);
  if (forced != keyring_status::ok) return forced;
  auto it = items.find({service, account});
  if (it == items.end()) return keyring_status::not_found;
  *len = it->second.secret.size();
  // The full size is reported even when nothing is copied: a 40-byte secret with cap 32 returns
  // ok, *len 40 and an untouched out.
  if (*len <= cap) memcpy(out, it->second.secret.data(), *len);
  return keyring_status::ok;
}

keyring_status f_update(const char* service, const char* account, const char* data, size_t len) {
  std::lock_guard<std::mutex> l(mu);
  if (forced != keyring_status::ok) return forced;
  auto it = items.find({service, account});
  if (it == items.end()) return keyring_status::not_found;
  wipe(it->second.secret);
  it->second.secret.assign(data, len);
  return keyring_status::ok;
}

keyring_status f_add(const char* service, const char* account, const char* label,
                     const char* data, size_t len) {
  std::lock_guard<std::mutex> l(mu);
  if (forced != keyring_status::ok) return forced;
  // operator[] creates a missing entry, so adding a pair that exists replaces its label and
  // secret.
  item& i = items[{service, account}];
  wipe(i.secret);
  i.label = label;
  i.secret.assign(data, len);
  return keyring_status::ok;
}

keyring_status f_remove(const char* service, const char* account) {
  std::lock_guard<std::mutex> l(mu);
  if (forced != keyring_status::ok) return forced;
  auto it = items.find({service, account});
  if (it == items.end()) return keyring_status::not_found;
  wipe(it->second.secret);
  items.erase(it);
  return keyring_status::ok;
}

const keyring_ops fake_ops = {f_available, f_lookup, f_update, f_add, f_remove};

}  // namespace

const keyring_ops* keyring_fake() { return &fake_ops; }

void keyring_fake_reset() {
  std::lock_guard<std::mutex> l(mu);
  for (auto& [k, v] : items) wipe(v.secret);
  items.clear();
  forced = keyring_status::ok;
}

void keyring_fake_fail(keyring_status st) {
  std::lock_guard<std::mutex> l(mu);
  forced = st;
}

// Ignores the forced status; an absent item and an empty label both give an empty string.
std::string keyring_fake_label(const char* service, const char* account) {
  std::lock_guard<std::mutex> l(mu);
  auto it = items.find({service, account});
  return it == items.end() ? std::string() : it->second.label;
}

}  // namespace qm::platform
