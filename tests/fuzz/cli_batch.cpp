// Batch lists of any bytes: parsed without reading outside the list, every accepted item a
// terminated destination inside the folder and a URL without blanks or controls.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cli/batch_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qm_foreground_request items[64];
  qm_foreground_request tmpl{};
  size_t count = 0;
  const int rc = qm_cli_batch_parse(reinterpret_cast<const char*>(data), size, tmpl, "/dl", items,
                                    64, &count);
  if (rc == 0) {
    if (count < 1 || count > 64) abort();
    for (size_t i = 0; i < count; ++i) {
      const size_t d = strnlen(items[i].destination, sizeof items[i].destination);
      const size_t u = strnlen(items[i].url, sizeof items[i].url);
      if (d == sizeof items[i].destination || u == sizeof items[i].url || u == 0) abort();
      if (strncmp(items[i].destination, "/dl/", 4) != 0 || strchr(items[i].destination + 4, '/'))
        abort();
      for (size_t k = 0; k < u; ++k)
        if (static_cast<unsigned char>(items[i].url[k]) <= 0x20 || items[i].url[k] == 0x7f) abort();
    }
  } else if (rc != 2) {
    abort();
  }
  return 0;
}
