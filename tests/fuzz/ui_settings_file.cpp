// settings.txt may be edited by hand: any bytes give settings within their ranges, a save
// loads back to the same settings, and what one save keeps after its lines the next keeps
// byte for byte.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ui/settings/settings.h"
#include "ui_fuzz_file.h"

namespace {

std::string read_all(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) abort();
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  return text;
}

}  // namespace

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
  // Saved over the input itself, twice: the second save leaves the file as the first did.
  if (!qm_settings_save(&s, in.c_str())) abort();
  const std::string once = read_all(in);
  if (!qm_settings_save(&s, in.c_str())) abort();
  if (read_all(in) != once) abort();
  return 0;
}
