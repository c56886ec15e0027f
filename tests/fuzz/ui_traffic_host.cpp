// Host names come from reverse lookups of remote addresses: whatever the answer, the row keeps
// either nothing or a canonical host name that makes a valid rule.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ui/traffic/traffic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  qm_traffic_row row;
  memset(&row, 'x', sizeof row);
  const bool ok = qm_traffic_set_host(&row, name.c_str());
  const size_t n = strnlen(row.host, sizeof row.host);
  if (n >= sizeof row.host) abort();
  if (!ok) {
    if (n != 0) abort();
    return 0;
  }
  const std::string rule = "host:" + std::string(row.host);
  char canonical[QM_BLOCK_TEXT];
  if (!qm_block_rule(rule.c_str(), canonical, sizeof canonical) || rule != canonical) abort();
  return 0;
}
