#include "cli/batch_list.h"

#include <string.h>

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool name_ok(const char* p, size_t n) {
  if (n < 1 || n > 255) return false;
  if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
  for (size_t i = 0; i < n; ++i)
    if (!name_char(p[i])) return false;
  return true;
}

bool url_ok(const char* p, size_t n) {
  if (n < 1 || n > 8192) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = static_cast<unsigned char>(p[i]);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  return true;
}

}  // namespace

int qm_cli_batch_parse(const char* list, size_t len, const qm_foreground_request& tmpl,
                       const char* folder, qm_foreground_request* items, size_t max_items,
                       size_t* count) {
  *count = 0;
  const size_t folder_len = strnlen(folder, 4097);
  if (folder_len < 1 || folder_len > 4096) return 2;
  size_t n = 0;
  size_t i = 0;
  while (i < len) {
    if (list[i] == '\r' || list[i] == '\n') {
      ++i;
      continue;
    }
    const char* nl = static_cast<const char*>(memchr(list + i, '\n', len - i));
    const size_t end = nl ? size_t(nl - list) : len;
    size_t stop = end;
    if (stop > i && list[stop - 1] == '\r') --stop;
    const char* sp = static_cast<const char*>(memchr(list + i, ' ', stop - i));
    if (!sp) return 2;
    const size_t name_len = size_t(sp - (list + i));
    const char* url = sp + 1;
    const size_t url_len = size_t(list + stop - url);
    if (!name_ok(list + i, name_len) || !url_ok(url, url_len)) return 2;
    if (n == max_items) return 2;
    if (folder_len + 1 + name_len > 4096) return 2;
    qm_foreground_request& r = items[n];
    memcpy(&r, &tmpl, sizeof r);
    memset(r.destination, 0, sizeof r.destination);
    memcpy(r.destination, folder, folder_len);
    r.destination[folder_len] = '/';
    memcpy(r.destination + folder_len + 1, list + i, name_len);
    memset(r.url, 0, sizeof r.url);
    memcpy(r.url, url, url_len);
    ++n;
    i = end + 1;
  }
  if (n == 0) return 2;
  *count = n;
  return 0;
}
