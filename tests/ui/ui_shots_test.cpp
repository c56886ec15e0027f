// Named states of every screen: golden frame hashes in English and German, the fit and overlap
// check in all nine languages, and (with QM_UISHOTS_DIR set, see tools/uishots) PNG pictures.
#include <gtest/gtest.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <sstream>

#include "common/png_frame.h"
#include "ui/catalog.h"
#include "common/ui_fit.h"
#include "ui/locale_guard.h"
#include "ui_shots.h"

namespace {

uint64_t render_hash(qm_frame* f, const qmui::UiShot& s, unsigned locale) {
  qm_ui_set_locale(locale);
  memset(f->px, 0x5A, sizeof f->px);  // the chrome must paint every pixel
  s.draw(f);
  return qm_frame_hash(f->px, sizeof f->px);
}

// Golden hashes: {state, English, German}. A changed picture changes its hash: look at the new
// PNG (tools/uishots) before updating a value here.
const std::map<std::string, std::pair<uint64_t, uint64_t>> kGolden = {
    {"monitor_empty", {0x717c6449b1356f00ull, 0x4bdab094d7d68c2dull}},
    {"monitor_measuring", {0xf4608bdf1bdb29ceull, 0x178441df5df477ceull}},
    {"monitor_two_links", {0xbf654e7c3695eb33ull, 0x37d7353ccaa1f933ull}},
    {"monitor_nine_links", {0xf317941bfc7619acull, 0x1356cb63ae391cd5ull}},
    {"monitor_vpn_no_route", {0xad1f22720c48970dull, 0x668ddc2e87d866eull}},
    {"chrome_tab1", {0x8b2c1eaeb41f775dull, 0xd6958a5dbe21b33dull}},
    {"chrome_tab2", {0xf08834f492ad511ull, 0x101021d069f4c769ull}},
    {"chrome_tab3", {0x27928ca430946f59ull, 0xfb093304dcfe1da9ull}},
    {"chrome_tab4", {0x1d346576457a7deull, 0x5c8dea9409558c7aull}},
    {"chrome_tab5", {0xd983afeef79f0121ull, 0xa9df83be5cf98009ull}},
    {"chrome_tab6", {0x4781ec3007ec1a7aull, 0x46c9e7abf0bd5334ull}},
    {"widgets_gallery", {0xe7b641b964abbd0dull, 0x5ba9adcb171816d2ull}},
    {"traffic_connections", {0x1fd6060d86ca5a7full, 0x83a28c71f7790fa6ull}},
    {"traffic_connections_button_focus", {0xb017e8fc836a0ea7ull, 0xbde426147fa81ddcull}},
    {"traffic_no_connections", {0x94fdbf16d0571c2bull, 0xc39e5f7257a4cd72ull}},
    {"traffic_dialog_block_host", {0xc322b6df7fc41606ull, 0x827235b7462aed23ull}},
    {"traffic_dialog_block_ip", {0x2e43edc778c3be51ull, 0x4fa57b186e7a8854ull}},
    {"traffic_blocklist_full", {0xcc5b93590ec79e63ull, 0x17f93618a4f85ce3ull}},
    {"traffic_dialog_remove", {0x42a33dbfe71bafe4ull, 0x5c07131a8b55cc38ull}},
    {"traffic_blocklist_empty", {0x7c6f9fbadbc419d7ull, 0x438b9768138279dfull}},
    {"diag_no_links", {0x17ad5f1517b06aefull, 0xe35dd925404e7ec7ull}},
    {"diag_idle", {0xab8cf8fc8fb6cbd2ull, 0x46e4f78cf441ec72ull}},
    {"diag_running", {0x76ecba46a0679071ull, 0x892b81842572858full}},
    {"diag_done_combined", {0x45a829056ee84d2ull, 0xfe53593bb9653264ull}},
    {"diag_done", {0x16716950c08cf430ull, 0x6bc3f5ef89a3ead3ull}},
    {"settings_row0", {0xd4e7f63ff444ffbfull, 0x581db30dc91dd1feull}},
    {"settings_row1", {0x86f83cda427440d0ull, 0x564b2fcbc116e649ull}},
    {"settings_row2", {0x49ddeaad1b495557ull, 0xe4398a2c453c06eull}},
    {"settings_row3", {0x2248b3efcb00ebc0ull, 0xced66a4087a8900eull}},
    {"settings_row4", {0xbb53ec826cace427ull, 0x3a026dc99b4a9dceull}},
    {"settings_row5", {0xa0277e9053c96010ull, 0x94a6df5c48da1a6eull}},
    {"settings_row6", {0x195c5f7e8249b680ull, 0x7ef77ef6e42161f9ull}},
    {"settings_row7", {0x1327c82b5e4ca090ull, 0x9b72cb7c37df8a81ull}},
    {"settings_row8", {0x56bbc35ffc79e30dull, 0x830bbb1c299a005full}},
    {"settings_update0", {0xae04ce6924084f78ull, 0xfc0061a4913639b1ull}},
    {"settings_update1", {0xe342c985c9fe6d78ull, 0x27bcaa0f84862e51ull}},
    {"settings_update2", {0x114b6634d2f17f98ull, 0x859975c7ddb96591ull}},
    {"settings_update3", {0xeccfe47f5cde8920ull, 0xcd3ffb21853f9a01ull}},
    {"settings_update4", {0xde10f69536547ab0ull, 0xd63c31f1a47f8b89ull}},
    {"settings_update5", {0x3c776cf40606d6b0ull, 0xe6d4d17bd8bf1591ull}},
    {"settings_update6", {0x7f6c3b379b8856f8ull, 0x41a764955bd9e7d1ull}},
    {"settings_update7", {0x87687a169ba8fc30ull, 0x629e672f80bb91b9ull}},
    {"settings_update8", {0x2deb4e2a8c4175b0ull, 0x8381eb51cf571cb1ull}},
    {"settings_update9", {0x3c776cf40606d6b0ull, 0xe6d4d17bd8bf1591ull}},
    {"settings_update10", {0xd0954c68a61063c0ull, 0x708806df22ee29f1ull}},
};

TEST(UiShots, GoldenHashesInEnglishAndGerman) {
  LocaleGuard guard(0);
  auto f = std::make_unique<qm_frame>();
  for (const qmui::UiShot& s : qmui::all_ui_shots()) {
    auto it = kGolden.find(s.name);
    const uint64_t en = render_hash(f.get(), s, 0), de = render_hash(f.get(), s, 1);
    if (it == kGolden.end()) {
      ADD_FAILURE() << "no golden hash for " << s.name << ": {\"" << s.name << "\", {0x"
                    << std::hex << en << "ull, 0x" << de << "ull}},";
      continue;
    }
    EXPECT_EQ(en, it->second.first) << s.name << " en: 0x" << std::hex << en;
    EXPECT_EQ(de, it->second.second) << s.name << " de: 0x" << std::hex << de;
  }
}

TEST(UiShots, EveryStateFitsInEveryLanguage) {
  // Both forms of the tab shortcut: the Linux shell shows the Ctrl one.
  for (int ctrl : {0, 1}) {
    qm_ui_set_tab_hint_ctrl(ctrl);
    for (const qmui::UiShot& s : qmui::all_ui_shots())
      EXPECT_TRUE(qmtest::ui_fits_all_locales(s.draw)) << s.name << " ctrl " << ctrl;
  }
  qm_ui_set_tab_hint_ctrl(0);
}

// The picture tool: QM_UISHOTS_DIR names the folder, QM_UISHOTS_LOCALES the languages
// (codes separated by commas, default "en,de"; "all" for all nine).
TEST(UiShots, WritePictures) {
  const char* dir = getenv("QM_UISHOTS_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "QM_UISHOTS_DIR not set";
  const char* which = getenv("QM_UISHOTS_LOCALES");
  std::string wanted = which && *which ? which : "en,de";
  LocaleGuard guard(0);
  auto f = std::make_unique<qm_frame>();
  for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
    const std::string code = qm_locale_codes[l];
    if (wanted != "all" && ("," + wanted + ",").find("," + code + ",") == std::string::npos)
      continue;
    for (const qmui::UiShot& s : qmui::all_ui_shots()) {
      const uint64_t h = render_hash(f.get(), s, l);
      const std::string path = std::string(dir) + "/" + s.name + "_" + code + ".png";
      ASSERT_TRUE(qmtest::write_png(path, *f)) << path;
      printf("%s %s frame_hash=%016" PRIx64 " png=%s\n", s.name.c_str(), code.c_str(), h,
             path.c_str());
    }
  }
}

}  // namespace
