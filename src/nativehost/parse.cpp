// The request parser: one flat JSON object with "v", "id", "type" and "uri" or "job", checked
// strictly. Anything the parser does not expect is refused rather than skipped.
#include <string.h>

#include "nativehost/json.h"
#include "nativehost/nativehost.h"

namespace {

using qm_nm::parser;

constexpr size_t kMaxMembers = 8;
constexpr size_t kNameCapacity = 16;  // names and type words: at most 15 bytes
// At most 999,999 for a version and 999,999,999 for a job, so number() cannot overflow its 32-bit
// value.
constexpr uint32_t kMaxVersionDigits = 6;
constexpr uint32_t kMaxJobDigits = 9;

bool space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

void skip(parser* p) {
  while (p->pos < p->length && space(p->bytes[p->pos])) ++p->pos;
}

// The bounds test comes first, so the end of input counts as a mismatch and is never read.
bool at(const parser* p, uint8_t c) { return p->pos < p->length && p->bytes[p->pos] == c; }

bool id_char(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '_' || c == '-';
}

// A plain run of digits of at most `max_digits`; `first_min` is the smallest first digit.
// Returns 0 with the value, or the parse result of the failure.
int number(parser* p, char first_min, uint32_t max_digits, bool leading_zero_is_json_error,
           uint32_t* value) {
  // A first_min of '1' refuses a job of 0 and one with leading zeros in a single test.
  if (p->pos >= p->length || p->bytes[p->pos] < first_min || !digit(p->bytes[p->pos]))
    return QM_NM_BAD_REQUEST;
  // A version of "01" is bad JSON, while a lone "0" passes here and ends as an unsupported
  // version.
  if (leading_zero_is_json_error && p->bytes[p->pos] == '0' && p->pos + 1 < p->length &&
      digit(p->bytes[p->pos + 1]))
    return QM_NM_BAD_JSON;
  uint32_t v = 0;
  uint32_t digits = 0;
  while (p->pos < p->length && digit(p->bytes[p->pos])) {
    if (++digits > max_digits) return QM_NM_BAD_REQUEST;
    v = v * 10 + static_cast<uint32_t>(p->bytes[p->pos] - '0');
    ++p->pos;
  }
  *value = v;
  // Stops at the first non-digit: "1.5" yields 1, and parse_object then meets '.' where it needs
  // ',' or '}' and reports bad JSON.
  return QM_NM_PARSE_OK;
}

// Set before each value is read; parse_object uses it to refuse duplicates, classify to match
// members to the type.
struct seen_members {
  bool v, job, id, type, uri;
};

bool type_is(const char* type, const char* word) { return strcmp(type, word) == 0; }

// Returns a positive qm_nm_type or a negated parse result, because the two enums share numbers: 2
// is QM_NM_MAGNET, -2 is QM_NM_BAD_REQUEST.
int classify(const seen_members& s, const char* type) {
  static const char* const words[] = {"ping", "magnet", "torrent_url", "download",
                                      "jobs", "pause", "resume"};
  if (s.type && !s.uri && s.job) {
    if (type_is(type, "pause")) return QM_NM_PAUSE;
    if (type_is(type, "resume")) return QM_NM_RESUME;
  }
  // A job beside any other type, a uri or no type at all is a bad request, even when the type word
  // is unknown.
  if (s.job) return -QM_NM_BAD_REQUEST;
  if (s.type && !s.uri) {
    if (type_is(type, "jobs")) return QM_NM_JOBS;
    if (type_is(type, "ping")) return QM_NM_PING;
  }
  if (s.type && s.uri) {
    if (type_is(type, "magnet")) return QM_NM_MAGNET;
    if (type_is(type, "torrent_url")) return QM_NM_TORRENT_URL;
    if (type_is(type, "download")) return QM_NM_DOWNLOAD;
  }
  // A known word that gets this far has the wrong companions: "magnet" without a uri is a bad
  // request, "foo" an unknown type.
  if (s.type)
    for (const char* w : words)
      if (type_is(type, w)) return -QM_NM_BAD_REQUEST;
  return -QM_NM_UNKNOWN_TYPE;
}

// Parses the object; the id stays out of the message until the whole object was read.
int parse_object(parser* p, qm_nm_message* m, seen_members* s, uint32_t* version,
                 char* type, char* id) {
  skip(p);
  if (!at(p, '{')) return QM_NM_BAD_JSON;
  ++p->pos;
  skip(p);
  // An empty object parses; qm_nm_parse then refuses it for its missing version and id.
  if (at(p, '}')) {
    ++p->pos;
    return QM_NM_PARSE_OK;
  }
  for (size_t members = 0;; ++members) {
    if (members == kMaxMembers) return QM_NM_BAD_REQUEST;
    skip(p);
    char name[kNameCapacity];
    // Also refuses a trailing comma, since '}' then stands where a name must start.
    if (qm_nm::jstring(p, name, sizeof name) < 0) return QM_NM_BAD_JSON;
    skip(p);
    if (!at(p, ':')) return QM_NM_BAD_JSON;
    ++p->pos;
    skip(p);
    if (type_is(name, "v")) {
      if (s->v) return QM_NM_BAD_REQUEST;
      s->v = true;
      if (int rc = number(p, '0', kMaxVersionDigits, true, version)) return rc;
    } else if (type_is(name, "job")) {
      if (s->job) return QM_NM_BAD_REQUEST;
      s->job = true;
      if (int rc = number(p, '1', kMaxJobDigits, false, &m->job)) return rc;
    } else if (type_is(name, "id")) {
      if (s->id) return QM_NM_BAD_REQUEST;
      s->id = true;
      int64_t n = qm_nm::jstring(p, id, QM_NM_MAX_ID + 1);
      // Covers both a failed decode (-1) and an empty id (0).
      if (n < 1) return QM_NM_BAD_REQUEST;
      // Runs over the decoded length rather than to the first NUL, so an embedded NUL is refused
      // too.
      for (int64_t i = 0; i < n; ++i)
        if (!id_char(static_cast<uint8_t>(id[i]))) return QM_NM_BAD_REQUEST;
    } else if (type_is(name, "type")) {
      if (s->type) return QM_NM_BAD_REQUEST;
      s->type = true;
      if (qm_nm::jstring(p, type, kNameCapacity) < 0) return QM_NM_BAD_REQUEST;
    } else if (type_is(name, "uri")) {
      if (s->uri) return QM_NM_BAD_REQUEST;
      s->uri = true;
      if (qm_nm::jstring(p, m->uri, sizeof m->uri) < 0) return QM_NM_BAD_REQUEST;
    } else {
      return QM_NM_BAD_REQUEST;
    }
    skip(p);
    if (p->pos >= p->length) return QM_NM_BAD_JSON;
    uint8_t c = p->bytes[p->pos++];
    if (c == '}') return QM_NM_PARSE_OK;
    if (c != ',') return QM_NM_BAD_JSON;
  }
}

}  // namespace

int qm_nm_parse(const uint8_t* bytes, size_t length, qm_nm_message* m) {
  if (!m) return QM_NM_BAD_REQUEST;
  memset(m, 0, sizeof *m);
  // Null input is parsed as empty and gives bad JSON.
  if (!bytes) length = 0;
  parser p{bytes, length, 0};
  seen_members s{};
  uint32_t version = 0;
  char type[kNameCapacity] = {};
  char id[QM_NM_MAX_ID + 1] = {};
  int rc = parse_object(&p, m, &s, &version, type, id);
  if (rc == QM_NM_PARSE_OK) {
    skip(&p);
    if (p.pos != p.length) rc = QM_NM_BAD_JSON;
  }
  // The object may have failed after its job or uri was stored, so neither is left for the caller.
  if (rc != QM_NM_PARSE_OK) {
    m->job = 0;
    m->uri[0] = 0;
    return rc;
  }
  // Copied before the checks below, so a version or type error still leaves the caller the id to
  // answer with.
  memcpy(m->id, id, sizeof m->id);
  if (!s.v || !s.id) return QM_NM_BAD_REQUEST;
  // Tested before the type: version 2 with an unknown type reports the version.
  if (version != 1) return QM_NM_UNSUPPORTED_VERSION;
  int kind = classify(s, type);
  if (kind < 0) return -kind;
  m->type = static_cast<uint32_t>(kind);
  return QM_NM_PARSE_OK;
}
