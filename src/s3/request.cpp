// One signed S3 request over libcurl (optionally pinned to a network interface), the retry loop
// around it with its byte budget and "B" journal lines, the response callbacks, and the single
// request of the public interface. One fresh easy handle per attempt; nothing is reused.
#include <curl/curl.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/bound_if.h"
#include "platform/raii.h"
#include "s3/s3.h"
#include "s3/s3_internal.h"

namespace qm::s3 {

namespace {

// The monotonic clock has no tie to the calendar, so only differences between two readings mean
// anything. It does not jump when the system time is set, which the progress interval and
// server_now() depend on.
int64_t real_now_ms() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// nanosleep writes the time still left back into ts, so a sleep broken by a signal goes on for the
// remainder and does not start over.
void real_sleep_ms(int64_t ms) {
  struct timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Null means the real clock or sleep. Readers load a hook once into a local, so the null test and
// the call see the same pointer even if set_time_hooks() runs in between.
std::atomic<now_ms_fn> now_hook{nullptr};
std::atomic<sleep_ms_fn> sleep_hook{nullptr};

constexpr size_t kPathMax = 3200;
// Percent-coding turns a byte into at most three: the longest path that fits kPathMax, 3,199
// bytes, gives 9,597.
constexpr size_t kEncodedPathMax = 9800;
constexpr size_t kAuthSize = 600;
constexpr size_t kLineSize = 2200;

// Keeps what fits and drops the rest, always leaving one byte for the terminating zero. With
// capacity 4096 and 4000 bytes stored, a chunk of 200 finds room for 95 and sets truncated. It
// still reports the full length, because a smaller number makes libcurl fail the transfer. A
// capacity of zero with a buffer would wrap the subtraction, so callers must rule it out.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<response*>(user);
  size_t len = size * n;
  if (!r->body) return len;
  size_t room = r->capacity - 1 - r->length;
  size_t take = len < room ? len : room;
  memcpy(r->body + r->length, data, take);
  r->length += take;
  r->body[r->length] = 0;
  if (take < len) r->truncated = 1;
  return len;
}

// libcurl hands over one header line at a time without a terminating zero, so the length has to
// travel with it. Returning anything but the full size would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  parse_header_line(data, size * n, static_cast<response*>(user));
  return size * n;
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which http() turns into
// cancelled or paused by looking at the cancel flag again.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* c = static_cast<ctx*>(user);
  const qm_s3_job* j = c->job;
  if (c->in_part) {
    // The whole body is in the socket: the server's answer takes a while, so the next part is
    // read and hashed now rather than after it.
    if (ultotal > 0 && ulnow >= ultotal && c->next_part != ctx::kNoPart &&
        c->ahead == ctx::kNoPart && !c->clobbered && !flag_set(j->pause) && !flag_set(j->cancel))
      read_ahead(c);
    if (ulnow > 0 && j->progress) {
      int64_t now = now_ms();
      // Reports come at most every 250 ms, however often libcurl calls. ulnow counts this attempt
      // only, so the base of earlier parts is added and the sum is capped at the total.
      if (now - c->last_report_ms >= 250) {
        c->last_report_ms = now;
        uint64_t done = c->progress_base + uint64_t(ulnow);
        j->progress(j->progress_ctx, done < c->total ? done : c->total, c->total);
      }
    }
    // Pause breaks off part transfers only; other requests run to their end and the caller sees
    // the flag afterwards. Cancel, below, stops both kinds.
    if (flag_set(j->pause)) return 1;
  }
  return flag_set(j->cancel) ? 1 : 0;
}

// Pins the connection socket to the job's interface (SO_BINDTODEVICE here).
int bind_cb(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const char* name = static_cast<const char*>(user);
  unsigned idx = if_nametoindex(name);
  // The index is looked up anew for each socket. If the interface has gone, the connection is
  // refused instead of leaving by another route.
  if (idx == 0) return CURL_SOCKOPT_ERROR;
  struct sockaddr_storage ss;
  socklen_t sl = sizeof ss;
  // The family is asked of the socket itself, since the host may resolve to IPv4 or IPv6 and the
  // binding call takes it as an argument.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return CURL_SOCKOPT_ERROR;
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return CURL_SOCKOPT_ERROR;
  return qm::platform::bind_socket_to_interface(fd, ss.ss_family, idx, name) == 0
             ? CURL_SOCKOPT_OK
             : CURL_SOCKOPT_ERROR;
}

// The line has no terminating zero, so its length is checked before comparing. Callers include the
// colon in the name, which keeps a longer header name with the same beginning from matching.
bool ieq_prefix(const char* line, size_t n, const char* name) {
  size_t k = strlen(name);
  return n >= k && strncasecmp(line, name, k) == 0;
}

// The "Code" of an S3 error document, or "" when there is none.
void error_code(const response& r, char* code, size_t cap) {
  code[0] = 0;
  // strstr needs a terminated body; reset() and on_body() keep it so after every chunk.
  if (!r.body || !strstr(r.body, "<Error>")) return;
  size_t cur = 0;
  // An error document whose code is missing, cut off or too long still has to count as an error.
  // The "?" is nonempty and matches no retryable code, so http_retry_n() treats it as permanent.
  if (!xml_next(r.body, r.length, &cur, "Code", code, cap)) strcpy(code, "?");
}

bool retryable_code(const char* code) {
  // RequestTimeout comes with a 400 but only means the body arrived too slowly: send it again.
  return strcmp(code, "InternalError") == 0 || strcmp(code, "SlowDown") == 0 ||
         strcmp(code, "RequestTimeout") == 0;
}

// Removes a list's lines from memory before it is freed: they carry the token and signature.
void wipe_list(curl_slist* l) {
  for (; l; l = l->next)
    if (l->data) qm_wipe(l->data, strlen(l->data));
}

}  // namespace

int64_t now_ms() {
  now_ms_fn f = now_hook.load();
  return f ? f() : real_now_ms();
}
void sleep_ms(int64_t ms) {
  sleep_ms_fn f = sleep_hook.load();
  if (f)
    f(ms);
  else
    real_sleep_ms(ms);
}
// Passing null for either hook brings the real function back.
void set_time_hooks(now_ms_fn now, sleep_ms_fn sleep) {
  now_hook.store(now);
  sleep_hook.store(sleep);
}

bool flag_set(const std::atomic<uint8_t>* f) { return f && f->load() != 0; }

// Doubles the base per step and stops growing at index 6. With the default base the pauses are
// 200, 400, 800, 1600, 3200, 6400 and then 12800 ms from there on. A minimum base is applied
// before the doubling, so it lifts the whole series.
int64_t backoff_ms(const qm_s3_job* j, uint32_t index, int64_t min_base_ms) {
  int64_t base = j->retry_base_ms ? j->retry_base_ms : 200;
  if (base < min_base_ms) base = min_base_ms;
  return base << (index < 6 ? index : 6);
}
uint32_t timeout_s(const qm_s3_job* j) { return j->timeout_s ? j->timeout_s : 120; }
uint32_t attempts(const qm_s3_job* j) { return j->max_attempts ? j->max_attempts : 3; }

// Estimates the server's time in seconds from the last Date header plus the monotonic time since
// it arrived, so a wrong local clock does not matter. A date of 1000 received at 5000 ms gives
// 1007 at 12900 ms. Zero means no date has been seen yet.
int64_t server_now(const ctx* c) {
  if (c->server_date <= 0) return 0;
  return c->server_date + (now_ms() - c->server_date_ms) / 1000;
}

// Clears the answer but keeps the buffer and its capacity, so one buffer serves all attempts.
// Without it a retry would append to the previous answer. A content length of -1 and a date of 0
// stand for unknown.
void response::reset() {
  length = 0;
  if (body && capacity) body[0] = 0;
  truncated = 0;
  etag[0] = 0;
  content_length = -1;
  date = 0;
}

qm_s3_status outcome_status(outcome o) {
  switch (o) {
    case outcome::ok: return QM_S3_OK;
    // http_retry_n() hands back retryable only once its attempts are used up, hence the exhausted
    // status.
    case outcome::retryable: return QM_S3_RETRY_EXHAUSTED;
    case outcome::permanent: return QM_S3_HTTP;
    case outcome::cancelled: return QM_S3_CANCELLED;
    case outcome::nomem: return QM_S3_NOMEM;
    case outcome::budget: return QM_S3_BUDGET;
    case outcome::paused: return QM_S3_PAUSED;
    case outcome::io: return QM_S3_IO;
    case outcome::changed: return QM_S3_SOURCE_CHANGED;
  }
  return QM_S3_HTTP;
}

bool valid_bucket(const char* b) {
  if (!b) return false;
  // Looking at no more than 64 bytes is enough to tell a name of 63 from a longer one.
  size_t n = strnlen(b, 64);
  if (n < 3 || n > 63) return false;
  for (size_t i = 0; i < n; i++) {
    char ch = b[i];
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.'))
      return false;
  }
  return b[0] != '-' && b[0] != '.' && b[n - 1] != '-' && b[n - 1] != '.';
}

bool valid_key(const char* k) {
  if (!k) return false;
  // The limit counts bytes, not characters. Bytes from 0x80 up pass, so UTF-8 keys are accepted
  // without checking that they are well formed.
  size_t n = strnlen(k, 1025);
  if (n < 1 || n > 1024) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char ch = static_cast<unsigned char>(k[i]);
    if (ch < 0x20 || ch == 0x7F) return false;
  }
  return true;
}

bool parse_endpoint(const char* e, char* scheme_out, char* host_out) {
  if (!e) return false;
  const char* rest;
  bool https;
  if (strncmp(e, "https://", 8) == 0) {
    rest = e + 8;
    https = true;
  } else if (strncmp(e, "http://", 7) == 0) {
    rest = e + 7;
    https = false;
  } else {
    return false;
  }
  size_t n = strlen(rest);
  while (n > 0 && rest[n - 1] == '/') n--;
  if (n < 1 || n > 299) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char ch = static_cast<unsigned char>(rest[i]);
    // What remains must be a bare host and port. A path, query, fragment or user name would make
    // the URL mean something other than the signed Host header, and control characters or spaces
    // would break that header.
    if (ch < 0x21 || ch == '#' || ch == '/' || ch == '?' || ch == '@') return false;
  }
  if (!https) {
    // Plain HTTP only to this machine: credentials never cross a network in the clear.
    char h[300];
    // An IPv6 address contains colons itself, so the brackets mark its end: "[::1]:9000" is
    // compared as "::1". For other hosts the text after the last colon is cut off as the port.
    if (rest[0] == '[') {
      const char* close = static_cast<const char*>(memchr(rest, ']', n));
      if (!close) return false;
      size_t hn = size_t(close - rest - 1);
      memcpy(h, rest + 1, hn);
      h[hn] = 0;
    } else {
      memcpy(h, rest, n);
      h[n] = 0;
      char* colon = strrchr(h, ':');
      if (colon) *colon = 0;
    }
    if (strcmp(h, "127.0.0.1") != 0 && strcmp(h, "::1") != 0 && strcmp(h, "localhost") != 0)
      return false;
  }
  strcpy(scheme_out, https ? "https" : "http");
  memcpy(host_out, rest, n);
  host_out[n] = 0;
  return true;
}

// Finds the next plain element at or after the cursor, decodes its text into out and moves the
// cursor behind the closing tag. From cursor 0, "<Code>A&amp;B</Code>" yields "A&B" and cursor 20.
// On failure the cursor stays put, though out may be partly written. Nesting is not tracked, so a
// caller wanting fields of one record bounds the text or uses a separate cursor for each field.
// Tags with attributes do not match.
bool xml_next(const char* text, size_t length, size_t* cursor, const char* element, char* out,
              size_t out_size) {
  if (!text || !cursor || !element || !out || out_size == 0 || *cursor > length) return false;
  size_t en = strlen(element);
  const std::string open = std::string("<").append(element).append(">");
  const std::string close = std::string("</").append(element).append(">");
  const char* start = static_cast<const char*>(
      memmem(text + *cursor, length - *cursor, open.data(), open.size()));
  if (!start) return false;
  const char* body = start + en + 2;
  const char* end = static_cast<const char*>(
      memmem(body, size_t(text + length - body), close.data(), close.size()));
  if (!end) return false;
  size_t o = 0;
  for (const char* p = body; p < end;) {
    char ch = *p;
    size_t adv = 1;
    if (ch == '&') {
      static const struct {
        const char* ent;
        char ch;
      } ents[] = {{"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'},
                  {"&apos;", '\''}, {"&#34;", '"'}, {"&#39;", '\''}};
      bool found = false;
      for (auto& e : ents) {
        size_t k = strlen(e.ent);
        if (size_t(end - p) >= k && memcmp(p, e.ent, k) == 0) {
          ch = e.ch;
          adv = k;
          found = true;
          break;
        }
      }
      // An entity outside the table fails the call: a key or upload id passed on half decoded
      // would no longer match the real one.
      if (!found) return false;
    }
    // One byte stays free for the terminating zero. Text that does not fit is a failure, never a
    // shortened value.
    if (o + 1 >= out_size) return false;
    out[o++] = ch;
    p += adv;
  }
  out[o] = 0;
  *cursor = size_t(end - text) + close.size();
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end. The first of January 1970 becomes month 10 of year 1969.
  y -= m <= 2;
  // An era is 400 years, or 146,097 days, after which the calendar repeats. The adjustment makes
  // the division round down for negative years too.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before that month: 0, 31, 61, 92
  // and so on. For the first of January 1970 this is 306, the day within the era is 135,080, and 4
  // * 146,097 + 135,080 - 719,468 comes to 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// Returns seconds since 1970, or 0 for anything unreadable; http() ignores a date of 0, so a bad
// header leaves the earlier server time in force.
int64_t parse_http_date(const char* v) {
  size_t n = strlen(v);
  if (n < 6 || n > 127) return 0;
  int day, year, hh, mm, ss;
  char mon[4];
  // The weekday is matched but not stored, so six conversions are expected. The leading blank in
  // the format skips the space after the header's colon. Date forms without a three-letter weekday
  // and comma are not read.
  if (sscanf(v, " %*3[A-Za-z], %d %3[A-Za-z] %d %d:%d:%d GMT", &day, mon, &year, &hh, &mm, &ss) !=
      6)
    return 0;
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int m = 0;
  for (int i = 0; i < 12; i++)
    if (strcmp(mon, months[i]) == 0) m = i + 1;
  // Second 60 is let through for leap seconds.
  if (!m || year < 1970 || year > 9999 || day < 1 || day > 31 || hh < 0 || hh > 23 || mm < 0 ||
      mm > 59 || ss < 0 || ss > 60)
    return 0;
  return days_from_civil(year, unsigned(m), unsigned(day)) * 86400 + hh * 3600 + mm * 60 + ss;
}

// Picks out the three headers the callers use. The line is not terminated, so values are copied
// within bounds before any string function sees them. A header that comes again replaces the
// earlier value.
void parse_header_line(const char* line, size_t n, response* r) {
  if (ieq_prefix(line, n, "content-length:")) {
    char num[32];
    size_t k = n - 15 < 31 ? n - 15 : 31;
    memcpy(num, line + 15, k);
    num[k] = 0;
    char* end = nullptr;
    const char* p = num;
    while (*p == ' ' || *p == '\t') p++;
    // strtoll would accept a sign, so the first character must be a digit. A malformed or
    // overflowing length is stored as -1, the same as none at all.
    if (*p < '0' || *p > '9') {
      r->content_length = -1;
      return;
    }
    errno = 0;
    long long v = strtoll(p, &end, 10);
    r->content_length = (errno || v < 0) ? -1 : v;
  } else if (ieq_prefix(line, n, "date:")) {
    char v[128];
    if (n < 6 || n > 127) {
      r->date = 0;
      return;
    }
    memcpy(v, line + 5, n - 5);
    v[n - 5] = 0;
    r->date = parse_http_date(v);
  } else if (ieq_prefix(line, n, "etag:")) {
    const char* p = line + 5;
    const char* e = line + n;
    while (p < e && (*p == ' ' || *p == '\t')) p++;
    while (e > p && (e[-1] == ' ' || e[-1] == '\r' || e[-1] == '\n')) e--;
    // The quotes stay part of the tag, as confirm_completed() compares it with a quoted value. A
    // tag above 127 bytes is emptied, not cut, because a shortened tag could never be compared
    // properly.
    size_t k = size_t(e - p);
    if (k > 127) {
      r->etag[0] = 0;
    } else {
      memcpy(r->etag, p, k);
      r->etag[k] = 0;
    }
  }
}

// Makes a single attempt: builds the URL, signs, sends and sorts the result into an outcome. The
// caller must have reset resp, whose date is read even after a failed transfer. Error documents in
// the body are not looked at here; http_retry_n() does that. A status of 0 means no answer
// arrived.
outcome http(ctx* c, const char* method, const char* key, const char* query, const void* body,
             size_t body_length, long* status_out, response* resp, bool part_upload,
             const char* body_sha256) {
  const qm_s3_job* j = c->job;
  if (status_out) *status_out = 0;
  // The signer receives this raw path while the URL carries its encoded form. The query goes
  // unchanged to both, so callers must have percent-coded its values already.
  char path[kPathMax];
  int pn = key ? snprintf(path, sizeof path, "/%s/%s", j->bucket, key)
               : snprintf(path, sizeof path, "/%s/", j->bucket);
  if (pn < 0 || size_t(pn) >= sizeof path) return outcome::permanent;
  char* encoded = static_cast<char*>(malloc(kEncodedPathMax));
  if (!encoded) return outcome::nomem;
  std::unique_ptr<char, decltype(&free)> enc_owner(encoded, free);
  abuf ep{encoded, kEncodedPathMax};
  encoded[0] = 0;
  enc(ep, path, size_t(pn), true);
  if (ep.over) return outcome::permanent;

  std::string url;
  try {
    url = std::string(c->scheme) + "://" + c->host + encoded;
    if (query && *query) url += std::string("?") + query;
  } catch (...) {
    return outcome::nomem;
  }

  time_t t = j->clock ? time_t(j->clock()) : time(nullptr);
  struct tm tm;
  char date[32];
  // The stamp is eight date digits, T, six time digits and Z, 16 characters in all; any other
  // length, such as from a five-digit year, is refused.
  if (!gmtime_r(&t, &tm) || strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm) != 16)
    return outcome::permanent;
  char hash[65];
  // A hash the caller already has saves hashing a whole part again. It must belong to exactly
  // these bytes, since it is signed and sent. Copying 65 bytes takes the terminating zero along.
  if (body_sha256 && body && strlen(body_sha256) == 64)
    memcpy(hash, body_sha256, sizeof hash);
  else
    qm_sha256_hex(body ? body : "", body ? body_length : 0, hash);

  // Before the first libcurl call (the header list): its memory is wiped when freed.
  if (!qm::curl_global_once()) return outcome::nomem;
  const char* token = j->creds->session_token;
  bool has_token = strnlen(token, sizeof j->creds->session_token) > 0;
  // These values must equal the headers added below, or the signature will not match. The token
  // comes last so that a count of 3 leaves it out.
  qm_sigv4_header hs[4] = {{"host", c->host},
                           {"x-amz-date", date},
                           {"x-amz-content-sha256", hash},
                           {"x-amz-security-token", token}};
  qm_sigv4_request sr{j->region, "s3", date, method, path, query, hs, has_token ? 4u : 3u, hash};
  char auth[kAuthSize];
  char line[kLineSize];
  curl_slist* list = nullptr;
  outcome result = outcome::ok;
  CURLcode rc = CURLE_OK;
  long code = 0;
  // The loop runs once; break leads every failure to the shared clean-up below. The curl handle
  // lives inside the block and is therefore gone before the header list it points to is freed.
  do {
    if (qm_sigv4_authorization(j->creds, &sr, auth, sizeof auth, nullptr) != 0) {
      result = outcome::permanent;
      break;
    }
    // After the first failure further calls do nothing, so one check after the last header is
    // enough. The new head is kept in l first: on failure curl_slist_append returns null, and the
    // old list must still be reachable to be wiped and freed.
    auto add = [&](const char* fmt, const char* v) {
      if (result != outcome::ok) return;
      int n = v ? snprintf(line, sizeof line, fmt, v) : snprintf(line, sizeof line, "%s", fmt);
      if (n < 0 || size_t(n) >= sizeof line) {
        result = outcome::permanent;
        return;
      }
      curl_slist* l = curl_slist_append(list, line);
      if (!l) {
        result = outcome::nomem;
        return;
      }
      list = l;
    };
    add("Host: %s", c->host);
    add("x-amz-date: %s", date);
    add("x-amz-content-sha256: %s", hash);
    if (has_token) add("x-amz-security-token: %s", token);
    add("Authorization: %s", auth);
    // A name with nothing after the colon tells libcurl to leave out its own header. Without
    // Expect there is no waiting for a 100 answer before the body is sent.
    add("Expect:", nullptr);
    add("Content-Type:", nullptr);
    add("Accept:", nullptr);
    if (result != outcome::ok) break;

    qm::curl_easy_ptr h(curl_easy_init());
    if (!h) {
      result = outcome::nomem;
      break;
    }
    CURL* e = h.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // A key may contain "/../" or "/./". libcurl would otherwise collapse these, and the path sent
    // would differ from the one signed.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    // A libcurl that refuses this option would leave the protocols unrestricted, so the request is
    // not sent at all.
    if (curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
      result = outcome::permanent;
      break;
    }
    // The signature covers this host and path, so a redirect is not followed; a 3xx status ends as
    // permanent.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (j->ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, j->ca_file);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 10L);
    if (part_upload) {
      // A part may take long on a slow link; it only fails when it stalls.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1024L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, long(timeout_s(j)));
    } else {
      curl_easy_setopt(e, CURLOPT_TIMEOUT, long(timeout_s(j)));
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
    // Without this libcurl would wait for the body that the Content-Length of a HEAD answer
    // announces.
    if (strcmp(method, "HEAD") == 0) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    bool post_or_put = strcmp(method, "POST") == 0 || strcmp(method, "PUT") == 0;
    // A POST or PUT without a body still gets an empty one, so that a length of zero is sent.
    // libcurl does not copy this data: body must stay unchanged until the transfer ends.
    if (body || post_or_put) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body : "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body ? body_length : 0));
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, resp);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, resp);
    // The progress callback runs only when progress is switched on, and cancel and pause depend on
    // it.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, c);
    std::string ifname;
    if (j->interface) {
      // The "if!" prefix makes libcurl take the name as an interface only, never as a host name or
      // address.
      ifname = std::string("if!") + j->interface;
      curl_easy_setopt(e, CURLOPT_INTERFACE, ifname.c_str());
      curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, bind_cb);
      curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, const_cast<char*>(j->interface));
    }
    rc = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  } while (false);

  qm_wipe(auth, sizeof auth);
  qm_wipe(line, sizeof line);
  wipe_list(list);
  curl_slist_free_all(list);
  if (result != outcome::ok) return result;

  if (status_out) *status_out = code;
  if (c->result) c->result->last_http = code;
  // The date is stored together with the local monotonic time of its arrival, the pair
  // server_now() works from.
  if (resp->date > 0) {
    c->server_date = resp->date;
    c->server_date_ms = now_ms();
  }
  // A request that completed stands even when the cancel flag came up meanwhile (a completed
  // upload must not be reported as cancelled); the next step sees the flag.
  if (rc == CURLE_ABORTED_BY_CALLBACK || (rc != CURLE_OK && flag_set(j->cancel)))
    return flag_set(j->cancel) ? outcome::cancelled : outcome::paused;
  if (rc == CURLE_OK) {
    if (code >= 200 && code <= 299) return outcome::ok;
    // Timeouts, throttling and server errors may pass, so 503 is tried again while 404 or 403 is
    // final.
    if (code == 408 || code == 429 || code >= 500) return outcome::retryable;
    return outcome::permanent;
  }
  // The transfer itself failed. A bad URL, a wrong protocol or a certificate problem would fail
  // the same way again; what falls to the default, such as a refused connection or a timeout, may
  // not.
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return outcome::permanent;
    case CURLE_OUT_OF_MEMORY:
      return outcome::nomem;
    default:
      return outcome::retryable;
  }
}

// Repeats http() until the outcome is something other than retryable or the attempts run out; at
// least one is made even for n_attempts 0. counted marks a part upload: it turns on the budget,
// the journal line and the stall-based time limit.
outcome http_retry_n(ctx* c, const char* method, const char* key, const char* query,
                     const void* body, size_t body_length, long* status_out, response* resp,
                     bool counted, uint32_t n_attempts, const char* body_sha256,
                     int64_t min_base_ms) {
  const qm_s3_job* j = c->job;
  for (uint32_t attempt = 0;; attempt++) {
    if (flag_set(j->cancel)) return outcome::cancelled;
    if (counted && c->clobbered) {
      // The part buffer holds the next part already: this part is read back (and must still
      // hash the same) before it is sent again.
      outcome r = restore_inflight(c, body_sha256);
      if (r != outcome::ok) return r;
    }
    if (counted) {
      // Each attempt is charged its whole body before it is sent, retries included. With a budget
      // of 100 and 60 already sent, a 30-byte part goes out at 90, but its retry would reach 120
      // and ends as budget. A budget of zero means no limit.
      uint64_t next = c->result->bytes_sent + body_length;
      if (j->budget_bytes && j->budget_bytes < next) return outcome::budget;
      c->result->bytes_sent = next;
      char line[48];
      snprintf(line, sizeof line, "B %" PRIu64 "\n", next);
      // Every byte that may reach the server is on disk first; a journal that cannot be
      // written keeps the upload for a later run instead of destroying it.
      if (c->journal_fd < 0 || !jwrite(c, line)) return outcome::io;
    }
    resp->reset();
    long code = 0;
    outcome o = http(c, method, key, query, body, body_length, &code, resp, counted, body_sha256);
    if (status_out) *status_out = code;
    // S3 can answer 200 and still put an error document in the body, so the code found there
    // overrides the status. It also turns a 400 with RequestTimeout into a retry.
    if (o == outcome::ok || o == outcome::permanent) {
      char ec[64];
      error_code(*resp, ec, sizeof ec);
      if (ec[0]) o = retryable_code(ec) ? outcome::retryable : outcome::permanent;
    }
    if (o != outcome::retryable) return o;
    // The last failure returns without a pause. Three attempts with the default base thus wait 200
    // and 400 ms.
    if (attempt + 1 >= n_attempts) return outcome::retryable;
    c->result->retries++;
    sleep_ms(backoff_ms(j, attempt, min_base_ms));
  }
}

}  // namespace qm::s3

using namespace qm::s3;

// Sends one request with no retry, budget or journal. QM_S3_OK means only that the server
// answered: a 404 or 500 also returns it, and the caller must read status_out.
qm_s3_status qm_s3_request(const qm_s3_job* job, const char* method, const char* key,
                           const char* query, const void* body, size_t body_length,
                           long* status_out, char* response_buf, size_t response_capacity,
                           size_t* response_length_out) {
  if (status_out) *status_out = 0;
  if (response_length_out) *response_length_out = 0;
  if (!job || !job->creds || !job->region || !method || !job->bucket) return QM_S3_INVALID;
  if (response_buf && response_capacity == 0) return QM_S3_INVALID;
  if (!valid_bucket(job->bucket)) return QM_S3_INVALID;
  // A null key falls back to the job's key, while an empty one addresses the bucket itself.
  const char* k = key ? key : job->key;
  if (k && *k && !valid_key(k)) return QM_S3_INVALID;
  if (!k) return QM_S3_INVALID;
  ctx c;
  // http() records the last status in the result, so a local one takes it here.
  qm_s3_result local{};
  c.job = job;
  c.result = &local;
  if (!job->endpoint || strlen(job->endpoint) > 299 ||
      !parse_endpoint(job->endpoint, c.scheme, c.host))
    return QM_S3_INVALID;
  response r;
  r.body = response_buf;
  r.capacity = response_capacity;
  r.reset();
  long code = 0;
  outcome o = http(&c, method, *k ? k : nullptr, query, body, body_length, &code, &r);
  if (status_out) *status_out = code;
  // This counts the bytes stored, at most one less than the capacity, and is 0 when no buffer was
  // given.
  if (response_length_out) *response_length_out = r.length;
  if (o == outcome::cancelled) return QM_S3_CANCELLED;
  if (o == outcome::nomem) return QM_S3_NOMEM;
  return code > 0 ? QM_S3_OK : QM_S3_HTTP;
}
