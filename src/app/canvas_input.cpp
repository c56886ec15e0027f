// Input routing: window-wide keys, focus between the tab bar and the content, the monitor and
// download keys, pointer presses mapped to frame pixels, drags and the wheel, the on-screen
// keyboard and game-controller buttons. Game controllers and the on-screen keyboard become
// made-up keys that take the same path as real ones.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "app/canvas.h"

namespace {

// True when at least one bit of the mask is set, not all of them; any_command_mod relies on this
// when it passes three bits at once.
bool has(const qm_key_event& k, uint32_t m) { return (k.modifiers & m) != 0; }
// Shift is left out on purpose: shifted letters, Shift+Tab and Shift+Space must still reach the
// plain-key branches.
bool any_command_mod(const qm_key_event& k) {
  return has(k, QM_MOD_CONTROL | QM_MOD_OPTION | QM_MOD_COMMAND);
}
bool is_return(uint16_t c) {
  return c == QM_KEY_RETURN || c == QM_KEY_ENTER || c == QM_KEY_LINEFEED;
}

}  // namespace

void Canvas::focusChanged(bool in) { dispatch(in ? QM_UI_FOCUS_IN : QM_UI_FOCUS_OUT, 0, 0); }

// The tick reloads these two tabs only on every fourth count, so without this call a newly shown
// tab could keep old data for about a second.
void Canvas::afterTabChange() {
  if (ui.tab == QM_TAB_WLAN) wlanRefresh();
  if (ui.tab == QM_TAB_TRAFFIC) trafficRefresh();
}

// Download and upload share one folder browser, and browserForUpload says whose it is, so a
// chooser opened for one tab does not count as modal on the other.
bool Canvas::modalOpen() const {
  if (osk.open) return true;
  switch (ui.tab) {
    case QM_TAB_DOWNLOAD: return (browser->open && !browserForUpload) || download.editing;
    case QM_TAB_UPLOAD: return (browser->open && browserForUpload) || upload.editing;
    case QM_TAB_WLAN: return wlan.form != 0;
    case QM_TAB_TRAFFIC: return traffic->confirm != 0;
    default: return false;
  }
}

// Tells keyDown that Up has nowhere left to go inside the tab and should move the focus to the tab
// bar. It is false under a modal, so Up stays within a chooser, a form or an edited field.
bool Canvas::contentAtTop() const {
  if (modalOpen()) return false;
  switch (ui.tab) {
    case QM_TAB_MONITOR: return true;
    case QM_TAB_DOWNLOAD: return download.focus == 0;
    case QM_TAB_UPLOAD: return upload.focus == 0 || (upload.running && upload.focus == 10);
    case QM_TAB_WLAN: return wlan.area == 1 || (wlan.area == 0 && wlan.adapter == 0);
    case QM_TAB_TRAFFIC: return traffic->top_focus;
    case QM_TAB_DIAGNOSE: return !diag->list_focus;
    case QM_TAB_SETTINGS: return settings.row == 0;
    default: return false;
  }
}

// With the chooser in front only its naming field counts, even if the form behind it is still
// marked as editing. renderFrame closes the on-screen keyboard as soon as this turns false.
bool Canvas::isEditing() const {
  switch (ui.tab) {
    case QM_TAB_DOWNLOAD:
      return browser->open && !browserForUpload ? browser->naming : download.editing;
    case QM_TAB_UPLOAD:
      return browser->open && browserForUpload ? browser->naming : upload.editing;
    case QM_TAB_WLAN: return wlan.editing;
    default: return false;
  }
}

// The order matters: window-wide keys come first and so work during editing and under a modal,
// then the move between tab bar and content, then the active tab. Made-up keys from sendKey enter
// here too.
void Canvas::keyDown(const qm_key_event& k) {
  uint16_t c = k.key;
  // A. Window-wide keys.
  if (has(k, QM_MOD_COMMAND) && c >= '1' && c <= '7') {
    ui.tabbar = true;
    // selectTab counts from zero: '1' gives 0 and '7' gives 6.
    selectTab(c - '1');
    // Selecting the shown tab changes nothing in the UI state, but the focus moved.
    renderFrame();
    afterTabChange();
    return;
  }
  if ((c == QM_KEY_TAB || c == QM_KEY_BACKTAB) && has(k, QM_MOD_CONTROL)) {
    // Backwards can arrive as a back-tab code or as Tab with Shift; the left shoulder button sends
    // the second form.
    bool back = c == QM_KEY_BACKTAB || has(k, QM_MOD_SHIFT);
    dispatch(back ? QM_UI_PREV_TAB : QM_UI_NEXT_TAB, 0, 0);
    return;
  }
  if ((c == 'q' || c == 'Q') && has(k, QM_MOD_COMMAND)) {
    if (host) host->terminate();
    return;
  }
  if ((c == 'w' || c == 'W') && has(k, QM_MOD_COMMAND)) {
    if (host) host->close_window();
    return;
  }
  if ((c == 'r' || c == 'R') && has(k, QM_MOD_COMMAND) && ui.notice == QM_NOTICE_UPDATED) {
    if (host) host->restart_for_update();
    return;
  }
  // B. Focus between the tab bar and the content.
  if (ui.tabbar && !any_command_mod(k) && !modalOpen()) {
    if (c == QM_KEY_LEFT || c == QM_KEY_RIGHT) {
      dispatch(c == QM_KEY_LEFT ? QM_UI_PREV_TAB : QM_UI_NEXT_TAB, 0, 0);
      afterTabChange();
      return;
    }
    if (c == QM_KEY_DOWN || is_return(c) || c == QM_KEY_SPACE) {
      ui.tabbar = false;
      renderFrame();
      return;
    }
    // While the tab bar has the focus, other plain keys are dropped here without reaching
    // unhandled_key. Tab, Escape and D go on to the active tab, so D on the monitor tab still
    // opens the download tab.
    if (!(c == QM_KEY_TAB || c == QM_KEY_ESCAPE || c == 'D' || c == 'd')) return;
  } else if (!ui.tabbar && c == QM_KEY_UP && contentAtTop()) {
    ui.tabbar = true;
    renderFrame();
    return;
  }
  // C. The active tab.
  switch (ui.tab) {
    case QM_TAB_MONITOR:
      if (any_command_mod(k)) break;
      if (c == 'D' || c == 'd') {
        selectTab(QM_TAB_DOWNLOAD);
        return;
      }
      if (c == QM_KEY_TAB) {
        dispatch(QM_UI_NEXT_TAB, 0, 0);
        return;
      }
      break;
    case QM_TAB_DOWNLOAD:
      if (browser->open && !browserForUpload) folderKey(k);
      else downloadKey(k);
      return;
    case QM_TAB_UPLOAD:
      if (browser->open && browserForUpload) folderKey(k);
      else uploadKey(k);
      return;
    case QM_TAB_WLAN: wlanKey(k); return;
    case QM_TAB_TRAFFIC: trafficKey(k); return;
    case QM_TAB_DIAGNOSE: diagKey(c); return;
    case QM_TAB_SETTINGS: settingsKey(c); return;
    default: break;
  }
  // Reached only by a break above, in practice from the monitor tab; the other tabs' key methods
  // decide for themselves what to pass on.
  if (host) host->unhandled_key(k);
}

void Canvas::downloadKey(const qm_key_event& k) {
  uint16_t c = k.key;
  if (has(k, QM_MOD_COMMAND) && (c == 'a' || c == 'A') && download.editing) {
    download.selection_all = true;
    renderFrame();
    return;
  }
  if (has(k, QM_MOD_COMMAND) && (c == 'o' || c == 'O')) {
    browseFolder();
    return;
  }
  if (has(k, QM_MOD_COMMAND) && (c == 'v' || c == 'V')) {
    std::string text = host ? host->clipboard_text() : std::string();
    // Pasting outside a field first tries to start editing; when that is refused, the clipboard
    // text is dropped.
    if (!text.empty() && (download.editing || qm_gui_download_edit(&download)))
      qm_gui_download_text(&download, text.data(), text.size(), false);
    renderFrame();
    return;
  }
  // Below this point only plain or shifted keys remain, so an unknown shortcut can never be typed
  // into a field.
  if (any_command_mod(k)) {
    if (host) host->unhandled_key(k);
    return;
  }
  if (c == QM_KEY_ESCAPE) {
    // Escape is first offered to the form, and only when the form has no use for it does it become
    // a stop command.
    if (!qm_gui_download_escape(&download)) downloadCommand(QM_DL_STOP);
    renderFrame();
    return;
  }
  if (c == QM_KEY_TAB || c == QM_KEY_BACKTAB) {
    qm_gui_download_focus_next(&download);
    renderFrame();
    return;
  }
  if (is_return(c)) {
    downloadCommand(qm_gui_download_activate(&download));
    renderFrame();
    return;
  }
  // An edited field takes every key that is left, so arrows do not navigate and Space is typed.
  // Codes from 0xF700 up are keys without text, while a key code of 0 that carries text is still
  // inserted.
  if (download.editing) {
    if (c == QM_KEY_DELETE || c == QM_KEY_BACKSPACE) {
      qm_gui_download_backspace(&download);
      renderFrame();
    } else if (c < 0xF700 && k.text[0]) {
      qm_gui_download_text(&download, k.text, strlen(k.text), false);
      renderFrame();
    }
    return;
  }
  if (c == QM_KEY_LEFT || c == QM_KEY_RIGHT) {
    if (qm_gui_download_horizontal(&download, c == QM_KEY_LEFT ? -1 : 1)) renderFrame();
    return;
  }
  if (c == QM_KEY_UP || c == QM_KEY_DOWN) {
    qm_gui_download_navigate(&download, c == QM_KEY_UP ? -1 : 1);
    renderFrame();
    return;
  }
  if (c == QM_KEY_SPACE) {
    if (download.focus == 2 || download.focus == 3) {
      downloadCommand(qm_gui_download_activate(&download));
    } else if (download.focus == 4) {
      qm_gui_download_path_action(&download,
                                  has(k, QM_MOD_SHIFT) ? 3 : 2 + (download.consent_focus ? 1 : 0));
    }
    renderFrame();
  }
}

// ----- pointer -----

void Canvas::mouseDown(double x, double y, int32_t clicks) {
  qm_viewport v;
  if (!viewport(&v)) return;
  int32_t fx = 0, fy = 0;
  if (!qm_viewport_frame_pixel(&v, x, y, &fx, &fy)) return;
  // Layers are tried from front to back: on-screen keyboard, notice, tab bar, content. The first
  // one hit takes the press.
  if (osk.open) {
    qm_osk_output r = qm_osk_pointer(&osk, fx, fy);
    if (r != 0) {
      oskOutput(r);
      return;
    }
    // A press on the keyboard's panel that hits no key stops here, so it cannot reach the content
    // underneath. With no key hit, (500, 438) is swallowed while (500, 437) goes on to the layers
    // below.
    if (fx >= 48 && fx < 992 && fy >= 438 && fy < 740) {
      oskOutput(0);
      return;
    }
  }
  if (qm_ui_notice_hit(&ui, fx, fy)) {
    if (ui.notice == QM_NOTICE_UPDATED && host) host->restart_for_update();
    return;
  }
  int32_t tab = 0;
  if (qm_ui_tab_hit(fx, fy, &tab)) {
    ui.tabbar = true;
    selectTab(tab);
    renderFrame();
    afterTabChange();
    return;
  }
  ui.tabbar = false;
  // Content acts on release, not on press, because the press may still turn into a scrolling drag.
  // The position and click count are kept for mouseUp.
  pressPending = true;
  pressX = fx;
  pressY = fy;
  pressClicks = clicks;
  dragDistance = 0;
}

// Rows are negative for a positive wheel delta or a downward drag. A chooser in front takes the
// scroll instead of its tab; rendering is left to the caller.
void Canvas::scrollActive(int32_t rows) {
  bool chooser = browser->open && ((ui.tab == QM_TAB_DOWNLOAD && !browserForUpload) ||
                                   (ui.tab == QM_TAB_UPLOAD && browserForUpload));
  if (chooser) qm_fb_scroll(browser, rows);
  else if (ui.tab == QM_TAB_DOWNLOAD) qm_gui_download_scroll(&download, rows);
  else if (ui.tab == QM_TAB_WLAN) qm_wlan_scroll(&wlan, rows);
  else if (ui.tab == QM_TAB_TRAFFIC) qm_traffic_scroll(traffic, rows);
}

void Canvas::mouseDragged(double dx, double dy) {
  // A NaN would stick in both running sums and upset every later step of the drag.
  if (!isfinite(dx) || !isfinite(dy)) return;
  // This is the path length, not the distance from the start: 4 points right and 3 back make 7,
  // which is over 6 and cancels the press.
  dragDistance += fabs(dx) + fabs(dy);
  if (dragDistance > 6) pressPending = false;
  dragRemainder += dy;
  // One row is 24 points and the rest is carried over: moving 30 scrolls one row and keeps 6, then
  // 18 more completes the next. trunc rounds towards zero, so both directions behave alike.
  double n = trunc(dragRemainder / 24.0);
  if (n == 0) return;
  dragRemainder -= 24.0 * n;
  scrollActive(static_cast<int32_t>(-n));
  renderFrame();
}

void Canvas::mouseUp() {
  // Cleared on every release, even after a drag, so leftover points do not leak into the next one.
  dragRemainder = 0;
  if (!pressPending) return;
  pressPending = false;
  contentPress(pressX, pressY, pressClicks);
}

void Canvas::scrollWheel(double delta_y) {
  // Only the sign counts: deltas of 0.5 and 12 both scroll by one row.
  int32_t rows = delta_y > 0 ? -1 : 1;
  bool chooser = browser->open && ((ui.tab == QM_TAB_DOWNLOAD && !browserForUpload) ||
                                   (ui.tab == QM_TAB_UPLOAD && browserForUpload));
  if (!chooser && ui.tab != QM_TAB_DOWNLOAD && ui.tab != QM_TAB_WLAN &&
      ui.tab != QM_TAB_TRAFFIC)
    return;
  scrollActive(rows);
  renderFrame();
}

// Each pointer function turns the frame pixel into a code, which the tab's own command or result
// method then carries out.
void Canvas::contentPress(int32_t x, int32_t y, int32_t clicks) {
  bool dbl = clicks > 1;
  switch (ui.tab) {
    case QM_TAB_DOWNLOAD:
      if (browser->open && !browserForUpload) {
        folderResult(qm_fb_pointer(browser, x, y, dbl));
      } else {
        downloadCommand(qm_gui_download_pointer(&download, x, y));
        renderFrame();
      }
      break;
    case QM_TAB_UPLOAD:
      if (browser->open && browserForUpload) {
        folderResult(qm_fb_pointer(browser, x, y, dbl));
      } else {
        uploadCommand(qm_gui_upload_pointer(&upload, x, y));
        renderFrame();
      }
      break;
    case QM_TAB_WLAN: wlanCommand(qm_wlan_pointer(&wlan, x, y, dbl)); break;
    case QM_TAB_TRAFFIC: trafficCommand(qm_traffic_pointer(traffic, blocklist, x, y, dbl)); break;
    case QM_TAB_DIAGNOSE: diagCommand(qm_diag_pointer(diag, x, y, dbl)); break;
    case QM_TAB_SETTINGS: settingsCommand(qm_settings_pointer(&settings, x, y)); break;
    default: break;
  }
}

// ----- made-up keys, on-screen keyboard, controllers -----

void Canvas::sendKey(uint16_t key, const char* characters, uint32_t modifiers) {
  qm_key_event k{};
  k.key = key;
  k.modifiers = modifiers;
  if (characters) {
    snprintf(k.text, sizeof k.text, "%s", characters);
  } else if (key > 0 && key < 0x80) {
    k.text[0] = static_cast<char>(key);
  }
  keyDown(k);
}

void Canvas::oskOutput(qm_osk_output output) {
  switch (qm_osk_kind(output)) {
    case 3: sendKey(QM_KEY_RETURN, nullptr, 0); break;
    case 2: sendKey(QM_KEY_DELETE, nullptr, 0); break;
    case 1: {
      char text[2] = {static_cast<char>(qm_osk_char(output)), 0};
      sendKey(qm_osk_char(output), text, 0);
      break;
    }
    default: break;
  }
  // The key just sent may have ended the editing, which leaves the keyboard without a field to
  // type into.
  if (!isEditing()) qm_osk_close(&osk);
  renderFrame();
}

void Canvas::controllerButton(int32_t button) {
  // An open keyboard takes every button, so the shoulders cannot switch tabs behind it.
  if (osk.open) {
    switch (button) {
      case QM_PAD_UP:
      case QM_PAD_DOWN:
      case QM_PAD_LEFT:
      case QM_PAD_RIGHT:
        qm_osk_move_focus(&osk, button);  // pad codes 0..3 are the moves up, down, left, right
        renderFrame();
        return;
      case QM_PAD_A: oskOutput(qm_osk_press(&osk)); return;
      case QM_PAD_B:
        // B hides the keyboard and also sends Return to the field; Y only hides it and leaves the
        // editing as it was.
        qm_osk_close(&osk);
        oskOutput(3);
        return;
      case QM_PAD_X: oskOutput(2); return;
      case QM_PAD_Y:
        qm_osk_close(&osk);
        renderFrame();
        return;
      default: renderFrame(); return;
    }
  }
  // Indexed by the pad code, so the order must match QM_PAD_UP to QM_PAD_RIGHT, 0 to 3.
  static const uint16_t arrows[4] = {QM_KEY_UP, QM_KEY_DOWN, QM_KEY_LEFT, QM_KEY_RIGHT};
  switch (button) {
    case QM_PAD_UP:
    case QM_PAD_DOWN:
    case QM_PAD_LEFT:
    case QM_PAD_RIGHT: sendKey(arrows[button], nullptr, 0); break;
    case QM_PAD_A: sendKey(QM_KEY_RETURN, nullptr, 0); break;
    case QM_PAD_B: {
      // On the download tab Escape would cancel a running download: B never does that.
      bool downloadPlain = ui.tab == QM_TAB_DOWNLOAD &&
                           !(browser->open && !browserForUpload) && !download.editing;
      if (!downloadPlain) sendKey(QM_KEY_ESCAPE, nullptr, 0);
      break;
    }
    case QM_PAD_X:
      // In an edited field Space would be typed as text, so X does nothing there.
      if (!isEditing()) sendKey(QM_KEY_SPACE, nullptr, 0);
      break;
    case QM_PAD_LEFT_SHOULDER: sendKey(QM_KEY_TAB, nullptr, QM_MOD_CONTROL | QM_MOD_SHIFT); break;
    case QM_PAD_RIGHT_SHOULDER: sendKey(QM_KEY_TAB, nullptr, QM_MOD_CONTROL); break;
    default: break;
  }
  // Checked after the key was handled: A's Return may just have started editing, and then the
  // keyboard opens for that field. Y sends no key and only brings a hidden keyboard back.
  if (isEditing() && (button == QM_PAD_A || button == QM_PAD_Y)) qm_osk_open(&osk);
  renderFrame();
}
