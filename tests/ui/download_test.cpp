// Download tab view model: link list, consent list, start request, source kinds and file
// names, text editing, clicks and rates.
#include "ui/download/download.h"

#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <string>

#include "screen_fixtures.h"

namespace {

using qmui::kSec;
using qmui::LinkSpec;
using qmui::make_observation;
using qmui::web_report;

// Each test starts from a fresh view that has been through qm_gui_download_init. obs stays a
// member after feed(), so a test can damage or extend the last observation and hand it in again.
struct DownloadView : ::testing::Test {
  std::unique_ptr<qm_gui_download> v = std::make_unique<qm_gui_download>();
  qm_observation obs{};
  void SetUp() override { qm_gui_download_init(v.get()); }
  // Replaces obs as a whole before handing it in, so links of an earlier call do not linger in the
  // observation; what survives between two calls is state of the view itself.
  void feed(std::initializer_list<LinkSpec> links) {
    obs = make_observation(links);
    qm_gui_download_inventory(v.get(), &obs);
  }
  // Puts membership, order and the mobile flag into one string, so a single comparison covers all
  // three. "*" marks a mobile row, and a space follows each entry.
  std::string names() const {
    std::string s;
    for (uint64_t i = 0; i < v->count; ++i)
      s += std::string(v->paths[i].path.name) + (v->paths[i].mobile ? "*" : "") + " ";
    return s;
  }
  // Setting the focus does not start editing, so the call must follow it. A failed ASSERT leaves
  // only this helper: the failure is recorded, but the calling test goes on.
  void edit(int32_t focus) {
    v->focus = focus;
    ASSERT_TRUE(qm_gui_download_edit(v.get()));
  }
};

TEST_F(DownloadView, InventoryListsPhonesAndUsbWithoutAnAddressButNotIdleWiFi) {
  // The label decides what an absent address means: wlan0 without one is left out, while ipx and
  // usb0 without one are listed as mobile. utun0 is not physical and noidx has index 0, so both
  // stay out.
  feed(
      {{.index = 2, .name = "en0", .label = "Ethernet"},
       {.index = 3, .name = "wlan0", .label = "Wi-Fi", .ipv4 = false},
       {.index = 4, .name = "ipx", .label = "iPhone", .up = false, .running = false, .ipv4 = false},
       {.index = 5, .name = "usb0", .label = "USB 10/100 LAN", .ipv4 = false},
       {.index = 6, .name = "tb0", .label = "Thunderbolt Bridge"},
       {.index = 7, .name = "utun0", .label = "", .physical = false},
       {.index = 0, .name = "noidx", .label = "Ethernet"}});
  EXPECT_EQ(names(), "en0 ipx* usb0* tb0* ");
  EXPECT_TRUE(v->paths[0].selected);
  EXPECT_FALSE(v->paths[0].cellular_allowed);
  EXPECT_TRUE(v->paths[1].cellular_allowed);  // a new phone starts with consent
  EXPECT_TRUE(qm_gui_label_mobile("Android"));
  EXPECT_FALSE(qm_gui_label_mobile("WLAN"));
  EXPECT_FALSE(qm_gui_label_mobile(nullptr));

  // An unterminated name is not taken; more than 32 paths leave the list alone.
  obs.paths[0].name[31] = 'x';
  // All 32 bytes are now nonzero, so a search for the end of the name would run out of the field.
  // Only that entry drops out; the other three keep their order.
  memset(obs.paths[0].name, 'a', 32);
  qm_gui_download_inventory(v.get(), &obs);
  EXPECT_EQ(names(), "ipx* usb0* tb0* ");
  // Only the count is raised, no further entry is filled in. The call has to refuse before walking
  // the entries, and the three rows of the previous call stay instead of being cleared.
  obs.count = 33;
  qm_gui_download_inventory(v.get(), &obs);
  EXPECT_EQ(v->count, 3u);
}

TEST_F(DownloadView, ConsentListRemembersUntickedPhonesAcrossGenerations) {
  feed({{.index = 4, .generation = 1, .name = "en5", .label = "iPhone"}});
  v->focus = QM_DL_FOCUS_LIST;
  // The action carries no row number: it applies to active_path, the only row here.
  ASSERT_TRUE(qm_gui_download_path_action(v.get(), QM_DL_PATH_TOGGLE_MOBILE));
  EXPECT_FALSE(v->paths[0].cellular_allowed);
  EXPECT_EQ(v->mobile_off_count, 1u);
  // The revision counts changes and the count holds the names now on the list. Taking en5 off
  // again brings the count back to 0 but the revision to 2, so a change shows even when the count
  // looks the same.
  EXPECT_EQ(v->mobile_off_revision, 1u);
  EXPECT_TRUE(qm_gui_download_mobile_off(v.get(), "en5"));
  // Same link again, then the phone back with a new generation: still unticked.
  feed({{.index = 4, .generation = 1, .name = "en5", .label = "iPhone"}});
  EXPECT_FALSE(v->paths[0].cellular_allowed);
  // Index and generation both differ from before and only the name is the same, so the refusal has
  // to be found by name. Matching on the index would give the returning phone its consent back.
  feed({{.index = 9, .generation = 2, .name = "en5", .label = "iPhone"}});
  EXPECT_FALSE(v->paths[0].cellular_allowed);
  // Ticking it again takes it off the list.
  v->focus = QM_DL_FOCUS_LIST;
  ASSERT_TRUE(qm_gui_download_path_action(v.get(), QM_DL_PATH_TOGGLE_MOBILE));
  EXPECT_EQ(v->mobile_off_count, 0u);
  EXPECT_EQ(v->mobile_off_revision, 2u);

  // Nine phones switched off: the ninth is not remembered.
  obs = qm_observation{};
  obs.ns = 1;
  for (uint32_t i = 0; i < 9; ++i) {
    char name[16];
    snprintf(name, sizeof name, "ph%u", i);
    obs.paths[obs.count++] = qmui::make_path({.index = 10 + i, .name = name, .label = "iPhone"});
  }
  qm_gui_download_inventory(v.get(), &obs);
  v->focus = QM_DL_FOCUS_LIST;
  for (uint64_t i = 0; i < 9; ++i) {
    // Moves straight to each row, so the nine toggles hit nine different phones.
    v->active_path = i;
    ASSERT_TRUE(qm_gui_download_path_action(v.get(), QM_DL_PATH_TOGGLE_MOBILE));
  }
  EXPECT_EQ(v->mobile_off_count, 8u);
  // It stood at 2 before the loop, and eight stored names make 10. The ninth toggle still returns
  // true, but with the list full it changes neither count nor revision.
  EXPECT_EQ(v->mobile_off_revision, 10u);
  EXPECT_TRUE(qm_gui_download_mobile_off(v.get(), "ph7"));
  EXPECT_FALSE(qm_gui_download_mobile_off(v.get(), "ph8"));
  EXPECT_EQ(v->active_path, 8u);
  // With row 8 active and eight rows visible, the window has to start at 8 - 8 + 1 = 1 and shows
  // rows 1 to 8.
  EXPECT_EQ(v->scroll, 1u);  // the active row stays in the window of eight
}

TEST_F(DownloadView, RequestTakesTheFirstFourReadyLinksAndNeedsConsentForPhones) {
  snprintf(v->url, sizeof v->url, "https://example.org/a.iso");
  snprintf(v->destination, sizeof v->destination, "/tmp/a.iso");
  // Neither struct is given a value here, and both are reused. They are read only after a call
  // that returned 0.
  qm_foreground_v2_config c;
  qm_foreground_request r;
  feed({{.index = 1, .name = "e1"},
        {.index = 2, .name = "e2"},
        {.index = 3, .name = "e3"},
        {.index = 4, .name = "e4"},
        {.index = 5, .name = "e5"}});
  ASSERT_EQ(qm_gui_download_request(v.get(), &c, &r), 0);
  EXPECT_EQ(c.path_count, 4u);
  // Follows the number of paths, four here. The magnet without paths below still gets 1, so it
  // does not drop to 0 with them.
  EXPECT_EQ(c.max_active_ranges, 4u);
  EXPECT_STREQ(c.paths[3].interface, "e4");
  EXPECT_EQ(c.schema_version, 2u);
  EXPECT_EQ(c.timeout_ms, 0xFFFFFFFFu);
  EXPECT_EQ(c.max_range_count, 65536u);
  // 2^36 bytes, or 64 GiB. Over 65,536 ranges that comes to 1 MiB a range. A magnet link gets
  // ~0ull in this field instead.
  EXPECT_EQ(c.max_object_bytes, 68719476736ull);
  EXPECT_EQ(c.body_budget_bytes, ~0ull);
  EXPECT_STREQ(r.url, "https://example.org/a.iso");
  EXPECT_STREQ(r.destination, "/tmp/a.iso");

  // Only a phone without consent: 4. With Wi-Fi beside it: Wi-Fi alone.
  feed({{.index = 7, .name = "en5", .label = "iPhone"}});
  v->paths[0].cellular_allowed = false;
  // A refusal for lack of consent has its own code. 2 is the answer when no link is chosen or a
  // field is empty.
  EXPECT_EQ(qm_gui_download_request(v.get(), &c, &r), 4);
  feed({{.index = 7, .name = "en5", .label = "iPhone"},
        {.index = 8, .name = "wlan0", .label = "Wi-Fi"}});
  v->paths[0].cellular_allowed = false;
  ASSERT_EQ(qm_gui_download_request(v.get(), &c, &r), 0);
  ASSERT_EQ(c.path_count, 1u);
  // The phone is row 0 of the view, yet wlan0 is path 0 of the request: skipped rows leave no gap,
  // so row numbers and path numbers must not be mixed up.
  EXPECT_STREQ(c.paths[0].interface, "wlan0");
  EXPECT_EQ(c.paths[0].cellular, 0);

  // A consenting phone gets the mobile budget; other links none.
  v->paths[0].cellular_allowed = true;
  v->mobile_limit_bytes = 500'000'000;
  ASSERT_EQ(qm_gui_download_request(v.get(), &c, &r), 0);
  // The limit lands on the phone's own path, while wlan0 beside it keeps ~0ull, so spending the
  // mobile budget does not limit the other link.
  EXPECT_EQ(c.paths[0].body_budget_bytes, 500'000'000u);
  EXPECT_EQ(c.paths[0].cellular, 1);
  EXPECT_EQ(c.paths[0].cellular_allowed, 1);
  EXPECT_EQ(c.paths[1].body_budget_bytes, ~0ull);

  // No chosen link: a magnet may still start (path count 0), a web link may not.
  v->paths[0].selected = v->paths[1].selected = false;
  EXPECT_EQ(qm_gui_download_request(v.get(), &c, &r), 2);
  // Only the link text changes here, the selection stays empty. The same state that gave 2 for the
  // web link now gives 0.
  snprintf(v->url, sizeof v->url, "magnet:?xt=urn:btih:00");
  ASSERT_EQ(qm_gui_download_request(v.get(), &c, &r), 0);
  EXPECT_EQ(c.path_count, 0u);
  EXPECT_EQ(c.max_active_ranges, 1u);
  EXPECT_EQ(c.max_object_bytes, ~0ull);
  // Empty fields, or a running download: nothing to start.
  v->destination[0] = 0;
  // The magnet link is still in place, so the empty destination alone is what gives 2.
  EXPECT_EQ(qm_gui_download_request(v.get(), &c, &r), 2);
}

TEST(DownloadSource, KindsAndFileNames) {
  const std::pair<const char*, int32_t> kinds[] = {{"", 0},
                                                   {nullptr, 0},
                                                   {"https://a/b", 1},
                                                   {"http://a", 1},
                                                   {"HTTPS://A/B", 3},
                                                   {"magnet:?xt=x", 2},
                                                   {"MAGNET:?xt=x", 2},
                                                   {"magnet:x", 3},
                                                   {"https://a/b.TORRENT", 2},
                                                   {"https://a/x.torrent?dl=1#f", 2},
                                                   {"torrent", 3},
                                                   {"a.torrent", 2},
                                                   {"ftp://a/b", 3},
                                                   {"https://a/b?x=.torrent", 1}};
  for (const auto& [text, kind] : kinds)
    EXPECT_EQ(qm_gui_download_source(text), kind) << (text ? text : "(null)");

  const std::pair<const char*, const char*> files[] = {
      {"https://h/docs/report%20v2.pdf?x=1#top", "report%20v2.pdf"},
      {"https://h/a/.hidden", "hidden"},
      {"https://example.org", "download"},
      {"https://example.org/", "download"},
      {"https://h/a/...", "download"},
      {"https://h/dir/sub///", "sub"},
      {"https://h/a:b\\c\x01"
       "d\x7f",
       "a_b_c_d_"},
      {"https://h?q=/x/y", "download"},
      {"no-scheme/path/file.bin", "file.bin"},
      {nullptr, "download"},
  };
  char buf[64];
  for (const auto& [link, name] : files) {
    qm_gui_download_file_name(link, buf, sizeof buf);
    EXPECT_STREQ(buf, name) << (link ? link : "(null)");
  }
  // Cut to the buffer, never inside a character, and never before a whole one that fits.
  struct cut {
    const char* link;
    // Size handed to the call, with the terminator counted in: 4 leaves room for three bytes of
    // name.
    size_t size;
    const char* name;
  };
  // "abcde" and the two bytes of é need 7 + 1 = 8 bytes, so size 8 keeps é and size 7 drops it
  // whole. The fallback name is cut by the same rule: "download" into 3 gives "do". The literals
  // are split after the escapes because "f" and "b" are hex digits and would be taken into them.
  const cut cuts[] = {
      {"https://h/abcdef", 4, "abc"},
      {"https://h/ab\xC3\xA9", 4, "ab"},
      {"https://h/abcde\xC3\xA9" "fgh", 8, "abcde\xC3\xA9"},  // é ends at the last byte
      {"https://h/abcde\xC3\xA9" "fgh", 7, "abcde"},
      {"https://h/a\xE2\x82\xAC" "b", 5, "a\xE2\x82\xAC"},   // three bytes
      {"https://h/a\xE2\x82\xAC" "b", 4, "a"},
      {"https://h/a\xF0\x9F\x98\x80" "b", 6, "a\xF0\x9F\x98\x80"},  // four bytes
      {"https://h/a\xF0\x9F\x98\x80" "b", 5, "a"},
      {"https://h/", 3, "do"},
  };
  for (const cut& c : cuts) {
    qm_gui_download_file_name(c.link, buf, c.size);
    EXPECT_STREQ(buf, c.name) << c.link << " into " << c.size;
  }
}

TEST_F(DownloadView, TextEntryRefusesControlBytesAndKeepsTheCapacity) {
  EXPECT_FALSE(qm_gui_download_text(v.get(), "x", 1, false));  // not editing
  edit(QM_DL_FOCUS_LINK);
  EXPECT_TRUE(qm_gui_download_text(v.get(), "https://", 8, false));
  EXPECT_FALSE(qm_gui_download_text(v.get(), "a\tb", 3, false));  // refused whole
  EXPECT_FALSE(qm_gui_download_text(v.get(), "a\x7f", 2, false));
  EXPECT_FALSE(qm_gui_download_text(v.get(), nullptr, 0, false));
  EXPECT_STREQ(v->url, "https://");
  // 8,192 bytes fit, one more does not.
  std::string big(8192 - 8, 'a');
  // The field already holds 8 bytes, so 8,184 more fill it and this text, one longer, would make
  // 8,193. It is refused as a whole, not cut; otherwise the next call would no longer fit.
  EXPECT_FALSE(qm_gui_download_text(v.get(), (big + "b").data(), big.size() + 1, false));
  EXPECT_TRUE(qm_gui_download_text(v.get(), big.data(), big.size(), false));
  EXPECT_EQ(strlen(v->url), 8192u);
  EXPECT_FALSE(qm_gui_download_text(v.get(), "c", 1, false));
  // Replace, and typing over a select-all.
  EXPECT_TRUE(qm_gui_download_text(v.get(), "x", 1, true));
  EXPECT_STREQ(v->url, "x");
  v->selection_all = true;
  EXPECT_TRUE(qm_gui_download_text(v.get(), "yz", 2, false));
  EXPECT_STREQ(v->url, "yz");
  EXPECT_FALSE(v->selection_all);
  v->selection_all = true;
  // With everything selected, one backspace empties the field instead of removing only the "z".
  EXPECT_TRUE(qm_gui_download_backspace(v.get()));
  EXPECT_STREQ(v->url, "");
  // The destination field holds 4,096 bytes.
  edit(QM_DL_FOCUS_DESTINATION);
  std::string d(4096, 'd');
  EXPECT_TRUE(qm_gui_download_text(v.get(), d.data(), d.size(), false));
  EXPECT_FALSE(qm_gui_download_text(v.get(), "e", 1, false));
  EXPECT_FALSE(qm_gui_download_set_destination(v.get(), (d + "e").c_str()));
  EXPECT_FALSE(qm_gui_download_set_destination(v.get(), "/a\nb"));
  EXPECT_TRUE(qm_gui_download_set_destination(v.get(), "/home/u/x"));
  EXPECT_EQ(v->focus, QM_DL_FOCUS_DESTINATION);
  // edit() had turned editing on for this field. Setting the destination from outside ends it but
  // leaves the focus there.
  EXPECT_FALSE(v->editing);
}

TEST_F(DownloadView, BackspaceRemovesWholeCharactersAndStopsAtTheFieldStart) {
  edit(QM_DL_FOCUS_LINK);
  // The characters take 1, 2 and 3 bytes, so the two backspaces below must remove three bytes and
  // then two. Removing single bytes would leave broken UTF-8 in the field.
  ASSERT_TRUE(qm_gui_download_text(v.get(), "a\xC3\xA9\xE2\x82\xAC", 6, false));  // a é €
  EXPECT_TRUE(qm_gui_download_backspace(v.get()));
  EXPECT_STREQ(v->url, "a\xC3\xA9");
  EXPECT_TRUE(qm_gui_download_backspace(v.get()));
  EXPECT_STREQ(v->url, "a");
  // A field of continuation bytes only: never a read before its first byte.
  ASSERT_TRUE(qm_gui_download_text(v.get(), "\x80\x81\x82", 3, true));
  EXPECT_TRUE(qm_gui_download_backspace(v.get()));
  EXPECT_STREQ(v->url, "");
  EXPECT_FALSE(qm_gui_download_backspace(v.get()));
  // Stray continuation bytes after a plain letter go, the letter stays.
  ASSERT_TRUE(qm_gui_download_text(v.get(), "ab\x80\x80", 4, true));
  // Walking back over the two stray bytes ends at "b", which is a whole character by itself and
  // not their lead byte. Taking the byte where the walk ends would delete it too.
  EXPECT_TRUE(qm_gui_download_backspace(v.get()));
  EXPECT_STREQ(v->url, "ab");
}

// The focus numbers, as they act below: 2 is the browse button, 3 the start or stop button, 4 the
// link list.
TEST_F(DownloadView, FocusMovesAndEnter) {
  qm_gui_download_focus_next(v.get());
  EXPECT_EQ(v->focus, 1);
  v->focus = 3;
  qm_gui_download_focus_next(v.get());
  EXPECT_EQ(v->focus, 0);  // the empty list is skipped
  feed({{.index = 2, .name = "en0"}, {.index = 3, .name = "en1", .label = "iPhone"}});
  EXPECT_TRUE(qm_gui_download_navigate(v.get(), 1));
  EXPECT_EQ(v->focus, 1);
  v->focus = 3;
  EXPECT_TRUE(qm_gui_download_navigate(v.get(), 1));
  EXPECT_EQ(v->focus, 4);
  EXPECT_FALSE(qm_gui_download_navigate(v.get(), 0));
  // Once the list has the focus, a step down moves the active row and the focus stays at 4. Only
  // stepping up from the first row leaves the list again, for 3.
  EXPECT_TRUE(qm_gui_download_navigate(v.get(), 1));
  EXPECT_EQ(v->active_path, 1u);
  EXPECT_TRUE(qm_gui_download_horizontal(v.get(), 1));
  EXPECT_TRUE(v->consent_focus);
  // Toggling the box is done inside the view, so there is no command for the caller to carry out.
  EXPECT_EQ(qm_gui_download_activate(v.get()), QM_DL_NONE);
  EXPECT_FALSE(v->paths[1].cellular_allowed);
  EXPECT_TRUE(qm_gui_download_navigate(v.get(), -1));
  EXPECT_FALSE(v->consent_focus);  // the Ethernet row has no mobile box
  EXPECT_FALSE(qm_gui_download_horizontal(v.get(), 1));
  EXPECT_TRUE(qm_gui_download_navigate(v.get(), -1));
  EXPECT_EQ(v->focus, 3);
  // Link and destination are still empty, yet the start command comes back. Checking the fields is
  // left to qm_gui_download_request.
  EXPECT_EQ(qm_gui_download_activate(v.get()), QM_DL_START);
  v->focus = 2;
  EXPECT_EQ(qm_gui_download_activate(v.get()), QM_DL_BROWSE);
  v->running = true;
  EXPECT_EQ(qm_gui_download_activate(v.get()), QM_DL_NONE);
  EXPECT_TRUE(qm_gui_download_navigate(v.get(), -1));
  EXPECT_EQ(v->focus, 3);  // while running only the stop button takes the focus
  EXPECT_EQ(qm_gui_download_activate(v.get()), QM_DL_STOP);
  qm_gui_download_focus_next(v.get());
  EXPECT_EQ(v->focus, 3);
}

TEST_F(DownloadView, ClickAreasAtTheirEdges) {
  feed({{.index = 2, .name = "en0"}, {.index = 3, .name = "en1", .label = "iPhone"}});
  struct hit {
    int32_t x, y;
    int32_t command, focus;
    bool editing;
  };
  // Both ends of the ranges are inside: the start button covers x 28 to 227 and y 300 to 339, the
  // browse button x 964 to 1011 and y 242 to 277. 955 still belongs to the destination field, and
  // 960 lies in the gap before the button. At 238 the stop button begins, which gives nothing
  // while no download runs.
  const hit hits[] = {
      {28, 300, QM_DL_START, 0, false},   {227, 339, QM_DL_START, 0, false},
      {228, 300, QM_DL_NONE, 0, false},   {237, 320, QM_DL_NONE, 0, false},
      {238, 300, QM_DL_NONE, 0, false},   {28, 174, QM_DL_NONE, 0, true},
      {1011, 209, QM_DL_NONE, 0, true},   {1012, 190, QM_DL_NONE, 0, false},
      {964, 242, QM_DL_BROWSE, 2, false}, {1011, 277, QM_DL_BROWSE, 2, false},
      {955, 277, QM_DL_NONE, 1, true},    {960, 260, QM_DL_NONE, 0, false},
      {28, 383, QM_DL_NONE, 0, false},    {28, 384, QM_DL_NONE, 4, false},
  };
  for (const hit& h : hits) {
    // Only the focus is reset. editing carries over from the previous click, so the row after
    // (1011, 209) also shows that a click beside the fields ends editing.
    v->focus = 0;
    EXPECT_EQ(qm_gui_download_pointer(v.get(), h.x, h.y), h.command) << h.x << "," << h.y;
    EXPECT_EQ(v->focus, h.focus) << h.x << "," << h.y;
    EXPECT_EQ(v->editing, h.editing) << h.x << "," << h.y;
  }
  // Rows: use box left of 760, mobile box from 760 on a phone row; nothing past the list.
  EXPECT_FALSE(v->paths[0].selected);  // the click at (28, 384) toggled it
  // Rows are 28 pixels high from y 384: 412 is the first line of row 1, 439 its last, and 440
  // would be row 2, which does not exist here.
  qm_gui_download_pointer(v.get(), 760, 384 + 28);
  EXPECT_FALSE(v->paths[1].cellular_allowed);
  EXPECT_TRUE(v->consent_focus);
  EXPECT_TRUE(v->paths[1].selected);
  qm_gui_download_pointer(v.get(), 759, 384 + 55);
  EXPECT_FALSE(v->paths[1].selected);
  EXPECT_FALSE(v->consent_focus);
  qm_gui_download_pointer(v.get(), 800, 384 + 56);  // third row: none
  EXPECT_EQ(v->active_path, 1u);
  // While running only the stop button answers.
  v->running = true;
  // The same point gave no command in the table above, before running was set.
  EXPECT_EQ(qm_gui_download_pointer(v.get(), 238, 300), QM_DL_STOP);
  EXPECT_EQ(qm_gui_download_pointer(v.get(), 437, 339), QM_DL_STOP);
  EXPECT_EQ(qm_gui_download_pointer(v.get(), 28, 300), QM_DL_NONE);
  EXPECT_EQ(qm_gui_download_pointer(v.get(), 964, 242), QM_DL_NONE);
}

TEST_F(DownloadView, ScrollStaysInsideTheList) {
  // With no rows the furthest scroll is 0. The count is unsigned, so count - 8 must not be formed
  // for a list shorter than the window, or it would wrap to a huge limit.
  qm_gui_download_scroll(v.get(), 3);
  EXPECT_EQ(v->scroll, 0u);
  obs = qm_observation{};
  obs.ns = 1;
  for (uint32_t i = 0; i < 11; ++i) obs.paths[obs.count++] = qmui::make_path({.index = 1 + i});
  qm_gui_download_inventory(v.get(), &obs);
  // Eleven rows in a window of eight leave 11 - 8 = 3 as the last scroll position, however large
  // the step.
  qm_gui_download_scroll(v.get(), 100);
  EXPECT_EQ(v->scroll, 3u);
  qm_gui_download_scroll(v.get(), -2);
  EXPECT_EQ(v->scroll, 1u);
  qm_gui_download_scroll(v.get(), -100);
  EXPECT_EQ(v->scroll, 0u);
}

TEST_F(DownloadView, RatesFromReportsAndTheirAge) {
  // Builds a report of one job that started at 10 s, with the assembled bytes of two paths. gen1
  // sets the generation of the second path only.
  auto rep = [](uint64_t end, uint64_t a0, uint64_t a1, uint64_t gen1 = 1) {
    qm_foreground_v2_snapshot s = web_report(1, 10 * kSec, end, {2, 3}, {a0, a1});
    s.generation[1] = gen1;
    return s;
  };
  qm_foreground_v2_snapshot s = rep(11 * kSec, 0, 0);
  qm_gui_download_snapshot(v.get(), &s);
  EXPECT_TRUE(v->have_snapshot);
  EXPECT_FALSE(v->rates_valid);
  // 100 ms later: the report is kept, the rates wait.
  s = rep(11 * kSec + 100'000'000, 1'000'000, 0);
  qm_gui_download_snapshot(v.get(), &s);
  EXPECT_EQ(v->latest.assembled[0], 1'000'000u);
  EXPECT_FALSE(v->rates_valid);
  // 500 ms after the first: rates over that interval.
  s = rep(11 * kSec + 500'000'000, 5'000'000, 2'500'000);
  qm_gui_download_snapshot(v.get(), &s);
  ASSERT_TRUE(v->rates_valid);
  // Measured from the first report, not from the one at 100 ms: 5,000,000 bytes in 0.5 s are 10e6,
  // and 2,500,000 are 5e6. Against the 100 ms report the second path would read 2,500,000 / 0.4 =
  // 6.25e6.
  EXPECT_DOUBLE_EQ(v->useful_Bps[0], 10e6);
  EXPECT_DOUBLE_EQ(v->useful_Bps[1], 5e6);
  EXPECT_DOUBLE_EQ(v->total_useful_Bps, 15e6);
  EXPECT_FALSE(v->rate_job_mean);
  // Ageing: fresh keeps, more than 1 s of silence drops, and so do a zero or earlier clock.
  qm_gui_download_age(v.get(), 12 * kSec + 500'000'000);
  EXPECT_TRUE(v->rates_valid);
  qm_gui_download_age(v.get(), 12 * kSec + 500'000'001);
  EXPECT_FALSE(v->rates_valid);
  EXPECT_EQ(v->total_useful_Bps, 0);
  // Path 2 changed generation: the rates start over.
  s = rep(12 * kSec, 6'000'000, 3'000'000);
  qm_gui_download_snapshot(v.get(), &s);
  // Ageing dropped the rates but not the report they are measured from: 12 s is 0.5 s after 11.5
  // s, so a single new report is enough to show rates again.
  EXPECT_TRUE(v->rates_valid);
  // The second path's bytes fall from 3,000,000 to 0 along with the new generation. A difference
  // across that change would be negative, so this report only becomes the new base to measure
  // from.
  s = rep(13 * kSec, 7'000'000, 0, 2);
  qm_gui_download_snapshot(v.get(), &s);
  EXPECT_FALSE(v->rates_valid);
  EXPECT_EQ(v->previous.generation[1], 2u);
  // A finished job shows its mean over the whole run.
  s = rep(14 * kSec, 8'000'000, 4'000'000, 2);
  s.state = QM_FG_SUCCEEDED;
  qm_gui_download_snapshot(v.get(), &s);
  EXPECT_TRUE(v->rate_job_mean);
  // 8,000,000 + 4,000,000 bytes over the 4 s from 10 s to 14 s.
  EXPECT_DOUBLE_EQ(v->total_useful_Bps, 3e6);
  // Reports that are not version 2 or have more than 4 paths are ignored.
  s.schema_version = 1;
  // A clearly later end time, so that storing the report by mistake would show in latest.end_ns.
  s.end_ns = 99 * kSec;
  qm_gui_download_snapshot(v.get(), &s);
  EXPECT_EQ(v->latest.end_ns, 14 * kSec);
}

TEST_F(DownloadView, EqualityFollowsWhatTheScreenShows) {
  auto w = std::make_unique<qm_gui_download>();
  qm_gui_download_init(w.get());
  EXPECT_TRUE(qm_gui_download_equal(nullptr, nullptr));
  EXPECT_FALSE(qm_gui_download_equal(v.get(), nullptr));
  EXPECT_TRUE(qm_gui_download_equal(v.get(), w.get()));
  w->previous.revision = 9;  // not shown
  EXPECT_TRUE(qm_gui_download_equal(v.get(), w.get()));
  snprintf(w->url, sizeof w->url, "x");
  EXPECT_FALSE(qm_gui_download_equal(v.get(), w.get()));
  w->url[0] = 0;
  v->rates_valid = w->rates_valid = true;
  // NaN is unequal even to itself, so two views holding the same NaN count as different.
  v->total_useful_Bps = w->total_useful_Bps = NAN;
  EXPECT_FALSE(qm_gui_download_equal(v.get(), w.get()));
  // Equal finite rates again, so the torrent status is all that can tell the two views apart
  // below.
  v->total_useful_Bps = w->total_useful_Bps = 1;
  qm_gui_torrent_status t = qmui::torrent_status("x", 3);
  qm_gui_download_torrent(w.get(), &t);
  EXPECT_FALSE(qm_gui_download_equal(v.get(), w.get()));
  t.valid = false;  // an invalid report is not stored
  t.peers = 1;
  qm_gui_download_torrent(w.get(), &t);
  // 37 comes from the first, valid report; the rejected one carried 1.
  EXPECT_EQ(w->torrent.peers, 37u);
}

}  // namespace
