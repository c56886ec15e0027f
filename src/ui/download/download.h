// Download tab: the view model (link field, destination, the links a download may use with
// their mobile-data consent, focus and editing, the newest progress) and its screen. The view
// is one fixed record without heap memory, owned and fed by the window shell on its thread;
// operations refuse quietly (false or 0) and leave the record unchanged.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "download/foreground.h"
#include "link/accounting.h"
#include "link/observation.h"
#include "ui/core/frame.h"
#include "ui/core/ui_state.h"
#include "ui/core/widgets.h"
#include "ui/download/torrent_status.h"

inline constexpr size_t QM_GUI_DOWNLOAD_ROWS = 32;
inline constexpr size_t QM_GUI_DOWNLOAD_VISIBLE = 8;  // list rows shown at once
inline constexpr size_t QM_GUI_URL_CAP = 8193;
inline constexpr size_t QM_GUI_DEST_CAP = 4097;
inline constexpr size_t QM_GUI_MOBILE_OFF = 8;

// Focus areas of the download tab.
enum qm_download_focus : int32_t {
  QM_DL_FOCUS_LINK = 0,
  QM_DL_FOCUS_DESTINATION = 1,
  QM_DL_FOCUS_BROWSE = 2,
  QM_DL_FOCUS_START = 3,
  QM_DL_FOCUS_LIST = 4,
};

// What the shell has to do after a key or click.
enum qm_download_command : int32_t {
  QM_DL_NONE = 0,
  QM_DL_START = 1,
  QM_DL_STOP = 2,
  QM_DL_BROWSE = 3,
};

enum qm_source_kind : int32_t {
  QM_SOURCE_EMPTY = 0,
  QM_SOURCE_WEB = 1,
  QM_SOURCE_TORRENT = 2,
  QM_SOURCE_UNSUPPORTED = 3,
};

// List actions of qm_gui_download_path_action.
enum qm_download_path_action : int32_t {
  QM_DL_PATH_UP = 0,
  QM_DL_PATH_DOWN = 1,
  QM_DL_PATH_TOGGLE_USE = 2,
  QM_DL_PATH_TOGGLE_MOBILE = 3,
};

struct qm_gui_download_path {
  qm_observation_path path;  // a copy
  bool selected;             // the "use" box
  bool cellular_allowed;     // consent to use the phone's mobile data
  bool mobile;               // the link may be a metered phone or stick link
};

struct qm_gui_download {
  bool running;
  bool editing;
  bool consent_focus;  // in the list, the mobile-data box of the active row has the focus
  bool have_snapshot;
  bool rates_valid;
  bool selection_all;
  int32_t focus;  // qm_download_focus
  uint64_t active_path;
  uint64_t scroll;
  uint64_t count;
  char url[QM_GUI_URL_CAP];
  char destination[QM_GUI_DEST_CAP];
  qm_gui_download_path paths[QM_GUI_DOWNLOAD_ROWS];
  int32_t error;  // qm_result_code of the last refused or failed download
  qm_foreground_v2_snapshot latest;
  qm_foreground_v2_snapshot previous;  // the report the current rates are measured from
  uint64_t rate_start_ns;
  uint64_t rate_end_ns;
  bool rate_job_mean;  // the rates are means over the whole finished job
  double useful_Bps[4];
  double total_useful_Bps;
  qm_gui_torrent_status torrent;
  uint64_t mobile_off_count;
  uint32_t mobile_off_revision;
  char mobile_off[QM_GUI_MOBILE_OFF][32];  // phones whose mobile data the user switched off
  // A line of "mobile-data-off.txt" was not UTF-8 and was skipped, so a phone may now show its
  // mobile data allowed: the idle status line says so until the list is saved again.
  bool mobile_off_skipped;
  // "mobile-data-off.txt" is longer than the part that is read, and that part did not fill the
  // list: a phone named further on shows its mobile data allowed. The idle status line says so
  // (a save keeps the unread part, so it stays unread).
  bool mobile_off_cut;
  uint64_t mobile_limit_bytes;  // per download and phone, 0 = no limit
};

inline constexpr char QM_TEXT_MOBILE_OFF_SKIPPED[] =
    "SKIPPED A NON-UTF-8 LINE IN MOBILE-DATA-OFF.TXT: CHECK THE MOBILE DATA BOXES";
inline constexpr char QM_TEXT_MOBILE_OFF_CUT[] =
    "READ ONLY THE FIRST 64 KB OF MOBILE-DATA-OFF.TXT: CHECK THE MOBILE DATA BOXES";

void qm_gui_download_init(qm_gui_download* view);
void qm_gui_download_inventory(qm_gui_download* view, const qm_observation* observation);
bool qm_gui_download_text(qm_gui_download* view, const char* bytes, size_t length, bool replace);
bool qm_gui_download_set_destination(qm_gui_download* view, const char* path);
bool qm_gui_download_backspace(qm_gui_download* view);
void qm_gui_download_focus_next(qm_gui_download* view);
bool qm_gui_download_edit(qm_gui_download* view);
bool qm_gui_download_escape(qm_gui_download* view);
bool qm_gui_download_navigate(qm_gui_download* view, int32_t direction);
bool qm_gui_download_horizontal(qm_gui_download* view, int32_t direction);
bool qm_gui_download_path_action(qm_gui_download* view, int32_t action);
int32_t qm_gui_download_activate(qm_gui_download* view);
int32_t qm_gui_download_pointer(qm_gui_download* view, int32_t x, int32_t y);
void qm_gui_download_scroll(qm_gui_download* view, int32_t rows);
// 0 built, 2 nothing to start, 4 only phones without mobile-data consent were chosen.
qm_result_code qm_gui_download_request(const qm_gui_download* view, qm_foreground_v2_config* config,
                                       qm_foreground_request* request);
int32_t qm_gui_download_source(const char* text);
// A safe file name for a web link: never empty, never starting with '.', without '/', ':',
// '\\' or control bytes ("download" when the link names none).
void qm_gui_download_file_name(const char* link, char* buffer, size_t size);
void qm_gui_download_snapshot(qm_gui_download* view, const qm_foreground_v2_snapshot* snapshot);
void qm_gui_download_age(qm_gui_download* view, uint64_t now_ns);
void qm_gui_download_torrent(qm_gui_download* view, const qm_gui_torrent_status* status);
bool qm_gui_download_equal(const qm_gui_download* a, const qm_gui_download* b);
bool qm_gui_download_mobile_off(const qm_gui_download* view, const char* name);
bool qm_gui_label_mobile(const char* label);

// Draws the window through qm_render_ui and, on tab 1, the download screen with footer hint 1.
void qm_render_download_ui(qm_frame* frame, const qm_observation* observation,
                           const qm_snapshot* snapshot, const qm_ui_state* ui,
                           const qm_gui_download* view, const qm_logo* logo, uint32_t logo_width,
                           uint32_t logo_height);

// A byte count as the download screen shows it: "%llu B", "%.0f KB", "%.1f MB", "%.2f GB".
char* qm_format_size(char* buf, size_t size, uint64_t bytes);
