// AWS Signature Version 4 for S3 requests: canonical request, string to sign, the HMAC key
// chain and the Authorization value. All state lives in per-call stores of fixed capacity; every
// store that may hold a secret or a token is wiped before it is freed.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "s3/s3.h"
#include "s3/s3_internal.h"

namespace qm::s3 {

// Turns a request description and credentials into a signed header value by appending text to
// bounded buffers, hashing it and signing the hash. qm_sigv4_authorization checks its inputs, lets
// canonical_headers and canonical_query normalise and sort their parts, then joins these with the
// method, path and payload hash. Overflow is sticky: an append that does not fit marks its buffer
// and later text is dropped, so callers append freely and test the flag once at the end. Helpers
// report failure as false, the entry point as -1.
void abuf::puts_(const char* s, size_t n) {
  if (over) return;
  // With cap 8 and len 5, two characters fit (2 + 1 = 3) and three do not. Nothing is copied on
  // overflow, so the text already held stays terminated.
  if (n + 1 > cap - len) {  // the text plus its NUL must fit
    over = true;
    return;
  }
  memcpy(p + len, s, n);
  len += n;
  p[len] = 0;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Bytes outside the unreserved set become % and two upper-case hex digits: a space gives %20. With
// keep_slash the separators of a path survive; query parts pass false, so there a slash becomes
// %2F.
void enc(abuf& b, const char* s, size_t n, bool keep_slash) {
  static const char hex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n && !b.over; i++) {
    // The unsigned type keeps bytes from 0x80 up from turning into negative indexes into hex.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (unreserved(c) || (keep_slash && c == '/')) {
      b.putc_(char(c));
    } else {
      char t[3] = {'%', hex[c >> 4], hex[c & 15]};
      b.puts_(t, 3);
    }
  }
}

// Both letter cases are accepted, which lets recode turn %2f into the canonical %2F. The -1 marks
// a byte that is no hex digit.
int hexval(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qm::s3

using namespace qm::s3;

namespace {

// Header table: 32 entries of a lower-case name and a canonical value.
constexpr size_t kMaxHeaders = 32;
constexpr size_t kNameCap = 64;
constexpr size_t kValueCap = 2048;
// Query table: the value capacity is sized so that a 1,024-byte key, percent-coded up to three
// times its length, fits as "prefix" and "key-marker" of an uploads listing.
constexpr size_t kMaxParams = 32;
// A name whose bytes all need coding grows to 169 * 3 = 507 characters, which still fits
// kEncNameCap with its NUL.
constexpr size_t kRawNameMax = 169;
constexpr size_t kRawValueMax = 3200;
constexpr size_t kEncNameCap = 512;
// Room for 3,200 encoded characters and the NUL. A raw value can pass kRawValueMax and still
// outgrow this: 1,100 plus signs become 3,300 characters, and recode refuses them.
constexpr size_t kEncValueCap = 3201;
constexpr size_t kCanonicalCap = 16384;
constexpr size_t kStringToSignCap = 512;

struct header_entry {
  char name[kNameCap];
  char value[kValueCap];
};
// Holds the encoded forms, since sorting and output both work on those. A full table takes 32 *
// 3,713 bytes, about 119 KB, hence the heap.
struct query_entry {
  char name[kEncNameCap];
  char value[kEncValueCap];
};

// Per-call stores; the destructor wipes what may hold secrets (token header, canonical request).
struct stores {
  header_entry* headers = nullptr;
  size_t header_count = 0;
  query_entry* params = nullptr;
  size_t param_count = 0;
  char* canonical = nullptr;
  char* sts = nullptr;
  char* scratch = nullptr;
  // Must equal the size scratch was really allocated with, because the destructor wipes this many
  // bytes. canonical_headers uses the default; a caller of alloc_texts has to set kCanonicalCap
  // first.
  size_t scratch_cap = kValueCap;

  bool alloc_texts() {
    canonical = static_cast<char*>(calloc(1, kCanonicalCap));
    sts = static_cast<char*>(calloc(1, kStringToSignCap));
    scratch = static_cast<char*>(calloc(1, kCanonicalCap));  // header lines
    // A partial failure needs no clean-up here: the destructor skips null pointers when wiping,
    // and free accepts them.
    return canonical && sts && scratch;
  }
  ~stores() {
    if (headers) qm_wipe(headers, kMaxHeaders * sizeof(header_entry));
    if (canonical) qm_wipe(canonical, kCanonicalCap);
    if (sts) qm_wipe(sts, kStringToSignCap);
    if (scratch) qm_wipe(scratch, scratch_cap);
    free(headers);
    free(params);  // holds no secret
    free(canonical);
    free(sts);
    free(scratch);
  }
};

// Accepts 1 to limit printable ASCII characters without spaces. The slash is refused because these
// values are joined by slashes in the credential scope, where an extra one would shift the fields.
bool valid_token(const char* s, size_t limit) {
  if (!s) return false;
  size_t n = strnlen(s, limit + 1);
  if (n < 1 || n > limit) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x21 || c > 0x7E || c == '/') return false;
  }
  return true;
}

// Unlike valid_token this allows a slash, as the secret is used purely as key material. The limit
// of 127 lets it fit keyin behind the four-byte prefix.
bool valid_secret(const char* s) {
  size_t n = strnlen(s, 128);
  if (n < 1 || n > 127) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Checks the shape alone: eight digits, T, six digits, Z. Month 99 would pass. The signing code
// relies on the first eight characters being the day.
bool valid_date(const char* d) {
  if (strnlen(d, 17) != 16) return false;
  for (int i = 0; i < 16; i++) {
    char c = d[i];
    if (i == 8) {
      if (c != 'T') return false;
    } else if (i == 15) {
      if (c != 'Z') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool valid_payload_hash(const char* h) {
  if (strcmp(h, "UNSIGNED-PAYLOAD") == 0) return true;
  // Looking at no more than 65 characters is enough to tell a 64-digit hash from a longer string.
  // Upper-case hex is refused.
  if (strnlen(h, 65) != 64) return false;
  for (int i = 0; i < 64; i++)
    if (!((h[i] >= '0' && h[i] <= '9') || (h[i] >= 'a' && h[i] <= 'f'))) return false;
  return true;
}

bool valid_method(const char* m) {
  if (!*m) return false;
  for (; *m; m++)
    if (*m < 'A' || *m > 'Z') return false;
  return true;
}

int hcmp(const void* a, const void* b) {
  return strcmp(static_cast<const header_entry*>(a)->name, static_cast<const header_entry*>(b)->name);
}

// Falls back to the value when names are equal, so a=2&a=1 is signed as a=1&a=2.
int pcmp(const void* a, const void* b) {
  auto* x = static_cast<const query_entry*>(a);
  auto* y = static_cast<const query_entry*>(b);
  int c = strcmp(x->name, y->name);
  return c ? c : strcmp(x->value, y->value);
}

// Percent-decodes [s, s+n) and encodes it again into out; '+' is an ordinary byte.
bool recode(const char* s, size_t n, char* out, size_t cap) {
  // Decoding before encoding gives one spelling for equal input: both ~ and %7E come out as ~, and
  // an escaped byte is not escaped twice.
  abuf b{out, cap};
  out[0] = 0;
  for (size_t i = 0; i < n && !b.over; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the n bytes, as s is a slice of a longer query. For %4 at the
      // end, i + 2 equals n and the input is refused.
      if (i + 2 >= n) return false;
      int h = hexval(static_cast<unsigned char>(s[i + 1]));
      int l = hexval(static_cast<unsigned char>(s[i + 2]));
      if (h < 0 || l < 0) return false;
      char d = char(h * 16 + l);
      enc(b, &d, 1, false);
      i += 2;
    } else {
      char d = char(c);
      enc(b, &d, 1, false);
    }
  }
  return !b.over;
}

bool hmac(const void* key, size_t key_len, const void* msg, size_t msg_len, unsigned char out[32]) {
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key, int(key_len), static_cast<const unsigned char*>(msg), msg_len, out,
            &n))
    return false;
  return n == 32;
}

}  // namespace

namespace qm::s3 {

// Header value canonicalisation: trim, fold runs of spaces and tabs, refuse CR and LF.
bool canon_value(const char* v, char* out, size_t cap) {
  size_t len = 0;
  // A space is held back until another character follows, so trailing blanks vanish and an inner
  // run becomes one space. Leading blanks are dropped because len is still 0.
  bool pending_space = false;
  for (; *v; v++) {
    char c = *v;
    if (c == '\r' || c == '\n') return false;
    if (c == ' ' || c == '\t') {
      if (len > 0) pending_space = true;
      continue;
    }
    if (pending_space) {
      if (len + 1 >= cap) return false;
      out[len++] = ' ';
      pending_space = false;
    }
    if (len + 1 >= cap) return false;
    out[len++] = c;
  }
  out[len] = 0;
  return true;
}

// Appends the sorted, encoded query to out. A null or empty query appends nothing and succeeds;
// parameters are parsed in full before the first append.
bool canonical_query(const char* raw, abuf& out, size_t* count_out) {
  stores st;
  st.params = static_cast<query_entry*>(calloc(kMaxParams, sizeof(query_entry)));
  if (!st.params) return false;
  size_t count = 0;
  if (raw && *raw) {
    const char* p = raw;
    while (true) {
      const char* amp = strchr(p, '&');
      size_t n = amp ? size_t(amp - p) : strlen(p);
      // Empty pieces, as in a=1&&b=2 or after a final &, are skipped and take no table entry.
      if (n > 0) {
        if (count == kMaxParams) return false;
        // The first = splits the piece, so a=b=c has the value b=c, written as b%3Dc.
        const char* eq = static_cast<const char*>(memchr(p, '=', n));
        size_t name_len = eq ? size_t(eq - p) : n;
        const char* val = eq ? eq + 1 : p + n;
        size_t val_len = eq ? n - name_len - 1 : 0;
        if (name_len > kRawNameMax || val_len > kRawValueMax) return false;
        if (!recode(p, name_len, st.params[count].name, kEncNameCap)) return false;
        if (!recode(val, val_len, st.params[count].value, kEncValueCap)) return false;
        count++;
      }
      if (!amp) break;
      p = amp + 1;
    }
    // Sorting comes after encoding because the order is defined on the encoded bytes, which can
    // differ from the raw order.
    qsort(st.params, count, sizeof(query_entry), pcmp);
  }
  for (size_t i = 0; i < count; i++) {
    if (i) out.putc_('&');
    out.puts_(st.params[i].name);
    // Written even without a value: the piece uploads becomes uploads= in the signed text.
    out.putc_('=');
    out.puts_(st.params[i].value);
  }
  if (count_out) *count_out = count;
  return !out.over;
}

bool canonical_headers(const qm_sigv4_header* headers, size_t count, const char* amz_date,
                       abuf& lines, abuf& signed_list) {
  stores st;
  st.headers = static_cast<header_entry*>(calloc(kMaxHeaders, sizeof(header_entry)));
  st.scratch = static_cast<char*>(calloc(1, kValueCap));
  if (!st.headers || !st.scratch) return false;
  size_t n = 0;
  bool host = false, date = false;
  for (size_t i = 0; i < count; i++) {
    const qm_sigv4_header& h = headers[i];
    if (!h.name || !h.value) return false;
    size_t nl = strnlen(h.name, kNameCap);
    if (nl < 1 || nl > kNameCap - 1) return false;
    char name[kNameCap];
    for (size_t k = 0; k < nl; k++) {
      unsigned char c = static_cast<unsigned char>(h.name[k]);
      // A colon ends the name in a header line, so it cannot be part of one.
      if (c < 0x21 || c > 0x7E || c == ':') return false;
      name[k] = (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
    }
    name[nl] = 0;
    if (!canon_value(h.value, st.scratch, kValueCap)) return false;
    header_entry* e = nullptr;
    // Repeats are found by the lower-cased name, so Host and HOST share an entry. Their values
    // join with commas in the order given.
    for (size_t k = 0; k < n; k++)
      if (strcmp(st.headers[k].name, name) == 0) e = &st.headers[k];
    if (e) {
      size_t have = strlen(e->value), add = strlen(st.scratch);
      // Both values and the comma may fill 2,047 characters, leaving one for the NUL.
      if (have + 1 + add > kValueCap - 1) return false;
      e->value[have] = ',';
      memcpy(e->value + have + 1, st.scratch, add + 1);
    } else {
      // The table is bounded here, not by the caller: repeated names fold into one entry, so
      // only distinct names count against it.
      if (n == kMaxHeaders) return false;
      e = &st.headers[n++];
      memcpy(e->name, name, nl + 1);
      memcpy(e->value, st.scratch, strlen(st.scratch) + 1);
    }
    if (strcmp(name, "host") == 0) host = true;
    if (strcmp(name, "x-amz-date") == 0 && strcmp(e->value, amz_date) == 0) date = true;
  }
  if (!host || !date) return false;
  // Names are distinct by now, so the order has no ties. The loop below writes both outputs from
  // it, keeping the signed list in step with the header lines.
  qsort(st.headers, n, sizeof(header_entry), hcmp);
  for (size_t k = 0; k < n; k++) {
    lines.puts_(st.headers[k].name);
    lines.putc_(':');
    lines.puts_(st.headers[k].value);
    lines.putc_('\n');
    if (k) signed_list.putc_(';');
    signed_list.puts_(st.headers[k].name);
  }
  return !lines.over && !signed_list.over;
}

}  // namespace qm::s3

int qm_sigv4_authorization(const qm_s3_creds* creds, const qm_sigv4_request* r, char* out,
                           size_t out_size, qm_sigv4_trace* trace) {
  // Emptied before any check, so a rejected request leaves an empty string in a usable buffer.
  if (out && out_size > 0) out[0] = 0;
  if (!out || !creds || !r || out_size < 64) return -1;
  if (!r->method || !r->path || r->path[0] != '/' || !r->payload_sha256 || !r->amz_date) return -1;
  if (!valid_date(r->amz_date)) return -1;
  if (!valid_token(r->region, 64) || !valid_token(r->service, 64)) return -1;
  if (!valid_token(creds->access_key, 127) || !valid_secret(creds->secret_key)) return -1;
  if (r->header_count < 1 || r->header_count > kMaxHeaders || !r->headers) return -1;
  if (!valid_payload_hash(r->payload_sha256) || !valid_method(r->method)) return -1;

  stores st;
  // Set before alloc_texts, so that an early return wipes the whole larger scratch buffer.
  st.scratch_cap = kCanonicalCap;
  if (!st.alloc_texts()) return -1;
  // Large enough for the fullest table: 32 names of 63 characters, 31 semicolons and the NUL make
  // exactly 2,048.
  char signed_list[kMaxHeaders * kNameCap];
  abuf sl{signed_list, sizeof signed_list};
  signed_list[0] = 0;
  // The header lines may carry a session token: they go to the wiped scratch store.
  abuf lines{st.scratch, kCanonicalCap};
  if (!canonical_headers(r->headers, r->header_count, r->amz_date, lines, sl)) return -1;

  abuf c{st.canonical, kCanonicalCap};
  c.puts_(r->method);
  c.putc_('\n');
  // The path is encoded as given, without decoding first: a % becomes %25. Callers must therefore
  // pass it unencoded.
  enc(c, r->path, strlen(r->path), true);
  c.putc_('\n');
  if (!canonical_query(r->raw_query, c, nullptr)) return -1;
  c.putc_('\n');
  c.puts_(lines.p, lines.len);
  // Each header line already ends in a newline, so this one produces the blank line the format
  // requires.
  c.putc_('\n');
  c.puts_(signed_list);
  c.putc_('\n');
  c.puts_(r->payload_sha256);
  if (c.over) return -1;

  char scope[200];
  int sn = snprintf(scope, sizeof scope, "%.8s/%s/%s/aws4_request", r->amz_date, r->region,
                    r->service);
  if (sn < 0 || size_t(sn) >= sizeof scope) return -1;

  char chash[65];
  qm_sha256_hex(c.p, c.len, chash);
  abuf s{st.sts, kStringToSignCap};
  s.puts_("AWS4-HMAC-SHA256\n");
  s.puts_(r->amz_date);
  s.putc_('\n');
  s.puts_(scope);
  s.putc_('\n');
  s.puts_(chash);
  if (s.over) return -1;

  char keyin[4 + 128];
  unsigned char k1[32], k2[32], sig[32];
  size_t sklen = strlen(creds->secret_key);
  memcpy(keyin, "AWS4", 4);
  memcpy(keyin + 4, creds->secret_key, sklen);
  // Each step keys the next: day, region, service, then the fixed terminator. k1 and k2 take turns
  // as key and output, so no call overwrites the key it is reading. The eight date characters
  // match the day in scope; a different day would make the signature fail to verify.
  bool ok = hmac(keyin, 4 + sklen, r->amz_date, 8, k1) &&
            hmac(k1, 32, r->region, strlen(r->region), k2) &&
            hmac(k2, 32, r->service, strlen(r->service), k1) &&
            hmac(k1, 32, "aws4_request", 12, k2) && hmac(k2, 32, s.p, s.len, sig);
  // Wiped before ok is tested, so success and failure are both covered.
  qm_wipe(keyin, sizeof keyin);
  qm_wipe(k1, sizeof k1);
  qm_wipe(k2, sizeof k2);
  if (!ok) {
    qm_wipe(sig, sizeof sig);
    return -1;
  }
  char sighex[65];
  static const char hexd[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++) {
    sighex[2 * i] = hexd[sig[i] >> 4];
    sighex[2 * i + 1] = hexd[sig[i] & 15];
  }
  sighex[64] = 0;
  qm_wipe(sig, sizeof sig);
  int n = snprintf(out, out_size, "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%.*s, Signature=%s",
                   creds->access_key, scope, int(sl.len), signed_list, sighex);
  qm_wipe(sighex, sizeof sighex);
  // A result equal to out_size was already cut short by the NUL, so it counts as failure and the
  // partial value is erased.
  if (n < 0 || size_t(n) >= out_size) {
    qm_wipe(out, out_size);
    return -1;
  }
  // Filled on success alone. A trace buffer too small for the text and its NUL is left untouched,
  // without failing the call.
  if (trace) {
    if (trace->canonical && c.len < trace->canonical_size) memcpy(trace->canonical, c.p, c.len + 1);
    if (trace->string_to_sign && s.len < trace->string_to_sign_size)
      memcpy(trace->string_to_sign, s.p, s.len + 1);
  }
  return 0;
}

void qm_sha256_hex(const void* data, size_t length, char out[65]) {
  unsigned char d[32];
  SHA256(static_cast<const unsigned char*>(data), length, d);
  static const char hexd[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++) {
    out[2 * i] = hexd[d[i] >> 4];
    out[2 * i + 1] = hexd[d[i] & 15];
  }
  out[64] = 0;
}

void qm_wipe(void* buffer, size_t length) {
  if (!buffer || length == 0) return;
  // Used instead of memset, which may be optimised away when the buffer is not read again.
  explicit_bzero(buffer, length);
}

void qm_s3_creds_wipe(qm_s3_creds* creds) {
  if (creds) qm_wipe(creds, sizeof *creds);
}
