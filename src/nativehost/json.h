// Pieces shared inside the module: the strict JSON string decoder of the request parser, the
// bounded reply writer (also used for the manifests), and whole writes to a descriptor.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qm_nm {

// Length of the well-formed UTF-8 sequence (2 to 4 bytes) that starts at p[0], or 0: lead byte
// 0xC2 to 0xF4, continuation bytes 0x80 to 0xBF, no overlong form, no surrogate, nothing above
// U+10FFFF, the whole sequence present within `n`.
size_t utf8_sequence(const uint8_t* p, size_t n);

// Four hexadecimal digits to their value; -1 on any other character.
int32_t hex4(const uint8_t* p);

struct parser {
  const uint8_t* bytes;
  size_t length;
  size_t pos;
};

// Decodes the JSON string at the parser's position into `buffer` (NUL-terminated, all within
// `capacity`) and moves past its closing quote. Returns the decoded length, or -1.
int64_t jstring(parser* p, char* buffer, size_t capacity);

// A bounded output buffer; a failed append clears `ok` and the reply fails.
struct writer {
  char* buffer;
  size_t capacity;
  size_t length;
  bool ok;
};

void raw(writer* w, const char* text);
void raw_bytes(writer* w, const char* bytes, size_t n);
// A JSON string: quotes and backslashes escaped, bytes below 0x20 and 0x7F as "\u00xx",
// well-formed UTF-8 copied whole, any other byte as "\ufffd".
void str(writer* w, const char* bytes, size_t n);
void str(writer* w, const char* text);
// printf-style append.
void fmt(writer* w, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes all `n` bytes (EINTR retried); false on any other failure.
bool write_all(int fd, const void* data, size_t n);

// The head of every reply: {"v":1,"id": and the id as a JSON string.
void head(writer* w, const char* id);
// A failure reply with the error word; 0 when the capacity is 12 bytes or less or it does
// not fit.
size_t error_reply(const char* id, const char* word, char* reply, size_t capacity);

}  // namespace qm_nm
