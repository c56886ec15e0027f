// Start at login on a Linux desktop: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/quaymarten.desktop (XDG_CONFIG_HOME defaults to ~/.config), whose
// Exec line starts the running executable by its absolute path. The same entry, without the
// autostart key, is the application menu's entry that an installation carries.
#pragma once

#include <string>

// The autostart folder is used only under the rules of platform/path_rules.h: reached through
// links the kernel would follow in a sticky folder, and the caller's own. For root the config
// folder is root's own unless XDG_CONFIG_HOME and HOME lead into no other user's folders
// (platform/xdg_paths.h).
//
// 1 on (our file is there and not Hidden=true), else 0 off, or 3 not available when the entry
// could not be written (no home, or its folder is not a writable folder of the caller's).
int qm_login_item_state();
// Writes (on) or removes (off) the entry for the executable at exe_path (absolute). 0 on
// success, 3 when the entry cannot be written or removed; then `why` (when given) says why.
int qm_login_item_set(bool on, const char* exe_path, std::string* why = nullptr);
// The entry's path; empty without a home directory or config folder.
std::string qm_login_item_path();
// exe_path quoted for an Exec line (Desktop Entry rules: double quotes around it, `"`, `` ` ``,
// `$` and `\` escaped with a backslash, `%` doubled), then escaped once more as a string value.
std::string qm_login_item_exec(const char* exe_path);
// The program path of an Exec value written by qm_login_item_exec; empty when it is not one.
std::string qm_login_item_parse_exec(const std::string& value);
// The desktop entry that starts the window at exe_path (absolute, on one line): the
// application menu's entry of an installation, and with `autostart` the login item's. Its icon
// is the one installed beside the program, <prefix>/share/icons/hicolor/72x72/apps/quaymarten.png
// for <prefix>/bin/quaymarten-gui. Empty for a path that cannot be written into an entry.
std::string qm_desktop_entry(const char* exe_path, bool autostart);
