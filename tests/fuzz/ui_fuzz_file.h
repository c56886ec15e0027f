// A private temporary file for fuzz targets whose code under test reads a path.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace qmfuzz {

// A fresh name in the system's memory folder where there is one, else in the temporary folder
// (or in `folder`), made once per process; removed at exit. The code under test flushes what it
// saves, which on a disk would take most of every run.
inline std::string g_paths[4];
inline int g_used = 0;

inline void remove_paths() {
  for (const std::string& p : g_paths)
    if (!p.empty()) unlink(p.c_str());
}

inline const std::string& temp_path(const char* tag, const char* folder = nullptr) {
  if (!folder) folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  if (g_used == 0) atexit(remove_paths);
  if (g_used >= 4) abort();
  std::string& p = g_paths[g_used++];
  char tmpl[128];
  snprintf(tmpl, sizeof tmpl, "%s/qm-fuzz-%s-XXXXXX", folder, tag);
  int fd = mkstemp(tmpl);
  if (fd < 0) abort();
  close(fd);
  p = tmpl;
  return p;
}

// Replaces the file's bytes with data.
inline void write_all(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  while (size > 0) {
    ssize_t w = write(fd, data, size);
    if (w <= 0) abort();
    data += w;
    size -= static_cast<size_t>(w);
  }
  close(fd);
}

}  // namespace qmfuzz
