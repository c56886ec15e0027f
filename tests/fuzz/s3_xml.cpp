// S3's XML answers: the element scanner, an uploads listing page and a parts listing.
#include <cstdint>
#include <cstring>
#include <string>

#include "s3/s3_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* t = reinterpret_cast<const char*>(data);
  std::string text(t, size);  // NUL-terminated copy, as response bodies are
  size_t cur = 0;
  char out[128];
  while (qm::s3::xml_next(text.c_str(), size, &cur, "Key", out, sizeof out))
    if (cur > size || strlen(out) >= sizeof out) __builtin_trap();
  qm::s3::uploads_page page;
  if (qm::s3::read_uploads_page(text.c_str(), size, "a", &page) == 0)
    for (auto& [id, init] : page.uploads) {
      if (id.empty()) __builtin_trap();
      qm::s3::parse_initiated(init.c_str());
    }
  return 0;
}
