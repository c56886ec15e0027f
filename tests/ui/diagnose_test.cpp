// Diagnose tab: link list refresh, keys, clicks, log text, redraw test and row texts.
#include "ui/diagnose/diagnose.h"

#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <string>

#include "frame_probe.h"
#include "locale_guard.h"
#include "ui/core/widgets.h"
#include "ui_fixtures.h"
#include "ui_tab_fixtures.h"

namespace {

using qmui::sample_link;

// Exercises the Diagnose view through its C functions: links go in, keys or clicks change the
// selection and return an action code, and the view is drawn into an in-memory frame whose texts
// and pixels are read back. Tests start from make_view, which hands over an initialised view
// holding the first `links` of four sample links, so the argument must stay at or below 4. Most
// tests then write report fields directly, standing in for a running measurement. Within a test
// the view keeps its state from step to step, so the order of the calls matters.
std::unique_ptr<qm_diag_view> make_view(size_t links = 0) {
  auto v = std::make_unique<qm_diag_view>();
  qm_diag_view_init(v.get());
  const qm_diag_link all[4] = {sample_link("eth0", "Ethernet", false),
                               sample_link("wlan0", "Wi-Fi", false),
                               sample_link("usb0", "iPhone USB", true),
                               sample_link("eth1", "Ethernet 2", false)};
  qm_diag_set_links(v.get(), all, links);
  return v;
}

TEST(Diagnose, LinkFromPath) {
  qm_diag_link l;
  qm_observation_path p = qmui::make_path({.name = "usb0", .label = "iPhone USB", .ipv4 = false});
  EXPECT_TRUE(qm_diag_link_from_path(&p, true, false, &l));
  EXPECT_TRUE(l.mobile);
  EXPECT_TRUE(l.mobile_allowed);
  EXPECT_FALSE(l.ipv4);
  // Only the third argument changes between these two calls, and with it mobile_allowed; the link
  // stays usable as a mobile one, so the return value is still true.
  EXPECT_TRUE(qm_diag_link_from_path(&p, true, true, &l));
  EXPECT_FALSE(l.mobile_allowed);  // mobile data switched off for it
  p = qmui::make_path({.name = "wlan0", .label = "Wi-Fi"});
  // A false return still comes with a filled link: the fields checked next belong to wlan0 and no
  // longer to usb0, although the same struct is reused.
  EXPECT_FALSE(qm_diag_link_from_path(&p, true, false, &l));
  EXPECT_FALSE(l.mobile_allowed);
  EXPECT_TRUE(l.ipv4);
  EXPECT_STREQ(l.name, "wlan0");
  // Labels keep at most 63 bytes, cut between characters.
  std::string label(62, 'a');
  // The two-byte character sits at bytes 63 and 64. A plain cut at 63 bytes would keep its first
  // half and leave broken UTF-8, so the whole character has to go and 62 letters remain.
  label += "\xC3\xA9xyz";
  snprintf(p.label, sizeof p.label, "%s", label.c_str());
  qm_diag_link_from_path(&p, true, false, &l);
  EXPECT_EQ(std::string(l.label), std::string(62, 'a'));
}

TEST(Diagnose, RefreshKeepsResultsByName) {
  auto v = make_view(4);
  EXPECT_EQ(v->report.count, 4u);
  // The reference names slot 1, not the link. After the refresh below, that slot holds eth0, and a
  // new make_view frees the view altogether, so w is used for the setup only.
  qm_diag_link& w = v->report.links[1];
  w.status = QM_DIAG_DONE;
  w.ping_done = true;
  w.ping_sent = 20;
  w.ping_received = 19;
  w.download_done = true;
  w.download_rate = 5e6;
  snprintf(w.message, sizeof w.message, "KEPT");

  // Same names in another order, a new label: results stay, the label is the new one.
  qm_diag_link fresh[3] = {sample_link("wlan0", "Wi-Fi 6E", false), sample_link("eth0", "Ethernet", false),
                           sample_link("eth9", "Ethernet 9", false)};
  // Row 3 no longer exists once three links are left, so the selection is expected on the last
  // row, 2. It is clamped by position and does not follow a name.
  v->selected = 3;
  v->list_focus = true;
  qm_diag_set_links(v.get(), fresh, 3);
  EXPECT_EQ(v->report.count, 3u);
  EXPECT_STREQ(v->report.links[0].name, "wlan0");
  EXPECT_STREQ(v->report.links[0].label, "Wi-Fi 6E");
  EXPECT_EQ(v->report.links[0].ping_received, 19u);
  EXPECT_TRUE(v->report.links[0].download_done);
  EXPECT_STREQ(v->report.links[0].message, "KEPT");
  EXPECT_EQ(v->selected, 2u);

  // Shrinking from 4 to 2 with row 3 selected: row 1.
  v = make_view(4);
  v->selected = 3;
  qm_diag_set_links(v.get(), fresh, 2);
  EXPECT_EQ(v->selected, 1u);
  // A link that goes and comes back starts afresh.
  v->report.links[0].ping_done = true;
  // fresh + 1 with a count of 1 passes eth0 alone, which drops wlan0 and its ping result. The next
  // call brings wlan0 back to slot 0, where ping_done must be false: results survive only from one
  // list to the next.
  qm_diag_set_links(v.get(), fresh + 1, 1);
  qm_diag_set_links(v.get(), fresh, 2);
  EXPECT_FALSE(v->report.links[0].ping_done);
  // Empty: selection 0, list focus gone.
  v->list_focus = true;
  // A null array is accepted together with a count of zero.
  qm_diag_set_links(v.get(), nullptr, 0);
  EXPECT_EQ(v->report.count, 0u);
  EXPECT_EQ(v->selected, 0u);
  EXPECT_FALSE(v->list_focus);
  // Frozen while running; at most four links.
  v = make_view(2);
  v->report.running = true;
  qm_diag_set_links(v.get(), fresh, 3);
  EXPECT_EQ(v->report.count, 2u);
  v->report.running = false;
  // The five entries hold just three different names, yet the count ends at 4: repeated names are
  // not merged, and the list is cut at its capacity.
  qm_diag_link five[5] = {fresh[0], fresh[1], fresh[2], fresh[0], fresh[1]};
  qm_diag_set_links(v.get(), five, 5);
  EXPECT_EQ(v->report.count, 4u);
}

TEST(Diagnose, Keys) {
  // Tools, idle.
  auto v = make_view(2);
  EXPECT_EQ(qm_diag_key_action(v.get(), QM_DIAG_KEY_RIGHT), 0);
  EXPECT_EQ(qm_diag_key_action(v.get(), QM_DIAG_KEY_ACTIVATE), QM_DIAG_START);
  EXPECT_EQ(v->action, QM_DIAG_BUNDLED);
  // More presses than there are tools: the focus stops at the last one, 3, and does not wrap
  // round. The LEFT loop below checks the same at 0.
  for (int i = 0; i < 5; ++i) qm_diag_key_action(v.get(), QM_DIAG_KEY_RIGHT);
  EXPECT_EQ(v->tool, 3);
  EXPECT_EQ(qm_diag_key_action(v.get(), QM_DIAG_KEY_ACTIVATE), QM_DIAG_COPY_LOG);
  for (int i = 0; i < 5; ++i) qm_diag_key_action(v.get(), QM_DIAG_KEY_LEFT);
  EXPECT_EQ(v->tool, 0);
  EXPECT_EQ(qm_diag_key_action(v.get(), QM_DIAG_KEY_ESCAPE), 0);
  EXPECT_EQ(qm_diag_key_action(v.get(), QM_DIAG_KEY_UP), 0);
  EXPECT_FALSE(v->list_focus);

  // No links: a start is nothing, copy still works, down stays on the tools.
  auto empty = make_view(0);
  EXPECT_EQ(qm_diag_key_action(empty.get(), QM_DIAG_KEY_ACTIVATE), 0);
  EXPECT_EQ(qm_diag_key_action(empty.get(), QM_DIAG_KEY_DOWN), 0);
  EXPECT_FALSE(empty->list_focus);
  empty->tool = 3;
  EXPECT_EQ(qm_diag_key_action(empty.get(), QM_DIAG_KEY_ACTIVATE), QM_DIAG_COPY_LOG);

  // List: down and up, activate starts one link, up from row 0 returns to the tools.
  EXPECT_EQ(qm_diag_key_action(v.get(), QM_DIAG_KEY_DOWN), 0);
  EXPECT_TRUE(v->list_focus);
  // The first DOWN only moved the focus into the list. With two links these two presses reach row
  // 1 and then stay there, as there is no row 2.
  qm_diag_key_action(v.get(), QM_DIAG_KEY_DOWN);
  qm_diag_key_action(v.get(), QM_DIAG_KEY_DOWN);
  EXPECT_EQ(v->selected, 1u);
  EXPECT_EQ(qm_diag_key_action(v.get(), QM_DIAG_KEY_LEFT), 0);
  EXPECT_EQ(qm_diag_key_action(v.get(), QM_DIAG_KEY_ACTIVATE), QM_DIAG_START);
  EXPECT_EQ(v->action, QM_DIAG_ONE_LINK);
  EXPECT_EQ(v->action_link, 1u);
  qm_diag_key_action(v.get(), QM_DIAG_KEY_UP);
  qm_diag_key_action(v.get(), QM_DIAG_KEY_UP);
  EXPECT_FALSE(v->list_focus);

  // Running: escape stops from anywhere; activate stops except on COPY LOG; left and right jump.
  v->report.running = true;
  // The list has lost the focus by now, so this is ESCAPE from the tools; the last line of the
  // test repeats it from the list.
  EXPECT_EQ(qm_diag_key_action(v.get(), QM_DIAG_KEY_ESCAPE), QM_DIAG_STOP);
  // Puts the focus on a tool that is hidden during a run, as happens when a run starts from it.
  // ACTIVATE there must stop the run, and RIGHT goes from 1 straight to 3, skipping 2.
  v->tool = 1;
  EXPECT_EQ(qm_diag_key_action(v.get(), QM_DIAG_KEY_ACTIVATE), QM_DIAG_STOP);
  qm_diag_key_action(v.get(), QM_DIAG_KEY_RIGHT);
  EXPECT_EQ(v->tool, 3);
  EXPECT_EQ(qm_diag_key_action(v.get(), QM_DIAG_KEY_ACTIVATE), QM_DIAG_COPY_LOG);
  qm_diag_key_action(v.get(), QM_DIAG_KEY_LEFT);
  EXPECT_EQ(v->tool, 0);
  qm_diag_key_action(v.get(), QM_DIAG_KEY_DOWN);
  // The same key on the same list started one link while idle; during a run it stops instead.
  EXPECT_EQ(qm_diag_key_action(v.get(), QM_DIAG_KEY_ACTIVATE), QM_DIAG_STOP);
  EXPECT_EQ(qm_diag_key_action(v.get(), QM_DIAG_KEY_ESCAPE), QM_DIAG_STOP);
}

TEST(Diagnose, Clicks) {
  auto v = make_view(3);
  EXPECT_EQ(qm_diag_pointer(v.get(), 230, 170, false), 0);  // gap between the first two
  EXPECT_EQ(qm_diag_pointer(v.get(), 300, 170, false), QM_DIAG_START);
  EXPECT_EQ(v->action, 1);
  EXPECT_EQ(v->tool, 1);
  EXPECT_EQ(qm_diag_pointer(v.get(), 643, 189, false), QM_DIAG_START);
  EXPECT_EQ(v->action, 2);
  // x = 851 is the last column of this button, and 852 on the next line is already outside: the
  // right edge is exclusive.
  EXPECT_EQ(qm_diag_pointer(v.get(), 851, 152, false), QM_DIAG_COPY_LOG);
  EXPECT_EQ(qm_diag_pointer(v.get(), 852, 170, false), 0);
  // Row 2: a single click selects, a double click starts it.
  EXPECT_EQ(qm_diag_pointer(v.get(), 500, 236 + 80 + 39, false), 0);
  EXPECT_TRUE(v->list_focus);
  EXPECT_EQ(v->selected, 2u);
  EXPECT_EQ(qm_diag_pointer(v.get(), 500, 236 + 80, true), QM_DIAG_START);
  EXPECT_EQ(v->action, 3);
  EXPECT_EQ(v->action_link, 2u);
  EXPECT_EQ(qm_diag_pointer(v.get(), 500, 236 + 120, true), 0);  // below the last row
  EXPECT_EQ(qm_diag_pointer(v.get(), 27, 240, false), 0);
  // Running: STOP, COPY LOG; hidden buttons find nothing; a double click only selects.
  v->report.running = true;
  // Cleared because the double click above left 3 here; the check at the end of this block can
  // then show that no click during the run asked for a start.
  v->action = 0;
  EXPECT_EQ(qm_diag_pointer(v.get(), 300, 170, false), 0);
  EXPECT_EQ(qm_diag_pointer(v.get(), 100, 170, false), QM_DIAG_STOP);
  // The row clicks had given the list the focus; a click on a tool takes it back.
  EXPECT_FALSE(v->list_focus);
  EXPECT_EQ(qm_diag_pointer(v.get(), 700, 170, false), QM_DIAG_COPY_LOG);
  EXPECT_EQ(qm_diag_pointer(v.get(), 500, 240, true), 0);
  EXPECT_EQ(v->selected, 0u);
  EXPECT_EQ(v->action, 0);
  // Without links the tools only take the focus.
  auto empty = make_view(0);
  EXPECT_EQ(qm_diag_pointer(empty.get(), 100, 170, false), 0);
  EXPECT_EQ(empty->tool, 0);
}

TEST(Diagnose, LogTextStopsAtTheBuffer) {
  auto v = make_view(1);
  // Room for 64 lines of 127 characters and a newline each, plus one NUL: 64 * 128 + 1 = 8193.
  char buf[8193];
  EXPECT_EQ(qm_diag_log_text(v.get(), buf, 0), 0u);
  buf[0] = 'x';
  EXPECT_EQ(qm_diag_log_text(v.get(), buf, sizeof buf), 0u);
  EXPECT_EQ(buf[0], '\0');
  snprintf(v->report.log[0], QM_DIAG_LOG_BYTES, "one");
  snprintf(v->report.log[1], QM_DIAG_LOG_BYTES, "two");
  snprintf(v->report.log[2], QM_DIAG_LOG_BYTES, "three");
  v->report.log_count = 3;
  // The newline after each line counts, the final NUL does not: 4 + 4 + 6 = 14.
  EXPECT_EQ(qm_diag_log_text(v.get(), buf, sizeof buf), 14u);
  EXPECT_STREQ(buf, "one\ntwo\nthree\n");
  // "one\ntwo\n" and its NUL need 9 bytes; the third line does not fit whole.
  EXPECT_EQ(qm_diag_log_text(v.get(), buf, 9), 8u);
  EXPECT_STREQ(buf, "one\ntwo\n");
  // The return value counts whole lines only, while the buffer may hold the start of the next one.
  // With 12 bytes, 11 characters are written but 8 are reported, so a caller must go by the
  // returned length and not by strlen.
  EXPECT_EQ(qm_diag_log_text(v.get(), buf, 12), 8u);
  EXPECT_STREQ(buf, "one\ntwo\nthr");
  // One byte short: "three" fits, but its newline does not, so the line still counts as
  // incomplete.
  EXPECT_EQ(qm_diag_log_text(v.get(), buf, 14), 8u);
  EXPECT_STREQ(buf, "one\ntwo\nthree");
  EXPECT_EQ(qm_diag_log_text(v.get(), buf, 1), 0u);
  EXPECT_STREQ(buf, "");
  // 64 full lines fit the shell's buffer.
  for (size_t i = 0; i < QM_DIAG_LOG_LINES; ++i) memset(v->report.log[i], 'a' + i % 26, 127);
  v->report.log_count = 64;
  EXPECT_EQ(qm_diag_log_text(v.get(), buf, sizeof buf), 64u * 128u);
}

TEST(Diagnose, RowTexts) {
  char buf[64];
  qm_diag_link l{};
  // 3 of 20 replies are missing, and 3 / 20 gives 15 %.
  l.ping_sent = 20;
  l.ping_received = 17;
  EXPECT_STREQ(qm_diag_loss_text(&l, buf, sizeof buf), "15 %");
  l.ping_received = 0;
  EXPECT_STREQ(qm_diag_loss_text(&l, buf, sizeof buf), "100 %");
  // Nothing sent must give 0 % rather than a division by zero.
  l.ping_sent = 0;
  EXPECT_STREQ(qm_diag_loss_text(&l, buf, sizeof buf), "0 %");
  const struct {
    uint64_t bytes;
    // Units step by 1000, and the unit is picked before rounding. That is why 999999999 stays in
    // MB and prints as 1000.0 MB, while one byte more becomes 1.00 GB. KB has no decimals, MB one
    // and GB two.
    const char* text;
  } data[] = {{999, "999 B"}, {1000, "1 KB"}, {999499, "999 KB"}, {1500000, "1.5 MB"},
              {999999999, "1000.0 MB"}, {1000000000, "1.00 GB"}, {123456789012ull, "123.46 GB"}};
  for (const auto& d : data) EXPECT_STREQ(qm_diag_data_text(d.bytes, buf, sizeof buf), d.text);

  // Drawn: 3 of 20 lost in the warning colour; no replies hide ping and jitter.
  LocaleGuard en(0);
  auto v = make_view(2);
  qm_diag_link& a = v->report.links[0];
  a.ping_done = true;
  a.ping_sent = 20;
  a.ping_received = 17;
  a.ping_avg_ms = 12.4;
  a.ping_min_ms = 3;
  a.ping_max_ms = 40;
  // 2.25 is exact in binary, so one decimal is a true tie; it is expected to round to the even
  // digit, 2.2.
  a.jitter_ms = 2.25;
  a.download_done = true;
  // Rates are in bytes per second and shown in bits: 1.25e6 * 8 = 10 Mbit/s.
  a.download_rate = 1.25e6;
  a.download_bytes = 999;
  qm_diag_link& b = v->report.links[1];
  // ping_received stays 0 here, so this row shows a loss of 100 % and has no times to show.
  b.ping_done = true;
  b.ping_sent = 20;
  b.status = QM_DIAG_FAILED;
  b.upload_bytes = 1500000;
  auto f = std::make_unique<qm_frame>();
  auto texts = qmui::texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_diag(fr, v.get()); });
  const qmui::DrawnText* t = qmui::find_text(texts, "15 %");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rgb, QM_COLOR_WARNING);
  EXPECT_EQ(t->x, 590);
  EXPECT_NE(qmui::find_text(texts, "12 MS"), nullptr);
  EXPECT_NE(qmui::find_text(texts, "3-40"), nullptr);
  EXPECT_NE(qmui::find_text(texts, "2.2 MS"), nullptr);
  EXPECT_NE(qmui::find_text(texts, "10.0 MBIT/S"), nullptr);
  EXPECT_NE(qmui::find_text(texts, "999 B"), nullptr);
  t = qmui::find_text(texts, "100 %");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->y, 236 + 40 + 14);
  EXPECT_NE(qmui::find_text(texts, "1.5 MB"), nullptr);
  t = qmui::find_text(texts, "FAILED");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rgb, QM_COLOR_WARNING);
  int ms = 0;
  // The leading space ties the match to a value with its unit. The range "3-40" carries no unit
  // and is not counted.
  for (const qmui::DrawnText& d : texts) ms += d.text.find(" MS") != std::string::npos;
  EXPECT_EQ(ms, 2);  // only the first link's mean and jitter
}

TEST(Diagnose, LogLinesShownAndCleaned) {
  LocaleGuard en(0);
  auto v = make_view(4);
  qmui::add_log_lines(&v->report, 64);
  EXPECT_EQ(qm_diag_log_lines_shown(v.get()), 20u);
  v->report.combined_download = true;
  // The combined row pushes the log down, which costs two of the 20 lines.
  EXPECT_EQ(qm_diag_log_lines_shown(v.get()), 18u);
  auto none = make_view(0);
  qmui::add_log_lines(&none->report, 64);
  EXPECT_EQ(qm_diag_log_lines_shown(none.get()), 29u);
  none->report.log_count = 5;
  EXPECT_EQ(qm_diag_log_lines_shown(none.get()), 5u);

  // The newest lines, oldest of them first; a non-ASCII character is one '?'.
  snprintf(v->report.log[63], QM_DIAG_LOG_BYTES, "10:00:00 M\xC3\xBCnchen \x1B[31m");
  auto f = std::make_unique<qm_frame>();
  auto texts = qmui::texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_diag(fr, v.get()); });
  const qmui::DrawnText* last = qmui::find_text(texts, "10:00:00 M?nchen ?[31m");
  ASSERT_NE(last, nullptr);
  // 18 lines at 14 pixels each: the last one is 17 steps below the first.
  EXPECT_EQ(last->y, 442 + 28 + 14 * 17);
  // 64 lines with 18 shown: the first visible one is 64 - 18 = 46.
  const qmui::DrawnText* first = qmui::find_text(texts, v->report.log[46]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->y, 442 + 28);
}

TEST(Diagnose, CombinedRowAndButtons) {
  LocaleGuard en(0);
  auto v = make_view(2);
  v->report.links[0].download_done = true;
  v->report.links[0].download_rate = 10e6;
  v->report.links[1].download_done = true;
  v->report.links[1].download_rate = 5e6;
  v->report.combined_download = true;
  // The gain is measured against the faster single link, not the sum of both: 14e6 / 10e6 is 1.4,
  // hence +40 %.
  v->report.combined_download_rate = 14e6;
  auto f = std::make_unique<qm_frame>();
  auto texts = qmui::texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_diag(fr, v.get()); });
  const qmui::DrawnText* gain = qmui::find_text(texts, "+40 % VS BEST LINK");
  ASSERT_NE(gain, nullptr);
  EXPECT_EQ(gain->x, 670);
  // Two rows of 40 pixels end at 316, and the combined row starts 6 pixels lower, at 322. It is 40
  // high as well, which puts the log panel at 362.
  EXPECT_EQ(gain->y, 322 + 22);
  EXPECT_NE(qmui::find_text(texts, "ALL LINKS TOGETHER"), nullptr);
  const qmui::DrawnText* log = qmui::find_text(texts, "LOG");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->y, 362 + 12);
  // The highlighted tool: 90/255 of its colour over the panel.
  EXPECT_EQ(qmui::pixel(*f, 30, 160), 0x246263u);
  EXPECT_EQ(qmui::pixel(*f, 26, 150), QM_COLOR_TEXT);
  v->report.running = true;
  // The frame is drawn again because pixels and texts show the state at the last draw. Pointers
  // found in the earlier list are not used after this.
  texts = qmui::texts_drawn(f.get(), [&](qm_frame* fr) { qm_render_diag(fr, v.get()); });
  EXPECT_EQ(qmui::pixel(*f, 30, 160), 0x5F5749u);  // STOP
  EXPECT_NE(qmui::find_text(texts, "STOP"), nullptr);
  EXPECT_EQ(qmui::find_text(texts, "TEST BUNDLED"), nullptr);
  EXPECT_EQ(qmui::find_text(texts, "PING ONLY"), nullptr);
}

TEST(Diagnose, Equality) {
  auto a = make_view(2), b = make_view(2);
  EXPECT_TRUE(qm_diag_view_equal(a.get(), b.get()));
  EXPECT_TRUE(qm_diag_view_equal(nullptr, nullptr));
  EXPECT_FALSE(qm_diag_view_equal(a.get(), nullptr));
  b->report.sequence = 99;  // not compared
  EXPECT_TRUE(qm_diag_view_equal(a.get(), b.get()));
  b->report.links[1].live_bytes = 1;
  EXPECT_FALSE(qm_diag_view_equal(a.get(), b.get()));
  b->report.links[1].live_bytes = 0;
  // NAN differs from itself, so the views count as different although both hold the same value. A
  // comparison of raw bytes would not give this result.
  a->report.combined_download_rate = b->report.combined_download_rate = NAN;
  EXPECT_FALSE(qm_diag_view_equal(a.get(), b.get()));
  // Back to equal values; otherwise the NAN would decide the comparisons that follow.
  a->report.combined_download_rate = b->report.combined_download_rate = 0;
  b->report.links[3].status = 5;  // past count
  EXPECT_TRUE(qm_diag_view_equal(a.get(), b.get()));
  snprintf(b->report.log[0], QM_DIAG_LOG_BYTES, "x");
  EXPECT_TRUE(qm_diag_view_equal(a.get(), b.get()));  // past log_count
  // Log slot 0 now lies within the count on both sides, so the "x" written only to b makes the
  // difference.
  a->report.log_count = b->report.log_count = 1;
  EXPECT_FALSE(qm_diag_view_equal(a.get(), b.get()));
}

}  // namespace
