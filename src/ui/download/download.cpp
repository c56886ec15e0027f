// Download tab view model: link list from the inventory with per-link choices and mobile-data
// consent, text editing of the link and destination fields, keys and clicks, the start request
// and the rates measured from the worker's progress reports.
#include "ui/download/download.h"

#include <math.h>
#include <string.h>
#include <strings.h>

#include "ui/core/edit.h"

namespace {

// Doubles as "no limit" for byte budgets and for a torrent's object size.
constexpr uint64_t kAllOnes = ~0ull;
constexpr uint64_t kWebObjectLimit = 68'719'476'736ull;  // 64 GiB
// Compared with a strict greater-than, so two reports exactly 250 ms apart already give a rate.
constexpr uint64_t kRateMinNs = 249'999'999;
constexpr uint64_t kRateMaxAgeNs = 1'000'000'000;

bool contains(const char* hay, const char* needle) { return strstr(hay, needle) != nullptr; }

bool terminated(const char* s, size_t cap) { return memchr(s, 0, cap) != nullptr; }

// An interface can carry traffic only when it is up, running and has at least one address family.
bool ready(const qm_observation_path& p) { return p.up && p.running && (p.ipv4 || p.ipv6); }

bool text_focus(const qm_gui_download* v) {
  return v->focus == QM_DL_FOCUS_LINK || v->focus == QM_DL_FOCUS_DESTINATION;
}

// Callers check text_focus first, because any focus other than the link field falls through to the
// destination.
char* edited_field(qm_gui_download* v, size_t* cap) {
  if (v->focus == QM_DL_FOCUS_LINK) {
    *cap = sizeof v->url;
    return v->url;
  }
  *cap = sizeof v->destination;
  return v->destination;
}

// Copies at most 31 bytes and zeroes the rest, so the result is terminated and a longer name is
// cut.
void copy_name(char (&dst)[32], const char* src) {
  memset(dst, 0, sizeof dst);
  size_t n = strnlen(src, sizeof dst - 1);
  memcpy(dst, src, n);
}

// Keeps the list of links whose mobile data the user switched off, keyed by the first 31 bytes of
// the name, which is all copy_name stores. The revision moves only when the list really changes,
// so switching off a name already listed, or allowing one that is not, leaves it alone.
void remember_consent(qm_gui_download* v, const char* name, bool allowed) {
  for (uint64_t i = 0; i < v->mobile_off_count && i < QM_GUI_MOBILE_OFF; ++i) {
    if (strncmp(v->mobile_off[i], name, 31) != 0) continue;
    if (allowed) {
      // Closes the gap to keep the list dense: with a, b, c stored, allowing a moves b and c down,
      // clears the third slot and leaves a count of 2.
      for (uint64_t j = i; j + 1 < v->mobile_off_count; ++j)
        memcpy(v->mobile_off[j], v->mobile_off[j + 1], sizeof v->mobile_off[j]);
      memset(v->mobile_off[v->mobile_off_count - 1], 0, sizeof v->mobile_off[0]);
      --v->mobile_off_count;
      ++v->mobile_off_revision;
    }
    return;
  }
  // Reached only when the name is not listed. A refusal that finds the list full is not stored,
  // and the revision stays as it was.
  if (allowed || v->mobile_off_count >= QM_GUI_MOBILE_OFF) return;
  copy_name(v->mobile_off[v->mobile_off_count++], name);
  ++v->mobile_off_revision;
}

// Moves the scroll by the least that shows the active row. With 8 visible rows and scroll 0,
// active row 9 gives scroll 2, so rows 2 to 9 show.
void keep_visible(qm_gui_download* v) {
  if (v->active_path < v->scroll)
    v->scroll = v->active_path;
  else if (v->active_path > v->scroll + (QM_GUI_DOWNLOAD_VISIBLE - 1))
    v->scroll = v->active_path - (QM_GUI_DOWNLOAD_VISIBLE - 1);
}

// Row and remembered list change together; the list is what restores the choice when the link
// later returns as a new row.
void toggle_mobile(qm_gui_download* v, qm_gui_download_path& row) {
  row.cellular_allowed = !row.cellular_allowed;
  remember_consent(v, row.path.name, row.cellular_allowed);
}

// Left and top edges belong to the rectangle, right and bottom edges do not, so rectangles that
// share an edge do not both match.
bool in(int32_t x, int32_t y, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  return x >= x0 && x < x1 && y >= y0 && y < y1;
}

bool has_prefix(const char* s, const char* p) { return strncmp(s, p, strlen(p)) == 0; }

bool nan_equal(double a, double b) { return a == b; }  // a NaN never equals anything

}  // namespace

// Phone and USB words win over the network words, so "USB Ethernet" counts as mobile. A label with
// none of the known words, such as "Thunderbolt Bridge", also counts as mobile; a null label does
// not.
bool qm_gui_label_mobile(const char* label) {
  if (!label) return false;
  if (contains(label, "iPhone") || contains(label, "iPad") || contains(label, "USB") ||
      contains(label, "Android"))
    return true;
  return !contains(label, "Wi-Fi") && !contains(label, "WLAN") && !contains(label, "Ethernet");
}

void qm_gui_download_init(qm_gui_download* view) {
  if (view) memset(view, 0, sizeof *view);
}

// Names over 31 bytes do not match, even if their first 31 bytes equal a stored entry.
bool qm_gui_download_mobile_off(const qm_gui_download* view, const char* name) {
  if (!view || !name) return false;
  for (uint64_t i = 0; i < view->mobile_off_count && i < QM_GUI_MOBILE_OFF; ++i)
    if (strncmp(view->mobile_off[i], name, 31) == 0 && strlen(name) <= 31) return true;
  return false;
}

// Rebuilds the rows from a fresh observation, carrying over the user's choices for links that are
// still the same. It does nothing during a job, so the rows stay put while one runs, and it
// refuses an observation with more paths than the local array holds.
void qm_gui_download_inventory(qm_gui_download* view, const qm_observation* observation) {
  if (!view || !observation || view->running || observation->count > QM_GUI_DOWNLOAD_ROWS) return;
  qm_gui_download_path rows[QM_GUI_DOWNLOAD_ROWS];
  uint64_t n = 0;
  for (uint64_t i = 0; i < observation->count; ++i) {
    const qm_observation_path& p = observation->paths[i];
    // The termination checks must come before strstr and strcmp below, which would otherwise read
    // past an unterminated name or label.
    if (!p.physical || p.index == 0 || !terminated(p.name, sizeof p.name) ||
        !terminated(p.label, sizeof p.label))
      continue;
    qm_gui_download_path row{};
    // An iPhone or iPad is listed even when it is not ready, and so is a USB or Android link;
    // other interfaces appear only once they can carry traffic.
    if (contains(p.label, "iPhone") || contains(p.label, "iPad")) {
      row.mobile = true;
    } else if (contains(p.label, "USB") || contains(p.label, "Android") || ready(p)) {
      row.mobile = qm_gui_label_mobile(p.label);
    } else {
      continue;
    }
    row.path = p;
    row.selected = true;
    // Default for a new row: a mobile link is allowed unless its name is on the remembered off
    // list, and the flag stays clear for a link that is not mobile.
    row.cellular_allowed = row.mobile && !qm_gui_download_mobile_off(view, p.name);
    for (uint64_t k = 0; k < view->count; ++k) {
      const qm_gui_download_path& old = view->paths[k];
      // Generation, index and name must all agree. A link that comes back with a new generation is
      // selected again, while its mobile choice comes from the remembered list.
      if (old.path.generation == p.generation && old.path.index == p.index &&
          strcmp(old.path.name, p.name) == 0) {
        row.selected = old.selected;
        row.cellular_allowed = old.cellular_allowed;
        break;
      }
    }
    rows[n++] = row;
  }
  // The rows were built in a local array because the loop above still reads the old ones; only now
  // may they be overwritten.
  memset(view->paths, 0, sizeof view->paths);
  memcpy(view->paths, rows, n * sizeof rows[0]);
  view->count = n;
  // The cursor is kept by position, not by link, and returns to the top when the list has become
  // too short for it.
  if (view->active_path >= n) view->active_path = 0;
  if (view->scroll >= n) view->scroll = 0;
}

// Inserts at the end of the focused field, or over its whole content when replacing or when
// everything is selected. It is all or nothing: rejected input leaves the field as it was.
bool qm_gui_download_text(qm_gui_download* view, const char* bytes, size_t length, bool replace) {
  if (!view || !bytes || view->running || !view->editing || !text_focus(view)) return false;
  size_t cap;
  char* field = edited_field(view, &cap);
  const size_t at = replace || view->selection_all ? 0 : strnlen(field, cap - 1);
  // One byte stays free for the terminator. With a capacity of 10 and 4 bytes present, 5 more fit
  // and 6 are refused. Comparing against the remaining room also avoids an overflowing sum for a
  // huge length.
  if (length >= cap - at || !qm_field_bytes_ok(bytes, length)) return false;
  memcpy(field + at, bytes, length);
  field[at + length] = 0;
  view->selection_all = false;
  return true;
}

// Takes a complete path, as opposed to typed text, so it needs no editing state. An empty or
// overlong path is refused and the old one kept.
bool qm_gui_download_set_destination(qm_gui_download* view, const char* path) {
  if (!view || !path || view->running) return false;
  const size_t n = strnlen(path, QM_GUI_DEST_CAP);
  if (n == 0 || n >= QM_GUI_DEST_CAP || !qm_field_bytes_ok(path, n)) return false;
  // The length check above found a terminator inside the capacity, so n + 1 copies it along.
  memcpy(view->destination, path, n + 1);
  view->focus = QM_DL_FOCUS_DESTINATION;
  view->editing = false;
  view->selection_all = false;
  return true;
}

// With everything selected, one press clears the whole field; otherwise the shared field helper
// removes from the end. False means there was nothing to delete or the field is not being edited.
bool qm_gui_download_backspace(qm_gui_download* view) {
  if (!view || view->running || !view->editing || !text_focus(view)) return false;
  size_t cap;
  char* field = edited_field(view, &cap);
  if (!field[0]) return false;
  if (view->selection_all) {
    memset(field, 0, cap);
    view->selection_all = false;
    return true;
  }
  return qm_field_backspace(field);
}

// Steps through the five focus stops and wraps around. Editing, selection and consent focus are
// dropped even during a job, though the focus itself then stays.
void qm_gui_download_focus_next(qm_gui_download* view) {
  if (!view) return;
  view->selection_all = false;
  view->editing = false;
  view->consent_focus = false;
  if (view->running) return;
  view->focus = (view->focus + 1) % 5;
  if (view->focus < 0) view->focus = 0;
  // An empty list has no row to act on, so it is skipped.
  if (view->focus == QM_DL_FOCUS_LIST && view->count == 0) view->focus = QM_DL_FOCUS_LINK;
}

bool qm_gui_download_edit(qm_gui_download* view) {
  if (!view || view->running || !text_focus(view)) return false;
  view->editing = true;
  return true;
}

// Reports whether editing was in progress, so the caller can tell a used Escape from one that may
// mean something else.
bool qm_gui_download_escape(qm_gui_download* view) {
  if (!view) return false;
  const bool was = view->editing;
  view->editing = false;
  view->selection_all = false;
  return was;
}

// Handles up and down, within the list or between controls, and returns whether the view changed.
// A cleared selection counts as a change even if the focus could not move.
bool qm_gui_download_navigate(qm_gui_download* view, int32_t direction) {
  if (!view || view->editing || direction == 0) return false;
  const bool had_selection = view->selection_all;
  view->selection_all = false;
  if (view->focus == QM_DL_FOCUS_LIST && view->count > 0 && !view->running) {
    // Going up from the first row leaves the list for the start button, which path_action cannot
    // do because it only moves between rows.
    if (direction < 0 && view->active_path == 0) {
      view->focus = QM_DL_FOCUS_START;
      view->consent_focus = false;
      return true;
    }
    return qm_gui_download_path_action(view, direction < 0 ? QM_DL_PATH_UP : QM_DL_PATH_DOWN) ||
           had_selection;
  }
  int32_t next = view->focus + (direction < 0 ? -1 : 1);
  // During a job the start button, then acting as stop, is the one control left to reach.
  if (view->running) next = QM_DL_FOCUS_START;
  if (next < QM_DL_FOCUS_LINK || next > QM_DL_FOCUS_LIST ||
      (next == QM_DL_FOCUS_LIST && view->count == 0))
    return had_selection;
  const bool moved = next != view->focus;
  view->focus = next;
  return moved || had_selection;
}

// Switches between the use and consent choices of the active row. Only a mobile row has the second
// one, and a press towards the side already focused reports no change.
bool qm_gui_download_horizontal(qm_gui_download* view, int32_t direction) {
  if (!view || view->focus != QM_DL_FOCUS_LIST || view->editing || view->running ||
      view->active_path >= view->count || !view->paths[view->active_path].mobile || direction == 0)
    return false;
  const bool want = direction > 0;
  if (view->consent_focus == want) return false;
  view->consent_focus = want;
  return true;
}

// The single place where keys move the cursor or toggle a row. It needs list focus and an active
// row inside the count, and returns false without touching anything when the action cannot apply.
bool qm_gui_download_path_action(qm_gui_download* view, int32_t action) {
  if (!view || view->focus != QM_DL_FOCUS_LIST || view->running || view->active_path >= view->count)
    return false;
  qm_gui_download_path& row = view->paths[view->active_path];
  switch (action) {
    case QM_DL_PATH_UP:
      if (view->active_path == 0) return false;
      --view->active_path;
      break;
    case QM_DL_PATH_DOWN:
      if (view->active_path + 1 >= view->count) return false;
      ++view->active_path;
      break;
    case QM_DL_PATH_TOGGLE_USE:
      row.selected = !row.selected;
      break;
    case QM_DL_PATH_TOGGLE_MOBILE:
      // Consent means something only for a link that may be metered.
      if (!row.mobile) return false;
      toggle_mobile(view, row);
      break;
    default:
      return false;
  }
  view->selection_all = false;
  // Looks the row up again instead of using the reference above, since an up or down step has
  // changed the active row. Consent focus must not stay on a row without a consent choice.
  if (!view->paths[view->active_path].mobile) view->consent_focus = false;
  keep_visible(view);
  return true;
}

// The first activation in a text field starts editing and the next ends it. Commands are only
// returned, not carried out; the checks on a start happen in qm_gui_download_request.
int32_t qm_gui_download_activate(qm_gui_download* view) {
  if (!view) return QM_DL_NONE;
  if (view->editing) {
    view->editing = false;
    view->selection_all = false;
    return QM_DL_NONE;
  }
  switch (view->focus) {
    case QM_DL_FOCUS_LINK:
    case QM_DL_FOCUS_DESTINATION:
      if (!view->running) view->editing = true;
      return QM_DL_NONE;
    case QM_DL_FOCUS_BROWSE:
      return view->running ? QM_DL_NONE : QM_DL_BROWSE;
    case QM_DL_FOCUS_START:
      return view->running ? QM_DL_STOP : QM_DL_START;
    case QM_DL_FOCUS_LIST:
      qm_gui_download_path_action(
          view, view->consent_focus ? QM_DL_PATH_TOGGLE_MOBILE : QM_DL_PATH_TOGGLE_USE);
      return QM_DL_NONE;
    default:
      return QM_DL_NONE;
  }
}

int32_t qm_gui_download_pointer(qm_gui_download* view, int32_t x, int32_t y) {
  if (!view) return QM_DL_NONE;
  view->editing = false;
  // Tested before the running check below, because stop is the only click accepted during a job.
  // Editing has already ended by then, wherever the click landed.
  if (in(x, y, 238, 300, 438, 340)) return view->running ? QM_DL_STOP : QM_DL_NONE;
  if (view->running) return QM_DL_NONE;
  view->selection_all = false;
  if (in(x, y, 28, 300, 228, 340)) return QM_DL_START;
  if (in(x, y, 28, 174, 1012, 210)) {
    view->focus = QM_DL_FOCUS_LINK;
    view->editing = true;
    return QM_DL_NONE;
  }
  if (in(x, y, 964, 242, 1012, 278)) {
    view->focus = QM_DL_FOCUS_BROWSE;
    return QM_DL_BROWSE;
  }
  if (in(x, y, 28, 242, 956, 278)) {
    view->focus = QM_DL_FOCUS_DESTINATION;
    view->editing = true;
    return QM_DL_NONE;
  }
  if (in(x, y, 28, 384, 1012, 608)) {
    // Rows are 28 high and the area is 224, so 8 fit. With scroll 3, a click at y 440 gives 3 + 56
    // / 28 = row 5.
    const uint64_t row = view->scroll + static_cast<uint64_t>((y - 384) / 28);
    if (row >= view->count) return QM_DL_NONE;
    view->active_path = row;
    view->focus = QM_DL_FOCUS_LIST;
    qm_gui_download_path& r = view->paths[row];
    // Left of 760 a click toggles use, from there on it toggles mobile data. On a row that is not
    // mobile the right part only moves the cursor.
    if (x < 760) {
      view->consent_focus = false;
      r.selected = !r.selected;
    } else {
      view->consent_focus = r.mobile;
      if (r.mobile) toggle_mobile(view, r);
    }
  }
  return QM_DL_NONE;
}

void qm_gui_download_scroll(qm_gui_download* view, int32_t rows) {
  if (!view || view->count == 0) return;
  const int64_t max =
      view->count > QM_GUI_DOWNLOAD_VISIBLE ? static_cast<int64_t>(view->count - 8) : 0;
  // Signed arithmetic lets a step above the top go negative and be clamped: scroll 1 with -3 gives
  // -2, then 0. With 10 rows the upper limit is 2.
  int64_t s = static_cast<int64_t>(view->scroll) + rows;
  if (s > max) s = max;
  if (s < 0) s = 0;
  view->scroll = static_cast<uint64_t>(s);
}

// Turns the view into a worker configuration and request. Both outputs are written only after
// every check has passed, so a refusal leaves the caller's structures unchanged.
qm_result_code qm_gui_download_request(const qm_gui_download* view, qm_foreground_v2_config* config,
                                       qm_foreground_request* request) {
  if (!view || !config || !request || view->running || !view->url[0] || !view->destination[0])
    return QM_RESULT_INVALID;
  const int32_t kind = qm_gui_download_source(view->url);
  qm_foreground_v2_config c{};
  c.schema_version = 2;
  c.timeout_ms = 0xFFFFFFFFu;
  c.max_range_count = 65536;
  c.max_object_bytes = kind == QM_SOURCE_TORRENT ? kAllOnes : kWebObjectLimit;
  c.body_budget_bytes = kAllOnes;
  c.ip_family = 0;
  bool left_out_for_consent = false;
  // The configuration takes at most four paths, so the first four usable rows in list order win.
  for (uint64_t i = 0; i < view->count && i < QM_GUI_DOWNLOAD_ROWS && c.path_count < 4; ++i) {
    const qm_gui_download_path& row = view->paths[i];
    if (!row.selected || !ready(row.path)) continue;
    if (row.mobile && !row.cellular_allowed) {
      // Remembered so that a job with no path left can report missing consent rather than a plain
      // invalid request.
      left_out_for_consent = true;
      continue;
    }
    qm_foreground_v2_path& p = c.paths[c.path_count++];
    copy_name(p.interface, row.path.name);
    p.cellular = row.mobile;
    p.cellular_allowed = row.cellular_allowed;
    // A mobile limit of 0 means none is set; otherwise the limit applies to each mobile link
    // separately, not to their sum.
    p.body_budget_bytes =
        row.mobile && view->mobile_limit_bytes ? view->mobile_limit_bytes : kAllOnes;
  }
  // Kept at 1 or more even when a torrent goes out without any path.
  c.max_active_ranges = c.path_count ? static_cast<uint32_t>(c.path_count) : 1;
  if (c.path_count == 0) {
    // Consent is checked before the torrent exception, so a torrent whose only usable links were
    // refused is denied. A torrent with no usable link at all goes on with an empty path list.
    if (left_out_for_consent) return QM_RESULT_DENIED;
    if (kind != QM_SOURCE_TORRENT) return QM_RESULT_INVALID;
  }
  // Clearing first and copying at most size - 1 bytes leaves both strings terminated.
  memset(request, 0, sizeof *request);
  memcpy(request->url, view->url, strnlen(view->url, sizeof view->url - 1));
  memcpy(request->destination, view->destination,
         strnlen(view->destination, sizeof view->destination - 1));
  *config = c;
  return QM_RESULT_OK;
}

int32_t qm_gui_download_source(const char* text) {
  if (!text || !*text) return QM_SOURCE_EMPTY;
  if (has_prefix(text, "magnet:?") || has_prefix(text, "MAGNET:?")) return QM_SOURCE_TORRENT;
  const size_t base = strcspn(text, "?#");
  if (base > 7 && strncasecmp(text + base - 8, ".torrent", 8) == 0) return QM_SOURCE_TORRENT;
  if (has_prefix(text, "https://") || has_prefix(text, "http://")) return QM_SOURCE_WEB;
  return QM_SOURCE_UNSUPPORTED;
}

void qm_gui_download_file_name(const char* link, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  const char* seg = nullptr;
  size_t seg_len = 0;
  if (link) {
    const char* rest = link;
    const size_t head = strcspn(link, ":/?#");
    // The scheme is skipped so its two slashes are not taken for the start of the path, which
    // would turn the host into a file name.
    if (strncmp(link + head, "://", 3) == 0) rest = link + head + 3;
    const size_t end = strcspn(rest, "?#");
    const char* slash = static_cast<const char*>(memchr(rest, '/', end));
    if (slash) {
      const char* path_end = rest + end;
      while (path_end > slash && path_end[-1] == '/') --path_end;
      seg = path_end;
      while (seg > slash && seg[-1] != '/') --seg;
      seg_len = static_cast<size_t>(path_end - seg);
    }
  }
  // Dropping leading dots avoids hidden files and the names "." and "..", which become empty and
  // get the default.
  while (seg_len > 0 && *seg == '.') {
    ++seg;
    --seg_len;
  }
  size_t n = 0;
  for (size_t i = 0; i < seg_len && n + 1 < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(seg[i]);
    // Bytes from 0x80 up pass unchanged, so UTF-8 names survive. A slash cannot occur here because
    // the segment starts after the last one.
    buffer[n++] = c == ':' || c == '\\' || c < 0x20 || c == 0x7F ? '_' : static_cast<char>(c);
  }
  // A name cut short must not end inside a character: a lead byte with fewer continuation
  // bytes after it than it announces goes; a whole character at the end stays.
  if (n < seg_len && n > 0) {
    // Steps back over continuation bytes to the last lead byte. If "abcé" meets a buffer of 5, the
    // 4 bytes kept end in 0xC3, which announces 2 bytes but has 1, so n drops from 4 to 3.
    size_t k = n;
    while (k > 0 && (static_cast<unsigned char>(buffer[k - 1]) & 0xC0) == 0x80) --k;
    const unsigned char lead = k > 0 ? static_cast<unsigned char>(buffer[k - 1]) : 0;
    const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead >= 0xC0 && n - (k - 1) < want) n = k - 1;
  }
  buffer[n] = 0;
  // Also catches a name whose only character was cut away above. The default is itself shortened
  // to fit, so a buffer of 1 ends up with an empty string.
  if (n == 0) {
    static constexpr char kDefault[] = "download";
    const size_t m = size - 1 < sizeof kDefault - 1 ? size - 1 : sizeof kDefault - 1;
    memcpy(buffer, kDefault, m);
    buffer[m] = 0;
  }
}

// Takes a progress report and updates the rates by one of three routes: the mean over a finished
// job, a restart of the baseline, or the rate since the baseline. A report that fits none of them
// only replaces the latest snapshot.
void qm_gui_download_snapshot(qm_gui_download* view, const qm_foreground_v2_snapshot* s) {
  if (!view || !s || s->schema_version != 2 || s->path_count > 4) return;
  // This is a reference into the view, so assigning view->previous changes what prev reads; every
  // use of the old values has to come first.
  const qm_foreground_v2_snapshot& prev = view->previous;
  bool same = view->have_snapshot && s->path_count == prev.path_count;
  // Rates need the same links in the same slots, and byte counts that have not gone down, since
  // the unsigned subtraction below would wrap.
  for (uint64_t i = 0; same && i < s->path_count; ++i)
    same = s->generation[i] == prev.generation[i] &&
           s->interface_index[i] == prev.interface_index[i] && s->assembled[i] >= prev.assembled[i];
  const bool finished = s->state >= QM_FG_SUCCEEDED && s->state <= QM_FG_COMMIT_UNCERTAIN;
  // The final mean covers the whole job and needs no earlier report. The strict time order rules
  // out a division by zero.
  if (finished && s->accounting_known && s->start_ns < s->end_ns) {
    const double secs = static_cast<double>(s->end_ns - s->start_ns) / 1e9;
    view->total_useful_Bps = 0;
    for (size_t i = 0; i < 4; ++i) {
      view->useful_Bps[i] = i < s->path_count ? static_cast<double>(s->assembled[i]) / secs : 0;
      view->total_useful_Bps += view->useful_Bps[i];
    }
    view->rates_valid = view->rate_job_mean = true;
    view->rate_start_ns = s->start_ns;
    view->rate_end_ns = s->end_ns;
  } else if (!same || !s->accounting_known || !prev.accounting_known || s->end_ns < prev.end_ns) {
    // No comparable baseline, as with the first report: the rates are withdrawn and measuring
    // starts over from here.
    view->rates_valid = view->rate_job_mean = false;
    memset(view->useful_Bps, 0, sizeof view->useful_Bps);
    view->total_useful_Bps = 0;
    view->previous = *s;
  } else if (s->end_ns - prev.end_ns > kRateMinNs) {
    // Reports closer than 250 ms leave the baseline alone, so the interval grows: with one every
    // 100 ms, the third gives a rate over 300 ms. For instance, 5,000,000 bytes in 0.5 s are
    // 10,000,000 bytes per second.
    const double secs = static_cast<double>(s->end_ns - prev.end_ns) / 1e9;
    view->total_useful_Bps = 0;
    for (size_t i = 0; i < 4; ++i) {
      view->useful_Bps[i] =
          i < s->path_count ? static_cast<double>(s->assembled[i] - prev.assembled[i]) / secs : 0;
      view->total_useful_Bps += view->useful_Bps[i];
    }
    view->rates_valid = true;
    view->rate_job_mean = false;
    view->rate_start_ns = prev.end_ns;
    view->rate_end_ns = s->end_ns;
    view->previous = *s;
  }
  view->latest = *s;
  view->have_snapshot = true;
}

// Withdraws rates when no report has come for over a second, or when the given time is zero or
// earlier than the last report. The check also applies to the mean of a finished job.
void qm_gui_download_age(qm_gui_download* view, uint64_t now_ns) {
  if (!view || !view->have_snapshot) return;
  if (now_ns == 0 || now_ns < view->latest.end_ns || now_ns - view->latest.end_ns > kRateMaxAgeNs) {
    view->rates_valid = false;
    view->total_useful_Bps = 0;
  }
}

// An invalid status is ignored, so the last valid one stays in the view.
void qm_gui_download_torrent(qm_gui_download* view, const qm_gui_torrent_status* status) {
  if (view && status && status->valid) view->torrent = *status;
}

// Compares field by field rather than by memcmp, so bytes left behind a string's terminator and
// report times do not count as a difference.
bool qm_gui_download_equal(const qm_gui_download* a, const qm_gui_download* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->running != b->running || a->editing != b->editing ||
      a->consent_focus != b->consent_focus || a->have_snapshot != b->have_snapshot ||
      a->rates_valid != b->rates_valid || a->selection_all != b->selection_all ||
      a->focus != b->focus || a->active_path != b->active_path || a->scroll != b->scroll ||
      a->count != b->count || a->error != b->error ||
      a->mobile_limit_bytes != b->mobile_limit_bytes ||
      a->mobile_off_count != b->mobile_off_count ||
      a->mobile_off_revision != b->mobile_off_revision ||
      a->mobile_off_skipped != b->mobile_off_skipped ||
      a->mobile_off_cut != b->mobile_off_cut ||
      strncmp(a->url, b->url, sizeof a->url) != 0 ||
      strncmp(a->destination, b->destination, sizeof a->destination) != 0)
    return false;
  for (uint64_t i = 0; i < a->count && i < QM_GUI_DOWNLOAD_ROWS; ++i) {
    const qm_gui_download_path &x = a->paths[i], &y = b->paths[i];
    if (x.selected != y.selected || x.cellular_allowed != y.cellular_allowed ||
        x.mobile != y.mobile || x.path.index != y.path.index ||
        x.path.generation != y.path.generation || x.path.physical != y.path.physical ||
        x.path.up != y.path.up || x.path.running != y.path.running || x.path.ipv4 != y.path.ipv4 ||
        x.path.ipv6 != y.path.ipv6 || strncmp(x.path.name, y.path.name, sizeof x.path.name) != 0 ||
        strncmp(x.path.label, y.path.label, sizeof x.path.label) != 0)
      return false;
  }
  if (a->have_snapshot) {
    const qm_foreground_v2_snapshot &x = a->latest, &y = b->latest;
    if (x.state != y.state || x.accounting_known != y.accounting_known ||
        x.total_known != y.total_known || x.path_count != y.path_count ||
        x.total_bytes != y.total_bytes || x.assembled_bytes != y.assembled_bytes)
      return false;
    for (size_t i = 0; i < 4 && i < x.path_count; ++i)
      if (x.interface_index[i] != y.interface_index[i]) return false;
  }
  // Rates that are not valid are left out, because qm_gui_download_age leaves old per-link numbers
  // in place when it withdraws them.
  if (a->rates_valid) {
    for (size_t i = 0; i < 4; ++i)
      if (!nan_equal(a->useful_Bps[i], b->useful_Bps[i])) return false;
    if (!nan_equal(a->total_useful_Bps, b->total_useful_Bps)) return false;
  }
  const qm_gui_torrent_status &x = a->torrent, &y = b->torrent;
  if (x.valid != y.valid) return false;
  if (x.valid && (x.metadata_known != y.metadata_known || x.finished != y.finished ||
                  x.is_private != y.is_private || x.phase != y.phase || x.status != y.status ||
                  x.total_bytes != y.total_bytes || x.verified_bytes != y.verified_bytes ||
                  x.pieces != y.pieces || x.pieces_verified != y.pieces_verified ||
                  x.peers != y.peers || strncmp(x.name, y.name, sizeof x.name) != 0))
    return false;
  return true;
}
