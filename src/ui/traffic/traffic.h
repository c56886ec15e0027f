// Traffic tab (tab 4): the connections of the computer's applications, one row per application,
// remote end and direction, and the blocklist page where rules are taken off again. The view
// answers keys and clicks, opens the block and remove dialogs and changes the blocklist; the
// shell saves the list when an operation returns QM_TRAFFIC_CHANGED.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ui/core/frame.h"
#include "ui/traffic/blocklist.h"

inline constexpr size_t QM_TRAFFIC_ROWS = 256;
inline constexpr uint64_t QM_TRAFFIC_VISIBLE = 14;  // list rows shown on either page

struct qm_traffic_row {
  char app[32];       // process name, "?" when the system gives none
  char remote[46];    // remote address text, "*" for a listening socket
  char local[46];     // local address text
  char link[32];      // interface (or its label) holding the local address, empty when none
  char host[256];     // remote host name, canonical, empty until a reverse lookup found one
  char provider[48];  // provider label, empty when no table names one
  uint32_t pid;
  uint32_t count;  // sockets merged into this row
  uint16_t remote_port;
  uint16_t local_port;
  bool tcp;
  bool ipv6;
  bool connected;
  bool blocked;       // a host or ip rule covers the row
  int32_t direction;  // 0 outgoing, 1 incoming, 2 listening
};

enum qm_traffic_key : int32_t {
  QM_TRAFFIC_KEY_UP = 0, QM_TRAFFIC_KEY_DOWN = 1, QM_TRAFFIC_KEY_LEFT = 2,
  QM_TRAFFIC_KEY_RIGHT = 3, QM_TRAFFIC_KEY_ACTIVATE = 4, QM_TRAFFIC_KEY_ESCAPE = 5,
  QM_TRAFFIC_KEY_PAGE_UP = 6, QM_TRAFFIC_KEY_PAGE_DOWN = 7, QM_TRAFFIC_KEY_TAB = 9,
};

enum qm_traffic_command : int32_t { QM_TRAFFIC_NOTHING = 0, QM_TRAFFIC_CHANGED = 1 };

// Dialog choices.
enum qm_traffic_choice : int32_t {
  QM_TRAFFIC_ADD_HOST = 0, QM_TRAFFIC_ADD_IP = 1, QM_TRAFFIC_REMOVE = 2, QM_TRAFFIC_CANCEL = 3,
};

struct qm_traffic_view {
  uint64_t count;
  uint64_t selected;
  uint64_t scroll;
  uint64_t unreadable;  // processes whose sockets could not be read
  uint64_t rule_selected;
  uint64_t rule_scroll;
  qm_traffic_row rows[QM_TRAFFIC_ROWS];
  int32_t page;  // 0 connections, 1 blocklist
  bool top_focus;
  int32_t button;
  int32_t confirm;  // 0 none, 1 block, 2 remove
  uint64_t choice;
  char host_rule[160];
  char ip_rule[160];
  char status[120];
  bool status_error;
};

void qm_traffic_init(qm_traffic_view* view);
bool qm_traffic_set_host(qm_traffic_row* row, const char* name);
void qm_traffic_set_rows(qm_traffic_view* view, const qm_traffic_row* rows, size_t n,
                         uint64_t unreadable, const qm_blocklist* blocklist);
const char* qm_traffic_row_badge(const qm_traffic_view* view, const qm_traffic_row* row);
const char* qm_traffic_confirm_title(const qm_traffic_view* view);
// The English catalog key of the dialog's explanation, empty without a block dialog. This
// build has no network-extension provider, so it names that blocking is not enforced yet.
const char* qm_traffic_confirm_text(const qm_traffic_view* view);
size_t qm_traffic_confirm_choices(const qm_traffic_view* view, int32_t values[4]);
int32_t qm_traffic_key_action(qm_traffic_view* view, qm_blocklist* blocklist, int32_t key);
int32_t qm_traffic_pointer(qm_traffic_view* view, qm_blocklist* blocklist, int32_t x, int32_t y,
                           bool double_click);
void qm_traffic_scroll(qm_traffic_view* view, int64_t rows);
bool qm_traffic_view_equal(const qm_traffic_view* a, const qm_traffic_view* b);

// Splits a translated text into at most two lines of max_cells cells: at the last space
// within the first max_cells + 1 characters, else after max_cells characters. Cuts only at
// character boundaries. Returns the number of lines (0 for an empty text).
size_t qm_traffic_split_lines(const char* text, size_t max_cells, char* first, size_t first_size,
                              char* second, size_t second_size);

void qm_render_traffic(qm_frame* frame, const qm_traffic_view* view, const qm_blocklist* blocklist);
