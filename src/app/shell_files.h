// Files of the desktop application: its logo (a resource of the install) and frames written as
// PNG pictures.
#pragma once

#include <stdint.h>

#include <string>

#include "ui/core/frame.h"
#include "ui/core/widgets.h"

// The install prefix of the running program (qm_platform_exe_prefix: the folder above its bin/
// folder) as it was at the first call, which the program makes as it starts: an update moves
// the running program's file away from its installation, which stays this program's all the
// same. Empty when it does not run from a bin/ folder.
std::string qm_install_prefix();
// <prefix>/share/quaymarten/quaymarten-logo.png; empty without an install prefix.
std::string qm_logo_path();
// The logo as straight-alpha RGBA rows (malloc'd; the caller frees), or null with both sizes 0
// when the file is missing or unreadable or a side is 0 or above 4096.
qm_logo* qm_load_logo(uint32_t* width, uint32_t* height);
qm_logo* qm_load_logo_from(const char* path, uint32_t* width, uint32_t* height);
// Writes the 1040 x 760 frame as a PNG file; true on success. A replaced file keeps its mode
// (and owner, as root); on failure *why (when given) says why.
bool qm_write_png(const char* path, const qm_frame* frame, std::string* why = nullptr);
