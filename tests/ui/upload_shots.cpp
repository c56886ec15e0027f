// Named states of the upload screen for the golden hashes, the pictures and the fit check.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "screen_fixtures.h"
#include "ui/monitor/monitor.h"
#include "ui/upload/upload.h"
#include "ui_fixtures.h"
#include "ui_shots.h"

namespace qmui {

namespace {

struct UploadScene {
  std::unique_ptr<qm_ui_state> ui = std::make_unique<qm_ui_state>();
  std::unique_ptr<qm_gui_upload> view = std::make_unique<qm_gui_upload>();
  UploadScene() {
    qm_ui_init(ui.get());
    ui->tab = QM_TAB_UPLOAD;
    ui->route = QM_ROUTE_OK;
    ui->focused = true;
    ui->tabbar = false;  // the keys act on the form
    qm_gui_upload_init(view.get());
  }
  void inventory(std::initializer_list<LinkSpec> links) {
    const qm_observation obs = make_observation(links);
    qm_gui_upload_inventory(view.get(), &obs);
  }
  void draw(qm_frame* f) const {
    uint32_t w, h;
    const qm_logo* logo = shot_logo(&w, &h);
    qm_render_ui(f, nullptr, nullptr, ui.get(), logo, w, h);
    qm_render_upload(f, view.get());
  }
};

UiShot upload_shot(const std::string& name, std::shared_ptr<UploadScene> s) {
  return {name, [s](qm_frame* f) { s->draw(f); }};
}

// A filled form over two links and a phone, the wired link chosen.
std::shared_ptr<UploadScene> filled() {
  auto s = std::make_shared<UploadScene>();
  s->inventory({{.index = 2, .name = "en0", .label = "Ethernet"},
                {.index = 3, .name = "wlan0", .label = "Wi-Fi", .ipv6 = true},
                {.index = 7, .name = "usb0", .label = "iPhone USB"}});
  qm_gui_upload_set_source(s->view.get(), "/home/user/Videos/holiday-2026.mov");
  snprintf(s->view->endpoint, sizeof s->view->endpoint, "https://s3.eu-central-1.example.com");
  snprintf(s->view->region, sizeof s->view->region, "eu-central-1");
  snprintf(s->view->bucket, sizeof s->view->bucket, "family-archive");
  s->view->link = 1;
  snprintf(s->view->link_name, sizeof s->view->link_name, "en0");
  s->view->focus = QM_UP_START;
  return s;
}

void progress(UploadScene& s, uint64_t done, uint64_t total, bool rate) {
  qm_gui_upload_progress(s.view.get(), 0, total, 10 * kSec);
  if (rate) qm_gui_upload_progress(s.view.get(), done / 2, total, 40 * kSec);
  qm_gui_upload_progress(s.view.get(), done, total, 70 * kSec);
}

}  // namespace

std::vector<UiShot> upload_shots() {
  std::vector<UiShot> out;
  out.push_back(upload_shot("upload_empty", std::make_shared<UploadScene>()));
  out.push_back(upload_shot("upload_filled", filled()));
  {
    // An upload.txt that was refused: the empty form says why it is empty.
    auto s = std::make_shared<UploadScene>();
    s->view->message = QM_TEXT_UPLOAD_UNREADABLE;
    out.push_back(upload_shot("upload_file_unreadable", s));
  }
  {
    auto s = filled();
    qm_gui_upload_pointer(s->view.get(), 400, 380);  // SET KEYS
    s->view->editing = true;
    qm_gui_upload_text(s->view.get(), "AKIAIOSFODNN7EXAMPLE", 20);
    s->view->focus = QM_UP_SECRET;
    qm_gui_upload_text(s->view.get(), "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", 40);
    out.push_back(upload_shot("upload_keys_open", s));
  }
  {
    auto s = filled();
    qm_gui_upload_pointer(s->view.get(), 400, 380);
    out.push_back(upload_shot("upload_keys_empty", s));
  }
  {
    auto s = filled();
    qm_gui_upload_started(s->view.get(), false);
    progress(*s, 1'234'567'890, 4'000'000'000, true);
    out.push_back(upload_shot("upload_running", s));
  }
  {
    auto s = filled();
    qm_gui_upload_started(s->view.get(), true);
    s->view->focus = QM_UP_DELETE;
    out.push_back(upload_shot("upload_delete_running", s));
  }
  for (int32_t o = 1; o <= QM_UPLOAD_OUTCOME_LAST; ++o) {
    auto s = filled();
    qm_gui_upload_started(s->view.get(), o == 3 || o == 14);
    // Outcomes decided before any byte was sent show no progress.
    if (o == 1 || o == 2 || o == 4 || o == 8 || o == 9 || o == 13)
      progress(*s, o == 1 ? 100'000'000 : 52'428'800, 100'000'000, true);
    const int64_t http = o == 5 ? 403 : o == 13 ? 500 : o == 8 ? 0 : 200;
    qm_gui_upload_finished(s->view.get(), o, http, o == 2 || o == 4 || o == 8 || o == 13, false);
    char name[32];
    snprintf(name, sizeof name, "upload_outcome_%d", o);
    out.push_back(upload_shot(name, s));
  }
  {
    auto s = filled();
    qm_gui_upload_started(s->view.get(), false);
    progress(*s, 100'000'000, 100'000'000, true);
    qm_gui_upload_finished(s->view.get(), QM_UPLOAD_COMPLETE, 200, false, true);
    out.push_back(upload_shot("upload_resumed", s));
  }
  {
    // Everything below the buttons at once: keys open, an HTTP line, progress and the journal
    // note must all end above the footer.
    auto s = filled();
    qm_gui_upload_started(s->view.get(), false);
    progress(*s, 52'428'800, 100'000'000, true);
    qm_gui_upload_finished(s->view.get(), QM_UPLOAD_REFUSED, 403, true, false);
    qm_gui_upload_pointer(s->view.get(), 400, 380);
    out.push_back(upload_shot("upload_keys_over_outcome", s));
  }
  struct phone {
    const char* name;
    bool off;
    uint64_t limit;
  };
  for (const phone& p : {phone{"upload_phone_off", true, 0}, phone{"upload_phone_limit", false, 500'000'000},
                         phone{"upload_phone_no_limit", false, 0}}) {
    auto s = filled();
    s->view->links[2].mobile_off = p.off;
    s->view->mobile_limit_bytes = p.limit;
    s->view->link = 3;
    s->view->focus = QM_UP_LINK;
    out.push_back(upload_shot(p.name, s));
  }
  {
    auto s = filled();
    s->inventory({{.index = 4, .name = "wlp2s0", .label = "B\xC3\xBCro-WLAN"},
                  {.index = 5, .name = "enx00e04c6806ab", .label = "Thunderbolt Ethernet Adapter 10 (2.5 Gbit)"}});
    s->view->link = 1;
    out.push_back(upload_shot("upload_label_ascii_only", s));
    auto t = std::make_shared<UploadScene>();
    *t->view = *s->view;
    t->view->link = 2;
    out.push_back(upload_shot("upload_label_long", t));
  }
  {
    // The longest values: a 4,095-byte path, a 1,023-byte object key, a 299-byte endpoint,
    // 63-byte region and bucket, a 64-byte profile; the key field is being edited.
    auto s = filled();
    qm_gui_upload_set_source(s->view.get(), long_path(4095).c_str());
    s->view->key_auto = false;
    std::string key(1000, 'k');
    key += "-END-OF-THE-KEY-1023b";
    snprintf(s->view->key, sizeof s->view->key, "%s", key.substr(0, 1023).c_str());
    snprintf(s->view->endpoint, sizeof s->view->endpoint, "https://%s", std::string(291, 'e').c_str());
    snprintf(s->view->region, sizeof s->view->region, "%s", std::string(63, 'r').c_str());
    snprintf(s->view->bucket, sizeof s->view->bucket, "%s", std::string(63, 'b').c_str());
    snprintf(s->view->profile, sizeof s->view->profile, "%s", std::string(64, 'p').c_str());
    s->view->focus = QM_UP_KEY;
    s->view->editing = true;
    out.push_back(upload_shot("upload_longest_values", s));
  }
  return out;
}

}  // namespace qmui
