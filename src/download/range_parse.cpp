// The strict response-header parser, the body sinks and the acceptance test of a request.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "download/file_calls.h"
#include "download/range_request.h"
#include "download/run.h"
#include "download/timeline.h"

namespace qm::dl {
namespace {

constexpr size_t max_line = 4096;

bool auto_mode(const qm_range_request* r) {
  return r->download_run && r->download_run->auto_options;
}

bool weak(const char* etag) { return etag[0] == 'W' && etag[1] == '/'; }

// Trims the value's trailing blanks, tabs, CR and LF in place.
void trim_end(char* v) {
  size_t n = strlen(v);
  while (n && (v[n - 1] == ' ' || v[n - 1] == '\t' || v[n - 1] == '\r' || v[n - 1] == '\n'))
    v[--n] = '\0';
}

void reset_answer(qm_range_request* r) {
  r->etag[0] = '\0';
  r->content_range_count = r->content_length_count = r->etag_count = 0;
  r->content_encoding_count = 0;
  r->bad = 0;
  r->transfer_encoding_count = 0;
  r->complete = 0;
  r->http_major = 0;
}

void status_line(qm_range_request* r, const char* line) {
  if (r->complete) {
    bool informational = r->status >= 100 && r->status < 200;
    bool redirect = r->status >= 300 && r->status < 400 && r->options &&
                    r->options->max_redirects != 0;
    if (!informational && !redirect) {
      r->bad = 1;
      return;
    }
  }
  reset_answer(r);
  const char* v = line + 5;
  if (*v >= '0' && *v <= '9') r->http_major = uint32_t(*v - '0');
  r->status = 0;
  const char* sp = strchr(line, ' ');
  const char* c = sp ? sp + 1 : nullptr;
  bool neg = c && *c == '-';
  if (neg) c++;
  uint64_t code = 0;
  if (!c || !number(&c, &code) || code > uint64_t(INT64_MAX)) {
    r->bad = 1;  // noted; the transfer stops at the next line
    return;
  }
  r->status = neg ? -int64_t(code) : int64_t(code);
  if (auto_mode(r) && (r->status == 503 || r->status == 429)) {
    r->download_run->controller.rate_limited = 1;
    r->error = QM_DL_PROTOCOL;
  }
}

bool content_length(qm_range_request* r, const char* v) {
  if (r->content_length_count || r->transfer_encoding_count) return false;
  uint64_t n;
  if (!number(&v, &n) || *v) return false;
  r->content_length = n;
  r->content_length_count++;
  return true;
}

bool content_range(qm_range_request* r, const char* v) {
  if (r->content_range_count) return false;
  if (strncmp(v, "bytes ", 6) != 0) return false;
  v += 6;
  uint64_t first, last, total;
  if (!number(&v, &first) || *v++ != '-') return false;
  if (!number(&v, &last) || *v++ != '/') return false;
  if (!number(&v, &total) || *v) return false;
  if (first > last || last >= total) return false;
  r->range_first = first;
  r->range_last = last;
  r->range_total = total;
  r->content_range_count++;
  return true;
}

bool etag(qm_range_request* r, const char* v) {
  if (r->etag_count) return false;
  size_t n = strlen(v);
  if (n > 255) return false;
  const char* q = v;
  if (weak(v)) {
    bool allowed = (r->to_file && !r->streaming && r->status == 200) ||
                   (r->options && r->options->integrity == QM_INTEGRITY_ORIGIN);
    if (!allowed) return false;
    q += 2;
  } else if (v[0] == 'W') {
    return false;
  }
  size_t qn = strlen(q);
  if (qn < 2 || q[0] != '"' || q[qn - 1] != '"') return false;
  for (size_t i = 1; i + 1 < qn; i++) {
    unsigned char ch = static_cast<unsigned char>(q[i]);
    if (ch < 0x21 || ch > 0x7e || ch == '"') return false;
  }
  memcpy(r->etag, v, n + 1);
  r->etag_count++;
  return true;
}

bool fits(const qm_range_request* r, uint64_t n) {
  const qm_download_options* o = r->options;
  const qm_download_result* res = r->result;
  if (!o || !res) return true;
  uint64_t total_left =
      o->body_budget_bytes > res->received_body_bytes ? o->body_budget_bytes - res->received_body_bytes : 0;
  if (n > total_left) return false;
  if (r->path < 4) {
    uint64_t pb = o->paths[r->path].body_budget_bytes, used = res->path_body_bytes[r->path];
    if (n > (pb > used ? pb - used : 0)) return false;
  }
  return true;
}

// Positioned writes with the stop test before each; EINTR retried. 0 ok, else the status.
uint32_t write_at(qm_range_request* r, const char* data, uint64_t n, uint64_t off) {
  while (n) {
    if (stopped(r)) return QM_DL_CANCELLED;
    ssize_t w = files().pwrite(r->fd, data, n, off_t(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return QM_DL_IO;
    data += w;
    n -= uint64_t(w);
    off += uint64_t(w);
  }
  return 0;
}

// Judges the first body piece of a streaming answer. 0 or the error status.
uint32_t judge_stream(qm_range_request* r) {
  if (!r->complete || r->bad) return QM_DL_PROTOCOL;
  if (r->primary) {
    if (r->status == 206) {
      if (r->content_range_count != 1) return QM_DL_PROTOCOL;
      if (r->content_length_count == 1 && r->range_first == 0 &&
          r->content_length == r->range_last + 1 && r->content_length < r->range_total &&
          r->content_length == r->expected)
        return QM_DL_BUDGET;  // the object is larger than was asked for
      uint64_t size = r->range_last + 1;
      if (r->content_length_count != 1 || r->range_first != 0 || size != r->range_total ||
          size != r->content_length)
        return QM_DL_PROTOCOL;
      if (size > r->limit) return QM_DL_BUDGET;
      r->limit = r->object_total = r->expected = size;
      bool strong = r->etag_count == 1 && !weak(r->etag);
      r->unsplittable = strong ? 0 : 1;
      r->validator = strong ? r->etag : nullptr;
    } else if (r->status == 200) {
      if (r->content_range_count) return QM_DL_PROTOCOL;
      if (!length_framed(r)) return QM_DL_PROTOCOL;
      r->unsplittable = 1;
      if (r->content_length_count) {
        if (r->content_length > r->limit) return QM_DL_BUDGET;
        r->limit = r->object_total = r->expected = r->content_length;
      } else {
        // Without a length the stream may hold no more than was asked for: a body that goes
        // on past it is too large, never a whole object cut at the limit.
        r->limit = r->expected;
      }
    } else {
      return QM_DL_PROTOCOL;
    }
  } else {
    bool ok = r->status == 206 && r->content_range_count == 1 && r->content_length_count == 1 &&
              r->etag_count == 1 && !weak(r->etag) && r->validator &&
              strcmp(r->etag, r->validator) == 0 && r->range_total == r->object_total &&
              r->range_first == r->offset && r->content_length == r->limit &&
              r->range_last - r->range_first + 1 == r->content_length;
    if (!ok) return QM_DL_PROTOCOL;
  }
  r->validated = 1;
  return 0;
}

size_t stream_piece(qm_range_request* r, char* data, uint64_t n) {
  if (!r->validated) {
    uint32_t e = judge_stream(r);
    if (e) {
      r->error = e;
      return 0;
    }
  }
  // More bytes than the stream's own end are an overrun; past an end a steal moved back
  // they are the next stream's, and this one stops there.
  uint64_t room = r->written < r->expected ? r->expected - r->written : 0;
  if (n > room && r->expected >= r->limit) {
    r->error = (r->unsplittable && r->content_length_count == 0) ? QM_DL_BUDGET : QM_DL_PROTOCOL;
    return 0;
  }
  if (room == 0) {
    r->cut = 1;
    return 0;
  }
  uint64_t w = n < room ? n : room;
  if (uint32_t e = write_at(r, data, w, r->offset + r->written)) {
    r->error = e;
    return 0;
  }
  r->written += w;
  if (qm_download_run* run = r->download_run) {
    run->result->assembled_bytes += w;
    if (r->path < 4) run->result->path_assembled_bytes[r->path] += w;
  }
  report_progress(r->download_run, false);
  if (n <= room && (r->written < r->expected || r->expected >= r->limit)) return size_t(n);
  r->cut = 1;
  return 0;
}

// Judges a final answer when its headers end, before any body byte is read: where the headers
// already show that the body will be refused (larger than the request may take, or not the
// object asked for), a metered link should not pay for it. The decision is the one the body
// sink would take at the first piece; a streaming answer is judged on a copy, so that its
// acceptance still happens with the first body bytes.
uint32_t refuse_early(const qm_range_request* r) {
  if (r->status != 200 && r->status != 206) return 0;
  if (r->streaming) {
    if (r->validated) return 0;
    qm_range_request trial = *r;
    return judge_stream(&trial);
  }
  if (r->content_length_count == 1 && r->content_length > r->limit - r->written)
    return r->to_file ? QM_DL_BUDGET : QM_DL_PROTOCOL;
  return 0;
}

}  // namespace

int number(const char** cursor, uint64_t* out) {
  const char* c = *cursor;
  uint64_t v = 0;
  int digits = 0;
  while (*c >= '0' && *c <= '9') {
    uint64_t d = uint64_t(*c - '0');
    if (v > (~uint64_t{0} - d) / 10) return 0;
    v = v * 10 + d;
    c++;
    digits++;
  }
  if (!digits) return 0;
  *cursor = c;
  *out = v;
  return 1;
}

int length_framed(const qm_range_request* r) {
  if (r->http_major >= 2) return 1;
  return r->content_length_count == 1 || r->transfer_encoding_count == 1;
}

size_t headers(char* line, size_t size, size_t count, void* request) {
  auto* r = static_cast<qm_range_request*>(request);
  if (count && size > SIZE_MAX / count) {
    r->bad = 1;
    return 0;
  }
  size_t n = size * count;
  if (n > max_line) {
    r->bad = 1;
    return 0;
  }
  char buf[max_line + 1];
  memcpy(buf, line, n);
  buf[n] = '\0';

  if (n >= 5 && memcmp(buf, "HTTP/", 5) == 0) {
    bool was_complete = r->complete;
    status_line(r, buf);
    // A refused status line after a finished answer aborts at once; a missing number is noted
    // and the transfer stops at the next line.
    return (r->bad && was_complete && r->complete) ? 0 : n;
  }
  if (r->bad) return 0;
  if ((n == 2 && buf[0] == '\r' && buf[1] == '\n') || (n == 1 && buf[0] == '\n')) {
    r->complete = 1;
    if (uint32_t e = refuse_early(r)) {
      r->error = e;
      return 0;
    }
    return n;
  }
  char* colon = static_cast<char*>(memchr(buf, ':', n));
  if (!colon) return n;
  *colon = '\0';
  const char* name = buf;
  char* value = colon + 1;
  while (*value == ' ' || *value == '\t') value++;
  trim_end(value);

  enum { other, cl, cr, et, ce, te } kind = other;
  if (!strcasecmp(name, "Content-Length")) kind = cl;
  else if (!strcasecmp(name, "Content-Range")) kind = cr;
  else if (!strcasecmp(name, "ETag")) kind = et;
  else if (!strcasecmp(name, "Content-Encoding")) kind = ce;
  else if (!strcasecmp(name, "Transfer-Encoding")) kind = te;
  if (kind == other) return n;

  bool ok = !r->complete;
  if (ok) switch (kind) {
      case cl: ok = content_length(r, value); break;
      case cr: ok = content_range(r, value); break;
      case et: ok = etag(r, value); break;
      case ce:
        ok = r->content_encoding_count == 0 && !strcasecmp(value, "identity");
        r->content_encoding_count++;
        break;
      case te:
        ok = r->transfer_encoding_count == 0 && r->content_length_count == 0 &&
             !strcasecmp(value, "chunked");
        r->transfer_encoding_count++;
        break;
      case other: break;
    }
  if (!ok) {
    r->bad = 1;
    return 0;
  }
  return n;
}

size_t body(char* data, size_t size, size_t count, void* request) {
  auto* r = static_cast<qm_range_request*>(request);
  if (count && size > SIZE_MAX / count) return 0;
  uint64_t n = uint64_t(size) * count;
  timeline_piece(r);
  bool in_budget = fits(r, n);
  r->received += n;
  if (r->result) {
    r->result->received_body_bytes += n;
    if (r->path < 4) r->result->path_body_bytes[r->path] += n;
  }
  if (stopped(r)) return 0;
  if (!in_budget) {
    r->error = QM_DL_BUDGET;
    return 0;
  }
  if (r->streaming) return stream_piece(r, data, n);
  if (n > r->limit - r->written) {
    r->error = r->to_file ? QM_DL_BUDGET : QM_DL_PROTOCOL;
    return 0;
  }
  if (r->to_file) {
    if (uint32_t e = write_at(r, data, n, r->written)) {
      r->error = e;
      return 0;
    }
  } else {
    memcpy(r->buffer + r->written, data, n);
  }
  r->written += n;
  report_progress(r->download_run, false);
  return size_t(n);
}

int acceptable(const qm_range_request* r) {
  if (r->bad || !r->complete) return 0;
  if (r->to_file && !r->streaming && r->status == 200) {
    if (r->content_range_count) return 0;
    if (r->content_length_count > 1) return 0;
    if (r->content_length_count == 1 && r->content_length != r->written) return 0;
    // A close-delimited HTTP/1.x body cut short would look whole: require framing.
    return length_framed(r);
  }
  return r->content_length_count == 1 && r->etag_count == 1 && r->written == r->content_length;
}

}  // namespace qm::dl
