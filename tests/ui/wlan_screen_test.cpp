// Wi-Fi screen: what is drawn where, names cut before the bars and the lock, dialog texts kept
// inside the panel in every language, the status inside the dialog, the scroll thumb, and a
// password that shows nothing but its length.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ui_fit.h"
#include "frame_probe.h"
#include "ui/core/catalog.h"
#include "ui/core/text.h"
#include "ui/core/widgets.h"
#include "ui/locale_guard.h"
#include "wlan_fixtures.h"

namespace {

using qmui::DrawnText;
using qmui::find_text;
using qmui::make_adapter;
using qmui::make_view;
using qmui::numbered_networks;
using qmui::pixel;
using qmui::texts_drawn;

// Renders the Wi-Fi screen from views built with the model's own operations and checks where texts
// and pixels end up. draw clears the frame, renders one view and returns its texts, and the small
// lookup helpers pick one of them by content, prefix or last occurrence. Tests change a view
// through qm_wlan calls or by setting its fields, then draw again to see the effect. Dialogs are
// opened by dialog_view with a key press, as a user would. The admin prompt setting is kept
// outside the view, so tests that turn it on turn it off again.
constexpr const char* kName32 = "Quaymarten-Guest-Network-5G-0042";
// An SSID holds at most 32 bytes. At scale 2 this name needs 32 x 12 = 384 pixels, more than the
// 296 of a card, so it has to be cut there.
constexpr const char* kWide32 = "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM";
// 63 characters, so the card title has to be shortened as well.
constexpr const char* kLabel63 =
    "Realtek RTL8812BU 802.11ac Dual Band Wireless USB 3.0 Adapter X";

// Clearing first matters because several tests draw into one frame repeatedly, and old pixels
// would pass for new ones.
std::vector<DrawnText> draw(qm_frame* f, const qm_wlan_view* v) {
  return texts_drawn(f, [&](qm_frame* fr) {
    qmui::clear(fr, 0);
    qm_render_wlan(fr, v);
  });
}

// Gives the column just after the last glyph. Each cell is 6 pixels times the scale and ends in a
// blank column, which is taken off: 5 cells at x = 28 and scale 2 give 28 + 60 - 2 = 86. Cells are
// counted instead of bytes, so multi-byte letters measure correctly.
int32_t right_edge(const DrawnText& t) {
  return t.x + 6 * t.scale * static_cast<int32_t>(qm_text_cells(t.text.c_str())) - t.scale;
}

// A dialog can repeat a string that the screen beneath it also draws, such as FORGET. The dialog
// is drawn later, so the last match is the one on top.
const DrawnText* last_text(const std::vector<DrawnText>& texts, const std::string& s) {
  const DrawnText* found = nullptr;
  for (const DrawnText& t : texts)
    if (t.text == s) found = &t;
  return found;
}

const DrawnText* starting_with(const std::vector<DrawnText>& texts, const std::string& head) {
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  for (const DrawnText& t : texts)
    if (t.text.rfind(head, 0) == 0) return &t;
  return nullptr;
}

// Without adapters: the hints (a driver for the adapter, or the Wi-Fi service when that could
// not be asked at all), the tools, and the status and web-login lines.
TEST(WlanScreen, WithoutAdaptersOnlyTheHintsToolsAndLines) {
  const std::vector<const char*> driver = {"NO WI-FI ADAPTER FOUND", "USB STICKS NEED A DRIVER",
                                           "FOR THIS SYSTEM"};
  const std::vector<const char*> service = {"WI-FI SERVICE IS NOT RUNNING",
                                            "START NETWORKMANAGER TO SEE ADAPTERS"};
  // The same empty list is drawn in both states; only the service flag decides which of the two
  // hint groups appears.
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "service missing" : "no adapter");
    auto f = std::make_unique<qm_frame>();
    auto v = make_view({});
    v->service_missing = missing;
    // A pending web login and a failed status are set so that both lines have something to show
    // even without an adapter.
    v->portal = QM_WLAN_PORTAL_LOGIN;
    qm_wlan_set_status(v.get(), "SCAN FAILED", true);
    const auto t = draw(f.get(), v.get());
    for (const char* s : {"WI-FI ADAPTERS", "SCAN", "HIDDEN", "DISCONNECT", "FORGET", "LOGIN PAGE",
                          "THIS NETWORK WANTS A WEB LOGIN: PRESS LOGIN PAGE", "SCAN FAILED"})
      EXPECT_NE(find_text(t, s), nullptr) << s;
    // Each group must appear in its own state and be absent in the other, so showing both at once
    // fails too.
    for (const char* s : driver) EXPECT_EQ(find_text(t, s) != nullptr, !missing) << s;
    for (const char* s : service) EXPECT_EQ(find_text(t, s) != nullptr, missing) << s;
    const DrawnText* first = find_text(t, missing ? service[0] : driver[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->rgb, QM_COLOR_WARNING);
    EXPECT_EQ(first->y, 184);
    // With no adapter there is nothing to list, so neither the list's heading nor its scan hint
    // may appear.
    EXPECT_EQ(starting_with(t, "NETWORKS SEEN BY"), nullptr);
    EXPECT_EQ(starting_with(t, "PRESS SCAN"), nullptr);
    EXPECT_EQ(find_text(t, "SCAN FAILED")->rgb, QM_COLOR_WARNING);
    // The fifth tool is amber, the others teal.
    EXPECT_EQ(find_text(t, "LOGIN PAGE")->rgb, QM_COLOR_WARNING);
    EXPECT_EQ(find_text(t, "FORGET")->rgb, QM_COLOR_ACCENT);
    EXPECT_EQ(pixel(*f, 28, 176), 0u);  // no card
  }
}

// Eight cards reach the footer: the web-login and status lines move under the network list,
// where nothing draws over the eighth card and a long status takes two lines, in every language.
// With seven cards they stay where they were.
TEST(WlanScreen, EightAdaptersKeepTheLastCardWholeAndBothLinesReadable) {
  auto f = std::make_unique<qm_frame>();
  std::vector<qm_wlan_adapter> cards;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "wlan" + std::to_string(i);
    // Only the eighth adapter is connected and has networks. Its 14 are more than the 12 rows that
    // fit, so the list is full and the two lines have to find room below it.
    cards.push_back(make_adapter({.name = name.c_str(), .connected = i == 7, .ssid = kWide32,
                                  .rssi = -50},
                                 i == 7 ? numbered_networks(14) : std::vector<qmui::NetSpec>{}));
  }
  auto v = make_view(cards);
  v->adapter = 7;
  v->portal = QM_WLAN_PORTAL_LOGIN;
  const char* status = "CONNECT FAILED (WRONG PASSWORD OR REFUSED BY THE NETWORK)";
  qm_wlan_set_status(v.get(), status, true);
  // Cards are 72 pixels apart and 64 high, so the eighth spans rows 680 to 743 and ends right
  // where the footer text begins, at 744.
  const qm_draw_rect card{28, 176 + 7 * 72, 296, 64};
  for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
    LocaleGuard g(l);
    SCOPED_TRACE(qm_locale_codes[l]);
    const auto t = draw(f.get(), v.get());
    const DrawnText* login = find_text(t, qm_tr("THIS NETWORK WANTS A WEB LOGIN: PRESS LOGIN PAGE"));
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->x, 340);
    // Rows start at 222 and are 38 pixels apart, so twelve of them end at 222 + 12 x 38 = 678.
    EXPECT_GE(login->y, 678);  // below the last network row
    // The status, whole, on one or two lines after the web-login line.
    std::string shown;
    for (const DrawnText& d : t)
      if (d.x == 340 && d.y > login->y && d.y + 7 <= 744) {
        EXPECT_LE(right_edge(d), 1012) << d.text;
        shown += (shown.empty() ? "" : " ") + d.text;
      }
    // The model was given the English key, and the screen shows its translation in the current
    // language.
    EXPECT_EQ(shown, qm_tr(status));
    // Nothing but the card's own texts lies on the eighth card.
    for (const DrawnText& d : t) {
      // A text counts as lying on the card when its first cell overlaps the rectangle. Such a text
      // has to start between x 76 and 323, where the card's own texts are; the two lines at 340
      // stay clear of it.
      const bool on_card = d.x < card.x + card.w && d.x + 6 * d.scale > card.x &&
                           d.y < card.y + card.h && d.y + 7 * d.scale > card.y;
      if (on_card) { EXPECT_TRUE(d.x >= 76 && d.x < 324) << d.text; }
    }
    bool title = false;
    // Finding the interface name 12 pixels below the card's top edge shows that the last card
    // still has its title.
    for (const DrawnText& d : t)
      title = title || (d.y == card.y + 12 && d.text.find("wlan7") != std::string::npos);
    EXPECT_TRUE(title);
  }
  // Seven cards: the lines keep their place at the left.
  cards.pop_back();
  // A new view is built from the shortened list, so portal and status have to be set again.
  v = make_view(cards);
  v->portal = QM_WLAN_PORTAL_LOGIN;
  qm_wlan_set_status(v.get(), status, true);
  const auto t = draw(f.get(), v.get());
  const DrawnText* login = find_text(t, "THIS NETWORK WANTS A WEB LOGIN: PRESS LOGIN PAGE");
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->x, 28);
  EXPECT_EQ(login->y, 704);
  ASSERT_NE(find_text(t, status), nullptr);
  EXPECT_EQ(find_text(t, status)->y, 722);
}

TEST(WlanScreen, CardsTitlesAndStatusesStayClearOfTheBars) {
  auto f = std::make_unique<qm_frame>();
  // The first adapter takes the worst case of each text: a 15-character interface name, the
  // longest Linux allows, with the long label and the wide SSID. The second has an empty label and
  // is switched off.
  auto v = make_view({make_adapter({.name = "wlx00e04c6806ab", .label = kLabel63,
                                    .connected = true, .ssid = kWide32, .usb = true,
                                    .rssi = -50}),
                      make_adapter({.name = "wlan1", .label = "", .powered = false})});
  const auto t = draw(f.get(), v.get());
  const DrawnText* title = starting_with(t, "Realtek");
  ASSERT_NE(title, nullptr);
  // The signal bars begin at x = 290, so both the title and the network name must end before that.
  EXPECT_LT(right_edge(*title), 290);
  // Only the label is shortened. The interface name in brackets stays whole, since it tells two
  // adapters of the same model apart.
  EXPECT_NE(title->text.find("(wlx00e04c6806ab)"), std::string::npos) << title->text;
  const DrawnText* ssid = starting_with(t, "MMM");
  ASSERT_NE(ssid, nullptr);
  EXPECT_EQ(ssid->scale, 2);
  EXPECT_LT(right_edge(*ssid), 290);
  EXPECT_EQ(ssid->rgb, QM_COLOR_ACCENT);
  // Four bars of teal at (290, 184): bar 4 covers rows 184 to 200.
  EXPECT_EQ(pixel(*f, 290 + 18, 184), QM_COLOR_ACCENT);
  EXPECT_EQ(pixel(*f, 290, 196), QM_COLOR_ACCENT);
  // An empty label is titled WI-FI; a card that is off says so in amber.
  const DrawnText* plain = find_text(t, "WI-FI (wlan1)");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(find_text(t, "WI-FI OFF")->rgb, QM_COLOR_WARNING);
}

TEST(WlanScreen, RowsShowBarsLockSecurityBandAndNamesBeforeTheLock) {
  auto f = std::make_unique<qm_frame>();
  // Each network stands for one case: current with WPA3, overlong name, open, foreign characters
  // with unknown security, enterprise, empty name, and a name that the system withholds.
  auto v = make_view({make_adapter(
      {.connected = true, .ssid = "Home"},
      {{.ssid = "Home", .rssi = -60, .wpa3 = true, .current = true, .channel = 149, .band = 5000},
       {.ssid = kWide32, .rssi = -60, .channel = 6, .band = 2400},
       {.ssid = "Cafe", .security = QM_WLAN_SEC_OPEN, .channel = 37, .band = 6000},
       {.ssid = "Caf\xC3\xA9 \xF0\x9F\x93\xB6", .security = QM_WLAN_SEC_UNKNOWN},
       {.ssid = "corp", .security = QM_WLAN_SEC_ENTERPRISE, .band = 5000},
       {.ssid = "", .security = QM_WLAN_SEC_WEP},
       {.known = false}})});
  const auto t = draw(f.get(), v.get());
  // Top edges of the first seven rows, 38 pixels apart.
  const int32_t row[7] = {222, 260, 298, 336, 374, 412, 450};
  struct Want {
    const char* name;
    const char* word;  // null: none
    bool lock;
  };
  // The second name is null because it is cut, so only its right edge is checked below. An empty
  // name and an unknown one get different words.
  const Want want[7] = {{"Home", "WPA3", true},          {nullptr, "WPA2", true},
                        {"Cafe", "OPEN", false},         {"Caf? ?", nullptr, false},
                        {"corp", "ENTERPRISE", true},    {"(EMPTY NAME)", "WEP", true},
                        {"NAME HIDDEN BY SYSTEM", "WPA2", true}};
  for (int i = 0; i < 7; ++i) {
    const int32_t y = row[i];
    // The lock's body is amber; without it the row's face shows.
    const uint32_t face = pixel(*f, 345, y + 2);
    bool lock = false;
    for (int32_t py = y + 1; py < y + 33; ++py)
      for (int32_t px = 740; px < 772; ++px) lock |= pixel(*f, px, py) != face;
    EXPECT_EQ(lock, want[i].lock) << i;
    bool word = false;
    for (const DrawnText& d : t)
      if (d.x == 776 && d.y == y + 14) {
        word = true;
        EXPECT_STREQ(d.text.c_str(), want[i].word) << i;
      }
    EXPECT_EQ(word, want[i].word != nullptr) << i;
  }
  for (const DrawnText& d : t)
    if (d.x == 386) {
      // Uncut, the 32-character name would end at 386 + 384 - 2 = 768, in the middle of the lock.
      EXPECT_LT(right_edge(d), 740) << d.text;  // before the lock
      EXPECT_EQ(d.scale, 2);
    }
  // Row 1 is left out, as its shortened name has no fixed expected text.
  for (int i : {0, 2, 3, 4, 5, 6}) {
    const DrawnText* name = nullptr;
    for (const DrawnText& d : t)
      if (d.x == 386 && d.y == row[i] + 11) name = &d;
    ASSERT_NE(name, nullptr) << i;
    EXPECT_EQ(name->text, want[i].name);
  }
  EXPECT_EQ(find_text(t, "Caf? ?")->rgb, QM_COLOR_TEXT);  // one '?' per foreign character
  EXPECT_EQ(find_text(t, "NAME HIDDEN BY SYSTEM")->rgb, QM_COLOR_DIM);
  EXPECT_EQ(find_text(t, "Home")->rgb, QM_COLOR_ACCENT);
  EXPECT_NE(find_text(t, "5 GHZ CH 149"), nullptr);
  EXPECT_NE(find_text(t, "2.4 GHZ CH 6"), nullptr);
  EXPECT_NE(find_text(t, "6 GHZ CH 37"), nullptr);
  // The enterprise network has a band but channel 0, and the zero is printed as it is.
  EXPECT_NE(find_text(t, "5 GHZ CH 0"), nullptr);
  const DrawnText* connected = find_text(t, "CONNECTED");
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(right_edge(*connected), 1001);
  // Bars: three of four for -60, in teal for the current network, grey-blue otherwise.
  EXPECT_EQ(pixel(*f, 350 + 12, 222 + 8 + 4), QM_COLOR_ACCENT);
  // The fourth bar stays unlit at -60. The bars are 6 pixels apart, so it starts at 350 + 18.
  EXPECT_EQ(pixel(*f, 350 + 18, 222 + 8 + 4), 0x344A61u);
  EXPECT_EQ(pixel(*f, 350, 260 + 8 + 12), QM_COLOR_VALUE);
}

TEST(WlanScreen, ScrollThumbOf13And64Networks) {
  // Twelve rows are visible on a track of 452 pixels. The thumb takes 452 x 12 / count, rounded
  // down: 417 for 13 networks and 84 for 64. The rest of the track is the travel: 452 - 84 = 368
  // at the last position of 52, and half of that, 184, at 26. Twelve networks fit, so there is no
  // thumb.
  const struct { int count; int32_t rows; int32_t top, height; } cases[] = {
      {13, 0, 222, 417}, {13, 1, 222 + 35, 417}, {64, 0, 222, 84}, {64, 52, 222 + 368, 84},
      {64, 26, 222 + 184, 84}, {12, 0, -1, 0}};
  for (const auto& c : cases) {
    auto f = std::make_unique<qm_frame>();
    auto v = make_view({make_adapter({}, numbered_networks(c.count))});
    qm_wlan_scroll(v.get(), c.rows);
    draw(f.get(), v.get());
    int32_t top = -1, height = 0;
    for (int32_t y = 0; y < QM_FRAME_HEIGHT; ++y)
      if (pixel(*f, 1017, y) == 0x344A61u) {
        if (top < 0) top = y;
        ++height;
      }
    EXPECT_EQ(top, c.top) << c.count << " scrolled " << c.rows;
    EXPECT_EQ(height, c.height) << c.count << " scrolled " << c.rows;
  }
}

TEST(WlanScreen, ListHintsWithoutNetworks) {
  auto f = std::make_unique<qm_frame>();
  // Power is looked at first: an adapter that is off gets the power hint even though it counts as
  // scanned. Only for one that is on does the scanned flag choose between the other two.
  const struct { bool powered, scanned; const char* hint; } cases[] = {
      {false, true, "TURN WI-FI ON TO SEE NETWORKS"},
      {true, true, "NO NETWORKS FOUND"},
      {true, false, "PRESS SCAN TO SEE NETWORKS"}};
  for (const auto& c : cases) {
    auto v = make_view({make_adapter({.powered = c.powered, .scanned = c.scanned})});
    const auto t = draw(f.get(), v.get());
    const DrawnText* hint = find_text(t, c.hint);
    ASSERT_NE(hint, nullptr) << c.hint;
    EXPECT_EQ(hint->x, 352);
    EXPECT_EQ(hint->scale, 2);
  }
}

// The dialog of a form, opened through the model.
std::unique_ptr<qm_wlan_view> dialog_view(int32_t form, const char* name, const char* ifname) {
  // The password and hidden forms aside, activating a network picks its dialog from its security,
  // so form 2 needs a network with another value than the rest.
  auto v = make_view({make_adapter({.name = ifname, .connected = true, .ssid = name},
                                   {{.ssid = name, .security = form == 2 ? 4 : 3}})});
  if (form == QM_WLAN_FORM_FORGET || form == QM_WLAN_FORM_HIDDEN) {
    // These two forms belong to the tool row, so the matching tool is focused before the key
    // press.
    v->area = QM_WLAN_AREA_TOOLS;
    v->tool = form == QM_WLAN_FORM_FORGET ? QM_WLAN_TOOL_FORGET : QM_WLAN_TOOL_HIDDEN;
  } else {
    v->area = QM_WLAN_AREA_NETWORKS;
  }
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);
  // A helper that returns a value cannot use ASSERT, which needs a void function, so a wrong form
  // is reported here and the test goes on.
  EXPECT_EQ(v->form, form);
  return v;
}

TEST(WlanScreen, DialogTextsEndInsideThePanelInEveryLanguage) {
  for (int32_t form = 1; form <= 4; ++form)
    for (const char* name : {kName32, kWide32, "\xC3\x89\xC3\x89\xC3\x89\xC3\x89"})
      for (int prompt : {0, 1}) {
        // The prompt setting adds a sentence to the forget dialog, so each form is measured with
        // and without it.
        qm_wlan_set_admin_prompt(prompt);
        auto v = dialog_view(form, name, "wlx00e04c6806ab");
        // The status is set after the dialog has opened, because opening clears it.
        qm_wlan_set_status(v.get(), "PLEASE WAIT: THE LAST WI-FI ACTION IS STILL RUNNING", true);
        // Draws the same view in every language and checks that the texts fit, so a long
        // translation fails here without a case of its own.
        EXPECT_TRUE(qmtest::ui_fits_all_locales([&](qm_frame* f) { qm_render_wlan(f, v.get()); }))
            << "form " << form << " " << name << " prompt " << prompt;
      }
  qm_wlan_set_admin_prompt(0);
}

TEST(WlanScreen, ForgetDialogShapeAndItsTwoSentences) {
  auto f = std::make_unique<qm_frame>();
  auto v = dialog_view(QM_WLAN_FORM_FORGET, "Home", "wlan0");
  auto t = draw(f.get(), v.get());
  EXPECT_NE(find_text(t, "FORGET Home?"), nullptr);
  EXPECT_EQ(find_text(t, "FORGET Home?")->rgb, QM_COLOR_WARNING);
  EXPECT_NE(find_text(t, "REMOVES THE SAVED NETWORK FROM wlan0."), nullptr);
  EXPECT_EQ(pixel(*f, 500, 230), QM_COLOR_ACCENT);        // panel top
  // The panel starts at row 230 and is 142 high, so 371 is its last row and 372 already shows the
  // backdrop.
  EXPECT_EQ(pixel(*f, 500, 230 + 141), QM_COLOR_ACCENT);  // 142 high
  EXPECT_EQ(pixel(*f, 500, 230 + 142), 0x060A11u);        // backdrop below
  // FORGET is also the label of a tool under the dialog; the last one drawn is the dialog's
  // button, with its label 13 pixels below the button's top.
  EXPECT_EQ(last_text(t, "FORGET")->y, 310 + 13);          // buttons on row 310
  EXPECT_EQ(find_text(t, "PASSWORD"), nullptr);             // no text field
  qm_wlan_set_admin_prompt(1);
  t = draw(f.get(), v.get());
  // The setting is reset straight after drawing, so a failing check below cannot leave it on for
  // other tests.
  qm_wlan_set_admin_prompt(0);
  EXPECT_NE(find_text(t, "REMOVES THE SAVED NETWORK FROM wlan0. MACOS ASKS FOR AN ADMIN PASSWORD "
                         "NEXT."),
            nullptr);
  // Without a selected adapter the sentence names this adapter.
  v->adapter = 5;
  t = draw(f.get(), v.get());
  EXPECT_NE(find_text(t, "REMOVES THE SAVED NETWORK FROM THIS ADAPTER."), nullptr);
}

TEST(WlanScreen, StatusOfAFormShowsInsideItsDialogAboveTheButtons) {
  auto f = std::make_unique<qm_frame>();
  for (int32_t form = 1; form <= 4; ++form) {
    auto v = dialog_view(form, "Office", "wlan0");
    EXPECT_STREQ(v->status, "");  // an older status does not follow into the dialog
    // Editing is ended and the focus moved to the confirm button, so that the key press submits
    // the form. Its fields are still empty, which makes the model answer with a status.
    v->editing = false;
    v->field = QM_WLAN_FIELD_CONFIRM;
    // The forget form has no field that could be empty, so a busy adapter is what makes it refuse.
    v->busy = form == QM_WLAN_FORM_FORGET;  // forget's own check: the busy guard
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);
    ASSERT_NE(v->status[0], 0) << form;
    const auto t = draw(f.get(), v.get());
    const DrawnText* s = last_text(t, v->status);  // the first lies under the backdrop
    ASSERT_NE(s, nullptr) << form;
    // The button row differs between forms, so its position is asked from the model and the status
    // is expected 13 pixels above it.
    const int32_t buttons = qm_wlan_form_field_y(v.get(), QM_WLAN_FIELD_CONFIRM);
    EXPECT_EQ(s->y, buttons - 13) << form;
    EXPECT_EQ(s->x, 244);
    EXPECT_EQ(s->rgb, QM_COLOR_WARNING);
    // The pixels are there: not under the backdrop.
    bool seen = false;
    // A text is recorded even when something is painted over it later, so only the pixels prove
    // that the status can be seen.
    for (int32_t x = 244; x < 300 && !seen; ++x)
      for (int32_t y = s->y; y < s->y + 7; ++y) seen |= pixel(*f, x, y) == QM_COLOR_WARNING;
    EXPECT_TRUE(seen) << form;
  }
}

TEST(WlanScreen, PasswordShowsOnlyItsLength) {
  auto a = std::make_unique<qm_frame>(), b = std::make_unique<qm_frame>();
  for (bool editing : {true, false}) {
    // Both views are built alike and differ only in what is typed, so any difference in the frames
    // must come from the password.
    auto v = dialog_view(QM_WLAN_FORM_PASSWORD, "Office", "wlan0");
    auto w = dialog_view(QM_WLAN_FORM_PASSWORD, "Office", "wlan0");
    qmui::type(v.get(), "correct horse 1");
    // This one has 13 characters but 15 bytes, like the 15 plain letters above, so the row of
    // stars counts bytes.
    qmui::type(w.get(), "\xC3\xA9t\xC3\xA9-battery!!");  // 15 bytes as well
    v->editing = w->editing = editing;
    qmui::clear(a.get(), 0);
    qmui::clear(b.get(), 0);
    qm_render_wlan(a.get(), v.get());
    qm_render_wlan(b.get(), w.get());
    // Comparing the whole frame also catches a trace of the password outside its field.
    EXPECT_EQ(memcmp(a->px, b->px, sizeof a->px), 0) << editing;
    const auto t = draw(a.get(), v.get());
    EXPECT_NE(find_text(t, std::string(15, '*')), nullptr);
  }
}

TEST(WlanScreen, BusyToolsAndFocus) {
  auto f = std::make_unique<qm_frame>();
  auto v = make_view({make_adapter({.name = "wlan0"}, numbered_networks(3))});
  v->busy = true;
  // While location access is needed, the scan tool is labelled ALLOW instead of SCAN.
  v->location_needed = true;
  v->area = QM_WLAN_AREA_TOOLS;
  v->tool = QM_WLAN_TOOL_HIDDEN;
  const auto t = draw(f.get(), v.get());
  const DrawnText* working = find_text(t, "WORKING...");
  ASSERT_NE(working, nullptr);
  EXPECT_EQ(right_edge(*working), 1011);
  EXPECT_NE(find_text(t, "ALLOW"), nullptr);  // the scan tool while location is needed
  EXPECT_EQ(find_text(t, "HIDDEN")->rgb, QM_COLOR_TEXT);  // the focused tool
  EXPECT_EQ(pixel(*f, 474 + 5, 170 + 5), 0x246263u);      // its face
  // The ring starts two pixels outside the tool's face, whose corner is at (474, 170).
  EXPECT_EQ(pixel(*f, 472, 168), QM_COLOR_TEXT);         // its ring
  // The heading names the adapter by its interface name, although it has the label Wi-Fi as well.
  EXPECT_NE(find_text(t, "NETWORKS SEEN BY wlan0"), nullptr);
}

}  // namespace
