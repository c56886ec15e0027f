// Named states of the download screen, the folder and file chooser and the on-screen keyboard
// for the golden hashes, the pictures and the fit check.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "screen_fixtures.h"
#include "ui/chooser/chooser.h"
#include "ui/download/download.h"
#include "ui/osk/osk.h"
#include "ui_fixtures.h"
#include "ui_shots.h"

namespace qmui {

namespace {

// Longest outside texts the records hold in practice.
constexpr const char* kLongLabel = "Thunderbolt Ethernet Adapter 10";  // 31 bytes
// Linux interface names are at most 15 bytes, because IFNAMSIZ is 16 and counts the terminating
// null: "enx" plus twelve hex digits fills that exactly.
constexpr const char* kLongName = "enx00e04c6806ab";                   // 15 bytes

// The lambda captures the shared pointer by value, so the scene outlives the block that built it
// and is drawn when the shot is run. The state is not copied: a change to the scene after this
// call would still show in the picture.
UiShot download_shot(const std::string& name, std::shared_ptr<DownloadScene> s) {
  return {name, [s](qm_frame* f) { s->draw(f); }};
}

// Three links at positions 0, 1 and 2 with the indexes 2, 3 and 7. The calls to web_report below
// use these same index numbers, while active_path and paths[] count positions, so a change here
// has to be carried through to the reports.
std::shared_ptr<DownloadScene> with_links() {
  auto s = std::make_shared<DownloadScene>();
  s->inventory({{.index = 2, .name = "en0", .label = "Ethernet"},
                {.index = 3, .name = "wlan0", .label = "Wi-Fi", .ipv4 = false, .ipv6 = true},
                {.index = 7, .generation = 3, .name = "usb0", .label = "iPhone USB"}});
  return s;
}

// Feeds the view one report, or two when rates is set. The second share is done minus the first
// half, not another half, so that an odd count loses no byte: 1535 splits into 767 and 768.
void web_progress(DownloadScene& s, uint64_t done, uint64_t total, bool rates) {
  qm_foreground_v2_snapshot r =
      web_report(1, 10 * kSec, 11 * kSec, {2, 3}, {done / 2, done - done / 2});
  // The total and its flag are set together; download_web_waiting sets neither, which makes it the
  // state without a known size.
  r.total_bytes = total;
  r.total_known = 1;
  r.assembled_bytes = done;
  qm_gui_download_snapshot(s.view.get(), &r);
  // One report holds totals but no change to measure. The second ends at 12 s and adds 25,000,000
  // and 10,000,000 bytes to the two shares and their sum, 35,000,000, to the overall count; the
  // three numbers have to be changed together.
  if (rates) {
    qm_foreground_v2_snapshot r2 = r;
    r2.start_ns = 10 * kSec;
    r2.end_ns = 12 * kSec;
    r2.assembled[0] += 25'000'000;
    r2.assembled[1] += 10'000'000;
    r2.assembled_bytes += 35'000'000;
    qm_gui_download_snapshot(s.view.get(), &r2);
  }
}

// Builds the download pictures in a fixed order. Each shot gets a scene of its own, because shots
// hold their scene by pointer: reusing one scene for two shots would draw both in its last state.
std::vector<UiShot> download_states() {
  std::vector<UiShot> out;
  {
    auto s = std::make_shared<DownloadScene>();
    out.push_back(download_shot("download_empty", s));
  }
  {
    auto s = with_links();
    s->set_url("https://releases.example.org/images/netinst-amd64.iso");
    s->set_destination("/home/user/Downloads");
    s->view->focus = QM_DL_FOCUS_START;
    out.push_back(download_shot("download_web_ready", s));
  }
  {
    auto s = with_links();
    // The btih part is 40 hex digits, the length of a version 1 info hash; a shorter one would no
    // longer be a well-formed magnet link.
    s->set_url("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=debian");
    s->view->focus = QM_DL_FOCUS_LINK;
    s->view->editing = true;
    out.push_back(download_shot("download_magnet_editing", s));
  }
  {
    auto s = with_links();
    // No error code is set here, so whatever the picture says about this link has to come from the
    // text of the link itself.
    s->set_url("HTTPS://EXAMPLE.ORG/FILE.ISO");
    s->view->focus = QM_DL_FOCUS_BROWSE;
    out.push_back(download_shot("download_not_supported", s));
  }
  {
    auto s = with_links();
    s->set_url("https://cdn.example.com/archive/dataset-2026.tar.zst");
    s->set_destination("/srv/data/dataset-2026.tar.zst");
    s->view->running = true;
    s->view->focus = QM_DL_FOCUS_START;
    // The total lies above the signed 32-bit limit of 2,147,483,647. With the second report the
    // count ends at 1,269,567,890 of 4,000,000,000 bytes, about 31.7 percent.
    web_progress(*s, 1'234'567'890, 4'000'000'000, true);
    out.push_back(download_shot("download_web_running", s));
  }
  {
    auto s = with_links();
    s->set_url("https://cdn.example.com/stream");
    s->set_destination("/tmp/stream.bin");
    s->view->running = true;
    // One link with zero bytes, and a single report: a running download before its first data.
    qm_foreground_v2_snapshot r = web_report(1, 10 * kSec, 11 * kSec, {2}, {0});
    qm_gui_download_snapshot(s->view.get(), &r);
    out.push_back(download_shot("download_web_waiting", s));
  }
  {
    auto s = with_links();
    s->set_url("https://example.org/tiny.bin");
    s->set_destination("/tmp/tiny.bin");
    // 1536 of 3,000,000,000 bytes is about 0.00005 percent, so this covers progress that is above
    // zero yet rounds down to nothing.
    web_progress(*s, 1536, 3'000'000'000, false);
    out.push_back(download_shot("download_web_small_of_large", s));
  }
  // Metadata counts as known from phase 2 on, so phases 0 and 1 show the torrent without it. Phase
  // 5 is the one that is finished and no longer running.
  for (int32_t phase : {0, 1, 2, 3, 4, 5, 7}) {
    auto s = with_links();
    s->set_url("https://example.org/debian-13.1.0-amd64-netinst.iso.torrent");
    s->set_destination("/home/user/Downloads");
    s->view->running = phase != 5;
    qm_gui_torrent_status t = torrent_status("debian-13.1.0-amd64-netinst.iso", phase);
    t.metadata_known = phase >= 2;
    t.finished = phase == 5;
    qm_gui_download_torrent(s->view.get(), &t);
    qm_foreground_v2_snapshot r = web_report(1, 10 * kSec, 11 * kSec, {0, 7}, {0, 0});
    qm_gui_download_snapshot(s->view.get(), &r);
    char name[48];
    // The phase number keeps the shot names distinct. The prefix takes 22 bytes and an int32_t at
    // most 11, so 48 bytes cannot overflow.
    snprintf(name, sizeof name, "download_torrent_phase%d", phase);
    out.push_back(download_shot(name, s));
  }
  {
    auto s = with_links();
    s->set_url("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
    s->set_destination("/home/user/Downloads");
    s->view->running = true;
    qm_gui_torrent_status t = torrent_status("", 3);
    // A private torrent whose name holds control bytes and a 63-byte length.
    snprintf(t.name, sizeof t.name, "%s",
             "secret\x01\x1b[31mname\x7f with tabs\tand more text here");
    t.is_private = true;
    t.metadata_known = true;
    // Unlike the phase shots, this one gets a torrent status but no link report.
    qm_gui_download_torrent(s->view.get(), &t);
    out.push_back(download_shot("download_torrent_private", s));
  }
  struct err {
    const char* name;
    int32_t code;
    const char* url;
    const char* dest;
  };
  // Code 2 stands in three rows that differ in their fields: no link, a link without a
  // destination, and both filled in. Those fields are what tells the three pictures apart, so keep
  // them when editing the rows.
  const err errors[] = {
      {"download_error_no_link", 2, "", ""},
      {"download_error_no_destination", 2, "https://example.org/a.iso", ""},
      {"download_error_check", 2, "https://example.org/a.iso", "/tmp"},
      {"download_error_unsupported", 3, "ftp://example.org/a.iso", "/tmp"},
      {"download_error_mobile", 4, "https://example.org/a.iso", "/tmp"},
      {"download_error_exists", 5, "https://example.org/a.iso", "/tmp/a.iso"},
      {"download_error_io", 6, "https://example.org/a.iso", "/tmp/a.iso"},
      {"download_error_integrity", 7, "https://example.org/a.iso", "/tmp/a.iso"},
      {"download_error_budget", 8, "https://example.org/a.iso", "/tmp/a.iso"},
      {"download_error_stalled", 9, "https://example.org/a.iso", "/tmp/a.iso"},
      {"download_error_cancelled", 130, "https://example.org/a.iso", "/tmp/a.iso"},
      {"download_error_other", 77, "https://example.org/a.iso", "/tmp/a.iso"},
  };
  for (const err& e : errors) {
    auto s = with_links();
    s->set_url(e.url);
    s->set_destination(e.dest);
    // The code is put straight into the view; no download runs and no report is fed.
    s->view->error = e.code;
    out.push_back(download_shot(e.name, s));
  }
  {
    // Nine links scrolled by one, the list focused on a phone's mobile-data box; labels of 31
    // bytes and a 4,096-byte destination.
    auto s = std::make_shared<DownloadScene>();
    s->inventory({{.index = 10, .name = kLongName, .label = kLongLabel},
                  {.index = 11, .name = "enp3s0", .label = "Ethernet"},
                  {.index = 12, .name = "wlan0", .label = "Wi-Fi", .ipv6 = true},
                  {.index = 13, .name = "usb0", .label = "USB Ethernet"},
                  {.index = 14, .name = "enp4s0", .label = "USB 10/100 LAN", .running = false},
                  {.index = 15, .name = "enp5s0", .label = kLongLabel},
                  {.index = 16, .name = "wlan1", .label = "Wi-Fi 2"},
                  {.index = 17, .name = "eth9", .label = "Android phone", .ipv4 = false},
                  {.index = 18,
                   .name = "pdp_ip0",
                   .label = "iPhone",
                   .up = false,
                   .running = false,
                   .ipv4 = false}});
    // The prefix comes on top of the 8192 letters, so the link is 8200 bytes long.
    s->set_url(std::string(8192, 'w').insert(0, "https://"));
    s->set_destination(long_path(4096));
    s->view->focus = QM_DL_FOCUS_LIST;
    // A position counted from zero, not an interface index: 8 is the last of the nine links,
    // pdp_ip0 with index 18.
    s->view->active_path = 8;
    s->view->consent_focus = true;
    qm_gui_download_scroll(s->view.get(), 1);
    out.push_back(download_shot("download_nine_links_scrolled", s));
  }
  {
    auto s = std::make_shared<DownloadScene>();
    s->inventory({{.index = 2, .name = "en0", .label = "Ethernet"},
                  {.index = 5, .name = "en5", .label = "iPhone"},
                  {.index = 6, .name = "usb1", .label = "Android USB", .ipv4 = false}});
    // Position 1 is en5, the iPhone. The Android row keeps what the inventory gave it, so the
    // picture shows a phone with mobile data refused beside one left alone. This has to follow the
    // inventory call, which supplies the rows.
    s->view->paths[1].cellular_allowed = false;
    s->view->focus = QM_DL_FOCUS_LIST;
    s->view->active_path = 0;
    out.push_back(download_shot("download_mobile_rows", s));
  }
  {
    // A line of mobile-data-off.txt that was not UTF-8 was skipped at start: the phone shows
    // its mobile data allowed, and the idle status line says to check it.
    auto s = with_links();
    // The flag is set by hand and no file is read. Running and error stay untouched, since the
    // note belongs to the idle status line.
    s->view->mobile_off_skipped = true;
    out.push_back(download_shot("download_mobile_off_skipped", s));
  }
  {
    // mobile-data-off.txt is longer than the part that is read, which did not fill the list:
    // the idle status line says that only its start was read.
    auto s = with_links();
    s->view->mobile_off_cut = true;
    out.push_back(download_shot("download_mobile_off_cut", s));
  }
  return out;
}

UiShot chooser_shot(const std::string& name, std::shared_ptr<ChooserScene> s) {
  return {name, [s](qm_frame* f) { s->draw(f); }};
}

std::vector<UiShot> chooser_states() {
  std::vector<UiShot> out;
  {
    auto s = std::make_shared<ChooserScene>(QM_FB_FOLDER, "/home/user");
    // The second argument counts the folders at the front of the list: all six here, and the first
    // two, Archive and Reports, in the next state. Folders therefore have to be listed before
    // files.
    s->entries({"Desktop", "Documents", "Downloads", "Music", "Pictures", "Projects"}, 6);
    s->b->selected = 2;
    out.push_back(chooser_shot("chooser_folders", s));
  }
  {
    auto s = std::make_shared<ChooserScene>(QM_FB_FILE, "/home/user/Documents");
    s->entries({"Archive", "Reports", "budget-2026.xlsx", "notes.txt", "photo.jpg"}, 2);
    s->b->selected = 3;
    s->b->focus = QM_FB_FOCUS_USE;
    out.push_back(chooser_shot("chooser_files", s));
  }
  {
    auto s = std::make_shared<ChooserScene>(QM_FB_FOLDER, "/home/user");
    // Scanning and complete are set as a pair. The empty folder below has no entries either, and
    // these flags are what separates "still reading" from "nothing there".
    s->b->scanning = true;
    s->b->complete = false;
    s->b->focus = QM_FB_FOCUS_CANCEL;
    out.push_back(chooser_shot("chooser_reading", s));
  }
  {
    auto s = std::make_shared<ChooserScene>(QM_FB_FOLDER, "/home/user/empty");
    out.push_back(chooser_shot("chooser_empty", s));
  }
  {
    // 1,024 folders of 255-byte names, scrolled, in a 4,096-byte path, with an error and the
    // note that more folders exist.
    auto s = std::make_shared<ChooserScene>(QM_FB_FOLDER, long_path(4096).c_str());
    std::vector<std::string> names;
    for (int i = 0; i < 1024; ++i) {
      char head[16];
      snprintf(head, sizeof head, "%04d-", i);
      // "%04d-" gives five bytes, from "0000-" to "1023-", and 250 letters bring each name to 255,
      // the longest file name Linux allows.
      names.push_back(head + std::string(250, 'W'));
    }
    s->entries(names, names.size());
    s->b->truncated = true;
    s->b->error = 13;
    s->b->selected = 500;
    // The selection at 500 lies five rows below the scroll position, so it stays within the rows
    // in view; move the two together.
    s->b->scroll = 495;
    out.push_back(chooser_shot("chooser_truncated_error", s));
  }
  {
    auto s = std::make_shared<ChooserScene>(QM_FB_FOLDER, "/home/user/Downloads");
    s->entries({"iso", "music"}, 2);
    s->b->naming = true;
    s->b->focus = QM_FB_FOCUS_NEW;
    // 255 bytes: the end that fits is shown before the hint.
    std::string name(200, 'M');
    name += "-END-OF-THE-NAME-";
    // 200 + 17 + 38 = 255 bytes. The readable marker sits near the end, so the picture shows which
    // part of the name was kept.
    name.append(38, 'Z');
    snprintf(s->b->new_name, sizeof s->b->new_name, "%s", name.c_str());
    s->b->error = 17;
    out.push_back(chooser_shot("chooser_new_folder_long", s));
  }
  {
    // Names the forms refuse: listed, drawn dim with their control bytes as missing-glyph
    // boxes, and refused with the reason when chosen; "$" has no glyph either but is usable.
    auto s = std::make_shared<ChooserScene>(QM_FB_FILE, "/home/user/Downloads");
    s->entries({"sub\tfolder", "dollar$sign.txt", "esc\x1b[31mred.txt", "new\nline.txt",
                "tab\tname.txt", "usable.txt"},
               1);
    // Position 3 is the name with the line feed, one of the refused names, which fits the error
    // set next.
    s->b->selected = 3;
    // The error field takes errno values. This one has to stay a name, as its number differs
    // between systems: 84 on Linux, 92 on macOS.
    s->b->error = EILSEQ;
    out.push_back(chooser_shot("chooser_control_names", s));
  }
  for (int err : {1, 2, 22, 38, 36}) {
    auto s = std::make_shared<ChooserScene>(QM_FB_FOLDER, "/home/user");
    s->entries({"Desktop", "Downloads"}, 2);
    s->b->error = err;
    char name[48];
    snprintf(name, sizeof name, "chooser_error_%d", err);
    out.push_back(chooser_shot(name, s));
  }
  return out;
}

std::vector<UiShot> osk_states() {
  std::vector<UiShot> out;
  struct st {
    const char* name;
    bool upper;
    uint32_t row, col;
  };
  // Each entry sets the letter case and the key under the cursor. The loop variable is not
  // captured by the lambda below, as it ends with its pass; the keyboard state is copied into kb
  // instead.
  for (const st& k : {st{"osk_lower", false, 1, 0}, st{"osk_upper_symbol", true, 4, 13},
                      st{"osk_done", false, 5, 3}}) {
    auto s = with_links();
    s->set_url("https://example.org/");
    s->view->focus = QM_DL_FOCUS_LINK;
    s->view->editing = true;
    auto kb = std::make_shared<qm_osk>();
    // Opening comes first, so that nothing it sets can replace the case, row and column chosen
    // below.
    qm_osk_open(kb.get());
    kb->upper = k.upper;
    kb->row = k.row;
    kb->col = k.col;
    // The screen is drawn first and the keyboard over it; the other way round the screen would
    // paint over the keys. Both are held by shared pointer until the shot is gone.
    out.push_back({k.name, [s, kb](qm_frame* f) {
                     s->draw(f);
                     qm_render_osk(f, kb.get());
                   }});
  }
  return out;
}

}  // namespace

// Joins the three groups in a fixed order: download, chooser, keyboard. The loops move shots out
// of temporary vectors that live until their loop ends, so nothing reads the emptied shots
// afterwards.
std::vector<UiShot> screen_shots() {
  std::vector<UiShot> out = download_states();
  for (UiShot& s : chooser_states()) out.push_back(std::move(s));
  for (UiShot& s : osk_states()) out.push_back(std::move(s));
  return out;
}

}  // namespace qmui
