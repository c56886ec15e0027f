// S3's XML answers: the element scanner, an uploads listing page, and the parts listing that a
// resumed upload's reconciliation walks page by page (cursor, part numbers, ETags, sizes, next
// marker). The input is the pages of one walk, separated by form feeds; the journal's side is
// fixed: 16 parts, the odd-numbered ones done, part n with ETag "etag-n" and n MiB.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "s3/s3_internal.h"

namespace {

constexpr uint64_t kParts = 16;
constexpr int kMaxPages = 20;  // as many as the reconciliation reads

void walk_parts(const std::string& input) {
  static qm::s3::part parts[kParts];
  for (uint64_t i = 0; i < kParts; ++i) {
    parts[i] = qm::s3::part{};
    parts[i].size = (i + 1) << 20;
    snprintf(parts[i].etag, sizeof parts[i].etag, "\"etag-%llu\"", (unsigned long long)(i + 1));
    parts[i].done = (i & 1) == 0;
  }
  uint8_t seen[kParts] = {};
  unsigned long long marker = 0;
  size_t at = 0;
  for (int n = 0; n < kMaxPages && at <= input.size(); ++n) {
    size_t end = input.find('\f', at);
    if (end == std::string::npos) end = input.size();
    const std::string page = input.substr(at, end - at);  // NUL-terminated, as bodies are
    at = end + 1;
    uint8_t before[kParts];
    memcpy(before, seen, sizeof seen);
    unsigned long long next = 0;
    const qm_s3_status st =
        qm::s3::read_parts_page(page.c_str(), page.size(), parts, kParts, marker, seen, &next);
    if (st != QM_S3_OK && st != QM_S3_PROTOCOL) __builtin_trap();
    if (st != QM_S3_OK) return;
    if (next != 0 && next <= marker) __builtin_trap();  // a walk that could go round for ever
    for (uint64_t i = 0; i < kParts; ++i) {
      if (!seen[i] || before[i]) continue;
      // Only a done part is confirmed, and only by a page that names its ETag (the closing
      // quote as it is, or as an entity).
      const std::string tag = "etag-" + std::to_string(i + 1);
      bool named = false;
      for (const char* quote : {"\"", "&quot;", "&#34;"})
        named = named || page.find(tag + quote) != std::string::npos;
      if (!parts[i].done || !named) __builtin_trap();
    }
    if (next == 0) return;
    marker = next;
  }
}

}  // namespace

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
  walk_parts(text);
  return 0;
}
