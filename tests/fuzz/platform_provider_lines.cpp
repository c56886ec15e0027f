// The provider host's output is outside input: split in arbitrary chunks it gives the same
// lines as split whole, no line holds a "\n" or exceeds the limit, and the rest stays bounded.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/provider_host.h"
#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, the rest is the output.
  const size_t chunk = static_cast<size_t>(data[0] % 17) + 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  std::vector<std::string> whole, parts;
  std::string b1, b2;
  qm_provider_split_lines(&b1, text, n, [&](const std::string& l) { whole.push_back(l); });
  for (size_t i = 0; i < n; i += chunk)
    qm_provider_split_lines(&b2, text + i, n - i < chunk ? n - i : chunk,
                            [&](const std::string& l) { parts.push_back(l); });
  if (whole != parts || b1 != b2) abort();
  for (const auto& l : whole)
    if (l.find('\n') != std::string::npos || l.size() > 64 * 1024) abort();
  if (b1.size() > 64 * 1024) abort();
  // The status reading never fails on the same bytes.
  qm_provider_status_from_output(std::string(text, n), [](const char* line) {
    return static_cast<int32_t>(line[0] == '{');
  });
  qm_utf8_valid(text, n);
  return 0;
}
