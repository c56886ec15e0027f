// Endpoints as a user types them, and response header lines as a server sends them.
#include <cstdint>
#include <cstring>
#include <string>

#include "s3/s3_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  char scheme[8], host[300];
  if (qm::s3::parse_endpoint(s.c_str(), scheme, host)) {
    if (strlen(host) < 1 || strlen(host) > 299) __builtin_trap();
    if (strcmp(scheme, "https") && strcmp(scheme, "http")) __builtin_trap();
  }
  qm::s3::response r;
  r.reset();
  qm::s3::parse_header_line(s.data(), s.size(), &r);
  if (strlen(r.etag) > 127) __builtin_trap();
  return 0;
}
