/*
 * Writes a frame to a PNG file and reads a PNG back into a byte vector, with 8-bit RGBA on both
 * sides.
 */
#include "common/png_frame.h"

#include <png.h>
#include <string.h>

namespace qmtest {

// libpng's simplified interface reports errors through the image record, so no longjmp
// crosses C++ frames here.
bool write_png(const std::string& path, const qm_frame& frame) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = QM_FRAME_WIDTH;
  image.height = QM_FRAME_HEIGHT;
  image.format = PNG_FORMAT_RGBA;
  const int ok = png_image_write_to_file(&image, path.c_str(), 0, frame.px,
                                         static_cast<png_int_32>(QM_FRAME_STRIDE), nullptr);
  png_image_free(&image);
  return ok != 0;
}

bool read_png(const std::string& path, uint32_t* width, uint32_t* height,
              std::vector<uint8_t>* rgba) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Set between the two read steps: PNG_IMAGE_SIZE computes the buffer from this format, and the
  // finish step converts the file's own pixels to it, so every input takes 4 bytes per pixel.
  image.format = PNG_FORMAT_RGBA;
  rgba->assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, rgba->data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  *width = image.width;
  *height = image.height;
  return true;
}

}  // namespace qmtest
