// Where things live on a Linux desktop: the user's Downloads folder, the home directory. (The
// install prefix of the running program is qm_platform_exe_prefix in platform/paths.h.)
#pragma once

#include <string>

// $HOME, else the password database's home; empty when neither is known. For root, a HOME that
// leads into another user's folders (sudo -E, su without "-") does not count: root's own home
// from the password database is used instead (see qm_platform_user_dirs_note).
std::string qm_home_dir();
// $<var> when it is an absolute path, else $HOME/<under_home>; for root under the same rule as
// the home. Empty when neither names a folder.
std::string qm_xdg_dir(const char* var, const char* under_home);
// Why root does not use a folder its environment names, one line each ("" when it uses them
// all), for the programs to print once at start.
std::string qm_platform_user_dirs_note();
// The same note with each line led by "<program>: ", as the programs print it on standard error.
std::string qm_platform_user_dirs_note_of(const char* program);
// XDG_DOWNLOAD_DIR from the environment or from ~/.config/user-dirs.dirs ("$HOME/..." expanded),
// else ~/Downloads; empty without a home directory.
std::string qm_download_dir();
