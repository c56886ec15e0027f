#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/escape.h"

// Whatever an interface label holds, the escaped text carries no control byte and no raw
// bidirectional mark, and a quote never ends the string early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) return 0;
  qm_cli_string(f, text.c_str(), 80, true);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') abort();
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7f) abort();
    if (c == '\\') {
      ++i;  // the escaped character
      continue;
    }
    if (c == '"') abort();
  }
  if (out.find("\xe2\x80\xae") != std::string::npos || out.find("\xc2\x85") != std::string::npos)
    abort();
  return 0;
}
