// Registering the native-messaging host with the user's browsers: a manifest
// "com.quaymarten.native_host.json" in each installed browser's native-messaging folder that
// points at <prefix>/bin/quaymarten-native-host and names the add-on that may start it.
//
// Browser folders on Linux: the Chromium family under $XDG_CONFIG_HOME (else $HOME/.config),
// each with "NativeMessagingHosts/"; Firefox under $HOME/.mozilla with "native-messaging-hosts/".
// The home folder is $HOME, or the password database's entry without it; for root, HOME and
// XDG_CONFIG_HOME count only when they lead into no other user's folders (platform/xdg_paths.h).
// A browser's folder and its native-messaging folder are reached under the rules of
// platform/path_rules.h and must belong to the user. Nothing is written unless the running
// program sits in <prefix>/bin beside <prefix>/share/quaymarten/, and no browser folder is ever
// created.
#pragma once

#include <stddef.h>

inline constexpr char QM_NH_HOST_NAME[] = "com.quaymarten.native_host";
inline constexpr char QM_NH_HOST_PROGRAM[] = "quaymarten-native-host";
inline constexpr size_t QM_NH_BROWSER_COUNT = 6;
inline constexpr size_t QM_NH_STORE_ID_LENGTH = 32;

struct qm_nh_browser {
  const char* display_name;
  const char* folder;        // below the config folder, or below home for Firefox
  bool under_home;           // the folder is below home rather than the config folder
  const char* hosts_folder;  // the browser's native-messaging folder inside it
  bool firefox_form;         // "allowed_extensions" with the Firefox add-on id
  bool edge_rule;            // the Edge identifier comes first
};
// Google Chrome, Chromium, Brave, Vivaldi, Microsoft Edge, Firefox, in this order.
extern const qm_nh_browser qm_nh_browsers[QM_NH_BROWSER_COUNT];

// The add-on identifiers; null or empty means missing.
struct qm_nh_ids {
  const char* chrome;   // Chrome Web Store identifier
  const char* edge;     // Edge Add-ons identifier
  const char* firefox;  // Firefox add-on identifier
};

// Where registration looks, for the running program or for a test.
struct qm_nh_layout {
  const char* prefix;       // install prefix holding bin/quaymarten-native-host
  const char* home;         // the user's home folder
  const char* config_home;  // null or empty: <home>/.config
  qm_nh_ids ids;
};

// Writes a manifest for every browser whose folder exists; the number written. Returns 0
// without writing anything outside an installed layout.
int qm_native_host_register_all();
// The same for a given layout (no install-layout check beyond the host program's presence).
int qm_nh_register_all_in(const qm_nh_layout* layout);

// The install prefix of the running program: <prefix> when /proc/self/exe is
// <prefix>/bin/<program> and <prefix>/share/quaymarten is a folder.
bool qm_nh_install_prefix(char* buffer, size_t size);
// The browser's folder for this user.
bool qm_nh_browser_root(size_t browser, char* buffer, size_t size);
// Writes the manifest of `browser` into <folder>/<hosts folder>/ (made when missing) for the
// host in `prefix`, with the identifiers built into this program or the given ones.
bool qm_nh_write_into(const char* folder, size_t browser, const char* prefix);
bool qm_nh_write_into_with(const char* folder, size_t browser, const char* prefix,
                           const qm_nh_ids* ids);
// Chooses the allowed Chromium-family identifiers: without the Edge rule the Chrome identifier
// alone when valid; with it the Edge identifier when valid, then the Chrome identifier when
// valid and different. Returns how many were stored in `out` (0 to 2).
int qm_nh_allowed_ids(bool edge_rule, const char* chrome, const char* edge, const char* out[2]);
// Exactly 32 characters, each 'a' to 'p'.
bool qm_nh_store_id_valid(const char* text);

// Folders granted one by one do not exist here: connecting grants nothing and refreshing
// writes nothing. Disconnecting removes the browser's manifest (true also when none was there).
bool qm_native_host_connect(size_t browser);
int qm_native_host_refresh_bookmarks();
bool qm_native_host_disconnect(size_t browser);
