// Traffic tab: row batches, dialogs, keys, clicks, the wheel and what the renderer draws.
#include "ui/traffic/traffic.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frame_probe.h"
#include "locale_guard.h"
#include "ui/core/catalog.h"
#include "ui/core/text.h"
#include "ui/core/widgets.h"
#include "ui_tab_fixtures.h"

namespace {

using qmui::make_row;

struct Tab {
  std::unique_ptr<qm_traffic_view> view = std::make_unique<qm_traffic_view>();
  std::unique_ptr<qm_blocklist> list = std::make_unique<qm_blocklist>();
  Tab() {
    qm_traffic_init(view.get());
    memset(list.get(), 0, sizeof *list);
  }
  void rows(const std::vector<qm_traffic_row>& r, uint64_t unreadable = 0) {
    qm_traffic_set_rows(view.get(), r.data(), r.size(), unreadable, list.get());
  }
  int32_t key(int32_t k) { return qm_traffic_key_action(view.get(), list.get(), k); }
  int32_t click(int32_t x, int32_t y, bool dbl = false) {
    return qm_traffic_pointer(view.get(), list.get(), x, y, dbl);
  }
  std::string status() const { return view->status; }
};

std::vector<qm_traffic_row> numbered(int n) {
  std::vector<qm_traffic_row> rows;
  for (int i = 0; i < n; ++i) {
    char app[16], remote[32];
    snprintf(app, sizeof app, "app%03d", i);
    snprintf(remote, sizeof remote, "198.51.100.%d", i % 250);
    rows.push_back(make_row({.app = app, .remote = remote}));
  }
  return rows;
}

TEST(Traffic, SetHost) {
  qm_traffic_row r = make_row({});
  EXPECT_TRUE(qm_traffic_set_host(&r, "Mail.Example.COM."));
  EXPECT_STREQ(r.host, "mail.example.com");
  EXPECT_FALSE(qm_traffic_set_host(&r, "10.0.0.1"));
  EXPECT_STREQ(r.host, "");
  EXPECT_FALSE(qm_traffic_set_host(&r, "bad_name.example"));
  EXPECT_FALSE(qm_traffic_set_host(&r, ""));
  EXPECT_FALSE(qm_traffic_set_host(&r, nullptr));
  EXPECT_FALSE(qm_traffic_set_host(&r, std::string(155, 'a').c_str()));  // 63-byte labels only
  std::string ok(63, 'a');
  ok.append(".").append(63, 'b').append(".").append(26, 'c');
  EXPECT_TRUE(qm_traffic_set_host(&r, ok.c_str()));  // 154 bytes: a rule of 159
  EXPECT_FALSE(qm_traffic_set_host(&r, (ok + "c").c_str()));
  EXPECT_TRUE(qm_traffic_set_host(&r, (ok + ".").c_str()));
  EXPECT_FALSE(qm_traffic_set_host(&r, std::string(300, 'a').c_str()));
}

TEST(Traffic, RowBatchesKeepTheSelection) {
  Tab t;
  t.rows(numbered(300), 3);
  EXPECT_EQ(t.view->count, 256u);
  EXPECT_EQ(t.view->unreadable, 3u);
  EXPECT_STREQ(t.view->rows[255].app, "app255");

  // The selected row moves with its app, remote and port.
  std::vector<qm_traffic_row> rows = numbered(30);
  t.rows(rows);
  t.view->selected = 20;
  t.view->scroll = 10;
  rows.erase(rows.begin(), rows.begin() + 5);
  t.rows(rows);
  EXPECT_EQ(t.view->selected, 15u);
  EXPECT_STREQ(t.view->rows[15].app, "app020");
  EXPECT_EQ(t.view->scroll, 10u);
  // Same app and remote but another port is another connection.
  rows[15].remote_port = 8443;
  t.rows(rows);
  EXPECT_EQ(t.view->selected, 0u);
  EXPECT_EQ(t.view->scroll, 0u);

  // 20 rows, selected 19, scroll 6; 15 rows without the selected one: 0 and 0.
  t.rows(numbered(20));
  t.view->selected = 19;
  t.view->scroll = 6;
  t.rows(numbered(15));
  EXPECT_EQ(t.view->selected, 0u);
  EXPECT_EQ(t.view->scroll, 0u);
  // The row still there but the list shorter: scroll pulled back to the last full page.
  t.rows(numbered(40));
  t.view->selected = 30;
  t.view->scroll = 25;
  t.rows(numbered(31));
  EXPECT_EQ(t.view->selected, 30u);
  EXPECT_EQ(t.view->scroll, 17u);

  // Blocked flags follow the blocklist.
  qm_blocklist_add(t.list.get(), "host:example.com");
  qm_blocklist_add(t.list.get(), "ip:198.51.100.7");
  t.rows({make_row({.host = "www.example.com"}), make_row({.remote = "198.51.100.7"}),
          make_row({.host = "example.org"})});
  EXPECT_TRUE(t.view->rows[0].blocked);
  EXPECT_TRUE(t.view->rows[1].blocked);
  EXPECT_FALSE(t.view->rows[2].blocked);
  EXPECT_STREQ(qm_traffic_row_badge(t.view.get(), &t.view->rows[0]), "ON BLOCKLIST");
  EXPECT_STREQ(qm_traffic_row_badge(t.view.get(), &t.view->rows[2]), "");
  qm_traffic_set_rows(t.view.get(), t.view->rows, 3, 0, nullptr);  // no blocklist: none
  EXPECT_FALSE(t.view->rows[0].blocked);
}

TEST(Traffic, BlockDialogPaths) {
  Tab t;
  t.key(QM_TRAFFIC_KEY_ACTIVATE);
  EXPECT_EQ(t.status(), "SELECT A CONNECTION FIRST");
  EXPECT_TRUE(t.view->status_error);

  t.rows({make_row({.remote = "*", .direction = 2}), make_row({.remote = "203.0.113.9"}),
          make_row({.remote = "203.0.113.10", .host = "cdn.example.net"}),
          make_row({.remote = "bogus"})});
  t.key(QM_TRAFFIC_KEY_ACTIVATE);
  EXPECT_EQ(t.status(), "A LISTENING PORT HAS NO REMOTE ADDRESS TO BLOCK");
  EXPECT_EQ(t.view->confirm, 0);

  t.view->selected = 3;
  t.key(QM_TRAFFIC_KEY_ACTIVATE);
  EXPECT_EQ(t.status(), "THIS ADDRESS CANNOT BE PUT ON THE BLOCKLIST");

  // Without a host: ADD IP and CANCEL, CANCEL highlighted.
  t.view->selected = 1;
  t.key(QM_TRAFFIC_KEY_ACTIVATE);
  ASSERT_EQ(t.view->confirm, 1);
  int32_t values[4];
  ASSERT_EQ(qm_traffic_confirm_choices(t.view.get(), values), 2u);
  EXPECT_EQ(values[0], QM_TRAFFIC_ADD_IP);
  EXPECT_EQ(values[1], QM_TRAFFIC_CANCEL);
  EXPECT_EQ(t.view->choice, 1u);
  EXPECT_STREQ(t.view->ip_rule, "ip:203.0.113.9");
  EXPECT_STREQ(qm_traffic_confirm_title(t.view.get()), "ADD TO BLOCKLIST?");
  EXPECT_STREQ(qm_traffic_confirm_text(t.view.get()),
               "ADDS THIS ADDRESS TO THE BLOCKLIST (ENFORCED ONLY BY A PROVIDER HOST)");
  EXPECT_EQ(t.key(QM_TRAFFIC_KEY_LEFT), 0);
  EXPECT_EQ(t.key(QM_TRAFFIC_KEY_ACTIVATE), QM_TRAFFIC_CHANGED);
  EXPECT_EQ(t.status(), "SAVED: ENFORCED BY THE PROVIDER HOST WHEN ONE IS INSTALLED");
  EXPECT_FALSE(t.view->status_error);
  EXPECT_TRUE(t.view->rows[1].blocked);
  // A blocked row tells where to remove it.
  t.key(QM_TRAFFIC_KEY_ACTIVATE);
  EXPECT_EQ(t.status(), "ALREADY ON THE BLOCKLIST: OPEN BLOCKED LIST TO REMOVE");
  EXPECT_FALSE(t.view->status_error);

  // With a host: right from ADD HOST reaches CANCEL in two steps and stops; escape cancels.
  t.view->selected = 2;
  t.key(QM_TRAFFIC_KEY_ACTIVATE);
  ASSERT_EQ(qm_traffic_confirm_choices(t.view.get(), values), 3u);
  EXPECT_EQ(t.view->choice, 2u);
  EXPECT_STREQ(t.view->host_rule, "host:cdn.example.net");
  t.view->choice = 0;
  t.key(QM_TRAFFIC_KEY_RIGHT);
  t.key(QM_TRAFFIC_KEY_RIGHT);
  t.key(QM_TRAFFIC_KEY_RIGHT);
  EXPECT_EQ(t.view->choice, 2u);
  EXPECT_EQ(t.key(QM_TRAFFIC_KEY_DOWN), 0);  // other keys do nothing
  EXPECT_EQ(t.view->confirm, 1);
  EXPECT_EQ(t.key(QM_TRAFFIC_KEY_ESCAPE), 0);
  EXPECT_EQ(t.view->confirm, 0);
  EXPECT_EQ(t.status(), "NOTHING CHANGED");

  // Adding a rule already there (added meanwhile by someone else): failure, list unchanged.
  t.key(QM_TRAFFIC_KEY_ACTIVATE);
  qm_blocklist_add(t.list.get(), "host:cdn.example.net");
  t.view->choice = 0;
  EXPECT_EQ(t.key(QM_TRAFFIC_KEY_ACTIVATE), 0);
  EXPECT_EQ(t.status(), "ALREADY ON THE BLOCKLIST");
  EXPECT_TRUE(t.view->status_error);
  EXPECT_EQ(t.list->count, 2u);

  // A full list.
  t.list->count = 0;
  for (int i = 0; i < 4096; ++i) {
    char rule[32];
    snprintf(rule, sizeof rule, "ip:10.%d.%d.0/24", i / 256, i % 256);
    qm_blocklist_add(t.list.get(), rule);
  }
  t.rows({make_row({.remote = "203.0.113.50"})});
  t.key(QM_TRAFFIC_KEY_ACTIVATE);
  t.view->choice = 0;
  EXPECT_EQ(t.key(QM_TRAFFIC_KEY_ACTIVATE), 0);
  EXPECT_EQ(t.status(), "BLOCKLIST IS FULL");
}

TEST(Traffic, RemoveDialogAndPages) {
  Tab t;
  qm_blocklist_add(t.list.get(), "host:a.lan");
  qm_blocklist_add(t.list.get(), "host:b.lan");
  qm_blocklist_add(t.list.get(), "ip:10.0.0.0/8");
  t.rows({make_row({.remote = "10.1.1.1"})});
  EXPECT_TRUE(t.view->rows[0].blocked);

  // Up on the first row: the button row; activate there: the blocklist page.
  EXPECT_EQ(t.key(QM_TRAFFIC_KEY_UP), 0);
  EXPECT_TRUE(t.view->top_focus);
  EXPECT_EQ(t.key(QM_TRAFFIC_KEY_UP), 0);
  EXPECT_TRUE(t.view->top_focus);
  t.key(QM_TRAFFIC_KEY_ACTIVATE);
  EXPECT_EQ(t.view->page, 1);
  t.key(QM_TRAFFIC_KEY_DOWN);
  EXPECT_FALSE(t.view->top_focus);
  t.key(QM_TRAFFIC_KEY_PAGE_DOWN);
  EXPECT_EQ(t.view->rule_selected, 2u);
  t.key(QM_TRAFFIC_KEY_PAGE_UP);
  EXPECT_EQ(t.view->rule_selected, 0u);

  // A single click on rule 2 opens the remove dialog with CANCEL highlighted.
  EXPECT_EQ(t.click(100, 230 + 2 * 30 + 5), 0);
  EXPECT_EQ(t.view->rule_selected, 2u);
  ASSERT_EQ(t.view->confirm, 2);
  EXPECT_EQ(t.view->choice, 1u);
  EXPECT_STREQ(qm_traffic_confirm_title(t.view.get()), "REMOVE FROM BLOCKLIST?");
  EXPECT_STREQ(qm_traffic_confirm_text(t.view.get()), "");
  EXPECT_STREQ(t.view->host_rule, "ip:10.0.0.0/8");
  EXPECT_EQ(t.click(300, 450, true), 0);  // double clicks do nothing in a dialog
  EXPECT_EQ(t.view->confirm, 2);
  EXPECT_EQ(t.click(445, 450), 0);        // between the buttons
  EXPECT_EQ(t.view->confirm, 2);
  EXPECT_EQ(t.click(300, 450), QM_TRAFFIC_CHANGED);  // REMOVE
  EXPECT_EQ(t.status(), "REMOVED FROM THE BLOCKLIST");
  EXPECT_EQ(t.list->count, 2u);
  EXPECT_EQ(t.view->rule_selected, 1u);
  EXPECT_FALSE(t.view->rows[0].blocked);

  // A double click only selects; escape goes back to the connection page.
  EXPECT_EQ(t.click(100, 235, true), 0);
  EXPECT_EQ(t.view->rule_selected, 0u);
  EXPECT_EQ(t.view->confirm, 0);
  t.key(QM_TRAFFIC_KEY_ESCAPE);
  EXPECT_EQ(t.view->page, 0);

  // The rule went away meanwhile: nothing removed, nothing reported.
  t.view->page = 1;
  t.key(QM_TRAFFIC_KEY_ACTIVATE);
  ASSERT_EQ(t.view->confirm, 2);
  qm_blocklist_remove(t.list.get(), 0);
  t.view->choice = 0;
  snprintf(t.view->status, sizeof t.view->status, "before");
  EXPECT_EQ(t.key(QM_TRAFFIC_KEY_ACTIVATE), 0);
  EXPECT_EQ(t.status(), "before");
  EXPECT_EQ(t.view->confirm, 0);

  // The page button: toggles the page and takes the focus; tab toggles too.
  EXPECT_EQ(t.click(30, 160), 0);
  EXPECT_EQ(t.view->page, 0);
  EXPECT_TRUE(t.view->top_focus);
  t.key(QM_TRAFFIC_KEY_TAB);
  EXPECT_EQ(t.view->page, 1);
}

TEST(Traffic, KeysClicksAndWheelOnTheConnectionPage) {
  Tab t;
  t.rows(numbered(40));
  for (int i = 0; i < 20; ++i) t.key(QM_TRAFFIC_KEY_DOWN);
  EXPECT_EQ(t.view->selected, 20u);
  EXPECT_EQ(t.view->scroll, 7u);
  t.key(QM_TRAFFIC_KEY_PAGE_DOWN);
  t.key(QM_TRAFFIC_KEY_PAGE_DOWN);
  EXPECT_EQ(t.view->selected, 39u);
  EXPECT_EQ(t.view->scroll, 26u);
  t.key(QM_TRAFFIC_KEY_PAGE_UP);
  EXPECT_EQ(t.view->selected, 25u);
  EXPECT_EQ(t.view->scroll, 25u);

  // The wheel: never past the last full page, the selection stays; nothing on the blocklist page.
  qm_traffic_scroll(t.view.get(), 1000);
  EXPECT_EQ(t.view->scroll, 26u);
  qm_traffic_scroll(t.view.get(), INT64_MIN);
  EXPECT_EQ(t.view->scroll, 0u);
  EXPECT_EQ(t.view->selected, 25u);
  t.view->page = 1;
  qm_traffic_scroll(t.view.get(), 5);
  EXPECT_EQ(t.view->scroll, 0u);
  t.view->page = 0;

  // A single click on a row opens the block dialog; a double click only selects.
  EXPECT_EQ(t.click(500, 230 + 3 * 30, true), 0);
  EXPECT_EQ(t.view->selected, 3u);
  EXPECT_EQ(t.view->confirm, 0);
  EXPECT_EQ(t.click(500, 649), 0);
  EXPECT_EQ(t.view->selected, 13u);
  EXPECT_EQ(t.view->confirm, 1);
  // CANCEL by click (index 1 without a host).
  EXPECT_EQ(t.click(280 + 170 + 5, 431), 0);
  EXPECT_EQ(t.view->confirm, 0);
  EXPECT_EQ(t.status(), "NOTHING CHANGED");
  // Outside the list and below its last row: nothing.
  t.rows(numbered(2));
  EXPECT_EQ(t.click(500, 230 + 5 * 30), 0);
  EXPECT_EQ(t.view->confirm, 0);
  EXPECT_EQ(t.click(1012, 240), 0);
  // Empty list: page down does nothing.
  t.rows({});
  t.key(QM_TRAFFIC_KEY_PAGE_DOWN);
  EXPECT_EQ(t.view->selected, 0u);
}

TEST(Traffic, ViewEquality) {
  Tab a, b;
  a.rows(numbered(3));
  b.rows(numbered(3));
  EXPECT_TRUE(qm_traffic_view_equal(a.view.get(), b.view.get()));
  EXPECT_TRUE(qm_traffic_view_equal(nullptr, nullptr));
  EXPECT_FALSE(qm_traffic_view_equal(a.view.get(), nullptr));
  b.view->rows[2].count = 5;
  EXPECT_FALSE(qm_traffic_view_equal(a.view.get(), b.view.get()));
  b.view->rows[2].count = 1;
  b.view->rows[3].count = 5;  // past count: not compared
  EXPECT_TRUE(qm_traffic_view_equal(a.view.get(), b.view.get()));
  snprintf(b.view->status, sizeof b.view->status, "X");
  EXPECT_FALSE(qm_traffic_view_equal(a.view.get(), b.view.get()));
}

TEST(Traffic, ConfirmTextIsTranslatedWholeThenSplit) {
  char first[512], second[512];
  // English: the host text is 87 characters: split at the last space within 78.
  const char* host_text =
      "HOST: THE NAME AND ITS SUBDOMAINS / IP: THIS ADDRESS (ENFORCED ONLY BY A PROVIDER HOST)";
  ASSERT_EQ(qm_traffic_split_lines(host_text, 78, first, sizeof first, second, sizeof second), 2u);
  EXPECT_STREQ(first, "HOST: THE NAME AND ITS SUBDOMAINS / IP: THIS ADDRESS (ENFORCED ONLY BY A");
  EXPECT_STREQ(second, "PROVIDER HOST)");
  EXPECT_EQ(qm_traffic_split_lines("SHORT", 78, first, sizeof first, second, sizeof second), 1u);
  EXPECT_STREQ(first, "SHORT");
  EXPECT_EQ(qm_traffic_split_lines("", 78, first, sizeof first, second, sizeof second), 0u);
  // No space: 78 cells, then the rest (cut with '~' when it is still too long).
  const std::string word(100, 'A');
  ASSERT_EQ(qm_traffic_split_lines(word.c_str(), 78, first, sizeof first, second, sizeof second), 2u);
  EXPECT_EQ(std::string(first), std::string(78, 'A'));
  EXPECT_EQ(std::string(second), std::string(22, 'A'));
  // Accented letters count as one cell and are never cut in two.
  std::string accented;
  for (int i = 0; i < 80; ++i) accented += "\xC3\x89";  // É
  ASSERT_EQ(qm_traffic_split_lines(accented.c_str(), 78, first, sizeof first, second, sizeof second), 2u);
  EXPECT_EQ(qm_text_cells(first), 78u);
  EXPECT_EQ(std::string(second), "\xC3\x89\xC3\x89");

  // Every language shows the whole text in its own words, on at most two lines of 78 cells.
  Tab t;
  t.rows({make_row({.remote = "203.0.113.10", .host = "cdn.example.net"})});
  t.key(QM_TRAFFIC_KEY_ACTIVATE);
  ASSERT_EQ(t.view->confirm, 1);
  auto f = std::make_unique<qm_frame>();
  for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
    LocaleGuard g(l);
    auto texts = qmui::texts_drawn(f.get(), [&](qm_frame* fr) {
      qm_render_traffic(fr, t.view.get(), t.list.get());
    });
    std::string shown;
    for (const qmui::DrawnText& d : texts)
      if (d.x == 284 && (d.y == 384 || d.y == 398)) {
        EXPECT_LE(qm_text_cells(d.text.c_str()), 78u) << d.text;
        shown += (shown.empty() ? "" : " ") + d.text;
      }
    EXPECT_EQ(shown, qm_tr(host_text)) << qm_locale_codes[l];
  }
  {
    LocaleGuard de(1);
    EXPECT_EQ(std::string(qm_tr(host_text)).rfind("HOST: DER NAME", 0), 0u);
  }
}

TEST(Traffic, RowTextsAreCutAndPlaced) {
  LocaleGuard en(0);
  Tab t;
  qm_blocklist_add(t.list.get(), "ip:203.0.113.0/24");
  t.rows({make_row({.app = "com.example.very.long.app.name", .remote = "203.0.113.1",
                    .link = "Thunderbolt Ethernet Adapter 10", .host = "", .count = 99999}),
          make_row({.app = "\xC3\xBC" "ber\x01", .remote = "198.51.100.1", .link = "eth0"})});
  auto f = std::make_unique<qm_frame>();
  auto texts = qmui::texts_drawn(f.get(), [&](qm_frame* fr) {
    qm_render_traffic(fr, t.view.get(), t.list.get());
  });
  const qmui::DrawnText* app = qmui::find_text(texts, "com.example.very.long~");
  ASSERT_NE(app, nullptr);  // 30 characters: 21 and '~'
  EXPECT_EQ(app->x, 90);
  EXPECT_NE(qmui::find_text(texts, "?ber?"), nullptr);  // one ? for ü, one for the control byte
  const qmui::DrawnText* badge = qmui::find_text(texts, "ON BLOCKLIST");
  const qmui::DrawnText* count = qmui::find_text(texts, "X99999");
  ASSERT_NE(badge, nullptr);
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(badge->x, 1004 - 6 * 12);
  EXPECT_EQ(count->x, badge->x - 6 - 6 * 6);
  // The link is cut so that it ends before the count.
  const qmui::DrawnText* link = nullptr;
  for (const qmui::DrawnText& d : texts)
    if (d.x == 850 && d.y == 240) link = &d;
  ASSERT_NE(link, nullptr);
  EXPECT_LE(850 + 6 * static_cast<int32_t>(qm_text_cells(link->text.c_str())), count->x - 6);
  EXPECT_EQ(link->text.back(), '~');
  const qmui::DrawnText* remote = qmui::find_text(texts, "203.0.113.1");
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->rgb, QM_COLOR_WARNING);
  EXPECT_NE(qmui::find_text(texts, "2 CONNECTIONS FROM 2 APPS"), nullptr);

  // Blocklist page: invalid and dropped lines and the extension note on lines of their own.
  for (const char* bad : {"HOST:x", "y"}) snprintf(t.list->invalid[t.list->invalid_count++], 160, "%s", bad);
  t.list->dropped = 4;
  t.view->page = 1;
  texts = qmui::texts_drawn(f.get(), [&](qm_frame* fr) {
    qm_render_traffic(fr, t.view.get(), t.list.get());
  });
  const qmui::DrawnText* inv =
      qmui::find_text(texts, "2 SAVED LINES ARE NOT VALID RULES (KEPT IN THE FILE, NOT USED)");
  const qmui::DrawnText* drop = qmui::find_text(
      texts, "4 MORE INVALID LINES WERE NOT KEPT AND WILL BE GONE AFTER THE NEXT SAVE");
  const qmui::DrawnText* ext =
      qmui::find_text(texts, "BLOCKING IS ENFORCED ONLY BY A SEPARATELY INSTALLED PROVIDER HOST");
  ASSERT_TRUE(inv && drop && ext);
  EXPECT_GE(drop->y, inv->y + 12);
  EXPECT_GE(ext->y, drop->y + 12);
  EXPECT_NE(qmui::find_text(texts, "RULES ON THE BLOCKLIST: 1"), nullptr);
}

TEST(Traffic, DialogButtonColours) {
  Tab t;
  t.rows({make_row({.remote = "203.0.113.10", .host = "cdn.example.net"})});
  t.key(QM_TRAFFIC_KEY_ACTIVATE);
  t.view->choice = 0;
  auto f = std::make_unique<qm_frame>();
  qm_render_traffic(f.get(), t.view.get(), t.list.get());
  EXPECT_EQ(qmui::pixel(*f, 285, 435), 0x70634Du);        // ADD HOST, highlighted
  EXPECT_EQ(qmui::pixel(*f, 455, 435), 0x3D4041u);        // ADD IP
  EXPECT_EQ(qmui::pixel(*f, 625, 435), QM_COLOR_FIELD);   // CANCEL
  EXPECT_EQ(qmui::pixel(*f, 277, 427), QM_COLOR_TEXT);    // outer outline
  EXPECT_EQ(qmui::pixel(*f, 10, 600), 0x060A11u);         // shade
  t.key(QM_TRAFFIC_KEY_ESCAPE);
  t.view->page = 1;
  qm_blocklist_add(t.list.get(), "host:x.lan");
  t.key(QM_TRAFFIC_KEY_ACTIVATE);
  t.view->choice = 0;
  qm_render_traffic(f.get(), t.view.get(), t.list.get());
  EXPECT_EQ(qmui::pixel(*f, 285, 435), 0x27706Du);  // REMOVE, highlighted
  t.view->choice = 1;
  qm_render_traffic(f.get(), t.view.get(), t.list.get());
  EXPECT_EQ(qmui::pixel(*f, 285, 435), 0x1D4650u);
}

}  // namespace
