// settings.txt may be edited by hand: any bytes give settings within their ranges, and a save
// loads back to the same settings.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ui/settings/settings.h"
#include "ui_fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string in = qmfuzz::temp_path("st-in");
  static const std::string out = qmfuzz::temp_path("st-out");
  qmfuzz::write_all(in, data, size);
  qm_settings s;
  qm_settings_defaults(&s, "en");
  if (!qm_settings_load(&s, in.c_str())) abort();
  if (s.locale > QM_LOCALE_SV) abort();
  const uint32_t limits[] = {0, 100, 250, 500, 1000, 2000, 5000, 10000};
  bool known = false;
  for (uint32_t l : limits) known = known || l == s.mobile_limit_mb;
  if (!known) abort();
  if (!qm_settings_save(&s, out.c_str())) abort();
  qm_settings back;
  qm_settings_defaults(&back, "sv");
  back.mobile_limit_mb = 100;
  back.keep_in_menu_bar = !s.keep_in_menu_bar;
  if (!qm_settings_load(&back, out.c_str())) abort();
  if (memcmp(&back, &s, sizeof s) != 0) abort();
  return 0;
}
