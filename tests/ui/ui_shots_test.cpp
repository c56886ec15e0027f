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

// The pictures and their hashes show the window as it runs here: the Linux shell names the tab
// shortcut CTRL+1-7 (the CMD form is the original platform's).
struct LinuxTabHint {
  // The hint is a process-wide setting, so it is tied to a scope: the destructor puts it back even
  // when an ASSERT or a skip leaves the test early. It writes 0 instead of a remembered value, so
  // instances must not be nested; the end of an inner one would switch the outer one's drawings to
  // the CMD form.
  LinuxTabHint() { qm_ui_set_tab_hint_ctrl(1); }
  ~LinuxTabHint() { qm_ui_set_tab_hint_ctrl(0); }
  // A copy would run the destructor a second time and set the hint to 0 while the first object's
  // scope is still drawing.
  LinuxTabHint(const LinuxTabHint&) = delete;
  LinuxTabHint& operator=(const LinuxTabHint&) = delete;
};

// Draws one state in one language and hashes the raw pixels. The locale must be set before the
// draw, because texts are translated while drawing. It stays set on return, and the finished
// picture stays in the frame, which WritePictures relies on when it saves the PNG after this call.
uint64_t render_hash(qm_frame* f, const qmui::UiShot& s, unsigned locale) {
  qm_ui_set_locale(locale);
  // One frame serves all states in turn. Without the fixed fill, a pixel that a state leaves
  // unpainted would keep the colour of the state drawn before it, and the hash would depend on the
  // order of the states.
  memset(f->px, 0x5A, sizeof f->px);  // the chrome must paint every pixel
  s.draw(f);
  return qm_frame_hash(f->px, sizeof f->px);
}

// Golden hashes: {state, English, German}. A changed picture changes its hash: look at the new
// PNG (tools/uishots) before updating a value here.
const std::map<std::string, std::pair<uint64_t, uint64_t>> kGolden = {
    // Wi-Fi tab.
    {"wlan_no_adapter", {0x6aa6ce01da323e98ull, 0x8c11c48f85f41c10ull}},
    {"wlan_no_service", {0x921f1363349f0380ull, 0x250b75293dd493c4ull}},
    {"wlan_two_adapters", {0x5e88930d44c8ff42ull, 0x27530a81a02ce8full}},
    {"wlan_not_scanned", {0xacb889c9667b4735ull, 0x7102703c60e91c58ull}},
    {"wlan_scanned_empty", {0x26f60b66c758be01ull, 0x9f08b5fa9f14f2c4ull}},
    {"wlan_13_networks", {0xaa5c2a13b036f9f1ull, 0xfa1de31bdf99ac88ull}},
    {"wlan_64_networks", {0x9660671afc159552ull, 0x9488e5017a07c853ull}},
    {"wlan_hidden_names", {0x63129a90fbb6e198ull, 0xd7570902a4b7bcdull}},
    {"wlan_security_words", {0x132b099b858fae78ull, 0x7c54874d241b3346ull}},
    {"wlan_portal", {0x51c75be526615e33ull, 0xc9d29bce70904ba8ull}},
    {"wlan_eight_adapters", {0x6657b4b27d494697ull, 0xdd3004c5fe8b9043ull}},
    {"wlan_busy", {0x82d82195e522d9bfull, 0xed5f4a7a7055338aull}},
    {"wlan_form_password", {0x6d58bad44a045160ull, 0x2a7e106d88f52031ull}},
    {"wlan_form_enterprise", {0x8cb09dbdf5ee291cull, 0xf00772f2dbe86b75ull}},
    {"wlan_form_hidden", {0x9f07834a191968f8ull, 0x727e45a89899e2d5ull}},
    {"wlan_form_forget", {0x4377ee4b4656b6c5ull, 0x8c6def0eb2ddcull}},
    // Monitor, chrome and primitives.
    {"monitor_empty", {0xe078bc30e468b320ull, 0xcd66649a5d75532dull}},
    {"monitor_measuring", {0x808411f868fac4b6ull, 0x9c409e1ae686fbd6ull}},
    {"monitor_two_links", {0x76f9c7867d62c42bull, 0xfaeaf2aeeba4788bull}},
    {"monitor_nine_links", {0x8c08d3a01d25e2cull, 0x638dbb8ac581b1ull}},
    {"monitor_vpn_no_route", {0xcaf3af9918254ecdull, 0x40e67e84ab277b76ull}},
    {"upload_empty", {0x7a2b18d89e650a24ull, 0xf4663e06c94cd1acull}},
    {"upload_filled", {0xa1cdaa1204e86804ull, 0xaa1cf6b9ebdaea21ull}},
    {"upload_file_unreadable", {0xfe3a57a4483d3344ull, 0x116fdd22c384e31aull}},
    {"upload_keys_open", {0xd89c5e79bfb4453dull, 0xca8da0fc419ab8f0ull}},
    {"upload_keys_empty", {0x8aceaf8b2d521f55ull, 0x507fbd90ec2aa3e4ull}},
    {"upload_running", {0x67d40e14a86dbc18ull, 0x91801355e49f7c15ull}},
    {"upload_delete_running", {0x1159a82eec58a288ull, 0xc1446c95a12df125ull}},
    {"upload_outcome_1", {0x249f324f24272fd4ull, 0x24bd9ee6b649b1e9ull}},
    {"upload_outcome_2", {0x108f63569a8c3e6cull, 0xbb0485fbe56a6539ull}},
    {"upload_outcome_3", {0x65344f0a084f4644ull, 0xce71a0882c60f89ull}},
    {"upload_outcome_4", {0x46df1e99edffbbbcull, 0x61c7d05d702322a1ull}},
    {"upload_outcome_5", {0xc3473ca2f0fe3a7cull, 0xd7df6de7374c6309ull}},
    {"upload_outcome_6", {0x570808a88352b65cull, 0x9554f59aa3445359ull}},
    {"upload_outcome_7", {0x2ab171a978a79204ull, 0x15c80bcfd121c9d9ull}},
    {"upload_outcome_8", {0x72eed3f50166828cull, 0x13e405ba81c7c3f9ull}},
    {"upload_outcome_9", {0xefba478bcabbf2d4ull, 0x25d09c6d42323c81ull}},
    {"upload_outcome_10", {0x87fec70adc1bf5bcull, 0xa4a53fcf614a7e39ull}},
    {"upload_outcome_11", {0x5ce5654394a4133cull, 0x4837670fc8c5b0b9ull}},
    {"upload_outcome_12", {0x99b18d858bc44c8cull, 0xf8babafbd8061269ull}},
    {"upload_outcome_13", {0x82d75eb5b193abc4ull, 0x55e06ba82ee61e49ull}},
    {"upload_outcome_14", {0xe8d445b4e652de9cull, 0xef128b70718faa01ull}},
    {"upload_resumed", {0x2b1f80371bbc3a4cull, 0xcff4ceb682f40e71ull}},
    {"upload_keys_over_outcome", {0x7a1b73e9c5842855ull, 0x4b113b31d0b664b4ull}},
    {"upload_phone_off", {0x993e392e07f01124ull, 0x34e9c4ac7903d144ull}},
    {"upload_phone_limit", {0xa8bac777eb3f65e8ull, 0x55edd6e884054a8cull}},
    {"upload_phone_no_limit", {0x4dbcc9b117972110ull, 0xfc60e83491d45355ull}},
    {"upload_label_ascii_only", {0xe781d63ce8e11c6dull, 0xada42a085829dc18ull}},
    {"upload_label_long", {0x7ae8262dd6d0b5cdull, 0x2b8b9d9943560ee8ull}},
    {"upload_longest_values", {0x715a6e7c4a9b9f8full, 0x7b97738989005496ull}},
    {"chrome_tab1", {0x8b2c1eaeb41f775dull, 0xd6958a5dbe21b33dull}},
    {"chrome_tab2", {0xf08834f492ad511ull, 0x101021d069f4c769ull}},
    {"chrome_tab3", {0x27928ca430946f59ull, 0xfb093304dcfe1da9ull}},
    {"chrome_tab4", {0x1d346576457a7deull, 0x5c8dea9409558c7aull}},
    {"chrome_tab5", {0xd983afeef79f0121ull, 0xa9df83be5cf98009ull}},
    {"chrome_tab6", {0x4781ec3007ec1a7aull, 0x46c9e7abf0bd5334ull}},
    {"chrome_updated", {0x743b83d44222360ull, 0xb9b3d665d7b89bf0ull}},
    {"chrome_removed", {0x170672e82ff08ba6ull, 0x8aa3ba594ca8f1a1ull}},
    {"widgets_gallery", {0xd6b6ceed5d2b1ccbull, 0x2d262a4b7a7e3f0aull}},
    {"download_empty", {0xa017da24fcbb5f25ull, 0x307d71f0bad7aabcull}},
    {"download_web_ready", {0x8a974476a90ac35cull, 0x46ad107c228d46adull}},
    {"download_magnet_editing", {0x7ff542f3e2f443aaull, 0xba0bfcddbd6606b2ull}},
    {"download_not_supported", {0xad507eb506f3764ull, 0xd59bf701a1379c64ull}},
    {"download_web_running", {0xd60f15377869f11cull, 0x52bd73599cec1651ull}},
    {"download_web_waiting", {0x8664ce2314d562a1ull, 0x41213e07dc8f912cull}},
    {"download_web_small_of_large", {0xb70bbbf1b2a36416ull, 0xea700ece685982f7ull}},
    {"download_torrent_phase0", {0x25a1a984e3647cc5ull, 0xf599d8fbd387f41dull}},
    {"download_torrent_phase1", {0x58542576a700d51dull, 0xd907d439314dc4cdull}},
    {"download_torrent_phase2", {0xa7fc3d0212bd0e6dull, 0xf6a256ba37fcebc5ull}},
    {"download_torrent_phase3", {0x3b0963294da9dfbdull, 0xbd693b1a721926bdull}},
    {"download_torrent_phase4", {0x1eb8a02bd4c150b5ull, 0xe723a7978c519145ull}},
    {"download_torrent_phase5", {0x4f24b2210e9af561ull, 0xfea04a2f41dbebb9ull}},
    {"download_torrent_phase7", {0x4198434098dbe9d5ull, 0x5a83230b8c81b0c5ull}},
    {"download_torrent_private", {0x79a2e2cda47c9d74ull, 0x2691d2c1114ab2b0ull}},
    {"download_error_no_link", {0x228ff76f09cd8dedull, 0x4f2d9982ee43a7b0ull}},
    {"download_error_no_destination", {0xfebd11ab81998361ull, 0x2dd25534e262f541ull}},
    {"download_error_check", {0x4596d2ac692bea4dull, 0xeb56b643716aca14ull}},
    {"download_error_unsupported", {0x3fc5bf9a453c6021ull, 0x396e977a51ab0650ull}},
    {"download_error_mobile", {0x39e12ddac2aef75dull, 0x4a684ba57c1210e4ull}},
    {"download_error_exists", {0x66a50021eb5e9988ull, 0x755f79999275511ull}},
    {"download_error_io", {0xbd6bde4647ccdcf8ull, 0xa59ba57f7c717791ull}},
    {"download_error_integrity", {0xa8d6bf5177974290ull, 0x349e602ae3ea2291ull}},
    {"download_error_budget", {0xe398195308fdde58ull, 0xe01561a9dc8c3191ull}},
    {"download_error_stalled", {0xd769c28e7a01f1c0ull, 0x16feca7b0bc1cbe1ull}},
    {"download_error_cancelled", {0x10ba6567144c758ull, 0x7b6182273220f99ull}},
    {"download_error_other", {0x4c37a43595be2428ull, 0x9995ca080bc3de71ull}},
    {"download_nine_links_scrolled", {0xa2df7c2552cfb0beull, 0xc674967e1c983347ull}},
    {"download_mobile_rows", {0x6a8e2f654792bc6aull, 0xb35992867d7b441bull}},
    {"download_mobile_off_skipped", {0xa512483b4c536ffdull, 0x79e633e2db58d90ull}},
    {"download_mobile_off_cut", {0xa3d8c2fae2cab2f0ull, 0xbeb8ef2d91f4d74dull}},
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
    {"traffic_connections", {0xa41a4817b549fdc7ull, 0x21920322022558ceull}},
    {"traffic_connections_button_focus", {0x865d9432681a8e0full, 0xb6500bbd2a3f2b1cull}},
    {"traffic_no_connections", {0x6509c284455f7263ull, 0x3e82f7f10fee4beaull}},
    {"traffic_dialog_block_host", {0xce126c32a61889b4ull, 0xaab7d279e0029565ull}},
    {"traffic_dialog_block_ip", {0x1d40715a4d96ef43ull, 0xbd0328d44465742eull}},
    {"traffic_blocklist_full", {0x5232e906ef72c4ebull, 0xae42aa72e17a2506ull}},
    {"traffic_dialog_remove", {0x42a33dbfe71bafe4ull, 0x5c07131a8b55cc38ull}},
    {"traffic_blocklist_empty", {0x7d31d4ae48e9d79full, 0x6618e50eda46e9d7ull}},
    {"traffic_blocklist_crlf_unverified", {0xb8fc6038484411caull, 0xe870fe81bf464a96ull}},
    {"traffic_blocklist_one_mebibyte", {0x82c995972b6606b7ull, 0xf1665bc7e43f08a3ull}},
    {"diag_no_links", {0x6719c88f7d9eb757ull, 0xee9c957f5c18f4dfull}},
    {"diag_idle", {0xd753f8c3a84f9c8aull, 0x15d7de182b3b17aull}},
    {"diag_running", {0xd15063ec876dcf31ull, 0xabbdb5f8025ce8c7ull}},
    {"diag_done_combined", {0x302182576f87558aull, 0x83de2a19e7adfe24ull}},
    {"diag_done", {0x8f7b8593995b3e10ull, 0xaf2ccd4d1f57abdbull}},
    {"settings_row0", {0xf2d35bcd3535e6c7ull, 0x123aac1309b82511ull}},
    {"settings_row1", {0xa9945a317017bacfull, 0xc9b39f131f15abd1ull}},
    {"settings_row2", {0xb751148574cea67ull, 0xf25abe1c9dce8af1ull}},
    {"settings_row3", {0x48745391d27e4c10ull, 0x841a91d6e2a7b521ull}},
    {"settings_row4", {0xc9362793660fd748ull, 0xf12316a9802d4011ull}},
    {"settings_row5", {0x99f5b368fc3661b0ull, 0xa833cd693190f1e1ull}},
    {"settings_row6", {0x2e1eb86b81ba5b0ull, 0x5a002101329f12eull}},
    {"settings_row7", {0xc940b8c759736518ull, 0xe4b7c8b8a6f7795eull}},
    {"settings_row8", {0xb1cd606464297cbdull, 0x3fa3065834865200ull}},
    {"settings_provider_unverified", {0x1dbbdc548688abbeull, 0xdc3adb50497054f9ull}},
    {"settings_provider_not_started", {0x88a789f8aa8620beull, 0xbf6c7911b85d388ull}},
    {"settings_provider_failed_code", {0xfe8b3b4223a8c60full, 0x3e0632873e7c5edcull}},
    {"settings_file_unreadable", {0x2c2e5587347e1016ull, 0x56f531cf359d0440ull}},
    {"settings_update0", {0x9c08015d8630d618ull, 0x225398c4b49e8d16ull}},
    {"settings_update1", {0xf148cf2055837a18ull, 0xec405c0618f26616ull}},
    {"settings_update2", {0xc21f18ec35691f38ull, 0x6212c7e7f7966a56ull}},
    {"settings_update3", {0x6d1f26c51e588020ull, 0x6a717f093f99a0d6ull}},
    {"settings_update4", {0x22b07dbbb66b20b0ull, 0x5355e6691cc8e65eull}},
    {"settings_update5", {0xac378e83a5a5c5b0ull, 0x733e2c36105891d6ull}},
    {"settings_update6", {0xd958d2af36d25398ull, 0xb63c6f3204107656ull}},
    {"settings_update7", {0x59d2c71573151930ull, 0xa1ee472f0fd8e48eull}},
    {"settings_update8", {0xc77d79384a8b58b0ull, 0xd8006402ad069886ull}},
    {"settings_update9", {0xac378e83a5a5c5b0ull, 0x733e2c36105891d6ull}},
    {"settings_update10", {0xf69886245c5f4c40ull, 0xb06909e93cc94a6ull}},
    {"settings_update11", {0x9cbd36eeacbbbf8ull, 0x3b6390f8978609abull}},
    {"update_wait_under_way", {0x5c1c00a8a7dc69b9ull, 0x98e1fc91c910fdddull}},
    {"update_wait_interrupted", {0x4fab6f89c57a3179ull, 0xef121472c646bf5dull}},
    {"update_wait_gave_up", {0xf5c1dce279072fa9ull, 0x21e2d052e5eb7f95ull}},
};

// Draws each state in both languages and compares the hashes with the table row of the same name.
// The loop runs over the states, not over the table, so a row has to be removed by hand together
// with its state.
TEST(UiShots, GoldenHashesInEnglishAndGerman) {
  LocaleGuard guard(0);
  LinuxTabHint hint;
  // The pixel array is a member of the frame, so the heap keeps the whole picture off the stack.
  // The frame is reused for all states.
  auto f = std::make_unique<qm_frame>();
  for (const qmui::UiShot& s : qmui::all_ui_shots()) {
    auto it = kGolden.find(s.name);
    // Locale 0 is English and 1 is German, in the order of the pair in the table. Both are drawn
    // before the lookup is checked, so that a missing row can be reported with both values. The
    // German drawing uses the same scene object as the English one, so a draw function must not
    // leave anything behind that changes the next drawing; the filled activation status is written
    // anew at each drawing for that reason.
    const uint64_t en = render_hash(f.get(), s, 0), de = render_hash(f.get(), s, 1);
    if (it == kGolden.end()) {
      // The message is a complete table row that can be pasted into kGolden once the picture has
      // been looked at. std::hex stays in force for both numbers and prints no leading zeros,
      // which is why some constants are shorter than 16 digits, such as the 13 of the German
      // wlan_form_forget.
      ADD_FAILURE() << "no golden hash for " << s.name << ": {\"" << s.name << "\", {0x"
                    << std::hex << en << "ull, 0x" << de << "ull}},";
      // There is no row to compare with, and the end iterator must not be dereferenced. Going on
      // with the next state lets one run list all new rows.
      continue;
    }
    // EXPECT instead of ASSERT: a difference in English does not hide one in German or in later
    // states, so one run shows the full extent of a change.
    EXPECT_EQ(en, it->second.first) << s.name << " en: 0x" << std::hex << en;
    EXPECT_EQ(de, it->second.second) << s.name << " de: 0x" << std::hex << de;
  }
}

// The hint is switched by hand here instead of through LinuxTabHint, because both forms have to
// fit. The states are built anew for each form, so the second pass does not start from scenes
// already drawn in the first.
TEST(UiShots, EveryStateFitsInEveryLanguage) {
  // Both forms of the tab shortcut: the Linux shell shows the Ctrl one.
  for (int ctrl : {0, 1}) {
    qm_ui_set_tab_hint_ctrl(ctrl);
    for (const qmui::UiShot& s : qmui::all_ui_shots())
      EXPECT_TRUE(qmtest::ui_fits_all_locales(s.draw)) << s.name << " ctrl " << ctrl;
  }
  // Later tests in the same process start from the CMD form. The EXPECT above does not leave the
  // function, so this line is reached after failed checks too.
  qm_ui_set_tab_hint_ctrl(0);
}

// On Linux no state names the original desktop platform or its facilities (its name, its
// Command key, the menu bar, the Keychain, the network extension, in any language), and none
// promises what only its network extension would do or says blocking is unavailable here while
// the provider host provides it.
TEST(UiShots, NoStateNamesTheOriginalPlatform) {
  // Compared as whole words, unlike the phrases below, so MACHINE is no hit for MAC. For the same
  // reason a longer form such as MACA or MACEN needs its own entry.
  static const char* const kWords[] = {"MACOS", "MAC", "MACA", "MACEN", "CMD"};
  // Texts the catalog keeps for the original platform, caught in every language by their
  // translation (a format up to its first conversion).
  static const char* const kOriginalOnly[] = {
      "NETWORK EXTENSION", "THE PROVIDER HOST SIGNATURE COULD NOT BE VERIFIED; EXTENSION NOT ACTIVATED",
      "COULD NOT START THE EXTENSION ACTIVATION", "THE EXTENSION COULD NOT BE ACTIVATED (CODE %d)"};
  // Looked for anywhere in the text, also inside longer words. The entries must be in capitals,
  // because the drawn text is turned to capitals before the comparison.
  static const char* const kPhrases[] = {
      "MENU BAR", "MENÜLEISTE", "BARRA DE MENÚS", "BARRE DES MENUS", "BARRA DEI MENU",
      "MENUBALK", "PASKU MENU", "BARRA DE MENUS", "MENYRADEN",
      "KEYCHAIN", "LLAVERO", "SLEUTELHANGER", "PĘK KLUCZY", "PĘKU KLUCZY",
      "EXTENSION IS ENABLED", "ON LINUX"};
  // Bytes with the high bit set belong to multi-byte UTF-8 characters and count as letters, so a
  // word that goes on with an accented letter is not cut off there. Lower case needs no test,
  // since the text is already in capitals; digits, blanks and hyphens end a word.
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80); };
  LocaleGuard guard(0);
  LinuxTabHint hint;
  auto f = std::make_unique<qm_frame>();
  for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
    // Must come before both the drawing and the qm_tr() calls below: the drawn text and the
    // forbidden translation can only match in the same language.
    qm_ui_set_locale(l);
    for (const qmui::UiShot& s : qmui::all_ui_shots()) {
      for (const qm_draw_entry& e : qmtest::ui_draw_logged(f.get(), s.draw)) {
        if (e.kind != qm_draw_kind::text) continue;
        for (const char* key : kOriginalOnly) {
          // The drawn text holds the number in place of the conversion, so only the part before it
          // can be found: "THE EXTENSION COULD NOT BE ACTIVATED (CODE %d)" is searched up to and
          // including "(CODE ". Without a '%', find() gives npos and substr() keeps the whole
          // text. A translation must not begin with a conversion, as the empty prefix would be
          // found in every text.
          const std::string shown = qm_tr(key);
          EXPECT_EQ(std::string(e.text).find(shown.substr(0, shown.find('%'))), std::string::npos)
              << s.name << " " << qm_locale_codes[l] << ": " << e.text;
        }
        std::string t = e.text;
        // The cast to unsigned char is required: toupper() is undefined for the negative values
        // that UTF-8 bytes take where char is signed.
        for (char& c : t) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (const char* p : kPhrases)
          EXPECT_EQ(t.find(p), std::string::npos) << s.name << " " << qm_locale_codes[l] << ": " << t;
        // Each occurrence is examined, since an earlier one may be harmless. In "MACHINE MAC" the
        // first hit at 0 is followed by 'H' and passes; the search goes on from 1, finds 8, and
        // that one has a blank before it and the end of the text after it, so it fails.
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
  // An empty value counts as unset, so an ordinary test run writes no files.
  if (!dir || !*dir) GTEST_SKIP() << "QM_UISHOTS_DIR not set";
  const char* which = getenv("QM_UISHOTS_LOCALES");
  std::string wanted = which && *which ? which : "en,de";
  // A code that names no language would silently render nothing for it.
  if (wanted != "all") {
    // Codes are compared exactly: "en, de" fails at " de" because of the blank, and "all" is
    // accepted only on its own, not within a list. The check comes before the first drawing, so a
    // mistyped list leaves no partial set of pictures.
    std::stringstream codes(wanted);
    for (std::string code; std::getline(codes, code, ',');) {
      bool known = false;
      for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) known = known || code == qm_locale_codes[l];
      ASSERT_TRUE(known) << "unknown language code \"" << code << "\"";
    }
  }
  LocaleGuard guard(0);
  LinuxTabHint hint;
  auto f = std::make_unique<qm_frame>();
  for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
    const std::string code = qm_locale_codes[l];
    // Commas around both sides make the search match whole codes, the first and last included:
    // "en,de" becomes ",en,de," and is searched for ",de,".
    if (wanted != "all" && ("," + wanted + ",").find("," + code + ",") == std::string::npos)
      continue;
    for (const qmui::UiShot& s : qmui::all_ui_shots()) {
      const uint64_t h = render_hash(f.get(), s, l);
      // The file name is built from state and language, such as diag_idle_de.png, so state names
      // must be unique or a later picture would replace an earlier one.
      const std::string path = std::string(dir) + "/" + s.name + "_" + code + ".png";
      // Stops at the first picture that cannot be written, since an unusable folder would fail for
      // the others as well.
      ASSERT_TRUE(qmtest::write_png(path, *f)) << path;
      // The hash comes from the same fill and tab hint as in the golden test, so the English and
      // German lines can be compared with the table. Here it is padded to 16 digits, while the
      // table leaves leading zeros out.
      printf("%s %s frame_hash=%016" PRIx64 " png=%s\n", s.name.c_str(), code.c_str(), h,
             path.c_str());
    }
  }
}

}  // namespace
