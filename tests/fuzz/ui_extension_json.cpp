// The provider host's status lines are outside input: any line maps to one of the known states
// without reading past its end.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "ui/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const int32_t s = qm_extension_from_json(line.c_str());
  if (s != 0 && s != 2 && s != 4 && s != 5 && s != 6 && s != 7) abort();
  if (s != 0 && line.find("\"extension\"") == std::string::npos) abort();
  return 0;
}
