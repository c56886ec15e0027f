// Response headers and body pieces from an origin, fed to the range transport's parser and
// sinks. The first byte picks the request's shape; the rest is split into lines at '\n', and a
// line starting with '#' is handed to the body sink instead.
#include <cstdint>
#include <cstring>
#include <string>

#include "download/range_request.h"
#include "download/run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t shape = data[0];
  qm_download_options o{};
  o.paths[0] = {"*", 1, 1 << 16};
  o.path_count = 1;
  o.body_budget_bytes = 1 << 16;
  o.integrity = shape % 3;
  o.max_redirects = (shape >> 2) & 1;
  qm_download_result res{};
  qm_range_request r{};
  qm::dl::reset_keep_connection(&r);
  r.options = &o;
  r.result = &res;
  uint8_t buf[512];
  r.buffer = buf;
  r.limit = (shape >> 3) & 1 ? 1 : sizeof buf;
  // Streaming requests need a file; the memory sink covers the same judging without one.
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line[0] == '#') {
      if (qm::dl::body(line.data() + 1, 1, line.size() - 1, &r) != line.size() - 1) break;
    } else if (!line.empty()) {
      if (qm::dl::headers(line.data(), 1, line.size(), &r) != line.size()) break;
    }
    if (nl == std::string::npos) break;
    pos = end;
  }
  (void)qm::dl::acceptable(&r);
  (void)qm::dl::length_framed(&r);
  if (r.written > r.limit || strlen(r.etag) > 255) __builtin_trap();
  return 0;
}
