// Named states of the traffic, diagnose and settings tabs for the golden hashes, the pictures of
// tools/uishots and the fit and overlap check. Outside texts take their longest forms: 255-byte
// host names, 31-byte link labels, 30-character application names.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "ui/core/catalog.h"
#include "ui/core/platform_texts.h"
#include "ui/diagnose/diagnose.h"
#include "ui/monitor/monitor.h"
#include "ui/settings/settings.h"
#include "ui/settings/update_wait.h"
#include "ui/traffic/traffic.h"
#include "ui_shots.h"
#include "ui_tab_fixtures.h"

namespace qmui {

namespace {

// Chrome of a tab with the keyboard focus in the tab's content.
struct TabScene {
  qm_ui_state ui;
  explicit TabScene(int32_t tab) {
    qm_ui_init(&ui);
    ui.tab = tab;
    ui.focused = true;
    ui.tabbar = false;
    ui.route = QM_ROUTE_OK;
  }
  void chrome(qm_frame* f) const {
    uint32_t w, h;
    const qm_logo* logo = shot_logo(&w, &h);
    qm_render_ui(f, nullptr, nullptr, &ui, logo, w, h);
  }
};

struct TrafficScene : TabScene {
  qm_traffic_view view;
  qm_blocklist list;
  TrafficScene() : TabScene(QM_TAB_TRAFFIC) {
    qm_traffic_init(&view);
    memset(&list, 0, sizeof list);
  }
};

struct DiagScene : TabScene {
  qm_diag_view view;
  DiagScene() : TabScene(QM_TAB_DIAGNOSE) { qm_diag_view_init(&view); }
};

struct SettingsScene : TabScene {
  qm_settings_view view;
  SettingsScene() : TabScene(QM_TAB_SETTINGS) {
    memset(&view, 0, sizeof view);
    qm_settings_defaults(&view.s, "en");
  }
};

template <class S, class D>
UiShot make(const std::string& name, std::shared_ptr<S> s, D draw) {
  return {name, [s, draw](qm_frame* f) {
            s->chrome(f);
            draw(f, *s);
          }};
}

void draw_traffic(qm_frame* f, TrafficScene& s) { qm_render_traffic(f, &s.view, &s.list); }
void draw_diag(qm_frame* f, DiagScene& s) { qm_render_diag(f, &s.view); }
void draw_settings(qm_frame* f, SettingsScene& s) { qm_render_settings(f, &s.view); }

// Loads a blocklist.txt of the given text, as the window does at start.
void load_blocklist_text(qm_blocklist* list, const std::string& text) {
  char dir[] = "/tmp/qm-shot-XXXXXX";
  if (!mkdtemp(dir)) return;
  const std::string path = std::string(dir) + "/blocklist.txt";
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    qm_blocklist_load(list, path.c_str());
  }
  unlink(path.c_str());
  rmdir(dir);
}

std::shared_ptr<TrafficScene> traffic_with_rows() {
  auto s = std::make_shared<TrafficScene>();
  add_sample_rules(&s->list);
  std::vector<qm_traffic_row> rows = sample_traffic_rows();
  qm_traffic_set_rows(&s->view, rows.data(), rows.size(), 2, &s->list);
  return s;
}

}  // namespace

std::vector<UiShot> traffic_shots() {
  std::vector<UiShot> out;
  {
    auto s = traffic_with_rows();
    s->view.selected = 3;
    snprintf(s->view.status, sizeof s->view.status, "%s", "NOTHING CHANGED");
    out.push_back(make("traffic_connections", s, draw_traffic));
  }
  {
    auto s = traffic_with_rows();
    s->view.top_focus = true;
    s->view.scroll = 4;
    s->view.selected = 6;
    snprintf(s->view.status, sizeof s->view.status, "%s",
             "A LISTENING PORT HAS NO REMOTE ADDRESS TO BLOCK");
    s->view.status_error = true;
    out.push_back(make("traffic_connections_button_focus", s, draw_traffic));
  }
  {
    auto s = std::make_shared<TrafficScene>();
    out.push_back(make("traffic_no_connections", s, draw_traffic));
  }
  {
    // Block dialog with a host rule of 155 bytes (row 0, no rule covers it yet).
    auto s = std::make_shared<TrafficScene>();
    std::vector<qm_traffic_row> rows = sample_traffic_rows();
    qm_traffic_set_rows(&s->view, rows.data(), rows.size(), 0, &s->list);
    s->view.selected = 0;
    qm_traffic_key_action(&s->view, &s->list, QM_TRAFFIC_KEY_ACTIVATE);
    s->view.choice = 0;
    out.push_back(make("traffic_dialog_block_host", s, draw_traffic));
  }
  {
    auto s = traffic_with_rows();
    s->view.selected = 2;  // no host name: ip only
    qm_traffic_key_action(&s->view, &s->list, QM_TRAFFIC_KEY_ACTIVATE);
    out.push_back(make("traffic_dialog_block_ip", s, draw_traffic));
  }
  {
    auto s = traffic_with_rows();
    s->view.page = 1;
    fill_full_blocklist(&s->list);
    s->view.rule_selected = 5;
    snprintf(s->view.status, sizeof s->view.status, "%s", "REMOVED FROM THE BLOCKLIST");
    out.push_back(make("traffic_blocklist_full", s, draw_traffic));
  }
  {
    auto s = traffic_with_rows();
    s->view.page = 1;
    s->view.rule_selected = 1;
    qm_traffic_key_action(&s->view, &s->list, QM_TRAFFIC_KEY_ACTIVATE);
    out.push_back(make("traffic_dialog_remove", s, draw_traffic));
  }
  {
    auto s = std::make_shared<TrafficScene>();
    s->view.page = 1;
    s->view.top_focus = true;
    out.push_back(make("traffic_blocklist_empty", s, draw_traffic));
  }
  {
    // A file saved with CRLF line ends: the invalid-line prefix followed by blanks only holds no
    // line and is not warned about; the one real invalid line is.
    auto s = traffic_with_rows();
    memset(&s->list, 0, sizeof s->list);
    load_blocklist_text(&s->list,
                        "host:nas.lan\r\n# invalid (not used): \r\n# invalid (not used):   \r\n"
                        "HOST:printer.lan\r\nip:192.168.1.77/24\r\n");
    s->view.page = 1;
    snprintf(s->view.status, sizeof s->view.status, "%s",
             "THE PROVIDER HOST SIGNATURE COULD NOT BE VERIFIED; BLOCKLIST NOT SENT TO IT");
    s->view.status_error = true;
    out.push_back(make("traffic_blocklist_crlf_unverified", s, draw_traffic));
  }
  {
    // The largest file read, 1 MiB of distinct rules: 4,096 taken, the rest counted.
    auto s = traffic_with_rows();
    memset(&s->list, 0, sizeof s->list);
    std::string text;
    for (size_t i = 0;; ++i) {
      const std::string line = "host:h" + std::to_string(i) + ".example.lan\n";
      if (text.size() + line.size() > QM_BLOCK_FILE_MAX) break;
      text += line;
    }
    load_blocklist_text(&s->list, text);
    s->view.page = 1;
    s->view.rule_selected = 4095;
    s->view.rule_scroll = 4082;
    snprintf(s->view.status, sizeof s->view.status, "%s",
             "THE PROVIDER HOST WAS BUSY; THE BLOCKLIST WILL BE SENT TO IT SHORTLY");
    out.push_back(make("traffic_blocklist_one_mebibyte", s, draw_traffic));
  }
  return out;
}

std::vector<UiShot> diag_shots() {
  std::vector<UiShot> out;
  {
    auto s = std::make_shared<DiagScene>();
    add_log_lines(&s->view.report, 3);
    out.push_back(make("diag_no_links", s, draw_diag));
  }
  {
    auto s = std::make_shared<DiagScene>();
    set_sample_links(&s->view);
    s->view.list_focus = true;
    s->view.selected = 1;
    out.push_back(make("diag_idle", s, draw_diag));
  }
  {
    auto s = std::make_shared<DiagScene>();
    set_sample_links(&s->view);
    make_running(&s->view.report);
    add_log_lines(&s->view.report, 9);
    s->view.vpn = true;
    out.push_back(make("diag_running", s, draw_diag));
  }
  {
    auto s = std::make_shared<DiagScene>();
    set_sample_links(&s->view);
    make_finished(&s->view.report, /*combined=*/true);
    add_log_lines(&s->view.report, 64);
    s->view.tool = 3;
    out.push_back(make("diag_done_combined", s, draw_diag));
  }
  {
    auto s = std::make_shared<DiagScene>();
    set_sample_links(&s->view);
    make_finished(&s->view.report, /*combined=*/false);
    add_log_lines(&s->view.report, 64);
    s->view.tool = 1;
    out.push_back(make("diag_done", s, draw_diag));
  }
  return out;
}

std::vector<UiShot> settings_shots() {
  std::vector<UiShot> out;
  // Every row focused, the values in their varied forms.
  for (int32_t row = 0; row < QM_SETTINGS_ROWS; ++row) {
    auto s = std::make_shared<SettingsScene>();
    s->view.row = row;
    s->view.s.locale = static_cast<uint32_t>(row);  // each language name once
    s->view.s.mobile_limit_mb = row % 2 ? 10000 : 0;
    s->view.s.start_at_login = row % 3 == 0;
    s->view.s.keep_in_menu_bar = row % 2 == 0;
    s->view.s.check_at_launch = row % 2 == 1;
    s->view.extension = row % 8;
    s->view.login = row % 4;
    s->view.update = row;
    snprintf(s->view.update_version, sizeof s->view.update_version, "%s", "12.345.678901");
    if (row == 8) snprintf(s->view.status, sizeof s->view.status, "%s", "COULD NOT SAVE THE SETTINGS");
    char name[32];
    snprintf(name, sizeof name, "settings_row%d", row);
    out.push_back(make(name, s, draw_settings));
  }
  {
    // The status lines of the provider host's activation, the longest first. The shell keeps
    // a filled format already translated, so that one is filled in at each drawing.
    struct Status {
      const char* name;
      const char* text;
      int32_t extension;
    };
    for (const Status& st :
         {Status{"settings_provider_unverified", QM_TEXT_EXTENSION_UNVERIFIED, QM_EXTENSION_FAILED},
          Status{"settings_provider_not_started", QM_TEXT_EXTENSION_NOT_STARTED,
                 QM_EXTENSION_MISSING},
          Status{"settings_provider_failed_code", QM_TEXT_EXTENSION_FAILED_CODE,
                 QM_EXTENSION_FAILED}}) {
      auto s = std::make_shared<SettingsScene>();
      s->view.row = 1;
      s->view.extension = st.extension;
      const char* text = st.text;
      out.push_back(make(st.name, s, [text](qm_frame* f, SettingsScene& sc) {
        if (strchr(text, '%'))
          snprintf(sc.view.status, sizeof sc.view.status, qm_tr(text), 127);
        else
          snprintf(sc.view.status, sizeof sc.view.status, "%s", text);
        draw_settings(f, sc);
      }));
    }
  }
  {
    // A settings.txt that was refused: the defaults hold with the update check at launch off.
    auto s = std::make_shared<SettingsScene>();
    s->view.s.check_at_launch = false;
    s->view.extension = QM_EXTENSION_NOT_IN_BUILD;
    snprintf(s->view.status, sizeof s->view.status, "%s", QM_TEXT_SETTINGS_UNREADABLE);
    out.push_back(make("settings_file_unreadable", s, draw_settings));
  }
  for (int32_t state = 0; state <= QM_UPDATE_UI_NEEDS_ROOT; ++state) {
    auto s = std::make_shared<SettingsScene>();
    s->view.row = 6;
    s->view.update = state;
    s->view.extension = QM_EXTENSION_ENABLED;
    s->view.login = QM_LOGIN_ON;
    s->view.s.start_at_login = true;
    snprintf(s->view.update_version, sizeof s->view.update_version, "%s", "123456.123456.123456");
    s->view.install_received = 300;
    s->view.install_total = state == QM_UPDATE_UI_DOWNLOADING ? 1000 : 0;
    char name[32];
    snprintf(name, sizeof name, "settings_update%d", state);
    out.push_back(make(name, s, draw_settings));
  }
  // The notice of a window that waits at its start for an update to end, in the top-left
  // corner of the frame (the rest is not shown).
  for (const auto& [name, reason] :
       {std::pair{"update_wait_under_way", qm_update_wait_reason::under_way},
        std::pair{"update_wait_interrupted", qm_update_wait_reason::interrupted},
        std::pair{"update_wait_gave_up", qm_update_wait_reason::gave_up}}) {
    const qm_update_wait_view view{reason, 30};
    out.push_back({name, [view](qm_frame* f) {
                     qm_frame_fill(f, 0, 0, QM_FRAME_WIDTH, QM_FRAME_HEIGHT, QM_COLOR_BACKGROUND);
                     qm_render_update_wait(f, &view);
                   }});
  }
  return out;
}

}  // namespace qmui
