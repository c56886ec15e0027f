// Per-user and per-install folders every part of the program agrees on.
#pragma once

#include <stddef.h>

// The per-user state folder: QUAYMARTEN_STATE_DIR when set and not empty, else
// $HOME/Library/Application Support/Quaymarten. False (out "" when out_size > 0) without a home
// or when the path does not fit.
bool qm_platform_state_dir(char* out, size_t out_size);

// The folder above "bin/" in the running executable's real path ("/" for /bin/<program>).
// False when the executable does not sit in a "bin" folder or the path does not fit.
bool qm_platform_exe_prefix(char* out, size_t out_size);
