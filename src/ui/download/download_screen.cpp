// Download screen (tab 1): link and destination fields, start and cancel with a status line,
// the checklist of links with their mobile-data boxes, and the progress of the running or last
// download. It reads the view and the window state and changes nothing.
#include <stdio.h>
#include <string.h>

#include "ui/core/draw_log.h"
#include "ui/core/text.h"
#include "ui/download/download.h"
#include "ui/monitor/monitor.h"

namespace {

// Content spans columns 28 to 1012 (28 + 984). Right-aligned text starts at kRight minus its
// width, counting 6 pixels per cell at scale 1 and 12 at scale 2.
constexpr int32_t kRight = 1012;  // right edge of the screen's content
constexpr int32_t kStatusX = 460;
constexpr int32_t kStatusY = 313;
// Eight visible rows of 28 pixels end at 384 + 8 * 28 = 608, just above the mobile-data note at
// 612 and the progress bar at 622. A larger pitch or QM_GUI_DOWNLOAD_VISIBLE would run into both.
constexpr int32_t kListTop = 384;
constexpr int32_t kRowPitch = 28;
constexpr uint32_t kFaceRunning = 0x101B2B;
constexpr uint32_t kBrowseFace = 0x244959;
constexpr uint32_t kActiveRow = 0x182B40;
constexpr uint32_t kStripe = 0x2E907E;

// Signed, because the result goes straight into coordinate arithmetic that may subtract it. Widths
// are counted in cells rather than bytes so that translated text lines up too.
int32_t cells(const char* s) { return static_cast<int32_t>(qm_text_cells(s)); }

bool contains(const char* hay, const char* needle) { return strstr(hay, needle) != nullptr; }

// `key` is the untranslated text; draw_status translates it just before measuring it.
struct status_line {
  const char* key;
  uint32_t rgb;
};

// `kind` comes from the link now in the field and decides which report counts: a torrent link
// looks only at v.torrent, other links only at the web snapshot. A running download is tested
// first, so the error of an earlier one stays hidden until it ends.
status_line status_of(const qm_gui_download& v, int32_t kind) {
  const bool torrent = kind == QM_SOURCE_TORRENT;
  const bool web_report = v.have_snapshot, torrent_report = v.torrent.valid;
  if (v.running) {
    if (!torrent || !torrent_report) return {"DOWNLOADING", QM_COLOR_ACCENT};
    static const char* const kPhases[] = {
        "STARTING", "FETCHING TORRENT INFO", "CHECKING FILES", "DOWNLOADING", "SEEDING", "DONE"};
    // The phase indexes kPhases, so a value outside 0 to 5 must not reach the array; it shows
    // "WORKING" instead.
    const int32_t ph = v.torrent.phase;
    return {ph >= 0 && ph <= 5 ? kPhases[ph] : "WORKING", QM_COLOR_ACCENT};
  }
  switch (v.error) {
    case QM_RESULT_OK:
      // Order matters within this case: a finished report gives "DONE", a report that did not
      // finish gives "STOPPED", and only without a report do the two notes about the mobile-data
      // list appear, the cut file before the skipped line.
      if (torrent ? torrent_report && v.torrent.finished
                  : web_report && v.latest.state == QM_FG_SUCCEEDED)
        return {"DONE", QM_COLOR_ACCENT};
      if (torrent ? torrent_report : web_report) return {"STOPPED", QM_COLOR_VALUE};
      if (v.mobile_off_cut) return {QM_TEXT_MOBILE_OFF_CUT, QM_COLOR_WARNING};
      if (v.mobile_off_skipped) return {QM_TEXT_MOBILE_OFF_SKIPPED, QM_COLOR_WARNING};
      return {"READY", QM_COLOR_VALUE};
    // One code covers several refusals, so the fields are checked from top to bottom and the first
    // empty one is named. The general message remains when both are filled.
    case QM_RESULT_INVALID:
      if (!v.url[0]) return {"PASTE A LINK FIRST", QM_COLOR_WARNING};
      if (!v.destination[0]) return {"CHOOSE WHERE TO SAVE", QM_COLOR_WARNING};
      return {"CHECK THE LINK AND CONNECTIONS", QM_COLOR_WARNING};
    case QM_RESULT_UNAVAILABLE:
      return {"THIS SOURCE IS NOT SUPPORTED", QM_COLOR_WARNING};
    case QM_RESULT_DENIED:
      return {"ALLOW MOBILE DATA FOR THE SELECTED IPHONE", QM_COLOR_WARNING};
    case QM_RESULT_CONFLICT:
      return {"TARGET FILE ALREADY EXISTS OR IS BUSY", QM_COLOR_WARNING};
    case QM_RESULT_IO:
      return {"NETWORK OR DISK ERROR", QM_COLOR_WARNING};
    case QM_RESULT_INTEGRITY:
      return {"CHECK FAILED: DATA DID NOT VERIFY", QM_COLOR_WARNING};
    case QM_RESULT_BUDGET:
      return {"STOPPED: MOBILE DATA LIMIT OR 64 GB WEB SIZE LIMIT REACHED", QM_COLOR_WARNING};
    case QM_RESULT_TIMEOUT:
      return {"CONNECTION STALLED", QM_COLOR_WARNING};
    case QM_RESULT_INTERRUPTED:
      return {"CANCELLED", QM_COLOR_VALUE};
    default:
      return {"FAILED", QM_COLOR_WARNING};
  }
}

// The status takes scale 2 when it ends before the right edge, else scale 1 (centred on the
// same line), so that long messages and long translations stay inside the frame.
void draw_status(qm_frame* f, const status_line& s) {
  const char* shown = qm_tr(s.key);
  // From column 460 there is room for (1012 - 460) / 12 = 46 cells at scale 2. The 58 characters
  // of the English data limit message therefore take scale 1 and end at 460 + 58 * 6 = 808.
  if (kStatusX + 12 * cells(shown) <= kRight)
    text_raw(f, kStatusX, kStatusY, shown, 2, s.rgb);
  else
    text_raw(f, kStatusX, kStatusY + 4, shown, 1, s.rgb);
}

// Name of a link row: the label, the label and the interface name, or the name alone.
void row_name(char* out, size_t size, const qm_observation_path& p) {
  // One byte more than the source arrays, so that an array filled to its last byte still ends in
  // NUL before the string calls below.
  char name[sizeof p.name + 1], label[sizeof p.label + 1];
  memcpy(name, p.name, sizeof p.name);
  name[sizeof p.name] = 0;
  memcpy(label, p.label, sizeof p.label);
  label[sizeof p.label] = 0;
  if (!label[0]) {
    qm_text_truncate(out, size < 31 ? size : 31, name, 30);
  } else if (name[0] && contains(label, name)) {
    // The label already contains the interface name, so the name is not added a second time. Both
    // short forms stop at 30 bytes plus NUL, or earlier if `out` is smaller.
    qm_text_truncate(out, size < 31 ? size : 31, label, 30);
  } else {
    char head[25];
    // The label is cut to 24 bytes here, less than the 30 above, to leave room for the interface
    // name in brackets.
    qm_text_truncate(head, sizeof head, label, 24);
    snprintf(out, size, "%s (%s)", head, name);
  }
}

// `k` is the index into v.paths and must be below the row count; `r` is the place on the screen, 0
// for the top row. They differ as soon as the list is scrolled.
void link_row(qm_frame* f, const qm_gui_download& v, uint64_t k, int32_t r) {
  const qm_gui_download_path& row = v.paths[k];
  const qm_observation_path& p = row.path;
  const int32_t y0 = kListTop + kRowPitch * r;
  // The active row is highlighted only while the list has the focus, although active_path keeps
  // its value when the focus is elsewhere.
  const bool active = k == v.active_path && v.focus == QM_DL_FOCUS_LIST;
  qm_frame_fill(f, 28, y0, 984, 25, active ? kActiveRow : QM_COLOR_HEADER);
  if (active) {
    // The row is split at column 752: the frame covers 28 to 752 for the "use" box or 752 to 1012
    // for the mobile-data box, so the user sees which of the two has the focus.
    if (v.consent_focus)
      frame_box(f, 752, y0, 260, 25, QM_COLOR_WARNING);
    else
      frame_box(f, 28, y0, 724, 25, QM_COLOR_ACCENT);
  }
  const qm_draw_element element(28, y0, 984, 25);
  checkbox(f, 38, y0 + 5, row.selected, QM_COLOR_ACCENT);
  char name[64];
  row_name(name, sizeof name, p);
  text_raw(f, 64, y0 + 9, name, 1, QM_COLOR_TEXT);
  const char* state;
  // The addresses matter only when the link is both up and running. Running but not up reads "NO
  // IP ADDRESS" whatever the address flags say, and a link that is not running reads "NOT
  // CONNECTED".
  if (p.up && p.running)
    state = p.ipv4 || p.ipv6 ? "READY" : "NO IP ADDRESS";
  else if (p.up)
    state = "NOT CONNECTED";
  else
    state = p.running ? "NO IP ADDRESS" : "NOT CONNECTED";
  // The colour is found by comparing the untranslated word, so the literal here and the one
  // assigned above must stay the same.
  text(f, 400, y0 + 9, state, 1, strcmp(state, "READY") == 0 ? QM_COLOR_ACCENT : QM_COLOR_WARNING);
  if (row.mobile) {
    checkbox(f, 760, y0 + 5, row.cellular_allowed, QM_COLOR_WARNING);
    text(f, 784, y0 + 9, "ALLOW MOBILE DATA", 1,
         row.cellular_allowed ? QM_COLOR_WARNING : QM_COLOR_TEXT_SECONDARY);
  }
}

void link_list(qm_frame* f, const qm_gui_download& v) {
  text(f, 28, 362, "USE THESE CONNECTIONS", 1, QM_COLOR_TEXT_SECONDARY);
  // Capped at the size of v.paths, since this count bounds each index used below.
  const uint64_t count = v.count < QM_GUI_DOWNLOAD_ROWS ? v.count : QM_GUI_DOWNLOAD_ROWS;
  if (count == 0) {
    text(f, 40, 392, "NO NETWORK ADAPTER FOUND", 1, QM_COLOR_WARNING);
    return;
  }
  const char* hint = qm_tr("ENTER TICK / RIGHT ARROW: MOBILE DATA BOX");
  text_raw(f, kRight - 6 * cells(hint), 362, hint, 1, QM_COLOR_DIM);
  bool any_mobile = false;
  // Looks at the whole list, not just the visible rows, so the cost note stays when the phone's
  // row is scrolled out of view.
  for (uint64_t k = 0; k < count; ++k) any_mobile |= v.paths[k].mobile;
  for (int32_t r = 0; r < static_cast<int32_t>(QM_GUI_DOWNLOAD_VISIBLE); ++r) {
    // Row r shows entry scroll + r. The loop ends at the last entry, so a scroll position near the
    // end leaves the lower rows blank.
    const uint64_t k = v.scroll + static_cast<uint64_t>(r);
    if (k >= count) break;
    link_row(f, v, k, r);
  }
  // The note follows a short list: with 3 links it sits at 388 + 3 * 28 = 472, below the last
  // row's end at 465. From 8 links on it stays at 612, below the eighth row's end at 605.
  if (any_mobile)
    text(f, 40,
         count < QM_GUI_DOWNLOAD_VISIBLE ? 388 + kRowPitch * static_cast<int32_t>(count) : 612,
         "ALLOW MOBILE DATA: ONLY THEN MAY THIS DOWNLOAD USE THE PHONE LINK (MOBILE DATA CAN COST "
         "MONEY)",
         1, QM_COLOR_TEXT_SECONDARY);
}

// Picks one pair of byte counts, then draws the bar from it. A torrent counts verified bytes once
// its metadata is known; otherwise the snapshot's assembled bytes are used if its total is known.
// `running` is not asked for a known size, so the bar of the last download stays on screen.
void progress(qm_frame* f, const qm_gui_download& v, int32_t kind) {
  bool have = false;
  uint64_t done = 0, total = 0;
  if (kind == QM_SOURCE_TORRENT && v.torrent.valid && v.torrent.metadata_known) {
    have = true;
    done = v.torrent.verified_bytes;
    total = v.torrent.total_bytes;
  } else if (v.have_snapshot && v.latest.accounting_known && v.latest.total_known) {
    have = true;
    done = v.latest.assembled_bytes;
    total = v.latest.total_bytes;
  }
  // A total of 0 must not reach the division below; it is treated like an unknown size.
  if (have && total > 0) {
    qm_frame_fill(f, 28, 622, 984, 18, QM_COLOR_FIELD);
    frame_box(f, 28, 622, 984, 18, QM_COLOR_FIELD_BORDER);
    // Keeps the fraction at 1 or less, so the fill ends at 30 + 980 = 1010 at the latest, inside
    // the border. For example, 250 of 1000 bytes gives 245 pixels and "25.0 %".
    if (done > total) done = total;
    const double frac = static_cast<double>(done) / static_cast<double>(total);
    int32_t w = static_cast<int32_t>(frac * 980);
    if (w > 1010) w = 1010;
    if (w > 0) {
      qm_frame_fill(f, 30, 624, w, 14, QM_COLOR_ACCENT);
      // A darker line every 8 pixels, starting with the fill's first column and stopping before
      // its end.
      for (int32_t x = 30; x < 30 + w; x += 8) qm_frame_fill(f, x, 624, 1, 14, kStripe);
    }
    // `a` and `b` must be separate buffers: both size strings are read by the same snprintf call,
    // and qm_format_size returns the buffer it was given.
    char a[32], b[32], line[160];
    snprintf(line, sizeof line, qm_tr("%.1f %%   %s OF %s"), frac * 100,
             qm_format_size(a, sizeof a, done), qm_format_size(b, sizeof b, total));
    text_raw(f, 28, 650, line, 2, QM_COLOR_TEXT);
  } else if (v.running) {
    // Without a usable total a running download shows the empty bar frame and a waiting text; an
    // idle one shows nothing here.
    qm_frame_fill(f, 28, 622, 984, 18, QM_COLOR_FIELD);
    frame_box(f, 28, 622, 984, 18, QM_COLOR_FIELD_BORDER);
    text(f, 28, 650, kind == QM_SOURCE_TORRENT ? "SIZE NOT KNOWN YET" : "WAITING FOR THE SERVER", 2,
         QM_COLOR_DIM);
  }
  // Does not depend on the total: a rate can appear beside the waiting text as well as beside the
  // percentage.
  if (v.rates_valid) {
    char mbit[32], mbyte[32], line[96];
    snprintf(line, sizeof line, "%s  (%s)", qm_format_mbit(mbit, sizeof mbit, v.total_useful_Bps),
             qm_format_mbyte(mbyte, sizeof mbyte, v.total_useful_Bps));
    text_raw(f, kRight - 12 * cells(line), 650, line, 2, QM_COLOR_ACCENT);
  }
}

void link_boxes(qm_frame* f, const qm_gui_download& v, const qm_ui_state& ui, int32_t kind) {
  if (!v.have_snapshot) return;
  // Four boxes of 246 pixels fill the width exactly (28 + 4 * 246 = 1012), and useful_Bps has four
  // entries.
  const uint64_t n = v.latest.path_count < 4 ? v.latest.path_count : 4;
  const uint64_t count = v.count < QM_GUI_DOWNLOAD_ROWS ? v.count : QM_GUI_DOWNLOAD_ROWS;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t index = v.latest.interface_index[i];
    // The fallback name when no listed link has this index, for instance after an adapter has
    // gone. For a torrent, index 0 is named as the system default instead.
    const char* name = qm_tr(kind == QM_SOURCE_TORRENT && index == 0 ? "SYSTEM DEFAULT" : "LINK");
    // Declared outside the search loop because `name` may point into it after the loop has ended.
    char own[96];
    uint64_t lane = i;
    for (uint64_t k = 0; k < count; ++k) {
      const qm_observation_path& p = v.paths[k].path;
      // The report is matched by index alone. The generation for the colour lookup comes from the
      // list row, and with duplicate indices the last matching row wins.
      if (p.index != index) continue;
      char label[sizeof p.label + 1], iface[sizeof p.name + 1];
      memcpy(label, p.label, sizeof p.label);
      label[sizeof p.label] = 0;
      memcpy(iface, p.name, sizeof p.name);
      iface[sizeof p.name] = 0;
      snprintf(own, sizeof own, "%s", label[0] ? label : iface);
      name = own;
      const uint32_t slot = qm_speed_slot(&ui.speed, p.index, p.generation);
      // A link that holds a lane in the speed history takes that lane's colour, as it does on the
      // monitor screen. Otherwise its position in the report picks the colour.
      lane = slot < QM_SPEED_LANES ? slot : i;
    }
    const int32_t x = 28 + 246 * static_cast<int32_t>(i);
    qm_frame_fill(f, x, 676, 8, 8, qm_lane_color(lane));
    // At most 22 bytes of the name, cut on a character boundary.
    char head[23];
    // 22 bytes of name, two spaces and "1000 MBIT/S" make 35 cells or 210 pixels; with the 14
    // pixels for the colour square that is 224 of the 246 available.
    qm_text_truncate(head, sizeof head, name, 22);
    char line[96], rate[32];
    if (v.rates_valid)
      snprintf(line, sizeof line, "%s  %s", head,
               qm_format_mbit(rate, sizeof rate, v.useful_Bps[i]));
    else
      snprintf(line, sizeof line, "%s", head);
    text_raw(f, x + 14, 677, line, 1, QM_COLOR_VALUE);
  }
}

void torrent_line(qm_frame* f, const qm_gui_download& v) {
  char name[48];
  size_t n = 0;
  for (size_t i = 0; i < sizeof v.torrent.name && v.torrent.name[i] && n < 47; ++i) {
    const unsigned char c = static_cast<unsigned char>(v.torrent.name[i]);
    name[n++] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?';
  }
  name[n] = 0;
  char priv[48];
  snprintf(priv, sizeof priv, "   %s", qm_tr("PRIVATE"));
  char line[256];
  // The format itself is translated, so each translation has to keep these conversions in the same
  // order. An empty name is replaced by the word for torrent.
  snprintf(line, sizeof line, qm_tr("%s   PEERS %u   PIECES %u / %u%s"),
           n ? name : qm_tr("TORRENT"), v.torrent.peers, v.torrent.pieces_verified,
           v.torrent.pieces, v.torrent.is_private ? priv : "");
  text_raw(f, 28, 696, line, 1, QM_COLOR_TEXT_SECONDARY);
}

void download_screen(qm_frame* f, const qm_ui_state& ui, const qm_gui_download& v) {
  // Worked out from the link text in each frame rather than stored, so labels, status and progress
  // switch together as the user edits the link.
  const int32_t kind = qm_gui_download_source(v.url);
  const bool torrent = kind == QM_SOURCE_TORRENT;
  const bool running = v.running;

  text(f, 28, 158, "LINK, MAGNET OR .TORRENT", 1, QM_COLOR_TEXT_SECONDARY);
  if (kind != QM_SOURCE_EMPTY) {
    const char* k = qm_tr(kind == QM_SOURCE_WEB ? "WEB DOWNLOAD"
                          : torrent             ? "TORRENT"
                                                : "NOT SUPPORTED");
    text_raw(f, kRight - 6 * cells(k), 158, k, 1,
             kind == QM_SOURCE_UNSUPPORTED ? QM_COLOR_WARNING : QM_COLOR_ACCENT);
  }
  field_box(f, 28, 174, 984, v.url, "PASTE A LINK HERE", v.focus == QM_DL_FOCUS_LINK && !running,
            v.focus == QM_DL_FOCUS_LINK && v.editing);
  text(f, 28, 226, torrent ? "SAVE INTO FOLDER" : "SAVE TO", 1, QM_COLOR_TEXT_SECONDARY);
  field_box(f, 28, 242, 928, v.destination,
            torrent ? "CHOOSE A FOLDER" : "CHOOSE A FOLDER OR TYPE A FILE PATH",
            v.focus == QM_DL_FOCUS_DESTINATION && !running,
            v.focus == QM_DL_FOCUS_DESTINATION && v.editing);

  // The border is a filled 50 x 38 rectangle; the 48 x 36 face drawn over it leaves one pixel
  // visible on each side, so the border has to come first.
  qm_frame_fill(
      f, 963, 241, 50, 38,
      v.focus == QM_DL_FOCUS_BROWSE && !running ? QM_COLOR_ACCENT : QM_COLOR_FIELD_BORDER);
  qm_frame_fill(f, 964, 242, 48, 36, running ? kFaceRunning : kBrowseFace);
  draw_icon(f, &qm_icon_folder, 972, 244);

  button(f, 28, 300, "START", !running, QM_COLOR_ACCENT);
  button(f, 238, 300, "CANCEL", running, QM_COLOR_WARNING);
  // One focus position serves both buttons: the frame sits around CANCEL while a download runs and
  // around START otherwise, 3 pixels outside the button's corner.
  if (v.focus == QM_DL_FOCUS_START) frame_box(f, running ? 235 : 25, 297, 206, 46, QM_COLOR_TEXT);
  draw_status(f, status_of(v, kind));

  link_list(f, v);
  progress(f, v, kind);
  link_boxes(f, v, ui, kind);
  if (torrent && v.torrent.valid) torrent_line(f, v);
  draw_footer(f, 1);
}

}  // namespace

// Decimal units, chosen from the exact count before rounding: 1234567 gives "1.2 MB", while 999999
// is still below the megabyte limit and gives "1000 KB". Returns `buf`, so the call can stand
// directly among the arguments of a print call.
char* qm_format_size(char* buf, size_t size, uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1000)
    snprintf(buf, size, "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < 1000000)
    snprintf(buf, size, "%.0f KB", b / 1e3);
  else if (bytes < 1000000000)
    snprintf(buf, size, "%.1f MB", b / 1e6);
  else
    snprintf(buf, size, "%.2f GB", b / 1e9);
  return buf;
}

void qm_render_download_ui(qm_frame* frame, const qm_observation* observation,
                           const qm_snapshot* snapshot, const qm_ui_state* ui,
                           const qm_gui_download* view, const qm_logo* logo, uint32_t logo_width,
                           uint32_t logo_height) {
  // Called before the null checks below because it makes its own for frame and ui. On the download
  // tab it draws only the common chrome and returns, leaving the content area to download_screen.
  qm_render_ui(frame, observation, snapshot, ui, logo, logo_width, logo_height);
  // Without a view, the download tab shows the chrome alone. On other tabs this function does no
  // more than qm_render_ui.
  if (!frame || !ui || !view || ui->tab != QM_TAB_DOWNLOAD) return;
  download_screen(frame, *ui, *view);
}
