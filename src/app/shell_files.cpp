/*
 * Finds the logo under the program's install prefix, decodes it into a buffer the caller owns, and
 * stores finished frames as PNG pictures.
 */
#include "app/shell_files.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "platform/paths.h"
#include "platform/png.h"

std::string qm_install_prefix() {
  // Initialised once, even if threads race here; an empty result is kept as well and never looked
  // up again.
  static const std::string at_start = [] {
    char prefix[PATH_MAX];
    return qm_platform_exe_prefix(prefix, sizeof prefix) ? std::string(prefix) : std::string();
  }();
  return at_start;
}

std::string qm_logo_path() {
  std::string prefix = qm_install_prefix();
  if (prefix.empty()) return {};
  return prefix + "/share/quaymarten/quaymarten-logo.png";
}

qm_logo* qm_load_logo_from(const char* path, uint32_t* width, uint32_t* height) {
  // Cleared before the first check that can fail, so a null result comes with zeros in whichever
  // sizes were given.
  if (width) *width = 0;
  if (height) *height = 0;
  if (!path || !width || !height) return nullptr;
  std::vector<uint8_t> px;
  uint32_t w = 0, h = 0;
  if (!qm_png_read_rgba(path, QM_LOGO_MAX_SIDE, &px, &w, &h)) return nullptr;
  // The vector frees its pixels on return, so the caller gets a malloc'd copy to release with
  // free.
  auto* out = static_cast<qm_logo*>(malloc(px.size()));
  if (!out) return nullptr;
  memcpy(out, px.data(), px.size());
  *width = w;
  *height = h;
  return out;
}

qm_logo* qm_load_logo(uint32_t* width, uint32_t* height) {
  std::string p = qm_logo_path();
  return qm_load_logo_from(p.empty() ? nullptr : p.c_str(), width, height);
}

bool qm_write_png(const char* path, const qm_frame* frame, std::string* why) {
  if (!frame) return false;
  return qm_png_write_rgba(path, reinterpret_cast<const uint8_t*>(frame), 1040, 760, 1040 * 4,
                           why);
}
