// Wi-Fi tab model: signal bars, keys of the three areas and of the four forms, submit checks,
// tool presses, typed text and backspace, clicks at the edges of every area, the adapter list
// keeping its selection, scrolling, requests and the wiping of every copy of a password.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>

#include "wlan_fixtures.h"

namespace {

using qmui::make_adapter;
using qmui::make_view;
using qmui::numbered_networks;
using qmui::type;

// Copies the text into a std::string so that EXPECT_EQ compares characters; two char pointers
// would be compared by address.
std::string status(const qm_wlan_view& v) { return v.status; }

// True when `bytes` occurs anywhere in the record's memory.
template <typename T>
bool holds(const T& record, const char* bytes) {
  const char* p = reinterpret_cast<const char*>(&record);
  const size_t n = strlen(bytes);
  return std::search(p, p + sizeof record, bytes, bytes + n) != p + sizeof record;
}

// One connected adapter seeing a WPA2, an open, an enterprise and a hidden network, and a
// second adapter, not connected, without networks.
std::unique_ptr<qm_wlan_view> sample() {
  return make_view(
      {make_adapter({.name = "wlan0", .connected = true, .ssid = "Home", .rssi = -50},
                    {{.ssid = "Home", .current = true},
                     {.ssid = "Cafe", .security = QM_WLAN_SEC_OPEN},
                     {.ssid = "eduroam", .security = QM_WLAN_SEC_ENTERPRISE},
                     {.known = false}}),
       make_adapter({.name = "wlan1"})});
}

// The cases sit in pairs on both sides of each threshold: -55 gives 4 bars and -56 gives 3, then
// -67/-68, -75/-76 and -85/-86 step down to 0. A reading of exactly 0 gives no bars although it is
// above -55, while 40 still gives 4.
TEST(WlanModel, SignalBars) {
  const struct { int32_t rssi, bars; } cases[] = {
      {0, 0},   {-20, 4}, {-55, 4}, {-56, 3}, {-67, 3}, {-68, 2}, {-75, 2},
      {-76, 1}, {-85, 1}, {-86, 0}, {-120, 0}, {INT_MIN, 0}, {40, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(qm_wlan_bars(c.rssi), c.bars) << c.rssi;
}

// A fresh view starts in the adapter area, so three TAB presses go once round and end where they
// began. None of them may return a command.
TEST(WlanModel, TabOrderOfTheAreas) {
  auto v = sample();
  const int32_t order[] = {QM_WLAN_AREA_TOOLS, QM_WLAN_AREA_NETWORKS, QM_WLAN_AREA_ADAPTERS};
  for (int32_t want : order) {
    EXPECT_EQ(qm_wlan_key_action(v.get(), QM_WLAN_KEY_TAB), QM_WLAN_CMD_NONE);
    EXPECT_EQ(v->area, want);
  }
  // Without networks the tools hand over to the adapters.
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);  // wlan1
  // The first TAB goes to the tools. The second would reach the network list, but wlan1 has none,
  // so that area is skipped.
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_TAB);
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_TAB);
  EXPECT_EQ(v->area, QM_WLAN_AREA_ADAPTERS);
}

TEST(WlanModel, KeysOfTheAdapterArea) {
  auto v = sample();
  // Values other than zero, so that a key that leaves the selection alone can be told from one
  // that resets it. UP on the first adapter must keep 2; moving to another adapter must set both
  // to 0, because they index the old adapter's list.
  v->network = 2;
  v->scroll = 1;
  EXPECT_EQ(qm_wlan_key_action(v.get(), QM_WLAN_KEY_UP), 0);  // first: no wrap, no reset
  EXPECT_EQ(v->adapter, 0u);
  EXPECT_EQ(v->network, 2u);
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);
  EXPECT_EQ(v->adapter, 1u);
  EXPECT_EQ(v->network, 0u);
  EXPECT_EQ(v->scroll, 0u);
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);  // last: no wrap
  EXPECT_EQ(v->adapter, 1u);
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_LEFT);
  EXPECT_EQ(v->area, QM_WLAN_AREA_ADAPTERS);
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_RIGHT);  // wlan1 has no networks
  EXPECT_EQ(v->area, QM_WLAN_AREA_TOOLS);
  // The area is set by hand after each jump, since RIGHT has just left the adapters. UP then
  // returns to wlan0, whose four networks make the same RIGHT key end in the list instead of the
  // tools.
  v->area = QM_WLAN_AREA_ADAPTERS;
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_UP);
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_RIGHT);
  EXPECT_EQ(v->area, QM_WLAN_AREA_NETWORKS);
  v->area = QM_WLAN_AREA_ADAPTERS;
  EXPECT_EQ(qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE), QM_WLAN_CMD_SCAN);
  // The flag alone changes what the same key returns: the scan is replaced by the request for
  // location access until the flag is cleared.
  v->location_needed = true;
  EXPECT_EQ(qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE), QM_WLAN_CMD_LOCATION);
  // With no adapters there is nothing to scan, and qm_wlan_current answers null, so callers have
  // to check its result.
  auto none = make_view({});
  EXPECT_EQ(qm_wlan_key_action(none.get(), QM_WLAN_KEY_ACTIVATE), QM_WLAN_CMD_NONE);
  EXPECT_EQ(qm_wlan_current(none.get()), nullptr);
}

// The fifth tool exists only while the portal state is LOGIN. Six presses are more than either row
// has, so the test also shows that RIGHT stops at the last tool, index 4 or 3, and does not wrap.
TEST(WlanModel, KeysOfTheToolsWithFourAndFiveTools) {
  for (int32_t portal : {QM_WLAN_PORTAL_UNCHECKED, QM_WLAN_PORTAL_LOGIN}) {
    auto v = sample();
    v->portal = portal;
    v->area = QM_WLAN_AREA_TOOLS;
    for (int i = 0; i < 6; ++i) qm_wlan_key_action(v.get(), QM_WLAN_KEY_RIGHT);
    EXPECT_EQ(v->tool, portal == QM_WLAN_PORTAL_LOGIN ? 4 : 3);
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_UP);  // nothing
    EXPECT_EQ(v->area, QM_WLAN_AREA_TOOLS);
    // With five tools, four presses reach tool 0, the fifth leaves for the adapters and the sixth
    // does nothing there. With four tools the area is left one press earlier. `tool` stays 0 in
    // both cases.
    for (int i = 0; i < 6; ++i) qm_wlan_key_action(v.get(), QM_WLAN_KEY_LEFT);
    EXPECT_EQ(v->tool, 0);
    EXPECT_EQ(v->area, QM_WLAN_AREA_ADAPTERS);  // left of the first tool
    v->area = QM_WLAN_AREA_TOOLS;
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);
    EXPECT_EQ(v->area, QM_WLAN_AREA_NETWORKS);
  }
}

// The list shows 12 rows, so 30 networks can scroll to 30 - 12 = 18 at most. Scrolling follows the
// selection only as far as needed to keep it in view.
TEST(WlanModel, KeysOfTheNetworkListKeepTheSelectionVisible) {
  auto v = make_view({make_adapter({}, numbered_networks(30))});
  v->area = QM_WLAN_AREA_NETWORKS;
  for (int i = 0; i < 40; ++i) qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);
  EXPECT_EQ(v->network, 29u);  // no wrap
  EXPECT_EQ(v->scroll, 18u);   // the last visible row
  // From 29 the first 11 presses reach 18, which is still the top row, so the list does not move.
  // The twelfth selects 17, above the window, and pulls `scroll` down to 17.
  for (int i = 0; i < 12; ++i) qm_wlan_key_action(v.get(), QM_WLAN_KEY_UP);
  EXPECT_EQ(v->network, 17u);
  EXPECT_EQ(v->scroll, 17u);  // the first visible row
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_RIGHT);  // nothing
  EXPECT_EQ(v->area, QM_WLAN_AREA_NETWORKS);
  // Only the selection is written, so `scroll` is still 17 and row 0 is out of view. The UP that
  // moves to the tools must also bring the list back to the top.
  v->network = 0;
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_UP);  // from the first to the tools
  EXPECT_EQ(v->area, QM_WLAN_AREA_TOOLS);
  EXPECT_EQ(v->scroll, 0u);
  v->area = QM_WLAN_AREA_NETWORKS;
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_LEFT);
  EXPECT_EQ(v->area, QM_WLAN_AREA_ADAPTERS);
}

TEST(WlanModel, ToolPresses) {
  // The four flags, `portal` and `tool` are set before the press. `result` is the returned
  // command, `form` the dialog left open, and `status` with `error` the message.
  struct Case {
    const char* what;
    bool adapter, connected, location, busy;
    int32_t portal, tool, result, form;
    const char* status;
    bool error;
  };
  // The numbers stand for the enum values: commands 1 scan, 3 disconnect, 5 login page and 6
  // location; forms 3 hidden and 4 forget; portal 2 is the web login. Without an adapter a press
  // does nothing and says nothing. While busy, scan and disconnect are refused with the wait
  // message, but the login page still opens.
  const Case cases[] = {
      {"no adapter: scan", false, false, false, false, 0, 0, 0, 0, "", false},
      {"no adapter: hidden", false, false, false, false, 0, 1, 0, 0, "", false},
      {"no adapter: forget", false, false, false, false, 0, 3, 0, 0, "", false},
      {"no adapter: login", false, false, false, false, 2, 4, 0, 0, "", false},
      {"scan", true, false, false, false, 0, 0, 1, 0, "", false},
      {"scan without location", true, false, true, false, 0, 0, 6, 0, "", false},
      {"hidden", true, false, false, false, 0, 1, 0, 3, "", false},
      {"disconnect", true, true, false, false, 0, 2, 3, 0, "", false},
      {"disconnect, not connected", true, false, false, false, 0, 2, 0, 0, "NOT CONNECTED", false},
      {"forget, nothing to forget", true, false, false, false, 0, 3, 0, 0,
       "SELECT A NETWORK TO FORGET", true},
      {"forget the current network", true, true, false, false, 0, 3, 0, 4, "", false},
      {"login page", true, true, false, false, 2, 4, 5, 0, "", false},
      {"login page, no portal", true, true, false, false, 1, 4, 0, 0, "", false},
      {"busy: scan", true, false, false, true, 0, 0, 0, 0,
       "PLEASE WAIT: THE LAST WI-FI ACTION IS STILL RUNNING", true},
      {"busy: disconnect", true, true, false, true, 0, 2, 0, 0,
       "PLEASE WAIT: THE LAST WI-FI ACTION IS STILL RUNNING", true},
      {"busy: login page still opens", true, true, false, true, 2, 4, 5, 0, "", false},
  };
  for (const Case& c : cases) {
    // No networks: forgetting can only take the adapter's current network.
    auto v = c.adapter ? make_view({make_adapter({.connected = c.connected,
                                                  .ssid = c.connected ? "Home" : nullptr})})
                       : make_view({});
    v->location_needed = c.location;
    v->busy = c.busy;
    v->portal = c.portal;
    v->area = QM_WLAN_AREA_TOOLS;
    // The tool is written directly because the keys may not reach it: tool 4 without a web login
    // is such a case, and pressing it must return no command.
    v->tool = c.tool;
    EXPECT_EQ(qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE), c.result) << c.what;
    EXPECT_EQ(v->form, c.form) << c.what;
    EXPECT_EQ(status(*v), c.status) << c.what;
    EXPECT_EQ(v->status_error, c.error) << c.what;
    // The form opens with the name field already being edited, so the user can type at once.
    if (c.form == QM_WLAN_FORM_HIDDEN) {
      EXPECT_EQ(v->field, QM_WLAN_FIELD_SSID);
      EXPECT_TRUE(v->editing);
    }
    // The focus starts on CANCEL, so pressing ACTIVATE a second time closes the dialog and does
    // not forget the network. The name is copied into the form when it opens.
    if (c.form == QM_WLAN_FORM_FORGET) {
      EXPECT_STREQ(v->ssid, "Home");
      EXPECT_EQ(v->field, QM_WLAN_FIELD_CANCEL);
      EXPECT_FALSE(v->editing);
    }
  }
}

TEST(WlanModel, ForgetTakesTheSelectedNetworkAndItsConfirmReturnsForget) {
  auto v = sample();
  v->area = QM_WLAN_AREA_NETWORKS;
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);  // eduroam
  // Changing the area leaves `network` alone, and the FORGET tool reads it: the row picked in the
  // list is the one the dialog names.
  v->area = QM_WLAN_AREA_TOOLS;
  v->tool = QM_WLAN_TOOL_FORGET;
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);
  ASSERT_EQ(v->form, QM_WLAN_FORM_FORGET);
  EXPECT_STREQ(v->ssid, "eduroam");
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_UP);  // up on CANCEL changes nothing here
  EXPECT_EQ(v->field, QM_WLAN_FIELD_CANCEL);
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_LEFT);
  EXPECT_EQ(v->field, QM_WLAN_FIELD_CONFIRM);
  // Confirming only returns the command and leaves the form open. The name and the adapter are
  // handed over by qm_wlan_take_request, which also closes the form and marks the view busy, so it
  // has to follow the key press.
  ASSERT_EQ(qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE), QM_WLAN_CMD_FORGET);
  qm_wlan_request r;
  qm_wlan_take_request(v.get(), QM_WLAN_CMD_FORGET, &r);
  EXPECT_EQ(r.type, QM_WLAN_CMD_FORGET);
  EXPECT_STREQ(r.interface, "wlan0");
  EXPECT_STREQ(r.ssid, "eduroam");
  EXPECT_EQ(v->form, QM_WLAN_FORM_NONE);
  EXPECT_TRUE(v->busy);
  // A hidden network has no name to forget: the adapter's current one is taken.
  auto w = sample();
  // Row 3 is the network with the hidden name. The tool then falls back to the name the adapter is
  // connected to, Home.
  w->network = 3;
  w->area = QM_WLAN_AREA_TOOLS;
  w->tool = QM_WLAN_TOOL_FORGET;
  qm_wlan_key_action(w.get(), QM_WLAN_KEY_ACTIVATE);
  EXPECT_STREQ(w->ssid, "Home");
}

// One view walks down the four networks of sample(), one DOWN between steps, so each step depends
// on the selection left by the one before it.
TEST(WlanModel, JoiningEachKindOfNetwork) {
  auto v = sample();
  v->area = QM_WLAN_AREA_NETWORKS;
  // The current network.
  EXPECT_EQ(qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE), QM_WLAN_CMD_NONE);
  EXPECT_EQ(status(*v), "ALREADY CONNECTED");
  EXPECT_FALSE(v->status_error);
  // An open network connects at once, with its name and security 1.
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);
  // No dialog opens, because an open network needs no password, but the request is still filled
  // from the view. It must carry an empty password and not leftover text.
  ASSERT_EQ(qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE), QM_WLAN_CMD_CONNECT);
  EXPECT_EQ(v->form, QM_WLAN_FORM_NONE);
  qm_wlan_request r;
  qm_wlan_take_request(v.get(), QM_WLAN_CMD_CONNECT, &r);
  EXPECT_EQ(r.type, QM_WLAN_CMD_CONNECT);
  EXPECT_STREQ(r.interface, "wlan0");
  EXPECT_STREQ(r.ssid, "Cafe");
  EXPECT_EQ(r.security, QM_WLAN_SEC_OPEN);
  EXPECT_STREQ(r.password, "");
  EXPECT_TRUE(v->busy);
  // Taking the request has set `busy`. It is cleared by hand, as if the action had ended, so that
  // the next steps run on an idle view.
  v->busy = false;
  // Enterprise: form 2 on the user name.
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);
  EXPECT_EQ(qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE), QM_WLAN_CMD_NONE);
  EXPECT_EQ(v->form, QM_WLAN_FORM_ENTERPRISE);
  EXPECT_EQ(v->field, QM_WLAN_FIELD_USER);
  EXPECT_TRUE(v->editing);
  EXPECT_EQ(v->form_security, QM_WLAN_SEC_ENTERPRISE);
  EXPECT_STREQ(v->ssid, "eduroam");
  // The form opened in edit mode, so it takes two presses to close it: the first gives up only the
  // editing.
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_ESCAPE);  // ends editing
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_ESCAPE);  // closes
  EXPECT_EQ(v->form, QM_WLAN_FORM_NONE);
  // A name the system hides asks for location access.
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);
  EXPECT_EQ(qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE), QM_WLAN_CMD_NONE);
  // No command is returned here, but the flag stays set, and from then on a scan press asks for
  // location access instead of scanning.
  EXPECT_TRUE(v->location_needed);
  EXPECT_EQ(status(*v), "NETWORK NAMES ARE HIDDEN: ALLOW LOCATION ACCESS FOR QUAYMARTEN");
  EXPECT_TRUE(v->status_error);
  // WPA that is not current: form 1 on the password.
  auto w = make_view({make_adapter({}, {{.ssid = "Office", .security = QM_WLAN_SEC_WPA}})});
  w->area = QM_WLAN_AREA_NETWORKS;
  qm_wlan_key_action(w.get(), QM_WLAN_KEY_ACTIVATE);
  EXPECT_EQ(w->form, QM_WLAN_FORM_PASSWORD);
  EXPECT_EQ(w->field, QM_WLAN_FIELD_PASSWORD);
  EXPECT_TRUE(w->editing);
  EXPECT_EQ(w->form_security, QM_WLAN_SEC_WPA);
}

// Opens a form in a fresh view: 1 on a WPA network, 2 on an enterprise one, 3 HIDDEN, 4 FORGET.
std::unique_ptr<qm_wlan_view> with_form(int32_t form, int32_t security = QM_WLAN_SEC_WPA) {
  // The adapter is connected to Home, which is not in its list. Neither row is therefore current,
  // and activating one opens a form instead of answering that it is already connected.
  auto v = make_view({make_adapter({.connected = true, .ssid = "Home"},
                                   {{.ssid = "Office", .security = security},
                                    {.ssid = "Corp", .security = QM_WLAN_SEC_ENTERPRISE}})});
  if (form == QM_WLAN_FORM_PASSWORD || form == QM_WLAN_FORM_ENTERPRISE) {
    v->area = QM_WLAN_AREA_NETWORKS;
    v->network = form == QM_WLAN_FORM_ENTERPRISE ? 1 : 0;
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);
  } else {
    v->area = QM_WLAN_AREA_TOOLS;
    v->tool = form == QM_WLAN_FORM_HIDDEN ? QM_WLAN_TOOL_HIDDEN : QM_WLAN_TOOL_FORGET;
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);
  }
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns one. A failed setup is still reported, and the caller goes on.
  EXPECT_EQ(v->form, form);
  return v;
}

// Field numbers are 0 name, 1 user, 2 password, 3 CONNECT or FORGET, and 4 CANCEL. A form skips
// the ones it lacks: DOWN in form 3 goes from 0 to 2. The two buttons share a row, so UP from 4 in
// form 1 goes to 2 and not 3, and only LEFT and RIGHT move between them. TAB wraps from 4 to the
// form's first field; the arrows do not wrap.
TEST(WlanModel, FormKeysMoveThroughEachFormsFields) {
  struct Case {
    int32_t form, from, key, to;
  };
  const Case cases[] = {
      // Password form: 2, 3, 4.
      {1, 2, QM_WLAN_KEY_UP, 2}, {1, 2, QM_WLAN_KEY_DOWN, 3}, {1, 3, QM_WLAN_KEY_DOWN, 3},
      {1, 3, QM_WLAN_KEY_RIGHT, 4}, {1, 4, QM_WLAN_KEY_LEFT, 3}, {1, 4, QM_WLAN_KEY_UP, 2},
      {1, 3, QM_WLAN_KEY_UP, 2}, {1, 4, QM_WLAN_KEY_DOWN, 4}, {1, 4, QM_WLAN_KEY_TAB, 2},
      {1, 3, QM_WLAN_KEY_LEFT, 3}, {1, 2, QM_WLAN_KEY_RIGHT, 2},
      // Enterprise: 1, 2, 3, 4.
      {2, 1, QM_WLAN_KEY_UP, 1}, {2, 1, QM_WLAN_KEY_DOWN, 2}, {2, 2, QM_WLAN_KEY_UP, 1},
      {2, 4, QM_WLAN_KEY_UP, 2}, {2, 4, QM_WLAN_KEY_TAB, 1}, {2, 2, QM_WLAN_KEY_TAB, 3},
      // Hidden network: 0, 2, 3, 4.
      {3, 0, QM_WLAN_KEY_DOWN, 2}, {3, 2, QM_WLAN_KEY_UP, 0}, {3, 4, QM_WLAN_KEY_TAB, 0},
      {3, 3, QM_WLAN_KEY_UP, 2},
      // Forget: 3, 4.
      {4, 4, QM_WLAN_KEY_UP, 4}, {4, 3, QM_WLAN_KEY_UP, 3}, {4, 3, QM_WLAN_KEY_TAB, 4},
      {4, 4, QM_WLAN_KEY_TAB, 3}, {4, 3, QM_WLAN_KEY_DOWN, 3}, {4, 4, QM_WLAN_KEY_DOWN, 4},
  };
  for (const Case& c : cases) {
    auto v = with_form(c.form);
    // Forms 1 to 3 open in edit mode, where the arrow keys do nothing, so it has to be off before
    // the key is tried.
    v->editing = false;
    v->field = c.from;
    EXPECT_EQ(qm_wlan_key_action(v.get(), c.key), QM_WLAN_CMD_NONE);
    EXPECT_EQ(v->field, c.to) << "form " << c.form << " field " << c.from << " key " << c.key;
    EXPECT_EQ(v->form, c.form);
  }
}

// While a field is edited the arrows are ignored, and TAB and ACTIVATE both end editing. TAB also
// moves on, but ACTIVATE stays on the field and does not submit the form.
TEST(WlanModel, EditingKeys) {
  auto v = with_form(QM_WLAN_FORM_ENTERPRISE);
  ASSERT_TRUE(v->editing);
  for (int32_t k : {QM_WLAN_KEY_UP, QM_WLAN_KEY_DOWN, QM_WLAN_KEY_LEFT, QM_WLAN_KEY_RIGHT}) {
    qm_wlan_key_action(v.get(), k);  // nothing while editing
    EXPECT_TRUE(v->editing);
    EXPECT_EQ(v->field, QM_WLAN_FIELD_USER);
  }
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_TAB);  // ends editing, next field
  EXPECT_FALSE(v->editing);
  EXPECT_EQ(v->field, QM_WLAN_FIELD_PASSWORD);
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);  // edits it
  EXPECT_TRUE(v->editing);
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);  // ends
  EXPECT_FALSE(v->editing);
  EXPECT_EQ(v->form, QM_WLAN_FORM_ENTERPRISE);
  // Tab at the last entry of the list ends editing and stays.
  v->field = QM_WLAN_FIELD_CANCEL;
  // Without editing, TAB on CANCEL wraps to the first field. With editing on, it must only end the
  // editing, so the two TAB paths differ at the end of the list.
  v->editing = true;
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_TAB);
  EXPECT_EQ(v->field, QM_WLAN_FIELD_CANCEL);
  EXPECT_FALSE(v->editing);
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_BACKSPACE);  // nothing without editing
  // CANCEL can close the form here only because the TAB above ended editing; with editing on, this
  // key would just switch it off.
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);   // CANCEL closes
  EXPECT_EQ(v->form, QM_WLAN_FORM_NONE);
}

TEST(WlanModel, SubmitChecksOfEachForm) {
  // The texts are typed into the form first. A null `ssid` marks a form without a name field, and
  // `field` is where the focus must be after CONNECT or FORGET was pressed.
  struct Case {
    const char* what;
    int32_t form, security;
    const char *ssid, *user, *password;
    int32_t result;
    const char* status;
    int32_t field;  // after the press
  };
  // The minimum of 8 holds for WPA alone: 7 bytes are refused and 8 pass, while WEP takes 5 and an
  // unknown kind takes none. The refused WPA password moves the focus to its field and the missing
  // name to the name field, but the enterprise check leaves it on CONNECT. Results 2 and 4 are the
  // connect and forget commands.
  const Case cases[] = {
      {"WPA, 7 bytes", 1, QM_WLAN_SEC_WPA, nullptr, "", "1234567", 0,
       "WPA PASSWORDS HAVE AT LEAST 8 CHARACTERS", QM_WLAN_FIELD_PASSWORD},
      {"WPA, 8 bytes", 1, QM_WLAN_SEC_WPA, nullptr, "", "12345678", 2, "", QM_WLAN_FIELD_CONFIRM},
      {"WPA, empty", 1, QM_WLAN_SEC_WPA, nullptr, "", "", 0,
       "WPA PASSWORDS HAVE AT LEAST 8 CHARACTERS", QM_WLAN_FIELD_PASSWORD},
      {"WEP, 5 bytes", 1, QM_WLAN_SEC_WEP, nullptr, "", "12345", 2, "", QM_WLAN_FIELD_CONFIRM},
      {"unknown, empty", 1, QM_WLAN_SEC_UNKNOWN, nullptr, "", "", 2, "", QM_WLAN_FIELD_CONFIRM},
      {"enterprise, no password", 2, 0, nullptr, "me", "", 0, "ENTER USER NAME AND PASSWORD",
       QM_WLAN_FIELD_CONFIRM},
      {"enterprise, no user", 2, 0, nullptr, "", "pw", 0, "ENTER USER NAME AND PASSWORD",
       QM_WLAN_FIELD_CONFIRM},
      {"enterprise, both", 2, 0, nullptr, "me", "pw", 2, "", QM_WLAN_FIELD_CONFIRM},
      {"hidden, no name", 3, 0, "", "", "secret12", 0, "ENTER THE NETWORK NAME",
       QM_WLAN_FIELD_SSID},
      {"hidden, open", 3, 0, "Attic", "", "", 2, "", QM_WLAN_FIELD_CONFIRM},
      {"forget", 4, 0, nullptr, "", "", 4, "", QM_WLAN_FIELD_CONFIRM},
  };
  for (const Case& c : cases) {
    auto v = with_form(c.form, c.security);
    // Goes through qm_wlan_text so the same limits apply as for real typing. An empty text must be
    // accepted too, since several cases pass one. The ASSERT leaves only the lambda, not the test.
    auto fill = [&](int32_t field, const char* s) {
      v->field = field;
      v->editing = true;
      ASSERT_TRUE(qm_wlan_text(v.get(), s, strlen(s)));
    };
    if (c.form == QM_WLAN_FORM_HIDDEN) fill(QM_WLAN_FIELD_SSID, c.ssid);
    if (c.form == QM_WLAN_FORM_ENTERPRISE) fill(QM_WLAN_FIELD_USER, c.user);
    if (c.form != QM_WLAN_FORM_FORGET) fill(QM_WLAN_FIELD_PASSWORD, c.password);
    // Editing must be off before the press: ACTIVATE would otherwise end the editing and the
    // checks would not run.
    v->editing = false;
    v->field = QM_WLAN_FIELD_CONFIRM;
    EXPECT_EQ(qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE), c.result) << c.what;
    EXPECT_EQ(status(*v), c.status) << c.what;
    // There is no column for the error flag because each message in this table is a refusal: a
    // status that is not empty must be an error, and an empty one must not.
    EXPECT_EQ(v->status_error, c.status[0] != 0) << c.what;
    EXPECT_EQ(v->field, c.field) << c.what;
    EXPECT_EQ(v->form, c.form) << c.what;  // the form stays open until the request is taken
  }
}

TEST(WlanModel, HiddenNetworkRequestCarriesTheTypedName) {
  auto v = with_form(QM_WLAN_FORM_HIDDEN);
  // Quotes and a backslash must reach the request unchanged; the model may not escape or drop
  // them.
  type(v.get(), "Attic \"quoted\" \\ name");
  // TAB ends editing of the name and moves to the password, which is not yet in edit mode.
  // ACTIVATE turns that on, and without it the next text would be refused.
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_TAB);
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);
  type(v.get(), "letmein99");
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_TAB);
  ASSERT_EQ(qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE), QM_WLAN_CMD_CONNECT);
  qm_wlan_request r;
  qm_wlan_take_request(v.get(), QM_WLAN_CMD_CONNECT, &r);
  EXPECT_STREQ(r.ssid, "Attic \"quoted\" \\ name");
  EXPECT_STREQ(r.password, "letmein99");
  // A typed name has no scan result behind it, so the kind of security is not known and the
  // request says so.
  EXPECT_EQ(r.security, QM_WLAN_SEC_UNKNOWN);
  EXPECT_STREQ(r.interface, "wlan0");
  qm_wlan_wipe_request(&r);
  const qm_wlan_request zero{};
  // Compares the whole record byte by byte, so a wipe that only shortened the strings and left
  // their old bytes behind would fail.
  EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
}

// A text with one bad byte, or one that is too long, must leave the field as it was. A partly
// stored password or name would be sent without the user noticing.
TEST(WlanModel, TypedTextIsTakenWholeOrRefusedWhole) {
  auto v = with_form(QM_WLAN_FORM_HIDDEN);
  EXPECT_FALSE(qm_wlan_text(v.get(), nullptr, 3));
  // Refused are a control character, 0x7F and a zero byte inside the given length. Each comes
  // after a good 'a', and the empty name checked below shows that not even that letter was kept.
  EXPECT_FALSE(qm_wlan_text(v.get(), "a\tb", 3));
  EXPECT_FALSE(qm_wlan_text(v.get(), "a\x7F", 2));
  EXPECT_FALSE(qm_wlan_text(v.get(), "a\0b", 3));
  EXPECT_STREQ(v->ssid, "");
  const std::string n32(32, 'n');
  EXPECT_FALSE(qm_wlan_text(v.get(), (n32 + "x").c_str(), 33));  // no room for the NUL
  EXPECT_TRUE(qm_wlan_text(v.get(), n32.c_str(), 31));
  // A single byte that starts a two-byte character is accepted: text is not checked for complete
  // UTF-8. It brings the name from 31 to 32 bytes, the limit, so one more byte is refused.
  EXPECT_TRUE(qm_wlan_text(v.get(), "\xC3", 1));  // 32 bytes: full
  EXPECT_FALSE(qm_wlan_text(v.get(), "x", 1));
  EXPECT_EQ(strlen(v->ssid), 32u);
  // Password and user: 127 bytes.
  v->field = QM_WLAN_FIELD_PASSWORD;
  const std::string p127(127, 'p');
  // 128 bytes are refused whole and the field stays empty, which is why the full 127 still fit in
  // the next call.
  EXPECT_FALSE(qm_wlan_text(v.get(), (p127 + "p").c_str(), 128));
  EXPECT_TRUE(qm_wlan_text(v.get(), p127.c_str(), 127));
  EXPECT_EQ(strlen(v->password), 127u);
  // Only an edited text field of an open form takes text.
  v->editing = false;
  EXPECT_FALSE(qm_wlan_text(v.get(), "x", 1));
  v->editing = true;
  v->field = QM_WLAN_FIELD_CONFIRM;
  EXPECT_FALSE(qm_wlan_text(v.get(), "x", 1));
  auto none = make_view({make_adapter({})});
  none->editing = true;
  EXPECT_FALSE(qm_wlan_text(none.get(), "x", 1));
}

TEST(WlanModel, BackspaceRemovesWholeCharactersAndStopsAtTheFirstByte) {
  struct Case {
    const char *typed, *left;
  };
  // Backspace drops trailing continuation bytes (0x80 to 0xBF) and then the byte before them. For
  // 'a', C3, A9 it removes A9, then C3, and stops with 'a' left. With nothing but continuation
  // bytes it must stop at the start of the field.
  const Case cases[] = {
      {"ab", "a"},
      {"a\xC3\xA9", "a"},                  // é
      {"a\xF0\x9F\x93\xB6", "a"},          // a four-byte character
      {"\x80\x80\x80", ""},                // stray continuation bytes only: all of them go
      {"\xBF", ""},
      {"x\x80", ""},                       // a stray byte after ASCII goes with it
      {"", ""},
  };
  for (const Case& c : cases) {
    auto v = with_form(QM_WLAN_FORM_ENTERPRISE);
    type(v.get(), "user");
    // Only the field is changed, and edit mode stays on from the opening of the form, so the text
    // goes into the password at once.
    v->field = QM_WLAN_FIELD_PASSWORD;
    type(v.get(), c.typed);
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_BACKSPACE);
    EXPECT_STREQ(v->password, c.left) << c.typed;
    EXPECT_STREQ(v->user, "user");  // the field before is never touched
    // What was removed is wiped, not left after the terminator.
    for (size_t i = strlen(c.left); i < sizeof v->password; ++i)
      ASSERT_EQ(v->password[i], 0) << c.typed << " byte " << i;
  }
  // The same key has to work on the name, which is a different buffer from the password.
  auto v = with_form(QM_WLAN_FORM_HIDDEN);
  type(v.get(), "ab");
  qm_wlan_key_action(v.get(), QM_WLAN_KEY_BACKSPACE);
  EXPECT_STREQ(v->ssid, "a");
}

TEST(WlanModel, NewAdapterListKeepsTheSelectionByName) {
  auto v = make_view({make_adapter({.name = "wlan0"}, numbered_networks(5)),
                      make_adapter({.name = "wlan1"}, numbered_networks(30))});
  // Selects row 20 of the second adapter but leaves `scroll` at 0, so the new list has to correct
  // the scroll position as well as find the selection again.
  v->adapter = 1;
  v->network = 20;
  v->area = QM_WLAN_AREA_NETWORKS;
  // The adapters swap places; wlan1's list is the same.
  qm_wlan_adapter list[2] = {make_adapter({.name = "wlan1"}, numbered_networks(30)),
                             make_adapter({.name = "wlan0"})};
  // The adapter is found by its name, so the index changes from 1 to 0. Row 20 is found by its
  // name too, and with 12 rows visible the list scrolls to 20 - 11 = 9.
  qm_wlan_set_adapters(v.get(), list, 2);
  EXPECT_EQ(v->adapter, 0u);
  EXPECT_EQ(v->network, 20u);
  EXPECT_EQ(v->scroll, 9u);  // the selected network is the last visible row
  EXPECT_EQ(v->area, QM_WLAN_AREA_NETWORKS);
  // The network is gone: the first one, list at the top.
  list[0] = make_adapter({.name = "wlan1"}, numbered_networks(12));
  qm_wlan_set_adapters(v.get(), list, 2);
  EXPECT_EQ(v->network, 0u);
  EXPECT_EQ(v->scroll, 0u);
  // The adapter is gone: the first adapter, and the focus leaves the list.
  list[0] = make_adapter({.name = "wlan9"}, numbered_networks(3));
  qm_wlan_set_adapters(v.get(), list, 2);
  EXPECT_EQ(v->adapter, 0u);
  EXPECT_EQ(v->area, QM_WLAN_AREA_TOOLS);
  // A hidden network is not matched to one whose known name is empty.
  auto w = make_view({make_adapter({}, {{.ssid = "A"}, {.known = false}})});
  w->network = 1;
  // The entry with the empty name now stands at the old index 1 and the hidden one at 2. The
  // selection goes to 0, so a hidden network is matched neither by its empty text nor to another
  // hidden one.
  qm_wlan_adapter again = make_adapter({}, {{.ssid = "A"}, {.ssid = ""}, {.known = false}});
  qm_wlan_set_adapters(w.get(), &again, 1);
  EXPECT_EQ(w->network, 0u);
}

// The counts and strings of a list are not to be relied on. Taking it must clamp the counts to the
// array sizes and end each string inside its array, because later code indexes and prints by them.
TEST(WlanModel, AdapterListIsBoundedWhenTaken) {
  std::vector<qm_wlan_adapter> list(10, make_adapter({}, numbered_networks(3)));
  list[0].count = 1000;  // more than the 64 entries of `networks`
  // The largest value also catches a limit check that adds to the count first, since the sum would
  // wrap to a small number.
  list[1].count = UINT64_MAX;
  memset(list[2].name, 'x', sizeof list[2].name);  // not terminated
  memset(list[2].networks[0].ssid, 'y', sizeof list[2].networks[0].ssid);
  auto v = make_view({});
  qm_wlan_set_adapters(v.get(), list.data(), list.size());
  EXPECT_EQ(v->count, QM_WLAN_MAX_ADAPTERS);
  EXPECT_EQ(v->adapters[0].count, QM_WLAN_MAX_NETWORKS);
  EXPECT_EQ(v->adapters[1].count, QM_WLAN_MAX_NETWORKS);
  EXPECT_EQ(strlen(v->adapters[2].name), 31u);
  EXPECT_EQ(strlen(v->adapters[2].networks[0].ssid), 32u);
  // Keys, clicks and scrolling stay inside the 64 entries.
  v->area = QM_WLAN_AREA_NETWORKS;
  // Adapter 0 claimed 1000 networks. More presses than there are entries must end on the last one,
  // 63, and scrolling on 64 - 12 = 52, even when the step is so large that adding it in 32 bits
  // would overflow.
  for (int i = 0; i < 100; ++i) qm_wlan_key_action(v.get(), QM_WLAN_KEY_DOWN);
  EXPECT_EQ(v->network, 63u);
  qm_wlan_scroll(v.get(), INT32_MAX);
  EXPECT_EQ(v->scroll, 52u);
  // A null list counts as empty whatever count comes with it.
  qm_wlan_set_adapters(v.get(), nullptr, 3);
  EXPECT_EQ(v->count, 0u);
}

TEST(WlanModel, ScrollingLimits) {
  auto none = make_view({});
  qm_wlan_scroll(none.get(), 5);
  EXPECT_EQ(none->scroll, 0u);
  auto v = make_view({make_adapter({}, numbered_networks(13))});
  // The steps run one after another on the same view, so each starts where the last ended. With 13
  // networks and 12 visible rows the range is 0 to 1. The two extreme steps check that neither
  // adding nor negating them overflows.
  const struct { int32_t rows; uint64_t after; } steps[] = {
      {1, 1}, {1, 1}, {-1, 0}, {-5, 0}, {INT32_MAX, 1}, {INT32_MIN, 0}};
  for (const auto& s : steps) {
    qm_wlan_scroll(v.get(), s.rows);
    EXPECT_EQ(v->scroll, s.after) << s.rows;
  }
  // Twelve networks just fill the list, so there is nothing to scroll.
  auto few = make_view({make_adapter({}, numbered_networks(12))});
  qm_wlan_scroll(few.get(), 3);
  EXPECT_EQ(few->scroll, 0u);
}

TEST(WlanModel, FormFieldRows) {
  // The value is the top edge of the field, and -1 means that the form lacks it. The two buttons
  // of a form share one row. The clicks in the form test below use the same tops, so a change of
  // layout has to be made in both tables.
  const struct { int32_t form, field, y; } cases[] = {
      {1, 2, 318}, {1, 3, 372}, {1, 4, 372}, {1, 0, -1}, {1, 1, -1},
      {2, 1, 318}, {2, 2, 380}, {2, 3, 434}, {2, 4, 434}, {2, 0, -1},
      {3, 0, 318}, {3, 2, 380}, {3, 3, 434}, {3, 1, -1},
      {4, 3, 310}, {4, 4, 310}, {4, 2, -1},
      {9, 2, 318}, {9, 3, 372},  // any other form is laid out as form 1
  };
  qm_wlan_view v{};
  for (const auto& c : cases) {
    v.form = c.form;
    EXPECT_EQ(qm_wlan_form_field_y(&v, c.field), c.y) << c.form << "/" << c.field;
  }
}

TEST(WlanModel, PointerOnCardsToolsAndRows) {
  // A single click selects a card or row, but on a tool it also presses it. `dbl` makes a card
  // scan and a row join. A click that hits nothing must leave the area, tool and both selections
  // unchanged.
  struct Case {
    int32_t x, y;
    bool dbl;
    int32_t result, area, tool;
    uint64_t adapter, network;
  };
  // Starts from adapter 0, network 0, area 1, tool 0, portal 2; `network` checked after.
  const Case cases[] = {
      {100, 200, false, 0, 0, 0, 0, 0},   {100, 250, false, 0, 0, 0, 1, 0},
      {100, 244, false, 0, 1, 0, 0, 0},   {100, 200, true, 1, 0, 0, 0, 0},
      {28, 176, false, 0, 0, 0, 0, 0},    {323, 239, false, 0, 0, 0, 0, 0},
      {27, 200, false, 0, 1, 0, 0, 0},    {324, 200, false, 0, 1, 0, 0, 0},
      {100, 240, false, 0, 1, 0, 0, 0},   {100, 248, false, 0, 0, 0, 1, 0},
      {100, 391, false, 0, 1, 0, 0, 0},   // no third card
      {340, 170, false, 1, 1, 0, 0, 0},   {465, 205, false, 1, 1, 0, 0, 0},
      {466, 188, false, 0, 1, 0, 0, 0},   {340, 169, false, 0, 1, 0, 0, 0},
      {340, 206, false, 0, 1, 0, 0, 0},   {474, 188, false, 0, 1, 1, 0, 0},
      {876, 188, false, 5, 1, 4, 0, 0},   {1001, 188, false, 5, 1, 4, 0, 0},
      {340, 222, false, 0, 2, 0, 0, 0},   {1011, 259, false, 0, 2, 0, 0, 0},
      {500, 260, false, 0, 2, 0, 0, 1},
      {500, 300, true, 0, 2, 0, 0, 2},    // a double click on a WPA network opens its form
      {1012, 260, false, 0, 1, 0, 0, 0},  {500, 678, false, 0, 1, 0, 0, 0},
      {500, 338, false, 0, 1, 0, 0, 0},   // row 3 does not exist
  };
  for (const Case& c : cases) {
    auto v = make_view({make_adapter({.connected = true, .ssid = "Home"},
                                     {{.ssid = "Home", .current = true},
                                      {.ssid = "Cafe", .security = QM_WLAN_SEC_OPEN},
                                      {.ssid = "Office"}}),
                        make_adapter({.name = "wlan1"})});
    // The focus starts on the tools so that a hit on a card or a row shows as a change of area,
    // and a miss as none.
    v->area = QM_WLAN_AREA_TOOLS;
    v->portal = QM_WLAN_PORTAL_LOGIN;
    EXPECT_EQ(qm_wlan_pointer(v.get(), c.x, c.y, c.dbl), c.result) << c.x << "," << c.y;
    EXPECT_EQ(v->area, c.area) << c.x << "," << c.y;
    EXPECT_EQ(v->tool, c.tool) << c.x << "," << c.y;
    EXPECT_EQ(v->adapter, c.adapter) << c.x << "," << c.y;
    EXPECT_EQ(v->network, c.network) << c.x << "," << c.y;
  }
  // A double click on a row joins it: an open network at once.
  auto v = sample();
  EXPECT_EQ(qm_wlan_pointer(v.get(), 500, 222 + 38, true), QM_WLAN_CMD_CONNECT);
  EXPECT_STREQ(v->ssid, "Cafe");
  // Without the portal there is no fifth tool.
  auto w = sample();
  // This point lies inside the fifth tool, which covers x 876 to 1001. When that tool is not shown
  // the click must do nothing, not even move the focus.
  EXPECT_EQ(qm_wlan_pointer(w.get(), 900, 188, false), QM_WLAN_CMD_NONE);
  EXPECT_EQ(w->area, QM_WLAN_AREA_ADAPTERS);
  // Busy: a double click on a card is refused with the wait message.
  w->busy = true;
  EXPECT_EQ(qm_wlan_pointer(w.get(), 100, 200, true), QM_WLAN_CMD_NONE);
  EXPECT_EQ(status(*w), "PLEASE WAIT: THE LAST WI-FI ACTION IS STILL RUNNING");
}

TEST(WlanModel, PointerInsideAFormAtTheEdgesOfFieldsAndButtons) {
  // `field` and `editing` are checked after the click. A text field starts editing when hit, while
  // a button acts at once.
  struct Case {
    int32_t form, x, y;
    int32_t field;  // after the press; -1: the form closed
    bool editing;
    int32_t result;
  };
  // Forms 1 to 3 start on CONNECT (form 1 with a long enough password), form 4 on CANCEL.
  const Case cases[] = {
      {1, 244, 318, 2, true, 0},   {1, 795, 353, 2, true, 0},   {1, 243, 330, 3, false, 0},
      {1, 796, 330, 3, false, 0},  {1, 300, 354, 3, false, 0},  {1, 244, 372, 3, false, 2},
      {1, 443, 411, 3, false, 2},  {1, 444, 390, 3, false, 0},  {1, 460, 372, -1, false, 0},
      {1, 659, 411, -1, false, 0}, {1, 660, 390, 3, false, 0},  {1, 300, 412, 3, false, 0},
      {2, 300, 318, 1, true, 0},   {2, 300, 380, 2, true, 0},   {2, 300, 434, 3, false, 0},
      {3, 300, 318, 0, true, 0},   {3, 500, 434, -1, false, 0}, {4, 300, 310, 3, false, 4},
      {4, 300, 350, 4, false, 0},  {4, 500, 349, -1, false, 0}, {4, 500, 350, 4, false, 0},
  };
  for (const Case& c : cases) {
    auto v = with_form(c.form);
    // WPA needs at least 8 characters; without this text a click on CONNECT would be refused and
    // could not return the connect command.
    if (c.form == QM_WLAN_FORM_PASSWORD) type(v.get(), "longenough");
    if (c.form != QM_WLAN_FORM_FORGET) v->field = QM_WLAN_FIELD_CONFIRM;
    v->editing = false;
    const std::string at = std::to_string(c.form) + " at " + std::to_string(c.x) + "," +
                           std::to_string(c.y);
    EXPECT_EQ(qm_wlan_pointer(v.get(), c.x, c.y, false), c.result) << at;
    // Once the form has closed, its field and edit mode mean nothing, so only the closing is
    // checked.
    if (c.field < 0) {
      EXPECT_EQ(v->form, QM_WLAN_FORM_NONE) << at;
      continue;
    }
    EXPECT_EQ(v->form, c.form) << at;
    EXPECT_EQ(v->field, c.field) << at;
    EXPECT_EQ(v->editing, c.editing) << at;
  }
}

TEST(WlanModel, NoCopyOfThePasswordOutlivesItsForm) {
  static constexpr char kSecret[] = "Zq8#hunter2-secret";
  // Every way a form closes: the request taken, CANCEL by key and by click, escape.
  const char* const ways[] = {"take", "cancel key", "cancel click", "escape"};
  for (const char* way : ways) {
    auto v = with_form(QM_WLAN_FORM_ENTERPRISE);
    type(v.get(), "alice");
    v->field = QM_WLAN_FIELD_PASSWORD;
    type(v.get(), kSecret);
    // Removes the last letter, which is then typed again, so the buffer holds the full secret once
    // more after a part of it was wiped.
    qm_wlan_key_action(v.get(), QM_WLAN_KEY_BACKSPACE);  // a wiped tail stays wiped
    type(v.get(), "t");
    // Shows that the search does find the secret while it is there. Without this the checks for
    // its absence further down could pass for the wrong reason.
    ASSERT_TRUE(holds(*v, kSecret));
    // The shell's copy of the last drawn view.
    auto drawn = std::make_unique<qm_wlan_view>(*v);
    const std::string w = way;
    if (w == "take") {
      qm_wlan_key_action(v.get(), QM_WLAN_KEY_TAB);
      ASSERT_EQ(qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE), QM_WLAN_CMD_CONNECT);
      qm_wlan_request r;
      // The password moves into the request and is wiped from the view. From here on the request
      // holds the copy, and the caller has to wipe it after use.
      qm_wlan_take_request(v.get(), QM_WLAN_CMD_CONNECT, &r);
      EXPECT_STREQ(r.password, kSecret);
      EXPECT_STREQ(r.user, "alice");
      EXPECT_STREQ(r.ssid, "Corp");
      EXPECT_EQ(r.security, QM_WLAN_SEC_ENTERPRISE);
      qm_wlan_wipe_request(&r);
      EXPECT_FALSE(holds(r, kSecret));
    } else if (w == "cancel key") {
      v->editing = false;
      v->field = QM_WLAN_FIELD_CANCEL;
      qm_wlan_key_action(v.get(), QM_WLAN_KEY_ACTIVATE);
    } else if (w == "cancel click") {
      // This point lies on CANCEL of form 2, whose buttons start at y 434.
      qm_wlan_pointer(v.get(), 500, 450, false);
    } else {
      // The password is still being edited, so the first press only ends that and the second
      // closes the form.
      qm_wlan_key_action(v.get(), QM_WLAN_KEY_ESCAPE);
      qm_wlan_key_action(v.get(), QM_WLAN_KEY_ESCAPE);
    }
    EXPECT_FALSE(holds(*v, kSecret)) << way;
    // Looks for the first four bytes alone, which catches a wipe that overwrote only part of the
    // secret.
    EXPECT_FALSE(holds(*v, "Zq8#")) << way;
    // The copy must still hold the secret at this point; only then does the wipe that follows
    // prove anything.
    EXPECT_TRUE(holds(*drawn, kSecret));
    qm_wlan_wipe_form(drawn.get());
    EXPECT_FALSE(holds(*drawn, "Zq8#")) << way;
    // The wipe covers the user name as well as the password.
    EXPECT_FALSE(holds(*drawn, "alice")) << way;
  }
}

TEST(WlanModel, StatusIsCutBetweenCharacters) {
  auto v = sample();
  // The text has 118 + 2 + 2 = 122 bytes. A cut by bytes alone could keep C3 without its A9, so
  // the cut goes back to the end of the last whole character, at 118.
  std::string s(118, 'a');
  s += "\xC3\xA9\xC3\xA9";  // é é: the first would end at byte 120
  qm_wlan_set_status(v.get(), s.c_str(), true);
  EXPECT_EQ(strlen(v->status), 118u);
  EXPECT_TRUE(v->status_error);
  // A null text is allowed and clears the message.
  qm_wlan_set_status(v.get(), nullptr, false);
  EXPECT_STREQ(v->status, "");
  EXPECT_FALSE(v->status_error);
}

TEST(WlanModel, RedrawTest) {
  auto a = sample();
  auto b = std::make_unique<qm_wlan_view>(*a);
  // Two nulls are equal and a null differs from a view, so the first draw, with no earlier view to
  // compare, needs no special case.
  EXPECT_TRUE(qm_wlan_view_equal(nullptr, nullptr));
  EXPECT_FALSE(qm_wlan_view_equal(a.get(), nullptr));
  EXPECT_TRUE(qm_wlan_view_equal(a.get(), a.get()));
  EXPECT_TRUE(qm_wlan_view_equal(a.get(), b.get()));
  // Entries past the counts are not shown and not compared.
  b->adapters[0].networks[10].rssi = -1;
  b->adapters[5].rssi = -1;
  EXPECT_TRUE(qm_wlan_view_equal(a.get(), b.get()));
  // Each change touches one value that is part of the view, down to a single flag or the first
  // letter of a text. A new field of the view belongs here too, or a change to it could go
  // undrawn.
  const std::function<void(qm_wlan_view*)> changes[] = {
      [](qm_wlan_view* v) { v->scroll = 1; },
      [](qm_wlan_view* v) { v->busy = true; },
      [](qm_wlan_view* v) { v->portal = 2; },
      [](qm_wlan_view* v) { v->password[0] = 'x'; },
      [](qm_wlan_view* v) { qm_wlan_set_status(v, "ALREADY CONNECTED", false); },
      [](qm_wlan_view* v) { v->status_error = true; },
      [](qm_wlan_view* v) { v->service_missing = true; },
      [](qm_wlan_view* v) { v->adapters[1].scan_error = 3; },
      [](qm_wlan_view* v) { v->adapters[0].label[0] = 'X'; },
      [](qm_wlan_view* v) { v->adapters[0].networks[3].band_mhz = 5000; },
      [](qm_wlan_view* v) { v->adapters[0].networks[0].wpa3 = true; },
  };
  for (const auto& change : changes) {
    // Each change starts from a fresh copy of `a`, so a field that the comparison skips cannot be
    // hidden by the difference left from an earlier change.
    auto c = std::make_unique<qm_wlan_view>(*a);
    change(c.get());
    EXPECT_FALSE(qm_wlan_view_equal(a.get(), c.get()));
  }
}

}  // namespace
