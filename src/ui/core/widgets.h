// Palette, drawing primitives and window chrome of the desktop interface. Every operation takes
// the frame first and signed pixel coordinates that may lie partly or wholly outside it; every
// pixel is clipped to the frame and written opaque. Nothing here allocates or keeps state
// (apart from the process-wide tab-hint choice).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ui/core/frame.h"
#include "ui/core/ui_state.h"

// Palette (0xRRGGBB).
inline constexpr uint32_t QM_COLOR_BACKGROUND = 0x0A101B;  // window, selected tab, footer
inline constexpr uint32_t QM_COLOR_HEADER = 0x101B2B;      // header, other tabs, rows
inline constexpr uint32_t QM_COLOR_PANEL = 0x142338;       // panels, badge, graph area
inline constexpr uint32_t QM_COLOR_RULE = 0x24364F;        // rules and borders
inline constexpr uint32_t QM_COLOR_GRID = 0x1A2A3E;        // dotted graph grid
inline constexpr uint32_t QM_COLOR_ROUTE_OK = 0x2C6F63;    // badge outline, tab underline
inline constexpr uint32_t QM_COLOR_ROUTE_NONE = 0x7A5F37;  // badge outline without a route
inline constexpr uint32_t QM_COLOR_FIELD_BORDER = 0x344A61;
inline constexpr uint32_t QM_COLOR_FIELD = 0x182B40;
inline constexpr uint32_t QM_COLOR_FIELD_EDIT = 0x1D3550;
inline constexpr uint32_t QM_COLOR_ACCENT = 0x42D6B4;
inline constexpr uint32_t QM_COLOR_UPLOAD = 0x69A7FF;
inline constexpr uint32_t QM_COLOR_WARNING = 0xEAB969;
inline constexpr uint32_t QM_COLOR_TEXT = 0xE7F0FF;
inline constexpr uint32_t QM_COLOR_TEXT_SECONDARY = 0x92A7C2;
inline constexpr uint32_t QM_COLOR_VALUE = 0xA8BDD0;
inline constexpr uint32_t QM_COLOR_DIM = 0x5C7088;

// Frame layout shared by every tab.
inline constexpr int32_t QM_CONTENT_TOP = 138;   // first row below the tab bar
inline constexpr int32_t QM_FOOTER_TOP = 744;    // footer band, rows 744 to 759

// A constant picture: width x height pixels of R, G, B, A, rows top to bottom, straight alpha.
struct qm_icon {
  uint32_t width;
  uint32_t height;
  const uint8_t* pixels;
};
extern const qm_icon qm_icon_folder;
extern const qm_icon qm_icon_speed;
extern const qm_icon qm_icon_folder_up;
extern const qm_icon qm_icon_folder_new;
extern const qm_icon qm_icon_home;
extern const qm_icon qm_icon_folder_closed;
extern const qm_icon qm_icon_wifi;
extern const qm_icon qm_icon_lock;
extern const qm_icon qm_icon_usb_wifi;

// Logo pixels: width x height x 4 bytes R, G, B, A, rows top to bottom, straight alpha; each
// side 1 to 4,096. The caller owns them and passes the size beside them.
using qm_logo = uint8_t;
inline constexpr uint32_t QM_LOGO_MAX_SIDE = 4096;

// One-pixel outline of the rectangle (x, y, w, h).
void frame_box(qm_frame* frame, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rgb);

// One-line text field, w wide and 36 high. `text` is shown as typed (its end when it is too
// long); an empty one shows the translated `placeholder` (never null) in dim colour.
void field_box(qm_frame* frame, int32_t x, int32_t y, int32_t w, const char* text,
               const char* placeholder, bool focused, bool editing);

// 200 x 40 button labelled with a catalog key; an active button takes `rgb` as its accent.
void button(qm_frame* frame, int32_t x, int32_t y, const char* label, bool active, uint32_t rgb);

// 14 x 14 check box.
void checkbox(qm_frame* frame, int32_t x, int32_t y, bool checked, uint32_t rgb);

// Draws an icon with its top-left corner at (x, y), blended by alpha.
void draw_icon(qm_frame* frame, const qm_icon* icon, int32_t x, int32_t y);

// Colour of graph lane i (0xRRGGBB); lanes past the eighth share the secondary text colour.
uint32_t qm_lane_color(uint64_t lane);

// Footer hints: 11 catalog keys, one per screen or overlay.
inline constexpr size_t QM_FOOTER_HINT_COUNT = 11;
size_t qm_footer_hint_count(void);
// The hint of that index, "" above 10.
const char* qm_footer_hint_key(size_t index);
// The hint as shown, before translation: with bit 0 of the tab-hint setting the Ctrl form of
// the tab shortcut (a per-thread buffer, valid until the next call on this thread).
const char* qm_footer_hint_text(size_t index);
// Clears the footer band and draws the translated hint.
void draw_footer(qm_frame* frame, size_t index);

// Bit 0 set: hints name CTRL+1-7 in place of CMD+1-7 (the Linux shell sets it).
void qm_ui_set_tab_hint_ctrl(int value);
int qm_ui_tab_hint_ctrl(void);

// Tab names in tab order, catalog keys.
extern const char* const qm_tab_names[QM_TAB_COUNT];

// Background, header with logo (may be null), title, subtitle and VPN banner, route badge and
// tab bar. Paints every pixel of the frame, so the frame need not be cleared before.
void chrome(qm_frame* frame, const qm_ui_state* ui, const qm_logo* logo, uint32_t logo_width,
            uint32_t logo_height);

// Blends one straight-alpha pixel over the frame at (x, y); clipped.
void qm_frame_blend(qm_frame* frame, int32_t x, int32_t y, const uint8_t rgba[4]);
