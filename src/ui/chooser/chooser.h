// Folder and file chooser: the in-window dialog that picks a download folder or a file to
// upload. One fixed record (the shell allocates it zeroed, which is the closed state) with
// navigation, folder creation, keys and clicks, and a renderer that draws it as an overlay
// over the content area. Listing a folder may be slow, so with a scan callback the chooser asks
// the shell to list in the background (qm_fb_scan_path) and takes the result with
// qm_fb_apply; without one it lists synchronously. Errors are errno values.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ui/core/frame.h"

inline constexpr size_t QM_FB_MAX_ENTRIES = 1024;
inline constexpr size_t QM_FB_NAME_CAP = 256;  // 255 bytes and the NUL
inline constexpr size_t QM_FB_PATH_CAP = 4097;
inline constexpr size_t QM_FB_ROWS = 10;  // visible rows (9 while naming)

enum qm_fb_mode : int32_t { QM_FB_FOLDER = 0, QM_FB_FILE = 1 };

enum qm_fb_focus : int32_t {
  QM_FB_FOCUS_LIST = 0,
  QM_FB_FOCUS_UP = 1,
  QM_FB_FOCUS_HOME = 2,
  QM_FB_FOCUS_NEW = 3,
  QM_FB_FOCUS_USE = 4,
  QM_FB_FOCUS_CANCEL = 5,
};

enum qm_fb_key : int32_t {
  QM_FB_KEY_UP = 0,
  QM_FB_KEY_DOWN = 1,
  QM_FB_KEY_LEFT = 2,
  QM_FB_KEY_RIGHT = 3,
  QM_FB_KEY_ACTIVATE = 4,
  QM_FB_KEY_BACKSPACE = 5,
  QM_FB_KEY_ESCAPE = 6,
  QM_FB_KEY_TAB = 7,
  QM_FB_KEY_PAGE_UP = 8,
  QM_FB_KEY_PAGE_DOWN = 9,
};

// What the shell has to do: nothing, read the choice, or close. 1 and 2 close the chooser.
enum qm_fb_result : int32_t { QM_FB_NOTHING = 0, QM_FB_CHOSEN = 1, QM_FB_CANCELLED = 2 };

struct qm_folder_browser;
typedef void (*qm_fb_scan_fn)(qm_folder_browser* browser, void* context);

struct qm_folder_browser {
  bool mode;                    // 1 file mode, 0 folder mode
  uint64_t folder_count;        // the first folder_count names are folders
  char chosen[QM_FB_PATH_CAP];  // file mode: the chosen file's full path
  bool open;
  bool naming;     // the new-folder name row is being edited
  bool truncated;  // the folder held more entries than names can take
  bool complete;   // the last listing finished
  int32_t error;   // errno of the last failed step, 0 when none
  int32_t focus;   // qm_fb_focus
  uint64_t count;
  uint64_t selected;
  uint64_t scroll;
  char path[QM_FB_PATH_CAP];
  char home[QM_FB_PATH_CAP];
  char new_name[QM_FB_NAME_CAP];
  char names[QM_FB_MAX_ENTRIES][QM_FB_NAME_CAP];
  uint32_t generation;  // raised at every listing requested or performed
  qm_fb_scan_fn scan_fn;
  void* scan_ctx;
  bool scanning;  // a listing was requested and not applied yet
  bool revert;    // if the pending listing fails, go back to `previous`
  char previous[QM_FB_PATH_CAP];
  char reselect_name[QM_FB_NAME_CAP];
};

// One listing, made by qm_fb_scan_path (on any thread).
struct qm_fb_scan {
  uint64_t count;
  uint64_t folder_count;
  bool truncated;
  bool complete;
  int32_t error;
  char names[QM_FB_MAX_ENTRIES][QM_FB_NAME_CAP];
};

void qm_fb_prepare(qm_folder_browser* browser, const char* start, const char* home, int32_t mode);
bool qm_fb_list(qm_folder_browser* browser);
bool qm_fb_open(qm_folder_browser* browser, const char* start, const char* home);
bool qm_fb_open_file(qm_folder_browser* browser, const char* start, const char* home);
bool qm_fb_scan_path(const char* path, int32_t mode, qm_fb_scan* scan);
bool qm_fb_apply(qm_folder_browser* browser, const qm_fb_scan* scan);
// The shell's form of qm_fb_apply for a background listing: applies `scan` only while the
// chooser is open, still waits for a listing, and has the generation and path read when the
// listing was requested; a stale result is dropped (false, nothing changed). `applied` (may be
// null) tells which happened; the result is qm_fb_apply's.
bool qm_fb_apply_current(qm_folder_browser* browser, uint32_t generation, const char* path,
                         const qm_fb_scan* scan, bool* applied);
bool qm_fb_enter(qm_folder_browser* browser, uint64_t index);
bool qm_fb_parent(qm_folder_browser* browser);
bool qm_fb_go_home(qm_folder_browser* browser);
bool qm_fb_create(qm_folder_browser* browser);
bool qm_fb_text(qm_folder_browser* browser, const char* bytes, size_t length);
bool qm_fb_backspace(qm_folder_browser* browser);
int32_t qm_fb_key_action(qm_folder_browser* browser, int32_t key);
int32_t qm_fb_pointer(qm_folder_browser* browser, int32_t x, int32_t y, bool double_click);
void qm_fb_scroll(qm_folder_browser* browser, int32_t rows);
bool qm_fb_is_file(const qm_folder_browser* browser, uint64_t index);
bool qm_folder_browser_equal(const qm_folder_browser* a, const qm_folder_browser* b);
void qm_render_folder_browser(qm_frame* frame, const qm_folder_browser* browser);

// The catalog key of the message shown for an errno value.
const char* qm_fb_error_message(int32_t error);
// True when a name or path can be chosen: the forms that take the choice refuse a control byte
// (below 0x20) or 0x7F, so the chooser lists such entries as not usable and refuses to enter or
// choose them (error EILSEQ) instead of handing the form what it would drop.
bool qm_fb_name_usable(const char* name);
// Canonical decomposition of the precomposed Latin letters (and the Polish ones) a name may
// hold, so that a typed name finds the entry a file system lists decomposed. out: 512 bytes.
void qm_fb_norm_nfd(char out[512], const char* in);
