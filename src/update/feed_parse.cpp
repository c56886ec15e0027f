// The release feed reader: one strict pass over at most 64 KiB, no allocation, bounded
// recursion. Every stored string is plain printable ASCII so that nothing a feed holds can be
// misread later as something else.
#include <cstring>

#include "update/internal.h"

namespace {

// The parser is a recursive descent over one cursor: document reads the outer object, latest the
// release inside it, and value steps over whatever neither of them knows. A helper that returns
// false may leave the cursor mid-token, so a failure is passed straight up and ends the parse
// instead of trying another reading. qm_update_parse lets document fill a local release and copies
// it out only once the whole text has passed, then compares versions to choose the status.
constexpr size_t kMaxBody = 65536;
constexpr int kMaxDepth = 8;  // a value at depth 9 or deeper is refused
constexpr size_t kKeySize = 32;

struct cursor {
  const char* p;
  const char* end;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void ws(cursor& c) {
  while (c.p < c.end && is_ws(*c.p)) ++c.p;
}

// On a mismatch only white space has been consumed, so the caller may try another character next,
// as the loops do with ',' and then the closing bracket.
bool eat(cursor& c, char want) {
  ws(c);
  if (c.p >= c.end || *c.p != want) return false;
  ++c.p;
  return true;
}

bool peek(cursor& c, char want) {
  ws(c);
  return c.p < c.end && *c.p == want;
}

bool is_hex(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Reads a string into buf (size bytes, NUL-terminated) when buf is given: printable ASCII
// only, no escapes, must fit. Without buf the string is skipped and may hold JSON escapes and
// bytes above 0x7E.
bool string(cursor& c, char* buf, size_t size) {
  if (!eat(c, '"')) return false;
  size_t n = 0;
  while (c.p < c.end) {
    const unsigned char ch = static_cast<unsigned char>(*c.p++);
    if (ch == '"') {
      if (buf) buf[n] = '\0';
      return true;
    }
    if (ch < 0x20) return false;
    if (buf) {
      // The n + 1 keeps one byte for the terminator: with the 32-byte key buffer the 31st
      // character is stored and a 32nd is refused, never cut short.
      if (ch == '\\' || ch > 0x7E || n + 1 >= size) return false;
      buf[n++] = static_cast<char>(ch);
      continue;
    }
    if (ch != '\\') continue;
    if (c.p >= c.end) return false;
    const char e = *c.p++;
    // Only the four hex digits are checked, since a skipped string is not decoded; surrogate pairs
    // are not matched up.
    if (e == 'u') {
      if (c.end - c.p < 4) return false;
      for (int i = 0; i < 4; ++i)
        if (!is_hex(*c.p++)) return false;
    } else if (!strchr("\"\\/bfnrt", e) || e == '\0') {
      return false;
    }
  }
  return false;
}

bool digit(const cursor& c) { return c.p < c.end && *c.p >= '0' && *c.p <= '9'; }

// Reads a number in JSON's grammar. When out is given it must be a non-negative integer
// without fraction or exponent that fits 64 bits.
bool number(cursor& c, uint64_t* out) {
  ws(c);
  bool plain = true;
  if (c.p < c.end && *c.p == '-') {
    plain = false;
    ++c.p;
  }
  if (!digit(c)) return false;
  uint64_t v = 0;
  bool fits = true;
  // A leading zero ends the integer part. In "01" the cursor stops at the 1, and the caller then
  // fails because it finds neither a comma nor a closing bracket.
  if (*c.p == '0') {
    ++c.p;
  } else {
    while (digit(c)) {
      const uint64_t d = static_cast<uint64_t>(*c.p++ - '0');
      // Tests before multiplying whether v * 10 + d still fits. With v = 1844674407370955161, d =
      // 5 gives exactly UINT64_MAX and passes, while d = 6 lowers the bound to ...160 and clears
      // fits. The loop goes on regardless, because a skipped number may have any length; the
      // unsigned wrap is harmless as v is then not used.
      if (v > (UINT64_MAX - d) / 10) fits = false;
      v = v * 10 + d;
    }
  }
  if (c.p < c.end && *c.p == '.') {
    plain = false;
    ++c.p;
    if (!digit(c)) return false;
    while (digit(c)) ++c.p;
  }
  if (c.p < c.end && (*c.p == 'e' || *c.p == 'E')) {
    plain = false;
    ++c.p;
    if (c.p < c.end && (*c.p == '+' || *c.p == '-')) ++c.p;
    if (!digit(c)) return false;
    while (digit(c)) ++c.p;
  }
  if (!out) return true;
  if (!plain || !fits) return false;
  *out = v;
  return true;
}

bool literal(cursor& c, const char* word) {
  ws(c);
  const size_t n = strlen(word);
  // The length is compared first because the text need not be NUL-terminated and may end inside
  // the word.
  if (static_cast<size_t>(c.end - c.p) < n || memcmp(c.p, word, n) != 0) return false;
  c.p += n;
  return true;
}

// Skips any value at the given depth.
bool value(cursor& c, int depth) {
  // Bounds the recursion and so the stack. Unknown members start at depth 1 in the outer object
  // and at 2 inside "latest", so there seven nested arrays pass and an eighth is refused.
  if (depth > kMaxDepth) return false;
  ws(c);
  if (c.p >= c.end) return false;
  switch (*c.p) {
    case '"':
      return string(c, nullptr, 0);
    case 't':
      return literal(c, "true");
    case 'f':
      return literal(c, "false");
    case 'n':
      return literal(c, "null");
    case '[':
      ++c.p;
      if (eat(c, ']')) return true;
      // After a comma another element must follow, so "[1,]" fails: value meets the ']' and number
      // finds no digit.
      do {
        if (!value(c, depth + 1)) return false;
      } while (eat(c, ','));
      return eat(c, ']');
    case '{':
      ++c.p;
      if (eat(c, '}')) return true;
      do {
        if (!string(c, nullptr, 0) || !eat(c, ':') || !value(c, depth + 1)) return false;
      } while (eat(c, ','));
      return eat(c, '}');
    default:
      return number(c, nullptr);
  }
}

// Reads a member key (stored, at most 31 characters) and its colon.
bool key(cursor& c, char (&k)[kKeySize]) { return string(c, k, sizeof k) && eat(c, ':'); }

// Marks a known key as seen; false when it was seen already.
bool once(unsigned& seen, unsigned bit) {
  // Refusing a repeated key means a later member can't replace a value already stored.
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

bool all_of(const char* s, bool (*ok)(char)) {
  for (; *s; ++s)
    if (!ok(*s)) return false;
  return true;
}

bool url_char(char ch) {
  // strchr also finds the terminating NUL of its list, hence the separate test for '\0'.
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         (ch != '\0' && strchr("-._~/#%?=&+", ch));
}

bool url_ok(const char* url) {
  const char* site = qm::update::settings().vendor_address;
  const size_t n = strlen(site);
  // This is a plain prefix match, so the vendor address has to end in '/'; without it a longer
  // host name beginning the same way would match too.
  if (strncmp(url, site, n) != 0) return false;
  return !strstr(url, "..") && all_of(url + n, url_char);
}

bool sha256_ok(const char* s) {
  return strlen(s) == 64 &&
         all_of(s, [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

bool requires_ok(const char* s) {
  const size_t n = strlen(s);
  return n >= 1 && n <= 120 && all_of(s, [](char ch) {
           return ch >= 0x20 && ch <= 0x7E && ch != '"' && ch != '\\' && ch != '<' && ch != '>';
         });
}

// One bit per key, combined in latest's seen mask, so each value must stay a distinct power of
// two.
enum : unsigned {
  kVersion = 1,
  kUrl = 2,
  kSha = 4,
  kSignature = 8,
  kMinOs = 16,
  kRequires = 32,
  kPublished = 64,
  kSize = 128,
};

bool latest(cursor& c, qm_update_release& r) {
  if (!eat(c, '{') || peek(c, '}')) return false;
  unsigned seen = 0;
  do {
    char k[kKeySize];
    if (!key(c, k)) return false;
    bool ok;
    if (!strcmp(k, "version"))
      ok = once(seen, kVersion) && string(c, r.version, sizeof r.version);
    else if (!strcmp(k, "url"))
      ok = once(seen, kUrl) && string(c, r.url, sizeof r.url);
    else if (!strcmp(k, "sha256"))
      ok = once(seen, kSha) && string(c, r.sha256, sizeof r.sha256);
    else if (!strcmp(k, "signature"))
      ok = once(seen, kSignature) && string(c, r.signature, sizeof r.signature);
    else if (!strcmp(k, "minimum_macos"))
      ok = once(seen, kMinOs) && string(c, r.minimum_os, sizeof r.minimum_os);
    else if (!strcmp(k, "requires"))
      ok = once(seen, kRequires) && string(c, r.requires_, sizeof r.requires_);
    else if (!strcmp(k, "published"))
      ok = once(seen, kPublished) && string(c, r.published, sizeof r.published);
    else if (!strcmp(k, "size"))
      ok = once(seen, kSize) && number(c, &r.size);
    else
      ok = value(c, 2);
    if (!ok) return false;
  } while (eat(c, ','));
  if (!eat(c, '}')) return false;
  uint32_t v[3];
  const unsigned required = kVersion | kUrl | kSha;
  // The contents are checked only after the closing brace, since members may come in any order. An
  // absent minimum_macos is an empty string and passes all_of, but requires_ok refuses an empty
  // string, so it runs only when the key was present.
  return (seen & required) == required && qm::update::parse_version(r.version, v) &&
         url_ok(r.url) && sha256_ok(r.sha256) &&
         all_of(r.minimum_os, [](char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; }) &&
         (!(seen & kRequires) || requires_ok(r.requires_));
}

enum : unsigned { kSchema = 1, kLatest = 2, kPlatform = 4 };

// The whole document; *published tells whether "latest" held a release.
bool document(cursor& c, qm_update_release& r, bool* published) {
  if (!eat(c, '{')) return false;
  unsigned seen = 0;
  if (!peek(c, '}')) {
    do {
      char k[kKeySize];
      if (!key(c, k)) return false;
      bool ok;
      if (!strcmp(k, "schema")) {
        uint64_t schema = 0;
        ok = once(seen, kSchema) && number(c, &schema) && schema == 1;
      } else if (!strcmp(k, "latest")) {
        ok = once(seen, kLatest);
        // The first character decides: 'n' can only begin null, and anything else must be an
        // object or latest fails.
        if (ok && peek(c, 'n')) {
          ok = literal(c, "null");
          *published = false;
        } else if (ok) {
          ok = latest(c, r);
          *published = true;
        }
      } else if (!strcmp(k, "platform")) {
        ok = once(seen, kPlatform) && string(c, r.platform, sizeof r.platform);
      } else {
        // Unknown members must be well formed but are otherwise ignored, so a feed may gain new
        // ones under the same schema number.
        ok = value(c, 1);
      }
      if (!ok) return false;
    } while (eat(c, ','));
  }
  if (!eat(c, '}')) return false;
  ws(c);
  // Text after the closing brace is refused, and both "schema" and "latest" must have appeared;
  // "platform" is optional.
  return c.p == c.end && (seen & (kSchema | kLatest)) == (kSchema | kLatest);
}

}  // namespace

namespace qm::update {

// On failure out may already hold the leading parts, so callers use it only after true. Leading
// zeros are accepted: "01.2.3" reads the same as "1.2.3".
bool parse_version(const char* text, uint32_t out[3]) {
  if (!text) return false;
  const char* p = text;
  for (int part = 0; part < 3; ++part) {
    if (part > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    uint32_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      // Nine digits reach at most 999999999, which fits 32 bits; ten might not.
      if (++digits > 9) return false;
      v = v * 10 + static_cast<uint32_t>(*p++ - '0');
    }
    out[part] = v;
  }
  return *p == '\0';
}

}  // namespace qm::update

// Parts compare as numbers, so 1.10.0 is newer than 1.9.0. The result -2 means that either text is
// no version, so a caller testing for "older" must compare with -1, not with less than zero.
int qm_version_compare(const char* a, const char* b) {
  uint32_t x[3], y[3];
  if (!qm::update::parse_version(a, x) || !qm::update::parse_version(b, y)) return -2;
  for (int i = 0; i < 3; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

qm_update_status qm_update_parse(const char* body, size_t length, const char* current_version,
                                 qm_update_release* release_out) {
  if (release_out) memset(release_out, 0, sizeof *release_out);
  uint32_t current[3];
  if (!body || length > kMaxBody || !qm::update::parse_version(current_version, current))
    return QM_UPDATE_INVALID;
  // Zeroed so that optional members missing from the feed come out as empty strings or 0.
  qm_update_release work{};
  cursor c{body, body + length};
  bool published = false;
  if (!document(c, work, &published)) return QM_UPDATE_INVALID;
  if (!published) return QM_UPDATE_NONE_PUBLISHED;
  // The release is handed out even when it is not newer, so QM_UPDATE_CURRENT also comes with a
  // filled release_out. A feed version older than the running one counts as current too.
  if (release_out) *release_out = work;
  return qm_version_compare(work.version, current_version) > 0 ? QM_UPDATE_AVAILABLE
                                                               : QM_UPDATE_CURRENT;
}
