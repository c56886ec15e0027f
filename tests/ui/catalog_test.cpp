// The catalog as a whole: every key of every language present, drawable in the font, and with
// the same printf conversions as its key, so a translated format can never read the wrong
// argument.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ui/core/catalog.h"
#include "ui/core/text.h"
#include "ui/locale_guard.h"

namespace {

// The conversions of a printf format in order, each as written ("%+.0f", "%zu", "%%").
std::vector<std::string> conversions(const char* fmt) {
  // Appends a conversion as the text from its '%' to its type letter, so comparing two lists
  // compares flags, width, precision and length as well. "%+.0f %% VS" gives {"%+.0f", "%%"}.
  std::vector<std::string> out;
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') continue;
    const char* start = p++;
    // Flags, width, precision and length are skipped in the order printf fixes for them. A strspn
    // stops at the terminator, so a format that ends in the middle of a conversion is not read
    // past its end.
    p += strspn(p, "-+ #0");
    p += strspn(p, "0123456789*");
    if (*p == '.') p += 1 + strspn(p + 1, "0123456789*");
    p += strspn(p, "hlLqjzt");
    if (!*p) {
      // A '%' with no type letter gets a marker no real conversion can equal. The break is needed
      // because the loop's ++p would otherwise step over the terminator.
      out.push_back(std::string(start) + "<unterminated>");
      break;
    }
    // p rests on the type letter here and the loop steps past it, so the second '%' of "%%" does
    // not start another conversion.
    out.emplace_back(start, p + 1);
  }
  return out;
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    uint32_t cp;
    int n;
    if (*p < 0x80) {
      ++p;
      continue;
    } else if ((*p & 0xE0) == 0xC0) {
      cp = *p & 0x1F, n = 1;
    } else if ((*p & 0xF0) == 0xE0) {
      cp = *p & 0x0F, n = 2;
    } else if ((*p & 0xF8) == 0xF0) {
      cp = *p & 0x07, n = 3;
    } else {
      // Reached by a stray continuation byte (0x80 to 0xBF) and by lead bytes from 0xF8 up.
      return false;
    }
    // Smallest code point that needs n continuation bytes, indexed by n. C0 80 decodes to 0, below
    // 0x80, and is refused as an overlong form.
    const uint32_t min[] = {0, 0x80, 0x800, 0x10000};
    for (int i = 1; i <= n; ++i) {
      // The terminator is not a continuation byte, so a sequence cut short at the end fails here
      // before anything behind it is read.
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i] & 0x3F);
    }
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

TEST(Catalog, KeysAreSortedUniqueAndDrawable) {
  // Pins the size of the catalog: adding or removing a key means changing this number too.
  ASSERT_EQ(QM_STRING_COUNT, 419u);
  for (size_t k = 0; k < QM_STRING_COUNT; ++k) {
    const char* key = qm_string_keys[k];
    ASSERT_NE(key, nullptr) << k;
    EXPECT_GT(strlen(key), 0u) << k;
    // Strictly less covers both the order and the absence of duplicates. The order is that of
    // strcmp, by bytes.
    if (k > 0) {
      EXPECT_LT(strcmp(qm_string_keys[k - 1], key), 0) << key;
    }
    EXPECT_TRUE(valid_utf8(key)) << key;
    EXPECT_TRUE(qm_text_drawable(key)) << key;
    EXPECT_EQ(qm_string_find(key), static_cast<int>(k)) << key;
  }
  // The four help and placeholder texts worded here, with the vendor's host from the build.
  for (const char* key :
       {"ASKS " QM_VENDOR_HOST_UPPER " FOR A NEW VERSION - A SIGNED UPDATE INSTALLS ONLY WHEN YOU PRESS ENTER",
        "CHECKS " QM_VENDOR_HOST_UPPER " FOR A NEW VERSION WHEN THE APP STARTS",
        "OPENS THE EXTENSION PAGE OF " QM_VENDOR_HOST_UPPER " IN YOUR BROWSER TO ADD THE EXTENSION",
        "HTTPS://S3.EXAMPLE.COM"})
    EXPECT_GE(qm_string_find(key), 0) << key;
  // A text outside the catalog, the empty text and null all give -1, which no index can be.
  EXPECT_EQ(qm_string_find("QUAYMARTEN"), -1);
  EXPECT_EQ(qm_string_find(""), -1);
  EXPECT_EQ(qm_string_find(nullptr), -1);
}

TEST(Catalog, EveryTranslationIsPresentDrawableAndKeepsItsConversions) {
  // Locale 0 has no column of values, since its texts are the keys themselves. The others lie one
  // after another, QM_STRING_COUNT apart: French (2) starts at index 419.
  for (unsigned l = 1; l < QM_LOCALE_COUNT; ++l) {
    for (size_t k = 0; k < QM_STRING_COUNT; ++k) {
      const char* key = qm_string_keys[k];
      const char* value = qm_string_values[(l - 1) * QM_STRING_COUNT + k];
      SCOPED_TRACE(std::string(qm_locale_codes[l]) + ": " + key);
      // Fatal, because the checks below would read through the null pointer.
      ASSERT_NE(value, nullptr);
      EXPECT_GT(strlen(value), 0u);
      EXPECT_TRUE(valid_utf8(value)) << value;
      EXPECT_TRUE(qm_text_drawable(value)) << value;
      // Order counts as well as content: swapping "%s" and "%zu" in a translation would make
      // printf read its arguments with the wrong types.
      EXPECT_EQ(conversions(value), conversions(key)) << value;
    }
  }
}

TEST(Catalog, GivenTranslationsAreExact) {
  const char* keys[] = {"DOWNLOAD", "LIVE SPEED", "%+.0f %% VS BEST LINK", "PEAK 5 MIN  %s"};
  // One row per locale from 1 up, in the order LocaleTable checks, with the columns in the order
  // of keys.
  const char* want[8][4] = {
      {"DOWNLOAD", "LIVE-GESCHWINDIGKEIT", "%+.0f %% GG. BESTE LEITUNG", "SPITZE 5 MIN  %s"},
      {"TÉLÉCHARGER", "VITESSE EN DIRECT", "%+.0f %% VS MEILLEUR LIEN", "PIC 5 MIN  %s"},
      {"DESCARGA", "VELOCIDAD EN VIVO", "%+.0f %% VS MEJOR ENLACE", "PICO 5 MIN  %s"},
      {"DOWNLOAD", "VELOCITÀ IN TEMPO REALE", "%+.0f %% VS MIGLIOR LINK", "PICCO 5 MIN  %s"},
      {"TRANSFERIR", "VELOCIDADE AO VIVO", "%+.0f %% VS MELHOR LIGAÇÃO", "PICO 5 MIN  %s"},
      {"DOWNLOAD", "LIVE SNELHEID", "%+.0f %% T.O.V. BESTE LINK", "PIEK 5 MIN  %s"},
      {"POBIERZ", "PRĘDKOŚĆ NA ŻYWO", "%+.0f %% VS NAJLEPSZE",
       "SZCZYT 5 MIN  %s"},
      {"HÄMTA", "HASTIGHET LIVE", "%+.0f %% MOT BÄSTA LÄNK", "TOPP 5 MIN  %s"},
  };
  for (unsigned l = 1; l < QM_LOCALE_COUNT; ++l) {
    qm_ui_set_locale(l);
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(qm_tr(keys[i]), want[l - 1][i]) << qm_locale_codes[l];
  }
  // The locale is shared by the whole process, so it is put back for the tests that follow.
  qm_ui_set_locale(0);
}

TEST(Catalog, LookupFindsEveryKeyInEveryLocale) {
  for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
    qm_ui_set_locale(l);
    for (size_t k = 0; k < QM_STRING_COUNT; ++k) {
      // A copy of the key: the lookup compares texts, not pointers.
      const std::string key = qm_string_keys[k];
      // English hands back the very pointer passed in, other locales the pointer from the table;
      // ASSERT_EQ on two char pointers compares addresses.
      const char* want = l == 0 ? key.c_str() : qm_string_values[(l - 1) * QM_STRING_COUNT + k];
      ASSERT_EQ(qm_tr(key.c_str()), want) << qm_locale_codes[l] << ": " << key;
    }
  }
  qm_ui_set_locale(0);
}

TEST(Catalog, LookupFollowsTheLocale) {
  const char* download = "DOWNLOAD";
  qm_ui_set_locale(0);
  EXPECT_EQ(qm_tr(download), download);
  EXPECT_EQ(qm_tr(nullptr), nullptr);
  {
    LocaleGuard german(1);
    EXPECT_EQ(qm_ui_locale(), 1u);
    EXPECT_STREQ(qm_tr(download), "DOWNLOAD");
    EXPECT_STREQ(qm_tr("LIVE SPEED"), "LIVE-GESCHWINDIGKEIT");
    EXPECT_EQ(qm_tr(nullptr), nullptr);
  }
  const char* title = "QUAYMARTEN";
  for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
    LocaleGuard g(l);
    // A text without a catalog entry comes back as the same pointer in all locales.
    EXPECT_EQ(qm_tr(title), title) << qm_locale_codes[l];
    // The string_view makes this a comparison of contents, not of addresses.
    EXPECT_EQ(qm_tr(""), std::string_view("")) << qm_locale_codes[l];
  }
  // 9 is the first number past the table. Setting 5 beforehand tells a fall back to English from a
  // call that was merely ignored.
  for (unsigned l : {9u, 10u, 0xFFFFFFFFu}) {
    qm_ui_set_locale(5);
    qm_ui_set_locale(l);
    EXPECT_EQ(qm_ui_locale(), 0u) << l;
    EXPECT_EQ(qm_tr(download), download);
  }
  // Setting it on one thread is seen on another.
  std::thread([] { qm_ui_set_locale(8); }).join();
  EXPECT_STREQ(qm_tr("DOWNLOAD"), "H\xC3\x84MTA");
  qm_ui_set_locale(0);
}

TEST(Catalog, LocaleTable) {
  const char* codes[] = {"en", "de", "fr", "es", "it", "pt-PT", "nl", "pl", "sv"};
  const char* names[] = {"English", "Deutsch", "Français", "Español", "Italiano",
                         "Português (Portugal)", "Nederlands", "Polski", "Svenska"};
  // Both arrays need an entry for a new locale, as the loop runs to QM_LOCALE_COUNT.
  for (unsigned l = 0; l < QM_LOCALE_COUNT; ++l) {
    EXPECT_STREQ(qm_locale_codes[l], codes[l]);
    EXPECT_STREQ(qm_locale_names[l], names[l]);
    EXPECT_TRUE(qm_text_drawable(qm_locale_names[l])) << names[l];
  }
}

}  // namespace
