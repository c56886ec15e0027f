#include "ui/core/catalog.h"

#include <string.h>

#include <iterator>

std::atomic<unsigned> g_locale{0};

const char* const qm_locale_codes[QM_LOCALE_COUNT] = {"en", "de", "fr", "es", "it",
                                                      "pt-PT", "nl", "pl", "sv"};
const char* const qm_locale_names[QM_LOCALE_COUNT] = {
    "English", "Deutsch",  "Français", "Español", "Italiano", "Português (Portugal)",
    "Nederlands", "Polski", "Svenska"};

// catalog_keys.inc is one literal per line in strcmp order; the translation files repeat that
// order, one line per key, so a reviewer can read a key beside its translation.
constexpr const char* const qm_string_keys[QM_STRING_COUNT] = {
#include "ui/core/catalog_keys.inc"
};

namespace {

constexpr int cmp(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

constexpr bool strictly_sorted() {
  for (size_t i = 1; i < QM_STRING_COUNT; ++i)
    if (cmp(qm_string_keys[i - 1], qm_string_keys[i]) >= 0) return false;
  return true;
}
// The lookup is a binary search, so the order is checked here instead of sorted at run time.
static_assert(strictly_sorted(), "catalog_keys.inc must be in strcmp order without duplicates");

}  // namespace

// Translations: strings/<code>.inc holds one "VALUE", line per key, in key order. Each file is
// also read into an array of its own so that a file with a line too few or too many stops the
// build instead of shifting every later language by one.
namespace {
constexpr const char* const rows_de[] = {
#include "ui/core/strings/de.inc"
};
static_assert(std::size(rows_de) == QM_STRING_COUNT, "strings/de.inc needs one line per key");
constexpr const char* const rows_fr[] = {
#include "ui/core/strings/fr.inc"
};
static_assert(std::size(rows_fr) == QM_STRING_COUNT, "strings/fr.inc needs one line per key");
constexpr const char* const rows_es[] = {
#include "ui/core/strings/es.inc"
};
static_assert(std::size(rows_es) == QM_STRING_COUNT, "strings/es.inc needs one line per key");
constexpr const char* const rows_it[] = {
#include "ui/core/strings/it.inc"
};
static_assert(std::size(rows_it) == QM_STRING_COUNT, "strings/it.inc needs one line per key");
constexpr const char* const rows_pt_PT[] = {
#include "ui/core/strings/pt_PT.inc"
};
static_assert(std::size(rows_pt_PT) == QM_STRING_COUNT, "strings/pt_PT.inc needs one line per key");
constexpr const char* const rows_nl[] = {
#include "ui/core/strings/nl.inc"
};
static_assert(std::size(rows_nl) == QM_STRING_COUNT, "strings/nl.inc needs one line per key");
constexpr const char* const rows_pl[] = {
#include "ui/core/strings/pl.inc"
};
static_assert(std::size(rows_pl) == QM_STRING_COUNT, "strings/pl.inc needs one line per key");
constexpr const char* const rows_sv[] = {
#include "ui/core/strings/sv.inc"
};
static_assert(std::size(rows_sv) == QM_STRING_COUNT, "strings/sv.inc needs one line per key");
}  // namespace

constexpr const char* const qm_string_values[(QM_LOCALE_COUNT - 1) * QM_STRING_COUNT] = {
#include "ui/core/strings/de.inc"
#include "ui/core/strings/fr.inc"
#include "ui/core/strings/es.inc"
#include "ui/core/strings/it.inc"
#include "ui/core/strings/pt_PT.inc"
#include "ui/core/strings/nl.inc"
#include "ui/core/strings/pl.inc"
#include "ui/core/strings/sv.inc"
};

void qm_ui_set_locale(unsigned locale) {
  g_locale.store(locale < QM_LOCALE_COUNT ? locale : 0, std::memory_order_relaxed);
}

unsigned qm_ui_locale(void) { return g_locale.load(std::memory_order_relaxed); }

int qm_string_find(const char* key) {
  if (!key) return -1;
  size_t lo = 0, hi = QM_STRING_COUNT;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const int c = strcmp(qm_string_keys[mid], key);
    if (c == 0) return static_cast<int>(mid);
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

const char* qm_tr(const char* key) {
  const unsigned locale = qm_ui_locale();
  if (locale == 0 || locale >= QM_LOCALE_COUNT || !key) return key;
  const int k = qm_string_find(key);
  if (k < 0) return key;
  return qm_string_values[(locale - 1) * QM_STRING_COUNT + static_cast<size_t>(k)];
}
