// Window chrome: background, header with logo, title, subtitle and VPN banner, the internet
// route badge and the tab bar. Drawn first for every frame.

#include "ui/core/draw_log.h"
#include "ui/core/text.h"
#include "ui/core/widgets.h"

// Builds the frame around every screen from the interface state: it clears the whole frame, fills
// the header and then draws the tabs over the rule that closes the header area. The tab names,
// badge texts and notices are catalog keys, translated before they are measured, so widths follow
// the current language. The notice band is sized by one helper that both the drawing and the hit
// test call, which keeps the clickable area equal to the visible one. A tab's position in this
// array is its index in the state and, plus one, the number drawn on it.
const char* const qm_tab_names[QM_TAB_COUNT] = {"MONITOR", "DOWNLOAD", "UPLOAD",  "WLAN",
                                                "TRAFFIC", "DIAGNOSE", "SETTINGS"};

namespace {

// The header fill includes the 2 pixel rule at rows 88 and 89.
constexpr int32_t kHeaderRows = 90;
constexpr int32_t kLogoX = 24, kLogoY = 12, kLogoBoxW = 72, kLogoBoxH = 64;
// Tabs are 8 pixels apart; the seventh starts at 868 and ends at 1000.
constexpr int32_t kTabLeft = 28, kTabPitch = 140, kTabWidth = 132;
constexpr int32_t kNumberOffset = 116;  // shortcut number column within a tab
constexpr int32_t kBadgeRight = 968;  // the badge spans (968 - M) to 1011

int32_t cells(const char* s) { return static_cast<int32_t>(qm_text_cells(s)); }

// The notice about the installation: a band in place of the subtitle, below the route badge.
constexpr int32_t kNoticeX = 110, kNoticeY = 62, kNoticeH = 12, kNoticeMaxW = 920;

// Returns the catalog key for a notice, or null for any other value, which callers treat as no
// notice.
const char* notice_text(int32_t notice) {
  switch (notice) {
    case QM_NOTICE_UPDATED:
      return "QUAYMARTEN WAS UPDATED - IT RESTARTS BY ITSELF WHEN NO TRANSFER RUNS - CTRL+R: "
             "RESTART NOW";
    case QM_NOTICE_REMOVED: return "QUAYMARTEN WAS REMOVED - THIS WINDOW RUNS ON UNTIL YOU QUIT IT";
    default: return nullptr;
  }
}

// The translated text as it fits the band, and the band's width.
int32_t notice_fit(int32_t notice, char* buf, size_t size) {
  const char* t = notice_text(notice);
  // A width of 0 means no notice, and `buf` is then left unwritten, so callers must check the
  // width before reading it.
  if (!t) return 0;
  // The 12 pixels are 6 of padding on each side, which leaves (920 - 12) / 6 = 151 cells for the
  // text.
  qm_text_truncate(buf, size, qm_tr(t), (kNoticeMaxW - 12) / 6);
  return 12 + 6 * cells(buf);
}

// Nearest-neighbour scaling into the 72 x 64 box; small logos are enlarged.
void draw_logo(qm_frame* frame, const qm_logo* logo, uint32_t width, uint32_t height) {
  // A missing logo or a side outside the limits draws nothing, and the rest of the header is
  // unaffected.
  if (!logo || width < 1 || height < 1 || width > QM_LOGO_MAX_SIDE || height > QM_LOGO_MAX_SIDE)
    return;
  double sx = static_cast<double>(kLogoBoxW) / width, sy = static_cast<double>(kLogoBoxH) / height;
  // The smaller factor keeps the proportions and fits both sides: 144 x 64 gives factors 0.5 and
  // 1, so it is drawn 72 x 32, from the box's top-left corner.
  double s = sx < sy ? sx : sy;
  const int64_t dw = static_cast<int64_t>(width * s), dh = static_cast<int64_t>(height * s);
  // A very long, thin logo can shrink to less than one pixel on its short side.
  if (dw < 1 || dh < 1) return;
  for (int64_t v = 0; v < dh; ++v) {
    uint64_t sv = static_cast<uint64_t>(v / s);
    // Guards the last row against rounding in the division, which could otherwise index one row
    // past the image.
    if (sv >= height) sv = height - 1;
    for (int64_t u = 0; u < dw; ++u) {
      uint64_t su = static_cast<uint64_t>(u / s);
      if (su >= width) su = width - 1;
      // Pixels are 4 bytes each and rows follow one another without padding.
      qm_frame_blend(frame, static_cast<int32_t>(kLogoX + u), static_cast<int32_t>(kLogoY + v),
                     logo + (sv * width + su) * 4);
    }
  }
}

void route_badge(qm_frame* frame, int32_t route) {
  if (route == QM_ROUTE_UNKNOWN) return;
  const bool ok = route == QM_ROUTE_OK;
  const char* t = qm_tr(ok ? "INTERNET ROUTE OK" : "NO INTERNET ROUTE");
  // The badge grows to the left from a fixed right edge. "INTERNET ROUTE OK" has 17 cells, so m is
  // 204, the box starts at 764 and the text runs from 796 to 1000.
  const int32_t m = 12 * cells(t);
  const uint32_t light = ok ? QM_COLOR_ACCENT : QM_COLOR_WARNING;
  qm_frame_fill(frame, kBadgeRight - m, 28, static_cast<int64_t>(m) + 44, 34, QM_COLOR_PANEL);
  frame_box(frame, kBadgeRight - m, 28, m + 44, 34, ok ? QM_COLOR_ROUTE_OK : QM_COLOR_ROUTE_NONE);
  const qm_draw_element badge(kBadgeRight - m, 28, m + 44, 34);
  qm_frame_fill(frame, 982 - m, 40, 10, 10, light);
  text_raw(frame, 1000 - m, 38, t, 2, light);
}

void tab(qm_frame* frame, const qm_ui_state& ui, int32_t i) {
  const int32_t X = kTabLeft + kTabPitch * i;
  const bool selected = i == ui.tab;
  int32_t Y;
  uint32_t colour;
  if (selected) {
    // The fill reaches row 137 and so covers the rule at 136 and 137, which makes the selected tab
    // open into the page. The other tabs end at row 135 and leave the rule visible.
    qm_frame_fill(frame, X, 100, kTabWidth, 38, QM_COLOR_BACKGROUND);
    qm_frame_fill(frame, X, 100, kTabWidth, 3, QM_COLOR_ACCENT);
    qm_frame_fill(frame, X, 100, 1, 38, QM_COLOR_RULE);
    qm_frame_fill(frame, X + kTabWidth - 1, 100, 1, 38, QM_COLOR_RULE);
    if (ui.focused) qm_frame_fill(frame, X + 8, 132, 116, 2, QM_COLOR_ROUTE_OK);
    Y = 114;
    colour = QM_COLOR_TEXT;
  } else {
    qm_frame_fill(frame, X, 104, kTabWidth, 32, QM_COLOR_HEADER);
    frame_box(frame, X, 104, kTabWidth, 32, QM_COLOR_RULE);
    Y = 116;
    colour = QM_COLOR_TEXT_SECONDARY;
  }
  const qm_draw_element face(X, selected ? 100 : 104, kTabWidth, selected ? 38 : 32);
  const char* name = qm_tr(qm_tab_names[i]);
  const int32_t c = cells(name);
  // Scale 2 while the label ends left of the shortcut number in the tab's top-right corner: a
  // nine-cell name (108 pixels, under the 113 that fit the tab) would touch the number.
  const int32_t x2 = X + ((kTabWidth - 12 * c) >> 1);
  // An eight-cell name is 96 pixels wide and starts at 18; 18 + 96 - 2 = 112 is within 116, so it
  // keeps scale 2. Nine cells give 118 and fall back to scale 1.
  if (12 * c < 113 && x2 + 12 * c - 2 <= X + kNumberOffset)
    text_raw(frame, x2, Y, name, 2, colour);
  else
    text_raw(frame, X + ((kTabWidth - 6 * c) >> 1), Y + 3, name, 1, colour);
  // The double ring needs the tab bar itself to hold the focus. It ends at X + 135, clear of the
  // next tab at X + 140, which is drawn later.
  if (selected && ui.tabbar && ui.focused) {
    frame_box(frame, X - 2, 98, 136, 40, QM_COLOR_TEXT);
    frame_box(frame, X - 3, 97, 138, 41, QM_COLOR_TEXT);
  }
  // One character is enough only while there are at most nine tabs.
  const char number[2] = {static_cast<char>('1' + i), 0};
  text_raw(frame, X + kNumberOffset, selected ? 108 : 110, number, 1, QM_COLOR_DIM);
}

}  // namespace

void chrome(qm_frame* frame, const qm_ui_state* ui, const qm_logo* logo, uint32_t logo_width,
            uint32_t logo_height) {
  if (!frame || !ui) return;
  qm_frame_fill(frame, 0, 0, QM_FRAME_WIDTH, QM_FRAME_HEIGHT, QM_COLOR_BACKGROUND);
  qm_frame_fill(frame, 0, 0, QM_FRAME_WIDTH, kHeaderRows, QM_COLOR_HEADER);
  qm_frame_fill(frame, 0, 88, QM_FRAME_WIDTH, 2, QM_COLOR_RULE);
  {
    const qm_draw_element header(0, 0, QM_FRAME_WIDTH, 88);
    draw_logo(frame, logo, logo_width, logo_height);
    text(frame, 114, 24, "QUAYMARTEN", 4, QM_COLOR_TEXT);
    char notice[512];
    // Without a notice the width is 0 and the subtitle takes the band's place.
    if (const int32_t w = notice_fit(ui->notice, notice, sizeof notice)) {
      // What the user must know about the window itself comes before what it is.
      const qm_draw_element band(kNoticeX, kNoticeY, w, kNoticeH);
      qm_frame_fill(frame, kNoticeX, kNoticeY, w, kNoticeH, QM_COLOR_WARNING);
      text_raw(frame, kNoticeX + 6, kNoticeY + 2, notice, 1, QM_COLOR_BACKGROUND);
    } else {
      text(frame, 116, 62, "MULTI-LINK TRANSFER ACCELERATOR", 1, QM_COLOR_TEXT_SECONDARY);
    }
    if (ui->vpn)
      text(frame, 116, 76,
           "VPN detected. Quaymarten multi-link transfers are not compatible with VPNs. Turn the "
           "VPN off for full speed.",
           1, QM_COLOR_WARNING);
    route_badge(frame, ui->route);
  }

  // The rule must come before the tabs, because the selected tab paints over its part of it.
  qm_frame_fill(frame, 0, 136, QM_FRAME_WIDTH, 2, QM_COLOR_RULE);
  for (int32_t i = 0; i < QM_TAB_COUNT; ++i) tab(frame, *ui, i);
}

bool qm_ui_notice_hit(const qm_ui_state* ui, int32_t x, int32_t y) {
  char notice[512];
  // Fits the text again in the current language to get the band's width; a null state gives 0 and
  // so never hits. The right and bottom edges are exclusive, as in the fill.
  const int32_t w = ui ? notice_fit(ui->notice, notice, sizeof notice) : 0;
  return w > 0 && x >= kNoticeX && x < kNoticeX + w && y >= kNoticeY && y < kNoticeY + kNoticeH;
}
