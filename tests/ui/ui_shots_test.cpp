// Named states of every screen: golden frame hashes in English and German, the fit and overlap
// check in all nine languages, and (with QM_UISHOTS_DIR set, see tools/uishots) PNG pictures.
#include <gtest/gtest.h>
#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <sstream>

#include "common/png_frame.h"
#include "ui/core/catalog.h"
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
    {"wlan_eight_adapters", {0x8656311d4de8bbefull, 0x9534f4f0139ed6bull}},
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
    {"upload_empty", {0x1bfa833c975b0f84ull, 0x903b1d2f8c758dacull}},
    {"upload_filled", {0x1a7a53db34383de4ull, 0x3ae7afada1ec2861ull}},
    {"upload_keys_open", {0xfa1a66b3818edf3dull, 0x97cf1aa26fbfed0ull}},
    {"upload_keys_empty", {0xcc6d5b21438b6675ull, 0xde716170c814684ull}},
    {"upload_running", {0x387787c0cda00138ull, 0xa6f1755383f9fab5ull}},
    {"upload_delete_running", {0xa60577ea10f82d68ull, 0x93570020f25162c5ull}},
    {"upload_outcome_1", {0x8d2885ad3d1f8c34ull, 0x326ea10b0f95e469ull}},
    {"upload_outcome_2", {0x5d0086dadb51d5ecull, 0xf2aa63cd014e0739ull}},
    {"upload_outcome_3", {0x525f722258fc7524ull, 0x24e13738a3c43609ull}},
    {"upload_outcome_4", {0xfbc78252c662063cull, 0xf04c0eb0bfe102e1ull}},
    {"upload_outcome_5", {0xc1d061dbe310e8fcull, 0xfc93be0bc6ae3989ull}},
    {"upload_outcome_6", {0xe3103a135909e7dcull, 0x9a0ed99081b16559ull}},
    {"upload_outcome_7", {0xa35e1b72a7f767e4ull, 0x5f4d4569d9638fd9ull}},
    {"upload_outcome_8", {0xe8d2254b0db5338cull, 0x185e762f663ddef9ull}},
    {"upload_outcome_9", {0x58439ae9e3b44f34ull, 0x2d7d3e4863916c41ull}},
    {"upload_outcome_10", {0x3ce72ac3b47e403cull, 0xdc4b1da07d2e2039ull}},
    {"upload_outcome_11", {0x34e1b0c8bf6571bcull, 0xb54f99c07abde6b9ull}},
    {"upload_outcome_12", {0xf94dedb9812fd8cull, 0x22da7cafe4b30e9ull}},
    {"upload_outcome_13", {0x64223ea98f7d16a4ull, 0x6c7a19a80497d5c9ull}},
    {"upload_outcome_14", {0x5074cbae4e0a061cull, 0x4d24f816bd1937c1ull}},
    {"upload_resumed", {0xf2d2d6e6ab32a84cull, 0xca9b45f3179cf571ull}},
    {"upload_keys_over_outcome", {0xbbba1f7fdbbd6f75ull, 0x8d31e0c022881dd4ull}},
    {"upload_phone_off", {0x3b0da39200e61684ull, 0x80591e29d460564ull}},
    {"upload_phone_limit", {0x3db726dd05b68748ull, 0x344c09e8d5fea50cull}},
    {"upload_phone_no_limit", {0xea85cc0d83678b30ull, 0x90d7a804648508f5ull}},
    {"upload_label_ascii_only", {0x6f508c5cf971fa6dull, 0x86061c5d52ead7b8ull}},
    {"upload_label_long", {0xbf788560ebce284dull, 0x71996ae36b023b48ull}},
    {"upload_longest_values", {0x7f6df52ee9083327ull, 0x7dfb8fc6e870cc6eull}},
    {"chrome_tab1", {0x8b2c1eaeb41f775dull, 0xd6958a5dbe21b33dull}},
    {"chrome_tab2", {0xf08834f492ad511ull, 0x101021d069f4c769ull}},
    {"chrome_tab3", {0x27928ca430946f59ull, 0xfb093304dcfe1da9ull}},
    {"chrome_tab4", {0x1d346576457a7deull, 0x5c8dea9409558c7aull}},
    {"chrome_tab5", {0xd983afeef79f0121ull, 0xa9df83be5cf98009ull}},
    {"chrome_tab6", {0x4781ec3007ec1a7aull, 0x46c9e7abf0bd5334ull}},
    {"widgets_gallery", {0x35b5b4ad526129b3ull, 0x4d3168704ac2bf22ull}},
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
    {"chooser_control_names", {0x55771ca5f0d6684full, 0xc209c3a987c9dd4full}},
    {"chooser_error_1", {0xa29762d847ae5713ull, 0x47fc83990e75d49full}},
    {"chooser_error_2", {0x4a788e61775c57c3ull, 0x3c6352ce1d882ee3ull}},
    {"chooser_error_22", {0x6380f23fc957b633ull, 0xb4cb4462dc8a1b76ull}},
    {"chooser_error_38", {0x2805a2ef7484459aull, 0x2a33367bf7f29353ull}},
    {"chooser_error_36", {0xe0836fe9b26f02fbull, 0xa81ecd1bdafa2fc7ull}},
    {"osk_lower", {0xced8e59f52d67707ull, 0xe8bd403b4259d228ull}},
    {"osk_upper_symbol", {0x310730cd9368d87dull, 0xf43523b4248e72d2ull}},
    {"osk_done", {0xdfa66ca1ad00f4bbull, 0xf9eca95d3ddf8350ull}},
    {"traffic_connections", {0x234131affff2358full, 0x7d1d202c17d99746ull}},
    {"traffic_connections_button_focus", {0x72ce1f2c16d7b777ull, 0x6bdf12c4486ae51cull}},
    {"traffic_no_connections", {0x511440b415a94a7bull, 0xd800e6477a084a52ull}},
    {"traffic_dialog_block_host", {0xce126c32a61889b4ull, 0xaab7d279e0029565ull}},
    {"traffic_dialog_block_ip", {0x1d40715a4d96ef43ull, 0xbd0328d44465742eull}},
    {"traffic_blocklist_full", {0xb1e1f095ebbeb9a3ull, 0x86f003ac22b3ef1eull}},
    {"traffic_dialog_remove", {0x42a33dbfe71bafe4ull, 0x5c07131a8b55cc38ull}},
    {"traffic_blocklist_empty", {0x71e0648413659587ull, 0x150d220bb5e5104full}},
    {"traffic_blocklist_crlf_unverified", {0x81d5ae2f6e1e6682ull, 0x1d81ffa52934052eull}},
    {"traffic_blocklist_one_mebibyte", {0xb4539a4a7802babfull, 0xf338387486aecb0bull}},
    {"diag_no_links", {0x17ad5f1517b06aefull, 0xe35dd925404e7ec7ull}},
    {"diag_idle", {0xab8cf8fc8fb6cbd2ull, 0x46e4f78cf441ec72ull}},
    {"diag_running", {0x76ecba46a0679071ull, 0x892b81842572858full}},
    {"diag_done_combined", {0x45a829056ee84d2ull, 0x4f0cc870bdbc40e4ull}},
    {"diag_done", {0x16716950c08cf430ull, 0x6bc3f5ef89a3ead3ull}},
    {"settings_row0", {0x88349ae1bd2d9b4full, 0x8b2649e82d08c011ull}},
    {"settings_row1", {0xd80a3e11cce3bc97ull, 0x856f3455e08e1441ull}},
    {"settings_row2", {0xa68d87e0675b073full, 0x8391c65f8065bc1ull}},
    {"settings_row3", {0x314030da99dceb60ull, 0xf4cde8a874c29a41ull}},
    {"settings_row4", {0xcdf19c1fc0d84368ull, 0x23e31b12a9077ca1ull}},
    {"settings_row5", {0xa859a2cd8ad9c150ull, 0xf64bafce1fbc6ba1ull}},
    {"settings_row6", {0x368c7f59cc04d100ull, 0x46128a74eff66256ull}},
    {"settings_row7", {0x3585ca1dfa339cf8ull, 0x4d981ffd198ce06ull}},
    {"settings_row8", {0x48297c9893847addull, 0xd9d3e6e3ea8c27a0ull}},
    {"settings_provider_unverified", {0x9dc11f542ff398dfull, 0xde01ac9f65650e64ull}},
    {"settings_update0", {0xb703d4ef2ea18c58ull, 0xc7a40a08f42fe6deull}},
    {"settings_update1", {0xbf5807f495ab25d8ull, 0x9190cd4a5883bfdeull}},
    {"settings_update2", {0xc2007b2494360978ull, 0xf0c742603ba1b21eull}},
    {"settings_update3", {0x76a73f8e8ac92f00ull, 0x429b661a8dff289eull}},
    {"settings_update4", {0x5159ef33f0f5a10ull, 0x4eda123decabdbc6ull}},
    {"settings_update5", {0x51c6e3b63ab74210ull, 0x4b6813475ebe199eull}},
    {"settings_update6", {0x3783c7feb69255d8ull, 0x44f0e9aa481bbe1eull}},
    {"settings_update7", {0xecf5d85733db8490ull, 0x69514c3c565d5f76ull}},
    {"settings_update8", {0x8fe210add0434e90ull, 0xdab99be14aa65c0eull}},
    {"settings_update9", {0x51c6e3b63ab74210ull, 0x4b6813475ebe199eull}},
    {"settings_update10", {0x709d7651bc848920ull, 0x91a62a12b0efe6aeull}},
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

// On Linux no state names the original desktop platform or its facilities (its name, the menu
// bar, the Keychain, in any language), and none promises what only its network extension
// would do or says blocking is unavailable here while the provider host provides it.
TEST(UiShots, NoStateNamesTheOriginalPlatform) {
  static const char* const kWords[] = {"MACOS", "MAC", "MACA", "MACEN"};
  static const char* const kPhrases[] = {
      "MENU BAR", "MENÜLEISTE", "BARRA DE MENÚS", "BARRE DES MENUS", "BARRA DEI MENU",
      "MENUBALK", "PASKU MENU", "BARRA DE MENUS", "MENYRADEN",
      "KEYCHAIN", "LLAVERO", "SLEUTELHANGER", "PĘK KLUCZY", "PĘKU KLUCZY",
      "EXTENSION IS ENABLED", "ON LINUX"};
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80); };
  LocaleGuard guard(0);
  auto f = std::make_unique<qm_frame>();
  for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
    qm_ui_set_locale(l);
    for (const qmui::UiShot& s : qmui::all_ui_shots()) {
      for (const qm_draw_entry& e : qmtest::ui_draw_logged(f.get(), s.draw)) {
        if (e.kind != qm_draw_kind::text) continue;
        std::string t = e.text;
        for (char& c : t) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (const char* p : kPhrases)
          EXPECT_EQ(t.find(p), std::string::npos) << s.name << " " << qm_locale_codes[l] << ": " << t;
        for (const char* w : kWords)
          for (size_t at = t.find(w); at != std::string::npos; at = t.find(w, at + 1)) {
            const size_t end = at + strlen(w);
            EXPECT_FALSE((at == 0 || !is_letter(t[at - 1])) && (end == t.size() || !is_letter(t[end])))
                << s.name << " " << qm_locale_codes[l] << ": " << t;
          }
      }
    }
  }
}

// The picture tool: QM_UISHOTS_DIR names the folder, QM_UISHOTS_LOCALES the languages
// (codes separated by commas, default "en,de"; "all" for all nine).
TEST(UiShots, WritePictures) {
  const char* dir = getenv("QM_UISHOTS_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "QM_UISHOTS_DIR not set";
  const char* which = getenv("QM_UISHOTS_LOCALES");
  std::string wanted = which && *which ? which : "en,de";
  // A code that names no language would silently render nothing for it.
  if (wanted != "all") {
    std::stringstream codes(wanted);
    for (std::string code; std::getline(codes, code, ',');) {
      bool known = false;
      for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) known = known || code == qm_locale_codes[l];
      ASSERT_TRUE(known) << "unknown language code \"" << code << "\"";
    }
  }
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
