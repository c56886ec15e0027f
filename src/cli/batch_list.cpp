/*
 * Parses the batch text in one pass, bounded by its length, so it needs no terminating zero. Each
 * line is split at its first space, checked, compared with the names already accepted and then
 * written to the next item. The first bad line ends the parse through refuse(). Items may be
 * partly filled by then, but the count stays 0.
 */
#include "cli/batch_list.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool name_ok(const char* p, size_t n) {
  if (n < 1 || n > 255) return false;
  // With '/' outside the allowed characters, refusing these two keeps each file directly in the
  // folder.
  if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
  for (size_t i = 0; i < n; ++i)
    if (!name_char(p[i])) return false;
  return true;
}

bool url_ok(const char* p, size_t n) {
  if (n < 1 || n > 8192) return false;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so that bytes from 0x80 up pass; as negative chars they would fall under the 0x20
    // test.
    const unsigned char b = static_cast<unsigned char>(p[i]);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  return true;
}

// Leaves the reason text and returns 2.
int refuse(char* why, size_t size, const char* fmt, ...) {
  if (why && size) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, size, fmt, ap);
    va_end(ap);
  }
  return 2;
}

}  // namespace

int qm_cli_batch_parse(const char* list, size_t len, const qm_foreground_request& tmpl,
                       const char* folder, qm_foreground_request* items, size_t max_items,
                       size_t* count, char* why, size_t why_size) {
  *count = 0;
  if (why && why_size) why[0] = 0;
  // Looks at 4097 bytes at most; that result already means too long.
  const size_t folder_len = strnlen(folder, 4097);
  if (folder_len < 1 || folder_len > 4096)
    return refuse(why, why_size, "--destination-dir is empty or too long");
  size_t n = 0;
  size_t i = 0;
  size_t line = 1;        // of the text at `i`, counting every line feed
  size_t item_line[64];   // line of each item, for a repeated NAME (the first 64 items)
  while (i < len) {
    if (list[i] == '\r' || list[i] == '\n') {
      line += list[i] == '\n';
      ++i;
      continue;
    }
    const char* nl = static_cast<const char*>(memchr(list + i, '\n', len - i));
    const size_t end = nl ? size_t(nl - list) : len;
    size_t stop = end;
    if (stop > i && list[stop - 1] == '\r') --stop;
    // A second space ends up in the URL, where url_ok() refuses it; a leading space gives an empty
    // NAME.
    const char* sp = static_cast<const char*>(memchr(list + i, ' ', stop - i));
    if (!sp) return refuse(why, why_size, "line %zu: expected NAME, one space and the URL", line);
    const size_t name_len = size_t(sp - (list + i));
    const char* url = sp + 1;
    const size_t url_len = size_t(list + stop - url);
    if (!name_ok(list + i, name_len))
      return refuse(why, why_size,
                    "line %zu: NAME must be 1..255 letters, digits, '-', '.' or '_' (not . or ..)",
                    line);
    if (!url_ok(url, url_len))
      return refuse(why, why_size,
                    "line %zu: the URL must be 1..8192 bytes without spaces or control characters",
                    line);
    if (n == max_items)
      return refuse(why, why_size, "line %zu: more than %zu items; a batch holds at most %zu", line,
                    max_items, max_items);
    // The 1 is the slash: a folder of 4000 bytes leaves 95 for NAME.
    if (folder_len + 1 + name_len > 4096)
      return refuse(why, why_size, "line %zu: --destination-dir and NAME exceed 4096 bytes", line);
    // Every accepted destination starts with the same folder and slash, so skipping them leaves
    // its NAME. Case counts: "a" and "A" are two files.
    for (size_t k = 0; k < n; ++k) {
      const char* other = items[k].destination + folder_len + 1;
      if (strlen(other) == name_len && memcmp(other, list + i, name_len) == 0)
        return refuse(why, why_size, "lines %zu and %zu both name \"%.*s\"",
                      k < 64 ? item_line[k] : size_t(0), line, int(name_len), list + i);
    }
    qm_foreground_request& r = items[n];
    memcpy(&r, &tmpl, sizeof r);
    // Cleared first, so nothing of the template's longer text remains behind a shorter one.
    memset(r.destination, 0, sizeof r.destination);
    memcpy(r.destination, folder, folder_len);
    r.destination[folder_len] = '/';
    memcpy(r.destination + folder_len + 1, list + i, name_len);
    memset(r.url, 0, sizeof r.url);
    memcpy(r.url, url, url_len);
    if (n < 64) item_line[n] = line;
    ++n;
    i = end + 1;
    ++line;
  }
  if (n == 0) return refuse(why, why_size, "the batch list holds no item");
  *count = n;
  return 0;
}
