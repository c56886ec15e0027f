/*
 * Vets single path components and orders whole paths so that colliding ones meet. A component
 * passes length, last-byte and forbidden-byte tests before its UTF-8 form and device names are
 * looked at. Comparison and conflict test share one ASCII case folding and work as a pair: once
 * paths are sorted with the first, running the second on neighbours is enough to find a collision.
 * Nothing is kept between calls.
 */
#include "torrent/formats/meta_path.h"

#include <string.h>

namespace {

uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

bool ieq(const uint8_t* p, uint64_t n, const char* word) {
  if (strlen(word) != n) return false;
  for (uint64_t i = 0; i < n; ++i)
    if (lower(p[i]) != static_cast<uint8_t>(word[i])) return false;
  return true;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_ok(const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n;) {
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    uint32_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;       // overlong
      if (c == 0xED) hi = 0x9F;       // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;       // overlong
      if (c == 0xF4) hi = 0x8F;       // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the name fails here, before its missing bytes would be
    // read.
    if (n - i - 1 < need) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (uint32_t k = 2; k <= need; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += need + 1;
  }
  return true;
}

// Names that Windows and some file systems reserve for devices.
bool device_name(const uint8_t* p, uint64_t n) {
  // Only the part before the first dot counts, so con.txt is refused like con.
  uint64_t stem = 0;
  while (stem < n && p[stem] != '.') ++stem;
  if (ieq(p, stem, "con") || ieq(p, stem, "prn") || ieq(p, stem, "aux") ||
      ieq(p, stem, "nul") || ieq(p, stem, "clock$"))
    return true;
  if (stem < 4 || !(ieq(p, 3, "com") || ieq(p, 3, "lpt"))) return false;
  if (stem == 4) return p[3] >= '1' && p[3] <= '9';
  // C2 B9, C2 B2 and C2 B3 are superscript one, two and three in UTF-8, which makes the stem five
  // bytes long.
  if (stem == 5) return p[3] == 0xC2 && (p[4] == 0xB9 || p[4] == 0xB2 || p[4] == 0xB3);
  return false;
}

// Without the low rank for '/', a-b would sort between a and a/b, since '-' is 0x2D and '/' is
// 0x2F, and keep the two apart.
uint8_t rank(uint8_t c) { return c == '/' ? 0 : lower(c); }

}  // namespace

bool qm_meta_component_ok(const uint8_t* p, uint64_t n, uint64_t max) {
  if (!p || n < 1 || n > max) return false;
  if (p[n - 1] == ' ' || p[n - 1] == '.') return false;
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c < 0x20 || c == 0x7F || strchr("\"*/:<>?\\|", c) != nullptr) return false;
  }
  return utf8_ok(p, n) && !device_name(p, n);
}

int qm_meta_path_compare(const char* a, uint64_t an, const char* b, uint64_t bn) {
  uint64_t n = an < bn ? an : bn;
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t x = rank(static_cast<uint8_t>(a[i])), y = rank(static_cast<uint8_t>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return an < bn ? -1 : an > bn ? 1 : 0;
}

bool qm_meta_path_conflict(const char* prev, uint64_t pn, const char* cur, uint64_t cn) {
  if (cn < pn) return false;
  for (uint64_t i = 0; i < pn; ++i)
    if (lower(static_cast<uint8_t>(prev[i])) != lower(static_cast<uint8_t>(cur[i]))) return false;
  // A shared prefix alone is no conflict: ab does not lie below a, but a/b does.
  return cn == pn || cur[pn] == '/';
}
