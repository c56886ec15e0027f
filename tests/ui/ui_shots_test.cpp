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
    // Wi-Fi tab.
    {"wlan_no_adapter", {0x8b8b6df419d4f8b8ull, 0x44cca863b99d12f0ull}},
    {"wlan_two_adapters", {0xa2a3f6291464b02aull, 0xc84db1f3dfa7ce27ull}},
    {"wlan_not_scanned", {0xfca3127ccf34a7d5ull, 0xe729916b2d58af8ull}},
    {"wlan_scanned_empty", {0x527307766cadb341ull, 0x48a3bdcb340e68e4ull}},
    {"wlan_13_networks", {0xa3fccefb026fd771ull, 0xbf8f224b9b2e1e8ull}},
    {"wlan_64_networks", {0x76fbd3ea0d72c7aull, 0x109a4ed7df1ce8bbull}},
    {"wlan_hidden_names", {0x83f73a833b599bb8ull, 0x7d6d2f57f1eabb8dull}},
    {"wlan_security_words", {0xda09e1db32a69f98ull, 0xf637db6fd1e241eull}},
    {"wlan_portal", {0xc7632e4bcaa5f5bull, 0x6076d5dbaaff1788ull}},
    {"wlan_busy", {0xe7aed1e9781669b7ull, 0xde71aaab7b9663f2ull}},
    {"wlan_form_password", {0x6d58bad44a045160ull, 0x2a7e106d88f52031ull}},
    {"wlan_form_enterprise", {0x8cb09dbdf5ee291cull, 0xf00772f2dbe86b75ull}},
    {"wlan_form_hidden", {0x9f07834a191968f8ull, 0x727e45a89899e2d5ull}},
    {"wlan_form_forget", {0x4377ee4b4656b6c5ull, 0x8c6def0eb2ddcull}},
    // Monitor, chrome and primitives.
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
