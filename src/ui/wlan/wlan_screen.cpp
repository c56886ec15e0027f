// Wi-Fi screen: adapter cards, tool buttons, the selected adapter's network list, the web-login
// and status lines and, while a form is open, its modal dialog.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "ui/core/draw_log.h"
#include "ui/core/platform_texts.h"
#include "ui/core/safe_text.h"
#include "ui/core/text.h"
#include "ui/core/widgets.h"
#include "ui/traffic/traffic.h"
#include "ui/wlan/wlan.h"

namespace {

// kSelectedFace marks a selected card or row and also serves as the resting face of the tool
// buttons and CANCEL. A selected network row switches to kListFocusFace only while the list has
// the focus and no form is open.
constexpr uint32_t kSelectedFace = 0x182B40;
constexpr uint32_t kListFocusFace = 0x244959;
constexpr uint32_t kBarOff = 0x344A61;
constexpr uint32_t kBackdrop = 0x060A11;
constexpr uint32_t kConfirmFocusFace = 0x27706D;  // accent over the panel at 110/255
constexpr uint32_t kConfirmFace = 0x1E4D55;       // ... at 60/255

// Cards are 72 apart, so the seventh ends at y 672 and the eighth covers 680 to 744. That is why
// the bottom lines need another place when eight adapters are shown.
constexpr int32_t kCardX = 28, kCardW = 296, kCardH = 64, kCardTop = 176, kCardPitch = 72;
constexpr int32_t kCardText = 76;   // card title and status
constexpr int32_t kCardBars = 290;  // signal bars of a connected card
constexpr int32_t kToolX = 340, kToolPitch = 134, kToolW = 126, kToolY = 170, kToolH = 36;
// Twelve rows of pitch 38, the last one 34 high, span 222 to 674. The 452 pixels between are the
// scroll bar's track in network_list, so a change of row size or count must be carried over there.
constexpr int32_t kListX = 340, kListW = 672, kListTop = 222, kRowPitch = 38, kRowH = 34;
constexpr int32_t kNameX = 386, kLockX = 740, kWordX = 776, kBandX = 860;
constexpr int32_t kPanelX = 220, kPanelY = 230, kPanelW = 600;
constexpr int32_t kTitleX = 282, kDialogTextX = 244;
constexpr int32_t kGap = 6;  // least room between a text and what follows it

// The order must match qm_wlan_tool: tool_buttons uses one index for the label, the position and
// the comparison with the focused tool. The strings are catalog keys, translated only when drawn.
const char* const kTools[5] = {"SCAN", "HIDDEN", "DISCONNECT", "FORGET", "LOGIN PAGE"};

int32_t cells(const char* s) { return static_cast<int32_t>(qm_text_cells(s)); }

// Cuts a text in place to `max` cells: a longer one keeps max - 1 cells and '~'.
char* cut(char* s, size_t size, int32_t max) {
  // A negative limit is raised to 0 before the cast, because as a size_t it would become a huge
  // number and the text would not be cut at all.
  return qm_text_cut(s, size, max < 0 ? 0 : static_cast<size_t>(max));
}

// A character cell is 6 pixels wide per unit of scale, and a partly fitting cell is not counted. A
// network name from 386 to 734 at scale 2 gets 348 / 12 = 29 cells. A right edge left of the start
// gives 0.
int32_t fit_cells(int32_t left, int32_t right, int32_t scale) {
  const int32_t c = (right - left) / (6 * scale);
  return c < 0 ? 0 : c;
}

// A format with one name in it, the name cut (with '~') so that the whole text takes at most
// `max` cells whatever the language.
void format_with_name(char* out, size_t size, const char* format, const char* name,
                      int32_t max) {
  // The first print, with an empty name, only measures the fixed words of the translation; what
  // remains of `max` goes to the name. "CONNECT TO " takes 11 of the title's 43 cells, which
  // leaves 32. The format must hold exactly one string conversion, since one argument is passed.
  snprintf(out, size, format, "");
  char cut_name[64];
  snprintf(cut_name, sizeof cut_name, "%s", name);
  cut(cut_name, sizeof cut_name, max - cells(out));
  snprintf(out, size, format, cut_name);
}

// Mixes each 8-bit channel with the panel colour by weight alpha / 255, rounding down: 200 over
// 100 at alpha 90 gives (18000 + 16500) / 255 = 135. Alpha must not exceed 255, or the unsigned
// 255 - alpha wraps.
uint32_t over_panel(uint32_t rgb, unsigned alpha) {
  uint32_t out = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    const uint32_t c = (rgb >> shift) & 0xFF, base = (QM_COLOR_PANEL >> shift) & 0xFF;
    out |= ((c * alpha + base * (255 - alpha)) / 255) << shift;
  }
  return out;
}

// Four bars of heights 5, 9, 13 and 17 share the bottom edge y + 17 and take 22 pixels in width.
// Those above `level` are drawn in the off colour, so level 0 still shows the whole outline.
void bars(qm_frame* f, int32_t x, int32_t y, int32_t level, uint32_t rgb) {
  for (int32_t k = 1; k <= 4; ++k)
    qm_frame_fill(f, x + 6 * (k - 1), y + 16 - 4 * k, 4, 1 + 4 * k, k <= level ? rgb : kBarOff);
}

// Limits the count to the array size, so the card loop stays inside `adapters` whatever the record
// says. network_count does the same for the rows.
uint64_t adapter_count(const qm_wlan_view* v) {
  return v->count < QM_WLAN_MAX_ADAPTERS ? v->count : QM_WLAN_MAX_ADAPTERS;
}
uint64_t network_count(const qm_wlan_adapter* a) {
  return a->count < QM_WLAN_MAX_NETWORKS ? a->count : QM_WLAN_MAX_NETWORKS;
}

void adapter_card(qm_frame* f, const qm_wlan_view* v, uint64_t j) {
  const qm_wlan_adapter& a = v->adapters[j];
  const int32_t y = kCardTop + kCardPitch * static_cast<int32_t>(j);
  const bool selected = j == v->adapter, form = v->form != QM_WLAN_FORM_NONE;
  uint32_t fill = QM_COLOR_HEADER, border = QM_COLOR_RULE;
  if (selected) {
    fill = kSelectedFace;
    // While a form is open the focus belongs to the dialog, so the selected card keeps its face
    // but loses the accent border and the outer ring. Tool buttons and network rows follow the
    // same rule.
    border = v->area == QM_WLAN_AREA_ADAPTERS && !form ? QM_COLOR_ACCENT : QM_COLOR_FIELD_BORDER;
  }
  qm_frame_fill(f, kCardX, y, kCardW, kCardH, fill);
  frame_box(f, kCardX, y, kCardW, kCardH, border);
  if (selected && v->area == QM_WLAN_AREA_ADAPTERS && !form)
    frame_box(f, kCardX - 2, y - 2, kCardW + 4, kCardH + 4, QM_COLOR_TEXT);
  const qm_draw_element element(kCardX, y, kCardW, kCardH);
  draw_icon(f, a.usb ? &qm_icon_usb_wifi : &qm_icon_wifi, 36, y + 16);

  // Title: label and interface name, kept clear of the signal bars of a connected card.
  const int32_t right = a.connected ? kCardBars - kGap : kCardX + kCardW - 8;
  // A connected card has (284 - 76) / 6 = 34 cells for its title, any other card (316 - 76) / 6 =
  // 40.
  const int32_t room = fit_cells(kCardText, right, 1);
  char name[40], label[72], title[128];
  qm_safe_text_n(name, sizeof name, a.name, sizeof a.name, sizeof name - 1);
  if (a.label[0]) qm_safe_text_n(label, sizeof label, a.label, sizeof a.label, 20);
  else snprintf(label, sizeof label, "%s", qm_tr("WI-FI"));
  // The 3 cells held back are the space and two brackets of the title format. The interface name
  // is fitted first and the label gets the rest, so the name that tells two adapters apart
  // survives longest. On a connected card a 15-cell name leaves 34 - 3 - 15 = 16 cells for the
  // label.
  cut(name, sizeof name, room - 3);
  qm_text_truncate(label, sizeof label, label, room - 3 - cells(name));
  snprintf(title, sizeof title, qm_tr("%.20s (%s)"), label, name);
  text_raw(f, kCardText, y + 12, title, 1, QM_COLOR_TEXT);

  char status[64];
  if (!a.powered) snprintf(status, sizeof status, "%s", qm_tr("WI-FI OFF"));
  else if (a.connected && a.ssid_known)
    qm_safe_text_n(status, sizeof status, a.ssid, sizeof a.ssid, 30);
  else snprintf(status, sizeof status, "%s", qm_tr(a.connected ? "CONNECTED" : "NOT CONNECTED"));
  // The status is drawn at scale 2, so the same width holds half as many cells: 17 on a connected
  // card, 20 otherwise.
  cut(status, sizeof status, fit_cells(kCardText, right, 2));
  const uint32_t colour = a.connected ? QM_COLOR_ACCENT
                          : a.powered ? QM_COLOR_TEXT_SECONDARY
                                      : QM_COLOR_WARNING;
  text_raw(f, kCardText, y + 30, status, 2, colour);
  if (a.connected) bars(f, kCardBars, y + 8, qm_wlan_bars(a.rssi), QM_COLOR_ACCENT);
}

void tool_buttons(qm_frame* f, const qm_wlan_view* v) {
  // The fifth button exists only while a web login is wanted. It ends at 340 + 4 * 134 + 126 =
  // 1002, still inside the list's right edge at 1012.
  const int32_t count = v->portal == QM_WLAN_PORTAL_LOGIN ? 5 : 4;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t x = kToolX + kToolPitch * k;
    const uint32_t accent = k == QM_WLAN_TOOL_LOGIN_PAGE ? QM_COLOR_WARNING : QM_COLOR_ACCENT;
    const bool lit = v->area == QM_WLAN_AREA_TOOLS && v->tool == k && v->form == QM_WLAN_FORM_NONE;
    qm_frame_fill(f, x, kToolY, kToolW, kToolH, lit ? over_panel(accent, 90) : kSelectedFace);
    frame_box(f, x, kToolY, kToolW, kToolH, lit ? accent : QM_COLOR_FIELD_BORDER);
    if (lit) frame_box(f, x - 2, kToolY - 2, kToolW + 4, kToolH + 4, QM_COLOR_TEXT);
    const qm_draw_element element(x, kToolY, kToolW, kToolH);
    // While names are hidden for lack of location access, the first button reads ALLOW instead of
    // SCAN. It keeps its index, so focus handling here does not change.
    const char* label = qm_tr(k == 0 && v->location_needed ? "ALLOW" : kTools[k]);
    // Centres the label at 6 pixels a cell: DISCONNECT takes 60 of the 126 pixels and starts 33
    // in.
    text_raw(f, x + ((kToolW - 6 * cells(label)) >> 1), 185, label, 1,
             lit ? QM_COLOR_TEXT : accent);
  }
}

// Returns null for an unknown or out-of-range value, and network_row then draws no word rather
// than guessing one.
const char* security_word(const qm_wlan_network& n) {
  switch (n.security) {
    case QM_WLAN_SEC_OPEN: return "OPEN";
    case QM_WLAN_SEC_WEP: return "WEP";
    case QM_WLAN_SEC_WPA: return n.wpa3 ? "WPA3" : "WPA2";
    case QM_WLAN_SEC_ENTERPRISE: return "ENTERPRISE";
    default: return nullptr;
  }
}

// `e` indexes the network array directly and must be below network_count; network_list ensures
// that. `y` is the top of the row on screen, already adjusted for scrolling.
void network_row(qm_frame* f, const qm_wlan_view* v, const qm_wlan_adapter& a, uint64_t e,
                 int32_t y) {
  const qm_wlan_network& n = a.networks[e];
  const bool selected = e == v->network, form = v->form != QM_WLAN_FORM_NONE;
  uint32_t face = QM_COLOR_HEADER;
  if (selected) face = v->area == QM_WLAN_AREA_NETWORKS && !form ? kListFocusFace : kSelectedFace;
  qm_frame_fill(f, kListX, y, kListW, kRowH, face);
  if (selected && v->area == QM_WLAN_AREA_NETWORKS && !form)
    frame_box(f, kListX, y, kListW, kRowH, QM_COLOR_ACCENT);
  const qm_draw_element element(kListX, y, kListW, kRowH);
  bars(f, 350, y + 8, qm_wlan_bars(n.rssi), n.current ? QM_COLOR_ACCENT : QM_COLOR_VALUE);

  // The name stops before the lock icon.
  const int32_t name_cells = fit_cells(kNameX, kLockX - kGap, 2);
  char name[72];
  if (n.ssid_known) {
    qm_safe_text_n(name, sizeof name, n.ssid, sizeof n.ssid, 63);
    // A name that is known but empty gets its own words, so the row is neither blank nor mistaken
    // for one whose name the system withholds.
    if (!name[0]) snprintf(name, sizeof name, "%s", qm_tr("(EMPTY NAME)"));
    cut(name, sizeof name, name_cells);
    text_raw(f, kNameX, y + 11, name, 2, n.current ? QM_COLOR_ACCENT : QM_COLOR_TEXT);
  } else {
    snprintf(name, sizeof name, "%s", qm_tr("NAME HIDDEN BY SYSTEM"));
    cut(name, sizeof name, name_cells);
    text_raw(f, kNameX, y + 11, name, 2, QM_COLOR_DIM);
  }
  // The range test relies on WEP, WPA and ENTERPRISE being consecutive values. Open and unknown
  // networks get no lock; a new security type must be placed with this in mind.
  if (n.security >= QM_WLAN_SEC_WEP && n.security <= QM_WLAN_SEC_ENTERPRISE)
    draw_icon(f, &qm_icon_lock, kLockX, y + 1);
  if (const char* word = security_word(n)) text(f, kWordX, y + 14, word, 1, QM_COLOR_VALUE);

  int32_t band_right = kListX + kListW - 10;
  // CONNECTED is right-aligned at 1002 and drawn first because its translated length decides where
  // the band text must stop. In English it starts at 948, leaving (942 - 860) / 6 = 13 cells,
  // exactly enough for "2.4 GHZ CH 11"; without it there are 23.
  if (n.current) {
    const char* connected = qm_tr("CONNECTED");
    const int32_t x = 1002 - 6 * cells(connected);
    text_raw(f, x, y + 14, connected, 1, QM_COLOR_ACCENT);
    band_right = x - kGap;
  }
  if (n.band_mhz != 0 || n.channel != 0) {
    // The limits lie between the bands, so an actual channel frequency is sorted correctly too:
    // 2484 falls under 4900, 5180 under 5900, and 5955 counts as 6 GHz. Band 0 with a known
    // channel still shows the channel.
    const char* band = n.band_mhz == 0      ? ""
                       : n.band_mhz < 4900 ? "2.4 GHZ"
                       : n.band_mhz < 5900 ? "5 GHZ"
                                           : "6 GHZ";
    char line[64];
    snprintf(line, sizeof line, qm_tr("%s CH %d"), qm_tr(band), n.channel);
    cut(line, sizeof line, fit_cells(kBandX, band_right, 1));
    text_raw(f, kBandX, y + 14, line, 1, QM_COLOR_TEXT_SECONDARY);
  }
}

void network_list(qm_frame* f, const qm_wlan_view* v, const qm_wlan_adapter& a) {
  const uint64_t count = network_count(&a);
  if (count == 0) {
    // Power is tested first: an adapter that is off is described as off even if an earlier scan
    // had completed. "No networks" is claimed only after a completed scan.
    const char* key = !a.powered ? "TURN WI-FI ON TO SEE NETWORKS"
                      : a.scanned ? "NO NETWORKS FOUND"
                                  : "PRESS SCAN TO SEE NETWORKS";
    text(f, 352, 236, key, 2, QM_COLOR_DIM);
    return;
  }
  // Testing `scroll` against the count first means a position past the end draws no rows, and also
  // keeps scroll + r from wrapping around.
  for (uint64_t r = 0; r < QM_WLAN_VISIBLE_ROWS && v->scroll < count && v->scroll + r < count; ++r)
    network_row(f, v, a, v->scroll + r, kListTop + kRowPitch * static_cast<int32_t>(r));
  if (count > QM_WLAN_VISIBLE_ROWS) {
    // 5424 is the 452-pixel track times 12 visible rows, so the thumb has the share of the track
    // that the visible rows have of the list. For 24 networks it is 226 high; at scroll 6 the
    // ratio is 6 / 12 and its top is 222 + 113 = 335. The count is above 12 here, so the division
    // below cannot be by zero.
    const int32_t t = static_cast<int32_t>(5424 / count);
    double ratio =
        static_cast<double>(v->scroll) / static_cast<double>(count - QM_WLAN_VISIBLE_ROWS);
    // A scroll position beyond the last full page would otherwise push the thumb below the track.
    if (ratio > 1) ratio = 1;
    const int32_t top = kListTop + static_cast<int32_t>((452 - t) * ratio);
    qm_frame_fill(f, 1016, top, 4, t, kBarOff);
  }
}

// A status line cut with '~' to the cells between x and `right`.
void status_line(qm_frame* f, int32_t x, int32_t y, int32_t right, const qm_wlan_view* v) {
  // The copy is one byte longer than the field and ends in a zero, so a status that fills all its
  // bytes without a terminator is still a valid string for qm_tr.
  char key[sizeof v->status + 1];
  memcpy(key, v->status, sizeof v->status);
  key[sizeof v->status] = 0;
  char line[sizeof v->status + 160];
  // The line buffer is larger than the key because a translation can be longer than the key it is
  // looked up by.
  snprintf(line, sizeof line, "%s", qm_tr(key));
  cut(line, sizeof line, fit_cells(x, right, 1));
  text_raw(f, x, y, line, 1, v->status_error ? QM_COLOR_WARNING : QM_COLOR_ACCENT);
}

// With eight adapters the last card reaches down to the footer: the web-login and status
// lines go under the network list instead, the status on up to two lines.
void lines_under_the_list(qm_frame* f, const qm_wlan_view* v) {
  // The list ends at 674, so these three lines at 686, 702 and 716 fit below it without touching
  // the last row.
  constexpr int32_t kLoginY = 686, kStatusY = 702, kLineGap = 14;
  const int32_t room = fit_cells(kListX, kListX + kListW, 1);
  if (v->portal == QM_WLAN_PORTAL_LOGIN) {
    char line[200];
    snprintf(line, sizeof line, "%s", qm_tr("THIS NETWORK WANTS A WEB LOGIN: PRESS LOGIN PAGE"));
    // The login hint is held to one line of 672 / 6 = 112 cells; only the status may wrap, as a
    // second hint line would run into it.
    cut(line, sizeof line, room);
    text_raw(f, kListX, kLoginY, line, 1, QM_COLOR_WARNING);
  }
  if (!v->status[0]) return;
  char key[sizeof v->status + 1];
  memcpy(key, v->status, sizeof v->status);
  key[sizeof v->status] = 0;
  char first[sizeof v->status + 160], second[sizeof v->status + 160];
  // The return value tells how many of the two buffers to draw, so `second` is used only when the
  // text really needed another line.
  const size_t n = qm_traffic_split_lines(qm_tr(key), static_cast<size_t>(room), first,
                                          sizeof first, second, sizeof second);
  const uint32_t colour = v->status_error ? QM_COLOR_WARNING : QM_COLOR_ACCENT;
  if (n >= 1) text_raw(f, kListX, kStatusY, first, 1, colour);
  if (n >= 2) text_raw(f, kListX, kStatusY + kLineGap, second, 1, colour);
}

void dialog(qm_frame* f, const qm_wlan_view* v) {
  // The backdrop paints over everything from the content top to the bottom of the frame, footer
  // included, so the dialog must be drawn after the page and the footer again after the dialog.
  qm_frame_fill(f, 0, QM_CONTENT_TOP, QM_FRAME_WIDTH, QM_FRAME_HEIGHT - QM_CONTENT_TOP, kBackdrop);
  const int32_t form = v->form;
  // The height follows the form's contents: no text field for forget, one for a password, and the
  // tallest panel for the enterprise and hidden-network forms.
  const int32_t h = form == QM_WLAN_FORM_FORGET ? 142 : form == QM_WLAN_FORM_PASSWORD ? 204 : 266;
  qm_frame_fill(f, kPanelX, kPanelY, kPanelW, h, QM_COLOR_PANEL);
  frame_box(f, kPanelX, kPanelY, kPanelW, h, QM_COLOR_ACCENT);
  const qm_draw_element panel(kPanelX, kPanelY, kPanelW, h);
  draw_icon(f, &qm_icon_wifi, 240, 246);
  const int32_t right = kPanelX + kPanelW - 12;

  // Title: the inserted name is cut so that the translated text ends inside the panel.
  char name[64], line[160];
  qm_safe_text_n(name, sizeof name, v->ssid, sizeof v->ssid, 63);
  if (form == QM_WLAN_FORM_HIDDEN) {
    snprintf(line, sizeof line, "%s", qm_tr("JOIN A HIDDEN NETWORK"));
  } else {
    const char* format = qm_tr(form == QM_WLAN_FORM_FORGET ? "FORGET %.36s?" : "CONNECT TO %.36s");
    format_with_name(line, sizeof line, format, name, fit_cells(kTitleX, right, 2));
  }
  text_raw(f, kTitleX, 256, line, 2,
           form == QM_WLAN_FORM_FORGET ? QM_COLOR_WARNING : QM_COLOR_TEXT);

  if (form == QM_WLAN_FORM_FORGET) {
    char adapter[40];
    if (const qm_wlan_adapter* a = qm_wlan_current(v))
      qm_safe_text_n(adapter, sizeof adapter, a->name, sizeof a->name, sizeof adapter - 1);
    else
      snprintf(adapter, sizeof adapter, "%s", qm_tr("THIS ADAPTER"));
    // Both sentences go through format_with_name, which gives the adapter name what the words
    // leave over. At scale 1 there are 94 cells; the longer English sentence uses 71, so 23 remain
    // for the name.
    const char* format = qm_tr(qm_wlan_admin_prompt() & 1
                                   ? "REMOVES THE SAVED NETWORK FROM %s. MACOS ASKS FOR AN ADMIN "
                                     "PASSWORD NEXT."
                                   : "REMOVES THE SAVED NETWORK FROM %s.");
    format_with_name(line, sizeof line, format, adapter, fit_cells(kDialogTextX, right, 1));
    text_raw(f, kDialogTextX, 286, line, 1, QM_COLOR_VALUE);
  }

  // Walks the field values 0 to 2 in order, so the enum order matters here. qm_wlan_form_field_y
  // decides which fields the form has, and -1 skips the others.
  for (int32_t field = QM_WLAN_FIELD_SSID; field <= QM_WLAN_FIELD_PASSWORD; ++field) {
    const int32_t y = qm_wlan_form_field_y(v, field);
    if (y < 0) continue;
    const char* label = "PASSWORD";
    const char* placeholder = "";
    char value[128];
    if (field == QM_WLAN_FIELD_SSID) {
      label = "NETWORK NAME (SSID)";
      qm_safe_text_n(value, sizeof value, v->ssid, sizeof v->ssid, 95);
    } else if (field == QM_WLAN_FIELD_USER) {
      label = "USER NAME";
      qm_safe_text_n(value, sizeof value, v->user, sizeof v->user, 95);
    } else {
      // One star a byte: the length shows, nothing else of the password does.
      const size_t n = strnlen(v->password, 90);
      memset(value, '*', n);
      value[n] = 0;
      if (form == QM_WLAN_FORM_HIDDEN) placeholder = "EMPTY FOR AN OPEN NETWORK";
    }
    text(f, kDialogTextX, y - 16, label, 1, QM_COLOR_TEXT_SECONDARY);
    const bool focused = v->field == field;
    field_box(f, kDialogTextX, y, 552, value, placeholder, focused, focused && v->editing);
    // Clears the displayed copy on every pass, as even the stars give away a password's length. A
    // plain memset on a buffer about to go out of scope could be dropped by the optimiser.
    explicit_bzero(value, sizeof value);
  }

  // One y serves both buttons, because confirm and cancel share a row.
  const int32_t y = qm_wlan_form_field_y(v, QM_WLAN_FIELD_CONFIRM);
  // The status of the form's own checks (and of anything else said while it is open) shows
  // inside the dialog, above its buttons: the status line itself lies under the backdrop.
  if (v->status[0]) status_line(f, kDialogTextX, y - 13, right, v);
  {
    const bool focus = v->field == QM_WLAN_FIELD_CONFIRM;
    qm_frame_fill(f, 244, y, 200, 40, focus ? kConfirmFocusFace : kConfirmFace);
    frame_box(f, 244, y, 200, 40, QM_COLOR_ACCENT);
    if (focus && !v->editing) frame_box(f, 241, y - 3, 206, 46, QM_COLOR_TEXT);
    const qm_draw_element element(244, y, 200, 40);
    const char* label = qm_tr(form == QM_WLAN_FORM_FORGET ? "FORGET" : "CONNECT");
    // At scale 2 a cell is 12 pixels wide: CONNECT takes 84 of the 200 and starts 58 in, at x 302.
    text_raw(f, 244 + (200 - 12 * cells(label)) / 2, y + 13, label, 2, QM_COLOR_ACCENT);
  }
  {
    qm_frame_fill(f, 460, y, 200, 40, kSelectedFace);
    frame_box(f, 460, y, 200, 40, QM_COLOR_FIELD_BORDER);
    if (v->field == QM_WLAN_FIELD_CANCEL) frame_box(f, 457, y - 3, 206, 46, QM_COLOR_TEXT);
    const qm_draw_element element(460, y, 200, 40);
    const char* label = qm_tr("CANCEL");
    text_raw(f, 460 + (200 - 12 * cells(label)) / 2, y + 13, label, 2, QM_COLOR_VALUE);
  }
}

}  // namespace

// Draws back to front: headings and cards, tool buttons, network list, bottom lines and footer,
// then the dialog on top if a form is open. The page is drawn in full either way, and the view is
// only read. A null frame or view draws nothing.
void qm_render_wlan(qm_frame* f, const qm_wlan_view* v) {
  if (!f || !v) return;
  text(f, 28, 152, "WI-FI ADAPTERS", 1, QM_COLOR_TEXT_SECONDARY);
  const uint64_t count = adapter_count(v);
  // The service message replaces the missing-adapter hint only when the list is empty; adapters
  // that are listed are drawn even if the flag is set.
  if (count == 0 && v->service_missing) {
    // No adapter can be listed at all: the hardware is not to blame.
    text(f, 28, 184, QM_TEXT_WIFI_SERVICE_DOWN, 1, QM_COLOR_WARNING);
    text(f, 28, 202, QM_TEXT_WIFI_SERVICE_START, 1, QM_COLOR_DIM);
  } else if (count == 0) {
    text(f, 28, 184, "NO WI-FI ADAPTER FOUND", 1, QM_COLOR_WARNING);
    text(f, 28, 202, "USB STICKS NEED A DRIVER", 1, QM_COLOR_DIM);
    text(f, 28, 216, "FOR THIS SYSTEM", 1, QM_COLOR_DIM);
  }
  for (uint64_t j = 0; j < count; ++j) adapter_card(f, v, j);
  tool_buttons(f, v);
  const qm_wlan_adapter* a = qm_wlan_current(v);
  // Without a selected adapter both the heading and the list are left out, while the tool buttons
  // and bottom lines still appear.
  if (a) {
    char name[40], line[200];
    qm_safe_text_n(name, sizeof name, a->name, sizeof a->name, sizeof name - 1);
    snprintf(line, sizeof line, qm_tr("NETWORKS SEEN BY %s"), name);
    text_raw(f, kListX, 152, line, 1, QM_COLOR_TEXT_SECONDARY);
  }
  if (v->busy) {
    const char* working = qm_tr("WORKING...");
    // Right-aligned to 1012, the list's right edge, so translations of any length end at the same
    // place.
    text_raw(f, 1012 - 6 * cells(working), 152, working, 1, QM_COLOR_ACCENT);
  }
  if (a) network_list(f, v, *a);
  // With up to seven cards the left column is free below 672, and the lines at 704 and 722 can use
  // nearly the full width; an eighth card would lie under them.
  if (count < QM_WLAN_MAX_ADAPTERS) {
    if (v->portal == QM_WLAN_PORTAL_LOGIN)
      text(f, 28, 704, "THIS NETWORK WANTS A WEB LOGIN: PRESS LOGIN PAGE", 1, QM_COLOR_WARNING);
    if (v->status[0]) status_line(f, 28, 722, 1012, v);
  } else {
    lines_under_the_list(f, v);
  }
  draw_footer(f, 3);
  if (v->form == QM_WLAN_FORM_NONE) return;
  dialog(f, v);
  // The dialog's backdrop has just covered the first footer, so one is drawn again above it.
  draw_footer(f, 4);
}
