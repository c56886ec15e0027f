// Traffic tab: rows, dialogs, keys, clicks and the renderer.
#include "ui/traffic/traffic.h"

#include <stdio.h>
#include <string.h>

#include "ui/core/catalog.h"
#include "ui/core/colour_mix.h"
#include "ui/core/draw_log.h"
#include "ui/core/platform_texts.h"
#include "ui/core/safe_text.h"
#include "ui/core/text.h"
#include "ui/core/widgets.h"

namespace {

// Runs a two-page tab, connections on page 0 and blocklist rules on page 1, each page with its own
// selection and scroll position. A refresh copies collected rows into the view; keys and clicks
// then move the selection or open a dialog, marked by confirm (0 none, 1 add, 2 remove). An
// accepted dialog goes through carry_out, the one place here that edits the blocklist and reports
// QM_TRAFFIC_CHANGED. Drawing reads view and list without altering either. The pixel positions
// used for drawing are repeated in the click handling, so both must change together.
constexpr uint64_t kVisible = QM_TRAFFIC_VISIBLE;
constexpr size_t kConfirmCells = 78;  // one line of the dialog's explanation

// Blocking is enforced by a separately installed provider host: every text about it says so.
constexpr const char* kConfirmHost = QM_TEXT_BLOCK_CONFIRM_HOST;
constexpr const char* kConfirmIp = QM_TEXT_BLOCK_CONFIRM_IP;
constexpr const char* kSaved = QM_TEXT_BLOCK_SAVED;

constexpr uint32_t kDialogShade = 0x060A11;
constexpr int32_t kDialogWidth = 540;
constexpr uint32_t kRule = 0xEB829F;
constexpr uint32_t kRowSelected = 0x244959;

// Copies the untranslated text into the view, cut to the size of the status field; error selects
// the warning colour when it is drawn.
void set_status(qm_traffic_view* v, const char* key, bool error) {
  snprintf(v->status, sizeof v->status, "%s", key);
  v->status_error = error;
}

// The blocked flag is a cached answer of the matcher, so this must run after each edit of the list
// or the badges go stale. A null list clears the flag on the rows.
void recompute_blocked(qm_traffic_view* v, const qm_blocklist* list) {
  for (uint64_t i = 0; i < v->count && i < QM_TRAFFIC_ROWS; ++i)
    v->rows[i].blocked = list && qm_blocklist_matches(list, v->rows[i].host, v->rows[i].remote);
}

// Limits the count to the size of the rule array, so a loop or index based on it stays inside
// rules. A null list counts as empty, which lets callers skip the list itself when the result is
// 0.
uint64_t rule_count(const qm_blocklist* list) {
  if (!list) return 0;
  return list->count < QM_BLOCK_RULE_MAX ? list->count : QM_BLOCK_RULE_MAX;
}

// Keeps sel within n entries and visible in the 14-row window starting at first.
void clamp_into_view(uint64_t n, uint64_t* sel, uint64_t* first) {
  // The selection is corrected first because the window follows it. With 14 rows shown, sel 20 and
  // first 3, 20 is not below 17, so first becomes 20 - 13 = 7 and the window shows 7 to 20. The
  // subtraction cannot wrap, since that branch needs sel to be at least 14.
  if (n == 0) *sel = 0;
  else if (*sel >= n) *sel = n - 1;
  if (*sel < *first) *first = *sel;
  else if (*sel >= *first + kVisible) *first = *sel - (kVisible - 1);
}

// Builds both candidate rules in the view before the dialog opens. The dialog then works from
// these copies, so a refresh that reorders the rows while it is open does not change what gets
// added.
void open_block_dialog(qm_traffic_view* v) {
  if (v->selected >= v->count) {
    set_status(v, "SELECT A CONNECTION FIRST", true);
    return;
  }
  const qm_traffic_row& r = v->rows[v->selected];
  if (r.direction == 2) {
    set_status(v, "A LISTENING PORT HAS NO REMOTE ADDRESS TO BLOCK", true);
    return;
  }
  // Tested after the listening check and reported without the error colour: nothing failed, the
  // address or host is covered already.
  if (r.blocked) {
    set_status(v, "ALREADY ON THE BLOCKLIST: OPEN BLOCKED LIST TO REMOVE", false);
    return;
  }
  char text[300];
  v->host_rule[0] = '\0';
  const size_t hn = strnlen(r.host, sizeof r.host);
  // "host:" takes 5 bytes and a rule holds 159 plus the NUL, so host names up to 154 bytes are
  // tried. A longer, empty or refused name leaves host_rule empty, which later means that no host
  // button is offered.
  if (hn > 0 && hn < sizeof r.host && 5 + hn <= 159) {
    snprintf(text, sizeof text, "host:%s", r.host);
    if (!qm_block_rule(text, v->host_rule, sizeof v->host_rule)) v->host_rule[0] = '\0';
  }
  // The precision keeps the read inside the field even if the address has no terminating NUL.
  char remote[sizeof r.remote + 1];
  snprintf(remote, sizeof remote, "%.*s", static_cast<int>(sizeof r.remote), r.remote);
  snprintf(text, sizeof text, "ip:%s", remote);
  // The add dialog offers the ip rule each time, so without a valid one it does not open, even
  // when the host rule was accepted.
  if (!qm_block_rule(text, v->ip_rule, sizeof v->ip_rule)) {
    v->ip_rule[0] = '\0';
    v->host_rule[0] = '\0';
    set_status(v, "THIS ADDRESS CANNOT BE PUT ON THE BLOCKLIST", true);
    return;
  }
  v->confirm = 1;
  // Preselects Cancel, the last choice: index 2 behind host and ip, index 1 when there is only ip.
  // Activating the dialog at once therefore changes nothing.
  v->choice = v->host_rule[0] ? 2 : 1;
}

// The rule is copied into host_rule whatever its kind, and carry_out looks it up by that text.
// ip_rule is emptied so no text of an earlier add dialog stays behind.
void open_remove_dialog(qm_traffic_view* v, const qm_blocklist* list) {
  if (!list || v->rule_selected >= rule_count(list)) return;
  snprintf(v->host_rule, sizeof v->host_rule, "%s", list->rules[v->rule_selected]);
  v->ip_rule[0] = '\0';
  v->confirm = 2;
  v->choice = 1;
}

// Closes the dialog and performs the highlighted choice, for the keyboard and the mouse alike. The
// return value tells the caller whether the blocklist was changed.
int32_t carry_out(qm_traffic_view* v, qm_blocklist* list) {
  int32_t values[4];
  // The choices depend on confirm, so they must be read before confirm is reset below; afterwards
  // the list of choices would be empty and any answer would count as Cancel.
  const size_t n = qm_traffic_confirm_choices(v, values);
  const int32_t value = v->choice < n ? values[v->choice] : -1;
  v->confirm = 0;
  if (value < 0 || value == QM_TRAFFIC_CANCEL) {
    set_status(v, "NOTHING CHANGED", false);
    return QM_TRAFFIC_NOTHING;
  }
  if (value == QM_TRAFFIC_ADD_HOST || value == QM_TRAFFIC_ADD_IP) {
    if (!list || !qm_blocklist_add(list, value == QM_TRAFFIC_ADD_HOST ? v->host_rule : v->ip_rule)) {
      set_status(v, list && list->count >= QM_BLOCK_RULE_MAX ? "BLOCKLIST IS FULL"
                                                              : "ALREADY ON THE BLOCKLIST",
                 true);
      return QM_TRAFFIC_NOTHING;
    }
    recompute_blocked(v, list);
    set_status(v, kSaved, false);
    return QM_TRAFFIC_CHANGED;
  }
  // Remove.
  const uint64_t count = rule_count(list);
  // Searches by text rather than trusting rule_selected, so the rule named in the dialog is the
  // one removed even if positions have shifted. With a null list count is 0 and the function
  // returns before touching the list.
  uint64_t i = 0;
  while (i < count && strcmp(list->rules[i], v->host_rule) != 0) ++i;
  if (i >= count || !qm_blocklist_remove(list, i)) return QM_TRAFFIC_NOTHING;
  // list->count is already the reduced number here. Removing the last of 6 rules at index 5 leaves
  // count 5, so the selection moves to 4.
  if (v->rule_selected > 0 && v->rule_selected >= list->count) v->rule_selected = list->count - 1;
  // Keep the selected rule on the page: a removal at the end must not leave it empty.
  clamp_into_view(list->count, &v->rule_selected, &v->rule_scroll);
  set_status(v, "REMOVED FROM THE BLOCKLIST", false);
  recompute_blocked(v, list);
  return QM_TRAFFIC_CHANGED;
}

// Prepares a fixed-size field for drawing: src_size bounds the read when no NUL is present, then
// the text goes through qm_safe_text. The cut to cut cells comes last, so it measures the text
// that will really be drawn.
void row_text_into(char* out, size_t size, const char* src, size_t src_size, size_t cut) {
  char raw[257];
  snprintf(raw, sizeof raw, "%.*s", static_cast<int>(src_size), src);
  qm_safe_text(out, size, raw, 255);
  qm_text_cut(out, size, cut);
}

int32_t cells(const char* s) { return static_cast<int32_t>(qm_text_cells(s)); }

// Text is 6 pixels per cell, and the cuts keep columns apart: 22 cells from x 90 end at 222,
// before the host at 232; 52 cells from there end at 544, before the port at 560; 32 cells from
// 640 end at 832, before the link at 850.
void draw_connection_row(qm_frame* f, const qm_traffic_view* v, const qm_traffic_row& r,
                         int32_t y) {
  const char* dir = r.direction == 2 ? "OPEN" : r.direction == 1 ? "IN" : "OUT";
  const uint32_t dir_rgb = r.direction == 2   ? QM_COLOR_WARNING
                           : r.direction == 1 ? QM_COLOR_ACCENT
                                              : QM_COLOR_UPLOAD;
  text(f, 36, y, dir, 1, dir_rgb);
  char buf[512];
  row_text_into(buf, sizeof buf, r.app, sizeof r.app, 22);
  text_raw(f, 90, y, buf, 1, QM_COLOR_TEXT);
  if (r.direction == 2) {
    char local[64];
    row_text_into(local, sizeof local, r.local, sizeof r.local, 255);
    // The translated text serves as the format, so each translation must keep exactly one %s. The
    // cut follows the formatting because the length of the translated words varies.
    snprintf(buf, sizeof buf, qm_tr("WAITING FOR INCOMING ON %s"), local);
    qm_text_cut(buf, sizeof buf, 52);
  } else if (r.host[0]) {
    row_text_into(buf, sizeof buf, r.host, sizeof r.host, 52);
  } else {
    row_text_into(buf, sizeof buf, r.remote, sizeof r.remote, 52);
  }
  text_raw(f, 232, y, buf, 1, r.blocked ? QM_COLOR_WARNING : QM_COLOR_TEXT);
  // A listening socket has no remote end, so its local port is shown instead.
  snprintf(buf, sizeof buf, "%u %s", r.direction == 2 ? r.local_port : r.remote_port,
           r.tcp ? "TCP" : "UDP");
  text_raw(f, 560, y, buf, 1, QM_COLOR_VALUE);
  if (r.provider[0]) {
    row_text_into(buf, sizeof buf, r.provider, sizeof r.provider, 32);
    text_raw(f, 640, y, buf, 1, QM_COLOR_VALUE);
  }
  // Right to left: the badge, the socket count just before it, and the link in what is left,
  // so that none runs into the next.
  int32_t right = 1004;
  const char* badge = qm_traffic_row_badge(v, &r);
  if (badge[0]) {
    const char* shown = qm_tr(badge);
    // For a 12-cell badge and "X3": the badge starts at 1004 - 72 = 932, right becomes 926, the
    // count starts at 914 and right becomes 908. The link then gets (908 - 850) / 6 = 9 cells.
    right -= 6 * cells(shown);
    text_raw(f, right, y, shown, 1, QM_COLOR_WARNING);
    right -= 6;
  }
  if (r.count > 1) {
    snprintf(buf, sizeof buf, "X%u", r.count);
    right -= 6 * cells(buf);
    text_raw(f, right, y, buf, 1, QM_COLOR_DIM);
    right -= 6;
  }
  // Below 12 pixels, which is two cells, the link is left out.
  if (r.link[0] && right - 850 >= 12) {
    row_text_into(buf, sizeof buf, r.link, sizeof r.link, static_cast<size_t>((right - 850) / 6));
    text_raw(f, 850, y, buf, 1, QM_COLOR_TEXT_SECONDARY);
  }
}

// Drawn after the page, since its first fill covers the page from y 138 to 759.
void draw_dialog(qm_frame* f, const qm_traffic_view* v) {
  qm_frame_fill(f, 0, 138, QM_FRAME_WIDTH, 759 - 138 + 1, kDialogShade);
  const bool remove = v->confirm == 2;
  const uint32_t accent = remove ? QM_COLOR_ACCENT : QM_COLOR_WARNING;
  // 540 wide rather than 520: the third choice button (x 620 to 779) and its highlight ring
  // then stay inside, with the same 20-pixel margin as on the left.
  qm_frame_fill(f, 260, 300, kDialogWidth, 190, QM_COLOR_PANEL);
  frame_box(f, 260, 300, kDialogWidth, 190, accent);
  const qm_draw_element box(260, 300, kDialogWidth, 190);
  text(f, 284, 322, qm_traffic_confirm_title(v), 2, QM_COLOR_TEXT);
  char buf[512];
  if (remove) {
    row_text_into(buf, sizeof buf, v->host_rule, sizeof v->host_rule, 80);
    text_raw(f, 284, 352, buf, 1, QM_COLOR_ACCENT);
  } else {
    // The ip rule sits at y 350 when alone and moves to 364 when a host rule takes the first line.
    int32_t y = 350;
    if (v->host_rule[0]) {
      row_text_into(buf, sizeof buf, v->host_rule, sizeof v->host_rule, 80);
      text_raw(f, 284, y, buf, 1, kRule);
      y = 364;
    }
    row_text_into(buf, sizeof buf, v->ip_rule, sizeof v->ip_rule, 80);
    text_raw(f, 284, y, buf, 1, kRule);
  }
  const char* explain = qm_traffic_confirm_text(v);
  if (explain[0]) {
    // Translated whole, then split: each half on its own would be no catalog key.
    char first[512], second[512];
    const size_t lines = qm_traffic_split_lines(qm_tr(explain), kConfirmCells, first,
                                                sizeof first, second, sizeof second);
    if (lines > 0) text_raw(f, 284, 384, first, 1, QM_COLOR_VALUE);
    if (lines > 1) text_raw(f, 284, 398, second, 1, QM_COLOR_VALUE);
  }
  int32_t values[4];
  const size_t n = qm_traffic_confirm_choices(v, values);
  for (size_t k = 0; k < n; ++k) {
    // Buttons start at x 280, 450 and 620, each 160 wide with a gap of 10. qm_traffic_pointer
    // divides by the same 170 to find the button under the mouse.
    const int32_t x = 280 + 170 * static_cast<int32_t>(k);
    const bool cancel = values[k] == QM_TRAFFIC_CANCEL;
    const bool hot = k == v->choice;
    if (hot) frame_box(f, x - 3, 427, 166, 50, QM_COLOR_TEXT);
    qm_frame_fill(f, x, 430, 160, 44,
                  cancel ? QM_COLOR_FIELD : qm_rgb_mix(accent, QM_COLOR_PANEL, hot ? 110 : 50, 255));
    frame_box(f, x, 430, 160, 44, hot ? QM_COLOR_TEXT : QM_COLOR_FIELD_BORDER);
    const qm_draw_element button_box(x, 430, 160, 44);
    const char* label = values[k] == QM_TRAFFIC_CANCEL   ? "CANCEL"
                        : values[k] == QM_TRAFFIC_REMOVE ? "REMOVE"
                        : values[k] == QM_TRAFFIC_ADD_HOST ? "ADD HOST"
                                                           : "ADD IP";
    const char* shown = qm_tr(label);
    // Centred by the width of the translated label: 6 cells take 36 pixels, so the text starts
    // (160 - 36) / 2 = 62 pixels into the button.
    text_raw(f, x + (160 - 6 * cells(shown)) / 2, 448, shown, 1,
             cancel ? QM_COLOR_VALUE : QM_COLOR_TEXT);
  }
  draw_footer(f, 6);
}

}  // namespace

// All zero is a valid start state: connection page, no rows, no dialog and empty texts.
void qm_traffic_init(qm_traffic_view* view) {
  if (view) memset(view, 0, sizeof *view);
}

// Stores a name in canonical form without its "host:" prefix, and only if the rule language
// accepts it. The field is cleared first, so each failure leaves the row without a host rather
// than with an old one.
bool qm_traffic_set_host(qm_traffic_row* row, const char* name) {
  if (!row) return false;
  memset(row->host, 0, sizeof row->host);
  if (!name) return false;
  // Looking one byte past the 253 limit is enough to tell a name that is too long from one that
  // just fits, without scanning further.
  size_t n = strnlen(name, 254);
  if (n < 1 || n > 253) return false;
  // A final dot is dropped before the rule is built: "example.lan." goes from 12 to 11 bytes. The
  // rule size then limits the name to 154 bytes, well below the 253 accepted above.
  if (name[n - 1] == '.') --n;
  char text[QM_BLOCK_TEXT + 8];
  if (5 + n > 159) return false;
  snprintf(text, sizeof text, "host:%.*s", static_cast<int>(n), name);
  char canonical[QM_BLOCK_TEXT];
  if (!qm_block_rule(text, canonical, sizeof canonical) || strncmp(canonical, "host:", 5) != 0)
    return false;
  snprintf(row->host, sizeof row->host, "%s", canonical + 5);
  return true;
}

// Replaces the rows and tries to keep the user's place. An open dialog, its rule texts and the
// status line are left as they are.
void qm_traffic_set_rows(qm_traffic_view* view, const qm_traffic_row* rows, size_t n,
                         uint64_t unreadable, const qm_blocklist* blocklist) {
  if (!view) return;
  bool remembered = false;
  char app[sizeof view->rows[0].app], remote[sizeof view->rows[0].remote];
  uint16_t port = 0;
  // Row positions can change between refreshes, so the selected connection is remembered by app,
  // remote address and remote port. It must be copied out before the rows are overwritten.
  if (view->selected < view->count && view->count <= QM_TRAFFIC_ROWS) {
    const qm_traffic_row& r = view->rows[view->selected];
    memcpy(app, r.app, sizeof app);
    memcpy(remote, r.remote, sizeof remote);
    port = r.remote_port;
    remembered = true;
  }
  if (!rows) n = 0;
  const size_t m = n < QM_TRAFFIC_ROWS ? n : QM_TRAFFIC_ROWS;
  // memmove rather than memcpy, so the source may overlap the view's own rows. Rows beyond
  // QM_TRAFFIC_ROWS are dropped.
  if (m > 0) memmove(view->rows, rows, m * sizeof *rows);
  view->count = m;
  view->unreadable = unreadable;
  view->selected = 0;
  for (size_t i = 0; i < m; ++i) {
    qm_traffic_row& r = view->rows[i];
    // Texts from the collector are used as C strings: make sure each ends.
    r.app[sizeof r.app - 1] = r.remote[sizeof r.remote - 1] = r.local[sizeof r.local - 1] = '\0';
    r.link[sizeof r.link - 1] = r.host[sizeof r.host - 1] = r.provider[sizeof r.provider - 1] = '\0';
    r.blocked = blocklist && qm_blocklist_matches(blocklist, r.host, r.remote);
    // If several rows match, the last one wins; if none does, the selection stays at row 0 as set
    // above.
    if (remembered && r.remote_port == port && strncmp(r.app, app, sizeof app) == 0 &&
        strncmp(r.remote, remote, sizeof remote) == 0)
      view->selected = i;
  }
  // Brings the selected row back into the window, including after the wheel had moved it out of
  // sight.
  if (view->selected < view->scroll) view->scroll = view->selected;
  else if (view->selected >= view->scroll + kVisible) view->scroll = view->selected - (kVisible - 1);
  // Avoids empty space below the last row when the list got shorter: with 14 rows shown, scroll 10
  // and 20 rows, scroll drops to 6. The selection stays visible, as it is below count and scroll
  // was only lowered.
  if (view->scroll > 0 && view->scroll + kVisible > view->count)
    view->scroll = view->count >= kVisible && n >= kVisible + 1 ? view->count - kVisible : 0;
}

// Returns an empty string rather than null for no badge, so callers can test the first character
// directly.
const char* qm_traffic_row_badge(const qm_traffic_view*, const qm_traffic_row* row) {
  return row && row->blocked ? "ON BLOCKLIST" : "";
}

const char* qm_traffic_confirm_title(const qm_traffic_view* view) {
  return view && view->confirm == 2 ? "REMOVE FROM BLOCKLIST?" : "ADD TO BLOCKLIST?";
}

const char* qm_traffic_confirm_text(const qm_traffic_view* view) {
  if (!view || view->confirm != 1) return "";
  return view->host_rule[0] ? kConfirmHost : kConfirmIp;
}

// The order is a contract: choice indexes this array, buttons are drawn in it, and Cancel must
// stay last because Escape and the preselection rely on that.
size_t qm_traffic_confirm_choices(const qm_traffic_view* view, int32_t values[4]) {
  if (!view || !values) return 0;
  size_t n = 0;
  if (view->confirm == 1) {
    if (view->host_rule[0]) values[n++] = QM_TRAFFIC_ADD_HOST;
    values[n++] = QM_TRAFFIC_ADD_IP;
    values[n++] = QM_TRAFFIC_CANCEL;
  } else if (view->confirm == 2) {
    values[n++] = QM_TRAFFIC_REMOVE;
    values[n++] = QM_TRAFFIC_CANCEL;
  }
  return n;
}

// Keys are tried in layers: an open dialog takes them all, then Tab, then the focused top button,
// then the list of the current page. Apart from carry_out, each path returns QM_TRAFFIC_NOTHING.
int32_t qm_traffic_key_action(qm_traffic_view* v, qm_blocklist* list, int32_t key) {
  if (!v) return QM_TRAFFIC_NOTHING;
  if (v->confirm != 0) {
    int32_t values[4];
    const size_t n = qm_traffic_confirm_choices(v, values);
    switch (key) {
      case QM_TRAFFIC_KEY_LEFT:
        if (v->choice > 0) --v->choice;
        return QM_TRAFFIC_NOTHING;
      case QM_TRAFFIC_KEY_RIGHT:
        if (v->choice + 1 < n) ++v->choice;
        return QM_TRAFFIC_NOTHING;
      case QM_TRAFFIC_KEY_ACTIVATE: return carry_out(v, list);
      case QM_TRAFFIC_KEY_ESCAPE:
        // Escape selects Cancel and takes the normal path, so it closes the dialog and sets the
        // same status as the Cancel button.
        v->choice = n > 0 ? n - 1 : 0;
        return carry_out(v, list);
      default: return QM_TRAFFIC_NOTHING;
    }
  }
  if (key == QM_TRAFFIC_KEY_TAB) {
    v->page = v->page == 0 ? 1 : 0;
    return QM_TRAFFIC_NOTHING;
  }
  // While the button has the focus, Down returns to the list and Activate switches the page; other
  // keys are swallowed so the hidden selection does not move.
  if (v->top_focus) {
    if (key == QM_TRAFFIC_KEY_DOWN) v->top_focus = false;
    else if (key == QM_TRAFFIC_KEY_ACTIVATE) v->page = v->page == 0 ? 1 : 0;
    return QM_TRAFFIC_NOTHING;
  }
  const bool rules = v->page == 1;
  const uint64_t n = rules ? rule_count(list) : (v->count < QM_TRAFFIC_ROWS ? v->count : QM_TRAFFIC_ROWS);
  // Pointers to the fields of the current page let one switch serve both lists while each keeps
  // its own position.
  uint64_t* sel = rules ? &v->rule_selected : &v->selected;
  uint64_t* first = rules ? &v->rule_scroll : &v->scroll;
  switch (key) {
    case QM_TRAFFIC_KEY_UP:
      if (*sel == 0) v->top_focus = true;
      else --*sel;
      break;
    case QM_TRAFFIC_KEY_DOWN:
      // Written as an addition because n - 1 would wrap to a huge number for an empty list.
      if (*sel + 1 < n) ++*sel;
      break;
    case QM_TRAFFIC_KEY_ACTIVATE:
      if (rules) open_remove_dialog(v, list);
      else open_block_dialog(v);
      break;
    case QM_TRAFFIC_KEY_ESCAPE:
      if (rules) v->page = 0;
      break;
    case QM_TRAFFIC_KEY_PAGE_UP: *sel = *sel > kVisible ? *sel - kVisible : 0; break;
    case QM_TRAFFIC_KEY_PAGE_DOWN:
      // Stops at the last entry: with 20 entries, a page of 14 and the selection at 10, 24 is too
      // far, so 19 is chosen.
      if (n > 0) *sel = *sel + kVisible < n ? *sel + kVisible : n - 1;
      break;
    default: break;
  }
  // Runs even for keys that moved nothing, which also repairs a selection left beyond the end by a
  // list that has shrunk.
  clamp_into_view(n, sel, first);
  return QM_TRAFFIC_NOTHING;
}

// Clicks on an open dialog are handled first and never reach the page behind it. A single click on
// a row selects it and opens its dialog; a double click only selects.
int32_t qm_traffic_pointer(qm_traffic_view* v, qm_blocklist* list, int32_t x, int32_t y,
                           bool double_click) {
  if (!v) return QM_TRAFFIC_NOTHING;
  if (v->confirm != 0) {
    if (double_click || y < 430 || y > 473 || x < 280) return QM_TRAFFIC_NOTHING;
    int32_t values[4];
    const size_t n = qm_traffic_confirm_choices(v, values);
    const int32_t k = (x - 280) / 170;
    // Rejects the gap between buttons and places with no button: x 445 gives 165 % 170 = 165, in
    // the gap, while x 620 gives k = 2, which exists only when three choices are offered.
    if ((x - 280) % 170 >= 160 || static_cast<size_t>(k) >= n) return QM_TRAFFIC_NOTHING;
    v->choice = static_cast<uint64_t>(k);
    return carry_out(v, list);
  }
  if (x >= 28 && x <= 207 && y >= 152 && y <= 185) {
    v->top_focus = true;
    v->button = 0;
    v->page = v->page == 0 ? 1 : 0;
    return QM_TRAFFIC_NOTHING;
  }
  if (x >= 28 && x <= 1011 && y >= 230 && y <= 649) {
    v->top_focus = false;
    const bool rules = v->page == 1;
    const uint64_t n = rules ? rule_count(list) : v->count;
    // Row number plus scroll position: y 300 gives 70 / 30 = 2, and with a scroll of 5 that is
    // entry 7. The unpainted pixels under a row belong to that row, and a click below the last
    // entry selects nothing.
    const uint64_t r = static_cast<uint64_t>((y - 230) / 30) + (rules ? v->rule_scroll : v->scroll);
    if (r < n) {
      if (rules) v->rule_selected = r;
      else v->selected = r;
      if (!double_click) {
        if (rules) open_remove_dialog(v, list);
        else open_block_dialog(v);
      }
    }
  }
  return QM_TRAFFIC_NOTHING;
}

// Moves the window of the connection page only and leaves the selection alone, so the selected row
// may go out of sight.
void qm_traffic_scroll(qm_traffic_view* v, int64_t rows) {
  if (!v || v->page == 1) return;
  // The largest scroll still fills the window: 20 rows with 14 shown give 6. From 4, a move by 5
  // exceeds the remaining 2 and ends at 6.
  const int64_t max = v->count > kVisible ? static_cast<int64_t>(v->count - kVisible) : 0;
  int64_t s = static_cast<int64_t>(v->scroll);
  // Saturating add: a wheel burst of any size must not wrap around.
  if (rows > 0) s = rows > max - s ? max : s + rows;
  else if (rows < 0) s = rows < -s ? 0 : s + rows;
  if (s > max) s = max;
  if (s < 0) s = 0;
  v->scroll = static_cast<uint64_t>(s);
}

// Compares texts up to their NUL and only rows in use, so leftover bytes do not make views differ.
// A field added to the view must be added here too, or a change in it goes unnoticed.
bool qm_traffic_view_equal(const qm_traffic_view* a, const qm_traffic_view* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->count != b->count || a->selected != b->selected || a->scroll != b->scroll ||
      a->unreadable != b->unreadable || a->rule_selected != b->rule_selected ||
      a->rule_scroll != b->rule_scroll || a->page != b->page || a->top_focus != b->top_focus ||
      a->button != b->button || a->confirm != b->confirm || a->choice != b->choice ||
      a->status_error != b->status_error ||
      strncmp(a->host_rule, b->host_rule, sizeof a->host_rule) != 0 ||
      strncmp(a->ip_rule, b->ip_rule, sizeof a->ip_rule) != 0 ||
      strncmp(a->status, b->status, sizeof a->status) != 0)
    return false;
  const uint64_t n = a->count < QM_TRAFFIC_ROWS ? a->count : QM_TRAFFIC_ROWS;
  for (uint64_t i = 0; i < n; ++i) {
    const qm_traffic_row &x = a->rows[i], &y = b->rows[i];
    if (strncmp(x.app, y.app, sizeof x.app) != 0 || strncmp(x.remote, y.remote, sizeof x.remote) != 0 ||
        strncmp(x.local, y.local, sizeof x.local) != 0 || strncmp(x.link, y.link, sizeof x.link) != 0 ||
        strncmp(x.host, y.host, sizeof x.host) != 0 ||
        strncmp(x.provider, y.provider, sizeof x.provider) != 0 || x.pid != y.pid ||
        x.count != y.count || x.remote_port != y.remote_port || x.local_port != y.local_port ||
        x.tcp != y.tcp || x.ipv6 != y.ipv6 || x.connected != y.connected ||
        x.blocked != y.blocked || x.direction != y.direction)
      return false;
  }
  return true;
}

// Returns how many lines were written: 0, 1 or 2. Both buffers are emptied first, so an unused
// line is an empty string.
size_t qm_traffic_split_lines(const char* text, size_t max_cells, char* first, size_t first_size,
                              char* second, size_t second_size) {
  if (!first || !second || first_size == 0 || second_size == 0) return 0;
  first[0] = second[0] = '\0';
  if (!text || !*text) return 0;
  if (qm_text_cells(text) <= max_cells) {
    snprintf(first, first_size, "%s", text);
    return 1;
  }
  // Walk whole characters; remember the last space that ends a first line of at most
  // max_cells cells, and where max_cells cells end.
  const char* p = text;
  const char* space = nullptr;
  const char* hard = nullptr;
  size_t used = 0;
  while (*p) {
    uint32_t cp;
    const size_t len = qm_utf8_decode(p, &cp);
    const size_t c = qm_char_cells(cp);
    // The space is tested before its own width is added, so a first line of exactly max_cells
    // counts. With 5 cells, "ab cd efg" splits into "ab cd" and "efg", not after "ab".
    if (cp == ' ' && used <= max_cells) space = p;
    if (used + c > max_cells && !hard) hard = p;
    if (used > max_cells) break;
    used += c;
    p += len;
  }
  const char* cut = space ? space : hard;
  // The space at the break is dropped, while a hard cut loses nothing: with 5 cells, "abcdefgh"
  // becomes "abcde" and "fgh".
  const char* rest = space ? space + 1 : hard;
  snprintf(first, first_size, "%.*s", static_cast<int>(cut - text), text);
  snprintf(second, second_size, "%s", rest);
  // There is no third line, so whatever does not fit into the second is cut off.
  qm_text_cut(second, second_size, max_cells);
  return 2;
}

// Paints in layers: button and counts, rows, notes, status, footer, and an open dialog on top. A
// null list is allowed and shows as an empty rule page.
void qm_render_traffic(qm_frame* f, const qm_traffic_view* v, const qm_blocklist* list) {
  if (!f || !v) return;
  const bool dialog = v->confirm != 0;
  const bool rules = v->page == 1;
  // Button row.
  {
    const char* label = qm_tr(rules ? "BACK TO TRAFFIC" : "BLOCKLIST");
    const bool hot = v->top_focus && !dialog;
    if (hot) frame_box(f, 26, 150, 184, 38, QM_COLOR_TEXT);
    qm_frame_fill(f, 28, 152, 180, 34, hot ? 0x246263 : QM_COLOR_FIELD);
    frame_box(f, 28, 152, 180, 34, hot ? QM_COLOR_ACCENT : QM_COLOR_FIELD_BORDER);
    const qm_draw_element box(28, 152, 180, 34);
    text_raw(f, 28 + (180 - 6 * cells(label)) / 2, 166, label, 1,
             hot ? QM_COLOR_TEXT : QM_COLOR_ACCENT);
  }
  char buf[256];
  const uint64_t n = rules ? rule_count(list) : (v->count < QM_TRAFFIC_ROWS ? v->count : QM_TRAFFIC_ROWS);
  const uint64_t first = rules ? v->rule_scroll : v->scroll;
  const uint64_t sel = rules ? v->rule_selected : v->selected;
  if (rules) {
    snprintf(buf, sizeof buf, qm_tr("RULES ON THE BLOCKLIST: %zu"), static_cast<size_t>(n));
  } else {
    size_t apps = 0;
    // Counts an app at its first row only, by comparing with the rows before it: apps a, b, a give
    // 2.
    for (uint64_t i = 0; i < n; ++i) {
      bool seen = false;
      for (uint64_t j = 0; j < i && !seen; ++j)
        seen = strncmp(v->rows[i].app, v->rows[j].app, sizeof v->rows[i].app) == 0;
      apps += seen ? 0 : 1;
    }
    // The translation is the format, so it must keep both %zu, connections before apps.
    snprintf(buf, sizeof buf, qm_tr("%zu CONNECTIONS FROM %zu APPS"), static_cast<size_t>(n), apps);
  }
  // Right-aligned to x 1012, the right edge of the rows (28 + 984).
  text_raw(f, 1012 - 6 * cells(buf), 166, buf, 1, QM_COLOR_TEXT_SECONDARY);
  if (!rules) {
    static const struct {
      const char* key;
      int32_t x;
    } kHeads[] = {{"DIR", 36},       {"APP", 90},       {"REMOTE HOST OR ADDRESS", 232},
                  {"PORT", 560},     {"PROVIDER", 640}, {"LINK", 850}};
    for (const auto& h : kHeads) text(f, h.x, 212, h.key, 1, QM_COLOR_DIM);
  }
  // The second condition ends the loop after the last entry; with a null list n is 0, so
  // list->rules below is not reached.
  for (uint64_t i = 0; i < kVisible && first + i < n; ++i) {
    const uint64_t r = first + i;
    const int32_t top = 230 + 30 * static_cast<int32_t>(i), y = 240 + 30 * static_cast<int32_t>(i);
    uint32_t fill = QM_COLOR_HEADER;
    // The selected row loses its bright fill and frame while the button or a dialog has the focus,
    // so only one place looks active.
    if (r == sel) fill = v->top_focus || dialog ? QM_COLOR_FIELD : kRowSelected;
    qm_frame_fill(f, 28, top, 984, 27, fill);
    if (r == sel && !v->top_focus && !dialog) frame_box(f, 28, top, 984, 27, QM_COLOR_ACCENT);
    const qm_draw_element row(28, top, 984, 27);
    if (rules) {
      row_text_into(buf, sizeof buf, list->rules[r], QM_BLOCK_TEXT, 90);
      text_raw(f, 40, y, buf, 1, kRule);
    } else {
      draw_connection_row(f, v, v->rows[r], y);
    }
  }
  if (n == 0) text(f, 40, 242, rules ? "NOTHING BLOCKED" : "NO NETWORK CONNECTIONS VISIBLE", 2, QM_COLOR_DIM);
  if (rules) {
    // One line each: the two warnings and the extension note must not share a line.
    if (list && list->invalid_count > 0) {
      snprintf(buf, sizeof buf, qm_tr("%zu SAVED LINES ARE NOT VALID RULES (KEPT IN THE FILE, NOT USED)"),
               static_cast<size_t>(list->invalid_count));
      text_raw(f, 28, 662, buf, 1, QM_COLOR_WARNING);
    }
    if (list && list->dropped > 0) {
      snprintf(buf, sizeof buf,
               qm_tr("%zu MORE INVALID LINES WERE NOT KEPT AND WILL BE GONE AFTER THE NEXT SAVE"),
               static_cast<size_t>(list->dropped));
      text_raw(f, 28, 676, buf, 1, QM_COLOR_WARNING);
    }
    text(f, 28, 690, QM_TEXT_BLOCK_NOTE, 1, QM_COLOR_WARNING);
    text(f, 28, 706,
         "HOST RULES MAY MISS BROWSER QUIC TRAFFIC WITHOUT A READABLE NAME; IP RULES ALWAYS APPLY. "
         "ENTER REMOVES A RULE.",
         1, QM_COLOR_TEXT_SECONDARY);
  } else {
    text(f, 28, 706, QM_TEXT_TRAFFIC_HINT, 1, QM_COLOR_TEXT_SECONDARY);
  }
  if (v->status[0]) {
    char status[sizeof v->status + 1];
    // The bounded copy ends the text even if the status field is filled to its last byte.
    snprintf(status, sizeof status, "%.*s", static_cast<int>(sizeof v->status), v->status);
    text(f, 28, 724, status, 1, v->status_error ? QM_COLOR_WARNING : QM_COLOR_ACCENT);
  }
  draw_footer(f, 5);
  if (dialog) draw_dialog(f, v);
}
