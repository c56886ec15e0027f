#include <cstddef>
#include <cstdint>
#include <cstring>

#include "update/update.h"

// The feed reader over any bytes: a filled record only for 0 and 1, always terminated, and a
// version that parses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm_update_release r;
  const int st = qm_update_parse(reinterpret_cast<const char*>(data), size, "1.0.6", &r);
  if (st < 0 || st > 3) __builtin_trap();
  if (st == QM_UPDATE_CURRENT || st == QM_UPDATE_AVAILABLE) {
    if (qm_version_compare(r.version, "1.0.6") == -2) __builtin_trap();
    if (strnlen(r.url, sizeof r.url) == sizeof r.url || strlen(r.sha256) != 64) __builtin_trap();
    if ((st == QM_UPDATE_AVAILABLE) != (qm_version_compare(r.version, "1.0.6") > 0))
      __builtin_trap();
  } else {
    static const qm_update_release zero{};
    if (memcmp(&r, &zero, sizeof r) != 0) __builtin_trap();
  }
  return 0;
}
