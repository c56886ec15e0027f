// The addresses and key the update trusts, fixed at build time.
#include <cstring>

#include "update/internal.h"

namespace qm::update {
namespace {

// Takes either letter case, so 'b' and 'B' both give 11. The -1 for any other character is not
// looked at in built_in, which relies on the build's check of the key.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

qm_update_settings built_in() {
  qm_update_settings s{};
  s.feed_url = QM_UPDATE_FEED_URL;
  s.vendor_address = QM_UPDATE_VENDOR_ADDRESS;
  s.release_address = QM_UPDATE_RELEASE_ADDRESS;
  s.ca_file = nullptr;
  // The build checks that the key is 64 hexadecimal digits.
  const char* key = QM_UPDATE_PUBLIC_KEY;
  // Two digits make one byte, the high half first: "3f" gives 3 << 4 | 15 = 63.
  for (size_t i = 0; i < sizeof s.public_key; ++i)
    s.public_key[i] = static_cast<unsigned char>(nibble(key[2 * i]) << 4 | nibble(key[2 * i + 1]));
  return s;
}

}  // namespace

const qm_update_settings& settings() {
  // An override that returns settings wins, and it is asked again on each call. One that returns
  // null falls through to the built-in values.
  if (qm_update_test_override)
    if (const qm_update_settings* s = qm_update_test_override()) return *s;
  // Built on the first call that gets here and kept until the program ends, so the returned
  // reference stays valid.
  static const qm_update_settings s = built_in();
  return s;
}

const char* ca_file() { return settings().ca_file; }

}  // namespace qm::update

const char* qm_update_default_feed(void) { return qm::update::settings().feed_url; }

// A number without a case here reads as "invalid".
const char* qm_update_status_name(int status) {
  switch (status) {
    case QM_UPDATE_CURRENT:
      return "current";
    case QM_UPDATE_AVAILABLE:
      return "available";
    case QM_UPDATE_NONE_PUBLISHED:
      return "none_published";
    case QM_UPDATE_UNREACHABLE:
      return "unreachable";
    default:
      return "invalid";
  }
}

const char* qm_update_install_status_name(int status) {
  switch (status) {
    case QM_UPDATE_INSTALLER_STARTED:
      return "installer_started";
    case QM_UPDATE_INSTALL_UNREACHABLE:
      return "unreachable";
    case QM_UPDATE_INSTALL_IO_ERROR:
      return "io_error";
    case QM_UPDATE_APPLY_FAILED:
      return "apply_failed";
    case QM_UPDATE_MANUAL_INSTALL_REQUIRED:
      return "manual_install_required";
    default:
      return "invalid";
  }
}
