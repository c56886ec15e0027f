// Scenes of the download tab and the chooser for tests and pictures: the window state, the
// views and the records they are fed with.
#pragma once

#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ui/chooser/chooser.h"
#include "ui/download/download.h"
#include "ui/monitor/monitor.h"
#include "ui_fixtures.h"
#include "ui_shots.h"

namespace qmui {

// A web progress report over [start, end] with one assembled count per path.
inline qm_foreground_v2_snapshot web_report(uint64_t revision, uint64_t start, uint64_t end,
                                            std::initializer_list<uint32_t> indexes,
                                            std::initializer_list<uint64_t> assembled,
                                            int32_t state = 1) {
  // For example, indexes {2, 3} with assembled {100, 50} give a path count of 2 and 150 assembled
  // bytes. Paths past the fourth are dropped.
  qm_foreground_v2_snapshot s{};
  s.schema_version = 2;
  s.revision = revision;
  s.start_ns = start;
  s.end_ns = end;
  s.state = state;
  s.accounting_known = 1;
  size_t i = 0;
  for (uint32_t idx : indexes) {
    if (i >= 4) break;
    s.interface_index[i] = idx;
    s.generation[i] = 1;
    ++i;
  }
  s.path_count = i;
  i = 0;
  // Counts pair with the indexes by position, so `i` restarts at 0. The total is summed from the
  // stored counts only and therefore agrees with them; `path_count` was already taken from the
  // indexes, so both lists should have the same length.
  for (uint64_t a : assembled) {
    if (i >= 4) break;
    s.assembled[i++] = a;
    s.assembled_bytes += a;
  }
  return s;
}

// From phase 5 on the torrent counts as fully verified; before that 1080 of 2524 pieces are. Bytes
// and pieces agree at 262144 bytes a piece (1080 * 262144 = 283115520), so change them together.
inline qm_gui_torrent_status torrent_status(const char* name, int32_t phase) {
  qm_gui_torrent_status t{};
  t.valid = true;
  t.phase = phase;
  t.status = 12;
  snprintf(t.name, sizeof t.name, "%s", name);
  t.total_bytes = 661'651'456;
  t.verified_bytes = phase >= 5 ? t.total_bytes : 283'115'520;
  t.pieces = 2524;
  t.pieces_verified = phase >= 5 ? 2524 : 1080;
  t.peers = 37;
  return t;
}

// An absolute path of exactly `bytes` bytes made of 255-byte components.
inline std::string long_path(size_t bytes) {
  // Each pass adds a slash and up to 60 letters: 100 bytes become 1 + 60, then 1 + 38. `bytes`
  // must be at least 1, since `back()` needs a non-empty string.
  std::string p;
  while (p.size() < bytes) {
    p += '/';
    size_t n = bytes - p.size() < 60 ? bytes - p.size() : 60;
    p += std::string(n, 'd');
  }
  p.resize(bytes);
  // A length such as 62 ends right after a slash (61 + 1); replacing it keeps the length without
  // leaving a trailing separator.
  if (p.back() == '/') p.back() = 'e';
  return p;
}

struct DownloadScene {
  std::unique_ptr<qm_ui_state> ui = std::make_unique<qm_ui_state>();
  std::unique_ptr<qm_gui_download> view = std::make_unique<qm_gui_download>();
  qm_observation obs{};
  DownloadScene() {
    // Initialise first, then set the fields the scene needs, so that the defaults cannot overwrite
    // them.
    qm_ui_init(ui.get());
    ui->tab = QM_TAB_DOWNLOAD;
    ui->route = QM_ROUTE_OK;
    ui->focused = true;
    qm_gui_download_init(view.get());
  }
  void inventory(std::initializer_list<LinkSpec> links) {
    // The scene keeps the observation, so `draw` later shows the same links the view was given
    // here.
    obs = make_observation(links);
    qm_gui_download_inventory(view.get(), &obs);
  }
  // The "%s" format keeps percent escapes in a URL literal, and text too long for the field is
  // cut.
  void set_url(const std::string& s) { snprintf(view->url, sizeof view->url, "%s", s.c_str()); }
  void set_destination(const std::string& s) {
    snprintf(view->destination, sizeof view->destination, "%s", s.c_str());
  }
  void draw(qm_frame* f) const {
    uint32_t w, h;
    // Fetched in its own statement because it fills `w` and `h`; inside the call below, the order
    // of argument evaluation would not be fixed.
    const qm_logo* logo = shot_logo(&w, &h);
    qm_render_download_ui(f, &obs, nullptr, ui.get(), view.get(), logo, w, h);
  }
};

struct ChooserScene {
  DownloadScene under;  // the tab the chooser opened over
  std::unique_ptr<qm_folder_browser> b = std::make_unique<qm_folder_browser>();
  ChooserScene(int32_t mode, const char* path) {
    memset(b.get(), 0, sizeof *b);
    b->open = true;
    b->mode = mode == QM_FB_FILE;
    b->complete = true;
    snprintf(b->path, sizeof b->path, "%s", path);
    snprintf(b->home, sizeof b->home, "/home/user");
  }
  void entries(const std::vector<std::string>& names, size_t folders) {
    b->count = 0;
    for (const std::string& n : names)
      if (b->count < QM_FB_MAX_ENTRIES)
        snprintf(b->names[b->count++], QM_FB_NAME_CAP, "%s", n.c_str());
    // `folders` is clamped to the entries actually stored: three names with `folders` 5 give 3.
    b->folder_count = folders < b->count ? folders : b->count;
  }
  void draw(qm_frame* f) const {
    // The tab goes first, since the chooser is painted over it.
    under.draw(f);
    qm_render_folder_browser(f, b.get());
  }
};

}  // namespace qmui
