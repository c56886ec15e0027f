// Mixing a colour over another, as highlighted buttons and faces are filled.
#pragma once

#include <stdint.h>

// Per channel (num x colour + (den - num) x under) / den, truncated; colours 0xRRGGBB.
inline uint32_t qm_rgb_mix(uint32_t colour, uint32_t under, uint32_t num, uint32_t den) {
  uint32_t out = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    const uint32_t c = (colour >> shift) & 0xFF, b = (under >> shift) & 0xFF;
    out |= ((num * c + (den - num) * b) / den) << shift;
  }
  return out;
}
