// Where things live on a Linux desktop: the install prefix of the running program, the user's
// Downloads folder, the home directory.
#pragma once

#include <string>

// The directory holding the running executable (from /proc/self/exe); empty when unknown.
std::string qm_exe_dir();
// The install prefix: the parent of the executable's directory (<prefix>/bin/program).
std::string qm_install_prefix();
// $HOME, else the password database's home; empty when neither is known.
std::string qm_home_dir();
// XDG_DOWNLOAD_DIR from the environment or from ~/.config/user-dirs.dirs ("$HOME/..." expanded),
// else ~/Downloads; empty without a home directory.
std::string qm_download_dir();
