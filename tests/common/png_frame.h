// PNG pictures of a qm_frame for tests a person looks at: renderers are checked by frame
// hashes, and the PNG beside each hash shows what that hash means.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ui/core/frame.h"

namespace qmtest {

// Writes the frame as an 8-bit R, G, B, A PNG. False (with nothing promised about the file)
// when it cannot be written.
bool write_png(const std::string& path, const qm_frame& frame);

// Reads any PNG as 8-bit R, G, B, A rows, top to bottom. False when it is no readable PNG.
bool read_png(const std::string& path, uint32_t* width, uint32_t* height,
              std::vector<uint8_t>* rgba);

}  // namespace qmtest
