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
    {"upload_empty", {0xe210ebd66679b4c4ull, 0x54cde12d1d7c7fecull}},
    {"upload_filled", {0xa6848c51ce27e524ull, 0xf73620b95b375221ull}},
    {"upload_keys_open", {0x436a3661f72792e3ull, 0xb555797c1ee3cc28ull}},
    {"upload_keys_empty", {0xb66fbed817450cbbull, 0xd2d32bfdc8918d2cull}},
    {"upload_running", {0x5a499963016e8818ull, 0xba7386e2105b2bf5ull}},
    {"upload_delete_running", {0x99d0c91e740f5d88ull, 0x6c0ef20082bad825ull}},
    {"upload_outcome_1", {0xbbfb2ed072174074ull, 0x2a047928997fd629ull}},
    {"upload_outcome_2", {0x7fb5af02d8aeb5acull, 0x119258daa67014d9ull}},
    {"upload_outcome_3", {0x747e4386accb264ull, 0x60a0c70924ac9c9ull}},
    {"upload_outcome_4", {0x9e136be24b36eafcull, 0x9aad0c8b9c815721ull}},
    {"upload_outcome_5", {0x7ce35e5c83909bcull, 0x37199e963d96edc9ull}},
    {"upload_outcome_6", {0x53261e7f0d6c931cull, 0x878931685343b151ull}},
    {"upload_outcome_7", {0x9beae4a409551984ull, 0xf79940d0d8f81199ull}},
    {"upload_outcome_8", {0x165ff0e0a27d714cull, 0x45c08770505ffe39ull}},
    {"upload_outcome_9", {0x296333f474a7274ull, 0x133d6a7b8669db01ull}},
    {"upload_outcome_10", {0xff0a6ea7bbfa017cull, 0xc85ff001656a64f9ull}},
    {"upload_outcome_11", {0x3eae3e7d315feafcull, 0xe6884c570a98fb79ull}},
    {"upload_outcome_12", {0x25fbd763f060a9ccull, 0x9c6cf9f2d542f9a9ull}},
    {"upload_outcome_13", {0xd1855a058f7361e4ull, 0x2dec58b798886089ull}},
    {"upload_outcome_14", {0x9024129d7647f85cull, 0x9c4dd8488336019ull}},
    {"upload_resumed", {0xfa07a99bf37cd70cull, 0xf6d7b95ca3b63ab1ull}},
    {"upload_keys_over_outcome", {0xa57523e89381c7abull, 0x3f397e764fdaf1dcull}},
    {"upload_phone_off", {0x11e7609b6a9f6ec4ull, 0x5cb677a1aaf5b3d4ull}},
    {"upload_phone_limit", {0xeac897ebe7cd1c88ull, 0x4d9fddaa6d34ccbcull}},
    {"upload_phone_no_limit", {0x75921fd4b51f3970ull, 0x465dca02245427d5ull}},
    {"upload_label_ascii_only", {0x120915cb661c5badull, 0xc08b29c8b702b748ull}},
    {"upload_label_long", {0x9d93a2242756f614ull, 0x144af4deb75c6891ull}},
    {"upload_longest_values", {0x4ce5bf6e9f65e87ull, 0xb96f070ef40101eull}},
    {"chrome_tab1", {0x8b2c1eaeb41f775dull, 0xd6958a5dbe21b33dull}},
    {"chrome_tab2", {0xf08834f492ad511ull, 0x101021d069f4c769ull}},
    {"chrome_tab3", {0x27928ca430946f59ull, 0xfb093304dcfe1da9ull}},
    {"chrome_tab4", {0x1d346576457a7deull, 0x5c8dea9409558c7aull}},
    {"chrome_tab5", {0xd983afeef79f0121ull, 0xa9df83be5cf98009ull}},
    {"chrome_tab6", {0x4781ec3007ec1a7aull, 0x46c9e7abf0bd5334ull}},
    {"widgets_gallery", {0xe7b641b964abbd0dull, 0x5ba9adcb171816d2ull}},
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
