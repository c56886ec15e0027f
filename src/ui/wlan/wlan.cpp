// Wi-Fi tab model: selection, focus areas, the four forms, typed text, clicks and the one
// request each action leaves the view in.
#include "ui/wlan/wlan.h"

#include <string.h>

#include <atomic>

#include "ui/core/text.h"

namespace {

// Turns keys, clicks and typed text into changes of one qm_wlan_view, and returns a command when
// the shell has to act. While a form is open it gets all keys and clicks; otherwise they go to the
// adapter cards, the tools or the network list. Commands pass busy_guard, and the shell then calls
// qm_wlan_take_request, which copies the form's data out, wipes the form and sets `busy`. Nothing
// here but qm_wlan_init clears `busy` again. The adapters come in through qm_wlan_set_adapters,
// which keeps the selection by name.
constexpr int32_t kCardLeft = 28, kCardRight = 323, kCardTop = 176, kCardPitch = 72,
                  kCardHeight = 64;
// Tool k starts at 340 + 134 * k and is 126 wide, which leaves 8 pixels between tools; the fifth
// covers 876 to 1001.
constexpr int32_t kToolLeft = 340, kToolPitch = 134, kToolWidth = 126, kToolTop = 170,
                  kToolBottom = 205;
// 222 to 677 are 456 pixels, exactly 12 rows of 38, so a click in the list cannot land on a
// partial row.
constexpr int32_t kListLeft = 340, kListRight = 1011, kListTop = 222, kListBottom = 677,
                  kRowPitch = 38;
constexpr int32_t kFormFieldLeft = 244, kFormFieldRight = 795, kFieldHeight = 36;
constexpr int32_t kConfirmLeft = 244, kCancelLeft = 460, kButtonWidth = 200, kButtonHeight = 40;

// A form's fields in focus order.
struct field_list {
  // Points at one of the constant arrays below, which live as long as the program, so a field_list
  // can be copied and returned freely.
  const int32_t* items;
  int32_t count;
};
constexpr int32_t kPasswordFields[] = {QM_WLAN_FIELD_PASSWORD, QM_WLAN_FIELD_CONFIRM,
                                       QM_WLAN_FIELD_CANCEL};
constexpr int32_t kEnterpriseFields[] = {QM_WLAN_FIELD_USER, QM_WLAN_FIELD_PASSWORD,
                                         QM_WLAN_FIELD_CONFIRM, QM_WLAN_FIELD_CANCEL};
constexpr int32_t kHiddenFields[] = {QM_WLAN_FIELD_SSID, QM_WLAN_FIELD_PASSWORD,
                                     QM_WLAN_FIELD_CONFIRM, QM_WLAN_FIELD_CANCEL};
constexpr int32_t kForgetFields[] = {QM_WLAN_FIELD_CONFIRM, QM_WLAN_FIELD_CANCEL};

field_list fields_of(int32_t form) {
  switch (form) {
    case QM_WLAN_FORM_ENTERPRISE: return {kEnterpriseFields, 4};
    case QM_WLAN_FORM_HIDDEN: return {kHiddenFields, 4};
    case QM_WLAN_FORM_FORGET: return {kForgetFields, 2};
    default: return {kPasswordFields, 3};  // any other form acts as the password form
  }
}

// Returns the field's place in the form's order. A field the form does not have counts as the
// first, so the key handling always has a valid index.
int32_t position(const field_list& l, int32_t field) {
  for (int32_t i = 0; i < l.count; ++i)
    if (l.items[i] == field) return i;
  return 0;
}

// A range test: it holds only while the text fields are numbered in a row with no button between
// them.
bool is_text_field(int32_t f) { return f >= QM_WLAN_FIELD_SSID && f <= QM_WLAN_FIELD_PASSWORD; }

// Atomic, so it may be set on one thread and read on another. The relaxed order makes no other
// data visible along with it.
std::atomic<int> g_admin_prompt{0};

// Texts from the shell need not be terminated: copy at most what fits, always terminated.
void copy_text(char* dst, size_t dst_size, const char* src, size_t src_size) {
  // Reads no further than the source array and keeps one byte of the target for the NUL. The rest
  // of the target is zeroed, so nothing of a longer, older text stays behind. The target needs at
  // least one byte and must not overlap the source.
  const size_t n = strnlen(src, src_size < dst_size ? src_size : dst_size - 1);
  memcpy(dst, src, n);
  memset(dst + n, 0, dst_size - n);
}

template <size_t N>
bool same_text(const char (&a)[N], const char (&b)[N]) {
  // Bytes after the NUL do not count, and a text without a NUL is compared over its N bytes at
  // most.
  return strncmp(a, b, N) == 0;
}

// The number of entries that may be indexed: 0 without an adapter, and never more than the array
// holds, whatever `count` says.
uint64_t network_count(const qm_wlan_adapter* a) {
  if (!a) return 0;
  return a->count < QM_WLAN_MAX_NETWORKS ? a->count : QM_WLAN_MAX_NETWORKS;
}

uint64_t adapter_count(const qm_wlan_view* v) {
  return v->count < QM_WLAN_MAX_ADAPTERS ? v->count : QM_WLAN_MAX_ADAPTERS;
}

// The selected adapter, or null when the index lies past the list, as it does with no adapters at
// all. Callers have to test for null.
qm_wlan_adapter* current(qm_wlan_view* v) {
  return v->adapter < adapter_count(v) ? &v->adapters[v->adapter] : nullptr;
}

qm_wlan_network* selected_network(qm_wlan_view* v) {
  qm_wlan_adapter* a = current(v);
  return a && v->network < network_count(a) ? &a->networks[v->network] : nullptr;
}

uint64_t networks(qm_wlan_view* v) { return network_count(current(v)); }

// The fifth tool, the login page, exists only while the portal state asks for a login.
int32_t tool_count(const qm_wlan_view* v) { return v->portal == QM_WLAN_PORTAL_LOGIN ? 5 : 4; }

void wipe_form_texts(qm_wlan_view* v) {
  // explicit_bzero is used because the compiler may drop a plain memset whose result is not read
  // again, and the password would stay in memory.
  explicit_bzero(v->ssid, sizeof v->ssid);
  explicit_bzero(v->user, sizeof v->user);
  explicit_bzero(v->password, sizeof v->password);
}

// Leaves `field` and `form_security` as they are; open_form sets both anew.
void close_form(qm_wlan_view* v) {
  v->form = QM_WLAN_FORM_NONE;
  v->editing = false;
  wipe_form_texts(v);
}

// Opens a form on a wiped slate. The status line lies under the dialog's backdrop and the
// dialog shows it inside, so an older message is dropped: what the dialog shows concerns it.
void open_form(qm_wlan_view* v, int32_t form, int32_t field, int32_t security, bool editing) {
  // The wipe clears `ssid` too, so a caller that wants a network name in the form must write it
  // after this call, as press_tool and connect_selected do.
  close_form(v);
  v->form = form;
  v->field = field;
  v->form_security = security;
  v->editing = editing;
  qm_wlan_set_status(v, "", false);
}

// Keeps the selected network among the visible rows.
void keep_visible(qm_wlan_view* v) {
  // Moves the window by the least needed: up until the selection is the first row, or down until
  // it is the last. With 12 visible rows, selecting network 14 from scroll 0 gives scroll 3, which
  // shows 3 to 14.
  if (v->network < v->scroll) v->scroll = v->network;
  if (v->network >= v->scroll + QM_WLAN_VISIBLE_ROWS)
    v->scroll = v->network - (QM_WLAN_VISIBLE_ROWS - 1);
}

// Runs a tool for both the keyboard and the mouse. Without a selected adapter no tool does
// anything. A tool either returns a command, opens a form or leaves a status text.
int32_t press_tool(qm_wlan_view* v, int32_t index) {
  qm_wlan_adapter* a = current(v);
  if (!a) return QM_WLAN_CMD_NONE;
  switch (index) {
    case QM_WLAN_TOOL_SCAN:
      return v->location_needed ? QM_WLAN_CMD_LOCATION : QM_WLAN_CMD_SCAN;
    case QM_WLAN_TOOL_HIDDEN:
      // Typing can start at once in the name field. The security is unknown here, so submit asks
      // for no minimum password length.
      open_form(v, QM_WLAN_FORM_HIDDEN, QM_WLAN_FIELD_SSID, QM_WLAN_SEC_UNKNOWN, true);
      return QM_WLAN_CMD_NONE;
    case QM_WLAN_TOOL_DISCONNECT:
      if (a->connected) return QM_WLAN_CMD_DISCONNECT;
      qm_wlan_set_status(v, "NOT CONNECTED", false);
      return QM_WLAN_CMD_NONE;
    case QM_WLAN_TOOL_FORGET: {
      // The name to forget comes from the selected network if it is known, else from the network
      // the adapter reports for itself. With neither there is nothing to ask about.
      const qm_wlan_network* n = selected_network(v);
      const char* name = nullptr;
      size_t size = 0;
      if (n && n->ssid_known) {
        name = n->ssid;
        size = sizeof n->ssid;
      } else if (a->ssid_known) {
        name = a->ssid;
        size = sizeof a->ssid;
      }
      if (!name) {
        qm_wlan_set_status(v, "SELECT A NETWORK TO FORGET", true);
        return QM_WLAN_CMD_NONE;
      }
      char chosen[sizeof v->ssid];
      copy_text(chosen, sizeof chosen, name, size);  // `name` lives in the view: copy first
      // The focus starts on CANCEL, so pressing the activate key twice does not forget a network
      // by accident.
      open_form(v, QM_WLAN_FORM_FORGET, QM_WLAN_FIELD_CANCEL, QM_WLAN_SEC_UNKNOWN, false);
      memcpy(v->ssid, chosen, sizeof chosen);
      return QM_WLAN_CMD_NONE;
    }
    case QM_WLAN_TOOL_LOGIN_PAGE:
      // Tested again because `tool` may still point at the fifth tool after the portal state has
      // changed.
      return v->portal == QM_WLAN_PORTAL_LOGIN ? QM_WLAN_CMD_LOGIN_PAGE : QM_WLAN_CMD_NONE;
    default:
      return QM_WLAN_CMD_NONE;
  }
}

// Joins the selected network: an open one gives the command at once, the others open a form whose
// submit gives it later. Either way `ssid` and `form_security` hold what qm_wlan_take_request will
// copy.
int32_t connect_selected(qm_wlan_view* v) {
  const qm_wlan_network* n = selected_network(v);
  if (!n) return QM_WLAN_CMD_NONE;
  if (!n->ssid_known) {
    // From here on the scan tool and the adapter cards return the location command instead of a
    // scan.
    v->location_needed = true;
    qm_wlan_set_status(v, "NETWORK NAMES ARE HIDDEN: ALLOW LOCATION ACCESS FOR QUAYMARTEN", true);
    return QM_WLAN_CMD_NONE;
  }
  if (n->current) {
    qm_wlan_set_status(v, "ALREADY CONNECTED", false);
    return QM_WLAN_CMD_NONE;
  }
  const int32_t security = n->security;
  char name[sizeof v->ssid];
  copy_text(name, sizeof name, n->ssid, sizeof n->ssid);
  if (security == QM_WLAN_SEC_OPEN) {
    // Clears what an earlier form left before the name goes in, so an open network is never joined
    // with an old password in the request.
    close_form(v);
    memcpy(v->ssid, name, sizeof name);
    v->form_security = QM_WLAN_SEC_OPEN;
    return QM_WLAN_CMD_CONNECT;  // no form: an open network is joined at once
  }
  // Only enterprise networks need a user name. Each remaining kind uses the password form, which
  // carries the security along for the length test in submit.
  if (security == QM_WLAN_SEC_ENTERPRISE)
    open_form(v, QM_WLAN_FORM_ENTERPRISE, QM_WLAN_FIELD_USER, security, true);
  else
    open_form(v, QM_WLAN_FORM_PASSWORD, QM_WLAN_FIELD_PASSWORD, security, true);
  memcpy(v->ssid, name, sizeof name);
  return QM_WLAN_CMD_NONE;
}

// Checks the open form and returns its command. The form stays open either way: after an error so
// that it can be corrected, after success until qm_wlan_take_request has copied and closed it.
int32_t submit(qm_wlan_view* v) {
  switch (v->form) {
    case QM_WLAN_FORM_ENTERPRISE:
      if (!v->user[0] || !v->password[0]) {
        qm_wlan_set_status(v, "ENTER USER NAME AND PASSWORD", true);
        return QM_WLAN_CMD_NONE;
      }
      return QM_WLAN_CMD_CONNECT;
    case QM_WLAN_FORM_HIDDEN:
      if (!v->ssid[0]) {
        qm_wlan_set_status(v, "ENTER THE NETWORK NAME", true);
        v->field = QM_WLAN_FIELD_SSID;
        return QM_WLAN_CMD_NONE;
      }
      return QM_WLAN_CMD_CONNECT;  // an empty password joins an open network
    case QM_WLAN_FORM_FORGET:
      // Needs no check: the form is opened only after press_tool has found a name, and it has no
      // text field to change it.
      return QM_WLAN_CMD_FORGET;
    default:
      // 7 bytes are refused and 8 pass. Networks of another security go through with whatever was
      // typed, even nothing.
      if (v->form_security == QM_WLAN_SEC_WPA && strnlen(v->password, sizeof v->password) <= 7) {
        qm_wlan_set_status(v, "WPA PASSWORDS HAVE AT LEAST 8 CHARACTERS", true);
        v->field = QM_WLAN_FIELD_PASSWORD;
        return QM_WLAN_CMD_NONE;
      }
      return QM_WLAN_CMD_CONNECT;
  }
}

// Gives the buffer and size of the focused text. Any field other than SSID and USER yields the
// password, so the caller must know that a text field has the focus.
char* edited_text(qm_wlan_view* v, size_t* size) {
  switch (v->field) {
    case QM_WLAN_FIELD_SSID: *size = sizeof v->ssid; return v->ssid;
    case QM_WLAN_FIELD_USER: *size = sizeof v->user; return v->user;
    default: *size = sizeof v->password; return v->password;
  }
}

// Removes the last character: the last byte and the continuation bytes before it, never
// walking before the field's first byte (a field may hold stray continuation bytes). The
// removed bytes are wiped, not just cut off, as the field may be a password.
void backspace(char* s, size_t size) {
  size_t len = strnlen(s, size);
  if (len == 0) return;
  // For 'a' followed by the two bytes C3 A9 the length is 3: start goes from 2 (A9, a continuation
  // byte) to 1 (C3, a first byte) and stops, so both bytes go and 'a' stays.
  size_t start = len - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  explicit_bzero(s + start, len - start);
}

// Handles keys in two modes. While editing, keys only end the editing or delete a character, and
// no command can result; otherwise they move the focus, start editing, submit or close.
int32_t form_key(qm_wlan_view* v, int32_t key) {
  const field_list l = fields_of(v->form);
  const int32_t i = position(l, v->field);
  if (v->editing) {
    switch (key) {
      // Tab leaves the text and moves on in one step, without starting to edit the next field.
      case QM_WLAN_KEY_TAB:
        v->editing = false;
        if (i + 1 < l.count) v->field = l.items[i + 1];
        break;
      case QM_WLAN_KEY_ACTIVATE:
      // Escape ends only the editing here, with the text kept; it takes a second Escape to close
      // the form and wipe it.
      case QM_WLAN_KEY_ESCAPE:
        v->editing = false;
        break;
      case QM_WLAN_KEY_BACKSPACE: {
        size_t size = 0;
        char* s = edited_text(v, &size);
        backspace(s, size);
        break;
      }
      default:
        break;
    }
    return QM_WLAN_CMD_NONE;
  }
  switch (key) {
    case QM_WLAN_KEY_UP:
      // The two buttons stand side by side, so up from CANCEL goes to the password above rather
      // than to CONFIRM, its neighbour in the list. The forget form has no password field and
      // stays put.
      if (v->field == QM_WLAN_FIELD_CANCEL) {
        if (v->form != QM_WLAN_FORM_FORGET) v->field = QM_WLAN_FIELD_PASSWORD;
      } else if (i > 0) {
        v->field = l.items[i - 1];
      }
      break;
    case QM_WLAN_KEY_DOWN:
      // CONFIRM is excluded because the next entry, CANCEL, is beside it and not below; LEFT and
      // RIGHT move between them.
      if (v->field != QM_WLAN_FIELD_CONFIRM && i + 1 < l.count) v->field = l.items[i + 1];
      break;
    case QM_WLAN_KEY_TAB:
      // Wraps around: in the password form CANCEL is entry 2, and (2 + 1) % 3 leads back to the
      // password.
      v->field = l.items[(i + 1) % l.count];
      break;
    case QM_WLAN_KEY_LEFT:
      if (v->field == QM_WLAN_FIELD_CANCEL) v->field = QM_WLAN_FIELD_CONFIRM;
      break;
    case QM_WLAN_KEY_RIGHT:
      if (v->field == QM_WLAN_FIELD_CONFIRM) v->field = QM_WLAN_FIELD_CANCEL;
      break;
    case QM_WLAN_KEY_ACTIVATE:
      if (is_text_field(v->field)) v->editing = true;
      else if (v->field == QM_WLAN_FIELD_CANCEL) close_form(v);
      else if (v->field == QM_WLAN_FIELD_CONFIRM) return submit(v);
      break;
    case QM_WLAN_KEY_ESCAPE:
      close_form(v);
      break;
    default:
      break;
  }
  return QM_WLAN_CMD_NONE;
}

// Handles keys while no form is open. Tab goes from adapters to tools to networks and back,
// passing over an empty network list; the other keys depend on the focused area.
int32_t area_key(qm_wlan_view* v, int32_t key) {
  const uint64_t n = networks(v);
  if (key == QM_WLAN_KEY_TAB) {
    if (v->area == QM_WLAN_AREA_ADAPTERS) v->area = QM_WLAN_AREA_TOOLS;
    else if (v->area == QM_WLAN_AREA_TOOLS)
      v->area = n ? QM_WLAN_AREA_NETWORKS : QM_WLAN_AREA_ADAPTERS;
    else v->area = QM_WLAN_AREA_ADAPTERS;
    return QM_WLAN_CMD_NONE;
  }
  switch (v->area) {
    case QM_WLAN_AREA_ADAPTERS:
      switch (key) {
        case QM_WLAN_KEY_UP:
          // The step is taken only if it lands on an existing adapter, so an index far past the
          // list does not creep down through invalid values.
          if (v->adapter > 0 && v->adapter - 1 < adapter_count(v)) {
            --v->adapter;
            // Row and scroll belong to the old adapter's list and mean nothing in the new one.
            v->network = v->scroll = 0;
          }
          break;
        case QM_WLAN_KEY_DOWN:
          if (v->adapter + 1 < adapter_count(v)) {
            ++v->adapter;
            v->network = v->scroll = 0;
          }
          break;
        case QM_WLAN_KEY_RIGHT:
          v->area = n ? QM_WLAN_AREA_NETWORKS : QM_WLAN_AREA_TOOLS;
          break;
        case QM_WLAN_KEY_ACTIVATE:
          if (current(v)) return v->location_needed ? QM_WLAN_CMD_LOCATION : QM_WLAN_CMD_SCAN;
          break;
        default:
          break;
      }
      return QM_WLAN_CMD_NONE;
    case QM_WLAN_AREA_TOOLS:
      switch (key) {
        case QM_WLAN_KEY_RIGHT:
          if (v->tool + 1 < tool_count(v)) ++v->tool;
          break;
        case QM_WLAN_KEY_LEFT:
          // Left of the first tool are the adapter cards, so the focus moves there.
          if (v->tool > 0) --v->tool;
          else v->area = QM_WLAN_AREA_ADAPTERS;
          break;
        case QM_WLAN_KEY_DOWN:
          if (n) v->area = QM_WLAN_AREA_NETWORKS;
          break;
        case QM_WLAN_KEY_ACTIVATE:
          return press_tool(v, v->tool);
        default:
          break;
      }
      return QM_WLAN_CMD_NONE;
    default: {  // networks
      int32_t result = QM_WLAN_CMD_NONE;
      switch (key) {
        case QM_WLAN_KEY_UP:
          // Up from the first network leaves the list for the tools above it.
          if (v->network > 0) --v->network;
          else v->area = QM_WLAN_AREA_TOOLS;
          break;
        case QM_WLAN_KEY_DOWN:
          if (v->network + 1 < n) ++v->network;
          break;
        case QM_WLAN_KEY_LEFT:
          v->area = QM_WLAN_AREA_ADAPTERS;
          break;
        case QM_WLAN_KEY_ACTIVATE:
          result = connect_selected(v);
          break;
        default:
          break;
      }
      // Runs after each key, even one that moves nothing: qm_wlan_scroll can take the selected row
      // out of sight, and this brings it back.
      keep_visible(v);
      return result;
    }
  }
}

// While an action runs, only the login page may still be opened.
int32_t busy_guard(qm_wlan_view* v, int32_t result) {
  // Only the command is held back; what the handler did to the view stays. A form submitted too
  // early therefore remains open with its text, ready to be sent again.
  if (v->busy && result != QM_WLAN_CMD_NONE && result != QM_WLAN_CMD_LOGIN_PAGE) {
    qm_wlan_set_status(v, "PLEASE WAIT: THE LAST WI-FI ACTION IS STILL RUNNING", true);
    return QM_WLAN_CMD_NONE;
  }
  return result;
}

// Both ends belong to the range, so callers pass left + width - 1 as the right edge.
bool within(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Finds the clicked field by the same qm_wlan_form_field_y the keys never need, so the places
// follow the form's own list. A click on a text starts editing, one on a button acts at once, and
// one elsewhere only ends the editing.
int32_t form_pointer(qm_wlan_view* v, int32_t x, int32_t y) {
  const field_list l = fields_of(v->form);
  for (int32_t i = 0; i < l.count; ++i) {
    const int32_t f = l.items[i];
    const int32_t top = qm_wlan_form_field_y(v, f);
    if (is_text_field(f)) {
      if (within(x, kFormFieldLeft, kFormFieldRight) && within(y, top, top + kFieldHeight - 1)) {
        v->field = f;
        v->editing = true;
        return QM_WLAN_CMD_NONE;
      }
    } else if (f == QM_WLAN_FIELD_CONFIRM) {
      if (within(x, kConfirmLeft, kConfirmLeft + kButtonWidth - 1) &&
          within(y, top, top + kButtonHeight - 1)) {
        v->editing = false;
        v->field = QM_WLAN_FIELD_CONFIRM;
        return submit(v);
      }
    } else if (within(x, kCancelLeft, kCancelLeft + kButtonWidth - 1) &&
               within(y, top, top + kButtonHeight - 1)) {
      close_form(v);
      return QM_WLAN_CMD_NONE;
    }
  }
  v->editing = false;
  return QM_WLAN_CMD_NONE;
}

// Tries the cards, then the tools, then the list. A single click selects a card or a row, and a
// double click also scans or connects; a tool is pressed by a single click.
int32_t area_pointer(qm_wlan_view* v, int32_t x, int32_t y, bool double_click) {
  const uint64_t count = adapter_count(v);
  if (within(x, kCardLeft, kCardRight) && count > 0) {
    for (uint64_t i = 0; i < count; ++i) {
      const int32_t top = kCardTop + kCardPitch * static_cast<int32_t>(i);
      // Card 1 covers y 248 to 311. The 8 pixels between cards, such as 240 to 247, select
      // nothing.
      if (!within(y, top, top + kCardHeight - 1)) continue;
      // Clicking the adapter that is already selected keeps the chosen network and the scroll
      // position.
      if (v->adapter != i) {
        v->adapter = i;
        v->network = v->scroll = 0;
      }
      v->area = QM_WLAN_AREA_ADAPTERS;
      if (!double_click) return QM_WLAN_CMD_NONE;
      return v->location_needed ? QM_WLAN_CMD_LOCATION : QM_WLAN_CMD_SCAN;
    }
  }
  if (within(y, kToolTop, kToolBottom)) {
    for (int32_t k = 0; k < tool_count(v); ++k) {
      const int32_t left = kToolLeft + kToolPitch * k;
      if (!within(x, left, left + kToolWidth - 1)) continue;
      v->area = QM_WLAN_AREA_TOOLS;
      v->tool = k;
      return press_tool(v, k);
    }
  }
  if (current(v) && within(x, kListLeft, kListRight) && within(y, kListTop, kListBottom)) {
    // At y = 300 the row is (300 - 222) / 38 = 2, so the third visible row is hit: entry scroll +
    // 2.
    const uint64_t entry = v->scroll + static_cast<uint64_t>((y - kListTop) / kRowPitch);
    // A click below the last network changes neither the selection nor the focus.
    if (entry >= networks(v)) return QM_WLAN_CMD_NONE;
    v->area = QM_WLAN_AREA_NETWORKS;
    // Must be set before connect_selected, which works on the selected network.
    v->network = entry;
    return double_click ? connect_selected(v) : QM_WLAN_CMD_NONE;
  }
  return QM_WLAN_CMD_NONE;
}

}  // namespace

void qm_wlan_init(qm_wlan_view* view) {
  // Clears the whole record, with any password still in it. Everything a caller set before is
  // lost, so this comes first.
  if (view) explicit_bzero(view, sizeof *view);
}

const qm_wlan_adapter* qm_wlan_current(const qm_wlan_view* view) {
  // The cast only lets both kinds of caller share one lookup; current() does not write to the
  // view.
  return view ? current(const_cast<qm_wlan_view*>(view)) : nullptr;
}

int32_t qm_wlan_bars(int32_t rssi) {
  // 0 stands for no reading and must be caught first, as it would pass the next test and show 4
  // bars. A value of -70 gives 2.
  if (rssi == 0) return 0;
  if (rssi >= -55) return 4;
  if (rssi >= -67) return 3;
  if (rssi >= -75) return 2;
  if (rssi >= -85) return 1;
  return 0;
}

void qm_wlan_set_status(qm_wlan_view* view, const char* text, bool error) {
  if (!view) return;
  // Cut between characters, not inside one.
  const size_t n =
      text ? qm_utf8_fit(text, strnlen(text, sizeof view->status), sizeof view->status - 1) : 0;
  // memmove, as the text may lie inside `status` itself. A null text gives n = 0 and so an empty
  // status line.
  memmove(view->status, text ? text : "", n);
  memset(view->status + n, 0, sizeof view->status - n);
  view->status_error = error;
}

// Replaces the adapter list but keeps the selection where the same names turn up again. The old
// names are copied out first, because the loop overwrites the records that hold them.
void qm_wlan_set_adapters(qm_wlan_view* view, const qm_wlan_adapter* adapters, uint64_t count) {
  if (!view) return;
  // Remember the selection by name.
  bool had_adapter = false, had_network = false;
  char name[sizeof view->adapters[0].name] = {};
  char ssid[sizeof view->ssid] = {};
  if (const qm_wlan_adapter* a = current(view)) {
    had_adapter = true;
    copy_text(name, sizeof name, a->name, sizeof a->name);
    // Only a known name identifies a network: hidden ones all share the empty name.
    if (const qm_wlan_network* n = selected_network(view); n && n->ssid_known) {
      had_network = true;
      copy_text(ssid, sizeof ssid, n->ssid, sizeof n->ssid);
    }
  }
  // A null list counts as empty, whatever the count says.
  if (!adapters) count = 0;
  if (count > QM_WLAN_MAX_ADAPTERS) count = QM_WLAN_MAX_ADAPTERS;
  for (uint64_t i = 0; i < count; ++i) {
    qm_wlan_adapter& d = view->adapters[i];
    // The caller may pass the view's own array; then there is nothing to copy and only the repairs
    // below apply.
    if (&d != &adapters[i]) memmove(&d, &adapters[i], sizeof d);
    // The keys, clicks, drawing and redraw test index `networks` by the count: bound it here.
    if (d.count > QM_WLAN_MAX_NETWORKS) d.count = QM_WLAN_MAX_NETWORKS;
    // The last byte is forced to NUL because strcmp below would otherwise run past a text that
    // fills its array.
    d.name[sizeof d.name - 1] = 0;
    d.label[sizeof d.label - 1] = 0;
    d.ssid[sizeof d.ssid - 1] = 0;
    for (qm_wlan_network& n : d.networks) n.ssid[sizeof n.ssid - 1] = 0;
  }
  // Clears the slots behind the new list, so no data of an adapter that has gone stays in the
  // view.
  for (uint64_t i = count; i < QM_WLAN_MAX_ADAPTERS; ++i)
    memset(&view->adapters[i], 0, sizeof view->adapters[i]);
  view->count = count;
  // If the old adapter is gone, this leaves the first adapter and its first network selected.
  view->adapter = view->network = view->scroll = 0;
  bool found = false;
  if (had_adapter) {
    for (uint64_t i = 0; i < count && !found; ++i) {
      if (strcmp(view->adapters[i].name, name) != 0) continue;
      found = true;
      view->adapter = i;
      // Without a named network to look for, the adapter alone is restored, with its first row
      // selected.
      if (!had_network) break;
      const qm_wlan_adapter& a = view->adapters[i];
      for (uint64_t k = 0; k < a.count; ++k) {
        if (!a.networks[k].ssid_known || strcmp(a.networks[k].ssid, ssid) != 0) continue;
        view->network = k;
        // A network further down becomes the last visible row; one that fits on the first page
        // leaves the scroll at 0.
        if (k >= QM_WLAN_VISIBLE_ROWS) view->scroll = k - (QM_WLAN_VISIBLE_ROWS - 1);
        break;
      }
    }
  }
  // The focus must not stay in a list that is empty or belongs to a different adapter than before,
  // where the next key would act on another network.
  if (view->area == QM_WLAN_AREA_NETWORKS && (!found || networks(view) == 0))
    view->area = QM_WLAN_AREA_TOOLS;
}

int32_t qm_wlan_key_action(qm_wlan_view* view, int32_t key) {
  if (!view) return QM_WLAN_CMD_NONE;
  const int32_t r = view->form != QM_WLAN_FORM_NONE ? form_key(view, key) : area_key(view, key);
  return busy_guard(view, r);
}

// Adds typed or pasted text all or nothing: room and bytes are checked before anything is written.
// It works only while a text field is being edited.
bool qm_wlan_text(qm_wlan_view* view, const char* bytes, size_t length) {
  if (!view || !bytes || view->form == QM_WLAN_FORM_NONE || !view->editing ||
      !is_text_field(view->field))
    return false;
  size_t size = 0;
  char* s = edited_text(view, &size);
  const size_t used = strnlen(s, size);
  // The field is kept terminated, so `used` is at most size - 1 and the subtraction does not wrap.
  // In a field of 64 bytes holding 60, 3 more fit and 4 are refused.
  if (length > size - 1 - used) return false;  // must fit with the terminating NUL
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Control bytes are refused, among them line breaks in pasted text. Bytes from 0x80 up pass,
    // so UTF-8 can be entered.
    if (c < 0x20 || c == 0x7F) return false;
  }
  memcpy(s + used, bytes, length);
  s[used + length] = 0;
  return true;
}

// A double click has no meaning of its own in a form, so the flag goes to the areas only.
int32_t qm_wlan_pointer(qm_wlan_view* view, int32_t x, int32_t y, bool double_click) {
  if (!view) return QM_WLAN_CMD_NONE;
  const int32_t r = view->form != QM_WLAN_FORM_NONE ? form_pointer(view, x, y)
                                                     : area_pointer(view, x, y, double_click);
  return busy_guard(view, r);
}

// Moves the visible window and leaves the selection alone; the next key in the list brings the
// selected row back into view.
void qm_wlan_scroll(qm_wlan_view* view, int32_t rows) {
  if (!view || !current(view)) return;
  const uint64_t n = networks(view);
  // The last useful scroll position: 20 networks with 12 visible rows give 8, and a list that fits
  // gives 0.
  const int64_t max = n > QM_WLAN_VISIBLE_ROWS ? static_cast<int64_t>(n - QM_WLAN_VISIBLE_ROWS) : 0;
  // `scroll` may come from anywhere: bound it before the sum.
  int64_t s = view->scroll > static_cast<uint64_t>(max) ? max : static_cast<int64_t>(view->scroll);
  s += rows;
  view->scroll = static_cast<uint64_t>(s < 0 ? 0 : s > max ? max : s);
}

// Gives the top of a field, counted from the text fields the form has. In the enterprise form the
// user name is at 318, the password at 380 and both buttons at 310 + 62 * 2 = 434; in the forget
// form the buttons are at 310. A text field the form lacks gives -1.
int32_t qm_wlan_form_field_y(const qm_wlan_view* view, int32_t field) {
  if (!view) return -1;
  const field_list l = fields_of(view->form);
  int32_t texts = 0, index = -1;
  for (int32_t i = 0; i < l.count; ++i) {
    if (!is_text_field(l.items[i])) continue;
    if (l.items[i] == field) index = texts;
    ++texts;
  }
  if (field == QM_WLAN_FIELD_CONFIRM || field == QM_WLAN_FIELD_CANCEL) return 310 + 62 * texts;
  return index < 0 ? -1 : 318 + 62 * index;
}

// Moves the data of a command from the view into the request and marks the view busy. It has to be
// called before another form is opened, which would wipe the texts. Afterwards the request holds
// the password, and qm_wlan_wipe_request clears it.
void qm_wlan_take_request(qm_wlan_view* view, int32_t command, qm_wlan_request* request) {
  if (!request) return;
  qm_wlan_wipe_request(request);
  request->type = command;
  if (!view) return;
  if (const qm_wlan_adapter* a = current(view))
    copy_text(request->interface, sizeof request->interface, a->name, sizeof a->name);
  copy_text(request->ssid, sizeof request->ssid, view->ssid, sizeof view->ssid);
  copy_text(request->user, sizeof request->user, view->user, sizeof view->user);
  copy_text(request->password, sizeof request->password, view->password, sizeof view->password);
  request->security = view->form_security;
  // A connect with no name in the view falls back to the selected network, taking its security
  // along so that the two match.
  if (command == QM_WLAN_CMD_CONNECT && !request->ssid[0]) {
    if (const qm_wlan_network* n = selected_network(view)) {
      copy_text(request->ssid, sizeof request->ssid, n->ssid, sizeof n->ssid);
      request->security = n->security;
    }
  }
  // Comes after all the copies, because it wipes the texts they read.
  close_form(view);
  // The login page does not count as a running action, in line with busy_guard, which lets it
  // through at any time.
  if (command != QM_WLAN_CMD_NONE && command != QM_WLAN_CMD_LOGIN_PAGE) view->busy = true;
}

void qm_wlan_wipe_request(qm_wlan_request* request) {
  if (request) explicit_bzero(request, sizeof *request);
}

// Clears the texts only: the form stays open with its focus, unlike after close_form.
void qm_wlan_wipe_form(qm_wlan_view* view) {
  if (view) wipe_form_texts(view);
}

// Compares what the view holds field by field, so padding and bytes after a text's end make no
// difference. A field added to the view, an adapter or a network has to be added here too, or a
// change in it goes unnoticed.
bool qm_wlan_view_equal(const qm_wlan_view* a, const qm_wlan_view* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->count != b->count || a->adapter != b->adapter || a->network != b->network ||
      a->scroll != b->scroll || a->area != b->area || a->tool != b->tool || a->busy != b->busy ||
      a->location_needed != b->location_needed || a->portal != b->portal || a->form != b->form ||
      a->field != b->field || a->editing != b->editing || a->form_security != b->form_security ||
      a->status_error != b->status_error || a->service_missing != b->service_missing ||
      !same_text(a->ssid, b->ssid) ||
      !same_text(a->user, b->user) || !same_text(a->password, b->password) ||
      !same_text(a->status, b->status))
    return false;
  // Only entries in use are compared. The counts were found equal above, so one bound serves both
  // views, and the network loop relies on the x.count test in the same way.
  for (uint64_t i = 0; i < adapter_count(a); ++i) {
    const qm_wlan_adapter &x = a->adapters[i], &y = b->adapters[i];
    if (!same_text(x.name, y.name) || !same_text(x.label, y.label) || x.powered != y.powered ||
        x.connected != y.connected || x.ssid_known != y.ssid_known || x.usb != y.usb ||
        x.scanned != y.scanned || x.rssi != y.rssi || x.scan_error != y.scan_error ||
        !same_text(x.ssid, y.ssid) || x.count != y.count)
      return false;
    for (uint64_t k = 0; k < network_count(&x); ++k) {
      const qm_wlan_network &p = x.networks[k], &q = y.networks[k];
      if (!same_text(p.ssid, q.ssid) || p.ssid_known != q.ssid_known || p.wpa3 != q.wpa3 ||
          p.current != q.current || p.security != q.security || p.rssi != q.rssi ||
          p.channel != q.channel || p.band_mhz != q.band_mhz)
        return false;
    }
  }
  return true;
}

void qm_wlan_set_admin_prompt(int value) { g_admin_prompt.store(value, std::memory_order_relaxed); }

int qm_wlan_admin_prompt(void) { return g_admin_prompt.load(std::memory_order_relaxed); }
