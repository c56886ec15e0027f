// PNG files through libpng: straight-alpha RGBA rows in, straight-alpha RGBA rows out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Writes width x height RGBA pixels (`stride` bytes a row) as an 8-bit RGBA PNG. The file is
// written beside its final name and renamed into place, so a failed write leaves no half file.
// The path is resolved under the rules of platform/path_rules.h: through a symbolic link that
// the kernel would follow in a sticky folder (the caller's own, or one of the owner of the folder
// holding it) the file it leads to is written and the link stays; any other link is refused, and
// nothing is made through a dangling link of another user. A path that is neither a regular
// file nor absent (a device, a FIFO, a folder) is refused and left alone. A file that is
// replaced keeps its mode, and its owner and group where the process may set them (as root). On
// failure *why (when given) says what went wrong, in a few words.
bool qm_png_write_rgba(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height,
                       size_t stride, std::string* why = nullptr);

// Reads a PNG of any colour type as 8-bit straight-alpha RGBA. False (pixels cleared, sizes 0)
// when the file cannot be read or decoded, or a side is 0 or above `max_side`; the size is
// checked before any pixel memory is taken.
bool qm_png_read_rgba(const char* path, uint32_t max_side, std::vector<uint8_t>* pixels,
                      uint32_t* width, uint32_t* height);
