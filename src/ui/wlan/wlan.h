// Wi-Fi tab: the view model (adapters with the networks each sees, three focus areas, one modal
// form at a time) and its screen. The view is one fixed record without heap memory, owned and
// fed by the window shell on its thread. Key and pointer operations return a qm_wlan_command;
// for every non-zero command the shell takes one qm_wlan_request out of the view, hands it to a
// worker and wipes it after use. Passwords typed into a form leave the view only inside that
// request and are wiped from the form whenever it closes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ui/core/frame.h"

inline constexpr size_t QM_WLAN_MAX_ADAPTERS = 8;
inline constexpr size_t QM_WLAN_MAX_NETWORKS = 64;
inline constexpr uint64_t QM_WLAN_VISIBLE_ROWS = 12;  // network rows shown at once

enum qm_wlan_security : int32_t {
  QM_WLAN_SEC_UNKNOWN = 0,
  QM_WLAN_SEC_OPEN = 1,
  QM_WLAN_SEC_WEP = 2,
  QM_WLAN_SEC_WPA = 3,  // personal WPA
  QM_WLAN_SEC_ENTERPRISE = 4,
};

enum qm_wlan_key : int32_t {
  QM_WLAN_KEY_UP = 0,
  QM_WLAN_KEY_DOWN = 1,
  QM_WLAN_KEY_LEFT = 2,
  QM_WLAN_KEY_RIGHT = 3,
  QM_WLAN_KEY_ACTIVATE = 4,
  QM_WLAN_KEY_ESCAPE = 5,
  QM_WLAN_KEY_TAB = 6,
  QM_WLAN_KEY_BACKSPACE = 7,
};

enum qm_wlan_command : int32_t {
  QM_WLAN_CMD_NONE = 0,
  QM_WLAN_CMD_SCAN = 1,
  QM_WLAN_CMD_CONNECT = 2,
  QM_WLAN_CMD_DISCONNECT = 3,
  QM_WLAN_CMD_FORGET = 4,
  QM_WLAN_CMD_LOGIN_PAGE = 5,
  QM_WLAN_CMD_LOCATION = 6,  // ask for location permission
};

enum qm_wlan_portal : int32_t {
  QM_WLAN_PORTAL_UNCHECKED = 0,
  QM_WLAN_PORTAL_NONE = 1,
  QM_WLAN_PORTAL_LOGIN = 2,  // the network wants a web login
};

enum qm_wlan_area : int32_t {
  QM_WLAN_AREA_ADAPTERS = 0,
  QM_WLAN_AREA_TOOLS = 1,
  QM_WLAN_AREA_NETWORKS = 2,
};

enum qm_wlan_form : int32_t {
  QM_WLAN_FORM_NONE = 0,
  QM_WLAN_FORM_PASSWORD = 1,
  QM_WLAN_FORM_ENTERPRISE = 2,
  QM_WLAN_FORM_HIDDEN = 3,
  QM_WLAN_FORM_FORGET = 4,
};

enum qm_wlan_field : int32_t {
  QM_WLAN_FIELD_SSID = 0,
  QM_WLAN_FIELD_USER = 1,
  QM_WLAN_FIELD_PASSWORD = 2,
  QM_WLAN_FIELD_CONFIRM = 3,  // CONNECT or FORGET
  QM_WLAN_FIELD_CANCEL = 4,
};

enum qm_wlan_tool : int32_t {
  QM_WLAN_TOOL_SCAN = 0,
  QM_WLAN_TOOL_HIDDEN = 1,
  QM_WLAN_TOOL_DISCONNECT = 2,
  QM_WLAN_TOOL_FORGET = 3,
  QM_WLAN_TOOL_LOGIN_PAGE = 4,  // only while `portal` is QM_WLAN_PORTAL_LOGIN
};

struct qm_wlan_network {
  char ssid[33];
  bool ssid_known;  // the system disclosed the name
  bool wpa3;
  bool current;  // the adapter is connected to it
  int32_t security;  // qm_wlan_security
  int32_t rssi;      // dBm
  int32_t channel;
  int32_t band_mhz;  // 2400, 5000, 6000 or 0 unknown
};
static_assert(sizeof(qm_wlan_network) == 52);

struct qm_wlan_adapter {
  char name[32];   // interface name
  char label[64];  // display name
  bool powered;
  bool connected;   // associated with a network
  bool ssid_known;  // the current network's name is known
  bool usb;
  bool scanned;  // a scan has completed
  int32_t rssi;        // signal of the current network in dBm, 0 unknown
  int32_t scan_error;  // the shell's error code of the last scan; compared, not shown
  char ssid[33];       // the current network's name
  uint64_t count;      // networks in `networks`
  qm_wlan_network networks[QM_WLAN_MAX_NETWORKS];
};
static_assert(sizeof(qm_wlan_adapter) == 3488);

struct qm_wlan_view {
  uint64_t count;    // adapters in `adapters`
  uint64_t adapter;  // selected adapter
  uint64_t network;  // selected network of the selected adapter
  uint64_t scroll;   // first visible network row
  qm_wlan_adapter adapters[QM_WLAN_MAX_ADAPTERS];
  int32_t area;  // qm_wlan_area
  int32_t tool;  // focused tool button, qm_wlan_tool
  bool busy;     // a Wi-Fi action is running (set when a request is taken, cleared by the shell)
  bool location_needed;  // names are hidden until location access is allowed
  int32_t portal;        // qm_wlan_portal (set by the shell)
  int32_t form;          // qm_wlan_form
  int32_t field;         // qm_wlan_field
  bool editing;          // the focused form field takes typed text
  int32_t form_security;  // qm_wlan_security of the network the form joins
  char ssid[33];          // form: network name
  char user[128];         // form: user name (enterprise)
  char password[128];     // form: password (secret, wiped)
  char status[120];       // status line: a catalog key, a translated text or empty
  bool status_error;
  bool service_missing;  // the system's Wi-Fi service cannot be reached (set by the shell)
};

// One action for the shell's worker. It holds a password: wipe every copy with
// qm_wlan_wipe_request as soon as the action no longer needs it.
struct qm_wlan_request {
  int32_t type;  // qm_wlan_command
  char interface[32];
  char ssid[33];
  char user[128];
  char password[128];
  int32_t security;  // qm_wlan_security
};

// Zeroes the record: adapters area, no form, no adapters.
void qm_wlan_init(qm_wlan_view* view);
// The selected adapter, or null when there is none.
const qm_wlan_adapter* qm_wlan_current(const qm_wlan_view* view);
// Signal strength 0 to 4 of an rssi in dBm (0 = unknown gives 0).
int32_t qm_wlan_bars(int32_t rssi);
// Status line: the text (null or empty for none), cut to 119 bytes on a character boundary.
void qm_wlan_set_status(qm_wlan_view* view, const char* text, bool error);
// Replaces the adapter list (at most 8 adapters, each with at most 64 networks), keeping the
// selected adapter and network by name.
void qm_wlan_set_adapters(qm_wlan_view* view, const qm_wlan_adapter* adapters, uint64_t count);
// A key (qm_wlan_key); returns a qm_wlan_command.
int32_t qm_wlan_key_action(qm_wlan_view* view, int32_t key);
// Appends typed text to the edited form field; the whole text is refused (false) when it does
// not fit or holds a control byte.
bool qm_wlan_text(qm_wlan_view* view, const char* bytes, size_t length);
// A press at frame coordinates; returns a qm_wlan_command.
int32_t qm_wlan_pointer(qm_wlan_view* view, int32_t x, int32_t y, bool double_click);
// Scrolls the selected adapter's network list by a signed number of rows, within its limits.
void qm_wlan_scroll(qm_wlan_view* view, int32_t rows);
// Top y of a text field of the open form, or of its button row (fields 3 and 4); -1 for a text
// field the form does not have.
int32_t qm_wlan_form_field_y(const qm_wlan_view* view, int32_t field);
// Fills `request` for a non-zero command and closes the form, wiping its fields.
void qm_wlan_take_request(qm_wlan_view* view, int32_t command, qm_wlan_request* request);
// Sets every byte of the request to zero with stores the optimiser keeps.
void qm_wlan_wipe_request(qm_wlan_request* request);
// Wipes the view's form texts (network name, user name, password) with stores the optimiser
// keeps. The shell calls it on its copy of the last drawn view whenever the live form closes or
// a request is taken, and on both views when the window goes away: that copy would otherwise
// keep the typed password until the next redraw.
void qm_wlan_wipe_form(qm_wlan_view* view);
// The redraw test: true when both show the same.
bool qm_wlan_view_equal(const qm_wlan_view* a, const qm_wlan_view* b);

// Bit 0 set: forgetting a network makes the platform ask for an administrator password next,
// and the forget dialog says so. The Linux shell leaves it clear.
void qm_wlan_set_admin_prompt(int value);
int qm_wlan_admin_prompt(void);

// Draws the Wi-Fi tab (tab 3) below the window chrome, with the modal dialog when a form is open.
void qm_render_wlan(qm_frame* frame, const qm_wlan_view* view);
