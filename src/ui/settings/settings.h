// Settings tab (tab 6): the persisted settings with "settings.txt", the tab's view record with
// its key and pointer steps, the network extension's status line parser, the update row's
// state and the renderer. Fixed records; the shell saves and applies what a step changed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ui/core/frame.h"

enum qm_locale : uint32_t {
  QM_LOCALE_EN = 0, QM_LOCALE_DE, QM_LOCALE_FR, QM_LOCALE_ES, QM_LOCALE_IT,
  QM_LOCALE_PT_PT, QM_LOCALE_NL, QM_LOCALE_PL, QM_LOCALE_SV,
};

struct qm_settings {
  uint32_t locale;           // qm_locale
  uint32_t mobile_limit_mb;  // 0 (no limit), 100, 250, 500, 1000, 2000, 5000 or 10000
  bool start_at_login;
  bool keep_in_menu_bar;
  bool start_fullscreen;
  bool check_at_launch;
};

enum qm_extension_state : int32_t {
  QM_EXTENSION_UNKNOWN = 0,
  QM_EXTENSION_NOT_IN_BUILD = 1,
  QM_EXTENSION_MISSING = 2,
  QM_EXTENSION_ACTIVATING = 3,
  QM_EXTENSION_AWAITING_APPROVAL = 4,
  QM_EXTENSION_ENABLED = 5,
  QM_EXTENSION_FAILED = 6,
  QM_EXTENSION_REBOOT_REQUIRED = 7,
};

enum qm_login_state : int32_t {
  QM_LOGIN_OFF = 0, QM_LOGIN_ON = 1, QM_LOGIN_NEEDS_APPROVAL = 2, QM_LOGIN_NOT_AVAILABLE = 3,
};

enum qm_update_ui_state : int32_t {
  QM_UPDATE_UI_IDLE = 0,
  QM_UPDATE_UI_NOT_IN_BUILD = 1,
  QM_UPDATE_UI_WAITING = 2,
  QM_UPDATE_UI_CHECKING = 3,
  QM_UPDATE_UI_CURRENT = 4,
  QM_UPDATE_UI_AVAILABLE = 5,
  QM_UPDATE_UI_NONE_PUBLISHED = 6,
  QM_UPDATE_UI_CHECK_FAILED = 7,
  QM_UPDATE_UI_DOWNLOADING = 8,
  QM_UPDATE_UI_INSTALL_FAILED = 9,
  QM_UPDATE_UI_INSTALLED = 10,
  // Available, but the package manager installed Quaymarten and only root may update it: the
  // row says how instead of offering to install.
  QM_UPDATE_UI_NEEDS_ROOT = 11,
};
inline constexpr char QM_TEXT_UPDATE_NEEDS_ROOT[] =
    "INSTALLED BY THE PACKAGE MANAGER - TO UPDATE IT, RUN:";
// The command the row names (a command, never translated).
inline constexpr char QM_UPDATE_ROOT_COMMAND[] = "sudo quaymarten update install";

enum qm_settings_key : int32_t {
  QM_SETTINGS_UP = 0, QM_SETTINGS_DOWN = 1, QM_SETTINGS_LEFT = 2, QM_SETTINGS_RIGHT = 3,
  QM_SETTINGS_ACTIVATE = 4,
};

enum qm_settings_command : int32_t {
  QM_SETTINGS_NOTHING = 0,
  QM_SETTINGS_CHANGED = 1,
  QM_SETTINGS_SETUP_EXTENSION = 2,
  QM_SETTINGS_LOGIN_TOGGLED = 3,
  QM_SETTINGS_CHECK_UPDATE = 4,
  QM_SETTINGS_OPEN_RELEASE = 5,
  QM_SETTINGS_INSTALL_UPDATE = 6,
  QM_SETTINGS_OPEN_EXTENSION_PAGE = 8,
};

inline constexpr int32_t QM_SETTINGS_ROWS = 9;

struct qm_settings_view {
  qm_settings s;
  int32_t row;        // focused row, 0 to 8
  int32_t extension;  // qm_extension_state
  int32_t login;      // qm_login_state
  int32_t update;     // qm_update_ui_state
  char update_version[32];
  char status[140];
  uint64_t install_received;
  uint64_t install_total;  // 0 until known
};

// Locale of a language code by its first two letters ("pt-BR" is 5, "de-AT" 1); 0 otherwise.
uint32_t qm_locale_for(const char* code);
uint32_t qm_settings_defaults(qm_settings* settings, const char* system_language);

// The status line while a settings.txt that is there could not be read (refused or unreadable):
// the shell keeps the file until a setting is changed.
inline constexpr char QM_TEXT_SETTINGS_UNREADABLE[] =
    "THE SAVED SETTINGS COULD NOT BE READ; THE FILE IS KEPT UNTIL YOU CHANGE A SETTING";

// Overlays the values of "settings.txt" on the settings, read from its first 64 KiB (a line
// that the limit cuts is not read). A missing file is no failure; false when it exists but is
// no regular file or cannot be read (nothing changes).
bool qm_settings_load(qm_settings* settings, const char* path);
// Writes the six lines through a private temporary file that is synced and renamed over the
// path; what lies past the part a load reads follows them unchanged, but for lines that would
// set a setting (they would undo the six). In a file that begins with six setting lines (as a
// save leaves it) all that follows them is kept so, over any number of saves. False (old file
// kept) on any failure.
bool qm_settings_save(const qm_settings* settings, const char* path);

int32_t qm_settings_key_action(qm_settings_view* view, int32_t key);
int32_t qm_settings_pointer(qm_settings_view* view, int32_t x, int32_t y);

// State of the network extension from one status line of the provider host, 0 when unknown.
int32_t qm_extension_from_json(const char* text);
// Maps an update check's status (0 current, 1 available, 2 none published, 3 invalid,
// 4 unreachable) and the release's version onto the update row.
void qm_settings_update_result(qm_settings_view* view, int32_t status, const char* version);

bool qm_settings_view_equal(const qm_settings_view* a, const qm_settings_view* b);

// Texts of the rows, for the renderer and tests: catalog keys, except row 0's language name.
const char* qm_settings_row_title(int32_t row);
const char* qm_settings_row_help(int32_t row);
// The value text as shown (translated and formatted) into buf; returns buf.
char* qm_settings_row_value(const qm_settings_view* view, int32_t row, char* buf, size_t size);

void qm_render_settings(qm_frame* frame, const qm_settings_view* view);
