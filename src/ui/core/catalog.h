// The process-wide interface language and the built-in string catalog of nine languages.
// Every fixed English text of the desktop interface is its own key; qm_tr gives its text in the
// current language. Constant tables only: nothing here allocates or loads anything at run time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

inline constexpr unsigned QM_LOCALE_COUNT = 9;   // 0 is English, the keys themselves
inline constexpr size_t QM_STRING_COUNT = 419;

// Locale index 0 to 8: position in qm_locale_codes. Starts at 0 (English).
extern std::atomic<unsigned> g_locale;

// "en", "de", "fr", "es", "it", "pt-PT", "nl", "pl", "sv".
extern const char* const qm_locale_codes[QM_LOCALE_COUNT];
// Each language's own name, as the settings screen lists it.
extern const char* const qm_locale_names[QM_LOCALE_COUNT];

// The keys, sorted by strcmp, without duplicates.
extern const char* const qm_string_keys[QM_STRING_COUNT];
// Locale-major translations: key k in locale L (1 to 8) is element (L - 1) x N + k.
extern const char* const qm_string_values[(QM_LOCALE_COUNT - 1) * QM_STRING_COUNT];

// Stores the locale index; 9 or more selects English (0).
void qm_ui_set_locale(unsigned locale);
unsigned qm_ui_locale(void);

// Index of `key` in qm_string_keys (binary search by strcmp), or -1 when it is no key or null.
int qm_string_find(const char* key);

// The translation of `key` in the current locale; the key pointer itself for English, for a
// null key and for a text that is not in the catalog.
const char* qm_tr(const char* key);
