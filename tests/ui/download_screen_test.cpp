// Download screen: status line and its scale, kind of link, running looks, list, progress,
// rates, per-link boxes and the torrent line.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "frame_probe.h"
#include "locale_guard.h"
#include "screen_fixtures.h"
#include "ui/download/download.h"

namespace {

using qmui::DownloadScene;
using qmui::find_text;
using qmui::kSec;
using qmui::pixel;
using qmui::texts_drawn;

// Sets up a download scene, draws it into an in-memory frame and checks the captured texts with
// their place, scale and colour, along with single pixels. Tests change the view directly or feed
// it inventories, reports and torrent states, then call draw() again, since texts and pixels
// reflect only the last drawing. googletest builds a new fixture for each test, so nothing carries
// over between tests, but within one test the URL, focus and running flag stay set until changed.
struct DownloadScreen : ::testing::Test {
  std::unique_ptr<qm_frame> f = std::make_unique<qm_frame>();
  DownloadScene s;
  std::vector<qmui::DrawnText> draw() {
    return texts_drawn(f.get(), [&](qm_frame* fr) { s.draw(fr); });
  }
  // The indices 2 and 7 are the ones the web reports below use, which is how a report's byte
  // counts find the labels given here.
  void links() {
    s.inventory({{.index = 2, .name = "en0", .label = "Ethernet"},
                 {.index = 7, .name = "usb0", .label = "iPhone USB"}});
  }
};

TEST_F(DownloadScreen, StatusLineFallsBackToScaleOneWhenItWouldLeaveTheFrame) {
  s.set_url("https://example.org/a.iso");
  s.set_destination("/tmp/a.iso");
  s.view->error = 8;
  auto t = draw();
  const auto* st = find_text(t, "STOPPED: MOBILE DATA LIMIT OR 64 GB WEB SIZE LIMIT REACHED");
  ASSERT_TRUE(st);
  // The text has 58 characters. At scale 2, with 12 pixels each, it would run from 460 to 1156; at
  // scale 1 it ends at 808.
  EXPECT_EQ(st->scale, 1);
  EXPECT_EQ(st->x, 460);
  EXPECT_EQ(st->rgb, 0xEAB969u);
  s.view->error = 130;
  t = draw();
  st = find_text(t, "CANCELLED");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->scale, 2);
  EXPECT_EQ(st->y, 313);
  EXPECT_EQ(st->rgb, 0xA8BDD0u);
  // Every error of the table, in every language, stays inside the frame.
  for (int32_t e : {2, 3, 4, 5, 6, 7, 8, 9, 130, 55}) {
    s.view->error = e;
    EXPECT_TRUE(qmtest::ui_fits_all_locales([&](qm_frame* fr) { s.draw(fr); })) << e;
  }
}

TEST_F(DownloadScreen, KindOfLinkAndRunningLooks) {
  auto t = draw();
  EXPECT_FALSE(find_text(t, "WEB DOWNLOAD"));
  EXPECT_FALSE(find_text(t, "NOT SUPPORTED"));
  EXPECT_TRUE(find_text(t, "READY"));
  s.set_url("HTTPS://EXAMPLE.ORG/");
  t = draw();
  const auto* k = find_text(t, "NOT SUPPORTED");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->rgb, 0xEAB969u);
  // Right-aligned: 13 characters of 6 pixels end at x = 1012.
  EXPECT_EQ(k->x + 6 * 13, 1012);

  s.set_url("https://example.org/a.torrent");
  s.view->focus = QM_DL_FOCUS_BROWSE;
  draw();
  EXPECT_EQ(pixel(*f, 963, 260), 0x42D6B4u);  // focused browse border
  EXPECT_EQ(pixel(*f, 966, 276), 0x244959u);
  // The focus is still on the browse button, so the changed pixels below come from the running
  // flag alone.
  s.view->running = true;
  t = draw();
  EXPECT_EQ(pixel(*f, 963, 260), 0x344A61u);  // never the focus while running
  EXPECT_EQ(pixel(*f, 966, 276), 0x101B2Bu);
  EXPECT_TRUE(find_text(t, "SAVE INTO FOLDER"));
  EXPECT_TRUE(find_text(t, "SIZE NOT KNOWN YET"));
  s.view->focus = QM_DL_FOCUS_START;
  draw();
  // The same focus value marks CANCEL during a run; the pixel at x = 25 checks that the ring is
  // not drawn there too.
  EXPECT_EQ(pixel(*f, 235, 297), 0xE7F0FFu);  // ring around CANCEL
  EXPECT_NE(pixel(*f, 25, 297), 0xE7F0FFu);
}

TEST_F(DownloadScreen, TorrentPhasesAndTheTorrentLine) {
  s.set_url("magnet:?xt=urn:btih:00");
  s.view->running = true;
  const char* phases[] = {"STARTING",       "FETCHING TORRENT INFO",
                          "CHECKING FILES", "DOWNLOADING",
                          "SEEDING",        "DONE",
                          "WORKING",        "WORKING"};
  // The last two values, 7 and -1, lie outside the known phases 0 to 5 and must fall back to a
  // neutral text.
  const int32_t values[] = {0, 1, 2, 3, 4, 5, 7, -1};
  for (int i = 0; i < 8; ++i) {
    qm_gui_torrent_status ts = qmui::torrent_status("deb", values[i]);
    qm_gui_download_torrent(s.view.get(), &ts);
    // The list returned by draw() lives only until the end of this statement, so the found pointer
    // may be tested here but not kept.
    EXPECT_TRUE(find_text(draw(), phases[i])) << values[i];
  }
  qm_gui_torrent_status ts = qmui::torrent_status("", 3);
  // The literal is split because a hex escape takes every hex digit that follows: "\x01b" would be
  // a single escape and swallow the b.
  snprintf(ts.name, sizeof ts.name,
           "a\x01"
           "b\x7f"
           "c\xC3\xA9"
           "%s",
           std::string(50, 'n').c_str());
  ts.is_private = true;
  qm_gui_download_torrent(s.view.get(), &ts);
  auto t = draw();
  // Each byte that is not printable ASCII becomes its own '?', so the two-byte character gives
  // two. That makes 7 bytes, and 40 of the 50 letters fit before the cut at 47.
  const std::string name = "a?b?c??" + std::string(40, 'n');  // 47 bytes
  EXPECT_TRUE(find_text(t, name + "   PEERS 37   PIECES 1080 / 2524   PRIVATE"));
  // An empty name is replaced by the word TORRENT, and PRIVATE goes away with the new status.
  ts = qmui::torrent_status("", 3);
  qm_gui_download_torrent(s.view.get(), &ts);
  EXPECT_TRUE(find_text(draw(), "TORRENT   PEERS 37   PIECES 1080 / 2524"));
  // Idle: DONE once finished, else STOPPED.
  s.view->running = false;
  EXPECT_TRUE(find_text(draw(), "STOPPED"));
  ts.finished = true;
  qm_gui_download_torrent(s.view.get(), &ts);
  EXPECT_TRUE(find_text(draw(), "DONE"));
}

TEST_F(DownloadScreen, ProgressSizesRatesAndLinkBoxes) {
  links();
  s.set_url("https://example.org/a.iso");
  // 1000 + 536 bytes are 1.536 KB, shown as 2 KB, and far below 0.1 % of 3 GB.
  qm_foreground_v2_snapshot r = qmui::web_report(1, 10 * kSec, 11 * kSec, {2, 7}, {1000, 536});
  r.total_bytes = 3'000'000'000;
  r.total_known = 1;
  qm_gui_download_snapshot(s.view.get(), &r);
  auto t = draw();
  EXPECT_TRUE(find_text(t, "0.0 %   2 KB OF 3.00 GB"));
  EXPECT_EQ(pixel(*f, 30, 630), 0x182B40u);  // below 1/980: no fill
  EXPECT_TRUE(find_text(t, "Ethernet"));     // the link's own label
  EXPECT_TRUE(find_text(t, "iPhone USB"));

  // Half done with rates: bar, stripes, rate and per-link rates.
  r = qmui::web_report(2, 10 * kSec, 12 * kSec, {2, 7}, {1'000'000'000, 500'000'000});
  r.total_bytes = 3'000'000'000;
  r.total_known = 1;
  qm_gui_download_snapshot(s.view.get(), &r);
  // One second after the previous report the first link has 12.5 MB more and the second nothing
  // new. The rate comes from that difference: 12.5 MB/s is 100 Mbit/s, and the second link shows
  // 0.00.
  r = qmui::web_report(3, 10 * kSec, 13 * kSec, {2, 7}, {1'012'500'000, 500'000'000});
  r.total_bytes = 3'000'000'000;
  r.total_known = 1;
  qm_gui_download_snapshot(s.view.get(), &r);
  t = draw();
  // 1512500000 of 3000000000 bytes is 50.42 %.
  EXPECT_TRUE(find_text(t, "50.4 %   1.51 GB OF 3.00 GB"));
  const auto* rate = find_text(t, "100 MBIT/S  (12.5 MB/S)");
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->x + 12 * 23, 1012);
  EXPECT_TRUE(find_text(t, "Ethernet  100 MBIT/S"));
  EXPECT_TRUE(find_text(t, "iPhone USB  0.00 MBIT/S"));
  // Two neighbouring pixels of the filled part differ in colour, which shows the stripes.
  EXPECT_EQ(pixel(*f, 30, 630), 0x2E907Eu);
  EXPECT_EQ(pixel(*f, 31, 630), 0x42D6B4u);

  // No length from the server: a waiting text while running, nothing once stopped.
  r = qmui::web_report(4, 10 * kSec, 14 * kSec, {2}, {5});
  qm_gui_download_snapshot(s.view.get(), &r);
  s.view->running = true;
  t = draw();
  EXPECT_TRUE(find_text(t, "WAITING FOR THE SERVER"));
  s.view->running = false;
  EXPECT_FALSE(find_text(draw(), "WAITING FOR THE SERVER"));
  EXPECT_EQ(pixel(*f, 30, 630), 0x0A101Bu);
}

TEST_F(DownloadScreen, ListRowsMobileBoxesAndTheHint) {
  EXPECT_TRUE(find_text(draw(), "NO NETWORK ADAPTER FOUND"));
  links();
  auto t = draw();
  const auto* hint = find_text(t,
                               "ALLOW MOBILE DATA: ONLY THEN MAY THIS DOWNLOAD USE THE PHONE LINK "
                               "(MOBILE DATA CAN COST MONEY)");
  ASSERT_TRUE(hint);
  // The hint follows the last row: rows start at 388 and are 28 high. With eight rows that gives
  // 388 + 224 = 612, the value expected further down.
  EXPECT_EQ(hint->y, 388 + 28 * 2);
  EXPECT_TRUE(find_text(t, "ALLOW MOBILE DATA"));
  // Nine links: eight rows, scrolled by one, the hint at 612.
  s.obs = qm_observation{};
  s.obs.ns = 1;
  for (uint32_t i = 0; i < 9; ++i) {
    char name[16];
    snprintf(name, sizeof name, "eth%u", i);
    // Only the last link has a label. It is shown with its name in brackets, while a link without
    // a label shows the name alone.
    s.obs.paths[s.obs.count++] =
        qmui::make_path({.index = 10 + i, .name = name, .label = i == 8 ? "iPhone" : ""});
  }
  qm_gui_download_inventory(s.view.get(), &s.obs);
  // Nine links in eight rows leave one step to scroll: eth0 goes out at the top and eth8 comes in
  // at the bottom.
  qm_gui_download_scroll(s.view.get(), 1);
  t = draw();
  EXPECT_FALSE(find_text(t, "eth0"));
  EXPECT_TRUE(find_text(t, "eth1"));
  EXPECT_TRUE(find_text(t, "iPhone (eth8)"));
  hint = find_text(t,
                   "ALLOW MOBILE DATA: ONLY THEN MAY THIS DOWNLOAD USE THE PHONE LINK (MOBILE DATA "
                   "CAN COST MONEY)");
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->y, 612);
}

TEST_F(DownloadScreen, OtherTabsDrawExactlyTheWindow) {
  links();
  auto g = std::make_unique<qm_frame>();
  for (int32_t tab = 0; tab < QM_TAB_COUNT; ++tab) {
    if (tab == QM_TAB_DOWNLOAD) continue;
    s.ui->tab = tab;
    s.draw(f.get());
    uint32_t w, h;
    const qm_logo* logo = qmui::shot_logo(&w, &h);
    // The same observation and ui state drawn without the download view; on these tabs both frames
    // must match byte for byte.
    qm_render_ui(g.get(), &s.obs, nullptr, s.ui.get(), logo, w, h);
    EXPECT_EQ(memcmp(f->px, g->px, sizeof f->px), 0) << tab;
  }
}

}  // namespace
