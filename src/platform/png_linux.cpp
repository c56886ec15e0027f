#include "platform/png.h"

#include <png.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace {

struct FileCloser {
  FILE* f = nullptr;
  ~FileCloser() {
    if (f) fclose(f);
  }
};

// libpng reports errors by longjmp. The jump lands in these frames of their own, which change
// no local between setjmp and the jump and hold nothing with a destructor: all they report is
// false.
bool encode(png_structp png, png_infop info, FILE* f, const uint8_t* pixels, uint32_t width,
            uint32_t height, size_t stride) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(pixels + size_t{y} * stride));
  png_write_end(png, info);
  return true;
}

// Rows point into *pixels; *width and *height are set only on success.
bool decode(png_structp png, png_infop info, FILE* f, uint32_t max_side,
            std::vector<uint8_t>* pixels, std::vector<png_bytep>* rows, uint32_t* width,
            uint32_t* height) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, f);
  png_set_user_limits(png, max_side, max_side);
  png_read_info(png, info);
  const uint32_t w = png_get_image_width(png, info);
  const uint32_t h = png_get_image_height(png, info);
  if (w < 1 || h < 1 || w > max_side || h > max_side) return false;
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t{w} * 4) return false;
  pixels->assign(size_t{w} * h * 4, 0);
  rows->resize(h);
  for (uint32_t y = 0; y < h; ++y) (*rows)[y] = pixels->data() + size_t{y} * w * 4;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  *width = w;
  *height = h;
  return true;
}

}  // namespace

bool qm_png_write_rgba(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height,
                       size_t stride) {
  if (!path || !*path || !pixels || width == 0 || height == 0 || stride < size_t{width} * 4)
    return false;
  std::string tmp = std::string(path) + ".tmp";
  FileCloser file;
  file.f = fopen(tmp.c_str(), "wbe");
  if (!file.f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info && encode(png, info, file.f, pixels, width, height, stride);
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  if (ok) ok = fflush(file.f) == 0 && fsync(fileno(file.f)) == 0;
  if (fclose(file.f) != 0) ok = false;
  file.f = nullptr;
  if (ok) ok = rename(tmp.c_str(), path) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

bool qm_png_read_rgba(const char* path, uint32_t max_side, std::vector<uint8_t>* pixels,
                      uint32_t* width, uint32_t* height) {
  if (width) *width = 0;
  if (height) *height = 0;
  if (!path || !pixels || !width || !height) return false;
  pixels->clear();
  FileCloser file;
  file.f = fopen(path, "rbe");
  if (!file.f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  uint32_t w = 0, h = 0;
  std::vector<png_bytep> rows;
  const bool ok = png && info && decode(png, info, file.f, max_side, pixels, &rows, &w, &h);
  png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
  if (!ok) {
    pixels->clear();
    return false;
  }
  *width = w;
  *height = h;
  return true;
}
