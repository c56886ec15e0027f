// Per-user and per-install folders every part of the program agrees on.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>

// The per-user folders. QUAYMARTEN_STATE_DIR, when it is an absolute path, is both. Else the files
// the user's choices live in (settings, blocklist, upload form, mobile-data-off list) are in the
// config folder, $XDG_CONFIG_HOME/quaymarten, and the records the programs keep for themselves
// (upload journals, the update working area, the window's staging note) in the state folder,
// $XDG_STATE_HOME/quaymarten. An XDG variable counts only when it is an absolute path; without
// one the folders are ~/.config/quaymarten and ~/.local/state/quaymarten. Neither is created
// here. Root passes over a variable or home that leads into another user's folders and uses its
// own (qm_platform_user_dirs_note in platform/xdg_paths.h says why). False (out "" when
// out_size > 0) without a home or when the path does not fit.
bool qm_platform_config_dir(char* out, size_t out_size);
bool qm_platform_state_dir(char* out, size_t out_size);
// QUAYMARTEN_STATE_DIR when it counts (an absolute path; for root also a trusted one, see
// platform/path_rules.h), else null.
const char* qm_platform_state_override();
// Why root passed over QUAYMARTEN_STATE_DIR, "" when it did not.
std::string qm_platform_state_override_note();

// Makes the folder `path` and every missing one above it with `mode` (less the umask), under the
// link rule (qm_path_make_dirs in platform/path_rules.h); for root, only as a trusted folder
// (qm_path_make_trusted_dir). True when a folder stands at `path` afterwards, one that was there
// already included. Else `why`, when given, names the folder
// that could not be made or used and the reason.
bool qm_platform_make_dirs(const std::string& path, mode_t mode, std::string* why = nullptr);

// The state folder of qm_platform_state_dir, made (mode 0700) when missing, for a command about
// to write there. False when there is none, or it cannot be made or written to; `why` then says
// which folder and why, for the user.
bool qm_platform_state_dir_made(char* out, size_t out_size, std::string* why);

// The folder above "bin/" in the running executable's real path ("/" for /bin/<program>).
// False when the executable does not sit in a "bin" folder or the path does not fit.
bool qm_platform_exe_prefix(char* out, size_t out_size);
