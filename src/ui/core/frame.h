// The picture every renderer of the desktop interface draws into: 1040 x 760 pixels, rows top
// to bottom, 4 bytes a pixel in the order R, G, B, A. The caller owns and allocates it (it is
// too large for a stack); drawing here never allocates and clips every pixel to the frame.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr int32_t QM_FRAME_WIDTH = 1040;
inline constexpr int32_t QM_FRAME_HEIGHT = 760;
inline constexpr size_t QM_FRAME_STRIDE = 4 * 1040;                // bytes a row
inline constexpr size_t QM_FRAME_BYTES = QM_FRAME_STRIDE * 760;   // 3,161,600

struct qm_frame {
  // Pixel (x, y) starts at byte (y x 1040 + x) x 4.
  uint8_t px[QM_FRAME_BYTES];
};
static_assert(sizeof(qm_frame) == 3161600);

// Fills the rectangle (x, y, w, h) with the opaque colour 0xRRGGBB, clipped to the frame.
// Coordinates may lie partly or wholly outside it; w or h of 0 or less draws nothing.
void qm_frame_fill(qm_frame* frame, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t rgb);

// 64-bit FNV-1a of `len` bytes (an empty buffer hashes to the offset basis). Applied to a whole
// frame it tells whether the picture changed and pins renderings in tests.
uint64_t qm_frame_hash(const void* bytes, size_t len);
