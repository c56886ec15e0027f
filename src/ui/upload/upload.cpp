// Upload tab view model: text editing of the form, the keys sub-form and its wiping, focus and
// pointer handling, the link list, validation into the upload request, a job's progress and
// outcome, and "upload.txt".
#include "ui/upload/upload.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ui/core/edit.h"
#include "ui/core/platform_texts.h"
#include "ui/core/state_file.h"
#include "ui/core/text.h"
#include "ui/download/download.h"

namespace {

// Half a second in nanoseconds, the shortest span between two rate samples. Reports that come
// sooner leave the baseline alone, so their bytes count in the next sample.
constexpr uint64_t kRateMinNs = 500'000'000;
constexpr size_t kFileMax = 65536;      // upload.txt is a few short lines
constexpr size_t kLineMax = 511;        // longer lines are skipped whole
constexpr const char* kEnterKeys = "ENTER THE ACCESS KEY AND THE SECRET KEY";

// The rectangle is half open in the pointer test: x and y belong to it, x + w and y + h do not, so
// adjoining controls would not both claim an edge.
struct control_rect {
  int32_t x, y, w, h;
};
// The position in the table is the control number, so the entries must stay in the order of the
// QM_UP_ values that the pointer code and press() compare against.
constexpr control_rect kRects[QM_GUI_UPLOAD_CONTROLS] = {
    {28, 172, 928, 36},  {964, 172, 48, 36},  {28, 236, 640, 36},  {684, 236, 328, 36},
    {28, 300, 300, 36},  {344, 300, 668, 36}, {28, 364, 300, 36},  {344, 364, 200, 40},
    {560, 364, 452, 36}, {28, 424, 200, 40},  {238, 424, 200, 40}, {448, 424, 200, 40},
    {28, 520, 480, 36},  {524, 520, 488, 36}, {28, 572, 200, 40},  {238, 572, 200, 40},
};

// utf8_text takes spaces and every byte from 0x80 up without checking that the sequences are well
// formed; printable is ASCII without the space; profile is the narrowest set.
enum class byte_rule { utf8_text, printable, profile };

// Points into the view's own buffer, so it is valid as long as the view. cap counts the
// terminator, and s is null for a control that holds no text.
struct field_ref {
  char* s;
  size_t cap;
  byte_rule rule;
};

// The cases must match those of qm_gui_upload_text_field(): a control listed there but not here
// would take the focus for editing and then refuse all text.
field_ref field_of(qm_gui_upload* v, int32_t index) {
  switch (index) {
    case QM_UP_SOURCE: return {v->source, sizeof v->source, byte_rule::utf8_text};
    case QM_UP_ENDPOINT: return {v->endpoint, sizeof v->endpoint, byte_rule::printable};
    case QM_UP_REGION: return {v->region, sizeof v->region, byte_rule::printable};
    case QM_UP_BUCKET: return {v->bucket, sizeof v->bucket, byte_rule::printable};
    case QM_UP_KEY: return {v->key, sizeof v->key, byte_rule::utf8_text};
    case QM_UP_PROFILE: return {v->profile, sizeof v->profile, byte_rule::profile};
    case QM_UP_ACCESS: return {v->access, sizeof v->access, byte_rule::printable};
    case QM_UP_SECRET: return {v->secret, sizeof v->secret, byte_rule::printable};
    default: return {nullptr, 0, byte_rule::printable};
  }
}

bool profile_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The byte must arrive unsigned. As a negative char, a UTF-8 byte such as 0xC3 would fail the c >=
// 0x20 test.
bool byte_ok(byte_rule rule, unsigned char c) {
  switch (rule) {
    case byte_rule::utf8_text: return c >= 0x20 && c != 0x7F;
    case byte_rule::printable: return c >= 0x21 && c <= 0x7E;
    case byte_rule::profile: return profile_byte(c);
  }
  return false;
}

// An empty run passes, so callers that need a value must test the length themselves.
bool bytes_ok(byte_rule rule, const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!byte_ok(rule, static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The length test comes first so that s[0] is read for a non-empty name. "a.b" passes, while ".a"
// and "-a" are refused for their first character.
bool profile_valid(const char* s, size_t n) {
  return n >= 1 && n <= 64 && s[0] != '-' && s[0] != '.' && bytes_ok(byte_rule::profile, s, n);
}

// Copies n bytes and terminates; the caller has checked n < cap. The rest of the field is
// zeroed so that no byte of an older, longer value stays behind.
void set_field(char* dst, size_t cap, const char* src, size_t n) {
  // src must not lie inside dst, because the clearing would erase it before the copy.
  memset(dst, 0, cap);
  memcpy(dst, src, n);
}

void copy_name(char (&dst)[32], const char* src) {
  set_field(dst, sizeof dst, src, strnlen(src, sizeof dst - 1));
}

// The object key follows the file name: the part after the last '/', at most 1,023 bytes, cut
// on a character boundary so that the key stays valid UTF-8 where the path was.
void key_from_source(qm_gui_upload* v) {
  // Example: "/home/a/film.mkv" has 16 bytes and its last slash at index 7, so name starts at 8
  // and name_len is 16 - 8 = 8, "film.mkv". A path ending in a slash gives an empty key, which the
  // request check then reports.
  const size_t len = strnlen(v->source, sizeof v->source - 1);
  const char* slash = static_cast<const char*>(memrchr(v->source, '/', len));
  const char* name = slash ? slash + 1 : v->source;
  const size_t name_len = len - static_cast<size_t>(name - v->source);
  const size_t n = qm_utf8_fit(name, name_len, sizeof v->key - 1);
  set_field(v->key, sizeof v->key, name, n);
}

// explicit_bzero is used because a plain memset of memory that is not read again may be optimized
// away. The array reference keeps the size tied to the field.
void wipe(char (&field)[QM_GUI_UPLOAD_KEY_CAP]) { explicit_bzero(field, sizeof field); }

// Wiping is part of closing, so typed keys do not outlive the sub-form. A focus inside it must
// move too, since its controls stop being visible and press() would ignore them.
void close_keys(qm_gui_upload* v) {
  qm_gui_upload_wipe_keys(v);
  v->keys_open = false;
  if (v->focus >= QM_UP_ACCESS) v->focus = QM_UP_KEYS;
  v->editing = false;
}

// Steps through the links and the extra position 0, which stands for no chosen link. With two
// links n is 3: forward runs 0, 1, 2, 0, and backward from 0 gives (0 + 3 - 1) % 3 = 2.
bool choose_link(qm_gui_upload* v, bool forward) {
  if (v->editing || v->running || v->focus != QM_UP_LINK) return false;
  const uint64_t n = (v->link_count < QM_GUI_UPLOAD_LINKS ? v->link_count : QM_GUI_UPLOAD_LINKS) + 1;
  const uint64_t cur = v->link < n ? v->link : 0;
  v->link = forward ? (cur + 1) % n : (cur + n - 1) % n;
  // The name is kept in step with the index because the inventory and the saved file fall back on
  // it. Left in place at position 0, it would bring the old link back.
  if (v->link == 0) memset(v->link_name, 0, sizeof v->link_name);
  else copy_name(v->link_name, v->links[v->link - 1].name);
  return true;
}

// The result points into v->links and goes stale when an inventory rewrites the list. An index of
// 0 or beyond the list gives null, which callers treat as no particular link.
const qm_gui_upload_link* chosen(const qm_gui_upload* v) {
  if (v->link == 0 || v->link > v->link_count || v->link > QM_GUI_UPLOAD_LINKS) return nullptr;
  return &v->links[v->link - 1];
}

// Changes the view where that is enough and otherwise returns a command for the caller to carry
// out. Sub-form controls are ignored while it is closed, whatever the focus says.
int32_t press(qm_gui_upload* v, int32_t c) {
  if (c < 0 || c >= QM_GUI_UPLOAD_CONTROLS || (c >= QM_UP_ACCESS && !v->keys_open))
    return QM_UP_CMD_NONE;
  // During a job the form is frozen. A stop is passed on until stopping is set, and a delete is
  // refused when the running job is itself a delete.
  if (v->running) {
    if (c == QM_UP_STOP && !v->stopping) return QM_UP_CMD_STOP;
    if (c == QM_UP_DELETE && !v->aborting) return QM_UP_CMD_DELETE;
    return QM_UP_CMD_NONE;
  }
  switch (c) {
    case QM_UP_BROWSE: return QM_UP_CMD_BROWSE;
    case QM_UP_KEYS:
      if (v->keys_open) {
        close_keys(v);
      } else {
        v->keys_open = true;
        // The focus goes to the access key but typing stays off, so the field still has to be
        // activated or clicked before it takes text.
        v->focus = QM_UP_ACCESS;
        v->editing = false;
        v->message = kEnterKeys;
      }
      return QM_UP_CMD_NONE;
    case QM_UP_LINK:
      choose_link(v, true);
      return QM_UP_CMD_NONE;
    case QM_UP_START: return QM_UP_CMD_START;
    case QM_UP_STOP: return QM_UP_CMD_NONE;
    case QM_UP_DELETE: return v->aborting ? QM_UP_CMD_NONE : QM_UP_CMD_DELETE;
    case QM_UP_SAVE_KEYS:
      // Both fields must be filled. They are left as they are here, so the caller can still read
      // them; they are wiped when the sub-form closes.
      if (v->access[0] && v->secret[0]) return QM_UP_CMD_STORE_KEYS;
      v->message = kEnterKeys;
      return QM_UP_CMD_NONE;
    case QM_UP_CLOSE:
      close_keys(v);
      return QM_UP_CMD_NONE;
    default:
      // Reached by activating the focused control, where a second activation ends typing. A click
      // on a text field is handled in qm_gui_upload_pointer() and does not toggle.
      if (qm_gui_upload_text_field(c)) v->editing = !v->editing;
      return QM_UP_CMD_NONE;
  }
}

bool text_equal(const char* a, const char* b, size_t cap) { return strncmp(a, b, cap) == 0; }

// --- upload.txt -----------------------------------------------------------------------------

// A saved value: the field's text, or nothing when it holds a byte that would break the line.
const char* saved(const char* s, size_t cap) {
  const size_t n = strnlen(s, cap);
  // No terminator within cap: the field counts as empty, because printing it with %s would read
  // past its end.
  if (n == cap) return "";
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) < 0x20) return "";
  return s;
}

// One line of the file: key before the first '=', value up to the first CR.
void load_line(qm_gui_upload* v, const char* line, size_t n) {
  // The line is not terminated, so everything here works by length. For "region=auto" with a CR, n
  // is 12, klen 6 and vlen 5; the CR at offset 4 of the value cuts vlen to 4, "auto".
  const char* eq = static_cast<const char*>(memchr(line, '=', n));
  if (!eq) return;
  const size_t klen = static_cast<size_t>(eq - line);
  const char* value = eq + 1;
  size_t vlen = n - klen - 1;
  const char* cr = static_cast<const char*>(memchr(value, '\r', vlen));
  if (cr) vlen = static_cast<size_t>(cr - value);
  for (size_t i = 0; i < vlen; ++i)
    if (static_cast<unsigned char>(value[i]) < 0x20) return;
  auto is = [&](const char* name) { return klen == strlen(name) && memcmp(line, name, klen) == 0; };
  // Loaded values must also be values the form could hold when typed.
  auto take = [&](char* dst, size_t cap, byte_rule rule) {
    // A value that does not fit or breaks the rule is dropped and the field keeps what it had,
    // such as the default from init. An empty value passes, so "region=" clears the region.
    if (vlen < cap && bytes_ok(rule, value, vlen)) set_field(dst, cap, value, vlen);
  };
  if (is("endpoint")) take(v->endpoint, sizeof v->endpoint, byte_rule::printable);
  else if (is("region")) take(v->region, sizeof v->region, byte_rule::printable);
  else if (is("bucket")) take(v->bucket, sizeof v->bucket, byte_rule::printable);
  else if (is("profile")) {
    if (profile_valid(value, vlen)) set_field(v->profile, sizeof v->profile, value, vlen);
  } else if (is("link")) {
    // Stores just the name. The index v->link is set later, when an inventory finds a link of that
    // name.
    if (vlen < sizeof v->link_name) set_field(v->link_name, sizeof v->link_name, value, vlen);
  }
}

}  // namespace

void qm_gui_upload_init(qm_gui_upload* view) {
  if (!view) return;
  // Clears every field, the keys included, so it has to run before qm_gui_upload_load() or the
  // loaded values are lost.
  explicit_bzero(view, sizeof *view);
  view->key_auto = true;
  // The counts 8 and 5 include the terminators of "default" and "auto".
  memcpy(view->profile, "default", 8);
  memcpy(view->region, "auto", 5);
  view->part_size = QM_UPLOAD_DEFAULT_PART_SIZE;
  view->focus = QM_UP_SOURCE;
}

bool qm_gui_upload_rect(int32_t index, int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
  if (index < 0 || index >= QM_GUI_UPLOAD_CONTROLS) return false;
  const control_rect& r = kRects[index];
  if (x) *x = r.x;
  if (y) *y = r.y;
  if (w) *w = r.w;
  if (h) *h = r.h;
  return true;
}

bool qm_gui_upload_text_field(int32_t index) {
  switch (index) {
    case QM_UP_SOURCE:
    case QM_UP_ENDPOINT:
    case QM_UP_REGION:
    case QM_UP_BUCKET:
    case QM_UP_KEY:
    case QM_UP_PROFILE:
    case QM_UP_ACCESS:
    case QM_UP_SECRET: return true;
    default: return false;
  }
}

// Controls numbered from QM_UP_ACCESS up form the keys sub-form and exist on screen just while it
// is open.
bool qm_gui_upload_visible(const qm_gui_upload* view, int32_t index) {
  if (!view || index < 0) return false;
  return index < QM_UP_ACCESS || (view->keys_open && index < QM_GUI_UPLOAD_CONTROLS);
}

// Narrower than visible: a control can be drawn and still not take the focus. STOP is reachable
// only during a job, when DELETE is the one other choice.
bool qm_gui_upload_reachable(const qm_gui_upload* view, int32_t c) {
  if (!qm_gui_upload_visible(view, c)) return false;
  if (view->running) return c == QM_UP_STOP || c == QM_UP_DELETE;
  return c != QM_UP_STOP;
}

void qm_gui_upload_inventory(qm_gui_upload* view, const qm_observation* observation) {
  // The list is left alone during a job, and an observation with more than 32 paths is ignored
  // whole.
  if (!view || !observation || observation->count > 32 || view->running) return;
  char remembered[32];
  const qm_gui_upload_link* cur = chosen(view);
  // Copied to a local first, because the chosen entry lives in the array that is overwritten
  // below. With nothing chosen, the name loaded from the file or kept from an earlier inventory is
  // used.
  copy_name(remembered, cur ? cur->name : view->link_name);
  qm_gui_upload_link links[QM_GUI_UPLOAD_LINKS] = {};
  uint64_t n = 0;
  for (uint64_t i = 0; i < observation->count && n < QM_GUI_UPLOAD_LINKS; ++i) {
    const qm_observation_path& p = observation->paths[i];
    // Name and label must end within their arrays before they are handled as strings. A path is
    // listed if it is physical, up and running and has an IPv4 or IPv6 address.
    if (!p.physical || p.index == 0 || !memchr(p.name, 0, sizeof p.name) ||
        !memchr(p.label, 0, sizeof p.label) || !p.up || !p.running || !(p.ipv4 || p.ipv6))
      continue;
    qm_gui_upload_link& e = links[n++];
    copy_name(e.name, p.name);
    // Copies no terminator and relies on the zeroed entry for it, so e.label must be no smaller
    // than p.label.
    memcpy(e.label, p.label, strlen(p.label));
    e.mobile = qm_gui_label_mobile(p.label);
    // mobile_off does not come from the observation, so it is carried over by name from the old
    // list; without this each inventory would reset it.
    for (uint64_t k = 0; k < view->link_count && k < QM_GUI_UPLOAD_LINKS; ++k)
      if (strncmp(view->links[k].name, e.name, sizeof e.name) == 0) {
        e.mobile_off = view->links[k].mobile_off;
        break;
      }
  }
  memcpy(view->links, links, sizeof links);
  view->link_count = n;
  view->link = 0;
  // If the link is gone, the index stays 0 but its name is kept. A "usb0" that disappears and
  // later returns as the second entry is then chosen again with link = 2.
  if (remembered[0]) {
    for (uint64_t k = 0; k < n; ++k)
      if (strcmp(links[k].name, remembered) == 0) {
        view->link = k + 1;
        break;
      }
    copy_name(view->link_name, remembered);
  }
}

bool qm_gui_upload_text(qm_gui_upload* view, const char* bytes, size_t length) {
  if (!view || !bytes || !view->editing || !qm_gui_upload_text_field(view->focus)) return false;
  // Text is appended at the end of the focused field, whole or not at all. Trailing line ends, as
  // in a pasted line, are dropped first; one unsuitable byte refuses the rest.
  const field_ref f = field_of(view, view->focus);
  if (!f.s || (view->focus >= QM_UP_ACCESS && !view->keys_open)) return false;
  while (length > 0 && (bytes[length - 1] == '\r' || bytes[length - 1] == '\n')) --length;
  if (length == 0 || !bytes_ok(f.rule, bytes, length)) return false;
  const size_t have = strnlen(f.s, f.cap);
  // Testing have first keeps the subtraction from wrapping. With cap 10 and 7 bytes held, 3 more
  // are refused and 2 fit, which leaves one byte for the terminator.
  if (have >= f.cap || length >= f.cap - have) return false;
  memcpy(f.s + have, bytes, length);
  f.s[have + length] = 0;
  // The key follows the source until the user types in the key field, which ends the automatic
  // mode.
  if (view->focus == QM_UP_SOURCE && view->key_auto) key_from_source(view);
  if (view->focus == QM_UP_KEY) view->key_auto = false;
  return true;
}

bool qm_gui_upload_backspace(qm_gui_upload* view) {
  if (!view || !view->editing || !qm_gui_upload_text_field(view->focus)) return false;
  const field_ref f = field_of(view, view->focus);
  if (!f.s || !f.s[0] || (view->focus >= QM_UP_ACCESS && !view->keys_open)) return false;
  // Stops at the field's first byte however many stray continuation bytes the field holds.
  if (!qm_field_backspace(f.s)) return false;
  if (view->focus == QM_UP_SOURCE && view->key_auto) key_from_source(view);
  // Erasing the key completely turns the automatic mode on again. The key stays empty until the
  // source next changes.
  if (view->focus == QM_UP_KEY) view->key_auto = view->key[0] == 0;
  return true;
}

bool qm_gui_upload_edit(qm_gui_upload* view) {
  if (!view || view->running || !qm_gui_upload_text_field(view->focus) ||
      (view->focus >= QM_UP_ACCESS && !view->keys_open))
    return false;
  view->editing = true;
  return true;
}

// Works in two steps: the first escape ends typing and the next closes the sub-form. False means
// there was nothing to leave, so the caller can use the key itself.
bool qm_gui_upload_escape(qm_gui_upload* view) {
  if (!view) return false;
  if (view->editing) {
    view->editing = false;
    return true;
  }
  if (!view->keys_open) return false;
  close_keys(view);
  // close_keys() moves the focus only from inside the sub-form; here it goes to the KEYS button
  // from anywhere.
  view->focus = QM_UP_KEYS;
  return true;
}

bool qm_gui_upload_close_keys(qm_gui_upload* view) {
  if (!view) return false;
  // Has to be worked out before closing, which clears all four of these values.
  const bool changed = view->keys_open || view->editing || view->access[0] || view->secret[0];
  close_keys(view);
  return changed;
}

void qm_gui_upload_wipe_keys(qm_gui_upload* view) {
  if (!view) return;
  wipe(view->access);
  wipe(view->secret);
}

bool qm_gui_upload_navigate(qm_gui_upload* view, int32_t direction) {
  if (!view || view->editing || direction == 0) return false;
  const int32_t step = direction < 0 ? -1 : 1;
  // Skips controls that cannot be reached now and stops at either end without wrapping. When
  // nothing is found the focus stays where it was.
  for (int32_t c = view->focus + step; c >= 0 && c < QM_GUI_UPLOAD_CONTROLS; c += step)
    if (qm_gui_upload_reachable(view, c)) {
      view->focus = c;
      return true;
    }
  return false;
}

bool qm_gui_upload_horizontal(qm_gui_upload* view, int32_t direction) {
  if (!view || direction == 0) return false;
  return choose_link(view, direction > 0);
}

int32_t qm_gui_upload_activate(qm_gui_upload* view) {
  return view ? press(view, view->focus) : QM_UP_CMD_NONE;
}

int32_t qm_gui_upload_pointer(qm_gui_upload* view, int32_t x, int32_t y) {
  if (!view) return QM_UP_CMD_NONE;
  for (int32_t c = 0; c < QM_GUI_UPLOAD_CONTROLS; ++c) {
    if (!qm_gui_upload_visible(view, c)) continue;
    const control_rect& r = kRects[c];
    if (x < r.x || y < r.y || x >= r.x + r.w || y >= r.y + r.h) continue;
    // A click on a visible but unreachable control is swallowed, with focus and typing unchanged.
    if (!qm_gui_upload_reachable(view, c)) return QM_UP_CMD_NONE;
    if (view->focus != c) view->editing = false;
    // The focus must be set before the calls below, because choose_link() does nothing unless the
    // link control has it.
    view->focus = c;
    if (qm_gui_upload_text_field(c)) {
      view->editing = true;
      return QM_UP_CMD_NONE;
    }
    if (c == QM_UP_LINK) {
      // The left half of the control steps back and the right half forward.
      choose_link(view, x >= r.x + r.w / 2);
      return QM_UP_CMD_NONE;
    }
    return press(view, c);
  }
  view->editing = false;
  return QM_UP_CMD_NONE;
}

bool qm_gui_upload_set_source(qm_gui_upload* view, const char* path) {
  if (!view || !path || view->running) return false;
  const size_t n = strnlen(path, sizeof view->source);
  // n equal to the field size means the path is too long. It is refused, since a shortened path
  // would name a different file.
  if (n == 0 || n >= sizeof view->source || !bytes_ok(byte_rule::utf8_text, path, n)) return false;
  set_field(view->source, sizeof view->source, path, n);
  if (view->key_auto) key_from_source(view);
  view->focus = QM_UP_ENDPOINT;
  view->editing = false;
  return true;
}

// Returns null when the request is filled, else the message for the first check that failed. The
// request is not written until every check has passed.
const char* qm_gui_upload_request(const qm_gui_upload* view, qm_upload_request* request) {
  if (!view || !request) return "CHOOSE A FILE TO UPLOAD";
  if (!view->source[0]) return "CHOOSE A FILE TO UPLOAD";
  if (strncmp(view->endpoint, "https://", 8) != 0 && strncmp(view->endpoint, "http://", 7) != 0)
    return "THE ENDPOINT MUST START WITH HTTPS://";
  if (!view->region[0]) return "ENTER THE REGION (AUTO FOR R2)";
  if (!view->bucket[0]) return "ENTER THE BUCKET";
  if (!view->key[0]) return "ENTER THE OBJECT KEY";
  if (!profile_valid(view->profile, strnlen(view->profile, sizeof view->profile)))
    return "KEY PROFILE: LETTERS, DIGITS, DOT, DASH, UNDERSCORE";
  const qm_gui_upload_link* link = chosen(view);
  if (link && link->mobile && link->mobile_off) return "MOBILE DATA IS OFF FOR THIS PHONE (DOWNLOAD TAB)";

  // Clears up to and including part_size; members placed after it keep what the caller put there.
  memset(request, 0, offsetof(qm_upload_request, part_size) + sizeof request->part_size);
  auto copy = [](char* dst, size_t dcap, const char* src, size_t scap) {
    // Bounded by the smaller of the two buffers. At most cap - 1 bytes are copied, so the zero
    // from the clearing above ends the string.
    const size_t cap = dcap < scap ? dcap : scap;
    memcpy(dst, src, strnlen(src, cap - 1));
  };
  copy(request->source, sizeof request->source, view->source, sizeof view->source);
  copy(request->endpoint, sizeof request->endpoint, view->endpoint, sizeof view->endpoint);
  copy(request->region, sizeof request->region, view->region, sizeof view->region);
  copy(request->bucket, sizeof request->bucket, view->bucket, sizeof view->bucket);
  copy(request->key, sizeof request->key, view->key, sizeof view->key);
  copy(request->profile, sizeof request->profile, view->profile, sizeof view->profile);
  if (link) {
    copy(request->link_name, sizeof request->link_name, link->name, sizeof link->name);
    // The byte limit is handed over for a mobile link and is 0 for another kind. Without a chosen
    // link both fields keep the zeros set above.
    request->mobile_limit_bytes = link->mobile ? view->mobile_limit_bytes : 0;
  }
  request->part_size = view->part_size ? view->part_size : QM_UPLOAD_DEFAULT_PART_SIZE;
  return nullptr;
}

void qm_gui_upload_started(qm_gui_upload* view, bool delete_upload) {
  if (!view) return;
  view->running = true;
  view->aborting = delete_upload;
  view->stopping = false;
  view->editing = false;
  // Must come before the focus is set at the end, since closing can move the focus to the KEYS
  // button.
  if (view->keys_open) close_keys(view);
  view->outcome = 0;
  view->http = 0;
  view->have_progress = false;
  view->done = view->total = 0;
  view->rate_Bps = 0;
  view->rate_ns = view->rate_bytes = 0;
  view->message = delete_upload ? "DELETING THE UPLOAD ON THE SERVER" : "UPLOADING";
  view->focus = QM_UP_STOP;
}

void qm_gui_upload_progress(qm_gui_upload* view, uint64_t done, uint64_t total, uint64_t now_ns) {
  if (!view || !view->running) return;
  // The first report just sets the baseline. A resumed upload may begin with many bytes done, and
  // counting those would show a speed that was not reached.
  if (!view->have_progress) {
    view->rate_ns = now_ns;
    view->rate_bytes = done;
  } else if (now_ns > view->rate_ns && done >= view->rate_bytes &&
             now_ns - view->rate_ns >= kRateMinNs) {
    const double sample = static_cast<double>(done - view->rate_bytes) * 1e9 /
                          static_cast<double>(now_ns - view->rate_ns);
    // Averages each new sample with the old rate; the first is taken as it is. From 100 MB at 0 s
    // to 110 MB at 1 s gives 10 MB/s; 130 MB at 2 s is a sample of 20, so the rate becomes 15.
    view->rate_Bps = view->rate_Bps > 0 ? 0.5 * view->rate_Bps + 0.5 * sample : sample;
    view->rate_ns = now_ns;
    view->rate_bytes = done;
  }
  view->have_progress = true;
  // Updated on every report, including those too close together for a rate sample.
  view->done = done;
  view->total = total;
}

const char* qm_gui_upload_outcome_message(int32_t outcome) {
  // Indexed by the outcome number, so the order must match the outcome values. Outcome 0 has no
  // text, and numbers outside the table also give null.
  static const char* const kMessages[QM_UPLOAD_OUTCOME_LAST + 1] = {
      nullptr,
      "UPLOAD COMPLETE",
      "STOPPED - START RESUMES WHERE IT STOPPED",
      "UPLOAD DELETED ON THE SERVER",
      "MOBILE DATA LIMIT REACHED - START RESUMES",
      "THE SERVER REFUSED THE KEYS OR THE BUCKET",
      "NO KEYS FOR THIS PROFILE - SET KEYS",
      QM_TEXT_KEYS_REFUSED,
      "SERVER NOT REACHABLE OVER THIS LINK - START RESUMES",
      "THE FILE CHANGED DURING THE UPLOAD - UPLOAD DELETED",
      "ANOTHER UPLOAD OF THIS FILE IS RUNNING",
      "CHECK THE ENDPOINT, BUCKET, OBJECT KEY AND LINK",
      "CANNOT READ THE FILE OR WRITE THE JOURNAL",
      "UPLOAD FAILED - SERVER ERROR",
      "NO UNFINISHED UPLOAD OF THIS FILE",
  };
  return outcome >= 0 && outcome <= QM_UPLOAD_OUTCOME_LAST ? kMessages[outcome] : nullptr;
}

void qm_gui_upload_finished(qm_gui_upload* view, int32_t outcome, int64_t http, bool journal_kept,
                            bool resumed) {
  if (!view) return;
  view->running = view->stopping = view->aborting = false;
  view->editing = false;  // the focus moves to START OR RESUME, which is no text field
  view->outcome = outcome;
  view->http = http;
  view->journal_kept = journal_kept;
  view->resumed = resumed;
  view->focus = QM_UP_START;
  view->message = qm_gui_upload_outcome_message(outcome);
}

bool qm_gui_upload_load(qm_gui_upload* view, const char* path) {
  if (!view || !path) return false;
  int fd = -1;
  switch (qm_state_file_open(path, kFileMax, &fd, qm_state_link::follow_own)) {
    // A missing file is a success: the view keeps the values it had.
    case qm_state_open::absent: return true;
    case qm_state_open::refused: return false;
    case qm_state_open::ok: break;
  }
  static char buf[kFileMax + 1];  // main thread only; too large for a stack
  size_t n = 0;
  bool ok = true;
  // The buffer has one byte more than the limit, so a file of 65,536 bytes is accepted and one
  // that fills all 65,537 is recognised as too long. Nothing is parsed before the whole file has
  // been read.
  while (ok && n < sizeof buf) {
    const ssize_t r = read(fd, buf + n, sizeof buf - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  if (!ok || n > kFileMax) return false;  // grew past the limit while being read
  for (size_t at = 0; at < n;) {
    const char* lf = static_cast<const char*>(memchr(buf + at, '\n', n - at));
    // A last line without a line feed runs to the end of the data; at then becomes n + 1 and the
    // loop ends.
    const size_t len = lf ? static_cast<size_t>(lf - (buf + at)) : n - at;
    if (len <= kLineMax) load_line(view, buf + at, len);
    at += len + 1;
  }
  return true;
}

bool qm_gui_upload_save(const qm_gui_upload* view, const char* path) {
  if (!view || !path || !*path) return false;
  // The name of the chosen link is written, or the remembered name when none is chosen, so an
  // absent link survives a save. Source, object key and the two keys are not written.
  const qm_gui_upload_link* link = chosen(view);
  char text[600];
  const int len = snprintf(text, sizeof text, "endpoint=%s\nregion=%s\nbucket=%s\nprofile=%s\nlink=%s\n",
                           saved(view->endpoint, sizeof view->endpoint),
                           saved(view->region, sizeof view->region),
                           saved(view->bucket, sizeof view->bucket),
                           saved(view->profile, sizeof view->profile),
                           link ? saved(link->name, sizeof link->name)
                                : saved(view->link_name, sizeof view->link_name));
  // snprintf returns the length the full text needs, so a result of 600 or more means it was cut.
  // Giving up here, before the writer begins, leaves the existing file as it is.
  if (len <= 0 || static_cast<size_t>(len) >= sizeof text) return false;
  // Through a link of the user's own the file it leads to is replaced, beside itself, and the
  // link stays.
  qm_state_writer w;
  if (!w.begin(path, qm_state_link::follow_own)) return false;
  w.put(text, static_cast<size_t>(len));
  return w.commit();
}

// The rate baseline, rate_ns and rate_bytes, is left out, so views that differ in nothing else
// count as equal.
bool qm_gui_upload_equal(const qm_gui_upload* a, const qm_gui_upload* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->focus != b->focus || a->editing != b->editing || a->keys_open != b->keys_open ||
      a->running != b->running || a->aborting != b->aborting || a->stopping != b->stopping ||
      a->key_auto != b->key_auto || a->link_count != b->link_count || a->link != b->link ||
      a->mobile_limit_bytes != b->mobile_limit_bytes || a->outcome != b->outcome ||
      a->http != b->http || a->resumed != b->resumed || a->journal_kept != b->journal_kept ||
      a->have_progress != b->have_progress || a->done != b->done || a->total != b->total ||
      a->part_size != b->part_size || !(a->rate_Bps == b->rate_Bps))
    return false;
  if (!text_equal(a->source, b->source, sizeof a->source) ||
      !text_equal(a->endpoint, b->endpoint, sizeof a->endpoint) ||
      !text_equal(a->region, b->region, sizeof a->region) ||
      !text_equal(a->bucket, b->bucket, sizeof a->bucket) ||
      !text_equal(a->key, b->key, sizeof a->key) ||
      !text_equal(a->profile, b->profile, sizeof a->profile) ||
      !text_equal(a->access, b->access, sizeof a->access) ||
      !text_equal(a->secret, b->secret, sizeof a->secret) ||
      !text_equal(a->link_name, b->link_name, sizeof a->link_name))
    return false;
  // The link counts were found equal above, so one bound serves both lists.
  for (uint64_t i = 0; i < a->link_count && i < QM_GUI_UPLOAD_LINKS; ++i) {
    const qm_gui_upload_link &x = a->links[i], &y = b->links[i];
    if (!text_equal(x.name, y.name, sizeof x.name) || !text_equal(x.label, y.label, sizeof x.label) ||
        x.mobile != y.mobile || x.mobile_off != y.mobile_off)
      return false;
  }
  // Equal pointers cover the same literal and two nulls. After that both must be set before strcmp
  // may read them.
  if (a->message == b->message) return true;
  return a->message && b->message && strcmp(a->message, b->message) == 0;
}
