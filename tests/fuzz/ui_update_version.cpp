// The version text of an update check comes from the release feed: only "N.N.N" with 1 to 6
// digits a part is ever shown, anything else is a failed check.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ui/settings/settings.h"

namespace {

bool plain_version(const std::string& v) {
  int parts = 0, digits = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    const char c = i < v.size() ? v[i] : '.';
    if (c >= '0' && c <= '9') {
      if (++digits > 6) return false;
    } else if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t status = static_cast<int8_t>(data[0]) % 6;
  // The function reads a C string: the version ends at the first NUL.
  const std::string version =
      std::string(reinterpret_cast<const char*>(data + 1), size - 1).c_str();
  qm_settings_view v{};
  memset(v.update_version, 'x', sizeof v.update_version);
  qm_settings_update_result(&v, status, data[0] & 0x80 ? nullptr : version.c_str());
  if (strnlen(v.update_version, sizeof v.update_version) >= sizeof v.update_version) abort();
  const bool shown = v.update == QM_UPDATE_UI_CURRENT || v.update == QM_UPDATE_UI_AVAILABLE;
  if (shown != (v.update_version[0] != '\0')) abort();
  if (shown && (version != v.update_version || !plain_version(version))) abort();
  if (!shown && v.update != QM_UPDATE_UI_NONE_PUBLISHED && v.update != QM_UPDATE_UI_CHECK_FAILED)
    abort();
  return 0;
}
