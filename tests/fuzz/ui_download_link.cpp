#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ui/download/download.h"

// Links from outside (pasted, handed over by the browser) reach the source-kind test and the
// file-name builder as arbitrary bytes. The kind is one of the four; the file name fits its
// buffer, is terminated, never empty (given room for one byte), never starts with '.', and
// holds no '/', ':', '\\' or control byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t buf_size = 1 + data[0] % 80;
  std::vector<char> link(data + 1, data + size);
  link.push_back(0);
  const int32_t kind = qm_gui_download_source(link.data());
  if (kind < QM_SOURCE_EMPTY || kind > QM_SOURCE_UNSUPPORTED) abort();
  if ((link[0] == 0) != (kind == QM_SOURCE_EMPTY)) abort();
  std::vector<char> buf(buf_size, 'Z');  // the sanitizer sees a write past it
  qm_gui_download_file_name(link.data(), buf.data(), buf.size());
  const void* nul = memchr(buf.data(), 0, buf.size());
  if (!nul) abort();
  const size_t n = static_cast<size_t>(static_cast<const char*>(nul) - buf.data());
  if (buf_size > 1 && n == 0) abort();
  if (n > 0 && buf[0] == '.') abort();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(buf[i]);
    if (c == '/' || c == ':' || c == '\\' || c < 0x20 || c == 0x7F) abort();
  }
  return 0;
}
