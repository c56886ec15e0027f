#include "download/result_detail.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
thread_local const char* detail = nullptr;
thread_local char buf[160];
}  // namespace

extern "C" void qm_result_detail_set(const char* text) { detail = text; }

extern "C" void qm_result_detail_set_fmt(const char* format, ...) {
  // Format into a temporary first: an argument may be the text this thread's buffer holds now.
  char tmp[sizeof buf];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(tmp, sizeof tmp, format, ap);
  va_end(ap);
  if (n < 0) tmp[0] = '\0';
  memcpy(buf, tmp, sizeof buf);
  detail = buf;
}

extern "C" const char* qm_result_detail_take(void) {
  const char* d = detail;
  detail = nullptr;
  return d;
}
