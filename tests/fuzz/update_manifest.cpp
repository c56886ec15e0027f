#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "update/internal.h"

// The manifest reader: every accepted entry is a relative path of plain components with
// permission bits only.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<qm::update::manifest_entry> entries;
  if (!qm::update::parse_manifest(reinterpret_cast<const char*>(data), size, &entries)) return 0;
  for (const auto& e : entries) {
    if (e.mode > 0777) __builtin_trap();
    size_t start = 0;
    for (;;) {
      const size_t slash = e.path.find('/', start);
      const std::string part =
          e.path.substr(start, slash == std::string::npos ? slash : slash - start);
      if (part.empty() || part == "." || part == "..") __builtin_trap();
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  return 0;
}
