// Catalog keys of the texts that name a facility of the system the window runs on. The catalog
// also holds the forms that name the original desktop platform's own facilities (its Keychain,
// menu bar, login-item service and network extension); on Linux these are what is shown
// instead, worded for what happens here: keys in the Secret Service keyring, the window in the
// tray, an XDG autostart entry, and blocking through a separately installed provider host.
#pragma once

// Upload keys: the Secret Service keyring (libsecret).
inline constexpr const char QM_TEXT_KEY_PROFILE[] = "KEY PROFILE (KEYRING)";
inline constexpr const char QM_TEXT_KEYS_STORED[] =
    "KEYS ARE STORED IN THE SECRET SERVICE KEYRING FOR THIS PROFILE, NEVER IN FILES OR LOGS";
inline constexpr const char QM_TEXT_KEYS_SAVED[] = "KEYS SAVED IN THE KEYRING";
inline constexpr const char QM_TEXT_KEYS_REFUSED[] = "THE KEYRING REFUSED ACCESS";
inline constexpr const char QM_TEXT_KEYS_NOT_SAVED[] = "COULD NOT SAVE THE KEYS IN THE KEYRING";

// Settings: the tray, the autostart entry and the provider host, which takes the place of the
// network extension: its row and its activation texts name it.
inline constexpr const char QM_TEXT_KEEP_RUNNING_HELP[] =
    "QUAYMARTEN STAYS IN THE TRAY AND TRANSFERS GO ON";
inline constexpr const char QM_TEXT_LOGIN_ITEM_FAILED[] = "THE AUTOSTART ENTRY COULD NOT BE WRITTEN";
inline constexpr const char QM_TEXT_EXTENSION_TITLE[] = "PROVIDER HOST";
inline constexpr const char QM_TEXT_EXTENSION_HELP[] =
    "SET UP THROUGH A SEPARATELY INSTALLED PROVIDER HOST, WHICH ENFORCES THE BLOCKLIST";
inline constexpr const char QM_TEXT_EXTENSION_NO_HOST[] = "NO PROVIDER HOST INSTALLED";
inline constexpr const char QM_TEXT_EXTENSION_AWAITING[] = "WAITING FOR APPROVAL IN THE PROVIDER HOST";
inline constexpr const char QM_TEXT_EXTENSION_RESTART[] = "RESTART THE COMPUTER TO FINISH";
inline constexpr const char QM_TEXT_EXTENSION_NOT_INSTALLED[] =
    "NO PROVIDER HOST IS INSTALLED; IT COMES AS A SEPARATE PROGRAM";
inline constexpr const char QM_TEXT_EXTENSION_UNVERIFIED[] =
    "THE PROVIDER HOST SIGNATURE COULD NOT BE VERIFIED; IT WAS NOT ACTIVATED";
inline constexpr const char QM_TEXT_EXTENSION_NOT_STARTED[] =
    "COULD NOT START THE PROVIDER HOST ACTIVATION";
inline constexpr const char QM_TEXT_EXTENSION_FAILED_CODE[] =
    "THE PROVIDER HOST COULD NOT BE ACTIVATED (CODE %d)";

// Wi-Fi tab: NetworkManager is the system's Wi-Fi service; without it on the system bus no
// adapter can be listed, whatever the hardware.
inline constexpr const char QM_TEXT_WIFI_SERVICE_DOWN[] = "WI-FI SERVICE IS NOT RUNNING";
inline constexpr const char QM_TEXT_WIFI_SERVICE_START[] = "START NETWORKMANAGER TO SEE ADAPTERS";

// Traffic tab: rules are enforced by the provider host, when one is installed.
inline constexpr const char QM_TEXT_BLOCK_CONFIRM_HOST[] =
    "HOST: THE NAME AND ITS SUBDOMAINS / IP: THIS ADDRESS (ENFORCED ONLY BY A PROVIDER HOST)";
inline constexpr const char QM_TEXT_BLOCK_CONFIRM_IP[] =
    "ADDS THIS ADDRESS TO THE BLOCKLIST (ENFORCED ONLY BY A PROVIDER HOST)";
inline constexpr const char QM_TEXT_BLOCK_SAVED[] =
    "SAVED: ENFORCED BY THE PROVIDER HOST WHEN ONE IS INSTALLED";
inline constexpr const char QM_TEXT_BLOCK_NOTE[] =
    "BLOCKING IS ENFORCED ONLY BY A SEPARATELY INSTALLED PROVIDER HOST";
inline constexpr const char QM_TEXT_TRAFFIC_HINT[] =
    "ENTER OR CLICK A ROW TO ADD IT TO THE BLOCKLIST (ENFORCED ONLY BY A PROVIDER HOST). "
    "NO BYTES PER CONNECTION YET.";
