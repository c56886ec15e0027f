// The file calls that save "upload.txt", behind one table that tests replace to inject a short
// write or a failed flush or rename.
#pragma once

#include <stddef.h>
#include <sys/types.h>

struct qm_gui_upload_file_calls {
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};

// Replaces the table (null restores the real calls). Not thread-safe: tests only.
void qm_gui_upload_set_file_calls(const qm_gui_upload_file_calls* calls);
