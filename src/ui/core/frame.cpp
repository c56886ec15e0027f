/*
 * Paints clipped, opaque rectangles into the RGBA picture, passing their unclipped bounds to the
 * draw log first, and hashes byte buffers.
 */
#include "ui/core/frame.h"

#include <string.h>

#include "ui/core/draw_log.h"

void qm_frame_fill(qm_frame* frame, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t rgb) {
  if (!frame || w <= 0 || h <= 0) return;
  qm_draw_log_fill(x, y, w, h, rgb);  // for the tests' fit check; nothing otherwise
  // Clip in 64 bits: callers pass pen positions far outside the frame at large scales.
  int64_t x0 = x < 0 ? 0 : x;
  int64_t y0 = y < 0 ? 0 : y;
  // Comparing against WIDTH - w avoids overflow in x + w, which is computed only when it fits. For
  // x = 1030, w = 20, 1030 > 1020 gives 1040.
  int64_t x1 = x > QM_FRAME_WIDTH - w ? QM_FRAME_WIDTH : x + w;
  int64_t y1 = y > QM_FRAME_HEIGHT - h ? QM_FRAME_HEIGHT : y + h;
  if (x0 >= x1 || y0 >= y1) return;
  // Built as bytes, so the order in memory is R, G, B, A on any endianness.
  const uint8_t pixel[4] = {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                            static_cast<uint8_t>(rgb), 255};
  uint32_t word;
  memcpy(&word, pixel, 4);
  for (int64_t row = y0; row < y1; ++row) {
    uint8_t* p = frame->px + static_cast<size_t>(row) * QM_FRAME_STRIDE + static_cast<size_t>(x0) * 4;
    for (int64_t col = x0; col < x1; ++col, p += 4) memcpy(p, &word, 4);
  }
}

uint64_t qm_frame_hash(const void* bytes, size_t len) {
  uint64_t h = 0xCBF29CE484222325ull;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < len; ++i) {
    h ^= p[i];
    h *= 0x100000001B3ull;
  }
  return h;
}
