// Settings tab: settings.txt, the view's steps, the extension status parser, the update row and
// the renderer.
#include "ui/settings/settings.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "ui/core/catalog.h"
#include "ui/core/colour_mix.h"
#include "ui/core/draw_log.h"
#include "ui/core/platform_texts.h"
#include "ui/core/state_file.h"
#include "ui/core/text.h"
#include "ui/core/widgets.h"
#include "ui/settings/update_wait.h"

namespace {

// Choices of the mobile limit in MB, ascending; 0 stands for no limit. limit_position falls back
// to the first entry and load_line takes the last as the largest, so the order matters.
constexpr uint32_t kLimits[] = {0, 100, 250, 500, 1000, 2000, 5000, 10000};
constexpr size_t kLimitCount = sizeof kLimits / sizeof kLimits[0];
// settings.txt is six short lines: the first 64 KiB are read, so that a file that grew past them
// (by something appended) does not hold the window up, and a save keeps what lies beyond.
constexpr uint64_t kReadCap = 65536;
// Longest line that can set a setting. Load and unowned_line share this bound, so that a save and
// a later load agree on which lines count.
constexpr size_t kLineMax = 127;
// The keys load_line understands and qm_settings_save writes. A new setting needs its key here
// too, or an old line for it beyond the read part would survive a save.
constexpr const char* kKeys[] = {"language",         "mobile_limit_mb",  "start_at_login",
                                 "keep_in_menu_bar", "start_fullscreen", "check_at_launch"};

constexpr int32_t kRowTop = 156;
constexpr int32_t kRowPitch = 58;
// Nine rows of 58 dots from 156 end at 677, so the division in qm_settings_pointer gives row 8 at
// most.
constexpr int32_t kRowsBottom = 677;
// The help line sits 38 rows into its row: two rows lower than the value's marks below (a
// cedilla at scale 2 reaches row 35) so that they never meet the help line's marks above.
constexpr int32_t kHelpDy = 38;

// The position is the row number that step, qm_settings_row_value and the renderer switch on; a
// row inserted in the middle shifts their cases and the entries of kHelp.
const char* const kTitles[QM_SETTINGS_ROWS] = {
    "LANGUAGE",
    QM_TEXT_EXTENSION_TITLE,
    "MOBILE DATA LIMIT",
    "START AT LOGIN",
    "KEEP RUNNING AFTER CLOSING THE WINDOW",
    "START IN FULL SCREEN",
    "UPDATES",
    "CHECK FOR UPDATES AT LAUNCH",
    "GET BROWSER EXTENSION",
};

const char* const kHelp[QM_SETTINGS_ROWS] = {
    "LANGUAGE OF THE WHOLE APP",
    QM_TEXT_EXTENSION_HELP,
    "PER DOWNLOAD AND PHONE: WEB DOWNLOADS STOP AT THE LIMIT, TORRENTS GO ON WITHOUT THE PHONE",
    "OPEN QUAYMARTEN WHEN YOU LOG IN",
    QM_TEXT_KEEP_RUNNING_HELP,
    "OPEN THE WINDOW IN FULL SCREEN",
    "ASKS " QM_VENDOR_HOST_UPPER " FOR A NEW VERSION - A SIGNED UPDATE INSTALLS ONLY WHEN YOU PRESS "
    "ENTER",
    "CHECKS " QM_VENDOR_HOST_UPPER " FOR A NEW VERSION WHEN THE APP STARTS",
    "OPENS THE EXTENSION PAGE OF " QM_VENDOR_HOST_UPPER " IN YOUR BROWSER TO ADD THE EXTENSION",
};

// Indexed by the extension state; qm_settings_row_value shows entry 0 for a state outside 1 to 7.
const char* const kExtensionText[8] = {
    "STATUS UNKNOWN",
    QM_TEXT_EXTENSION_NO_HOST,
    "NOT ACTIVE - ENTER: ACTIVATE",
    "ACTIVATING...",
    QM_TEXT_EXTENSION_AWAITING,  // the approval is asked by the provider host itself
    "ACTIVE",
    "ACTIVATION FAILED - ENTER: RETRY",
    QM_TEXT_EXTENSION_RESTART,
};

// Indexed by the login state; a value out of range is shown as OFF.
const char* const kLoginText[4] = {"OFF", "ON", "NEEDS APPROVAL IN SYSTEM SETTINGS",
                                   "NOT AVAILABLE"};

// A failed install keeps both buttons, so it can be started again. Drawing, click halves and step
// all rely on this one test, which keeps what is shown and what a click does in agreement.
bool has_update_buttons(int32_t update) {
  return update == QM_UPDATE_UI_AVAILABLE || update == QM_UPDATE_UI_INSTALL_FAILED;
}

// The row shows the release (its version and the page button).
bool shows_release(int32_t update) {
  return has_update_buttons(update) || update == QM_UPDATE_UI_NEEDS_ROOT;
}

// An unlisted value counts as position 0, so a step forward from it gives 100.
size_t limit_position(uint32_t mb) {
  for (size_t i = 0; i < kLimitCount; ++i)
    if (kLimits[i] == mb) return i;
  return 0;
}

// One step on the focused row; forward for activate, right and most clicks.
int32_t step(qm_settings_view* v, bool forward) {
  // Changes the view's settings in place and returns an action code for the caller; nothing is
  // saved, installed or opened here.
  qm_settings& s = v->s;
  switch (v->row) {
    case 0:
      // Going back adds QM_LOCALE_COUNT - 1 rather than subtracting 1, which would wrap the
      // unsigned number at 0. The inner remainder first brings an out-of-range locale into range.
      s.locale = (s.locale % QM_LOCALE_COUNT + (forward ? 1 : QM_LOCALE_COUNT - 1)) %
                 QM_LOCALE_COUNT;
      return QM_SETTINGS_CHANGED;
    case 1: return QM_SETTINGS_SETUP_EXTENSION;
    case 2: {
      const size_t p = limit_position(s.mobile_limit_mb);
      // Wraps both ways: forward from 10000 is position 7 + 1 = 8, modulo 8 = 0, no limit; back
      // from no limit is position 7, 10000.
      s.mobile_limit_mb = kLimits[(p + (forward ? 1 : kLimitCount - 1)) % kLimitCount];
      return QM_SETTINGS_CHANGED;
    }
    case 3:
      // This is only the wish, reported with its own action code. The row shows and colours
      // v->login, which stays as it is here.
      s.start_at_login = !s.start_at_login;
      return QM_SETTINGS_LOGIN_TOGGLED;
    case 4:
      s.keep_in_menu_bar = !s.keep_in_menu_bar;
      return QM_SETTINGS_CHANGED;
    case 5:
      s.start_fullscreen = !s.start_fullscreen;
      return QM_SETTINGS_CHANGED;
    case 6:
      // With both buttons shown, forward means install and back means the release's page.
      if (has_update_buttons(v->update))
        return forward ? QM_SETTINGS_INSTALL_UPDATE : QM_SETTINGS_OPEN_RELEASE;
      // Nothing this user may install: the release's page is all the row offers.
      if (v->update == QM_UPDATE_UI_NEEDS_ROOT) return QM_SETTINGS_OPEN_RELEASE;
      if (!forward) return QM_SETTINGS_NOTHING;
      // The four states listed ignore the step; the others that get here, such as a failed check
      // or an up-to-date version, ask for a check.
      switch (v->update) {
        case QM_UPDATE_UI_NOT_IN_BUILD:
        case QM_UPDATE_UI_WAITING:
        case QM_UPDATE_UI_CHECKING:
        case QM_UPDATE_UI_DOWNLOADING: return QM_SETTINGS_NOTHING;
        default: return QM_SETTINGS_CHECK_UPDATE;
      }
    case 7:
      s.check_at_launch = !s.check_at_launch;
      return QM_SETTINGS_CHANGED;
    case 8: return forward ? QM_SETTINGS_OPEN_EXTENSION_PAGE : QM_SETTINGS_NOTHING;
    default: return QM_SETTINGS_NOTHING;
  }
}

struct LoadCtx {
  qm_settings* s;
};

// Takes one key=value line by its length n, without relying on a terminator. A line without '=' or
// with an unknown key is passed over; when a key is repeated, the last usable value wins.
void load_line(void* ctx, const char* text, size_t n) {
  qm_settings* s = static_cast<LoadCtx*>(ctx)->s;
  const char* eq = static_cast<const char*>(memchr(text, '=', n));
  if (!eq) return;
  const size_t kn = static_cast<size_t>(eq - text);
  const char* val = eq + 1;
  size_t vn = n - kn - 1;
  // The value ends at the first CR or LF, so a file with CRLF line ends reads the same.
  for (size_t i = 0; i < vn; ++i)
    if (val[i] == '\r' || val[i] == '\n') {
      vn = i;
      break;
    }
  // Length and bytes must both match, so neither "lang" nor "languages" passes for "language".
  auto key_is = [&](const char* k) { return strlen(k) == kn && memcmp(text, k, kn) == 0; };
  auto val_is = [&](const char* v) { return strlen(v) == vn && memcmp(val, v, vn) == 0; };
  if (key_is("language")) {
    // An unknown code leaves the locale as it was.
    for (uint32_t l = 0; l < QM_LOCALE_COUNT; ++l)
      if (val_is(qm_locale_codes[l])) {
        s->locale = l;
        break;
      }
  } else if (key_is("mobile_limit_mb")) {
    // Any number of digits, leading zeros included ("010000" is 10000); a number past the
    // largest limit stops growing there, so it can never wrap onto a listed value.
    if (vn == 0) return;
    uint32_t v = 0;
    for (size_t i = 0; i < vn; ++i) {
      if (val[i] < '0' || val[i] > '9') return;
      // 4294967396 would wrap to 100 in 32 bits. Here v stops at 42949, its first value past
      // 10000, and matches no listed limit; the loop goes on only to reject a value with a
      // non-digit in it.
      if (v <= kLimits[kLimitCount - 1]) v = v * 10 + static_cast<uint32_t>(val[i] - '0');
    }
    // An unlisted number such as 300 changes nothing, so a limit read from the file is one that
    // step can find again.
    for (uint32_t l : kLimits)
      if (l == v) s->mobile_limit_mb = v;
  } else if (key_is("start_at_login")) {
    // Exactly "1" turns a switch on; anything else, "true" and an empty value included, turns it
    // off.
    s->start_at_login = val_is("1");
  } else if (key_is("keep_in_menu_bar")) {
    s->keep_in_menu_bar = val_is("1");
  } else if (key_is("start_fullscreen")) {
    s->start_fullscreen = val_is("1");
  } else if (key_is("check_at_launch")) {
    s->check_at_launch = val_is("1");
  }
}

// An over-long line is skipped whole: none of its pieces may set a setting.
void load_too_long(void*, const char*, size_t) {}

// A line of the part a save keeps unread that would set a setting when read: the save's own
// lines stand for it, so it is left out (read later, it would undo them).
bool unowned_line(void*, const char* head, size_t length, bool longer) {
  // True keeps the line. Over-long lines stay, since a load skips them anyway. The key alone
  // decides for the rest: a line with a known key is dropped even if a load would ignore its
  // value.
  const char* eq = static_cast<const char*>(memchr(head, '=', length));
  if (longer || length > kLineMax || !eq) return true;
  for (const char* k : kKeys)
    if (strlen(k) == size_t(eq - head) && memcmp(head, k, size_t(eq - head)) == 0) return false;
  return true;
}

int32_t cells(const char* s) { return static_cast<int32_t>(qm_text_cells(s)); }

}  // namespace

uint32_t qm_locale_for(const char* code) {
  // Tested from left to right, so an empty or one-letter code is not read past its terminator.
  if (!code || !code[0] || !code[1]) return QM_LOCALE_EN;
  // Setting bit 0x20 turns ASCII capitals into small letters. Only the first two characters are
  // looked at, so "DE-at" matches "de".
  const char a = static_cast<char>(code[0] | 0x20), b = static_cast<char>(code[1] | 0x20);
  // Listed in the order of the locale numbers from 1 on: "de" gives 1, "sv" gives 8. Reordering
  // this list alone would select the wrong languages.
  static const char* const two[] = {"de", "fr", "es", "it", "pt", "nl", "pl", "sv"};
  for (uint32_t i = 0; i < 8; ++i)
    if (two[i][0] == a && two[i][1] == b) return i + 1;
  return QM_LOCALE_EN;
}

// Gives every setting a value before qm_settings_load, which changes only what the file names.
// With null settings it just returns the locale for the system language.
uint32_t qm_settings_defaults(qm_settings* settings, const char* system_language) {
  const uint32_t locale = qm_locale_for(system_language);
  if (!settings) return locale;
  memset(settings, 0, sizeof *settings);
  settings->locale = locale;
  settings->mobile_limit_mb = 0;
  settings->start_at_login = false;
  settings->keep_in_menu_bar = true;
  settings->start_fullscreen = true;
  settings->check_at_launch = true;
  return locale;
}

// The settings must already hold their defaults: keys the file lacks keep their present value, and
// an absent file counts as success. False means the file was refused or could not be read, with
// the settings untouched.
bool qm_settings_load(qm_settings* settings, const char* path) {
  if (!settings) return false;
  int fd;
  switch (qm_state_file_open(path, UINT64_MAX, &fd, qm_state_link::follow_own)) {
    case qm_state_open::absent: return true;
    case qm_state_open::refused: return false;
    case qm_state_open::ok: break;
  }
  // Apply to a copy so that a read error changes nothing.
  qm_settings copy = *settings;
  LoadCtx ctx{&copy};
  const bool ok = qm_state_file_lines(fd, kLineMax, &ctx, load_line, load_too_long, kReadCap);
  close(fd);
  if (ok) *settings = copy;
  return ok;
}

// The six lines are built and their length checked before the writer begins, so a text that does
// not fit leaves the file alone. Commit comes last, once both parts are put; any failing step
// returns false.
bool qm_settings_save(const qm_settings* settings, const char* path) {
  if (!settings) return false;
  char text[256];
  // An out-of-range locale is written as entry 0 instead of reading past the code table.
  const uint32_t l = settings->locale < QM_LOCALE_COUNT ? settings->locale : 0;
  const int n = snprintf(text, sizeof text,
                         "language=%s\nmobile_limit_mb=%u\nstart_at_login=%d\n"
                         "keep_in_menu_bar=%d\nstart_fullscreen=%d\ncheck_at_launch=%d\n",
                         qm_locale_codes[l], settings->mobile_limit_mb,
                         settings->start_at_login ? 1 : 0, settings->keep_in_menu_bar ? 1 : 0,
                         settings->start_fullscreen ? 1 : 0, settings->check_at_launch ? 1 : 0);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return false;
  qm_state_writer w;
  if (!w.begin(path, qm_state_link::follow_own)) return false;
  w.put(text, static_cast<size_t>(n));
  // What lies past the part a load reads follows the six lines (less the lines that would set a
  // setting); in a file that begins with six such lines, as a save leaves it, that is all that
  // follows them. A file that cannot be read at all is replaced (the settings tab says so).
  if (!w.put_unread(path, qm_state_link::follow_own, kLineMax, kReadCap, unowned_line, nullptr,
                    sizeof kKeys / sizeof kKeys[0]))
    return false;
  return w.commit();
}

int32_t qm_settings_key_action(qm_settings_view* view, int32_t key) {
  if (!view) return QM_SETTINGS_NOTHING;
  switch (key) {
    case QM_SETTINGS_UP:
      // The focus stops at both ends. The second test repairs a row that was out of range: 20
      // becomes 19 and then 8.
      if (view->row > 0) --view->row;
      if (view->row > QM_SETTINGS_ROWS - 1) view->row = QM_SETTINGS_ROWS - 1;
      return QM_SETTINGS_NOTHING;
    case QM_SETTINGS_DOWN:
      if (view->row < QM_SETTINGS_ROWS - 1) ++view->row;
      if (view->row < 0) view->row = 0;
      return QM_SETTINGS_NOTHING;
    case QM_SETTINGS_ACTIVATE: return step(view, true);
    case QM_SETTINGS_LEFT:
    case QM_SETTINGS_RIGHT:
      // These rows start something instead of holding a value, so the sideways keys leave them
      // alone and ACTIVATE is needed.
      if (view->row == 1 || view->row == 8) return QM_SETTINGS_NOTHING;
      // On the update row only LEFT acts, and only while a release is shown: it opens the page.
      // RIGHT would mean install in step, so it is ignored and ACTIVATE stays the one key that
      // installs.
      if (view->row == 6 && (key == QM_SETTINGS_RIGHT || !shows_release(view->update)))
        return QM_SETTINGS_NOTHING;
      return step(view, key == QM_SETTINGS_RIGHT);
    default: return QM_SETTINGS_NOTHING;
  }
}

// The focus moves to the clicked row even if the step then does nothing. The 8 dots below a row's
// box count for that row, and x matters only where a row has two halves.
int32_t qm_settings_pointer(qm_settings_view* view, int32_t x, int32_t y) {
  if (!view || y < kRowTop || y > kRowsBottom) return QM_SETTINGS_NOTHING;
  view->row = (y - kRowTop) / kRowPitch;
  const bool halves = view->row == 0 || view->row == 2 ||
                      (view->row == 6 && has_update_buttons(view->update));
  // 511 lies between the update buttons, which cover 260 to 499 and 524 to 995. A click at (400,
  // 300) is row (300 - 156) / 58 = 2 in the left half, so it steps back, from 250 to 100 for
  // example.
  return step(view, !(halves && x <= 511));
}

// A narrow scan rather than a JSON parser: it takes the first "extension" in quotes and expects a
// colon and a quoted word after it. Whatever does not fit gives QM_EXTENSION_UNKNOWN.
int32_t qm_extension_from_json(const char* text) {
  if (!text) return QM_EXTENSION_UNKNOWN;
  const char* p = strstr(text, "\"extension\"");
  if (!p) return QM_EXTENSION_UNKNOWN;
  // Nine letters and two quotes.
  p += 11;
  while (*p == ' ' || *p == '\t') ++p;
  // If the text ends here, its terminator fails the test and nothing behind it is read.
  if (*p++ != ':') return QM_EXTENSION_UNKNOWN;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p++ != '"') return QM_EXTENSION_UNKNOWN;
  static const struct {
    const char* word;
    int32_t state;
  } kWords[] = {{"enabled", QM_EXTENSION_ENABLED},
                {"awaiting_approval", QM_EXTENSION_AWAITING_APPROVAL},
                {"missing", QM_EXTENSION_MISSING},
                {"failed", QM_EXTENSION_FAILED},
                {"reboot_required", QM_EXTENSION_REBOOT_REQUIRED}};
  for (const auto& w : kWords) {
    const size_t n = strlen(w.word);
    // The closing quote must follow at once, so a longer word that begins with "enabled" is not
    // taken for it.
    if (strncmp(p, w.word, n) == 0 && p[n] == '"') return w.state;
  }
  return QM_EXTENSION_UNKNOWN;
}

// Status 0 means up to date, 1 a newer version and 2 that none is published. Any other status, or
// a missing or malformed version, becomes a failed check. The old version is cleared first, so
// those outcomes leave none behind.
void qm_settings_update_result(qm_settings_view* view, int32_t status, const char* version) {
  if (!view) return;
  memset(view->update_version, 0, sizeof view->update_version);
  if (status == 2) {
    view->update = QM_UPDATE_UI_NONE_PUBLISHED;
    return;
  }
  if ((status != 0 && status != 1) || !version) {
    view->update = QM_UPDATE_UI_CHECK_FAILED;
    return;
  }
  // Exactly three groups of 1 to 6 digits separated by dots.
  int groups = 0, digits = 0;
  size_t i = 0;
  bool ok = true;
  // A group is counted at the dot behind it, the last one at the terminator: "1.12.3" gives 3.
  // "1..3" stops at its empty group; "1.2" passes the loop and fails on the count.
  for (;; ++i) {
    const char c = version[i];
    if (c >= '0' && c <= '9') {
      if (++digits > 6) ok = false;
    } else if (c == '.' || c == '\0') {
      if (digits == 0) ok = false;
      ++groups;
      digits = 0;
      if (c == '\0') break;
    } else {
      ok = false;
    }
    if (!ok) break;
  }
  if (!ok || groups != 3) {
    view->update = QM_UPDATE_UI_CHECK_FAILED;
    return;
  }
  memcpy(view->update_version, version, i + 1);  // at most 20 bytes
  view->update = status == 1 ? QM_UPDATE_UI_AVAILABLE : QM_UPDATE_UI_CURRENT;
}

// Compares field by field, and the texts only up to their terminator, so leftover bytes behind it
// do not matter. A field added to the view needs its test here, or views differing in it count as
// equal.
bool qm_settings_view_equal(const qm_settings_view* a, const qm_settings_view* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->s.locale == b->s.locale && a->s.mobile_limit_mb == b->s.mobile_limit_mb &&
         a->s.start_at_login == b->s.start_at_login &&
         a->s.keep_in_menu_bar == b->s.keep_in_menu_bar &&
         a->s.start_fullscreen == b->s.start_fullscreen &&
         a->s.check_at_launch == b->s.check_at_launch && a->row == b->row &&
         a->extension == b->extension && a->login == b->login && a->update == b->update &&
         a->install_received == b->install_received && a->install_total == b->install_total &&
         strncmp(a->update_version, b->update_version, sizeof a->update_version) == 0 &&
         strncmp(a->status, b->status, sizeof a->status) == 0;
}

const char* qm_settings_row_title(int32_t row) {
  return row >= 0 && row < QM_SETTINGS_ROWS ? kTitles[row] : "";
}

const char* qm_settings_row_help(int32_t row) {
  return row >= 0 && row < QM_SETTINGS_ROWS ? kHelp[row] : "";
}

// Writes the translated value, cut to size, and returns buf. A null view, an unknown row or an
// update state drawn as buttons gives an empty text.
char* qm_settings_row_value(const qm_settings_view* v, int32_t row, char* buf, size_t size) {
  if (!buf || size == 0) return buf;
  buf[0] = '\0';
  if (!v) return buf;
  // Printed through "%s", so a percent sign in a translation stays as it is. The texts used as
  // formats below are different: their translations must keep the same %u or %s.
  auto put = [&](const char* key) { snprintf(buf, size, "%s", qm_tr(key)); };
  auto on_off = [&](bool on) { put(on ? "ON" : "OFF"); };
  switch (row) {
    case 0:
      snprintf(buf, size, "< %s >", qm_locale_names[v->s.locale < QM_LOCALE_COUNT ? v->s.locale : 0]);
      break;
    case 1: {
      const int32_t e = v->extension >= 1 && v->extension <= 7 ? v->extension : 0;
      put(kExtensionText[e]);
      break;
    }
    case 2:
      if (v->s.mobile_limit_mb == 0) put("< NO LIMIT >");
      else snprintf(buf, size, qm_tr("< %u MB >"), v->s.mobile_limit_mb);
      break;
    case 3: put(kLoginText[v->login >= 0 && v->login <= 3 ? v->login : 0]); break;
    case 4: on_off(v->s.keep_in_menu_bar); break;
    case 5: on_off(v->s.start_fullscreen); break;
    case 6:
      switch (v->update) {
        case QM_UPDATE_UI_NOT_IN_BUILD: put("NOT IN THIS BUILD"); break;
        case QM_UPDATE_UI_WAITING: put("WAITING FOR THE DIAGNOSE TEST"); break;
        case QM_UPDATE_UI_CHECKING: put("CHECKING..."); break;
        case QM_UPDATE_UI_CURRENT: {
          char version[32];
          snprintf(version, sizeof version, "%s", v->update_version);
          snprintf(buf, size, qm_tr("UP TO DATE (%s)"), version);
          break;
        }
        case QM_UPDATE_UI_AVAILABLE:
        case QM_UPDATE_UI_INSTALL_FAILED:
        case QM_UPDATE_UI_NEEDS_ROOT: break;  // buttons instead
        case QM_UPDATE_UI_NONE_PUBLISHED: put("NO RELEASE PUBLISHED YET"); break;
        case QM_UPDATE_UI_CHECK_FAILED: put("CHECK FAILED - ENTER: RETRY"); break;
        case QM_UPDATE_UI_DOWNLOADING:
          // The percentage appears only while received is below a known total, so it runs from 0
          // to 99 and does not divide by zero: 3 of 8 MB gives 37. With no total, or all received,
          // the preparing text stands.
          if (v->install_total > 0 && v->install_received < v->install_total)
            snprintf(buf, size, qm_tr("DOWNLOADING THE UPDATE... %u%%"),
                     static_cast<unsigned>(v->install_received * 100 / v->install_total));
          else
            put("PREPARING THE UPDATE...");
          break;
        case QM_UPDATE_UI_INSTALLED: put("INSTALLED - RESTART QUAYMARTEN TO USE IT"); break;
        default: put("ENTER: CHECK NOW"); break;
      }
      break;
    case 7: on_off(v->s.check_at_launch); break;
    case 8: put("ENTER: OPEN"); break;
    default: break;
  }
  return buf;
}

void qm_render_settings(qm_frame* frame, const qm_settings_view* v) {
  if (!frame || !v) return;
  for (int32_t r = 0; r < QM_SETTINGS_ROWS; ++r) {
    const int32_t y = kRowTop + kRowPitch * r;
    const bool focused = r == v->row;
    // Lies 2 dots outside the row's own box, within the 8 dots between rows, so the next row does
    // not paint over it.
    if (focused) frame_box(frame, 26, y - 2, 988, 54, QM_COLOR_TEXT);
    qm_frame_fill(frame, 28, y, 984, 50, focused ? QM_COLOR_FIELD : QM_COLOR_HEADER);
    frame_box(frame, 28, y, 984, 50, focused ? QM_COLOR_ACCENT : QM_COLOR_RULE);
    const qm_draw_element row(28, y, 984, 50);
    text(frame, 44, y + 12, kTitles[r], 2, QM_COLOR_TEXT);
    // Draws the whole lower part of the row itself and leaves by continue, because
    // qm_settings_row_value has no text for these states.
    if (r == 6 && shows_release(v->update)) {
      char version[32];
      snprintf(version, sizeof version, "%s", v->update_version);
      text_raw(frame, 44, y + kHelpDy, version, 1, QM_COLOR_TEXT_SECONDARY);
      struct {
        const char* label;
        int32_t x, w;
        uint32_t rgb;
      } const buttons[2] = {{"OPEN PAGE", 260, 240, QM_COLOR_UPLOAD},
                            {"INSTALL UPDATE", 524, 472, QM_COLOR_ACCENT}};
      if (v->update == QM_UPDATE_UI_NEEDS_ROOT) {
        // In the install button's place: who installs it, and the command, as the CLI says.
        const auto& b = buttons[1];
        frame_box(frame, b.x, y + 4, b.w, 46, QM_COLOR_RULE);
        const qm_draw_element note(b.x, y + 4, b.w, 46);
        char lines[2][160];
        // Wraps to the box less 8 dots on either side, 456 dots, in at most two lines; n is the
        // number used and places the command.
        const size_t n = qm_text_wrap(qm_tr(QM_TEXT_UPDATE_NEEDS_ROOT),
                                      static_cast<size_t>((b.w - 16) / QM_CELL_DOTS), lines, 2);
        // One or two lines of the note at scale 1, then the command at scale 2.
        const int32_t pitch = 9, top = n > 1 ? y + 7 : y + 10;
        // One line stands at y + 10 with the command at y + 21; two start at y + 7 with the
        // command at y + 27. The box ends at y + 49.
        for (size_t i = 0; i < n; ++i)
          text_raw(frame, b.x + 8, top + pitch * static_cast<int32_t>(i), lines[i], 1,
                   QM_COLOR_WARNING);
        text_raw(frame, b.x + 8, top + pitch * static_cast<int32_t>(n) + 2,
                 QM_UPDATE_ROOT_COMMAND, 2, QM_COLOR_TEXT);
      }
      for (const auto& b : buttons) {
        // The note already fills the install button's place, so only OPEN PAGE is drawn.
        if (v->update == QM_UPDATE_UI_NEEDS_ROOT && &b != &buttons[0]) continue;
        qm_frame_fill(frame, b.x, y + 8, b.w, 40, qm_rgb_mix(b.rgb, QM_COLOR_PANEL, 4, 17));
        frame_box(frame, b.x, y + 8, b.w, 40, b.rgb);
        const qm_draw_element box(b.x, y + 8, b.w, 40);
        const char* label = qm_tr(b.label);
        // 12 is the width of a cell at scale 2. The label is measured after translation, so it
        // stays centred in every language.
        text_raw(frame, b.x + (b.w - 12 * cells(label)) / 2, y + 20, label, 2, b.rgb);
      }
      continue;
    }
    text(frame, 44, y + kHelpDy, kHelp[r], 1, QM_COLOR_TEXT_SECONDARY);
    char value[192];
    qm_settings_row_value(v, r, value, sizeof value);
    uint32_t rgb = QM_COLOR_TEXT_SECONDARY;
    switch (r) {
      case 0:
      case 2: rgb = QM_COLOR_ACCENT; break;
      case 1: rgb = v->extension == QM_EXTENSION_ENABLED ? QM_COLOR_ACCENT : QM_COLOR_WARNING; break;
      case 3:
        // Follows the login state that the value text shows, not the start_at_login wish, so text
        // and colour agree.
        rgb = v->login == QM_LOGIN_ON                                           ? QM_COLOR_ACCENT
              : v->login == QM_LOGIN_NEEDS_APPROVAL || v->login == QM_LOGIN_NOT_AVAILABLE
                  ? QM_COLOR_WARNING
                  : QM_COLOR_TEXT_SECONDARY;
        break;
      case 4: rgb = v->s.keep_in_menu_bar ? QM_COLOR_ACCENT : QM_COLOR_TEXT_SECONDARY; break;
      case 5: rgb = v->s.start_fullscreen ? QM_COLOR_ACCENT : QM_COLOR_TEXT_SECONDARY; break;
      case 6:
        switch (v->update) {
          case QM_UPDATE_UI_CHECKING:
          case QM_UPDATE_UI_CURRENT:
          case QM_UPDATE_UI_DOWNLOADING:
          case QM_UPDATE_UI_INSTALLED: rgb = QM_COLOR_ACCENT; break;
          case QM_UPDATE_UI_CHECK_FAILED: rgb = QM_COLOR_WARNING; break;
          default: rgb = QM_COLOR_TEXT_SECONDARY; break;
        }
        break;
      case 7: rgb = v->s.check_at_launch ? QM_COLOR_ACCENT : QM_COLOR_TEXT_SECONDARY; break;
      case 8: rgb = QM_COLOR_UPLOAD; break;
      default: break;
    }
    // Right-aligned to x 1000: "OFF" is 3 cells of 12 dots and starts at 964.
    text_raw(frame, 1000 - 12 * cells(value), y + 18, value, 2, rgb);
  }
  // The status line stands below the last row, whose box ends at y 669; an empty status draws
  // nothing.
  if (v->status[0]) {
    char status[sizeof v->status];
    snprintf(status, sizeof status, "%s", v->status);
    text(frame, 28, 722, status, 1, QM_COLOR_WARNING);
  }
  draw_footer(frame, 8);
}
