// PNG files for pictures drawn by the interface: writing a frame (or any R, G, B, A buffer) so
// a person can look at it, and reading a PNG (such as the logo) back as straight R, G, B, A.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace qmtest {

// Writes width x height pixels of 4 bytes (R, G, B, A, rows top to bottom). False on error.
bool write_png_rgba(const std::string& path, const uint8_t* rgba, uint32_t width,
                    uint32_t height);

// Reads any PNG as 8-bit R, G, B, A with straight alpha. False on error.
bool read_png_rgba(const std::string& path, std::vector<uint8_t>* rgba, uint32_t* width,
                   uint32_t* height);

}  // namespace qmtest
