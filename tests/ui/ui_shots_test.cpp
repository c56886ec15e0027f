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
    {"monitor_nine_links", {0xf317941bfc7619acull, 0x15845ba9aa953831ull}},
    {"monitor_vpn_no_route", {0xad1f22720c48970dull, 0x668ddc2e87d866eull}},
    {"upload_empty", {0xe210ebd66679b4c4ull, 0x903b1d2f8c758dacull}},
    {"upload_filled", {0xa6848c51ce27e524ull, 0x3ae7afada1ec2861ull}},
    {"upload_keys_open", {0x436a3661f72792e3ull, 0x1680e4d315dadac8ull}},
    {"upload_keys_empty", {0xb66fbed817450cbbull, 0x768192ca3315c4cull}},
    {"upload_running", {0x5a499963016e8818ull, 0xa6f1755383f9fab5ull}},
    {"upload_delete_running", {0xa04be3d896cc8848ull, 0x93570020f25162c5ull}},
    {"upload_outcome_1", {0xbbfb2ed072174074ull, 0x326ea10b0f95e469ull}},
    {"upload_outcome_2", {0x7fb5af02d8aeb5acull, 0xf2aa63cd014e0739ull}},
    {"upload_outcome_3", {0x747e4386accb264ull, 0x24e13738a3c43609ull}},
    {"upload_outcome_4", {0x9e136be24b36eafcull, 0xf04c0eb0bfe102e1ull}},
    {"upload_outcome_5", {0x7ce35e5c83909bcull, 0xfc93be0bc6ae3989ull}},
    {"upload_outcome_6", {0x53261e7f0d6c931cull, 0x9a0ed99081b16559ull}},
    {"upload_outcome_7", {0x9beae4a409551984ull, 0x5f4d4569d9638fd9ull}},
    {"upload_outcome_8", {0x165ff0e0a27d714cull, 0x185e762f663ddef9ull}},
    {"upload_outcome_9", {0x296333f474a7274ull, 0x2d7d3e4863916c41ull}},
    {"upload_outcome_10", {0xff0a6ea7bbfa017cull, 0xdc4b1da07d2e2039ull}},
    {"upload_outcome_11", {0x3eae3e7d315feafcull, 0xb54f99c07abde6b9ull}},
    {"upload_outcome_12", {0x25fbd763f060a9ccull, 0x22da7cafe4b30e9ull}},
    {"upload_outcome_13", {0xd1855a058f7361e4ull, 0x6c7a19a80497d5c9ull}},
    {"upload_outcome_14", {0x9024129d7647f85cull, 0x4d24f816bd1937c1ull}},
    {"upload_resumed", {0xfa07a99bf37cd70cull, 0xca9b45f3179cf571ull}},
    {"upload_keys_over_outcome", {0xa57523e89381c7abull, 0xaf163a7286c3b37cull}},
    {"upload_phone_off", {0x11e7609b6a9f6ec4ull, 0x80591e29d460564ull}},
    {"upload_phone_limit", {0xeac897ebe7cd1c88ull, 0x344c09e8d5fea50cull}},
    {"upload_phone_no_limit", {0x75921fd4b51f3970ull, 0x90d7a804648508f5ull}},
    {"upload_label_ascii_only", {0x120915cb661c5badull, 0x86061c5d52ead7b8ull}},
    {"upload_label_long", {0x2b04e5aff32e818dull, 0x71996ae36b023b48ull}},
    {"upload_longest_values", {0x4ce5bf6e9f65e87ull, 0x7dfb8fc6e870cc6eull}},
    {"chrome_tab1", {0x8b2c1eaeb41f775dull, 0xd6958a5dbe21b33dull}},
    {"chrome_tab2", {0xf08834f492ad511ull, 0x101021d069f4c769ull}},
    {"chrome_tab3", {0x27928ca430946f59ull, 0xfb093304dcfe1da9ull}},
    {"chrome_tab4", {0x1d346576457a7deull, 0x5c8dea9409558c7aull}},
    {"chrome_tab5", {0xd983afeef79f0121ull, 0xa9df83be5cf98009ull}},
    {"chrome_tab6", {0x4781ec3007ec1a7aull, 0x46c9e7abf0bd5334ull}},
    {"widgets_gallery", {0xe7b641b964abbd0dull, 0x5ba9adcb171816d2ull}},
    {"download_empty", {0x4977871d06ffde85ull, 0xc194887a25d6617cull}},
    {"download_web_ready", {0x70b2c32a73abed9cull, 0x1ace7011f90c9d0dull}},
    {"download_magnet_editing", {0x4174f36abe49a552ull, 0xf441d21889eca5eaull}},
    {"download_not_supported", {0xea6120f65fecafc4ull, 0x72fc7df65f337524ull}},
    {"download_web_running", {0xfa24ffb833d2a5cull, 0x4ad2945f3b356e91ull}},
    {"download_web_waiting", {0xad32a298d7c891a1ull, 0x7089052f3bb9ba2cull}},
    {"download_web_small_of_large", {0x7da5ee4593a09e4eull, 0x70593394116c071full}},
    {"download_torrent_phase0", {0xb0834244b2043125ull, 0xfc27df6980d04f7dull}},
    {"download_torrent_phase1", {0x46214f4ce9bd9dull, 0x2f1f45763bd269adull}},
    {"download_torrent_phase2", {0xa550d45827f99c6dull, 0x89168fbdb29e3525ull}},
    {"download_torrent_phase3", {0xc1ec82f5a65961bdull, 0x9d230635b89f629dull}},
    {"download_torrent_phase4", {0x92c359288c746a95ull, 0x1ca4f41fa5f0e0a5ull}},
    {"download_torrent_phase5", {0x97a57d44f8b3bd61ull, 0xc0abcea22a36ce59ull}},
    {"download_torrent_phase7", {0x594415539b685f35ull, 0xecf75c0f0722fa25ull}},
    {"download_torrent_private", {0xb41ff1982c4bc854ull, 0xa5d26f11c9924630ull}},
    {"download_error_no_link", {0x76c7531c40a1adedull, 0xce6e35d3a68b3b30ull}},
    {"download_error_no_destination", {0x473ddccf6bb24b61ull, 0xe92d9533da8a8201ull}},
    {"download_error_check", {0x86f3a9c183e476cdull, 0x632ac2ce8111c0d4ull}},
    {"download_error_unsupported", {0x526b83ff14f69f21ull, 0x277c5f74721f9f50ull}},
    {"download_error_mobile", {0x6aee493846cd4cddull, 0x485baadf0c9f3ba4ull}},
    {"download_error_exists", {0x7bbf1d76bae27328ull, 0xfdbaa046e55e3851ull}},
    {"download_error_io", {0xa10622f81cdbfd58ull, 0x7a9354273a12d2d1ull}},
    {"download_error_integrity", {0x7d7596cb25508330ull, 0x9960ed2a18b7dd1ull}},
    {"download_error_budget", {0x46c6fbb7bc42acb8ull, 0xb50d10519a2d8cd1ull}},
    {"download_error_stalled", {0xdc0afe515d741e60ull, 0x7eefbf29f5e9c021ull}},
    {"download_error_cancelled", {0x643a88bb248995b8ull, 0xa6febdd4a33ea839ull}},
    {"download_error_other", {0xcb3a421727737948ull, 0x7c0e19f6e2cf88b1ull}},
    {"download_nine_links_scrolled", {0x532ffa28fcfc3416ull, 0xc7b5ced20b2cc2efull}},
    {"download_mobile_rows", {0xa24efa4bd2262f12ull, 0x1d56e54d15594e93ull}},
    {"chooser_folders", {0x52064555fbc0bc36ull, 0x9d9f4ade9da3c40aull}},
    {"chooser_files", {0xa1ffd625da45854eull, 0x6dae5cccd860145aull}},
    {"chooser_reading", {0xe1f398afccf784eeull, 0x8dbe88d047c9af62ull}},
    {"chooser_empty", {0x5369bbce9dc1a217ull, 0xf0f1a9d907a8eef3ull}},
    {"chooser_truncated_error", {0x5fd623a1fb42adefull, 0x1f0d080cd78aaa47ull}},
    {"chooser_new_folder_long", {0xc755cb645b140f9ull, 0x52c77a349c1c7402ull}},
    {"chooser_error_1", {0xa29762d847ae5713ull, 0x47fc83990e75d49full}},
    {"chooser_error_2", {0x4a788e61775c57c3ull, 0x3c6352ce1d882ee3ull}},
    {"chooser_error_22", {0x6380f23fc957b633ull, 0xb4cb4462dc8a1b76ull}},
    {"chooser_error_38", {0x2805a2ef7484459aull, 0x2a33367bf7f29353ull}},
    {"chooser_error_36", {0xe0836fe9b26f02fbull, 0xa81ecd1bdafa2fc7ull}},
    {"osk_lower", {0x47b411576a79ce2full, 0xee7bbab4553efd54ull}},
    {"osk_upper_symbol", {0x97187a303ccfb6b5ull, 0xeec0a334387a9d0eull}},
    {"osk_done", {0xd7eb7a053998c763ull, 0x3286d36c45bc688cull}},
    {"traffic_connections", {0x1fd6060d86ca5a7full, 0x83a28c71f7790fa6ull}},
    {"traffic_connections_button_focus", {0xb017e8fc836a0ea7ull, 0xbde426147fa81ddcull}},
    {"traffic_no_connections", {0x94fdbf16d0571c2bull, 0xc39e5f7257a4cd72ull}},
    {"traffic_dialog_block_host", {0xc322b6df7fc41606ull, 0x827235b7462aed23ull}},
    {"traffic_dialog_block_ip", {0x2e43edc778c3be51ull, 0x4fa57b186e7a8854ull}},
    {"traffic_blocklist_full", {0xcc5b93590ec79e63ull, 0x96e6d6741f05b006ull}},
    {"traffic_dialog_remove", {0x42a33dbfe71bafe4ull, 0x5c07131a8b55cc38ull}},
    {"traffic_blocklist_empty", {0x7c6f9fbadbc419d7ull, 0x438b9768138279dfull}},
    {"diag_no_links", {0x17ad5f1517b06aefull, 0xe35dd925404e7ec7ull}},
    {"diag_idle", {0xab8cf8fc8fb6cbd2ull, 0x46e4f78cf441ec72ull}},
    {"diag_running", {0x76ecba46a0679071ull, 0x892b81842572858full}},
    {"diag_done_combined", {0x45a829056ee84d2ull, 0x4f0cc870bdbc40e4ull}},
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
    {"settings_update10", {0xd0954c68a61063c0ull, 0x4f5f47fe9d8b5851ull}},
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
