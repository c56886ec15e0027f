// Upload tab: the view model (the form of file, endpoint, region, bucket, object key, key
// profile and link; the keys sub-form whose access and secret key are wiped whenever it closes;
// a job's progress and outcome), the file "upload.txt" that keeps the form's non-secret fields,
// and the screen. The view is one fixed record without heap memory, owned and fed by the
// window shell on its thread; refused input changes nothing and returns false.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "link/observation.h"
#include "ui/core/frame.h"
#include "ui/upload/upload_request.h"

inline constexpr size_t QM_GUI_UPLOAD_LINKS = 8;
inline constexpr size_t QM_GUI_UPLOAD_KEY_CAP = 128;  // access and secret key fields
inline constexpr int32_t QM_GUI_UPLOAD_CONTROLS = 16;

// Controls of the form, in navigation order.
enum qm_upload_control : int32_t {
  QM_UP_SOURCE = 0,
  QM_UP_BROWSE = 1,
  QM_UP_ENDPOINT = 2,
  QM_UP_REGION = 3,
  QM_UP_BUCKET = 4,
  QM_UP_KEY = 5,
  QM_UP_PROFILE = 6,
  QM_UP_KEYS = 7,  // SET KEYS / CLOSE KEYS
  QM_UP_LINK = 8,
  QM_UP_START = 9,
  QM_UP_STOP = 10,
  QM_UP_DELETE = 11,
  QM_UP_ACCESS = 12,  // 12 to 15 exist only while the keys sub-form is open
  QM_UP_SECRET = 13,
  QM_UP_SAVE_KEYS = 14,
  QM_UP_CLOSE = 15,
};

// What the shell has to do after a key or click.
enum qm_upload_command : int32_t {
  QM_UP_CMD_NONE = 0,
  QM_UP_CMD_BROWSE = 1,
  QM_UP_CMD_START = 2,  // start or resume
  QM_UP_CMD_STOP = 3,
  QM_UP_CMD_DELETE = 4,  // delete the unfinished upload on the server
  QM_UP_CMD_STORE_KEYS = 5,
};

struct qm_gui_upload_link {
  char name[32];    // interface name
  char label[80];   // display name
  bool mobile;      // a phone or tablet link (qm_gui_label_mobile)
  bool mobile_off;  // the user switched this phone's mobile data off (set by the shell)
};

struct qm_gui_upload {
  int32_t focus;  // qm_upload_control
  bool editing;   // the focused text field takes typed text
  bool keys_open;
  bool running;   // an upload or a server-side delete runs
  bool aborting;  // the running job is (or became) a delete on the server
  bool stopping;
  bool key_auto;  // the object key follows the file name
  char source[4096];
  char endpoint[300];
  char region[64];
  char bucket[64];
  char key[1024];
  char profile[65];
  char access[QM_GUI_UPLOAD_KEY_CAP];  // secret material: wiped when the sub-form closes
  char secret[QM_GUI_UPLOAD_KEY_CAP];  // secret material: wiped when the sub-form closes
  uint64_t link_count;
  uint64_t link;  // 0 the system's default route, k the entry links[k - 1]
  qm_gui_upload_link links[QM_GUI_UPLOAD_LINKS];
  char link_name[32];           // name of the chosen or remembered link
  uint64_t mobile_limit_bytes;  // byte budget for a phone link, 0 none (from the settings)
  int32_t outcome;              // qm_gui_upload_outcome of the last job, 0 none
  int64_t http;                 // last HTTP status reported with the outcome, 0 none
  bool resumed;                 // the last upload continued from its journal
  bool journal_kept;            // the last job left its journal on disk
  bool have_progress;
  uint64_t done;
  uint64_t total;
  uint64_t part_size;
  double rate_Bps;  // smoothed upload rate, 0 unknown
  uint64_t rate_ns;
  uint64_t rate_bytes;
  const char* message;  // status line: a catalog key (or a text of the shell's), null when empty
};

void qm_gui_upload_init(qm_gui_upload* view);
bool qm_gui_upload_rect(int32_t index, int32_t* x, int32_t* y, int32_t* w, int32_t* h);
bool qm_gui_upload_text_field(int32_t index);
bool qm_gui_upload_visible(const qm_gui_upload* view, int32_t index);
// True when the control takes the focus and presses in the view's current state.
bool qm_gui_upload_reachable(const qm_gui_upload* view, int32_t index);
void qm_gui_upload_inventory(qm_gui_upload* view, const qm_observation* observation);

bool qm_gui_upload_text(qm_gui_upload* view, const char* bytes, size_t length);
bool qm_gui_upload_backspace(qm_gui_upload* view);
bool qm_gui_upload_edit(qm_gui_upload* view);
bool qm_gui_upload_escape(qm_gui_upload* view);
// Wipes both keys and closes the sub-form (the shell calls it after storing the keys).
bool qm_gui_upload_close_keys(qm_gui_upload* view);
// Zeroes the access and secret key fields of any record (the live form, the shell's last-drawn
// copy, a record about to be freed) with stores the optimiser keeps. Changes nothing else.
void qm_gui_upload_wipe_keys(qm_gui_upload* view);

bool qm_gui_upload_navigate(qm_gui_upload* view, int32_t direction);
bool qm_gui_upload_horizontal(qm_gui_upload* view, int32_t direction);
int32_t qm_gui_upload_activate(qm_gui_upload* view);
int32_t qm_gui_upload_pointer(qm_gui_upload* view, int32_t x, int32_t y);
bool qm_gui_upload_set_source(qm_gui_upload* view, const char* path);

// Validates the form; on success fills the form part of the request (every field up to and
// including part_size) and returns null, else returns the first error message (a catalog key)
// and leaves the request alone.
const char* qm_gui_upload_request(const qm_gui_upload* view, qm_upload_request* request);

void qm_gui_upload_started(qm_gui_upload* view, bool delete_upload);
void qm_gui_upload_progress(qm_gui_upload* view, uint64_t done, uint64_t total, uint64_t now_ns);
void qm_gui_upload_finished(qm_gui_upload* view, int32_t outcome, int64_t http, bool journal_kept,
                            bool resumed);
// Status text of an outcome (a catalog key), null for 0 and for values above 14.
const char* qm_gui_upload_outcome_message(int32_t outcome);

// "upload.txt": load returns true when the file was read or does not exist (the defaults stay),
// false when it cannot be read or is no regular file of at most 64 KiB (a FIFO, a folder, or a
// symbolic link other than one to a file of this user is refused); lines over 511 bytes are
// skipped whole. Save replaces the file
// atomically (mode 0600, flushed) and returns false leaving the old file when anything fails.
bool qm_gui_upload_load(qm_gui_upload* view, const char* path);
// The status line while an upload.txt that is there could not be read: the shell keeps the
// file until the user changes a field it holds.
inline constexpr char QM_TEXT_UPLOAD_UNREADABLE[] =
    "THE SAVED UPLOAD FORM COULD NOT BE READ; IT IS KEPT UNTIL YOU CHANGE THE FORM";
bool qm_gui_upload_save(const qm_gui_upload* view, const char* path);

bool qm_gui_upload_equal(const qm_gui_upload* a, const qm_gui_upload* b);

// Draws the upload tab's content below the chrome (tab 2) and its footer.
void qm_render_upload(qm_frame* frame, const qm_gui_upload* view);
