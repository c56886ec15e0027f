// Where things live on a Linux desktop: the user's Downloads folder, the home directory. (The
// install prefix of the running program is qm_platform_exe_prefix in platform/paths.h.)
#pragma once

#include <string>

// $HOME, else the password database's home; empty when neither is known.
std::string qm_home_dir();
// XDG_DOWNLOAD_DIR from the environment or from ~/.config/user-dirs.dirs ("$HOME/..." expanded),
// else ~/Downloads; empty without a home directory.
std::string qm_download_dir();
