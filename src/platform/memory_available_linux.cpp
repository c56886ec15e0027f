/*
 * Reads the MemAvailable line of /proc/meminfo and converts it to bytes, behind a function pointer
 * that can be replaced.
 */
#include <cstdio>
#include <cstring>

#include "platform/memory_available.h"

namespace qm::platform {
namespace {

bool read_meminfo(uint64_t* bytes) {
  FILE* f = fopen("/proc/meminfo", "re");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (fgets(line, sizeof line, f)) {
    unsigned long long kib = 0;
    if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
      // A figure above 2^54 - 1 KiB would wrap when multiplied by 1024, so it is reported as not
      // found.
      if (kib <= ~uint64_t{0} / 1024) {
        *bytes = uint64_t(kib) * 1024;
        found = true;
      }
      break;
    }
  }
  fclose(f);
  return found;
}

memory_available_fn reader = read_meminfo;

}  // namespace

bool memory_available(uint64_t* bytes) { return reader(bytes); }
void set_memory_available(memory_available_fn fn) { reader = fn ? fn : read_meminfo; }

}  // namespace qm::platform
