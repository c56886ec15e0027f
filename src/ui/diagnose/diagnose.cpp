// Diagnose tab: link list, keys, clicks, log text, redraw test and the renderer.
#include "ui/diagnose/diagnose.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "ui/core/catalog.h"
#include "ui/core/colour_mix.h"
#include "ui/core/draw_log.h"
#include "ui/core/safe_text.h"
#include "ui/core/text.h"
#include "ui/core/widgets.h"
#include "ui/download/download.h"
#include "ui/monitor/monitor.h"

namespace {

// Both bounds are inclusive: rows 152 to 189 are the 38 rows that qm_render_diag paints for a tool
// button.
constexpr int32_t kToolTop = 152;
constexpr int32_t kToolBottom = 189;
constexpr int32_t kListTop = 236;
// A link row is painted 36 high, so 4 pixels of each pitch are a gap. Pointer hits count that gap
// as part of the row above it.
constexpr int32_t kRowPitch = 40;
constexpr uint32_t kRowSelected = 0x244959;

// The first three positions equal the qm_diag_mode values, because a chosen tool's index is stored
// directly as the action. Index 3 copies the log and is never a mode.
const char* const kToolLabels[4] = {"TEST EACH LINK", "TEST BUNDLED", "PING ONLY", "COPY LOG"};
// Indexed by qm_diag_link_status, so the words must stay in the order of that enum.
const char* const kStatusWords[9] = {"READY",   "WAITING", "PINGING", "DOWNLOAD TEST", "UPLOAD TEST",
                                     "DONE",    "FAILED",  "SKIPPED", "STOPPED"};

// The count is clamped before any use as a loop bound, so a report with a larger count cannot lead
// past the links array.
uint64_t link_count(const qm_diag_view* v) {
  return v->report.count < QM_DIAG_LINKS ? v->report.count : QM_DIAG_LINKS;
}

// Tool button under x on the tool row, or -1 (gaps included).
int32_t tool_at(int32_t x) {
  if (x < 28) return -1;
  // Buttons are 200 wide with gaps of 8. At x = 228 the remainder is 200, which is a gap; x = 236
  // is the first pixel of tool 1.
  const int32_t j = (x - 28) / 208;
  if (j > 3 || (x - 28) % 208 >= 200) return -1;
  return j;
}

bool same_double(double a, double b) { return a == b; }  // NaN is never equal

int32_t cells(const char* s) { return static_cast<int32_t>(qm_text_cells(s)); }

// Rounds toward minus infinity where plain division would round toward zero: -5 gives -3, -4 gives
// -2. A label wider than its button thus still gets a consistent left start.
int32_t floor_half(int32_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// First row of the combined row or the log.
int32_t below_links(const qm_diag_view* v) {
  const uint64_t n = link_count(v);
  // An empty list keeps the space down to row 282 for the message that stands in for the rows.
  // With four links the next block starts at 242 + 160 = 402.
  return n == 0 ? 282 : 242 + kRowPitch * static_cast<int32_t>(n);
}

bool has_combined(const qm_diag_view* v) {
  return v->report.combined_download || v->report.combined_upload;
}

void draw_rate(qm_frame* f, int32_t x, int32_t y, double rate, uint32_t rgb) {
  char buf[64];
  qm_format_mbit(buf, sizeof buf, rate);
  text_raw(f, x, y, buf, 1, rgb);
}

void draw_link_row(qm_frame* f, const qm_diag_view* v, uint64_t i) {
  const qm_diag_link& l = v->report.links[i];
  const int32_t t = kListTop + kRowPitch * static_cast<int32_t>(i);
  const bool sel = v->list_focus && i == v->selected;
  qm_frame_fill(f, 28, t, 984, 36, sel ? kRowSelected : QM_COLOR_HEADER);
  if (sel) frame_box(f, 28, t, 984, 36, QM_COLOR_ACCENT);
  const qm_draw_element row(28, t, 984, 36);
  char buf[256], raw[80];
  // The precision stops the read at the end of the array even if the label has no NUL. A link
  // without a label shows its interface name on both lines.
  snprintf(raw, sizeof raw, "%.*s", static_cast<int>(sizeof l.label), l.label[0] ? l.label : l.name);
  qm_safe_text(buf, sizeof buf, raw, 255);
  text_raw(f, 40, t + 8, qm_text_cut(buf, sizeof buf, 20), 1, QM_COLOR_TEXT);
  snprintf(raw, sizeof raw, "%.*s", static_cast<int>(sizeof l.name), l.name);
  qm_safe_text(buf, sizeof buf, raw, 255);
  text_raw(f, 40, t + 22, qm_text_cut(buf, sizeof buf, 34), 1, QM_COLOR_TEXT_SECONDARY);

  uint32_t rgb = QM_COLOR_UPLOAD;
  if (l.status == QM_DIAG_DONE) rgb = QM_COLOR_ACCENT;
  else if (l.status == QM_DIAG_FAILED || l.status == QM_DIAG_SKIPPED) rgb = QM_COLOR_WARNING;
  else if (l.status == QM_DIAG_READY) rgb = QM_COLOR_TEXT_SECONDARY;
  // The status column ends where the ping column starts: 24 cells.
  if (l.message[0]) {
    snprintf(raw, sizeof raw, "%.*s", static_cast<int>(sizeof l.message), l.message);
    qm_safe_text(buf, sizeof buf, raw, 255);
    char shown[256];
    snprintf(shown, sizeof shown, "%s", qm_tr(buf));
    text_raw(f, 250, t + 14, qm_text_cut(shown, sizeof shown, 24), 1, rgb);
  } else if (l.status >= 0 && l.status <= QM_DIAG_STOPPED) {
    // The range test guards the table lookup; a status outside the enum draws no word at all.
    text(f, 250, t + 14, kStatusWords[l.status], 1, rgb);
  }
  if (l.ping_done) {
    // Without a single reply there are no times to show, so just the loss column is drawn.
    if (l.ping_received > 0) {
      snprintf(buf, sizeof buf, "%.0f MS", l.ping_avg_ms);
      text_raw(f, 400, t + 8, buf, 1, QM_COLOR_TEXT);
      snprintf(buf, sizeof buf, "%.0f-%.0f", l.ping_min_ms, l.ping_max_ms);
      text_raw(f, 400, t + 22, buf, 1, QM_COLOR_TEXT_SECONDARY);
      snprintf(buf, sizeof buf, "%.1f MS", l.jitter_ms);
      text_raw(f, 500, t + 14, buf, 1, QM_COLOR_VALUE);
    }
    qm_diag_loss_text(&l, buf, sizeof buf);
    // The test is "at least" rather than "equal" because qm_diag_loss_text also treats more
    // replies than requests as no loss.
    text_raw(f, 590, t + 14, buf, 1,
             l.ping_received >= l.ping_sent ? QM_COLOR_VALUE : QM_COLOR_WARNING);
  }
  if (l.download_done) draw_rate(f, 670, t + 14, l.download_rate, QM_COLOR_ACCENT);
  if (l.upload_done) draw_rate(f, 800, t + 14, l.upload_rate, QM_COLOR_UPLOAD);
  // Bytes of the test under way are included, so the column can grow before a result is stored.
  const uint64_t used = l.download_bytes + l.upload_bytes + l.live_bytes;
  if (used != 0) {
    qm_diag_data_text(used, buf, sizeof buf);
    text_raw(f, 920, t + 14, buf, 1, l.mobile ? QM_COLOR_WARNING : QM_COLOR_VALUE);
  }
}

void draw_combined(qm_frame* f, const qm_diag_view* v, int32_t y0) {
  const qm_diag_report& r = v->report;
  qm_frame_fill(f, 28, y0, 984, 36, QM_COLOR_PANEL);
  frame_box(f, 28, y0, 984, 36, QM_COLOR_ACCENT);
  const qm_draw_element row(28, y0, 984, 36);
  text(f, 40, y0 + 14, "ALL LINKS TOGETHER", 1, QM_COLOR_TEXT);
  for (int up = 0; up < 2; ++up) {
    if (!(up ? r.combined_upload : r.combined_download)) continue;
    const double rate = up ? r.combined_upload_rate : r.combined_download_rate;
    const int32_t x = up ? 800 : 670;
    draw_rate(f, x, y0 + 8, rate, up ? QM_COLOR_UPLOAD : QM_COLOR_ACCENT);
    // The comparison takes the fastest link whose own test in this direction is finished. Without
    // one, best stays 0, and the line is left out, which also avoids dividing by zero.
    double best = 0;
    for (uint64_t i = 0; i < link_count(v); ++i) {
      const qm_diag_link& l = r.links[i];
      const bool done = up ? l.upload_done : l.download_done;
      const double lr = up ? l.upload_rate : l.download_rate;
      if (done && lr > best) best = lr;
    }
    if (best > 0) {
      char buf[96];
      // The translated string is itself the format, so each translation must keep the one
      // floating-point conversion and the doubled percent sign. A combined rate of 30 against a
      // best link of 20 prints +50 %.
      snprintf(buf, sizeof buf, qm_tr("%+.0f %% VS BEST LINK"), (rate / best - 1) * 100);
      // The download's gain line may be wider than its column: it then ends a space before the
      // upload column (the loss column to its left is empty in this row).
      int32_t gx = x;
      // A text of 20 cells would end at 670 + 120 = 790, so it moves left to start at 668.
      if (!up && gx + 6 * cells(buf) > 788) gx = 788 - 6 * cells(buf);
      text_raw(f, gx, y0 + 22, buf, 1, QM_COLOR_TEXT_SECONDARY);
    }
  }
}

}  // namespace

void qm_diag_view_init(qm_diag_view* view) {
  if (view) memset(view, 0, sizeof *view);
}

// The result says whether the link is mobile, not whether the conversion worked: a wired path
// fills the record and still returns false. A null path leaves the record zeroed.
bool qm_diag_link_from_path(const qm_observation_path* path, bool allowed, bool off,
                            qm_diag_link* link) {
  if (!link) return false;
  memset(link, 0, sizeof *link);
  if (!path) return false;
  snprintf(link->name, sizeof link->name, "%.*s", 31, path->name);
  // One byte more than the source array leaves room for the NUL when the label fills it
  // completely.
  char label[sizeof path->label + 1];
  snprintf(label, sizeof label, "%.*s", static_cast<int>(sizeof path->label), path->label);
  // At most 63 bytes, cut between whole characters.
  const size_t n = qm_utf8_fit(label, strlen(label), 63);
  memcpy(link->label, label, n);
  link->label[n] = '\0';
  link->ipv4 = path->ipv4 != 0;
  link->mobile = qm_gui_label_mobile(label);
  // For a link that is not mobile this stays false, so it speaks of phone data only and does not
  // say whether the link may be tested.
  link->mobile_allowed = allowed && !off && link->mobile;
  return link->mobile;
}

// Replaces the link list but carries over the results of links that are still there, matched by
// interface name. During a run the call does nothing, so the rows being tested keep their places.
// A null list counts as an empty one.
void qm_diag_set_links(qm_diag_view* view, const qm_diag_link* links, size_t n) {
  if (!view || view->report.running) return;
  if (!links) n = 0;
  const size_t m = n < QM_DIAG_LINKS ? n : QM_DIAG_LINKS;
  // The new list is built aside because the old rows are still searched while it fills, and a link
  // may have moved to another position. Unused slots end up zeroed.
  qm_diag_link next[QM_DIAG_LINKS] = {};
  const uint64_t old = link_count(view);
  for (size_t i = 0; i < m; ++i) {
    next[i] = links[i];
    // The texts are terminated by force, so a caller's full array cannot run on into the next
    // field.
    next[i].name[sizeof next[i].name - 1] = '\0';
    next[i].label[sizeof next[i].label - 1] = '\0';
    next[i].message[sizeof next[i].message - 1] = '\0';
    for (uint64_t j = 0; j < old; ++j) {
      const qm_diag_link& o = view->report.links[j];
      if (strncmp(o.name, next[i].name, sizeof o.name) != 0) continue;
      // Same link: keep its results, take what the system says about it now.
      qm_diag_link kept = o;
      memcpy(kept.label, next[i].label, sizeof kept.label);
      kept.mobile = next[i].mobile;
      kept.mobile_allowed = next[i].mobile_allowed;
      kept.ipv4 = next[i].ipv4;
      next[i] = kept;
      break;
    }
  }
  memcpy(view->report.links, next, sizeof next);
  view->report.count = m;
  // The selection is pulled back onto the last row when the list shrinks: index 3 with two links
  // left becomes 1. An empty list resets it to 0.
  if (view->selected >= m) view->selected = m > 0 ? m - 1 : 0;
  if (n == 0) view->list_focus = false;
}

// Turns a key into a request for the caller. Before it returns QM_DIAG_START it stores the mode in
// action and, for a single link, the row in action_link. Escape is handled ahead of the focus
// test, so it stops a run from the list and the tool row alike.
int32_t qm_diag_key_action(qm_diag_view* v, int32_t key) {
  if (!v) return QM_DIAG_NOTHING;
  const bool running = v->report.running;
  const uint64_t n = link_count(v);
  if (key == QM_DIAG_KEY_ESCAPE) return running ? QM_DIAG_STOP : QM_DIAG_NOTHING;
  if (v->list_focus) {
    switch (key) {
      case QM_DIAG_KEY_UP:
        if (v->selected == 0) v->list_focus = false;
        else --v->selected;
        return QM_DIAG_NOTHING;
      case QM_DIAG_KEY_DOWN:
        // The test for n > 0 matters because n is unsigned: with no links, n - 1 would wrap to a
        // huge value and let the selection move.
        if (n > 0 && v->selected < n - 1) ++v->selected;
        return QM_DIAG_NOTHING;
      case QM_DIAG_KEY_ACTIVATE:
        // Checked before the selection, so activating any row during a run stops it instead of
        // starting another.
        if (running) return QM_DIAG_STOP;
        if (v->selected >= n) return QM_DIAG_NOTHING;
        v->action = QM_DIAG_ONE_LINK;
        v->action_link = v->selected;
        return QM_DIAG_START;
      default: return QM_DIAG_NOTHING;
    }
  }
  switch (key) {
    case QM_DIAG_KEY_DOWN:
      if (n > 0) v->list_focus = true;
      return QM_DIAG_NOTHING;
    case QM_DIAG_KEY_LEFT:
      // During a run only STOP and COPY LOG are drawn, so left and right jump straight between
      // tools 0 and 3.
      if (running) v->tool = 0;
      else if (v->tool > 0) --v->tool;
      return QM_DIAG_NOTHING;
    case QM_DIAG_KEY_RIGHT:
      if (running) v->tool = 3;
      else if (v->tool < 3) ++v->tool;
      return QM_DIAG_NOTHING;
    case QM_DIAG_KEY_ACTIVATE:
      // Tested before the running state so that the log can be copied in the middle of a run.
      if (v->tool == 3) return QM_DIAG_COPY_LOG;
      if (running) return QM_DIAG_STOP;
      // Tools 0 to 2 double as run modes; any other value is refused here, before it could become
      // the action.
      if (n == 0 || v->tool < 0 || v->tool > 2) return QM_DIAG_NOTHING;
      v->action = v->tool;
      return QM_DIAG_START;
    default: return QM_DIAG_NOTHING;
  }
}

int32_t qm_diag_pointer(qm_diag_view* v, int32_t x, int32_t y, bool double_click) {
  if (!v) return QM_DIAG_NOTHING;
  const bool running = v->report.running;
  const uint64_t n = link_count(v);
  if (y >= kToolTop && y <= kToolBottom) {
    const int32_t j = tool_at(x);
    if (j == 3) {
      v->list_focus = false;
      v->tool = 3;
      return QM_DIAG_COPY_LOG;
    }
    if (running && j == 0) {
      v->list_focus = false;
      v->tool = 0;
      return QM_DIAG_STOP;
    }
    // During a run the places of tools 1 and 2 are empty. A click there falls through to the list
    // test, which fails because the tool row lies above the list, and nothing happens.
    if (!running && j >= 0) {
      v->list_focus = false;
      v->tool = j;
      // The focus has already moved to the clicked tool, even though there is no link to start a
      // run on.
      if (n == 0) return QM_DIAG_NOTHING;
      v->action = j;
      return QM_DIAG_START;
    }
  }
  if (x >= 28 && x <= 1011 && y >= kListTop &&
      y < kListTop + kRowPitch * static_cast<int32_t>(n)) {
    v->list_focus = true;
    // For y = 275 the division gives row 0, although that row is painted only to 271; y = 276
    // gives row 1. A single click just selects, and so does a double click during a run.
    v->selected = static_cast<uint64_t>((y - kListTop) / kRowPitch);
    if (!running && double_click) {
      v->action = QM_DIAG_ONE_LINK;
      v->action_link = v->selected;
      return QM_DIAG_START;
    }
  }
  return QM_DIAG_NOTHING;
}

size_t qm_diag_log_text(const qm_diag_view* v, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  if (!v) return 0;
  const uint64_t lines = v->report.log_count < QM_DIAG_LOG_LINES ? v->report.log_count
                                                                  : QM_DIAG_LOG_LINES;
  size_t used = 0;
  for (uint64_t i = 0; i < lines; ++i) {
    const char* line = v->report.log[i];
    const size_t len = strnlen(line, QM_DIAG_LOG_BYTES);
    // The 2 is the newline and the NUL. Since a line is added only when both fit, used never
    // exceeds size - 1, and the subtraction for room below cannot wrap.
    if (used + len + 2 > size) {
      // The part that fits stays in the buffer; the count covers whole lines only.
      const size_t room = size - 1 - used;
      const size_t part = len < room ? len : room;
      memcpy(buffer + used, line, part);
      if (part < room) buffer[used + part] = '\n';
      buffer[used + (part < room ? part + 1 : part)] = '\0';
      // With size 10 and the lines "abcd" and "efgh", the buffer ends up holding both, without the
      // last newline, while the result is 5.
      return used;
    }
    memcpy(buffer + used, line, len);
    buffer[used + len] = '\n';
    used += len + 1;
    buffer[used] = '\0';
  }
  return used;
}

// Compares what the renderer draws, plus the pending action. The report's sequence number is left
// out, so a new sequence alone does not count as a change. A NaN in a compared field makes two
// separate views differ every time.
bool qm_diag_view_equal(const qm_diag_view* a, const qm_diag_view* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  const qm_diag_report &x = a->report, &y = b->report;
  if (a->vpn != b->vpn || a->list_focus != b->list_focus || a->tool != b->tool ||
      a->selected != b->selected || a->action != b->action || a->action_link != b->action_link ||
      x.running != y.running || x.combined_download != y.combined_download ||
      x.combined_upload != y.combined_upload ||
      !same_double(x.combined_download_rate, y.combined_download_rate) ||
      !same_double(x.combined_upload_rate, y.combined_upload_rate) || x.count != y.count ||
      x.log_count != y.log_count)
    return false;
  const uint64_t n = x.count < QM_DIAG_LINKS ? x.count : QM_DIAG_LINKS;
  for (uint64_t i = 0; i < n; ++i) {
    const qm_diag_link &p = x.links[i], &q = y.links[i];
    if (p.mobile != q.mobile || p.mobile_allowed != q.mobile_allowed || p.ipv4 != q.ipv4 ||
        p.status != q.status || p.ping_done != q.ping_done || p.ping_sent != q.ping_sent ||
        p.ping_received != q.ping_received || !same_double(p.ping_min_ms, q.ping_min_ms) ||
        !same_double(p.ping_avg_ms, q.ping_avg_ms) || !same_double(p.ping_max_ms, q.ping_max_ms) ||
        !same_double(p.jitter_ms, q.jitter_ms) || p.download_done != q.download_done ||
        p.upload_done != q.upload_done || !same_double(p.download_rate, q.download_rate) ||
        !same_double(p.upload_rate, q.upload_rate) || p.download_bytes != q.download_bytes ||
        p.upload_bytes != q.upload_bytes || p.live_bytes != q.live_bytes ||
        strncmp(p.name, q.name, sizeof p.name) != 0 ||
        strncmp(p.label, q.label, sizeof p.label) != 0 ||
        strncmp(p.message, q.message, sizeof p.message) != 0)
      return false;
  }
  // The texts are compared even at equal counts, because the same number of lines can hold
  // different words.
  const uint64_t lines = x.log_count < QM_DIAG_LOG_LINES ? x.log_count : QM_DIAG_LOG_LINES;
  for (uint64_t i = 0; i < lines; ++i)
    if (strncmp(x.log[i], y.log[i], QM_DIAG_LOG_BYTES) != 0) return false;
  return true;
}

char* qm_diag_loss_text(const qm_diag_link* l, char* buf, size_t size) {
  double loss = 0;
  if (l && l->ping_sent > 0) {
    // Replies are capped at the number sent; otherwise the unsigned subtraction would wrap. With
    // 10 sent and 7 received the loss is 3 x 100 / 10 = 30 %. A null link or no request gives 0 %.
    const uint32_t got = l->ping_received < l->ping_sent ? l->ping_received : l->ping_sent;
    loss = static_cast<double>(l->ping_sent - got) * 100.0 / l->ping_sent;
  }
  snprintf(buf, size, "%.0f %%", loss);
  return buf;
}

char* qm_diag_data_text(uint64_t bytes, char* buf, size_t size) {
  const double b = static_cast<double>(bytes);
  // Units are decimal and chosen before rounding, so 999,999 bytes print as 1000 KB rather than
  // 1.0 MB.
  if (bytes < 1000) snprintf(buf, size, "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < 1000000) snprintf(buf, size, "%.0f KB", b / 1e3);
  else if (bytes < 1000000000) snprintf(buf, size, "%.1f MB", b / 1e6);
  else snprintf(buf, size, "%.2f GB", b / 1e9);
  return buf;
}

size_t qm_diag_log_lines_shown(const qm_diag_view* v) {
  if (!v) return 0;
  const int32_t y0 = below_links(v) + (has_combined(v) ? 40 : 0);
  // Lines are 14 pixels apart, and one is given up for the heading. Without links (708 - 282) / 14
  // - 1 = 29 lines fit; four links and the combined row move the start to 442 and leave 18.
  const int32_t room = (708 - y0) / 14 - 1;
  const uint64_t lines = v->report.log_count < QM_DIAG_LOG_LINES ? v->report.log_count
                                                                  : QM_DIAG_LOG_LINES;
  if (room <= 0) return 0;
  return lines < static_cast<uint64_t>(room) ? static_cast<size_t>(lines) : static_cast<size_t>(room);
}

// Draws over what is already in the frame: apart from the footer band, nothing here clears the
// background, so chrome has to run first.
void qm_render_diag(qm_frame* f, const qm_diag_view* v) {
  if (!f || !v) return;
  const qm_diag_report& r = v->report;
  const bool running = r.running;
  if (v->vpn)
    text(f, 40, 139,
         "VPN detected. Quaymarten multi-link transfers are not compatible with VPNs. Turn the VPN "
         "off for full speed.",
         1, QM_COLOR_WARNING);
  for (int32_t j = 0; j < 4; ++j) {
    if (running && (j == 1 || j == 2)) continue;
    const int32_t x = 28 + 208 * j;
    const bool stop = running && j == 0;
    const uint32_t colour = stop ? QM_COLOR_WARNING : QM_COLOR_ACCENT;
    // STOP is highlighted for each tool except COPY LOG during a run. After starting PING ONLY,
    // tool is still 2, whose button is hidden, and the highlight would otherwise vanish.
    const bool hot = !v->list_focus && (j == v->tool || (j == 0 && running && v->tool != 3));
    if (hot) {
      frame_box(f, x - 2, 150, 204, 42, QM_COLOR_TEXT);
      qm_frame_fill(f, x, kToolTop, 200, 38, qm_rgb_mix(colour, QM_COLOR_PANEL, 90, 255));
      frame_box(f, x, kToolTop, 200, 38, colour);
    } else {
      qm_frame_fill(f, x, kToolTop, 200, 38, QM_COLOR_FIELD);
      frame_box(f, x, kToolTop, 200, 38, QM_COLOR_FIELD_BORDER);
    }
    const qm_draw_element box(x, kToolTop, 200, 38);
    const char* label = qm_tr(stop ? "STOP" : kToolLabels[j]);
    text_raw(f, x + floor_half(200 - 6 * cells(label)), 168, label, 1,
             hot ? QM_COLOR_TEXT : colour);
  }
  const uint64_t n = link_count(v);
  for (uint64_t i = 0; i < n; ++i)
    if (r.links[i].mobile && r.links[i].mobile_allowed) {
      text(f, 28, 202, "A FULL TEST USES ABOUT 35 MB OF MOBILE DATA PER PHONE", 1, QM_COLOR_WARNING);
      break;
    }
  static const struct {
    const char* key;
    int32_t x;
  } kHeads[] = {{"LINK", 40},   {"STATUS", 250},   {"PING", 400},   {"JITTER", 500},
                {"LOSS", 590},  {"DOWNLOAD", 670}, {"UPLOAD", 800}, {"DATA USED", 920}};
  // The column positions repeat the x values in draw_link_row, so a column has to be moved in both
  // places.
  for (const auto& h : kHeads) text(f, h.x, 218, h.key, 1, QM_COLOR_DIM);
  if (n == 0) text(f, 40, 248, "NO LINK WITH AN ADDRESS TO TEST", 2, QM_COLOR_DIM);
  for (uint64_t i = 0; i < n; ++i) draw_link_row(f, v, i);
  int32_t y0 = below_links(v);
  if (has_combined(v)) {
    draw_combined(f, v, y0);
    y0 += 40;
  }
  text(f, 28, y0 + 12, "LOG", 1, QM_COLOR_TEXT_SECONDARY);
  // The same function that reports the visible line count decides it here, so the 40 pixels added
  // above for the combined row must match the 40 it uses.
  const size_t shown = qm_diag_log_lines_shown(v);
  const uint64_t lines = r.log_count < QM_DIAG_LOG_LINES ? r.log_count : QM_DIAG_LOG_LINES;
  for (size_t k = 0; k < shown; ++k) {
    // The extra byte holds the NUL for a log line that fills all 128 bytes. The index below picks
    // the newest lines: with 64 held and 18 shown, rows 46 to 63 are drawn.
    char raw[QM_DIAG_LOG_BYTES + 1], line[256];
    snprintf(raw, sizeof raw, "%.*s", static_cast<int>(QM_DIAG_LOG_BYTES),
             r.log[lines - shown + k]);
    qm_safe_text(line, sizeof line, raw, 199);
    text_raw(f, 28, y0 + 28 + 14 * static_cast<int32_t>(k), line, 1, QM_COLOR_VALUE);
  }
  draw_footer(f, 7);
}
