// The credentials text ("access_key=..", "secret_key=..", "session_token=.." lines), the private
// credentials file it is read from, and profile names. Every buffer that held a secret is wiped
// before it is released, and a failed read leaves a zeroed record.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "s3/s3.h"
#include "s3/s3_internal.h"

namespace {

constexpr size_t kFileMax = 4096;

// The field a line names, with its capacity (value bytes plus NUL); null for an unknown name.
char* field_of(qm_s3_creds* c, const char* name, size_t n, size_t* cap) {
  // The length is compared first, so memcmp reads only bytes that belong to the name.
  if (n == 10 && memcmp(name, "access_key", 10) == 0) {
    *cap = sizeof c->access_key;
    return c->access_key;
  }
  if (n == 10 && memcmp(name, "secret_key", 10) == 0) {
    *cap = sizeof c->secret_key;
    return c->secret_key;
  }
  if (n == 13 && memcmp(name, "session_token", 13) == 0) {
    *cap = sizeof c->session_token;
    return c->session_token;
  }
  return nullptr;
}

// One "name=value" line into the record. `seen` (three flags) refuses a repeated name when
// given; a file passes none and the later value wins.
bool take_line(qm_s3_creds* c, const char* line, size_t n, bool* seen) {
  // The line is not NUL-terminated, hence the bounded search. The first "=" splits it, so a value
  // may itself contain "=".
  const char* eq = static_cast<const char*>(memchr(line, '=', n));
  if (!eq) return false;
  size_t cap = 0;
  char* f = field_of(c, line, size_t(eq - line), &cap);
  if (!f) return false;
  const char* v = eq + 1;
  size_t vn = n - size_t(eq - line) - 1;
  // An empty value is refused, and cap - 1 leaves room for the NUL. A zero byte inside the value
  // would silently cut it short for later string calls.
  if (vn < 1 || vn > cap - 1 || memchr(v, 0, vn)) return false;
  if (seen) {
    int idx = f == c->access_key ? 0 : f == c->secret_key ? 1 : 2;
    if (seen[idx]) return false;
    seen[idx] = true;
  }
  // Clearing the whole field supplies the NUL and leaves no tail of a longer value stored by an
  // earlier line of the same name.
  memset(f, 0, cap);
  memcpy(f, v, vn);
  return true;
}

bool has_crlf(const char* s) { return strpbrk(s, "\r\n") != nullptr; }

}  // namespace

namespace qm::s3 {

// Returns 0 when both keys were set, else 1. Lines taken before a bad one stay in `creds`, so the
// caller wipes it on failure.
int creds_parse_file_text(const char* buf, size_t len, qm_s3_creds* creds) {
  size_t pos = 0;
  while (pos < len) {
    const char* nl = static_cast<const char*>(memchr(buf + pos, '\n', len - pos));
    size_t end = nl ? size_t(nl - buf) : len;
    size_t n = end - pos;
    // Accepts CRLF files: "access_key=AB\r" has n = 14, cut to 13, and the value is "AB".
    if (n > 0 && buf[pos + n - 1] == '\r') n--;
    // "#" marks a comment only as the line's first byte; after a space the line goes to take_line
    // and is refused.
    if (n > 0 && buf[pos] != '#' && !take_line(creds, buf + pos, n, nullptr)) return 1;
    pos = end + 1;
  }
  return creds->access_key[0] && creds->secret_key[0] ? 0 : 1;
}

}  // namespace qm::s3

// Returns 2 only when the file cannot be opened; a file that is refused, unreadable, empty or
// malformed gives 1.
int qm_s3_creds_load_file(const char* path, qm_s3_creds* creds) {
  if (creds) qm_s3_creds_wipe(creds);
  if (!path || !creds) return 1;
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the S_ISREG test then
  // refuses it.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 2;
  struct stat st;
  // Checked on the open descriptor, not the path, so the file examined is the one read even if the
  // name is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size > off_t(kFileMax)) {
    close(fd);
    return 1;
  }
  char buf[kFileMax + 1];
  ssize_t got;
  do {
    got = read(fd, buf, kFileMax);
  } while (got < 0 && errno == EINTR);
  close(fd);
  int rc = got <= 0 ? 1 : qm::s3::creds_parse_file_text(buf, size_t(got), creds);
  qm_wipe(buf, sizeof buf);
  if (rc) qm_s3_creds_wipe(creds);
  return rc;
}

size_t qm_s3_creds_encode(const qm_s3_creds* c, char* out, size_t out_size) {
  if (!c || !out || out_size == 0) return 0;
  // Each field must hold a NUL within its array before strpbrk and strlen run over it below.
  if (strnlen(c->access_key, sizeof c->access_key) == sizeof c->access_key ||
      strnlen(c->secret_key, sizeof c->secret_key) == sizeof c->secret_key ||
      strnlen(c->session_token, sizeof c->session_token) == sizeof c->session_token)
    return 0;
  if (!c->access_key[0] || !c->secret_key[0]) return 0;
  // A line break inside a value would end its line early and turn the rest into a line of its own.
  if (has_crlf(c->access_key) || has_crlf(c->secret_key) || has_crlf(c->session_token)) return 0;
  size_t a = strlen(c->access_key), s = strlen(c->secret_key), t = strlen(c->session_token);
  // The text's length without its NUL: keys of 20 and 40 bytes and no token give 11+20+1+11+40+1 =
  // 84, so `out` needs 85 bytes.
  size_t need = 11 + a + 1 + 11 + s + 1 + (t ? 14 + t + 1 : 0);
  if (need + 1 > out_size) {
    qm_wipe(out, out_size);
    return 0;
  }
  char* p = out;
  auto put = [&p](const char* x, size_t n) {
    memcpy(p, x, n);
    p += n;
  };
  put("access_key=", 11);
  put(c->access_key, a);
  put("\n", 1);
  put("secret_key=", 11);
  put(c->secret_key, s);
  put("\n", 1);
  if (t) {
    put("session_token=", 14);
    put(c->session_token, t);
    put("\n", 1);
  }
  *p = 0;
  return need;
}

bool qm_s3_creds_decode(const void* bytes, size_t length, qm_s3_creds* creds) {
  if (creds) qm_s3_creds_wipe(creds);
  if (!bytes || !creds) return false;
  const char* b = static_cast<const char*>(bytes);
  bool seen[3] = {false, false, false};
  size_t pos = 0;
  bool ok = true;
  while (pos < length && ok) {
    const char* nl = static_cast<const char*>(memchr(b + pos, '\n', length - pos));
    size_t end = nl ? size_t(nl - b) : length;
    // Stricter than the file form: empty lines pass, but "#" lines and repeated names fail, and a
    // trailing "\r" stays in the value.
    if (end > pos && !take_line(creds, b + pos, end - pos, seen)) ok = false;
    pos = end + 1;
  }
  if (ok && creds->access_key[0] && creds->secret_key[0]) return true;
  qm_s3_creds_wipe(creds);
  return false;
}

bool qm_s3_profile_valid(const char* name) {
  if (!name) return false;
  // Reading stops at 65 bytes, enough to tell that a name is over the limit of 64.
  size_t n = strnlen(name, 65);
  // Refusing a leading "." also rules out "." and ".."; as "/" is not in the set below, a valid
  // name is a single path component.
  if (n < 1 || n > 64 || name[0] == '.' || name[0] == '-') return false;
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}
