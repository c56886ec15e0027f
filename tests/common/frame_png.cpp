/*
 * Writes and reads PNG files through libpng's simplified interface, with a zeroed png_image that
 * carries the size and format between the calls.
 */
#include "frame_png.h"

#include <png.h>
#include <string.h>

namespace qmtest {

bool write_png_rgba(const std::string& path, const uint8_t* rgba, uint32_t width,
                    uint32_t height) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // A row stride of 0 means tightly packed rows, so `rgba` must hold width * height * 4 bytes.
  return png_image_write_to_file(&image, path.c_str(), 0, rgba, 0, nullptr) != 0;
}

bool read_png_rgba(const std::string& path, std::vector<uint8_t>* rgba, uint32_t* width,
                   uint32_t* height) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Set between the two read steps: libpng converts to this format, and PNG_IMAGE_SIZE depends on
  // it.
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
