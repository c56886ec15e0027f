#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "ui/core/text.h"

// Texts from outside (network, file and host names) reach the text routines as arbitrary bytes.
// Whatever they hold: nothing is read past the NUL or written past the buffer (the sanitizer
// sees both, as each buffer ends exactly there), the truncated text is a prefix of the source
// ending on a character boundary, is terminated, takes no more cells than asked, and is the
// longest such prefix.
namespace {

int32_t read_i32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return static_cast<int32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qm_frame* frame = new qm_frame();
  if (size < 12) return 0;
  const int32_t x = read_i32(data) % 4000;
  const int32_t y = read_i32(data + 4) % 4000;
  const int32_t scale = data[8] == 255 ? INT32_MAX : data[8] % 6;  // 0 draws nothing
  const size_t buf_size = 1 + data[9] % 64;
  const int32_t max_cells = static_cast<int8_t>(data[10]);
  const bool locale = data[11] & 1;
  data += 12;
  size -= 12;

  const size_t len = strnlen(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<char[]> src(new char[len + 1]);
  memcpy(src.get(), data, len);
  src[len] = '\0';
  const char* s = src.get();

  qm_ui_set_locale(locale ? 1 : 0);
  text(frame, x, y, s, scale, 0xFFFFFF);
  text_raw(frame, x - 3000, y, s, 1, 0x123456);
  (void)qm_text_drawable(s);
  const unsigned cells = qm_text_cells(s);

  // The decoder's walk over the whole source, and the cells it adds up to.
  unsigned walked_cells = 0;
  for (size_t i = 0; i < len;) {
    uint32_t cp;
    const size_t n = qm_utf8_decode(s + i, &cp);
    if (n < 1 || n > 4 || i + n > len) abort();
    walked_cells += qm_char_cells(cp);
    i += n;
  }
  if (walked_cells != cells) abort();

  std::unique_ptr<char[]> buf(new char[buf_size]);
  if (qm_text_truncate(buf.get(), buf_size, s, max_cells) != buf.get()) abort();
  const size_t out = strnlen(buf.get(), buf_size);
  if (out >= buf_size || out > len || memcmp(buf.get(), s, out) != 0) abort();
  const int64_t limit = max_cells < 0 ? 0 : max_cells;
  const unsigned out_cells = qm_text_cells(buf.get());
  if (out_cells > limit) abort();
  // Ends on a character boundary of the source, and the next character would not have fit.
  unsigned prefix_cells = 0;
  size_t i = 0;
  while (i < out) {
    uint32_t cp;
    i += qm_utf8_decode(s + i, &cp);
    prefix_cells += qm_char_cells(cp);
  }
  if (i != out || prefix_cells != out_cells) abort();
  if (out < len) {
    uint32_t cp;
    const size_t n = qm_utf8_decode(s + out, &cp);
    const unsigned c = qm_char_cells(cp);
    const bool over_cells = c > 0 && out_cells + c > limit;
    const bool over_bytes = out + n >= buf_size;
    if (!over_cells && !over_bytes) abort();
  }
  qm_ui_set_locale(0);
  return 0;
}
