// The native-messaging reader: bytes as they come from the browser through the frame reader,
// the parser and the request handler, with no controller to reach. Every reply must be one
// valid JSON object of 1 to 8,192 bytes that begins with the reply head.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "nativehost/nativehost.h"

namespace {

// A strict JSON reader, written apart from the host's own so that it checks it.
struct json {
  const uint8_t* p;
  size_t n;
  // Next unread byte. It never passes n, so n - i cannot wrap below zero.
  size_t i = 0;
  int depth = 0;

  void ws() {
    while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r')) ++i;
  }
  bool lit(const char* s) {
    size_t k = strlen(s);
    if (n - i < k || memcmp(p + i, s, k) != 0) return false;
    i += k;
    return true;
  }
  // Decodes one multi-byte sequence into a code point. Lead bytes below 0xC2 are stray
  // continuation bytes or overlong two-byte forms. The later range test refuses longer overlong
  // forms, such as E0 80 80, which decodes to 0, and surrogates, such as ED A0 80, which decodes
  // to 0xD800.
  bool utf8() {
    uint8_t b = p[i];
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (b < 0xC2 || b > 0xF4 || n - i < len) return false;
    uint32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
    return true;
  }
  bool string() {
    if (i >= n || p[i] != '"') return false;
    ++i;
    while (i < n && p[i] != '"') {
      if (p[i] < 0x20) return false;
      if (p[i] == '\\') {
        if (++i >= n) return false;
        if (p[i] == 'u') {
          if (n - i < 5) return false;
          for (int k = 1; k <= 4; ++k)
            if (!isxdigit(p[i + k])) return false;
          i += 5;
        } else if (strchr("\"\\/bfnrt", p[i]) && p[i]) {
          // strchr also matches the NUL that ends its list, so the extra test on p[i] keeps a zero
          // byte from counting as an escape.
          ++i;
        } else {
          return false;
        }
      } else if (p[i] >= 0x80) {
        if (!utf8()) return false;
      } else {
        ++i;
      }
    }
    if (i >= n) return false;
    ++i;
    return true;
  }
  // Takes integers only. In 1.5 or 01 it stops after the first digit, and the leftover makes the
  // caller fail.
  bool number() {
    size_t start = i;
    if (i < n && p[i] == '-') ++i;
    if (i < n && p[i] == '0') ++i;
    else if (i < n && p[i] >= '1' && p[i] <= '9') while (i < n && isdigit(p[i])) ++i;
    else return false;
    return i > start;
  }
  // Eight nested values pass and a ninth fails, which bounds the recursion. Whitespace is skipped
  // on both sides, so container() can test for a comma or closing bracket straight after a value.
  bool value() {
    if (++depth > 8) return false;
    ws();
    bool ok;
    if (i >= n) ok = false;
    else if (p[i] == '{') ok = container('}', true);
    else if (p[i] == '[') ok = container(']', false);
    else if (p[i] == '"') ok = string();
    else if (p[i] == 't') ok = lit("true");
    else if (p[i] == 'f') ok = lit("false");
    else if (p[i] == 'n') ok = lit("null");
    else ok = number();
    --depth;
    ws();
    return ok;
  }
  bool container(char close, bool object) {
    ++i;
    ws();
    if (i < n && p[i] == close) {
      ++i;
      return true;
    }
    while (true) {
      ws();
      if (object) {
        if (!string()) return false;
        ws();
        if (i >= n || p[i++] != ':') return false;
      }
      if (!value()) return false;
      if (i < n && p[i] == ',') {
        // Another member must follow a comma: in [1,] value() meets the bracket and number()
        // refuses it.
        ++i;
        continue;
      }
      if (i < n && p[i] == close) {
        ++i;
        return true;
      }
      return false;
    }
  }
};

void check_reply(const char* reply, size_t n) {
  if (n < 1 || n > QM_NM_MAX_REPLY) __builtin_trap();
  static const char kHead[] = "{\"v\":1,\"id\":\"";
  if (n < sizeof kHead - 1 || memcmp(reply, kHead, sizeof kHead - 1) != 0) __builtin_trap();
  json j{reinterpret_cast<const uint8_t*>(reply), n};
  // The reader must stop exactly at n, so bytes after the closing brace fail too.
  if (reply[0] != '{' || !j.value() || j.i != n) __builtin_trap();
}

// The fields of m are checked only when rc is 0; codes 1 to 4 are allowed, but m then goes unread.
void check_message(int rc, const qm_nm_message& m) {
  if (rc < 0 || rc > 4) __builtin_trap();
  if (rc != 0) return;
  if (m.type < 1 || m.type > 7 || !m.id[0] || !memchr(m.id, 0, sizeof m.id) ||
      !memchr(m.uri, 0, sizeof m.uri))
    __builtin_trap();
  if ((m.type == QM_NM_PAUSE || m.type == QM_NM_RESUME) && (m.job == 0 || m.job > 999999999))
    __builtin_trap();
}

// The handler gets the bytes whatever the parser returned, so refused input must still yield a
// well-formed reply. m is passed by reference, so its fields are read after the parse, whichever
// argument is evaluated first.
void one(const uint8_t* bytes, size_t n) {
  static qm_nm_message m;
  static char reply[QM_NM_MAX_REPLY];
  check_message(qm_nm_parse(bytes, n, &m), m);
  check_reply(reply, qm_nm_handle(bytes, n, reply, sizeof reply));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Nothing answers here: every hand-over ends "app_not_running" without waiting.
  setenv("QM_RUNTIME_DIR", "/nonexistent/quaymarten-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input as one message, then as a stream of frames.
  if (size <= QM_NM_MAX_REQUEST) one(data, size);
  // The frame reader takes a descriptor, so the input goes through an in-memory file. Writing
  // leaves the offset at the end, hence the rewind before reading.
  int fd = memfd_create("frames", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size) && lseek(fd, 0, SEEK_SET) == 0) {
    static uint8_t buffer[QM_NM_MAX_REQUEST];
    while (true) {
      size_t length = 0;
      int rc = qm_nm_read_frame(fd, buffer, sizeof buffer, &length);
      if (rc < 0 || rc > 4) __builtin_trap();
      if (rc != 0) break;
      if (length > sizeof buffer) __builtin_trap();
      one(buffer, length);
    }
  }
  close(fd);
  return 0;
}
