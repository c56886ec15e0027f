// Settling doubts with the server: the walk over the key's in-progress multipart uploads (to
// record those that predate an intent, or to abort those a lost initiation of ours created),
// the parts listing of our upload, the HEAD that confirms a completed object, and the abort of
// one upload id.
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "s3/s3.h"
#include "s3/s3_internal.h"

namespace qm::s3 {

namespace {

constexpr int kMaxUploadPages = 40;
constexpr int kMaxPartPages = 20;
// HEAD checks of a completed object: 6.2 s of pauses in all with the default back-off base.
constexpr uint32_t kConfirmChecks = 6;
constexpr size_t kMaxOrphans = 10000;
// A full page: 250 uploads whose keys may be 1,024 bytes, each byte XML-escaped up to 6 bytes.
constexpr size_t kListingBuffer = 2u << 20;

// A heap buffer wiped before it is freed: error answers echo the canonical request, session
// token included.
struct wiped_buffer {
  char* p = nullptr;
  size_t cap = 0;
  explicit wiped_buffer(size_t n) : p(static_cast<char*>(malloc(n))), cap(n) {
    if (p) p[0] = 0;
  }
  ~wiped_buffer() {
    if (p) qm_wipe(p, cap);
    free(p);
  }
};

}  // namespace

int64_t parse_initiated(const char* text) {
  int y, mo, d, h, mi, s;
  if (!text || sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return 0;
  if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 ||
      mi > 59 || s < 0 || s > 60)
    return 0;
  return days_from_civil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + s;
}

bool ours_by_time(const ctx* c, int64_t initiated) {
  // An initiation recorded at server time t lands on the server between t (less clock
  // granularity) and the end of its request.
  // Once an upload id is known, the last attempt is the one that granted it: only the attempts
  // before it may have left an upload behind.
  int64_t late = int64_t(timeout_s(c->job)) + 12;
  size_t n = c->initiations.size();
  if (c->upload_id[0] && n > 0) n--;
  for (size_t i = 0; i < n; i++) {
    int64_t t = c->initiations[i];
    if (initiated >= t - 2 && initiated <= t + late) return true;
  }
  return false;
}

qm_s3_status read_uploads_page(const char* body, size_t len, const char* key, uploads_page* out) {
  out->uploads.clear();
  size_t cur = 0;
  while (true) {
    const char* b = static_cast<const char*>(memmem(body + cur, len - cur, "<Upload>", 8));
    if (!b) break;
    const char* e = static_cast<const char*>(memmem(b, size_t(body + len - b), "</Upload>", 9));
    if (!e) return QM_S3_PROTOCOL;
    size_t blen = size_t(e - b);
    char k[1100], id[512], init[64];
    size_t c1 = 0, c2 = 0, c3 = 0;
    if (!xml_next(b, blen, &c1, "Key", k, sizeof k) ||
        !xml_next(b, blen, &c2, "UploadId", id, sizeof id) || !id[0])
      return QM_S3_PROTOCOL;
    if (!xml_next(b, blen, &c3, "Initiated", init, sizeof init)) init[0] = 0;
    cur = size_t(e - body) + 9;
    if (strcmp(k, key) != 0) continue;  // the prefix also lists longer keys
    try {
      out->uploads.emplace_back(id, init);
    } catch (...) {
      return QM_S3_NOMEM;
    }
  }
  char trunc[16];
  size_t c0 = 0;
  if (!xml_next(body, len, &c0, "IsTruncated", trunc, sizeof trunc)) return QM_S3_PROTOCOL;
  if (strcmp(trunc, "false") == 0) {
    out->truncated = false;
    return QM_S3_OK;
  }
  if (strcmp(trunc, "true") != 0) return QM_S3_PROTOCOL;
  out->truncated = true;
  char nk[1100], ni[512];
  size_t ck = 0, ci = 0;
  if (!xml_next(body, len, &ck, "NextKeyMarker", nk, sizeof nk) || !nk[0]) return QM_S3_PROTOCOL;
  if (!xml_next(body, len, &ci, "NextUploadIdMarker", ni, sizeof ni)) ni[0] = 0;
  out->next_key = nk;
  out->next_id = ni;
  return QM_S3_OK;
}

qm_s3_status abort_id(ctx* c, const char* id) {
  c->result->abort_attempted = 1;
  char coded[1600];
  if (!pct(id, strlen(id), coded, sizeof coded)) return QM_S3_INVALID;
  char query[1700];
  snprintf(query, sizeof query, "uploadId=%s", coded);
  wiped_buffer buf(4096);
  if (!buf.p) return QM_S3_NOMEM;
  response r;
  r.body = buf.p;
  r.capacity = buf.cap;
  long code = 0;
  outcome o = http_retry_n(c, "DELETE", c->job->key, query, nullptr, 0, &code, &r, false,
                           attempts(c->job));
  if (o == outcome::ok || code == 404) return QM_S3_OK;
  return outcome_status(o);
}

qm_s3_status uploads_walk(ctx* c, bool abort_orphans) {
  const qm_s3_job* j = c->job;
  std::unique_ptr<char[]> key(new (std::nothrow) char[3200]);
  std::unique_ptr<char[]> query(new (std::nothrow) char[16384]);
  if (!key || !query) return QM_S3_NOMEM;
  if (!pct(j->key, strlen(j->key), key.get(), 3200)) return QM_S3_INVALID;
  wiped_buffer buf(kListingBuffer);
  if (!buf.p) return QM_S3_NOMEM;
  std::vector<std::string> orphans;
  std::string prev_key, prev_id;  // coded markers of the page before
  uploads_page page;
  for (int n = 0;; n++) {
    if (n == kMaxUploadPages) return QM_S3_PROTOCOL;
    if (n == 0)
      snprintf(query.get(), 16384, "max-uploads=250&prefix=%s&uploads", key.get());
    else
      snprintf(query.get(), 16384, "key-marker=%s&max-uploads=250&prefix=%s&upload-id-marker=%s&uploads",
               prev_key.c_str(), key.get(), prev_id.c_str());
    response r;
    r.body = buf.p;
    r.capacity = buf.cap;
    long code = 0;
    outcome o = http_retry_n(c, "GET", nullptr, query.get(), nullptr, 0, &code, &r, false,
                             attempts(j));
    if (o != outcome::ok) return outcome_status(o);
    if (r.truncated) return QM_S3_PROTOCOL;
    if (!abort_orphans && n == 0) {
      if (r.date < 1) return QM_S3_PROTOCOL;
      c->intent_time = r.date;
    }
    qm_s3_status st = read_uploads_page(r.body, r.length, j->key, &page);
    if (st != QM_S3_OK) return st;
    for (auto& [id, init] : page.uploads) {
      if (!abort_orphans) {
        st = add_excl(c, id.c_str());
        if (st != QM_S3_OK) return st;
        continue;
      }
      bool excluded = false;
      for (auto& e : c->excluded) excluded = excluded || e == id;
      if (excluded || id == c->upload_id) continue;
      int64_t t = parse_initiated(init.c_str());
      if (t == 0) return QM_S3_PROTOCOL;
      if (!ours_by_time(c, t)) continue;  // someone else's upload of the same key
      if (orphans.size() >= kMaxOrphans) return QM_S3_PROTOCOL;
      orphans.push_back(id);
    }
    if (!page.truncated) break;
    char nk[3200], ni[1600];
    if (!pct(page.next_key.c_str(), page.next_key.size(), nk, sizeof nk) ||
        !pct(page.next_id.c_str(), page.next_id.size(), ni, sizeof ni))
      return QM_S3_PROTOCOL;
    if (n > 0 && prev_key == nk && prev_id == ni) return QM_S3_PROTOCOL;
    prev_key = nk;
    prev_id = ni;
  }
  for (auto& id : orphans) {
    qm_s3_status st = abort_id(c, id.c_str());
    if (st != QM_S3_OK) return st;
    c->result->orphans_aborted++;
  }
  return QM_S3_OK;
}

namespace {

// One page of the parts listing of the journal's upload (its id percent-coded), at most
// max_parts parts after the marker.
outcome parts_page(ctx* c, const char* coded_id, unsigned max_parts, unsigned long long marker,
                   char* buffer, size_t capacity, response* r, long* code) {
  char query[1800];
  snprintf(query, sizeof query, "max-parts=%u&part-number-marker=%llu&uploadId=%s", max_parts,
           marker, coded_id);
  r->body = buffer;
  r->capacity = capacity;
  return http_retry_n(c, "GET", c->job->key, query, nullptr, 0, code, r, false,
                      attempts(c->job));
}

}  // namespace

qm_s3_status read_parts_page(const char* body, size_t len, const part* parts, uint64_t count,
                             unsigned long long marker, uint8_t* seen, unsigned long long* next) {
  *next = 0;
  size_t cur = 0;
  while (true) {
    char num[16], etag[128], size[32];
    if (!xml_next(body, len, &cur, "PartNumber", num, sizeof num)) break;
    size_t ce = cur, cs = cur;
    if (!xml_next(body, len, &ce, "ETag", etag, sizeof etag) ||
        !xml_next(body, len, &cs, "Size", size, sizeof size))
      break;
    cur = ce > cs ? ce : cs;
    char* end = nullptr;
    unsigned long long pn = strtoull(num, &end, 10);
    if (*end || pn == 0 || pn > count) continue;
    const part& p = parts[pn - 1];
    if (!p.done) continue;
    unsigned long long sz = strtoull(size, &end, 10);
    if (!*end && strcmp(etag, p.etag) == 0 && sz == p.size) seen[pn - 1] = 1;
  }
  char trunc[16];
  size_t ct = 0;
  if (!xml_next(body, len, &ct, "IsTruncated", trunc, sizeof trunc) || strcmp(trunc, "true") != 0)
    return QM_S3_OK;
  char marker_text[16];
  size_t cn = 0;
  if (!xml_next(body, len, &cn, "NextPartNumberMarker", marker_text, sizeof marker_text))
    return QM_S3_PROTOCOL;
  char* end = nullptr;
  unsigned long long nm = strtoull(marker_text, &end, 10);
  if (*end || !marker_text[0] || nm <= marker) return QM_S3_PROTOCOL;
  *next = nm;
  return QM_S3_OK;
}

qm_s3_status reconcile(ctx* c, char* buffer, size_t capacity) {
  std::vector<uint8_t> seen(c->part_count, 0);
  char coded[1600];
  if (!pct(c->upload_id, strlen(c->upload_id), coded, sizeof coded)) return QM_S3_INVALID;
  unsigned long long marker = 0;
  for (int n = 0; n < kMaxPartPages; n++) {
    response r;
    long code = 0;
    outcome o = parts_page(c, coded, 1000, marker, buffer, capacity, &r, &code);
    if (o != outcome::ok) return code == 404 ? QM_S3_RESTART_REQUIRED : outcome_status(o);
    if (r.truncated) return QM_S3_PROTOCOL;
    unsigned long long next = 0;
    qm_s3_status st = read_parts_page(r.body, r.length, c->parts, c->part_count, marker,
                                      seen.data(), &next);
    if (st != QM_S3_OK) return st;
    if (next == 0) break;
    marker = next;
  }
  for (uint64_t i = 0; i < c->part_count; i++)
    if (c->parts[i].done && !seen[i]) c->parts[i].done = 0;
  return QM_S3_OK;
}

bool upload_gone(ctx* c, char* buffer, size_t capacity) {
  char coded[1600];
  if (!pct(c->upload_id, strlen(c->upload_id), coded, sizeof coded)) return false;
  response r;
  long code = 0;
  outcome o = parts_page(c, coded, 1, 0, buffer, capacity, &r, &code);
  if (o != outcome::permanent || code != 404) return false;
  char ec[64];
  size_t cur = 0;
  return xml_next(r.body, r.length, &cur, "Code", ec, sizeof ec) &&
         strcmp(ec, "NoSuchUpload") == 0;
}

bool confirm_completed(ctx* c) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return false;
  bool ok = EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1;
  for (uint64_t i = 0; ok && i < c->part_count; i++) {
    const part& p = c->parts[i];
    if (!p.done || strlen(p.etag) != 34 || p.etag[0] != '"' || p.etag[33] != '"') {
      ok = false;
      break;
    }
    unsigned char bytes[16];
    for (int k = 0; k < 16 && ok; k++) {
      int h = hexval(static_cast<unsigned char>(p.etag[1 + 2 * k]));
      int l = hexval(static_cast<unsigned char>(p.etag[2 + 2 * k]));
      if (h < 0 || l < 0) ok = false;
      bytes[k] = static_cast<unsigned char>(h * 16 + l);
    }
    if (ok) ok = EVP_DigestUpdate(md, bytes, 16) == 1;
  }
  unsigned char d[16];
  unsigned int dl = 0;
  if (ok) ok = EVP_DigestFinal_ex(md, d, &dl) == 1 && dl == 16;
  EVP_MD_CTX_free(md);
  if (!ok) return false;
  char expected[64];
  char hex[33];
  for (int k = 0; k < 16; k++) snprintf(hex + 2 * k, 3, "%02x", d[k]);
  int n = snprintf(expected, sizeof expected, "\"%s-%llu\"", hex,
                   static_cast<unsigned long long>(c->part_count));
  if (n < 0 || size_t(n) >= sizeof expected) return false;
  // A completion the server has taken but not yet finished (sent by a run that was killed, or
  // whose answer was lost) leaves a moment in which the upload is gone while the object is not
  // there yet, or an older object of the key still shows. So the HEAD is repeated over the
  // back-off series while it finds no object, another one, or a passing failure; only an exact
  // ETag and size make the object ours.
  for (uint32_t check = 0; check < kConfirmChecks; check++) {
    if (check > 0) {
      if (flag_set(c->job->cancel)) return false;
      sleep_ms(backoff_ms(c->job, check - 1));
    }
    char buf[64];
    response r;
    r.body = buf;
    r.capacity = sizeof buf;
    r.reset();
    long code = 0;
    outcome o = http(c, "HEAD", c->job->key, nullptr, nullptr, 0, &code, &r);
    qm_wipe(buf, sizeof buf);
    if (o == outcome::ok && strcmp(r.etag, expected) == 0 &&
        r.content_length == int64_t(c->total)) {
      snprintf(c->result->etag, sizeof c->result->etag, "%s", r.etag);
      return true;
    }
    const bool not_yet = o == outcome::ok || o == outcome::retryable ||
                         (o == outcome::permanent && code == 404);
    if (!not_yet) return false;
  }
  return false;
}

}  // namespace qm::s3
