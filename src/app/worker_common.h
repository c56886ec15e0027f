// Small pieces the application's workers share.
#pragma once

#include <stddef.h>
#include <string.h>

// Zeroes memory in a way the compiler keeps (the records may hold URLs with credentials).
inline void qm_app_wipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}
